// Stream-management state (XEP-0198) and unacknowledged stanzas, one SQLite file shared by all accounts of
// the data root, keyed by the account's bare address. The file holds message bodies: it and its journal files
// are owner-only from the start, and deleted rows are overwritten. Every failed call is logged; a failed write
// leaves the file at its last consistent state.
#pragma once

#include "xmpp/xmpp_log.h"

#include <QString>

#include <memory>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::xmpp {

struct SmQueuedStanza {
    quint64 seq = 0;
    QString kind; // "message", "presence" or "iq"
    QString xml;
};

struct SmPersistedState {
    QString streamId; // empty: the session cannot be resumed
    QString fullJid;
    quint32 inbound = 0;
    quint64 sent = 0;
    quint64 acked = 0;
    std::vector<SmQueuedStanza> queue;
};

class SmStore {
public:
    static constexpr auto kFileName = "ostrel_xmpp_sm.sqlite";

    // An empty directory keeps everything in memory. Missing folders of `dataRoot` are created owner-only.
    explicit SmStore(const QString &dataRoot, LogSink log = {});
    ~SmStore();
    SmStore(const SmStore &) = delete;
    SmStore &operator=(const SmStore &) = delete;

    [[nodiscard]] bool isOpen() const { return _db != nullptr; }
    // Where a damaged file was moved, with its journal files, before a fresh one was created; empty when that
    // did not happen. A file that could not be opened for another reason (a full disk, an I/O error) stays
    // where it is and the state is kept in memory for this run (inMemory).
    [[nodiscard]] const QString &movedAside() const { return _movedAside; }
    [[nodiscard]] bool inMemory() const { return _inMemory; }

    // The account's state as stored. A state that does not add up (an acknowledged count above what was
    // sent, queued numbers outside the unacknowledged range) is logged and read as a session that cannot be
    // resumed, keeping only the queued stanzas above the acknowledged count.
    [[nodiscard]] SmPersistedState load(const QString &account);
    // Each write returns false when it did not reach the file.
    // A new session: resets the counters and replaces the whole queue by `queue` (seqs 1..n).
    bool startSession(const QString &account, const QString &streamId, const QString &fullJid,
                      const std::vector<SmQueuedStanza> &queue);
    bool setInbound(const QString &account, quint32 inbound);
    // Written at once; while deferring, kept for flush() and false (not yet in the file). A kept stanza
    // reaches the file before any other write or read of the store.
    bool enqueue(const QString &account, const SmQueuedStanza &stanza);
    // Drops the acknowledged range in one statement. The pages that held it leave the file at the next
    // checkpoint() (or when the store closes).
    bool ackThrough(const QString &account, quint64 acked);
    // The session can no longer be resumed; queued stanzas stay for a resend after the next login.
    bool markNotResumable(const QString &account);
    bool clear(const QString &account);

    // While on, enqueue() only keeps the stanza; flush() writes all kept ones in one transaction. Turning it
    // off flushes.
    void setDeferring(bool on);
    [[nodiscard]] bool hasUnflushed() const { return !_unflushed.empty(); }
    // False when the kept stanzas did not reach the file (they are dropped, as a failed enqueue() would).
    bool flush();
    // Copies the log into the file and empties it, so that deleted content is gone from disk; does nothing
    // when nothing was deleted since the last one.
    bool checkpoint();

private:
    struct Unflushed {
        QString account;
        SmQueuedStanza stanza;
    };
    bool writeQueued(const QString &account, const SmQueuedStanza &stanza);
    bool writeUnflushed();
    enum class OpenResult { ok, damaged, failed };
    OpenResult openAt(const QString &path);
    [[nodiscard]] OpenResult resultOf(int code) const;
    bool quickCheck();
    bool textsIntact();
    [[nodiscard]] SmPersistedState consistent(SmPersistedState state, const std::vector<qint64> &seqs,
                                              const QString &account) const;
    void openInMemory();
    bool exec(const char *sql, const char *what);
    // The frequent statements, prepared once per connection; finalised before it closes.
    sqlite3_stmt *kept(const char *sql);
    bool execKept(const char *sql, const char *what);
    void closeDb();
    bool check(bool ok, const char *what) const;
    void logFailure(const char *what, const char *why) const;
    template<typename Body>
    bool transaction(const char *what, Body body);
    void dropDeletedContent();

    LogSink _log;
    sqlite3 *_db = nullptr;
    std::vector<std::pair<const char *, sqlite3_stmt *>> _kept;
    QString _movedAside;
    bool _inMemory = false;
    bool _damagedContent = false;
    bool _deferring = false;
    bool _deletedSinceCheckpoint = false;
    std::vector<Unflushed> _unflushed;
};

} // namespace ostrel::xmpp
