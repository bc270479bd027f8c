/*
 * Shows one form that serves both for signing in and for creating an account with an invite. The
 * setters store what they are given, and _rebuildTexts turns mode, busy state, message, language
 * and domain into what is on screen, ending with _restyle for fonts and colours. Enter or the
 * submit button leads to _submit or _submitRegister, which check the input and hand it to a
 * callback; the screen itself does no network work. A pasted invite also leaves through a
 * callback. Card spacing follows the page size through layoutChanged.
 */
#include "presentation/entry/login_screen.h"

#include "l10n/app_localizations.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/ostrel_logo.h"
#include "presentation/widgets/vomo_dialog.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "presentation/widgets/vomo_login_text_input.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {

QString tr_(std::string_view key)
{
    return AppLocalizationScope::instance().texts().text(key);
}

// The panel of the paste dialog: a card (cardBg, 1 px border, 14 px corners) so that nothing of the form
// behind shows through it.
class PasteInvitePanel : public QWidget {
public:
    PasteInvitePanel() : _theme(new VomoThemeLink(this)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(c.border, 1));
        p.setBrush(c.cardBg);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    }

private:
    VomoThemeLink *_theme;
};

// The eye of the password field: open while the password is hidden, crossed out while shown.
class EyeButton : public QToolButton {
public:
    EyeButton(VomoThemeLink *&theme, QWidget *parent) : QToolButton(parent), _theme(new VomoThemeLink(this))
    {
        (void)theme;
        setObjectName(QStringLiteral("loginEye"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(28, 28);
        // Without focus a click leaves the caret in the field being typed in, and Tab passes over
        // the eye.
        setFocusPolicy(Qt::NoFocus);
    }
    bool crossed = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor color = _theme->colors().textSecondary;
        p.setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QRectF box(width() / 2.0 - 8, height() / 2.0 - 8, 16, 16);
        QPainterPath eye;
        eye.moveTo(box.left(), box.center().y());
        // A quadratic curve reaches half way to its control point. The point is 10 px above the
        // centre, so the lid rises 5 px; the lower lid mirrors it.
        eye.quadTo(box.center().x(), box.top() - 2, box.right(), box.center().y());
        eye.quadTo(box.center().x(), box.bottom() + 2, box.left(), box.center().y());
        p.drawPath(eye);
        p.drawEllipse(box.center(), 2.6, 2.6);
        if (crossed)
            p.drawLine(box.topLeft() + QPointF(1, 1), box.bottomRight() - QPointF(1, 1));
    }

private:
    VomoThemeLink *_theme;
};

// The submit button: while busy its label gives way to a 16 px spinner, 8 px and the busy label, at 55 %.
class LoginSubmitButton : public VomoGlossyButton {
public:
    LoginSubmitButton(const VomoGradientButtonStyle &style, QWidget *parent)
        : VomoGlossyButton(QString(), style, parent), _style(style)
    {
        // The ring turns 8 degrees per 16 ms tick, so a full turn takes 45 ticks or 720 ms.
        _spin.setInterval(16);
        QObject::connect(&_spin, &QTimer::timeout, this, [this] {
            _angle = (_angle + 8) % 360;
            update();
        });
    }
    void setLabels(const QString &label, const QString &busyLabel, bool busy)
    {
        _busyLabel = busyLabel;
        _busy = busy;
        // An empty text keeps the base class from drawing a label under the spinner, so the
        // accessible name carries the current wording for screen readers and for label().
        setText(busy ? QString() : label);
        setAccessibleName(busy ? busyLabel : label);
        // With reduced motion the timer stays off: the ring is still painted, but stands still.
        if (busy && !VomoMotion::reduced())
            _spin.start();
        else
            _spin.stop();
        update();
    }
    [[nodiscard]] QString label() const { return accessibleName(); }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        VomoGlossyButton::paintEvent(event);
        if (!_busy)
            return;
        const VomoColors &c = *VomoContext::vomo(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(0.55);
        const QFont font = _style.label.font();
        const qreal textWidth = QFontMetricsF(font).horizontalAdvance(_busyLabel);
        const QRectF box = boxRect();
        // Spinner, gap and label are centred as one group: a label 80 px wide starts the group 52
        // px left of the centre.
        const qreal left = box.center().x() - (16 + 8 + textWidth) / 2;
        QColor ring = c.onAccent;
        ring.setAlphaF(0.9);
        p.setPen(QPen(ring, 2, Qt::SolidLine, Qt::RoundCap));
        // drawArc counts in sixteenths of a degree and anticlockwise, so the minus sign makes the
        // ring turn clockwise. The 14 px square plus the 2 px pen fills 16 px.
        p.drawArc(QRectF(left + 1, box.center().y() - 7, 14, 14), -_angle * 16, 270 * 16);
        p.setFont(font);
        p.setPen(c.onAccent);
        p.drawText(QRectF(left + 24, box.top(), textWidth + 2, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   _busyLabel);
    }

private:
    VomoGradientButtonStyle _style;
    QString _busyLabel;
    bool _busy = false;
    QTimer _spin;
    int _angle = 0;
};

// Puts a label above an input in one box. The input moves into the box, so hiding the returned box
// hides both. `label` receives the new label, whose text the caller must set.
QWidget *field(QLabel *&label, QWidget *input, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    label = new QLabel(box);
    column->addWidget(label);
    column->addWidget(input);
    return box;
}

} // namespace

QString loginAddressFor(const QString &typed, const QString &domain)
{
    const QString user = typed.trimmed();
    return user.contains(QLatin1Char('@')) ? user : user + QLatin1Char('@') + domain;
}

// Gives the text key of the first rule broken, or nothing when the input may be sent. The order is
// name, password length, then confirmation, so one problem shows at a time. The name must come
// trimmed, since a space fails the pattern, as do an empty name and one with an @.
std::optional<const char *> registrationProblem(const QString &username, const QString &password,
                                                const QString &confirm)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
    if (!allowed.match(username).hasMatch())
        return "signIn.invalidUsername";
    // The size counts UTF-16 units: 7 letters are refused, 8 pass.
    if (password.size() < 8)
        return "signIn.weakPassword";
    if (password != confirm)
        return "login.passwordsDoNotMatch";
    return std::nullopt;
}

LoginScreen::LoginScreen(QWidget *parent)
    : EntryPage(parent), _domain(QStringLiteral("ostrel.chat")), _webHost(_domain)
{
    setObjectName(QStringLiteral("loginScreen"));
    QWidget *c = card();
    QVBoxLayout *col = card()->content();

    col->addLayout(entryBrandRow(c, _wordmark));

    _title = new QLabel(c);
    _title->setObjectName(QStringLiteral("loginTitle"));
    _subtitle = new QLabel(c);
    _subtitle->setObjectName(QStringLiteral("loginSubtitle"));
    col->addWidget(_title);
    col->addWidget(_subtitle);

    _message = new QLabel(c);
    _message->setObjectName(QStringLiteral("loginError"));
    _message->setWordWrap(true);
    _message->setMargin(10);
    _message->hide();
    col->addWidget(_message);

    _jid = new VomoLoginTextInput(QString(), QStringLiteral("yourname"), false, true, c);
    _jid->setObjectName(QStringLiteral("loginAddress"));
    _jid->lineEdit()->setObjectName(QStringLiteral("loginAddressEdit"));
    _password = new VomoLoginTextInput(QString(), QStringLiteral("••••••••"), true, false, c);
    _password->setObjectName(QStringLiteral("loginPassword"));
    _confirm = new VomoLoginTextInput(QString(), QStringLiteral("••••••••"), true, false, c);
    _confirm->setObjectName(QStringLiteral("loginConfirm"));
    _resource = new VomoLoginTextInput(QString::fromLatin1(kDefaultResource), QString::fromLatin1(kDefaultResource),
                                       false, false, c);
    _resource->setObjectName(QStringLiteral("loginResource"));

    _eye = new EyeButton(_themeLink, _password);
    // One switch for both password fields. The crossed eye and its accessible name follow here;
    // _rebuildTexts sets the name again when the language changes.
    connect(_eye, &QToolButton::clicked, this, [this] {
        _obscure = !_obscure;
        _password->setObscure(_obscure);
        _confirm->setObscure(_obscure);
        static_cast<EyeButton *>(_eye)->crossed = !_obscure;
        _eye->setAccessibleName(tr_(_obscure ? "login.showPassword" : "login.hidePassword"));
        _eye->update();
    });
    // Keeps typed text from running under the eye, which lies over the field's right end; the
    // event filter puts it there.
    _password->lineEdit()->setTextMargins(0, 0, 28, 0);
    _password->installEventFilter(this);

    col->addWidget(field(_labels[0], _jid, c));
    col->addWidget(field(_labels[1], _password, c));
    // This label is not kept in a member; _rebuildTexts and _restyle find it by its object name,
    // so the name must stay the same in the three places.
    QLabel *confirmLabel = nullptr;
    // Resource and confirmation take turns in the third place: both are in the column and
    // _rebuildTexts shows the one that fits the mode.
    _field3Resource = field(_labels[2], _resource, c);
    _field3Confirm = field(confirmLabel, _confirm, c);
    confirmLabel->setObjectName(QStringLiteral("confirmLabel"));
    col->addWidget(_field3Resource);
    col->addWidget(_field3Confirm);

    VomoGradientButtonStyle style;
    style.height = 44;
    style.radius = 12;
    style.label = VomoType::sansStyle(14, 700, std::nullopt, 1.0);
    style.headingLabelOnLight = false;
    _submitButton = new LoginSubmitButton(style, c);
    _submitButton->setObjectName(QStringLiteral("loginSubmit"));
    _submitButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    col->addWidget(_submitButton);
    // The mode is asked at the click, so the button needs no new connection when the mode changes.
    connect(_submitButton, &QAbstractButton::clicked, this, [this] { registering() ? _submitRegister() : _submit(); });

    _textButton = entryTextButton(QStringLiteral("loginTextButton"), c);
    col->addWidget(_textButton, 0, Qt::AlignHCenter);
    // In registration mode this button backs out of the invite, otherwise it opens the paste
    // dialog.
    connect(_textButton, &QPushButton::clicked, this, [this] {
        if (_busy)
            return;
        if (registering()) {
            if (onCancelInvite)
                onCancelInvite();
        } else {
            _pasteInvite();
        }
    });

    _endpoint = new QLabel(c);
    _endpoint->setObjectName(QStringLiteral("loginEndpoint"));
    _endpoint->setAlignment(Qt::AlignCenter);
    col->addWidget(_endpoint);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(0);
    _langEn = entryTextButton(QStringLiteral("loginLangEn"), c);
    _langRu = entryTextButton(QStringLiteral("loginLangRu"), c);
    _langSeparator = new QLabel(QStringLiteral(" · "), c);
    footer->addStretch(1);
    footer->addWidget(_langEn);
    footer->addWidget(_langSeparator);
    footer->addWidget(_langRu);
    footer->addStretch(1);
    col->addLayout(footer);
    // The language buttons just report the choice; the texts change when the application's
    // language does, through the changed signal connected below.
    connect(_langEn, &QPushButton::clicked, this, [this] {
        if (onLanguage)
            onLanguage(QStringLiteral("en"));
    });
    connect(_langRu, &QPushButton::clicked, this, [this] {
        if (onLanguage)
            onLanguage(QStringLiteral("ru"));
    });

    for (VomoLoginTextInput *input : {_jid, _password, _confirm, _resource})
        connect(input->lineEdit(), &QLineEdit::returnPressed, this, &LoginScreen::_enter);
    _jid->lineEdit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                                          Qt::ImhNoPredictiveText);
    _resource->lineEdit()->setInputMethodHints(Qt::ImhNoPredictiveText);

    // Created after the widgets, which _restyle needs. The calls at the end give the first texts,
    // styling and spacing without waiting for a signal.
    _themeLink = new VomoThemeLink(this, [this] { _restyle(); });
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, &LoginScreen::_rebuildTexts);
    connect(this, &EntryPage::layoutChanged, this, &LoginScreen::_applyLayout);
    _rebuildTexts();
    _restyle();
    _applyLayout();
}

QLineEdit *LoginScreen::userField() const { return _jid->lineEdit(); }
QLineEdit *LoginScreen::passwordField() const { return _password->lineEdit(); }
QLineEdit *LoginScreen::confirmField() const { return _confirm->lineEdit(); }
QLineEdit *LoginScreen::resourceField() const { return _resource->lineEdit(); }
QAbstractButton *LoginScreen::submitButton() const { return _submitButton; }
QString LoginScreen::submitLabel() const { return static_cast<LoginSubmitButton *>(_submitButton)->label(); }
QAbstractButton *LoginScreen::textButton() const { return _textButton; }
QAbstractButton *LoginScreen::eyeButton() const { return _eye; }

// The input fields stay usable, so Enter can still arrive while busy; _submit and _submitRegister
// test _busy for that reason.
void LoginScreen::setBusy(bool busy)
{
    _busy = busy;
    _submitButton->setEnabled(!busy);
    _textButton->setEnabled(!busy);
    _rebuildTexts();
}

void LoginScreen::setError(const std::optional<QString> &error)
{
    _error = error;
    _rebuildTexts();
}

void LoginScreen::setInitialJid(const QString &jid)
{
    _jid->setValue(jid.section(QLatin1Char('@'), 0, 0));
}

void LoginScreen::clearForm(bool alsoName)
{
    _password->setValue(QString());
    _confirm->setValue(QString());
    if (alsoName)
        _jid->setValue(QString());
    // Going through the button hides both fields again and updates the eye and its name in one
    // step.
    if (!_obscure)
        _eye->click();
    // An error given by setError stays; it is the owner's to clear.
    _localError.reset();
    _rebuildTexts();
}

void LoginScreen::setDomain(const QString &domain)
{
    _domain = domain;
    _rebuildTexts();
    _restyle();
}

void LoginScreen::setWebHost(const QString &host) { _webHost = host; }

void LoginScreen::setInviteToken(const std::optional<QString> &token)
{
    _inviteToken = token;
    _rebuildTexts();
}

void LoginScreen::_enter()
{
    registering() ? _submitRegister() : _submit();
}

void LoginScreen::_submit()
{
    if (_busy)
        return;
    const QString user = _jid->value().trimmed();
    const QString password = _password->value();
    // A blank name or an empty password ends quietly, without a message. The password is taken as
    // typed, spaces included.
    if (user.isEmpty() || password.isEmpty())
        return;
    if (onLogin)
        onLogin(loginAddressFor(user, _domain), password, _domain);
}

void LoginScreen::_submitRegister()
{
    if (_busy || !_inviteToken)
        return;
    const QString user = _jid->value().trimmed();
    const QString password = _password->value();
    // The first failed check is shown on the form and nothing is sent.
    if (auto problem = registrationProblem(user, password, _confirm->value())) {
        _localError = tr_(*problem);
        _rebuildTexts();
        return;
    }
    // Takes down the message of an earlier failed try before the data is handed over. The name
    // goes out without a domain, unlike in _submit.
    _localError.reset();
    _rebuildTexts();
    if (onRegister)
        onRegister(user, password, *_inviteToken);
}

void LoginScreen::_pasteInvite()
{
    // One dialog at a time: _pasteDialog is set while one is open and is cleared when it finishes.
    if (_busy || _pasteDialog)
        return;
    QPointer<LoginScreen> self(this);
    VomoDialogRoute *route = openVomoDialog(this, [this](VomoDialogRoute &r) {
        auto *panel = new PasteInvitePanel;
        panel->setObjectName(QStringLiteral("pasteInviteDialog"));
        panel->setMinimumWidth(340);
        auto *col = new QVBoxLayout(panel);
        col->setContentsMargins(24, 20, 24, 16);
        col->setSpacing(14);
        auto *title = new QLabel(tr_("login.pasteInviteTitle"), panel);
        styleEntryLabel(title, 17, 600, _themeLink->colors().text);
        col->addWidget(title);
        auto *input = new VomoLoginTextInput(QString(), _webHost.startsWith(QLatin1String("http"))
                                                            ? _webHost + QStringLiteral("/join/…")
                                                            : QStringLiteral("https://") + _webHost + QStringLiteral("/join/…"),
                                             false, true, panel);
        input->setObjectName(QStringLiteral("pasteInviteField"));
        col->addWidget(input);
        auto *actions = new QHBoxLayout;
        actions->addStretch(1);
        auto *back = entryTextButton(QStringLiteral("pasteInviteBack"), panel);
        back->setText(tr_("login.textButtonRegistrationMode"));
        auto *create = entryTextButton(QStringLiteral("pasteInviteCreate"), panel);
        create->setText(tr_("login.titleRegistrationMode"));
        setEntryButtonStyle(back, _themeLink->colors().textSecondary, 13);
        setEntryButtonStyle(create, entryAccent(_themeLink->colors(), _themeLink->dark()), 13, 600);
        actions->addWidget(back);
        actions->addWidget(create);
        col->addLayout(actions);
        QLineEdit *edit = input->lineEdit();
        // Back dismisses the route; the create button and Enter close it with the typed text as
        // its result.
        connect(back, &QPushButton::clicked, &r, [&r] { r.dismiss(); });
        connect(create, &QPushButton::clicked, &r, [&r, edit] { r.close(edit->text()); });
        connect(edit, &QLineEdit::returnPressed, &r, [&r, edit] { r.close(edit->text()); });
        return panel;
    });
    _pasteDialog = route;
    connect(route, &VomoDialogRoute::finished, this, [self](std::optional<QVariant> result) {
        if (!self)
            return;
        // Cleared before the callback runs, so the callback can lead to a new dialog.
        self->_pasteDialog = nullptr;
        if (!result)
            return;
        // Blank text is dropped. Other text is passed on as typed, so the receiver has to deal
        // with spaces around it.
        const QString text = result->toString();
        if (!text.trimmed().isEmpty() && self->onPasteInvite)
            self->onPasteInvite(text);
    });
}

void LoginScreen::_rebuildTexts()
{
    const bool reg = registering();
    _title->setText(tr_(reg ? "login.titleRegistrationMode" : "login.title"));
    _subtitle->setText(tr_("login.subtitle").replace(QLatin1String("{domain}"), _domain));
    // Capitals are for the visible labels alone: the accessible names below use the text as it is.
    _labels[0]->setText(tr_("login.field1").toUpper());
    _labels[1]->setText(tr_("login.field2").toUpper());
    _labels[2]->setText(tr_("login.field3").toUpper());
    if (auto *confirmLabel = _field3Confirm->findChild<QLabel *>(QStringLiteral("confirmLabel")))
        confirmLabel->setText(tr_("login.field3RegistrationMode").toUpper());
    // A screen reader names each field by the label above it.
    _jid->lineEdit()->setAccessibleName(tr_("login.field1"));
    _password->lineEdit()->setAccessibleName(tr_("login.field2"));
    _resource->lineEdit()->setAccessibleName(tr_("login.field3"));
    _confirm->lineEdit()->setAccessibleName(tr_("login.field3RegistrationMode"));
    _eye->setAccessibleName(tr_(_obscure ? "login.showPassword" : "login.hidePassword"));
    _field3Resource->setVisible(!reg);
    _field3Confirm->setVisible(reg);
    static_cast<LoginSubmitButton *>(_submitButton)
        ->setLabels(tr_(reg ? "login.submitButtonRegistrationMode" : "login.submitButton"),
                    tr_(reg ? "login.submitButtonRegistrationModeCreatingAccount" : "login.submitButtonBusy"), _busy);
    _textButton->setText(tr_(reg ? "login.textButtonRegistrationMode" : "login.textButton"));
    _endpoint->setText(QStringLiteral("wss://") + _domain + QStringLiteral("/xmpp-websocket"));
    _langEn->setText(tr_("login.languageEn"));
    _langRu->setText(tr_("login.languageRu"));
    const auto shown = message();
    _message->setText(shown.value_or(QString()));
    _message->setVisible(shown.has_value());
    // Needed after a change of language as well, since _restyle decides which language button is
    // bold.
    _restyle();
}

void LoginScreen::_restyle()
{
    if (!_themeLink)
        return;
    const VomoColors &c = _themeLink->colors();
    _wordmark->setFont(VomoType::sansStyle(22, 700, std::nullopt, 1.0).font());
    _wordmark->setText(brandWordmark(_domain, c, _themeLink->dark()));
    styleEntryLabel(_title, 17, 600, c.text);
    styleEntryLabel(_subtitle, 13, 400, c.textSecondary);
    styleEntryLabel(_message, 13, 400, c.text);
    QColor border = c.danger;
    border.setAlphaF(0.4);
    // A colour written with name() would lose its transparency, so the border is spelled out as
    // rgba with 40 %.
    _message->setStyleSheet(QStringLiteral("QLabel { color: %1; border: 1px solid rgba(%2, %3, %4, 40%); "
                                           "border-radius: 12px; }")
                                .arg(c.text.name())
                                .arg(border.red())
                                .arg(border.green())
                                .arg(border.blue()));
    for (QLabel *label : _labels) {
        styleEntryLabel(label, 11, 600, c.textMuted);
        // Comes after styleEntryLabel, which replaces the font and with it the letter spacing.
        // 0.66 px is 6 % of the 11 px size.
        QFont f = label->font();
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.66);
        label->setFont(f);
    }
    if (auto *confirmLabel = _field3Confirm->findChild<QLabel *>(QStringLiteral("confirmLabel"))) {
        // Takes font and palette from a finished label, so this must follow the loop.
        confirmLabel->setFont(_labels[0]->font());
        confirmLabel->setPalette(_labels[0]->palette());
    }
    setEntryButtonStyle(_textButton, c.textSecondary, 13);
    _endpoint->setFont(VomoType::monoStyle(c.textMuted, 11).font());
    styleEntryLabel(_endpoint, 11, 400, c.textMuted);
    // styleEntryLabel has just set a sans font, so the monospaced one must be put back.
    _endpoint->setFont(VomoType::monoStyle(c.textMuted, 11).font());
    styleEntryLabel(_langSeparator, 12, 400, c.textMuted);
    const AppLanguage active = AppLocalizationScope::instance().texts().language();
    for (auto [button, lang] : {std::pair{_langEn, AppLanguage::En}, std::pair{_langRu, AppLanguage::Ru}}) {
        const bool on = active == lang;
        setEntryButtonStyle(button, on ? entryAccent(c, _themeLink->dark()) : c.textSecondary, 12, on ? 700 : 400);
    }
}

void LoginScreen::_applyLayout()
{
    const bool compactHeight = compact();
    const bool narrowWidth = narrow();
    const int room = EntryCard::kShadowRoom;
    const int side = narrowWidth ? 20 : 28;
    // A low page takes 20 px whether or not it is narrow. With the shadow room a large page gets
    // 28 + 24 = 52 px at the sides and 32 + 24 = 56 px above and below, a narrow but tall one 44
    // and 48.
    const int vertical = compactHeight ? 20 : (narrowWidth ? 24 : 32);
    card()->content()->setContentsMargins(side + room, vertical + room, side + room, vertical + room);
    card()->content()->setSpacing(compactHeight ? 10 : 16);
    const qreal fontSize = narrowWidth ? 16 : 14;
    for (VomoLoginTextInput *input : {_jid, _password, _confirm, _resource})
        input->setTextStyle(VomoType::sansStyle(fontSize));
}

bool LoginScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _password && event->type() == QEvent::Resize) {
        // Places the eye 8 px from the right edge, centred in height: in a field of 300 × 44 it
        // lands at (264, 8). raise() keeps it above the line edit.
        _eye->move(_password->width() - _eye->width() - 8, (_password->height() - _eye->height()) / 2);
        _eye->raise();
    }
    // Passing the event on is required: EntryPage's filter places the card anew when its content
    // changes.
    return EntryPage::eventFilter(watched, event);
}

} // namespace ostrel
