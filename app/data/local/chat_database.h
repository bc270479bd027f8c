#pragma once

#include "data/local/chat_message.h"
#include "data/local/chat_session.h"
#include "data/local/crypto_records.h"
#include "data/local/inbound_ciphertext.h"
#include "data/local/link_preview_cache.h"
#include "data/local/side_file.h"
#include "data/local/sqlite_db.h"

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <any>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace ostrel {

class ChatDatabase;
class OlmSessionWrite;

// The store's connection and thread as other threads reach them. Every job on the connection holds
// `connection`, so another thread may run a write in place while the store's thread has nothing queued;
// `queued` counts the jobs handed to that thread and not yet finished. `lifetime` guards the two pointers,
// which are emptied before the store goes away.
struct StoreGate {
    std::mutex lifetime;
    SqliteDb *db = nullptr;
    QThreadPool *pool = nullptr;
    std::mutex connection;
    std::atomic_int queued{0};
    // Idle work that a job handed over while it runs cuts short: its statement stops and its transaction
    // rolls back, to be tried again later.
    std::atomic_bool preemptible{false};
    std::atomic_bool preempted{false};
    // Called by whoever hands a job over.
    void preempt()
    {
        if (preemptible.load())
            preempted.store(true);
    }
    // The connection on which other threads write crypto sessions in place, and its lock.
    SqliteDb *sessionDb = nullptr;
    std::mutex sessionConnection;
};

// The window around a message the user jumps to.
struct MessagesAround {
    QList<ChatMessage> messages;
    bool olderExhausted = false;
};

// One archive message with its unread increment (0 or 1).
struct ArchiveUpsert {
    ArchiveUpsert() = default;
    ArchiveUpsert(ChatMessage m, qint64 delta) : message(std::move(m)), unreadDelta(delta) {}
    ChatMessage message;
    qint64 unreadDelta = 0;
    // Set when the message's local and stanza ids were the ones a lookup found unknown (`idsUnknownAt`): the
    // write looks for a stored copy only if the store changed since.
    std::optional<SqliteDb::WriteMark> idsUnknownAt;
    friend bool operator==(const ArchiveUpsert &, const ArchiveUpsert &) = default;
};

// One lookup of an archive page's message (see `lookupArchivePage`).
struct ArchiveLookup {
    QString chatJid;   // cut to bare by the store
    qint64 time = 0;   // the message's time, for the tombstone rule
    QString originId;  // matched against stored local ids; empty: no lookup
    QString stanzaId;  // matched against stored stanza ids; empty: no lookup
    bool outgoing = false;
    QString body;      // for an outgoing message: matched against the chat's unsent own rows
};

struct ArchiveLookupResult {
    // The chat's tombstone drops the message (`shouldDropDeletedConversationMessage`).
    bool dropForTombstone = false;
    std::optional<ChatMessage> byLocalId;       // `getByLocalId(originId)`
    std::optional<ChatMessage> pendingOutgoing; // `findPendingOutgoing(chat, body)`, outgoing messages only
    std::optional<ChatMessage> byStanzaId;      // `getByStanzaId(stanzaId)`
    // Set when no stored row has the origin id or the stanza id as its local or stanza id: the store's mark
    // at the lookup.
    std::optional<SqliteDb::WriteMark> idsUnknownAt;
    friend bool operator==(const ArchiveLookupResult &, const ArchiveLookupResult &) = default;
};

// One row of a drain batch: its decrypted message, or none for a row that only advanced its session.
struct InboundBatchEntry {
    qint64 inboxId = 0;
    std::optional<ChatMessage> message;
};

// The unprocessed inbox rows as one snapshot: their number and the next ones to drain.
struct PendingInboundPage {
    qint64 count = 0;
    QList<InboundCiphertext> rows;
};

using LiveQueryFn = std::function<std::any(SqliteDb &)>;

// A live query: delivers its current result after subscription and again after commits touching its table.
// It runs on the store's reader connection, never inside a write; commits that arrive while it runs are
// coalesced into one more run, so the newest state is always delivered last.
class LiveQuery : public QObject {
    Q_OBJECT
public:
    ~LiveQuery() override;
    void refresh();

protected:
    LiveQuery(ChatDatabase *db, const std::string &table, LiveQueryFn query);
    // Emits the result when it differs from the last one delivered.
    virtual void deliver(const std::any &result) = 0;

private:
    friend class ChatDatabase;
    QCoro::Task<> loop();

    QPointer<ChatDatabase> _db;
    std::string _table;
    LiveQueryFn _query;
    bool _running = false;
    bool _dirty = false;
};

class SessionsWatch : public LiveQuery {
    Q_OBJECT
public:
    explicit SessionsWatch(ChatDatabase *db);
signals:
    void sessionsChanged(const QList<ostrel::ChatSession> &sessions);

protected:
    void deliver(const std::any &result) override;

private:
    std::optional<QList<ChatSession>> _last;
};

class MessagesWatch : public LiveQuery {
    Q_OBJECT
public:
    MessagesWatch(ChatDatabase *db, QString chatJid);
    [[nodiscard]] const QString &chatJid() const { return _chatJid; }
signals:
    void messagesChanged(const QList<ostrel::ChatMessage> &messages);

protected:
    void deliver(const std::any &result) override;

private:
    QString _chatJid;
    std::optional<QList<ChatMessage>> _last;
};

namespace detail {
template<typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template<typename T>
struct Outcome {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    std::set<std::string> touched;
};

// One write transaction of `body` on the store's thread: committed, or rolled back and raised; a write that
// closing abandoned is rolled back. Returns the tables it changed.
std::set<std::string> runWriteTransaction(SqliteDb &db, const std::atomic_bool &abandon,
                                          const std::function<void()> &body);

// Runs a job on the store's pool and resumes the awaiting coroutine with one queued call on the
// application thread (cheaper than a future watcher, which posts several events per job).
template<typename T, typename Job>
class WorkerAwaiter {
public:
    WorkerAwaiter(QThreadPool *pool, Job job) : _pool(pool), _job(std::move(job)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        QObject *context = QCoreApplication::instance();
        _pool->start([this, handle, context]() mutable {
            _result = _job();
            QMetaObject::invokeMethod(context, [handle]() { handle.resume(); }, Qt::QueuedConnection);
        });
    }
    Outcome<T> await_resume() { return std::move(_result); }

private:
    QThreadPool *_pool;
    Job _job;
    Outcome<T> _result;
};
} // namespace detail

// The account's local store: one SQLite database on its own worker thread plus the side file.
// Every operation runs its body on the worker and resumes on the calling (UI) thread.
class ChatDatabase : public QObject {
    Q_OBJECT
public:
    static constexpr int kWatchMessagesLimit = 40;

    ~ChatDatabase() override;

    [[nodiscard]] static QCoro::Task<std::unique_ptr<ChatDatabase>> open(QString directory, QString name);
    [[nodiscard]] static QString dbNameForJid(const QString &jid);
    [[nodiscard]] static QCoro::Task<QString> resolveAppDataDirectory();
    [[nodiscard]] static QString databasePath(const QString &directory, const QString &name);

    // The write-ahead log is copied back into the file once it holds this many pages: a sixteenth of the
    // disk space free at open, between the two bounds. Beyond its data a store needs about this much free
    // space for its log, plus its largest single write.
    static constexpr int kMinLogPages = 64;
    static constexpr int kMaxLogPages = 4000;
    [[nodiscard]] static int logPagesFor(qint64 freeBytes, qint64 pageSize);
    // Renames a damaged store's file (with its log) beside it and forgets the side file's archive positions, so
    // that the next open starts an empty store that fetches its history again. Returns the kept file's path.
    static QString setAsideDamaged(const QString &directory, const QString &name);
    // The log threshold of this store in bytes, chosen at open.
    [[nodiscard]] qint64 logBudgetBytes() const { return _logBudgetBytes; }

    QCoro::Task<> close();

    [[nodiscard]] const QString &directory() const { return _directory; }
    [[nodiscard]] const QString &name() const { return _name; }
    [[nodiscard]] bool createdNow() const { return _createdNow; }
    [[nodiscard]] bool closed() const { return _state->closed; }
    [[nodiscard]] int writesInFlight() const { return _state->writesInFlight; }

    [[nodiscard]] std::unique_ptr<SessionsWatch> watchSessions();
    [[nodiscard]] std::unique_ptr<MessagesWatch> watchMessages(const QString &jid);

    // Runs `body(SqliteDb&)` on the worker inside one write transaction; dropped (no value) once closing.
    template<typename F>
    auto _writeTxn(F body) -> QCoro::Task<std::optional<detail::Stored<std::invoke_result_t<F &, SqliteDb &>>>>;
    // Runs `body(SqliteDb&)` on the worker outside a transaction.
    template<typename F>
    auto _read(F body) -> QCoro::Task<detail::Stored<std::invoke_result_t<F &, SqliteDb &>>>;
    // Runs `body(SqliteDb&)` on the reader connection, which never waits for writes.
    template<typename F>
    auto _readLive(F body) -> QCoro::Task<detail::Stored<std::invoke_result_t<F &, SqliteDb &>>>;

    // Conversations.
    QCoro::Task<std::optional<ChatSession>> getSession(QString jid);
    QCoro::Task<QList<ChatSession>> getAllSessions();
    QCoro::Task<qint64> unreadTotal(QString jid);
    // Returns the record as stored (bare address, label, id); nothing is stored for a tombstoned address.
    QCoro::Task<ChatSession> upsertSession(ChatSession record);
    QCoro::Task<> setSessionPresence(QString jid, bool available, bool cleared, std::optional<QString> show,
                                     std::optional<QString> standardId, std::optional<QString> statusText,
                                     bool xstatusBirthday, std::optional<QString> xstatusDesc,
                                     std::optional<QString> xstatusId);
    QCoro::Task<> setSessionMood(QString jid, std::optional<QString> mood, std::optional<QString> moodText);
    QCoro::Task<> setSessionState(QString jid, std::optional<QString> chatState);
    QCoro::Task<> setSessionRead(QString jid);
    QCoro::Task<QList<ChatMessage>> unreadIncoming(QString jid, std::optional<qint64> throughMs = std::nullopt);
    QCoro::Task<> markIncomingRead(QString jid, std::optional<qint64> throughMs = std::nullopt);
    QCoro::Task<> refreshSessionUnread(QString jid);
    QCoro::Task<> clearStaleComposing();
    QCoro::Task<> cleanupSessions(QString ownBareJid);
    QCoro::Task<> dedupeSessions();

    // Message writes and delivery state. Operations that take a record return it as stored
    // (bare chat address, normalised time, row id, carried reactions).
    QCoro::Task<ChatMessage> upsertMessage(ChatMessage message, bool archiveIngest = false);
    QCoro::Task<std::optional<ChatMessage>> getByLocalId(QString localId);
    QCoro::Task<std::optional<ChatMessage>> getByStanzaId(QString stanzaId);
    QCoro::Task<std::optional<ChatMessage>> findPendingOutgoing(QString chatJid, QString body);
    // The store lookups of a whole archive page in one store job: for each entry what
    // `shouldDropDeletedConversationMessage`, `getByLocalId`, `findPendingOutgoing` and `getByStanzaId` would
    // answer, in the order given.
    QCoro::Task<QList<ArchiveLookupResult>> lookupArchivePage(QList<ArchiveLookup> page);
    QCoro::Task<> updateMessageReactions(ChatMessage message);
    QCoro::Task<int> markOutgoingReadThrough(QString chatJid, qint64 throughMs);
    QCoro::Task<QSet<QString>> outgoingReceiptIdsAtOrAbove(qint64 level);
    QCoro::Task<QList<ChatMessage>> getSendingMessages();
    QCoro::Task<QList<ChatMessage>> getFailedOutgoingForPeer(QString jid);
    QCoro::Task<bool> hasOutboundPendingForPeer(QString jid);
    // Whether the user ever wrote in that conversation.
    QCoro::Task<bool> hasOutgoingMessage(QString chatJid);
    // Of these conversations, the ones (as given) hasOutgoingMessage answers true for, in one read.
    QCoro::Task<QSet<QString>> chatsWithOutgoingMessages(QStringList chatJids);
    QCoro::Task<> bumpSessionActivity(QString chatJid, qint64 time, qint64 unreadDelta = 0);
    QCoro::Task<> noteFreshConversationTraffic(QString chatJid, qint64 time);
    QCoro::Task<> deleteChat(QString chatJid);
    // Archive batches: one transaction per batch; records are returned as stored (none when the store closed
    // before the write).
    QCoro::Task<QList<ArchiveUpsert>> upsertArchiveBatch(QList<ArchiveUpsert> items);

    static std::optional<ChatMessage> _resolveExistingMessage(SqliteDb &db, const ChatMessage &message);
    static void _carryStoredReactions(ChatMessage &message, const ChatMessage &stored);
    static void _touchArchiveSession(SqliteDb &db, const QString &chatJid, qint64 newestTime, qint64 unreadDelta);
    static void refreshSessionFromLatest(SqliteDb &db, const QString &chatJid);

    // Message queries and search. Search is a Unicode case-insensitive substring match of the trimmed text.
    QCoro::Task<QList<ChatMessage>> getMessages(QString chatJid, int limit);
    // Pages in canonical order: with `beforeLocalId` (the local id of the page's edge message at `beforeMs`)
    // the messages that share the edge's time and sort before it come too.
    QCoro::Task<QList<ChatMessage>> getMessagesBefore(QString chatJid, qint64 beforeMs, int limit,
                                                      std::optional<QString> beforeLocalId = std::nullopt);
    QCoro::Task<QList<ChatMessage>> getMessagesBetween(QString chatJid, qint64 afterMs, qint64 beforeMs);
    QCoro::Task<MessagesAround> messagesAround(QString chatJid, qint64 atMs);
    QCoro::Task<QList<ChatMessage>> searchChatMessages(QString chatJid, QString text);
    // The chats of the newest `limit` messages that hold the text (a page of hits; 0: of every message).
    static constexpr int kChatMatchPage = 100;
    QCoro::Task<QSet<QString>> chatJidsMatchingQuery(QString text, int limit = kChatMatchPage);
    QCoro::Task<std::optional<qint64>> latestTimestamp(QString chatJid, bool confirmedOnly = false);
    QCoro::Task<std::optional<qint64>> oldestTimestamp(QString chatJid);
    QCoro::Task<std::optional<qint64>> globalLatestTimestamp(bool confirmedOnly = false);
    QCoro::Task<std::optional<qint64>> globalOldestTimestamp();
    QCoro::Task<qint64> messageCount(QString chatJid);
    QCoro::Task<bool> hasAnyMessages();
    QCoro::Task<QList<ChatMessage>> getUndecryptedIncoming();

    // History export (JSON version 3, UTF-8) and its idempotent import; import returns rows written.
    QCoro::Task<QByteArray> exportBackupJson(std::optional<int> limit = std::nullopt);
    // The same document written to a file (owner-only, replaced atomically) while the rows are read, so memory
    // stays bounded whatever the history size; returns the number of rows written.
    QCoro::Task<qint64> exportBackupJsonToFile(QString path, std::optional<int> limit = std::nullopt);
    QCoro::Task<int> importBackupJson(QByteArray json);
    // The same merge of a document read piece by piece (`read` fills up to `size` bytes and gives how many, 0 at
    // the end; it runs on the store's writing thread and may raise), in the same one transaction: rows are
    // written as they are parsed, so only one of them is held at a time.
    QCoro::Task<int> importBackupJsonFrom(std::function<qsizetype(char *data, qsizetype size)> read);

    // Link previews, fresh for 7 days.
    QCoro::Task<> putLinkPreview(LinkPreviewData preview);
    QCoro::Task<std::optional<LinkPreviewData>> getLinkPreview(QString url);
    QCoro::Task<QList<LinkPreviewData>> getAllLinkPreviews();

    // Pending ciphertext inbox.
    QCoro::Task<bool> enqueueInboundCiphertext(InboundCiphertext row);
    QCoro::Task<QList<InboundCiphertext>> getPendingInbound();
    QCoro::Task<qint64> pendingInboundCount();
    // `pendingInboundCount` and `getPendingInbound` in one read, both leaving out the rows of `excluded`
    // (rows the drain holds already, whose commit is not done yet).
    QCoro::Task<PendingInboundPage> pendingInboundExcept(QList<qint64> excluded);
    QCoro::Task<std::optional<InboundCiphertext>> getInboundCiphertext(qint64 id);
    // Records a failed try; the try has ended, so its start mark is cleared.
    QCoro::Task<> markInboundFailed(qint64 id, QString reason);
    // Marks the rows as handed to the crypto worker, in one transaction, before it reads them.
    QCoro::Task<> markInboundStarted(QList<qint64> ids);
    QCoro::Task<> markInboundProcessed(qint64 id);
    QCoro::Task<> deleteInboundCiphertext(qint64 id);
    // Deletes processed rows whose server order is before `beforeMs`, except the newest processed row of each
    // sender device; the number deleted.
    QCoro::Task<qint64> pruneProcessedInbound(qint64 beforeMs);
    // `account`: the device's account when the session was opened by an inbound pre-key message; its pickle
    // is written in the same transaction, so a restart never finds the one-time key again.
    QCoro::Task<> commitDecryptedInbound(qint64 inboxId, ChatMessage message, OlmSession session,
                                         std::optional<DeviceIdentity> account = std::nullopt);
    // Rows of one drain pass in one transaction, each as `commitDecryptedInbound` (an entry without a message
    // only marks its row processed), the sessions once each, and the account. Raises StoreError when the write
    // fails or is dropped by closing: then nothing of it is stored.
    QCoro::Task<> commitDecryptedBatch(QList<InboundBatchEntry> entries, QList<OlmSession> sessions,
                                       std::optional<DeviceIdentity> account = std::nullopt);
    QCoro::Task<QList<OlmSession>> getOlmSessionsById(QStringList sessionIds);
    QCoro::Task<> commitPlaceholder(qint64 inboxId, ChatMessage placeholder);
    QCoro::Task<> commitSessionOnly(qint64 inboxId, OlmSession session,
                                    std::optional<DeviceIdentity> account = std::nullopt);
    QCoro::Task<int> resolveOrphanedPushStubs();
    static void _markProcessedInTxn(SqliteDb &db, qint64 id);
    // Without `touchConversation` the caller updates the message's conversation itself; true when the message
    // was written.
    static bool _putDecryptedInTxn(SqliteDb &db, qint64 inboxId, ChatMessage message, bool touchConversation = true);

    // Crypto records. Pickles are opaque here and never logged.
    QCoro::Task<> saveOlmSession(OlmSession session);
    // All rows in one transaction; raises StoreError when the write fails or is dropped by closing.
    QCoro::Task<> saveOlmSessions(QList<OlmSession> sessions);
    // A write of session rows that another thread hands straight to the store's thread (olm_session_write.h);
    // raises StoreError when the store is closing.
    [[nodiscard]] std::shared_ptr<OlmSessionWrite> beginOlmSessionWrite();
    QCoro::Task<QList<OlmSession>> getAllOlmSessions();
    QCoro::Task<> deleteAllOlmSessions();
    QCoro::Task<> savePeerDevices(QString jid, QList<PeerDevice> devices);
    QCoro::Task<QList<PeerDevice>> getActivePeerDevices(QString jid);
    QCoro::Task<QList<PeerDevice>> getPeerDevices(QString jid);
    QCoro::Task<std::optional<PeerDevice>> findPeerDevice(QString jid, qint64 deviceId);
    QCoro::Task<> deletePeerDevice(QString jid, qint64 deviceId);
    QCoro::Task<> clearPeerDevices(QString jid);
    QCoro::Task<> saveAccountIdentity(AccountIdentity identity);
    QCoro::Task<std::optional<AccountIdentity>> getAccountIdentity(QString jid);
    // `getAccountIdentity(peer)` (left empty when the peer is the own address), `getActivePeerDevices(peer)`
    // and `getActivePeerDevices(own)` in one store job; answered from memory when all three were read since
    // their last write.
    QCoro::Task<SendTargets> readSendTargets(QString peer, QString own);
    QCoro::Task<> saveDeviceIdentity(DeviceIdentity identity);
    QCoro::Task<std::optional<DeviceIdentity>> getDeviceIdentity(QString jid);
    QCoro::Task<> deleteDeviceIdentity(QString jid);

    // Wall clock in ms; replaceable so that freshness rules can be checked at exact times.
    void setClock(std::function<qint64()> clock) { _clock = std::move(clock); }
    [[nodiscard]] qint64 now() const { return _clock(); }

    // Side file: tombstones, archive cursors and flags.
    QCoro::Task<> markConversationDeleted(QString jid, qint64 at, std::optional<qint64> revision);
    QCoro::Task<std::optional<DeletedConversationMarker>> getConversationDeleted(QString jid);
    QCoro::Task<bool> isConversationDeleted(QString jid);
    QCoro::Task<bool> shouldDropDeletedConversationMessage(QString jid, qint64 messageTime);
    QCoro::Task<bool> shouldApplyServerDeletion(QString jid, qint64 serverTime, qint64 serverRevision);
    QCoro::Task<> clearConversationDeleted(QString jid);
    QCoro::Task<QSet<QString>> deletedConversationPeers();
    QCoro::Task<> pruneTombstonedSessions();
    QCoro::Task<> clearLocalDeletionsExcept(QSet<QString> keep);
    QCoro::Task<MamCursor> getMamCursor(QString jid);
    QCoro::Task<> setMamCursor(QString jid, MamCursor cursor);
    QCoro::Task<> clearMamCursor(QString jid);
    QCoro::Task<> setLastActiveChat(std::optional<QString> jid);
    QCoro::Task<bool> orderRepairDone();
    QCoro::Task<> setOrderRepairDone();
    QCoro::Task<std::optional<qint64>> lastFullMamSyncAt();
    QCoro::Task<> setLastFullMamSyncAt(qint64 ms);
    QCoro::Task<std::optional<QString>> monitorAlertLevel();
    QCoro::Task<> setMonitorAlertLevel(QString level);

    // Worker-side helpers, valid only inside a body given to _writeTxn or _read.
    static std::optional<ChatSession> sessionByJid(SqliteDb &db, const QString &bare);
    static std::optional<ChatMessage> latestMessage(SqliteDb &db, const QString &bare);
    std::optional<ChatSession> _getOrCreateSession(SqliteDb &db, const QString &jid);

    // Side file.
    [[nodiscard]] SideFile &sideFile() { return *_sideFile; }

    // Adds the texts written since the last pass to the search index, a bounded batch per transaction. Runs by
    // itself once writes pause; searches find the rows before it too.
    QCoro::Task<> indexPendingSearchText();
    // Merges of the text index a job handed to the store's thread cut short so far.
    [[nodiscard]] int searchMergesCutShort() const { return _searchMergesCutShort; }

    // The disk was full at the last write, and no write has succeeded since nor has space come back.
    [[nodiscard]] bool storageFull() const { return _storageFull; }
    // A failure said the file is damaged; from then on the store is not to be trusted.
    [[nodiscard]] bool isDamaged() const { return _damaged; }
    // How often a full disk is looked at again for free space (tests shorten it).
    void setSpaceProbeInterval(std::chrono::milliseconds interval);
    // Free space at which a full disk counts as writable again.
    [[nodiscard]] qint64 spaceNeededToResume() const;

    // A failure of a store job, handed over on the application thread; a full disk or damage is noted.
    void _noteFault(const std::exception_ptr &error);
    void _noteWritten();

signals:
    void committed();
    // Writes began failing for lack of disk space (true), or space is back or a write succeeded (false).
    void storageFullChanged(bool full);
    // Emitted once, at the first failure that says the file is damaged.
    void damaged();

private:
    friend class LiveQuery;
    friend class OlmSessionWrite;
    ChatDatabase(QString directory, QString name, bool createdNow);

    template<typename T, typename Job>
    QCoro::Task<detail::Outcome<T>> runJob(Job job, QThreadPool *pool = nullptr);
    template<typename F>
    auto readOn(SqliteDb *db, QThreadPool *pool, F body)
        -> QCoro::Task<detail::Stored<std::invoke_result_t<F &, SqliteDb &>>>;
    // Runs `fn()` on the side-file thread; side-file work never waits for database writes.
    template<typename F>
    auto _onSideFile(F fn) -> QCoro::Task<std::invoke_result_t<F &>>;

    QCoro::Task<> backfillLastMessages();
    QCoro::Task<> repairInboundProcessed();
    void notifyCommitted(const std::set<std::string> &touched);

    QString _directory;
    QString _name;
    bool _createdNow = false;
    // This store holds its name in the process-wide set of open names until close or destruction.
    bool _holdsName = false;
    qint64 _logBudgetBytes = 0;
    bool _storageFull = false;
    bool _damaged = false;
    QTimer *_spaceProbe = nullptr;
    void _setStorageFull(bool full);
    void _probeSpace();
    std::optional<QCoro::Task<>> _pendingBackfill;
    std::function<qint64()> _clock;

    // Shared with running operations, which may resume after the store object is gone.
    struct State {
        bool closed = false;
        int writesInFlight = 0;
        // Set when close gives up waiting: an unfinished write is rolled back instead of committed.
        std::atomic_bool abandonWrites{false};
    };
    std::shared_ptr<State> _state = std::make_shared<State>();

    std::unique_ptr<SqliteDb> _db;
    std::unique_ptr<QThreadPool> _pool;
    // A second connection on its own thread for the live queries.
    std::unique_ptr<SqliteDb> _readerDb;
    std::unique_ptr<QThreadPool> _readerPool;
    // A third connection, used only by the crypto worker's session writes (see OlmSessionWrite).
    std::unique_ptr<SqliteDb> _sessionDb;
    std::unique_ptr<QThreadPool> _sidePool;
    // The store's thread as other threads reach it; emptied when the store goes.
    std::shared_ptr<StoreGate> _gate;
    std::shared_ptr<SideFile> _sideFile;
    QList<QPointer<LiveQuery>> _watches;
    QTimer *_searchIndexTimer = nullptr;
    int _searchMergesCutShort = 0;
    // A pass of indexPendingSearchText runs; another one waits for it.
    bool _searchIndexing = false;
    // Since the last commit of a write other than the indexer's own.
    QElapsedTimer _sinceWrite;
    // Active devices per bare address, as last read; every device write drops the address's entry and bumps
    // the generation, so a read that overlapped a write never fills the cache.
    QHash<QString, QList<PeerDevice>> _activeDevices;
    quint64 _deviceWrites = 0;
    void _forgetDevices(const QString &bare);
    // Account identities by bare address, as last read (none: no row); kept like the device lists.
    QHash<QString, std::optional<AccountIdentity>> _identities;
    quint64 _identityWrites = 0;
};

template<typename T, typename Job>
QCoro::Task<detail::Outcome<T>> ChatDatabase::runJob(Job job, QThreadPool *pool)
{
    if (pool && pool != _pool.get()) {
        detail::WorkerAwaiter<T, Job> awaiter(pool, std::move(job));
        detail::Outcome<T> out = co_await awaiter;
        co_return out;
    }
    // A job on the connection holds it while it runs (see StoreGate).
    std::shared_ptr<StoreGate> gate = _gate;
    ++gate->queued;
    gate->preempt();
    auto guarded = [gate, job = std::move(job)]() mutable {
        std::lock_guard lock(gate->connection);
        detail::Outcome<T> out = job();
        --gate->queued;
        return out;
    };
    detail::WorkerAwaiter<T, decltype(guarded)> awaiter(_pool.get(), std::move(guarded));
    detail::Outcome<T> out = co_await awaiter;
    co_return out;
}

template<typename F>
auto ChatDatabase::_onSideFile(F fn) -> QCoro::Task<std::invoke_result_t<F &>>
{
    using R = std::invoke_result_t<F &>;
    auto job = [fn = std::move(fn)]() mutable {
        detail::Outcome<R> o;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                o.value.emplace();
            } else {
                o.value.emplace(fn());
            }
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    };
    detail::WorkerAwaiter<R, decltype(job)> awaiter(_sidePool.get(), std::move(job));
    auto out = co_await awaiter;
    if (out.error)
        std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*out.value);
}

template<typename F>
auto ChatDatabase::readOn(SqliteDb *db, QThreadPool *pool, F body)
    -> QCoro::Task<detail::Stored<std::invoke_result_t<F &, SqliteDb &>>>
{
    using R = std::invoke_result_t<F &, SqliteDb &>;
    // Built in its own statement: g++ 12 mishandles temporaries inside co_await expressions.
    auto job = [db, body = std::move(body)]() mutable {
        detail::Outcome<R> o;
        try {
            if (!db->isOpen())
                throw StoreError("[store] database is closed");
            if constexpr (std::is_void_v<R>) {
                body(*db);
                o.value.emplace();
            } else {
                o.value.emplace(body(*db));
            }
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    };
    QPointer<ChatDatabase> self(this);
    auto task = runJob<R>(std::move(job), pool);
    auto out = co_await std::move(task);
    if (out.error) {
        if (self)
            self->_noteFault(out.error);
        std::rethrow_exception(out.error);
    }
    co_return std::move(*out.value);
}

template<typename F>
auto ChatDatabase::_read(F body) -> QCoro::Task<detail::Stored<std::invoke_result_t<F &, SqliteDb &>>>
{
    return readOn(_db.get(), _pool.get(), std::move(body));
}

template<typename F>
auto ChatDatabase::_readLive(F body) -> QCoro::Task<detail::Stored<std::invoke_result_t<F &, SqliteDb &>>>
{
    return readOn(_readerDb.get(), _readerPool.get(), std::move(body));
}

template<typename F>
auto ChatDatabase::_writeTxn(F body)
    -> QCoro::Task<std::optional<detail::Stored<std::invoke_result_t<F &, SqliteDb &>>>>
{
    using R = std::invoke_result_t<F &, SqliteDb &>;
    auto state = _state;
    if (state->closed)
        co_return std::nullopt;
    ++state->writesInFlight;
    SqliteDb *db = _db.get();
    QPointer<ChatDatabase> self(this);
    auto job = [db, state, body = std::move(body)]() mutable {
        detail::Outcome<R> o;
        try {
            if (!db->isOpen())
                throw StoreError("[store] database is closed");
            o.touched = detail::runWriteTransaction(*db, state->abandonWrites, [&] {
                if constexpr (std::is_void_v<R>) {
                    body(*db);
                    o.value.emplace();
                } else {
                    o.value.emplace(body(*db));
                }
            });
        } catch (...) {
            o.error = std::current_exception();
            o.value.reset();
        }
        return o;
    };
    auto task = runJob<R>(std::move(job));
    auto out = co_await std::move(task);
    --state->writesInFlight;
    if (out.error) {
        if (state->closed)
            co_return std::nullopt;
        if (self)
            self->_noteFault(out.error);
        std::rethrow_exception(out.error);
    }
    if (self) {
        self->_noteWritten();
        self->notifyCommitted(out.touched);
    }
    co_return std::move(out.value);
}

} // namespace ostrel
