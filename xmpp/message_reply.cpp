/*
 * Builds the reply and store-hint children of a message and reads the answered id back, matching
 * name and namespace together.
 */
#include "xmpp/message_reply.h"

#include "xmpp/stanza_builders.h"

namespace ostrel::xmpp::reply {

XmlElement build(const QString &to, const QString &id)
{
    return elementWithTrailingNs(QStringLiteral("reply"), kNs, {{QStringLiteral("to"), to}, {QStringLiteral("id"), id}});
}

std::optional<QString> readReplyId(const XmlElement &message)
{
    const XmlElement *found = message.firstChild(u"reply", kNs);
    // Callers thus get a usable id or none, and need no empty check.
    if (!found || found->attribute(u"id").isEmpty())
        return std::nullopt;
    return found->attribute(u"id");
}

XmlElement storeHint()
{
    return XmlElement(QStringLiteral("store"), kHintsNs);
}

} // namespace ostrel::xmpp::reply
