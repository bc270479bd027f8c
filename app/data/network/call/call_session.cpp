/*
 * Runs one call at a time: user operations and incoming signals enter here, change the cubit's
 * state, send signals to the peer and drive the media kept in the slot. Ending or replacing a call
 * goes through _teardown, which raises _generation; coroutines and media callbacks remember the
 * number they began with and give up once it has moved on. As the session can also vanish during a
 * co_await, they check a copy of _alive before touching members again. Signals that come ahead of
 * their call wait in a buffer and are replayed when it is proposed.
 */
#include "data/network/call/call_session.h"

#include "data/network/connection/service_waiter.h"

#include <QUuid>

namespace ostrel {

namespace {

// A call that fails for want of an audio device says so; any other failure simply ends it.
CallEndReason endReasonOf(const std::exception &e)
{
    // The pointer form of the cast gives null for other exceptions instead of throwing.
    if (const auto *device = dynamic_cast<const CallMediaDeviceError *>(&e))
        return device->noInput ? CallEndReason::noMicrophone : CallEndReason::noSpeaker;
    return CallEndReason::ended;
}

// "user@host" gives "user"; a text without "@" or with nothing before it comes back whole, so the
// name shown is empty only for an empty input.
QString localPart(const QString &jid)
{
    const auto at = jid.indexOf(QLatin1Char('@'));
    const QString local = at < 0 ? QString() : jid.left(at);
    return local.isEmpty() ? jid : local;
}

// The kinds onIncoming ignores when another device of this account sent them. The others pass,
// because they tell what became of a call that may be ringing here too, such as a proceed sent
// when it was accepted elsewhere.
bool isHandshakeCopyOfOwnDevice(CallSignalKind kind)
{
    switch (kind) {
    case CallSignalKind::propose:
    case CallSignalKind::offer:
    case CallSignalKind::answer:
    case CallSignalKind::candidate:
    case CallSignalKind::ringing:
        return true;
    default:
        return false;
    }
}

} // namespace

CallMediaFactory webrtcCallMediaFactory(WebrtcMediaOptions options)
{
    // The factory keeps its own copy of the options and can be called again for each call.
    return [options](auto onCandidate, auto onState) -> std::unique_ptr<CallMediaController> {
        return std::make_unique<WebrtcCallMedia>(std::move(onCandidate), std::move(onState), options);
    };
}

// Without a clock the system's is used. The audio watch is given a lookup instead of a pointer,
// because the media changes from call to call and is null between them.
CallSession::CallSession(CallSessionPorts ports, CallCubit *cubit, CallMediaFactory mediaFactory, ServiceClock *clock,
                         QObject *parent)
    : QObject(parent), _ports(std::move(ports)), _cubit(cubit), _clock(clock ? clock : &ServiceClock::system()),
      _media(std::move(mediaFactory)), _safetyKey(cubit, _ports.transport.sendCallFingerprint),
      _audioWatch(*_clock, cubit, [this] { return _media.media().get(); }), _buffered(_ports.isKnownPeer)
{
    _connectCubit();
}

// Suspended coroutines hold their own share of _alive, so after the flag turns false they can
// still read it and learn that this object is gone.
CallSession::~CallSession()
{
    dispose();
    *_alive = false;
}

void CallSession::_connectCubit()
{
    if (_cubit)
        _subscriptions << connect(_cubit, &CallCubit::stateChanged, this,
                                  [this](const CallState &state) { _media.apply(state); });
}

// Ends the work for good, without telling the peer. The cubit is disconnected first, so nothing it
// emits reaches the slot during the teardown; afterwards the operations and onIncoming return at
// once.
void CallSession::dispose()
{
    if (_disposed)
        return;
    for (const auto &c : std::as_const(_subscriptions))
        disconnect(c);
    _subscriptions.clear();
    _teardown();
    _disposed = true;
}

void CallSession::_run(QCoro::Task<> task, const QString &tag)
{
    (void)runLoggedCallTask(std::move(task), tag);
}

// --- sending

void CallSession::_sendTo(const QString &peer, CallSignal signal)
{
    if (peer.isEmpty() || !_ports.transport.sendSignal)
        return;
    const QString own = _ports.ownBareJid ? _ports.ownBareJid() : QString();
    CallSignalSender(own, _ports.transport).send(signal, peer);
}

// Uses the session and peer of this moment, so a signal that ends the call has to be sent before
// _teardown clears the session id. The fill function runs before this returns, which is why
// callers may capture by reference.
void CallSession::_send(CallSignalKind kind, const std::function<void(CallSignal &)> &fill)
{
    CallSignal signal = newCallSignal(kind, _sessionId);
    if (fill)
        fill(signal);
    _sendTo(_peer.jid, std::move(signal));
}

// --- user operations

QCoro::Task<> CallSession::call(CallPeer peer)
{
    // A running call is never replaced from here; it has to be ended first.
    if (_disposed || !_cubit || _cubit->state().active)
        co_return;
    // Clears what an earlier call left. It also empties the session id and raises the generation,
    // so both are set only after it.
    _teardown();
    const quint64 generation = ++_generation;
    // Copied before the first co_await: afterwards this object may be gone and its members
    // unreadable.
    const auto alive = _alive;
    _peer = peer;
    _sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    _cubit->startOutgoing(peer, false);
    try {
        auto media = co_await _ensureMedia(true);
        if (_gone(alive, this, generation))
            co_return;
        const QString offer = co_await media->createOffer();
        if (_gone(alive, this, generation))
            co_return;
        _media.flushPendingIce();
        // The proposal goes first, since it makes the session current on the receiving side; an
        // offer ahead of it would have to wait in the buffer there.
        _send(CallSignalKind::propose);
        _send(CallSignalKind::offer, [&offer](CallSignal &s) { s.sdp = offer; });
        _maybePublishSafetyKey();
    } catch (const std::exception &e) {
        // If the call was torn down meanwhile, whoever did so has ended it, and failing here could
        // hit the call that followed.
        if (!_gone(alive, this, generation))
            _failCall(QStringLiteral("call: ") + QString::fromUtf8(e.what()), endReasonOf(e));
    }
}

QCoro::Task<> CallSession::answerFromUi()
{
    return answer();
}

QCoro::Task<> CallSession::answer()
{
    // _answering stops a second press while the first still waits for the offer or the media.
    if (_disposed || !_cubit || _peer.jid.isEmpty() || _answering)
        co_return;
    const CallState &state = _cubit->state();
    if (!state.active || state.direction != CallDirection::incoming || state.status != CallStatus::ringing)
        co_return;
    const quint64 generation = _generation;
    const auto alive = _alive;
    // Stays set until _teardown. Meanwhile a new proposal from the same peer is refused as busy
    // instead of switching the session under this coroutine.
    _answering = true;
    _cubit->answer(false);

    // Usually the offer has come while the call was ringing; otherwise the history is asked for
    // it, and _handle completes the waiter when one arrives.
    std::optional<QString> offer = _remoteOffer;
    if (!offer) {
        callLog(QStringLiteral("[call] answer: waiting for offer (session=%1)").arg(_sessionId));
        if (_ports.refreshCallHistory)
            _ports.refreshCallHistory(_peer.jid);
        _offerWaiter = std::make_shared<ServiceWaiter<std::optional<QString>>>();
        // A share of its own, because _teardown empties the member while this coroutine is still
        // waiting on the object.
        auto waiter = _offerWaiter;
        const auto waited = co_await waiter->wait(*_clock, kOfferWait);
        if (_gone(alive, this, generation))
            co_return; // torn down meanwhile: whoever tore it down ended the call
        // Two layers: the outer value is missing when the time ran out, the inner one when
        // _teardown completed the waiter without an offer.
        if (waited && *waited)
            offer = **waited;
    }
    if (!offer) {
        _failCall(QStringLiteral("answer: no offer within %1 s").arg(kOfferWait.count() / 1000));
        co_return;
    }
    try {
        auto media = co_await _ensureMedia(false);
        if (_gone(alive, this, generation))
            co_return;
        const QString remoteOffer = *offer;
        // The remote offer has to be in place before an answer can be created from it.
        co_await media->setRemoteOffer(remoteOffer);
        if (_gone(alive, this, generation))
            co_return;
        const QString answerSdp = co_await media->createAnswer();
        if (_gone(alive, this, generation))
            co_return;
        _media.flushPendingIce();
        // On the caller's side proceed marks the call as connecting and the answer marks it
        // active, so they are sent in that order.
        _send(CallSignalKind::proceed);
        _send(CallSignalKind::answer, [&answerSdp](CallSignal &s) { s.sdp = answerSdp; });
        _maybePublishSafetyKey();
    } catch (const std::exception &e) {
        if (!_gone(alive, this, generation))
            _failCall(QStringLiteral("answer: ") + QString::fromUtf8(e.what()), endReasonOf(e));
    }
}

// The refusal is sent while the session id still exists; then the media goes, and the cubit
// changes last, so listeners of its state find the session already cleared.
void CallSession::decline()
{
    if (_disposed || !_cubit)
        return;
    if (!_peer.jid.isEmpty() && !_sessionId.isEmpty())
        _send(CallSignalKind::reject, [](CallSignal &s) { s.reason = QStringLiteral("decline"); });
    _teardown();
    _cubit->decline();
}

// Keeps the order of decline, but ends with terminate and the reason "success"; _failCall uses
// "failed".
void CallSession::end()
{
    if (_disposed || !_cubit)
        return;
    if (!_peer.jid.isEmpty() && !_sessionId.isEmpty())
        _send(CallSignalKind::terminate, [](CallSignal &s) { s.reason = QStringLiteral("success"); });
    _teardown();
    _cubit->end();
}

// The common way out for errors: logs the cause with relay credentials removed, tells the peer
// while the session id still exists, tears down and ends the call in the cubit with the given
// reason.
void CallSession::_failCall(const QString &why, CallEndReason reason)
{
    callLog(QStringLiteral("[call] ") + redactRelayCredentials(why));
    if (!_peer.jid.isEmpty() && !_sessionId.isEmpty())
        _send(CallSignalKind::terminate, [](CallSignal &s) { s.reason = QStringLiteral("failed"); });
    _teardown();
    if (_cubit) {
        // A key of media that failed vouches for nothing.
        _cubit->setSafetyKey({}, false);
        _cubit->end(reason);
    }
}

// --- media

QCoro::Task<std::shared_ptr<CallMediaController>> CallSession::_ensureMedia(bool asCaller)
{
    // Media already in the slot is reused, whichever role is asked for.
    if (_media.media()) {
        auto existing = _media.media(); // co_return moves from what it is given
        co_return existing;
    }
    const quint64 generation = _generation;
    const auto alive = _alive;
    std::optional<TurnCredentials> credentials;
    if (_ports.fetchTurnCredentials)
        credentials = co_await _ports.fetchTurnCredentials();
    // Throws instead of returning null, so callers may use the result without a check. Their own
    // handlers see that the call is gone and leave it at that.
    if (_gone(alive, this, generation))
        throw CallMediaError("call ended while fetching relay credentials");
    // Checked again because the slot may have been filled while the credentials were fetched.
    if (_media.media()) {
        auto existing = _media.media();
        co_return existing;
    }
    // Without credentials, or when they give no server, the media starts with an empty list.
    QList<IceServer> servers;
    if (credentials) {
        callLog(QStringLiteral("[call] ") + credentials->toString());
        if (auto server = credentials->iceServer())
            servers << *server;
    }
    // The media holds these callbacks and may call them late. The QPointer covers a deleted
    // session, the generation a call that has since been replaced.
    QPointer<CallSession> self(this);
    auto onCandidate = [self, generation](const QString &line, const std::optional<QString> &mid,
                                          std::optional<int> mline) {
        if (!self || self->_stale(generation) || self->_peer.jid.isEmpty())
            return;
        self->_send(CallSignalKind::candidate, [&](CallSignal &s) {
            s.candidate = line;
            s.mid = mid;
            s.mline = mline;
        });
    };
    auto onState = [self, generation](CallConnectionState state) {
        if (self && !self->_stale(generation))
            self->_onMediaState(state);
    };
    std::shared_ptr<CallMediaController> media = _media.make(std::move(onCandidate), std::move(onState));
    // A copy taken once per media: preferences changed during the wait or later in the call do not
    // alter it.
    const CallPrefsData prefs = CallPrefs::value();
    try {
        co_await media->initialize(prefs.allowP2p, asCaller, servers, prefs.lowData);
    } catch (...) {
        // Until it is adopted the media is unknown to the slot, so _teardown would not dispose of
        // it; each way out before that has to.
        media->dispose();
        throw;
    }
    if (_gone(alive, this, generation)) {
        media->dispose();
        throw CallMediaError("call ended while starting the media");
    }
    // The current state is read only now, so a mute chosen while the media was starting is
    // applied. Adopting also hands over the candidates held so far.
    _media.adopt(media, _cubit ? _cubit->state() : CallState::idle);
    co_return media;
}

// Maps the media's connection to the call. Closed ends it only while it is live, failed ends it
// regardless, and disconnected may recover within kReconnectLimit before it counts as lost.
void CallSession::_onMediaState(CallConnectionState state)
{
    if (!_cubit)
        return;
    const CallState &call = _cubit->state();
    const bool live = call.active && call.status != CallStatus::ended;
    switch (state) {
    case CallConnectionState::closed:
        if (live)
            _endFromMediaFailure();
        break;
    case CallConnectionState::failed:
        _endFromMediaFailure();
        break;
    case CallConnectionState::disconnected: {
        _cubit->setReconnecting(true);
        if (!_reconnectTimer)
            _reconnectTimer = _clock->createTimer();
        // Remembered for the timer, so one started in this call cannot end a later one.
        const quint64 generation = _generation;
        _reconnectTimer->start(kReconnectLimit, false, [this, generation] {
            if (_stale(generation) || !_cubit)
                return;
            const CallState &now = _cubit->state();
            if (now.active && now.status != CallStatus::ended)
                _endFromMediaFailure();
        });
        break;
    }
    case CallConnectionState::new_:
    case CallConnectionState::connecting:
        break;
    // Reached on the first connection and after each recovery, so it also takes back the
    // reconnecting mark and its timer.
    case CallConnectionState::connected:
        if (_reconnectTimer)
            _reconnectTimer->stop();
        _cubit->setReconnecting(false);
        _cubit->markActive();
        _maybePublishSafetyKey();
        _audioWatch.start();
        break;
    }
}

void CallSession::_endFromMediaFailure()
{
    _failCall(QStringLiteral("media connection lost"));
}

// May be called at any stage, as publish does nothing until both fingerprints are known; hence the
// calls after each step that could have supplied one.
void CallSession::_maybePublishSafetyKey()
{
    _safetyKey.publish(_media.media().get(), _peer.jid, _sessionId);
}

// Runs beside _handle, which does not wait for it. The media is held by value, so it outlives a
// release of the slot, and the generation is that of the moment the answer arrived.
QCoro::Task<> CallSession::_applyRemoteAnswer(std::shared_ptr<CallMediaController> media, QString sdp,
                                              quint64 generation)
{
    const auto alive = _alive;
    try {
        co_await media->setRemoteAnswer(sdp);
    } catch (const std::exception &e) {
        if (!_gone(alive, this, generation))
            _failCall(QStringLiteral("remote answer: ") + QString::fromUtf8(e.what()));
        co_return;
    }
    if (!_gone(alive, this, generation))
        _maybePublishSafetyKey();
}

// Returns the session to having no call; the cubit is left to the caller. The generation rises
// first, so callbacks fired while the media is released already count as stale. _peer keeps its
// value: the emptied session id alone makes _isCurrent refuse late signals.
void CallSession::_teardown()
{
    ++_generation;
    _media.release();
    _remoteOffer.reset();
    _sessionId.clear();
    _answering = false;
    _safetyKey.reset();
    if (_reconnectTimer)
        _reconnectTimer->stop();
    _audioWatch.stop();
    // Taken out of the member before it is completed, so the waiter is finished once only. The
    // answer coroutine it wakes sees the new generation and leaves.
    if (auto waiter = std::exchange(_offerWaiter, nullptr))
        waiter->complete(std::nullopt);
}

// --- receiving

bool CallSession::_isCurrent(const IncomingCallSignal &incoming) const
{
    // Media signals count only from the current peer and for the current session: a late signal of an
    // earlier call, or anyone else's, never ends or rewires this one.
    return !_peer.jid.isEmpty() && incoming.from == _peer.jid && !_sessionId.isEmpty()
        && incoming.signal.session == _sessionId;
}

// Filters by origin before _handle acts: copies of the own devices' handshakes are ignored,
// archived proposals dropped, and archived signals of another session held in case that call is
// still proposed.
void CallSession::onIncoming(const IncomingCallSignal &incoming)
{
    if (_disposed || !_cubit)
        return;
    const CallSignal &signal = incoming.signal;
    if (incoming.sentCarbon && isHandshakeCopyOfOwnDevice(signal.kind))
        return; // the account's other device is placing or negotiating that call
    if (incoming.fromArchive) {
        if (signal.kind == CallSignalKind::propose || signal.session.isEmpty())
            return; // an archived call never rings
        if (signal.session != _sessionId) {
            _buffered.hold(incoming);
            return;
        }
    }
    _handle(incoming);
}

// The signals are removed from the buffer and walked as a local list, so handling one may add to
// the buffer without disturbing the loop. Peer and session must be set beforehand, or _isCurrent
// refuses them.
void CallSession::_replayBuffered(const QString &session)
{
    // Only what the current peer sent under that session (or what this account's archive holds of it).
    const QList<IncomingCallSignal> held = _buffered.take(_peer.jid, session);
    for (IncomingCallSignal signal : held) {
        // Only what the current peer sent (or what this account's archive holds of the peer's side).
        if (signal.from != _peer.jid)
            continue;
        signal.fromArchive = true;
        onIncoming(signal);
    }
}

// Has three outcomes: with no active call the proposal becomes the incoming one; a repeated
// proposal from the peer already ringing moves the call to the new session; in other cases the
// proposer is told busy. Own messages and those without a session are ignored.
void CallSession::_onPropose(const IncomingCallSignal &incoming)
{
    const CallSignal &signal = incoming.signal;
    const CallState &state = _cubit->state();
    const QString own = _ports.ownBareJid ? _ports.ownBareJid() : QString();
    if (incoming.from.isEmpty() || incoming.from == own || signal.session.isEmpty())
        return;
    if (!state.active) {
        // Has to precede the two assignments below, as it clears the session id.
        _teardown();
        _peer = CallPeer::of(incoming.from, localPart(incoming.from));
        _sessionId = signal.session;
        _replayBuffered(_sessionId);
        _send(CallSignalKind::ringing);
        _cubit->simulateIncoming(_peer);
        return;
    }
    if (state.direction == CallDirection::incoming && incoming.from == _peer.jid
        && state.status != CallStatus::ended && !_answering) {
        // If A rings and the same peer proposes B, only B counts from here: ringing is sent for B
        // and the signals held for B are replayed, while later ones for A no longer match.
        _sessionId = signal.session;
        _send(CallSignalKind::ringing);
        _replayBuffered(_sessionId);
        return;
    }
    // Busy: the refusal carries the proposer's own session, never the live call's.
    CallSignal reject = newCallSignal(CallSignalKind::reject, signal.session);
    reject.reason = QStringLiteral("busy");
    _sendTo(incoming.from, reject);
}

void CallSession::_handle(const IncomingCallSignal &incoming)
{
    const CallSignal &signal = incoming.signal;
    // Handled ahead of the check below, because a proposal is what makes a session current.
    if (signal.kind == CallSignalKind::propose) {
        _onPropose(incoming);
        return;
    }
    if (!_isCurrent(incoming)) {
        // Candidates may overtake the proposal they belong to; they wait under their own session.
        if (!incoming.fromArchive && !signal.session.isEmpty() && signal.session != _sessionId
            && (signal.kind == CallSignalKind::candidate || signal.kind == CallSignalKind::offer))
            _buffered.hold(incoming);
        return;
    }
    const CallState &state = _cubit->state();
    switch (signal.kind) {
    case CallSignalKind::propose:
    case CallSignalKind::ringing:
        break;
    case CallSignalKind::proceed:
        // The meaning depends on the direction: for a call still ringing here it was taken
        // elsewhere, for a call placed here the peer has accepted.
        if (state.active && state.direction == CallDirection::incoming && state.status == CallStatus::ringing) {
            // Accepted on another device of this account.
            _teardown();
            _cubit->end(CallEndReason::declined);
        } else if (state.active && state.direction == CallDirection::outgoing) {
            _cubit->markConnecting();
        }
        break;
    case CallSignalKind::reject:
    case CallSignalKind::retract:
        _teardown();
        _cubit->end(CallEndReason::declined);
        break;
    case CallSignalKind::offer:
        if (!signal.sdp)
            break;
        callLog(QStringLiteral("[call] remote offer sdp=%1").arg(signal.sdp->size()));
        // Kept for an answer given later; if answer is already waiting, the waiter below wakes it
        // with the same text.
        _remoteOffer = *signal.sdp;
        if (_offerWaiter)
            _offerWaiter->complete(*signal.sdp);
        break;
    case CallSignalKind::answer:
        callLog(QStringLiteral("[call] remote answer sdp=%1").arg(signal.sdp ? signal.sdp->size() : 0));
        // Started without waiting, so the call is marked active before the answer has been
        // applied. Should applying fail, _applyRemoteAnswer ends the call.
        if (signal.sdp && _media.media())
            _run(_applyRemoteAnswer(_media.media(), *signal.sdp, _generation), QStringLiteral("remote answer"));
        _cubit->markActive();
        _maybePublishSafetyKey();
        break;
    case CallSignalKind::candidate:
        if (!signal.candidate || signal.candidate->isEmpty())
            break;
        // The slot holds the candidate if the media does not exist yet, as when the callee has not
        // answered.
        _media.addRemoteCandidate(*signal.candidate, signal.mid, signal.mline);
        break;
    case CallSignalKind::fingerprint:
        // Only the end-to-end path vouches for the peer's key; the server relays everything else.
        if (!incoming.encrypted)
            break;
        // A signal without a value stores an empty fingerprint, which publish treats as
        // unverified.
        _safetyKey.setPeerFingerprint(signal.value.value_or(QString()));
        _maybePublishSafetyKey();
        break;
    // Nothing is sent back: the peer has already ended its side.
    case CallSignalKind::terminate:
        _teardown();
        _cubit->end();
        break;
    }
}

} // namespace ostrel
