// Shared pieces of the store benchmarks: driving tasks, bulk data, a raw SQLite connection for comparison.
#pragma once

#include "data/local/chat_database.h"
#include "data/local/store_schema.h"
#include "support/process_memory.h"

#include <QCoreApplication>
#include <QFile>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace ostrel::bench {

// Runs a task to completion on a nested event loop; rethrows its exception.
template<typename T>
T run(QCoro::Task<T> task)
{
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    // Empty until the task returns, so T needs no default constructor; a void task stores a bool
    // in its place.
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto driver = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                value.emplace(true);
            } else {
                value.emplace(co_await std::move(task));
            }
        } catch (...) {
            // Kept here and rethrown after the loop, so that the caller of run sees it and
            // loop.quit() is still reached.
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    }();
    // A task that never suspends has finished by now, and its quit() came before exec(), which
    // would then wait with nothing left to end it.
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

// Reports our per-iteration cost, the raw SQLite cost of the same work and their ratio.
inline void reportRatio(benchmark::State &state, double oursTotalUs, double rawTotalUs)
{
    const double n = double(state.iterations());
    state.counters["ours_us"] = oursTotalUs / n;
    state.counters["raw_us"] = rawTotalUs / n;
    state.counters["ratio_vs_raw"] = oursTotalUs / rawTotalUs;
}

// A field of /proc/self/status in kB.
inline qint64 statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        // The field name must include its colon. "VmRSS:   5120 kB" loses the name, is trimmed to
        // "5120 kB" and gives 5120; -1 means that the file did not open or has no such line.
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Times `step(n)` once per iteration as the iteration's time; returns the samples in µs, sorted.
template<typename Step>
std::vector<double> sampleLatencies(benchmark::State &state, Step &&step)
{
    std::vector<double> samples;
    size_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        step(n++);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

// The sample at quantile q of sorted samples.
inline double quantile(const std::vector<double> &sorted, double q)
{
    // With 300 samples, q = 0.99 picks index 297; q = 1 would give 300, one past the end, and is
    // clamped to 299. No samples give 0.
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
}

// The condition is checked before each pass, so one already met returns at once. There is no time
// limit: something the event loop serves has to make it true.
inline void waitFor(const std::function<bool()> &pred)
{
    while (!pred())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

inline ChatMessage benchMessage(const QString &chat, qint64 n, qint64 ts)
{
    ChatMessage m;
    m.chatJid = chat;
    // Zero-padded to 12 digits: n = 42 ends in 000000000042, so distinct n give distinct ids.
    m.localId = QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
    m.stanzaId = QStringLiteral("s%1").arg(n);
    m.fromJid = chat;
    m.toJid = QStringLiteral("me@bench");
    m.body = QStringLiteral("message number %1 with some ordinary text in it").arg(n);
    m.timestamp = ts;
    m.serverTimestamp = ts;
    m.deliveryStatus = 1;
    return m;
}

// Fills the store in one transaction: `count` messages, spread round-robin over `chats`.
inline void bulkInsert(ChatDatabase &db, qint64 firstN, qint64 count, const std::vector<QString> &chats)
{
    auto body = [firstN, count, chats](SqliteDb &sql) {
        for (qint64 i = 0; i < count; ++i) {
            // chats must not be empty when count is above 0, as its size is the divisor. Numbers
            // and timestamps continue from firstN, one millisecond apart, so calls with adjoining
            // ranges do not repeat an id.
            ChatMessage m = benchMessage(chats[size_t(i) % chats.size()], firstN + i, 1'600'000'000'000 + firstN + i);
            putRecord(sql, chatMessageSchema(), m);
        }
    };
    (void)run(db._writeTxn(std::move(body)));
}

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// A plain connection that owns its handle and each statement it prepares, so callers must not
// finalize those themselves.
class RawSqlite {
public:
    explicit RawSqlite(const QString &path)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            != SQLITE_OK)
            throw std::runtime_error("raw open");
        sqlite3_busy_timeout(_db, 10000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
    }
    ~RawSqlite()
    {
        // sqlite3_close_v2 keeps the connection alive while statements remain, so they are
        // finalized first.
        for (auto *st : _stmts)
            sqlite3_finalize(st);
        sqlite3_close_v2(_db);
    }
    void exec(const char *sql) { sqlite3_exec(_db, sql, nullptr, nullptr, nullptr); }
    sqlite3_stmt *prepare(const std::string &sql)
    {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(_db));
        _stmts.push_back(st);
        return st;
    }
    // Steps every row and touches every column, as a reader that builds records would.
    static int drain(sqlite3_stmt *st)
    {
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                    benchmark::DoNotOptimize(sqlite3_column_text(st, c));
                else
                    benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
            }
            ++rows;
        }
        sqlite3_reset(st);
        return rows;
    }
    sqlite3 *handle() { return _db; }

private:
    sqlite3 *_db = nullptr;
    std::vector<sqlite3_stmt *> _stmts;
};

// Inserts the message's set fields with the store's own column layout.
inline void rawInsertMessage(sqlite3_stmt *insert, const ChatMessage &m)
{
    const auto text = [insert](int slot, const QString &v) {
        const QByteArray b = v.toUtf8();
        // Slots count from 0 after the first parameter, and SQLite numbers parameters from 1, so
        // the body in slot 9 is parameter 11. SQLITE_TRANSIENT makes SQLite copy the bytes, since
        // b is gone when the lambda returns.
        sqlite3_bind_text(insert, slot + 2, b.constData(), int(b.size()), SQLITE_TRANSIENT);
    };
    sqlite3_bind_null(insert, 1);
    text(9, m.body);
    text(13, m.chatJid);
    text(14, m.decryptState);
    sqlite3_bind_int64(insert, 15 + 2, m.deliveryStatus);
    text(21, m.fromJid);
    for (int slot : {22, 23, 24, 25, 28, 33})
        sqlite3_bind_int64(insert, slot + 2, 0);
    text(26, m.localId);
    // serverTimestamp and stanzaId are dereferenced without a check, so the message must have
    // both, as those from benchMessage do.
    sqlite3_bind_int64(insert, 34 + 2, *m.serverTimestamp);
    text(35, *m.stanzaId);
    sqlite3_bind_int64(insert, 36 + 2, m.timestamp);
    text(37, m.toJid);
    text(38, m.wireFormat);
    sqlite3_step(insert);
    // The reset keeps the bindings, but each call binds the same slots anew, so nothing carries
    // over from the previous message.
    sqlite3_reset(insert);
}

inline constexpr qint64 kStoreMessages = 500'000;
// Part of kStoreMessages, not added to it: BigStore spreads the other 400,000 over 40 chats,
// 10,000 each.
inline constexpr qint64 kChatMessages = 100'000;

inline const QString kBigChat = QStringLiteral("big@bench");

// One store with 500k messages, 100k of them in one chat; built once per process.
struct BigStore {
    QTemporaryDir dir;
    std::unique_ptr<ChatDatabase> db;
    // The first number the constructor leaves unused: it fills 0 to 499,999, so ids made from here
    // on are new.
    qint64 next = kStoreMessages;

    BigStore()
    {
        db = run(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_bench_big")));
        std::vector<QString> others;
        for (int i = 0; i < 40; ++i)
            others.push_back(QStringLiteral("peer%1@bench").arg(i));
        // The big chat takes numbers 0 to 99,999 and the rest follow, so its messages are all
        // older than those of the other chats.
        bulkInsert(*db, 0, kChatMessages, {kBigChat});
        bulkInsert(*db, kChatMessages, kStoreMessages - kChatMessages, others);
        run(db->indexPendingSearchText()); // the pass that runs once writes pause
    }
    static BigStore &instance()
    {
        static BigStore store;
        return store;
    }
};


} // namespace ostrel::bench
