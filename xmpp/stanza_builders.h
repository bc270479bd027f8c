// Builders of the bare top-level stanzas; the client adds the stream namespace when it sends them.
#pragma once

#include "xmpp/xml_element.h"

namespace ostrel::xmpp {

// <message to type id>, each attribute only when given, in this order.
[[nodiscard]] XmlElement messageStanza(const QString &to, const QString &type = {}, const QString &id = {});
// <iq type id to>, `to` only when given.
[[nodiscard]] XmlElement iqStanza(const QString &type, const QString &id, const QString &to = {});
// <iq type id to> holding one child.
[[nodiscard]] XmlElement iqStanza(const QString &type, const QString &id, const QString &to, XmlElement child);
// <presence to type>, each attribute only when given.
[[nodiscard]] XmlElement presenceStanza(const QString &to = {}, const QString &type = {});
// An element whose namespace declaration follows its other attributes (a form some peers and tests match
// byte for byte): <name a="…" … xmlns="ns"/>.
[[nodiscard]] XmlElement elementWithTrailingNs(const QString &name, const QString &ns,
                                               std::initializer_list<XmlElement::Attribute> attributes);
// Stable ids (XEP-0359): <origin-id xmlns="urn:xmpp:sid:0" id="…"/>.
[[nodiscard]] XmlElement originId(const QString &id);
// The serialised form of several sibling elements, one after another.
[[nodiscard]] QString toFragment(std::initializer_list<const XmlElement *> elements);
// A fragment of sibling elements (and text) parsed as the content of an element `name` in `ns`; none when the
// fragment is not well-formed on its own (it cannot close the wrapper early: the whole must be one element).
[[nodiscard]] std::optional<XmlElement> parseWrapped(const QString &name, const QString &ns, const QString &fragment);

} // namespace ostrel::xmpp
