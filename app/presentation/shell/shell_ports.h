// What the shell reaches outside itself: the chat state manager, the administration service, the
// notification route and the dialogs and services the root provides. Tests give fakes of these.
#pragma once

#include "data/network/call/call_state.h"
#include "data/network/xmpp_event.h"
#include "presentation/chat_bloc/chat_event.h"
#include "presentation/chat_bloc/chat_state.h"
#include "presentation/shell/settings_contract.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class ChatBloc;
class ChatDatabase;
class XmppAdminService;
class XmppService;

// The chat state manager as the shell sees it.
class ShellChatSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] virtual ChatStatePtr state() const = 0;
    virtual void dispatch(const ChatEvent &event) = 0;
    [[nodiscard]] virtual ChatDatabase *database() const { return nullptr; }
    // The account's own bare address; empty without a service.
    [[nodiscard]] virtual QString ownBareJid() const { return {}; }

Q_SIGNALS:
    void stateChanged(const ostrel::ChatStatePtr &state);
    // Every event of the messaging service's event stream.
    void serviceEvent(const ostrel::XmppEvent &event);
};

// The source over a real chat state manager and its messaging service.
class ChatBlocShellSource final : public ShellChatSource {
    Q_OBJECT
public:
    explicit ChatBlocShellSource(ChatBloc *bloc, QObject *parent = nullptr);
    [[nodiscard]] ChatStatePtr state() const override;
    void dispatch(const ChatEvent &event) override;
    [[nodiscard]] ChatDatabase *database() const override;
    [[nodiscard]] QString ownBareJid() const override;

private:
    QPointer<ChatBloc> _bloc;
};

// The administration requests the shell makes.
class ShellAdmin {
public:
    virtual ~ShellAdmin() = default;
    // True only for an administrator; an administration error answers false; other failures throw.
    virtual QCoro::Task<bool> checkIsAdmin() = 0;
    virtual QCoro::Task<int> inviteRequestCount() = 0;
    virtual QCoro::Task<qint64> archiveTotalBytes() = 0;
    // The service handed to the settings pane; none in tests.
    [[nodiscard]] virtual XmppAdminService *service() { return nullptr; }
};

// Over the account's administration service.
class XmppShellAdmin final : public ShellAdmin {
public:
    explicit XmppShellAdmin(XmppService *xmpp);
    // Makes one over the service while the service lives; none after.
    [[nodiscard]] static std::function<std::unique_ptr<ShellAdmin>()> maker(XmppService *xmpp);
    ~XmppShellAdmin() override;
    QCoro::Task<bool> checkIsAdmin() override;
    QCoro::Task<int> inviteRequestCount() override;
    QCoro::Task<qint64> archiveTotalBytes() override;
    [[nodiscard]] XmppAdminService *service() override { return _service.get(); }

private:
    std::unique_ptr<XmppAdminService> _service;
};

// A notification of the shell's own (invite requests, archive alerts): key is both id and chat key.
struct ShellNotice {
    QString key;
    QString title;
    QString body;
    friend bool operator==(const ShellNotice &, const ShellNotice &) = default;
};

// The feedback conversation's prepared draft and report file.
struct FeedbackPreparation {
    QString draft;
    std::optional<QString> logPath;
};

struct ShellHooks {
    // The administration service, made on first need.
    std::function<std::unique_ptr<ShellAdmin>()> makeAdmin;
    // The account's stored archive alert level.
    std::function<QCoro::Task<std::optional<QString>>()> loadAlertLevel;
    std::function<QCoro::Task<>(QString)> storeAlertLevel;
    // Notification route: in-app cards when the style is "custom" and the window is visible.
    std::function<bool()> wantsInApp;
    std::function<QCoro::Task<std::optional<bool>>()> isWindowVisible;
    std::function<void(const ShellNotice &)> showInApp;
    std::function<void(const ShellNotice &)> showSystem;
    // The new-chat dialog: the address typed, or none.
    std::function<QCoro::Task<std::optional<QString>>()> newChatDialog;
    std::function<QCoro::Task<FeedbackPreparation>()> prepareFeedback;
    std::function<void()> resetWindowGeometry;
    std::function<void(const CallLogEntry &)> callBack;
    std::function<void()> simulateIncomingCall;
    // The window's modal stack: whether a dialog is open, and closing the top one.
    std::function<bool()> dialogOpen;
    std::function<void()> popDialog;
    // The single-pane chat stack: whether it can close, and closing it with its animation.
    std::function<bool()> phoneStackCanClose;
    std::function<void()> closePhoneStack;
    // The conversations in the order the roster shows them (next and previous chat step through it).
    std::function<QStringList()> chatOrder;
    // The service's default domain (feedback inbox of an address without a domain, demo contacts).
    QString defaultDomain;
};

// The arguments the application root passes to the shell on every rebuild.
struct AdaptiveChatShellArgs {
    std::function<void()> onSignOut;
    std::function<void()> onWipeAll;
    std::function<void()> onToggleTheme;
    bool isDark = false;
    QString themePref = QStringLiteral("light");
    std::function<void(const QString &)> onThemePref;
    bool connecting = false;
    std::optional<QString> connectionError;
    std::function<void()> onRetryConnect;
    // Shown in the roster footer while the message store cannot write (a full disk).
    std::optional<QString> storeNotice;
    QString dataDir;
    QString languagePref = QStringLiteral("system");
    std::function<void(const QString &)> onLanguagePref;
    QString notificationStyle = QStringLiteral("native");
    std::function<void(const QString &)> onNotificationStyle;
    bool showInFocus = true;
    std::function<void(bool)> onShowInFocus;
    bool showPreview = true;
    std::function<void(bool)> onShowPreview;
    // The server endpoint in use and whether its session is up; none before a service exists.
    std::optional<VomoConnectionEndpoint> endpoint;
    bool connected = false;
};

} // namespace ostrel
