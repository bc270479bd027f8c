#include "data/local/chat_database.h"

#include "data/local/side_file_ops.h"
#include "data/local/store_schema.h"

#include <QDateTime>

#include <algorithm>
#include <map>

namespace ostrel {

namespace {

constexpr qint64 kUnreadMax = 9999;

qint64 clampUnread(qint64 v)
{
    return std::clamp<qint64>(v, 0, kUnreadMax);
}

const std::string &sessionsByActivity()
{
    static const std::string tail = "ORDER BY lastActivityAt DESC, id ASC";
    return tail;
}

void deleteMessagesOfChat(SqliteDb &db, const QString &chatJid)
{
    db.prepare("DELETE FROM ChatMessage WHERE chatJid = ?").bindAll(chatJid).run();
}

void deleteSessionById(SqliteDb &db, qint64 id)
{
    db.prepare("DELETE FROM ChatSession WHERE id = ?").bindAll(id).run();
}

} // namespace

std::optional<ChatSession> ChatDatabase::sessionByJid(SqliteDb &db, const QString &bare)
{
    return queryFirst(db, chatSessionSchema(), "WHERE remoteJid = ? LIMIT 1",
                      [&](SqlStatement &st) { st.bind(1, bare); });
}

std::optional<ChatMessage> ChatDatabase::latestMessage(SqliteDb &db, const QString &bare)
{
    static const std::string tail = "WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0 ORDER BY "
        + std::string(ChatMessageCanonicalOrder::sortByCanonicalDesc) + " LIMIT 1";
    return queryFirst(db, chatMessageSchema(), tail, [&](SqlStatement &st) { st.bind(1, bare); });
}

std::optional<ChatSession> ChatDatabase::_getOrCreateSession(SqliteDb &db, const QString &jid)
{
    const QString bare = bareJid(jid);
    if (auto existing = sessionByJid(db, bare))
        return existing;
    if (isConversationDeletedIn(*_sideFile, bare))
        return std::nullopt;
    ChatSession s;
    s.remoteJid = bare;
    s.lastActivityAt = now();
    putRecord(db, chatSessionSchema(), s);
    return s;
}

QCoro::Task<std::optional<ChatSession>> ChatDatabase::getSession(QString jid)
{
    const QString bare = bareJid(jid);
    auto body = [bare](SqliteDb &db) { return sessionByJid(db, bare); };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<ChatSession>> ChatDatabase::getAllSessions()
{
    auto body = [](SqliteDb &db) {
        const auto rows = queryRecords(db, chatSessionSchema(), sessionsByActivity());
        return QList<ChatSession>(rows.begin(), rows.end());
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<qint64> ChatDatabase::unreadTotal(QString jid)
{
    const QString bare = bareJid(jid);
    const QList<ChatSession> all = co_await getAllSessions();
    qint64 sum = 0;
    for (const ChatSession &s : all) {
        if (s.remoteJid != bare)
            sum = clampUnread(sum + clampUnread(s.unreadCount));
    }
    co_return sum;
}

QCoro::Task<ChatSession> ChatDatabase::upsertSession(ChatSession record)
{
    record.remoteJid = bareJid(record.remoteJid);
    record.displayName = displayLabel(record.displayName, record.remoteJid);
    auto side = _sideFile;
    auto body = [record, side](SqliteDb &db) mutable {
        if (isConversationDeletedIn(*side, record.remoteJid))
            return record;
        if (const auto existing = sessionByJid(db, record.remoteJid))
            record.id = existing->id;
        putRecord(db, chatSessionSchema(), record);
        return record;
    };
    auto stored = co_await _writeTxn(std::move(body));
    co_return stored ? *stored : record;
}

QCoro::Task<> ChatDatabase::setSessionPresence(QString jid, bool available, bool cleared,
                                               std::optional<QString> show, std::optional<QString> standardId,
                                               std::optional<QString> statusText, bool xstatusBirthday,
                                               std::optional<QString> xstatusDesc, std::optional<QString> xstatusId)
{
    const QString bare = bareJid(jid);
    auto body = [bare, available, cleared, show, standardId, statusText, xstatusBirthday, xstatusDesc,
                        xstatusId](SqliteDb &db) {
        // Presence alone never starts a conversation.
        auto s = sessionByJid(db, bare);
        if (!s)
            return;
        const auto clearStatus = [&s] {
            s->show.reset();
            s->statusText.reset();
            s->standardId.reset();
            s->xstatusId.reset();
            s->xstatusDesc.reset();
            s->xstatusBirthday = false;
        };
        const auto blank = [](const std::optional<QString> &v) { return !v || v->isEmpty(); };
        s->isOnline = available;
        if (!available) {
            s->chatState.reset();
            clearStatus();
        } else if (cleared) {
            clearStatus();
        } else if (!standardId && !xstatusId && blank(statusText) && blank(xstatusDesc) && !show) {
            // An available presence that carries nothing keeps the stored statuses.
        } else {
            s->show = show;
            s->statusText = statusText;
            s->standardId = standardId;
            s->xstatusId = xstatusId;
            s->xstatusBirthday = xstatusBirthday;
            s->xstatusDesc = xstatusDesc;
        }
        putRecord(db, chatSessionSchema(), *s);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::setSessionMood(QString jid, std::optional<QString> mood, std::optional<QString> moodText)
{
    const QString bare = bareJid(jid);
    auto body = [bare, mood, moodText](SqliteDb &db) {
        auto s = sessionByJid(db, bare);
        if (!s)
            return;
        s->mood = mood;
        s->moodText = moodText;
        putRecord(db, chatSessionSchema(), *s);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::setSessionState(QString jid, std::optional<QString> chatState)
{
    const QString bare = bareJid(jid);
    auto body = [bare, chatState](SqliteDb &db) {
        auto s = sessionByJid(db, bare);
        if (!s)
            return;
        s->chatState = chatState;
        putRecord(db, chatSessionSchema(), *s);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::setSessionRead(QString jid)
{
    const QString bare = bareJid(jid);
    auto body = [bare](SqliteDb &db) {
        auto s = sessionByJid(db, bare);
        if (!s)
            return;
        s->unreadCount = 0;
        putRecord(db, chatSessionSchema(), *s);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<QList<ChatMessage>> ChatDatabase::unreadIncoming(QString jid, std::optional<qint64> throughMs)
{
    const QString bare = bareJid(jid);
    auto body = [bare, throughMs](SqliteDb &db) {
        const std::string order = std::string(" ORDER BY ") + ChatMessageCanonicalOrder::sortByCanonicalDesc;
        const std::string tail = throughMs
            ? "WHERE chatJid = ? AND IFNULL(isOutgoing, 0) = 0 AND IFNULL(isRead, 0) = 0 AND timestamp <= ?" + order
            : "WHERE chatJid = ? AND IFNULL(isOutgoing, 0) = 0 AND IFNULL(isRead, 0) = 0" + order;
        const auto rows = queryRecords(db, chatMessageSchema(), tail, [&](SqlStatement &st) {
            st.bind(1, bare);
            if (throughMs)
                st.bind(2, *throughMs);
        });
        return QList<ChatMessage>(rows.begin(), rows.end());
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<> ChatDatabase::markIncomingRead(QString jid, std::optional<qint64> throughMs)
{
    const QString bare = bareJid(jid);
    auto body = [bare, throughMs](SqliteDb &db) {
        if (throughMs) {
            db.prepare("UPDATE ChatMessage SET isRead = 1 WHERE chatJid = ? AND IFNULL(isOutgoing, 0) = 0 AND IFNULL(isRead, 0) = 0 "
                       "AND timestamp <= ?")
                .bindAll(bare, *throughMs)
                .run();
        } else {
            db.prepare("UPDATE ChatMessage SET isRead = 1 WHERE chatJid = ? AND IFNULL(isOutgoing, 0) = 0 AND IFNULL(isRead, 0) = 0")
                .bindAll(bare)
                .run();
        }
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::refreshSessionUnread(QString jid)
{
    const QString bare = bareJid(jid);
    auto body = [bare](SqliteDb &db) {
        auto s = sessionByJid(db, bare);
        if (!s)
            return;
        SqlStatement count =
            db.prepare("SELECT COUNT(*) FROM ChatMessage WHERE chatJid = ? AND IFNULL(isOutgoing, 0) = 0 AND IFNULL(isRead, 0) = 0");
        count.bindAll(bare);
        const qint64 n = count.step() ? clampUnread(count.int64(0)) : 0;
        if (n == s->unreadCount)
            return;
        s->unreadCount = n;
        putRecord(db, chatSessionSchema(), *s);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::clearStaleComposing()
{
    auto body = [](SqliteDb &db) {
        db.prepare("UPDATE ChatSession SET chatState = NULL WHERE chatState = 'composing'").run();
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::cleanupSessions(QString ownBareJid)
{
    auto body = [ownBareJid](SqliteDb &db) {
        for (const ChatSession &s : queryRecords(db, chatSessionSchema(), "ORDER BY id")) {
            if (s.remoteJid == ownBareJid || !s.remoteJid.contains(QLatin1Char('/')))
                continue;
            deleteSessionById(db, s.id);
            deleteMessagesOfChat(db, s.remoteJid);
        }
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::dedupeSessions()
{
    auto body = [](SqliteDb &db) {
        const auto rows = queryRecords(db, chatSessionSchema(), "ORDER BY id");
        std::vector<ChatSession> malformed;
        std::vector<QString> order;
        std::map<QString, std::vector<ChatSession>> groups;
        for (const ChatSession &s : rows) {
            if (!s.remoteJid.contains(QLatin1Char('@')) || s.remoteJid.contains(QLatin1Char('/'))) {
                malformed.push_back(s);
                continue;
            }
            auto &group = groups[s.remoteJid];
            if (group.empty())
                order.push_back(s.remoteJid);
            group.push_back(s);
        }
        for (const ChatSession &s : malformed) {
            deleteSessionById(db, s.id);
            deleteMessagesOfChat(db, s.remoteJid);
        }
        for (const QString &jid : order) {
            auto &group = groups[jid];
            if (group.size() < 2)
                continue;
            std::stable_sort(group.begin(), group.end(), [](const ChatSession &a, const ChatSession &b) {
                return a.lastActivityAt > b.lastActivityAt;
            });
            ChatSession survivor = group.front();
            qint64 unread = clampUnread(survivor.unreadCount);
            for (size_t i = 1; i < group.size(); ++i) {
                const ChatSession &other = group[i];
                unread = clampUnread(unread + clampUnread(other.unreadCount));
                if (!survivor.displayName && other.displayName)
                    survivor.displayName = other.displayName;
                survivor.isOnline = survivor.isOnline || other.isOnline;
                deleteSessionById(db, other.id);
            }
            survivor.unreadCount = unread;
            putRecord(db, chatSessionSchema(), survivor);
        }
    };
    co_await _writeTxn(std::move(body));
}

} // namespace ostrel
