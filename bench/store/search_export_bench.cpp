// Search over 200k messages (latency percentiles per query) and the history export of 100k messages.
#include "store_bench_support.h"

#include <QFile>

#include <algorithm>
#include <vector>

using namespace ostrel;
using namespace ostrel::bench;

namespace {

// Times search inside one chat, the lookup of chats that match a query, and the JSON export, on
// stores filled with generated messages. The two search benchmarks share one store, built on first
// use and kept until the process exits, while the export fills and closes its own. Setup stays out
// of the results because the times are set by hand: the searches go through sampleLatencies, whose
// sorted samples feed the percentiles, and the export reads the clock itself.
constexpr qint64 kSearchMessages = 200'000;
constexpr int kSearchChats = 50;
constexpr qint64 kExportMessages = 100'000;

const char *const kWords[] = {"Привет", "встреча", "coffee", "report", "завтра", "deadline", "ПОГОДА", "photo"};

struct SearchStore {
    // Members are destroyed in reverse order, so db goes before the directory that holds its
    // files.
    QTemporaryDir dir;
    std::unique_ptr<ChatDatabase> db;
    std::vector<QString> chats;

    SearchStore()
    {
        db = run(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_bench_search")));
        for (int i = 0; i < kSearchChats; ++i)
            chats.push_back(QStringLiteral("friend%1@bench").arg(i));
        auto body = [chats = chats](SqliteDb &sql) {
            for (qint64 i = 0; i < kSearchMessages; ++i) {
                ChatMessage m = benchMessage(chats[size_t(i) % chats.size()], i, 1'600'000'000'000 + i);
                // For i = 17 the word indexes are 17 % 8 = 1 and (17 / 8) % 8 = 2, which gives "17
                // message встреча about coffee"; the word pairs repeat every 64 messages.
                m.body = QString::fromUtf8("%1 message %2 about %3").arg(i).arg(QString::fromUtf8(kWords[i % 8]),
                                                                             QString::fromUtf8(kWords[(i / 8) % 8]));
                putRecord(sql, chatMessageSchema(), m);
            }
        };
        (void)run(db->_writeTxn(std::move(body)));
    }
};

SearchStore &searchStore()
{
    static SearchStore store;
    return store;
}

void BM_SearchChatMessages(benchmark::State &state)
{
    SearchStore &s = searchStore();
    const QString queries[] = {QStringLiteral("привет"), QStringLiteral("COFFEE"), QStringLiteral("погода"),
                               QStringLiteral("no such words"), QStringLiteral("%"), QStringLiteral("message 1999")};
    const auto samples = sampleLatencies(state, [&](size_t n) {
        benchmark::DoNotOptimize(
            run(s.db->searchChatMessages(s.chats[n % s.chats.size()], queries[n % std::size(queries)])));
    });
    state.counters["p50_us"] = quantile(samples, 0.50);
    state.counters["p99_us"] = quantile(samples, 0.99);
}
// 50 chats and 6 queries pair up in a cycle of 150, so 300 iterations run each pair in that cycle
// twice.
BENCHMARK(BM_SearchChatMessages)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_ChatJidsMatchingQuery(benchmark::State &state)
{
    SearchStore &s = searchStore();
    const QString queries[] = {QStringLiteral("встреча"), QStringLiteral("Deadline"), QStringLiteral("absent text")};
    const auto samples = sampleLatencies(state, [&](size_t n) {
        benchmark::DoNotOptimize(run(s.db->chatJidsMatchingQuery(queries[n % std::size(queries)])));
    });
    state.counters["p50_us"] = quantile(samples, 0.50);
    state.counters["p99_us"] = quantile(samples, 0.99);
}
BENCHMARK(BM_ChatJidsMatchingQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ExportBackupJson100k(benchmark::State &state)
{
    QTemporaryDir dir;
    auto db = run(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_bench_export")));
    std::vector<QString> chats;
    for (int i = 0; i < 20; ++i)
        chats.push_back(QStringLiteral("peer%1@bench").arg(i));
    bulkInsert(*db, 0, kExportMessages, chats);
    double peakDeltaMb = 0, bytes = 0;
    for (auto _ : state) {
        resetPeakRss();
        // The baseline is read after the peak is reset, so VmHWM minus it is what the export adds;
        // a higher peak left by the bulk insert would otherwise hide that.
        const qint64 before = statusKb("VmRSS:");
        const auto t0 = Clock::now();
        const QByteArray json = run(db->exportBackupJson());
        // The clock is read before /proc/self/status is parsed, so the parsing is not timed;
        // SetIterationTime takes seconds.
        state.SetIterationTime(micros(Clock::now() - t0) / 1e6);
        peakDeltaMb = std::max(peakDeltaMb, double(statusKb("VmHWM:") - before) / 1024.0);
        bytes = double(json.size());
    }
    state.counters["output_mb"] = bytes / (1024.0 * 1024.0);
    state.counters["peak_rss_over_baseline_mb"] = peakDeltaMb;
    run(db->close());
}
BENCHMARK(BM_ExportBackupJson100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
