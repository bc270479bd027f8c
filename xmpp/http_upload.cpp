/*
 * Covers both ends of the slot exchange: slotRequestIq describes the file to the upload service,
 * and readSlot takes the answer apart into the address to upload to, the address to download from
 * and the headers for the upload.
 */
#include "xmpp/http_upload.h"

#include "xmpp/stanza_builders.h"

namespace ostrel::xmpp::httpupload {

XmlElement slotRequestIq(const QString &id, const QString &service, const QString &fileName, qint64 size,
                         const QString &contentType)
{
    XmlElement request(QStringLiteral("request"), kNs);
    request.setAttribute(QStringLiteral("filename"), fileName);
    request.setAttribute(QStringLiteral("size"), QString::number(size));
    request.setAttribute(QStringLiteral("content-type"), contentType);
    return iqStanza(QStringLiteral("get"), id, service, std::move(request));
}

std::optional<Slot> readSlot(const XmlElement &reply)
{
    // Anything but a result is refused before the content is looked at.
    if (reply.attribute(u"type") != u"result")
        return std::nullopt;
    const XmlElement *slot = reply.firstChild(u"slot", kNs);
    if (!slot)
        return std::nullopt;
    const XmlElement *put = slot->firstChild(u"put");
    const XmlElement *get = slot->firstChild(u"get");
    if (!put || !get)
        return std::nullopt;
    Slot out;
    out.putUrl = put->attribute(u"url");
    out.getUrl = get->attribute(u"url");
    // A slot is usable only with both addresses, so an empty url counts the same as a missing
    // element.
    if (out.putUrl.isEmpty() || out.getUrl.isEmpty())
        return std::nullopt;
    for (const XmlElement *header : put->childrenNamed(u"header")) {
        const auto name = header->attributeIfPresent(u"name");
        if (name && !name->isEmpty())
            out.headers.append({*name, header->innerText()});
    }
    return out;
}

} // namespace ostrel::xmpp::httpupload
