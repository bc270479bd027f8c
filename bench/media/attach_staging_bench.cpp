// Staging a 1 GiB video in the composer and handing it to the chat, as pressing send does: the longest stall
// of the UI thread's event loop while that runs (a timer ticking every millisecond measures the gaps) and the
// growth of the resident set over it. The file is sparse, so making it costs nothing; reading it would still
// take a gigabyte of memory.
#include "bench/support/process_memory.h"
#include "presentation/composer/composer_port.h"
#include "presentation/composer/vomo_attach_controller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>

using namespace ostrel;

namespace {

constexpr qint64 kFileBytes = qint64(1) << 30;

class RecordingPort final : public VomoComposerPort {
public:
    QList<ChatEvent> events;
    VomoComposerChat chat() const override
    {
        VomoComposerChat c;
        c.activeChatJid = QStringLiteral("bob@example.org");
        return c;
    }
    void dispatch(const ChatEvent &event) override { events.append(event); }
    void sendChatState(const QString &, const QString &) override {}
    QCoro::Task<> submitMessage(QString, std::optional<QString>) override { co_return; }
};

void BM_StageOneGigabyteVideo(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("holiday.mp4"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(kFileBytes)) {
            state.SkipWithError("cannot make the test file");
            return;
        }
    }
    double worstStallMs = 0;
    double worstGrowthMib = 0;
    for (auto _ : state) {
        RecordingPort port;
        VomoAttachController attach;
        attach.stage({AttachFileRef{path, std::nullopt, std::nullopt}});
        const long rssBefore = bench::statusKib("VmRSS");
        bench::resetPeakRss();

        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longest = 0;
        QTimer tick;
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        tick.start();
        auto send = attach.send(port);
        // The send's first steps run inside the call: they count as a stall too.
        longest = std::max(longest, clock.nsecsElapsed() - last);
        last = clock.nsecsElapsed();
        while (!send.isReady())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        longest = std::max(longest, clock.nsecsElapsed() - last);
        tick.stop();

        const long peak = std::max(bench::statusKib("VmHWM"), rssBefore);
        worstStallMs = std::max(worstStallMs, double(longest) / 1e6);
        worstGrowthMib = std::max(worstGrowthMib, double(peak - rssBefore) / 1024.0);
        if (port.events.size() != 1 || !std::holds_alternative<SendMedia>(port.events.first())) {
            state.SkipWithError("the file was not handed to the chat");
            return;
        }
        const SendMedia &media = std::get<SendMedia>(port.events.first());
        if (media.localPath != path || !media.bytes.isEmpty()) {
            state.SkipWithError("the file travelled in memory");
            return;
        }
    }
    state.counters["ui_stall_max_ms"] = worstStallMs;
    state.counters["rss_growth_MiB"] = worstGrowthMib;
    state.counters["file_MiB"] = double(kFileBytes) / (1 << 20);
}

} // namespace

BENCHMARK(BM_StageOneGigabyteVideo)->Iterations(3)->Unit(benchmark::kMillisecond);
