/*
 * Builds the request that turns carbons on and unwraps the copies that then arrive.
 */
#include "xmpp/carbons.h"

#include "xmpp/stanza_builders.h"

namespace ostrel::xmpp::carbons {

XmlElement enableIq(const QString &id)
{
    return iqStanza(QStringLiteral("set"), id, {}, XmlElement(QStringLiteral("enable"), kNs));
}

std::optional<Carbon> readCarbon(const XmlElement &message)
{
    for (const bool received : {true, false}) {
        const XmlElement *wrapper = message.firstChild(received ? u"received" : u"sent", kNs);
        if (!wrapper)
            continue;
        const XmlElement *forwarded = wrapper->firstChild(u"forwarded", kForwardNs);
        const XmlElement *inner = forwarded ? forwarded->firstChild(u"message") : nullptr;
        // The first wrapper found settles the result: a received without a forwarded message ends
        // the search, even if a sent follows.
        if (!inner)
            return std::nullopt;
        // Points into the given message, which must outlive the Carbon.
        return Carbon{received, inner};
    }
    return std::nullopt;
}

} // namespace ostrel::xmpp::carbons
