#include "data/local/chat_database.h"

#include "data/local/store_schema.h"
#include "data/local/text_search.h"

#include <algorithm>

namespace ostrel {

namespace {

constexpr int kAroundNewer = 36;
constexpr int kAroundOlder = 24;
constexpr int kSearchLimit = 40;
// Above this many index candidates an in-chat search walks the chat instead.
constexpr qint64 kIndexCandidates = 2000;
constexpr int kUndecryptedLimit = 50;

const std::string kDesc = std::string(" ORDER BY ") + ChatMessageCanonicalOrder::sortByCanonicalDesc;
const std::string kAsc = std::string(" ORDER BY ") + ChatMessageCanonicalOrder::sortByCanonicalAsc;

template<typename Bind>
QList<ChatMessage> messagesWhere(SqliteDb &db, const std::string &tail, Bind &&bind)
{
    auto rows = queryRecords(db, chatMessageSchema(), tail, std::forward<Bind>(bind));
    return QList<ChatMessage>(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

void sortByTimeDesc(QList<ChatMessage> &list)
{
    std::stable_sort(list.begin(), list.end(),
                     [](const ChatMessage &a, const ChatMessage &b) { return a.timestamp > b.timestamp; });
}

// Long enough for the trigram index.
bool indexedSearch(const QString &needle)
{
    return needle.toUcs4().size() >= search::kMinIndexedChars;
}

// The search text as one FTS5 phrase over the given columns: with trigrams, every row whose text holds the
// phrase as a substring (case-folded). Candidates are checked again with our own match.
QString searchPhrase(const char *columns, const QString &needle)
{
    QString quoted = needle;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1String(columns) + QLatin1String(" : \"") + quoted + QLatin1Char('"');
}

std::optional<qint64> scalarTime(SqliteDb &db, const std::string &sql, const std::optional<QString> &chat)
{
    SqlStatement st = db.prepare(sql);
    if (chat)
        st.bind(1, *chat);
    if (st.step() && !st.isNull(0))
        return st.int64(0);
    return std::nullopt;
}

} // namespace

QCoro::Task<QList<ChatMessage>> ChatDatabase::getMessages(QString chatJid, int limit)
{
    const QString chat = bareJid(chatJid);
    auto body = [chat, limit](SqliteDb &db) {
        return messagesWhere(db, "WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0" + kDesc + " LIMIT ?",
                             [&](SqlStatement &st) { st.bindAll(chat, limit); });
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<ChatMessage>> ChatDatabase::getMessagesBefore(QString chatJid, qint64 beforeMs, int limit,
                                                                std::optional<QString> beforeLocalId)
{
    const QString chat = bareJid(chatJid);
    auto body = [chat, beforeMs, limit, beforeLocalId](SqliteDb &db) {
        if (!beforeLocalId) {
            return messagesWhere(db,
                                 "WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0 AND timestamp < ?" + kDesc
                                     + " LIMIT ?",
                                 [&](SqlStatement &st) { st.bindAll(chat, beforeMs, limit); });
        }
        // Row values follow the (chatJid, timestamp, id) index, so the page starts right at the edge (the edge
        // row's id stands for its place among the messages of its time). The edge is found by its local id
        // (`+chatJid` keeps the planner off the chat index, which would walk the chat from its oldest row).
        return messagesWhere(db,
                             "WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0 AND (timestamp, id) < (?, "
                             "(SELECT id FROM ChatMessage WHERE localId = ? AND +chatJid = ? ORDER BY id LIMIT 1))"
                                 + kDesc + " LIMIT ?",
                             [&](SqlStatement &st) { st.bindAll(chat, beforeMs, *beforeLocalId, chat, limit); });
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<ChatMessage>> ChatDatabase::getMessagesBetween(QString chatJid, qint64 afterMs, qint64 beforeMs)
{
    const QString chat = bareJid(chatJid);
    auto body = [chat, afterMs, beforeMs](SqliteDb &db) {
        return messagesWhere(db, "WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0 AND timestamp > ? AND timestamp < ?" + kDesc,
                             [&](SqlStatement &st) { st.bindAll(chat, afterMs, beforeMs); });
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<MessagesAround> ChatDatabase::messagesAround(QString chatJid, qint64 atMs)
{
    const QString chat = bareJid(chatJid);
    auto body = [chat, atMs](SqliteDb &db) {
        const auto bind = [&](SqlStatement &st) { st.bindAll(chat, atMs); };
        QList<ChatMessage> newer = messagesWhere(
            db, "WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0 AND timestamp > ?" + kAsc + " LIMIT " + std::to_string(kAroundNewer),
            bind);
        const QList<ChatMessage> equal = messagesWhere(db, lookup::kAroundEqual, bind);
        const QList<ChatMessage> older = messagesWhere(
            db, "WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0 AND timestamp < ?" + kDesc + " LIMIT " + std::to_string(kAroundOlder),
            bind);
        MessagesAround out;
        out.olderExhausted = older.size() < kAroundOlder;
        out.messages = std::move(newer);
        out.messages += equal;
        out.messages += older;
        sortByTimeDesc(out.messages);
        return out;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<ChatMessage>> ChatDatabase::searchChatMessages(QString chatJid, QString text)
{
    const QString needle = text.trimmed();
    if (needle.isEmpty())
        co_return QList<ChatMessage>{};
    const QString chat = bareJid(chatJid);
    auto body = [chat, needle](SqliteDb &db) {
        // The newest 40 of the body hits and the forwarded-body hits together are the newest 40 of their
        // union, so one pass in canonical order serves both.
        const QString phrase = searchPhrase("{body forwardBody}", needle);
        // Few candidates in the index: answer from them (they drive the query, not the chat's rows). Many: the
        // text is common, and the walk of the chat newest first below meets its 40 hits soon.
        const auto fewCandidates = [&] {
            SqlStatement probe = db.prepare("SELECT COUNT(*) FROM (SELECT rowid FROM ChatMessageSearch "
                                            "WHERE ChatMessageSearch MATCH ? LIMIT " + std::to_string(kIndexCandidates + 1) + ")");
            probe.bindAll(phrase);
            return probe.step() && probe.int64(0) <= kIndexCandidates;
        };
        if (indexedSearch(needle) && fewCandidates()) {
            return messagesWhere(db,
                                 "WHERE (id IN (SELECT rowid FROM ChatMessageSearch WHERE ChatMessageSearch MATCH ?3) "
                                 "OR id IN (SELECT id FROM ChatMessageSearchQueue)) "
                                 "AND +chatJid = ?1 AND IFNULL(isRetracted, 0) = 0 AND (ostrel_contains(body, ?2) OR "
                                 "ostrel_contains(forwardBody, ?2))"
                                     + kDesc + " LIMIT " + std::to_string(kSearchLimit),
                                 [&](SqlStatement &st) { st.bindAll(chat, needle, phrase); });
        }
        if (!indexedSearch(needle)) {
            // A chat that never held the piece of text needs no walk. Rows not in the index yet have no
            // pieces there: they are read directly (the queue drives the join: it is short).
            SqlStatement held = db.prepare("SELECT 1 FROM ChatMessageSearchShort WHERE gram = ? AND chatJid = ?");
            held.bindAll(foldedUtf8(needle), chat);
            SqlStatement queued = db.prepare(
                "SELECT 1 FROM ChatMessageSearchQueue q CROSS JOIN ChatMessage m ON m.id = q.id WHERE m.chatJid = ?1 "
                "AND (ostrel_contains(m.body, ?2) OR ostrel_contains(m.forwardBody, ?2)) LIMIT 1");
            queued.bindAll(chat, needle);
            if (!held.step() && !queued.step())
                return QList<ChatMessage>{};
        }
        return messagesWhere(db,
                             "WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0 AND (ostrel_contains(body, ?2) OR "
                             "ostrel_contains(forwardBody, ?2))"
                                 + kDesc + " LIMIT " + std::to_string(kSearchLimit),
                             [&](SqlStatement &st) { st.bindAll(chat, needle); });
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QSet<QString>> ChatDatabase::chatJidsMatchingQuery(QString text, int limit)
{
    const QString needle = text.trimmed();
    if (needle.isEmpty())
        co_return QSet<QString>{};
    auto body = [needle, limit](SqliteDb &db) {
        QSet<QString> out;
        if (indexedSearch(needle)) {
            // Every chat that has messages, by seeking the chat index from one chat to the next.
            SqlStatement chats = db.prepare(
                "WITH RECURSIVE c(j) AS (SELECT (SELECT MIN(chatJid) FROM ChatMessage) UNION ALL "
                "SELECT (SELECT MIN(chatJid) FROM ChatMessage WHERE chatJid > c.j) FROM c WHERE c.j IS NOT NULL) "
                "SELECT COUNT(j) FROM c");
            const qint64 chatCount = chats.step() ? chats.int64(0) : 0;
            chats.reset();
            // Candidates from the index, newest first, checked with our own match; a chat already found needs
            // no check. The walk ends once every chat is found or a page of candidates is read: a frequent
            // text is answered from its newest messages. The index drives the join, so its own order serves.
            const FoldedNeedle folded(needle.toUtf8());
            SqlStatement st = db.prepare("SELECT m.chatJid, m.body, m.forwardBody, m.attachmentUrl "
                                         "FROM ChatMessageSearch s CROSS JOIN ChatMessage m ON m.id = s.rowid "
                                         "WHERE ChatMessageSearch MATCH ? AND IFNULL(m.isRetracted, 0) = 0 "
                                         "ORDER BY s.rowid DESC");
            st.bindAll(searchPhrase("{body forwardBody attachmentUrl}", needle));
            // Rows not in the index yet are read directly (the queue drives the join: it is short). They are
            // the newest, so they come first, and each of them counts towards the page.
            SqlStatement queued = db.prepare("SELECT m.chatJid, m.body, m.forwardBody, m.attachmentUrl "
                                             "FROM ChatMessageSearchQueue q CROSS JOIN ChatMessage m ON m.id = q.id "
                                             "WHERE IFNULL(m.isRetracted, 0) = 0 ORDER BY q.id DESC");
            QSet<QByteArray> found;
            qint64 hits = 0;
            for (SqlStatement *rows : {&queued, &st}) {
                while (qint64(found.size()) < chatCount && (limit <= 0 || hits < limit) && rows->step()) {
                    int chatSize = 0;
                    const char *chat = rows->rawText(0, chatSize);
                    if (!chat)
                        continue;
                    bool holds = false;
                    for (int col = 1; col <= 3 && !holds; ++col) {
                        int size = 0;
                        const char *text = rows->rawText(col, size);
                        holds = text && folded.foundIn(text, size);
                    }
                    if (!holds)
                        continue;
                    ++hits;
                    const QByteArray key = QByteArray::fromRawData(chat, chatSize);
                    if (!found.contains(key))
                        found.insert(QByteArray(chat, chatSize));
                }
            }
            for (const QByteArray &chat : found)
                out.insert(QString::fromUtf8(chat));
            return out;
        }
        // Too short for the trigram index: the chats that hold the piece of text, each confirmed by the row
        // that brought the piece there while it still holds it (one lookup), else by a walk of the chat.
        SqlStatement st = db.prepare("SELECT g.chatJid FROM ChatMessageSearchShort g WHERE g.gram = ?1 AND (EXISTS ("
                                     "SELECT 1 FROM ChatMessage w WHERE w.id = g.witness AND w.chatJid = g.chatJid "
                                     "AND IFNULL(w.isRetracted, 0) = 0 AND (ostrel_contains(w.body, ?2) "
                                     "OR ostrel_contains(w.forwardBody, ?2) OR ostrel_contains(w.attachmentUrl, ?2))) "
                                     "OR EXISTS ("
                                     "SELECT 1 FROM ChatMessage m WHERE m.chatJid = g.chatJid "
                                     "AND IFNULL(m.isRetracted, 0) = 0 AND (ostrel_contains(m.body, ?2) "
                                     "OR ostrel_contains(m.forwardBody, ?2) OR ostrel_contains(m.attachmentUrl, ?2))))");
        st.bindAll(foldedUtf8(needle), needle);
        while (st.step())
            out.insert(st.text(0));
        // Rows not in the index yet have no pieces there: they are read directly.
        SqlStatement queued = db.prepare("SELECT DISTINCT m.chatJid FROM ChatMessageSearchQueue q "
                                         "CROSS JOIN ChatMessage m ON m.id = q.id "
                                         "WHERE m.chatJid IS NOT NULL AND IFNULL(m.isRetracted, 0) = 0 "
                                         "AND (ostrel_contains(m.body, ?1) OR ostrel_contains(m.forwardBody, ?1) "
                                         "OR ostrel_contains(m.attachmentUrl, ?1))");
        queued.bindAll(needle);
        while (queued.step())
            out.insert(queued.text(0));
        return out;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<qint64>> ChatDatabase::latestTimestamp(QString chatJid, bool confirmedOnly)
{
    const std::optional<QString> chat = bareJid(chatJid);
    auto body = [chat, confirmedOnly](SqliteDb &db) {
        return scalarTime(db,
                          confirmedOnly ? "SELECT MAX(timestamp) FROM ChatMessage WHERE chatJid = ? AND IFNULL(pushPreview, 0) = 0"
                                        : "SELECT MAX(timestamp) FROM ChatMessage WHERE chatJid = ?",
                          chat);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<qint64>> ChatDatabase::oldestTimestamp(QString chatJid)
{
    const std::optional<QString> chat = bareJid(chatJid);
    auto body = [chat](SqliteDb &db) {
        return scalarTime(db, "SELECT MIN(timestamp) FROM ChatMessage WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0", chat);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<qint64>> ChatDatabase::globalLatestTimestamp(bool confirmedOnly)
{
    auto body = [confirmedOnly](SqliteDb &db) {
        return scalarTime(db,
                          confirmedOnly ? "SELECT MAX(timestamp) FROM ChatMessage WHERE IFNULL(pushPreview, 0) = 0"
                                        : "SELECT MAX(timestamp) FROM ChatMessage",
                          std::nullopt);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<qint64>> ChatDatabase::globalOldestTimestamp()
{
    auto body = [](SqliteDb &db) {
        return scalarTime(db, "SELECT MIN(timestamp) FROM ChatMessage WHERE IFNULL(isRetracted, 0) = 0", std::nullopt);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<qint64> ChatDatabase::messageCount(QString chatJid)
{
    const QString chat = bareJid(chatJid);
    auto body = [chat](SqliteDb &db) {
        SqlStatement st = db.prepare("SELECT COUNT(*) FROM ChatMessage WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0");
        st.bindAll(chat);
        return st.step() ? st.int64(0) : qint64(0);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<bool> ChatDatabase::hasAnyMessages()
{
    auto body = [](SqliteDb &db) { return db.prepare("SELECT 1 FROM ChatMessage LIMIT 1").step(); };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<ChatMessage>> ChatDatabase::getUndecryptedIncoming()
{
    auto body = [](SqliteDb &db) {
        const std::string tail = " ORDER BY timestamp DESC LIMIT " + std::to_string(kUndecryptedLimit);
        QList<ChatMessage> out = messagesWhere(db, "WHERE IFNULL(isOutgoing, 0) = 0 AND decryptState = 'failed'" + tail,
                                               [](SqlStatement &) {});
        out += messagesWhere(db, "WHERE IFNULL(isOutgoing, 0) = 0 AND decryptState = 'notForThisDevice'" + tail,
                             [](SqlStatement &) {});
        sortByTimeDesc(out);
        if (out.size() > kUndecryptedLimit)
            out.resize(kUndecryptedLimit);
        return out;
    };
    co_return co_await _read(std::move(body));
}

} // namespace ostrel
