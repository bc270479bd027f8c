// Call signals as the messaging service carries them on its call-signal stream. The call subsystem owns
// their parsing and meaning; the service passes them through unchanged.
#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

namespace ostrel {

struct CallSignal {
    // Element name: propose, proceed, ringing, reject, retract, offer, answer, candidate, fingerprint, terminate.
    QString kind;
    QString id;
    QString session;
    QString sdp;
    QString candidate;
    QString mid;
    std::optional<int> mline;
    QString fingerprint;
    QString reason;
    QString media = QStringLiteral("audio");
};

struct IncomingCallSignal {
    // Chat key of the peer.
    QString from;
    CallSignal signal;
    // A carbon of a stanza another own device sent.
    bool fromOwnDevice = false;
    bool fromArchive = false;
};

} // namespace ostrel

Q_DECLARE_METATYPE(ostrel::IncomingCallSignal)
