/*
 * Keeps the state of one call and moves it from ringing through connecting and active to ended,
 * then back to idle. Methods check the current state, build a changed copy and pass it to
 * emitState, the one place that stores and announces it. One-shot timers drive the simulated steps
 * and the return to idle, and a repeating ticker updates the elapsed time. Ending a call also adds
 * an entry to the history.
 */
#include "data/network/call/call_cubit.h"

namespace ostrel {

CallCubit::CallCubit(ServiceClock *clock, QObject *parent)
    : QObject(parent), _clock(clock ? clock : &ServiceClock::system())
{
}

CallCubit::~CallCubit()
{
    clearTimers();
}

QDateTime CallCubit::now() const
{
    return QDateTime::fromMSecsSinceEpoch(_clock->nowMs());
}

// Stores the state before the signal, so a slot that calls state() sees the new value. An equal
// state raises no signal, which keeps repeated calls and ticks within the same second silent.
void CallCubit::emitState(const CallState &next)
{
    if (_closed) {
        callLog(QStringLiteral("[call] state change after close ignored"));
        return;
    }
    if (next == _state)
        return;
    _state = next;
    emit stateChanged(_state);
}

// The timer must be owned here to stay alive until it fires; fired ones remain in the list until
// the next clearTimers.
void CallCubit::later(std::chrono::milliseconds delay, std::function<void()> action)
{
    auto timer = _clock->createTimer();
    timer->start(delay, false, std::move(action));
    _later.push_back(std::move(timer));
}

void CallCubit::clearTimers()
{
    for (auto &timer : _later)
        timer->stop();
    // Timers may be cleared from inside one of their own callbacks; drop them only after it returns.
    QMetaObject::invokeMethod(this, [old = std::make_shared<decltype(_later)>(std::move(_later))] {}, Qt::QueuedConnection);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before later()
    // adds to it again.
    _later.clear();
    if (_ticker)
        _ticker->stop();
}

void CallCubit::startOutgoing(const CallPeer &peer, bool simulate)
{
    beginCall(CallDirection::outgoing, peer);
    if (!simulate)
        return;
    // Both delays count from the start of the call: connecting after 1800 ms, active 2000 ms after
    // that. Each step checks the status again, because the call may have moved on by other means.
    later(kSimulatedConnecting, [this] {
        if (_state.active && _state.status == CallStatus::ringing)
            emitState(_state.copyWith({.status = CallStatus::connecting}));
    });
    later(kSimulatedActive, [this] {
        if (_state.active && _state.status == CallStatus::connecting)
            beginActive();
    });
}

void CallCubit::simulateIncoming(const CallPeer &peer)
{
    beginCall(CallDirection::incoming, peer);
}

void CallCubit::beginCall(CallDirection direction, const CallPeer &peer)
{
    // Drops what the previous call left running; its pending return to idle would otherwise wipe
    // out the new call.
    clearTimers();
    CallState fresh;
    fresh.active = true;
    fresh.direction = direction;
    fresh.status = CallStatus::ringing;
    fresh.peer = peer;
    emitState(fresh);
}

void CallCubit::answer(bool simulate)
{
    if (!_state.active || _state.status != CallStatus::ringing)
        return;
    clearTimers();
    emitState(_state.copyWith({.status = CallStatus::connecting}));
    if (simulate) {
        later(kSimulatedAnswer, [this] {
            if (_state.active && _state.status == CallStatus::connecting)
                beginActive();
        });
    }
}

void CallCubit::markConnecting()
{
    if (_state.active && _state.status != CallStatus::ended)
        emitState(_state.copyWith({.status = CallStatus::connecting}));
}

void CallCubit::markActive()
{
    // A repeated report is ignored, since beginActive would set a new start time and put the
    // elapsed time back to zero.
    if (_state.active && _state.status != CallStatus::active && _state.status != CallStatus::ended)
        beginActive();
}

void CallCubit::beginActive()
{
    // Quality 0 counts as not yet measured and becomes 3; a value set earlier is kept.
    emitState(_state.copyWith({.status = CallStatus::active,
                               .startedAt = now(),
                               .elapsed = 0,
                               .quality = _state.quality == 0 ? 3 : _state.quality}));
    if (!_ticker)
        _ticker = _clock->createTimer();
    _ticker->start(std::chrono::seconds(1), true, [this] {
        if (_state.active && _state.status == CallStatus::active && _state.startedAt) {
            // Derived from the start time instead of counting ticks, so late ticks lose nothing:
            // 2900 ms after the start gives 2.
            const int elapsed = int(_state.startedAt->msecsTo(now()) / 1000);
            emitState(_state.copyWith({.elapsed = elapsed}));
        }
    });
}

void CallCubit::decline()
{
    end(CallEndReason::declined);
}

void CallCubit::end(CallEndReason reason)
{
    // Ending twice has no effect, so a call gets one history entry and its first end reason
    // stands.
    if (!_state.active || _state.status == CallStatus::ended)
        return;
    // The order matters: old timers go before the return to idle is scheduled, or it would be
    // cancelled too, and logCall reads the end reason from the state just stored.
    clearTimers();
    emitState(_state.copyWith({.status = CallStatus::ended, .endReason = reason}));
    logCall();
    later(kReturnToIdle, [this] { emitState(CallState::idle); });
}

void CallCubit::logCall()
{
    const bool started = _state.startedAt.has_value();
    CallOutcome outcome = CallOutcome::completed;
    switch (_state.endReason.value_or(CallEndReason::ended)) {
    case CallEndReason::declined: outcome = CallOutcome::declined; break;
    case CallEndReason::noAnswer: outcome = CallOutcome::noAnswer; break;
    case CallEndReason::busy: outcome = CallOutcome::busy; break;
    case CallEndReason::canceled: outcome = CallOutcome::canceled; break;
    case CallEndReason::ended:
    case CallEndReason::noMicrophone:
    case CallEndReason::noSpeaker:
        // Without a more specific reason the outcome depends on progress: a call that became
        // active is completed, otherwise an outgoing one is canceled and an incoming one missed.
        outcome = started ? CallOutcome::completed
            : _state.direction == CallDirection::outgoing ? CallOutcome::canceled
                                                          : CallOutcome::missed;
        break;
    }
    const QDateTime at = now();
    int duration = 0;
    // Before the first tick the elapsed value is still 0, so the time is taken from the clock; the
    // later max turns a negative result, from a clock set back, into 0.
    if (started)
        duration = _state.elapsed >= 1 ? _state.elapsed : int(_state.startedAt->msecsTo(at) / 1000);
    CallLogEntry entry{QStringLiteral("call_%1").arg(at.toMSecsSinceEpoch() * 1000), _state.peer, _state.direction,
                       outcome, std::max(0, duration), at};
    _history.prepend(entry);
    _logValue = _history;
    emit logChanged(_logValue);
}

void CallCubit::setReconnecting(bool reconnecting)
{
    if (!_state.active)
        return;
    CallState::Changes changes{.reconnecting = reconnecting};
    if (reconnecting)
        changes.quality = 1;
    emitState(_state.copyWith(changes));
}

void CallCubit::setNoAudio(bool noAudio)
{
    // An unchanged flag returns early, so a repeated report leaves a quality set elsewhere alone.
    if (!_state.active || _state.status == CallStatus::ended || _state.noAudio == noAudio)
        return;
    emitState(_state.copyWith({.quality = noAudio ? 1 : 3, .noAudio = noAudio}));
}

void CallCubit::setSafetyKey(const QStringList &key, bool verified)
{
    if (_state.active)
        emitState(_state.copyWith({.safetyKey = key, .safetyVerified = verified}));
}

void CallCubit::toggleMute()
{
    if (_state.active)
        emitState(_state.copyWith({.muted = !_state.muted}));
}

void CallCubit::toggleSpeaker()
{
    if (_state.active)
        emitState(_state.copyWith({.speaker = !_state.speaker}));
}

void CallCubit::toggleMinimize()
{
    if (_state.canMinimize())
        emitState(_state.copyWith({.minimized = !_state.minimized}));
}

void CallCubit::expand()
{
    if (_state.minimized)
        emitState(_state.copyWith({.minimized = false}));
}

void CallCubit::close()
{
    clearTimers();
    _ticker.reset();
    // From here on emitState drops every change, so late calls no longer reach listeners.
    _closed = true;
}

} // namespace ostrel
