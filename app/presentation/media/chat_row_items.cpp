/*
 * Turns a message list, newest first, into chat rows and merges runs of single-image messages into
 * one album row. imageUrlsFromMessage decides which pictures a message carries, and the burst
 * checks build on it to decide which neighbours belong together. collapseImageAlbums works in two
 * passes: the first records the pictures under the newest message of each run and marks the others
 * as consumed, the second emits the rows. Both passes look messages up by localId, so it must be
 * unique within the list. The remaining functions choose the layout, the place of the unread
 * divider and the frame heights.
 */
#include "presentation/media/chat_row_items.h"

#include "data/services/media_address.h"
#include "presentation/common/message_classification.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace ostrel {

namespace {

// Applies between neighbours, not to a whole run: five pictures sent 50 s apart still merge,
// although they span 200 s.
constexpr qint64 kBurstWindowMs = 60000;

// A peer's address must be a web address; the user's own may be a local file.
bool acceptableAddress(const ChatMessage &m, const QString &url)
{
    return isRemoteMediaAddress(url) || (m.isOutgoing && isLocalMediaPath(url));
}

// Gives any JSON value a text form, so array entries that are not strings reach the address check
// too. Null and undefined give an empty string.
QString jsonText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Whole numbers are written without a fraction, 3.0 as "3"; others get 17 significant
        // digits, enough to read the same double back.
        if (d == double(qint64(d)))
            return QString::number(qint64(d));
        return QString::number(d, 'g', 17);
    }
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return {};
}

// urls, keys and names run in parallel: the same index means the same picture in all three, so
// they must be filled together.
struct Recorded {
    QStringList urls;
    QList<MediaKeyNonce> keys;
    QList<std::optional<QString>> names;
    std::optional<QString> caption;
};

} // namespace

VomoMediaLayout mediaLayoutFor(int count)
{
    if (count <= 1)
        return VomoMediaLayout::single;
    if (count == 2)
        return VomoMediaLayout::duo;
    if (count == 3)
        return VomoMediaLayout::tri;
    return VomoMediaLayout::quad;
}

bool isAlbumAttachment(const ChatMessage &m)
{
    // Either sign is enough: the album MIME type, or an address written in square brackets.
    // Whether the text really parses is left to imageUrlsFromMessage.
    if (m.attachmentMime && *m.attachmentMime == QLatin1String(kAlbumMime))
        return true;
    const QString url = m.attachmentUrl.value_or(QString());
    return url.startsWith(QLatin1Char('[')) && url.endsWith(QLatin1Char(']'));
}

QStringList imageUrlsFromMessage(const ChatMessage &m)
{
    const QString url = m.attachmentUrl.value_or(QString());
    if (url.isEmpty())
        return {};
    if (isAlbumAttachment(m)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(url.toUtf8(), &error);
        // Once the text parses as an array its result is final, even if no entry is accepted. Text
        // that does not parse goes on to the single-image check below.
        if (error.error == QJsonParseError::NoError && doc.isArray()) {
            QStringList out;
            for (const QJsonValue &v : doc.array()) {
                if (v.isNull())
                    continue;
                const QString text = jsonText(v);
                // Rejected entries are left out without a gap, so positions in the result can
                // differ from those in the JSON array.
                if (!text.isEmpty() && acceptableAddress(m, text))
                    out.append(text);
            }
            return out;
        }
    }
    if (isImageAttachment(url, m.attachmentMime) && acceptableAddress(m, url))
        return {url};
    return {};
}

// An album message also qualifies if exactly one of its addresses is accepted.
bool isImageBurstPart(const ChatMessage &m)
{
    return !m.isRetracted && (!m.replyToLocalId || m.replyToLocalId->isEmpty()) && imageUrlsFromMessage(m).size() == 1;
}

bool imageBurstAdjacent(const ChatMessage &newer, const ChatMessage &older)
{
    if (messageBreaksGroup(newer, older, false))
        return false;
    if (!isImageBurstPart(newer) || !isImageBurstPart(older))
        return false;
    const qint64 gap = newer.timestamp - older.timestamp;
    // The arguments must come newer first, as a negative gap is refused. A gap of exactly 60000 ms
    // still counts, 60001 does not.
    return gap >= 0 && gap <= kBurstWindowMs;
}

std::optional<QString> _captionOf(const ChatMessage &m)
{
    const QString t = m.body.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

std::optional<QString> attachmentCaptionOf(const ChatMessage &m)
{
    std::optional<QString> caption = _captionOf(m);
    // A body that merely repeats the attachment's address is not a caption.
    if (caption && m.attachmentUrl && *caption == m.attachmentUrl->trimmed())
        return std::nullopt;
    return caption;
}

QList<ChatRowItem> collapseImageAlbums(const QList<ChatMessage> &messages)
{
    QList<ChatRowItem> rows;
    if (messages.isEmpty())
        return rows;
    QSet<QString> consumed;
    QHash<QString, Recorded> recorded;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const ChatMessage &m = messages[i];
        if (consumed.contains(m.localId))
            continue;
        const QStringList urls = imageUrlsFromMessage(m);
        if (urls.isEmpty()) {
            recorded.insert(m.localId, {{}, {}, {}, _captionOf(m)});
            continue;
        }
        if (isImageBurstPart(m)) {
            std::optional<QString> caption = attachmentCaptionOf(m);
            qsizetype j = i;
            // Compares each message with its direct neighbour, so the run grows link by link
            // towards older messages.
            while (j + 1 < messages.size() && imageBurstAdjacent(messages[j], messages[j + 1])) {
                const std::optional<QString> c = attachmentCaptionOf(messages[j + 1]);
                // A merged row has room for one caption, so a second one ends the run. From newest
                // to oldest, none, "A", none, "B" gives a row of three captioned "A", and "B"
                // starts the next row.
                if (c && caption)
                    break;
                if (c)
                    caption = c;
                ++j;
            }
            if (j > i) {
                Recorded r;
                // The list is newest first, so walking it backwards puts the pictures in the order
                // they were sent.
                for (qsizetype k = j; k >= i; --k) {
                    const ChatMessage &part = messages[k];
                    r.urls.append(imageUrlsFromMessage(part).value(0));
                    r.keys.append({part.attachmentKey, part.attachmentNonce});
                    r.names.append(part.attachmentName);
                }
                r.caption = caption;
                // Recorded under the newest message, so the album takes that message's place in
                // the list. A picture with no partner skips this block and is recorded below like
                // any other message.
                recorded.insert(m.localId, r);
                for (qsizetype k = i + 1; k <= j; ++k)
                    consumed.insert(messages[k].localId);
                continue;
            }
        }
        Recorded r;
        r.urls = urls;
        // A message has one key and nonce for all its pictures, so they are repeated per address
        // to keep the lists equally long.
        for (qsizetype k = 0; k < urls.size(); ++k) {
            r.keys.append({m.attachmentKey, m.attachmentNonce});
            r.names.append(m.attachmentName);
        }
        r.caption = _captionOf(m);
        recorded.insert(m.localId, r);
    }
    // Going through the input again keeps the rows in message order, which the hash would not.
    for (const ChatMessage &m : messages) {
        if (consumed.contains(m.localId))
            continue;
        ChatRowItem item;
        item.message = m;
        if (const auto it = recorded.constFind(m.localId); it != recorded.cend()) {
            item.imageUrls = it->urls;
            item.imageKeys = it->keys;
            item.imageNames = it->names;
            item.caption = it->caption;
        } else {
            item.imageUrls = imageUrlsFromMessage(m);
            item.caption = _captionOf(m);
        }
        rows.append(item);
    }
    return rows;
}

// Finds the nth incoming row from the front of the list; a merged run counts as one. For incoming,
// outgoing, incoming and n = 2 the result is 2. It is -1 if n is not positive or there are too few
// incoming rows.
int unreadDividerRowIndex(const QList<ChatRowItem> &rows, int n)
{
    if (n <= 0)
        return -1;
    int count = 0;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (!rows[i].message.isOutgoing && ++count == n)
            return int(i);
    }
    return -1;
}

qreal chatMediaMaxWidth()
{
    return 400;
}

qreal chatMediaAlbumGridHeight()
{
    return 240;
}

qreal chatMediaAlbumDuoHeight()
{
    return 200;
}

// The height is fixed, so the picture's size and the width passed in do not affect it.
qreal singleChatMediaFrameHeight(std::optional<qint64>, std::optional<qint64>, qreal)
{
    return 240;
}

qreal chatVideoFrameHeight()
{
    return 240;
}

qreal legacyPhoneSingleAlbumHeight(std::optional<qint64> width, std::optional<qint64> height, qreal x)
{
    double aspect = 4.0 / 3.0;
    // Used only if both sides are known and at least 1, which rules out a division by zero;
    // otherwise 4:3 stands.
    if (width && height && *width >= 1 && *height >= 1)
        aspect = double(*width) / double(*height);
    // With x = 320, a 4:3 picture gets 240, while a 1:2 portrait would need 640 and is held at
    // 288.
    return std::clamp(x / aspect, 180.0, 288.0);
}

qreal singleAlbumHeightForExtent(std::optional<qint64> width, std::optional<qint64> height, qreal availableWidth,
                                 qreal extent)
{
    // From an extent of 600 upwards the height is a flat 240; below that it follows the picture's
    // proportions.
    return extent >= 600 ? 240 : legacyPhoneSingleAlbumHeight(width, height, availableWidth);
}

} // namespace ostrel
