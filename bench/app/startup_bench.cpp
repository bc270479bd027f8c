// The library's start to its first page: a first start (nothing stored, an empty secure store) to the login
// page, and a warm start (a stored account whose store holds conversations and messages) to the shell painted
// with its roster. Each reports the longest UI-thread stall on the way (run one alone for the figures of a
// fresh process). The secure store is the desktop keychain when a session bus is there (run under
// scripts/keyring-session), else one held in memory.
#include "data/local/chat_database.h"
#include "data/network/credentials/credential_store.h"
#include "data/network/credentials/keychain_secure_store.h"
#include "data/network/credentials/memory_secure_store.h"
#include "presentation/app_state/app_startup.h"
#include "presentation/app_state/ostrel_app.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "store/store_bench_support.h"
#include "support/prosody_fixture.h"
#include "support/ui_stall_probe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTemporaryDir>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

using namespace ostrel;
using namespace ostrel::bench;

namespace {

const StoredCredentials kAccount{QStringLiteral("warm@127.0.0.1"), QStringLiteral("warmpass"),
                                 QStringLiteral("127.0.0.1")};
constexpr int kConversations = 500;
constexpr qint64 kMessages = 50'000;

std::shared_ptr<SecureStore> benchSecureStore()
{
    if (QDBusConnection::sessionBus().isConnected())
        return std::make_shared<KeychainSecureStore>(
            QStringLiteral("ostrel-startup-bench-%1").arg(QCoreApplication::applicationPid()));
    return std::make_shared<MemorySecureStore>();
}

// The product's start on a documents directory of its own; the platform steps that reach outside (tray,
// updater feed, host channels) are left out, and the account's server is a port where nothing listens, or
// the given Prosody (then the account signs in).
class BenchStartup : public AppStartup {
public:
    BenchStartup(QString documents, std::shared_ptr<SecureStore> store, QMainWindow *window,
                 const test::ProsodyServer *server = nullptr)
        : AppStartup({}, nullptr, window), _documents(std::move(documents)), _store(std::move(store)),
          _server(server)
    {
    }

protected:
    void installFeedbackLog() override {}
    void initMediaPlayer() override {}
    void attachChannels() override {}
    QCoro::Task<> initDesktop() override { co_return; }
    QCoro::Task<> initUpdater() override { co_return; }
    QCoro::Task<QString> documentsDirectory() override { co_return _documents; }
    QCoro::Task<> loadShownImages() override { co_return; }
    OstrelAppDeps appDeps() override
    {
        OstrelAppDeps deps = AppStartup::appDeps();
        deps.secureStore = _store;
        if (_server) {
            deps.defaultHost = _server->domain();
            deps.xmppOptions.port = _server->httpsPort();
            deps.xmppOptions.caCertificateFiles = {_server->caFile()};
        } else {
            deps.xmppOptions.port = 1;
            deps.xmppOptions.tls = false;
        }
        deps.xmppOptions.logSink = [](xmpp::LogLevel, const QString &) {};
        return deps;
    }

private:
    QString _documents;
    std::shared_ptr<SecureStore> _store;
    const test::ProsodyServer *_server = nullptr;
};

void clearStore(SecureStore &store)
{
    (void)run(store.removeAll(std::chrono::seconds(10)));
}

// The first iteration also pays what a process sets up once (fonts, styles); the later ones are reported apart.
void noteStall(double &first, double &later, double stallMs)
{
    if (first < 0)
        first = stallMs;
    else
        later = std::max(later, stallMs);
}

void reportStalls(benchmark::State &state, double first, double later)
{
    state.counters["ui_stall_max_ms"] = std::max(first, later);
    state.counters["ui_stall_first_ms"] = first;
    state.counters["ui_stall_later_max_ms"] = later;
}

// From the start of the library until the login page shows, with nothing stored.
void BM_FirstStartToLoginPage(benchmark::State &state)
{
    auto store = benchSecureStore();
    clearStore(*store);
    double firstStall = -1;
    double laterStall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir docs;
        QMainWindow window;
        auto startup = std::make_unique<BenchStartup>(docs.path(), store, &window);
        UiStallProbe probe;
        state.ResumeTiming();
        run(startup->run());
        waitFor([&] { return startup->rootView() && startup->rootView()->currentPage() == QLatin1String("login"); });
        state.PauseTiming();
        noteStall(firstStall, laterStall, probe.longestMs());
        startup.reset();
        state.ResumeTiming();
    }
    reportStalls(state, firstStall, laterStall);
}

// A documents directory whose account store holds the conversations and messages of a used account.
struct WarmDocuments {
    explicit WarmDocuments(const QString &jid = kAccount.jid, qint64 messages = kMessages) : messages(messages)
    {
        auto db = run(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(jid)));
        std::vector<QString> chats;
        for (int i = 0; i < kConversations; ++i) {
            ChatSession s;
            s.remoteJid = QStringLiteral("peer%1@bench").arg(i, 4, 10, QLatin1Char('0'));
            s.displayName = QStringLiteral("Peer %1").arg(i);
            s.lastActivityAt = 1'600'000'000'000 + i;
            s.unreadCount = i % 7;
            (void)run(db->upsertSession(s));
            chats.push_back(s.remoteJid);
        }
        for (qint64 first = 0; first < messages; first += 10'000)
            bulkInsert(*db, first, 10'000, chats);
        run(db->close());
    }
    QTemporaryDir dir;
    qint64 messages;
};

// The shell's conversation tree, once the shell is made.
VomoRosterTree *rosterTreeOf(OstrelRootView *view)
{
    AdaptiveChatShell *shell = view ? view->shell() : nullptr;
    auto *panel = shell ? qobject_cast<VomoRosterPanel *>(shell->roster()) : nullptr;
    return panel ? panel->tree() : nullptr;
}

qsizetype rowsOf(const VomoRosterTree &tree)
{
    qsizetype rows = 0;
    for (const RosterTreeGroup &group : tree.groups())
        rows += group.sessions.size();
    return rows;
}

// From the start of the library until the shell is painted with the stored account's roster; the UI thread
// is watched on until 2 s after the start (what the shell starts once shown runs then), and the longest
// stall of those 2 s is reported with the time it began, and how many stalls of those 2 s were longer than a
// frame and than half a frame. With OSTREL_STALL_TRACE set, every stall over 8 ms is printed with its place on
// the monotonic clock, to be matched against a profile (perf record -k CLOCK_MONOTONIC) of the same run.
constexpr double kWatchMs = 2000;

// Waits for `pred` asleep between events as an application's loop is (the probe's timer wakes it every
// 1 ms): a loop that spins makes a loaded machine's scheduler treat the thread as a CPU hog and delay it more.
void waitAsleep(const std::function<bool()> &pred)
{
    while (!pred())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}
constexpr double kFrameMs = 16;

void warmStart(benchmark::State &state, WarmDocuments &docs, const StoredCredentials &account,
               const test::ProsodyServer *server)
{
    auto store = benchSecureStore();
    clearStore(*store);
    (void)run(CredentialStore(store).save(account));
    double firstStall = -1;
    double laterStall = 0;
    double firstWatched = -1;
    double laterWatched = 0;
    double laterWatchedAt = 0;
    double firstWatchedAt = 0;
    int overFrame = 0;
    int overHalfFrame = 0;
    const bool trace = std::getenv("OSTREL_STALL_TRACE") != nullptr;
    const std::string label = std::to_string(docs.messages) + " messages";
    for (auto _ : state) {
        state.PauseTiming();
        QMainWindow window;
        window.resize(1280, 800);
        auto startup = std::make_unique<BenchStartup>(docs.dir.path(), store, &window, server);
        UiStallProbe probe;
        state.ResumeTiming();
        run(startup->run());
        waitAsleep([&] {
            OstrelRootView *view = startup->rootView();
            if (!view || view->currentPage() != QLatin1String("shell") || !view->isVisible())
                return false;
            // The tree is made with the conversations already known: a paint that drew rows drew them.
            VomoRosterTree *tree = rosterTreeOf(view);
            return tree && tree->isVisible() && rowsOf(*tree) == kConversations && tree->lastPaintedRows() > 0;
        });
        state.PauseTiming();
        noteStall(firstStall, laterStall, probe.longestMs());
        waitAsleep([&] { return probe.elapsedMs() >= kWatchMs; });
        if (firstWatched < 0) {
            firstWatched = probe.longestMs();
            firstWatchedAt = probe.longestAtMs();
        } else if (probe.longestMs() > laterWatched) {
            laterWatched = probe.longestMs();
            laterWatchedAt = probe.longestAtMs();
        }
        overFrame = std::max(overFrame, probe.stallsOver(kFrameMs));
        overHalfFrame = std::max(overHalfFrame, probe.stallsOver(kFrameMs / 2));
        if (trace)
            probe.printStalls(label.c_str());
        run(startup->app()->teardownConnection());
        startup.reset();
        state.ResumeTiming();
    }
    reportStalls(state, firstStall, laterStall);
    state.counters["stall_2s_max_ms"] = std::max(firstWatched, laterWatched);
    state.counters["stall_2s_first_ms"] = firstWatched;
    state.counters["stall_2s_first_at_ms"] = firstWatchedAt;
    state.counters["stall_2s_later_max_ms"] = laterWatched;
    state.counters["stall_2s_later_at_ms"] = laterWatchedAt;
    state.counters["stalls_2s_over_frame"] = overFrame;
    state.counters["stalls_2s_over_8ms"] = overHalfFrame;
    state.counters["frame_ms"] = kFrameMs;
    state.counters["conversations"] = kConversations;
    state.counters["messages_stored"] = double(docs.messages);
    clearStore(*store);
}

void BM_WarmStartToShell(benchmark::State &state)
{
    static WarmDocuments docs;
    warmStart(state, docs, kAccount, nullptr);
}

// The same start with the account signing in to a real Prosody on loopback; the argument is the number of
// messages stored.
void BM_WarmStartSignedIn(benchmark::State &state)
{
    auto &server = test::ProsodyServer::shared();
    if (!server.running() && !server.start()) {
        state.SkipWithError(server.error().toStdString().c_str());
        return;
    }
    // Each store is its own account: a second store of one account would sign in as a new device of it and
    // end on the device-linking page instead of the shell.
    const test::TestAccount account{QStringLiteral("warm%1").arg(state.range(0)), QStringLiteral("warmpass")};
    (void)server.addUser(account.user, account.password);
    static std::map<qint64, std::unique_ptr<WarmDocuments>> stores;
    auto &docs = stores[state.range(0)];
    if (!docs)
        docs = std::make_unique<WarmDocuments>(account.jid(), state.range(0));
    warmStart(state, *docs, {account.jid(), account.password, server.domain()}, &server);
}

BENCHMARK(BM_FirstStartToLoginPage)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_WarmStartToShell)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_WarmStartSignedIn)
    ->Arg(kMessages)
    ->Arg(100'000)
    ->ArgName("messages")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

} // namespace
