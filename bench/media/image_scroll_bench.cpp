// Scrolling a chat of 200 image messages (single-image albums of 1600 x 1200 pictures from the image cache)
// through a 1280 x 800 viewport, 40 px per frame, as the message list does: the decode gate is paused while
// the list moves and resumed when it stops (every fifth frame here). Reports the UI thread's frame time (mean,
// p99) and the decodes finished per frame; decoding itself runs on worker threads.
#include "data/services/armed_image_cache.h"
#include "data/services/ostrel_image_cache.h"
#include "presentation/media/vomo_cached_image.h"
#include "presentation/media/vomo_image_decode_gate.h"
#include "presentation/media/vomo_media_album.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

using namespace ostrel;

namespace {

constexpr int kMessages = 200;
constexpr qreal kRowGap = 10;
constexpr int kViewportW = 1280;
constexpr int kViewportH = 800;

QByteArray picture(int i)
{
    QImage img(1600, 1200, QImage::Format_RGB32);
    img.fill(QColor::fromHsv((i * 37) % 360, 120, 220));
    QPainter p(&img);
    p.setPen(Qt::black);
    p.drawText(img.rect(), Qt::AlignCenter, QString::number(i));
    p.end();
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "JPG", 85);
    return out;
}

struct Chat {
    QTemporaryDir dir;
    std::vector<std::unique_ptr<VomoMediaAlbum>> rows;
    std::vector<qreal> tops;
    qreal height = 0;
    QImage frame{kViewportW, kViewportH, QImage::Format_ARGB32_Premultiplied};

    explicit Chat(bool armed)
    {
        ImageCacheOptions o;
        o.directory = dir.path() + QStringLiteral("/ostrel_images");
        OstrelImageCache::useManager(o);
        VomoArmedImageCache::_reset();
        VomoImageDecodeGate::_reset();
        VomoCachedImage::clearDecodedCache();
        static const QByteArray bytes[4] = {picture(0), picture(1), picture(2), picture(3)};
        for (int i = 0; i < kMessages; ++i) {
            const QString url = QStringLiteral("https://media.example/u/%1.jpg").arg(i);
            OstrelImageCache::manager().putFile(url, bytes[i % 4], QStringLiteral("jpg"), std::chrono::hours(1));
            if (armed)
                VomoArmedImageCache::add(url);
            VomoMediaAlbum::Input in;
            in.urls = {url};
            in.outgoing = i % 3 == 0;
            rows.push_back(std::make_unique<VomoMediaAlbum>(in));
            tops.push_back(height);
            height += rows.back()->layout(400).height() + kRowGap;
        }
    }

    void paint(qreal offset)
    {
        QPainter p(&frame);
        p.fillRect(frame.rect(), Qt::white);
        for (size_t i = 0; i < rows.size(); ++i) {
            const qreal y = tops[i] - offset;
            if (y + rows[i]->size().height() < 0 || y > kViewportH)
                continue;
            rows[i]->paint(p, QPointF(i % 3 == 0 ? kViewportW - 420 : 20, y));
        }
    }
};

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double p99(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
}

void scroll(benchmark::State &state, bool armed)
{
    Chat chat(armed);
    std::vector<double> frames;
    std::vector<double> cpu;
    int decodes = 0;
    qreal offset = 0;
    for (auto _ : state) {
        const int before = VomoCachedImage::decodeCount();
        QElapsedTimer t;
        t.start();
        const double cpu0 = threadCpuMs();
        // Four frames of scrolling with the gate paused, then one frame at rest in which images may load.
        const bool resting = frames.size() % 5 == 4;
        if (resting) {
            VomoImageDecodeGate::resume();
        } else {
            VomoImageDecodeGate::pause();
            offset = offset + 40 > chat.height - kViewportH ? 0 : offset + 40;
        }
        chat.paint(offset);
        QCoreApplication::processEvents();
        frames.push_back(double(t.nsecsElapsed()) / 1e6);
        cpu.push_back(threadCpuMs() - cpu0);
        decodes += VomoCachedImage::decodeCount() - before;
    }
    VomoImageDecodeGate::resume();
    double sum = 0;
    for (double f : frames)
        sum += f;
    // Wall time on the UI thread (includes waiting for the processor on a busy machine) and its own CPU time.
    state.counters["frame_ms_p99"] = p99(frames);
    state.counters["frame_ms_mean"] = frames.empty() ? 0 : sum / double(frames.size());
    state.counters["ui_cpu_ms_p99"] = p99(cpu);
    state.counters["decodes_per_frame"] = frames.empty() ? 0 : double(decodes) / double(frames.size());
}

void BM_ScrollImageChatFirstTime(benchmark::State &state) { scroll(state, false); }
void BM_ScrollImageChatShownBefore(benchmark::State &state) { scroll(state, true); }

} // namespace

BENCHMARK(BM_ScrollImageChatFirstTime)->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(BM_ScrollImageChatShownBefore)->Unit(benchmark::kMillisecond)->Iterations(600);
