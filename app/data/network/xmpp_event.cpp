#include "data/network/xmpp_event.h"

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
    return "?";
}

} // namespace ostrel
