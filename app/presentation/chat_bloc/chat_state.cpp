/*
 * Builds each new state as a copy of the current one with the given changes laid over it, leaving
 * the original untouched. The copy shares its message, conversation and presence objects, so
 * unchanged ones keep their identity. Values are applied first, then the reply is re-pointed, and
 * the clear flags come last so that they win.
 */
#include "presentation/chat_bloc/chat_state.h"

namespace ostrel {

namespace {
template<typename T>
void take(T &field, const std::optional<T> &value)
{
    if (value)
        field = *value;
}

// Serves fields that are themselves optional; the plain overload cannot match them, as it would
// deduce two different types. None means "keep", so emptying such a field takes a clear flag, and
// `ownJid`, `nudgeSignalJid` and `scrollToLocalId` have none.
template<typename T>
void take(std::optional<T> &field, const std::optional<T> &value)
{
    if (value)
        field = value;
}

// A null pointer means "keep" here too.
template<typename T>
void take(std::shared_ptr<const T> &field, const std::shared_ptr<const T> &value)
{
    if (value)
        field = value;
}
} // namespace

ChatState ChatState::copyWith(const ChatStateChange &c) const
{
    ChatState next = *this;
    take(next.connectionStatus, c.connectionStatus);
    take(next.sessions, c.sessions);
    take(next.activeChatJid, c.activeChatJid);
    take(next.activeMessages, c.activeMessages);
    take(next.peerHasNoDevice, c.peerHasNoDevice);
    take(next.replyingTo, c.replyingTo);
    take(next.editingMessage, c.editingMessage);
    take(next.ownPresence, c.ownPresence);
    take(next.ownJid, c.ownJid);
    take(next.rosterEpoch, c.rosterEpoch);
    take(next.messagesEpoch, c.messagesEpoch);
    take(next.contentEpoch, c.contentEpoch);
    take(next.unreadBannerCount, c.unreadBannerCount);
    take(next.nudgeSignalEpoch, c.nudgeSignalEpoch);
    take(next.nudgeSignalJid, c.nudgeSignalJid);
    take(next.nudgeViewportEpoch, c.nudgeViewportEpoch);
    take(next.composerSeed, c.composerSeed);
    take(next.feedbackLogPath, c.feedbackLogPath);
    take(next.scrollToLocalId, c.scrollToLocalId);
    take(next.scrollToEpoch, c.scrollToEpoch);
    take(next.scrollToBottomEpoch, c.scrollToBottomEpoch);
    take(next.anchoredNewCount, c.anchoredNewCount);
    // A reply keeps pointing at the newest copy of its message (the server's id may arrive after it was chosen).
    if (c.activeMessages && !c.replyingTo && next.replyingTo) {
        // Matched by local id; if the new list lacks the message, the reply keeps its old object.
        for (const MessageRef &m : next.activeMessages)
            if (m->localId == next.replyingTo->localId) {
                next.replyingTo = m;
                break;
            }
    }
    // `activeMessages` stays as it is; a caller that wants it empty passes an empty list, which
    // counts as a value.
    if (c.clearActive) {
        next.activeChatJid.reset();
        next.unreadBannerCount = 0;
    }
    if (c.clearReplyingTo)
        next.replyingTo.reset();
    if (c.clearEditing)
        next.editingMessage.reset();
    if (c.clearComposerSeed)
        next.composerSeed.reset();
    if (c.clearFeedbackLog)
        next.feedbackLogPath.reset();
    return next;
}

} // namespace ostrel
