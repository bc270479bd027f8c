// Catch-up of 10,000 archived messages across 50 conversations from a real Prosody on loopback, at pages of 50
// and of the service's page size, against baselines: a raw client that pages the same archive with the same
// queries (at the same page sizes) and does nothing else, the same rows inserted straight into SQLite (the
// median of five runs; with the raw paging, the floor: cpu_ratio_to_floor), and a parse and batch insert of the
// same result stanzas through the store. Both pagings report this process's CPU time; the catch-up also reports its UI
// thread's share of it, the store transactions, the CPU time of the text index work it leaves for later and the peak
// resident memory, and in a run of its own the longest stall of a 1 ms timer on the UI thread. The insert baselines and
// the catch-up run into an empty store and into one already holding 1,000,000 messages (built once, kept under the
// build directory). Both pagings also report the server's CPU time over the run and the share of the wall time
// it was busy (server_busy): the server pages its archive on one core, so where that share is near 1 for both,
// their wall times differ by the server's own cost of the same queries, which varies from run to run; the raw
// client pages again right after each catch-up, for a ratio in the same server state (ratio_to_raw_after).
#include "data/local/chat_database.h"
#include "data/network/incoming/stanza_parser.h"
#include "data/network/outgoing/outbox.h"
#include "data/network/archive/archive_intake.h"
#include "store/store_bench_support.h"
#include "support/bench_service.h"
#include "support/idle_archive_sync.h"
#include "support/idle_deletion_sync.h"
#include "support/coro_helpers.h"
#include "support/process_memory.h"
#include "support/ui_stall_probe.h"
#include "support/prosody_fixture.h"
#include "xmpp/archive_query.h"
#include "xmpp/xmpp_client.h"
#include "data/network/xmpp_service_parts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using namespace ostrel;
using namespace std::chrono_literals;

constexpr int kPeers = 50;
constexpr int kPerPeer = 200;
constexpr int kMessages = kPeers * kPerPeer;
// Prosody's file storage reads the whole archive for every page: paging 10,000 items takes minutes.
constexpr auto kPagingLimit = 1800s;
const QString kOwner = QStringLiteral("benchcu");
const QString kOwnerJid = QStringLiteral("benchcu@localhost");
// Messages already in the store before the catch-up, by the store argument of the benchmarks.
constexpr qint64 kFilledRows = 1'000'000;
constexpr int kFilledChats = 500;

QString peerName(int i)
{
    return QStringLiteral("benchcu_p%1").arg(i, 2, 10, QLatin1Char('0'));
}

// The benchmark sends nothing: the session-start flush stays out.
class IdleOutbox : public Outbox {
public:
    using Outbox::Outbox;
    QCoro::Task<> flushPending() override { co_return; }
};

std::unique_ptr<xmpp::XmppClient> client(const QString &user, const QString &resource)
{
    auto &server = test::ProsodyServer::shared();
    xmpp::XmppClientSettings settings;
    settings.jid = user + QStringLiteral("@localhost/") + resource;
    settings.password = user + QStringLiteral("pass");
    settings.host = QStringLiteral("localhost");
    settings.port = quint16(server.httpsPort());
    settings.caCertificateFiles = {server.caFile()};
    auto c = std::make_unique<xmpp::XmppClient>(settings);
    c->connect();
    if (!test::waitUntil([&] { return c->isSessionReady(); }, 15s))
        return nullptr;
    return c;
}

double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds of this process so far (the server runs in its own).
double processCpuSeconds()
{
    return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

// CPU seconds of the server's process so far, from /proc (0 when it cannot be read).
double serverCpuSeconds()
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(test::ProsodyServer::shared().pid()));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces: utime and stime are
    // the 12th and 13th of them.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Pages the owner's archive as the catch-up of an empty store does: the last 30 days, oldest first, `max`
// results a page.
QCoro::Task<int> pageArchive(xmpp::XmppClient *c, QString start, int max = ArchiveSync::kArchivePageSize)
{
    xmpp::ArchiveQuery query;
    query.start = start;
    query.max = max;
    query.timeout = ArchiveSync::kArchivePageTimeout;
    int pages = 0;
    for (;;) {
        const auto page = co_await c->queryArchive(query);
        if (!page || page->isError())
            co_return -1;
        ++pages;
        if (page->complete || page->last.isEmpty())
            co_return pages;
        query.after = page->last;
    }
}

QString windowStart()
{
    return xmpp::archiveTimestamp(QDateTime::currentDateTimeUtc().addMSecs(-2'592'000'000));
}

struct Archive {
    Archive()
    {
        auto &server = test::ProsodyServer::shared();
        if (!server.running())
            return;
        (void)server.addUser(kOwner, kOwner + QStringLiteral("pass"));
        // Another device of the owner takes the messages live, so that they wait in the archive only.
        auto sink = client(kOwner, QStringLiteral("sink"));
        if (!sink)
            return;
        int received = 0;
        QObject::connect(sink.get(), &xmpp::XmppClient::messageReceived, sink.get(),
                         [&](const xmpp::Stanza &) { ++received; });
        (void)sink->sendRaw(QStringLiteral("<presence/>"));
        for (int p = 0; p < kPeers; ++p) {
            (void)server.addUser(peerName(p), peerName(p) + QStringLiteral("pass"));
            auto peer = client(peerName(p), QStringLiteral("bench"));
            if (!peer)
                return;
            for (int i = 0; i < kPerPeer; ++i) {
                const QString id = XmppService::newStanzaId();
                (void)peer->sendRaw(QStringLiteral("<message to=\"%1\" type=\"chat\" id=\"%2\"><body>message %3 "
                                                   "from peer %4, with some ordinary text in it</body>"
                                                   "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%2\"/></message>")
                                        .arg(kOwnerJid, id)
                                        .arg(i)
                                        .arg(p));
            }
            if (!test::waitUntil([&] { return received >= (p + 1) * kPerPeer; }, 120s)) {
                std::fprintf(stderr, "peer %d: the owner's other device got %d messages\n", p, received);
                return;
            }
            (void)test::runTask(peer->disconnect(), 5s);
        }
        (void)test::runTask(sink->disconnect(), 5s);

        // The result stanzas themselves, for the parse and insert baseline.
        raw = client(kOwner, QStringLiteral("raw"));
        if (!raw)
            return;
        auto connection = QObject::connect(raw.get(), &xmpp::XmppClient::messageReceived, raw.get(),
                                           [this](const xmpp::Stanza &s) {
                                               if (s.isArchiveResult)
                                                   stanzas.push_back(s);
                                           });
        const int pages = test::runTask(pageArchive(raw.get(), windowStart()), kPagingLimit).value_or(-1);
        QObject::disconnect(connection);
        QObject::connect(raw.get(), &xmpp::XmppClient::messageReceived, raw.get(), [this](const xmpp::Stanza &s) {
            if (s.isArchiveResult)
                ++rawResults;
        });
        ready = pages > 0 && int(stanzas.size()) == kMessages;
        if (!ready)
            std::fprintf(stderr, "archive holds %zu results, expected %d\n", stanzas.size(), kMessages);
    }
    ~Archive()
    {
        if (raw)
            (void)test::runTask(raw->disconnect(), 5s);
    }

    std::unique_ptr<xmpp::XmppClient> raw;
    std::vector<xmpp::Stanza> stanzas;
    int rawResults = 0;
    bool ready = false;
    // Seconds of the raw client's paging per page size, wall and CPU.
    std::map<int, double> rawPagingSeconds;
    std::map<int, double> rawPagingCpuSeconds;
    // Seconds of the parse and batch insert through the store per store argument (rows already stored), wall
    // and CPU of all threads.
    std::map<qint64, double> parseInsertSeconds;
    std::map<qint64, double> parseInsertCpuSeconds;
    // CPU seconds of the same rows inserted straight into SQLite, per store argument: with the raw paging's CPU,
    // the floor of a catch-up that stores what it pages.
    std::map<qint64, double> rawInsertCpuSeconds;
    [[nodiscard]] static double sum(const std::map<int, double> &paging, int max,
                                    const std::map<qint64, double> &insert, qint64 storedRows)
    {
        const auto raw = paging.find(max);
        const auto rows = insert.find(storedRows);
        if (raw == paging.end() || rows == insert.end() || rows->second <= 0)
            return 0;
        return raw->second + rows->second;
    }
    [[nodiscard]] double floorCpuSeconds(int max, qint64 storedRows) const
    {
        return sum(rawPagingCpuSeconds, max, rawInsertCpuSeconds, storedRows);
    }
    [[nodiscard]] double storeInsertFloorCpuSeconds(int max, qint64 storedRows) const
    {
        return sum(rawPagingCpuSeconds, max, parseInsertCpuSeconds, storedRows);
    }
    [[nodiscard]] double bestRawSeconds() const
    {
        double best = 0;
        for (const auto &[max, seconds] : rawPagingSeconds)
            best = best == 0 ? seconds : std::min(best, seconds);
        return best;
    }
};

Archive &archive()
{
    // Torn down while the application object still exists (sessions and the store close on its event loop).
    static Archive *a = [] {
        qAddPostRoutine([] { delete a; });
        return new Archive;
    }();
    return *a;
}

Archive *readyArchive(benchmark::State &state)
{
    Archive &a = archive();
    if (a.ready)
        return &a;
    state.SkipWithError("no archive of 10,000 messages");
    return nullptr;
}

QString peerChat(int i)
{
    return peerName(i) + QStringLiteral("@localhost");
}

// The owner's store holding kFilledRows messages over kFilledChats conversations, the archive's peers among
// them, with their text indexed. Built once into the build directory; a later run copies it.
QString filledStoreDir()
{
    const QString dir = QStringLiteral(OSTREL_BUILD_DIR "/bench-cache/catchup-%1").arg(kFilledRows);
    const QString done = dir + QStringLiteral("/complete");
    if (QFile::exists(done))
        return dir;
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    std::fprintf(stderr, "building a store of %lld messages in %s\n", static_cast<long long>(kFilledRows),
                 qPrintable(dir));
    auto db = test::runTask(ChatDatabase::open(dir, ChatDatabase::dbNameForJid(kOwnerJid)), kPagingLimit);
    if (!db || !*db)
        return {};
    std::vector<QString> chats;
    for (int i = 0; i < kFilledChats; ++i)
        chats.push_back(i < kPeers ? peerChat(i) : QStringLiteral("benchcu_o%1@localhost").arg(i));
    constexpr qint64 kChunk = 10'000;
    for (qint64 first = 0; first < kFilledRows; first += kChunk)
        bench::bulkInsert(**db, first, kChunk, chats);
    (void)test::runTask((*db)->indexPendingSearchText(), kPagingLimit);
    (void)test::runTask((*db)->close(), kPagingLimit);
    QFile marker(done);
    if (!marker.open(QIODevice::WriteOnly))
        return {};
    return dir;
}

// The owner's store in `dir`: empty, or a copy of the filled one when `storedRows` is kFilledRows.
std::unique_ptr<ChatDatabase> openStore(const QTemporaryDir &dir, qint64 storedRows = 0)
{
    if (storedRows > 0) {
        static const QString filled = filledStoreDir();
        if (filled.isEmpty())
            return nullptr;
        const QDir from(filled);
        for (const QString &name : from.entryList(QDir::Files)) {
            if (name != QLatin1String("complete") && !QFile::copy(from.filePath(name), QDir(dir.path()).filePath(name)))
                return nullptr;
        }
    }
    return test::runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kOwnerJid)), kPagingLimit)
        .value_or(nullptr);
}

// Messages stored in the archive's conversations.
qint64 peerMessages(ChatDatabase &db)
{
    qint64 stored = 0;
    for (int p = 0; p < kPeers; ++p)
        stored += test::runTask(db.messageCount(peerChat(p))).value_or(0);
    return stored;
}

// The message record of an archive result, as the catch-up stores it.
std::optional<ChatMessage> archivedMessage(const xmpp::Stanza &s)
{
    const auto parsed = StanzaParser::fromMessage(s, kOwnerJid);
    const auto *event = parsed ? std::get_if<MessageEvent>(&*parsed) : nullptr;
    if (!event)
        return std::nullopt;
    ChatMessage m;
    m.localId = event->originId;
    m.chatJid = event->jid;
    m.fromJid = event->jid;
    m.toJid = kOwnerJid;
    m.body = event->body;
    m.timestamp = event->serverStamp.value_or(0);
    m.serverTimestamp = event->serverStamp;
    m.stanzaId = event->messageId;
    m.deliveryStatus = 1;
    return m;
}

// The server's CPU over a paging run and the share of the run's wall time it was busy: near 1, the wall is
// the server's own work and the client adds no waiting of its own.
void reportServerCpu(benchmark::State &state, double serverCpu, double seconds)
{
    if (serverCpu <= 0 || seconds <= 0)
        return;
    state.counters["server_cpu_s"] = serverCpu;
    state.counters["server_busy"] = serverCpu / seconds;
}

void BM_RawClientPaging(benchmark::State &state)
{
    Archive *archived = readyArchive(state);
    if (!archived)
        return;
    Archive &a = *archived;
    for (auto _ : state) {
        const int before = a.rawResults;
        const int max = int(state.range(0));
        QElapsedTimer t;
        t.start();
        const double cpu0 = processCpuSeconds();
        const double serverCpu0 = serverCpuSeconds();
        const int pages = test::runTask(pageArchive(a.raw.get(), windowStart(), max), kPagingLimit).value_or(-1);
        a.rawPagingSeconds[max] = double(t.nsecsElapsed()) / 1e9;
        a.rawPagingCpuSeconds[max] = processCpuSeconds() - cpu0;
        state.counters["cpu_s"] = a.rawPagingCpuSeconds[max];
        reportServerCpu(state, serverCpuSeconds() - serverCpu0, a.rawPagingSeconds[max]);
        state.counters["pages"] = pages;
        if (pages <= 0 || a.rawResults - before != kMessages) {
            state.SkipWithError("the raw client did not get every result");
            break;
        }
    }
    state.counters["msgs_per_s"] = benchmark::Counter(double(kMessages), benchmark::Counter::kIsRate);
}

void BM_RawParseAndBatchInsert(benchmark::State &state)
{
    Archive *archived = readyArchive(state);
    if (!archived)
        return;
    Archive &a = *archived;
    const qint64 storedRows = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        auto db = openStore(dir, storedRows);
        if (!db) {
            state.SkipWithError("no store");
            return;
        }
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        const double cpu0 = processCpuSeconds();
        QList<ArchiveUpsert> batch;
        for (const xmpp::Stanza &s : a.stanzas) {
            std::optional<ChatMessage> m = archivedMessage(s);
            if (!m)
                continue;
            batch.append(ArchiveUpsert{std::move(*m), 0});
            if (batch.size() == ArchiveIntake::kArchiveBatch)
                (void)test::runTask(db->upsertArchiveBatch(std::exchange(batch, {})));
        }
        if (!batch.isEmpty())
            (void)test::runTask(db->upsertArchiveBatch(std::exchange(batch, {})));
        a.parseInsertSeconds[storedRows] = double(t.nsecsElapsed()) / 1e9;
        a.parseInsertCpuSeconds[storedRows] = processCpuSeconds() - cpu0;
        state.counters["cpu_s"] = a.parseInsertCpuSeconds[storedRows];
        state.counters["rows_before"] = double(storedRows);
        if (const double floor = a.storeInsertFloorCpuSeconds(ArchiveSync::kArchivePageSize, storedRows); floor > 0)
            state.counters["floor_cpu_ratio_to_raw"] = floor / a.rawPagingCpuSeconds[ArchiveSync::kArchivePageSize];
        state.PauseTiming();
        (void)test::runTask(db->close(), 5s);
        state.ResumeTiming();
    }
    state.counters["msgs_per_s"] = benchmark::Counter(double(kMessages), benchmark::Counter::kIsRate);
}

// The same rows straight into SQLite on the store's own schema, parsed beforehand: the message row and its
// search queue row (the text index rows wait, as the catch-up leaves them), a transaction per archive batch.
void BM_RawSqlInsert(benchmark::State &state)
{
    Archive *archived = readyArchive(state);
    if (!archived)
        return;
    Archive &a = *archived;
    const qint64 storedRows = state.range(0);
    std::vector<ChatMessage> rows;
    for (const xmpp::Stanza &s : a.stanzas) {
        if (std::optional<ChatMessage> m = archivedMessage(s))
            rows.push_back(std::move(*m));
    }
    std::vector<double> runs;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        QString path;
        {
            auto db = openStore(dir, storedRows);
            if (!db) {
                state.SkipWithError("no store");
                return;
            }
            path = ChatDatabase::databasePath(db->directory(), db->name());
            (void)test::runTask(db->close(), 5s);
        }
        bench::RawSqlite raw(path);
        sqlite3_stmt *insert = raw.prepare(chatMessageSchema().insertSql());
        sqlite3_stmt *queue = raw.prepare("INSERT OR IGNORE INTO ChatMessageSearchQueue (id) VALUES (?)");
        sqlite3_stmt *count = raw.prepare("SELECT count(*) FROM ChatMessage WHERE chatJid LIKE 'benchcu_p%'");
        const auto peerRows = [count] {
            const qint64 n = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
            sqlite3_reset(count);
            return n;
        };
        const qint64 before = peerRows();
        state.ResumeTiming();
        const double cpu0 = processCpuSeconds();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i % ArchiveIntake::kArchiveBatch == 0)
                raw.exec("BEGIN IMMEDIATE");
            bench::rawInsertMessage(insert, rows[i]);
            sqlite3_bind_int64(queue, 1, sqlite3_last_insert_rowid(raw.handle()));
            sqlite3_step(queue);
            sqlite3_reset(queue);
            if ((i + 1) % ArchiveIntake::kArchiveBatch == 0 || i + 1 == rows.size())
                raw.exec("COMMIT");
        }
        runs.push_back(processCpuSeconds() - cpu0);
        if (peerRows() - before != qint64(rows.size())) {
            state.SkipWithError("the raw insert did not store every row");
            break;
        }
    }
    if (runs.empty())
        return;
    // The same insert's CPU moves by a third between runs with nothing changed: the floor is the median run.
    std::sort(runs.begin(), runs.end());
    a.rawInsertCpuSeconds[storedRows] = runs[runs.size() / 2];
    state.counters["cpu_s"] = a.rawInsertCpuSeconds[storedRows];
    state.counters["cpu_min_s"] = runs.front();
    state.counters["cpu_max_s"] = runs.back();
    state.counters["rows_before"] = double(storedRows);
    state.counters["msgs_per_s"] = benchmark::Counter(double(kMessages), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ServiceCatchUp(benchmark::State &state)
{
    Archive *archived = readyArchive(state);
    if (!archived)
        return;
    Archive &a = *archived;
    auto &server = test::ProsodyServer::shared();
    const qint64 storedRows = state.range(2);
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        auto db = openStore(dir, storedRows);
        if (!db) {
            state.SkipWithError("no store");
            return;
        }
        const qint64 storedBefore = peerMessages(*db);
        int commits = 0;
        QObject::connect(db.get(), &ChatDatabase::committed, db.get(), [&] { ++commits; });
        XmppServiceOptions options;
        options.port = quint16(server.httpsPort());
        options.caCertificateFiles = {server.caFile()};
        options.makeDeletionSync = test::idleDeletionSync;
        const int max = int(state.range(0));
        options.archivePageSize = max;
        options.makeOutbox = [](OutboxContext context) { return std::make_unique<IdleOutbox>(std::move(context)); };
        // The benchmark starts the catch-up itself.
        options.makeArchiveSync = test::idleSessionStartArchiveSync;
        auto service = bench::makeService(db.get(), QStringLiteral("localhost"), dir.path(), kOwnerJid,
                                          kOwner + QStringLiteral("pass"), options);
        service->initialize();
        service->connect();
        if (!test::waitUntil([&] { return service->sessionReady(); }, 15s)) {
            state.SkipWithError("no session");
            return;
        }
        test::spinFor(200ms);
        commits = 0;
        bench::resetPeakRss();
        const long rssBefore = bench::statusKib("VmRSS");
        // The probe wakes the event loop every millisecond, which costs CPU of its own: the runs that measure
        // CPU go without it.
        std::optional<bench::UiStallProbe> probe;
        if (state.range(1) != 0)
            probe.emplace();
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        const double cpu0 = processCpuSeconds();
        const double serverCpu0 = serverCpuSeconds();
        const double uiCpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        // The catch-up of a first sign-in: all chats, the last 30 days, every page; returns once all is stored.
        const bool complete =
            test::runTask(service->parts().archiveSync().requestHistory({}), kPagingLimit).value_or(false);
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        const double catchUpCpu = processCpuSeconds() - cpu0;
        reportServerCpu(state, serverCpuSeconds() - serverCpu0, seconds);
        state.counters["ui_thread_cpu_s"] = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - uiCpu0;
        const double stallMs = probe ? probe->longestMs() : 0;
        state.PauseTiming();
        // The text index work the catch-up leaves to the idle indexer, run to its end now.
        const double index0 = processCpuSeconds();
        (void)test::runTask(db->indexPendingSearchText(), kPagingLimit);
        state.counters["deferred_index_cpu_s"] = processCpuSeconds() - index0;
        const qint64 stored = peerMessages(*db) - storedBefore;
        state.counters["stored"] = double(stored);
        state.counters["rows_before"] = double(storedRows);
        state.counters["store_commits"] = commits;
        if (probe)
            state.counters["ui_stall_max_ms"] = stallMs;
        state.counters["peak_rss_mib"] = double(bench::statusKib("VmHWM")) / 1024.0;
        state.counters["rss_growth_mib"] = double(bench::statusKib("VmHWM") - rssBefore) / 1024.0;
        state.counters["cpu_s"] = catchUpCpu;
        if (const auto same = a.rawPagingSeconds.find(max); same != a.rawPagingSeconds.end() && same->second > 0)
            state.counters["ratio_to_raw_same_page"] = seconds / same->second;
        if (const auto same = a.rawPagingCpuSeconds.find(max); same != a.rawPagingCpuSeconds.end() && same->second > 0)
            state.counters["cpu_ratio_to_raw_same_page"] = catchUpCpu / same->second;
        if (const double floor = a.floorCpuSeconds(max, storedRows); floor > 0)
            state.counters["cpu_ratio_to_floor"] = catchUpCpu / floor;
        if (const double floor = a.storeInsertFloorCpuSeconds(max, storedRows); floor > 0)
            state.counters["cpu_ratio_to_store_insert_floor"] = catchUpCpu / floor;
        if (a.bestRawSeconds() > 0)
            state.counters["ratio_to_raw_best_page"] = seconds / a.bestRawSeconds();
        if (const auto insert = a.parseInsertSeconds.find(storedRows);
            insert != a.parseInsertSeconds.end() && insert->second > 0)
            state.counters["ratio_to_parse_insert"] = seconds / insert->second;
        // The raw client pages the same archive again right after, with the server in the same state: its cost
        // of the same queries drifts between runs by more than the client's share of the wall time.
        {
            QElapsedTimer rawTimer;
            rawTimer.start();
            const double rawServerCpu0 = serverCpuSeconds();
            if (test::runTask(pageArchive(a.raw.get(), windowStart(), max), kPagingLimit).value_or(-1) > 0) {
                const double rawSeconds = double(rawTimer.nsecsElapsed()) / 1e9;
                const double rawServerCpu = serverCpuSeconds() - rawServerCpu0;
                state.counters["ratio_to_raw_after"] = seconds / rawSeconds;
                if (rawServerCpu > 0 && state.counters.count("server_cpu_s") != 0)
                    state.counters["server_cpu_ratio_to_raw_after"] = state.counters["server_cpu_s"] / rawServerCpu;
            }
        }
        (void)test::runTask(service->disconnect(), 5s);
        service.reset();
        (void)test::runTask(db->close(), 5s);
        if (!complete || stored != kMessages) {
            state.SkipWithError("the catch-up did not store every message once");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["msgs_per_s"] = benchmark::Counter(double(kMessages), benchmark::Counter::kIsRate);
}

} // namespace

// Page sizes: the old 50, and the service's page (the fixture's server allows 250).
BENCHMARK(BM_RawClientPaging)->Arg(50)->Arg(ArchiveSync::kArchivePageSize)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// The argument: messages already stored.
BENCHMARK(BM_RawParseAndBatchInsert)
    ->Arg(0)
    ->Arg(kFilledRows)
    ->ArgName("stored")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_RawSqlInsert)->Arg(0)->Arg(kFilledRows)->ArgName("stored")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Arguments: page size, whether the UI stall probe runs (then the CPU figures include the probe's own), and
// the messages already stored.
BENCHMARK(BM_ServiceCatchUp)
    ->Args({50, 0, 0})
    ->Args({ArchiveSync::kArchivePageSize, 0, 0})
    ->Args({ArchiveSync::kArchivePageSize, 1, 0})
    ->Args({ArchiveSync::kArchivePageSize, 0, kFilledRows})
    ->Args({ArchiveSync::kArchivePageSize, 1, kFilledRows})
    ->ArgNames({"page", "probe", "stored"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
