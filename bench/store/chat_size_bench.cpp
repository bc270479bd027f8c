// Page back and in-chat search per chat size: one store holding chats of 10k, 200k and 1M messages (and a few
// small ones), so each figure shows whether the cost grows with the chat. Page back is set against the same
// query on a raw connection that is told which index to take.
#include "store_bench_support.h"

using namespace ostrel;
using namespace ostrel::bench;

namespace {

constexpr qint64 kSizes[] = {10'000, 200'000, 1'000'000};
constexpr int kPage = 40; // the chat's page towards older messages
const char *const kWords[] = {"coffee", "report", "deadline", "garden", "invoice", "ticket", "concert", "keys"};

QString sizedChat(qint64 size)
{
    return QStringLiteral("size%1@bench").arg(size);
}

struct SizedStore {
    QTemporaryDir dir;
    std::unique_ptr<ChatDatabase> db;
    qint64 next = 0;

    SizedStore()
    {
        db = run(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_bench_sizes")));
        for (qint64 size : kSizes)
            fill(sizedChat(size), size);
        for (int i = 0; i < 20; ++i)
            fill(QStringLiteral("small%1@bench").arg(i), 500);
        run(db->indexPendingSearchText());
    }
    void fill(const QString &chat, qint64 count)
    {
        const qint64 first = next;
        next += count;
        auto body = [chat, first, count](SqliteDb &sql) {
            for (qint64 i = first; i < first + count; ++i) {
                ChatMessage m = benchMessage(chat, i, 1'600'000'000'000 + i * 1000);
                m.body = QStringLiteral("%1 about the %2 and the %3 in %4")
                             .arg(i)
                             .arg(QLatin1String(kWords[i % 8]), QLatin1String(kWords[(i / 8) % 8]), chat);
                putRecord(sql, chatMessageSchema(), m);
            }
        };
        (void)run(db->_writeTxn(std::move(body)));
    }
    // The message `fromNewest` places below the newest of the chat.
    ChatMessage anchor(qint64 size, qint64 fromNewest)
    {
        const QString chat = sizedChat(size);
        auto body = [chat, fromNewest](SqliteDb &sql) {
            auto rows = queryRecords(sql, chatMessageSchema(),
                                     "WHERE chatJid = ? ORDER BY timestamp DESC LIMIT 1 OFFSET ?",
                                     [&](SqlStatement &st) { st.bindAll(chat, fromNewest); });
            return rows.empty() ? ChatMessage{} : rows.front();
        };
        return run(db->_read(std::move(body)));
    }
    static SizedStore &instance()
    {
        static SizedStore store;
        return store;
    }
};

qint64 sizeArg(const benchmark::State &state)
{
    return kSizes[state.range(0)];
}

void reportLatency(benchmark::State &state, const std::vector<double> &sorted)
{
    state.counters["chat_messages"] = double(sizeArg(state));
    state.counters["p50_ms"] = quantile(sorted, 0.50) / 1000;
    state.counters["p90_ms"] = quantile(sorted, 0.90) / 1000;
    state.counters["max_ms"] = sorted.empty() ? 0 : sorted.back() / 1000;
}

ChatMessage pageEdge(benchmark::State &state)
{
    const qint64 size = sizeArg(state);
    return SizedStore::instance().anchor(size, state.range(1) ? size / 2 : 60);
}

// Arg 0: the chat's size (index into kSizes); arg 1: 0 near the newest, 1 in the middle of the chat.
void BM_PageBackByChatSize(benchmark::State &state)
{
    SizedStore &s = SizedStore::instance();
    const ChatMessage edge = pageEdge(state);
    qint64 rows = 0;
    reportLatency(state, sampleLatencies(state, [&](size_t) {
        rows += run(s.db->getMessagesBefore(edge.chatJid, edge.timestamp, kPage, edge.localId)).size();
    }));
    if (rows != qint64(state.iterations()) * kPage)
        state.SkipWithError("a page came back short");
}

// The same page on a raw connection, the anchor looked up by its local id.
void BM_PageBackByChatSizeRaw(benchmark::State &state)
{
    SizedStore &s = SizedStore::instance();
    const ChatMessage edge = pageEdge(state);
    RawSqlite raw(s.dir.filePath(QStringLiteral("ostrel_v2_bench_sizes.sqlite")));
    sqlite3_stmt *st = raw.prepare(
        "SELECT * FROM ChatMessage WHERE chatJid = ?1 AND IFNULL(isRetracted, 0) = 0 AND (timestamp, id) < (?2, "
        "(SELECT id FROM ChatMessage INDEXED BY ChatMessage_localId WHERE localId = ?3 AND chatJid = ?1)) "
        "ORDER BY timestamp DESC, id DESC LIMIT 40");
    const QByteArray chat = edge.chatJid.toUtf8();
    const QByteArray localId = edge.localId.toUtf8();
    sqlite3_bind_text(st, 1, chat.constData(), int(chat.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, edge.timestamp);
    sqlite3_bind_text(st, 3, localId.constData(), int(localId.size()), SQLITE_STATIC);
    reportLatency(state, sampleLatencies(state, [&](size_t) { benchmark::DoNotOptimize(RawSqlite::drain(st)); }));
}

// Texts with no hit in the chat: in the index for other chats, nowhere at all, and too short for the index.
const QString kMisses[] = {QStringLiteral("small19@bench"), QStringLiteral("no such text"), QStringLiteral("zq")};

void BM_SearchInChatNoHitByChatSize(benchmark::State &state)
{
    SizedStore &s = SizedStore::instance();
    const QString chat = sizedChat(sizeArg(state));
    qint64 hits = 0;
    reportLatency(state, sampleLatencies(state, [&](size_t n) {
        hits += run(s.db->searchChatMessages(chat, kMisses[n % std::size(kMisses)])).size();
    }));
    if (hits != 0)
        state.SkipWithError("a miss found something");
}

// A frequent word of the chat: the newest page of its hits.
void BM_SearchInChatFrequentByChatSize(benchmark::State &state)
{
    SizedStore &s = SizedStore::instance();
    const QString chat = sizedChat(sizeArg(state));
    reportLatency(state, sampleLatencies(state, [&](size_t n) {
        benchmark::DoNotOptimize(run(s.db->searchChatMessages(chat, QLatin1String(kWords[n % 8]))));
    }));
}

void sizesAndPlaces(benchmark::internal::Benchmark *b)
{
    for (int i = 0; i < int(std::size(kSizes)); ++i)
        b->Args({i, 0})->Args({i, 1});
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int i = 0; i < int(std::size(kSizes)); ++i)
        b->Arg(i);
}

BENCHMARK(BM_PageBackByChatSize)->Apply(sizesAndPlaces)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PageBackByChatSizeRaw)->Apply(sizesAndPlaces)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SearchInChatNoHitByChatSize)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_SearchInChatFrequentByChatSize)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

} // namespace
