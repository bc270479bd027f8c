/*
 * Builds receipt requests and acknowledgements in kNs, and recognises incoming ones in kNs or
 * kLegacyNs.
 */
#include "xmpp/receipts.h"

namespace ostrel::xmpp::receipts {

XmlElement request()
{
    return XmlElement(QStringLiteral("request"), kNs);
}

XmlElement received(const QString &id)
{
    XmlElement e(QStringLiteral("received"), kNs);
    e.setAttribute(QStringLiteral("id"), id);
    return e;
}

bool isRequested(const XmlElement &message)
{
    return message.firstChild(u"request", kNs) || message.firstChild(u"request", kLegacyNs);
}

const XmlElement *findReceived(const XmlElement &message)
{
    // The current namespace wins when a message carries both forms; readReceived() takes its id
    // from the element chosen here.
    if (const XmlElement *found = message.firstChild(u"received", kNs))
        return found;
    return message.firstChild(u"received", kLegacyNs);
}

std::optional<QString> readReceived(const XmlElement &message)
{
    const XmlElement *found = findReceived(message);
    // Separates "no receipt" from a receipt with an empty id.
    if (!found)
        return std::nullopt;
    return found->attribute(u"id");
}

} // namespace ostrel::xmpp::receipts
