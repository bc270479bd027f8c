// Namespaces of the core protocol, shared by the client's negotiation, stream management and stanza handling.
#pragma once

#include <QString>

namespace ostrel::xmpp {

// Gives the XML namespaces that the client matches inbound elements against and puts on the
// elements it builds. As inline variables they are single objects shared by the whole program, not
// a copy per source file.
inline const QString kFramingNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-framing");
inline const QString kStreamsNs = QStringLiteral("http://etherx.jabber.org/streams");
// Belongs to the condition inside a stream error; the error element itself is in kStreamsNs.
inline const QString kStreamErrorNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-streams");
inline const QString kSaslNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-sasl");
inline const QString kBindNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-bind");
inline const QString kSessionNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-session");
inline const QString kClientNs = QStringLiteral("jabber:client");
inline const QString kPingNs = QStringLiteral("urn:xmpp:ping");
inline const QString kSidNs = QStringLiteral("urn:xmpp:sid:0");
inline const QString kSmNs = QStringLiteral("urn:xmpp:sm:3");

} // namespace ostrel::xmpp
