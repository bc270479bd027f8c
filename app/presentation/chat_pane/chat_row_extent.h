// The height of a message row predicted from its message alone, without building the row, and whether a row
// draws a bubble.
#pragma once

#include "data/local/chat_message.h"

#include <QStringList>

#include <optional>

namespace ostrel {

struct MessageRowChrome {
    bool outgoing = false;
    bool bubble = false;
    static const MessageRowChrome none;
    [[nodiscard]] static MessageRowChrome forMessage(bool outgoing, bool nudge, const ChatMessage &message,
                                                     bool smileyOnly);
    friend bool operator==(const MessageRowChrome &, const MessageRowChrome &) = default;
};

// "*nudge*" after trimming, in any letter case.
[[nodiscard]] bool listIsNudgeBody(const QString &body);

// Height in px of one row's wrapped text at the body style (sans 13, line height 1.45).
[[nodiscard]] qreal chatTextHeight(const QString &text, qreal maxWidth);

[[nodiscard]] qreal estimateChatRowExtent(const std::optional<QString> &albumCaption, bool groupStart, bool grouped,
                                          const QStringList &albumUrls, const ChatMessage &message, bool dayBreak,
                                          qreal listWidth, bool exactText = true);
// Text height from the average glyph width (no shaping), for bulk estimates of long histories.
[[nodiscard]] qreal chatTextHeightApprox(const QString &text, qreal maxWidth);

} // namespace ostrel
