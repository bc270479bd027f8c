// Resource binding (RFC 6120 section 7) and the legacy session request (RFC 3921), as sent after SASL.
#pragma once

#include "xmpp/jid.h"
#include "xmpp/xml_element.h"

#include <optional>

namespace ostrel::xmpp {

// <iq type="set"><bind/></iq>, asking for `resource` when it is not empty.
[[nodiscard]] XmlElement bindRequest(const QString &id, const QString &resource);
[[nodiscard]] XmlElement sessionRequest(const QString &id);
// The address the server bound; none unless the reply is a result carrying a full address of `account`.
[[nodiscard]] std::optional<Jid> boundJidFrom(const XmlElement &reply, const Jid &account);

} // namespace ostrel::xmpp
