// The one object through which a signed-in account speaks XMPP: its connection, streams, IQ plumbing and
// the operations of every messaging feature. Each feature lives in its own xmpp_service_<feature>.cpp.
#pragma once

#include "data/local/chat_message.h"
#include "data/network/archive/history_request.h"
#include "data/network/call/call_signal.h"
#include "data/network/e2e/e2e_intake_ops.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/connection/service_clock.h"
#include "data/network/connection/service_waiter.h"
#include "data/network/connection/session_lifecycle.h"
#include "data/network/outgoing/outgoing_options.h"
#include "data/network/xmpp_event.h"
#include "data/network/xmpp_service_hooks.h"
#include "data/network/xmpp_service_options.h"
#include "xmpp/stanza.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_client.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace ostrel {

class ChatDatabase;
class MediaUploader;
class MessageActions;
class MessageMerge;
class Outbox;
class OwnStamp;
class SecureStore;
class UserDirectory;
struct E2eLayerFaces;
struct MediaUploaderContext;
struct MessageActionsContext;
struct OutboxContext;
struct SearchResult;
// The service's parts, each in its concern's folder.
class ArchiveIntake;
class ArchiveSync;
class BackgroundSync;
class ChatStates;
class DeletionSync;
class E2eDeviceListPush;
class IncomingPipeline;
class MessageCarbons;
class PresenceService;
class PushBridge;
class ServerTime;
struct ArchiveIntakeLink;

using namespace std::chrono_literals;

class XmppService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRawIqTimeout = IqChannel::kRawIqTimeout;

    XmppService(ChatDatabase *database, std::shared_ptr<SecureStore> secureStore, QString host,
                QString dataDirectory, QString jid, QString password, XmppServiceOptions options = {},
                QObject *parent = nullptr);
    ~XmppService() override;

    // --- addresses and clock (xmpp_service.cpp)
    [[nodiscard]] QString ownBareJid() const { return _ownBareJid; }
    // Trimmed, bare, and completed with the own domain when it has no "@"; empty stays empty.
    [[nodiscard]] QString normalizeJid(const QString &address) const;
    [[nodiscard]] bool isSelf(const QString &address) const;
    [[nodiscard]] qint64 serverNowMs() const;
    [[nodiscard]] static QString newStanzaId();

    // --- IQ channel (connection/iq_channel.h)
    [[nodiscard]] IqChannel &iq() const { return *_iq; }
    // `IqChannel::sendIqXml`, handed as a function to the encryption and call clients.
    [[nodiscard]] IqChannel::IqSend sendIqXmlFunction();

    // --- user directory (presence/user_directory.h)
    QCoro::Task<QList<SearchResult>> searchUsers(QString query);

    // --- connection lifecycle (connection/session_lifecycle.h)
    [[nodiscard]] SessionLifecycle &lifecycle() const { return *_lifecycle; }
    void initialize() { _lifecycle->initialize(); }
    void connect() { _lifecycle->connect(); }
    QCoro::Task<> disconnect();
    void retryConnect() { _lifecycle->retryConnect(); }
    void onSystemResume() { _lifecycle->onSystemResume(); }
    void onNetworkChanged(bool satisfied, const QString &interfaceName)
    {
        _lifecycle->onNetworkChanged(satisfied, interfaceName);
    }
    // Short catch-up for a push wake (connection/background_sync.h).
    QCoro::Task<> backgroundSync();
    // Server clock measurement, XEP-0202 (connection/server_time.h).
    [[nodiscard]] ServerTime &serverTime() const { return *_serverTime; }

    [[nodiscard]] bool sessionReady() const { return _lifecycle->sessionReady(); }
    [[nodiscard]] MessageCarbons &carbons() const { return *_carbons; }
    // The connection's client; none before `initialize`.
    [[nodiscard]] xmpp::XmppClient *client() const { return _lifecycle->client(); }
    // The server this service connects to and how.
    [[nodiscard]] const QString &host() const { return _host; }
    [[nodiscard]] const XmppServiceOptions &options() const { return _options; }
    [[nodiscard]] bool isInitialized() const { return _lifecycle->initialized(); }
    [[nodiscard]] bool isStopped() const { return _lifecycle->stopped(); }
    [[nodiscard]] bool inBackgroundSync() const;
    [[nodiscard]] int archiveSyncDepth() const;
    [[nodiscard]] std::optional<qint64> sessionReadyAt() const { return _lifecycle->sessionReadyAt(); }

    // --- encryption operations (e2e_service_ops.h); unattached until the encryption layer installs its own
    void setE2eOperations(std::unique_ptr<E2eServiceOps> ops);
    [[nodiscard]] E2eServiceOps &e2e() { return *_e2e; }
    QCoro::Task<> ensureE2eBootstrapped();
    // What the encryption layer (XmppE2e) uses of this service besides the public operations.
    [[nodiscard]] E2eLayerFaces e2eLayerFaces();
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

    // Calls into the application core and the media views.
    void setHooks(XmppServiceHooks hooks) { _hooks = std::move(hooks); }
    [[nodiscard]] const XmppServiceHooks &hooks() const { return _hooks; }

    // --- push bridge (host/push_bridge.h)
    [[nodiscard]] PushBridge &push() const { return *_push; }
    void registerPushToken(const QString &token, bool sandbox);
    QCoro::Task<> unregisterPushToken();
    QCoro::Task<> ingestPushInbox();
    QCoro::Task<> applyRemoteRead(QString chatKey);
    QCoro::Task<> syncNseSnapshot();

    // --- incoming stanzas and their merge (incoming/)
    // The message handler the client's messages go to (incoming/incoming_pipeline.h).
    [[nodiscard]] IncomingPipeline &incoming() const { return *_incoming; }
    // The encryption layer's side of the message handler; unattached claims nothing.
    void setE2eIntake(std::unique_ptr<E2eIntakeOps> intake);
    [[nodiscard]] E2eIntakeOps &e2eIntake();
    // The merge of parsed events into the store (incoming/message_merge.h).
    [[nodiscard]] MessageMerge &merge() const { return *_merge; }
    [[nodiscard]] std::optional<QString> activeConversation() const;
    [[nodiscard]] std::optional<qint64> archiveTailTsFor(const QString &peer) const;

    // --- archive intake queues (archive/archive_intake.h)
    [[nodiscard]] ArchiveIntake &archiveIntake() const { return *_archiveIntake; }

    // --- archive catch-up (archive/archive_sync.h)
    [[nodiscard]] ArchiveSync &archiveSync() const { return *_archiveSync; }
    // Replies the merge starts without waiting (receipts and read markers).
    QCoro::Task<> sendReceipt(QString peer, QString id);
    QCoro::Task<> markRead(QString peer, QString id);

    // --- presence and own status (presence/presence_service.h)
    [[nodiscard]] PresenceService &presence() const { return *_presence; }
    // The user's own ask for a peer's presence (a new chat); it also answers that peer's held request.
    void subscribePresence(const QString &address);
    // Whether the user turned to that address in this run: asked for its presence or wrote in its chat.
    [[nodiscard]] bool knowsPeer(const QString &bareJid) const;
    void broadcastStatus(std::optional<QString> show, std::optional<QString> standardId,
                         std::optional<QString> statusText, std::optional<qint64> ts, bool birthday,
                         std::optional<QString> description, std::optional<QString> xstatusId);

    // --- conversation deletion sync (deletion/deletion_sync.h)
    [[nodiscard]] DeletionSync &deletionSync() const { return *_deletionSync; }
    QCoro::Task<> deleteConversation(QString jid);
    QCoro::Task<> reconcileLocalDeletion(QString jid);

    // --- outgoing messages and the outbox (outgoing/outbox.h)
    static constexpr std::chrono::milliseconds kOutboxFlushBudget = 25s;
    [[nodiscard]] Outbox &outbox() const { return *_outbox; }
    QCoro::Task<ChatMessage> sendMessage(QString peer, QString body, OutgoingOptions options = {});
    QCoro::Task<> forwardMessage(QString target, ChatMessage message, QString fallbackBody, QString comment,
                                 std::optional<QString> forwardFromChat, std::optional<QString> forwardFromName);
    QCoro::Task<> resendMessage(ChatMessage message);
    QCoro::Task<int> flushPendingOutbound(std::chrono::milliseconds timeout = kOutboxFlushBudget);

    // --- media sends and file upload (outgoing/media_uploader.h)
    using UploadProgressFn = std::function<void(double)>;
    [[nodiscard]] MediaUploader &mediaUploader() const { return *_mediaUploader; }
    QCoro::Task<ChatMessage> sendMedia(QString peer, QByteArray bytes, QString fileName,
                                       std::optional<QString> localPath, QString mime,
                                       std::optional<QString> body = std::nullopt, bool deleteLocalAfterUpload = false,
                                       std::optional<QString> replyToStanzaId = std::nullopt);
    QCoro::Task<std::optional<ChatMessage>> sendVoiceMessage(QString peer, QString filePath);

    // --- corrections, retractions, reactions, receipts, chat states (outgoing/message_actions.h)
    [[nodiscard]] MessageActions &messageActions() const { return *_messageActions; }
    QCoro::Task<> editMessage(QString peer, QString newBody, QString wireId, QString localId);
    QCoro::Task<> deleteMessage(QString peer, ChatMessage message);
    void sendReaction(QString peer, QString wireId, QStringList emojis);
    QCoro::Task<> fanoutRead(QString peer);
    QCoro::Task<> sendChatState(QString peer, QString state);
    void setActiveConversation(std::optional<QString> chat);

    [[nodiscard]] ChatDatabase *database() const { return _database; }
    [[nodiscard]] const std::shared_ptr<SecureStore> &secureStore() const { return _secureStore; }
    [[nodiscard]] ServiceClock &clock() const { return *_clock; }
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
    void _publishState(XmppEventType type);
    void _log(xmpp::LogLevel level, const QString &line) const;
    // Starts a task without waiting; an exception it ends with is logged under `tag`.
    void _spawn(QCoro::Task<> task, const QString &tag);

    void _sendE2eSignal(const QString &peer, const QString &content, const QString &kind);

    ChatDatabase *_database;
    std::shared_ptr<SecureStore> _secureStore;
    QString _host;
    QString _dataDirectory;
    XmppServiceOptions _options;
    ServiceClock *_clock;
    QString _ownBareJid;
    QString _ownDomain;

    std::unique_ptr<SessionLifecycle> _lifecycle;
    std::unique_ptr<E2eServiceOps> _e2e;
    std::unique_ptr<ChatStates> _chatStates;
    std::unique_ptr<MessageMerge> _merge;
    std::unique_ptr<IncomingPipeline> _incoming;
    std::unique_ptr<E2eDeviceListPush> _deviceListPush;
    std::unique_ptr<Outbox> _outbox;
    [[nodiscard]] OutboxContext _outboxContext();
    std::unique_ptr<MessageActions> _messageActions;
    [[nodiscard]] MessageActionsContext _messageActionsContext();
    std::unique_ptr<MediaUploader> _mediaUploader;
    [[nodiscard]] MediaUploaderContext _mediaUploaderContext();
    XmppServiceHooks _hooks;
    std::unique_ptr<IqChannel> _iq;
    std::unique_ptr<ServerTime> _serverTime;

    // The time of the newest message made or stored here (outgoing/own_stamp.h).
    std::unique_ptr<OwnStamp> _ownStamp;
    void _noteMessageTime(qint64 ms) const;
    std::unique_ptr<BackgroundSync> _backgroundSync;

    std::unique_ptr<MessageCarbons> _carbons;

    std::unique_ptr<PresenceService> _presence;
    std::unique_ptr<UserDirectory> _directory;
    std::unique_ptr<DeletionSync> _deletionSync;
    std::unique_ptr<PushBridge> _push;
    std::unique_ptr<ArchiveIntake> _archiveIntake;
    // What the incoming merge hands the archive intake.
    [[nodiscard]] ArchiveIntakeLink _archiveIntakeLink();
    std::unique_ptr<ArchiveSync> _archiveSync;
};

} // namespace ostrel
