#include "data/local/sqlite_db.h"

#include <QFile>

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ostrel {

SqlStatement::SqlStatement(SqliteDb &db, sqlite3_stmt *stmt, bool owned) : _db(&db), _stmt(stmt), _owned(owned) {}

SqlStatement::SqlStatement(SqlStatement &&other) noexcept
    : _db(other._db), _stmt(other._stmt), _owned(other._owned)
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
    return bind(index, value.toUtf8());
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
        throw StoreError("[store] cannot create database file");
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, kFlags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string msg = std::string("[store] cannot open database: ") + sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw StoreError(msg);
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
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = std::string("[store] ") + (err ? err : "exec failed");
        sqlite3_free(err);
        throw StoreError(msg);
    }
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
    return out;
}

void SqliteDb::fail(const char *what) const
{
    const char *msg = _db ? sqlite3_errmsg(_db) : "database is closed";
    throw StoreError(std::string("[store] ") + what + ": " + msg);
}

void SqliteDb::updateHook(void *self, int, const char *, const char *table, long long)
{
    static_cast<SqliteDb *>(self)->_touched.insert(table);
}

} // namespace ostrel
