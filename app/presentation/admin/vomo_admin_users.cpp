/*
 * Shows the server's accounts in a selectable list and runs the account commands: inviting,
 * adding, banning, kicking, resetting a password and deleting. State lives in a few members (rows,
 * ticked JIDs, online JIDs, error, loading), and a change to it ends in _rebuild, which redraws
 * the fixed parts and replaces the whole table. Commands are coroutines: they open a dialog whose
 * confirm button runs the service call, then show a toast and, where the list may have changed,
 * reload it. After an await they check that the widget still exists and is mounted before touching
 * it. Two file-level variables outlive single instances of the widget.
 */
#include "presentation/admin/vomo_admin_users.h"

#include "data/feedback/uncaught_errors.h"
#include "data/network/admin/admin_exception.h"
#include "data/network/admin/xmpp_admin_service.h"
#include "presentation/admin/vomo_admin_controls.h"
#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_dialog.h"
#include "presentation/widgets/vomo_login_text_input.h"
#include "presentation/widgets/vomo_scrollbar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// Shared by every instance and kept for the life of the process, so the choice survives closing
// and reopening the tab but starts off again with a new run.
bool g_skipDeleteTyping = false;
// The last invite counter acted on: a tab built again with the same counter mints nothing.
int g_handledInviteCount = 0;

const QString kTag = QStringLiteral("[admin]");

// The whole name has to match: "anna.k-2" passes, while "anna k", a name with non-Latin letters
// and the empty string all fail.
bool validName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    return pattern.match(name).hasMatch();
}

QSet<QString> usernames(const QList<AdminUserRow> &rows)
{
    QSet<QString> out;
    for (const auto &row : rows)
        out.insert(row.username);
    return out;
}

// Painted strip: the table head's tint and a bottom border, or a row's bottom border and hover.
class Strip : public QWidget {
public:
    Strip(bool head, QWidget *parent = nullptr) : QWidget(parent), _head(head), _theme(new VomoThemeLink(this))
    {
        // Makes Qt repaint on pointer entry and exit, which the hover fill in paintEvent depends
        // on.
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        // The head is tinted whether or not the pointer is over it; the hover colour applies to
        // plain rows. The border is painted after either fill so that the fill can't cover it.
        if (_head)
            p.fillRect(rect(), alphaBlend(withAlpha(c.cardBg, 0.7), c.panelBgTop));
        else if (underMouse())
            p.fillRect(rect(), c.hoverBg);
        p.fillRect(QRect(0, height() - 1, width(), 1), c.border);
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    bool _head;
    VomoThemeLink *_theme;
};

// The columns: tick 22, gap 8, name 5 shares, JID 6 shares, status 88, actions 136 right-aligned.
void addColumns(QHBoxLayout *line, QWidget *tick, QWidget *name, QWidget *jid, QWidget *status, QWidget *actions)
{
    // The tick gets a cell of its own so the column keeps its width even when no tick is passed.
    // Head and rows both go through this function with the same 8 px side margins, which keeps
    // their columns aligned. For a strip 700 px wide, 684 remain inside the margins and 254 go to
    // fixed parts, so name and JID share 430 as roughly 195 and 235.
    auto *tickCell = new QWidget;
    tickCell->setFixedWidth(22);
    auto *tl = new QHBoxLayout(tickCell);
    tl->setContentsMargins(0, 0, 0, 0);
    if (tick)
        tl->addWidget(tick, 0, Qt::AlignLeft | Qt::AlignVCenter);
    line->addWidget(tickCell);
    line->addSpacing(8);
    name->setMinimumWidth(0);
    jid->setMinimumWidth(0);
    line->addWidget(name, 5);
    line->addWidget(jid, 6);
    status->setFixedWidth(88);
    line->addWidget(status);
    actions->setFixedWidth(136);
    line->addWidget(actions);
}

// Text that shortens with an ellipsis when its column is narrow. The full string is kept
// separately because the label's own text is overwritten with the shortened form; the tooltip
// gives the reader the full one.
class ElidedText : public VomoAdminText {
public:
    ElidedText(const QString &text, Tone tone, qreal size, int weight = 400)
        : VomoAdminText(text, tone, size, weight), _full(text)
    {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        setToolTip(text);
    }
    // Measured from the full string, not the displayed one. Otherwise a label that had been
    // shortened once would ask for the shortened width and might not grow back when space returns.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(_full) + 2, VomoAdminText::sizeHint().height()}; }
    // A zero minimum width lets the layout squeeze the label below its text width; without it a
    // long JID would hold the column open.
    QSize minimumSizeHint() const override { return {0, VomoAdminText::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        VomoAdminText::resizeEvent(event);
        // Shortens from _full each time, so widening the column restores characters that an
        // earlier resize cut off.
        setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
    }

private:
    QString _full;
};

// A tick and label row where a tap anywhere flips the value.
class SkipRow : public QWidget {
public:
    SkipRow(VomoSettingsTick *tick, QWidget *label, std::function<void()> onTap) : _onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("adminSkipRow"));
        setCursor(Qt::PointingHandCursor);
        auto *line = new QHBoxLayout(this);
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(8);
        line->addWidget(tick);
        line->addWidget(label, 1);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Acts on release inside the row, so pressing and then dragging off the row before letting
        // go cancels the tap.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            _onTap();
    }

private:
    std::function<void()> _onTap;
};

QWidget *labelled(const QString &label, QWidget *input)
{
    input->setFixedWidth(360); // the dialog's full content width
    return new VomoSettingsField(label, input);
}

} // namespace

AdminNameHint adminUsernameHint(const QString &typed, const QSet<QString> &taken, const QString &domain)
{
    const QString name = typed.trimmed();
    if (name.isEmpty())
        return {};
    if (!validName(name))
        return {QStringLiteral("Invalid username"), false};
    // The add dialog compares this text with the one from adminAddUserCheck to avoid showing it
    // twice, so the two strings must stay identical.
    if (taken.contains(name))
        return {QStringLiteral("Name already taken"), false};
    return {name + QLatin1Char('@') + domain + QStringLiteral(" — available"), true};
}

// Returns the first problem found, or nullopt when the form may be sent. The name is judged before
// the passwords, so an empty name together with a short password reports the name.
std::optional<QString> adminAddUserCheck(const QString &typed, const QString &password, const QString &confirm,
                                         const QSet<QString> &taken)
{
    const QString name = typed.trimmed();
    if (name.isEmpty())
        return QStringLiteral("Enter a username");
    if (!validName(name))
        return QStringLiteral("Invalid username (letters, digits, _ . - only)");
    if (taken.contains(name))
        return QStringLiteral("Name already taken");
    return adminResetPasswordCheck(password, confirm);
}

// Length is tested before equality: "abc" against "abd" reports the length, "abcdef" against
// "abcdeg" the mismatch. The length is in UTF-16 units, so a character outside the basic plane
// counts as two. Passwords are not trimmed, so spaces count.
std::optional<QString> adminResetPasswordCheck(const QString &password, const QString &confirm)
{
    if (password.size() < 6)
        return QStringLiteral("Password must be at least 6 characters");
    if (password != confirm)
        return QStringLiteral("Passwords do not match");
    return std::nullopt;
}

QString adminDeleteWord()
{
    return adminTr("DELETE", "УДАЛИТЬ", "ВИДАЛИТИ");
}

// Decides whether the delete button may be pressed. With skipping on it says yes without looking
// at the rows, so a caller has to rule out an empty list itself.
bool adminCanDelete(bool skipTyping, const QList<AdminUserRow> &rows, const QString &typed, const QString &word)
{
    if (skipTyping)
        return true;
    if (rows.isEmpty())
        return false;
    // Several accounts are confirmed with the general word in any letter case, so "delete" is
    // accepted for "DELETE".
    if (rows.size() > 1)
        return typed.trimmed().toUpper() == word.toUpper();
    // A single account needs its exact username, case included: for "anna", " anna " passes and
    // "Anna" doesn't.
    return typed.trimmed() == rows.first().username;
}

// Caps the list at eight names so the dialog stays small. Ten rows give the first eight names
// followed by " +2"; exactly eight give no suffix.
QString adminDeleteNames(const QList<AdminUserRow> &rows)
{
    QStringList names;
    for (int i = 0; i < rows.size() && i < 8; ++i)
        names << rows[i].username;
    QString out = names.join(QStringLiteral(", "));
    if (rows.size() > 8)
        out += QStringLiteral(" +") + QString::number(rows.size() - 8);
    return out;
}

// One account reads "example.org · 1 account"; zero and larger counts take the plural, as in "0
// accounts".
QString adminUsersSummary(const QString &domain, int count)
{
    return domain + QStringLiteral(" · ") + QString::number(count) + QStringLiteral(" account")
        + (count == 1 ? QString() : QStringLiteral("s"));
}

bool VomoAdminUsersContent::skipDeleteTyping()
{
    return g_skipDeleteTyping;
}

// Changes the shared flag without redrawing anything. A tab that is already open picks it up on
// its next _rebuild, which compares its tick with the flag.
void VomoAdminUsersContent::setSkipDeleteTyping(bool on)
{
    g_skipDeleteTyping = on;
}

VomoAdminUsersContent::VomoAdminUsersContent(XmppAdminService *service, const QString &domain,
                                             const QString &ownLocalpart, const QSet<QString> &onlineJids,
                                             int inviteShortcutCount, QWidget *parent)
    : QWidget(parent), _service(service), _domain(domain), _own(ownLocalpart), _online(onlineJids),
      _inviteCount(inviteShortcutCount)
{
    // Replaces the raw set from the initialiser list. _withOwnAccount reads _own and _domain,
    // which are both set by the time the body runs.
    _online = _withOwnAccount(onlineJids);
    setObjectName(QStringLiteral("adminUsersContent"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    _summary = new VomoAdminText(adminUsersSummary(_domain, 0), VomoAdminText::Tone::muted, 11);
    _summary->setObjectName(QStringLiteral("adminUsersSummary"));
    header->addWidget(_summary, 1);
    auto *invite = new VomoAdminPrimaryButton(adminTr("Create invite", "Создать инвайт", "Створити інвайт"),
                                              [this] { _spawn(_createInvite()); });
    invite->setObjectName(QStringLiteral("adminCreateInvite"));
    auto *add = new VomoAdminPrimaryButton(adminTr("Add user", "Добавить пользователя", "Додати користувача"),
                                           [this] { _spawn(_addUser()); });
    add->setObjectName(QStringLiteral("adminAddUser"));
    header->addWidget(invite);
    header->addWidget(add);
    column->addLayout(header);

    // The callback given to the error block starts a fresh _load, which clears the error before it
    // asks the service again.
    _errorBlock = new VomoAdminErrorBlock([this] { _spawn(_load()); });
    column->addWidget(_errorBlock);

    // The value passed to the callback is ignored and the shared flag itself is inverted, so the
    // flag stays the single source of truth; _rebuild then brings the tick in line with it.
    _skipTick = new VomoSettingsTick(g_skipDeleteTyping, [this](bool) {
        g_skipDeleteTyping = !g_skipDeleteTyping;
        _rebuild();
    });
    _skipTick->setObjectName(QStringLiteral("adminSkipTick"));
    auto *skipLabel = new VomoAdminText(adminTr("Skip typing the name to delete (dangerous, this session)",
                                                "Удалять без ввода имени (опасно, только эта сессия)",
                                                "Видаляти без введення імені (небезпечно, лише ця сесія)"),
                                        VomoAdminText::Tone::danger, 12);
    _skipTick->setAccessibleName(skipLabel->text());
    // The lambda reads _skipTick at the moment of the tap. That matters because _rebuild swaps the
    // tick for a new one; capturing the pointer itself would leave the row calling a deleted
    // widget.
    column->addWidget(new SkipRow(_skipTick, skipLabel, [this] { _skipTick->tap(); }));

    _selectionBar = new QWidget;
    _selectionBar->setObjectName(QStringLiteral("adminSelectionBar"));
    auto *bar = new QHBoxLayout(_selectionBar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(10);
    _selectionCount = new VomoAdminText(QString(), VomoAdminText::Tone::text, 12, 600);
    bar->addWidget(_selectionCount);
    _deleteSelectedButton = new VomoAdminOutlineButton(QString(), [this] { _spawn(_deleteSelected()); }, true);
    _deleteSelectedButton->setObjectName(QStringLiteral("adminDeleteSelected"));
    bar->addWidget(_deleteSelectedButton);
    bar->addStretch(1);
    column->addWidget(_selectionBar);

    _box = new QWidget;
    _boxLayout = new QVBoxLayout(_box);
    _boxLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new VomoSettingsGroupBox(QStringLiteral("Accounts"), _box));
    column->addWidget(new VomoAdminCommandHints);

    // Must come after all the widgets above exist, since _rebuild writes to the summary, error
    // block, selection bar and box. _load relies on the same, because a QCoro task runs at once up
    // to its first suspension and redraws on the way.
    _rebuild();
    _spawn(_load());
    // A counter of zero means no invite was asked for. For example, with 2 already handled, a tab
    // built with 3 creates one invite and records 3; a second tab built with 3 does nothing.
    if (_inviteCount > 0 && _inviteCount != g_handledInviteCount) {
        // Recorded before the timer fires, so a tab built again in between doesn't schedule a
        // second invite for the same counter.
        g_handledInviteCount = _inviteCount;
        QPointer<VomoAdminUsersContent> self(this);
        // Postponed to the event loop because the constructor is still running and the widget may
        // not be part of its window yet, while the invite ends in a dialog opened over it.
        QTimer::singleShot(0, this, [self] {
            if (self && self->_mounted)
                self->_spawn(self->_createInvite());
        });
    }
}

VomoAdminUsersContent::~VomoAdminUsersContent() = default;

void VomoAdminUsersContent::_spawn(QCoro::Task<> task)
{
    spawn(std::move(task), kTag);
}

// Takes the set by value and returns the extended copy, leaving the caller's set untouched.
// Inserting a JID that is already there changes nothing.
QSet<QString> VomoAdminUsersContent::_withOwnAccount(QSet<QString> online) const
{
    // The roster's presence never lists the own account, which is online here whenever this list shows.
    if (!_own.isEmpty())
        online.insert(_own + QLatin1Char('@') + _domain);
    return online;
}

// Takes updated inputs for a live tab, so presence changes don't need a new widget or a new
// request to the service. Both inputs are compared with the stored ones, which makes repeated
// calls with the same values free of side effects.
void VomoAdminUsersContent::setInputs(const QSet<QString> &given, int inviteShortcutCount)
{
    // The own account is added before comparing. Comparing the raw set would report a difference
    // on every call in which the own JID is absent from it.
    const QSet<QString> onlineJids = _withOwnAccount(given);
    if (onlineJids != _online) {
        _online = onlineJids;
        if (!_loading)
            _applyOnlineFlags();
    }
    if (inviteShortcutCount != _inviteCount) {
        _inviteCount = inviteShortcutCount;
        // Same guard as in the constructor, so a counter that one instance has acted on isn't
        // acted on again by another.
        if (_inviteCount > 0 && _inviteCount != g_handledInviteCount) {
            g_handledInviteCount = _inviteCount;
            _spawn(_createInvite());
        }
    }
}

// Recomputes the flags from _online without asking the service. A banned account is shown offline
// even if its JID is still in the set.
void VomoAdminUsersContent::_applyOnlineFlags()
{
    for (auto &row : _rows)
        row.online = !row.banned && _online.contains(row.jid);
    _rebuild();
}

// Looks the JID up in the current rows before changing anything. A JID that is no longer listed
// falls out of the loop with neither a change nor a redraw.
void VomoAdminUsersContent::_toggleSelected(const QString &jid)
{
    for (const auto &row : _rows) {
        if (row.jid != jid)
            continue;
        // Keeps the rule that _selected holds no unselectable row, even if this is reached by some
        // way other than the row's tick.
        if (!isSelectable(row))
            return;
        if (_selected.contains(jid))
            _selected.remove(jid);
        else
            _selected.insert(jid);
        _rebuild();
        return;
    }
}

// Clears first, so ticking everything also drops any earlier leftovers and the result depends on
// the current rows alone.
void VomoAdminUsersContent::_toggleSelectAll(bool on)
{
    _selected.clear();
    if (on)
        for (const auto &row : _rows)
            if (isSelectable(row))
                _selected.insert(row.jid);
    _rebuild();
}

// Fetches the rows and redraws twice: once with the spinner, once with the outcome. A failure
// leaves the old rows and selection in place and shows its text in the error block.
QCoro::Task<> VomoAdminUsersContent::_load()
{
    QPointer<VomoAdminUsersContent> self(this);
    _loading = true;
    _error.reset();
    _rebuild();
    XmppAdminService *service = _service;
    // A local copy lives in the coroutine frame, so it stays valid and unchanged if setInputs
    // replaces _online or the widget is destroyed during the await.
    const QSet<QString> online = _online;
    std::optional<QString> failure;
    QList<AdminUserRow> rows;
    try {
        rows = co_await service->listUsers(online);
    } catch (const AdminException &e) {
        failure = e.message;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // The order matters: _mounted is read through `this`, so the pointer has to be found alive
    // first. The other coroutines here repeat this check after their awaits.
    if (!self || !_mounted)
        co_return;
    if (failure) {
        _error = failure;
    } else {
        _rows = rows;
        QSet<QString> listed;
        for (const auto &row : _rows)
            listed.insert(row.jid);
        // Drops ticks for accounts the server no longer lists; otherwise the count in the
        // selection bar would include rows nobody can see or untick.
        _selected.intersect(listed);
    }
    _loading = false;
    _rebuild();
}

// Clears the previous error before asking, so an old message doesn't stay beside a new attempt.
// Failure goes to the tab's error block, success to a dialog with the link; the account list isn't
// reloaded.
QCoro::Task<> VomoAdminUsersContent::_createInvite()
{
    QPointer<VomoAdminUsersContent> self(this);
    _error.reset();
    _rebuild();
    XmppAdminService *service = _service;
    std::optional<QString> failure;
    QString link;
    try {
        link = co_await service->createInvite();
    } catch (const AdminException &e) {
        failure = e.message;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self || !_mounted)
        co_return;
    if (failure) {
        _error = failure;
        _rebuild();
        co_return;
    }
    co_await showAdminInviteLinkDialog(this, link);
}

namespace {

struct DialogResult {
    bool ok = false;
};

// Reduces the dialog's answer to yes or no. A dialog closed without a value counts as no, the same
// as an explicit false, so callers go on only after a confirmed command.
QCoro::Task<bool> openShell(QWidget *context, VomoDialogBuilder builder)
{
    const std::optional<QVariant> result = co_await showVomoDialog(context, std::move(builder));
    co_return result && result->toBool();
}

QWidget *textBlock(const QString &text)
{
    auto *label = new VomoAdminText(text, VomoAdminText::Tone::secondary, 13);
    label->setWordWrap(true);
    return label;
}

} // namespace

// Checks the form on the client first and sends it only when adminAddUserCheck finds nothing. The
// builder captures plain values and the service, not the tab, so the dialog's content doesn't
// reach back into a widget that may be gone.
QCoro::Task<> VomoAdminUsersContent::_addUser()
{
    QPointer<VomoAdminUsersContent> self(this);
    XmppAdminService *service = _service;
    const QString domain = _domain;
    // A snapshot of the listed names, used for both the live hint and the final check. Accounts
    // created elsewhere while the dialog is open aren't in it.
    const QSet<QString> taken = usernames(_rows);
    VomoDialogBuilder builder = [service, domain, taken](VomoDialogRoute &route) -> QWidget * {
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        auto *name = new VomoLoginTextInput(QString(), QStringLiteral("maria"), false, true);
        name->setObjectName(QStringLiteral("adminNewUsername"));
        auto *hint = new VomoAdminText(QString(), VomoAdminText::Tone::danger, 11);
        hint->setObjectName(QStringLiteral("adminUsernameHint"));
        hint->setFixedHeight(hint->fontMetrics().height() + 2); // keeps the panel's size while it changes
        auto *password = new VomoLoginTextInput(QString(), QString(), true);
        password->setObjectName(QStringLiteral("adminNewPassword"));
        auto *confirm = new VomoLoginTextInput(QString(), QString(), true);
        confirm->setObjectName(QStringLiteral("adminNewPasswordConfirm"));
        column->addWidget(labelled(adminTr("Username", "Имя пользователя", "Ім'я користувача"), name));
        column->addWidget(hint);
        column->addWidget(labelled(adminTr("Password", "Пароль", "Пароль"), password));
        column->addWidget(labelled(adminTr("Confirm password", "Подтвердите пароль", "Підтвердіть пароль"), confirm));
        auto *shell = new _AdminDialogShell(route, adminTr("Add user", "Добавить пользователя", "Додати користувача"),
                                            content, adminTr("Create user", "Создать", "Створити"), false);
        shell->setObjectName(QStringLiteral("adminAddUserDialog"));
        // The hint is the connection's context object, so Qt drops the connection when the hint is
        // destroyed and the lambda can't write to a dead label.
        QObject::connect(name, &VomoLoginTextInput::changed, hint, [hint, taken, domain](const QString &text) {
            const AdminNameHint h = adminUsernameHint(text, taken, domain);
            hint->setText(h.text);
            hint->setTone(h.available ? VomoAdminText::Tone::heading : VomoAdminText::Tone::danger);
        });
        // The shell stores the confirm callback, and the callback needs the shell. A guarded
        // pointer lets it notice that the shell has gone before it reads the raw input pointers.
        QPointer<_AdminDialogShell> guard = shell;
        shell->setOnConfirm([guard, service, taken, name, hint, password, confirm] {
            if (!guard)
                return;
            const std::optional<QString> bad = adminAddUserCheck(name->value(), password->value(), confirm->value(), taken);
            if (bad) {
                // One place for one problem: the dialog's error takes over the field's hint.
                if (hint->text() == *bad)
                    hint->setText(QString());
                guard->setError(bad);
                return;
            }
            // The name is trimmed just as the check did, so what was validated is what gets sent.
            // Both values are copied here, and later typing can't change a command already under
            // way.
            const QString user = name->value().trimmed();
            const QString secret = password->value();
            spawn(runAdminDialogCommand(guard,
                                        [service, user, secret]() -> QCoro::Task<> {
                                            auto task = service->addUser(user, secret);
                                            co_await std::move(task);
                                        }),
                  kTag);
        });
        return shell;
    };
    const bool ok = co_await openShell(this, std::move(builder));
    if (!ok || !self || !_mounted)
        co_return;
    // The toast comes before the reload because the reload waits for the service, and the
    // confirmation shouldn't have to.
    showVomoAdminToast(this, QStringLiteral("User created"));
    co_await _load();
}

// Works on the JID copied from the row, so a list reload while the dialog is open can't redirect
// the reset to another account. No list reload follows, because a row shows nothing that depends
// on the password.
QCoro::Task<> VomoAdminUsersContent::_resetPassword(AdminUserRow row)
{
    QPointer<VomoAdminUsersContent> self(this);
    XmppAdminService *service = _service;
    const QString jid = row.jid;
    VomoDialogBuilder builder = [service, jid](VomoDialogRoute &route) -> QWidget * {
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(textBlock(adminTr("Reset password for ", "Сброс пароля для ", "Скидання пароля для ") + jid));
        auto *password = new VomoLoginTextInput(QString(), QString(), true);
        password->setObjectName(QStringLiteral("adminResetPassword"));
        auto *confirm = new VomoLoginTextInput(QString(), QString(), true);
        confirm->setObjectName(QStringLiteral("adminResetPasswordConfirm"));
        column->addWidget(labelled(adminTr("New password", "Новый пароль", "Новий пароль"), password));
        column->addWidget(labelled(adminTr("Confirm password", "Подтвердите пароль", "Підтвердіть пароль"), confirm));
        auto *shell = new _AdminDialogShell(route, adminTr("Reset password", "Сбросить пароль", "Скинути пароль"),
                                            content, adminTr("Reset", "Сбросить", "Скинути"), false);
        shell->setObjectName(QStringLiteral("adminResetDialog"));
        QPointer<_AdminDialogShell> guard = shell;
        shell->setOnConfirm([guard, service, jid, password, confirm] {
            if (!guard)
                return;
            // On a problem the dialog stays open with the message and no request is sent, so the
            // user can correct the input and confirm again.
            if (const auto bad = adminResetPasswordCheck(password->value(), confirm->value())) {
                guard->setError(bad);
                return;
            }
            const QString secret = password->value();
            spawn(runAdminDialogCommand(guard,
                                        [service, jid, secret]() -> QCoro::Task<> {
                                            auto task = service->resetPassword(jid, secret);
                                            (void)co_await std::move(task);
                                        }),
                  kTag);
        });
        return shell;
    };
    const bool ok = co_await openShell(this, std::move(builder));
    if (!ok || !self || !_mounted)
        co_return;
    showVomoAdminToast(this, QStringLiteral("Password updated"));
}

// One dialog serves both directions. The row's state on opening picks the text, title, button,
// service call and toast together: a banned row leads to enableUser, any other to disableUser.
QCoro::Task<> VomoAdminUsersContent::_toggleBan(AdminUserRow row)
{
    QPointer<VomoAdminUsersContent> self(this);
    XmppAdminService *service = _service;
    const QString jid = row.jid;
    // Fixed when the dialog opens. Reading the state again later could pair the text the user
    // agreed to with the opposite command.
    const bool banned = row.banned;
    VomoDialogBuilder builder = [service, jid, banned](VomoDialogRoute &route) -> QWidget * {
        const QString text = banned
            ? adminTr("Restore login for %1. Sessions stay offline until they reconnect.",
                      "Снова разрешить вход для %1. Сессии появятся после переподключения.",
                      "Знову дозволити вхід для %1. Сесії з'являться після перепідключення.")
                  .arg(jid)
            : adminTr("This drops all sessions for %1 and blocks login. Roster and history stay.",
                      "Сессии %1 будут сброшены, вход заблокирован. Ростер и история останутся.",
                      "Сесії %1 буде скинуто, вхід заблоковано. Ростер і історія залишаться.")
                  .arg(jid);
        auto *shell = new _AdminDialogShell(
            route, banned ? adminTr("Unban user", "Разбанить", "Розбанити") : adminTr("Ban user", "Забанить", "Забанити"),
            textBlock(text), banned ? adminTr("Unban", "Разбанить", "Розбанити") : adminTr("Ban", "Забанить", "Забанити"),
            !banned);
        shell->setObjectName(QStringLiteral("adminBanDialog"));
        QPointer<_AdminDialogShell> guard = shell;
        // Needs no check of the guard here, since the lambda uses no dialog widget itself and just
        // passes the guarded pointer on.
        shell->setOnConfirm([guard, service, jid, banned] {
            spawn(runAdminDialogCommand(guard,
                                        [service, jid, banned]() -> QCoro::Task<> {
                                            auto task = banned ? service->enableUser(jid) : service->disableUser(jid);
                                            (void)co_await std::move(task);
                                        }),
                  kTag);
        });
        return shell;
    };
    const bool ok = co_await openShell(this, std::move(builder));
    if (!ok || !self || !_mounted)
        co_return;
    showVomoAdminToast(this, banned ? adminTr("User unbanned", "Бан снят", "Бан знято")
                                    : adminTr("User banned", "Пользователь забанен", "Користувача забанено"));
    co_await _load();
}

// The shared kick dialog does the asking, and its answer is treated like that of the other
// commands. The reload then fetches the online state afresh.
QCoro::Task<> VomoAdminUsersContent::_kickUser(AdminUserRow row)
{
    QPointer<VomoAdminUsersContent> self(this);
    const bool ok = co_await showVomoAdminKickDialog(this, _service, row.jid);
    if (!ok || !self || !_mounted)
        co_return;
    showVomoAdminToast(this, adminTr("Session ended", "Сессия сброшена", "Сесію скинуто"));
    co_await _load();
}

namespace {

// Builds the confirmation for one or several accounts. Rows and the skip choice are copied into
// the builder, so the accounts named in the dialog are the ones deleted, whatever happens to the
// table behind it.
VomoDialogBuilder deleteDialog(XmppAdminService *service, QList<AdminUserRow> rows, bool skip)
{
    return [service, rows, skip](VomoDialogRoute &route) -> QWidget * {
        const QString word = adminDeleteWord();
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        if (rows.size() == 1) {
            column->addWidget(textBlock(adminTr("This permanently deletes %1 and all server-side data. Cannot be undone.",
                                                "Это навсегда удалит %1 и все данные на сервере. Отменить нельзя.",
                                                "Це назавжди видалить %1 і всі дані на сервері. Скасувати не можна.")
                                            .arg(rows.first().jid)));
        } else {
            column->addWidget(
                textBlock(adminTr("This permanently deletes %1 accounts and all server-side data. Cannot be undone.",
                                  "Это навсегда удалит %1 аккаунтов и все данные на сервере. Отменить нельзя.",
                                  "Це назавжди видалить %1 акаунтів і всі дані на сервері. Скасувати не можна.")
                              .arg(rows.size())));
            auto *names = new VomoAdminText(adminDeleteNames(rows), VomoAdminText::Tone::secondary, 12);
            names->setObjectName(QStringLiteral("adminDeleteNames"));
            names->setWordWrap(true);
            column->addWidget(names);
        }
        QLineEdit *field = nullptr;
        if (!skip) {
            // This must agree with adminCanDelete: one row is confirmed by its username, several
            // by the word. If the two rules drift apart, the prompt would ask for text that
            // doesn't unlock the button.
            const QString target = rows.size() == 1 ? rows.first().username : word;
            auto *input = new VomoSettingsTextInput(QString(), {}, true, false, 360);
            input->setObjectName(QStringLiteral("adminDeleteTyping"));
            field = input->lineEdit();
            column->addWidget(labelled(adminTr("Type %1 to confirm", "Введите %1 для подтверждения",
                                               "Введіть %1 для підтвердження")
                                           .arg(target),
                                       input));
        }
        auto *shell = new _AdminDialogShell(route, adminTr("Delete user", "Удалить пользователя", "Видалити користувача"),
                                            content, adminTr("Delete", "Удалить", "Видалити"), true);
        shell->setObjectName(QStringLiteral("adminDeleteDialog"));
        // Sets the starting state with nothing typed: locked when typing is required, unlocked at
        // once when it is skipped and there is no field to unlock it later.
        shell->setCanConfirm(adminCanDelete(skip, rows, QString(), word));
        if (field) {
            QObject::connect(field, &QLineEdit::textChanged, shell, [shell, skip, rows, word](const QString &text) {
                shell->setCanConfirm(adminCanDelete(skip, rows, text, word));
            });
            // Waits for the event loop, because the dialog is still being built here and focus set
            // now could be lost when it is shown. The field is also the timer's context, so the
            // call is dropped if the field goes first.
            QTimer::singleShot(0, field, [field] { field->setFocus(); });
        }
        QStringList jids;
        for (const auto &row : rows)
            jids << row.jid;
        QPointer<_AdminDialogShell> guard = shell;
        // All JIDs go to the service in one call, and the dialog reports one outcome for the whole
        // batch.
        shell->setOnConfirm([guard, service, jids] {
            spawn(runAdminDialogCommand(guard,
                                        [service, jids]() -> QCoro::Task<> {
                                            auto task = service->deleteUsers(jids);
                                            co_await std::move(task);
                                        }),
                  kTag);
        });
        return shell;
    };
}

} // namespace

QCoro::Task<> VomoAdminUsersContent::_deleteUser(AdminUserRow row)
{
    QPointer<VomoAdminUsersContent> self(this);
    QList<AdminUserRow> one;
    one << row;
    // The flag is read when the dialog opens, so changing the skip setting later doesn't alter a
    // dialog already on screen.
    VomoDialogBuilder builder = deleteDialog(_service, one, g_skipDeleteTyping);
    const bool ok = co_await openShell(this, std::move(builder));
    if (!ok || !self || !_mounted)
        co_return;
    showVomoAdminToast(this, QStringLiteral("User deleted"));
    // Removed by hand before the reload: _load redraws straight away and prunes the selection only
    // on success, so the deleted account would otherwise still be counted meanwhile, or after a
    // failed reload.
    _selected.remove(row.jid);
    co_await _load();
}

// Deletes the ticked accounts after one confirmation. A cancelled or unsuccessful dialog leaves
// the selection as it was, so the user can try again.
QCoro::Task<> VomoAdminUsersContent::_deleteSelected()
{
    QPointer<VomoAdminUsersContent> self(this);
    QList<AdminUserRow> ticked;
    // Walks the rows instead of the set, which gives full row data in table order; a set has no
    // defined order for the names shown in the dialog.
    for (const auto &row : _rows)
        if (_selected.contains(row.jid))
            ticked << row;
    // Needed because adminCanDelete approves an empty list when typing is skipped, and the
    // dialog's text assumes at least one account.
    if (ticked.isEmpty())
        co_return;
    VomoDialogBuilder builder = deleteDialog(_service, ticked, g_skipDeleteTyping);
    const bool ok = co_await openShell(this, std::move(builder));
    if (!ok || !self || !_mounted)
        co_return;
    showVomoAdminToast(this, adminTr("Users deleted", "Пользователи удалены", "Користувачів видалено"));
    _selected.clear();
    co_await _load();
}

void VomoAdminUsersContent::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Spontaneous hides come from the window system, for instance when the window is minimised,
    // and the tab still counts as shown then. A hide from within the application marks it as left,
    // so pending coroutines stop without opening dialogs or toasts over another page.
    if (!event->spontaneous())
        _mounted = false;
}

// Undoes the mark set in hideEvent. A coroutine still waiting when the tab is shown again carries
// on normally.
void VomoAdminUsersContent::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _mounted = true;
}

void VomoAdminUsersContent::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const bool stacked = width() < kTableBreak;
    // Rebuilds just when the width crosses the break, not on every pixel of a drag. Replacing the
    // table costs more than a resize, which the layout already handles.
    if (stacked != _stacked) {
        _stacked = stacked;
        QPointer<VomoAdminUsersContent> self(this);
        // Replacing child widgets inside the resize event would disturb the layout pass that is
        // running, so it waits for the event loop. The rebuild reads _stacked when it runs and so
        // follows the latest width.
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->_rebuildTable();
        });
    }
}

// Brings every visible part in line with the state members. It can be called at any time after
// construction and changes none of the data, so callers update their fields first and call it
// last.
void VomoAdminUsersContent::_rebuild()
{
    _summary->setText(adminUsersSummary(_domain, int(_rows.size())));
    _errorBlock->setError(_error);
    // The flag may have been changed by this tick, by another instance or through the static
    // setter. When the two differ, a new tick with the right value takes the old one's place in
    // its row and inherits its name, accessible name and focus.
    if (_skipTick->value() != g_skipDeleteTyping) {
        auto *fresh = new VomoSettingsTick(g_skipDeleteTyping, [this](bool) {
            g_skipDeleteTyping = !g_skipDeleteTyping;
            _rebuild();
        });
        fresh->setObjectName(QStringLiteral("adminSkipTick"));
        fresh->setAccessibleName(_skipTick->accessibleName());
        const bool focused = _skipTick->hasFocus();
        _skipTick->parentWidget()->layout()->replaceWidget(_skipTick, fresh);
        // Deletion is deferred because this code can be running inside the old tick's own
        // callback; deleting it on the spot would destroy the object whose method is still on the
        // stack.
        _skipTick->deleteLater();
        _skipTick = fresh;
        if (focused)
            fresh->setFocus(Qt::OtherFocusReason);
    }
    const int count = int(_selected.size());
    _selectionBar->setVisible(count > 0);
    _selectionCount->setText(adminTr("%1 selected", "Выбрано: %1", "Вибрано: %1").arg(count));
    _deleteSelectedButton->setText(
        adminTr("Delete selected (%1)", "Удалить выбранных (%1)", "Видалити вибраних (%1)").arg(count));
    // The count changes the width of the label, so the layout is told to ask the button for its
    // size again.
    _deleteSelectedButton->updateGeometry();
    _rebuildTable();
}

// Throws the table away and builds it anew, choosing one of four forms in this order: spinner
// while loading, a note when there are no rows, stacked cards when narrow, else a head with a
// scrolling list. Loading wins over existing rows, so a reload hides them until it ends.
void VomoAdminUsersContent::_rebuildTable()
{
    // The tick box that had the keyboard focus gets it back in the new table (by its name and row).
    QString focusedTick;
    // Has to be read before the old table is hidden, because hiding a focused widget moves the
    // focus away. The key joins object name and JID, such as "adminRowTick" plus the JID; the
    // head's tick has no JID, so its name alone identifies it.
    if (auto *tick = qobject_cast<VomoSettingsTick *>(QApplication::focusWidget()); tick && _table
        && _table->isAncestorOf(tick))
        focusedTick = tick->objectName() + tick->property("adminJid").toString();
    if (_table) {
        _table->hide();
        // Detaching takes the old table out of the layout at once, so it doesn't share the box
        // with its successor. The deletion itself waits, since the rebuild may have been started
        // by a tick inside this very table.
        _table->setParent(nullptr);
        _table->deleteLater();
        _table = nullptr;
    }
    auto *table = new QWidget;
    table->setObjectName(QStringLiteral("adminUsersTable"));
    auto *column = new QVBoxLayout(table);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (_loading) {
        auto *spin = new VomoAdminSpinner;
        column->addSpacing(16);
        column->addWidget(spin, 0, Qt::AlignCenter);
        column->addSpacing(16);
    } else if (_rows.isEmpty()) {
        auto *none = new VomoAdminText(adminTr("No users found", "Пользователи не найдены", "Користувачів не знайдено"),
                                       VomoAdminText::Tone::muted, 12);
        none->setObjectName(QStringLiteral("adminNoUsers"));
        none->setAlignment(Qt::AlignCenter);
        column->addSpacing(16);
        column->addWidget(none);
        column->addSpacing(16);
    } else if (_stacked) {
        for (const auto &row : _rows)
            column->addWidget(_rowWidget(row, true));
    } else {
        auto *head = new Strip(true);
        head->setObjectName(QStringLiteral("adminUsersHead"));
        auto *line = new QHBoxLayout(head);
        line->setContentsMargins(8, 6, 8, 6);
        line->setSpacing(0);
        // Unselectable rows are left out of both tests, so the own account can't keep the head's
        // tick from being set. With no selectable row allTicked stays true, which is why
        // anySelectable has to be combined with it below.
        bool anySelectable = false;
        bool allTicked = true;
        for (const auto &row : _rows) {
            if (!isSelectable(row))
                continue;
            anySelectable = true;
            allTicked = allTicked && _selected.contains(row.jid);
        }
        const bool ticked = anySelectable && allTicked;
        // A tap turns the shown state round. With two selectable rows and one ticked the head is
        // unticked, so a tap selects both; the next tap clears them.
        auto *selectAll = new VomoSettingsTick(ticked, [this, ticked](bool) { _toggleSelectAll(!ticked); }, anySelectable);
        selectAll->setObjectName(QStringLiteral("adminSelectAll"));
        selectAll->setAccessibleName(adminTr("Select all users", "Выбрать всех пользователей", "Вибрати всіх користувачів"));
        auto title = [](const QString &text) {
            auto *label = new VomoAdminText(text, VomoAdminText::Tone::muted, 11, 700);
            QFont f = label->font();
            f.setLetterSpacing(QFont::AbsoluteSpacing, 0.66);
            label->setFont(f);
            return label;
        };
        auto *actionsTitle = title(adminTr("ACTIONS", "ДЕЙСТВИЯ", "ДІЇ"));
        actionsTitle->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        addColumns(line, selectAll, title(adminTr("USERNAME", "ИМЯ", "ІМ'Я")), title(QStringLiteral("JID")),
                   title(adminTr("STATUS", "СТАТУС", "СТАТУС")), actionsTitle);
        column->addWidget(head);
        auto *scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
        scroll->viewport()->setAutoFillBackground(false);
        auto *list = new QWidget;
        list->setAutoFillBackground(false);
        auto *rowsColumn = new QVBoxLayout(list);
        rowsColumn->setContentsMargins(0, 0, 0, 0);
        rowsColumn->setSpacing(0);
        for (const auto &row : _rows)
            rowsColumn->addWidget(_rowWidget(row, false));
        rowsColumn->addStretch(1);
        scroll->setWidget(list);
        list->setAutoFillBackground(false); // setWidget turned it on
        VomoScrollBehavior{}.apply(scroll);
        const int windowHeight = window() ? window()->height() : 600;
        // The list gets 42 % of the window's height but no less than 80 px: a window 1000 px high
        // gives 420, one of 150 px would give 63 and is raised to 80. The height is worked out
        // here and so changes at the next table rebuild, not during a resize.
        scroll->setFixedHeight(std::max(80, int(windowHeight * 0.42)));
        column->addWidget(scroll);
    }
    _boxLayout->addWidget(table);
    _table = table;
    // The ticks are new after every rebuild, so the key filter has to be installed again. Focus is
    // restored after the table has joined the box, and if the remembered row is gone no tick
    // matches and the focus is left alone.
    for (VomoSettingsTick *tick : table->findChildren<VomoSettingsTick *>()) {
        tick->installEventFilter(this);
        if (!focusedTick.isEmpty() && tick->objectName() + tick->property("adminJid").toString() == focusedTick)
            tick->setFocus(Qt::OtherFocusReason);
    }
}

// Lets the plain Up and Down keys move between the table's ticks. Other events, keys with a
// modifier and other watched objects pass on to the base class untouched.
bool VomoAdminUsersContent::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress || !_table)
        return QWidget::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    auto *tick = qobject_cast<VomoSettingsTick *>(watched);
    if (!tick || key->modifiers() != Qt::NoModifier || (key->key() != Qt::Key_Up && key->key() != Qt::Key_Down))
        return QWidget::eventFilter(watched, event);
    // Collected on each key press from the live table, so no list has to be kept in step with
    // rebuilds. Ticks that don't accept tab focus are skipped, which lets the arrows jump over
    // them.
    QList<VomoSettingsTick *> stops;
    for (VomoSettingsTick *t : _table->findChildren<VomoSettingsTick *>())
        if (t->isVisibleTo(_table) && (t->focusPolicy() & Qt::TabFocus))
            stops << t;
    const qsizetype at = stops.indexOf(tick);
    const qsizetype to = at + (key->key() == Qt::Key_Down ? 1 : -1);
    // No wrap-around: Up on the first stop gives -1 and Down on the last gives the list's size,
    // and both leave the focus where it is.
    if (at >= 0 && to >= 0 && to < stops.size()) {
        stops[to]->setFocus(Qt::OtherFocusReason);
        // Climbs to the nearest enclosing scroll area and scrolls the new tick into view. The
        // head's tick and stacked rows have no such area inside the table, though the search may
        // find one further out.
        for (QWidget *up = stops[to]->parentWidget(); up; up = up->parentWidget())
            if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
                scroll->ensureWidgetVisible(stops[to]);
                break;
            }
    }
    // The key counts as handled even at either end; otherwise it would travel on and could scroll
    // an outer area while the focus stood still.
    return true;
}

// Builds one account in either form from the same parts. The table form hands them to addColumns;
// the stacked form puts tick, name and badge on one line with the JID, a rule and the actions
// beneath.
QWidget *VomoAdminUsersContent::_rowWidget(const AdminUserRow &row, bool stacked)
{
    const bool own = !isSelectable(row);
    auto *strip = new Strip(false);
    strip->setObjectName(QStringLiteral("adminUserRow-") + row.username);
    // Copied because the tick's callback outlives this call, while `row` refers to an element of
    // _rows that a reload replaces.
    const QString jid = row.jid;
    auto *tick = new VomoSettingsTick(_selected.contains(jid), [this, jid](bool) { _toggleSelected(jid); }, !own);
    tick->setObjectName(QStringLiteral("adminRowTick"));
    tick->setProperty("adminJid", jid);
    tick->setAccessibleName(adminTr("Select %1", "Выбрать %1", "Вибрати %1").arg(row.username));
    auto *name = new QWidget;
    auto *nameLine = new QHBoxLayout(name);
    nameLine->setContentsMargins(0, 0, 0, 0);
    nameLine->setSpacing(4);
    auto *nameText = new ElidedText(row.username, VomoAdminText::Tone::text, 12, 600);
    nameLine->addWidget(nameText);
    if (own) {
        auto *you = new VomoAdminText(adminTr("(you)", "(вы)", "(ви)"), VomoAdminText::Tone::muted, 12);
        you->setObjectName(QStringLiteral("adminOwnMark"));
        nameLine->addWidget(you);
    }
    nameLine->addStretch(1);
    auto *jidText = new ElidedText(row.jid, VomoAdminText::Tone::muted, 11);
    auto *badge = new VomoAdminStatusBadge(row.online, row.banned);
    auto *actions = _actions(row);
    if (!stacked) {
        auto *line = new QHBoxLayout(strip);
        line->setContentsMargins(8, 6, 8, 6);
        line->setSpacing(0);
        addColumns(line, tick, name, jidText, badge, actions);
        return strip;
    }
    auto *column = new QVBoxLayout(strip);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(4);
    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(tick);
    top->addWidget(name, 1);
    top->addWidget(badge);
    column->addLayout(top);
    column->addWidget(jidText);
    // A strip 1 px high is all bottom border, so the row class doubles as a separator line.
    auto *rule = new Strip(false);
    rule->setFixedHeight(1);
    column->addWidget(rule);
    column->addWidget(actions, 0, Qt::AlignLeft);
    return strip;
}

// Builds the four command buttons of a row. Their callbacks hold a copy of the row, so a click
// acts on the account as it was drawn, even if _rows has changed since.
QWidget *VomoAdminUsersContent::_actions(const AdminUserRow &row)
{
    const bool own = !isSelectable(row);
    auto *box = new QWidget;
    auto *line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(2);
    line->addStretch(1);
    // Gives the own row empty callbacks, so none of these commands can be started against the
    // account in use. The buttons are still created, which keeps the actions column alike in all
    // rows.
    auto when = [own](std::function<void()> action) { return own ? std::function<void()>() : std::move(action); };
    auto *ban = row.banned
        ? new VomoAdminIconBtn(QStringLiteral("userCheck"), adminTr("Unban user", "Разбанить", "Розбанити"),
                               when([this, row] { _spawn(_toggleBan(row)); }))
        : new VomoAdminIconBtn(QStringLiteral("ban"), adminTr("Ban user", "Забанить", "Забанити"),
                               when([this, row] { _spawn(_toggleBan(row)); }));
    ban->setObjectName(QStringLiteral("adminBan"));
    // Needs both conditions: the row is online and isn't the own one. An offline account has no
    // session to end, so its button gets an empty callback as well.
    auto *kick = new VomoAdminIconBtn(QStringLiteral("logout"), adminTr("Kick session", "Кикнуть сессию", "Кікнути сесію"),
                                      row.online ? when([this, row] { _spawn(_kickUser(row)); }) : std::function<void()>());
    kick->setObjectName(QStringLiteral("adminKick"));
    auto *reset = new VomoAdminIconBtn(QStringLiteral("key"), adminTr("Reset password", "Сбросить пароль", "Скинути пароль"),
                                       when([this, row] { _spawn(_resetPassword(row)); }));
    reset->setObjectName(QStringLiteral("adminReset"));
    auto *del = new VomoAdminIconBtn(QStringLiteral("trash"),
                                     adminTr("Delete user", "Удалить пользователя", "Видалити користувача"),
                                     when([this, row] { _spawn(_deleteUser(row)); }), true);
    del->setObjectName(QStringLiteral("adminDelete"));
    line->addWidget(ban);
    line->addWidget(kick);
    line->addWidget(reset);
    line->addWidget(del);
    return box;
}

} // namespace ostrel
