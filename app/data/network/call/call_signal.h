// Call signals as the messaging service carries them on its call-signal stream, and their parsers. The
// call session gives them meaning; the service passes them through unchanged.
#pragma once

#include "xmpp/xml_element.h"

#include <QMetaType>
#include <QString>

#include <optional>

namespace ostrel {

// The wire name of each kind is its member name.
enum class CallSignalKind { propose, proceed, ringing, reject, retract, offer, answer, candidate, fingerprint, terminate };

inline const QString kJingleMessageNs = QStringLiteral("urn:xmpp:jingle-message:0");
inline const QString kOstrelCallNs = QStringLiteral("urn:ostrel:call:0");

[[nodiscard]] QString callSignalKindName(CallSignalKind kind);
[[nodiscard]] std::optional<CallSignalKind> callSignalKindFromName(QStringView name);

struct CallSignal {
    CallSignalKind kind = CallSignalKind::propose;
    QString id;
    QString session;
    std::optional<QString> sdp;
    std::optional<QString> candidate;
    std::optional<QString> mid;
    std::optional<int> mline;
    std::optional<QString> value;
    std::optional<QString> reason;
    QString media = QStringLiteral("audio");
    friend bool operator==(const CallSignal &, const CallSignal &) = default;
};

struct IncomingCallSignal {
    // Bare address (chat key) of the other party.
    QString from;
    CallSignal signal;
    // A carbon of a stanza another device of the own account sent.
    bool sentCarbon = false;
    bool fromArchive = false;
    // Arrived inside an end-to-end encrypted envelope of the sender's device.
    bool encrypted = false;
    friend bool operator==(const IncomingCallSignal &, const IncomingCallSignal &) = default;
};

class CallSignaling {
public:
    // One signal element in either call namespace; none for anything else.
    [[nodiscard]] static std::optional<CallSignal> parsePayload(const xmpp::XmlElement &element,
                                                                const std::optional<QString> &fallbackId = {});
    // The first child of a message element that is a signal, with the message's id as fallback id.
    [[nodiscard]] static std::optional<CallSignal> parse(const xmpp::XmlElement &message);
};

} // namespace ostrel

Q_DECLARE_METATYPE(ostrel::IncomingCallSignal)
