/*
 * Shows one of four pages in a stack (busy, login, link device, shell), chosen by the app object's
 * current screen. Signals from the app, the language and the notification style lead to
 * _refresh(), which picks the page, updates the entry pages and lets _syncShell() keep, build or
 * drop the shell. A shell belongs to one ChatBloc and is built over many timer turns; _building
 * holds the work in progress, and the counter _shellBuild makes timers of an abandoned build do
 * nothing. _dropShell() deletes the pieces in a fixed order, because they point at each other.
 */
#include "presentation/ostrel_root_view.h"

#include "data/feedback/uncaught_errors.h"
#include "data/network/invites/invite_link.h"
#include "data/network/xmpp_service.h"
#include "l10n/app_localizations.h"
#include "l10n/language_controller.h"
#include "presentation/app_state/ostrel_app.h"
#include "presentation/entry/link_device_screen.h"
#include "presentation/entry/login_screen.h"
#include "data/network/call/call_session.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_pane_slot.h"
#include "presentation/composer/composer_pane_host.h"
#include "presentation/calls/call_detail_slot.h"
#include "presentation/calls/call_notifier.h"
#include "presentation/calls/call_surface.h"
#include "presentation/roster/vomo_new_chat_dialog.h"
#include "presentation/roster/vomo_roster_filter.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/roster/vomo_workspace_detail.h"
#include "presentation/settings/settings_alert.h"
#include "presentation/settings/vomo_settings_pane.h"
#include "crypto/e2e/e2e_keystore.h"
#include "data/network/e2e/xmpp_service_e2e.h"
#include "presentation/shell/adaptive_chat_shell.h"
#include "presentation/shell/notifications/notification_overlay_host.h"
#include "presentation/shell/notifications/notification_style_controller.h"
#include "presentation/shell/shell_standard_hooks.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_dialog.h"
#include "presentation/widgets/vomo_draw_ahead.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "presentation/widgets/vomo_text_editing_shortcuts.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

namespace ostrel {

namespace {

// How long after the shell shows the first chat pane starts to be made ahead.
constexpr int kChatPaneAheadDelayMs = 200;
// How long after the page that replaces the shell shows the shell goes: after that page's first paint.
constexpr int kShellDropDelayMs = 50;

// Runs `step` in a timer turn of its own (not a posted call), so that the timers and paints that are due come
// before it.
void inTimerTurn(QObject *context, std::function<void()> step)
{
    // The timer is a child of context, so a step whose context is destroyed first never runs.
    auto *timer = new QTimer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, context, [timer, step = std::move(step)] {
        // Deleted later, not at once: the running lambda, with the step it holds, belongs to this
        // timer's connection.
        timer->deleteLater();
        step();
    });
    timer->start(0);
}

// The first shell of the process has been drawn off screen.
bool shellDrawnAhead = false;
// The height of the bands a tall part is drawn ahead in, one per turn.
constexpr int kDrawAheadBand = 200;

// A page with the content centred in a column of fixed width.
QWidget *centredPage(QWidget *parent, const QString &name, QLayout *content, int bottomStretch = 2)
{
    auto *page = new QWidget(parent);
    page->setObjectName(name);
    auto *column = new QWidget(page);
    column->setFixedWidth(320);
    column->setLayout(content);
    auto *outer = new QVBoxLayout(page);
    // The stretches share out the free height: 1 above and 2 below put the column a third of the
    // way down, and 1 and 1 centre it.
    outer->addStretch(1);
    outer->addWidget(column, 0, Qt::AlignHCenter);
    outer->addStretch(bottomStretch);
    return page;
}

// An empty or unknown preference falls back to the light theme.
VomoThemeMode modeFor(const QString &pref)
{
    if (pref == QLatin1String("dark"))
        return VomoThemeMode::Dark;
    if (pref == QLatin1String("system"))
        return VomoThemeMode::System;
    return VomoThemeMode::Light;
}

} // namespace

// Wraps the app's encryption and device-link calls for the settings pane. The result may be kept
// longer than the app or a session lasts, so each operation looks up the service when it is called
// and has an answer for the case that there is none.
VomoEncryptionOps settingsEncryptionOps(OstrelApp *owner)
{
    QPointer<OstrelApp> app = owner;
    VomoEncryptionOps ops;
    // Without an app the operations come back default-constructed, with their functions empty.
    if (!app)
        return ops;
    const DeviceLinkOps link = app->deviceLinkOps();
    ops.scannerUsesCamera = app->scannerUsesCamera();
    // Asked on each call instead of once, so an operation uses the session of that moment, or gets
    // null after sign-out. The link functions, the store and the profile, in contrast, are taken
    // once, here.
    auto service = [app]() -> XmppService * { return app ? app->xmpp() : nullptr; };
    const std::shared_ptr<SecureStore> store = app->secureStore();
    const QString profile = app->config().instanceProfile;
    ops.recoveryPhrase = [service, store, profile]() -> QCoro::Task<std::optional<QString>> {
        XmppService *xmpp = service();
        if (!xmpp || !store)
            co_return std::nullopt;
        // The raw service pointer is used only before the co_await, since the service may be gone
        // when the coroutine resumes. The keystore is a local of the coroutine, so it lasts
        // through the wait.
        const QString account = xmpp->ownBareJid();
        E2eKeystore keystore(store, profile);
        co_return co_await keystore.recoveryPhrase(account);
    };
    // Operations the app does not provide stay empty, so the receiver can test for them before
    // offering the action.
    if (link.startDeviceLink)
        ops.startDeviceLink = [service, start = link.startDeviceLink]() -> QCoro::Task<std::optional<QString>> {
            QPointer<XmppService> xmpp = service();
            if (!xmpp)
                co_return std::nullopt;
            co_return co_await start(*xmpp);
        };
    if (link.watchLinkProgress)
        ops.watchLinkProgress = [service, watch = link.watchLinkProgress](VomoEncryptionOps::Progress report) {
            XmppService *xmpp = service();
            // With no service the result is an empty std::function; the receiver has to test it
            // before calling it.
            return xmpp ? watch(*xmpp, std::move(report)) : std::function<void()>{};
        };
    ops.isLinkOffer = link.isLinkOffer;
    ops.isProvisioned = [service]() -> QCoro::Task<bool> {
        QPointer<XmppService> xmpp = service();
        // A service whose encryption layer is of another type counts as not provisioned, just like
        // a missing service.
        auto *layer = xmpp ? dynamic_cast<XmppE2e *>(&xmpp->e2e()) : nullptr;
        if (!layer)
            co_return false;
        co_return co_await layer->bootstrap().isE2eProvisioned();
    };
    // The two link operations share one signature, so one wrapper serves both; an empty operation
    // stays empty.
    auto linkOp = [service](auto op) -> std::function<QCoro::Task<>(QString, VomoEncryptionOps::Progress)> {
        if (!op)
            return {};
        return [service, op](QString qr, VomoEncryptionOps::Progress report) -> QCoro::Task<> {
            QPointer<XmppService> xmpp = service();
            if (!xmpp) {
                // Reported instead of returning silently, because otherwise the progress callback
                // would never hear how the attempt ended.
                report(DeviceLinkProgress{DeviceLinkProgress::Phase::failed});
                co_return;
            }
            co_await op(*xmpp, std::move(qr), std::move(report));
        };
    };
    ops.completeDeviceLink = linkOp(link.completeDeviceLink);
    ops.requestDeviceLink = linkOp(link.requestDeviceLink);
    if (link.restoreHistory)
        ops.restoreHistory = [service, restore = link.restoreHistory](QString code) -> QCoro::Task<VomoHistoryRestore> {
            QPointer<XmppService> xmpp = service();
            if (!xmpp)
                co_return VomoHistoryRestore{VomoHistoryRestore::Failure::unavailable, 0};
            const DeviceLinkOps::HistoryRestore r = co_await restore(*xmpp, std::move(code));
            // The failure crosses between two enums by its number, so both must list the same
            // cases with the same values.
            co_return VomoHistoryRestore{VomoHistoryRestore::Failure(int(r.failure)), r.rows};
        };
    return ops;
}


// A null theme selects the application's controller. The app may be null too; the view then stays
// on the busy page.
OstrelRootView::OstrelRootView(OstrelApp *app, QWidget *parent, VomoThemeController *theme)
    : QWidget(parent), _app(app), _theme(theme ? theme : VomoThemeController::application()),
      _stack(new QStackedWidget(this))
{
    setObjectName(QStringLiteral("OstrelRootView"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_stack);
    // A start that signs in by itself never shows the login or link-device page: those are made on demand.
    _busyPage = _buildBusy();
    _shellPage = _buildShell();
    for (QWidget *page : {_busyPage, _shellPage})
        _stack->addWidget(page);
    // Connected after the pages are added: the first page added becomes current by itself, and
    // that change is not reported.
    connect(_stack, &QStackedWidget::currentChanged, this, &OstrelRootView::pageChanged);
    // The login and signed-in trees get the desktop's text-editing keys; the link-device tree does not.
    new VomoTextEditingShortcuts(_shellPage);

    _theme->attach(this);
    if (_app) {
        // Dialogs of the signed-in tree (the recovery code) open only while the shell shows.
        QPointer<OstrelRootView> self(this);
        // The app keeps this function and may call it after the view is gone, hence the QPointer.
        // Null is the answer on another page, without a shell, or while the view is hidden.
        _app->signedInContext = [self]() -> QWidget * {
            if (!self || self->currentPage() != QLatin1String("shell") || !self->_shell || !self->isVisible())
                return nullptr;
            return self->_shell;
        };
        // Style changes reach the shell through _refresh(), which builds a new set of arguments.
        if (_app->notificationStyle())
            connect(_app->notificationStyle(), &NotificationStyleController::changed, this, &OstrelRootView::_refresh);
        _app->setSystemDark(_theme->systemDark());
        connect(_app, &OstrelApp::changed, this, &OstrelRootView::_refresh);
        // Ends the shell when the signal arrives, not after the delay of _dropShellSoon(), so its
        // widgets are gone before the account's objects go.
        connect(_app, &OstrelApp::accountEnding, this, &OstrelRootView::_dropShell);
        connect(_app, &OstrelApp::signedOut, this, [this](bool wiped) {
            // If the login page was never made, there is nothing to clear.
            if (_login)
                _login->clearForm(wiped);
        });
        connect(_app, &OstrelApp::themeChanged, this, [this](bool) { _applyTheme(); });
        // The desktop's brightness: a "system" preference follows it without a restart.
        connect(_theme, &VomoThemeController::darkChanged, this, [this](bool) {
            if (_app)
                _app->setSystemDark(_theme->systemDark());
        });
    }
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, &OstrelRootView::_refresh);
    // The theme comes first, so the page that _refresh() chooses is already in the right mode.
    _applyTheme();
    _refresh();
}

QString OstrelRootView::currentPage() const
{
    QWidget *page = _stack->currentWidget();
    // The login and link pages are null until they are made; the check on page keeps an empty
    // stack from matching one of them.
    if (page && page == _loginPage)
        return QStringLiteral("login");
    if (page && page == _linkPage)
        return QStringLiteral("linkDevice");
    if (page == _shellPage)
        return QStringLiteral("shell");
    return QStringLiteral("busy");
}

QString OstrelRootView::completeAddress(const QString &typed, const QString &defaultDomain)
{
    const QString address = typed.trimmed();
    // A bare name gets the default domain, so "name" with "host" becomes "name@host". Blank input
    // stays empty, and text that already holds an @ is only trimmed.
    if (address.isEmpty() || address.contains(QLatin1Char('@')))
        return address;
    return address + QLatin1Char('@') + defaultDomain;
}

QString OstrelRootView::hostOf(const QString &address)
{
    // Takes what follows the first @ and then cuts at the slash: "name@host/desk" gives "host".
    // Without an @ the result is empty.
    QString domain = address.section(QLatin1Char('@'), 1);
    return domain.section(QLatin1Char('/'), 0, 0);
}

QWidget *OstrelRootView::_buildBusy()
{
    auto *content = new QVBoxLayout;
    auto *spinner = new QProgressBar;
    spinner->setObjectName(QStringLiteral("busyIndicator"));
    // A range of 0 to 0 puts a QProgressBar into its endless busy animation.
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
        // Ignored while a connection attempt runs, so a second click cannot start another sign-in
        // beside it. Registration below follows the same rule.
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

// Makes the login page on first use and returns the same one afterwards.
LoginScreen *OstrelRootView::_ensureLogin()
{
    if (_login)
        return _login;
    _loginPage = _buildLogin();
    _stack->addWidget(_loginPage);
    new VomoTextEditingShortcuts(_loginPage);
    // Earlier refreshes skipped the missing page, so its domain, invite, error and busy state are
    // filled in now.
    _refreshEntryPages();
    return _login;
}

LinkDeviceScreen *OstrelRootView::_ensureLinkDevice()
{
    if (_linkScreen)
        return _linkScreen;
    _linkPage = _buildLinkDevice();
    _stack->addWidget(_linkPage);
    // Gives the new page its domain and QR payload, which earlier refreshes could not deliver.
    _refreshEntryPages();
    return _linkScreen;
}

// Const for the caller, yet the first call creates the page and adds it to the stack. The field
// accessors below go through it and do the same.
LoginScreen *OstrelRootView::loginScreen() const { return const_cast<OstrelRootView *>(this)->_ensureLogin(); }
LinkDeviceScreen *OstrelRootView::linkDeviceScreen() const
{
    return const_cast<OstrelRootView *>(this)->_ensureLinkDevice();
}
QLineEdit *OstrelRootView::addressField() const { return loginScreen()->userField(); }
QLineEdit *OstrelRootView::passwordField() const { return loginScreen()->passwordField(); }
QAbstractButton *OstrelRootView::submitButton() const { return loginScreen()->submitButton(); }
QLabel *OstrelRootView::errorLine() const { return loginScreen()->messageLine(); }

QWidget *OstrelRootView::_buildLinkDevice()
{
    _linkScreen = new LinkDeviceScreen(_stack);
    _linkScreen->setObjectName(QStringLiteral("linkDevicePage"));
    _linkScreen->onSignOut = [this] {
        if (_app)
            spawn(_app->onSignOut(), QStringLiteral("[main]"));
    };
    _linkScreen->onScanInstead = [this](QWidget *context) {
        if (_app)
            spawn(_app->_scanInsteadOfLink(context), QStringLiteral("[e2e]"));
    };
    _linkScreen->onRestore = [this](QWidget *context) {
        if (_app)
            spawn(_app->_restoreFromPhrase(context), QStringLiteral("[e2e]"));
    };
    return _linkScreen;
}

// Makes only the empty container. The finished shell enters its layout in step 3 of the build, and
// the container outlives each shell.
QWidget *OstrelRootView::_buildShell()
{
    auto *page = new QWidget(_stack);
    page->setObjectName(QStringLiteral("shellPage"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    return page;
}

// Takes a snapshot of the app's state together with the callbacks. It is built anew for each
// update, and the callbacks hold guarded pointers because the shell may keep them longer than the
// app lives.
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
    args.storeNotice = app->storeNotice();
    // Without a service the endpoint and the connected flag keep their defaults.
    if (const XmppService *service = app->xmpp()) {
        const XmppServiceOptions &options = service->options();
        const QString port = QString::number(options.port);
        // The address is joined from scheme, host, colon, port and path with nothing put before
        // the path, so the path has to bring its own slash.
        args.endpoint = VomoConnectionEndpoint{
            service->host(), port,
            (options.tls ? QStringLiteral("wss://") : QStringLiteral("ws://")) + service->host() + QLatin1Char(':')
                + port + options.path};
        args.connected = service->sessionReady();
    }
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
    if (NotificationStyleController *style = app->notificationStyle()) {
        // Guarded apart from the app, since the callbacks below need only the controller.
        QPointer<NotificationStyleController> styles = style;
        args.notificationStyle = style->style();
        args.onNotificationStyle = [styles](const QString &value) {
            if (styles)
                spawn(styles->setStyle(value), QStringLiteral("[main]"));
        };
        args.showInFocus = style->showInFocus();
        args.onShowInFocus = [styles](bool value) {
            if (styles)
                spawn(styles->setShowInFocus(value), QStringLiteral("[main]"));
        };
        args.showPreview = style->showPreview();
        args.onShowPreview = [styles, app](bool value) {
            if (!styles)
                return;
            // Stored first, then the extension's snapshot follows the new flag.
            spawn([](QPointer<NotificationStyleController> target, bool flag,
                     QPointer<OstrelApp> owner) -> QCoro::Task<> {
                // The lambda captures nothing and gets its values as parameters: it is a temporary
                // that is gone after this statement, while parameters are copied into the
                // coroutine and survive its waits. Both pointers are tested just before use, the
                // second one after the wait.
                if (target)
                    co_await target->setShowPreview(flag);
                if (owner && owner->xmpp())
                    co_await owner->xmpp()->syncNseSnapshot();
            }(styles, value, app),
                  QStringLiteral("[main]"));
        };
    }
    return args;
}

// Brings the shell in line with the app: drops it when the account's bloc is gone or replaced,
// updates the arguments of a finished one, or starts a build. It is also the way to remove a
// shell, because bloc is null on any other screen.
void OstrelRootView::_syncShell()
{
    auto *bloc = _app && _app->screen() == OstrelApp::Screen::shell ? qobject_cast<ChatBloc *>(_app->bloc()) : nullptr;
    if ((_shell || _building) && (!bloc || bloc != _shellBloc))
        _dropShell();
    if (!bloc)
        return;
    if (_building)
        return; // the last step hands the shell the arguments of that time
    if (_shell) {
        _shell->setArgs(_shellArgs());
        return;
    }
    _shellBloc = bloc;
    // Set before the calls below, so that a nested _refresh() raised by one of them stops at the
    // _building test and starts no second build.
    _building = std::make_unique<ShellBuild>();
    // Comes before the chat pane's setup, which reads the session through callSession().
    _app->ensureCallSession();
    _shellSource = new ChatBlocShellSource(bloc, this);
    ShellHooks hooks = standardShellHooks(_app->xmpp(), _app->database(), _app->defaultHost());
    // The new-chat dialog opens over this view and searches the account's server directory.
    hooks.newChatDialog = [view = QPointer<OstrelRootView>(this),
                           service = QPointer<XmppService>(_app->xmpp())]() -> QCoro::Task<std::optional<QString>> {
        // Checked when the dialog is asked for, since the view or the service may have gone after
        // the hook was made.
        if (!view || !service)
            co_return std::nullopt;
        NewChatSearch::SearchFn search = [service](QString q) -> QCoro::Task<QList<SearchResult>> {
            if (!service)
                co_return QList<SearchResult>{};
            auto found = service->searchUsers(std::move(q));
            QList<SearchResult> results = co_await std::move(found);
            co_return results;
        };
        auto pending = showVomoNewChatDialog(view.data(), std::move(search));
        std::optional<QString> picked = co_await std::move(pending);
        co_return picked;
    };
    // Calling back from the calls list places a real call through the account's call session.
    hooks.callBack = [app = QPointer<OstrelApp>(_app)](const CallLogEntry &entry) {
        if (!app)
            return;
        if (CallSession *session = app->ensureCallSession())
            spawn(session->call(entry.peer), QStringLiteral("[main]"));
    };
    // The conversation list and the chat pane follow this account's manager unless a factory was given.
    ShellSlotFactories factories = shellFactories;
    // factories is a copy of shellFactories. The defaults filled in below are tied to this bloc
    // and must not stay in the member, where the next account would pick them up.
    if (!factories.roster) {
        // The roster column shows the settings navigation in the settings view.
        auto panel = vomoRosterPanelFactory(bloc, _app->callCubit());
        factories.roster = [panel](QWidget *parent) -> VomoRosterSlot * {
            VomoRosterSlot *slot = panel(parent);
            // Only a VomoRosterPanel can carry the settings navigation; a slot of another type is
            // passed through as it is.
            if (auto *roster = qobject_cast<VomoRosterPanel *>(slot))
                roster->setSettingsNavFactory(vomoSettingsNavFactory());
            return slot;
        };
    }
    if (!factories.settingsPane)
        factories.settingsPane = vomoSettingsPaneFactory(settingsEncryptionOps(_app));
    if (!factories.filterSessions)
        factories.filterSessions = filterRosterSessions;
    if (!factories.callDetail)
        factories.callDetail = vomoCallDetailFactory();
    if (!factories.workspaceDetail)
        factories.workspaceDetail = vomoWorkspaceDetailFactory();
    if (!factories.chatPane) {
        ChatPaneOps extra;
        // The guarded pointer makes the call action do nothing once the session has ended.
        QPointer<CallSession> calls = _app->callSession();
        extra.startCall = [calls](const QString &jid, const QString &title) {
            if (calls)
                spawn(calls->call(CallPeer::of(jid, title)), QStringLiteral("[call]"));
        };
        auto *model = ChatPaneModel::forBloc(*bloc, std::move(extra), this);
        // Remembered because _dropShell() has to delete the model after the panes that read it.
        _chatPaneModel = model;
        QPointer<ChatBloc> composerBloc = bloc;
        factories.chatPane = makeChatPaneSlotFactory(model, [composerBloc] {
            VomoChatPaneOptions options;
            options.composerFactory = vomoComposerFactory(composerBloc);
            options.rowCallbacks = [composerBloc](const MessageRef &message) {
                // Once the bloc is gone a row gets an empty set of callbacks, not ones that point
                // at it.
                return composerBloc ? chatBlocRowCallbacks(*composerBloc, message) : VomoMessageRowActions::Callbacks{};
            };
            return options;
        });
    }
    // Parked in the build until step 1 hands them to the shell, several timer turns from now.
    _building->hooks = std::move(hooks);
    _building->factories = std::move(factories);
    _scheduleShellStep(0);
}

void OstrelRootView::_scheduleShellStep(int step)
{
    // Each step in a timer turn of its own (not a posted call), so that the timers and paints that are due
    // come between steps.
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    // The build number is copied now and compared when the timer fires. If step 2 of build 4 is
    // waiting and _dropShell() raises the counter to 5, that step returns without touching the new
    // build.
    connect(timer, &QTimer::timeout, this, [this, timer, build = _shellBuild, step] {
        timer->deleteLater();
        _shellStep(build, step);
    });
    timer->start(0);
}

// Runs one step of the build. A step that breaks out of the switch leads on to the next number; a
// step with work left schedules its own number again and returns.
void OstrelRootView::_shellStep(quint64 build, int step)
{
    // Filters out timers left from a dropped build, and the case that the app has gone.
    if (build != _shellBuild || !_building || !_app)
        return;
    ShellBuild &b = *_building;
    switch (step) {
    case 0: {
        // The roster panel, made on the hidden shell page; the shell takes it into its column.
        if (b.factories.roster) {
            b.roster = b.factories.roster(_shellPage);
            QPointer<VomoRosterSlot> made = b.roster;
            // The factory is replaced by one that returns the finished roster under its new
            // parent, so the shell does not build a second. If the roster was destroyed meanwhile,
            // it returns null.
            b.factories.roster = [made](QWidget *parent) -> VomoRosterSlot * {
                if (made)
                    made->setParent(parent);
                return made;
            };
        }
        break;
    }
    case 1:
        // Built at the size its page is shown at (the stack's), so that its first layout is the one shown.
        _shell = new AdaptiveChatShell(_shellSource, _shellArgs(), std::move(b.hooks), b.factories, nullptr,
                                       _stack->contentsRect().size(), AdaptiveChatShell::InSteps{});
        // Cleared so that _dropShell() leaves the roster to the shell from here on.
        b.roster = nullptr;
        _shell->attachCallLog(_app->callCubit());
        break;
    case 2:
        // The rest of the shell, a part per turn.
        if (!_shell->buildStep()) {
            // buildStep() does one part per call, so step 2 repeats until it returns true.
            _scheduleShellStep(step);
            return;
        }
        break;
    case 3: {
        // The call window covers the shell and shows itself while a call is shown.
        if (CallCubit *calls = _app->callCubit()) {
            auto *surface = new CallSurface(calls, _shell);
            surface->setObjectName(QStringLiteral("callSurface"));
            surface->setSession(_app->callSession());
            QPointer<NotificationStyleController> previews = _app->notificationStyle();
            // With no style controller previews count as allowed, and the overlay below uses the
            // same rule. The setting is read on each call, so a change takes effect without a new
            // shell.
            installDesktopCallNotifier(calls, _app->callSession(), window(),
                                       [previews] { return !previews || previews->showPreview(); }, _shell);
        }
        // In-app notification cards sit over the shell, bottom right; a click routes like a notification tap.
        QPointer<OstrelApp> app = _app;
        auto *overlay = new NotificationOverlayHost(
            _shell,
            [app](const QString &payload) {
                if (app)
                    app->routeNotificationTap(payload);
            },
            NotificationCorner::bottomRight, nullptr, _shellPage);
        QPointer<NotificationStyleController> styles = _app->notificationStyle();
        overlay->showPreview = [styles] { return !styles || styles->showPreview(); };
        _overlay = overlay;
        // The overlay, not the shell itself, goes into the page's layout, because it was given the
        // shell to hold.
        _shellPage->layout()->addWidget(overlay);
        break;
    }
    case 4:
        // The first shell of a process is laid out and drawn once off screen, a part per turn (the roster's
        // parts, the roster, the whole shell), so that its first paint finds what it draws set up. The stack
        // gives its page the size it shows at only once current.
        if (!shellDrawnAhead) {
            // Set before the drawing is done, so the work is planned once per process even if this
            // build is dropped halfway.
            shellDrawnAhead = true;
            _shellPage->setGeometry(_stack->contentsRect());
            vomoLayOutAhead(_shellPage);
            if (QWidget *roster = _shell->roster()) {
                // Tall parts (the conversation list) in bands: their first rows set up most of what they draw.
                for (QObject *child : roster->children()) {
                    auto *part = qobject_cast<QWidget *>(child);
                    if (!part || part->isHidden())
                        continue;
                    // Cuts the part into full-width bands: at 450 px they start at 0, 200 and 400,
                    // and the last one reaches past the lower edge.
                    for (int top = 0; top < part->height(); top += kDrawAheadBand)
                        b.drawAhead.append(ShellBuild::DrawAhead{part, QRect(0, top, part->width(), kDrawAheadBand)});
                }
                b.drawAhead.append(ShellBuild::DrawAhead{roster, {}});
            }
            b.drawAhead.append(ShellBuild::DrawAhead{_shell.data(), {}});
        }
        break;
    case 5:
        while (!b.drawAhead.isEmpty()) {
            const ShellBuild::DrawAhead next = b.drawAhead.takeFirst();
            // A part may have been deleted since it was listed; the loop then goes on to the next
            // one in the same turn.
            if (!next.part)
                continue;
            vomoDrawAhead(next.part, QWidget::DrawWindowBackground | QWidget::DrawChildren, next.area);
            // One drawing per turn: the same step comes again until the list is empty, so timers
            // and paints get in between.
            _scheduleShellStep(step);
            return;
        }
        break;
    default: {
        // Cleared before _refresh(), which otherwise would take the build as unfinished and keep
        // the shell page back. b refers to the destroyed object from here on and must not be used.
        _building.reset();
        _refresh();
        // The first chat pane is made in idle turns once the shell has settled on screen, so that the first
        // open finds it.
        QPointer<AdaptiveChatShell> shell = _shell;
        // The account may end during the delay, so the shell is checked again when the timer
        // fires.
        QTimer::singleShot(kChatPaneAheadDelayMs, this, [shell] {
            if (shell)
                shell->prepareChatPane();
        });
        return;
    }
    }
    _scheduleShellStep(step + 1);
}

// Removes a finished shell or abandons one being built. With nothing to delete it only raises the
// counter and clears the bloc, so it can be called at any time.
void OstrelRootView::_dropShell()
{
    // Raising the number turns each step timer still waiting into one that does nothing.
    ++_shellBuild;
    // Up to step 1 the roster sits on the shell page with no shell to delete it, so an abandoned
    // build has to do so here.
    if (_building && _building->roster)
        delete _building->roster;
    _building.reset();
    // The overlay holds the shell; the pane model goes after the panes that read it.
    delete _overlay;
    // Covers a build dropped before the overlay was made. If the overlay has already destroyed the
    // shell it held, the guarded pointer is null and this does nothing.
    delete _shell;
    delete _chatPaneModel;
    // The source goes after the shell that was built on it.
    delete _shellSource;
    _shellBloc = nullptr;
}

void OstrelRootView::_applyTheme()
{
    if (!_app)
        return;
    _theme->setMode(modeFor(_app->themePref()));
    // Styling the whole application is done once; after that a change of mode is enough.
    if (!_theme->stylesApplication())
        _theme->styleApplication();
}

// Safe to repeat in the sense that it reads the app's state afresh each time and keeps nothing
// from the signal that led to it.
void OstrelRootView::_refresh()
{
    if (!_app) {
        _stack->setCurrentWidget(_busyPage);
        return;
    }
    switch (_app->screen()) {
    case OstrelApp::Screen::busy: _stack->setCurrentWidget(_busyPage); break;
    case OstrelApp::Screen::login: _stack->setCurrentWidget(_ensureLogin()); break;
    case OstrelApp::Screen::linkDevice:
        // A missing link page is made in later turns, and the current page stays until _refresh()
        // comes back here and finds it.
        if (_linkScreen)
            _stack->setCurrentWidget(_linkScreen);
        else
            _makeLinkPageSoon();
        break;
    case OstrelApp::Screen::shell:
        // Until the shell is complete the page before it stays.
        _syncShell();
        // A complete shell is shown. During a build the page already showing stays, so signing in
        // from the login page goes straight to the shell; only the shell page itself gives way to
        // the busy page.
        if (!_building)
            _stack->setCurrentWidget(_shellPage);
        else if (_stack->currentWidget() == _shellPage)
            _stack->setCurrentWidget(_busyPage); // an account's shell gives way to the next one's
        break;
    }
    _refreshEntryPages();
    // Runs after the page was switched, because _dropShellSoon() looks at which page is current.
    if (_app->screen() != OstrelApp::Screen::shell)
        _dropShellSoon();
    _offerStoreRebuild();
}

void OstrelRootView::_makeLinkPageSoon()
{
    if (_linkPending)
        return;
    // Several refreshes may come before the page is ready; the flag lets only the first one queue
    // the work.
    _linkPending = true;
    // Uses two turns: the first makes and polishes the page, the second shows it. The second goes
    // through _refresh(), so if the screen has changed in between, the right page is chosen and
    // this one stays hidden.
    inTimerTurn(this, [this] {
        _ensureLinkDevice();
        // Applies the style while the page is still hidden, so that this work does not fall into
        // its first showing.
        _linkScreen->ensurePolished();
        inTimerTurn(this, [this] {
            _linkPending = false;
            _refresh();
        });
    });
}

void OstrelRootView::_dropShellSoon()
{
    // While its page shows (the next page is still being made) the shell stays; the refresh that shows the
    // next page comes back here.
    if (_dropPending || (!_shell && !_building) || _stack->currentWidget() == _shellPage)
        return;
    // At most one delayed drop waits at a time, however many refreshes arrive.
    _dropPending = true;
    QTimer::singleShot(kShellDropDelayMs, this, [this] {
        _dropPending = false;
        // The screen is read again after the delay: if the app is back on the shell, nothing is
        // dropped. Otherwise _syncShell() finds no bloc and removes the shell.
        if (_app && _app->screen() != OstrelApp::Screen::shell)
            _syncShell();
    });
}

void OstrelRootView::_offerStoreRebuild()
{
    // _rebuildOffer is set while the dialog is open, which keeps the frequent refreshes from
    // opening a second one.
    if (!_app || !_app->storeRebuildOffered() || _rebuildOffer)
        return;
    const AppLocalizations &texts = AppLocalizationScope::instance().texts();
    QPointer<OstrelApp> app = _app;
    _rebuildOffer = openVomoDialog(this, [&texts, app](VomoDialogRoute &route) -> QWidget * {
        auto *alert = new VomoSettingsAlert(texts.text("store.damagedTitle"),
                                            vomoSettingsAlertText(texts.text("store.damagedText")), 460);
        alert->setObjectName(QStringLiteral("storeRebuildDialog"));
        // The buttons hold the route through a guarded pointer, so a click after it has gone does
        // nothing.
        QPointer<VomoDialogRoute> r = &route;
        QObject::connect(alert->addTextAction(texts.text("store.notNow"), QStringLiteral("notNow")),
                         &QPushButton::clicked, alert, [r] {
                             if (r)
                                 r->close(false);
                         });
        QObject::connect(alert->addFilledAction(texts.text("store.rebuild"), QStringLiteral("rebuild")),
                         &QAbstractButton::clicked, alert, [r] {
                             if (r)
                                 r->close(true);
                         });
        return alert;
    });
    connect(_rebuildOffer, &VomoDialogRoute::finished, this, [this, app](std::optional<QVariant> result) {
        // Cleared first, so that a refresh caused by the answer sees no dialog open.
        _rebuildOffer = nullptr;
        if (!app)
            return;
        // Only an explicit true starts the rebuild. A dialog that ends without a value counts as a
        // refusal, like the button that closes with false.
        if (result && result->toBool())
            spawn(app->rebuildDamagedStore(), QStringLiteral("[store]"));
        else
            app->declineStoreRebuild();
    });
}

// Pushes the app's values into those entry pages that exist, and makes none itself.
void OstrelRootView::_refreshEntryPages()
{
    if (!_app)
        return;
    if (_login) {
        _login->setDomain(_app->defaultHost());
        _login->setInviteToken(_app->inviteToken());
        // An error of the login itself comes first; the connection error shows only when there is
        // none.
        _login->setError(_app->loginError() ? _app->loginError() : _app->connectError());
        _login->setBusy(_app->connecting());
    }
    if (_linkScreen) {
        _linkScreen->setDomain(_app->defaultHost());
        _linkScreen->setQrPayload(_app->linkQrPayload());
    }
}

} // namespace ostrel
