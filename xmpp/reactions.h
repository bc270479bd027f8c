// Message reactions (XEP-0444).
#pragma once

#include "xmpp/xml_element.h"

#include <QStringList>

#include <optional>

namespace ostrel::xmpp::reactions {

inline const QString kNs = QStringLiteral("urn:xmpp:reactions:0");

// <reactions xmlns="urn:xmpp:reactions:0" id="…"><reaction>…</reaction>…</reactions>; no emojis withdraws
// the sender's reactions.
[[nodiscard]] XmlElement build(const QString &id, const QStringList &emojis);

struct Reactions {
    QString id;
    // Trimmed, empty ones dropped, in order.
    QStringList emojis;
};
// The `reactions` child of the message; none without one.
[[nodiscard]] std::optional<Reactions> read(const XmlElement &message);
// The emojis of a `reactions` element.
[[nodiscard]] QStringList emojisOf(const XmlElement &reactions);

} // namespace ostrel::xmpp::reactions
