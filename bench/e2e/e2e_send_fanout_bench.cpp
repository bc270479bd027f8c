// One message encrypted for 1, 5 and 20 recipient devices through the messaging service's send path (one
// crypto worker request for all devices, every advanced session stored in one SQLite transaction before the
// stanza goes out), against the same number of raw encrypt calls through the native bridge in the same run.
// Counters: us_per_message for both paths and ratio_vs_raw (send path time over raw time);
// raw_pickled_us_per_message and pickled_ratio_vs_raw give the floor of any path that keeps each advanced
// session (raw encrypt plus pickle). The crypto_ ones are the same raw calls run and timed on the crypto thread,
// where the send's native calls run: this machine gives threads unequal speeds from run to run. No server: the
// sessions exist, so nothing is claimed, and the stanza goes nowhere.
#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_session_manager.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/network/e2e/xmpp_service_e2e.h"
#include "support/bench_service.h"
#include "support/coro_helpers.h"
#include "support/e2e_peer_devices.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace ostrel;

namespace {

const QString kOwn = QStringLiteral("fanout@bench.local");
const QString kPeer = QStringLiteral("peer@bench.local");
const QString kPickleKey = QStringLiteral("YmVuY2htYXJrLXBpY2tsZS1rZXktMzItYnl0ZXMhISE=");

struct Rig {
    explicit Rig(int devices)
    {
        db = test::runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kOwn))).value_or(nullptr);
        XmppServiceOptions options;
        // A connection that takes every stanza and writes it nowhere.
        options.sendRaw = [](const QString &stanza) {
            benchmark::DoNotOptimize(stanza.size());
            return true;
        };
        service = bench::makeService(db.get(), QStringLiteral("bench.local"), dir.path(), kOwn, QStringLiteral("x"),
                                     std::move(options));
        layer = &installE2eLayer(*service);
        // No server: the bootstrap attaches the worker and defers at the secret storage.
        (void)test::runTask(layer->bootstrap().bootstrapE2e(kPickleKey, std::nullopt), std::chrono::seconds(30));
        raw = std::make_unique<E2eService>(kPickleKey);
        raw->createAccount();
        // Each device's second one-time key opens the raw session measured against.
        peers = test::addPeerDevicesWithSessions(
            *layer, *db, kPeer, devices, kPickleKey, 1,
            [this](qint64 deviceId, const E2eIdentityKeys &keys, const E2ePublishedKeys &published) {
                rawSessions.push_back(
                    raw->createOutboundSession(kPeer, deviceId, keys.curve25519, published.oneTimeKeys[1].key));
            });
    }
    ~Rig()
    {
        layer = nullptr;
        service.reset();
        (void)test::runTask(db->close());
    }

    QTemporaryDir dir;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<XmppService> service;
    XmppE2e *layer = nullptr;
    std::unique_ptr<E2eService> raw;
    std::vector<E2eSessionRef> rawSessions;
    std::vector<std::unique_ptr<E2eService>> peers;
};

void BM_SendFanout(benchmark::State &state)
{
    const int devices = int(state.range(0));
    Rig rig(devices);
    if (!rig.layer->ownDeviceId()) {
        state.SkipWithError("worker not attached");
        return;
    }
    const QString envelope = buildEnvelope(QStringLiteral("<body>") + QString(200, QLatin1Char('x')) +
                                               QStringLiteral("</body><request xmlns=\"urn:xmpp:receipts\"/>"),
                                           kOwn, QStringLiteral("id"), E2eKind::msg, kPeer, 1);
    qint64 sendNs = 0;
    qint64 rawNs = 0;
    qint64 pickledNs = 0;
    qint64 cryptoRawNs = 0;
    qint64 cryptoPickledNs = 0;
    qint64 messages = 0;
    const auto rawEncrypts = [&](bool pickled) {
        QElapsedTimer timer;
        timer.start();
        for (const E2eSessionRef &session : rig.rawSessions) {
            benchmark::DoNotOptimize(rig.raw->encrypt(session, envelope));
            if (pickled)
                benchmark::DoNotOptimize(rig.raw->persistSession(session));
        }
        return timer.nsecsElapsed();
    };
    E2eWorker *worker = rig.layer->bootstrap().worker();
    QElapsedTimer timer;
    for (auto _ : state) {
        timer.start();
        const auto reached = test::runTask(rig.layer->sendE2eEnvelope(envelope, QStringLiteral("id"), kPeer, false));
        sendNs += timer.nsecsElapsed();
        if (!reached || reached->size() != devices) {
            state.SkipWithError("send reached too few devices");
            return;
        }
        state.PauseTiming();
        rawNs += rawEncrypts(false);
        // The floor of a path that keeps every advanced session: the raw encrypt and its pickle.
        pickledNs += rawEncrypts(true);
        // The same on the crypto thread, timed there: a request for no device whose store step runs them.
        (void)test::runTask(worker->encryptToDevices({}, QString(), false,
                                                     [&](E2eWorkerFanout &, std::function<void()> stored) {
                                                         cryptoRawNs += rawEncrypts(false);
                                                         cryptoPickledNs += rawEncrypts(true);
                                                         stored();
                                                     }));
        state.ResumeTiming();
        ++messages;
    }
    state.counters["us_per_message"] = double(sendNs) / 1000.0 / double(messages);
    state.counters["raw_us_per_message"] = double(rawNs) / 1000.0 / double(messages);
    state.counters["ratio_vs_raw"] = double(sendNs) / double(rawNs);
    state.counters["raw_pickled_us_per_message"] = double(pickledNs) / 1000.0 / double(messages);
    state.counters["pickled_ratio_vs_raw"] = double(pickledNs) / double(rawNs);
    state.counters["crypto_raw_us_per_message"] = double(cryptoRawNs) / 1000.0 / double(messages);
    state.counters["crypto_ratio_vs_raw"] = double(sendNs) / double(cryptoRawNs);
    state.counters["crypto_pickled_ratio_vs_raw"] = double(cryptoPickledNs) / double(cryptoRawNs);
}

// The two waits each recipient device costs: one worker round trip and one stored session row.
void BM_WorkerRoundTrip(benchmark::State &state)
{
    Rig rig(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(test::runTask(rig.layer->bootstrap().worker()->hasSendSession(kPeer, 1)));
}

void BM_StoreSessionRow(benchmark::State &state)
{
    Rig rig(1);
    OlmSession row;
    row.bareJid = kPeer;
    row.deviceId = 1;
    row.sessionId = QStringLiteral("s");
    row.sessionPickleEnc = QString(800, QLatin1Char('p'));
    for (auto _ : state) {
        row.lastUsed = QDateTime::currentMSecsSinceEpoch();
        (void)test::runTask(rig.db->saveOlmSession(row));
    }
}

} // namespace

BENCHMARK(BM_WorkerRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StoreSessionRow)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendFanout)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
