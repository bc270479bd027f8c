// Helpers shared by the store tests: open a store in a temporary directory, build records, write raw rows.
#pragma once

#include "data/local/chat_database.h"
#include "data/local/store_schema.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QUuid>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <vector>

namespace ostrel::test {

// Blocks until the open task ends. An empty optional means the time limit passed and becomes an
// exception, while an exception thrown by the open itself comes through runTask unchanged. The
// caller owns the returned store.
inline std::unique_ptr<ChatDatabase> openStore(const QString &dir, const QString &name = QStringLiteral("ostrel_v2_t"))
{
    auto store = runTask(ChatDatabase::open(dir, name));
    if (!store)
        throw std::runtime_error("open timed out");
    return std::move(*store);
}

// Runs the close to its end, so a test can go on to reopen or inspect the files; a time-out throws
// instead of letting the test continue.
inline void closeStore(ChatDatabase &db)
{
    if (!runTask(db.close()))
        throw std::runtime_error("close timed out");
}

// Keeps the list's order and any duplicates, so one comparison checks both content and sorting.
inline QStringList ids(const QList<ChatMessage> &list)
{
    QStringList out;
    for (const ChatMessage &m : list)
        out.append(m.localId);
    return out;
}

// A file that cannot be opened and an empty file both give an empty array, so test for existence
// separately where that matters.
inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // ASSERT_TRUE needs a function returning void. On failure it records the error and leaves only
    // this helper; the calling test goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Waits until every job queued on the store's worker so far (the start-up repairs among them) has run.
inline void settle(ChatDatabase &db)
{
    if (!runTask(db._read([](SqliteDb &) { return 0; })))
        throw std::runtime_error("store did not settle");
}

// chatJid is the peer in both directions; only from and to swap. For chat "a@x", an incoming
// message goes from a@x to me@x, an outgoing one from me@x to a@x.
inline ChatMessage makeMessage(const QString &chat, const QString &localId, qint64 ts, const QString &body = "hi",
                               bool outgoing = false)
{
    ChatMessage m;
    m.chatJid = chat;
    m.localId = localId;
    m.fromJid = outgoing ? QStringLiteral("me@x") : chat;
    m.toJid = outgoing ? chat : QStringLiteral("me@x");
    m.body = body;
    m.timestamp = ts;
    m.isOutgoing = outgoing;
    return m;
}

inline ChatSession makeSession(const QString &jid, qint64 lastActivityAt, qint64 unread = 0)
{
    ChatSession s;
    s.remoteJid = jid;
    s.lastActivityAt = lastActivityAt;
    s.unreadCount = unread;
    return s;
}

// Stores records as they are, in one transaction, bypassing the store's operations.
template<typename R>
void putRaw(ChatDatabase &db, std::vector<R> rows)
{
    // The rows move into the job because it runs on the store's side, not in this frame. The
    // lambda is mutable so that putRecord gets records it may modify.
    auto done = runTask(db._writeTxn([rows = std::move(rows)](SqliteDb &sql) mutable {
        for (R &r : rows) {
            if constexpr (std::is_same_v<R, ChatMessage>)
                putRecord(sql, chatMessageSchema(), r);
            else if constexpr (std::is_same_v<R, ChatSession>)
                putRecord(sql, chatSessionSchema(), r);
            else if constexpr (std::is_same_v<R, InboundCiphertext>)
                putRecord(sql, inboundCiphertextSchema(), r);
        }
    }));
    // Two layers to check: an empty outer value means the task ran out of time, a false inner one
    // means the transaction itself did not succeed.
    if (!done || !*done)
        throw std::runtime_error("raw write failed");
}

// Reads the rows of every chat through the schema, sorted by id so that results can be compared by
// position.
inline std::vector<ChatMessage> allMessages(ChatDatabase &db)
{
    return *runTask(db._read([](SqliteDb &sql) { return queryRecords(sql, chatMessageSchema(), "ORDER BY id"); }));
}

inline std::vector<ChatSession> allSessions(ChatDatabase &db)
{
    return *runTask(db._read([](SqliteDb &sql) { return queryRecords(sql, chatSessionSchema(), "ORDER BY id"); }));
}

// A second, raw connection to a store file, for checks and for planting rows the store would not write.
class RawDb {
public:
    explicit RawDb(const QString &path)
    {
        // Without SQLITE_OPEN_CREATE a wrong path fails here instead of producing a new, empty
        // database.
        if (sqlite3_open_v2(path.toUtf8().constData(), &_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("raw open failed");
        // The store may hold a lock on the same file through its own connection; wait up to 5 s
        // for it rather than fail at once with SQLITE_BUSY.
        sqlite3_busy_timeout(_db, 5000);
    }
    ~RawDb() { sqlite3_close_v2(_db); }
    void exec(const std::string &sql)
    {
        char *err = nullptr;
        if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // Copy the message before freeing it: SQLite allocated the text, and the exception
            // must outlive it.
            std::string msg = err ? err : "exec failed";
            sqlite3_free(err);
            throw std::runtime_error(msg);
        }
    }
    // Every row of a query as text columns.
    std::vector<std::vector<std::string>> rows(const std::string &sql)
    {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(_db));
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
                // SQL NULL comes back as a null pointer and is shown as "<null>", which keeps it
                // apart from an empty string. Numbers arrive as text, so 42 reads "42". The copy
                // is needed because the next step invalidates SQLite's pointer.
                row.emplace_back(t ? t : "<null>");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3 *_db = nullptr;
};

} // namespace ostrel::test
