// Message retraction (XEP-0424).
#pragma once

#include "xmpp/xml_element.h"

#include <optional>

namespace ostrel::xmpp::retraction {

inline const QString kNs = QStringLiteral("urn:xmpp:message-retract:1");

// <retract xmlns="urn:xmpp:message-retract:1" id="…"/>
[[nodiscard]] XmlElement retract(const QString &id);
// The id of the message a `retract` child withdraws (empty when it names none); none without such a child.
[[nodiscard]] std::optional<QString> readRetract(const XmlElement &message);

} // namespace ostrel::xmpp::retraction
