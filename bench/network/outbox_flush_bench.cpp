// Flushing 500 queued messages to the feedback inbox through the outbox (store read, per-message delivery
// chain, stanza, status raise) against raw sends of the same 500 stanzas over the same connection, both timed
// until the receiving client has all of them. Real Prosody on loopback. The raw sends run first; the flush
// reports its time per batch as a ratio to theirs.
#include "data/local/chat_database.h"
#include "data/network/outgoing/outbox.h"
#include "support/bench_service.h"
#include "support/idle_archive_sync.h"
#include "support/idle_deletion_sync.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "xmpp/xmpp_client.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using namespace ostrel;
using namespace std::chrono_literals;

constexpr int kMessages = 500;

// Seconds per batch of the raw sends of this run, for the ratio of the outbox flush.
double rawBatchSeconds = 0;

struct Setup {
    Setup()
    {
        auto &server = test::ProsodyServer::shared();
        if (!server.running())
            return;
        (void)server.addUser(QStringLiteral("benchout"), QStringLiteral("benchoutpass"));
        (void)server.addUser(QStringLiteral("feedback"), QStringLiteral("feedbackpass"));
        db = test::runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(QStringLiteral("benchout@localhost"))))
                 .value_or(nullptr);
        XmppServiceOptions options;
        options.port = quint16(server.httpsPort());
        options.caCertificateFiles = {server.caFile()};
        options.makeDeletionSync = test::idleDeletionSync;
        // No archive catch-up. The session-start flush stays: it runs on the empty outbox and releases the sends
        // that wait for it (without it every delivery waits out kSessionFlushWait). The benchmark flushes the
        // queued rows itself.
        options.makeArchiveSync = test::idleArchiveSync;
        service = bench::makeService(db.get(), QStringLiteral("localhost"), dir.path(),
                                     QStringLiteral("benchout@localhost"), QStringLiteral("benchoutpass"), options);
        service->initialize();
        service->connect();
        xmpp::XmppClientSettings settings;
        settings.jid = QStringLiteral("feedback@localhost");
        settings.password = QStringLiteral("feedbackpass");
        settings.host = QStringLiteral("localhost");
        settings.port = quint16(server.httpsPort());
        settings.caCertificateFiles = {server.caFile()};
        receiver = std::make_unique<xmpp::XmppClient>(settings);
        QObject::connect(receiver.get(), &xmpp::XmppClient::messageReceived, receiver.get(),
                         [this](const xmpp::Stanza &) { ++received; });
        receiver->connect();
        ready = test::waitUntil([&] { return service->sessionReady() && receiver->isSessionReady(); }, 15s);
        if (ready)
            (void)receiver->sendRaw(QStringLiteral("<presence/>"));
    }
    ~Setup()
    {
        if (receiver)
            (void)test::runTask(receiver->disconnect(), 5s);
        if (service)
            (void)test::runTask(service->disconnect(), 5s);
        service.reset();
        if (db)
            (void)test::runTask(db->close(), 5s);
    }
    bool waitReceived(int target) { return test::waitUntil([&] { return received >= target; }, 60s); }
    // Every row the server acknowledged is raised to sent; none stays queued.
    bool outboxEmpty()
    {
        return test::waitUntil(
            [&] {
                const auto queued = test::runTask(db->getSendingMessages());
                return queued && queued->isEmpty();
            },
            30s);
    }

    QTemporaryDir dir;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<XmppService> service;
    std::unique_ptr<xmpp::XmppClient> receiver;
    int received = 0;
    bool ready = false;
};

Setup &setup()
{
    // Torn down while the application object still exists (sessions and the store close on its event loop).
    static Setup *s = [] {
        qAddPostRoutine([] { delete s; });
        return new Setup;
    }();
    return *s;
}

void BM_OutboxFlush500(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError("no Prosody session");
        return;
    }
    double seconds = 0;
    int batches = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kMessages; ++i) {
            OutgoingOptions o;
            o.deliver = false;
            (void)test::runTask(s.service->sendMessage(QStringLiteral("feedback@localhost"),
                                                       QStringLiteral("queued message %1").arg(i), o));
        }
        const int target = s.received + kMessages;
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const int flushed = test::runTask(s.service->flushPendingOutbound(60s), 65s).value_or(0);
        if (flushed != kMessages || !s.waitReceived(target)) {
            const std::string error = "not every message arrived: " + std::to_string(flushed) + " flushed, "
                                      + std::to_string(kMessages - (target - s.received)) + " received";
            state.SkipWithError(error.c_str());
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ++batches;
        state.PauseTiming();
        if (!s.outboxEmpty()) {
            state.SkipWithError("a delivered message was not raised to sent");
            break;
        }
        state.ResumeTiming();
    }
    if (rawBatchSeconds > 0 && batches > 0)
        state.counters["ratio_to_raw"] = seconds / double(batches) / rawBatchSeconds;
    state.counters["msgs_per_s"] = benchmark::Counter(double(kMessages) * double(batches), benchmark::Counter::kIsRate);
}

void BM_RawSend500(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError("no Prosody session");
        return;
    }
    double seconds = 0;
    int batches = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QStringList stanzas;
        for (int i = 0; i < kMessages; ++i)
            stanzas << Outbox::buildMessage(QStringLiteral("feedback@localhost"),
                                                  QStringLiteral("raw message %1").arg(i), XmppService::newStanzaId());
        const int target = s.received + kMessages;
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        for (const QString &stanza : stanzas)
            (void)s.service->client()->sendRaw(stanza);
        if (!s.waitReceived(target)) {
            state.SkipWithError("not every message arrived");
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ++batches;
    }
    if (batches > 0)
        rawBatchSeconds = seconds / double(batches);
    state.counters["msgs_per_s"] = benchmark::Counter(double(kMessages) * double(batches), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_RawSend500)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OutboxFlush500)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
