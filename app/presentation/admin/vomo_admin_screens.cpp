/*
 * Builds the four admin tabs, covering invite requests, online sessions, server control and
 * archive statistics, as Qt widgets on top of an XmppAdminService. A tab's constructor lays out
 * the fixed parts, calls _rebuild() once and then spawns _load(). _load() hands a service task and
 * a setter to _loadWith(), while _rebuild() draws from the stored result together with _loading
 * and _error. Button actions are coroutines that hold a QPointer to the tab and test it along with
 * mounted() after a wait, because the tab may be gone or hidden by then. The free functions hold
 * the text, date and disk arithmetic.
 */
#include "presentation/admin/vomo_admin_screens.h"

#include "data/feedback/uncaught_errors.h"
#include "data/network/admin/admin_exception.h"
#include "data/network/admin/xmpp_admin_service.h"
#include "presentation/admin/vomo_admin_controls.h"
#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_dialog.h"
#include "presentation/widgets/vomo_scrollbar.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

const QString kTag = QStringLiteral("[admin]");

// Pads to two digits with a leading zero, so 7 becomes "07" and 12 stays "12". The width is a
// minimum, so longer numbers are not cut.
QString two(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// A row with a thin bottom line.
class Lined : public QWidget {
public:
    Lined() : _theme(new VomoThemeLink(this)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The line is the lowest pixel row inside the widget, y = 39 for a height of 40. Rows that
        // use this class keep an 8 pixel bottom margin in their layout, so no child covers it.
        p.fillRect(QRect(0, height() - 1, width(), 1), _theme->colors().border);
    }

private:
    VomoThemeLink *_theme;
};

// Wraps the child in a box with 14 pixels above and below. A height of 0 leaves the box at its
// natural size. A positive one pins it, so with 180 the child is centred in the remaining 152
// pixels.
QWidget *centred(QWidget *child, int height = 0)
{
    auto *box = new QWidget;
    auto *line = new QVBoxLayout(box);
    line->setContentsMargins(0, 14, 0, 14);
    line->addWidget(child, 0, Qt::AlignCenter);
    if (height > 0)
        box->setFixedHeight(height);
    return box;
}

QWidget *emptyText(const QString &text, const QString &name)
{
    auto *label = new VomoAdminText(text, VomoAdminText::Tone::muted, 12);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    return centred(label);
}

// The size goes to the label and to the monospaced font alike, so a caller that changes it has one
// value to pass. setFont() comes after construction so that the monospaced font is the one that
// stays.
VomoAdminText *mono(const QString &text, VomoAdminText::Tone tone = VomoAdminText::Tone::text, qreal size = 11)
{
    auto *label = new VomoAdminText(text, tone, size);
    label->setFont(VomoType::monoStyle(std::nullopt, size).font());
    return label;
}

// Puts content into a vertical scroll area that is as tall as the content but no taller than
// maxHeight. The height is measured once, here, so content has to be filled completely before the
// call; rows added later would not enlarge the area. The scroll area takes ownership of content.
QScrollArea *scroller(QWidget *content, int maxHeight)
{
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(content);
    content->setAutoFillBackground(false); // setWidget turned it on
    VomoScrollBehavior{}.apply(scroll);
    content->adjustSize();
    // Content with a hint of 100 and a limit of 180 gives 102, while a hint of 400 gives 180 and
    // scrolls. The two extra pixels keep content that just fits from being squeezed.
    scroll->setFixedHeight(std::min(maxHeight, content->sizeHint().height() + 2));
    return scroll;
}

// Swaps the widget held in slot for a fresh one at the same place in the layout, or appends it
// when slot is still null. slot is a reference and ends up pointing at the new widget, so the
// caller's member stays current. A non-null slot is expected to sit in this very layout; otherwise
// indexOf() returns -1 and the fresh widget lands at the end.
void replace(QVBoxLayout *layout, QWidget *&slot, QWidget *fresh)
{
    if (slot) {
        // The index has to be read before setParent(nullptr), since losing its parent also takes
        // the widget out of the layout.
        const int index = layout->indexOf(slot);
        slot->hide();
        slot->setParent(nullptr);
        // Deletion waits for the event loop because a button inside the old widget may be the one
        // whose click led here, and its handler could still be running.
        slot->deleteLater();
        layout->insertWidget(index, fresh);
    } else {
        layout->addWidget(fresh);
    }
    slot = fresh;
}

// A text and a small copy icon carrying one tooltip; a click runs the action.
class CopyEmail : public QWidget {
public:
    // onTap is called without a test for emptiness, so it must hold a callable; an empty
    // std::function would throw on the first click.
    CopyEmail(const QString &email, std::function<void()> onTap) : _onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("adminCopyEmail"));
        setToolTip(adminTr("Copy email", "Копировать email", "Копіювати email"));
        setCursor(Qt::PointingHandCursor);
        auto *line = new QHBoxLayout(this);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(4);
        auto *text = new VomoAdminText(email, VomoAdminText::Tone::text, 13, 600);
        text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        line->addWidget(text);
        auto *icon = new VomoAdminIconBtn(QStringLiteral("copy"), toolTip(), {});
        // Lets clicks on the icon fall through to this widget, so text and icon act as one target.
        // Without it the icon button would take the click itself, and it has no action of its own.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(icon);
        line->addStretch(1);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            _onTap();
    }

private:
    std::function<void()> _onTap;
};

// The round avatar with one letter.
class Initial : public QWidget {
public:
    explicit Initial(const QString &letter) : _letter(letter), _theme(new VomoThemeLink(this)) { setFixedSize(32, 32); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(c.raisedBg);
        p.drawEllipse(rect());
        // The disc was drawn with NoPen to avoid an outline, but text is drawn with the pen, so a
        // colour has to be set before drawText().
        p.setPen(c.heading);
        p.setFont(VomoType::sansStyle(13, 700).font());
        p.drawText(rect(), Qt::AlignCenter, _letter);
    }

private:
    QString _letter;
    VomoThemeLink *_theme;
};

// The disk usage bar: a raised track and the fill in the colour of the fraction.
class DiskBar : public QWidget {
public:
    // The fraction is stored as given, without clamping. The colour is chosen from the raw value
    // and the drawn width from a clamped one.
    explicit DiskBar(double fraction) : _fraction(fraction), _theme(new VomoThemeLink(this))
    {
        setObjectName(QStringLiteral("adminDiskBar"));
        setFixedHeight(8);
    }
    [[nodiscard]] QColor fillColor() const { return adminDiskColor(_fraction, _theme->colors()); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(_theme->colors().raisedBg);
        p.drawRoundedRect(rect(), 4, 4);
        // A fraction of 1.2 fills the whole track instead of running past it, and a negative one
        // counts as 0. At 0 the fill is skipped and the bare track remains.
        const double drawn = std::clamp(_fraction, 0.0, 1.0);
        if (drawn > 0) {
            p.setBrush(fillColor());
            p.drawRoundedRect(QRectF(0, 0, width() * drawn, height()), 4, 4);
        }
    }

private:
    double _fraction;
    VomoThemeLink *_theme;
};

} // namespace

// Formats as year-month-day hour:minute in local time, for example "2024-03-07 09:05". A missing
// time gives a dash, so the row keeps its second line.
QString adminRequestDate(const std::optional<QDateTime> &time)
{
    if (!time)
        return QStringLiteral("—");
    const QDateTime t = time->toLocalTime();
    // The first arg() fills %1 with the year. The four-string arg() then fills %2 to %5 in a
    // single pass, so the order of its arguments is the order in the text.
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(t.date().year())
        .arg(two(t.date().month()), two(t.date().day()), two(t.time().hour()), two(t.time().minute()));
}

// Prints the hour and minute of the value as it stands, without converting to local time as the
// date functions do. The caller here passes currentDateTime(), which is local already.
QString adminClockTime(const QDateTime &time)
{
    return two(time.time().hour()) + QLatin1Char(':') + two(time.time().minute());
}

// Same rules as adminRequestDate() but without the clock part: local date, or a dash when there is
// no time. The conversion can move a moment near midnight to the neighbouring day.
QString adminArchiveDate(const std::optional<QDateTime> &time)
{
    if (!time)
        return QStringLiteral("—");
    const QDateTime t = time->toLocalTime();
    return QStringLiteral("%1-%2-%3").arg(t.date().year()).arg(two(t.date().month()), two(t.date().day()));
}

// Splits the names into two halves that read down the left column and then down the right, keeping
// their order. Rounding up gives the odd name to the left: 5 names become 3 and 2, one name leaves
// the right list empty, and no names give two empty lists.
std::pair<QStringList, QStringList> adminModuleColumns(const QStringList &names)
{
    const qsizetype left = (names.size() + 1) / 2;
    return {names.mid(0, left), names.mid(left)};
}

// A total of zero or less yields 0.0 instead of a division. Both operands are cast to double, as
// integer division would turn 40 of 100 into 0 rather than 0.4. The result is not capped, so 150
// of 100 gives 1.5, and DiskBar limits it when drawing.
double adminDiskFraction(qint64 used, qint64 total)
{
    return total > 0 ? double(used) / double(total) : 0.0;
}

// Picks the colour by inclusive lower bounds, and the higher bound must be tested first: 0.9 and
// 0.95 give danger, 0.75 and 0.8 give the fixed middle colour, 0.74 gives the accent. With the
// tests swapped, 0.95 would stop at the middle step. The middle colour is a constant and does not
// follow the theme.
QColor adminDiskColor(double fraction, const VomoColors &colors)
{
    if (fraction >= 0.9)
        return colors.danger;
    if (fraction >= 0.75)
        return vomoArgb(0xFFE0A100);
    return colors.accent;
}

// Joins the formatted total with the number of accounts and picks the noun by that number: 1 gives
// "1 account", while 0 and 2 give "0 accounts" and "2 accounts".
QString adminArchiveLine(const AdminArchiveStats &stats)
{
    const auto n = stats.accounts.size();
    return formatStorageBytes(stats.totalBytes) + QStringLiteral(" across ") + QString::number(n)
        + (n == 1 ? QStringLiteral(" account") : QStringLiteral(" accounts"));
}

// A spontaneous hide comes from the window system, such as minimising the window, and leaves the
// tab counted as mounted. A hide made by the application clears the flag. Dropping the test would
// make a minimised window look like a closed tab to work that finishes meanwhile.
void _VomoAdminTab::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        _mounted = false;
}

// Sets the flag again on any show, so a tab that was switched away from and reopened counts as
// mounted once more.
void _VomoAdminTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _mounted = true;
}

// Starts a coroutine from places that cannot co_await it, such as constructors and click handlers.
// The task is moved in, so the caller keeps nothing to wait on, and the tabs share one tag.
void _VomoAdminTab::_spawn(QCoro::Task<> task)
{
    spawn(std::move(task), kTag);
}

// --- invite requests

VomoAdminRequestsContent::VomoAdminRequestsContent(XmppAdminService *service, std::function<void(int)> onCountChanged,
                                                   QWidget *parent)
    : _VomoAdminTab(parent), _service(service), _onCountChanged(std::move(onCountChanged))
{
    setObjectName(QStringLiteral("adminRequestsContent"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto *top = new QHBoxLayout;
    _count = new VomoAdminText(QString(), VomoAdminText::Tone::muted, 12);
    _count->setObjectName(QStringLiteral("adminRequestsCount"));
    top->addWidget(_count, 1);
    // Created without an action on purpose: _rebuild() assigns one according to _loading.
    _refresh = new VomoAdminIconBtn(QStringLiteral("refresh"), adminTr("Refresh", "Обновить", "Оновити"), {});
    _refresh->setObjectName(QStringLiteral("adminRefresh"));
    top->addWidget(_refresh);
    column->addLayout(top);
    _errorBlock = new VomoAdminErrorBlock([this] { _spawn(_load()); });
    column->addWidget(_errorBlock);
    auto *box = new QWidget;
    _boxLayout = new QVBoxLayout(box);
    _boxLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new VomoSettingsGroupBox(adminTr("Pending requests", "Ожидают обработки", "Очікують обробки"), box));
    column->addWidget(new VomoSettingsHint(
        adminTr("Requests come from the website's “Request invite” form. Invite mints a one-time link and removes the "
                "request.",
                "Заявки приходят с формы «Запросить инвайт» на сайте. «Пригласить» создаёт одноразовую ссылку и "
                "убирает заявку.",
                "Заявки надходять із форми «Запросити інвайт» на сайті. «Запросити» створює одноразове посилання й "
                "прибирає заявку.")));
    // _rebuild() uses the count label, the refresh button, the error block and _boxLayout without
    // null tests, so it has to come after all of them are created. Drawing once before the load
    // also gives the tab content right away.
    _rebuild();
    _spawn(_load());
}

// Loads the requests and then reports their number through _onCountChanged, which may be empty.
// The report is skipped when _loadWith() answers false, so a result that was not applied does not
// change the number shown elsewhere.
QCoro::Task<> VomoAdminRequestsContent::_load()
{
    QPointer<VomoAdminRequestsContent> self(this);
    auto load = _loadWith<QList<AdminInviteRequest>>(
        _service->listInviteRequests(), [this](QList<AdminInviteRequest> result) { _requests = std::move(result); },
        true);
    const bool applied = co_await std::move(load);
    // self is tested first because _onCountChanged and _requests are members; if the tab was
    // destroyed during the wait, reading them would touch freed memory.
    if (self && applied && _onCountChanged)
        _onCountChanged(int(_requests.size()));
}

// Deletes one request on the service and then reloads the whole list, which also refreshes the
// reported count. The request is taken by value because the coroutine outlives the click, and a
// rebuild can destroy the row and the lambda it came from.
QCoro::Task<> VomoAdminRequestsContent::_dismiss(AdminInviteRequest request)
{
    QPointer<VomoAdminRequestsContent> self(this);
    XmppAdminService *service = _service;
    try {
        (void)co_await service->deleteInviteRequest(request.email);
    } catch (const AdminException &e) {
        // On failure the list is left as it is, so the row stays and can be tried again; the
        // message appears only if the tab is still there to carry it.
        if (self && mounted())
            showVomoAdminToast(this, e.message, true);
        co_return;
    }
    if (!self || !mounted())
        co_return;
    showVomoAdminToast(this, adminTr("Request removed", "Заявка удалена", "Заявку видалено"));
    co_await _load();
}

// Runs in a fixed order: create the link, show it, delete the request, reload. Deletion comes
// after the dialog, so when creating the link fails or the tab goes away before that step, the
// request remains in the list. An AdminException from either service call ends up in the same
// toast.
QCoro::Task<> VomoAdminRequestsContent::_invite(AdminInviteRequest request)
{
    QPointer<VomoAdminRequestsContent> self(this);
    XmppAdminService *service = _service;
    try {
        const QString link = co_await service->createInvite();
        // Needed before the dialog, because the tab is passed to it as a live widget. The same
        // test is repeated after each later wait, as any of them can outlast the tab.
        if (!self || !mounted())
            co_return;
        co_await showAdminInviteLinkDialog(this, link, request.email);
        if (!self || !mounted())
            co_return;
        (void)co_await service->deleteInviteRequest(request.email);
    } catch (const AdminException &e) {
        if (self && mounted())
            showVomoAdminToast(this, e.message, true);
        co_return;
    }
    if (!self || !mounted())
        co_return;
    showVomoAdminToast(this, adminTr("Invite created", "Инвайт создан", "Інвайт створено"));
    co_await _load();
}

// Redraws the tab from its fields and may be called at any time after construction. The list area
// shows one of three things: a spinner while loading, a text when there are no requests, or one
// row per request. Loading is tested first, so rows from an earlier result give way to the spinner
// during a refresh.
void VomoAdminRequestsContent::_rebuild()
{
    _count->setText(QString::number(_requests.size()) + adminTr(" pending", " в ожидании", " в очікуванні"));
    // While a load runs the button gets an empty function, so a second click cannot start another
    // load on top of it.
    _refresh->setOnPressed(_loading ? std::function<void()>() : [this] { _spawn(_load()); });
    _errorBlock->setError(_error);
    QWidget *fresh = nullptr;
    if (_loading) {
        fresh = centred(new VomoAdminSpinner);
    } else if (_requests.isEmpty()) {
        fresh = emptyText(adminTr("No invite requests yet", "Заявок пока нет", "Заявок поки немає"),
                          QStringLiteral("adminNoRequests"));
    } else {
        fresh = new QWidget;
        auto *column = new QVBoxLayout(fresh);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        for (const AdminInviteRequest &request : _requests) {
            auto *row = new Lined;
            row->setObjectName(QStringLiteral("adminRequestRow"));
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(4, 8, 4, 8);
            line->setSpacing(8);
            auto *left = new QVBoxLayout;
            left->setSpacing(2);
            // Copied out because request refers to an element of _requests, which the next load
            // replaces while the click handler may still exist.
            const QString email = request.email;
            QPointer<VomoAdminRequestsContent> self(this);
            left->addWidget(new CopyEmail(email, [self, email] {
                QGuiApplication::clipboard()->setText(email);
                // The clipboard does not depend on the tab, so the copy goes ahead regardless, but
                // the toast needs a living widget and is skipped without one.
                if (self)
                    showVomoAdminToast(self, adminTr("Email copied to clipboard", "Email скопирован в буфер обмена",
                                                     "Email скопійовано в буфер обміну"));
            }));
            auto *date = new VomoAdminText(adminRequestDate(request.requestedAt), VomoAdminText::Tone::muted, 11);
            date->setObjectName(QStringLiteral("adminRequestDate"));
            left->addWidget(date);
            line->addLayout(left, 1);
            // The lambda captures request by value, although the loop variable is a reference, so
            // the button keeps its own copy after _requests changes. The dismiss button below
            // relies on the same thing.
            auto *invite = new VomoAdminOutlineButton(adminTr("Invite", "Пригласить", "Запросити"),
                                                      [this, request] { _spawn(_invite(request)); });
            invite->setObjectName(QStringLiteral("adminRequestInvite"));
            line->addWidget(invite, 0, Qt::AlignVCenter);
            auto *dismiss = new VomoAdminIconBtn(QStringLiteral("trash"),
                                                 adminTr("Dismiss request", "Удалить заявку", "Видалити заявку"),
                                                 [this, request] { _spawn(_dismiss(request)); }, true);
            dismiss->setObjectName(QStringLiteral("adminRequestDismiss"));
            line->addWidget(dismiss, 0, Qt::AlignVCenter);
            column->addWidget(row);
        }
    }
    // Called in all three cases, so _list never keeps pointing at the widget from the previous
    // draw.
    replace(_boxLayout, _list, fresh);
}

// --- online sessions

VomoAdminOnlineContent::VomoAdminOnlineContent(XmppAdminService *service, QWidget *parent)
    : _VomoAdminTab(parent), _service(service)
{
    setObjectName(QStringLiteral("adminOnlineContent"));
    // Kept as a member, unlike in the requests tab, because _rebuild() has to exchange the group
    // box inside this layout.
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(10);
    auto *top = new QHBoxLayout;
    _updated = new VomoAdminText(QString(), VomoAdminText::Tone::muted, 12);
    _updated->setObjectName(QStringLiteral("adminLastUpdated"));
    top->addWidget(_updated, 1);
    _refresh = new VomoAdminIconBtn(QStringLiteral("refresh"), adminTr("Refresh", "Обновить", "Оновити"), {});
    _refresh->setObjectName(QStringLiteral("adminRefresh"));
    top->addWidget(_refresh);
    _column->addLayout(top);
    _errorBlock = new VomoAdminErrorBlock([this] { _spawn(_load()); });
    _column->addWidget(_errorBlock);
    auto *box = new QWidget;
    _boxLayout = new QVBoxLayout(box);
    _boxLayout->setContentsMargins(0, 0, 0, 0);
    // The title equals what _rebuild() computes for an empty list, so the first draw keeps this
    // box. If the wording is changed in one place it should be changed in the other, or the box is
    // replaced at once.
    _box = new VomoSettingsGroupBox(QStringLiteral("Connected now (0)"), box);
    _column->addWidget(_box);
    _column->addWidget(new VomoSettingsHint(adminTr("Kick — drop sessions only. Login still works.",
                                                    "Кикнуть — только сбросить сессии. Вход остаётся.",
                                                    "Кікнути — лише скинути сесії. Вхід лишається.")));
    _rebuild();
    _spawn(_load());
}

// Compares the part of the own JID before the "@" with the session's user name: "mira@host" gives
// "mira". The resource plays no part, so further sessions of the same account also count as own.
// Without a service the own name is empty and matches just a session whose user name is empty.
bool VomoAdminOnlineContent::isSelf(const AdminOnlineSession &session) const
{
    const QString own = _service ? _service->ownBareJid() : QString();
    return session.username == own.section(QLatin1Char('@'), 0, 0);
}

QCoro::Task<> VomoAdminOnlineContent::_load()
{
    auto load = _loadWith<QList<AdminOnlineSession>>(_service->listOnlineSessions(),
                                                     [this](QList<AdminOnlineSession> result) {
                                                         _sessions = std::move(result);
                                                         // Set in the same step as the list, so the displayed
                                                         // time belongs to the rows on screen and a load that
                                                         // brings no result leaves both alone.
                                                         _lastUpdated = QDateTime::currentDateTime();
                                                     });
    co_await std::move(load);
}

// The dialog receives the service and the full JID, and this coroutine continues with its answer.
// A refusal ends here without a toast or a reload; success fetches the list again instead of
// removing the row locally.
QCoro::Task<> VomoAdminOnlineContent::_kick(AdminOnlineSession session)
{
    QPointer<VomoAdminOnlineContent> self(this);
    const bool ok = co_await showVomoAdminKickDialog(this, _service, session.fullJid());
    if (!ok || !self || !mounted())
        co_return;
    showVomoAdminToast(this, adminTr("Session ended", "Сессия сброшена", "Сесію скинуто"));
    co_await _load();
}

// Redraws the status line, the buttons, the box title and the session list. The title contains the
// session count, so when the count changes the whole group box is exchanged before the list is
// drawn into it.
void VomoAdminOnlineContent::_rebuild()
{
    _updated->setText(_lastUpdated ? QStringLiteral("Last updated · ") + adminClockTime(*_lastUpdated)
                                   : QStringLiteral("Not loaded yet"));
    _refresh->setOnPressed(_loading ? std::function<void()>() : [this] { _spawn(_load()); });
    _errorBlock->setError(_error);
    const QString title = QStringLiteral("Connected now (%1)").arg(_sessions.size());
    if (_box->title() != title) {
        auto *box = new QWidget;
        auto *layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        // _list sits in the box about to be discarded. Clearing the pointer makes replace() take
        // its append branch; otherwise it would look for the old widget in the new layout, which
        // does not contain it.
        if (_list) {
            _list->deleteLater();
            _list = nullptr;
        }
        auto *fresh = new VomoSettingsGroupBox(title, box);
        _column->replaceWidget(_box, fresh);
        _box->hide();
        _box->setParent(nullptr);
        _box->deleteLater();
        _box = fresh;
        // _box and _boxLayout have to change together. With the old layout left in place, the list
        // below would be added to the box that is being deleted.
        _boxLayout = layout;
    }
    QWidget *fresh = nullptr;
    if (_loading) {
        fresh = centred(new VomoAdminSpinner);
    } else if (_sessions.isEmpty()) {
        fresh = emptyText(adminTr("No users online", "Никого нет в сети", "Нікого немає в мережі"),
                          QStringLiteral("adminNoneOnline"));
    } else {
        fresh = new QWidget;
        auto *column = new QVBoxLayout(fresh);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        for (const AdminOnlineSession &session : _sessions) {
            auto *row = new Lined;
            row->setObjectName(QStringLiteral("adminOnlineRow"));
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(4, 8, 4, 8);
            line->setSpacing(10);
            // An empty user name would give an empty letter, so "?" stands in for it; otherwise
            // "mira" gives "M".
            line->addWidget(new Initial(session.username.isEmpty() ? QStringLiteral("?")
                                                                   : session.username.left(1).toUpper()));
            auto *texts = new QVBoxLayout;
            texts->setSpacing(1);
            texts->addWidget(new VomoAdminText(session.username, VomoAdminText::Tone::text, 13, 600));
            texts->addWidget(new VomoAdminText(session.bareJid, VomoAdminText::Tone::muted, 11));
            line->addLayout(texts);
            // A missing resource and an empty one are treated alike, so a lone "/" is not shown.
            if (session.resource && !session.resource->isEmpty()) {
                auto *resource = new VomoAdminText(QStringLiteral("/") + *session.resource,
                                                   VomoAdminText::Tone::secondary, 11);
                resource->setObjectName(QStringLiteral("adminOnlineResource"));
                line->addWidget(resource);
            }
            line->addStretch(1);
            // Own sessions get an empty action, so this button cannot be used to end the session
            // the administrator is working in. Other rows capture their session by value, as
            // _sessions may be replaced before the click.
            auto *kick = new VomoAdminIconBtn(
                QStringLiteral("logout"), adminTr("Kick session", "Кикнуть сессию", "Кікнути сесію"),
                isSelf(session) ? std::function<void()>() : [this, session] { _spawn(_kick(session)); });
            kick->setObjectName(QStringLiteral("adminKick"));
            line->addWidget(kick);
            column->addWidget(row);
        }
    }
    replace(_boxLayout, _list, fresh);
}

// --- server

VomoAdminServerContent::VomoAdminServerContent(XmppAdminService *service, QWidget *parent)
    : _VomoAdminTab(parent), _service(service)
{
    setObjectName(QStringLiteral("adminServerContent"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(10);
    _errorBlock = new VomoAdminErrorBlock([this] { _spawn(_load()); });
    _column->addWidget(_errorBlock);
    auto *box = new QWidget;
    _boxLayout = new QVBoxLayout(box);
    _boxLayout->setContentsMargins(0, 0, 0, 0);
    _box = new VomoSettingsGroupBox(QStringLiteral("Loaded modules (0)"), box);
    _column->addWidget(_box);

    auto *config = new QWidget;
    auto *configLine = new QHBoxLayout(config);
    configLine->setContentsMargins(0, 0, 0, 0);
    configLine->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new VomoAdminText(QStringLiteral("Reload server configuration"), VomoAdminText::Tone::text, 13, 600));
    texts->addWidget(new VomoAdminText(QStringLiteral("Applies Prosody config changes without a full restart."),
                                       VomoAdminText::Tone::secondary, 11));
    configLine->addLayout(texts, 1);
    // This button and the shutdown button start without actions; _rebuild() supplies them once
    // nothing is loading or running.
    _reload = new VomoAdminOutlineButton(adminTr("Reload config", "Перезагрузить конфиг", "Перезавантажити конфіг"), {});
    _reload->setObjectName(QStringLiteral("adminReloadConfig"));
    configLine->addWidget(_reload, 0, Qt::AlignVCenter);
    _column->addWidget(new VomoSettingsGroupBox(QStringLiteral("Configuration"), config));

    auto *zone = new VomoAdminDangerZone(adminTr("Danger zone", "Опасная зона", "Небезпечна зона"),
                                         QStringLiteral("Shut down server"),
                                         QStringLiteral("Disconnects all users and stops Prosody. Requires host restart."),
                                         QStringLiteral("Shut down"), {});
    // The zone creates its own button. The pointer is kept so that _rebuild() can switch its
    // action on and off together with the reload button.
    _shutdown = zone->button();
    _shutdown->setObjectName(QStringLiteral("adminShutdown"));
    _column->addWidget(zone);
    _column->addWidget(new VomoSettingsHint(
        QStringLiteral("Module reload per row ships in phase 3. Editing prosody.cfg stays out of client scope.")));
    _rebuild();
    _spawn(_load());
}

QCoro::Task<> VomoAdminServerContent::_load()
{
    auto load = _loadWith<QStringList>(_service->listModules(),
                                       [this](QStringList result) { _modules = std::move(result); });
    co_await std::move(load);
}

// Sends the reload command once at a time. The test at the top matters even though _rebuild()
// removes the button's action, since a task may already have been spawned before that happened.
QCoro::Task<> VomoAdminServerContent::_reloadConfig()
{
    if (_busy || _loading)
        co_return;
    QPointer<VomoAdminServerContent> self(this);
    // Set before _rebuild(), which reads the flag and takes the action off both buttons while the
    // command runs.
    _busy = true;
    _rebuild();
    XmppAdminService *service = _service;
    try {
        (void)co_await service->reloadConfig();
        if (self && mounted())
            showVomoAdminToast(this, QStringLiteral("Configuration reloaded"));
    } catch (const AdminException &e) {
        if (self && mounted())
            showVomoAdminToast(this, e.message, true);
    } catch (...) {
        if (self && mounted()) {
            _busy = false;
            _rebuild();
        }
        // Only AdminException becomes a toast. Other exceptions are passed on to whatever runs the
        // task, so they are not swallowed here.
        throw;
    }
    if (self && mounted()) {
        _busy = false;
        _rebuild();
    }
}

// Asks for confirmation and sends the shutdown command only after the dialog has finished with a
// true answer. The dialog itself does not talk to the server; its confirm button just completes
// it.
QCoro::Task<> VomoAdminServerContent::_confirmShutdown()
{
    if (_busy || _loading)
        co_return;
    QPointer<VomoAdminServerContent> self(this);
    VomoDialogBuilder builder = [](VomoDialogRoute &route) -> QWidget * {
        auto *text = new VomoAdminText(QStringLiteral("All users will disconnect and Prosody will stop. Restart required "
                                                      "from the host (systemd / VPS panel)."),
                                       VomoAdminText::Tone::secondary, 13);
        text->setWordWrap(true);
        auto *shell = new _AdminDialogShell(route, adminTr("SHUT DOWN SERVER", "ВЫКЛЮЧИТЬ СЕРВЕР", "ВИМКНУТИ СЕРВЕР"), text,
                                            adminTr("Shut down", "Выключить", "Вимкнути"), true);
        shell->setObjectName(QStringLiteral("adminShutdownDialog"));
        // The shell stores this callback, so the callback refers back to it through a QPointer,
        // which turns null if the shell has been destroyed.
        QPointer<_AdminDialogShell> guard = shell;
        shell->setOnConfirm([guard] {
            if (guard)
                guard->succeed();
        });
        return shell;
    };
    const std::optional<QVariant> result = co_await showVomoDialog(this, std::move(builder));
    // No result and a false result both mean cancel. self is tested before mounted() and _busy
    // because those read the object. _busy is asked again because it was not set while the dialog
    // was open, so another command could have started in the meantime.
    if (!(result && result->toBool()) || !self || !mounted() || _busy)
        co_return;
    _busy = true;
    _rebuild();
    XmppAdminService *service = _service;
    try {
        (void)co_await service->shutdownServer();
        if (self && mounted())
            showVomoAdminToast(this, QStringLiteral("Shutdown command sent"));
    } catch (const AdminException &e) {
        if (self && mounted())
            showVomoAdminToast(this, e.message, true);
    } catch (...) {
        if (self && mounted()) {
            _busy = false;
            _rebuild();
        }
        throw;
    }
    if (self && mounted()) {
        _busy = false;
        _rebuild();
    }
}

// Draws the module list and hands out the button actions. An empty module list has no text of its
// own here; it appears as two blank columns under a title with a count of 0.
void VomoAdminServerContent::_rebuild()
{
    _errorBlock->setError(_error);
    // Reload and shutdown share this condition, so while one command or a load is running neither
    // can be started.
    const bool idle = !_busy && !_loading;
    _reload->setOnPressed(idle ? std::function<void()>([this] { _spawn(_reloadConfig()); }) : std::function<void()>());
    _shutdown->setOnPressed(idle ? std::function<void()>([this] { _spawn(_confirmShutdown()); })
                                 : std::function<void()>());
    const QString title = QStringLiteral("Loaded modules (%1)").arg(_modules.size());
    if (_box->title() != title) {
        auto *box = new QWidget;
        auto *layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        // Same rule as in the online tab: the list belongs to the old box, so the pointer is
        // cleared before replace() works on the new layout.
        if (_list) {
            _list->deleteLater();
            _list = nullptr;
        }
        auto *fresh = new VomoSettingsGroupBox(title, box);
        _column->replaceWidget(_box, fresh);
        _box->hide();
        _box->setParent(nullptr);
        _box->deleteLater();
        _box = fresh;
        _boxLayout = layout;
    }
    QWidget *fresh = nullptr;
    if (_loading) {
        // 180 is also the limit given to scroller() below, so a module list long enough to scroll
        // takes the same height as the spinner and the box does not jump on refresh.
        fresh = centred(new VomoAdminSpinner, 180);
    } else {
        auto *columns = new QWidget;
        columns->setObjectName(QStringLiteral("adminModuleList"));
        auto *line = new QHBoxLayout(columns);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(16);
        const auto [left, right] = adminModuleColumns(_modules);
        // One label per column, with the names joined by line breaks. Top alignment keeps the
        // shorter right column level with the left when the number of names is odd.
        for (const QStringList &names : {left, right}) {
            auto *text = mono(names.join(QLatin1Char('\n')));
            text->setObjectName(QStringLiteral("adminModuleColumn"));
            text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            line->addWidget(text, 1, Qt::AlignTop);
        }
        // Has to come after both labels are in the layout, because scroller() fixes its height
        // from the size hint it finds at that moment.
        fresh = scroller(columns, 180);
    }
    replace(_boxLayout, _list, fresh);
}

// --- host and archive

VomoAdminHostContent::VomoAdminHostContent(XmppAdminService *service, QWidget *parent)
    : _VomoAdminTab(parent), _service(service)
{
    setObjectName(QStringLiteral("adminHostContent"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(10);
    _errorBlock = new VomoAdminErrorBlock([this] { _spawn(_load()); });
    _column->addWidget(_errorBlock);
    auto *box = new QWidget;
    _archiveLayout = new QVBoxLayout(box);
    _archiveLayout->setContentsMargins(0, 0, 0, 0);
    _column->addWidget(new VomoSettingsGroupBox(QStringLiteral("Archive"), box));
    _column->addWidget(new VomoSettingsHint(
        QStringLiteral("Read-only. History is kept forever, so the archive grows without bound — watch this number.")));
    _rebuild();
    _spawn(_load());
}

QCoro::Task<> VomoAdminHostContent::_load()
{
    auto load = _loadWith<AdminArchiveStats>(_service->archiveStats(),
                                             [this](AdminArchiveStats result) { _stats = std::move(result); });
    co_await std::move(load);
}

// Draws in two independent parts: the archive summary, which is replaced in its slot, and the
// table per account, which is removed and built again. The table depends on _stats alone and not
// on _loading, so figures from an earlier load stay visible below the spinner during a refresh.
void VomoAdminHostContent::_rebuild()
{
    _errorBlock->setError(_error);
    QWidget *fresh = nullptr;
    if (_loading) {
        fresh = centred(new VomoAdminSpinner, 120);
    } else if (!_stats) {
        // With neither a load running nor figures to show, a thin blank widget fills the slot so
        // that _archive still has something to replace next time. A new attempt then goes through
        // the error block's action, as the Refresh button exists only alongside the figures.
        fresh = new QWidget;
        fresh->setFixedHeight(8);
    } else {
        const AdminArchiveStats &s = *_stats;
        fresh = new QWidget;
        fresh->setObjectName(QStringLiteral("adminArchiveSummary"));
        auto *column = new QVBoxLayout(fresh);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto *first = new QHBoxLayout;
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(new VomoAdminText(QStringLiteral("MAM archive"), VomoAdminText::Tone::text, 13, 600));
        auto *line = new VomoAdminText(adminArchiveLine(s), VomoAdminText::Tone::secondary, 11);
        line->setObjectName(QStringLiteral("adminArchiveLine"));
        texts->addWidget(line);
        first->addLayout(texts, 1);
        // Needs no switching off during a load, because the spinner takes the place of this whole
        // summary, button included.
        auto *refresh = new VomoAdminOutlineButton(QStringLiteral("Refresh"), [this] { _spawn(_load()); });
        refresh->setObjectName(QStringLiteral("adminRefresh"));
        first->addWidget(refresh, 0, Qt::AlignVCenter);
        column->addLayout(first);
        column->addSpacing(14);
        auto *disk = new QHBoxLayout;
        disk->addWidget(new VomoAdminText(QStringLiteral("Disk"), VomoAdminText::Tone::text, 11, 600));
        disk->addStretch(1);
        // The free space is the service's own figure and is not worked out as total minus used, so
        // the three numbers need not add up.
        auto *numbers = mono(formatStorageBytes(s.diskUsed) + QStringLiteral(" / ") + formatStorageBytes(s.diskTotal)
                                 + QStringLiteral(" used · ") + formatStorageBytes(s.diskFree) + QStringLiteral(" free"),
                             VomoAdminText::Tone::secondary);
        numbers->setObjectName(QStringLiteral("adminDiskNumbers"));
        disk->addWidget(numbers);
        column->addLayout(disk);
        column->addSpacing(6);
        column->addWidget(new DiskBar(adminDiskFraction(s.diskUsed, s.diskTotal)));
    }
    replace(_archiveLayout, _archive, fresh);

    // The old table has to leave the layout before the new one is inserted by index below.
    // Clearing the pointer also covers the case where the new result has no accounts and no table
    // follows.
    if (_perAccount) {
        _perAccount->hide();
        _perAccount->setParent(nullptr);
        _perAccount->deleteLater();
        _perAccount = nullptr;
    }
    if (_stats && !_stats->accounts.isEmpty()) {
        auto *table = new QWidget;
        table->setObjectName(QStringLiteral("adminArchiveTable"));
        auto *grid = new QGridLayout(table);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(10);
        grid->setVerticalSpacing(6);
        // Shares of the width out of 10: the account and the date range get 3 each, size and
        // messages 2 each.
        const int stretch[] = {3, 2, 2, 3};
        for (int i = 0; i < 4; ++i)
            grid->setColumnStretch(i, stretch[i]);
        const QStringList heads{QStringLiteral("Account"), QStringLiteral("Size"), QStringLiteral("Messages"),
                                QStringLiteral("Oldest → newest")};
        for (int i = 0; i < 4; ++i)
            grid->addWidget(new VomoAdminText(heads[i], VomoAdminText::Tone::muted, 11, 700), 0, i);
        // Row 0 holds the headings, so accounts start at 1.
        int r = 1;
        for (const AdminArchiveAccount &a : _stats->accounts) {
            auto *name = new VomoAdminText(a.jid.section(QLatin1Char('@'), 0, 0), VomoAdminText::Tone::text, 12, 600);
            // Ignored makes the layout disregard the text's natural width, so a long account name
            // cannot widen its column and the stretch shares hold. The date range is treated the
            // same way.
            name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            grid->addWidget(name, r, 0);
            grid->addWidget(mono(formatStorageBytes(a.bytes)), r, 1);
            grid->addWidget(mono(QString::number(a.messages)), r, 2);
            // Each end is formatted separately, so an account without any dates shows a dash on
            // both sides of the arrow.
            auto *range = mono(adminArchiveDate(a.oldest) + QStringLiteral(" → ") + adminArchiveDate(a.newest));
            range->setObjectName(QStringLiteral("adminArchiveRange"));
            range->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            grid->addWidget(range, r, 3);
            ++r;
        }
        _perAccount = new VomoSettingsGroupBox(QStringLiteral("Per account (%1)").arg(_stats->accounts.size()),
                                               scroller(table, 220));
        _perAccount->setObjectName(QStringLiteral("adminPerAccount"));
        // Position 2 follows the error block at 0 and the Archive box at 1, which puts the table
        // above the closing hint. Adding a widget earlier in the constructor means adjusting this
        // number.
        _column->insertWidget(2, _perAccount);
    }
}

} // namespace ostrel
