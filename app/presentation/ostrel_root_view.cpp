#include "presentation/ostrel_root_view.h"

#include "data/feedback/uncaught_errors.h"
#include "data/network/invite_link.h"
#include "l10n/app_localizations.h"
#include "l10n/language_controller.h"
#include "presentation/app_state/ostrel_app.h"
#include "presentation/entry/link_device_screen.h"
#include "presentation/entry/login_screen.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/shell/adaptive_chat_shell.h"
#include "presentation/shell/shell_standard_hooks.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// A page with the content centred in a column of fixed width.
QWidget *centredPage(QWidget *parent, const QString &name, QLayout *content, int bottomStretch = 2)
{
    auto *page = new QWidget(parent);
    page->setObjectName(name);
    auto *column = new QWidget(page);
    column->setFixedWidth(320);
    column->setLayout(content);
    auto *outer = new QVBoxLayout(page);
    outer->addStretch(1);
    outer->addWidget(column, 0, Qt::AlignHCenter);
    outer->addStretch(bottomStretch);
    return page;
}

VomoThemeMode modeFor(const QString &pref)
{
    if (pref == QLatin1String("dark"))
        return VomoThemeMode::Dark;
    if (pref == QLatin1String("system"))
        return VomoThemeMode::System;
    return VomoThemeMode::Light;
}

} // namespace

OstrelRootView::OstrelRootView(OstrelApp *app, QWidget *parent, VomoThemeController *theme)
    : QWidget(parent), _app(app), _theme(theme ? theme : VomoThemeController::application()),
      _stack(new QStackedWidget(this))
{
    setObjectName(QStringLiteral("OstrelRootView"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_stack);
    _busyPage = _buildBusy();
    _loginPage = _buildLogin();
    _linkPage = _buildLinkDevice();
    _shellPage = _buildShell();
    for (QWidget *page : {_busyPage, _loginPage, _linkPage, _shellPage})
        _stack->addWidget(page);

    _theme->attach(this);
    if (_app) {
        _app->setSystemDark(_theme->systemDark());
        connect(_app, &OstrelApp::changed, this, &OstrelRootView::_refresh);
        connect(_app, &OstrelApp::themeChanged, this, [this](bool) { _applyTheme(); });
        // The desktop's brightness: a "system" preference follows it without a restart.
        connect(_theme, &VomoThemeController::darkChanged, this, [this](bool) {
            if (_app)
                _app->setSystemDark(_theme->systemDark());
        });
    }
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, &OstrelRootView::_refresh);
    _applyTheme();
    _refresh();
}

QString OstrelRootView::currentPage() const
{
    QWidget *page = _stack->currentWidget();
    if (page == _loginPage)
        return QStringLiteral("login");
    if (page == _linkPage)
        return QStringLiteral("linkDevice");
    if (page == _shellPage)
        return QStringLiteral("shell");
    return QStringLiteral("busy");
}

QString OstrelRootView::completeAddress(const QString &typed, const QString &defaultDomain)
{
    const QString address = typed.trimmed();
    if (address.isEmpty() || address.contains(QLatin1Char('@')))
        return address;
    return address + QLatin1Char('@') + defaultDomain;
}

QString OstrelRootView::hostOf(const QString &address)
{
    QString domain = address.section(QLatin1Char('@'), 1);
    return domain.section(QLatin1Char('/'), 0, 0);
}

QWidget *OstrelRootView::_buildBusy()
{
    auto *content = new QVBoxLayout;
    auto *spinner = new QProgressBar;
    spinner->setObjectName(QStringLiteral("busyIndicator"));
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    content->addWidget(spinner);
    return centredPage(_stack, QStringLiteral("busyPage"), content, 1);
}

QWidget *OstrelRootView::_buildLogin()
{
    _login = new LoginScreen(_stack);
    _login->setObjectName(QStringLiteral("loginPage"));
    _login->onLogin = [this](const QString &address, const QString &password, const QString &host) {
        if (_app && !_app->connecting())
            spawn(_app->onLogin(address, password, host), QStringLiteral("[main]"));
    };
    _login->onRegister = [this](const QString &username, const QString &password, const QString &token) {
        if (_app && !_app->connecting())
            spawn(_app->onRegister(username, password, token), QStringLiteral("[main]"));
    };
    _login->onPasteInvite = [this](const QString &pasted) {
        if (_app)
            _app->onPasteInvite(pasted);
    };
    _login->onCancelInvite = [this] {
        if (_app)
            _app->cancelInvite();
    };
    _login->onLanguage = [this](const QString &code) {
        if (_app && _app->language())
            spawn(_app->language()->setPref(code), QStringLiteral("[main]"));
    };
    return _login;
}

QLineEdit *OstrelRootView::addressField() const { return _login->userField(); }
QLineEdit *OstrelRootView::passwordField() const { return _login->passwordField(); }
QAbstractButton *OstrelRootView::submitButton() const { return _login->submitButton(); }
QLabel *OstrelRootView::errorLine() const { return _login->messageLine(); }

QWidget *OstrelRootView::_buildLinkDevice()
{
    _linkScreen = new LinkDeviceScreen(_stack);
    _linkScreen->setObjectName(QStringLiteral("linkDevicePage"));
    _linkScreen->onSignOut = [this] {
        if (_app)
            spawn(_app->onSignOut(), QStringLiteral("[main]"));
    };
    return _linkScreen;
}

QWidget *OstrelRootView::_buildShell()
{
    auto *page = new QWidget(_stack);
    page->setObjectName(QStringLiteral("shellPage"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    return page;
}

AdaptiveChatShellArgs OstrelRootView::_shellArgs() const
{
    AdaptiveChatShellArgs args;
    QPointer<OstrelApp> app = _app;
    if (!app)
        return args;
    args.onSignOut = [app] {
        if (app)
            spawn(app->onSignOut(), QStringLiteral("[main]"));
    };
    args.onWipeAll = [app] {
        if (app)
            spawn(app->onWipeAll(), QStringLiteral("[main]"));
    };
    args.onToggleTheme = [app] {
        if (app)
            app->toggleTheme();
    };
    args.isDark = app->effectiveDark();
    args.themePref = app->themePref();
    args.onThemePref = [app](const QString &pref) {
        if (app)
            app->setThemePref(pref);
    };
    args.connecting = app->connecting();
    args.connectionError = app->connectError();
    args.onRetryConnect = [app] {
        if (app)
            app->retryConnect();
    };
    args.dataDir = app->config().dataDir;
    if (app->language())
        args.languagePref = app->language()->languagePref();
    args.onLanguagePref = [app](const QString &pref) {
        if (app && app->language())
            spawn(app->language()->setPref(pref), QStringLiteral("[main]"));
    };
    return args;
}

void OstrelRootView::_syncShell()
{
    auto *bloc = _app && _app->screen() == OstrelApp::Screen::shell ? qobject_cast<ChatBloc *>(_app->bloc()) : nullptr;
    if (_shell && (!bloc || bloc != _shellBloc)) {
        delete _shell;
        delete _shellSource;
        _shellBloc = nullptr;
    }
    if (!bloc)
        return;
    if (_shell) {
        _shell->setArgs(_shellArgs());
        return;
    }
    _shellBloc = bloc;
    _shellSource = new ChatBlocShellSource(bloc, this);
    ShellHooks hooks = standardShellHooks(_app->xmpp(), _app->database(), _app->defaultHost());
    _shell = new AdaptiveChatShell(_shellSource, _shellArgs(), std::move(hooks), shellFactories, _shellPage);
    _shellPage->layout()->addWidget(_shell);
}

void OstrelRootView::_applyTheme()
{
    if (!_app)
        return;
    _theme->setMode(modeFor(_app->themePref()));
    if (!_theme->stylesApplication())
        _theme->styleApplication();
}

void OstrelRootView::_refresh()
{
    if (!_app) {
        _stack->setCurrentWidget(_busyPage);
        return;
    }
    switch (_app->screen()) {
    case OstrelApp::Screen::busy: _stack->setCurrentWidget(_busyPage); break;
    case OstrelApp::Screen::login: _stack->setCurrentWidget(_loginPage); break;
    case OstrelApp::Screen::linkDevice: _stack->setCurrentWidget(_linkPage); break;
    case OstrelApp::Screen::shell: _stack->setCurrentWidget(_shellPage); break;
    }
    const bool busy = _app->connecting();
    _login->setDomain(_app->defaultHost());
    _login->setInviteToken(_app->inviteToken());
    _login->setError(_app->loginError() ? _app->loginError() : _app->connectError());
    _login->setBusy(busy);
    _linkScreen->setDomain(_app->defaultHost());
    _linkScreen->setQrPayload(_app->linkQrPayload());
    _syncShell();
}

} // namespace ostrel
