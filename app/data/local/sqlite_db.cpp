#include "data/local/sqlite_db.h"

#include "data/local/sqlite_connection_state.h"

#include <QFile>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <atomic>

namespace ostrel {

namespace {

// A thread with a connection of its own that checkpoints the log whenever asked; passive checkpoints do not
// take the write lock, so the writer's commits go on meanwhile.
struct Checkpointer {
    std::string path;
    int pages = 0;
    // The log's size after the last commit; the copier's pass ends with the log starting over at the next one.
    std::atomic_int logPages{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool requested = false;
    bool stopping = false;
    std::thread thread;

    ~Checkpointer() { stop(); }

    void request()
    {
        {
            std::lock_guard lock(mutex);
            if (requested)
                return;
            requested = true;
        }
        wake.notify_one();
    }
    void stop()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        if (thread.joinable())
            thread.join();
    }
    void run()
    {
        sqlite3 *db = nullptr;
        bool walReady = false;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return requested || stopping; });
            if (stopping)
                break;
            requested = false;
            lock.unlock();
            if (!db
                && sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
                    != SQLITE_OK) {
                sqlite3_close_v2(db);
                db = nullptr;
            } else if (db && !walReady) {
                // A new connection learns that the file is in log mode when it first reads it.
                sqlite3_busy_timeout(db, 1000);
                walReady = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
            }
            int frames = -1, copied = -1;
            if (db && walReady
                && sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) == SQLITE_OK
                && frames >= 0 && copied == frames)
                // Copied back whole: the next commit starts the log over.
                logPages.store(0, std::memory_order_relaxed);
            lock.lock();
        }
        lock.unlock();
        if (db)
            sqlite3_close_v2(db);
    }
};

// A log this many times its threshold is copied back by the writer itself.
constexpr int kHardLogFactor = 2;

struct ConnectionState {
    KnownRows known;
    std::unique_ptr<Checkpointer> checkpointer;
};

// The state of each open connection that has any, dropped when it closes. Never destroyed: a connection
// still open at exit, or closed by a static destructor, still finds it.
struct States {
    std::mutex mutex;
    std::unordered_map<const SqliteDb *, std::unique_ptr<ConnectionState>> map;
};
States &states()
{
    static auto *s = new States;
    return *s;
}

// At exit the log copiers of connections still open are stopped and joined, so that no thread runs on
// into the static destructors; the connections themselves are left to the process's end.
struct StopCopiersAtExit {
    ~StopCopiersAtExit()
    {
        // The copier's thread never takes this lock.
        std::lock_guard lock(states().mutex);
        for (auto &[db, state] : states().map) {
            if (state->checkpointer)
                state->checkpointer->stop();
        }
    }
};
StopCopiersAtExit g_stopCopiersAtExit;

ConnectionState *stateOf(const SqliteDb *db)
{
    std::lock_guard lock(states().mutex);
    const auto it = states().map.find(db);
    return it == states().map.end() ? nullptr : it->second.get();
}

void rollbackHook(void *self)
{
    if (ConnectionState *state = stateOf(static_cast<const SqliteDb *>(self)))
        state->known.clear();
}

int walHook(void *self, sqlite3 *db, const char *, int pages)
{
    ConnectionState *state = stateOf(static_cast<const SqliteDb *>(self));
    if (!state || !state->checkpointer)
        return SQLITE_OK;
    const int threshold = state->checkpointer->pages;
    state->checkpointer->logPages.store(pages, std::memory_order_relaxed);
    if (pages >= kHardLogFactor * threshold) {
        // Commits that follow each other without a pause never let the copier finish a pass, and a log that
        // is not copied back completely never starts over: this commit copies it back itself and makes the
        // next one start the log from its beginning.
        (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    } else if (pages >= threshold) {
        state->checkpointer->request();
    }
    return SQLITE_OK;
}

ConnectionState &ensureState(SqliteDb &db)
{
    if (!db.isOpen())
        throw StoreError("[store] database is closed");
    std::lock_guard lock(states().mutex);
    auto &slot = states().map[&db];
    if (!slot) {
        slot = std::make_unique<ConnectionState>();
        sqlite3_rollback_hook(db.handle(), &rollbackHook, &db);
    }
    return *slot;
}

void dropState(const SqliteDb *db)
{
    std::unique_ptr<ConnectionState> state;
    {
        std::lock_guard lock(states().mutex);
        const auto it = states().map.find(db);
        if (it == states().map.end())
            return;
        state = std::move(it->second);
        states().map.erase(it);
    }
    if (state->checkpointer)
        state->checkpointer->stop();
}

} // namespace

StoreFault storeFaultOf(int resultCode, int systemErrno)
{
    switch (resultCode & 0xff) {
    case SQLITE_FULL:
        return StoreFault::diskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return StoreFault::damaged;
    case SQLITE_IOERR:
        return systemErrno == ENOSPC || systemErrno == EDQUOT ? StoreFault::diskFull : StoreFault::none;
    default:
        return StoreFault::none;
    }
}

StoreFault storeFaultOf(const std::exception_ptr &error)
{
    if (!error)
        return StoreFault::none;
    try {
        std::rethrow_exception(error);
    } catch (const StoreError &e) {
        return e.fault();
    } catch (...) {
        return StoreFault::none;
    }
}

KnownRows &knownRows(SqliteDb &db)
{
    return ensureState(db).known;
}

qint64 walPageSize(SqliteDb &db)
{
    SqlStatement st = db.prepare("PRAGMA page_size");
    const qint64 size = st.step() ? st.int64(0) : 0;
    return size > 0 ? size : 4096;
}

bool logOverThreshold(SqliteDb &db)
{
    const ConnectionState *state = stateOf(&db);
    return state && state->checkpointer
        && state->checkpointer->logPages.load(std::memory_order_relaxed) >= state->checkpointer->pages;
}

void checkpointInBackground(SqliteDb &db, int pages)
{
    ConnectionState &state = ensureState(db);
    if (state.checkpointer)
        return;
    const char *file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file)
        return;
    auto checkpointer = std::make_unique<Checkpointer>();
    checkpointer->path = file;
    checkpointer->pages = std::max(pages, 1);
    checkpointer->thread = std::thread([c = checkpointer.get()] { c->run(); });
    state.checkpointer = std::move(checkpointer);
    // Replaces the automatic checkpoint that would run inside a commit.
    sqlite3_wal_hook(db.handle(), &walHook, &db);
    // Once copied back, a log grown past the threshold (by one large commit, or a reader that held the copy
    // back) is cut to that size when it starts over, so its disk space is given back.
    const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(qint64(pages) * walPageSize(db));
    db.exec(limit.c_str());
}

void shareCheckpoints(SqliteDb &db, SqliteDb &owner)
{
    if (!db.isOpen())
        throw StoreError("[store] database is closed");
    // Also replaces the automatic checkpoint that would run inside this connection's commits.
    sqlite3_wal_hook(db.handle(), &walHook, &owner);
}

SqlStatement::SqlStatement(SqliteDb &db, sqlite3_stmt *stmt, bool owned) : _db(&db), _stmt(stmt), _owned(owned) {}

SqlStatement::SqlStatement(SqlStatement &&other) noexcept
    : _db(other._db), _stmt(other._stmt), _owned(other._owned), _texts(std::move(other._texts))
{
    other._stmt = nullptr;
}

SqlStatement::~SqlStatement()
{
    if (!_stmt)
        return;
    if (_owned) {
        sqlite3_finalize(_stmt);
    } else {
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
    }
}

SqlStatement &SqlStatement::bindNull(int index)
{
    if (sqlite3_bind_null(_stmt, index) != SQLITE_OK)
        _db->fail("bind");
    return *this;
}

SqlStatement &SqlStatement::bind(int index, qint64 value)
{
    if (sqlite3_bind_int64(_stmt, index, value) != SQLITE_OK)
        _db->fail("bind");
    return *this;
}

SqlStatement &SqlStatement::bind(int index, const QString &value)
{
    QByteArray utf8 = value.toUtf8();
    if (index < 1)
        return bind(index, utf8);
    if (_texts.size() < size_t(index))
        _texts.resize(size_t(std::max(index, sqlite3_bind_parameter_count(_stmt))));
    // Bound before the previous text of the parameter is let go: SQLite still points at it until then.
    if (sqlite3_bind_text64(_stmt, index, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_STATIC, SQLITE_UTF8)
        != SQLITE_OK)
        _db->fail("bind");
    _texts[size_t(index - 1)] = std::move(utf8);
    return *this;
}

SqlStatement &SqlStatement::bind(int index, const QByteArray &utf8Text)
{
    if (sqlite3_bind_text64(_stmt, index, utf8Text.constData(), sqlite3_uint64(utf8Text.size()), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
        _db->fail("bind");
    return *this;
}

SqlStatement &SqlStatement::bind(int index, const std::optional<QString> &value)
{
    return value ? bind(index, *value) : bindNull(index);
}

SqlStatement &SqlStatement::bind(int index, const std::optional<qint64> &value)
{
    return value ? bind(index, *value) : bindNull(index);
}

bool SqlStatement::step()
{
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    _db->fail("step");
}

int SqlStatement::run()
{
    while (step()) {
    }
    return sqlite3_changes(_db->handle());
}

void SqlStatement::reset()
{
    sqlite3_reset(_stmt);
}

bool SqlStatement::isNull(int col) const
{
    return sqlite3_column_type(_stmt, col) == SQLITE_NULL;
}

qint64 SqlStatement::int64(int col) const
{
    return sqlite3_column_int64(_stmt, col);
}

QByteArray SqlStatement::textUtf8(int col) const
{
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, col));
    const int size = sqlite3_column_bytes(_stmt, col);
    return data ? QByteArray(data, size) : QByteArray();
}

const char *SqlStatement::rawText(int col, int &size) const
{
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, col));
    size = sqlite3_column_bytes(_stmt, col);
    return data;
}

QString SqlStatement::text(int col) const
{
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, col));
    const int size = sqlite3_column_bytes(_stmt, col);
    return data ? QString::fromUtf8(data, size) : QString();
}

int SqlStatement::columnCount() const
{
    return sqlite3_column_count(_stmt);
}

SqliteDb::~SqliteDb()
{
    close();
}

void SqliteDb::open(const QString &path)
{
    close();
    // Owner-only from the first byte: SQLite gives its journal files the database file's mode.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw StoreError("[store] cannot create database file",
                         errno == ENOSPC || errno == EDQUOT ? StoreFault::diskFull : StoreFault::none);
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, kFlags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string msg = std::string("[store] cannot open database: ") + sqlite3_errstr(rc);
        const StoreFault fault = storeFaultOf(rc, db ? sqlite3_system_errno(db) : 0);
        sqlite3_close_v2(db);
        throw StoreError(msg, fault);
    }
    _db = db;
    {
        std::lock_guard lock(_interruptMutex);
        _interruptTarget = db;
    }
    sqlite3_update_hook(_db, &SqliteDb::updateHook, this);
    setBusyTimeout(kDefaultBusyTimeoutMs);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // Reads of large histories go through the page cache without a copy per page.
    restoreMemoryMap();
    exec("PRAGMA cache_size=-16384");
    exec("PRAGMA foreign_keys=OFF");
}

void SqliteDb::restoreMemoryMap()
{
    exec("PRAGMA mmap_size=268435456");
}

void SqliteDb::setBusyTimeout(int ms)
{
    if (_db)
        sqlite3_busy_timeout(_db, ms);
}

void SqliteDb::close()
{
    if (!_db)
        return;
    dropState(this);
    {
        std::lock_guard lock(_interruptMutex);
        _interruptTarget = nullptr;
    }
    for (auto &[sql, stmt] : _cache)
        sqlite3_finalize(stmt);
    _cache.clear();
    sqlite3_close_v2(_db);
    _db = nullptr;
}

void SqliteDb::exec(const char *sql)
{
    if (!_db)
        throw StoreError("[store] database is closed");
    char *err = nullptr;
    const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = std::string("[store] ") + (err ? err : "exec failed");
        sqlite3_free(err);
        throw StoreError(msg, storeFaultOf(sqlite3_extended_errcode(_db), sqlite3_system_errno(_db)));
    }
}

std::optional<bool> SqliteDb::quickCheck(int budgetMs)
{
    if (!_db)
        throw StoreError("[store] database is closed");
    struct Deadline {
        std::chrono::steady_clock::time_point at;
        bool expired = false;
    } deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs)};
    sqlite3_progress_handler(
        _db, 1000,
        [](void *p) -> int {
            auto *d = static_cast<Deadline *>(p);
            d->expired = d->expired || std::chrono::steady_clock::now() >= d->at;
            return d->expired ? 1 : 0;
        },
        &deadline);
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(_db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
    std::optional<bool> result;
    std::string answer;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            answer = text ? text : "";
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_progress_handler(_db, 0, nullptr, nullptr);
    if (rc == SQLITE_ROW)
        result = answer == "ok";
    else if (deadline.expired)
        result = std::nullopt;
    else if (storeFaultOf(rc, sqlite3_system_errno(_db)) == StoreFault::damaged)
        result = false;
    else
        fail("quick check");
    return result;
}

SqlStatement SqliteDb::prepare(const std::string &sql)
{
    if (!_db)
        throw StoreError("[store] database is closed");
    auto it = _cache.find(sql);
    if (it != _cache.end() && !sqlite3_stmt_busy(it->second))
        return SqlStatement(*this, it->second, false);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(_db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        fail("prepare");
    if (it == _cache.end()) {
        _cache.emplace(sql, stmt);
        return SqlStatement(*this, stmt, false);
    }
    // The cached statement is in use further up the stack.
    return SqlStatement(*this, stmt, true);
}

qint64 SqliteDb::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(_db);
}

qint64 SqliteDb::totalChanges() const
{
    return sqlite3_total_changes64(_db);
}

SqliteDb::WriteMark SqliteDb::writeMark()
{
    static const std::string sql = "PRAGMA data_version";
    SqlStatement st = prepare(sql);
    WriteMark mark;
    mark.changes = totalChanges();
    mark.dataVersion = st.step() ? st.int64(0) : -1;
    return mark;
}

void SqliteDb::interrupt()
{
    std::lock_guard lock(_interruptMutex);
    if (_interruptTarget)
        sqlite3_interrupt(_interruptTarget);
}

std::set<std::string> SqliteDb::takeTouchedTables()
{
    std::set<std::string> out;
    out.swap(_touched);
    _lastTouched.clear();
    return out;
}

ReadTransaction::ReadTransaction(SqliteDb &db) : _db(db)
{
    if (db.isOpen() && sqlite3_get_autocommit(db.handle())) {
        db.exec("BEGIN");
        _began = true;
    }
}

ReadTransaction::~ReadTransaction()
{
    if (!_began || !_db.isOpen())
        return;
    if (sqlite3_exec(_db.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        (void)sqlite3_exec(_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteDb::fail(const char *what) const
{
    const char *msg = _db ? sqlite3_errmsg(_db) : "database is closed";
    const StoreFault fault = _db ? storeFaultOf(sqlite3_extended_errcode(_db), sqlite3_system_errno(_db))
                                 : StoreFault::none;
    throw StoreError(std::string("[store] ") + what + ": " + msg, fault);
}

void SqliteDb::updateHook(void *self, int, const char *, const char *table, long long)
{
    // Runs for every row written: a run of rows of one table costs one comparison each.
    auto *db = static_cast<SqliteDb *>(self);
    if (!db->_lastTouched.empty() && db->_lastTouched == table)
        return;
    db->_lastTouched = table;
    db->_touched.insert(db->_lastTouched);
}

} // namespace ostrel
