#include "data/local/chat_message.h"

#include <limits>

#include <algorithm>

namespace ostrel {

namespace {

const QChar kNul(u'\0');

ReactionMap::iterator findEmoji(ReactionMap &map, const QString &emoji)
{
    return std::find_if(map.begin(), map.end(), [&](const auto &e) { return e.first == emoji; });
}

} // namespace

ReactionMap ChatMessage::reactions() const
{
    ReactionMap map;
    for (const QString &entry : reactionsRaw) {
        const QStringList parts = entry.split(kNul);
        if (parts.isEmpty() || parts.first().isEmpty())
            continue;
        QStringList reactors;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            if (!parts[i].isEmpty())
                reactors.append(parts[i]);
        }
        if (reactors.isEmpty())
            continue;
        auto it = findEmoji(map, parts.first());
        if (it != map.end())
            it->second = reactors;
        else
            map.emplace_back(parts.first(), reactors);
    }
    return map;
}

void ChatMessage::setReactions(const ReactionMap &map)
{
    QStringList raw;
    for (const auto &[emoji, reactors] : map) {
        if (reactors.isEmpty())
            continue;
        raw.append(emoji + kNul + reactors.join(kNul));
    }
    reactionsRaw = raw;
}

void ChatMessage::setReactorReactions(const QString &reactor, const QStringList &emojis)
{
    ReactionMap next;
    for (const auto &[emoji, reactors] : reactions()) {
        QStringList others;
        for (const QString &r : reactors) {
            if (r != reactor)
                others.append(r);
        }
        if (!others.isEmpty())
            next.emplace_back(emoji, others);
    }
    for (const QString &emoji : emojis) {
        if (emoji.isEmpty())
            continue;
        auto it = findEmoji(next, emoji);
        if (it == next.end()) {
            next.emplace_back(emoji, QStringList{});
            it = std::prev(next.end());
        }
        it->second.append(reactor);
    }
    setReactions(next);
}

QStringList ChatMessage::myReactions() const
{
    QStringList mine;
    for (const auto &[emoji, reactors] : reactions()) {
        if (reactors.contains(kMe))
            mine.append(emoji);
    }
    return mine;
}

bool ChatMessage::toggleMyReaction(const QString &emoji)
{
    ReactionMap map = reactions();
    auto it = findEmoji(map, emoji);
    if (it != map.end() && it->second.contains(kMe)) {
        it->second.removeOne(kMe);
        if (it->second.isEmpty())
            map.erase(it);
        setReactions(map);
        return false;
    }
    if (it == map.end())
        map.emplace_back(emoji, QStringList{kMe});
    else
        it->second.append(kMe);
    setReactions(map);
    return true;
}

bool ChatMessage::raiseDeliveryStatus(qint64 level)
{
    constexpr qint64 kFailed = 3;
    if (deliveryStatus == kFailed || level <= deliveryStatus || level >= kFailed)
        return false;
    deliveryStatus = level;
    return true;
}

void ChatMessage::retract()
{
    isRetracted = true;
    body.clear();
}

QString ChatMessage::wireTargetId() const
{
    // A one-to-one message, encrypted or plain, is named by its sender's id; an older row by its stanza id.
    if (wireFormat == QLatin1String("e2e") || wireFormat == QLatin1String("plain"))
        return localId;
    return stanzaId ? *stanzaId : localId;
}

void ChatMessage::normalizeOrderTime()
{
    // An own outgoing message keeps the time it was sent at; rows made from a server copy already carry
    // the server's time.
    if (serverTimestamp && !isOutgoing)
        timestamp = *serverTimestamp;
}

bool ChatMessageCanonicalOrder::lessAsc(const ChatMessage &a, const ChatMessage &b)
{
    if (a.timestamp != b.timestamp)
        return a.timestamp < b.timestamp;
    // A row not stored yet (id 0) comes after the stored ones of its time.
    const auto order = [](const ChatMessage &m) { return m.id > 0 ? m.id : std::numeric_limits<qint64>::max(); };
    if (order(a) != order(b))
        return order(a) < order(b);
    // Text order of UTF-8 bytes, the same as the database's BINARY collation.
    return a.localId.toUtf8() < b.localId.toUtf8();
}

QString rosterPreviewForMessage(const ChatMessage &message)
{
    const QString text = message.body.trimmed();
    if (!text.isEmpty())
        return text;
    if (!message.attachmentUrl || message.attachmentUrl->isEmpty())
        return {};
    const QString mime = message.attachmentMime.value_or(QString());
    if (mime.startsWith(QLatin1String("audio/")))
        return QStringLiteral("Voice message");
    if (mime.startsWith(QLatin1String("image/")))
        return QStringLiteral("Photo");
    if (mime.startsWith(QLatin1String("video/")))
        return QStringLiteral("Video");
    return QStringLiteral("Attachment");
}

QStringList reactionSummaryForMessage(const ChatMessage &message)
{
    ReactionMap map = message.reactions();
    std::stable_sort(map.begin(), map.end(),
                     [](const auto &a, const auto &b) { return a.second.size() > b.second.size(); });
    QStringList summary;
    for (const auto &[emoji, reactors] : map) {
        if (!reactors.isEmpty())
            summary.append(emoji + kNul + QString::number(reactors.size()));
    }
    return summary;
}

std::optional<RosterReaction> parseRosterReaction(const QString &entry)
{
    const qsizetype nul = entry.indexOf(kNul);
    if (nul <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 count = entry.mid(nul + 1).toLongLong(&ok);
    if (!ok || count <= 0)
        return std::nullopt;
    return RosterReaction{count, entry.left(nul)};
}

bool _sameStringList(const QStringList &a, const QStringList &b)
{
    if (&a == &b)
        return true;
    return a == b;
}

} // namespace ostrel
