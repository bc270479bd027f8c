// The one object through which a signed-in account speaks XMPP: its connection, streams, IQ plumbing and
// the operations of every messaging feature. Each feature lives in its own xmpp_service_<feature>.cpp.
#pragma once

#include "data/network/archive/history_request.h"
#include "data/network/call/call_signal.h"
#include "data/network/e2e/e2e_intake_ops.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "data/network/incoming/incoming_merge.h"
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
class IncomingAppliers;
class MediaUploader;
class MessageActions;
class Outbox;
class OwnStamp;
class SecureStore;
class UserDirectory;
struct E2eLayerFaces;
struct MediaUploaderContext;
struct MessageActionsContext;
struct OutboxContext;
struct SearchResult;
struct ArchiveLookup;
struct ArchiveLookupResult;
// The service's parts, each in its concern's folder.
class ArchiveIntake;
class ArchiveSync;
class BackgroundSync;
class DeletionSync;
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

    // --- incoming stanzas and their merge (xmpp_service_incoming*.cpp)
    static constexpr std::chrono::milliseconds kComposingExpiry = 6s;
    static constexpr std::chrono::milliseconds kChatStateMuteAfterSession = 8s;
    // The encryption layer's side of the message handler; unattached claims nothing.
    void setE2eIntake(std::unique_ptr<E2eIntakeOps> intake);
    [[nodiscard]] E2eIntakeOps &e2eIntake() { return *_e2eIntake; }
    // A signal with an empty sender is consumed without effect.
    [[nodiscard]] std::optional<IncomingCallSignal> _parseCallSignal(const xmpp::Stanza &stanza) const;
    [[nodiscard]] std::optional<IncomingCallSignal> _parseCallSignalIn(const xmpp::Stanza &stanza) const;
    QCoro::Task<> _handleIncoming(XmppEvent event);
    // The plain-message part of the message handler, run in the chat's order.
    QCoro::Task<> _mergeIncomingStanza(std::optional<QString> identity, XmppEvent event);
    // Reads the store, writes nothing. Unset arguments take the service's current archive settings.
    QCoro::Task<std::optional<PreparedIncoming>> _prepareIncoming(MessageEvent event,
                                                                  std::optional<bool> incrementUnread = std::nullopt,
                                                                  std::optional<bool> inBackgroundSync = std::nullopt);
    // Several events prepared as `_prepareIncoming` does, with one store read; in order, none where nothing is kept.
    QCoro::Task<QList<std::optional<PreparedIncoming>>> _prepareIncomingBatch(QList<MessageEvent> events);
    QCoro::Task<> _persistIncoming(MessageEvent event);
    QCoro::Task<> _persistIncomingBody(MessageEvent event);
    QCoro::Task<bool> _alreadyHaveMessage(MessageEvent event);
    [[nodiscard]] static std::optional<QString> _rawMessageIdentity(const xmpp::Stanza &stanza);
    [[nodiscard]] static std::optional<QString> _forwardedIdentity(const xmpp::XmlElement &element);
    [[nodiscard]] static bool _isRetractionStanza(const xmpp::XmlElement &element);
    QCoro::Task<std::optional<ChatMessage>> _findByReceiptId(std::optional<QString> id);
    QCoro::Task<bool> _applyDelivered(DeliveredEvent event);
    QCoro::Task<bool> _applyDisplayed(DisplayedEvent event);
    QCoro::Task<bool> _applyOwnRead(QString chat, std::optional<qint64> throughMs = std::nullopt);
    QCoro::Task<> _applyEdit(EditedEvent event);
    QCoro::Task<> _applyRetraction(RetractedEvent event);
    QCoro::Task<> _applyReactions(ReactionsEvent event);
    // Corrections, retractions and reactions whose target is not stored yet wait for it, at most this many.
    static constexpr int kMaxHeldActions = 5000;
    [[nodiscard]] int heldActionCount() const { return _heldActionCount; }
    // The action's target, or none: not stored yet (the action is then held) or not found.
    QCoro::Task<std::optional<ChatMessage>> _findActionTarget(XmppEvent event);
    // Applies the held actions that name one of `ids` (a message just stored), in the order they came.
    QCoro::Task<> _applyHeldActions(QStringList ids);
    QCoro::Task<> _applyChatState(ChatStateEvent event);
    void _clearComposing(const QString &peer);
    void _prefetchLinkPreview(const MessageEvent &event);
    QCoro::Task<> _applyE2eDeviceListUpdate(QString peer, QString devicesXml);
    [[nodiscard]] std::optional<QString> activeConversation() const { return _activeConversation; }
    [[nodiscard]] std::optional<qint64> archiveTailTsFor(const QString &peer) const;
    // What the merge asks the store about one message.
    [[nodiscard]] ArchiveLookup _lookupOf(const MessageEvent &event) const;
    // The merge's decision for one message from the store's answers for it (see `lookupArchivePage`).
    [[nodiscard]] std::optional<PreparedIncoming> _prepareFromLookup(const MessageEvent &event,
                                                                     const ArchiveLookupResult &found,
                                                                     bool countsUnread, bool backgroundRun) const;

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

protected:
    // Incoming stanzas: the message intake.
    virtual void _onMessageStanza(const xmpp::Stanza &stanza);

    void _publishState(XmppEventType type);
    void _log(xmpp::LogLevel level, const QString &line) const;
    // Starts a task without waiting; an exception it ends with is logged under `tag`.
    void _spawn(QCoro::Task<> task, const QString &tag);

    // Typing-expiry timers per peer bare JID (the incoming merge starts them).
    std::map<QString, std::unique_ptr<ServiceTimer>> _composingTimers;
    // Read-through times per peer from other devices of the account.
    QHash<QString, qint64> _ownReadMarks;
    // Incoming merge state.
    std::optional<QString> _activeConversation;
    QHash<QString, qint64> _archiveTailTs;
    std::map<QString, std::shared_ptr<ServiceWaiter<bool>>> _persistChains;
    // One chat's incoming stanzas are merged one after the other, in the order they came.
    std::map<QString, std::shared_ptr<ServiceWaiter<bool>>> _incomingChains;
    struct HeldAction {
        quint64 ticket = 0;
        XmppEvent event;
    };
    void _holdAction(const XmppEvent &event, quint64 ticket);
    bool _takeHeldAction(const QString &id, quint64 ticket);
    QHash<QString, QList<HeldAction>> _heldActions;
    QList<std::pair<QString, quint64>> _heldActionOrder;
    quint64 _heldActionTicket = 0;
    int _heldActionCount = 0;
    // Server time (or arrival time) of the reaction set applied last, per message and reactor.
    QHash<QString, qint64> _reactionStamps;
    std::unique_ptr<E2eIntakeOps> _e2eIntake = std::make_unique<E2eUnattachedIntake>();

private:
    void _cancelComposingTimers();
    // xmpp_service_incoming.cpp
    QCoro::Task<> _handleMessageStanza(xmpp::Stanza stanza);
    [[nodiscard]] bool _forgedWrapper(const xmpp::Stanza &stanza) const;
    QCoro::Task<> _handleLiveMessage(MessageEvent event);
    QCoro::Task<> _clearChatNotifications(QString chat);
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
    std::unique_ptr<IncomingAppliers> _incomingAppliers;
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
    // What the incoming merge hands the archive intake (xmpp_service_incoming_merge.cpp).
    [[nodiscard]] ArchiveIntakeLink _archiveIntakeLink();
    std::unique_ptr<ArchiveSync> _archiveSync;
};

} // namespace ostrel
