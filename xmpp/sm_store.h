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
    // Where an unreadable file was moved before a fresh one was created; empty when that did not happen.
    [[nodiscard]] const QString &movedAside() const { return _movedAside; }

    [[nodiscard]] SmPersistedState load(const QString &account);
    // Each write returns false when it did not reach the file.
    // A new session: resets the counters and replaces the whole queue by `queue` (seqs 1..n).
    bool startSession(const QString &account, const QString &streamId, const QString &fullJid,
                      const std::vector<SmQueuedStanza> &queue);
    bool setInbound(const QString &account, quint32 inbound);
    bool enqueue(const QString &account, const SmQueuedStanza &stanza);
    bool ackThrough(const QString &account, quint64 acked);
    // The session can no longer be resumed; queued stanzas stay for a resend after the next login.
    bool markNotResumable(const QString &account);
    bool clear(const QString &account);

private:
    bool openAt(const QString &path);
    bool exec(const char *sql, const char *what);
    bool check(bool ok, const char *what) const;
    void logFailure(const char *what, const char *why) const;
    template<typename Body>
    bool transaction(const char *what, Body body);
    void dropDeletedContent();

    LogSink _log;
    sqlite3 *_db = nullptr;
    QString _movedAside;
};

} // namespace ostrel::xmpp
