#include "data/local/chat_database.h"

#include "data/local/store_schema.h"

#include <algorithm>

namespace ostrel {

namespace {

constexpr int kAroundNewer = 36;
constexpr int kAroundOlder = 24;
constexpr int kAroundEqual = 16;
constexpr int kSearchLimit = 40;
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
        return messagesWhere(db, "WHERE chatJid = ? AND isRetracted = 0" + kDesc + " LIMIT ?",
                             [&](SqlStatement &st) { st.bindAll(chat, limit); });
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<ChatMessage>> ChatDatabase::getMessagesBefore(QString chatJid, qint64 beforeMs, int limit)
{
    const QString chat = bareJid(chatJid);
    auto body = [chat, beforeMs, limit](SqliteDb &db) {
        return messagesWhere(db, "WHERE chatJid = ? AND isRetracted = 0 AND timestamp < ?" + kDesc + " LIMIT ?",
                             [&](SqlStatement &st) { st.bindAll(chat, beforeMs, limit); });
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<ChatMessage>> ChatDatabase::getMessagesBetween(QString chatJid, qint64 afterMs, qint64 beforeMs)
{
    const QString chat = bareJid(chatJid);
    auto body = [chat, afterMs, beforeMs](SqliteDb &db) {
        return messagesWhere(db, "WHERE chatJid = ? AND isRetracted = 0 AND timestamp > ? AND timestamp < ?" + kDesc,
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
            db, "WHERE chatJid = ? AND isRetracted = 0 AND timestamp > ?" + kAsc + " LIMIT " + std::to_string(kAroundNewer),
            bind);
        const QList<ChatMessage> equal = messagesWhere(
            db, "WHERE chatJid = ? AND isRetracted = 0 AND timestamp = ? ORDER BY id LIMIT " + std::to_string(kAroundEqual),
            bind);
        const QList<ChatMessage> older = messagesWhere(
            db, "WHERE chatJid = ? AND isRetracted = 0 AND timestamp < ?" + kDesc + " LIMIT " + std::to_string(kAroundOlder),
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
        return messagesWhere(db,
                             "WHERE chatJid = ? AND isRetracted = 0 AND (ostrel_contains(body, ?2) OR "
                             "ostrel_contains(forwardBody, ?2))"
                                 + kDesc + " LIMIT " + std::to_string(kSearchLimit),
                             [&](SqlStatement &st) { st.bindAll(chat, needle); });
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QSet<QString>> ChatDatabase::chatJidsMatchingQuery(QString text)
{
    const QString needle = text.trimmed();
    if (needle.isEmpty())
        co_return QSet<QString>{};
    auto body = [needle](SqliteDb &db) {
        QSet<QString> out;
        // One pass in table order: walking the chat index would fetch every row out of order.
        SqlStatement st = db.prepare("SELECT chatJid FROM ChatMessage NOT INDEXED WHERE isRetracted = 0 AND "
                                     "(ostrel_contains(body, ?1) OR ostrel_contains(forwardBody, ?1) "
                                     "OR ostrel_contains(attachmentUrl, ?1))");
        st.bindAll(needle);
        while (st.step())
            out.insert(st.text(0));
        return out;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<qint64>> ChatDatabase::latestTimestamp(QString chatJid, bool confirmedOnly)
{
    const std::optional<QString> chat = bareJid(chatJid);
    auto body = [chat, confirmedOnly](SqliteDb &db) {
        return scalarTime(db,
                          confirmedOnly ? "SELECT MAX(timestamp) FROM ChatMessage WHERE chatJid = ? AND pushPreview = 0"
                                        : "SELECT MAX(timestamp) FROM ChatMessage WHERE chatJid = ?",
                          chat);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<qint64>> ChatDatabase::oldestTimestamp(QString chatJid)
{
    const std::optional<QString> chat = bareJid(chatJid);
    auto body = [chat](SqliteDb &db) {
        return scalarTime(db, "SELECT MIN(timestamp) FROM ChatMessage WHERE chatJid = ? AND isRetracted = 0", chat);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<qint64>> ChatDatabase::globalLatestTimestamp(bool confirmedOnly)
{
    auto body = [confirmedOnly](SqliteDb &db) {
        return scalarTime(db,
                          confirmedOnly ? "SELECT MAX(timestamp) FROM ChatMessage WHERE pushPreview = 0"
                                        : "SELECT MAX(timestamp) FROM ChatMessage",
                          std::nullopt);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<qint64>> ChatDatabase::globalOldestTimestamp()
{
    auto body = [](SqliteDb &db) {
        return scalarTime(db, "SELECT MIN(timestamp) FROM ChatMessage WHERE isRetracted = 0", std::nullopt);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<qint64> ChatDatabase::messageCount(QString chatJid)
{
    const QString chat = bareJid(chatJid);
    auto body = [chat](SqliteDb &db) {
        SqlStatement st = db.prepare("SELECT COUNT(*) FROM ChatMessage WHERE chatJid = ? AND isRetracted = 0");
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
        QList<ChatMessage> out = messagesWhere(db, "WHERE isOutgoing = 0 AND decryptState = 'failed'" + tail,
                                               [](SqlStatement &) {});
        out += messagesWhere(db, "WHERE isOutgoing = 0 AND decryptState = 'notForThisDevice'" + tail,
                             [](SqlStatement &) {});
        sortByTimeDesc(out);
        if (out.size() > kUndecryptedLimit)
            out.resize(kUndecryptedLimit);
        return out;
    };
    co_return co_await _read(std::move(body));
}

} // namespace ostrel
