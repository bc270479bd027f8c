#include "sm_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace ostrel::xmpp {

namespace {

// Prepared statement with bound parameters, finalised at scope end. Any failed call makes run()/next() fail.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql)
    {
        _prepared = db && sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) == SQLITE_OK;
        _ok = _prepared;
    }
    // One of the store's kept statements: reset for the next use instead of finalised.
    explicit Statement(sqlite3_stmt *kept) : _stmt(kept), _prepared(kept != nullptr), _ok(_prepared), _kept(true) {}
    ~Statement()
    {
        if (!_kept) {
            sqlite3_finalize(_stmt);
        } else if (_stmt) {
            sqlite3_reset(_stmt);
            sqlite3_clear_bindings(_stmt);
        }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        _ok = _ok && sqlite3_bind_text(_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement &bind(int index, qint64 value)
    {
        _ok = _ok && sqlite3_bind_int64(_stmt, index, value) == SQLITE_OK;
        return *this;
    }
    // Steps to the next row; false at the end or on an error (see failed()).
    bool next()
    {
        if (!_ok)
            return false;
        const int rc = sqlite3_step(_stmt);
        _ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
        return rc == SQLITE_ROW;
    }
    bool run() { return _ok && sqlite3_step(_stmt) == SQLITE_DONE; }
    [[nodiscard]] bool failed() const { return !_ok; }
    // Ready to be bound and run again.
    Statement &reset()
    {
        if (_prepared)
            sqlite3_reset(_stmt);
        _ok = _prepared;
        return *this;
    }
    QString text(int col) const
    {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, col));
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(_stmt, col)) : QString();
    }
    qint64 integer(int col) const { return sqlite3_column_int64(_stmt, col); }

private:
    sqlite3_stmt *_stmt = nullptr;
    bool _prepared = false;
    bool _ok = false;
    bool _kept = false;
};

constexpr auto kInsertQueued = "INSERT OR REPLACE INTO sm_queue (account, seq, kind, xml) VALUES (?1, ?2, ?3, ?4)";
constexpr auto kUpdateSent = "UPDATE sm_session SET sent = ?2 WHERE account = ?1";
constexpr auto kUpdateInbound = "UPDATE sm_session SET inbound = ?2 WHERE account = ?1";
constexpr auto kDeleteAcked = "DELETE FROM sm_queue WHERE account = ?1 AND seq <= ?2";
constexpr auto kUpdateAcked = "UPDATE sm_session SET acked = ?2 WHERE account = ?1";
constexpr auto kBegin = "BEGIN IMMEDIATE";
constexpr auto kCommit = "COMMIT";

// Creates the missing folders of `path` owner-only; existing ones are left as they are.
bool makeOwnerOnlyPath(const QString &path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    QString partial;
    const QStringList parts = clean.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty())
            continue;
        partial += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(partial).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return QFileInfo(clean).isDir();
}

// The database file exists owner-only before SQLite opens it; SQLite gives its journal files the same mode.
// A file left with a wider mode by an earlier version is narrowed, with the journal files beside it.
bool prepareOwnerOnlyFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && (st.st_mode & 077) != 0) {
        ok = ::fchmod(fd, 0600) == 0;
        for (const char *suffix : {"-wal", "-shm", "-journal"})
            ::chmod((name + suffix).constData(), 0600);
    }
    ::close(fd);
    return ok;
}

} // namespace

SmStore::SmStore(const QString &dataRoot, LogSink log) : _log(std::move(log))
{
    QString path = QStringLiteral(":memory:");
    if (!dataRoot.isEmpty()) {
        path = QDir(dataRoot).filePath(QString::fromLatin1(kFileName));
        if (!makeOwnerOnlyPath(dataRoot) || !prepareOwnerOnlyFile(path)) {
            logFailure("create", strerror(errno));
            openInMemory();
            return;
        }
    }
    const OpenResult opened = openAt(path);
    if (opened == OpenResult::ok || dataRoot.isEmpty())
        return;
    if (opened != OpenResult::damaged) {
        // A full disk or an I/O error says nothing about the file: it stays as it is for the next start.
        openInMemory();
        return;
    }
    // Not a database we can use: keep it aside for inspection and start an empty one.
    const QString aside = path + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (QFile::rename(path, aside)) {
        for (const char *suffix : {"-wal", "-shm"}) {
            const QString journal = path + QLatin1String(suffix);
            if (QFile::exists(journal) && !QFile::rename(journal, aside + QLatin1String(suffix)))
                QFile::remove(journal);
        }
        _movedAside = aside;
        if (prepareOwnerOnlyFile(path) && openAt(path) == OpenResult::ok)
            return;
    }
    openInMemory();
}

void SmStore::openInMemory()
{
    if (_db)
        return;
    _inMemory = true;
    if (openAt(QStringLiteral(":memory:")) != OpenResult::ok)
        logFailure("open", "no memory database");
}

SmStore::OpenResult SmStore::openAt(const QString &path)
{
    _damagedContent = false;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        logFailure("open", sqlite3_errstr(rc));
        const OpenResult result = resultOf(rc);
        closeDb();
        _db = nullptr;
        return result;
    }
    sqlite3_busy_timeout(_db, 2000);
    // secure_delete overwrites the content of deleted rows; acknowledged stanzas must not stay readable.
    // A resumption cache: after a power loss the session starts afresh and the outbox resends, so no write
    // here waits for the disk (the log is checkpointed at a quiet moment, see checkpoint()); set first, so
    // that making a new file does not wait for it either.
    const bool ok = exec("PRAGMA synchronous=OFF", "open")
        && exec("PRAGMA secure_delete=ON", "open")
        && quickCheck()
        && exec("PRAGMA journal_mode=WAL", "open")
        && exec("CREATE TABLE IF NOT EXISTS sm_session ("
                " account TEXT PRIMARY KEY, stream_id TEXT NOT NULL, full_jid TEXT NOT NULL,"
                " inbound INTEGER NOT NULL, sent INTEGER NOT NULL, acked INTEGER NOT NULL)",
                "open")
        && exec("CREATE TABLE IF NOT EXISTS sm_queue ("
                " account TEXT NOT NULL, seq INTEGER NOT NULL, kind TEXT NOT NULL, xml TEXT NOT NULL,"
                " PRIMARY KEY (account, seq))",
                "open")
        && textsIntact();
    if (!ok) {
        const OpenResult result = _damagedContent ? OpenResult::damaged : resultOf(sqlite3_extended_errcode(_db));
        // A damaged file stays as it was found: closing must not copy the log into it.
        sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        closeDb();
        _db = nullptr;
        return result;
    }
    return OpenResult::ok;
}

bool SmStore::textsIntact()
{
    // Texts are written as UTF-8 from this program; bytes that do not decode were changed on disk, which the
    // structural check does not see.
    const auto intact = [](const unsigned char *p, int n) {
        const QByteArray bytes(reinterpret_cast<const char *>(p), n);
        return QString::fromUtf8(bytes).toUtf8() == bytes;
    };
    for (const char *sql : {"SELECT stream_id, full_jid FROM sm_session", "SELECT kind, xml FROM sm_queue"}) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(_db, sql, -1, &st, nullptr) != SQLITE_OK)
            return check(false, "check");
        int rc;
        bool ok = true;
        while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            for (int col = 0; col < 2 && ok; ++col)
                ok = intact(sqlite3_column_text(st, col), sqlite3_column_bytes(st, col));
        }
        sqlite3_finalize(st);
        if (!ok) {
            logFailure("check", "stored text is not valid UTF-8");
            _damagedContent = true;
            return false;
        }
        if (rc != SQLITE_DONE)
            return check(false, "check");
    }
    return true;
}

SmStore::OpenResult SmStore::resultOf(int code) const
{
    switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return OpenResult::damaged;
    default:
        return OpenResult::failed;
    }
}

bool SmStore::quickCheck()
{
    // The file is small: a whole check costs little. A damaged page reads as SQLITE_CORRUPT.
    Statement s(_db, "PRAGMA quick_check(1)");
    const bool row = s.next();
    if (!check(!s.failed(), "check"))
        return false;
    if (row && s.text(0) == u"ok")
        return true;
    logFailure("check", row ? s.text(0).toUtf8().constData() : "no answer");
    _damagedContent = true;
    return false;
}

SmStore::~SmStore()
{
    flush();
    closeDb();
}

void SmStore::closeDb()
{
    for (const auto &[sql, stmt] : _kept)
        sqlite3_finalize(stmt);
    _kept.clear();
    sqlite3_close(_db);
}

sqlite3_stmt *SmStore::kept(const char *sql)
{
    for (const auto &[text, stmt] : _kept) {
        if (text == sql)
            return stmt;
    }
    sqlite3_stmt *stmt = nullptr;
    if (!_db || sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    _kept.emplace_back(sql, stmt);
    return stmt;
}

bool SmStore::execKept(const char *sql, const char *what)
{
    Statement st(kept(sql));
    return _db && check(st.run(), what);
}

void SmStore::logFailure(const char *what, const char *why) const
{
    if (_log)
        _log(LogLevel::Error, QStringLiteral("[xmpp] stream-management database: %1 failed: %2")
                                  .arg(QLatin1String(what), QString::fromUtf8(why)));
}

bool SmStore::check(bool ok, const char *what) const
{
    if (!ok && _db)
        logFailure(what, sqlite3_errmsg(_db));
    return ok;
}

bool SmStore::exec(const char *sql, const char *what)
{
    return _db && check(sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, what);
}

template<typename Body>
bool SmStore::transaction(const char *what, Body body)
{
    if (!execKept(kBegin, what))
        return false;
    if (body() && execKept(kCommit, what))
        return true;
    // Memory and disk disagree from here on; the file keeps its last consistent state.
    sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

bool SmStore::checkpoint()
{
    if (!_db || !_deletedSinceCheckpoint)
        return true;
    // Deleted rows are overwritten in the database file; the write-ahead log still holds their old pages
    // until it is checkpointed and emptied.
    const bool ok = check(
        sqlite3_wal_checkpoint_v2(_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK,
        "checkpoint");
    if (ok)
        _deletedSinceCheckpoint = false;
    return ok;
}

void SmStore::dropDeletedContent()
{
    _deletedSinceCheckpoint = true;
    checkpoint();
}

void SmStore::setDeferring(bool on)
{
    _deferring = on;
    if (!on)
        flush();
}

bool SmStore::writeQueued(const QString &account, const SmQueuedStanza &stanza)
{
    Statement ins(kept(kInsertQueued));
    Statement up(kept(kUpdateSent));
    return check(ins.bind(1, account).bind(2, qint64(stanza.seq)).bind(3, stanza.kind).bind(4, stanza.xml).run(),
                 "queue")
        && check(up.bind(1, account).bind(2, qint64(stanza.seq)).run(), "queue");
}

bool SmStore::writeUnflushed()
{
    // Taken first: a failed transaction drops them, as it would a failed enqueue().
    const std::vector<Unflushed> items = std::exchange(_unflushed, {});
    if (items.empty())
        return true;
    // One statement of each kind for the whole batch; an account's sent count is its last stanza's, written
    // once (the batch is one transaction, so no one sees the counts in between).
    Statement ins(kept(kInsertQueued));
    std::vector<std::pair<QString, quint64>> lastSent;
    for (const Unflushed &item : items) {
        const SmQueuedStanza &stanza = item.stanza;
        ins.reset().bind(1, item.account).bind(2, qint64(stanza.seq)).bind(3, stanza.kind).bind(4, stanza.xml);
        if (!check(ins.run(), "queue"))
            return false;
        auto last = std::find_if(lastSent.begin(), lastSent.end(),
                                 [&](const auto &entry) { return entry.first == item.account; });
        if (last == lastSent.end())
            lastSent.emplace_back(item.account, stanza.seq);
        else
            last->second = stanza.seq;
    }
    Statement up(kept(kUpdateSent));
    for (const auto &[account, seq] : lastSent) {
        if (!check(up.reset().bind(1, account).bind(2, qint64(seq)).run(), "queue"))
            return false;
    }
    return true;
}

bool SmStore::flush()
{
    if (_unflushed.empty())
        return true;
    return transaction("queue", [&] { return writeUnflushed(); });
}

SmPersistedState SmStore::load(const QString &account)
{
    SmPersistedState state;
    if (!_db)
        return state;
    flush();
    Statement s(_db, "SELECT stream_id, full_jid, inbound, sent, acked FROM sm_session WHERE account = ?1");
    s.bind(1, account);
    if (s.next()) {
        state.streamId = s.text(0);
        state.fullJid = s.text(1);
        state.inbound = quint32(s.integer(2));
        state.sent = quint64(s.integer(3));
        state.acked = quint64(s.integer(4));
    }
    check(!s.failed(), "load");
    Statement q(_db, "SELECT seq, kind, xml FROM sm_queue WHERE account = ?1 ORDER BY seq");
    q.bind(1, account);
    std::vector<qint64> seqs;
    while (q.next()) {
        seqs.push_back(q.integer(0));
        state.queue.push_back({quint64(std::max<qint64>(q.integer(0), 0)), q.text(1), q.text(2)});
    }
    check(!q.failed(), "load");
    return consistent(std::move(state), seqs, account);
}

SmPersistedState SmStore::consistent(SmPersistedState state, const std::vector<qint64> &seqs,
                                     const QString &account) const
{
    // What the writes keep true: acked <= sent, and the queue holds exactly acked+1 .. sent.
    QString fault;
    if (state.acked > state.sent)
        fault = QStringLiteral("acknowledged %1 above sent %2").arg(state.acked).arg(state.sent);
    quint64 expected = state.acked + 1;
    for (size_t i = 0; fault.isEmpty() && i < seqs.size(); ++i) {
        const SmQueuedStanza &item = state.queue[i];
        if (seqs[i] <= 0 || quint64(seqs[i]) != expected)
            fault = QStringLiteral("queued number %1 where %2 was due").arg(seqs[i]).arg(expected);
        else if (item.kind != u"message" && item.kind != u"presence" && item.kind != u"iq")
            fault = QStringLiteral("queued stanza %1 of unknown kind").arg(seqs[i]);
        ++expected;
    }
    if (fault.isEmpty() && !state.queue.empty() && state.queue.back().seq != state.sent)
        fault = QStringLiteral("sent %1 but the queue ends at %2").arg(state.sent).arg(state.queue.back().seq);
    if (fault.isEmpty())
        return state;
    // Not resumable: the next session starts fresh. What the file says was acknowledged is not sent again;
    // everything above it goes out again in the new session.
    SmPersistedState fresh;
    fresh.fullJid = state.fullJid;
    size_t dropped = 0;
    for (SmQueuedStanza &item : state.queue) {
        if (item.seq > state.acked && item.seq > 0)
            fresh.queue.push_back(std::move(item));
        else
            ++dropped;
    }
    for (size_t i = 0; i < fresh.queue.size(); ++i)
        fresh.queue[i].seq = i + 1;
    fresh.sent = fresh.queue.size();
    if (_log)
        _log(LogLevel::Warning,
             QStringLiteral("[xmpp] stream-management state of %1 does not add up (%2): starting a fresh session; "
                            "%3 queued stanzas kept for sending, %4 dropped as acknowledged")
                 .arg(account, fault)
                 .arg(fresh.queue.size())
                 .arg(dropped));
    return fresh;
}

bool SmStore::startSession(const QString &account, const QString &streamId, const QString &fullJid,
                           const std::vector<SmQueuedStanza> &queue)
{
    const bool ok = transaction("start session", [&] {
        if (!writeUnflushed())
            return false;
        Statement del(_db, "DELETE FROM sm_queue WHERE account = ?1");
        Statement up(_db, "INSERT OR REPLACE INTO sm_session (account, stream_id, full_jid, inbound, sent, acked)"
                          " VALUES (?1, ?2, ?3, 0, ?4, 0)");
        if (!check(del.bind(1, account).run(), "start session")
            || !check(up.bind(1, account).bind(2, streamId).bind(3, fullJid).bind(4, qint64(queue.size())).run(),
                      "start session"))
            return false;
        for (const auto &item : queue) {
            Statement ins(_db, "INSERT INTO sm_queue (account, seq, kind, xml) VALUES (?1, ?2, ?3, ?4)");
            if (!check(ins.bind(1, account).bind(2, qint64(item.seq)).bind(3, item.kind).bind(4, item.xml).run(),
                       "start session"))
                return false;
        }
        return true;
    });
    if (ok)
        dropDeletedContent();
    return ok;
}

bool SmStore::setInbound(const QString &account, quint32 inbound)
{
    if (!_db)
        return false;
    flush();
    Statement s(kept(kUpdateInbound));
    return check(s.bind(1, account).bind(2, qint64(inbound)).run(), "count inbound");
}

bool SmStore::enqueue(const QString &account, const SmQueuedStanza &stanza)
{
    if (_deferring && _db) {
        _unflushed.push_back({account, stanza});
        return false;
    }
    return transaction("queue", [&] { return writeQueued(account, stanza); });
}

bool SmStore::ackThrough(const QString &account, quint64 acked)
{
    // Kept stanzas acknowledged before they were written never reach the file.
    std::erase_if(_unflushed, [&](const Unflushed &item) { return item.account == account && item.stanza.seq <= acked; });
    const bool ok = transaction("acknowledge", [&] {
        if (!writeUnflushed())
            return false;
        Statement del(kept(kDeleteAcked));
        Statement up(kept(kUpdateAcked));
        return check(del.bind(1, account).bind(2, qint64(acked)).run(), "acknowledge")
            && check(up.bind(1, account).bind(2, qint64(acked)).run(), "acknowledge");
    });
    if (ok)
        _deletedSinceCheckpoint = true;
    return ok;
}

bool SmStore::markNotResumable(const QString &account)
{
    if (!_db)
        return false;
    flush();
    Statement s(_db, "UPDATE sm_session SET stream_id = '' WHERE account = ?1");
    return check(s.bind(1, account).run(), "end session");
}

bool SmStore::clear(const QString &account)
{
    const bool ok = transaction("clear", [&] {
        if (!writeUnflushed())
            return false;
        Statement a(_db, "DELETE FROM sm_queue WHERE account = ?1");
        Statement b(_db, "DELETE FROM sm_session WHERE account = ?1");
        return check(a.bind(1, account).run(), "clear") && check(b.bind(1, account).run(), "clear");
    });
    if (ok)
        dropDeletedContent();
    return ok;
}

} // namespace ostrel::xmpp
