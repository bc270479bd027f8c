#include "data/local/chat_database.h"

#include "data/local/local_files.h"
#include "data/local/olm_session_write.h"
#include "data/local/sqlite_connection_state.h"
#include "data/local/store_schema.h"
#include "data/local/text_search.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QDebug>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

namespace ostrel {

namespace {

using namespace std::chrono_literals;

constexpr auto kCloseWriteWait = 2s;
constexpr auto kCloseWritePoll = 20ms;

// Store names open in this process; a second open of the same name is refused. Never destroyed, so that a
// store destroyed during static destruction still finds it.
class OpenNames {
public:
    bool claim(const QString &name)
    {
        std::lock_guard lock(_mutex);
        if (_names.contains(name))
            return false;
        _names.insert(name);
        return true;
    }
    void release(const QString &name)
    {
        std::lock_guard lock(_mutex);
        _names.remove(name);
    }

private:
    std::mutex _mutex;
    QSet<QString> _names;
};

OpenNames &openNames()
{
    static auto *names = new OpenNames;
    return *names;
}

// The integrity check at open stops after this long.
constexpr int kOpenCheckBudgetMs = 1500;
// While the disk is full, free space is looked at this often.
constexpr std::chrono::milliseconds kSpaceProbeInterval{5000};
// Free space beyond the log's threshold at which writes are tried again.
constexpr qint64 kSpaceMargin = 1 << 20;

// A pause in writes this long lets the search index catch up.
constexpr std::chrono::milliseconds kSearchIndexIdle{1500};
} // namespace

int ChatDatabase::logPagesFor(qint64 freeBytes, qint64 pageSize)
{
    // A burst of large commits (an archive catch-up) rewrites the same index pages in every commit: a longer
    // log copies each of them back fewer times. On a small disk the log takes at most a sixteenth of what was
    // free at open.
    if (freeBytes < 0 || pageSize <= 0)
        return kMaxLogPages;
    return int(std::clamp<qint64>(freeBytes / 16 / pageSize, kMinLogPages, kMaxLogPages));
}

namespace {

QCoro::Task<> logFailure(QCoro::Task<> task, const char *tag)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qWarning().noquote() << tag << "failed:" << e.what();
    } catch (...) {
        qWarning().noquote() << tag << "failed";
    }
}

} // namespace

LiveQuery::LiveQuery(ChatDatabase *db, const std::string &table, LiveQueryFn query)
    : _db(db), _table(table), _query(std::move(query))
{
}

LiveQuery::~LiveQuery() = default;

void LiveQuery::refresh()
{
    if (_running) {
        _dirty = true;
        return;
    }
    (void)logFailure(loop(), "[store] live query");
}

QCoro::Task<> LiveQuery::loop()
{
    QPointer<LiveQuery> self(this);
    _running = true;
    do {
        _dirty = false;
        try {
            if (!_db)
                break;
            LiveQueryFn query = _query;
            const std::any result = co_await _db->_readLive(std::move(query));
            if (!self)
                co_return;
            deliver(result);
        } catch (const std::exception &e) {
            if (self && self->_db && !self->_db->closed())
                qWarning().noquote() << "[store] live query failed:" << e.what();
        }
        if (!self)
            co_return;
    } while (_dirty);
    _running = false;
}

SessionsWatch::SessionsWatch(ChatDatabase *db)
    : LiveQuery(db, "ChatSession", [](SqliteDb &sql) -> std::any {
          const auto rows = queryRecords(sql, chatSessionSchema(), "ORDER BY lastActivityAt DESC, id ASC");
          return QList<ChatSession>(rows.begin(), rows.end());
      })
{
}

void SessionsWatch::deliver(const std::any &result)
{
    const auto &rows = std::any_cast<const QList<ChatSession> &>(result);
    if (_last && *_last == rows)
        return;
    _last = rows;
    emit sessionsChanged(rows);
}

MessagesWatch::MessagesWatch(ChatDatabase *db, QString chatJid)
    : LiveQuery(db, "ChatMessage",
                [jid = chatJid](SqliteDb &sql) -> std::any {
                    static const std::string tail = "WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0 ORDER BY "
                        + std::string(ChatMessageCanonicalOrder::sortByCanonicalDesc) + " LIMIT "
                        + std::to_string(ChatDatabase::kWatchMessagesLimit);
                    const auto rows = queryRecords(sql, chatMessageSchema(), tail,
                                                   [&](SqlStatement &st) { st.bind(1, jid); });
                    return QList<ChatMessage>(rows.begin(), rows.end());
                }),
      _chatJid(std::move(chatJid))
{
}

void MessagesWatch::deliver(const std::any &result)
{
    const auto &rows = std::any_cast<const QList<ChatMessage> &>(result);
    if (_last && *_last == rows)
        return;
    _last = rows;
    emit messagesChanged(rows);
}

ChatDatabase::ChatDatabase(QString directory, QString name, bool createdNow)
    : _directory(std::move(directory)), _name(std::move(name)), _createdNow(createdNow),
      _db(std::make_unique<SqliteDb>()), _pool(std::make_unique<QThreadPool>()),
      _readerDb(std::make_unique<SqliteDb>()), _readerPool(std::make_unique<QThreadPool>()),
      _sessionDb(std::make_unique<SqliteDb>()), _sidePool(std::make_unique<QThreadPool>())
{
    _pool->setMaxThreadCount(1);
    _pool->setExpiryTimeout(-1);
    _readerPool->setMaxThreadCount(1);
    _readerPool->setExpiryTimeout(-1);
    _sidePool->setMaxThreadCount(1);
    _clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    _searchIndexTimer = new QTimer(this);
    _searchIndexTimer->setSingleShot(true);
    _searchIndexTimer->setInterval(kSearchIndexIdle);
    connect(_searchIndexTimer, &QTimer::timeout, this,
            [this] { (void)logFailure(indexPendingSearchText(), "[store] search index"); });
    _spaceProbe = new QTimer(this);
    _spaceProbe->setInterval(kSpaceProbeInterval);
    connect(_spaceProbe, &QTimer::timeout, this, &ChatDatabase::_probeSpace);
    _sideFile = std::make_shared<SideFile>(_directory + QLatin1Char('/') + _name + QStringLiteral("_ui.json"));
    _gate = std::make_shared<StoreGate>();
    _gate->db = _db.get();
    _gate->pool = _pool.get();
    _gate->sessionDb = _sessionDb.get();
}

ChatDatabase::~ChatDatabase()
{
    {
        std::lock_guard lock(_gate->lifetime);
        _gate->db = nullptr;
        _gate->pool = nullptr;
        _gate->sessionDb = nullptr;
    }
    _state->closed = true;
    _state->abandonWrites = true;
    _db->interrupt();
    _readerDb->interrupt();
    _pool->waitForDone();
    _readerPool->waitForDone();
    _sidePool->waitForDone();
    _db->close();
    _readerDb->close();
    {
        std::lock_guard session(_gate->sessionConnection);
        _sessionDb->close();
    }
    if (_holdsName)
        openNames().release(_name);
}

QString ChatDatabase::dbNameForJid(const QString &jid)
{
    QString out = QStringLiteral("ostrel_v2_");
    out.reserve(out.size() + jid.size());
    for (const QChar c : jid) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'
            || u == '.' || u == '-';
        out.append(keep ? c : QLatin1Char('_'));
    }
    return out.toLower();
}

QCoro::Task<QString> ChatDatabase::resolveAppDataDirectory()
{
    co_return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString ChatDatabase::databasePath(const QString &directory, const QString &name)
{
    return directory + QLatin1Char('/') + name + QStringLiteral(".sqlite");
}

QCoro::Task<std::unique_ptr<ChatDatabase>> ChatDatabase::open(QString directory, QString name)
{
    // The name becomes a file name in the data directory: it must stay a single path element.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == QLatin1String(".")
        || name == QLatin1String(".."))
        throw StoreError("[store] invalid store name");
    const QString path = databasePath(directory, name);
    const bool createdNow = !QFileInfo::exists(path);
    if (!openNames().claim(name))
        throw StoreError("[store] store is already open in this process");
    std::unique_ptr<ChatDatabase> store(new ChatDatabase(directory, name, createdNow));
    store->_holdsName = true;
    SqliteDb *db = store->_db.get();
    SqliteDb *reader = store->_readerDb.get();
    SqliteDb *session = store->_sessionDb.get();
    auto logBytes = std::make_shared<std::atomic<qint64>>(0);
    auto queued = std::make_shared<std::atomic_bool>(false);
    auto openJob = [db, reader, session, directory, path, logBytes, queued]() {
        detail::Outcome<void> o;
        try {
            // The history is private: folders we create are owner-only, and so is the file (and the journal
            // files SQLite derives from it) from its first byte.
            if (!makePrivateDirectory(directory))
                throw StoreError("[store] cannot create data directory");
            db->open(path);
            registerTextSearch(*db);
            // Damage found now is told before anything is written to the file; a large store whose check takes
            // longer than the budget is taken as it is (a damaged page then fails when it is read).
            const std::optional<bool> sound = db->quickCheck(kOpenCheckBudgetMs);
            if (!sound)
                qWarning().noquote() << "[store] integrity check at open stopped after" << kOpenCheckBudgetMs << "ms";
            else if (!*sound)
                throw StoreError("[store] the database file is damaged", StoreFault::damaged);
            createStoreSchema(*db);
            queued->store(db->prepare("SELECT 1 FROM ChatMessageSearchQueue LIMIT 1").step());
            db->clearTouchedTables();
            const QStorageInfo volume(directory);
            const qint64 pageSize = walPageSize(*db);
            const int logPages = logPagesFor(volume.isValid() ? volume.bytesAvailable() : -1, pageSize);
            logBytes->store(qint64(logPages) * pageSize);
            checkpointInBackground(*db, logPages);
            reader->open(path);
            registerTextSearch(*reader);
            session->open(path);
            registerTextSearch(*session);
            shareCheckpoints(*session, *db);
            o.value.emplace();
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    };
    auto openTask = store->runJob<void>(std::move(openJob));
    auto opened = co_await std::move(openTask);
    if (opened.error)
        std::rethrow_exception(opened.error); // the store's destructor releases the name
    store->_logBudgetBytes = logBytes->load();
    if (queued->load())
        store->_searchIndexTimer->start();
    co_await store->clearStaleComposing();
    store->_pendingBackfill.emplace(logFailure(store->backfillLastMessages(), "[store] backfill"));
    (void)logFailure(store->repairInboundProcessed(), "[store] inbox repair");
    co_return store;
}

QCoro::Task<> ChatDatabase::close()
{
    auto state = _state;
    if (state->closed)
        co_return;
    state->closed = true;
    _searchIndexTimer->stop();
    _spaceProbe->stop();
    QPointer<ChatDatabase> self(this);
    if (_pendingBackfill) {
        QCoro::Task<> backfill = std::move(*_pendingBackfill);
        _pendingBackfill.reset();
        co_await std::move(backfill);
    }
    const QDeadlineTimer deadline(kCloseWriteWait);
    while (state->writesInFlight > 0 && !deadline.hasExpired())
        co_await QCoro::sleepFor(kCloseWritePoll);
    if (!self)
        co_return;
    if (state->writesInFlight > 0) {
        qWarning().noquote() << "[store] closing with" << state->writesInFlight << "writes in flight";
        state->abandonWrites = true;
        _db->interrupt();
    }
    SqliteDb *db = _db.get();
    auto closeJob = [db]() {
        db->close();
        detail::Outcome<void> o;
        o.value.emplace();
        return o;
    };
    auto closeTask = runJob<void>(std::move(closeJob));
    co_await std::move(closeTask);
    if (!self)
        co_return;
    SqliteDb *reader = _readerDb.get();
    _readerDb->interrupt();
    auto closeReaderJob = [reader]() {
        reader->close();
        detail::Outcome<void> o;
        o.value.emplace();
        return o;
    };
    auto closeReaderTask = runJob<void>(std::move(closeReaderJob), _readerPool.get());
    co_await std::move(closeReaderTask);
    if (!self)
        co_return;
    {
        // A session write in place holds the connection until its commit ends.
        std::lock_guard session(_gate->sessionConnection);
        _sessionDb->close();
    }
    if (self && self->_holdsName) {
        openNames().release(self->_name);
        self->_holdsName = false;
    }
}

QString ChatDatabase::setAsideDamaged(const QString &directory, const QString &name)
{
    const QString path = databasePath(directory, name);
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString kept = path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(kept); ++n)
        kept = path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    if (QFileInfo::exists(path) && !QFile::rename(path, kept))
        throw StoreError("[store] cannot move the damaged database file aside");
    // The log belongs to the damaged file: it goes with it, and a new file must not replay it.
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFileInfo::exists(path + suffix) && !QFile::rename(path + suffix, kept + suffix))
            QFile::remove(path + suffix);
    }
    // The archive positions of the side file describe the old file's contents: a new store fetches the
    // history again. Deletions and the other values stay.
    SideFile(directory + QLatin1Char('/') + name + QStringLiteral("_ui.json")).update([](nlohmann::ordered_json &json) {
        bool changed = false;
        for (const char *key : {"mamCursors", "lastFullMamSyncAt"}) {
            if (json.contains(key)) {
                json.erase(key);
                changed = true;
            }
        }
        return changed;
    });
    qWarning().noquote() << "[store] damaged message store kept as" << kept;
    return kept;
}

void ChatDatabase::setSpaceProbeInterval(std::chrono::milliseconds interval)
{
    _spaceProbe->setInterval(interval);
}

qint64 ChatDatabase::spaceNeededToResume() const
{
    return _logBudgetBytes + kSpaceMargin;
}

void ChatDatabase::_noteFault(const std::exception_ptr &error)
{
    switch (storeFaultOf(error)) {
    case StoreFault::diskFull:
        _setStorageFull(true);
        break;
    case StoreFault::damaged:
        if (!_damaged) {
            _damaged = true;
            qWarning().noquote() << "[store] the message store is damaged:" << _name;
            emit damaged();
        }
        break;
    case StoreFault::none:
        break;
    }
}

void ChatDatabase::_noteWritten()
{
    _setStorageFull(false);
}

void ChatDatabase::_setStorageFull(bool full)
{
    if (_storageFull == full)
        return;
    _storageFull = full;
    if (full) {
        qWarning().noquote() << "[store] disk full: writes to" << _name << "fail until space is freed";
        _spaceProbe->start();
    } else {
        qWarning().noquote() << "[store] disk space available again: writes to" << _name << "resume";
        _spaceProbe->stop();
    }
    emit storageFullChanged(full);
}

void ChatDatabase::_probeSpace()
{
    if (_state->closed) {
        _spaceProbe->stop();
        return;
    }
    QStorageInfo volume(_directory);
    volume.refresh();
    if (volume.isValid() && volume.bytesAvailable() >= spaceNeededToResume())
        _setStorageFull(false);
}

std::unique_ptr<SessionsWatch> ChatDatabase::watchSessions()
{
    auto watch = std::make_unique<SessionsWatch>(this);
    _watches.append(watch.get());
    QTimer::singleShot(0, watch.get(), [w = watch.get()] { w->refresh(); });
    return watch;
}

std::unique_ptr<MessagesWatch> ChatDatabase::watchMessages(const QString &jid)
{
    auto watch = std::make_unique<MessagesWatch>(this, bareJid(jid));
    _watches.append(watch.get());
    QTimer::singleShot(0, watch.get(), [w = watch.get()] { w->refresh(); });
    return watch;
}

void ChatDatabase::notifyCommitted(const std::set<std::string> &touched)
{
    // The search index's own tables hold nothing a reader shows.
    if (std::all_of(touched.begin(), touched.end(),
                    [](const std::string &t) { return t.rfind(search::kTable, 0) == 0; }))
        return;
    // Message texts are indexed once writes pause.
    if (touched.count("ChatMessage"))
        _searchIndexTimer->start();
    _sinceWrite.start();
    _watches.removeAll(nullptr);
    const auto watches = _watches;
    for (const QPointer<LiveQuery> &w : watches) {
        if (w && touched.count(w->_table))
            w->refresh();
    }
    emit committed();
}

namespace {

// How many segments of a level the text index merges into one: many while a backlog is indexed (few merges,
// each of small segments), few once it is done (fewer segments for the searches to read).
void setSearchMergeWidth(SqliteDb &db, int segments)
{
    SqlStatement current = db.prepare("SELECT v FROM ChatMessageSearch_config WHERE k = 'usermerge'");
    if (current.step() && current.int64(0) == segments)
        return;
    current.reset();
    SqlStatement set = db.prepare("INSERT INTO ChatMessageSearch (ChatMessageSearch, rank) VALUES ('usermerge', ?)");
    set.bindAll(segments);
    set.run();
}

// A merge of the text index cut short by a job handed to the store's thread.
struct MergePreempted {};

// Runs `fn` while a job handed over meanwhile may stop it; throws MergePreempted when one did. The check runs
// between a few steps of every statement on the connection, the text index's own among them.
template<typename F>
void preemptibleOn(StoreGate &gate, SqliteDb &db, F fn)
{
    gate.preempted.store(false);
    gate.preemptible.store(true);
    // This job is one of the queued; any other is waiting for the connection already.
    if (gate.queued.load() > 1)
        gate.preempted.store(true);
    const auto stop = [](void *g) -> int { return static_cast<StoreGate *>(g)->preempted.load() ? 1 : 0; };
    sqlite3_progress_handler(db.handle(), 16, stop, &gate);
    std::exception_ptr error;
    const bool run = !gate.preempted.load();
    if (run) {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    }
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    gate.preemptible.store(false);
    const bool preempted = gate.preempted.exchange(false);
    if (!run || (preempted && error))
        throw MergePreempted{};
    if (error)
        std::rethrow_exception(error);
}

} // namespace

QCoro::Task<> ChatDatabase::indexPendingSearchText()
{
    // Short slices, each its own transaction: a write queued meanwhile goes between two of them. Queued rows
    // are added in slices of a bounded time. The text index merges its segments only here (not at commits),
    // in transactions of their own that a write handed over meanwhile interrupts: one step of a merge can
    // take long (a frequent trigram's list is merged whole), and a write never waits for it. While rows are
    // queued, wide merges of the small new segments; once the queue is empty, the narrower merges that leave
    // the searches few segments, and those only while no other write came for a while. A merge cut short is
    // tried again once writes pause long enough; no further rows are added meanwhile, so that segments do not
    // pile up (searches read the rows still queued).
    constexpr int kSliceRows = 16;
    constexpr qint64 kSliceNs = 400'000;
    constexpr int kMergePages = 4;
    constexpr int kBacklogMergeWidth = 16;
    constexpr int kIdleMergeWidth = 4;
    constexpr qint64 kQuietMs = 250;
    // A merge cut short is tried again once no write came for this long, twice as long after each cut.
    constexpr qint64 kFirstRetryQuietMs = 4;
    // Merge steps, at most this many in one run once the queue is empty.
    constexpr int kMaxMergeSlices = 4000;
    QPointer<ChatDatabase> self(this);
    // One pass at a time: two would cut each other's merges short.
    while (_searchIndexing) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        if (!self)
            co_return;
    }
    _searchIndexing = true;
    struct Running {
        QPointer<ChatDatabase> store;
        ~Running()
        {
            if (store)
                store->_searchIndexing = false;
        }
    } running{self};
    const std::shared_ptr<StoreGate> gate = _gate;
    const auto logPressure = [this] { return logOverThreshold(*_db); };
    const auto quietFor = [this](qint64 ms) { return !_sinceWrite.isValid() || _sinceWrite.elapsed() >= ms; };
    bool backlog = true;
    bool mergeOwed = false;
    qint64 retryQuietMs = kFirstRetryQuietMs;
    for (int mergeSlices = 0; mergeSlices < kMaxMergeSlices;) {
        // Work that can wait: a log past its threshold is left to the copier first, so that it starts over
        // before a user's write has to copy it back itself (up to a second, as a long read can hold the copy).
        for (int waits = 0; waits < 100 && logPressure(); ++waits) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
            if (!self)
                co_return;
        }
        while (!backlog && !quietFor(kQuietMs)) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(kQuietMs));
            if (!self)
                co_return;
        }
        while (mergeOwed && !quietFor(retryQuietMs)) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(retryQuietMs));
            if (!self)
                co_return;
        }
        if (backlog && !mergeOwed) {
            // Whether the queue is empty now.
            const auto indexed = co_await _writeTxn([](SqliteDb &db) {
                QElapsedTimer clock;
                clock.start();
                bool queueEmpty = false;
                while (!queueEmpty && clock.nsecsElapsed() < kSliceNs)
                    queueEmpty = indexQueuedSearchText(db, kSliceRows) < kSliceRows;
                return queueEmpty;
            });
            if (!indexed || !self)
                co_return;
            if (*indexed) {
                // The queue is empty: the narrower merges follow once writes pause.
                backlog = false;
                continue;
            }
        }
        const bool idle = !backlog;
        // Built in its own statement: g++ 12 mishandles temporaries inside co_await expressions.
        auto step = [gate, idle](SqliteDb &db) {
            QElapsedTimer clock;
            clock.start();
            setSearchMergeWidth(db, idle ? kIdleMergeWidth : kBacklogMergeWidth);
            bool any = false;
            preemptibleOn(*gate, db, [&] {
                static const std::string merge = "INSERT INTO ChatMessageSearch (ChatMessageSearch, rank) "
                                                 "VALUES ('merge', " + std::to_string(kMergePages) + ")";
                do {
                    const qint64 before = db.totalChanges();
                    db.exec(merge.c_str());
                    // Fewer than two changes: the merge found nothing to do.
                    if (db.totalChanges() - before < 2)
                        break;
                    any = true;
                } while (clock.nsecsElapsed() < kSliceNs);
            });
            return any;
        };
        std::optional<bool> merged;
        bool preempted = false;
        try {
            merged = co_await _writeTxn(std::move(step));
        } catch (const MergePreempted &) {
            preempted = true;
        }
        if (!self)
            co_return;
        if (preempted) {
            ++_searchMergesCutShort;
            if (mergeOwed)
                retryQuietMs = std::min(retryQuietMs * 2, kQuietMs);
            mergeOwed = true;
            continue;
        }
        if (!merged || !self)
            co_return;
        mergeOwed = false;
        retryQuietMs = kFirstRetryQuietMs;
        if (idle) {
            if (!*merged)
                co_return;
            ++mergeSlices;
        }
    }
}

QCoro::Task<> ChatDatabase::backfillLastMessages()
{
    auto body = [](SqliteDb &db) {
        const auto &sessions = chatSessionSchema();
        const auto &messages = chatMessageSchema();
        static const std::string newestTail =
            "WHERE chatJid = ? ORDER BY " + std::string(ChatMessageCanonicalOrder::sortByCanonicalDesc) + " LIMIT 1";
        for (ChatSession s : queryRecords(db, sessions, "ORDER BY id")) {
            bool changed = false;
            const QString label = displayLabel(s.displayName, s.remoteJid);
            if (s.displayName != label) {
                s.displayName = label;
                changed = true;
            }
            const auto newest =
                queryFirst(db, messages, newestTail, [&](SqlStatement &st) { st.bind(1, s.remoteJid); });
            if (newest) {
                s.lastMessage = rosterPreviewForMessage(*newest);
                s.lastMessageFromMe = newest->isOutgoing;
                s.lastMessageForwarded = newest->forwardFromName.has_value();
                s.lastMessageReactions = reactionSummaryForMessage(*newest);
            } else if (!changed) {
                continue;
            }
            // Only these fields change; the rest of the row is as just read in this transaction.
            SqlStatement update = db.prepare("UPDATE ChatSession SET displayName = ?, lastMessage = ?, "
                                             "lastMessageFromMe = ?, lastMessageForwarded = ?, "
                                             "lastMessageReactions = ? WHERE id = ?");
            update.bindAll(s.displayName, s.lastMessage, s.lastMessageFromMe, s.lastMessageForwarded);
            if (s.lastMessageReactions.isEmpty())
                update.bindNull(5);
            else
                update.bind(5, encodeTextList(s.lastMessageReactions));
            update.bind(6, s.id);
            update.run();
        }
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::repairInboundProcessed()
{
    struct Counts {
        qint64 total = 0, unprocessed = 0, processed = 0;
    };
    QPointer<ChatDatabase> self(this);
    auto body = [](SqliteDb &db) {
        SqlStatement st = db.prepare("SELECT COUNT(*), COUNT(CASE WHEN processed = 0 THEN 1 END), "
                                     "COUNT(CASE WHEN processed = 1 THEN 1 END) FROM InboundCiphertext");
        Counts c;
        if (st.step()) {
            c.total = st.int64(0);
            c.unprocessed = st.int64(1);
            c.processed = st.int64(2);
        }
        return c;
    };
    const Counts counts = co_await _read(std::move(body));
    if (counts.total == 0 || counts.unprocessed + counts.processed == counts.total || !self)
        co_return;
    auto rewrite = [](SqliteDb &db) {
        const auto &schema = inboundCiphertextSchema();
        // Storing each row back writes an explicit false where no value was stored.
        for (InboundCiphertext row : queryRecords(db, schema, "ORDER BY id"))
            putRecord(db, schema, row);
    };
    co_await self->_writeTxn(std::move(rewrite));
}

std::set<std::string> detail::runWriteTransaction(SqliteDb &db, const std::atomic_bool &abandon,
                                                  const std::function<void()> &body)
{
    // Prepared once per connection: parsing them again costs a few microseconds a write.
    static const std::string begin = "BEGIN IMMEDIATE";
    static const std::string commit = "COMMIT";
    db.clearTouchedTables();
    db.prepare(begin).run();
    try {
        body();
        if (abandon.load())
            throw StoreError("[store] write abandoned by close");
        db.prepare(commit).run();
    } catch (...) {
        try {
            db.exec("ROLLBACK");
        } catch (...) {
        }
        db.clearTouchedTables();
        throw;
    }
    return db.takeTouchedTables();
}

} // namespace ostrel
