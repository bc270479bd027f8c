/*
 * Holds the signed-in account (message store, connection service, chat bloc, call session) and the
 * flags that decide which screen is shown. Sign-ins from stored credentials, the login form, an
 * invite or a store rebuild all end in _connectAs, which awaits the teardown of the previous
 * account, opens the store, builds the service over it, wires push and then connects. Connection
 * events return through _onConnectionState, which changes the flags that screen() reads and emits
 * changed(). Teardown goes the other way, bloc, service, then store, because the bloc is built
 * over the other two and the service over the store. The object may be deleted while a coroutine
 * is suspended, hence the QPointer checks after waits.
 */
#include "presentation/app_state/ostrel_app.h"

#include "crypto/e2e/e2e_keystore.h"
#include "crypto/e2e/e2e_linking.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/feedback/uncaught_errors.h"
#include "data/network/call/call_cubit.h"
#include "data/network/call/call_session.h"
#include "data/network/call/turn_credentials_service.h"
#include "data/local/address_functions.h"
#include "data/local/chat_database.h"
#include "data/local/ui_prefs_store.h"
#include "data/network/credentials/credential_store.h"
#include "data/network/connection/durable_diag.h"
#include "data/network/invites/invite_link.h"
#include "data/network/invites/invite_registration.h"
#include "data/network/credentials/keychain_secure_store.h"
#include "data/network/host/ostrel_push.h"
#include "data/network/e2e/xmpp_service_e2e.h"
#include "data/network/xmpp_service.h"
#include "data/network/xmpp_service_hooks.h"
#include "data/services/armed_image_cache.h"
#include "data/services/link_preview_service.h"
#include "data/services/ostrel_image_cache.h"
#include "l10n/app_localizations.h"
#include "l10n/language_controller.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/desktop/desktop_integration.h"
#include "presentation/entry/recovery_phrase_dialogs.h"
#include "presentation/entry/vomo_device_link_scanner.h"
#include "presentation/media/video_thumbnail_service.h"
#include "presentation/shell/archive_alert_signal.h"
#include "presentation/shell/invite_requests_signal.h"
#include "presentation/shell/notifications/in_app_notifications.h"
#include "presentation/shell/notifications/notification_style_controller.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QDialog>
#include <QFuture>
#include <QGuiApplication>
#include <QPromise>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace ostrel {

// One teardown in flight: every caller awaits its future and then sees its outcome.
struct TeardownRun {
    // Finished by the task that does the teardown, after a failure as well, so a waiting caller is
    // woken in either case.
    QPromise<void> promise;
    QFuture<void> future;
    // Null after a teardown that succeeded. It is set before the promise finishes, so a caller
    // that sees a finished future can read it.
    std::exception_ptr error;
};

namespace {

constexpr auto kBootstrapTag = "[bootstrap]";
constexpr auto kMainTag = "[main]";
constexpr auto kPushTag = "[push]";

// Host calls whose failure (no host end, no implementation) never reaches the user.
QCoro::Task<> quietly(QCoro::Task<> task, QString what)
{
    try {
        // QCoro tasks start running when they are called, so the work may have failed before this
        // line. Awaiting the task is what rethrows its error into the handler below.
        co_await std::move(task);
    } catch (const std::exception &e) {
        qDebug().noquote() << kPushTag << what << "not done:" << e.what();
    }
}

// The form for callers that do not wait for the host call. The label is copied into the
// coroutine's frame, so the caller's string may go at once.
void startQuietly(QCoro::Task<> task, const QString &what)
{
    spawn(quietly(std::move(task), what), QString::fromLatin1(kPushTag));
}

// The result a dialog closed with; none when it went away without closing.
QCoro::Task<std::optional<int>> dialogClosed(QDialog *dialog)
{
    auto promise = std::make_shared<QPromise<int>>();
    promise->start();
    QFuture<int> future = promise->future();
    // The promise goes with the connection, so a dialog deleted unclosed ends the wait too.
    QObject::connect(dialog, &QDialog::finished, dialog, [promise](int result) {
        // The wait takes one result: a dialog that emits finished again must not add a second one
        // to a promise that has ended.
        if (promise->future().isFinished())
            return;
        promise->addResult(result);
        promise->finish();
    });
    co_await future;
    if (future.resultCount() == 0)
        co_return std::nullopt;
    co_return future.result();
}

// Waits without blocking the event loop. The timer lives in the coroutine's frame, so it exists
// until the wait is over.
QCoro::Task<> sleepFor(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await timer;
}

// Null when the service's encryption object is of another type. The operations below take that as
// "encryption not set up" and must check it before use.
XmppE2e *encryptionOf(XmppService &service)
{
    return dynamic_cast<XmppE2e *>(&service.e2e());
}

// Translates the layer's progress into the type the screens use. The switches have no default
// case, so a value added to either enum needs its own case here, or the field keeps its initial
// value.
DeviceLinkProgress shownLinkProgress(const E2eLinkProgress &value)
{
    DeviceLinkProgress shown;
    switch (value.phase) {
    case E2eLinkPhase::idle: shown.phase = DeviceLinkProgress::Phase::idle; break;
    case E2eLinkPhase::preparing: shown.phase = DeviceLinkProgress::Phase::preparing; break;
    case E2eLinkPhase::restoring: shown.phase = DeviceLinkProgress::Phase::restoring; break;
    case E2eLinkPhase::done: shown.phase = DeviceLinkProgress::Phase::done; break;
    case E2eLinkPhase::failed: shown.phase = DeviceLinkProgress::Phase::failed; break;
    }
    switch (value.failure) {
    case E2eLinkFailure::none: shown.failure = DeviceLinkProgress::Failure::none; break;
    case E2eLinkFailure::decrypt: shown.failure = DeviceLinkProgress::Failure::decrypt; break;
    case E2eLinkFailure::stale: shown.failure = DeviceLinkProgress::Failure::stale; break;
    case E2eLinkFailure::noBackup: shown.failure = DeviceLinkProgress::Failure::noBackup; break;
    }
    shown.done = value.done;
    shown.total = value.total;
    return shown;
}

// Reports the layer's link progress until the link has ended.
void followLinkUntilEnded(XmppE2e &layer, std::function<void(const DeviceLinkProgress &)> report)
{
    E2eLinkProgressFeed *feed = &layer.deviceLinking().linkProgress();
    // The listener must know its own id to remove itself, but listen() returns that id only once
    // the lambda exists. The shared integer is filled in afterwards and read when an event
    // arrives.
    auto id = std::make_shared<int>(0);
    *id = feed->listen([report = std::move(report), id, feed](const E2eLinkProgress &value) {
        if (report)
            report(shownLinkProgress(value));
        // These two phases end a link. Idle, preparing and restoring leave the listener in place.
        if (value.phase == E2eLinkPhase::done || value.phase == E2eLinkPhase::failed)
            feed->unlisten(*id);
    });
}

// Device linking and the recovery code through the service's encryption layer.
DeviceLinkOps encryptionDeviceLinkOps()
{
    DeviceLinkOps ops;
    // Gives the text for the QR code. None stands both for an account without the encryption layer
    // and for a layer that made no offer.
    ops.startDeviceLink = [](XmppService &service) -> QCoro::Task<std::optional<QString>> {
        XmppE2e *layer = encryptionOf(service);
        if (!layer)
            co_return std::nullopt;
        // The task gets a name before it is awaited, here and in the operations below, which keeps
        // temporaries out of the co_await expression; the note in onLogin gives the reason.
        auto start = layer->deviceLinking().startDeviceLink();
        const std::optional<LinkingOffer> offer = co_await std::move(start);
        if (!offer)
            co_return std::nullopt;
        co_return offer->toQrPayload();
    };
    ops.requestDeviceLink = [](XmppService &service, QString qrText,
                               std::function<void(const DeviceLinkProgress &)> report) -> QCoro::Task<> {
        // Parsed first: a text that is not an offer throws here, before a listener has been added
        // to the progress feed.
        const LinkingOffer offer = LinkingOffer::fromQrPayload(qrText);
        XmppE2e *layer = encryptionOf(service);
        if (!layer)
            throw E2eException(QStringLiteral("E2E: encryption is not set up for this account"));
        // The answer arrives later, by message: the progress is followed until the link ends.
        followLinkUntilEnded(*layer, report);
        // Started only after the listener is in place, so progress made while the request is still
        // running is reported too.
        auto request = layer->deviceLinking().requestDeviceLink(offer, newLinkingEphemeral());
        const bool sent = co_await std::move(request);
        // A false result raises no exception, so it is turned into a failed phase here; the
        // progress dialog learns of it only through the report.
        if (!sent && report)
            report(DeviceLinkProgress{DeviceLinkProgress::Phase::failed});
    };
    // Goes through the same steps as requestDeviceLink, with the layer's completing call in place
    // of the requesting one.
    ops.completeDeviceLink = [](XmppService &service, QString qrText,
                                std::function<void(const DeviceLinkProgress &)> report) -> QCoro::Task<> {
        const LinkingOffer offer = LinkingOffer::fromQrPayload(qrText);
        XmppE2e *layer = encryptionOf(service);
        if (!layer)
            throw E2eException(QStringLiteral("E2E: encryption is not set up for this account"));
        followLinkUntilEnded(*layer, report);
        auto complete = layer->deviceLinking().completeDeviceLink(offer, newLinkingEphemeral());
        const bool sent = co_await std::move(complete);
        if (!sent && report)
            report(DeviceLinkProgress{DeviceLinkProgress::Phase::failed});
    };
    // Uses the real parser as the test, so it accepts exactly the texts that the request and
    // completion above can parse.
    ops.isLinkOffer = [](const QString &text) {
        try {
            (void)LinkingOffer::fromQrPayload(text);
            return true;
        } catch (const std::exception &) {
            return false;
        }
    };
    // Returns the function that stops the watching. Without an encryption layer that function does
    // nothing, so the caller can call it without a check.
    ops.watchLinkProgress = [](XmppService &service,
                               std::function<void(const DeviceLinkProgress &)> report) -> std::function<void()> {
        XmppE2e *layer = encryptionOf(service);
        if (!layer)
            return [] {};
        E2eLinkProgressFeed *feed = &layer->deviceLinking().linkProgress();
        // The present value is reported at once, since the feed's listener hears only later
        // changes and a screen may open in the middle of a link.
        if (report)
            report(shownLinkProgress(feed->value()));
        const int id = feed->listen([report](const E2eLinkProgress &value) {
            if (report)
                report(shownLinkProgress(value));
        });
        // The feed lives as long as the service that owns the layer.
        QPointer<XmppService> owner = &service;
        // The screen may stop watching after the account has gone. The feed goes with the service,
        // so it is touched only while the service still exists.
        return [owner, feed, id] {
            if (owner)
                feed->unlisten(id);
        };
    };
    // False covers a missing encryption layer as well as a code that was not accepted; exceptions
    // from the layer pass on to the caller.
    ops.submitRecoveryPhrase = [](XmppService &service, QString code) -> QCoro::Task<bool> {
        XmppE2e *layer = encryptionOf(service);
        if (!layer)
            co_return false;
        auto submit = layer->bootstrap().submitRecoveryPhrase(std::move(code));
        const bool provisioned = co_await std::move(submit);
        co_return provisioned;
    };
    // Turns failures into a result value instead of throwing. For example, 120 restored rows give
    // rows 120 with the failure field at its initial value, while 0 rows give noBackup.
    ops.restoreHistory = [](XmppService &service, QString code) -> QCoro::Task<DeviceLinkOps::HistoryRestore> {
        using Restore = DeviceLinkOps::HistoryRestore;
        XmppE2e *layer = encryptionOf(service);
        if (!layer)
            co_return Restore{Restore::Failure::unavailable, 0};
        Restore result;
        try {
            auto restore = layer->backup().restoreFromRecoveryPhrase(std::move(code));
            result.rows = co_await std::move(restore);
            if (result.rows == 0)
                result.failure = Restore::Failure::noBackup;
        } catch (const E2eException &) {
            // The code does not open the account's secret storage.
            result.failure = Restore::Failure::wrongCode;
        } catch (const std::exception &e) {
            qWarning().noquote() << "[e2e] history restore from the recovery code failed:" << e.what();
            result.failure = Restore::Failure::unavailable;
        }
        co_return result;
    };
    return ops;
}

} // namespace

OstrelAppDeps OstrelAppDeps::standard()
{
    OstrelAppDeps deps;
    // Shared, because the credential store, the connection service, the keystore and the wipe all
    // work on this one store.
    deps.secureStore = std::make_shared<KeychainSecureStore>();
    // The bloc is handed over as a plain QObject, and _chatBloc casts it back. An object of
    // another type would satisfy screen(), but chat routing and the unread count would find no
    // bloc.
    deps.createChatBloc = [](ChatDatabase &db, XmppService &xmpp, ChatBlocHost host) -> std::unique_ptr<QObject> {
        return std::make_unique<ChatBloc>(db, xmpp, std::move(host));
    };
    // _connectAs awaits this hook; this version does its work without suspending.
    deps.attachEncryption = [](OstrelAccount &account) -> QCoro::Task<> {
        installE2eLayer(*account.xmpp);
        co_return;
    };
    deps.deviceLink = encryptionDeviceLinkOps();
    return deps;
}

// The initialisers read _config and _deps after the parameters have been moved into them, so these
// two members must be declared before the ones built from them. No sign-in begins until start().
OstrelApp::OstrelApp(OstrelAppConfig config, OstrelAppDeps deps, QObject *parent)
    : QObject(parent), _config(std::move(config)), _deps(std::move(deps)),
      _credentialStore(std::make_unique<CredentialStore>(_deps.secureStore, _config.instanceProfile)),
      _language(new LanguageController(UiPrefsStore(_config.dataDir), this)),
      _notificationStyle(new NotificationStyleController(UiPrefsStore(_config.dataDir), this)),
      _call(new CallCubit(nullptr, this)),
      _themePref(_config.themePref)
{
    followLanguageController(_language);
}

// A destructor cannot await, so the bloc, service and store are destroyed here without the awaited
// close and disconnect calls of _runTeardown.
OstrelApp::~OstrelApp()
{
    // Cut first, so that destroying the service and the bloc below cannot call back into this
    // object.
    QObject::disconnect(_stateSub);
    QObject::disconnect(_chatStateSub);
    // Screens still holding the account's objects let go of them first.
    if (_account.bloc || _account.xmpp)
        Q_EMIT accountEnding();
    _callSession.reset();
    // Outstanding coroutines hold QPointers to this object; the account goes with it, service before store.
    _account.bloc.reset();
    _account.xmpp.reset();
    _account.e2eWorker.reset();
    // The preview service was given a plain pointer to the database in _connectAs, so it has to
    // drop it before the database is deleted.
    if (_account.db)
        LinkPreviewService::instance().attachDatabase(nullptr);
    _account.db.reset();
}

// Sets up the listeners first and the automatic sign-in last. A second call does nothing, so the
// application signals are connected once.
void OstrelApp::start()
{
    if (_started)
        return;
    _started = true;
    // Under a QCoreApplication without a GUI the cast gives null, and no lifecycle events are
    // followed.
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // Suspended maps to paused, the one state for which onLifecycle also syncs the NSE
            // snapshot. Inactive only flushes the outbox, and hidden does nothing more than report
            // the app as not active.
            switch (state) {
            case Qt::ApplicationActive: onLifecycle(Lifecycle::resumed); break;
            case Qt::ApplicationInactive: onLifecycle(Lifecycle::inactive); break;
            case Qt::ApplicationHidden: onLifecycle(Lifecycle::hidden); break;
            case Qt::ApplicationSuspended: onLifecycle(Lifecycle::paused); break;
            }
        });
        connect(gui, &QCoreApplication::aboutToQuit, this, [this]() { onLifecycle(Lifecycle::detached); });
    }
    // The signal above reports changes only, so the active state at start is sent by hand.
    startQuietly(OstrelPush::setAppActive(true), QStringLiteral("setAppActive"));
    OstrelPush::_ensureHandler();
    // The bus can hold this listener longer than the object lives, so the lambda checks a QPointer
    // rather than using a plain this.
    InviteLinkBus::listen([self = QPointer(this)](const QString &link) {
        if (self)
            self->_applyInviteLink(link);
    });
    // The token does not stop the automatic sign-in started below. It does hold back the later
    // attempts of _retryAutologinIfNeeded, so a resume cannot take the user away from the
    // registration.
    if (_config.inviteArg) {
        if (const auto token = inviteTokenFromText(*_config.inviteArg, false))
            _inviteToken = *token;
    }
    // The lambda captures nothing and gets the pointer as an argument. Arguments are copied into
    // the coroutine's frame, while captures would go with the temporary lambda at the first
    // suspension. The other spawned lambdas in this class follow the same rule.
    spawn([](QPointer<OstrelApp> self) -> QCoro::Task<> {
        std::optional<QString> link;
        try {
            link = co_await InviteLinkBus::initial();
        } catch (const std::exception &) {
        }
        if (self && link && !link->isEmpty())
            self->_applyInviteLink(*link);
    }(this), QString::fromLatin1(kBootstrapTag));
    // Sent in a later turn of the event loop, so it uses the theme in force then, not the one at
    // the time of this call.
    QTimer::singleShot(0, this, [this]() { _sendWindowTheme(effectiveDark()); });
    spawn(_bootstrap(), QString::fromLatin1(kBootstrapTag));
}

// The order of the tests decides. An automatic sign-in sets _showShell as soon as the account is
// built, so the shell appears before the server has answered; after a manual one the login page
// stays until the connected event sets the flag.
OstrelApp::Screen OstrelApp::screen() const
{
    if (_booting)
        return Screen::busy;
    // The shell also needs the chat state manager; it is not required until that manager exists.
    if (!_showShell || !_account.xmpp || (_deps.createChatBloc && !_account.bloc))
        return Screen::login;
    // Tested after the account, so the link page can appear only while a service exists to make or
    // take an offer.
    if (_needsLink)
        return Screen::linkDevice;
    return Screen::shell;
}

// --- theme preference

bool OstrelApp::effectiveDarkFor(const QString &pref) const
{
    // Any text other than "dark" and "system" counts as light. With "system" and a dark desktop
    // the result is true; with "light" the desktop's setting has no effect.
    if (pref == QLatin1String("dark"))
        return true;
    if (pref == QLatin1String("system"))
        return _systemDark;
    return false;
}

// The new theme is applied and announced before it is saved, so the screen does not wait for the
// disk.
void OstrelApp::setThemePref(const QString &pref)
{
    _themePref = pref;
    const bool dark = effectiveDarkFor(pref);
    Q_EMIT changed();
    Q_EMIT themeChanged(dark);
    _sendWindowTheme(dark);
    // The store goes into the task's frame: a member coroutine of a temporary would outlive its object.
    // g++ 12 destroys a lambda inside a co_await expression twice, as the save does with its copy of the
    // text; the save gets a private copy with one reference that is never given back.
    static auto *const savedTexts = new QStringList;
    // This constructor copies the characters. A plain QString copy would share its data, and so
    // its reference count, with pref and _themePref.
    const QString value(pref.constData(), pref.size());
    // The lasting reference must be taken before the save starts, as the task begins to run inside
    // the call to spawn.
    savedTexts->append(value);
    spawn([](UiPrefsStore prefs, QString text) -> QCoro::Task<> { co_await prefs.saveThemePref(text); }(
              UiPrefsStore(_config.dataDir), value),
          QStringLiteral("[theme]"));
}

// Flips what is seen, not the stored word: "system" on a dark desktop becomes "light", and from
// then on the theme no longer follows the desktop.
void OstrelApp::toggleTheme()
{
    setThemePref(effectiveDark() ? QStringLiteral("light") : QStringLiteral("dark"));
}

// The signals are sent even when the preference is fixed, but they carry the effective theme: with
// "dark" chosen, listeners get true whichever way the desktop changes.
void OstrelApp::setSystemDark(bool dark)
{
    if (_systemDark == dark)
        return;
    _systemDark = dark;
    Q_EMIT changed();
    Q_EMIT themeChanged(effectiveDark());
    _sendWindowTheme(effectiveDark());
}

void OstrelApp::_sendWindowTheme(bool dark)
{
    if (_config.desktop)
        startQuietly(_config.desktop->syncMacWindowTheme(dark), QStringLiteral("window theme"));
}

// --- automatic sign-in

QCoro::Task<> OstrelApp::_bootstrap()
{
    // Language and notification choices are loaded before the sign-in, so its error texts and the
    // chat host built in _connectAs already use them.
    QPointer self(this);
    co_await _language->load();
    if (!self)
        co_return;
    co_await _notificationStyle->load();
    if (!self)
        co_return;
    co_await _autologinFromStore();
}

QCoro::Task<bool> OstrelApp::_autologinFromStore()
{
    // A resume can ask for another attempt while this one is waiting for the secure store or the
    // connection. Only one may run, since both would build an account.
    if (_autologinRunning)
        co_return false;
    _autologinRunning = true;
    QPointer self(this);
    // A shared copy keeps the secure store alive while the wait below is suspended, even if this
    // object goes.
    const auto secure = _deps.secureStore;
    const auto readyWait = _deps.keychainReadyWait;
    CredentialStore &store = *_credentialStore;
    std::optional<StoredCredentials> credentials;
    // An absent item is an answer: no account, the login page at once. Only a store that could not be read is
    // asked again, each time once it says it can take calls.
    for (int attempt = 1; attempt <= kAutologinReads; ++attempt) {
        CredentialLoad loaded;
        try {
            loaded = co_await store.loadWithStatus();
        } catch (const std::exception &e) {
            durableDiag(QStringLiteral("[bootstrap] credential load threw: %1").arg(QString::fromUtf8(e.what())));
            // A load that throws says nothing about whether an account is stored, so it counts as
            // unreadable and earns another read.
            loaded.unreadable = true;
        }
        if (!self)
            co_return false;
        credentials = std::move(loaded.credentials);
        // Ends on credentials, on a readable store that holds none, or on the last attempt. The
        // last attempt is not followed by a wait: a limit of 3 would mean at most 3 reads and 2
        // waits.
        if (credentials || !loaded.unreadable || attempt == kAutologinReads)
            break;
        const bool available = co_await secure->waitUntilAvailable(readyWait);
        if (!self)
            co_return false;
        if (!available) {
            qDebug().noquote() << "[bootstrap] secure store did not come up";
            break;
        }
    }
    if (!credentials) {
        qDebug().noquote() << "[bootstrap] no stored credentials → login";
        // There is no account, so the count is 0, which clears a badge left from an earlier run.
        _syncUnreadBadge();
        _booting = false;
        _autologinRunning = false;
        Q_EMIT changed();
        co_return false;
    }
    qDebug().noquote() << "[bootstrap] stored credentials found, auto-connecting";
    try {
        co_await _connectAs(*credentials, true);
    } catch (...) {
        // Cleared on failure too, or no later resume could try again.
        if (self)
            _autologinRunning = false;
        throw;
    }
    if (self)
        _autologinRunning = false;
    // True means that credentials were found and _connectAs has run, not that the server accepted
    // them.
    co_return true;
}

// Called on resume, for the case where the secure store could not be read at start. It acts only
// from an idle login page: not during another attempt, nor with an invite waiting, nor after the
// server has refused the credentials.
void OstrelApp::_retryAutologinIfNeeded()
{
    if (_booting || _account.xmpp || _connecting || _showShell || _inviteToken
        || _authFailed)
        return;
    spawn(_autologinFromStore(), QString::fromLatin1(kBootstrapTag));
}

// --- manual sign-in and registration

QCoro::Task<> OstrelApp::onLogin(QString address, QString password, QString host)
{
    // Set and announced before the first wait, so the page can show the attempt while the old
    // account is torn down and the store opens.
    _connecting = true;
    _loginError.reset();
    Q_EMIT changed();
    // Built in its own statement: g++ 12 may destroy a temporary inside a co_await expression twice.
    StoredCredentials credentials{address, password, host};
    co_await _connectAs(std::move(credentials), false);
}

QString OstrelApp::_inviteErrorText(const QString &code)
{
    const auto &texts = AppLocalizationScope::instance().texts();
    if (code == QLatin1String("invalid_token"))
        return texts.text("signIn.invalidToken");
    if (code == QLatin1String("username_taken"))
        return texts.text("signIn.usernameTaken");
    if (code == QLatin1String("weak_password"))
        return texts.text("signIn.weakPassword");
    if (code == QLatin1String("invalid_username"))
        return texts.text("signIn.invalidUsername");
    // An empty code is what onRegister passes for an error of unknown kind. A code that is not
    // listed, say "rate_limited", falls through to the text below, which quotes it.
    if (code.isEmpty() || code == QLatin1String("failed"))
        return texts.text("signIn.anyOther");
    return texts.text("signIn.serverRefused", {{QStringLiteral("error"), code}});
}

QString OstrelApp::_inviteUnreachableText(const QString &cause)
{
    const auto &texts = AppLocalizationScope::instance().texts();
    const QHash<QString, QString> args{{QStringLiteral("host"), inviteSettings().webHost}};
    const QString text = texts.text("signIn.serverUnreachable", args);
    // The cause is added as it came, in brackets. A timeout passes an empty cause and gets the
    // plain text without empty brackets.
    return cause.isEmpty() ? text : text + QStringLiteral(" (") + cause + QLatin1Char(')');
}

QCoro::Task<> OstrelApp::onRegister(QString username, QString password, QString token)
{
    QPointer self(this);
    _connecting = true;
    _loginError.reset();
    Q_EMIT changed();
    // The handlers below only choose the text. It is shown after them in one place, once it is
    // known that this object still exists.
    std::optional<QString> error;
    try {
        const QString jid = co_await registerWithInvite(username, password, token);
        if (!self)
            co_return;
        // Dropped only after the server has accepted the registration. After a refusal, such as a
        // taken user name, the token stays and the user can try again.
        _inviteToken.reset();
        Q_EMIT changed();
        const QString host = _deps.defaultHost;
        co_await onLogin(jid, password, host);
    } catch (const InviteRegisterException &e) {
        error = _inviteErrorText(e.error());
    } catch (const InviteNetworkError &e) {
        error = _inviteUnreachableText(QString::fromUtf8(e.what()));
    } catch (const InviteTimeoutError &) {
        error = _inviteUnreachableText(QString());
    } catch (const std::exception &) {
        error = _inviteErrorText(QString());
    }
    if (error && self) {
        _connecting = false;
        _loginError = *error;
        Q_EMIT changed();
    }
}

// A text without a token shows an error but leaves an earlier token in place, so a bad paste does
// not lose a good invite.
void OstrelApp::onPasteInvite(const QString &text)
{
    if (const auto token = inviteTokenFromText(text, true)) {
        _inviteToken = *token;
        _loginError.reset();
    } else {
        _loginError = AppLocalizationScope::instance().texts().text("login.inviteLinkInvalid");
    }
    Q_EMIT changed();
}

void OstrelApp::cancelInvite()
{
    _inviteToken.reset();
    _loginError.reset();
    Q_EMIT changed();
}

void OstrelApp::_applyInviteLink(const QString &link)
{
    // Unlike a pasted text, a link that does not parse is ignored without an error. So is one that
    // repeats the waiting token or arrives while an account exists.
    const auto token = inviteTokenFromText(link, false);
    if (!token || token == _inviteToken || _account.xmpp)
        return;
    _inviteToken = *token;
    _loginError.reset();
    Q_EMIT changed();
}

void OstrelApp::retryConnect()
{
    // Without a service there is nothing to reconnect; only the error is cleared. Otherwise the
    // existing service tries again and the account is not rebuilt.
    if (!_account.xmpp) {
        _connectError.reset();
        Q_EMIT changed();
        return;
    }
    _connecting = true;
    _connectError.reset();
    Q_EMIT changed();
    _account.xmpp->retryConnect();
}

// --- building the account

QCoro::Task<> OstrelApp::_connectAs(StoredCredentials credentials, bool optimistic)
{
    QPointer self(this);
    // The previous account must be completely gone before the new one is built, since both may use
    // the same database file. The credentials are this coroutine's own copy, so the members reset
    // by the teardown do not affect them.
    co_await teardownConnection();
    if (!self)
        co_return;

    const QString dataDir = _config.dataDir;
    std::unique_ptr<ChatDatabase> db;
    try {
        const QString name = ChatDatabase::dbNameForJid(credentials.jid);
        db = co_await ChatDatabase::open(dataDir, name);
    } catch (const std::exception &e) {
        // The login screen stays usable and says why.
        qWarning().noquote() << kMainTag << "message store open failed:" << e.what();
        if (self) {
            const AppLocalizations &texts = AppLocalizationScope::instance().texts();
            _connecting = false;
            // The kind of fault picks the text. Only a damaged store keeps the credentials for
            // rebuildDamagedStore; a full disk or an unknown fault leaves the user on the login
            // page with a message.
            switch (storeFaultOf(std::current_exception())) {
            case StoreFault::damaged:
                // Asked once per sign-in; the account stays usable once the user agrees.
                _damagedStore = credentials;
                _rebuildDeclined = false;
                _loginError = texts.text("store.damagedSignIn");
                break;
            case StoreFault::diskFull:
                _loginError = texts.text("store.openDiskFull");
                break;
            case StoreFault::none:
                _loginError = QString::fromLatin1(kStoreOpenFailedText) + QString::fromUtf8(e.what());
                break;
            }
            // An automatic sign-in can fail here as well, and without this the screen would stay
            // busy.
            _booting = false;
            Q_EMIT changed();
        }
        co_return;
    }
    if (!self) {
        // No member holds the database yet, so it is closed here before the local pointer deletes
        // it.
        co_await db->close();
        co_return;
    }

    const QString bare = bareJid(credentials.jid);
    // Keys in the secure store can outlast the database. A database made just now, or one without
    // a device identity for this address, does not match them, so they are cleared. If the
    // identity cannot be read the flag stays false and the keys are kept, as a failed read does
    // not prove them stale.
    bool forgetKeys = db->createdNow();
    if (!forgetKeys) {
        try {
            forgetKeys = !(co_await db->getDeviceIdentity(bare)).has_value();
        } catch (const std::exception &e) {
            qWarning().noquote() << kMainTag << "device identity read failed:" << e.what();
        }
    }
    if (forgetKeys) {
        try {
            const E2eKeystore keystore(_deps.secureStore, _config.instanceProfile);
            co_await keystore.clearLinkedCache(bare);
        } catch (const std::exception &e) {
            qWarning().noquote() << "[e2e] clearing left-over keys failed:" << e.what();
        }
    }
    if (!self) {
        co_await db->close();
        co_return;
    }

    // The plain pointer stays valid when the owning pointer is moved below, as the database object
    // itself does not move.
    LinkPreviewService::instance().attachDatabase(db.get());
    OstrelAccount account;
    account.db = std::move(db);
    // A copy, so that the dependencies keep their own options for the next sign-in.
    XmppServiceOptions options = _deps.xmppOptions;
    options.instanceProfile = _config.instanceProfile;
    account.xmpp = std::make_unique<XmppService>(account.db.get(), _deps.secureStore, credentials.host, dataDir,
                                                 credentials.jid, credentials.password, std::move(options));
    {
        // The media views show a just-sent file from its bytes and keep it armed.
        XmppServiceHooks hooks = account.xmpp->hooks();
        // The service's present hooks are read, three are replaced and the set is written back, so
        // hooks set elsewhere are kept.
        hooks.seedImageCache = &OstrelImageCache::seed;
        hooks.aliasVideoThumbnail = [](const QString &source, const QString &address) {
            spawn(VideoThumbnailService::alias(source, address), QStringLiteral("[media]"));
        };
        hooks.markImageShown = &VomoArmedImageCache::add;
        account.xmpp->setHooks(std::move(hooks));
    }
    if (_deps.createChatBloc) {
        ChatBlocHost host;
        QPointer<DesktopIntegration> desktop = _config.desktop;
        QPointer<NotificationStyleController> style = _notificationStyle;
        // Without a desktop integration the answer is none rather than false, so the bloc can tell
        // "not known" from "not focused".
        host.isWindowFocused = [desktop]() -> QCoro::Task<std::optional<bool>> {
            if (!desktop)
                co_return std::nullopt;
            co_return desktop->isWindowFocused();
        };
        host.isWindowVisible = [desktop]() -> QCoro::Task<std::optional<bool>> {
            if (!desktop)
                co_return std::nullopt;
            co_return desktop->isWindowVisible();
        };
        // These three have different fallbacks once the style controller is gone: no in-app
        // notifications and none in focus, but previews stay on.
        host.wantsInAppNotifications = [style] { return style && style->wantsInApp(); };
        host.showInFocus = [style] { return style && style->showInFocus(); };
        host.showPreview = [style] { return !style || style->showPreview(); };
        host.showInAppNotification = [](const QString &text, const QString &id, const QString &chat,
                                        const QString &title) { InAppNotifications::instance().show(text, id, chat, title); };
        host.clearInAppNotifications = [](const QString &chat) { InAppNotifications::instance().clearChat(chat); };
        host.ownPresenceKey = instanceItemKey(kOwnPresenceKey, _config.instanceProfile);
        // The bloc receives references to the database and the service. They survive the later
        // move of the account into _account, because that moves the owning pointers and not the
        // objects.
        account.bloc = _deps.createChatBloc(*account.db, *account.xmpp, std::move(host));
    }
    // Done before service->connect() below, so the layer is in place when the first messages
    // arrive.
    if (_deps.attachEncryption)
        co_await _deps.attachEncryption(account);
    if (!self)
        co_return;

    // Taken before the account is moved into _account, after which the local account no longer
    // owns the service.
    XmppService *service = account.xmpp.get();
    _watchStore(account.db.get());
    _accountCredentials = credentials;
    _wirePush(service);
    // The service is passed explicitly because the task starts running inside this call, when
    // _account.xmpp is still empty.
    spawn(_applyPendingRemoteReads(service), QString::fromLatin1(kPushTag));
    _pendingCredentials = credentials;
    _account = std::move(account);
    // Queued, so an event is handled after the service has returned from its signal. The handler
    // can start a teardown that deletes the service, which must not happen while the service is
    // still emitting.
    _stateSub = connect(service, &XmppService::state, this, &OstrelApp::_onConnectionState, Qt::QueuedConnection);
    _syncUnreadBadge();
    if (ChatBloc *bloc = _chatBloc()) {
        _chatStateSub = connect(bloc, &ChatBloc::stateChanged, this,
                                [this](const ChatStatePtr &state) {
                                    // Most states leave the total as it is: the host hears only of a change.
                                    if (unreadBadgeCount(state.get()) != _badge)
                                        _syncUnreadBadge(state.get());
                                });
    }

    _connecting = true;
    // Until the first connected event a disconnect counts as "server unreachable"; after it, a
    // drop shows no such error.
    _everConnected = false;
    _showShell = optimistic;
    _authFailed = false;
    _loginError.reset();
    _connectError.reset();
    _booting = false;
    Q_EMIT changed();

    // Comes after the wiring and the flags. Were it earlier, the resets above could overwrite what
    // an event had already set.
    service->connect();
    // Tidies the session list without holding up the connection. The store is a plain pointer
    // guarded by the service: teardown deletes the service before the store, so while the owner
    // lives the store does too.
    spawn(
        [](ChatDatabase *store, QPointer<XmppService> owner, QString own) -> QCoro::Task<> {
            if (!owner)
                co_return;
            co_await store->cleanupSessions(own);
            if (owner)
                co_await store->dedupeSessions();
        }(_account.db.get(), service, bare),
        QStringLiteral("[store]"));
}

void OstrelApp::_watchStore(ChatDatabase *db)
{
    QPointer<ChatDatabase> store(db);
    connect(db, &ChatDatabase::storageFullChanged, this, [this, store](bool full) {
        // A signal can come from a store that has been replaced or is being closed. Only the
        // current account's store may change the notice or offer a rebuild.
        if (!store || store.data() != _account.db.get())
            return;
        if (full)
            _storeNotice = AppLocalizationScope::instance().texts().text("store.diskFull");
        else
            _storeNotice.reset();
        Q_EMIT changed();
    });
    connect(db, &ChatDatabase::damaged, this, [this, store] {
        if (!store || store.data() != _account.db.get() || !_accountCredentials)
            return;
        qWarning().noquote() << kMainTag << "the message store is damaged; offering a rebuild from the server";
        _damagedStore = _accountCredentials;
        // New damage opens the offer again, even if the user declined an earlier one.
        _rebuildDeclined = false;
        Q_EMIT changed();
    });
}

QCoro::Task<> OstrelApp::rebuildDamagedStore()
{
    if (!_damagedStore)
        co_return;
    QPointer self(this);
    // Takes the offer away at once, so a second call returns at the check above instead of
    // starting another rebuild. It is used up even if setting the file aside fails.
    const StoredCredentials credentials = *std::exchange(_damagedStore, std::nullopt);
    _rebuildDeclined = false;
    _connecting = true;
    _loginError.reset();
    Q_EMIT changed();
    // The store must be closed before its file can be set aside.
    co_await teardownConnection();
    if (!self)
        co_return;
    try {
        (void)ChatDatabase::setAsideDamaged(_config.dataDir, ChatDatabase::dbNameForJid(credentials.jid));
    } catch (const std::exception &e) {
        qWarning().noquote() << kMainTag << "setting the damaged store aside failed:" << e.what();
        _connecting = false;
        _showShell = false;
        _loginError = QString::fromLatin1(kStoreOpenFailedText) + QString::fromUtf8(e.what());
        Q_EMIT changed();
        co_return;
    }
    // Passing true shows the shell as soon as the account is built, without waiting for the
    // server.
    co_await _connectAs(credentials, true);
}

// Only the flag changes. The credentials stay, so rebuildDamagedStore can still be called after a
// refusal.
void OstrelApp::declineStoreRebuild()
{
    if (!_damagedStore || _rebuildDeclined)
        return;
    _rebuildDeclined = true;
    Q_EMIT changed();
}

void OstrelApp::_wirePush(XmppService *service)
{
    // Taps and replies go through this object, because they need whichever bloc is current when
    // they arrive. The other listeners are tied to this one service and do nothing once it is
    // deleted.
    QPointer<XmppService> target(service);
    QPointer self(this);
    OstrelPush::listenTaps([self](const QString &payload) {
        if (self)
            self->routeNotificationTap(payload);
    });
    OstrelPush::listenReplies([self](const QString &chatKey, const QString &text) {
        ChatBloc *bloc = self ? self->_chatBloc() : nullptr;
        if (bloc && !bloc->isClosed())
            bloc->dispatch(SendMessage{text, chatKey});
        else
            qWarning().noquote() << kPushTag << "quick reply not sent: signed out";
    });
    OstrelPush::listenSystemResume([target]() {
        if (target)
            target->onSystemResume();
    });
    OstrelPush::_ensureHandler();
    OstrelPush::listenUnlocked([target]() -> QCoro::Task<> {
        if (target)
            co_await target->ingestPushInbox();
    });
    OstrelPush::_ensureHandler();
    OstrelPush::listenNetworkChanged([target](bool satisfied, const QString &interfaceName) {
        if (target)
            target->onNetworkChanged(satisfied, interfaceName);
    });
    OstrelPush::_ensureHandler();
    OstrelPush::listenBackgroundSync([target]() -> QCoro::Task<> {
        if (target)
            co_await target->backgroundSync();
    });
    OstrelPush::_ensureHandler();
    OstrelPush::listenOutboxFlush([target](std::chrono::milliseconds budget) -> QCoro::Task<> {
        if (target)
            co_await target->flushPendingOutbound(budget);
    });
    OstrelPush::_ensureHandler();
    OstrelPush::listenReadSync([target](const QString &chatKey, qint64) {
        if (target)
            spawn(target->applyRemoteRead(chatKey), QString::fromLatin1(kPushTag));
    });
}

// --- connection states

void OstrelApp::_onConnectionState(const XmppEvent &event)
{
    switch (typeOf(event)) {
    case XmppEventType::connected:
        // Saved only once the server has accepted them, so a mistyped password is not stored. They
        // are reset below, so a later reconnect in the same session does not save again.
        if (_pendingCredentials) {
            spawn(
                [](CredentialStore *store, StoredCredentials credentials, QPointer<OstrelApp> self) -> QCoro::Task<> {
                    try {
                        co_await store->save(credentials);
                    } catch (const std::exception &e) {
                        // A failed save does not end the session; the account works on, but the
                        // next start may find nothing to sign in with.
                        durableDiag(QStringLiteral("[main] credential save failed: %1").arg(QString::fromUtf8(e.what())));
                    }
                    Q_UNUSED(self);
                }(_credentialStore.get(), *_pendingCredentials, this),
                QString::fromLatin1(kMainTag));
        }
        _pendingCredentials.reset();
        spawn(_registerPush(_account.xmpp.get()), QString::fromLatin1(kPushTag));
        if (_account.xmpp)
            spawn(_account.xmpp->syncNseSnapshot(), QString::fromLatin1(kPushTag));
        _everConnected = true;
        _connecting = false;
        _showShell = true;
        _authFailed = false;
        _loginError.reset();
        _connectError.reset();
        Q_EMIT changed();
        break;
    case XmppEventType::disconnected:
        // _handleAuthFailure will show its own text. Handling this disconnect as well would report
        // a wrong password as an unreachable server.
        if (_authFailed)
            break;
        _connecting = false;
        if (!_everConnected)
            _connectError = QString::fromLatin1(kUnreachableServerText);
        Q_EMIT changed();
        break;
    case XmppEventType::reconnecting:
        _connecting = true;
        _connectError.reset();
        Q_EMIT changed();
        break;
    case XmppEventType::authFailed:
        // Set here and not in the coroutine's later steps, so a disconnected event queued right
        // behind this one is already ignored.
        _authFailed = true;
        spawn(_handleAuthFailure(), QString::fromLatin1(kMainTag));
        break;
    case XmppEventType::keyBackupRequired:
        // The code is shown once and never logged.
        spawn(_onKeyBackupRequired(std::get<KeyBackupRequiredEvent>(event).body), QString::fromLatin1(kMainTag));
        break;
    case XmppEventType::e2eNeedsLink:
        spawn(_onE2eNeedsLink(), QStringLiteral("[e2e]"));
        break;
    case XmppEventType::ownKeyReplaced:
        spawn(_onOwnKeyReplaced(), QString::fromLatin1(kMainTag));
        break;
    case XmppEventType::e2eLinked:
        // The link may already have been completed through the recovery phrase, and then nothing
        // on the screen changes.
        if (_needsLink) {
            _needsLink = false;
            Q_EMIT changed();
        }
        break;
    default:
        break;
    }
}

QCoro::Task<> OstrelApp::_handleAuthFailure()
{
    QPointer self(this);
    durableDiag(QStringLiteral("[main] SASL auth failed — clearing stored credentials, returning to login"));
    // Only this profile's item: the credentials of the other profiles stay.
    try {
        co_await _credentialStore->clear();
    } catch (const std::exception &e) {
        qWarning().noquote() << "[main] credential clear failed:" << e.what();
    }
    if (!self)
        co_return;
    co_await teardownConnection();
    if (!self)
        co_return;
    // _authFailed stays set until the next sign-in or sign-out. It keeps _retryAutologinIfNeeded
    // from using the refused credentials again, which matters if clearing them failed.
    _connecting = false;
    _everConnected = false;
    _showShell = false;
    _loginError = QString::fromLatin1(kIncorrectCredentialsText);
    _connectError.reset();
    Q_EMIT changed();
}

QCoro::Task<> OstrelApp::_registerPush(QPointer<XmppService> service)
{
    // The service is checked again after each wait, since the user may sign out while the host is
    // fetching the token. Without a token there is nothing to register.
    if (!service)
        co_return;
    try {
        OstrelPush::loadClientVersion();
        const auto token = co_await OstrelPush::ensureToken();
        if (!token || token->isEmpty() || !service)
            co_return;
        const bool sandbox = co_await OstrelPush::apnsUsesSandbox();
        if (service)
            service->registerPushToken(*token, sandbox);
    } catch (const std::exception &e) {
        qDebug().noquote() << kPushTag << "registration skipped:" << e.what();
    }
}

// Makes the call session on first use. It returns null while signed out, so callers must check;
// teardown disposes of it before the service it refers to.
CallSession *OstrelApp::ensureCallSession()
{
    if (!_callSession && _account.xmpp) {
        XmppService &service = *_account.xmpp;
        _callSession = std::make_unique<CallSession>(TurnCredentialsService::forXmpp(service), _call, &service);
    }
    return _callSession.get();
}

QCoro::Task<> OstrelApp::_applyPendingRemoteReads(QPointer<XmppService> target)
{
    if (!target)
        target = _account.xmpp.get();
    if (!target)
        co_return;
    // The host's answer, or an empty list after 2 s.
    auto wake = std::make_shared<QTimer>();
    wake->setSingleShot(true);
    auto answer = std::make_shared<std::optional<QStringList>>();
    spawn(
        [](std::shared_ptr<QTimer> timer, std::shared_ptr<std::optional<QStringList>> out) -> QCoro::Task<> {
            QStringList chats;
            try {
                chats = co_await OstrelPush::takePendingRemoteReads();
            } catch (const std::exception &) {
            }
            *out = chats;
            // Ends the wait below early by restarting the timer at zero. A failed host call comes
            // here too, with an empty list, so it does not cost the full wait.
            timer->start(0);
        }(wake, answer),
        QString::fromLatin1(kPushTag));
    // The task above starts at once and may have answered without suspending; then there is no
    // need to wait. Timer and answer are shared, so a reply after the time limit still writes to
    // living objects.
    if (!*answer) {
        wake->start(kRemoteReadsWait);
        co_await *wake;
    }
    if (!*answer)
        co_return;
    const QStringList chats = **answer;
    try {
        for (const QString &chat : chats) {
            // Applying a read suspends, and the account can go between two chats.
            if (!target)
                co_return;
            co_await target->applyRemoteRead(chat);
        }
    } catch (const std::exception &) {
    }
}

// Null while signed out, and also when the stored object is not a ChatBloc, so callers must check.
ChatBloc *OstrelApp::_chatBloc() const
{
    return qobject_cast<ChatBloc *>(_account.bloc.get());
}

void OstrelApp::routeNotificationTap(const QString &payload)
{
    // Two fixed payloads open their own pages and are tested before the rest, which are taken as
    // chat keys. The window is brought up in each case, even when no account can take the chat.
    if (payload == QLatin1String(kInviteRequestsKey))
        openInviteRequestsSignal().raise();
    else if (payload == QLatin1String(kArchiveAlertKey))
        openArchiveAlertSignal().raise();
    else if (ChatBloc *bloc = _chatBloc(); bloc && !bloc->isClosed())
        bloc->dispatch(SelectChat{payload});
    if (_config.desktop)
        _config.desktop->showWindow();
}

QCoro::Task<> OstrelApp::_onKeyBackupRequired(QString code)
{
    if (code.isEmpty())
        co_return;
    QPointer self(this);
    // The event can come before the signed-in screen exists. Twenty tries, 100 ms apart, give it
    // about 2 seconds.
    constexpr int kTries = 20;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        QWidget *context = signedInContext ? signedInContext() : nullptr;
        if (context) {
            // Only "I saved it" closes it; the code leaves memory with the dialog.
            QPointer<RecoveryPhraseBackupDialog> dialog = new RecoveryPhraseBackupDialog(code, context->window());
            // The dialog has its own copy by now. Without this the suspended coroutine would hold
            // the code for as long as the dialog is open.
            code.clear();
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setWindowModality(Qt::WindowModal);
            dialog->open();
            co_await dialogClosed(dialog.data());
            co_return;
        }
        if (!self)
            co_return;
        co_await sleepFor(std::chrono::milliseconds(100));
        if (!self)
            co_return;
    }
    qWarning().noquote() << kMainTag << "key backup code not shown: no signed-in screen";
}

QCoro::Task<> OstrelApp::_onOwnKeyReplaced()
{
    QPointer self(this);
    // Counts each event, including those that arrive while the dialog is open and so open no
    // second one.
    ++_ownKeyWarnings;
    if (_ownKeyDialogOpen)
        co_return;
    constexpr int kTries = 20;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        QWidget *context = signedInContext ? signedInContext() : nullptr;
        if (context) {
            QPointer<OwnKeyReplacedDialog> dialog = new OwnKeyReplacedDialog(context->window());
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setWindowModality(Qt::WindowModal);
            _ownKeyDialogOpen = true;
            dialog->open();
            co_await dialogClosed(dialog.data());
            if (self)
                _ownKeyDialogOpen = false;
            co_return;
        }
        co_await sleepFor(std::chrono::milliseconds(100));
        if (!self)
            co_return;
    }
    qWarning().noquote() << kMainTag << "own key warning not shown: no signed-in screen";
}

QCoro::Task<> OstrelApp::_onE2eNeedsLink()
{
    if (!_account.xmpp || _needsLink)
        co_return;
    QPointer self(this);
    QPointer<XmppService> service = _account.xmpp.get();
    // The link page appears at once and the QR text follows when the offer is ready. The flag also
    // makes a repeated event return at the check above.
    _needsLink = true;
    Q_EMIT changed();
    if (!_deps.deviceLink.startDeviceLink) {
        qWarning().noquote() << "[e2e] device linking is not available: no offer";
        co_return;
    }
    std::optional<QString> payload;
    try {
        payload = co_await _deps.deviceLink.startDeviceLink(*service);
    } catch (const std::exception &e) {
        qWarning().noquote() << "[e2e] linking offer failed:" << e.what();
    }
    // The account may have been replaced during the wait, and an offer from the earlier service
    // must not be shown for the new one.
    if (!self || !payload || service != _account.xmpp.get())
        co_return;
    _linkQrPayload = *payload;
    Q_EMIT changed();
}

QCoro::Task<> OstrelApp::_scanInsteadOfLink(QWidget *context)
{
    if (!_account.xmpp || !context)
        co_return;
    QPointer self(this);
    QPointer<QWidget> where = context;
    QPointer<XmppService> service = _account.xmpp.get();

    auto *dialog = new QDialog(context->window());
    dialog->setObjectName(QStringLiteral("deviceLinkScannerDialog"));
    dialog->setAttribute(Qt::WA_TranslucentBackground);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(dialog);
    auto *scanner = new VomoDeviceLinkScanner(dialog, _deps.scannerUsesCamera);
    layout->addWidget(scanner);
    // Shared, because the callback writes it and this coroutine reads it after the dialog and its
    // scanner may have been deleted. It stays empty on cancel, which ends the method below.
    auto code = std::make_shared<QString>();
    QPointer<QDialog> guard = dialog;
    scanner->onCode = [guard, code](const QString &text) {
        *code = text;
        if (guard)
            guard->accept();
    };
    scanner->onCancel = [guard] {
        if (guard)
            guard->reject();
    };
    dialog->open();
    co_await dialogClosed(dialog);
    if (!self || !where || !service || code->isEmpty())
        co_return;

    auto *progress = new VomoDeviceLinkProgressDialog(where->window());
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setWindowModality(Qt::WindowModal);
    progress->open();
    // The other device may answer long after the request, when the user has closed this dialog;
    // reports then go nowhere.
    QPointer<VomoDeviceLinkProgressDialog> shown = progress;
    auto report = [shown](const DeviceLinkProgress &value) {
        if (shown)
            shown->setProgress(value);
    };
    if (!_deps.deviceLink.requestDeviceLink) {
        report(DeviceLinkProgress{DeviceLinkProgress::Phase::failed});
        co_return;
    }
    // A scanned text that is not an offer throws inside the request and ends up here as a failed
    // phase in the dialog.
    try {
        co_await _deps.deviceLink.requestDeviceLink(*service, *code, report);
    } catch (const std::exception &e) {
        qWarning().noquote() << "[e2e] device link request failed:" << e.what();
        report(DeviceLinkProgress{DeviceLinkProgress::Phase::failed});
    }
}

QCoro::Task<> OstrelApp::_restoreFromPhrase(QWidget *context)
{
    if (!_account.xmpp || !context)
        co_return;
    QPointer self(this);
    QPointer<XmppService> service = _account.xmpp.get();
    // The function is copied into the dialog's callback, which therefore needs the service but not
    // this object.
    auto submit = _deps.deviceLink.submitRecoveryPhrase;
    auto *dialog = new RecoveryPhraseRestoreDialog(
        [service, submit](QString code) -> QCoro::Task<bool> {
            if (!service || !submit)
                co_return false;
            co_return co_await submit(*service, std::move(code));
        },
        context->window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    const std::optional<int> result = co_await dialogClosed(dialog);
    // An e2eLinked event may have cleared the flag while the dialog was open; then changed() is
    // not sent a second time.
    if (result == QDialog::Accepted && self && _needsLink) {
        _needsLink = false;
        Q_EMIT changed();
    }
}

// Sums in 64 bits and limits the result to the int range. A negative count is taken as 0, so
// sessions with 3, -1 and 4 give 7; a null state gives 0.
int OstrelApp::unreadBadgeCount(const ChatState *state)
{
    qint64 total = 0;
    if (state) {
        for (const SessionRef &session : state->sessions)
            total += std::max<qint64>(0, session->unreadCount);
    }
    return int(std::min<qint64>(total, std::numeric_limits<int>::max()));
}

void OstrelApp::_syncUnreadBadge(const ChatState *state)
{
    ChatBloc *bloc = _chatBloc();
    if (!state && bloc)
        state = bloc->state().get();
    const int count = unreadBadgeCount(state);
    // Remembered so that the state listener in _connectAs can skip states that leave the total
    // unchanged.
    _badge = count;
    if (_config.desktop)
        _config.desktop->setUnreadCount(count);
    startQuietly(OstrelPush::setBadge(count), QStringLiteral("setBadge"));
}

// --- lifecycle, teardown, sign-out

void OstrelApp::onLifecycle(Lifecycle state)
{
    // Only resumed counts as active for the push host; the four other states report the app as not
    // active.
    startQuietly(OstrelPush::setAppActive(state == Lifecycle::resumed), QStringLiteral("setAppActive"));
    switch (state) {
    // Chats may have been read on another device while the app was away, so the badge and the
    // waiting reads are brought up to date.
    case Lifecycle::resumed:
        _syncUnreadBadge();
        if (_account.xmpp)
            spawn(_applyPendingRemoteReads(), QString::fromLatin1(kPushTag));
        _retryAutologinIfNeeded();
        break;
    case Lifecycle::paused:
    case Lifecycle::inactive:
        // The app may stop getting time after this, so waiting messages are sent now.
        if (_account.xmpp) {
            spawn(_account.xmpp->flushPendingOutbound(), QStringLiteral("[outbox]"));
            if (state == Lifecycle::paused)
                spawn(_account.xmpp->syncNseSnapshot(), QString::fromLatin1(kPushTag));
        }
        break;
    case Lifecycle::hidden:
        break;
    case Lifecycle::detached:
        spawn(teardownConnection(), QString::fromLatin1(kMainTag));
        break;
    }
}

QCoro::Task<> OstrelApp::teardownConnection()
{
    // Callers that come during a teardown join the run in progress. The local pointer keeps that
    // run readable after _teardownRun has been reset.
    std::shared_ptr<TeardownRun> run = _teardownRun;
    if (!run) {
        run = std::make_shared<TeardownRun>();
        run->future = run->promise.future();
        run->promise.start();
        // Stored before the task is spawned, because the task starts at once and a slot of
        // accountEnding may call this method again; that call must find the run, not begin a
        // second one.
        _teardownRun = run;
        spawn(
            [](QPointer<OstrelApp> self, std::shared_ptr<TeardownRun> mine) -> QCoro::Task<> {
                try {
                    if (self)
                        co_await self->_runTeardown();
                } catch (...) {
                    mine->error = std::current_exception();
                }
                // Cleared before the promise finishes, so a caller woken by it can tear down a
                // newer account with a fresh run.
                if (self && self->_teardownRun == mine)
                    self->_teardownRun.reset();
                mine->promise.finish();
            }(this, run),
            QString::fromLatin1(kMainTag));
    }
    if (!run->future.isFinished())
        co_await run->future;
    if (run->error)
        std::rethrow_exception(run->error);
}

QCoro::Task<> OstrelApp::_runTeardown()
{
    QPointer self(this);
    ++_teardownRuns;
    if (_account.bloc || _account.xmpp)
        Q_EMIT accountEnding();
    // A slot of accountEnding may have deleted this object.
    if (!self)
        co_return;
    // Moved out of the member first, so _callSession is already empty while the session is
    // disposed of. It goes before the service, which it uses.
    if (auto session = std::move(_callSession))
        session->dispose();
    // The disconnect below is intended. Were its event to reach _onConnectionState, the user would
    // see a connection error.
    QObject::disconnect(_stateSub);
    QObject::disconnect(_chatStateSub);
    // Closed while the service and the store still exist, since the bloc refers to both.
    if (ChatBloc *bloc = _chatBloc(); bloc && !bloc->isClosed()) {
        co_await bloc->close();
        if (!self)
            co_return;
    }
    _account.bloc.reset();
    if (_account.xmpp) {
        co_await _account.xmpp->disconnect();
        if (!self)
            co_return;
        // Deleting the service cancels its connection, liveness and encryption timers.
        _account.xmpp.reset();
    }
    if (_account.e2eWorker) {
        co_await _account.e2eWorker->dispose();
        if (!self)
            co_return;
        _account.e2eWorker.reset();
    }
    if (_account.db) {
        LinkPreviewService::instance().attachDatabase(nullptr);
        _storeNotice.reset();
        _accountCredentials.reset();
        // Taken out of the account before the wait, so a late signal from the closing store fails
        // the comparison in _watchStore and is ignored.
        auto db = std::move(_account.db);
        co_await db->close();
        if (!self)
            co_return;
    }
    _syncUnreadBadge();
}

void OstrelApp::_resetLinkAndAuth()
{
    _needsLink = false;
    _linkQrPayload.reset();
    _authFailed = false;
    _pendingCredentials.reset();
}

QCoro::Task<> OstrelApp::onSignOut()
{
    QPointer self(this);
    try {
        // Comes first, so that a sign-out interrupted later does not lead to an automatic sign-in
        // at the next start.
        co_await _credentialStore->clear();
    } catch (const std::exception &e) {
        qWarning().noquote() << kMainTag << "credential clear failed:" << e.what();
    }
    if (self && _account.xmpp) {
        try {
            // Needs the service, so it has to come before the teardown. A failure is only logged,
            // and the user is signed out all the same.
            co_await _account.xmpp->unregisterPushToken();
        } catch (const std::exception &e) {
            qDebug().noquote() << kPushTag << "unregister failed:" << e.what();
        }
    }
    co_await _clearHostState();
    if (!self)
        co_return;
    co_await teardownConnection();
    if (self) {
        _showSignedOut();
        Q_EMIT signedOut(false);
    }
}

QCoro::Task<> OstrelApp::_clearHostState()
{
    for (const char *step : {"clearNseKeys", "clearChat", "setBadge"}) {
        const QString name = QString::fromLatin1(step);
        // Only the chosen branch is evaluated, so each pass makes one host call. Each is awaited
        // through quietly, so a failed step does not keep the next from running.
        QCoro::Task<> call = name == QLatin1String("clearNseKeys") ? OstrelPush::clearNseKeys()
                             : name == QLatin1String("clearChat")  ? OstrelPush::clearChat(QString())
                                                                   : OstrelPush::setBadge(0);
        co_await quietly(std::move(call), name);
    }
}

// The common end of a sign-out and a wipe. It resets the flags after the teardown, so screen()
// gives the login page without an old error.
void OstrelApp::_showSignedOut()
{
    _connecting = false;
    _everConnected = false;
    _showShell = false;
    _loginError.reset();
    _connectError.reset();
    _resetLinkAndAuth();
    Q_EMIT changed();
}

QCoro::Task<QString> OstrelApp::onWipeAll()
{
    QPointer self(this);
    // Here the teardown comes first, unlike in onSignOut: the store must be closed before its
    // files are wiped.
    co_await teardownConnection();
    if (!self)
        co_return QString();
    try {
        co_await _credentialStore->clear();
    } catch (const std::exception &e) {
        qWarning().noquote() << "[wipe] credential clear failed:" << e.what();
    }
    co_await _clearHostState();
    // A copy, completed with the app's own secure store only if the configured environment names
    // none.
    WipeEnvironment environment = _deps.wipe;
    if (!environment.secureStore)
        environment.secureStore = _deps.secureStore;
    const QString summary = co_await WipeService::wipeEverything(std::move(environment));
    qDebug().noquote() << "[wipe] wiped:" << summary;
    if (self) {
        _showSignedOut();
        Q_EMIT signedOut(true);
    }
    co_return summary;
}

} // namespace ostrel
