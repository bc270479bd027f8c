// Archive batches and single message writes against inserting the same rows straight into SQLite.
#include "store_bench_support.h"

using namespace ostrel;
using namespace ostrel::bench;

namespace {

constexpr int kBatchSize = 40;
constexpr int kSingleWrites = 10'000;

// Both sides take their rows from big.next, so the loops never reuse a number, and both write to
// the same database file, so they meet tables of the same size. One iteration moves big.next on by
// 80: 40 for the store's batch and 40 for the raw rows. The store's time alone becomes the
// iteration time.
void BM_UpsertArchiveBatch40(benchmark::State &state)
{
    BigStore &big = BigStore::instance();
    ChatDatabase &db = *big.db;
    RawSqlite raw(ChatDatabase::databasePath(db.directory(), db.name()));
    sqlite3_stmt *insert = raw.prepare(chatMessageSchema().insertSql());
    const QString chat = QStringLiteral("archive@bench");
    double oursTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        QList<ArchiveUpsert> batch;
        for (int i = 0; i < kBatchSize; ++i)
            batch.append({benchMessage(chat, big.next, 1'500'000'000'000 + big.next), 1}), ++big.next;
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(run(db.upsertArchiveBatch(batch)));
        const double ours = micros(Clock::now() - t0);
        state.SetIterationTime(ours / 1e6);
        oursTotal += ours;

        std::vector<ChatMessage> rows;
        for (int i = 0; i < kBatchSize; ++i)
            rows.push_back(benchMessage(chat, big.next, 1'500'000'000'000 + big.next)), ++big.next;
        const auto t1 = Clock::now();
        // One transaction around the 40 rows, since the store gets them as one batch; a commit for
        // each row would charge the raw side 40 commits.
        raw.exec("BEGIN IMMEDIATE");
        for (const ChatMessage &m : rows)
            rawInsertMessage(insert, m);
        raw.exec("COMMIT");
        rawTotal += micros(Clock::now() - t1);
    }
    reportRatio(state, oursTotal, rawTotal);
    (void)run(db._writeTxn([](SqliteDb &sql) {
        // BigStore is shared, so the rows of both sides and their conversation are taken out again
        // for benchmarks that run later.
        sql.prepare("DELETE FROM ChatMessage WHERE chatJid = 'archive@bench'").run();
        sql.prepare("DELETE FROM ChatSession WHERE remoteJid = 'archive@bench'").run();
    }));
}
BENCHMARK(BM_UpsertArchiveBatch40)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

void BM_UpsertMessageSingles(benchmark::State &state)
{
    double oursTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        auto db = run(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_bench_single")));
        std::vector<ChatMessage> rows;
        for (int i = 0; i < kSingleWrites; ++i)
            rows.push_back(benchMessage(QStringLiteral("peer%1@bench").arg(i % 20), i, 1'600'000'000'000 + i));
        const auto t0 = Clock::now();
        for (const ChatMessage &m : rows)
            benchmark::DoNotOptimize(run(db->upsertMessage(m)));
        const double ours = micros(Clock::now() - t0);
        state.SetIterationTime(ours / 1e6);
        oursTotal += ours;
        const QString path = ChatDatabase::databasePath(dir.path(), db->name());
        // The store is closed and released before the raw connection opens the file.
        run(db->close());
        db.reset();

        RawSqlite raw(path);
        // The raw side writes the same messages again, so the store's copies go first; otherwise
        // the inserts would start on a table of 10,000 rows that already holds these ids.
        raw.exec("DELETE FROM ChatMessage");
        sqlite3_stmt *insert = raw.prepare(chatMessageSchema().insertSql());
        const auto t1 = Clock::now();
        for (const ChatMessage &m : rows) {
            // A transaction for each row, to match one upsertMessage call at a time.
            raw.exec("BEGIN IMMEDIATE");
            rawInsertMessage(insert, m);
            raw.exec("COMMIT");
        }
        rawTotal += micros(Clock::now() - t1);
    }
    const double n = double(state.iterations());
    // Totals are in microseconds: 4,000,000 over 2 iterations gives 4,000,000 / 2 / 10,000 = 200
    // per write.
    state.counters["ours_per_write_us"] = oursTotal / n / kSingleWrites;
    state.counters["raw_per_write_us"] = rawTotal / n / kSingleWrites;
    state.counters["ratio_vs_raw"] = oursTotal / rawTotal;
}
BENCHMARK(BM_UpsertMessageSingles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
