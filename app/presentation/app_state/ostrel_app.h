// The application state: the only owner of the signed-in account. Signs in (from the stored credentials, with a
// typed address and password, or by registering with an invite), builds the account's store and messaging
// service and wires them to the host's push bridge, follows the connection states and the app lifecycle, and
// tears the account down one run at a time. The root view shows what its flags say.
#pragma once

#include "data/network/invites/invite_link.h"
#include "data/network/credentials/stored_credentials.h"
#include "data/network/xmpp_event.h"
#include "data/network/xmpp_service_options.h"
#include "presentation/app_state/wipe_service.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/entry/vomo_device_link_progress.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class CallCubit;
class CallSession;
class ChatDatabase;
class CredentialStore;
class DesktopIntegration;
class E2eWorker;
class LanguageController;
class NotificationStyleController;
class SecureStore;
class XmppService;
struct TeardownRun;

inline constexpr auto kIncorrectCredentialsText = "Incorrect username or password.";
inline constexpr auto kUnreachableServerText = "Couldn't reach the server";
inline constexpr auto kStoreOpenFailedText = "Could not open the message store: ";

// What start-up hands the state (the root view's configuration).
struct OstrelAppConfig {
    QString dataDir;
    QString instanceProfile;
    DesktopIntegration *desktop = nullptr;
    std::optional<QString> inviteArg;
    QString themePref = QStringLiteral("light");
};

// The account objects the state builds on sign-in and drops on teardown.
struct OstrelAccount {
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<XmppService> xmpp;
    // The chat state manager (a ChatBloc unless a test gives its own); teardown closes it before the service.
    std::unique_ptr<QObject> bloc;
    // The account's crypto worker, when one is attached; teardown disposes it after the service.
    std::unique_ptr<E2eWorker> e2eWorker;
};

// Device linking and the restore from the recovery code, as the encryption layer offers them for a service.
struct DeviceLinkOps {
    // This device's linking offer as QR text; none when no offer could be made.
    std::function<QCoro::Task<std::optional<QString>>(XmppService &)> startDeviceLink;
    // Asks the device whose offer was scanned for the account's keys, reporting the link's progress.
    // Text that is not an offer throws.
    std::function<QCoro::Task<>(XmppService &, QString qrText, std::function<void(const DeviceLinkProgress &)>)>
        requestDeviceLink;
    // True when the code opened the account's secret storage and this device is now provisioned.
    std::function<QCoro::Task<bool>(XmppService &, QString code)> submitRecoveryPhrase;
    // Sends this device's account keys to the device whose offer was scanned, reporting the link's progress.
    std::function<QCoro::Task<>(XmppService &, QString qrText, std::function<void(const DeviceLinkProgress &)>)>
        completeDeviceLink;
    // True when the text is a linking offer.
    std::function<bool(const QString &)> isLinkOffer;
    // Follows the service's link progress; returns what stops following it.
    std::function<std::function<void()>(XmppService &, std::function<void(const DeviceLinkProgress &)>)>
        watchLinkProgress;
    // Restores the server's history backup opened with the recovery code.
    struct HistoryRestore {
        enum class Failure { none, wrongCode, noBackup, stale, unavailable };
        Failure failure = Failure::none;
        qint64 rows = 0;
    };
    std::function<QCoro::Task<HistoryRestore>(XmppService &, QString code)> restoreHistory;
};

// What the state reaches outside itself; tests give a loopback server, a private keychain and short waits.
struct OstrelAppDeps {
    std::shared_ptr<SecureStore> secureStore;
    XmppServiceOptions xmppOptions;
    // How long automatic sign-in waits for a secure store that could not be read to come up.
    std::chrono::milliseconds keychainReadyWait{5000};
    // Seam of the chat state manager (ChatBloc): created on the new account's store and service with the
    // questions it may ask the application.
    std::function<std::unique_ptr<QObject>(ChatDatabase &, XmppService &, ChatBlocHost)> createChatBloc;
    DeviceLinkOps deviceLink;
    // The scanner opens the camera; tests and machines without one take the pasted text.
    bool scannerUsesCamera = true;
    // Sets up encryption for a new service (attaches its operations, gives the worker to the account).
    std::function<QCoro::Task<>(OstrelAccount &)> attachEncryption;
    // The service's default host: a registered account signs in there.
    QString defaultHost = QString::fromLatin1(kDefaultServiceDomain);
    // Where the wipe deletes; its secure store is `secureStore` when none is set.
    WipeEnvironment wipe;

    // The product's: the desktop keychain, the product's server settings.
    [[nodiscard]] static OstrelAppDeps standard();
};

class OstrelApp : public QObject {
    Q_OBJECT
public:
    enum class Lifecycle { resumed, inactive, hidden, paused, detached };

    OstrelApp(OstrelAppConfig config, OstrelAppDeps deps, QObject *parent = nullptr);
    ~OstrelApp() override;

    // Creation steps that talk to the host, then the automatic sign-in (not awaited).
    void start();

    // --- what the root view reads
    [[nodiscard]] const OstrelAppConfig &config() const { return _config; }
    [[nodiscard]] bool booting() const { return _booting; }
    [[nodiscard]] bool connecting() const { return _connecting; }
    [[nodiscard]] bool everConnected() const { return _everConnected; }
    [[nodiscard]] bool showShell() const { return _showShell; }
    [[nodiscard]] bool authFailed() const { return _authFailed; }
    [[nodiscard]] bool needsLink() const { return _needsLink; }
    // How many times this run was told that the own list came under another master key.
    [[nodiscard]] int ownKeyWarnings() const { return _ownKeyWarnings; }
    [[nodiscard]] const std::optional<QString> &linkQrPayload() const { return _linkQrPayload; }
    [[nodiscard]] const std::optional<QString> &loginError() const { return _loginError; }
    [[nodiscard]] const std::optional<QString> &connectError() const { return _connectError; }
    [[nodiscard]] const std::optional<QString> &inviteToken() const { return _inviteToken; }
    // The notice shown while the message store cannot write for lack of disk space.
    [[nodiscard]] const std::optional<QString> &storeNotice() const { return _storeNotice; }
    // The account's message store is damaged and the user is asked whether to rebuild it from the server.
    [[nodiscard]] bool storeRebuildOffered() const { return _damagedStore.has_value() && !_rebuildDeclined; }
    // Keeps the damaged file beside it, then signs in again on a new, empty store that fetches the history.
    QCoro::Task<> rebuildDamagedStore();
    // Not now: the offer is made again at the next sign-in.
    void declineStoreRebuild();
    [[nodiscard]] XmppService *xmpp() const { return _account.xmpp.get(); }
    [[nodiscard]] ChatDatabase *database() const { return _account.db.get(); }
    [[nodiscard]] QObject *bloc() const { return _account.bloc.get(); }
    [[nodiscard]] CredentialStore &credentialStore() const { return *_credentialStore; }
    [[nodiscard]] LanguageController *language() const { return _language; }
    [[nodiscard]] NotificationStyleController *notificationStyle() const { return _notificationStyle; }
    // The call controller lives for the whole run; the call session for the signed-in tree, made on its first
    // build and ended by teardown.
    [[nodiscard]] CallCubit *callCubit() const { return _call; }
    [[nodiscard]] CallSession *callSession() const { return _callSession.get(); }
    CallSession *ensureCallSession();
    // The unread total last sent to the badge.
    [[nodiscard]] int badge() const { return _badge; }
    // The badge of a state: the sum of its conversations' unread counts.
    [[nodiscard]] static int unreadBadgeCount(const ChatState *state);
    // The signed-in tree's widget that dialogs open on; none while another tree shows. The root view sets it.
    std::function<QWidget *()> signedInContext;
    // The service's default domain: completes bare user names and is the sign-in host.
    [[nodiscard]] const QString &defaultHost() const { return _deps.defaultHost; }
    // Device linking and the recovery code, as the encryption layer offers them; whether the scanner uses the
    // camera; the account's secure store.
    [[nodiscard]] const DeviceLinkOps &deviceLinkOps() const { return _deps.deviceLink; }
    [[nodiscard]] bool scannerUsesCamera() const { return _deps.scannerUsesCamera; }
    [[nodiscard]] std::shared_ptr<SecureStore> secureStore() const { return _deps.secureStore; }
    // Which of the four trees the root view shows.
    enum class Screen { busy, login, linkDevice, shell };
    [[nodiscard]] Screen screen() const;

    // --- theme preference ("light", "dark", "system")
    [[nodiscard]] const QString &themePref() const { return _themePref; }
    [[nodiscard]] bool effectiveDarkFor(const QString &pref) const;
    [[nodiscard]] bool effectiveDark() const { return effectiveDarkFor(_themePref); }
    void setThemePref(const QString &pref);
    void toggleTheme();
    // What "system" follows; the root view feeds it from the desktop.
    void setSystemDark(bool dark);

    // --- callbacks of the screens
    QCoro::Task<> onLogin(QString address, QString password, QString host);
    QCoro::Task<> onRegister(QString username, QString password, QString token);
    void onPasteInvite(const QString &text);
    void cancelInvite();
    void retryConnect();
    // Device linking from the link-device screen: scan the other device's offer, or restore from the code.
    QCoro::Task<> _scanInsteadOfLink(QWidget *context);
    QCoro::Task<> _restoreFromPhrase(QWidget *context);
    // A notification tap or in-app card: the administration views, or the chat; then the window comes forward.
    void routeNotificationTap(const QString &payload);
    QCoro::Task<> onSignOut();
    // Tears down, forgets the credentials and deletes everything of the program; the summary of what was wiped.
    QCoro::Task<QString> onWipeAll();

    // --- lifecycle and teardown
    void onLifecycle(Lifecycle state);
    // Single flight: every caller waits for the same run.
    QCoro::Task<> teardownConnection();
    [[nodiscard]] int teardownRuns() const { return _teardownRuns; }

    // --- internal steps, public for tests
    // Reads of the stored credentials at most: the first, and one more each time a store that could not be read
    // comes up.
    static constexpr int kAutologinReads = 3;
    QCoro::Task<bool> _autologinFromStore();
    void _retryAutologinIfNeeded();
    QCoro::Task<> _connectAs(StoredCredentials credentials, bool optimistic = false);
    void _onConnectionState(const XmppEvent &event);
    QCoro::Task<> _handleAuthFailure();
    void _applyInviteLink(const QString &link);
    // The sum of the sessions' unread counts (the manager's current state when none is given; 0 without one).
    void _syncUnreadBadge(const ChatState *state = nullptr);
    QCoro::Task<> _onKeyBackupRequired(QString code);
    // Shows that the account's list was published under another master key (one dialog at a time).
    QCoro::Task<> _onOwnKeyReplaced();
    // Marks read what another device read meanwhile (the host's list, an empty one after 2 s).
    QCoro::Task<> _applyPendingRemoteReads(QPointer<XmppService> target = nullptr);
    static constexpr std::chrono::milliseconds kRemoteReadsWait{2000};
    [[nodiscard]] static QString _inviteErrorText(const QString &code);
    [[nodiscard]] static QString _inviteUnreachableText(const QString &cause);

Q_SIGNALS:
    // Any flag the root view reads changed.
    void changed();
    // Teardown is about to close the account's objects: screens drop what holds them.
    void accountEnding();
    // A sign-out (or, with `wiped`, a wipe) finished: the login form forgets what was typed.
    void signedOut(bool wiped);
    // The effective darkness may have changed (theme preference or system brightness).
    void themeChanged(bool dark);

private:
    QCoro::Task<> _bootstrap();
    QCoro::Task<> _runTeardown();
    void _wirePush(XmppService *service);
    QCoro::Task<> _registerPush(QPointer<XmppService> service);
    QCoro::Task<> _onE2eNeedsLink();
    [[nodiscard]] ChatBloc *_chatBloc() const;
    void _sendWindowTheme(bool dark);
    void _resetLinkAndAuth();
    void _showSignedOut();
    static QCoro::Task<> _clearHostState();

    OstrelAppConfig _config;
    OstrelAppDeps _deps;
    std::unique_ptr<CredentialStore> _credentialStore;
    LanguageController *_language;
    NotificationStyleController *_notificationStyle;
    CallCubit *_call;
    std::unique_ptr<CallSession> _callSession;
    OstrelAccount _account;
    QMetaObject::Connection _stateSub;
    QMetaObject::Connection _chatStateSub;
    int _badge = 0;
    QString _themePref;
    bool _systemDark = false;
    std::optional<StoredCredentials> _pendingCredentials;
    bool _booting = true;
    bool _connecting = false;
    bool _everConnected = false;
    bool _showShell = false;
    bool _authFailed = false;
    std::optional<QString> _loginError;
    std::optional<QString> _connectError;
    std::optional<QString> _inviteToken;
    std::optional<QString> _storeNotice;
    // The sign-in whose store is damaged, and whether the user said not now.
    std::optional<StoredCredentials> _damagedStore;
    bool _rebuildDeclined = false;
    // The credentials of the account signed in now.
    std::optional<StoredCredentials> _accountCredentials;
    void _watchStore(ChatDatabase *db);
    bool _autologinRunning = false;
    std::shared_ptr<TeardownRun> _teardownRun;
    int _teardownRuns = 0;
    bool _needsLink = false;
    int _ownKeyWarnings = 0;
    bool _ownKeyDialogOpen = false;
    std::optional<QString> _linkQrPayload;
    bool _started = false;
};

} // namespace ostrel
