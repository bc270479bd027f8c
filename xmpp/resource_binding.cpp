/*
 * Builds the two requests that give a stream its address and session, and checks the address in
 * the server's answer. boundJidFrom() expects the reply to bindRequest(); matching the reply's id
 * is left to the caller.
 */
#include "resource_binding.h"

#include "xmpp/xmpp_namespaces.h"

namespace ostrel::xmpp {

XmlElement bindRequest(const QString &id, const QString &resource)
{
    XmlElement iq(QStringLiteral("iq"), kClientNs);
    iq.setAttribute(QStringLiteral("type"), QStringLiteral("set"));
    iq.setAttribute(QStringLiteral("id"), id);
    XmlElement bind(QStringLiteral("bind"), kBindNs);
    // Without this child the server picks the resource itself.
    if (!resource.isEmpty())
        bind.appendTextChild(QStringLiteral("resource"), resource);
    iq.appendChild(std::move(bind));
    return iq;
}

XmlElement sessionRequest(const QString &id)
{
    XmlElement iq(QStringLiteral("iq"), kClientNs);
    iq.setAttribute(QStringLiteral("type"), QStringLiteral("set"));
    iq.setAttribute(QStringLiteral("id"), id);
    iq.appendChild(XmlElement(QStringLiteral("session"), kSessionNs));
    return iq;
}

std::optional<Jid> boundJidFrom(const XmlElement &reply, const Jid &account)
{
    if (reply.attribute(u"type") != u"result")
        return std::nullopt;
    const XmlElement *bind = reply.firstChild(u"bind", kBindNs);
    // A missing `bind`, a missing `jid` and an unparsable address all end as an empty `bound`,
    // tested once below.
    const XmlElement *jid = bind ? bind->firstChild(u"jid", kBindNs) : nullptr;
    const auto bound = jid ? Jid::parse(jid->text().trimmed()) : std::nullopt;
    // For account ann@host, "ann@host/desk" passes; "ann@host" has no resource and "bob@host/desk"
    // has another bare address.
    if (!bound || bound->isBare() || bound->bare() != account.bare())
        return std::nullopt;
    return bound;
}

} // namespace ostrel::xmpp
