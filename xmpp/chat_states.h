// Chat state notifications (XEP-0085).
#pragma once

#include "xmpp/xml_element.h"

#include <optional>

namespace ostrel::xmpp::chatstates {

inline const QString kNs = QStringLiteral("http://jabber.org/protocol/chatstates");
// A namespace some peers use; read, never written.
inline const QString kAltNs = QStringLiteral("urn:xmpp:chatstates");

// Whether `state` is one of active, composing, paused, inactive, gone.
[[nodiscard]] bool isState(QStringView state);
// <composing xmlns="http://jabber.org/protocol/chatstates"/> and the like; a null element for a name that is
// not a chat state.
[[nodiscard]] XmlElement build(const QString &state);
// The chat state the message carries; none without one.
[[nodiscard]] std::optional<QString> read(const XmlElement &message);

} // namespace ostrel::xmpp::chatstates
