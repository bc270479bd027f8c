/*
 * Builds and reads the envelope that is encrypted for each device, and the stanza that carries the
 * ciphertexts. On sending, buildEnvelope makes the plaintext, buildEncryptedElement gathers the
 * resulting payloads and buildE2eMessageStanza wraps them. On receipt, parseEnvelope reads the
 * decrypted text and checkEnvelope compares its meta with the outer message and the session. The
 * id given to buildEnvelope must therefore be the one on the stanza. Resend requests are a small
 * content element with their own builder and parser.
 */
#include "crypto/e2e/e2e_envelope.h"
#include "xmpp/stanza_builders.h"

#include "crypto/e2e/e2e_exception.h"
#include "xmpp/xml_element.h"

#include <QRegularExpression>
#include <QSet>

#include <array>

namespace ostrel {

namespace {

// A name's position is the numeric value of its E2eKind, because the index is cast in both
// directions. Keep the order in step with the enum.
constexpr std::array<const char *, 8> kKindNames = {"msg",     "edit",     "receipt", "displayed",
                                                    "session", "reaction", "call",    "resend"};

// Text sits in two places: before the first child, and as the tail after each child. Parsing has
// undone the escapes, so the text is escaped again. For a<b/>c the pieces are "a", the b element
// and "c".
QString innerXml(const xmpp::XmlElement &element)
{
    QString out = xmpp::escapeXmlText(element.leadingText());
    for (const auto &child : element.children())
        out += child.toString() + xmpp::escapeXmlText(child.tail());
    return out;
}

} // namespace

QString e2eKindName(E2eKind kind)
{
    return QLatin1String(kKindNames[std::size_t(kind)]);
}

// A missing or unknown name counts as an ordinary message, so an unfamiliar kind does not make the
// envelope fail.
E2eKind parseE2eKind(const std::optional<QString> &name)
{
    if (name)
        for (std::size_t i = 0; i < kKindNames.size(); ++i)
            if (*name == QLatin1String(kKindNames[i]))
                return E2eKind(i);
    return E2eKind::msg;
}

// The content must already be well-formed XML; a bare "&" in it would make parseEnvelope raise on
// the other side.
QString buildEnvelope(const QString &content, const QString &from, const QString &id, E2eKind kind, const QString &to,
                      qint64 tsMs)
{
    // Written as text around the content, which the sender's own builders made: the content goes in as it is.
    const auto attr = [](const QString &value) { return xmpp::escapeXmlAttribute(value); };
    return QStringLiteral("<envelope xmlns='urn:ostrel:e2e:0' v='1'><meta from='") + attr(from) +
           QStringLiteral("' to='") + attr(to) + QStringLiteral("' id='") + attr(id) + QStringLiteral("' ts='") +
           QString::number(tsMs) + QStringLiteral("' kind='") + e2eKindName(kind) + QStringLiteral("'/><content>") +
           content + QStringLiteral("</content></envelope>");
}

E2eEnvelope parseEnvelope(const QString &text)
{
    QString error;
    const std::optional<xmpp::XmlElement> root = xmpp::XmlElement::parse(text, &error);
    if (!root)
        throw E2eException(QStringLiteral("E2E: malformed envelope: ") + error);
    if (root->name() != u"envelope")
        throw E2eException(QStringLiteral("E2E: not an envelope"));
    // An envelope without a version attribute is accepted; a value other than "1" is refused.
    if (const auto v = root->attributeIfPresent(u"v"); v && *v != u"1")
        throw E2eException(QStringLiteral("E2E: unsupported envelope version ") + *v);
    const xmpp::XmlElement *meta = nullptr;
    const xmpp::XmlElement *content = nullptr;
    // The first meta and the first content win and later ones are ignored. The pointers refer into
    // root, so they are valid only while it lives.
    for (const auto &child : root->children()) {
        if (!meta && child.name() == u"meta")
            meta = &child;
        else if (!content && child.name() == u"content")
            content = &child;
    }
    if (!meta)
        throw E2eException(QStringLiteral("E2E: envelope has no <meta>"));
    E2eEnvelope envelope;
    envelope.meta.from = meta->attribute(u"from");
    envelope.meta.to = meta->attribute(u"to");
    envelope.meta.id = meta->attribute(u"id");
    envelope.meta.kind = parseE2eKind(meta->attributeIfPresent(u"kind"));
    // A time that is missing, not a number, zero or negative leaves sentAt at its default.
    if (const auto ts = meta->attributeIfPresent(u"ts")) {
        bool ok = false;
        const qint64 value = ts->toLongLong(&ok);
        if (ok && value > 0)
            envelope.meta.sentAt = value;
    }
    if (content)
        envelope.content = innerXml(*content);
    return envelope;
}

// Ties the decrypted meta to the message that carried it and to the sender's known device, and
// reports the first mismatch as the reason. Comparisons are exact, so addresses must be passed in
// the same form the sender wrote them.
E2eEnvelopeCheck checkEnvelope(const E2eEnvelope &envelope, const QString &expectedSender,
                               const QString &outerOriginId, const QString &expectedRecipient,
                               const std::optional<E2eKnownDevice> &senderDevice, const QString &sessionKey)
{
    // Must come first: an empty outer id would otherwise equal an empty id in the meta and pass
    // the next check.
    if (outerOriginId.isEmpty())
        return {false, QStringLiteral("missing outer origin-id")};
    if (envelope.meta.id != outerOriginId)
        return {false, QStringLiteral("meta/@id != outer origin-id")};
    if (envelope.meta.from != expectedSender)
        return {false, QStringLiteral("meta/@from mismatch")};
    if (envelope.meta.to != expectedRecipient)
        return {false, QStringLiteral("meta/@to mismatch")};
    // Has to precede the key comparison, which dereferences the device.
    if (!senderDevice)
        return {false, QStringLiteral("sender device unknown and unbound")};
    if (sessionKey != senderDevice->curve25519)
        return {false, QStringLiteral("session key != sender device key")};
    return {true, QString()};
}

QString buildEncryptedElement(const QList<E2ePayload> &payloads, const QString &ownCurve25519, qint64 ownDeviceId)
{
    // Built in one buffer: with many devices the ciphertexts make up nearly all of the stanza.
    const QString sid = QString::number(ownDeviceId);
    const QString senderKey = ownCurve25519.isEmpty() ? QString() : xmpp::escapeXmlAttribute(ownCurve25519);
    qsizetype size = 80 + sid.size() + senderKey.size();
    // The fixed markup of one payload takes 31 characters, which leaves 17 of the 48 for the two
    // numbers. This is just a reservation; a longer text still fits by growing the buffer.
    for (const E2ePayload &p : payloads)
        size += p.ciphertext.size() + 48;
    QString out;
    out.reserve(size);
    out += QLatin1String("<encrypted xmlns=\"urn:ostrel:e2e:0\" sid=\"");
    out += sid;
    out += QLatin1Char('"');
    if (!ownCurve25519.isEmpty()) {
        out += QLatin1String(" sender_key=\"");
        out += senderKey;
        out += QLatin1Char('"');
    }
    out += QLatin1Char('>');
    for (const E2ePayload &p : payloads) {
        out += QLatin1String("<payload rid=\"");
        out += QString::number(p.deviceId);
        out += QLatin1String("\" t=\"");
        out += QString::number(p.type);
        out += QLatin1String("\">");
        // Appended without escaping, so the ciphertext must hold no XML special characters.
        out += p.ciphertext;
        out += QLatin1String("</payload>");
    }
    out += QLatin1String("</encrypted>");
    return out;
}

// The id is written twice, as the stanza id and as the origin-id that the receiver compares with
// the meta.
QString buildE2eMessageStanza(const QString &encryptedXml, const QString &id, bool pushNone, const QString &peer)
{
    // The address and the id are attribute values: a resource may hold any of XML's own characters.
    const QString to = xmpp::escapeXmlAttribute(peer);
    const QString idAttr = xmpp::escapeXmlAttribute(id);
    QString out;
    out.reserve(encryptedXml.size() + 2 * idAttr.size() + to.size() + 200);
    out += QLatin1String("<message to=\"");
    out += to;
    out += QLatin1String("\" type=\"chat\" id=\"");
    out += idAttr;
    out += QLatin1String("\"><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"");
    out += idAttr;
    out += QLatin1String("\"/>");
    out += encryptedXml;
    if (pushNone)
        out += QLatin1String("<hint xmlns=\"urn:ostrel:e2e:0\" push=\"none\"/>");
    // The message has no body, which archives often take as a reason not to keep it; this hint
    // asks for storage.
    out += QLatin1String("<store xmlns=\"urn:xmpp:hints\"/></message>");
    return out;
}

// Drops empty and repeated ids and keeps first-seen order: "a", "", "b", "a" becomes "a b". As a
// space separates them, an id must not contain white space.
QString buildResendRequest(const QStringList &ids)
{
    QStringList kept;
    QSet<QString> seen;
    for (const QString &id : ids) {
        if (id.isEmpty() || seen.contains(id))
            continue;
        seen.insert(id);
        kept << id;
    }
    xmpp::XmlElement resend(QStringLiteral("resend"), QStringLiteral("urn:ostrel:e2e:0"));
    resend.setAttribute(QStringLiteral("ids"), kept.join(QLatin1Char(' ')));
    return resend.toString();
}

QStringList parseResendRequest(const QString &content)
{
    // The content is a fragment that may lack a single root, so it is parsed inside a wrapper.
    // Malformed content gives an empty list, not an exception.
    const auto wrapper = xmpp::parseWrapped(QStringLiteral("content"), {}, content);
    if (!wrapper)
        return {};
    for (const auto &child : wrapper->children())
        if (child.name() == u"resend") {
            static const QRegularExpression spaces(QStringLiteral("\\s+"));
            return child.attribute(u"ids").split(spaces, Qt::SkipEmptyParts);
        }
    return {};
}

} // namespace ostrel
