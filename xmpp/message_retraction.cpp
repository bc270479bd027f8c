/*
 * Builds and reads the `retract` child that withdraws an earlier message by its id, with kNs as
 * the shared key for both directions.
 */
#include "xmpp/message_retraction.h"

namespace ostrel::xmpp::retraction {

XmlElement retract(const QString &id)
{
    XmlElement e(QStringLiteral("retract"), kNs);
    e.setAttribute(QStringLiteral("id"), id);
    return e;
}

std::optional<QString> readRetract(const XmlElement &message)
{
    const XmlElement *found = message.firstChild(u"retract", kNs);
    if (!found)
        return std::nullopt;
    return found->attribute(u"id");
}

} // namespace ostrel::xmpp::retraction
