#include "sm_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace ostrel::xmpp {

namespace {

// Prepared statement with bound parameters, finalised at scope end.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql)
    {
        if (db)
            sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    explicit operator bool() const { return _stmt != nullptr; }
    Statement &bind(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bind(int index, qint64 value)
    {
        sqlite3_bind_int64(_stmt, index, value);
        return *this;
    }
    bool step() { return _stmt && sqlite3_step(_stmt) == SQLITE_ROW; }
    bool run() { return _stmt && sqlite3_step(_stmt) == SQLITE_DONE; }
    QString text(int col) const
    {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, col));
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(_stmt, col)) : QString();
    }
    qint64 integer(int col) const { return sqlite3_column_int64(_stmt, col); }

private:
    sqlite3_stmt *_stmt = nullptr;
};

} // namespace

SmStore::SmStore(const QString &dataRoot)
{
    QString path = QStringLiteral(":memory:");
    if (!dataRoot.isEmpty()) {
        QDir().mkpath(dataRoot);
        path = QDir(dataRoot).filePath(QString::fromLatin1(kFileName));
    }
    if (openAt(path) || dataRoot.isEmpty() || !QFileInfo::exists(path))
        return;
    // Not a database we can use: keep it aside for inspection and start an empty one.
    const QString aside = path + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (QFile::rename(path, aside)) {
        QFile::remove(path + QStringLiteral("-wal"));
        QFile::remove(path + QStringLiteral("-shm"));
        _movedAside = aside;
        openAt(path);
    }
}

bool SmStore::openAt(const QString &path)
{
    if (sqlite3_open_v2(path.toUtf8().constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr)
        != SQLITE_OK) {
        sqlite3_close(_db);
        _db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(_db, 2000);
    const bool ok = exec("PRAGMA journal_mode=WAL")
        && exec("PRAGMA synchronous=NORMAL")
        && exec("CREATE TABLE IF NOT EXISTS sm_session ("
                " account TEXT PRIMARY KEY, stream_id TEXT NOT NULL, full_jid TEXT NOT NULL,"
                " inbound INTEGER NOT NULL, sent INTEGER NOT NULL, acked INTEGER NOT NULL)")
        && exec("CREATE TABLE IF NOT EXISTS sm_queue ("
                " account TEXT NOT NULL, seq INTEGER NOT NULL, kind TEXT NOT NULL, xml TEXT NOT NULL,"
                " PRIMARY KEY (account, seq))");
    if (!ok) {
        sqlite3_close(_db);
        _db = nullptr;
    }
    return ok;
}

SmStore::~SmStore()
{
    sqlite3_close(_db);
}

bool SmStore::exec(const char *sql)
{
    return _db && sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

SmPersistedState SmStore::load(const QString &account)
{
    SmPersistedState state;
    Statement s(_db, "SELECT stream_id, full_jid, inbound, sent, acked FROM sm_session WHERE account = ?1");
    s.bind(1, account);
    if (s.step()) {
        state.streamId = s.text(0);
        state.fullJid = s.text(1);
        state.inbound = quint32(s.integer(2));
        state.sent = quint64(s.integer(3));
        state.acked = quint64(s.integer(4));
    }
    Statement q(_db, "SELECT seq, kind, xml FROM sm_queue WHERE account = ?1 ORDER BY seq");
    q.bind(1, account);
    while (q.step())
        state.queue.push_back({quint64(q.integer(0)), q.text(1), q.text(2)});
    return state;
}

void SmStore::startSession(const QString &account, const QString &streamId, const QString &fullJid,
                           const std::vector<SmQueuedStanza> &queue)
{
    exec("BEGIN IMMEDIATE");
    Statement del(_db, "DELETE FROM sm_queue WHERE account = ?1");
    del.bind(1, account).run();
    Statement up(_db, "INSERT OR REPLACE INTO sm_session (account, stream_id, full_jid, inbound, sent, acked)"
                      " VALUES (?1, ?2, ?3, 0, ?4, 0)");
    up.bind(1, account).bind(2, streamId).bind(3, fullJid).bind(4, qint64(queue.size())).run();
    for (const auto &item : queue) {
        Statement ins(_db, "INSERT INTO sm_queue (account, seq, kind, xml) VALUES (?1, ?2, ?3, ?4)");
        ins.bind(1, account).bind(2, qint64(item.seq)).bind(3, item.kind).bind(4, item.xml).run();
    }
    exec("COMMIT");
}

void SmStore::setInbound(const QString &account, quint32 inbound)
{
    Statement s(_db, "UPDATE sm_session SET inbound = ?2 WHERE account = ?1");
    s.bind(1, account).bind(2, qint64(inbound)).run();
}

void SmStore::enqueue(const QString &account, const SmQueuedStanza &stanza)
{
    exec("BEGIN IMMEDIATE");
    Statement ins(_db, "INSERT OR REPLACE INTO sm_queue (account, seq, kind, xml) VALUES (?1, ?2, ?3, ?4)");
    ins.bind(1, account).bind(2, qint64(stanza.seq)).bind(3, stanza.kind).bind(4, stanza.xml).run();
    Statement up(_db, "UPDATE sm_session SET sent = ?2 WHERE account = ?1");
    up.bind(1, account).bind(2, qint64(stanza.seq)).run();
    exec("COMMIT");
}

void SmStore::ackThrough(const QString &account, quint64 acked)
{
    exec("BEGIN IMMEDIATE");
    Statement del(_db, "DELETE FROM sm_queue WHERE account = ?1 AND seq <= ?2");
    del.bind(1, account).bind(2, qint64(acked)).run();
    Statement up(_db, "UPDATE sm_session SET acked = ?2 WHERE account = ?1");
    up.bind(1, account).bind(2, qint64(acked)).run();
    exec("COMMIT");
}

void SmStore::markNotResumable(const QString &account)
{
    Statement s(_db, "UPDATE sm_session SET stream_id = '' WHERE account = ?1");
    s.bind(1, account).run();
}

void SmStore::clear(const QString &account)
{
    exec("BEGIN IMMEDIATE");
    Statement a(_db, "DELETE FROM sm_queue WHERE account = ?1");
    a.bind(1, account).run();
    Statement b(_db, "DELETE FROM sm_session WHERE account = ?1");
    b.bind(1, account).run();
    exec("COMMIT");
}

} // namespace ostrel::xmpp
