// Message carbons (XEP-0280).
#pragma once

#include "xmpp/xml_element.h"

#include <optional>

namespace ostrel::xmpp::carbons {

inline const QString kNs = QStringLiteral("urn:xmpp:carbons:2");
inline const QString kForwardNs = QStringLiteral("urn:xmpp:forward:0");

// <iq type="set" id="…"><enable xmlns="urn:xmpp:carbons:2"/></iq>
[[nodiscard]] XmlElement enableIq(const QString &id);

struct Carbon {
    // A copy of a message the account received elsewhere (else one it sent elsewhere).
    bool received = false;
    // The forwarded message.
    const XmlElement *message = nullptr;
};
// The carbon a message carries: a `received` or `sent` child holding a forwarded message. None otherwise.
// Whether the outer sender may send carbons (only the own account) is the caller's to check.
[[nodiscard]] std::optional<Carbon> readCarbon(const XmlElement &message);

} // namespace ostrel::xmpp::carbons
