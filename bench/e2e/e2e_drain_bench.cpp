// Drain throughput: batches of 200 pending rows of 1 KiB messages, decrypted on the crypto worker thread ahead
// of the rows being checked and committed to SQLite with their advanced sessions and processed marks, against the same
// number of raw decrypt calls through the native bridge in the same run. Counters: rows_per_second for both
// paths and ratio_vs_raw (drain time over raw time); pickled_ratio_vs_raw is the floor of any drain that keeps each
// advanced session (raw decrypt plus its pickle, over raw decrypt). The message builder only copies the envelope; the
// service's merge is not part of this figure, except for its store read: args 2 and 3 build each message after the
// store's answer for it, one read per row (2) or one per batch (3).
#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_inbox_drain.h"
#include "crypto/e2e/e2e_session_manager.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "support/coro_helpers.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace ostrel;

namespace {

const QString kAlice = QStringLiteral("alice@bench.local");
const QString kBob = QStringLiteral("bob@bench.local");
const QString kPickleKey = QStringLiteral("YmVuY2htYXJrLXBpY2tsZS1rZXktMzItYnl0ZXMhISE=");
constexpr qint64 kAliceDevice = 3;
constexpr qint64 kBobDevice = 4;
constexpr int kBatch = 200;

// A sender and a receiver whose session has seen traffic both ways, so messages are ordinary ones.
struct Pair {
    Pair(E2eService &sender, std::function<E2eIdentityKeys()> receiverAccount,
         std::function<E2ePublishedKeys()> receiverKeys)
    {
        senderKeys = sender.createAccount();
        receiver = receiverAccount();
        const E2ePublishedKeys published = receiverKeys();
        session = sender.createOutboundSession(kBob, kBobDevice, receiver.curve25519, published.oneTimeKeys[0].key);
    }
    E2eIdentityKeys senderKeys;
    E2eIdentityKeys receiver;
    E2eSessionRef session;
};

struct Rig {
    Rig()
    {
        db = test::runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kBob))).value_or(nullptr);
        worker = test::runTask(E2eWorker::spawn(kPickleKey)).value_or(nullptr);
        alice = std::make_unique<E2eService>(kPickleKey);
        pair = std::make_unique<Pair>(
            *alice, [&] { return test::runTask(worker->createAccount()).value(); },
            [&] { return test::runTask(worker->publishKeys()).value(); });
        // Open the session on bob's side and answer once, so alice's later messages are ordinary ones.
        const E2eEncryptResult first = alice->encrypt(pair->session, QStringLiteral("hi"));
        (void)test::runTask(worker->decryptInbound(kAlice, kAliceDevice, pair->senderKeys.curve25519, first.type,
                                                   first.message));
        const auto answer = test::runTask(worker->encryptToDevice(kAlice, kAliceDevice, pair->senderKeys.curve25519,
                                                                  std::nullopt, QStringLiteral("ok")))
                                .value();
        (void)alice->decryptInbound(kBob, kBobDevice, answer.message, pair->receiver.curve25519, answer.type);
        PeerDevice d;
        d.bareJid = kAlice;
        d.deviceId = kAliceDevice;
        d.curve25519 = pair->senderKeys.curve25519;
        d.ed25519 = pair->senderKeys.ed25519;
        d.active = true;
        (void)test::runTask(db->savePeerDevices(kAlice, {d}));
        drain = std::make_unique<E2eInboxDrain>(*db, *worker);

        // The raw path: another pair of in-process accounts with the same kind of session.
        rawAlice = std::make_unique<E2eService>(kPickleKey);
        rawBob = std::make_unique<E2eService>(kPickleKey);
        rawPair = std::make_unique<Pair>(
            *rawAlice, [&] { return rawBob->createAccount(); }, [&] { return rawBob->publishKeys(2); });
        const E2eEncryptResult rawFirst = rawAlice->encrypt(rawPair->session, QStringLiteral("hi"));
        const auto opened = rawBob->decryptInbound(kAlice, kAliceDevice, rawFirst.message,
                                                   rawPair->senderKeys.curve25519, quint64(rawFirst.type));
        const E2eEncryptResult rawAnswer = rawBob->encrypt(opened->session, QStringLiteral("ok"));
        (void)rawAlice->decryptInbound(kBob, kBobDevice, rawAnswer.message, rawPair->receiver.curve25519,
                                       quint64(rawAnswer.type));
    }
    ~Rig()
    {
        drain.reset();
        worker.reset();
        (void)test::runTask(db->close());
    }

    static ChatMessage built(const InboundCiphertext &row, const E2eEnvelope &env)
    {
        ChatMessage m;
        m.localId = env.meta.id;
        m.chatJid = kAlice;
        m.fromJid = kAlice;
        m.toJid = kBob;
        m.body = env.content;
        m.timestamp = row.serverOrder;
        return m;
    }
    static ArchiveLookup lookupOf(const InboundCiphertext &row, const E2eEnvelope &env)
    {
        ArchiveLookup lookup;
        lookup.chatJid = kAlice;
        lookup.time = row.serverOrder;
        lookup.originId = env.meta.id;
        return lookup;
    }

    // `reads`: 0 none, 1 one store read per message, 2 one per batch.
    E2eDrainCallbacks callbacks(int reads = 0)
    {
        E2eDrainCallbacks cb;
        ChatDatabase *store = db.get();
        if (reads == 1) {
            cb.buildMessage = [store](InboundCiphertext row, E2eEnvelope env, QString) -> QCoro::Task<ChatMessage> {
                QList<ArchiveLookup> lookups{lookupOf(row, env)};
                auto read = store->lookupArchivePage(std::move(lookups));
                (void)co_await std::move(read);
                co_return built(row, env);
            };
        } else {
            cb.buildMessage = [](InboundCiphertext row, E2eEnvelope env, QString) -> QCoro::Task<ChatMessage> {
                co_return built(row, env);
            };
        }
        if (reads == 2) {
            cb.buildMessages = [store](QList<E2eBuildItem> items) -> QCoro::Task<QList<E2eBuildResult>> {
                QList<ArchiveLookup> lookups;
                for (const E2eBuildItem &item : items)
                    lookups << lookupOf(item.row, item.envelope);
                auto read = store->lookupArchivePage(std::move(lookups));
                (void)co_await std::move(read);
                QList<E2eBuildResult> out;
                for (const E2eBuildItem &item : items)
                    out << E2eBuildResult{built(item.row, item.envelope), nullptr};
                co_return out;
            };
        }
        cb.buildPlaceholder = [](const InboundCiphertext &row, const QString &state) {
            ChatMessage m;
            m.localId = e2eOriginIdOf(row);
            m.chatJid = kAlice;
            m.decryptState = state;
            return m;
        };
        return cb;
    }

    QTemporaryDir dir;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<E2eWorker> worker;
    std::unique_ptr<E2eService> alice;
    std::unique_ptr<Pair> pair;
    std::unique_ptr<E2eInboxDrain> drain;
    std::unique_ptr<E2eService> rawAlice;
    std::unique_ptr<E2eService> rawBob;
    std::unique_ptr<Pair> rawPair;
    qint64 serial = 0;
};

// Arg 0: every row a message. Arg 1: every tenth row an edit of the message before it, sent as a control, so
// each pass holds several batches that the edits close. Args 2 and 3: as 0, with the builder's store read per
// message or per batch.
void BM_DrainThroughput(benchmark::State &state)
{
    const bool withEdits = state.range(0) == 1;
    const int reads = state.range(0) >= 2 ? int(state.range(0)) - 1 : 0;
    Rig rig;
    const QString body = QStringLiteral("<body>") + QString(1024, QLatin1Char('m')) + QStringLiteral("</body>");
    qint64 drainNs = 0;
    qint64 rawNs = 0;
    qint64 pickleNs = 0;
    qint64 rows = 0;
    QElapsedTimer timer;
    for (auto _ : state) {
        state.PauseTiming();
        QList<QString> rawMessages;
        for (int i = 0; i < kBatch; ++i) {
            const QString id = QStringLiteral("m%1").arg(++rig.serial);
            const bool edit = withEdits && i % 10 == 9;
            const QString envelope =
                edit ? buildEnvelope(QStringLiteral("<body>fixed</body><replace id=\"m%1\" "
                                                    "xmlns=\"urn:xmpp:message-correct:0\"/>")
                                         .arg(rig.serial - 1),
                                     kAlice, id, E2eKind::edit, kBob, 1)
                     : buildEnvelope(body, kAlice, id, E2eKind::msg, kBob, 1);
            const E2eEncryptResult out = rig.alice->encrypt(rig.pair->session, envelope);
            InboundCiphertext row;
            row.dedupeKey = e2eDedupeKey(kAlice, id);
            row.fromJid = kAlice;
            row.senderDeviceId = kAliceDevice;
            row.toJid = kBob;
            row.encryptedXml = buildEncryptedElement({E2ePayload{out.message, kBobDevice, out.type}},
                                                     rig.pair->senderKeys.curve25519, kAliceDevice);
            row.serverOrder = rig.serial;
            row.isControl = edit;
            (void)test::runTask(rig.db->enqueueInboundCiphertext(row));
            rawMessages << rig.rawAlice->encrypt(rig.rawPair->session, envelope).message;
        }
        state.ResumeTiming();
        timer.start();
        const int committed = test::runTask(rig.drain->drain(rig.callbacks(reads), kBob, kBobDevice)).value_or(-1);
        drainNs += timer.nsecsElapsed();
        if (committed != kBatch) {
            state.SkipWithError("the drain did not commit every row");
            return;
        }
        state.PauseTiming();
        timer.start();
        for (const QString &m : rawMessages)
            benchmark::DoNotOptimize(rig.rawBob->decryptInbound(kAlice, kAliceDevice, m,
                                                                rig.rawPair->senderKeys.curve25519,
                                                                quint64(E2eEncryptResult::kNormalMessage)));
        rawNs += timer.nsecsElapsed();
        // The floor of a drain that keeps every advanced session: the pickle each raw decrypt would need.
        timer.start();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(rig.rawBob->persistSession(rig.rawBob->sessionsFor(kAlice, kAliceDevice).constFirst()));
        pickleNs += timer.nsecsElapsed();
        state.ResumeTiming();
        rows += kBatch;
    }
    state.counters["rows_per_second"] = double(rows) / (double(drainNs) / 1e9);
    state.counters["raw_decrypts_per_second"] = double(rows) / (double(rawNs) / 1e9);
    state.counters["ratio_vs_raw"] = double(drainNs) / double(rawNs);
    state.counters["pickled_ratio_vs_raw"] = double(rawNs + pickleNs) / double(rawNs);
}

} // namespace

BENCHMARK(BM_DrainThroughput)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

namespace {

// The parts of one drained row, each on its own: what a row waits for.
void BM_DrainRowParts(benchmark::State &state)
{
    Rig rig;
    const QString body = QStringLiteral("<body>") + QString(1024, QLatin1Char('m')) + QStringLiteral("</body>");
    const int part = int(state.range(0));
    QString sessionId;
    for (auto _ : state) {
        state.PauseTiming();
        const QString id = QStringLiteral("p%1").arg(++rig.serial);
        const E2eEncryptResult out =
            rig.alice->encrypt(rig.pair->session, buildEnvelope(body, kAlice, id, E2eKind::msg, kBob, 1));
        InboundCiphertext row;
        row.dedupeKey = e2eDedupeKey(kAlice, id);
        row.fromJid = kAlice;
        row.senderDeviceId = kAliceDevice;
        row.serverOrder = rig.serial;
        row.encryptedXml = QStringLiteral("<encrypted/>");
        const bool stores = part == 2 || part == 4 || part == 5;
        if (stores)
            (void)test::runTask(rig.db->enqueueInboundCiphertext(row));
        if (part == 1 || stores) {
            const auto d = test::runTask(rig.worker->decryptInbound(kAlice, kAliceDevice, rig.pair->senderKeys.curve25519,
                                                                    out.type, out.message));
            sessionId = d.value_or(std::nullopt).value_or(E2eWorkerDecrypted{}).sessionId;
        }
        state.ResumeTiming();
        if (part == 0 || part == 3) {
            benchmark::DoNotOptimize(test::runTask(rig.worker->decryptInbound(
                kAlice, kAliceDevice, rig.pair->senderKeys.curve25519, out.type, out.message, part == 3)));
        } else if (part == 1) {
            benchmark::DoNotOptimize(test::runTask(rig.worker->persistSession(kAlice, kAliceDevice, sessionId)));
        } else {
            ChatMessage m;
            m.localId = id;
            m.chatJid = kAlice;
            m.fromJid = kAlice;
            m.body = body;
            m.timestamp = rig.serial;
            OlmSession s;
            s.bareJid = kAlice;
            s.deviceId = kAliceDevice;
            s.sessionId = sessionId;
            s.sessionPickleEnc = QString(800, QLatin1Char('p'));
            if (part == 5)
                state.PauseTiming();
            const qint64 inboxId = test::runTask(rig.db->getPendingInbound()).value().value(0).id;
            if (part == 5)
                state.ResumeTiming();
            if (part == 4)
                state.PauseTiming();
            (void)test::runTask(rig.db->commitDecryptedInbound(inboxId, m, s));
            if (part == 4)
                state.ResumeTiming();
        }
    }
}

} // namespace

// 0: decrypt round trip, 1: session pickle round trip, 2: pending read + commit transaction, 3: decrypt round
// trip that also brings the pickle (what the drain does), 4: the pending read alone, 5: the commit alone.
BENCHMARK(BM_DrainRowParts)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Unit(benchmark::kMicrosecond)->UseRealTime();
