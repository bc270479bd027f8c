// One state emission of the chat state manager: a changed message in the open chat's window, with 2,000
// conversations listed and a window of 50 or 500 messages. Reports time and heap allocations per emission.
#include "data/local/chat_database.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "support/bench_service.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Constant-initialized, so it is ready for allocations made by other static objects before main.
// It counts for the whole process, whatever thread allocates.
std::atomic<long long> g_allocations{0};
}

// Replaces the global operator new; the default array form calls it too, so both are counted.
// Memory taken straight from malloc is not.
void *operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Must stay paired with the malloc above: both forms of delete release with free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

using namespace ostrel;

namespace {

const QString kOwn = QStringLiteral("alice@localhost");
const QString kPeer = QStringLiteral("peer0@localhost");
constexpr int kConversations = 2000;

// Runs a task to its end on a nested event loop and returns its value. T cannot be void, so void
// tasks are wrapped below in one that returns true.
template<typename T>
T run(QCoro::Task<T> task)
{
    std::optional<T> out;
    QEventLoop loop;
    auto driver = [&]() -> QCoro::Task<> {
        out.emplace(co_await std::move(task));
        loop.quit();
    };
    auto t = driver();
    // A task that finished without suspending has already called quit(), which does nothing to a
    // loop not yet running; entering exec() then would wait forever.
    if (!out)
        loop.exec();
    return std::move(*out);
}

class BenchBloc : public ChatBloc {
public:
    using ChatBloc::ChatBloc;
    using ChatBloc::_applyMessagesWatch;
    using ChatBloc::_emitActiveMessages;
    using ChatBloc::_emitSessions;
    bool hydrated() const { return _localHydrated; }
};

// A higher n is a newer message, one second apart. The same n gives the same id ("m000007" for 7),
// so rows built later match the messages in the window.
ChatMessage message(int n)
{
    ChatMessage m;
    m.chatJid = kPeer;
    m.localId = QStringLiteral("m%1").arg(n, 6, 10, QLatin1Char('0'));
    m.fromJid = kPeer;
    m.toJid = kOwn;
    m.body = QStringLiteral("message number %1 with some text").arg(n);
    m.timestamp = 1'700'000'000'000 + n * 1000LL;
    m.deliveryStatus = 1;
    return m;
}

void BM_WindowEmission(benchmark::State &state)
{
    const int windowSize = int(state.range(0));
    QTemporaryDir dir;
    auto db = run(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kOwn)));
    const auto service =
        bench::makeService(db.get(), QStringLiteral("localhost"), dir.path(), kOwn, QStringLiteral("secret"));
    {
        BenchBloc bloc(*db, *service);
        QList<ChatSession> sessions;
        for (int i = 0; i < kConversations; ++i) {
            ChatSession s;
            s.remoteJid = QStringLiteral("peer%1@localhost").arg(i);
            // Falls from 2000 for peer0 to 1 for the last, so the list is newest first with the
            // open chat on top.
            s.lastActivityAt = kConversations - i;
            sessions << s;
        }
        bloc.dispatch(SelectChat{kPeer});
        // The open finishes (its first window read from the store) before the list and window under test are
        // set; no event is handled after that, so the store's own (empty) list does not replace them.
        while (!bloc.hydrated() || bloc.state()->activeChatJid != kPeer)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        bloc._emitSessions(sessions);

        QList<MessageRef> window;
        // Counts down so that the newest message comes first, as in the rows below.
        for (int n = windowSize; n >= 1; --n)
            window << std::make_shared<const ChatMessage>(message(n));
        bloc._emitActiveMessages(kPeer, window, true);

        // The query's newest 40 rows; each iteration changes the newest row's delivery status.
        QList<ChatMessage> rows;
        // Needs a window at least as large as the limit, or n would fall below 1. With 50 messages
        // and a limit of 40 the rows are 50 down to 11.
        for (int n = windowSize; n > windowSize - ChatDatabase::kWatchMessagesLimit; --n)
            rows << message(n);
        long long emissions = 0;
        // Connected only after the set-up has emitted its own states, so the count covers the loop
        // alone.
        QObject::connect(&bloc, &ChatBloc::stateChanged, [&](const ChatStatePtr &) { ++emissions; });

        long long allocations = 0;
        qint64 status = 1;
        for (auto _ : state) {
            state.PauseTiming();
            // The window starts with status 1, so the first iteration sends 2, the next 1, and so
            // on: each input differs from the state before it and has something to emit.
            status = status == 1 ? 2 : 1;
            rows.first().deliveryStatus = status;
            const QList<ChatMessage> input = rows;
            input.first(); // detach outside the timed part
            state.ResumeTiming();
            // The difference of two readings keeps the allocations of building the input out of
            // the figure.
            const long long before = g_allocations.load(std::memory_order_relaxed);
            bloc._applyMessagesWatch(input);
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
        }
        // Without this check, an update dropped as unchanged would pass for a very fast emission.
        if (emissions != state.iterations())
            state.SkipWithError("an iteration did not emit exactly one state");
        state.counters["allocs_per_emission"] =
            benchmark::Counter(double(allocations) / double(std::max<long long>(1, state.iterations())));
        state.counters["window"] = double(bloc.state()->activeMessages.size());
        state.counters["conversations"] = double(bloc.state()->sessions.size());
        (void)run([&]() -> QCoro::Task<bool> {
            // The bloc works on the database and service by reference, so it is closed and
            // destroyed in this inner scope before the database closes.
            co_await bloc.close();
            co_return true;
        }());
    }
    (void)run([&]() -> QCoro::Task<bool> {
        co_await db->close();
        co_return true;
    }());
}

// The changed rows are equally many in both runs, so the gap between them shows what the window's
// size costs.
BENCHMARK(BM_WindowEmission)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

} // namespace
