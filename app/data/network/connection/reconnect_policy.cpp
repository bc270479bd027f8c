/*
 * Turns drops, wakes and forced requests into connection attempts, one at a time. startConnect
 * begins an attempt through the link's callback, and _connecting stays set until a session, a
 * drop, a scheduled retry or stop ends it. Drops and expired watchdogs meet in scheduleReconnect:
 * it picks a delay, and its timer leads back to startWatched, which puts the next attempt under
 * the watchdog. A stopped link gets no new attempts.
 */
#include "data/network/connection/reconnect_policy.h"

#include <algorithm>

namespace ostrel {

namespace {

constexpr qint64 kReconnectBaseFirstMs = 250;
constexpr qint64 kReconnectBaseMs = 2000;
// 2000 << 6 is 128000, already above the ceiling, so a higher exponent would not lengthen the
// wait, while an unbounded shift could overflow in a long series of failures.
constexpr int kBackoffExponentCap = 6;
constexpr qint64 kBackoffCeilingMs = 30000;

} // namespace

ReconnectPolicy::ReconnectPolicy(ReconnectLink link) : _link(std::move(link))
{
    if (!_link.clock)
        _link.clock = &ServiceClock::system();
    _reconnectTimer = _link.clock->createTimer();
    _reconnectNoticeTimer = _link.clock->createTimer();
    _connectWatchdog = _link.clock->createTimer();
}

ReconnectPolicy::~ReconnectPolicy() = default;

void ReconnectPolicy::_log(xmpp::LogLevel level, const QString &line) const
{
    if (_link.log)
        _link.log(level, line);
}

bool ReconnectPolicy::_stopped() const
{
    return _link.stopped && _link.stopped();
}

bool ReconnectPolicy::startConnect()
{
    if (_stopped() || _connecting || !_link.startAttempt)
        return false;
    // Set first: an attempt may fail inside the call, and that failure ends it.
    _connecting = true;
    if (_link.startAttempt())
        return true;
    _connecting = false;
    return false;
}

void ReconnectPolicy::startWatched()
{
    if (startConnect())
        _armConnectWatchdog();
}

void ReconnectPolicy::restart()
{
    _reconnectTimer->stop();
    resetBackoff();
}

void ReconnectPolicy::_armConnectWatchdog()
{
    _connectWatchdog->stop();
    if (!_link.initialized() || _stopped())
        return;
    _connectWatchdog->start(kConnectWatchdog, false, [this] {
        if (_link.sessionReady() || !_link.initialized())
            return;
        _log(xmpp::LogLevel::Warning,
             QStringLiteral("[reconnect] connect watchdog fired — no session after 12s, forcing backoff reconnect"));
        // Passes false because no session was lost. Scheduling also clears _connecting, without
        // which the next startConnect would refuse to replace the hung attempt.
        scheduleReconnect(false);
    });
}

void ReconnectPolicy::_cancelConnectWatchdog()
{
    _connectWatchdog->stop();
}

void ReconnectPolicy::_restartReconnectNotice()
{
    _reconnectNoticeTimer->start(kReconnectNoticeDelay, false, [this] {
        if (!_link.sessionReady())
            _link.announceReconnecting();
    });
}

void ReconnectPolicy::scheduleReconnect(bool hadSession)
{
    if (_stopped())
        return;
    _connecting = false;
    _reconnectTimer->stop();
    _cancelConnectWatchdog();
    const int n = _reconnectAttempt;
    _reconnectAttempt = n + 1;
    // For n = 0 the wait is 2000 ms after a lost session and 250 ms otherwise. Later failures wait
    // 2000 << n: 4000, 8000, 16000, then 32000 cut to 30000.
    const qint64 base = hadSession || n > 0 ? kReconnectBaseMs : kReconnectBaseFirstMs;
    const qint64 delay = std::clamp(base << std::clamp(n, 0, kBackoffExponentCap), base, kBackoffCeilingMs);
    _reconnectNoticeTimer->stop();
    if (hadSession)
        _restartReconnectNotice();
    else
        _link.announceReconnecting();
    _reconnectTimer->start(std::chrono::milliseconds(delay), false, [this] { startWatched(); });
}

void ReconnectPolicy::forceReconnectNow()
{
    if (_stopped())
        return;
    _reconnectTimer->stop();
    _reconnectAttempt = 0;
    _forcedReconnectAt = _link.clock->nowMs();
    if (!_link.sessionReady())
        _restartReconnectNotice();
    if (startConnect()) {
        _armConnectWatchdog();
    } else if (_connecting && !_connectWatchdog->isActive()) {
        // The attempt in flight goes on, but under a watchdog: an attempt that hangs would otherwise never
        // be replaced.
        _armConnectWatchdog();
    }
}

// Leaves the back-off count alone; resetBackoff is a separate step for the caller.
void ReconnectPolicy::sessionStarted()
{
    _reconnectNoticeTimer->stop();
    _connecting = false;
    _cancelConnectWatchdog();
    _reconnectTimer->stop();
    _forcedReconnectAt.reset();
}

void ReconnectPolicy::transportDropped(bool hadSession, bool closedCleanly, bool retryWithoutSession)
{
    if (hadSession) {
        // A clean close less than 3000 ms after a forced reconnect is taken as part of that
        // reconnect, so it passes false and a first retry waits 250 ms, not 2000.
        const bool insideForcedWindow = closedCleanly && _forcedReconnectAt
            && _link.clock->nowMs() - *_forcedReconnectAt < kForcedReconnectWindow.count();
        scheduleReconnect(!insideForcedWindow);
    } else if (retryWithoutSession) {
        scheduleReconnect(false);
    }
}

bool ReconnectPolicy::takeWake()
{
    const qint64 now = _link.clock->nowMs();
    // Ignored wakes do not move _lastResumeAt, so a stream of them cannot hold off reconnecting:
    // of wakes at 0, 1500 and 2500 ms the first and third count.
    if (_lastResumeAt && now - *_lastResumeAt < kWakeDebounce.count())
        return false;
    _lastResumeAt = now;
    return true;
}

void ReconnectPolicy::stop()
{
    _connecting = false;
    _reconnectNoticeTimer->stop();
    _reconnectTimer->stop();
    _cancelConnectWatchdog();
    _reconnectAttempt = 0;
}

} // namespace ostrel
