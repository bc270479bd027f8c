// Opening a chat of 100,000 stored messages to its first window, and paging 1,000 messages back from there,
// through the chat state manager on a real store; the opening also reports the longest UI-thread stall.
#include "data/network/credentials/memory_secure_store.h"
#include "data/network/xmpp_service.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "store/store_bench_support.h"
#include "support/ui_stall_probe.h"

#include <QTemporaryDir>

#include <memory>

using namespace ostrel;
using namespace ostrel::bench;

namespace {

const QString kOwn = QStringLiteral("me@bench");
const QString kPeer = QStringLiteral("peer@bench");
constexpr qint64 kHistory = 100'000;
constexpr int kPagedBack = 1'000;

class OpenBloc : public ChatBloc {
public:
    using ChatBloc::ChatBloc;
    bool hydrated() const { return _localHydrated; }
    bool busy() const { return _olderLoadInFlight || _serverFetchInFlight || _holeFillInFlight; }
};

// One store with the peer's 100,000 messages, shared by the benchmarks of this file.
struct Fixture {
    Fixture()
    {
        db = run(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kOwn)));
        ChatSession s;
        s.remoteJid = kPeer;
        s.lastActivityAt = 1;
        (void)run(db->upsertSession(s));
        for (qint64 first = 0; first < kHistory; first += 20'000)
            bulkInsert(*db, first, 20'000, {kPeer});
        XmppServiceOptions options;
        options.logSink = [](xmpp::LogLevel, const QString &) {};
        service = std::make_unique<XmppService>(db.get(), std::make_shared<MemorySecureStore>(),
                                                QStringLiteral("bench"), dir.path(), kOwn, QStringLiteral("secret"),
                                                options);
    }
    static Fixture &get()
    {
        static Fixture f;
        return f;
    }
    QTemporaryDir dir;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<XmppService> service;
};

std::unique_ptr<OpenBloc> freshBloc()
{
    Fixture &f = Fixture::get();
    auto bloc = std::make_unique<OpenBloc>(*f.db, *f.service);
    waitFor([&] { return bloc->state()->rosterEpoch > 0; });
    return bloc;
}

void closeBloc(std::unique_ptr<OpenBloc> bloc)
{
    run(bloc->close());
}

void openChat(OpenBloc &bloc)
{
    bloc.dispatch(SelectChat{kPeer});
    waitFor([&] { return bloc.hydrated() && bloc.state()->activeMessages.size() == ChatBloc::kFirstWindowSize; });
}

// From the request to open until the newest 50 are published, with a manager that has never shown the chat.
void BM_OpenChatOf100k(benchmark::State &state)
{
    Fixture::get();
    UiStallProbe probe;
    double longestStall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bloc = freshBloc();
        probe.reset();
        state.ResumeTiming();
        openChat(*bloc);
        state.PauseTiming();
        longestStall = std::max(longestStall, probe.longestMs());
        closeBloc(std::move(bloc));
        state.ResumeTiming();
    }
    state.counters["messages_stored"] = double(kHistory);
    state.counters["ui_stall_max_ms"] = longestStall;
}

// Local pages towards older history until 1,000 more messages are shown.
void BM_PageBack1000(benchmark::State &state)
{
    Fixture::get();
    qint64 pages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bloc = freshBloc();
        openChat(*bloc);
        state.ResumeTiming();
        while (bloc->state()->activeMessages.size() < ChatBloc::kFirstWindowSize + kPagedBack) {
            bloc->dispatch(LoadOlderMessages{});
            ++pages;
            waitFor([&] { return !bloc->busy(); });
        }
        state.PauseTiming();
        if (!bloc->canLoadOlderHistory())
            state.SkipWithError("the store ran dry");
        closeBloc(std::move(bloc));
        state.ResumeTiming();
    }
    state.counters["pages"] = benchmark::Counter(double(pages) / double(std::max<qint64>(1, state.iterations())));
}

BENCHMARK(BM_OpenChatOf100k)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PageBack1000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
