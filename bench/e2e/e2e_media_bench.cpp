// Media sealing of a 100 MB file and one recovery-key derivation.
// Counters: bytes_per_second (MB/s of plain media); peak_rss_mib, the most resident memory of the process while
// the operation ran (VmHWM after a reset through /proc/self/clear_refs); rss_growth_mib, that peak over the
// resident set just before. The file forms stream through one small buffer; the byte forms work in place on the
// buffer they are given, so they hold the media once.
#include "support/process_memory.h"
#include "crypto/e2e/e2e_account_keys.h"
#include "crypto/e2e/e2e_media_crypto.h"

#include "tests/support/coro_helpers.h"
#include "tests/support/temp_dir.h"

#include <QFile>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

using namespace ostrel;

namespace {

using ostrel::bench::statusKib;

constexpr qint64 kMediaBytes = 100 * 1000 * 1000;
constexpr double kMiB = 1024.0 * 1024.0;

const bool kMallocTuned = ostrel::bench::tuneMallocForRss();

// Starts a measurement of the peak resident set; returns the resident set now, in KiB.
long startPeak()
{
    ostrel::bench::resetPeakRss();
    return statusKib("VmRSS");
}

void reportPeak(benchmark::State &state, long before)
{
    const long peak = statusKib("VmHWM");
    state.counters["peak_rss_mib"] = double(peak) / 1024.0;
    state.counters["rss_growth_mib"] = double(peak - before) / 1024.0;
}

template<typename T>
T await(QCoro::Task<T> task)
{
    auto result = test::runTask(std::move(task), std::chrono::minutes(5));
    if (!result)
        std::abort();
    return std::move(*result);
}

struct MediaFiles {
    test::TempDir dir;
    QString plain = dir.file(QStringLiteral("plain"));
    QString blob = dir.file(QStringLiteral("blob"));
    QString out = dir.file(QStringLiteral("out"));
    E2eEncryptedMedia sealed;

    MediaFiles()
    {
        QFile file(plain);
        if (!file.open(QIODevice::WriteOnly))
            std::abort();
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (qint64 written = 0; written < kMediaBytes; written += chunk.size()) {
            for (qsizetype i = 0; i < chunk.size(); ++i)
                chunk[i] = char((written + i) * 31);
            file.write(chunk.constData(), qMin<qint64>(chunk.size(), kMediaBytes - written));
        }
        file.close();
        sealed = await(encryptMediaFile(plain, blob));
    }
};

MediaFiles &files()
{
    static MediaFiles instance;
    return instance;
}

void BM_SealMediaFile100MB(benchmark::State &state)
{
    auto &f = files();
    long before = 0;
    for (auto _ : state) {
        before = startPeak();
        benchmark::DoNotOptimize(await(encryptMediaFile(f.plain, f.dir.file(QStringLiteral("blob2")))));
    }
    reportPeak(state, before);
    state.SetBytesProcessed(state.iterations() * kMediaBytes);
}
BENCHMARK(BM_SealMediaFile100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpenMediaFile100MB(benchmark::State &state)
{
    auto &f = files();
    long before = 0;
    for (auto _ : state) {
        before = startPeak();
        benchmark::DoNotOptimize(await(decryptMediaFile(f.blob, f.sealed.keyB64, f.sealed.nonceB64, f.out)));
    }
    reportPeak(state, before);
    state.SetBytesProcessed(state.iterations() * kMediaBytes);
}
BENCHMARK(BM_OpenMediaFile100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SealMediaBytes100MB(benchmark::State &state)
{
    long before = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QByteArray plain(kMediaBytes, 'm');
        before = startPeak();
        state.ResumeTiming();
        auto sealed = await(encryptMedia(std::move(plain)));
        state.PauseTiming();
        reportPeak(state, before);
        sealed = {};
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kMediaBytes);
}
BENCHMARK(BM_SealMediaBytes100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpenMediaBytes100MB(benchmark::State &state)
{
    const auto sealed = await(encryptMedia(QByteArray(kMediaBytes, 'm')));
    long before = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QByteArray blob = sealed.ciphertext;
        blob.detach();
        before = startPeak();
        state.ResumeTiming();
        auto plain = await(decryptMedia(std::move(blob), sealed.keyB64, sealed.nonceB64));
        state.PauseTiming();
        reportPeak(state, before);
        plain = {};
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kMediaBytes);
}
BENCHMARK(BM_OpenMediaBytes100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Argon2id, 32768 KiB, 3 passes, 2 lanes, on its background task.
void BM_DeriveRecoveryKey(benchmark::State &state)
{
    const QString phrase = generateRecoveryPhrase();
    const QByteArray salt(kRecoverySaltBytes, 's');
    long before = 0;
    for (auto _ : state) {
        before = startPeak();
        benchmark::DoNotOptimize(await(deriveRecoveryKey(phrase, salt)));
    }
    reportPeak(state, before);
}
BENCHMARK(BM_DeriveRecoveryKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace
