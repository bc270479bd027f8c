/*
 * Lets code that handles events of every kind name them, create blank ones and reach the fields
 * that several kinds share. The accessors for the JID, the server time and the archive flag visit
 * the variant and test at compile time whether the held struct has the field, so a new struct with
 * such a field is picked up without an edit here. The kind names and the target id are listed by
 * hand and do need one.
 */
#include "data/network/xmpp_event.h"

#include <utility>

namespace ostrel {

const char *xmppEventTypeName(XmppEventType type)
{
    switch (type) {
    case XmppEventType::connected: return "connected";
    case XmppEventType::disconnected: return "disconnected";
    case XmppEventType::reconnecting: return "reconnecting";
    case XmppEventType::authFailed: return "authFailed";
    case XmppEventType::message: return "message";
    case XmppEventType::edited: return "edited";
    case XmppEventType::retracted: return "retracted";
    case XmppEventType::reactions: return "reactions";
    case XmppEventType::presence: return "presence";
    case XmppEventType::ownPresence: return "ownPresence";
    case XmppEventType::chatState: return "chatState";
    case XmppEventType::delivered: return "delivered";
    case XmppEventType::displayed: return "displayed";
    case XmppEventType::subscriptionGranted: return "subscriptionGranted";
    case XmppEventType::conversationDeleted: return "conversationDeleted";
    case XmppEventType::keyBackupRequired: return "keyBackupRequired";
    case XmppEventType::inviteRequest: return "inviteRequest";
    case XmppEventType::e2eNeedsLink: return "e2eNeedsLink";
    case XmppEventType::e2eLinked: return "e2eLinked";
    case XmppEventType::peerDevices: return "peerDevices";
    case XmppEventType::ownKeyReplaced: return "ownKeyReplaced";
    }
    // The switch has no default label, so a compiler's switch warning can point at a kind without
    // a name; a value without a case ends here.
    return "?";
}

namespace {

template <std::size_t... I>
XmppEvent emptyAt(std::size_t index, std::index_sequence<I...>)
{
    XmppEvent out;
    ((index == I ? (void)out.emplace<I>() : (void)0), ...);
    return out;
}

} // namespace

XmppEvent emptyEventOf(XmppEventType type)
{
    return emptyAt(std::size_t(type), std::make_index_sequence<std::variant_size_v<XmppEvent>>());
}

std::optional<QString> jidOf(const XmppEvent &event)
{
    return std::visit(
        [](const auto &e) -> std::optional<QString> {
            if constexpr (requires { e.jid; })
                return e.jid;
            else
                return std::nullopt;
        },
        event);
}

std::optional<qint64> serverStampOf(const XmppEvent &event)
{
    return std::visit(
        [](const auto &e) -> std::optional<qint64> {
            if constexpr (requires { e.serverStamp; })
                return e.serverStamp;
            else
                return std::nullopt;
        },
        event);
}

// Passing none clears the stamp and still returns true, since the result says only whether the
// kind has the field.
bool setServerStamp(XmppEvent &event, std::optional<qint64> stamp)
{
    return std::visit(
        [&](auto &e) {
            if constexpr (requires { e.serverStamp; }) {
                e.serverStamp = stamp;
                return true;
            } else {
                return false;
            }
        },
        event);
}

bool isFromArchive(const XmppEvent &event)
{
    return std::visit(
        [](const auto &e) {
            if constexpr (requires { e.fromArchive; })
                return e.fromArchive;
            else
                return false;
        },
        event);
}

// MessageEvent has a messageId too, but that is its own id, so the kinds are named one by one
// instead of testing for the field.
std::optional<QString> targetIdOf(const XmppEvent &event)
{
    if (const auto *e = std::get_if<EditedEvent>(&event))
        return e->messageId;
    if (const auto *e = std::get_if<RetractedEvent>(&event))
        return e->messageId;
    if (const auto *e = std::get_if<ReactionsEvent>(&event))
        return e->messageId;
    if (const auto *e = std::get_if<DeliveredEvent>(&event))
        return e->messageId;
    if (const auto *e = std::get_if<DisplayedEvent>(&event))
        return e->messageId;
    return std::nullopt;
}

} // namespace ostrel
