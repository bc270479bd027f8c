// The device's side of one history backup upload without the network: export of the whole history from a real
// store, sealing under the backup key, and cutting the blob into the chunk requests that would be sent.
// Arguments: messages in the store (10,000 and 100,000; bodies of 40 to 160 characters over 50 conversations);
// the way: 1 streamed (the export sealed piece by piece into a file, chunks read from it, as the upload does),
// 0 whole in memory (export, sealed blob and chunks from it; the baseline). In the streamed way export_ms
// includes the sealing and seal_ms is 0.
// Counters: export_ms, seal_ms, chunk_ms (the parts of the wall time); blob_mib, chunks; peak_rss_mib, the most
// resident memory of the process during one upload (VmHWM after a reset through /proc/self/clear_refs);
// rss_growth_mib, that peak over the resident set just before; open_ms and open_growth_mib, opening the blob
// again whole in memory (not in the time or the upload peak; the merge reads it from a file, see below).
//
// BM_PeriodicBackupWithMerge: one periodic upload of a store of N messages while the server already holds a
// backup of the same N (the merge path: fetch in ranges, open, import, then export, seal and chunk), or, with
// the third argument 1, the restore of that backup into an empty store. The server is a reply function that
// answers the range requests from its blob text (built before the measure). Way: 0 the blob fetched whole,
// opened in memory and imported as one document (the baseline); 1 fetched range by range into a file, opened
// from there in two passes and imported as a stream. Counters: merge_ms, merge_growth_mib (the peak of fetch,
// open and import over the resident set before), upload_ms, peak_growth_mib (the peak of the whole run over
// the resident set before), rows (imported by the last run).
#include "support/process_memory.h"
#include "crypto/e2e/e2e_backup.h"
#include "crypto/e2e/e2e_sealed_backup.h"
#include "data/local/chat_database.h"
#include "data/local/history_export.h"
#include "xmpp/xml_element.h"

#include "tests/support/coro_helpers.h"
#include "tests/support/temp_dir.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>

using namespace ostrel;

namespace {

const bool kMallocTuned = ostrel::bench::tuneMallocForRss();
const QString kOwn = QStringLiteral("me@localhost");
const QString kKey = QString::fromLatin1(QByteArray(32, 'b').toBase64());

template<typename T>
T await(QCoro::Task<T> task)
{
    auto result = test::runTask(std::move(task), std::chrono::minutes(10));
    if (!result)
        std::abort();
    return std::move(*result);
}

struct History {
    test::TempDir dir;
    std::unique_ptr<ChatDatabase> db;

    explicit History(int messages)
    {
        db = await(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(QStringLiteral("me%1@localhost").arg(messages))));
        constexpr int kBatch = 2000;
        QList<ArchiveUpsert> batch;
        for (int i = 0; i < messages; ++i) {
            ChatMessage m;
            m.chatJid = QStringLiteral("peer%1@localhost").arg(i % 50);
            m.localId = QStringLiteral("msg-%1").arg(i);
            m.stanzaId = QStringLiteral("arch-%1").arg(i);
            m.isOutgoing = i % 3 == 0;
            m.fromJid = m.isOutgoing ? kOwn : m.chatJid;
            m.toJid = m.isOutgoing ? m.chatJid : kOwn;
            m.body = QStringLiteral("message %1 ").arg(i) + QString(40 + (i * 37) % 120, QLatin1Char('w'));
            m.timestamp = 1700000000000 + qint64(i) * 1000;
            m.isRead = true;
            m.deliveryStatus = m.isOutgoing ? 3 : 0;
            batch.append({m, 0});
            if (batch.size() == kBatch || i == messages - 1) {
                (void)await(db->upsertArchiveBatch(batch));
                batch.clear();
            }
        }
    }
    ~History() { (void)test::runTask(db->close()); }
};

// The server's encryption component for backup reads: ranges of its blob text in the component's reply form.
E2eIqSend serverHolding(std::shared_ptr<const QString> blob, qint64 version)
{
    return [blob, version](QString iq, QString id) -> QCoro::Task<std::optional<xmpp::XmlElement>> {
        static const QRegularExpression offsetRe(QStringLiteral(" offset=\"(\\d+)\""));
        static const QRegularExpression maxRe(QStringLiteral(" max=\"(\\d+)\""));
        const qint64 offset = offsetRe.match(iq).captured(1).toLongLong();
        const qint64 max = maxRe.match(iq).captured(1).toLongLong();
        const QString reply = QStringLiteral("<iq type=\"result\" id=\"%1\"><backup xmlns=\"urn:ostrel:e2e:0\" "
                                             "version=\"%2\" offset=\"%3\" length=\"%4\">%5</backup></iq>")
                                  .arg(id)
                                  .arg(version)
                                  .arg(offset)
                                  .arg(blob->size())
                                  .arg(blob->mid(offset, max));
        co_return xmpp::XmlElement::parse(reply);
    };
}

// The export of `db` sealed as the blob text the server would hold.
QString sealedBlobOf(ChatDatabase &db, const QString &dir, quint64 version)
{
    auto sealed = std::make_shared<E2eSealedBackupFile>(kKey, version, dir);
    (void)await(exportHistoryTo(db, [sealed](const QByteArray &piece) { sealed->append(piece.constData(), piece.size()); }));
    sealed->finish();
    return sealed->blob();
}

void BM_BackupUploadPreparation(benchmark::State &state)
{
    // Built and closed within the run: the store must be closed while the application still exists.
    History h(int(state.range(0)));
    const bool streamed = state.range(1) != 0;
    double exportMs = 0;
    double openMs = 0;
    double openGrowthMib = 0;
    long peak = 0;
    double sealMs = 0;
    double chunkMs = 0;
    double blobMib = 0;
    qsizetype chunks = 0;
    long before = 0;
    for (auto _ : state) {
        ostrel::bench::resetPeakRss();
        before = ostrel::bench::statusKib("VmRSS");
        QElapsedTimer t;
        t.start();
        QString blob;
        std::shared_ptr<E2eSealedBackupFile> sealed;
        if (streamed) {
            sealed = std::make_shared<E2eSealedBackupFile>(kKey, 42, h.dir.path());
            (void)await(exportHistoryTo(
                *h.db, [sealed](const QByteArray &piece) { sealed->append(piece.constData(), piece.size()); }));
            sealed->finish();
            exportMs += double(t.nsecsElapsed()) / 1e6;
        } else {
            QByteArray exported = await(h.db->exportBackupJson());
            exportMs += double(t.nsecsElapsed()) / 1e6;
            t.restart();
            blob = await(sealBackup(kKey, std::move(exported), 42));
            sealMs += double(t.nsecsElapsed()) / 1e6;
        }
        t.restart();
        // What putChunked builds for the wire, one request at a time.
        const qsizetype blobChars = streamed ? sealed->blobChars() : blob.size();
        chunks = backupChunkCount(blobChars);
        qsizetype wire = 0;
        for (qsizetype seq = 0; seq < chunks; ++seq) {
            const QString chunk = streamed ? sealed->chunk(seq) : blob.mid(seq * kBackupChunkChars, kBackupChunkChars);
            const QString iq = backupChunkIq(chunk, QStringLiteral("upload-id"), seq == chunks - 1, seq, kOwn, chunks, 42);
            wire += iq.size();
        }
        benchmark::DoNotOptimize(wire);
        chunkMs += double(t.nsecsElapsed()) / 1e6;
        blobMib = double(blobChars) / (1024.0 * 1024.0);
        // Opening it again (the merge's first step on the next upload), outside the measured time.
        state.PauseTiming();
        peak = ostrel::bench::statusKib("VmHWM");
        if (streamed)
            blob = sealed->blob();
        sealed.reset();
        ostrel::bench::resetPeakRss();
        const long openBefore = ostrel::bench::statusKib("VmRSS");
        QElapsedTimer o;
        o.start();
        benchmark::DoNotOptimize(await(openBackup(kKey, blob)));
        openMs += double(o.nsecsElapsed()) / 1e6;
        openGrowthMib = double(ostrel::bench::statusKib("VmHWM") - openBefore) / 1024.0;
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["export_ms"] = exportMs / n;
    state.counters["seal_ms"] = sealMs / n;
    state.counters["chunk_ms"] = chunkMs / n;
    state.counters["open_ms"] = openMs / n;
    state.counters["open_growth_mib"] = openGrowthMib;
    state.counters["blob_mib"] = blobMib;
    state.counters["chunks"] = double(chunks);
    state.counters["peak_rss_mib"] = double(peak) / 1024.0;
    state.counters["rss_growth_mib"] = double(peak - before) / 1024.0;
}
BENCHMARK(BM_BackupUploadPreparation)->ArgsProduct({{10000, 100000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PeriodicBackupWithMerge(benchmark::State &state)
{
    History h(int(state.range(0)));
    const bool streamed = state.range(1) != 0;
    const bool restore = state.range(2) != 0;
    const auto serverBlob = std::make_shared<const QString>(sealedBlobOf(*h.db, h.dir.path(), 41));
    const E2eBackupClient client(serverHolding(serverBlob, 41));
    double mergeMs = 0;
    double uploadMs = 0;
    double mergeGrowth = 0;
    double peakGrowth = 0;
    int rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<test::TempDir> emptyDir;
        std::unique_ptr<ChatDatabase> empty;
        if (restore) {
            emptyDir = std::make_unique<test::TempDir>();
            empty = await(ChatDatabase::open(emptyDir->path(), ChatDatabase::dbNameForJid(QStringLiteral("new@localhost"))));
        }
        ChatDatabase &target = restore ? *empty : *h.db;
        state.ResumeTiming();
        ostrel::bench::resetPeakRss();
        const long before = ostrel::bench::statusKib("VmRSS");
        QElapsedTimer t;
        t.start();
        if (streamed) {
            auto received = std::make_shared<E2eReceivedBackupFile>(h.dir.path());
            if (!await(client.getInto(QStringLiteral("merge-id"), kOwn, *received)))
                std::abort();
            (void)await(authenticateBackup(received, kKey));
            rows = await(target.importBackupJsonFrom(received->exportReader(kKey)));
        } else {
            const std::optional<E2eStoredBlob> stored = await(client.getOrNull(QStringLiteral("merge-id"), kOwn));
            if (!stored)
                std::abort();
            E2eOpenedBackup opened = await(openBackup(kKey, stored->blob));
            rows = await(target.importBackupJson(std::move(opened.payloadJson)));
        }
        mergeMs += double(t.nsecsElapsed()) / 1e6;
        mergeGrowth = double(ostrel::bench::statusKib("VmHWM") - before) / 1024.0;
        if (!restore) {
            // The upload that follows the merge, as the service does it.
            t.restart();
            auto sealed = std::make_shared<E2eSealedBackupFile>(kKey, 42, h.dir.path());
            (void)await(exportHistoryTo(
                target, [sealed](const QByteArray &piece) { sealed->append(piece.constData(), piece.size()); }));
            sealed->finish();
            const qsizetype chunks = backupChunkCount(sealed->blobChars());
            qsizetype wire = 0;
            for (qsizetype seq = 0; seq < chunks; ++seq)
                wire += backupChunkIq(sealed->chunk(seq), QStringLiteral("upload-id"), seq == chunks - 1, seq, kOwn,
                                      chunks, 42)
                            .size();
            benchmark::DoNotOptimize(wire);
            uploadMs += double(t.nsecsElapsed()) / 1e6;
        }
        peakGrowth = double(ostrel::bench::statusKib("VmHWM") - before) / 1024.0;
        state.PauseTiming();
        if (empty)
            (void)test::runTask(empty->close());
        empty.reset();
        emptyDir.reset();
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["merge_ms"] = mergeMs / n;
    state.counters["merge_growth_mib"] = mergeGrowth;
    state.counters["upload_ms"] = uploadMs / n;
    state.counters["peak_growth_mib"] = peakGrowth;
    state.counters["rows"] = rows;
    state.counters["blob_mib"] = double(serverBlob->size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PeriodicBackupWithMerge)
    ->ArgsProduct({{100000}, {0, 1}, {0, 1}})
    ->ArgNames({"messages", "streamed", "restore"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

} // namespace
