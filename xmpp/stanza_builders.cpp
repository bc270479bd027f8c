/*
 * Builds outgoing stanzas as XmlElement trees and converts between such trees and text. The stanza
 * builders start from an element without a namespace and add the addressing attributes, leaving
 * out optional ones that are empty. toFragment joins elements into text with no common root, and
 * parseWrapped takes such text back in by putting a root element around it first. No state is kept
 * between calls.
 */
#include "xmpp/stanza_builders.h"

#include "xmpp/xmpp_namespaces.h"

namespace ostrel::xmpp {

namespace {

void setIfGiven(XmlElement &e, const QString &name, const QString &value)
{
    if (!value.isEmpty())
        e.setAttribute(name, value);
}

} // namespace

XmlElement messageStanza(const QString &to, const QString &type, const QString &id)
{
    XmlElement m(QStringLiteral("message"));
    setIfGiven(m, QStringLiteral("to"), to);
    setIfGiven(m, QStringLiteral("type"), type);
    setIfGiven(m, QStringLiteral("id"), id);
    return m;
}

XmlElement iqStanza(const QString &type, const QString &id, const QString &to)
{
    XmlElement iq(QStringLiteral("iq"));
    // Set even when empty, unlike `to`: an iq must carry both a type and an id, and the reply is
    // matched by that id.
    iq.setAttribute(QStringLiteral("type"), type);
    iq.setAttribute(QStringLiteral("id"), id);
    setIfGiven(iq, QStringLiteral("to"), to);
    return iq;
}

XmlElement iqStanza(const QString &type, const QString &id, const QString &to, XmlElement child)
{
    XmlElement iq = iqStanza(type, id, to);
    iq.appendChild(std::move(child));
    return iq;
}

XmlElement presenceStanza(const QString &to, const QString &type)
{
    XmlElement p(QStringLiteral("presence"));
    setIfGiven(p, QStringLiteral("to"), to);
    setIfGiven(p, QStringLiteral("type"), type);
    return p;
}

XmlElement elementWithTrailingNs(const QString &name, const QString &ns,
                                 std::initializer_list<XmlElement::Attribute> attributes)
{
    XmlElement e(name);
    for (const auto &[key, value] : attributes)
        e.setAttribute(key, value);
    e.setAttribute(QStringLiteral("xmlns"), ns);
    return e;
}

XmlElement originId(const QString &id)
{
    XmlElement e(QStringLiteral("origin-id"), kSidNs);
    e.setAttribute(QStringLiteral("id"), id);
    return e;
}

QString toFragment(std::initializer_list<const XmlElement *> elements)
{
    QString out;
    for (const XmlElement *e : elements) {
        // Null pointers and null elements add nothing, so a caller can pass optional parts
        // unchecked; if all are skipped the result is empty.
        if (e && !e->isNull())
            out += e->toString();
    }
    return out;
}

std::optional<XmlElement> parseWrapped(const QString &name, const QString &ns, const QString &fragment)
{
    QString text = QLatin1Char('<') + name;
    if (!ns.isEmpty())
        text += QLatin1String(" xmlns=\"") + escapeXmlAttribute(ns) + QLatin1Char('"');
    // Only `ns` is escaped; `name` and `fragment` go in as they are, so `name` must be a valid
    // element name. With name "x", the fragment "</x><x>" gives "<x></x><x></x>", which has two
    // roots and is not a well-formed document.
    text += QLatin1Char('>') + fragment + QLatin1String("</") + name + QLatin1Char('>');
    auto parsed = XmlElement::parse(text);
    if (!parsed || parsed->name() != name || parsed->namespaceUri() != ns)
        return std::nullopt;
    return parsed;
}

} // namespace ostrel::xmpp
