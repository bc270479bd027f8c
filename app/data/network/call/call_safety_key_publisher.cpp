/*
 * Computes the safety key once the media knows both fingerprints and hands it to the cubit.
 * Publishing may be repeated as facts arrive; reset must come between calls.
 */
#include "data/network/call/call_safety_key_publisher.h"

#include "data/network/call/call_cubit.h"
#include "data/network/call/call_safety_key.h"

namespace ostrel {

CallSafetyKeyPublisher::CallSafetyKeyPublisher(CallCubit *cubit, FingerprintSend send)
    : _cubit(cubit), _send(std::move(send))
{
}

void CallSafetyKeyPublisher::publish(const CallMediaController *media, const QString &peer, const QString &session)
{
    if (!media || !_cubit)
        return;
    const auto local = media->localFingerprint();
    const auto remote = media->remoteFingerprint();
    if (!local || !remote || local->isEmpty() || remote->isEmpty())
        return;
    // Marked before sending, so repeated publishing sends nothing more.
    if (!_sent && !peer.isEmpty()) {
        _sent = true;
        if (_send)
            (void)runLoggedCallTask(_send(peer, session, *local), QStringLiteral("fingerprint send"));
    }
    // Until the peer's own signal has come, the key is shown as unverified; publishing again
    // afterwards can raise it.
    const bool verified = !_peerFingerprint.isEmpty() && _peerFingerprint == *remote;
    _cubit->setSafetyKey(callSafetyKey(*local, *remote), verified);
}

void CallSafetyKeyPublisher::reset()
{
    _peerFingerprint.clear();
    _sent = false;
}

} // namespace ostrel
