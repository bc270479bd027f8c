#include "data/local/chat_database.h"

#include "data/local/side_file_ops.h"
#include "data/local/store_schema.h"

#include <algorithm>
#include <map>

namespace ostrel {

namespace {

constexpr qint64 kUnreadMax = 9999;
constexpr qint64 kStatusSending = 0;
constexpr qint64 kStatusDisplayed = 2;
constexpr qint64 kStatusFailed = 3;

qint64 clampUnread(qint64 v)
{
    return std::clamp<qint64>(v, 0, kUnreadMax);
}

std::optional<ChatMessage> firstMessageWhere(SqliteDb &db, const char *tail, const QString &value)
{
    return queryFirst(db, chatMessageSchema(), tail, [&](SqlStatement &st) { st.bind(1, value); });
}

std::optional<ChatMessage> byLocalId(SqliteDb &db, const QString &id)
{
    return firstMessageWhere(db, lookup::kByLocalId, id);
}

std::optional<ChatMessage> byStanzaId(SqliteDb &db, const QString &id)
{
    return firstMessageWhere(db, lookup::kByStanzaId, id);
}

// Binds an id as text, an empty one as NULL (which names no row).
void bindId(SqlStatement &st, int index, const QString &id)
{
    if (id.isEmpty())
        st.bindNull(index);
    else
        st.bind(index, id);
}

constexpr int kKnownIdsChunk = 64;

// The ids, of those given, that some row has as its local id or its stanza id: one statement a chunk of ids
// before the lookups, which most ids miss. A miss also tells the write that it need not look again
// (`idsUnknownAt`).
QSet<QString> knownIds(SqliteDb &db, const QStringList &ids)
{
    QSet<QString> known;
    if (ids.isEmpty())
        return known;
    static const std::string sql = [] {
        std::string values;
        for (int i = 1; i <= kKnownIdsChunk; ++i)
            values += (i > 1 ? ",(?" : "(?") + std::to_string(i) + ")";
        return "WITH ids(id) AS (VALUES " + values
            + ") SELECT id FROM ids WHERE EXISTS (SELECT 1 FROM ChatMessage INDEXED BY ChatMessage_localId"
              " WHERE localId = ids.id) OR EXISTS (SELECT 1 FROM ChatMessage INDEXED BY ChatMessage_stanzaId"
              " WHERE stanzaId = ids.id)";
    }();
    for (qsizetype at = 0; at < ids.size(); at += kKnownIdsChunk) {
        SqlStatement st = db.prepare(sql);
        // A short last chunk repeats its last id.
        for (int i = 0; i < kKnownIdsChunk; ++i)
            st.bind(i + 1, ids.at(std::min(at + i, ids.size() - 1)));
        while (st.step())
            known.insert(st.text(0));
    }
    return known;
}

std::optional<ChatMessage> pendingOutgoing(SqliteDb &db, const QString &bareChat, const QString &body)
{
    return queryFirst(db, chatMessageSchema(), lookup::kPendingOutgoing,
                      [&](SqlStatement &st) { st.bindAll(bareChat, body); });
}

// Adds an unread delta to a stored count; an absent or damaged count counts as 0.
qint64 addUnread(qint64 stored, qint64 delta)
{
    return clampUnread(clampUnread(stored) + std::clamp<qint64>(delta, -kUnreadMax, kUnreadMax));
}

// Preview, from-me, forwarded and reaction summary of a conversation from its latest message.
bool applyLatest(ChatSession &s, const std::optional<ChatMessage> &latest)
{
    const QString preview = latest ? rosterPreviewForMessage(*latest) : QString();
    const bool fromMe = latest && latest->isOutgoing;
    const bool forwarded = latest && latest->forwardFromName.has_value();
    const QStringList reactions = latest ? reactionSummaryForMessage(*latest) : QStringList();
    bool changed = false;
    if (s.lastMessage != preview) {
        s.lastMessage = preview;
        changed = true;
    }
    if (s.lastMessageFromMe != fromMe) {
        s.lastMessageFromMe = fromMe;
        changed = true;
    }
    if (s.lastMessageForwarded != forwarded) {
        s.lastMessageForwarded = forwarded;
        changed = true;
    }
    if (!_sameStringList(s.lastMessageReactions, reactions)) {
        s.lastMessageReactions = reactions;
        changed = true;
    }
    return changed;
}

ChatSession newSessionFor(const QString &chat, const ChatMessage &latest)
{
    ChatSession s;
    s.remoteJid = chat;
    s.displayName = localpart(chat);
    s.lastActivityAt = latest.timestamp;
    applyLatest(s, latest);
    return s;
}

bool blankWithoutAttachment(const ChatMessage &m)
{
    return m.body.trimmed().isEmpty() && (!m.attachmentUrl || m.attachmentUrl->isEmpty());
}

} // namespace

std::optional<ChatMessage> ChatDatabase::_resolveExistingMessage(SqliteDb &db, const ChatMessage &message)
{
    // A peer chooses its ids freely: a match never crosses conversations and never turns an own message into
    // a received one.
    const QString chat = bareJid(message.chatJid);
    const auto eligible = [&](std::optional<ChatMessage> hit) -> std::optional<ChatMessage> {
        if (hit && hit->isOutgoing && !message.isOutgoing)
            return std::nullopt;
        return hit;
    };
    const auto byLocal = [&](const QString &id) {
        return eligible(queryFirst(db, chatMessageSchema(), lookup::kByChatAndLocalId,
                                   [&](SqlStatement &st) { st.bindAll(id, chat); }));
    };
    const auto byStanza = [&](const QString &id) {
        return eligible(queryFirst(db, chatMessageSchema(), lookup::kByChatAndStanzaId,
                                   [&](SqlStatement &st) { st.bindAll(id, chat); }));
    };
    const QString stanzaId = message.stanzaId.value_or(QString());
    if (message.localId.isEmpty() && stanzaId.isEmpty())
        return std::nullopt;
    // Most rows are new: one probe over all four keys spares the lookups one by one.
    {
        // Equalities, not IN lists: an IN list costs a temporary table per run.
        static const std::string sql =
            "SELECT 1 FROM ChatMessage INDEXED BY ChatMessage_localId WHERE localId = ?1 AND chatJid = ?3 "
            "UNION ALL SELECT 1 FROM ChatMessage INDEXED BY ChatMessage_stanzaId WHERE stanzaId = ?2 AND chatJid = ?3 "
            "UNION ALL SELECT 1 FROM ChatMessage INDEXED BY ChatMessage_localId WHERE localId = ?2 AND chatJid = ?3 "
            "UNION ALL SELECT 1 FROM ChatMessage INDEXED BY ChatMessage_stanzaId WHERE stanzaId = ?1 AND chatJid = ?3 "
            "LIMIT 1";
        SqlStatement probe = db.prepare(sql);
        bindId(probe, 1, message.localId);
        bindId(probe, 2, stanzaId);
        probe.bind(3, chat);
        if (!probe.step())
            return std::nullopt;
    }
    if (!message.localId.isEmpty()) {
        if (auto hit = byLocal(message.localId))
            return hit;
    }
    if (message.stanzaId && !message.stanzaId->isEmpty()) {
        if (auto hit = byStanza(*message.stanzaId))
            return hit;
        if (!message.localId.isEmpty()) {
            if (auto hit = byLocal(*message.stanzaId))
                return hit;
        }
    }
    if (!message.localId.isEmpty()) {
        if (auto hit = byStanza(message.localId))
            return hit;
    }
    return std::nullopt;
}

void ChatDatabase::_carryStoredReactions(ChatMessage &message, const ChatMessage &stored)
{
    if (message.reactionsRaw.isEmpty() && !stored.reactionsRaw.isEmpty())
        message.reactionsRaw = stored.reactionsRaw;
}

void ChatDatabase::refreshSessionFromLatest(SqliteDb &db, const QString &chat)
{
    const auto latest = latestMessage(db, chat);
    auto session = sessionByJid(db, chat);
    if (session) {
        bool changed = applyLatest(*session, latest);
        if (latest && latest->timestamp > session->lastActivityAt) {
            session->lastActivityAt = latest->timestamp;
            changed = true;
        }
        if (changed)
            putRecord(db, chatSessionSchema(), *session);
    } else if (latest && !rosterPreviewForMessage(*latest).isEmpty()) {
        ChatSession created = newSessionFor(chat, *latest);
        putRecord(db, chatSessionSchema(), created);
    }
}

QCoro::Task<ChatMessage> ChatDatabase::upsertMessage(ChatMessage message, bool archiveIngest)
{
    message.chatJid = bareJid(message.chatJid);
    message.normalizeOrderTime();
    auto side = _sideFile;
    auto body = [message, archiveIngest, side](SqliteDb &db) mutable -> std::optional<ChatMessage> {
        if (shouldDropDeletedIn(*side, message.chatJid, message.timestamp))
            return std::nullopt;
        bool quiet = false;
        if (archiveIngest) {
            const auto session = sessionByJid(db, message.chatJid);
            quiet = session && message.timestamp < session->lastActivityAt;
        }
        if (const auto stored = _resolveExistingMessage(db, message)) {
            message.id = stored->id;
            _carryStoredReactions(message, *stored);
        }
        putRecord(db, chatMessageSchema(), message);
        if (!quiet)
            refreshSessionFromLatest(db, message.chatJid);
        return message;
    };
    QPointer<ChatDatabase> self(this);
    const auto stored = co_await _writeTxn(std::move(body));
    if (!stored || !*stored)
        co_return message;
    // The side file is held in memory: only a tombstone to clear costs a trip to its thread.
    if (!archiveIngest && self && isConversationDeletedIn(*side, message.chatJid))
        co_await self->noteFreshConversationTraffic(message.chatJid, message.timestamp);
    co_return **stored;
}

QCoro::Task<std::optional<ChatMessage>> ChatDatabase::getByLocalId(QString localId)
{
    auto body = [localId](SqliteDb &db) { return byLocalId(db, localId); };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<ChatMessage>> ChatDatabase::getByStanzaId(QString stanzaId)
{
    auto body = [stanzaId](SqliteDb &db) { return byStanzaId(db, stanzaId); };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<ChatMessage>> ChatDatabase::findPendingOutgoing(QString chatJid, QString text)
{
    const QString bare = bareJid(chatJid);
    auto body = [bare, text](SqliteDb &db) { return pendingOutgoing(db, bare, text); };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<ArchiveLookupResult>> ChatDatabase::lookupArchivePage(QList<ArchiveLookup> page)
{
    for (ArchiveLookup &item : page)
        item.chatJid = bareJid(item.chatJid);
    auto side = _sideFile;
    auto body = [page, side](SqliteDb &db) {
        // Taken before the snapshot: a write that lands between the two moves the mark past it.
        const SqliteDb::WriteMark mark = db.writeMark();
        const ReadTransaction snapshot(db);
        QList<ArchiveLookupResult> out(page.size());
        // A page holds a few chats: each one's tombstone is read once.
        std::map<QString, std::optional<DeletedConversationMarker>> markers;
        QStringList ids;
        ids.reserve(2 * page.size());
        for (qsizetype i = 0; i < page.size(); ++i) {
            const ArchiveLookup &item = page.at(i);
            auto marker = markers.find(item.chatJid);
            if (marker == markers.end())
                marker = markers.emplace(item.chatJid, conversationDeletedIn(*side, item.chatJid)).first;
            out[i].dropForTombstone = marker->second && marker->second->at >= item.time;
            if (out[i].dropForTombstone)
                continue;
            for (const QString *id : {&item.originId, &item.stanzaId}) {
                if (!id->isEmpty())
                    ids.append(*id);
            }
        }
        const QSet<QString> known = knownIds(db, ids);
        for (qsizetype i = 0; i < page.size(); ++i) {
            const ArchiveLookup &item = page.at(i);
            ArchiveLookupResult &r = out[i];
            if (!r.dropForTombstone) {
                if (known.contains(item.originId) || known.contains(item.stanzaId)) {
                    if (!item.originId.isEmpty())
                        r.byLocalId = byLocalId(db, item.originId);
                    if (!item.stanzaId.isEmpty())
                        r.byStanzaId = byStanzaId(db, item.stanzaId);
                } else {
                    r.idsUnknownAt = mark;
                }
                if (item.outgoing)
                    r.pendingOutgoing = pendingOutgoing(db, item.chatJid, item.body);
            }
        }
        return out;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<> ChatDatabase::updateMessageReactions(ChatMessage message)
{
    auto body = [message](SqliteDb &db) mutable {
        putRecord(db, chatMessageSchema(), message);
        const QString chat = bareJid(message.chatJid);
        const auto latest = latestMessage(db, chat);
        if (!latest || latest->localId != message.localId)
            return;
        auto session = sessionByJid(db, chat);
        if (!session)
            return;
        const QStringList summary = reactionSummaryForMessage(message);
        if (_sameStringList(session->lastMessageReactions, summary))
            return;
        session->lastMessageReactions = summary;
        putRecord(db, chatSessionSchema(), *session);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<int> ChatDatabase::markOutgoingReadThrough(QString chatJid, qint64 throughMs)
{
    const QString bare = bareJid(chatJid);
    auto body = [bare, throughMs](SqliteDb &db) {
        return db
            .prepare("UPDATE ChatMessage SET deliveryStatus = 2 WHERE chatJid = ? AND IFNULL(isOutgoing, 0) <> 0 "
                     "AND deliveryStatus IN (0, 1) AND timestamp <= ?")
            .bindAll(bare, throughMs)
            .run();
    };
    const auto changed = co_await _writeTxn(std::move(body));
    co_return changed.value_or(0);
}

QCoro::Task<QSet<QString>> ChatDatabase::outgoingReceiptIdsAtOrAbove(qint64 level)
{
    auto body = [level](SqliteDb &db) {
        QSet<QString> ids;
        SqlStatement st = db.prepare("SELECT localId, stanzaId FROM ChatMessage WHERE IFNULL(isOutgoing, 0) <> 0 "
                                     "AND (deliveryStatus >= ? OR deliveryStatus = 3)");
        st.bindAll(level);
        while (st.step()) {
            ids.insert(st.text(0));
            if (!st.isNull(1) && !st.text(1).isEmpty())
                ids.insert(st.text(1));
        }
        return ids;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<ChatMessage>> ChatDatabase::getSendingMessages()
{
    auto body = [](SqliteDb &db) {
        const auto rows =
            queryRecords(db, chatMessageSchema(), "WHERE IFNULL(isOutgoing, 0) <> 0 AND deliveryStatus = 0 ORDER BY id");
        return QList<ChatMessage>(rows.begin(), rows.end());
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<ChatMessage>> ChatDatabase::getFailedOutgoingForPeer(QString jid)
{
    const QString bare = bareJid(jid);
    auto body = [bare](SqliteDb &db) {
        QList<ChatMessage> out;
        for (ChatMessage &m : queryRecords(db, chatMessageSchema(), "WHERE IFNULL(isOutgoing, 0) <> 0 AND deliveryStatus = 3 "
                                                                    "ORDER BY id")) {
            if (bareJid(m.chatJid) == bare)
                out.append(std::move(m));
        }
        return out;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<bool> ChatDatabase::hasOutboundPendingForPeer(QString jid)
{
    const QString bare = bareJid(jid);
    auto body = [bare](SqliteDb &db) {
        SqlStatement st = db.prepare(std::string("SELECT chatJid FROM ChatMessage ") + lookup::kOutboundPending);
        while (st.step()) {
            if (bareJid(st.text(0)) == bare)
                return true;
        }
        return false;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<bool> ChatDatabase::hasOutgoingMessage(QString chatJid)
{
    const QString bare = bareJid(chatJid);
    auto body = [bare](SqliteDb &db) {
        SqlStatement st = db.prepare("SELECT 1 FROM ChatMessage INDEXED BY ChatMessage_chatJid_time WHERE chatJid = ? "
                                     "AND " OSTREL_SQL_TRUE("isOutgoing") " LIMIT 1");
        st.bindAll(bare);
        return st.step();
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QSet<QString>> ChatDatabase::chatsWithOutgoingMessages(QStringList chatJids)
{
    auto body = [chatJids = std::move(chatJids)](SqliteDb &db) {
        QSet<QString> wrote;
        for (const QString &jid : chatJids) {
            if (wrote.contains(jid))
                continue;
            SqlStatement st = db.prepare("SELECT 1 FROM ChatMessage INDEXED BY ChatMessage_chatJid_time WHERE "
                                         "chatJid = ? AND " OSTREL_SQL_TRUE("isOutgoing") " LIMIT 1");
            st.bindAll(bareJid(jid));
            if (st.step())
                wrote.insert(jid);
        }
        return wrote;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<> ChatDatabase::bumpSessionActivity(QString chatJid, qint64 time, qint64 unreadDelta)
{
    const QString chat = bareJid(chatJid);
    auto side = _sideFile;
    auto body = [chat, time, unreadDelta, side](SqliteDb &db) {
        if (isConversationDeletedIn(*side, chat))
            return;
        ChatSession s;
        if (auto existing = sessionByJid(db, chat)) {
            s = *existing;
        } else {
            s.remoteJid = chat;
            s.displayName = displayLabel(std::nullopt, chat);
            s.lastActivityAt = 0;
        }
        s.lastActivityAt = std::max(s.lastActivityAt, time);
        s.unreadCount = addUnread(s.unreadCount, unreadDelta);
        putRecord(db, chatSessionSchema(), s);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::noteFreshConversationTraffic(QString chatJid, qint64 time)
{
    auto side = _sideFile;
    const QString chat = bareJid(chatJid);
    auto fn = [side, chat, time]() {
        const auto marker = conversationDeletedIn(*side, chat);
        if (marker && marker->at < time)
            clearConversationDeletedIn(*side, chat);
    };
    co_await _onSideFile(std::move(fn));
}

QCoro::Task<> ChatDatabase::deleteChat(QString chatJid)
{
    const QString chat = bareJid(chatJid);
    auto body = [chat](SqliteDb &db) {
        db.prepare("DELETE FROM ChatMessage WHERE chatJid = ?").bindAll(chat).run();
        db.prepare("DELETE FROM ChatSession WHERE remoteJid = ?").bindAll(chat).run();
    };
    QPointer<ChatDatabase> self(this);
    co_await _writeTxn(std::move(body));
    if (self)
        co_await self->clearMamCursor(chat);
}

void ChatDatabase::_touchArchiveSession(SqliteDb &db, const QString &chat, qint64 newestTime, qint64 unreadDelta)
{
    auto session = sessionByJid(db, chat);
    const bool newer = !session || newestTime >= session->lastActivityAt;
    if (!newer && unreadDelta == 0)
        return;
    const std::optional<ChatMessage> latest = newer ? latestMessage(db, chat) : std::nullopt;
    if (session) {
        bool changed = false;
        if (unreadDelta != 0) {
            session->unreadCount = addUnread(session->unreadCount, unreadDelta);
            session->lastActivityAt = std::max(session->lastActivityAt, newestTime);
            changed = true;
        }
        if (latest) {
            changed = applyLatest(*session, latest) || changed;
            if (latest->timestamp > session->lastActivityAt) {
                session->lastActivityAt = latest->timestamp;
                changed = true;
            }
        }
        if (changed)
            putRecord(db, chatSessionSchema(), *session);
    } else if (latest && (!rosterPreviewForMessage(*latest).isEmpty() || unreadDelta != 0)) {
        ChatSession created = newSessionFor(chat, *latest);
        created.unreadCount = addUnread(0, unreadDelta);
        putRecord(db, chatSessionSchema(), created);
    }
}

QCoro::Task<QList<ArchiveUpsert>> ChatDatabase::upsertArchiveBatch(QList<ArchiveUpsert> items)
{
    if (items.isEmpty())
        co_return items;
    for (ArchiveUpsert &item : items) {
        item.message.chatJid = bareJid(item.message.chatJid);
        item.message.normalizeOrderTime();
    }
    // Tombstones are read once per chat (the side file is held in memory); revived chats lose theirs, on the
    // side file's thread, before the messages are written.
    std::map<QString, std::optional<DeletedConversationMarker>> markers;
    std::vector<QString> revive;
    std::vector<bool> taken(size_t(items.size()), false);
    for (qsizetype i = 0; i < items.size(); ++i) {
        const ChatMessage &m = items[i].message;
        auto it = markers.find(m.chatJid);
        if (it == markers.end())
            it = markers.emplace(m.chatJid, conversationDeletedIn(*_sideFile, m.chatJid)).first;
        if (!it->second) {
            taken[size_t(i)] = true;
            continue;
        }
        if (it->second->at >= m.timestamp || blankWithoutAttachment(m))
            continue;
        taken[size_t(i)] = true;
        if (std::find(revive.begin(), revive.end(), m.chatJid) == revive.end())
            revive.push_back(m.chatJid);
    }
    if (std::find(taken.begin(), taken.end(), true) == taken.end())
        co_return items;
    QPointer<ChatDatabase> self(this);
    if (!revive.empty()) {
        auto side = _sideFile;
        auto clear = [side, revive] {
            for (const QString &chat : revive)
                clearConversationDeletedIn(*side, chat);
        };
        co_await _onSideFile(std::move(clear));
        if (!self)
            co_return items;
    }

    // The body takes the only reference, so its changes to the rows copy nothing.
    auto body = [items = std::move(items), taken](SqliteDb &db) mutable {
        struct ChatTotals {
            qint64 newest = 0;
            qint64 unread = 0;
        };
        std::vector<QString> order;
        std::map<QString, ChatTotals> totals;
        SearchRowBatch search(db);
        const SqliteDb::WriteMark mark = db.writeMark();
        // The ids written by this batch so far: a lookup before the batch did not see those rows.
        QSet<QString> written;
        const auto writtenBefore = [&](const ChatMessage &m) {
            return written.contains(m.localId) || (m.stanzaId && written.contains(*m.stanzaId));
        };
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (!taken[size_t(i)])
                continue;
            ChatMessage &m = items[i].message;
            const bool unknown = items[i].idsUnknownAt == mark && !writtenBefore(m);
            if (const auto stored = unknown ? std::nullopt : _resolveExistingMessage(db, m)) {
                if (stored->isRetracted)
                    continue;
                m.id = stored->id;
                _carryStoredReactions(m, *stored);
            }
            putRecord(db, chatMessageSchema(), m, &search);
            if (!m.localId.isEmpty())
                written.insert(m.localId);
            if (m.stanzaId && !m.stanzaId->isEmpty())
                written.insert(*m.stanzaId);
            auto it = totals.find(m.chatJid);
            if (it == totals.end()) {
                it = totals.emplace(m.chatJid, ChatTotals{}).first;
                order.push_back(m.chatJid);
            }
            it->second.newest = std::max(it->second.newest, m.timestamp);
            it->second.unread = addUnread(it->second.unread, items[i].unreadDelta);
        }
        search.write();
        for (const QString &chat : order)
            _touchArchiveSession(db, chat, totals[chat].newest, totals[chat].unread);
        return items;
    };
    auto stored = co_await self->_writeTxn(std::move(body));
    co_return stored ? std::move(*stored) : QList<ArchiveUpsert>{};
}

} // namespace ostrel
