// The safety key of the current call: shown once both DTLS fingerprints are known, verified when the peer's
// fingerprint that came end to end encrypted matches the one its media presented. This side's fingerprint
// goes to the peer once per call.
#pragma once

#include "data/network/call/call_media.h"
#include "data/network/call/call_signaling.h"

#include <QPointer>
#include <QString>

namespace ostrel {

class CallCubit;

class CallSafetyKeyPublisher {
public:
    using FingerprintSend = decltype(CallSignalTransport::sendCallFingerprint);

    CallSafetyKeyPublisher(CallCubit *cubit, FingerprintSend send);

    // Shows the key of the media's fingerprints; nothing while either is missing.
    void publish(const CallMediaController *media, const QString &peer, const QString &session);
    // The value of the peer's encrypted fingerprint signal.
    void setPeerFingerprint(const QString &value) { _peerFingerprint = value; }
    void reset();

private:
    QPointer<CallCubit> _cubit;
    FingerprintSend _send;
    QString _peerFingerprint;
    bool _sent = false;
};

} // namespace ostrel
