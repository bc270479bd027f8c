#include "data/network/xmpp_service.h"
#include "xmpp/xml_element.h"

#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_safety_number.h"
#include "data/local/chat_database.h"
#include "data/network/archive/archive_intake.h"
#include "data/network/archive/archive_sync.h"
#include "data/network/call/call_signaling.h"
#include "data/network/connection/background_sync.h"
#include "data/network/connection/message_carbons.h"
#include "data/network/connection/reconnect_policy.h"
#include "data/network/connection/server_time.h"
#include "data/network/connection/spawn_logged.h"
#include "data/network/credentials/secure_store.h"
#include "data/network/deletion/deletion_sync.h"
#include "data/network/e2e/e2e_device_list_push.h"
#include "data/network/e2e/e2e_layer_faces.h"
#include "data/network/host/push_bridge.h"
#include "data/network/incoming/chat_states.h"
#include "data/network/incoming/incoming_pipeline.h"
#include "data/network/incoming/message_merge.h"
#include "data/network/outgoing/media_uploader.h"
#include "data/network/outgoing/message_actions.h"
#include "data/network/outgoing/outbox.h"
#include "data/network/outgoing/own_stamp.h"
#include "data/network/presence/presence_service.h"
#include "data/network/presence/user_directory.h"

#include <QDebug>
#include <QUuid>

namespace ostrel {

namespace {

void defaultLog(xmpp::LogLevel level, const QString &line)
{
    switch (level) {
    case xmpp::LogLevel::Debug: qDebug().noquote() << line; break;
    case xmpp::LogLevel::Info: qInfo().noquote() << line; break;
    case xmpp::LogLevel::Warning: qWarning().noquote() << line; break;
    case xmpp::LogLevel::Error: qCritical().noquote() << line; break;
    }
}

// The bare form the address parser gives, else the text up to its first "/".
QString bareOf(const QString &trimmed)
{
    if (const auto jid = xmpp::Jid::parse(trimmed))
        return jid->bareString();
    const qsizetype slash = trimmed.indexOf(QLatin1Char('/'));
    return slash < 0 ? trimmed : trimmed.left(slash);
}

QCoro::Task<> markReadThrough(ChatDatabase *database, QString peer, qint64 through)
{
    co_await database->markIncomingRead(peer, through);
    co_await database->refreshSessionUnread(peer);
}

} // namespace

XmppService::XmppService(ChatDatabase *database, std::shared_ptr<SecureStore> secureStore, QString host,
                         QString dataDirectory, QString jid, QString password, XmppServiceOptions options,
                         QObject *parent)
    : QObject(parent)
    , _database(database)
    , _secureStore(std::move(secureStore))
    , _host(std::move(host))
    , _dataDirectory(std::move(dataDirectory))
    , _options(std::move(options))
    , _clock(_options.clock ? _options.clock : &ServiceClock::system())
    , _e2e(std::make_unique<E2eUnattachedOps>())
{
    if (!_options.logSink)
        _options.logSink = defaultLog;
    _ownBareJid = bareOf(jid.trimmed());
    const qsizetype at = _ownBareJid.lastIndexOf(QLatin1Char('@'));
    _ownDomain = at < 0 ? _ownBareJid : _ownBareJid.mid(at + 1);
    xmpp::XmppClientSettings account;
    account.jid = _ownBareJid;
    account.password = std::move(password);
    account.host = _host;
    account.port = _options.port;
    account.path = _options.path;
    account.tls = _options.tls;
    account.caCertificateFiles = _options.caCertificateFiles;
    account.dataRoot = _dataDirectory;
    _lifecycle = std::make_unique<SessionLifecycle>(SessionLifecycleLink{
        .clock = _clock,
        .client = std::move(account),
        .prepare = [this] { _messageActions->loadPendingActions(); },
        .wireClient =
            [this](xmpp::XmppClient &c) {
                QObject::connect(&c, &xmpp::XmppClient::messageReceived, this,
                                 [this](const xmpp::Stanza &s) { _incoming->onMessageStanza(s); });
                QObject::connect(&c, &xmpp::XmppClient::presenceReceived, this,
                                 [this](const xmpp::Stanza &s) { _presence->onPresenceStanza(s); });
                QObject::connect(&c, &xmpp::XmppClient::iqReceived, this,
                                 [this](const xmpp::Stanza &s) { _iq->onIqRequest(s); });
                QObject::connect(&c, &xmpp::XmppClient::messagesAcknowledged, this, [this](const QStringList &ids) {
                    _spawn(_outbox->raiseAcknowledged(ids), QStringLiteral("[send]"));
                });
            },
        .publishState = [this](XmppEventType type) { _publishState(type); },
        .sessionChanged =
            [this](bool ready) {
                if (!ready) {
                    _iq->setSessionReady(false);
                    _e2e->sessionLost();
                    return;
                }
                // Each session has its own outbox flush; sends still waiting for an earlier one go on.
                _outbox->sessionStarted();
                _iq->setSessionReady(true);
                _e2e->scheduleE2eDrain();
                if (_e2e->hasPendingResendRequests())
                    _e2e->scheduleResendFlush(1s);
                _e2e->retryUndecrypted();
            },
        .cancelComposingTimers = [this] { _chatStates->cancelComposingTimers(); },
        .clearStaleComposing =
            [this] {
                if (_database)
                    _spawn(_database->clearStaleComposing(), QStringLiteral("[reconnect]"));
            },
        .inBackgroundSync = [this] { return inBackgroundSync(); },
        .resumed = [this] { _spawn(_push->ingestPushInbox(), QStringLiteral("[push]")); },
        .inboundSilenceMs = _options.inboundSilenceMs,
        // The lifecycle fills in its own steps (started, ready, back-off reset).
        .sessionStart =
            {
                .sessionStarted = {},
                .setSessionReady = {},
                .resetBackoff = {},
                .startServerTime = [this] { _serverTime->start(); },
                .sendInitialPresence = [this] { _presence->sendInitialPresence(); },
                .enableCarbons = [this] { _carbons->enable(); },
                .bootstrapSubscriptions = [this] { return _presence->bootstrapSubscriptions(); },
                .announceConnected = [this] { _publishState(XmppEventType::connected); },
                .ensureE2eBootstrapped = [this] { return ensureE2eBootstrapped(); },
                .syncDeletions = [this] { return _deletionSync->syncDeletedConversationsFromServer(); },
                .prune = _database ? std::function<QCoro::Task<>()>(
                                         [this] { return _database->pruneTombstonedSessions(); })
                                   : nullptr,
                .syncHistory = [this] { return _archiveSync->syncHistory(); },
                .resendReadMarkers = [this] { return _archiveSync->resendReadMarkersOnReconnect(); },
                .repairOrdering = [this] { return _archiveSync->repairOrderingOnce(); },
                .flushOutbox = [this] { return _outbox->flushPending(); },
                .resumeCutCatchUp = [this] { return _archiveSync->goOnWithInterruptedCatchUp(); },
                .spawn = [this](QCoro::Task<> task, const QString &tag) { _spawn(std::move(task), tag); },
                .log = _options.logSink,
            },
        .log = _options.logSink,
    });
    _iq = std::make_unique<IqChannel>(IqChannel::Link{
        .clock = _clock,
        .client = [this] { return client(); },
        .active = [this] { return isInitialized(); },
        .log = _options.logSink,
    });
    ServerTimeLink serverTime{.iq = _iq.get(), .clock = _clock, .domain = _ownDomain, .log = _options.logSink};
    _serverTime = _options.makeServerTime ? _options.makeServerTime(std::move(serverTime))
                                          : std::make_unique<ServerTime>(std::move(serverTime));
    DeletionSyncLink deletion{
        .database = _database,
        .iq = _iq.get(),
        .clock = _clock,
        .active = [this] { return isInitialized(); },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .ownBareJid = _ownBareJid,
        .ownDomain = _ownDomain,
        .serverNowMs = [this] { return serverNowMs(); },
        .wiped =
            [this](const QString &peer) {
                if (_merge->activeConversation() == peer)
                    _merge->setActiveConversation(std::nullopt);
            },
        .log = _options.logSink,
    };
    _deletionSync = _options.makeDeletionSync ? _options.makeDeletionSync(std::move(deletion))
                                              : std::make_unique<DeletionSync>(std::move(deletion));
    PushBridgeLink push{
        .database = _database,
        .iq = _iq.get(),
        .clock = _clock,
        .active = [this] { return isInitialized(); },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .ownBareJid = _ownBareJid,
        .ownDeviceId = [this] { return _e2e->ownDeviceId(); },
        .startE2eBootstrap = [this] { _spawn(ensureE2eBootstrapped(), QStringLiteral("[push]")); },
        .ingestE2e = [this](QString stanza, QString id) { return _e2e->ingestPushE2e(std::move(stanza), std::move(id)); },
        .activeConversation = [this] { return _merge->activeConversation(); },
        .applyOwnRead = [this](QString chat) { return _merge->applyOwnRead(std::move(chat)); },
        .log = _options.logSink,
    };
    _push = _options.makePushBridge ? _options.makePushBridge(std::move(push))
                                    : std::make_unique<PushBridge>(std::move(push));
    _chatStates = std::make_unique<ChatStates>(ChatStatesLink{
        .database = _database,
        .clock = _clock,
        .ownBareJid = _ownBareJid,
        .inBackgroundSync = [this] { return inBackgroundSync(); },
        .sessionReadyAt = [this] { return sessionReadyAt(); },
        .log = _options.logSink,
    });
    _merge = std::make_unique<MessageMerge>(MessageMergeLink{
        .database = _database,
        .clock = _clock,
        .ownBareJid = _ownBareJid,
        .chatStates = _chatStates.get(),
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .serverNowMs = [this] { return serverNowMs(); },
        .inBackgroundSync = [this] { return inBackgroundSync(); },
        .incrementsUnread = [this] { return _archiveSync->incrementsUnread(); },
        .archiveIntake = [this]() -> ArchiveIntake & { return *_archiveIntake; },
        .applyConversationDeleted =
            [this](ConversationDeletedEvent event) { return _deletionSync->applyConversationDeleted(std::move(event)); },
        .sendReceipt = [this](QString peer, QString id) { return sendReceipt(std::move(peer), std::move(id)); },
        .markRead = [this](QString peer, QString id) { return markRead(std::move(peer), std::move(id)); },
        .noteMessageTime = [this](qint64 ms) { _noteMessageTime(ms); },
        .scheduleE2eBackupSoon = [this] { _incoming->e2eIntake().scheduleE2eBackupSoon(); },
        .hooks = [this]() -> const XmppServiceHooks & { return _hooks; },
        .log = _options.logSink,
    });
    QObject::connect(_merge.get(), &MessageMerge::published, this,
                     [this](const XmppEvent &event) { Q_EMIT events(event); });
    _deviceListPush = std::make_unique<E2eDeviceListPush>(E2eDeviceListPushLink{
        .database = _database,
        .clock = _clock,
        .ownBareJid = _ownBareJid,
        .e2e = [this]() -> E2eServiceOps & { return *_e2e; },
        .intake = [this]() -> E2eIntakeOps & { return _incoming->e2eIntake(); },
        .flushPendingForPeer = [this](QString peer) { return _outbox->flushPendingForPeer(std::move(peer), true); },
        .log = _options.logSink,
    });
    QObject::connect(_deviceListPush.get(), &E2eDeviceListPush::published, this,
                     [this](const XmppEvent &event) { Q_EMIT events(event); });
    _incoming = std::make_unique<IncomingPipeline>(IncomingPipelineLink{
        .ownBareJid = _ownBareJid,
        .merge = _merge.get(),
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .e2e = [this]() -> E2eServiceOps & { return *_e2e; },
        .applyDeviceListUpdate =
            [this](QString peer, QString devicesXml) {
                return _deviceListPush->applyE2eDeviceListUpdate(std::move(peer), std::move(devicesXml));
            },
        .log = _options.logSink,
    });
    QObject::connect(_incoming.get(), &IncomingPipeline::callSignals, this,
                     [this](const IncomingCallSignal &signal) { Q_EMIT callSignals(signal); });
    _archiveIntake = std::make_unique<ArchiveIntake>(_archiveIntakeLink());
    QObject::connect(_archiveIntake.get(), &ArchiveIntake::published, this,
                     [this](const XmppEvent &event) { Q_EMIT events(event); });
    ArchiveSyncLink archive{
        .database = _database,
        .clock = _clock,
        .intake = _archiveIntake.get(),
        .client = [this] { return client(); },
        .active = [this] { return isInitialized(); },
        .sessionReady = [this] { return sessionReady(); },
        .sessionTag = [this] { return _lifecycle->sessionTag(); },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .activeConversation = [this] { return _merge->activeConversation(); },
        .sendSignal = [this](const QString &peer, const QString &content,
                             const QString &kind) { _sendE2eSignal(peer, content, kind); },
        .pageSize = _options.archivePageSize,
        .log = _options.logSink,
    };
    _archiveSync = _options.makeArchiveSync ? _options.makeArchiveSync(std::move(archive))
                                            : std::make_unique<ArchiveSync>(std::move(archive));
    QObject::connect(_archiveSync.get(), &ArchiveSync::syncing, this, [this](bool on) { Q_EMIT archiveSyncing(on); });
    _backgroundSync = std::make_unique<BackgroundSync>(BackgroundSyncLink{
        .iq = _iq.get(),
        .clock = _clock,
        .database = _database,
        .active = [this] { return isInitialized(); },
        .wake =
            [this] {
                _outbox->setSkipSessionFlush(true);
                _lifecycle->reconnect().startWatched();
            },
        .syncDeletions = [this] { return _deletionSync->syncDeletedConversationsFromServer(); },
        .catchUp =
            [this](std::optional<QString> since) {
                HistoryRequest request;
                request.since = std::move(since);
                return _archiveSync->requestHistory(std::move(request));
            },
        // What the catch-up leaves behind it: the reconnect policy, typing and read marks.
        .settle =
            [this] {
                if (!sessionReady()) {
                    _outbox->setSkipSessionFlush(false);
                    if (isInitialized())
                        _lifecycle->reconnect().scheduleReconnect(false);
                }
                _chatStates->cancelComposingTimers();
                if (_database) {
                    _spawn(_database->clearStaleComposing(), QStringLiteral("[bgSync]"));
                    const auto marks = _merge->ownReadMarks();
                    for (auto it = marks.cbegin(); it != marks.cend(); ++it)
                        _spawn(markReadThrough(_database, it.key(), it.value()), QStringLiteral("[bgSync]"));
                }
            },
        .log = _options.logSink,
    });
    PresenceLink presence{
        .database = _database,
        .client = [this] { return client(); },
        .active = [this] { return isInitialized(); },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .ownBareJid = _ownBareJid,
        .log = _options.logSink,
    };
    _presence = _options.makePresence ? _options.makePresence(std::move(presence))
                                      : std::make_unique<PresenceService>(std::move(presence));
    QObject::connect(_presence.get(), &PresenceService::published, this,
                     [this](const XmppEvent &event) { Q_EMIT events(event); });
    _directory = std::make_unique<UserDirectory>([this] { return client(); }, _ownDomain, kRawIqTimeout);
    CarbonsLink carbons{.iq = _iq.get(), .log = _options.logSink};
    _carbons = _options.makeCarbons ? _options.makeCarbons(std::move(carbons))
                                    : std::make_unique<MessageCarbons>(std::move(carbons));
    _ownStamp = std::make_unique<OwnStamp>([this] { return serverNowMs(); });
    _outbox = _options.makeOutbox ? _options.makeOutbox(_outboxContext()) : std::make_unique<Outbox>(_outboxContext());
    _messageActions = _options.makeMessageActions ? _options.makeMessageActions(_messageActionsContext())
                                                  : std::make_unique<MessageActions>(_messageActionsContext());
    _mediaUploader = std::make_unique<MediaUploader>(_mediaUploaderContext());
    _spawn(_ownStamp->seed(_database), QStringLiteral("[send] "));
    if (_database) {
        // Messages that came while the disk was full were not stored: the archive has them.
        QObject::connect(_database, &ChatDatabase::storageFullChanged, this, [this](bool full) {
            if (!full && sessionReady())
                _spawn(_archiveSync->syncHistory(), QStringLiteral("[syncHistory] "));
        });
    }
}

XmppService::~XmppService()
{
    // The client's signals must not reach a half-destroyed service.
    if (client())
        QObject::disconnect(client(), nullptr, this, nullptr);
}

QString XmppService::normalizeJid(const QString &address) const
{
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty())
        return {};
    QString bare = bareOf(trimmed);
    if (!bare.contains(QLatin1Char('@')))
        bare += QLatin1Char('@') + _ownDomain;
    return bare;
}

bool XmppService::isSelf(const QString &address) const
{
    return normalizeJid(address) == _ownBareJid;
}

qint64 XmppService::serverNowMs() const
{
    return _serverTime->serverNowMs();
}

QString XmppService::newStanzaId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void XmppService::_publishState(XmppEventType type)
{
    Q_EMIT state(emptyEventOf(type));
}

void XmppService::_log(xmpp::LogLevel level, const QString &line) const
{
    _options.logSink(level, line);
}

void XmppService::_spawn(QCoro::Task<> task, const QString &tag)
{
    spawnLogged(std::move(task), tag, _options.logSink);
}

IqChannel::IqSend XmppService::sendIqXmlFunction()
{
    return _iq->sendIqXmlFunction();
}

QCoro::Task<QList<SearchResult>> XmppService::searchUsers(QString query)
{
    return _directory->searchUsers(std::move(query));
}

void XmppService::subscribePresence(const QString &address)
{
    _presence->subscribePresence(address);
}

bool XmppService::knowsPeer(const QString &bareJid) const
{
    return _presence->knowsPeer(bareJid);
}

void XmppService::broadcastStatus(std::optional<QString> show, std::optional<QString> standardId,
                                  std::optional<QString> statusText, std::optional<qint64> ts, bool birthday,
                                  std::optional<QString> description, std::optional<QString> xstatusId)
{
    _presence->broadcastStatus(std::move(show), std::move(standardId), std::move(statusText), ts, birthday,
                               std::move(description), std::move(xstatusId));
}

QCoro::Task<> XmppService::deleteConversation(QString jid)
{
    return _deletionSync->deleteConversation(std::move(jid));
}

QCoro::Task<> XmppService::reconcileLocalDeletion(QString jid)
{
    return _deletionSync->reconcileLocalDeletion(std::move(jid));
}

void XmppService::registerPushToken(const QString &token, bool sandbox)
{
    _push->registerPushToken(token, sandbox);
}

QCoro::Task<> XmppService::unregisterPushToken()
{
    return _push->unregisterPushToken();
}

QCoro::Task<> XmppService::ingestPushInbox()
{
    return _push->ingestPushInbox();
}

QCoro::Task<> XmppService::applyRemoteRead(QString chatKey)
{
    return _push->applyRemoteRead(std::move(chatKey));
}

QCoro::Task<> XmppService::syncNseSnapshot()
{
    return _push->syncNseSnapshot();
}

QCoro::Task<> XmppService::backgroundSync()
{
    return _backgroundSync->backgroundSync();
}

bool XmppService::inBackgroundSync() const
{
    return _backgroundSync->running();
}

QCoro::Task<> XmppService::disconnect()
{
    _serverTime->stop();
    return _lifecycle->disconnect();
}

OutboxContext XmppService::_outboxContext()
{
    OutboxContext c;
    c.database = _database;
    c.clock = _clock;
    c.ownBareJid = _ownBareJid;
    c.normalizeJid = [this](const QString &address) { return normalizeJid(address); };
    c.client = [this] { return client(); };
    c.e2e = [this]() -> E2eServiceOps & { return *_e2e; };
    c.initialized = [this] { return isInitialized(); };
    c.sessionReady = [this] { return sessionReady(); };
    c.inBackgroundSync = [this] { return inBackgroundSync(); };
    c.sessionTag = [this] { return _lifecycle->sessionTag(); };
    c.waitUntilSession = [this](std::chrono::milliseconds limit) { return _iq->waitUntilSession(limit); };
    c.connectNow = [this] { _lifecycle->reconnect().startWatched(); };
    c.nextOwnStampMs = [this] { return _ownStamp->next(); };
    c.ownStampSeed = _ownStamp->seeded();
    c.spawn = [this](QCoro::Task<> task, const QString &tag) { _spawn(std::move(task), tag); };
    c.log = [this](xmpp::LogLevel level, const QString &line) { _log(level, line); };
    c.userWroteTo = [this](const QString &peer) { _presence->userWroteTo(peer); };
    c.reuploadMedia = [this](ChatMessage message, QString peer, QString address) {
        return _mediaUploader->reuploadMedia(std::move(message), std::move(peer), std::move(address));
    };
    c.deliveryEnded = [this](const QString &localId) { _messageActions->dispatchRetract(localId); };
    c.sessionFlushStarted = [this] { _messageActions->workOffSignalQueues(); };
    return c;
}

MessageActionsContext XmppService::_messageActionsContext()
{
    MessageActionsContext c;
    c.database = _database;
    c.clock = _clock;
    c.ownBareJid = _ownBareJid;
    c.dataDirectory = _dataDirectory;
    c.normalizeJid = [this](const QString &address) { return normalizeJid(address); };
    c.client = [this] { return client(); };
    c.e2e = [this]() -> E2eServiceOps & { return *_e2e; };
    c.initialized = [this] { return isInitialized(); };
    c.sessionReady = [this] { return sessionReady(); };
    c.sendPlain = [this](const QString &stanza, QString *error) {
        return _outbox->sendPlain(stanza, error) == Outbox::PlainSend::Sent;
    };
    c.handedOff = [this](const QString &localId) { return _outbox->handedOff(localId); };
    c.spawn = [this](QCoro::Task<> task, const QString &tag) { _spawn(std::move(task), tag); };
    c.log = [this](xmpp::LogLevel level, const QString &line) { _log(level, line); };
    return c;
}

MediaUploaderContext XmppService::_mediaUploaderContext()
{
    MediaUploaderContext c;
    c.database = _database;
    c.clock = _clock;
    c.dataDirectory = _dataDirectory;
    c.uploadService = _options.uploadService.isEmpty() ? QStringLiteral("upload.") + _host : _options.uploadService;
    c.caCertificateFiles = _options.caCertificateFiles;
    c.normalizeJid = [this](const QString &address) { return normalizeJid(address); };
    c.sendIq = [this](QString iq, QString id, std::chrono::milliseconds timeout) {
        return _iq->sendRawIq(std::move(iq), std::move(id), timeout);
    };
    c.hooks = [this]() -> const XmppServiceHooks & { return _hooks; };
    c.storeMessage = [this](QString peer, QString body, OutgoingOptions options) {
        return _outbox->sendMessage(std::move(peer), std::move(body), std::move(options));
    };
    c.deliver = [this](QString peer, ChatMessage message) {
        return _outbox->deliver(std::move(peer), std::move(message));
    };
    c.markFailed = [this](QString localId) { return _outbox->markFailed(std::move(localId)); };
    c.spawn = [this](QCoro::Task<> task, const QString &tag) { _spawn(std::move(task), tag); };
    c.log = [this](xmpp::LogLevel level, const QString &line) { _log(level, line); };
    return c;
}

QCoro::Task<ChatMessage> XmppService::sendMedia(QString peer, QByteArray bytes, QString fileName,
                                                std::optional<QString> localPath, QString mime,
                                                std::optional<QString> body, bool deleteLocalAfterUpload,
                                                std::optional<QString> replyToStanzaId)
{
    return _mediaUploader->sendMedia(std::move(peer), std::move(bytes), std::move(fileName), std::move(localPath),
                                     std::move(mime), std::move(body), deleteLocalAfterUpload,
                                     std::move(replyToStanzaId));
}

QCoro::Task<std::optional<ChatMessage>> XmppService::sendVoiceMessage(QString peer, QString filePath)
{
    return _mediaUploader->sendVoiceMessage(std::move(peer), std::move(filePath));
}

QCoro::Task<> XmppService::editMessage(QString peer, QString newBody, QString wireId, QString localId)
{
    return _messageActions->editMessage(std::move(peer), std::move(newBody), std::move(wireId), std::move(localId));
}

QCoro::Task<> XmppService::deleteMessage(QString peer, ChatMessage message)
{
    return _messageActions->deleteMessage(std::move(peer), std::move(message));
}

void XmppService::sendReaction(QString peer, QString wireId, QStringList emojis)
{
    _messageActions->sendReaction(std::move(peer), std::move(wireId), std::move(emojis));
}

QCoro::Task<> XmppService::fanoutRead(QString peer)
{
    return _messageActions->fanoutRead(std::move(peer));
}

QCoro::Task<> XmppService::sendChatState(QString peer, QString state)
{
    return _messageActions->sendChatState(std::move(peer), std::move(state));
}

QCoro::Task<> XmppService::sendReceipt(QString peer, QString id)
{
    return _messageActions->sendReceipt(std::move(peer), std::move(id));
}

QCoro::Task<> XmppService::markRead(QString peer, QString id)
{
    return _messageActions->markRead(std::move(peer), std::move(id));
}

void XmppService::setActiveConversation(std::optional<QString> chat)
{
    const std::optional<QString> previous = _merge->activeConversation();
    if (chat && !chat->trimmed().isEmpty())
        _merge->setActiveConversation(normalizeJid(*chat));
    else
        _merge->setActiveConversation(std::nullopt);
    // Leaving the focused chat runs an all-chats catch-up that waited for it.
    if (previous && !_merge->activeConversation())
        _archiveSync->focusCleared();
}

void XmppService::setE2eIntake(std::unique_ptr<E2eIntakeOps> intake)
{
    _incoming->setE2eIntake(std::move(intake));
}

E2eIntakeOps &XmppService::e2eIntake()
{
    return _incoming->e2eIntake();
}

std::optional<QString> XmppService::activeConversation() const
{
    return _merge->activeConversation();
}

std::optional<qint64> XmppService::archiveTailTsFor(const QString &peer) const
{
    return _merge->archiveTailTsFor(peer);
}

ArchiveIntakeLink XmppService::_archiveIntakeLink()
{
    return ArchiveIntakeLink{
        .database = _database,
        .clock = _clock,
        .appliers = _merge.get(),
        .applyRetraction = [this](RetractedEvent event) { return _merge->applyRetraction(std::move(event)); },
        .applyHeldActions = [this](QStringList ids) { return _merge->applyHeldActions(std::move(ids)); },
        .prepareFromLookup =
            [this](const MessageEvent &event, const ArchiveLookupResult &found, bool countsUnread, bool backgroundRun) {
                return _merge->prepareFromLookup(event, found, countsUnread, backgroundRun);
            },
        .prefetchLinkPreview = [this](const MessageEvent &event) { _merge->prefetchLinkPreview(event); },
        .incrementsUnread = [this] { return _archiveSync->incrementsUnread(); },
        .inBackgroundSync = [this] { return inBackgroundSync(); },
        .incomingTurns = [this] { return _merge->incomingTurns(); },
        .persistTurns = [this] { return _merge->persistTurns(); },
        .log = _options.logSink,
    };
}

int XmppService::archiveSyncDepth() const
{
    return _archiveSync->archiveSyncDepth();
}

QCoro::Task<bool> XmppService::requestChatHistory(HistoryRequest request)
{
    return _archiveSync->requestHistory(std::move(request));
}


void XmppService::_noteMessageTime(qint64 ms) const
{
    _ownStamp->note(ms);
}

QCoro::Task<ChatMessage> XmppService::sendMessage(QString peer, QString body, OutgoingOptions options)
{
    return _outbox->sendMessage(std::move(peer), std::move(body), std::move(options));
}

QCoro::Task<> XmppService::forwardMessage(QString target, ChatMessage message, QString fallbackBody, QString comment,
                                          std::optional<QString> forwardFromChat,
                                          std::optional<QString> forwardFromName)
{
    return _outbox->forwardMessage(std::move(target), std::move(message), std::move(fallbackBody), std::move(comment),
                                   std::move(forwardFromChat), std::move(forwardFromName));
}

QCoro::Task<> XmppService::resendMessage(ChatMessage message)
{
    return _outbox->resendMessage(std::move(message));
}

QCoro::Task<int> XmppService::flushPendingOutbound(std::chrono::milliseconds timeout)
{
    return _outbox->flushPendingOutbound(timeout);
}

QCoro::Task<> XmppService::flushPendingFor(QString peer)
{
    return _outbox->flushPendingForPeer(std::move(peer), false);
}

QCoro::Task<bool> XmppService::peerHasE2eDevice(QString address, bool refresh)
{
    const QString jid = normalizeJid(address);
    if (jid.isEmpty() || isSelf(jid))
        co_return true;
    auto ask = _e2e->peerHasE2eDevice(jid, refresh);
    const bool has = co_await std::move(ask);
    co_return has;
}

QCoro::Task<std::optional<QString>> XmppService::safetyNumberFor(QString peer)
{
    QPointer<XmppService> self(this);
    const QString jid = normalizeJid(peer);
    auto readOwn = _e2e->ownMasterPublicKey();
    const std::optional<QString> own = co_await std::move(readOwn);
    if (!self || !own || own->isEmpty() || !_database || jid.isEmpty())
        co_return std::nullopt;
    auto readTheirs = _database->getAccountIdentity(jid);
    const std::optional<AccountIdentity> theirs = co_await std::move(readTheirs);
    if (!self || !theirs || theirs->mskPublic.isEmpty())
        co_return std::nullopt;
    co_return computeSafetyNumber(*own, theirs->mskPublic);
}

QCoro::Task<> XmppService::verifyContact(QString peer)
{
    QPointer<XmppService> self(this);
    const QString jid = normalizeJid(peer);
    if (!_database || jid.isEmpty())
        co_return;
    auto verify = ::ostrel::verifyContact(*_database, jid);
    co_await std::move(verify);
    // Messages held while the key change was not accepted leave now.
    if (self && !isSelf(jid))
        _spawn(_outbox->flushPendingForPeer(jid, true), QStringLiteral("[send]"));
}

bool XmppService::sendSignal(const QString &stanza)
{
    if (_options.sendRaw)
        return _options.sendRaw(stanza);
    return client() && client()->sendRaw(stanza) != xmpp::SendResult::Refused;
}

void XmppService::_sendE2eSignal(const QString &peer, const QString &content, const QString &kind)
{
    _e2e->sendE2eSignal(peer, content, parseE2eKind(kind));
}

QCoro::Task<> XmppService::sendCallFingerprint(QString peer, QString session, QString value)
{
    _e2e->sendE2eSignal(normalizeJid(peer), callFingerprintElement(session, value), E2eKind::call);
    co_return;
}

E2eLayerFaces XmppService::e2eLayerFaces()
{
    E2eLayerFaces faces;
    faces.spawn = [this](QCoro::Task<> task, const QString &tag) { _spawn(std::move(task), tag); };
    faces.log = [this](xmpp::LogLevel level, const QString &line) { _log(level, line); };
    faces.sendIq = sendIqXmlFunction();
    faces.appliers = _merge.get();
    faces.noteMessageTime = [this](qint64 ms) { _noteMessageTime(ms); };
    faces.clearChatNotifications = [](QString chat) { return MessageMerge::clearChatNotifications(std::move(chat)); };
    faces.reregisterPushWithDevice = [this] { return _push->reregisterPushWithDevice(); };
    faces.flushPendingForPeer = [this](QString peer, bool ignoreWindow) {
        return _outbox->flushPendingForPeer(std::move(peer), ignoreWindow);
    };
    return faces;
}

void XmppService::setE2eOperations(std::unique_ptr<E2eServiceOps> ops)
{
    _e2e = ops ? std::move(ops) : std::make_unique<E2eUnattachedOps>();
}

QCoro::Task<> XmppService::ensureE2eBootstrapped()
{
    const auto sink = _options.logSink;
    try {
        co_await _e2e->ensureE2eBootstrapped();
    } catch (const std::exception &e) {
        sink(xmpp::LogLevel::Warning, QStringLiteral("[e2e] bootstrap failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace ostrel
