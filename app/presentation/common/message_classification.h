// What kind of message a ChatMessage is, and how its sender is labelled and coloured. Pure functions that
// read only their arguments and fixed tables; every screen classifies a message through these.
#pragma once

#include "data/local/chat_message.h"
#include "data/services/media_address.h" // isImageAttachment, isVideoAttachment, isLocalMediaPath

#include <QColor>
#include <QString>

#include <optional>

namespace ostrel {

class AppLocalizations;
struct VomoColors;

[[nodiscard]] bool isNudgeBody(const QString &text);
[[nodiscard]] bool isNudgePreview(const QString &preview);
[[nodiscard]] bool isVoiceMessage(const ChatMessage &m);
[[nodiscard]] bool hasMediaBlock(const ChatMessage &m);

// Whether two neighbouring messages (either order) start a new visual group. mediaBreaks false is the album
// adjacency test, where media blocks do not break.
[[nodiscard]] bool messageBreaksGroup(const ChatMessage &a, const ChatMessage &b, bool mediaBreaks = true);
[[nodiscard]] bool messageSameGroup(const ChatMessage &a, const ChatMessage &b);

// The whole trimmed body is exactly one token naming a known smiley.
[[nodiscard]] bool isSmileyOnlyBody(const QString &body);
// What Copy puts on the clipboard: body and differing forwarded body joined by a blank line; none when empty.
[[nodiscard]] std::optional<QString> copyableMessageText(const ChatMessage &m);

[[nodiscard]] QString incomingSenderLabel(const QString &chatTitle, bool isRoom, const ChatMessage &m);
[[nodiscard]] std::optional<QString> forwardFromChatLabel(const QString &senderLabel, bool isRoom,
                                                          const QString &chatTitle);
[[nodiscard]] bool shouldShowForwardFromChat(const std::optional<QString> &forwardFromChat,
                                             const std::optional<QString> &forwardFromName, bool isRoom);

// The 31-bit hash of a local part over its UTF-16 code units (h = h * 31 + u, low 31 bits kept).
[[nodiscard]] quint32 memberColorHash(const QString &lowerLocalpart);
[[nodiscard]] QColor memberColorForSender(const QString &sender, const VomoColors &colors);
[[nodiscard]] QColor incomingSenderNameColor(bool isRoom, const ChatMessage &m, const VomoColors &colors);

[[nodiscard]] int e2eLockCount(const ChatMessage &m);
[[nodiscard]] QString e2eLockTooltip(const AppLocalizations &texts, const ChatMessage &m);
[[nodiscard]] std::optional<QString> decryptPlaceholderText(const AppLocalizations &texts,
                                                            const QString &decryptState);

} // namespace ostrel
