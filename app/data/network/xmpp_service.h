// The one object through which a signed-in account speaks XMPP: its connection, streams and the operations
// of every messaging feature. The parts behind them are built and wired in xmpp_service_parts.cpp.
#pragma once

#include "data/local/chat_message.h"
#include "data/network/archive/history_request.h"
#include "data/network/call/call_signal.h"
#include "data/network/outgoing/outgoing_options.h"
#include "data/network/xmpp_event.h"
#include "data/network/xmpp_service_options.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace ostrel::xmpp {
class XmppClient;
}

namespace ostrel {

class ChatDatabase;
class E2eIntakeOps;
class E2eServiceOps;
class SecureStore;
class ServiceClock;
class XmppServiceParts;
struct SearchResult;
struct XmppServiceHooks;

using namespace std::chrono_literals;

class XmppService : public QObject {
    Q_OBJECT
public:
    XmppService(ChatDatabase *database, std::shared_ptr<SecureStore> secureStore, QString host,
                QString dataDirectory, QString jid, QString password, XmppServiceOptions options = {},
                QObject *parent = nullptr);
    ~XmppService() override;

    // The parts this service is made of and their wiring (xmpp_service_parts.h).
    [[nodiscard]] XmppServiceParts &parts() const { return *_parts; }

    // --- addresses and clock
    [[nodiscard]] QString ownBareJid() const;
    // Trimmed, bare, and completed with the own domain when it has no "@"; empty stays empty.
    [[nodiscard]] QString normalizeJid(const QString &address) const;
    [[nodiscard]] bool isSelf(const QString &address) const;
    [[nodiscard]] qint64 serverNowMs() const;
    [[nodiscard]] static QString newStanzaId();

    // --- user directory (presence/user_directory.h)
    QCoro::Task<QList<SearchResult>> searchUsers(QString query);

    // --- connection lifecycle (connection/session_lifecycle.h)
    void initialize();
    void connect();
    QCoro::Task<> disconnect();
    void retryConnect();
    void onSystemResume();
    void onNetworkChanged(bool satisfied, const QString &interfaceName);
    // Short catch-up for a push wake (connection/background_sync.h).
    QCoro::Task<> backgroundSync();

    [[nodiscard]] bool sessionReady() const;
    // The connection's client; none before `initialize`.
    [[nodiscard]] xmpp::XmppClient *client() const;
    // The server this service connects to and how.
    [[nodiscard]] const QString &host() const;
    [[nodiscard]] const XmppServiceOptions &options() const;
    [[nodiscard]] bool isInitialized() const;
    [[nodiscard]] bool isStopped() const;
    [[nodiscard]] bool inBackgroundSync() const;
    [[nodiscard]] int archiveSyncDepth() const;
    [[nodiscard]] std::optional<qint64> sessionReadyAt() const;

    // --- encryption operations (e2e_service_ops.h); unattached until the encryption layer installs its own
    void setE2eOperations(std::unique_ptr<E2eServiceOps> ops);
    [[nodiscard]] E2eServiceOps &e2e();
    QCoro::Task<> ensureE2eBootstrapped();
    // Writes a complete stanza text to the transport unchanged; no acknowledgement is awaited.
    // False when the connection refused it (nothing was sent or queued).
    bool sendSignal(const QString &stanza);
    QCoro::Task<> sendCallFingerprint(QString peer, QString session, QString value);
    QCoro::Task<bool> peerHasE2eDevice(QString address, bool refresh = false);
    // The safety number of the own account (its master key from the keychain seed) and the peer; none while
    // either key is unknown.
    QCoro::Task<std::optional<QString>> safetyNumberFor(QString peer);
    // Marks the peer verified with its current key and sends what waited for that.
    QCoro::Task<> verifyContact(QString peer);

    // Calls into the application core and the media views (xmpp_service_hooks.h).
    void setHooks(XmppServiceHooks hooks);
    [[nodiscard]] const XmppServiceHooks &hooks() const;

    // --- push bridge (host/push_bridge.h)
    void registerPushToken(const QString &token, bool sandbox);
    QCoro::Task<> unregisterPushToken();
    QCoro::Task<> ingestPushInbox();
    QCoro::Task<> applyRemoteRead(QString chatKey);
    QCoro::Task<> syncNseSnapshot();

    // --- incoming stanzas and their merge (incoming/)
    // The encryption layer's side of the message handler; unattached claims nothing.
    void setE2eIntake(std::unique_ptr<E2eIntakeOps> intake);
    [[nodiscard]] E2eIntakeOps &e2eIntake();
    [[nodiscard]] std::optional<QString> activeConversation() const;
    [[nodiscard]] std::optional<qint64> archiveTailTsFor(const QString &peer) const;

    // --- archive catch-up (archive/archive_sync.h)
    // Replies the merge starts without waiting (receipts and read markers).
    QCoro::Task<> sendReceipt(QString peer, QString id);
    QCoro::Task<> markRead(QString peer, QString id);

    // --- presence and own status (presence/presence_service.h)
    // The user's own ask for a peer's presence (a new chat); it also answers that peer's held request.
    void subscribePresence(const QString &address);
    // Whether the user turned to that address in this run: asked for its presence or wrote in its chat.
    [[nodiscard]] bool knowsPeer(const QString &bareJid) const;
    void broadcastStatus(std::optional<QString> show, std::optional<QString> standardId,
                         std::optional<QString> statusText, std::optional<qint64> ts, bool birthday,
                         std::optional<QString> description, std::optional<QString> xstatusId);

    // --- conversation deletion sync (deletion/deletion_sync.h)
    QCoro::Task<> deleteConversation(QString jid);
    QCoro::Task<> reconcileLocalDeletion(QString jid);

    // --- outgoing messages and the outbox (outgoing/outbox.h)
    static constexpr std::chrono::milliseconds kOutboxFlushBudget = 25s;
    QCoro::Task<ChatMessage> sendMessage(QString peer, QString body, OutgoingOptions options = {});
    QCoro::Task<> forwardMessage(QString target, ChatMessage message, QString fallbackBody, QString comment,
                                 std::optional<QString> forwardFromChat, std::optional<QString> forwardFromName);
    QCoro::Task<> resendMessage(ChatMessage message);
    QCoro::Task<int> flushPendingOutbound(std::chrono::milliseconds timeout = kOutboxFlushBudget);

    // --- media sends and file upload (outgoing/media_uploader.h)
    QCoro::Task<ChatMessage> sendMedia(QString peer, QByteArray bytes, QString fileName,
                                       std::optional<QString> localPath, QString mime,
                                       std::optional<QString> body = std::nullopt, bool deleteLocalAfterUpload = false,
                                       std::optional<QString> replyToStanzaId = std::nullopt);
    QCoro::Task<std::optional<ChatMessage>> sendVoiceMessage(QString peer, QString filePath);

    // --- corrections, retractions, reactions, receipts, chat states (outgoing/message_actions.h)
    QCoro::Task<> editMessage(QString peer, QString newBody, QString wireId, QString localId);
    QCoro::Task<> deleteMessage(QString peer, ChatMessage message);
    void sendReaction(QString peer, QString wireId, QStringList emojis);
    QCoro::Task<> fanoutRead(QString peer);
    QCoro::Task<> sendChatState(QString peer, QString state);
    void setActiveConversation(std::optional<QString> chat);

    [[nodiscard]] ChatDatabase *database() const;
    [[nodiscard]] const std::shared_ptr<SecureStore> &secureStore() const;
    [[nodiscard]] ServiceClock &clock() const;
    // The chat state manager's way to one chat's archive request and to the per-peer outbox flush.
    QCoro::Task<bool> requestChatHistory(HistoryRequest request);
    QCoro::Task<> flushPendingFor(QString peer);

Q_SIGNALS:
    // The four streams. A subscriber sees only what is published after it subscribed; connect with
    // Qt::QueuedConnection where a reaction must not run inside the publishing step.
    void events(const ostrel::XmppEvent &event);
    void state(const ostrel::XmppEvent &event);
    void callSignals(const ostrel::IncomingCallSignal &signal);
    void archiveSyncing(bool syncing);

private:
    std::unique_ptr<XmppServiceParts> _parts;
};

} // namespace ostrel
