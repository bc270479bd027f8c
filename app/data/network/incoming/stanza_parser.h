// Turns a received message stanza (plain, carbon, archive result or forwarded message) into one
// XmppEvent. Reads the library's element tree only; writes nothing.
#pragma once

#include "data/network/xmpp_event.h"
#include "xmpp/stanza.h"
#include "xmpp/xml_element.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

namespace ns {
inline const QString kCarbons = QStringLiteral("urn:xmpp:carbons:2");
inline const QString kForward = QStringLiteral("urn:xmpp:forward:0");
inline const QString kMam = QStringLiteral("urn:xmpp:mam:2");
inline const QString kDelay = QStringLiteral("urn:xmpp:delay");
inline const QString kSid = QStringLiteral("urn:xmpp:sid:0");
inline const QString kReceipts = QStringLiteral("urn:xmpp:receipts");
inline const QString kReceipts0 = QStringLiteral("urn:xmpp:receipts:0");
inline const QString kMarkers = QStringLiteral("urn:xmpp:chat-markers:0");
inline const QString kChatStates = QStringLiteral("http://jabber.org/protocol/chatstates");
inline const QString kChatStatesAlt = QStringLiteral("urn:xmpp:chatstates");
inline const QString kCorrect = QStringLiteral("urn:xmpp:message-correct:0");
inline const QString kRetract = QStringLiteral("urn:xmpp:message-retract:1");
inline const QString kReactions = QStringLiteral("urn:xmpp:reactions:0");
inline const QString kReply = QStringLiteral("urn:xmpp:message-reply:0");
inline const QString kMedia = QStringLiteral("ostrel:media");
inline const QString kInviteRequest = QStringLiteral("urn:ostrel:invite-request");
inline const QString kConversationDelete = QStringLiteral("urn:yourapp:conversation-delete:1");
} // namespace ns

// The product's media element of a message.
struct MediaElement {
    QString url;
    QString mime;
    std::optional<int> width;
    std::optional<int> height;
    QString key;
    QString nonce;
    QString sha256;
    QString name;
    std::optional<qint64> size;
};

// The parser of incoming message stanzas. `own` is always the account's bare JID.
class StanzaParser {
public:
    [[nodiscard]] static std::optional<XmppEvent> fromMessage(const xmpp::Stanza &stanza, const QString &own);
    // `carbon` is the `sent` or `received` element; the caller has checked the outer sender.
    [[nodiscard]] static std::optional<XmppEvent> _parseCarbon(const xmpp::XmlElement &carbon, bool received,
                                                               const QString &own);
    // `result` is the archive `result` element of a stanza the library marked as an archive result.
    [[nodiscard]] static std::optional<XmppEvent> _parseMamResult(const xmpp::XmlElement &result, const QString &own);

    [[nodiscard]] static const xmpp::XmlElement *_findChild(const xmpp::XmlElement *parent, QStringView name,
                                                            const std::optional<QString> &ns = std::nullopt);
    [[nodiscard]] static const xmpp::XmlElement *_findReceiptChild(const xmpp::XmlElement &element, QStringView name);
    [[nodiscard]] static std::optional<QString> _findChatState(const xmpp::XmlElement &element);
    [[nodiscard]] static QStringList _reactionEmojis(const xmpp::XmlElement &reactions);
    // Only http and https addresses count: a peer must not point the client at local files or other schemes.
    [[nodiscard]] static std::optional<MediaElement> _findMedia(const xmpp::XmlElement &element);
    [[nodiscard]] static std::optional<qint64> _serverStamp(const xmpp::XmlElement &element);
    [[nodiscard]] static std::optional<qint64> _parseStamp(const QString &stamp);
    [[nodiscard]] static std::optional<QString> _body(const xmpp::XmlElement &element);
    [[nodiscard]] static std::optional<QString> _childText(const xmpp::XmlElement &element, QStringView name);
    [[nodiscard]] static QString bare(const QString &address);

    // The `id` of the element's `stanza-id` that the own server stamped (`by` = own); others are ignored.
    [[nodiscard]] static QString _ownStanzaId(const xmpp::XmlElement &element, const QString &own);
    [[nodiscard]] static QString _originId(const xmpp::XmlElement &element);
    // True when the outer `from` is exactly the own bare JID: only the own server sends carbons.
    [[nodiscard]] static bool _fromOwnAccount(const xmpp::Stanza &stanza, const QString &own);
    [[nodiscard]] static const xmpp::XmlElement *_carbonOf(const xmpp::XmlElement &stanza, bool *received = nullptr);
    [[nodiscard]] static const xmpp::XmlElement *_forwardedMessage(const xmpp::XmlElement *wrapper);
};

void applyMedia(MessageEvent &event, const std::optional<MediaElement> &media);

} // namespace ostrel
