// The one immutable value the chat state manager holds and hands to the screens.
#pragma once

#include "data/local/chat_message.h"
#include "data/local/chat_session.h"
#include "data/network/presence/own_presence.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <memory>
#include <optional>

namespace ostrel {

enum class ConnectionStatus { disconnected, connecting, connected };

// Messages, conversations and presences are shared, immutable objects: the screens compare them by identity,
// so an unchanged message keeps its object from one state to the next and a changed one is a new object.
using MessageRef = std::shared_ptr<const ChatMessage>;
using SessionRef = std::shared_ptr<const ChatSession>;
using PresenceRef = std::shared_ptr<const StoredPresence>;

// What `ChatState::copyWith` changes. A field left empty keeps its value; the clear flags win over a value.
struct ChatStateChange {
    std::optional<ConnectionStatus> connectionStatus{};
    std::optional<QList<SessionRef>> sessions{};
    std::optional<QString> activeChatJid{};
    std::optional<QList<MessageRef>> activeMessages{};
    std::optional<bool> peerHasNoDevice{};
    MessageRef replyingTo{};
    MessageRef editingMessage{};
    PresenceRef ownPresence{};
    std::optional<QString> ownJid{};
    std::optional<qint64> rosterEpoch{};
    std::optional<qint64> messagesEpoch{};
    std::optional<qint64> contentEpoch{};
    std::optional<qint64> unreadBannerCount{};
    std::optional<qint64> nudgeSignalEpoch{};
    std::optional<QString> nudgeSignalJid{};
    std::optional<qint64> nudgeViewportEpoch{};
    std::optional<QString> composerSeed{};
    std::optional<QString> feedbackLogPath{};
    std::optional<QString> scrollToLocalId{};
    std::optional<qint64> scrollToEpoch{};
    std::optional<qint64> scrollToBottomEpoch{};
    std::optional<qint64> anchoredNewCount{};

    bool clearActive = false;
    bool clearReplyingTo = false;
    bool clearEditing = false;
    bool clearComposerSeed = false;
    bool clearFeedbackLog = false;
};

struct ChatState {
    ConnectionStatus connectionStatus = ConnectionStatus::disconnected;
    // Own conversation first, then the others latest activity first; deleted conversations left out.
    QList<SessionRef> sessions;
    std::optional<QString> activeChatJid;
    // The open chat's window, newest first.
    QList<MessageRef> activeMessages;
    bool peerHasNoDevice = false;
    MessageRef replyingTo;
    MessageRef editingMessage;
    PresenceRef ownPresence;
    std::optional<QString> ownJid;
    // Epochs rise by 1 per change and are never reset; readers act on a change, not on the value.
    qint64 rosterEpoch = 0;
    qint64 messagesEpoch = 0;
    qint64 contentEpoch = 0;
    qint64 unreadBannerCount = 0;
    qint64 nudgeSignalEpoch = 0;
    std::optional<QString> nudgeSignalJid;
    qint64 nudgeViewportEpoch = 0;
    std::optional<QString> composerSeed;
    std::optional<QString> feedbackLogPath;
    std::optional<QString> scrollToLocalId;
    qint64 scrollToEpoch = 0;
    qint64 scrollToBottomEpoch = 0;
    qint64 anchoredNewCount = 0;

    [[nodiscard]] qint64 safeNudgeViewportEpoch() const { return nudgeViewportEpoch; }
    [[nodiscard]] ChatState copyWith(const ChatStateChange &change) const;

    // Field by field; lists element by element, shared objects by identity.
    friend bool operator==(const ChatState &, const ChatState &) = default;
};

using ChatStatePtr = std::shared_ptr<const ChatState>;

} // namespace ostrel

Q_DECLARE_METATYPE(ostrel::ChatStatePtr)
