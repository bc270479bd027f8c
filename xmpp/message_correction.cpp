/*
 * Builds and reads the `replace` child that marks a message as a correction; both directions share
 * kNs, so one in another namespace counts as absent.
 */
#include "xmpp/message_correction.h"

#include "xmpp/stanza_builders.h"

namespace ostrel::xmpp::correction {

XmlElement replace(const QString &id)
{
    return elementWithTrailingNs(QStringLiteral("replace"), kNs, {{QStringLiteral("id"), id}});
}

std::optional<QString> readReplace(const XmlElement &message)
{
    const XmlElement *found = message.firstChild(u"replace", kNs);
    if (!found)
        return std::nullopt;
    return found->attribute(u"id");
}

} // namespace ostrel::xmpp::correction
