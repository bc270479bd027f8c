// Message delivery receipts (XEP-0184).
#pragma once

#include "xmpp/xml_element.h"

#include <optional>

namespace ostrel::xmpp::receipts {

inline const QString kNs = QStringLiteral("urn:xmpp:receipts");
// The namespace some older peers answer in; read, never written.
inline const QString kLegacyNs = QStringLiteral("urn:xmpp:receipts:0");

// <request xmlns="urn:xmpp:receipts"/>
[[nodiscard]] XmlElement request();
// <received xmlns="urn:xmpp:receipts" id="…"/>
[[nodiscard]] XmlElement received(const QString &id);

// Whether the message asks for a receipt.
[[nodiscard]] bool isRequested(const XmlElement &message);
// The `received` child of the message in either namespace; none when absent.
[[nodiscard]] const XmlElement *findReceived(const XmlElement &message);
// The id a `received` child acknowledges (empty when it names none); none without such a child.
[[nodiscard]] std::optional<QString> readReceived(const XmlElement &message);

} // namespace ostrel::xmpp::receipts
