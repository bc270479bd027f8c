// The record carried on the messaging service's event and state streams: one struct per kind of event, each
// with only the fields that kind has.
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace ostrel {

// Consumers compare by identity; the order is not stored or sent anywhere. It is the order of `XmppEvent`'s
// alternatives.
enum class XmppEventType {
    connected,
    disconnected,
    reconnecting,
    authFailed,
    message,
    edited,
    retracted,
    reactions,
    presence,
    ownPresence,
    chatState,
    delivered,
    displayed,
    subscriptionGranted,
    conversationDeleted,
    keyBackupRequired,
    inviteRequest,
    e2eNeedsLink,
    e2eLinked,
    peerDevices,
    // The account's own device list was found under a master key that is not the account's.
    ownKeyReplaced,
};

[[nodiscard]] const char *xmppEventTypeName(XmppEventType type);

// Unfilled texts are null strings, unfilled numbers are none, flags false. `jid` is always the peer's bare JID
// (the conversation key). `serverStamp` is the server time of the stanza in ms since the epoch; `fromArchive` and
// `archiveId` say that the event came from an archive result (a message event also sets `fromArchive` when it
// describes a message that was already stored).

struct ConnectedEvent {
    friend bool operator==(const ConnectedEvent &, const ConnectedEvent &) = default;
};

struct DisconnectedEvent {
    friend bool operator==(const DisconnectedEvent &, const DisconnectedEvent &) = default;
};

struct ReconnectingEvent {
    friend bool operator==(const ReconnectingEvent &, const ReconnectingEvent &) = default;
};

struct AuthFailedEvent {
    friend bool operator==(const AuthFailedEvent &, const AuthFailedEvent &) = default;
};

struct MessageEvent {
    QString jid{};
    QString body{};
    // The own server's stanza id, when it stamped one.
    QString messageId{};
    QString originId{};
    QString localId{};
    QString replyToId{};
    QString mediaUrl{};
    QString mediaMime{};
    std::optional<int> mediaWidth{};
    std::optional<int> mediaHeight{};
    QString mediaKey{};
    QString mediaNonce{};
    QString mediaSha256{};
    QString mediaName{};
    std::optional<qint64> mediaSize{};
    QString archiveId{};
    bool outgoing = false;
    std::optional<qint64> serverStamp{};
    bool fromArchive = false;
    bool receiptRequested = false;
    QString forwardFromName{};
    QString forwardFromChat{};
    QString forwardBody{};
    friend bool operator==(const MessageEvent &, const MessageEvent &) = default;
};

// A correction; `messageId` is the corrected message's id.
struct EditedEvent {
    QString jid{};
    // The new text.
    QString body{};
    QString messageId{};
    QString originId{};
    QString localId{};
    QString archiveId{};
    bool outgoing = false;
    std::optional<qint64> serverStamp{};
    bool fromArchive = false;
    friend bool operator==(const EditedEvent &, const EditedEvent &) = default;
};

// `messageId` is the retracted message's id.
struct RetractedEvent {
    QString jid{};
    QString messageId{};
    QString archiveId{};
    bool outgoing = false;
    std::optional<qint64> serverStamp{};
    bool fromArchive = false;
    friend bool operator==(const RetractedEvent &, const RetractedEvent &) = default;
};

// A reactor's complete emoji set on the message `messageId` (empty: all taken back).
struct ReactionsEvent {
    QString jid{};
    QString messageId{};
    QStringList reactionEmojis{};
    QString archiveId{};
    bool outgoing = false;
    std::optional<qint64> serverStamp{};
    bool fromArchive = false;
    friend bool operator==(const ReactionsEvent &, const ReactionsEvent &) = default;
};

// A contact's presence; the status fields are unfilled when it is not available.
struct PresenceEvent {
    QString jid{};
    bool available = false;
    // The standard status id, not the XMPP show.
    QString show{};
    QString statusText{};
    QString xstatusId{};
    bool xstatusBirthday = false;
    QString xstatusDesc{};
    friend bool operator==(const PresenceEvent &, const PresenceEvent &) = default;
};

// The status another device of the account published; `jid` is the own bare JID.
struct OwnPresenceEvent {
    QString jid{};
    QString show{};
    QString statusText{};
    QString xstatusId{};
    bool xstatusBirthday = false;
    QString xstatusDesc{};
    std::optional<qint64> presenceAt{};
    // The extended status was cleared.
    bool presenceClear = false;
    friend bool operator==(const OwnPresenceEvent &, const OwnPresenceEvent &) = default;
};

struct ChatStateEvent {
    QString jid{};
    // The chat-state name ("composing", "paused", ...).
    QString body{};
    bool outgoing = false;
    friend bool operator==(const ChatStateEvent &, const ChatStateEvent &) = default;
};

// A delivery receipt for the message `messageId`.
struct DeliveredEvent {
    QString jid{};
    QString messageId{};
    QString archiveId{};
    bool outgoing = false;
    std::optional<qint64> serverStamp{};
    bool fromArchive = false;
    friend bool operator==(const DeliveredEvent &, const DeliveredEvent &) = default;
};

// A displayed marker for the message `messageId`.
struct DisplayedEvent {
    QString jid{};
    QString messageId{};
    QString archiveId{};
    bool outgoing = false;
    std::optional<qint64> serverStamp{};
    bool fromArchive = false;
    friend bool operator==(const DisplayedEvent &, const DisplayedEvent &) = default;
};

struct SubscriptionGrantedEvent {
    QString jid{};
    friend bool operator==(const SubscriptionGrantedEvent &, const SubscriptionGrantedEvent &) = default;
};

// `jid` is the deleted conversation, `originId` the bare JID of the notice's sender.
struct ConversationDeletedEvent {
    QString jid{};
    QString originId{};
    std::optional<qint64> deletedAt{};
    std::optional<qint64> revision{};
    friend bool operator==(const ConversationDeletedEvent &, const ConversationDeletedEvent &) = default;
};

// `body` is the new recovery phrase to show.
struct KeyBackupRequiredEvent {
    QString body{};
    friend bool operator==(const KeyBackupRequiredEvent &, const KeyBackupRequiredEvent &) = default;
};

// `body` is the requester's e-mail address or "".
struct InviteRequestEvent {
    QString body{};
    std::optional<int> inviteCount{};
    friend bool operator==(const InviteRequestEvent &, const InviteRequestEvent &) = default;
};

struct E2eNeedsLinkEvent {
    friend bool operator==(const E2eNeedsLinkEvent &, const E2eNeedsLinkEvent &) = default;
};

struct E2eLinkedEvent {
    friend bool operator==(const E2eLinkedEvent &, const E2eLinkedEvent &) = default;
};

struct PeerDevicesEvent {
    QString jid{};
    friend bool operator==(const PeerDevicesEvent &, const PeerDevicesEvent &) = default;
};

// `jid` is the own bare JID.
struct OwnKeyReplacedEvent {
    QString jid{};
    friend bool operator==(const OwnKeyReplacedEvent &, const OwnKeyReplacedEvent &) = default;
};

// In the order of `XmppEventType`.
using XmppEvent = std::variant<ConnectedEvent, DisconnectedEvent, ReconnectingEvent, AuthFailedEvent, MessageEvent,
                               EditedEvent, RetractedEvent, ReactionsEvent, PresenceEvent, OwnPresenceEvent,
                               ChatStateEvent, DeliveredEvent, DisplayedEvent, SubscriptionGrantedEvent,
                               ConversationDeletedEvent, KeyBackupRequiredEvent, InviteRequestEvent, E2eNeedsLinkEvent,
                               E2eLinkedEvent, PeerDevicesEvent, OwnKeyReplacedEvent>;

static_assert(std::variant_size_v<XmppEvent> == std::size_t(XmppEventType::ownKeyReplaced) + 1);

[[nodiscard]] inline XmppEventType typeOf(const XmppEvent &event)
{
    return XmppEventType(event.index());
}

// The event of `type` with every field unfilled.
[[nodiscard]] XmppEvent emptyEventOf(XmppEventType type);

// The peer (or own) bare JID of the kinds that name one; none for the others.
[[nodiscard]] std::optional<QString> jidOf(const XmppEvent &event);
// The server time of the kinds that carry one; none for the others and when the stanza had none.
[[nodiscard]] std::optional<qint64> serverStampOf(const XmppEvent &event);
// Sets the server time of the kinds that carry one; false (and nothing changed) for the others.
bool setServerStamp(XmppEvent &event, std::optional<qint64> stamp);
// Only messages and the actions on them come from the archive; every other kind is false.
[[nodiscard]] bool isFromArchive(const XmppEvent &event);
// The id of the message a correction, retraction, reaction set, receipt or marker refers to; none for the others.
[[nodiscard]] std::optional<QString> targetIdOf(const XmppEvent &event);

} // namespace ostrel

Q_DECLARE_METATYPE(ostrel::XmppEvent)
