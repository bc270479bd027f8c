// The disk space the write-ahead log takes beyond the data while a catch-up writes into a store of 10k and 1M
// rows, and the time an open takes with its integrity check.
#include "store_bench_support.h"

#include <QFileInfo>
#include <QStorageInfo>

namespace ostrel::bench {
namespace {

std::vector<QString> logChats()
{
    std::vector<QString> chats;
    for (int i = 0; i < 50; ++i)
        chats.push_back(QStringLiteral("peer%1@bench").arg(i));
    return chats;
}

qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

void checkpointNow(ChatDatabase &db)
{
    (void)run(db._read([](SqliteDb &sql) {
        sql.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return 0;
    }));
}

// A catch-up of 10k archive messages in pages of 50 into a store already holding `state.range(0)` rows. Reports
// the log's threshold, its largest size seen after any page, the data the catch-up added, and their ratio.
void BM_LogSpaceDuringCatchUp(benchmark::State &state)
{
    const qint64 existing = state.range(0);
    const std::vector<QString> chats = logChats();
    constexpr int kCatchUp = 10'000;
    constexpr int kPage = 50;
    qint64 peakLog = 0, dataGrowth = 0, budget = 0;
    double totalUs = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString name = QStringLiteral("ostrel_v2_bench_logspace");
        auto db = run(ChatDatabase::open(dir.path(), name));
        for (qint64 first = 0; first < existing; first += 100'000)
            bulkInsert(*db, first, std::min<qint64>(100'000, existing - first), chats);
        checkpointNow(*db);
        const QString path = ChatDatabase::databasePath(dir.path(), name);
        const qint64 before = fileSize(path);
        budget = db->logBudgetBytes();
        peakLog = 0;
        const auto t0 = Clock::now();
        for (int p = 0; p < kCatchUp / kPage; ++p) {
            QList<ArchiveLookup> lookups;
            QList<ArchiveUpsert> items;
            for (int i = 0; i < kPage; ++i) {
                const qint64 n = existing + qint64(p) * kPage + i;
                ChatMessage m = benchMessage(chats[size_t(p) % chats.size()], n, 1'600'000'000'000 + n);
                lookups.append({m.chatJid, m.timestamp, m.localId, *m.stanzaId, false, m.body});
                items.append({m, 1});
            }
            benchmark::DoNotOptimize(run(db->lookupArchivePage(lookups)));
            benchmark::DoNotOptimize(run(db->upsertArchiveBatch(items)));
            peakLog = std::max(peakLog, fileSize(path + "-wal"));
        }
        const double us = micros(Clock::now() - t0);
        totalUs += us;
        state.SetIterationTime(us / 1e6);
        checkpointNow(*db);
        dataGrowth = fileSize(path) - before;
        run(db->close());
    }
    state.counters["rows"] = double(existing);
    state.counters["log_threshold_kB"] = double(budget) / 1024;
    state.counters["peak_log_kB"] = double(peakLog) / 1024;
    state.counters["data_added_kB"] = double(dataGrowth) / 1024;
    state.counters["peak_log_vs_data_added"] = dataGrowth > 0 ? double(peakLog) / double(dataGrowth) : 0;
    state.counters["catch_up_ms"] = totalUs / double(state.iterations()) / 1000;
}
BENCHMARK(BM_LogSpaceDuringCatchUp)->Arg(10'000)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The threshold the store picks for a disk with this much free space (no files: the rule itself).
void BM_LogThresholdForFreeSpace(benchmark::State &state)
{
    int pages = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(pages = ChatDatabase::logPagesFor(state.range(0) * 1024 * 1024, 4096));
    state.counters["free_MB"] = double(state.range(0));
    state.counters["log_threshold_kB"] = double(pages) * 4 ;
}
BENCHMARK(BM_LogThresholdForFreeSpace)->Arg(8)->Arg(64)->Arg(256)->Arg(100'000)->Iterations(1);

// Opening a store of 1M rows, the integrity check included (it stops after its time budget).
void BM_OpenWithIntegrityCheck1M(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString name = QStringLiteral("ostrel_v2_bench_open1m");
    {
        auto db = run(ChatDatabase::open(dir.path(), name));
        for (qint64 first = 0; first < 1'000'000; first += 100'000)
            bulkInsert(*db, first, 100'000, logChats());
        checkpointNow(*db);
        run(db->close());
    }
    double totalUs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto db = run(ChatDatabase::open(dir.path(), name));
        const double us = micros(Clock::now() - t0);
        totalUs += us;
        state.SetIterationTime(us / 1e6);
        run(db->close());
    }
    // The same check run to its end on a connection of its own: what an unbounded check would cost.
    const QString path = ChatDatabase::databasePath(dir.path(), name);
    const auto t1 = Clock::now();
    {
        RawSqlite raw(path);
        sqlite3_stmt *check = raw.prepare("PRAGMA quick_check(1)");
        benchmark::DoNotOptimize(sqlite3_step(check));
    }
    state.counters["full_check_ms"] = micros(Clock::now() - t1) / 1000;
    state.counters["file_MB"] = double(fileSize(path)) / 1024 / 1024;
    state.counters["open_ms"] = totalUs / double(state.iterations()) / 1000;
}
BENCHMARK(BM_OpenWithIntegrityCheck1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace ostrel::bench
