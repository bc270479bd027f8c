/*
 * Owns the client and the session flag, and joins the reconnect policy, the liveness watch and the
 * session start through callbacks that read or change that state. The client is created once by
 * initialize, and its signals drive the rest: a negotiated stream goes to the session start, while
 * a dropped transport ends the session and goes to the reconnect policy, which starts the next
 * attempt on the same client. Silence, wakes and network changes enter the same policy from
 * outside the transport. Once disconnect has set _stopped, connect, retryConnect, wakes and
 * network changes are ignored.
 */
#include "data/network/connection/session_lifecycle.h"

#include "data/network/connection/liveness_watch.h"
#include "data/network/connection/reconnect_policy.h"

#include <QUuid>

namespace ostrel {

namespace {

constexpr int kResourceSuffixLength = 8;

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

} // namespace

SessionLifecycle::SessionLifecycle(Link link) : _link(std::move(link))
{
    _reconnect = std::make_unique<ReconnectPolicy>(ReconnectLink{
        .clock = _link.clock,
        .stopped = [this] { return _stopped; },
        .initialized = [this] { return _initialized; },
        .sessionReady = [this] { return _sessionReady; },
        .startAttempt =
            [this] {
                // Without a client the attempt is refused, so no watchdog is armed. True only
                // means that connect was called; its outcome arrives through the client's signals.
                if (!_client)
                    return false;
                _client->connect();
                return true;
            },
        .announceReconnecting = [this] { _link.publishState(XmppEventType::reconnecting); },
        .log = _link.log,
    });
    _liveness = std::make_unique<LivenessWatch>(LivenessLink{
        .clock = _link.clock,
        .watching = [this] { return _initialized && !_stopped && _sessionReady; },
        .inboundSilenceMs =
            [this] {
                if (_link.inboundSilenceMs)
                    return _link.inboundSilenceMs();
                return _client ? _client->msSinceLastInbound() : qint64(-1);
            },
        .onSilent =
            [this] {
                // Takes the session down first, because forceReconnectNow starts the delayed
                // notice only when no session is ready.
                _sessionLost(QStringLiteral("[reconnect] no inbound for 75s — session down"));
                _reconnect->forceReconnectNow();
            },
    });
    SessionStartLink start = _link.sessionStart;
    start.sessionStarted = [this] { _reconnect->sessionStarted(); };
    start.setSessionReady = [this] { _setSessionReady(true); };
    start.resetBackoff = [this] { _reconnect->resetBackoff(); };
    _sessionStart = std::make_unique<SessionStart>(std::move(start));
}

SessionLifecycle::~SessionLifecycle()
{
    // The client's signals must not reach a half-destroyed lifecycle.
    if (_client)
        QObject::disconnect(_client.get(), nullptr, this, nullptr);
}

int SessionLifecycle::keepAliveSeconds()
{
    const QByteArray raw = qgetenv("OSTREL_KEEPALIVE_SECONDS");
    if (raw.isNull())
        return kDefaultKeepAliveSeconds;
    bool ok = false;
    const int value = QString::fromLocal8Bit(raw).trimmed().toInt(&ok);
    // " 45 " gives 45; "0", "-5" and "abc" fall back to 300.
    return ok && value > 0 ? value : kDefaultKeepAliveSeconds;
}

void SessionLifecycle::initialize()
{
    if (_initialized)
        return;
    // Set before prepare, so a nested call from there returns at once instead of building a second
    // client.
    _initialized = true;
    _link.prepare();
    xmpp::XmppClientSettings settings = _link.client;
    // A new resource for every service, so every sign-in is its own session.
    settings.jid += QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(kResourceSuffixLength);
    settings.keepAliveInterval = std::chrono::seconds(keepAliveSeconds());
    _client = std::make_unique<xmpp::XmppClient>(std::move(settings));
    _client->setLogSink(_link.log);

    _liveness->start();

    auto *c = _client.get();
    QObject::connect(c, &xmpp::XmppClient::streamNegotiated, this,
                     [this](bool resumed) { _sessionStart->onStreamNegotiated(resumed); });
    QObject::connect(c, &xmpp::XmppClient::transportStateChanged, this,
                     [this](xmpp::TransportState s) { _onTransportState(s); });
    QObject::connect(c, &xmpp::XmppClient::authenticationFailed, this,
                     [this](const QString &) { _link.publishState(XmppEventType::authFailed); });
    _link.wireClient(*c);
}

void SessionLifecycle::connect()
{
    // A service lives for one connection life: once stopped it stays stopped.
    if (_stopped) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[reconnect] connect ignored: service stopped"));
        return;
    }
    initialize();
    _setSessionReady(false);
    _reconnect->resetBackoff();
    // Published before the attempt, so the states of an attempt that fails inside the call come
    // after it.
    _link.publishState(XmppEventType::reconnecting);
    _reconnect->startWatched();
}

// Ends a session while the transport has not reported a drop. If that report comes later,
// _onTransportState finds no session and does not treat it as a second loss.
void SessionLifecycle::_sessionLost(const QString &logLine)
{
    _log(xmpp::LogLevel::Warning, logLine);
    _setSessionReady(false);
    _link.publishState(XmppEventType::disconnected);
    _link.cancelComposingTimers();
    _link.clearStaleComposing();
}

void SessionLifecycle::_setSessionReady(bool ready)
{
    if (ready) {
        _sessionReady = true;
        _sessionReadyAt = _link.clock->nowMs();
        _sessionWaiter->complete(true);
        _link.sessionChanged(true);
        return;
    }
    _sessionReady = false;
    _sessionReadyAt.reset();
    // An unfinished waiter is kept, so coroutines already waiting on it get the next session. A
    // finished one is replaced, which also gives the coming session a new sessionTag.
    if (_sessionWaiter->done())
        _sessionWaiter = std::make_shared<ServiceWaiter<bool>>();
    _link.sessionChanged(false);
}

void SessionLifecycle::_onTransportState(xmpp::TransportState transportState)
{
    if (transportState != xmpp::TransportState::Disconnected && transportState != xmpp::TransportState::Failure)
        return;
    // Read before _setSessionReady clears the flag: the policy needs to know whether this drop
    // ended a session or only an attempt.
    const bool wasReady = _sessionReady;
    _log(xmpp::LogLevel::Warning, QStringLiteral("[reconnect] transport drop state=%1 hadSession=%2 forced=%3")
                                      .arg(QLatin1String(transportStateName(transportState)), boolText(wasReady),
                                           boolText(_reconnect->forcedPending())));
    _reconnect->attemptEnded();
    _link.publishState(XmppEventType::disconnected);
    _link.cancelComposingTimers();
    _link.clearStaleComposing();
    _setSessionReady(false);
    // Unless the service is stopped, a lost session is retried even in background sync, an attempt
    // without a session only outside it. Disconnected counts as a clean close, Failure does not.
    _reconnect->transportDropped(wasReady, transportState == xmpp::TransportState::Disconnected,
                                 _initialized && !_link.inBackgroundSync());
}

QCoro::Task<> SessionLifecycle::disconnect()
{
    // Comes first, so that the drop caused by closing the client schedules no retry.
    _stopped = true;
    _reconnect->stop();
    _liveness->stop();
    _setSessionReady(false);
    _link.cancelComposingTimers();
    if (_client)
        co_await _client->disconnect();
}

void SessionLifecycle::retryConnect()
{
    if (_stopped)
        return;
    initialize();
    _reconnect->restart();
    _link.publishState(XmppEventType::reconnecting);
    _reconnect->startWatched();
}

void SessionLifecycle::onSystemResume()
{
    if (!_initialized || _stopped || _link.inBackgroundSync())
        return;
    // Checked after the guards, so a wake ignored there does not use up the 2 s debounce.
    if (!_reconnect->takeWake())
        return;
    _log(xmpp::LogLevel::Warning, QStringLiteral("[reconnect] system resume — reconnect now"));
    _link.resumed();
    _reconnect->forceReconnectNow();
}

void SessionLifecycle::onNetworkChanged(bool satisfied, const QString &interfaceName)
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
    _sessionLost(QStringLiteral("[reconnect] network path down (%1) — session down").arg(interfaceName));
    // With a fresh back-off the first try comes after 250 ms and later ones spread out to 30 s; a
    // path coming up forces one sooner.
    _reconnect->scheduleReconnect(false);
}

void SessionLifecycle::_log(xmpp::LogLevel level, const QString &line) const
{
    if (_link.log)
        _link.log(level, line);
}

} // namespace ostrel
