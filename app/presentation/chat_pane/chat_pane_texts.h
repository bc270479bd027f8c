// Texts of the chat pane, chosen by the active language, and the small naming helpers the pane shares.
#pragma once

#include "presentation/chat_bloc/chat_state.h"

#include <QString>

#include <optional>

namespace ostrel {

// The text of the active language.
[[nodiscard]] QString paneText(const char *en, const char *ru, const char *uk);

namespace ChatPaneTexts {
[[nodiscard]] QString savedMessages();
[[nodiscard]] QString closeChat();
[[nodiscard]] QString nudge();
[[nodiscard]] QString members();
[[nodiscard]] QString search();
[[nodiscard]] QString call();
[[nodiscard]] QString more();
[[nodiscard]] QString msgsSuffix();
[[nodiscard]] QString someoneTyping();
[[nodiscard]] QString searchHint();
[[nodiscard]] QString noMessages();
[[nodiscard]] QString youLabel();
[[nodiscard]] QString noMessagesYet();
[[nodiscard]] QString newDeviceHistory();
[[nodiscard]] QString copied();
[[nodiscard]] QString callMenu();
[[nodiscard]] QString verifyKey();
[[nodiscard]] QString deleteChat();
[[nodiscard]] QString deleteChatConfirm();
// The notice of a chat whose peer has no device that can read what this program sends.
[[nodiscard]] QString peerHasNoDevice(const QString &title);
} // namespace ChatPaneTexts

// The conversation's title: "Saved messages" for the own address, the roster name, else the local part.
[[nodiscard]] QString paneDisplayNameFor(const ChatState &state, const std::optional<QString> &jid);
// "?" for an empty text, else its first code unit upper-cased.
[[nodiscard]] QString paneInitialOf(const QString &text);
// The conversation's roster entry, or none.
[[nodiscard]] SessionRef paneSessionFor(const ChatState &state, const QString &jid);

} // namespace ostrel
