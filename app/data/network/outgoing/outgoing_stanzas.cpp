// The plain message stanza and the forwarded payload of the send path.
#include "data/local/address_functions.h"
#include "data/network/outgoing/outbox.h"
#include "xmpp/carbons.h"
#include "xmpp/message_correction.h"
#include "xmpp/message_reply.h"
#include "xmpp/receipts.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_namespaces.h"

#include <QUrl>

namespace ostrel {

namespace {

// Builds the XML text of outgoing messages: a whole chat stanza, a media element alone, and the
// payload of a forward. The stanza and the forward both take their attachment from mediaXml, so
// one set of rules shapes it everywhere. The forward payload is a fragment without an outer
// message; buildMessage accepts such a fragment in forwardedXml and puts its top-level elements
// into the stanza. Nothing is stored or sent here, the functions only turn their arguments into
// strings.
const QString kMediaNs = QStringLiteral("ostrel:media");
const QString kConversationDeleteNs = QStringLiteral("urn:yourapp:conversation-delete:1");

xmpp::XmlElement mediaXml(const QString &url, const std::optional<QString> &mime, std::optional<qint64> width,
                          std::optional<qint64> height)
{
    // The match is case-sensitive, and an attachment without a MIME type counts as a file.
    const bool image = mime && mime->startsWith(QLatin1String("image/"));
    xmpp::XmlElement out(image ? QStringLiteral("image") : QStringLiteral("file"));
    out.setAttribute(QStringLiteral("url"), url);
    out.setAttribute(QStringLiteral("xmlns"), kMediaNs);
    if (mime)
        out.setAttribute(QStringLiteral("mime"), *mime);
    // A width or height of zero or less is left out, like an unknown one.
    if (width && *width > 0)
        out.setAttribute(QStringLiteral("width"), QString::number(*width));
    if (height && *height > 0)
        out.setAttribute(QStringLiteral("height"), QString::number(*height));
    if (!image) {
        const QUrl parsed(url, QUrl::StrictMode);
        QString fileName;
        if (parsed.isValid())
            fileName = parsed.fileName(QUrl::FullyDecoded);
        out.setAttribute(QStringLiteral("name"), fileName.isEmpty() ? url : fileName);
    }
    return out;
}

xmpp::XmlElement textElement(const QString &name, const QString &text)
{
    xmpp::XmlElement out(name);
    out.setText(text);
    return out;
}

} // namespace

QString Outbox::mediaElement(const QString &url, const std::optional<QString> &mime,
                             std::optional<qint64> width, std::optional<qint64> height)
{
    return mediaXml(url, mime, width, height).toString();
}

// Returns an empty string when the forwarded payload does not parse, so callers must check for
// that before sending. An empty body adds no body element.
QString Outbox::buildMessage(const QString &peer, const QString &body, const QString &id, const BuildOptions &o)
{
    xmpp::XmlElement out = xmpp::messageStanza(peer, QStringLiteral("chat"), id);
    if (o.attachmentUrl)
        out.appendChild(mediaXml(*o.attachmentUrl, o.attachmentMime, o.attachmentWidth, o.attachmentHeight));
    if (!body.isEmpty())
        out.appendTextChild(QStringLiteral("body"), body);
    // The fragment may have several top-level elements, such as a comment body beside the
    // forwarded element, which is not a document by itself. It is parsed inside a temporary
    // message element, and only the children of that wrapper are copied over.
    if (o.forwardedXml) {
        // A stored payload that does not parse leaves no stanza to send.
        const auto forwarded = xmpp::parseWrapped(QStringLiteral("message"), {}, *o.forwardedXml);
        if (!forwarded)
            return {};
        for (const xmpp::XmlElement &child : forwarded->children())
            out.appendChild(child);
    }
    if (o.replyToStanzaId && !o.replyToStanzaId->isEmpty())
        out.appendChild(xmpp::reply::build(peer, *o.replyToStanzaId));
    if (o.editOfStanzaId && !o.editOfStanzaId->isEmpty())
        out.appendChild(xmpp::correction::replace(*o.editOfStanzaId));
    out.appendChild(xmpp::originId(id));
    if (o.restoreConversation)
        out.appendChild(xmpp::XmlElement(QStringLiteral("conversation-restore"), kConversationDeleteNs));
    out.appendChild(xmpp::receipts::request());
    return out.toString();
}

QString Outbox::forwardPayload(const ChatMessage &m, const QString &target, const QString &comment)
{
    xmpp::XmlElement commentBody;
    if (!comment.isEmpty())
        commentBody = textElement(QStringLiteral("body"), comment);
    // The original's sender travels with it: the receiving side labels the forward from it.
    xmpp::XmlElement inner(QStringLiteral("message"), xmpp::kClientNs);
    inner.setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
    if (!m.fromJid.isEmpty())
        inner.setAttribute(QStringLiteral("from"), bareJid(m.fromJid));
    // The id falls back to the local one when there is no stanza id, while the origin id below is
    // the local one in both cases: stanza id "s1" with local id "l1" gives id "s1" and origin id
    // "l1".
    inner.setAttribute(QStringLiteral("id"), m.stanzaId.value_or(m.localId));
    if (!m.body.isEmpty())
        inner.appendTextChild(QStringLiteral("body"), m.body);
    if (m.attachmentUrl) {
        xmpp::XmlElement media = mediaXml(*m.attachmentUrl, m.attachmentMime, m.attachmentWidth, m.attachmentHeight);
        // The key decides whether the attachment is marked as encrypted. With a key, a missing
        // nonce or hash is still written, as an empty attribute.
        if (m.attachmentKey) {
            media.setAttribute(QStringLiteral("key"), *m.attachmentKey);
            media.setAttribute(QStringLiteral("nonce"), m.attachmentNonce.value_or(QString()));
            media.setAttribute(QStringLiteral("sha256"), m.attachmentSha256.value_or(QString()));
        }
        inner.appendChild(std::move(media));
    }
    if (m.replyToStanzaId)
        inner.appendChild(xmpp::reply::build(target, *m.replyToStanzaId));
    inner.appendChild(xmpp::originId(m.localId));
    xmpp::XmlElement forwarded(QStringLiteral("forwarded"), xmpp::carbons::kForwardNs);
    forwarded.appendChild(std::move(inner));
    // The comment goes first, then the forwarded message, as siblings without a common parent.
    return xmpp::toFragment({&commentBody, &forwarded});
}

} // namespace ostrel
