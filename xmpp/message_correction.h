// Last message correction (XEP-0308).
#pragma once

#include "xmpp/xml_element.h"

#include <optional>

namespace ostrel::xmpp::correction {

inline const QString kNs = QStringLiteral("urn:xmpp:message-correct:0");

// <replace id="…" xmlns="urn:xmpp:message-correct:0"/>
[[nodiscard]] XmlElement replace(const QString &id);
// The id of the message a `replace` child corrects (empty when it names none); none without such a child.
[[nodiscard]] std::optional<QString> readReplace(const XmlElement &message);

} // namespace ostrel::xmpp::correction
