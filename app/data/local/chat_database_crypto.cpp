/*
 * Keeps the encryption rows of the chat store: Olm sessions, peer devices, account identities and
 * device identities. The database methods reduce a JID to its bare form, put their SQL in a lambda
 * and hand it to `_read` or `_writeTxn`. A session write can also go through `OlmSessionWrite`,
 * which takes rows in parts and then a last batch, and writes them on the store's thread or on the
 * caller's. Both sides meet in one mutex-guarded outcome: `_settle` fills it, the awaiter waits
 * for it, and `finish` must follow to raise the error or announce the changed tables. Active
 * devices and account identities are also held in memory, with write counters that keep stale
 * reads out.
 */
#include "data/local/chat_database.h"

#include "data/local/olm_session_write.h"
#include "data/local/store_schema.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace ostrel {

namespace {

// A row whose `active` is NULL counts as inactive. The order by device id, then row id, makes the
// result the same from one read to the next.
QList<PeerDevice> devicesOf(SqliteDb &db, const QString &bare, bool activeOnly)
{
    const auto rows = queryRecords(db, peerDeviceSchema(),
                                   activeOnly ? "WHERE bareJid = ? AND IFNULL(active, 0) <> 0 ORDER BY deviceId, id"
                                              : "WHERE bareJid = ? ORDER BY deviceId, id",
                                   [&](SqlStatement &st) { st.bindAll(bare); });
    return QList<PeerDevice>(rows.begin(), rows.end());
}

constexpr auto kSessionWriteDropped = "[store] session write dropped: the store is closing";

// How long a thread waits without sleeping for a session write running in place, or for the next rows.
constexpr std::chrono::microseconds kShortWait{500};
// How long the store's thread started ahead of a fan-out waits for its first part.
constexpr std::chrono::microseconds kFirstPartWait{1000};

// Each row replaces the stored row of its session id in place, keeping that row's id; a new session gets a new
// row. Inside a write transaction.
void putOlmSessions(SqliteDb &db, QList<OlmSession> &sessions)
{
    // An update in place leaves the unique session id's index alone, where a replace would delete and insert.
    static const std::string updateSql = "UPDATE OlmSession SET bareJid = ?, deviceId = ?, lastDecryptedAt = ?, "
                                         "lastUsed = ?, sessionPickleEnc = ? WHERE sessionId = ?";
    // Most rows are a stored session advanced: its device columns, and their index, stay as they are.
    static const std::string advanceSql = "UPDATE OlmSession SET lastDecryptedAt = ?, lastUsed = ?, "
                                          "sessionPickleEnc = ? WHERE sessionId = ? AND bareJid = ? AND deviceId = ?";
    // Up to three statements per row, each tried only if the one before changed nothing. A stored
    // session with the same device stops at the first; one stored under another device is matched
    // by session id alone in the second; an unknown session falls through to the insert.
    for (OlmSession &session : sessions) {
        int updated = 0;
        {
            SqlStatement advance = db.prepare(advanceSql);
            // In SQL a comparison with NULL is never true, so a stored row lacking its JID or
            // device id is not matched here and is left to the wider update.
            advance.bindAll(session.lastDecryptedAt, session.lastUsed, session.sessionPickleEnc, session.sessionId,
                            session.bareJid, session.deviceId);
            updated = advance.run();
        }
        if (updated == 0) {
            SqlStatement update = db.prepare(updateSql);
            update.bindAll(session.bareJid, session.deviceId, session.lastDecryptedAt, session.lastUsed,
                           session.sessionPickleEnc, session.sessionId);
            updated = update.run();
        }
        if (updated == 0)
            putRecord(db, olmSessionSchema(), session);
    }
}

// Writes the rows in one transaction on `db`; the error it ends with, if any. No rows: only the store is checked.
std::exception_ptr writeOlmSessions(SqliteDb *db, const std::atomic_bool &abandon, QList<OlmSession> &rows,
                                    std::set<std::string> &touched)
{
    // The error is returned, not thrown, because this also runs inside pool jobs, where nothing
    // could catch it. It travels in the outcome until `finish` rethrows it to the caller.
    try {
        // A null `db` is how `_post` reports a store whose pool is already gone, so that case ends
        // in the same error as a closed connection.
        if (!db || !db->isOpen())
            throw StoreError("[store] database is closed");
        // `touched` is assigned only when the transaction returns, so a failed write names no
        // tables.
        if (!rows.isEmpty())
            touched = detail::runWriteTransaction(*db, abandon, [&] { putOlmSessions(*db, rows); });
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

} // namespace

QCoro::Task<> ChatDatabase::saveOlmSession(OlmSession session)
{
    session.bareJid = bareJid(session.bareJid);
    auto body = [session](SqliteDb &db) mutable {
        // Reusing the id of the stored row makes the put land on that row. With no stored row, the
        // id passed in by the caller is left as it is.
        const auto stored = queryFirst(db, olmSessionSchema(), "WHERE sessionId = ? ORDER BY id LIMIT 1",
                                       [&](SqlStatement &st) { st.bindAll(session.sessionId); });
        if (stored)
            session.id = stored->id;
        putRecord(db, olmSessionSchema(), session);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::saveOlmSessions(QList<OlmSession> sessions)
{
    if (sessions.isEmpty())
        co_return;
    for (OlmSession &session : sessions)
        session.bareJid = bareJid(session.bareJid);
    auto body = [sessions](SqliteDb &db) mutable { putOlmSessions(db, sessions); };
    // A send waits on these rows before its stanza leaves: a write dropped by closing must not read as done.
    auto write = _writeTxn(std::move(body));
    // An empty result means the transaction never ran to its commit, which is turned into an error
    // here.
    const auto written = co_await std::move(write);
    if (!written)
        throw StoreError(kSessionWriteDropped);
}

std::shared_ptr<OlmSessionWrite> ChatDatabase::beginOlmSessionWrite()
{
    if (_state->closed)
        throw StoreError(kSessionWriteDropped);
    // Balanced by the decrement in `finish`, so each write begun has to be finished for the count
    // to return to its old value.
    ++_state->writesInFlight;
    return std::shared_ptr<OlmSessionWrite>(new OlmSessionWrite(*this));
}

OlmSessionWrite::OlmSessionWrite(ChatDatabase &db) : _db(&db), _state(db._state), _gate(db._gate) {}

// `done` runs after the rows were written or failed, so posting this way rules out handing them to
// a running parts job, which carries no such callback.
void OlmSessionWrite::post(QList<OlmSession> rows, std::function<void()> done)
{
    _post(std::move(rows), {}, std::move(done));
}

// `taken` says only that the rows were accepted. It may run before they are committed, and it runs
// even if the write then fails.
void OlmSessionWrite::postEarly(QList<OlmSession> rows, std::function<void()> taken)
{
    _post(std::move(rows), std::move(taken), {});
}

void OlmSessionWrite::postPart(QList<OlmSession> rows, std::function<void()> taken)
{
    // An empty part starts no job and leaves `_parts` unset, so a write made only of empty parts
    // can still settle at once in `_post`.
    if (rows.isEmpty()) {
        if (taken)
            taken();
        return;
    }
    for (OlmSession &row : rows)
        row.bareJid = bareJid(row.bareJid);
    // From here on even an empty last batch must go through the full path, because the outcome may
    // settle only after the parts.
    _parts = true;
    {
        std::lock_guard guard(_outcome->mutex);
        _outcome->partRows.append(std::move(rows));
        if (taken)
            _outcome->partTaken.push_back(std::move(taken));
        _outcome->handed.store(true, std::memory_order_release);
        // The flag is tested under the same mutex that guards the rows: a running job will see
        // them before it gives up, and otherwise this call claims the flag and starts one. There
        // is at most one parts job per write.
        if (_outcome->writing)
            return;
        _outcome->writing = true;
    }
    _writeParts(false);
}

// Starts the parts job before any rows exist, so that the thread is already awake when the first
// part arrives. Does nothing if a job is running or the write has settled.
void OlmSessionWrite::expectParts()
{
    {
        std::lock_guard guard(_outcome->mutex);
        if (_outcome->writing || _outcome->done)
            return;
        _outcome->writing = true;
    }
    _writeParts(true);
}

// The caller must have set `writing` first. `ahead` only lengthens the wait for the first part,
// from 500 to 1000 microseconds.
void OlmSessionWrite::_writeParts(bool ahead)
{
    const std::shared_ptr<Outcome> outcome = _outcome;
    const std::shared_ptr<StoreGate> gate = _gate;
    // Held until the function returns, so the pool tested below is the one the job is started on.
    std::unique_lock alive(gate->lifetime);
    if (!gate->pool) {
        std::vector<std::function<void()>> taken;
        {
            std::lock_guard guard(outcome->mutex);
            outcome->writing = false;
            // The loss is recorded for `finish` only if rows were really waiting, and an earlier
            // error is kept. A call from `expectParts` has no rows and so records nothing.
            if (!outcome->partRows.isEmpty() && !outcome->partError)
                outcome->partError = std::make_exception_ptr(StoreError("[store] database is closed"));
            outcome->partRows.clear();
            taken.swap(outcome->partTaken);
        }
        // The callbacks run even though the rows were dropped, since they report acceptance and
        // not success. They run outside the outcome mutex, so they may post again without
        // deadlocking on it.
        for (const std::function<void()> &run : taken)
            run();
        return;
    }
    // Counted as queued while it runs, so the rows posted last are written in place only after the parts.
    ++gate->queued;
    gate->preempt();
    // On the session connection, as the rows posted last are when written in place: its cache stays warm.
    gate->pool->start([gate, db = gate->sessionDb, state = _state, outcome, ahead] {
        // Both connection locks stay held for the whole job, including the waits between parts, so
        // those waits have to be short. The store's connection is locked before the session
        // connection.
        std::lock_guard lock(gate->connection);
        std::lock_guard session(gate->sessionConnection);
        // Started ahead of the fan-out: its first part comes after a few devices.
        bool first = ahead;
        for (;;) {
            QList<OlmSession> rows;
            std::optional<QList<OlmSession>> last;
            std::vector<std::function<void()>> taken;
            {
                std::lock_guard guard(outcome->mutex);
                // Takes everything that has piled up, so several parts posted during one commit
                // share the next transaction.
                rows = std::exchange(outcome->partRows, {});
                taken.swap(outcome->partTaken);
                // The last rows are taken only when no part is left, which keeps them behind the
                // parts in commit order. If both are waiting, the parts are written in this round
                // and the last rows in the next.
                if (rows.isEmpty())
                    last = std::exchange(outcome->lastRows, std::nullopt);
                // Cleared under the mutex together with taking the rows: whatever is handed over
                // later sets it again, so no signal is lost.
                outcome->handed.store(false, std::memory_order_relaxed);
            }
            for (const std::function<void()> &run : taken)
                run();
            std::set<std::string> touched;
            if (!rows.isEmpty()) {
                first = false;
                // Each round is its own transaction. A failing one does not undo the rounds before
                // it or stop the later ones; only the first error is kept, and it becomes the
                // error of the whole write.
                const std::exception_ptr error = writeOlmSessions(db, state->abandonWrites, rows, touched);
                std::lock_guard guard(outcome->mutex);
                if (!outcome->partError)
                    outcome->partError = error;
                outcome->partTouched.merge(touched);
                continue;
            }
            if (last) {
                const std::exception_ptr error = writeOlmSessions(db, state->abandonWrites, *last, touched);
                // Settling ends the job, since the last rows close the write. `_settle` adds the
                // errors and tables gathered from the parts.
                _settle(*outcome, error, std::move(touched));
                break;
            }
            // The next part, or the last rows, follow within a short while; else the thread is let go, as it
            // is when the write ended without it.
            const auto until = std::chrono::steady_clock::now() + (first ? kFirstPartWait : kShortWait);
            // Spins instead of sleeping on a condition, as the gap between parts is expected to be
            // shorter than a wake-up. The acquire loads pair with the release stores made when
            // rows are handed over and when the write settles.
            while (!outcome->handed.load(std::memory_order_acquire) && !outcome->settled.load(std::memory_order_acquire)
                   && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            std::lock_guard guard(outcome->mutex);
            // Checked again under the mutex, because rows may have arrived just as the time ran
            // out. Clearing `writing` in the same locked step means that a later part finds no job
            // and starts a new one, so none is stranded.
            if (outcome->partRows.isEmpty() && !outcome->lastRows) {
                outcome->writing = false;
                break;
            }
        }
        // Lowered only after the last commit of this job. Until then `_post` sees a count above
        // zero and does not write in place ahead of the parts.
        --gate->queued;
    });
}

// Publishes the result and wakes the awaiting coroutine, if there is one. It may run on the
// store's thread or on the caller's.
void OlmSessionWrite::_settle(Outcome &outcome, std::exception_ptr error, std::set<std::string> touched)
{
    std::coroutine_handle<> waiter;
    {
        std::lock_guard guard(outcome.mutex);
        // The parts were written before: the first failure is the write's.
        if (!error)
            error = outcome.partError;
        touched.merge(outcome.partTouched);
        outcome.done = true;
        outcome.error = error;
        outcome.touched = std::move(touched);
        // Taking the handle out under the mutex ensures it is resumed at most once. If no
        // coroutine waits yet, `await_ready` or `await_suspend` will find `done` set instead.
        waiter = std::exchange(outcome.waiter, {});
        outcome.settled.store(true, std::memory_order_release);
    }
    if (!waiter)
        return;
    // The coroutine is resumed from the event loop of the application object's thread, never
    // directly on the thread that wrote the rows.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}

bool OlmSessionWrite::Written::await_ready() const noexcept
{
    std::lock_guard guard(write->_outcome->mutex);
    return write->_outcome->done;
}

bool OlmSessionWrite::Written::await_suspend(std::coroutine_handle<> handle) noexcept
{
    // A write in place commits a few rows: waiting for it without sleeping saves the wake-up.
    Outcome &outcome = *write->_outcome;
    // Spinning is tried only when the rows are being written in place or were handed to a running
    // parts job. A write queued behind other jobs could take much longer, so there the coroutine
    // suspends at once.
    if (outcome.inPlace.load(std::memory_order_acquire)) {
        const auto until = std::chrono::steady_clock::now() + kShortWait;
        while (!outcome.settled.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    std::lock_guard guard(write->_outcome->mutex);
    // `done` is read and the handle stored under one lock. Without that, the write could settle
    // between the two steps and the coroutine would never be resumed. Returning false continues it
    // without suspending.
    if (write->_outcome->done)
        return false;
    write->_outcome->waiter = handle;
    return true;
}

void OlmSessionWrite::_post(QList<OlmSession> rows, std::function<void()> taken, std::function<void()> done)
{
    const auto finished = [&done] {
        if (done)
            done();
    };
    // Nothing was posted and nothing is pending, so the write succeeds here without touching the
    // database.
    if (rows.isEmpty() && !_parts) {
        _settle(*_outcome, {}, {});
        if (taken)
            taken();
        finished();
        return;
    }
    for (OlmSession &row : rows)
        row.bareJid = bareJid(row.bareJid);
    const std::shared_ptr<Outcome> outcome = _outcome;
    // The store's thread writing the parts, or started for them, takes these rows after them.
    if (!done) {
        std::unique_lock guard(outcome->mutex);
        if (outcome->writing) {
            outcome->lastRows = std::move(rows);
            outcome->handed.store(true, std::memory_order_release);
            // Set although another thread does the writing: that thread is already running, so the
            // awaiter gains from a short spin here too.
            outcome->inPlace.store(true, std::memory_order_release);
            guard.unlock();
            if (taken)
                taken();
            return;
        }
    }
    // Whichever path runs it, this lambda settles the outcome, with an error if need be, so an
    // awaiting coroutine is not left hanging by a failed write.
    auto write = [state = _state, outcome, rows = std::move(rows)](SqliteDb *db) mutable {
        std::set<std::string> touched;
        const std::exception_ptr error = writeOlmSessions(db, state->abandonWrites, rows, touched);
        _settle(*outcome, error, std::move(touched));
    };
    const std::shared_ptr<StoreGate> gate = _gate;
    std::unique_lock alive(gate->lifetime);
    // The store is closed. Calling with a null database settles the write with the closed error,
    // and both callbacks still run.
    if (!gate->pool) {
        alive.unlock();
        write(nullptr);
        if (taken)
            taken();
        finished();
        return;
    }
    // In place, on the session connection, only when nothing handed to the store's thread is still waiting
    // or running, so every job handed over before has committed; SQLite's write lock orders this commit
    // against a job handed over meanwhile. The store's own connection stays free for its reads.
    if (gate->queued.load() == 0) {
        outcome->inPlace.store(true, std::memory_order_release);
        // Called before the write, so the caller's other work need not wait for the commit.
        if (taken)
            taken();
        {
            std::lock_guard session(gate->sessionConnection);
            write(gate->sessionDb);
        }
        // The lifetime lock covers the whole write in place, and is released before the callback
        // so that `done` does not run under it.
        alive.unlock();
        finished();
        return;
    }
    // Raised before the job is started, so a write posted right after this one sees it and queues
    // behind instead of overtaking it in place.
    ++gate->queued;
    gate->preempt();
    gate->pool->start([gate, db = gate->db, write = std::move(write), done = std::move(done)]() mutable {
        {
            std::lock_guard lock(gate->connection);
            write(db);
            // Lowered after the write has ended, as a count of zero is taken elsewhere to mean
            // that earlier jobs have committed.
            --gate->queued;
        }
        // Runs on the store's thread with the connection already unlocked, unlike the other paths,
        // which call it on the posting thread.
        if (done)
            done();
    });
    alive.unlock();
    if (taken)
        taken();
}

// Call this once the write has been awaited. Repeated calls do nothing, so an error is thrown and
// the tables are announced at most once.
void OlmSessionWrite::finish()
{
    if (_finished)
        return;
    _finished = true;
    --_state->writesInFlight;
    std::exception_ptr error;
    std::set<std::string> touched;
    {
        std::lock_guard guard(_outcome->mutex);
        // A write that has not settled is only taken off the count; its error and tables are not
        // reported.
        if (!_outcome->done)
            return;
        error = _outcome->error;
        touched = std::move(_outcome->touched);
    }
    if (error) {
        // Once the store is closed, whatever error the write met is reported as a write dropped by
        // closing.
        if (_state->closed)
            throw StoreError(kSessionWriteDropped);
        std::rethrow_exception(error);
    }
    // The announcement is made here and not by the job, so it happens on the thread that calls
    // `finish`.
    if (_db && !touched.empty())
        _db->notifyCommitted(touched);
}

QCoro::Task<QList<OlmSession>> ChatDatabase::getAllOlmSessions()
{
    auto body = [](SqliteDb &db) {
        auto rows = queryRecords(db, olmSessionSchema(), "ORDER BY id");
        // Least recently used first, with a missing `lastUsed` counted as 0. The sort is stable,
        // so ties keep id order: ids 1, 2, 3 with no value, 5 and 0 come out as 1, 3, 2.
        std::stable_sort(rows.begin(), rows.end(), [](const OlmSession &a, const OlmSession &b) {
            return a.lastUsed.value_or(0) < b.lastUsed.value_or(0);
        });
        return QList<OlmSession>(rows.begin(), rows.end());
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<> ChatDatabase::deleteAllOlmSessions()
{
    // SQLite empties a table in one step when a DELETE has no WHERE, and then skips the update
    // hook for its rows. With a condition the rows are deleted one by one.
    auto body = [](SqliteDb &db) { db.prepare("DELETE FROM OlmSession WHERE id IS NOT NULL").run(); };
    co_await _writeTxn(std::move(body));
}

// Makes `devices` the current list for the JID. Stored devices missing from it are kept but marked
// inactive, so an empty list deactivates them all. With 1 and 2 stored and 2 and 3 given, 2 keeps
// its row id, 3 gets a new row and 1 becomes inactive.
QCoro::Task<> ChatDatabase::savePeerDevices(QString jid, QList<PeerDevice> devices)
{
    const QString bare = bareJid(jid);
    auto body = [bare, devices](SqliteDb &db) mutable {
        // The first stored row of each device id is kept; later duplicates go.
        std::vector<PeerDevice> storedRows;
        // Maps a device id to its index in `storedRows`, not to a row id.
        std::map<qint64, size_t> storedByDevice;
        for (const PeerDevice &row : queryRecords(db, peerDeviceSchema(), "WHERE bareJid = ? ORDER BY id",
                                                  [&](SqlStatement &st) { st.bindAll(bare); })) {
            if (storedByDevice.count(row.deviceId)) {
                db.prepare("DELETE FROM PeerDevice WHERE id = ?").bindAll(row.id).run();
                continue;
            }
            storedByDevice.emplace(row.deviceId, storedRows.size());
            storedRows.push_back(row);
        }
        std::vector<PeerDevice> toWrite;
        QSet<qint64> listed;
        for (PeerDevice device : devices) {
            device.bareJid = bare;
            const auto it = storedByDevice.find(device.deviceId);
            // Any id the caller set is overwritten: a known device takes the id of its stored row,
            // and a null id asks for a new row.
            device.id = it != storedByDevice.end() ? storedRows[it->second].id : kIntNull;
            listed.insert(device.deviceId);
            toWrite.push_back(device);
        }
        for (PeerDevice row : storedRows) {
            if (listed.contains(row.deviceId))
                continue;
            row.active = false;
            toWrite.push_back(row);
        }
        for (PeerDevice &row : toWrite)
            putRecord(db, peerDeviceSchema(), row);
    };
    // Forgotten both before and after the write. If the counter is 4, this makes it 5; a read
    // started during the write may still see the old rows and remembers 5, but the second call
    // makes it 6, so that read is not kept, or is removed if it was already stored.
    _forgetDevices(bare);
    // The database object may be destroyed while the coroutine is suspended, so members are
    // reached through this guarded pointer afterwards.
    QPointer<ChatDatabase> self(this);
    auto write = _writeTxn(std::move(body));
    co_await std::move(write);
    if (self)
        self->_forgetDevices(bare);
}

void ChatDatabase::_forgetDevices(const QString &bare)
{
    _activeDevices.remove(bare);
    // One counter serves all JIDs. A write for one contact also keeps an overlapping read for
    // another out of memory, which costs only a later read.
    ++_deviceWrites;
}

QCoro::Task<QList<PeerDevice>> ChatDatabase::getActivePeerDevices(QString jid)
{
    const QString bare = bareJid(jid);
    // A closing store answers from the database as before, not from memory.
    if (const auto cached = _activeDevices.constFind(bare); cached != _activeDevices.constEnd() && !closed())
        co_return *cached;
    const quint64 generation = _deviceWrites;
    QPointer<ChatDatabase> self(this);
    auto body = [bare](SqliteDb &db) { return devicesOf(db, bare, true); };
    auto read = _read(std::move(body));
    QList<PeerDevice> devices = co_await std::move(read);
    // A changed counter means a device write began or ended during the read, so the rows may be
    // old. They are still returned, but not kept.
    if (self && self->_deviceWrites == generation && !self->closed())
        self->_activeDevices.insert(bare, devices);
    co_return devices;
}

QCoro::Task<QList<PeerDevice>> ChatDatabase::getPeerDevices(QString jid)
{
    const QString bare = bareJid(jid);
    auto body = [bare](SqliteDb &db) { return devicesOf(db, bare, false); };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<PeerDevice>> ChatDatabase::findPeerDevice(QString jid, qint64 deviceId)
{
    const QString bare = bareJid(jid);
    auto body = [bare, deviceId](SqliteDb &db) {
        // Inactive devices are found too. If the device has duplicate rows, the one with the
        // lowest id wins, the same one `savePeerDevices` keeps.
        return queryFirst(db, peerDeviceSchema(), "WHERE bareJid = ? AND deviceId = ? ORDER BY id LIMIT 1",
                          [&](SqlStatement &st) { st.bindAll(bare, deviceId); });
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<> ChatDatabase::deletePeerDevice(QString jid, qint64 deviceId)
{
    const QString bare = bareJid(jid);
    auto body = [bare, deviceId](SqliteDb &db) {
        db.prepare("DELETE FROM PeerDevice WHERE bareJid = ? AND deviceId = ?").bindAll(bare, deviceId).run();
    };
    _forgetDevices(bare);
    QPointer<ChatDatabase> self(this);
    auto write = _writeTxn(std::move(body));
    co_await std::move(write);
    if (self)
        self->_forgetDevices(bare);
}

// Deletes the rows outright, where saving an empty device list would only mark them inactive.
QCoro::Task<> ChatDatabase::clearPeerDevices(QString jid)
{
    const QString bare = bareJid(jid);
    auto body = [bare](SqliteDb &db) { db.prepare("DELETE FROM PeerDevice WHERE bareJid = ?").bindAll(bare).run(); };
    _forgetDevices(bare);
    QPointer<ChatDatabase> self(this);
    auto write = _writeTxn(std::move(body));
    co_await std::move(write);
    if (self)
        self->_forgetDevices(bare);
}

QCoro::Task<> ChatDatabase::saveAccountIdentity(AccountIdentity identity)
{
    identity.bareJid = bareJid(identity.bareJid);
    const QString bare = identity.bareJid;
    auto body = [identity](SqliteDb &db) mutable {
        const auto stored = queryFirst(db, accountIdentitySchema(), "WHERE bareJid = ? LIMIT 1",
                                       [&](SqlStatement &st) { st.bindAll(identity.bareJid); });
        // The id comes from the stored row, whatever the caller passed, so an account keeps a
        // single row across saves.
        identity.id = stored ? stored->id : kIntNull;
        putRecord(db, accountIdentitySchema(), identity);
    };
    // Dropped before and after the write, so no read that overlapped it fills the cache.
    _identities.remove(bare);
    ++_identityWrites;
    QPointer<ChatDatabase> self(this);
    auto write = _writeTxn(std::move(body));
    co_await std::move(write);
    if (self) {
        self->_identities.remove(bare);
        ++self->_identityWrites;
    }
}

QCoro::Task<std::optional<AccountIdentity>> ChatDatabase::getAccountIdentity(QString jid)
{
    const QString bare = bareJid(jid);
    // Every send reads the peer's identity: it is answered from memory once read. A closing store reads
    // the file as before.
    if (const auto cached = _identities.constFind(bare); cached != _identities.constEnd() && !closed())
        co_return *cached;
    const quint64 generation = _identityWrites;
    QPointer<ChatDatabase> self(this);
    auto body = [bare](SqliteDb &db) {
        return queryFirst(db, accountIdentitySchema(), "WHERE bareJid = ? LIMIT 1",
                          [&](SqlStatement &st) { st.bindAll(bare); });
    };
    auto read = _read(std::move(body));
    std::optional<AccountIdentity> identity = co_await std::move(read);
    if (self && self->_identityWrites == generation && !self->closed())
        self->_identities.insert(bare, identity);
    co_return identity;
}

QCoro::Task<SendTargets> ChatDatabase::readSendTargets(QString peer, QString own)
{
    const QString peerBare = bareJid(peer);
    const QString ownBare = bareJid(own);
    // Writing to one's own account needs no peer identity, and the peer and own device lists are
    // then the same.
    const bool withIdentity = peerBare != ownBare;
    const auto peerCached = _activeDevices.constFind(peerBare);
    const auto ownCached = _activeDevices.constFind(ownBare);
    const auto identityCached = _identities.constFind(peerBare);
    // Memory answers only if every needed entry is there; a single miss reads all of them again in
    // one job. The iterators are used before the first suspension, so no other code can change the
    // maps in between.
    if (!closed() && peerCached != _activeDevices.constEnd() && ownCached != _activeDevices.constEnd()
        && (!withIdentity || identityCached != _identities.constEnd())) {
        SendTargets cached{withIdentity ? *identityCached : std::nullopt, *peerCached, *ownCached};
        co_return cached;
    }
    const quint64 deviceGeneration = _deviceWrites;
    const quint64 identityGeneration = _identityWrites;
    QPointer<ChatDatabase> self(this);
    auto body = [peerBare, ownBare, withIdentity](SqliteDb &db) {
        SendTargets read;
        if (withIdentity)
            read.peerIdentity = queryFirst(db, accountIdentitySchema(), "WHERE bareJid = ? LIMIT 1",
                                           [&](SqlStatement &st) { st.bindAll(peerBare); });
        read.peerDevices = devicesOf(db, peerBare, true);
        read.ownDevices = withIdentity ? devicesOf(db, ownBare, true) : read.peerDevices;
        return read;
    };
    auto job = _read(std::move(body));
    SendTargets read = co_await std::move(job);
    // Kept as the single reads keep theirs: only when no write of the same kind overlapped this read.
    if (self && !self->closed()) {
        // Devices and identity are judged by separate counters, so a device write during the read
        // does not stop the identity from being kept, and the other way round.
        if (self->_deviceWrites == deviceGeneration) {
            self->_activeDevices.insert(peerBare, read.peerDevices);
            self->_activeDevices.insert(ownBare, read.ownDevices);
        }
        if (withIdentity && self->_identityWrites == identityGeneration)
            self->_identities.insert(peerBare, read.peerIdentity);
    }
    co_return read;
}

QCoro::Task<> ChatDatabase::saveDeviceIdentity(DeviceIdentity identity)
{
    identity.jid = bareJid(identity.jid);
    auto body = [identity](SqliteDb &db) mutable {
        // Same lookup and replace as for account identities, but this kind is not held in memory,
        // so there is nothing to forget around the write.
        const auto stored = queryFirst(db, deviceIdentitySchema(), "WHERE jid = ? LIMIT 1",
                                       [&](SqlStatement &st) { st.bindAll(identity.jid); });
        identity.id = stored ? stored->id : kIntNull;
        putRecord(db, deviceIdentitySchema(), identity);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<std::optional<DeviceIdentity>> ChatDatabase::getDeviceIdentity(QString jid)
{
    const QString bare = bareJid(jid);
    auto body = [bare](SqliteDb &db) {
        return queryFirst(db, deviceIdentitySchema(), "WHERE jid = ? LIMIT 1", [&](SqlStatement &st) { st.bindAll(bare); });
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<> ChatDatabase::deleteDeviceIdentity(QString jid)
{
    const QString bare = bareJid(jid);
    auto body = [bare](SqliteDb &db) { db.prepare("DELETE FROM DeviceIdentity WHERE jid = ?").bindAll(bare).run(); };
    co_await _writeTxn(std::move(body));
}

} // namespace ostrel
