/*
 * Builds the account page of the settings and the two confirmation dialogs behind its destructive
 * buttons. The page shows a painted identity card, a session box and two danger panels; a click
 * starts a coroutine that opens a dialog, waits for its answer and runs the caller's callback only
 * on an explicit yes. Signing out takes one click to confirm, while wiping also asks for a typed
 * word, checked both as it is typed and again on the click. The signing out and wiping themselves
 * are left to the callbacks.
 */
#include "presentation/settings/vomo_account_content.h"

#include "data/feedback/uncaught_errors.h"
#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/settings/settings_alert.h"
#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_dialog.h"
#include "presentation/widgets/vomo_glossy_button.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace ostrel {

namespace {

QColor tint(const QColor &color, qreal alpha, const QColor &base)
{
    return QColor::fromRgbF(float(color.redF() * alpha + base.redF() * (1 - alpha)),
                            float(color.greenF() * alpha + base.greenF() * (1 - alpha)),
                            float(color.blueF() * alpha + base.blueF() * (1 - alpha)));
}

QString tr3(const char *en, const char *ru, const char *uk)
{
    return vomoPick(AppLocalizations::of(), en, ru, uk);
}

// The 48 × 48 initial tile, the shown name and the full address.
class AccountCard : public QWidget {
public:
    AccountCard(const QString &name, const QString &address, const QString &initial, QWidget *parent)
        : QWidget(parent), _name(name), _address(address), _initial(initial), _theme(new VomoThemeLink(this))
    {
        setObjectName(QStringLiteral("accountCard"));
        setFixedHeight(48);
        // The card paints its text instead of using labels, so the accessible name is set by hand
        // to give screen readers the address.
        setAccessibleName(address);
    }
    [[nodiscard]] QString name() const { return _name; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fill(0, 0, 48, 48);
        fill.setColorAt(0, c.gradientTop);
        fill.setColorAt(1, c.gradientBottom);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(0, 0, 48, 48), 8, 8);
        p.setPen(c.onAccent);
        p.setFont(VomoType::sansStyle(20, 700).font());
        p.drawText(QRectF(0, 0, 48, 48), Qt::AlignCenter, _initial);
        const qreal x = 60;
        const qreal w = width() - x;
        p.setPen(c.heading);
        p.setFont(VomoType::sansStyle(14, 700).font());
        p.drawText(QRectF(x, 4, w, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(p.font()).elidedText(_name, Qt::ElideRight, w));
        p.setPen(c.textSecondary);
        p.setFont(VomoType::monoStyle(std::nullopt, 12).font());
        p.drawText(QRectF(x, 26, w, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(p.font()).elidedText(_address, Qt::ElideRight, w));
    }

private:
    QString _name;
    QString _address;
    QString _initial;
    VomoThemeLink *_theme;
};

// At least 88 × 32, danger-coloured label, 8 % fill (14 % under the pointer), 35 % border.
class DangerButton : public QAbstractButton {
public:
    DangerButton(const QString &label, QWidget *parent) : QAbstractButton(parent), _theme(new VomoThemeLink(this))
    {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setMinimumSize(88, 32);
    }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(VomoType::sansStyle(13, 700).font());
        // 28 is the label's side room, 14 on each side. A label 50 wide needs 78 and is raised to
        // 88; one 80 wide gives 108.
        return {std::max(88, fm.horizontalAdvance(text()) + 28), 32};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = c.danger;
        fill.setAlphaF(underMouse() ? 0.14f : 0.08f);
        QColor edge = c.danger;
        edge.setAlphaF(0.35f);
        p.setBrush(fill);
        p.setPen(QPen(edge, 1));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.setPen(c.danger);
        p.setFont(VomoType::sansStyle(13, 700).font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
    // underMouse decides the fill in paintEvent, so entering and leaving only have to request a
    // repaint.
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    VomoThemeLink *_theme;
};

// Title and description beside the button; the button wraps under the text when the width is short.
class AccountDanger : public QWidget {
public:
    // Takes over the button, which the caller creates without a parent, and places it beside the
    // text. Click handling stays with the caller.
    AccountDanger(const QString &title, const QString &description, QAbstractButton *button, QWidget *parent)
        : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        auto *flow = new VomoFlowLayout(12, 10, this);
        flow->setContentsMargins(14, 12, 14, 12);
        flow->setTrailingRight(true);
        auto *text = new QWidget(this);
        auto *column = new QVBoxLayout(text);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        _title = new QLabel(title, text);
        _title->setFont(VomoType::sansStyle(13, 700).font());
        _description = new QLabel(description, text);
        _description->setFont(VomoType::sansStyle(11).font());
        _description->setWordWrap(true);
        // The label has the same fixed width as its container, so the description wraps at the
        // same places however wide the panel is.
        _description->setFixedWidth(380);
        column->addWidget(_title);
        column->addWidget(_description);
        text->setFixedWidth(380);
        flow->addWidget(text);
        button->setParent(this);
        flow->addWidget(button);
        // The callback writes to both labels, so it is installed only after they exist.
        _theme = new VomoThemeLink(this, [this] { _restyle(); });
        _restyle();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor edge = c.danger;
        edge.setAlphaF(0.30f);
        // Mixed into the panel colour, not drawn translucent, so what lies under the widget does
        // not show through the fill.
        p.setBrush(tint(c.danger, 0.06, c.panelBg));
        p.setPen(QPen(edge, 1));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }

private:
    void _restyle()
    {
        const VomoColors &c = _theme->colors();
        _title->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(c.text.name()));
        _description->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(c.textSecondary.name()));
        update();
    }
    QLabel *_title;
    QLabel *_description;
    VomoThemeLink *_theme;
};

} // namespace

QString wipeConfirmWord()
{
    return tr3("DELETE", "УДАЛИТЬ", "ВИДАЛИТИ");
}

// Ignores case and outer spaces, so "delete " matches "DELETE", while spaces inside the word still
// count. An empty or blank word matches nothing; without that test an empty field would confirm a
// wipe.
bool wipeWordMatches(const QString &typed, const QString &word)
{
    // QString::toUpper applies the full Unicode mapping.
    return !word.trimmed().isEmpty() && typed.trimmed().toUpper() == word.trimmed().toUpper();
}

// Resolves to true only if the filled button closed the route with true. Cancel gives false, and
// so does a dialog that ends with no result. The dialog only asks; signing out is up to the
// caller.
QCoro::Task<bool> showSignOutConfirmDialog(QWidget *context)
{
    // The builder captures nothing, so it can be moved into showVomoDialog and run later without
    // depending on this function's locals.
    VomoDialogBuilder builder = [](VomoDialogRoute &route) -> QWidget * {
        auto *alert = new VomoSettingsAlert(
            tr3("Sign out", "Выйти", "Вийти"),
            vomoSettingsAlertText(tr3("Sign out of this account? Your saved credentials will be removed. Your chat "
                                      "history and this device's encryption keys stay on this device for the next "
                                      "sign-in; “Wipe everything” removes them.",
                                      "Выйти из аккаунта? Сохранённые данные входа будут удалены. История чатов и "
                                      "ключи шифрования этого устройства останутся на нём до следующего входа; "
                                      "«Стереть всё» удаляет и их.",
                                      "Вийти з облікового запису? Збережені дані входу буде видалено. Історія чатів і "
                                      "ключі шифрування цього пристрою залишаться на ньому до наступного входу; "
                                      "«Стерти все» видаляє і їх.")));
        alert->setObjectName(QStringLiteral("signOutConfirmDialog"));
        // The route may be gone by the time a button is clicked, so the handlers hold a guarded
        // pointer and test it. alert as the context object drops the connections with the panel.
        QPointer<VomoDialogRoute> r = &route;
        QObject::connect(alert->addTextAction(tr3("Cancel", "Отмена", "Скасувати"), QStringLiteral("cancel")),
                         &QPushButton::clicked, alert, [r] {
                             if (r)
                                 r->close(false);
                         });
        QObject::connect(alert->addFilledAction(tr3("Sign out", "Выйти", "Вийти"), QStringLiteral("confirm")),
                         &QAbstractButton::clicked, alert, [r] {
                             if (r)
                                 r->close(true);
                         });
        return alert;
    };
    const std::optional<QVariant> result = co_await showVomoDialog(context, std::move(builder));
    co_return result && result->toBool();
}

// Only the body of the dialog: the confirm button belongs to the panel around it and arrives later
// through setConfirmButton. The word is read once, so the placeholder and the comparison agree
// even if the language changes meanwhile.
_WipeAllConfirmDialog::_WipeAllConfirmDialog(QWidget *parent)
    : QWidget(parent), _word(wipeConfirmWord())
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(vomoSettingsAlertText(
        tr3("This permanently removes all local Ostrel data on this device (chats, keys, saved login). It cannot be "
            "undone. Type the word below to confirm.",
            "Это безвозвратно удалит все локальные данные Ostrel на этом устройстве (чаты, ключи, сохранённый вход). "
            "Отменить нельзя. Введите слово ниже для подтверждения.",
            "Це безповоротно видалить усі локальні дані Ostrel на цьому пристрої (чати, ключі, збережений вхід). "
            "Скасувати неможливо. Введіть слово нижче для підтвердження."),
        this));
    column->addSpacing(12);
    _field = new VomoSettingsAlertField(this);
    _field->setObjectName(QStringLiteral("wipeWordField"));
    _field->setPlaceholderText(_word);
    _field->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    column->addWidget(_field);
    // Lower-case input passes through here twice. Typing "d" enters with "d", setText("D") emits
    // textChanged again, and that nested call stores "D" and updates the button. The outer call
    // then puts the caret back and returns; going on would overwrite _typed with the lower-case
    // text.
    connect(_field, &QLineEdit::textChanged, this, [this](const QString &text) {
        // Shown capitalised; the comparison is case-blind anyway.
        if (text != text.toUpper()) {
            // setText moves the caret to the end, which would disturb typing in the middle of the
            // word, so the position is saved first.
            const int caret = _field->cursorPosition();
            _field->setText(text.toUpper());
            _field->setCursorPosition(caret);
            return;
        }
        _typed = text;
        if (_confirm)
            _confirm->setEnabled(_matches());
    });
}

// Sets the button's state at once from what has been typed, since textChanged may not fire until
// the next key. Passing null detaches the button.
void _WipeAllConfirmDialog::setConfirmButton(VomoGlossyButton *button)
{
    _confirm = button;
    if (_confirm)
        _confirm->setEnabled(_matches());
}

bool _WipeAllConfirmDialog::_matches() const
{
    return wipeWordMatches(_typed, _word);
}

// Same answer rules as the sign-out dialog, with one more condition: true also needs the typed
// word to match at the moment of the click.
QCoro::Task<bool> showWipeAllConfirmDialog(QWidget *context)
{
    VomoDialogBuilder builder = [](VomoDialogRoute &route) -> QWidget * {
        QPointer<VomoDialogRoute> r = &route;
        auto *body = new _WipeAllConfirmDialog;
        auto *alert = new VomoSettingsAlert(tr3("Wipe all data?", "Стереть все данные?", "Стерти всі дані?"), body);
        alert->setObjectName(QStringLiteral("wipeConfirmDialog"));
        QObject::connect(alert->addTextAction(tr3("Cancel", "Отмена", "Скасувати"), QStringLiteral("cancel")),
                         &QPushButton::clicked, alert, [r] {
                             if (r)
                                 r->close(false);
                         });
        auto *confirm = alert->addFilledAction(tr3("Wipe everything", "Стереть всё", "Стерти все"),
                                               QStringLiteral("confirm"));
        confirm->setEnabled(false);
        QPointer<_WipeAllConfirmDialog> guard = body;
        QObject::connect(confirm, &QAbstractButton::clicked, alert, [r, guard] {
            // Checks the word itself instead of relying on the button being enabled, since this
            // result leads to the wipe.
            if (r && guard && guard->_matches())
                r->close(true);
        });
        body->setConfirmButton(confirm);
        // Asked for before the panel is on screen; Qt passes the focus on when the field becomes
        // visible.
        body->field()->setFocus();
        return alert;
    };
    const std::optional<QVariant> result = co_await showVomoDialog(context, std::move(builder));
    co_return result && result->toBool();
}

// Either callback may be empty: the buttons still ask, and a yes then does nothing. The card's
// texts are computed from username and domain here and are not refreshed later, so a changed
// account needs a new widget.
VomoAccountContent::VomoAccountContent(const QString &username, const QString &domain, const QString &resource,
                                       std::function<void()> onSignOut, std::function<void()> onWipeAll,
                                       QWidget *parent)
    : QWidget(parent), _onSignOut(std::move(onSignOut)), _onWipeAll(std::move(onWipeAll))
{
    setObjectName(QStringLiteral("accountContent"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(new AccountCard(shownName(username), fullAddress(username, domain), initial(username), this));

    auto *session = new QWidget;
    auto *sessionColumn = new QVBoxLayout(session);
    sessionColumn->setContentsMargins(0, 0, 0, 0);
    sessionColumn->setSpacing(0);
    _resource = new VomoSettingsTextInput(resource, {}, false, false, 280);
    _resource->setObjectName(QStringLiteral("resourceField"));
    sessionColumn->addWidget(new VomoSettingsField(tr3("Resource name", "Имя ресурса", "Ім'я ресурсу"), _resource));
    sessionColumn->addWidget(new VomoSettingsHint(
        tr3("This device's XMPP resource. Signing out ends this session only.",
            "XMPP-ресурс этого устройства. Выход завершает только эту сессию.",
            "XMPP-ресурс цього пристрою. Вихід завершує лише цю сесію.")));
    column->addWidget(new VomoSettingsGroupBox(tr3("Session", "Сессия", "Сесія"), session, true, false, this));

    auto *signOut = new DangerButton(tr3("Sign out", "Выйти", "Вийти"), nullptr);
    signOut->setObjectName(QStringLiteral("signOutButton"));
    _signOut = signOut;
    column->addWidget(new AccountDanger(tr3("Sign out", "Выйти", "Вийти"),
                                        tr3("Sign out of this account? Your saved credentials will be removed.",
                                            "Выйти из аккаунта? Сохранённые данные входа будут удалены.",
                                            "Вийти з облікового запису? Збережені дані входу буде видалено."),
                                        signOut, this));
    auto *wipe = new DangerButton(tr3("Wipe everything", "Стереть всё", "Стерти все"), nullptr);
    wipe->setObjectName(QStringLiteral("wipeButton"));
    _wipe = wipe;
    column->addWidget(new AccountDanger(
        tr3("Wipe all data", "Стереть все данные", "Стерти всі дані"),
        tr3("Deletes every local trace of Ostrel on this device: saved login, chat database, encryption keys and "
            "caches. You will be signed out. This cannot be undone.",
            "Удаляет все локальные следы Ostrel на этом устройстве: сохранённый вход, базу чатов, ключи шифрования и "
            "кэш. Вы будете разлогинены. Отменить нельзя.",
            "Видаляє всі локальні сліди Ostrel на цьому пристрої: збережений вхід, базу чатів, ключі шифрування та "
            "кеш. Вас буде розлогінено. Скасувати неможливо."),
        wipe, this));
    // A click handler cannot co_await, so it hands the coroutine to spawn and returns.
    connect(signOut, &QAbstractButton::clicked, this, [this] { spawn(_confirmAndSignOut(), QStringLiteral("[settings]")); });
    connect(wipe, &QAbstractButton::clicked, this, [this] { spawn(_confirmAndWipe(), QStringLiteral("[settings]")); });
}

// Supplies "user" for an empty name, so the address and the initial built from it are never empty.
QString VomoAccountContent::shownName(const QString &username)
{
    return username.isEmpty() ? QStringLiteral("user") : username;
}

// Without a domain the result is the bare name, with no trailing at sign; an empty username still
// gives the fallback name before the domain.
QString VomoAccountContent::fullAddress(const QString &username, const QString &domain)
{
    const QString name = shownName(username);
    return domain.isEmpty() ? name : name + QLatin1Char('@') + domain;
}

// Takes the first letter after the fallback, so an empty username gives "U".
QString VomoAccountContent::initial(const QString &username)
{
    return shownName(username).left(1).toUpper();
}

// The callback is copied before the first suspension and no member is touched after it, because
// this may be deleted by the time the dialog answers. Keep any new code after co_await to locals.
QCoro::Task<> VomoAccountContent::_confirmAndSignOut()
{
    // The action outlives this tab: the shell may rebuild it while the dialog is open.
    auto action = _onSignOut;
    const bool confirmed = co_await showSignOutConfirmDialog(this);
    // Calling an empty std::function would throw, hence the second test.
    if (confirmed && action)
        action();
}

// Follows the sign-out steps with the wipe callback: copy it first, await the answer, then use
// only the copy.
QCoro::Task<> VomoAccountContent::_confirmAndWipe()
{
    auto action = _onWipeAll;
    const bool confirmed = co_await showWipeAllConfirmDialog(this);
    if (confirmed && action)
        action();
}

} // namespace ostrel
