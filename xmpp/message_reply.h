// Message replies (XEP-0461) and message processing hints (XEP-0334).
#pragma once

#include "xmpp/xml_element.h"

#include <optional>

namespace ostrel::xmpp::reply {

inline const QString kNs = QStringLiteral("urn:xmpp:message-reply:0");
inline const QString kHintsNs = QStringLiteral("urn:xmpp:hints");

// <reply to="…" id="…" xmlns="urn:xmpp:message-reply:0"/>
[[nodiscard]] XmlElement build(const QString &to, const QString &id);
// The id of the message a `reply` child answers; none without such a child or with an empty id.
[[nodiscard]] std::optional<QString> readReplyId(const XmlElement &message);
// <store xmlns="urn:xmpp:hints"/>
[[nodiscard]] XmlElement storeHint();

} // namespace ostrel::xmpp::reply
