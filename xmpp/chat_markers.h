// Chat markers (XEP-0333): the displayed marker.
#pragma once

#include "xmpp/xml_element.h"

#include <optional>

namespace ostrel::xmpp::markers {

inline const QString kNs = QStringLiteral("urn:xmpp:chat-markers:0");

// <displayed xmlns="urn:xmpp:chat-markers:0" id="…"/>
[[nodiscard]] XmlElement displayed(const QString &id);
// The id a `displayed` child marks (empty when it names none); none without such a child.
[[nodiscard]] std::optional<QString> readDisplayed(const XmlElement &message);

} // namespace ostrel::xmpp::markers
