// Rows of the message list: bursts of single images from one sender within a minute merged into one album
// row, album attachments (a JSON list of image URLs), the unread divider among rows, and the media frame
// sizes shared by albums, videos and the row-height estimate.
#pragma once

#include "data/local/chat_message.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

inline constexpr auto kAlbumMime = "application/x-ostrel-album+json";

struct MediaKeyNonce {
    std::optional<QString> key;
    std::optional<QString> nonce;
    bool operator==(const MediaKeyNonce &) const = default;
};

struct ChatRowItem {
    ChatMessage message; // for a merged burst, its newest message
    QStringList imageUrls; // oldest first
    QList<MediaKeyNonce> imageKeys;
    QList<std::optional<QString>> imageNames;
    std::optional<QString> caption;
};

enum class VomoMediaLayout { single, duo, tri, quad };

[[nodiscard]] VomoMediaLayout mediaLayoutFor(int count);
[[nodiscard]] bool isAlbumAttachment(const ChatMessage &m);
// The images a message shows. Addresses from other people's messages are kept only when they are http(s):
// a local path is honoured only in the user's own outgoing messages.
[[nodiscard]] QStringList imageUrlsFromMessage(const ChatMessage &m);
[[nodiscard]] bool isImageBurstPart(const ChatMessage &m);
[[nodiscard]] bool imageBurstAdjacent(const ChatMessage &newer, const ChatMessage &older);
[[nodiscard]] std::optional<QString> _captionOf(const ChatMessage &m);
// The caption beside a message's attachment: its trimmed body, none when that only repeats the attachment's
// address (a picture sent alone is stored with its address as the body).
[[nodiscard]] std::optional<QString> attachmentCaptionOf(const ChatMessage &m);
// `messages` newest first; one row per entry of the result, in the same order.
[[nodiscard]] QList<ChatRowItem> collapseImageAlbums(const QList<ChatMessage> &messages);
// The row at which the count of incoming rows reaches n; -1 for n <= 0 or too few.
[[nodiscard]] int unreadDividerRowIndex(const QList<ChatRowItem> &rows, int n);

// Frame sizes in logical pixels; this desktop system always uses the desktop column.
[[nodiscard]] qreal chatMediaMaxWidth();
[[nodiscard]] qreal chatMediaAlbumGridHeight();
[[nodiscard]] qreal chatMediaAlbumDuoHeight();
[[nodiscard]] qreal singleChatMediaFrameHeight(std::optional<qint64> height, std::optional<qint64> width, qreal maxWidth);
[[nodiscard]] qreal chatVideoFrameHeight();
[[nodiscard]] qreal legacyPhoneSingleAlbumHeight(std::optional<qint64> width, std::optional<qint64> height, qreal x);
[[nodiscard]] qreal singleAlbumHeightForExtent(std::optional<qint64> width, std::optional<qint64> height,
                                               qreal availableWidth, qreal extent);

} // namespace ostrel
