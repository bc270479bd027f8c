/*
 * Builds the parts behind one signed-in account and ties them to each other, to the connection and
 * to the owner's outlets. They meet through callbacks that look their target up when called, so
 * parts can depend on each other in a circle; raw pointers and values read on the spot need their
 * source built first, which fixes the order in the constructor. Stanzas enter by the client's
 * signals and go to the incoming pipeline, presence or the IQ channel; what the parts publish
 * leaves through the outlets. The encryption operations are a slot that can be swapped.
 */
#include "data/network/xmpp_service_parts.h"

#include "crypto/e2e/e2e_envelope.h"
#include "data/local/chat_database.h"
#include "data/network/archive/archive_intake.h"
#include "data/network/archive/archive_sync.h"
#include "data/network/call/call_signaling.h"
#include "data/network/connection/background_sync.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/connection/message_carbons.h"
#include "data/network/connection/reconnect_policy.h"
#include "data/network/connection/server_time.h"
#include "data/network/connection/session_lifecycle.h"
#include "data/network/connection/spawn_logged.h"
#include "data/network/credentials/secure_store.h"
#include "data/network/deletion/deletion_sync.h"
#include "data/network/e2e/e2e_device_list_push.h"
#include "data/network/e2e/e2e_layer_faces.h"
#include "data/network/e2e/e2e_service_ops.h"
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
    // Reached only for text the parser refuses. The cut is at the first slash, because a resource
    // may hold slashes itself: "a/b/c" becomes "a".
    const qsizetype slash = trimmed.indexOf(QLatin1Char('/'));
    return slash < 0 ? trimmed : trimmed.left(slash);
}

// Marks first and refreshes after; the other way round the unread count would be worked out from
// messages not yet marked. The peer is taken by value because the coroutine can outlive the
// caller's loop step, and the database must stay alive until both steps are done.
QCoro::Task<> markReadThrough(ChatDatabase *database, QString peer, qint64 through)
{
    co_await database->markIncomingRead(peer, through);
    co_await database->refreshSessionUnread(peer);
}

} // namespace

// The callbacks made here capture this object, and some reach parts that are created only near the
// end, such as the message actions. No part may therefore call back from its own constructor into
// one that is built later.
XmppServiceParts::XmppServiceParts(Account setup, QString jid, QString password, Outlets outlets)
    : _account(std::move(setup)), _outlets(std::move(outlets)), _e2e(std::make_unique<E2eUnattachedOps>())
{
    // The sink is settled before any link copies it, so `log` and `spawn` can use it without
    // asking whether it is set.
    if (!_account.options.logSink)
        _account.options.logSink = defaultLog;
    const XmppServiceOptions &options = _account.options;
    _account.clock = options.clock ? options.clock : &ServiceClock::system();
    _account.ownBareJid = bareOf(jid.trimmed());
    const qsizetype at = _account.ownBareJid.lastIndexOf(QLatin1Char('@'));
    _account.ownDomain = at < 0 ? _account.ownBareJid : _account.ownBareJid.mid(at + 1);
    xmpp::XmppClientSettings account;
    account.jid = _account.ownBareJid;
    account.password = std::move(password);
    account.host = _account.host;
    account.port = options.port;
    account.path = options.path;
    account.tls = options.tls;
    account.caCertificateFiles = options.caCertificateFiles;
    account.dataRoot = _account.dataDirectory;
    // The lifecycle comes first because the later parts ask it for the client and the session
    // state. They fetch the client through a callback, since there is none before `initialize`,
    // and must be ready for null. Among the session start steps, `prune` stays null without a
    // database, as its callback would dereference it.
    _lifecycle = std::make_unique<SessionLifecycle>(SessionLifecycleLink{
        .clock = _account.clock,
        .client = std::move(account),
        .prepare = [this] { _messageActions->loadPendingActions(); },
        .wireClient =
            [this](xmpp::XmppClient &c) {
                // The owner is the context of these connections, so Qt runs the handlers in the
                // owner's thread and drops them when the owner goes. The wiring sits in a callback
                // so that it is applied to the client the lifecycle passes in.
                QObject::connect(&c, &xmpp::XmppClient::messageReceived, _outlets.owner,
                                 [this](const xmpp::Stanza &s) { _incoming->onMessageStanza(s); });
                QObject::connect(&c, &xmpp::XmppClient::presenceReceived, _outlets.owner,
                                 [this](const xmpp::Stanza &s) { _presence->onPresenceStanza(s); });
                QObject::connect(&c, &xmpp::XmppClient::iqReceived, _outlets.owner,
                                 [this](const xmpp::Stanza &s) { _iq->onIqRequest(s); });
                QObject::connect(&c, &xmpp::XmppClient::messagesAcknowledged, _outlets.owner,
                                 [this](const QStringList &ids) {
                                     spawn(_outbox->raiseAcknowledged(ids), QStringLiteral("[send]"));
                                 });
            },
        .publishState = [this](XmppEventType type) { _outlets.state(emptyEventOf(type)); },
        .sessionChanged =
            [this](bool ready) {
                // Losing the session ends here: without the return, the lines below would mark the
                // channel ready again and start encryption work with no session to send on.
                if (!ready) {
                    _iq->setSessionReady(false);
                    _e2e->sessionLost();
                    return;
                }
                // Each session has its own outbox flush; sends still waiting for an earlier one go on.
                _outbox->sessionStarted();
                // Comes after the outbox's session start, so whatever the ready channel lets go on
                // already finds the outbox in the new session.
                _iq->setSessionReady(true);
                _e2e->scheduleE2eDrain();
                if (_e2e->hasPendingResendRequests())
                    _e2e->scheduleResendFlush(1s);
                _e2e->retryUndecrypted();
            },
        .cancelComposingTimers = [this] { _chatStates->cancelComposingTimers(); },
        .clearStaleComposing =
            [this] {
                if (_account.database)
                    spawn(_account.database->clearStaleComposing(), QStringLiteral("[reconnect]"));
            },
        .inBackgroundSync = [this] { return _backgroundSync->running(); },
        .resumed = [this] { spawn(_push->ingestPushInbox(), QStringLiteral("[push]")); },
        .inboundSilenceMs = options.inboundSilenceMs,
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
                .announceConnected = [this] { _outlets.state(emptyEventOf(XmppEventType::connected)); },
                .ensureE2eBootstrapped = [this] { return ensureE2eBootstrapped(); },
                .syncDeletions = [this] { return _deletionSync->syncDeletedConversationsFromServer(); },
                .prune = _account.database ? std::function<QCoro::Task<>()>(
                                                 [this] { return _account.database->pruneTombstonedSessions(); })
                                           : nullptr,
                .syncHistory = [this] { return _archiveSync->syncHistory(); },
                .resendReadMarkers = [this] { return _archiveSync->resendReadMarkersOnReconnect(); },
                .repairOrdering = [this] { return _archiveSync->repairOrderingOnce(); },
                .flushOutbox = [this] { return _outbox->flushPending(); },
                .resumeCutCatchUp = [this] { return _archiveSync->goOnWithInterruptedCatchUp(); },
                .spawn = [this](QCoro::Task<> task, const QString &tag) { spawn(std::move(task), tag); },
                .log = options.logSink,
            },
        .log = options.logSink,
    });
    // Built right after the lifecycle because server time, deletion sync, push, background sync
    // and carbons take it as a raw pointer. It counts as active from initialization on, even with
    // no session; readiness is set separately by `sessionChanged` above.
    _iq = std::make_unique<IqChannel>(IqChannel::Link{
        .clock = _account.clock,
        .client = [this] { return _lifecycle->client(); },
        .active = [this] { return _lifecycle->initialized(); },
        .log = options.logSink,
    });
    ServerTimeLink serverTime{
        .iq = _iq.get(), .clock = _account.clock, .domain = _account.ownDomain, .log = options.logSink};
    // A maker from the options replaces the real part, here and below, and gets the same link.
    // Only the chosen branch of the conditional runs, so the link is moved from once although both
    // branches name it.
    _serverTime = options.makeServerTime ? options.makeServerTime(std::move(serverTime))
                                         : std::make_unique<ServerTime>(std::move(serverTime));
    DeletionSyncLink deletion{
        .database = _account.database,
        .iq = _iq.get(),
        .clock = _account.clock,
        .active = [this] { return _lifecycle->initialized(); },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .ownBareJid = _account.ownBareJid,
        .ownDomain = _account.ownDomain,
        .serverNowMs = [this] { return _serverTime->serverNowMs(); },
        .wiped =
            [this](const QString &peer) {
                // Only the wiped chat is closed as the active one; another open chat stays as it
                // is. The merge is built after this link, so it is looked up at call time.
                if (_merge->activeConversation() == peer)
                    _merge->setActiveConversation(std::nullopt);
            },
        .log = options.logSink,
    };
    _deletionSync = options.makeDeletionSync ? options.makeDeletionSync(std::move(deletion))
                                             : std::make_unique<DeletionSync>(std::move(deletion));
    // The encryption operations may be installed after this point, so even the device id is asked
    // for by callback. `startE2eBootstrap` only starts the bootstrap: its return does not mean
    // that encryption is ready.
    PushBridgeLink push{
        .database = _account.database,
        .iq = _iq.get(),
        .clock = _account.clock,
        .active = [this] { return _lifecycle->initialized(); },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .ownBareJid = _account.ownBareJid,
        .ownDeviceId = [this] { return _e2e->ownDeviceId(); },
        .startE2eBootstrap = [this] { spawn(ensureE2eBootstrapped(), QStringLiteral("[push]")); },
        .ingestE2e =
            [this](QString stanza, QString id) { return _e2e->ingestPushE2e(std::move(stanza), std::move(id)); },
        .activeConversation = [this] { return _merge->activeConversation(); },
        .applyOwnRead = [this](QString chat) { return _merge->applyOwnRead(std::move(chat)); },
        .log = options.logSink,
    };
    _push = options.makePushBridge ? options.makePushBridge(std::move(push))
                                   : std::make_unique<PushBridge>(std::move(push));
    // Must precede the merge, which takes it as a raw pointer. Background sync does not exist yet,
    // so its state is asked for by callback.
    _chatStates = std::make_unique<ChatStates>(ChatStatesLink{
        .database = _account.database,
        .clock = _account.clock,
        .ownBareJid = _account.ownBareJid,
        .inBackgroundSync = [this] { return _backgroundSync->running(); },
        .sessionReadyAt = [this] { return _lifecycle->sessionReadyAt(); },
        .log = options.logSink,
    });
    // The merge and the archive intake need each other. The intake takes the merge as a raw
    // pointer, so the merge is built first and reaches the intake through a callback, which must
    // not be called before the intake exists.
    _merge = std::make_unique<MessageMerge>(MessageMergeLink{
        .database = _account.database,
        .clock = _account.clock,
        .ownBareJid = _account.ownBareJid,
        .chatStates = _chatStates.get(),
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .serverNowMs = [this] { return _serverTime->serverNowMs(); },
        .inBackgroundSync = [this] { return _backgroundSync->running(); },
        .incrementsUnread = [this] { return _archiveSync->incrementsUnread(); },
        .archiveIntake = [this]() -> ArchiveIntake & { return *_archiveIntake; },
        .applyConversationDeleted =
            [this](ConversationDeletedEvent event) {
                return _deletionSync->applyConversationDeleted(std::move(event));
            },
        .sendReceipt =
            [this](QString peer, QString id) { return _messageActions->sendReceipt(std::move(peer), std::move(id)); },
        .markRead =
            [this](QString peer, QString id) { return _messageActions->markRead(std::move(peer), std::move(id)); },
        .noteMessageTime = [this](qint64 ms) { _ownStamp->note(ms); },
        .scheduleE2eBackupSoon = [this] { _incoming->e2eIntake().scheduleE2eBackupSoon(); },
        .hooks = [this]() -> const XmppServiceHooks & { return _account.hooks; },
        .log = options.logSink,
    });
    // The merge, the device list push, the archive intake and presence all publish into this one
    // outlet, so a subscriber cannot tell from the signal which part an event came from.
    QObject::connect(_merge.get(), &MessageMerge::published, _outlets.owner,
                     [this](const XmppEvent &event) { _outlets.events(event); });
    // The `true` passed to the flush is the argument that `e2eLayerFaces` calls `ignoreWindow`:
    // after a device list update the peer's waiting messages are flushed without regard to that
    // window.
    _deviceListPush = std::make_unique<E2eDeviceListPush>(E2eDeviceListPushLink{
        .database = _account.database,
        .clock = _account.clock,
        .ownBareJid = _account.ownBareJid,
        .e2e = [this]() -> E2eServiceOps & { return *_e2e; },
        .intake = [this]() -> E2eIntakeOps & { return _incoming->e2eIntake(); },
        .flushPendingForPeer = [this](QString peer) { return _outbox->flushPendingForPeer(std::move(peer), true); },
        .log = options.logSink,
    });
    QObject::connect(_deviceListPush.get(), &E2eDeviceListPush::published, _outlets.owner,
                     [this](const XmppEvent &event) { _outlets.events(event); });
    _incoming = std::make_unique<IncomingPipeline>(IncomingPipelineLink{
        .ownBareJid = _account.ownBareJid,
        .merge = _merge.get(),
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .e2e = [this]() -> E2eServiceOps & { return *_e2e; },
        .applyDeviceListUpdate =
            [this](QString peer, QString devicesXml) {
                return _deviceListPush->applyE2eDeviceListUpdate(std::move(peer), std::move(devicesXml));
            },
        .log = options.logSink,
    });
    QObject::connect(_incoming.get(), &IncomingPipeline::callSignals, _outlets.owner,
                     [this](const IncomingCallSignal &signal) { _outlets.callSignals(signal); });
    _archiveIntake = std::make_unique<ArchiveIntake>(_archiveIntakeLink());
    QObject::connect(_archiveIntake.get(), &ArchiveIntake::published, _outlets.owner,
                     [this](const XmppEvent &event) { _outlets.events(event); });
    // The archive sync names a signal's kind as text, which is parsed here into the encryption
    // layer's own type. A page size of 0 is passed on as it is, for the archive sync to replace
    // with its default.
    ArchiveSyncLink archive{
        .database = _account.database,
        .clock = _account.clock,
        .intake = _archiveIntake.get(),
        .client = [this] { return _lifecycle->client(); },
        .active = [this] { return _lifecycle->initialized(); },
        .sessionReady = [this] { return _lifecycle->sessionReady(); },
        .sessionTag = [this] { return _lifecycle->sessionTag(); },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .activeConversation = [this] { return _merge->activeConversation(); },
        .sendSignal = [this](const QString &peer, const QString &content,
                             const QString &kind) { _e2e->sendE2eSignal(peer, content, parseE2eKind(kind)); },
        .pageSize = options.archivePageSize,
        .log = options.logSink,
    };
    _archiveSync = options.makeArchiveSync ? options.makeArchiveSync(std::move(archive))
                                           : std::make_unique<ArchiveSync>(std::move(archive));
    QObject::connect(_archiveSync.get(), &ArchiveSync::syncing, _outlets.owner,
                     [this](bool on) { _outlets.archiveSyncing(on); });
    _backgroundSync = std::make_unique<BackgroundSync>(BackgroundSyncLink{
        .iq = _iq.get(),
        .clock = _account.clock,
        .database = _account.database,
        .active = [this] { return _lifecycle->initialized(); },
        .wake =
            [this] {
                // Set before connecting, so that a session that comes up quickly already finds the
                // flag.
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
                // With no session at the end, the skip is taken back, or a later ordinary session
                // would inherit it. A reconnect is then planned, but only while the service is
                // still initialized, so that a stopped one is not brought back. With a session
                // standing, both steps are passed over.
                if (!_lifecycle->sessionReady()) {
                    _outbox->setSkipSessionFlush(false);
                    if (_lifecycle->initialized())
                        _lifecycle->reconnect().scheduleReconnect(false);
                }
                // The timers go first, so that none fires later for a typing mark the database is
                // already clearing.
                _chatStates->cancelComposingTimers();
                if (_account.database) {
                    spawn(_account.database->clearStaleComposing(), QStringLiteral("[bgSync]"));
                    // This is a copy, so the iterators hold even if the merge changes its own
                    // marks while the spawned tasks run. An entry of 5000 for a chat marks its
                    // incoming messages read through 5000 and then refreshes its unread count.
                    const auto marks = _merge->ownReadMarks();
                    for (auto it = marks.cbegin(); it != marks.cend(); ++it)
                        spawn(markReadThrough(_account.database, it.key(), it.value()), QStringLiteral("[bgSync]"));
                }
            },
        .log = options.logSink,
    });
    PresenceLink presence{
        .database = _account.database,
        .client = [this] { return _lifecycle->client(); },
        .active = [this] { return _lifecycle->initialized(); },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .ownBareJid = _account.ownBareJid,
        .log = options.logSink,
    };
    _presence = options.makePresence ? options.makePresence(std::move(presence))
                                     : std::make_unique<PresenceService>(std::move(presence));
    QObject::connect(_presence.get(), &PresenceService::published, _outlets.owner,
                     [this](const XmppEvent &event) { _outlets.events(event); });
    // Takes the client by callback, since a pointer fetched now would be null.
    _directory = std::make_unique<UserDirectory>([this] { return _lifecycle->client(); }, _account.ownDomain,
                                                 IqChannel::kRawIqTimeout);
    CarbonsLink carbons{.iq = _iq.get(), .log = options.logSink};
    _carbons = options.makeCarbons ? options.makeCarbons(std::move(carbons))
                                   : std::make_unique<MessageCarbons>(std::move(carbons));
    // Own messages get their stamps from here, based on server time: the merge and the encryption
    // layer report the times they see through `note`, and the outbox draws from `next`. It must
    // exist before `_outboxContext` runs, which reads `seeded` at once.
    _ownStamp = std::make_unique<OwnStamp>([this] { return _serverTime->serverNowMs(); });
    _outbox = options.makeOutbox ? options.makeOutbox(_outboxContext()) : std::make_unique<Outbox>(_outboxContext());
    _messageActions = options.makeMessageActions ? options.makeMessageActions(_messageActionsContext())
                                                 : std::make_unique<MessageActions>(_messageActionsContext());
    // The uploader and the outbox use each other, for renewed uploads one way and for storing,
    // delivering and failing messages the other. Both go through callbacks, so either could be
    // built first.
    _mediaUploader = std::make_unique<MediaUploader>(_mediaUploaderContext());
    // Seeding is only started here and may still be running when the constructor returns.
    spawn(_ownStamp->seed(_account.database), QStringLiteral("[send] "));
    if (_account.database) {
        // Messages that came while the disk was full were not stored: the archive has them.
        QObject::connect(_account.database, &ChatDatabase::storageFullChanged, _outlets.owner, [this](bool full) {
            // Acts only on the change back to free space. Without a session nothing is started,
            // because the next session start has a history sync among its steps.
            if (!full && _lifecycle->sessionReady())
                spawn(_archiveSync->syncHistory(), QStringLiteral("[syncHistory] "));
        });
    }
}

// Defined here, where the headers of the parts are included: a `unique_ptr` needs the complete
// type of what it destroys.
XmppServiceParts::~XmppServiceParts() = default;

QString XmppServiceParts::normalizeJid(const QString &address) const
{
    const QString trimmed = address.trimmed();
    // Without this an empty address would turn into "@" followed by the own domain.
    if (trimmed.isEmpty())
        return {};
    QString bare = bareOf(trimmed);
    if (!bare.contains(QLatin1Char('@')))
        bare += QLatin1Char('@') + _account.ownDomain;
    return bare;
}

void XmppServiceParts::log(xmpp::LogLevel level, const QString &line) const
{
    _account.options.logSink(level, line);
}

// A `sendRaw` from the options takes the place of the client, which then need not exist. Otherwise
// a missing client counts as a refusal and every result but `Refused` as success, so true does not
// say that the server has the stanza.
bool XmppServiceParts::sendSignal(const QString &stanza)
{
    if (_account.options.sendRaw)
        return _account.options.sendRaw(stanza);
    xmpp::XmppClient *client = _lifecycle->client();
    return client && client->sendRaw(stanza) != xmpp::SendResult::Refused;
}

// The faces hold this object and the merge by plain pointer, so they must not be used after it is
// gone. The outlets are copied in, which lets the encryption layer publish to the owner directly,
// without passing through the merge.
E2eLayerFaces XmppServiceParts::e2eLayerFaces()
{
    E2eLayerFaces faces;
    faces.spawn = [this](QCoro::Task<> task, const QString &tag) { spawn(std::move(task), tag); };
    faces.log = [this](xmpp::LogLevel level, const QString &line) { log(level, line); };
    faces.sendIq = _iq->sendIqXmlFunction();
    faces.appliers = _merge.get();
    faces.noteMessageTime = [this](qint64 ms) { _ownStamp->note(ms); };
    faces.clearChatNotifications = [](QString chat) { return MessageMerge::clearChatNotifications(std::move(chat)); };
    faces.reregisterPushWithDevice = [this] { return _push->reregisterPushWithDevice(); };
    faces.flushPendingForPeer = [this](QString peer, bool ignoreWindow) {
        return _outbox->flushPendingForPeer(std::move(peer), ignoreWindow);
    };
    faces.sendSignal = [this](const QString &stanza) { return sendSignal(stanza); };
    faces.events = _outlets.events;
    faces.state = _outlets.state;
    faces.callSignals = _outlets.callSignals;
    return faces;
}

// For work nobody waits for: the caller gets no result back, so a step that must follow the task
// belongs inside the task itself.
void XmppServiceParts::spawn(QCoro::Task<> task, const QString &tag)
{
    spawnLogged(std::move(task), tag, _account.options.logSink);
}

// Null detaches the encryption layer and puts the unattached operations back, so the slot stays
// filled and can be dereferenced unchecked. The replaced object is destroyed at once, which is why
// the parts ask for the operations through a callback each time and must not keep the reference.
void XmppServiceParts::setE2eOperations(std::unique_ptr<E2eServiceOps> ops)
{
    _e2e = ops ? std::move(ops) : std::make_unique<E2eUnattachedOps>();
}

// A `std::exception` ends here as a warning, so the session start and the push bridge, which both
// use this, see a failed bootstrap as a finished one. The sink is copied before the wait, so
// logging afterwards does not go through this object.
QCoro::Task<> XmppServiceParts::ensureE2eBootstrapped()
{
    const auto sink = _account.options.logSink;
    try {
        co_await _e2e->ensureE2eBootstrapped();
    } catch (const std::exception &e) {
        sink(xmpp::LogLevel::Warning, QStringLiteral("[e2e] bootstrap failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Runs inside the constructor. Of the other parts only the own stamp is read on the spot; the rest
// is copied from the account or looked up when called.
OutboxContext XmppServiceParts::_outboxContext()
{
    OutboxContext c;
    c.database = _account.database;
    c.clock = _account.clock;
    c.ownBareJid = _account.ownBareJid;
    c.normalizeJid = [this](const QString &address) { return normalizeJid(address); };
    c.client = [this] { return _lifecycle->client(); };
    c.e2e = [this]() -> E2eServiceOps & { return *_e2e; };
    c.initialized = [this] { return _lifecycle->initialized(); };
    c.sessionReady = [this] { return _lifecycle->sessionReady(); };
    c.inBackgroundSync = [this] { return _backgroundSync->running(); };
    c.sessionTag = [this] { return _lifecycle->sessionTag(); };
    c.waitUntilSession = [this](std::chrono::milliseconds limit) { return _iq->waitUntilSession(limit); };
    c.connectNow = [this] { _lifecycle->reconnect().startWatched(); };
    c.nextOwnStampMs = [this] { return _ownStamp->next(); };
    c.ownStampSeed = _ownStamp->seeded();
    c.spawn = [this](QCoro::Task<> task, const QString &tag) { spawn(std::move(task), tag); };
    c.log = [this](xmpp::LogLevel level, const QString &line) { log(level, line); };
    c.userWroteTo = [this](const QString &peer) { _presence->userWroteTo(peer); };
    c.reuploadMedia = [this](ChatMessage message, QString peer, QString address) {
        return _mediaUploader->reuploadMedia(std::move(message), std::move(peer), std::move(address));
    };
    // The end of a delivery is the moment to dispatch a retraction for the same local id.
    // `handedOff` below is the opposite way, by which the message actions ask the outbox about a
    // message.
    c.deliveryEnded = [this](const QString &localId) { _messageActions->dispatchRetract(localId); };
    c.sessionFlushStarted = [this] { _messageActions->workOffSignalQueues(); };
    return c;
}

MessageActionsContext XmppServiceParts::_messageActionsContext()
{
    MessageActionsContext c;
    c.database = _account.database;
    c.clock = _account.clock;
    c.ownBareJid = _account.ownBareJid;
    c.dataDirectory = _account.dataDirectory;
    c.normalizeJid = [this](const QString &address) { return normalizeJid(address); };
    c.client = [this] { return _lifecycle->client(); };
    c.e2e = [this]() -> E2eServiceOps & { return *_e2e; };
    c.initialized = [this] { return _lifecycle->initialized(); };
    c.sessionReady = [this] { return _lifecycle->sessionReady(); };
    // Only `Sent` becomes true; the outbox's other outcomes look the same to the message actions.
    c.sendPlain = [this](const QString &stanza, QString *error) {
        return _outbox->sendPlain(stanza, error) == Outbox::PlainSend::Sent;
    };
    c.handedOff = [this](const QString &localId) { return _outbox->handedOff(localId); };
    c.spawn = [this](QCoro::Task<> task, const QString &tag) { spawn(std::move(task), tag); };
    c.log = [this](xmpp::LogLevel level, const QString &line) { log(level, line); };
    return c;
}

MediaUploaderContext XmppServiceParts::_mediaUploaderContext()
{
    MediaUploaderContext c;
    c.database = _account.database;
    c.clock = _account.clock;
    c.dataDirectory = _account.dataDirectory;
    // The default follows the host connected to, not the account's domain: host "chat.example.org"
    // gives "upload.chat.example.org".
    c.uploadService = _account.options.uploadService.isEmpty() ? QStringLiteral("upload.") + _account.host
                                                               : _account.options.uploadService;
    c.caCertificateFiles = _account.options.caCertificateFiles;
    c.normalizeJid = [this](const QString &address) { return normalizeJid(address); };
    // The id travels beside the stanza text and must be the one written in it, since an XMPP
    // answer is matched to its request by id.
    c.sendIq = [this](QString iq, QString id, std::chrono::milliseconds timeout) {
        return _iq->sendRawIq(std::move(iq), std::move(id), timeout);
    };
    c.hooks = [this]() -> const XmppServiceHooks & { return _account.hooks; };
    c.storeMessage = [this](QString peer, QString body, OutgoingOptions options) {
        return _outbox->sendMessage(std::move(peer), std::move(body), std::move(options));
    };
    c.deliver = [this](QString peer, ChatMessage message) {
        return _outbox->deliver(std::move(peer), std::move(message));
    };
    c.markFailed = [this](QString localId) { return _outbox->markFailed(std::move(localId)); };
    c.spawn = [this](QCoro::Task<> task, const QString &tag) { spawn(std::move(task), tag); };
    c.log = [this](xmpp::LogLevel level, const QString &line) { log(level, line); };
    return c;
}

// Needs the merge to exist, as its raw pointer is taken here. The archive sync and background sync
// are created later, so their answers come through callbacks. The turns are the merge's own, so
// the intake does not keep a separate order.
ArchiveIntakeLink XmppServiceParts::_archiveIntakeLink()
{
    return ArchiveIntakeLink{
        .database = _account.database,
        .clock = _account.clock,
        .appliers = _merge.get(),
        .applyRetraction = [this](RetractedEvent event) { return _merge->applyRetraction(std::move(event)); },
        .applyHeldActions = [this](QStringList ids) { return _merge->applyHeldActions(std::move(ids)); },
        .prepareFromLookup =
            [this](const MessageEvent &event, const ArchiveLookupResult &found, bool countsUnread, bool backgroundRun) {
                return _merge->prepareFromLookup(event, found, countsUnread, backgroundRun);
            },
        .prefetchLinkPreview = [this](const MessageEvent &event) { _merge->prefetchLinkPreview(event); },
        .incrementsUnread = [this] { return _archiveSync->incrementsUnread(); },
        .inBackgroundSync = [this] { return _backgroundSync->running(); },
        .incomingTurns = [this] { return _merge->incomingTurns(); },
        .persistTurns = [this] { return _merge->persistTurns(); },
        .log = _account.options.logSink,
    };
}

} // namespace ostrel
