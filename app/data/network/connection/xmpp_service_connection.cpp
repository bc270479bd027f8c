// Connection lifecycle: client creation, connect and disconnect, back-off, watchdog, liveness, wake and
// network changes, transport drops.
#include "data/network/xmpp_service.h"
#include "data/network/outgoing/message_actions.h"
#include "data/network/outgoing/outbox.h"

#include "data/local/chat_database.h"
#include "data/network/archive/archive_sync.h"
#include "data/network/connection/liveness_watch.h"
#include "data/network/connection/message_carbons.h"
#include "data/network/connection/reconnect_policy.h"
#include "data/network/connection/server_time.h"
#include "data/network/connection/session_start.h"
#include "data/network/deletion/deletion_sync.h"
#include "data/network/incoming/chat_states.h"
#include "data/network/incoming/incoming_pipeline.h"
#include "data/network/incoming/message_merge.h"
#include "data/network/host/push_bridge.h"
#include "data/network/presence/presence_service.h"

namespace ostrel {

namespace {

constexpr int kResourceSuffixLength = 8;

// Names for the log line of a transport drop. The switch has no default; the "?" after it covers a
// value outside the four listed.
const char *transportStateName(xmpp::TransportState state)
{
    switch (state) {
    case xmpp::TransportState::Disconnected: return "disconnected";
    case xmpp::TransportState::Connecting: return "connecting";
    case xmpp::TransportState::Connected: return "connected";
    case xmpp::TransportState::Failure: return "connectionFailure";
    }
    return "?";
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The rows are marked first and the chat's unread state is refreshed second, so the refresh works
// on the rows as marked.
QCoro::Task<> markReadThrough(ChatDatabase *database, QString peer, qint64 through)
{
    co_await database->markIncomingRead(peer, through);
    co_await database->refreshSessionUnread(peer);
}

} // namespace

// Unset, unparsable, zero and negative values fall back to the default. " 45 " gives 45 because
// the text is trimmed, while "45s" and "0" give the default.
int XmppService::keepAliveSeconds()
{
    const QByteArray raw = qgetenv("OSTREL_KEEPALIVE_SECONDS");
    if (raw.isNull())
        return kDefaultKeepAliveSeconds;
    bool ok = false;
    const int value = QString::fromLocal8Bit(raw).trimmed().toInt(&ok);
    return ok && value > 0 ? value : kDefaultKeepAliveSeconds;
}

// Builds the client and its signal wiring once; connect() and retryConnect() both call it and
// later calls return at once. It opens no connection itself: that begins with startWatched() in
// the callers.
void XmppService::initialize()
{
    if (_initialized)
        return;
    _initialized = true;
    _messageActions->loadPendingActions();

    xmpp::XmppClientSettings settings;
    // A new resource for every service, so every sign-in is its own session.
    settings.jid = _ownBareJid + QLatin1Char('/') + newStanzaId().left(kResourceSuffixLength);
    settings.password = _password;
    settings.host = _host;
    settings.port = _options.port;
    settings.path = _options.path;
    settings.tls = _options.tls;
    settings.caCertificateFiles = _options.caCertificateFiles;
    settings.dataRoot = _dataDirectory;
    settings.keepAliveInterval = std::chrono::seconds(keepAliveSeconds());
    _client = std::make_unique<xmpp::XmppClient>(settings);
    _client->setLogSink(_options.logSink);

    _liveness->start();

    // `this` is the context object of each connection, so Qt drops the handlers when the service
    // is destroyed and the lambdas never run on a dead pointer.
    auto *c = _client.get();
    QObject::connect(c, &xmpp::XmppClient::streamNegotiated, this,
                     [this](bool resumed) { _sessionStart->onStreamNegotiated(resumed); });
    QObject::connect(c, &xmpp::XmppClient::transportStateChanged, this,
                     [this](xmpp::TransportState s) { _onTransportState(s); });
    QObject::connect(c, &xmpp::XmppClient::authenticationFailed, this,
                     [this](const QString &) { _publishState(XmppEventType::authFailed); });
    QObject::connect(c, &xmpp::XmppClient::messageReceived, this,
                     [this](const xmpp::Stanza &s) { _incoming->onMessageStanza(s); });
    QObject::connect(c, &xmpp::XmppClient::presenceReceived, this,
                     [this](const xmpp::Stanza &s) { _presence->onPresenceStanza(s); });
    QObject::connect(c, &xmpp::XmppClient::iqReceived, this, [this](const xmpp::Stanza &s) { _iq->onIqRequest(s); });
    QObject::connect(c, &xmpp::XmppClient::messagesAcknowledged, this, [this](const QStringList &ids) {
        _spawn(_outbox->raiseAcknowledged(ids), QStringLiteral("[send]"));
    });
}

// Starts from a clean state: readiness is cleared and the back-off reset before the attempt
// starts, and `reconnecting` is published first so listeners hear of it before any result of the
// attempt.
void XmppService::connect()
{
    // A service lives for one connection life: once stopped it stays stopped.
    if (_stopped) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[reconnect] connect ignored: service stopped"));
        return;
    }
    initialize();
    _setSessionReady(false);
    _reconnect->resetBackoff();
    _publishState(XmppEventType::reconnecting);
    _reconnect->startWatched();
}

// Binds the steps of a session start to this service's parts. The lambdas hold a plain `this`, so
// they must not be called once the service is gone. The members that return a task start their
// work when called, not when the link is built.
SessionStartLink XmppService::_sessionStartLink()
{
    SessionStartLink link{
        .sessionStarted = [this] { _reconnect->sessionStarted(); },
        .setSessionReady = [this] { _setSessionReady(true); },
        .resetBackoff = [this] { _reconnect->resetBackoff(); },
        .startServerTime = [this] { _serverTime->start(); },
        .sendInitialPresence = [this] { _presence->sendInitialPresence(); },
        .enableCarbons = [this] { _carbons->enable(); },
        .bootstrapSubscriptions = [this] { return _presence->bootstrapSubscriptions(); },
        .announceConnected = [this] { _publishState(XmppEventType::connected); },
        .ensureE2eBootstrapped = [this] { return ensureE2eBootstrapped(); },
        .syncDeletions = [this] { return _deletionSync->syncDeletedConversationsFromServer(); },
        .prune = {},
        .syncHistory = [this] { return _archiveSync->syncHistory(); },
        .resendReadMarkers = [this] { return _archiveSync->resendReadMarkersOnReconnect(); },
        .repairOrdering = [this] { return _archiveSync->repairOrderingOnce(); },
        .flushOutbox = [this] { return _outbox->flushPending(); },
        .resumeCutCatchUp = [this] { return _archiveSync->goOnWithInterruptedCatchUp(); },
        .spawn = [this](QCoro::Task<> task, const QString &tag) { _spawn(std::move(task), tag); },
        .log = _options.logSink,
    };
    // Without a database `prune` stays empty; the catch-up chain tests it before calling, since
    // calling an empty std::function throws.
    if (_database)
        link.prune = [this] { return _database->pruneTombstonedSessions(); };
    return link;
}

// Takes the session down when the network path is lost, without waiting for the transport to
// report a drop. It schedules no retry; the caller does that afterwards.
void XmppService::_sessionLost(const QString &logLine)
{
    _log(xmpp::LogLevel::Warning, logLine);
    _setSessionReady(false);
    _publishState(XmppEventType::disconnected);
    _chatStates->cancelComposingTimers();
    if (_database)
        _spawn(_database->clearStaleComposing(), QStringLiteral("[reconnect]"));
}

// The one switch between having a session and not having one. Passing false twice is harmless for
// the waiter: one that is still pending is kept, so coroutines waiting on it are released by the
// next session.
void XmppService::_setSessionReady(bool ready)
{
    if (ready) {
        // Set before the waiter is completed below: _waitUntilSession() looks at this flag again
        // when it wakes and would report failure if it were still false.
        _sessionReady = true;
        _sessionReadyAt = _clock->nowMs();
        // Each session has its own outbox flush; sends still waiting for an earlier one go on.
        _outbox->sessionStarted();
        _sessionWaiter->complete(true);
        _iq->setSessionReady(true);
        _scheduleE2eDrain();
        if (_e2e->hasPendingResendRequests())
            _scheduleResendFlush(1s);
        _retryUndecrypted();
        return;
    }
    _sessionReady = false;
    _sessionReadyAt.reset();
    // A completed waiter would let later callers through at once although there is no session, so
    // it is replaced. Coroutines that took the old one hold their own shared pointer to it.
    if (_sessionWaiter->done())
        _sessionWaiter = std::make_shared<ServiceWaiter<bool>>();
    _iq->setSessionReady(false);
    _e2e->sessionLost();
}

// Acts on Disconnected and Failure alone; Connecting and Connected change nothing here, since a
// session counts as ready from stream negotiation and not from the transport being up.
void XmppService::_onTransportState(xmpp::TransportState transportState)
{
    if (transportState != xmpp::TransportState::Disconnected && transportState != xmpp::TransportState::Failure)
        return;
    // Read before _setSessionReady(false) below clears it; transportDropped() needs to know
    // whether a session was lost or an attempt failed.
    const bool wasReady = _sessionReady;
    _log(xmpp::LogLevel::Warning, QStringLiteral("[reconnect] transport drop state=%1 hadSession=%2 forced=%3")
                                      .arg(QLatin1String(transportStateName(transportState)), boolText(wasReady),
                                           boolText(_reconnect->forcedPending())));
    _reconnect->attemptEnded();
    _publishState(XmppEventType::disconnected);
    _chatStates->cancelComposingTimers();
    if (_database)
        _spawn(_database->clearStaleComposing(), QStringLiteral("[reconnect]"));
    _setSessionReady(false);
    // The last argument is false before initialize() and during a background sync. In the second
    // case _afterBackgroundSync() schedules the retry if there is still no session.
    _reconnect->transportDropped(wasReady, transportState == xmpp::TransportState::Disconnected,
                                 _initialized && !inBackgroundSync());
}

// _stopped is set first and nothing here clears it: from then on connect(), retryConnect(),
// onSystemResume() and onNetworkChanged() return early. Reconnecting is stopped before the client
// closes, because the close may itself come back as a transport drop.
QCoro::Task<> XmppService::disconnect()
{
    _stopped = true;
    _reconnect->stop();
    _liveness->stop();
    _serverTime->stop();
    _setSessionReady(false);
    _chatStates->cancelComposingTimers();
    if (_client)
        co_await _client->disconnect();
}

// Unlike connect(), it leaves the readiness flag alone and calls restart() in place of
// resetBackoff().
void XmppService::retryConnect()
{
    if (_stopped)
        return;
    initialize();
    _reconnect->restart();
    _publishState(XmppEventType::reconnecting);
    _reconnect->startWatched();
}

// Hands control back to the normal reconnect logic: without a session by now, the outbox flush is
// allowed again and a retry is scheduled. The own read marks are then applied to the stored chats,
// one task per chat.
void XmppService::_afterBackgroundSync()
{
    if (!_sessionReady) {
        _outbox->setSkipSessionFlush(false);
        if (_initialized)
            _reconnect->scheduleReconnect(false);
    }
    _chatStates->cancelComposingTimers();
    if (_database) {
        _spawn(_database->clearStaleComposing(), QStringLiteral("[bgSync]"));
        const auto marks = _merge->ownReadMarks();
        for (auto it = marks.cbegin(); it != marks.cend(); ++it)
            _spawn(markReadThrough(_database, it.key(), it.value()), QStringLiteral("[bgSync]"));
    }
}

// Ignored during a background sync, which runs its own connect. takeWake() is asked last, so a
// wake that fails the earlier checks never reaches it; when it returns false, nothing is done.
void XmppService::onSystemResume()
{
    if (!_initialized || _stopped || inBackgroundSync())
        return;
    if (!_reconnect->takeWake())
        return;
    _log(xmpp::LogLevel::Warning, QStringLiteral("[reconnect] system resume — reconnect now"));
    _spawn(_push->ingestPushInbox(), QStringLiteral("[push]"));
    _reconnect->forceReconnectNow();
}

// A path that comes up forces a reconnect even with a session ready, since the old link may have
// belonged to another interface. A path that goes down matters only while a session is ready;
// otherwise the reconnect state is left as it is.
void XmppService::onNetworkChanged(bool satisfied, const QString &interfaceName)
{
    if (!_initialized || _stopped)
        return;
    if (satisfied) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[reconnect] network path up (%1) — reconnect now").arg(interfaceName));
        _reconnect->forceReconnectNow();
        return;
    }
    if (!_sessionReady)
        return;
    // The session ends first and the retry is scheduled after it, so the retry is planned with the
    // service already marked as not ready.
    _sessionLost(QStringLiteral("[reconnect] network path down (%1) — session down").arg(interfaceName));
    _reconnect->scheduleReconnect(false);
}

} // namespace ostrel
