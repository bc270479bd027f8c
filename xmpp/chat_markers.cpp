/*
 * Writes and reads the marker that tells which message was displayed.
 */
#include "xmpp/chat_markers.h"

namespace ostrel::xmpp::markers {

XmlElement displayed(const QString &id)
{
    XmlElement e(QStringLiteral("displayed"), kNs);
    e.setAttribute(QStringLiteral("id"), id);
    return e;
}

std::optional<QString> readDisplayed(const XmlElement &message)
{
    const XmlElement *found = message.firstChild(u"displayed", kNs);
    if (!found)
        return std::nullopt;
    // A marker without an id still counts as found, unlike a missing marker.
    return found->attribute(u"id");
}

} // namespace ostrel::xmpp::markers
