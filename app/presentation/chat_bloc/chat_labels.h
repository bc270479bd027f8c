// Labels and tests on messages that the chat state manager needs for notices, nudges and forwards.
#pragma once

#include "data/local/chat_message.h"
#include "presentation/chat_bloc/chat_state.h"

#include <QString>

#include <optional>

namespace ostrel::chatbloc {

// The body, trimmed and lower-cased, is "*nudge*"; an absent body counts as empty.
[[nodiscard]] bool isNudgeBody(const std::optional<QString> &body);
// The message's media type starts with "audio/".
[[nodiscard]] bool isVoiceMessage(const ChatMessage &message);
// Empty for none, "Saved messages" for the own address, the conversation's label, else the local part.
[[nodiscard]] QString displayNameFor(const ChatState &state, const std::optional<QString> &jid);
// "you" for an outgoing message, the sender's label in a room, else the chat label.
[[nodiscard]] QString incomingSenderLabel(const QString &chatLabel, bool isRoom, const ChatMessage &message);
// The chat label for a room whose label differs from the sender's (trimmed, case-insensitive), else none.
[[nodiscard]] std::optional<QString> forwardFromChatLabel(const QString &senderLabel, bool isRoom,
                                                          const QString &chatLabel);
// The XMPP show value of a standard status id; none for online (sent as no show at all).
[[nodiscard]] std::optional<QString> showValueFor(const std::optional<QString> &standardId);

} // namespace ostrel::chatbloc
