// A 200 MB file uploaded through Prosody's HTTP upload on loopback: as it is (feedback inbox) and sealed for
// another peer (encrypted to a blob file on a background task, then sent). Reports MB/s and the peak resident
// set of the process during the upload, which must stay far below the file's size.
#include "support/process_memory.h"
#include "data/local/chat_database.h"
#include "data/network/outgoing/media_uploader.h"
#include "support/bench_service.h"
#include "support/idle_archive_sync.h"
#include "support/idle_deletion_sync.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "data/network/xmpp_service_parts.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace ostrel;
using namespace std::chrono_literals;

// OSTREL_BENCH_UPLOAD_MB picks another size for a quick look.
const qint64 kFileBytes = qEnvironmentVariableIntValue("OSTREL_BENCH_UPLOAD_MB") > 0
                              ? qEnvironmentVariableIntValue("OSTREL_BENCH_UPLOAD_MB") * 1000LL * 1000
                              : 200LL * 1000 * 1000;
// Has to stay a multiple of four: writeFile fills a block as 32-bit values, 262,144 of them for
// 1,048,576 bytes.
constexpr qint64 kBlock = 1 << 20;

// The server account, source file, store and session that both upload benchmarks share. Each early
// return in the constructor leaves ready false, and the benchmarks then skip with an error instead
// of timing anything.
struct Setup {
    Setup()
    {
        (void)bench::tuneMallocForRss();
        // The fixture's server reads these before it starts: room for the file and every iteration.
        qputenv("PROSODY_UPLOAD_SIZE_LIMIT", QByteArray::number(256LL * 1024 * 1024));
        // 68,719,476,736 bytes, room for over 300 files of the default size. The single-file limit
        // above is 268,435,456 bytes, so a plain file of 268 MB still fits and one of 269 MB does
        // not.
        qputenv("PROSODY_UPLOAD_DAILY_QUOTA", QByteArray::number(64LL * 1024 * 1024 * 1024));
        auto &server = test::ProsodyServer::shared();
        if (!server.running())
            return;
        (void)server.addUser(QStringLiteral("benchup"), QStringLiteral("benchuppass"));
        path = dir.filePath(QStringLiteral("big.bin"));
        if (!writeFile())
            return;
        db = test::runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(QStringLiteral("benchup@localhost"))))
                 .value_or(nullptr);
        XmppServiceOptions options;
        options.port = quint16(server.httpsPort());
        options.caCertificateFiles = {server.caFile()};
        // Passes on warnings and worse, plus lines of any level that start with the upload tag.
        // The comparison relies on LogLevel being ordered by rising severity.
        options.logSink = [](xmpp::LogLevel level, const QString &line) {
            if (level >= xmpp::LogLevel::Warning || line.startsWith(QLatin1String("[upload]")))
                qWarning().noquote() << line;
        };
        options.makeDeletionSync = test::idleDeletionSync;
        // No archive catch-up. The session-start flush stays (on the empty outbox): without it the delivery
        // after an upload waits out kSessionFlushWait inside the timed part.
        options.makeArchiveSync = test::idleArchiveSync;
        service = bench::makeService(db.get(), QStringLiteral("localhost"), dir.path(),
                                     QStringLiteral("benchup@localhost"), QStringLiteral("benchuppass"), options);
        service->initialize();
        service->connect();
        ready = test::waitUntil([&] { return service->sessionReady(); }, 15s);
    }
    ~Setup()
    {
        if (service)
            (void)test::runTask(service->disconnect(), 5s);
        // The service was built on the raw pointer from db.get(), so it has to be gone before the
        // store is closed and freed.
        service.reset();
        if (db)
            (void)test::runTask(db->close(), 5s);
    }
    bool writeFile()
    {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        // Left uninitialized because fillRange overwrites the whole block before each write, the
        // first one included.
        QByteArray block(kBlock, Qt::Uninitialized);
        // Counts full blocks even when the last write is shorter. For 200,000,000 bytes the loop
        // runs 191 times: 190 full blocks make 199,229,440 bytes, and the minimum below cuts the
        // last write to the remaining 770,560.
        for (qint64 written = 0; written < kFileBytes; written += block.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            if (out.write(block.constData(), std::min<qint64>(block.size(), kFileBytes - written)) < 0)
                return false;
        }
        return true;
    }

    // Declared first so that it is destroyed last: the directory holds the source file and the
    // database, and is removed only after the members below are gone.
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<XmppService> service;
    bool ready = false;
};

Setup &setup()
{
    // Created on the first call and kept for the second benchmark, so the file is written and the
    // login done once. The post routine deletes it while QCoreApplication is being destroyed, when
    // the destructor's disconnect and close tasks can still run.
    static Setup *s = [] {
        qAddPostRoutine([] { delete s; });
        return new Setup;
    }();
    return *s;
}

// Peak resident set during the step, and its growth over the resident set before it, in MB.
struct RssWatch {
    // The resident set is read first as the baseline, then the peak is reset. Otherwise VmHWM
    // would still hold the highest value since the process started, for example from the setup.
    RssWatch() : before(bench::statusKib("VmRSS")) { bench::resetPeakRss(); }
    void report(benchmark::State &state) const
    {
        const long peak = bench::statusKib("VmHWM");
        // kAvgIterations divides by the iteration count. With the single iteration registered
        // below, the value stays as measured: 51,200 KiB is reported as 50.
        state.counters["peak_rss_MB"] = benchmark::Counter(double(peak) / 1024.0, benchmark::Counter::kAvgIterations);
        state.counters["rss_growth_MB"] =
            benchmark::Counter(double(peak - before) / 1024.0, benchmark::Counter::kAvgIterations);
    }
    long before;
};

void reportRate(benchmark::State &state)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
    // kIsRate divides by the elapsed time, which is wall time under UseRealTime. One pass over
    // 200,000,000 bytes gives 200 here, so an upload of 4 seconds reports 50.
    state.counters["MB_per_s"] = benchmark::Counter(double(kFileBytes) / 1e6 * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_Upload200MB_Plain(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError("no Prosody session");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const RssWatch rss;
        state.ResumeTiming();
        // A task that gives no result within 600 seconds and an upload that returns no address
        // both end as nullopt, so the one check below covers both.
        const auto address = test::runTask(s.service->parts().mediaUploader().uploadFileAt(
                                               s.path, QStringLiteral("big.bin"),
                                               QStringLiteral("application/octet-stream"), {}),
                                           600s)
                                 .value_or(std::nullopt);
        state.PauseTiming();
        rss.report(state);
        // The timer has to run again before the pass ends, because the benchmark loop stops it
        // itself once the iterations are used up.
        state.ResumeTiming();
        if (!address) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    reportRate(state);
}

void BM_Upload200MB_Encrypted(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError("no Prosody session");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ChatMessage row;
        // A new id for each pass, so a pass works on its own row and not on one that already holds
        // an uploaded address.
        row.localId = XmppService::newStanzaId();
        row.chatJid = row.toJid = QStringLiteral("peer@localhost");
        row.fromJid = QStringLiteral("benchup@localhost");
        row.isOutgoing = true;
        row.timestamp = QDateTime::currentMSecsSinceEpoch();
        // Starts as the local path. The check after the upload relies on this: the row counts as
        // uploaded only once the path has been replaced by a wire address.
        row.attachmentUrl = s.path;
        row.attachmentMime = QStringLiteral("video/mp4");
        (void)test::runTask(s.db->upsertMessage(row));
        const RssWatch rss;
        state.ResumeTiming();
        // Sealed into a blob file on a background task, then streamed from it.
        (void)test::runTask(s.service->parts().mediaUploader().uploadThenDeliver(
                                row.chatJid, row.localId, QByteArray(), false, QStringLiteral("big.bin"), s.path,
                                *row.attachmentMime),
                            600s);
        state.PauseTiming();
        rss.report(state);
        // The result of uploadThenDeliver is dropped above, so success is read from the stored
        // row. A failed lookup and a missing row both become nullopt and count as a failed upload.
        // The lookup is kept out of the timed part.
        const auto stored = test::runTask(s.db->getByLocalId(row.localId)).value_or(std::nullopt);
        state.ResumeTiming();
        if (!stored || !isWireAttachmentUrl(stored->attachmentUrl)) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    reportRate(state);
}

} // namespace

// Wall time, because much of the work happens in the server process and on background tasks, which
// the CPU time of the benchmark thread would miss.
BENCHMARK(BM_Upload200MB_Plain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Upload200MB_Encrypted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
