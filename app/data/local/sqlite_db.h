#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel {

// What a failure says about the file: none, the disk is full, or the file is damaged.
enum class StoreFault { none, diskFull, damaged };

// A failure of the local database; its text never carries stored values.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    StoreError(const std::string &what, StoreFault fault) : std::runtime_error(what), _fault(fault) {}
    [[nodiscard]] StoreFault fault() const { return _fault; }

private:
    StoreFault _fault = StoreFault::none;
};

// The fault of an SQLite result code on a connection: a full disk (also when the system said ENOSPC under an
// I/O error) or a damaged file; every other failure, busy and I/O errors among them, is neither.
[[nodiscard]] StoreFault storeFaultOf(int resultCode, int systemErrno);
// The fault an exception carries; none for anything but a StoreError.
[[nodiscard]] StoreFault storeFaultOf(const std::exception_ptr &error);

class SqliteDb;

// A prepared statement in use; reset and unbound when it goes out of scope.
class SqlStatement {
public:
    SqlStatement(SqliteDb &db, sqlite3_stmt *stmt, bool owned);
    SqlStatement(SqlStatement &&other) noexcept;
    SqlStatement(const SqlStatement &) = delete;
    SqlStatement &operator=(const SqlStatement &) = delete;
    SqlStatement &operator=(SqlStatement &&) = delete;
    ~SqlStatement();

    SqlStatement &bindNull(int index);
    SqlStatement &bind(int index, qint64 value);
    SqlStatement &bind(int index, int value) { return bind(index, qint64(value)); }
    SqlStatement &bind(int index, bool value) { return bind(index, qint64(value ? 1 : 0)); }
    SqlStatement &bind(int index, const QString &value);
    SqlStatement &bind(int index, const QByteArray &utf8Text);
    SqlStatement &bind(int index, const std::optional<QString> &value);
    SqlStatement &bind(int index, const std::optional<qint64> &value);

    // Binds the arguments to parameters 1..n.
    template<typename... A>
    SqlStatement &bindAll(const A &...args)
    {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances; true when a row is ready.
    bool step();
    // Runs to completion; returns the number of rows changed.
    int run();
    // Ends the current run early, so the statement can be used again.
    void reset();

    [[nodiscard]] bool isNull(int col) const;
    [[nodiscard]] qint64 int64(int col) const;
    [[nodiscard]] QString text(int col) const;
    [[nodiscard]] QByteArray textUtf8(int col) const;
    // The column's UTF-8 text without a copy, valid until the next step; null for NULL.
    [[nodiscard]] const char *rawText(int col, int &size) const;
    [[nodiscard]] int columnCount() const;

private:
    SqliteDb *_db;
    sqlite3_stmt *_stmt;
    bool _owned;
    // The UTF-8 of bound texts by parameter, kept until the statement lets go of them (no copy by SQLite).
    std::vector<QByteArray> _texts;
};

// One SQLite connection with a statement cache; used by one thread at a time.
class SqliteDb {
public:
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    SqliteDb() = default;
    SqliteDb(const SqliteDb &) = delete;
    SqliteDb &operator=(const SqliteDb &) = delete;
    ~SqliteDb();

    // Opens or creates the file; a new file is created owner-only. Waits up to the busy time-out when
    // another connection holds the database.
    void open(const QString &path);
    void close();
    void setBusyTimeout(int ms);
    // Back to the memory map set at open, after a job that turned it off.
    void restoreMemoryMap();
    [[nodiscard]] bool isOpen() const { return _db != nullptr; }

    void exec(const char *sql);
    SqlStatement prepare(const std::string &sql);
    // SQLite's quick structural check of the whole file, stopped after `budgetMs`: true when it found
    // nothing, false when it found damage (or a read failed as damaged), none when the time ran out first.
    [[nodiscard]] std::optional<bool> quickCheck(int budgetMs);
    [[nodiscard]] qint64 lastInsertRowId() const;
    // Rows changed by the connection since it opened.
    [[nodiscard]] qint64 totalChanges() const;
    // Where the file stands for this connection: two equal marks have no change by this connection and no
    // commit by another between them (a change rolled back still moves the mark).
    struct WriteMark {
        qint64 changes = 0;
        qint64 dataVersion = 0;
        friend bool operator==(const WriteMark &, const WriteMark &) = default;
    };
    [[nodiscard]] WriteMark writeMark();
    // Thread-safe: aborts the statement running on this connection.
    void interrupt();

    // Tables changed since the last call, collected by the update hook.
    std::set<std::string> takeTouchedTables();
    void clearTouchedTables()
    {
        _touched.clear();
        _lastTouched.clear();
    }

    [[noreturn]] void fail(const char *what) const;
    sqlite3 *handle() const { return _db; }

private:
    static void updateHook(void *self, int op, const char *dbName, const char *table, long long rowid);

    sqlite3 *_db = nullptr;
    std::mutex _interruptMutex;
    sqlite3 *_interruptTarget = nullptr;
    std::unordered_map<std::string, sqlite3_stmt *> _cache;
    std::set<std::string> _touched;
    std::string _lastTouched;
};

// One read transaction for a run of queries outside a write: one snapshot and one lock for all of them, not
// one per statement. Inside a transaction already it does nothing.
class ReadTransaction {
public:
    explicit ReadTransaction(SqliteDb &db);
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;
    ~ReadTransaction();

private:
    SqliteDb &_db;
    bool _began = false;
};

} // namespace ostrel
