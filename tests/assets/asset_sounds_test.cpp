// The call tones played through the real tone player (libmpv writing its output to a WAV file): each is
// audible, loops with the length of its file, and the ring-back keeps its quiet part.
#include "presentation/calls/call_tones.h"
#include "presentation/common/vomo_assets.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

struct Pcm {
    int rate = 0;
    std::vector<float> mono;
};

// Reads a WAV file as mono samples in [-1, 1]; the data chunk runs to the end of the file, because a writer
// that is still open has not filled in its size yet.
Pcm readWav(const QString &path)
{
    Pcm out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QByteArray b = f.readAll();
    if (b.size() < 12 || !b.startsWith("RIFF") || b.mid(8, 4) != "WAVE")
        return out;
    int pos = 12, channels = 0, bits = 0, format = 0;
    while (pos + 8 <= b.size()) {
        const QByteArray id = b.mid(pos, 4);
        const quint32 size = qFromLittleEndian<quint32>(b.constData() + pos + 4);
        if (id == "fmt ") {
            format = qFromLittleEndian<quint16>(b.constData() + pos + 8);
            channels = qFromLittleEndian<quint16>(b.constData() + pos + 10);
            out.rate = int(qFromLittleEndian<quint32>(b.constData() + pos + 12));
            bits = qFromLittleEndian<quint16>(b.constData() + pos + 22);
            if (format == 0xFFFE) // extensible: the sub-format's first two bytes
                format = qFromLittleEndian<quint16>(b.constData() + pos + 32);
        } else if (id == "data") {
            const int frame = channels * bits / 8;
            if (frame <= 0)
                return {};
            const char *p = b.constData() + pos + 8;
            const qsizetype frames = (b.size() - pos - 8) / frame;
            out.mono.reserve(size_t(frames));
            for (qsizetype i = 0; i < frames; ++i) {
                double sum = 0;
                for (int c = 0; c < channels; ++c) {
                    const char *s = p + i * frame + c * bits / 8;
                    if (format == 3 && bits == 32)
                        sum += qFromLittleEndian<float>(s);
                    else if (format == 1 && bits == 16)
                        sum += qFromLittleEndian<qint16>(s) / 32768.0;
                    else if (format == 1 && bits == 32)
                        sum += qFromLittleEndian<qint32>(s) / 2147483648.0;
                }
                out.mono.push_back(float(sum / channels));
            }
            return out;
        }
        pos += 8 + int(size) + int(size & 1);
    }
    return {};
}

double rms(const std::vector<float> &s, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(s[i]) * s[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// The loudness of each 10 ms block.
std::vector<double> envelope(const Pcm &pcm)
{
    const size_t block = size_t(pcm.rate / 100);
    std::vector<double> out;
    for (size_t at = 0; at + block <= pcm.mono.size(); at += block)
        out.push_back(rms(pcm.mono, at, at + block));
    return out;
}

// Normalised correlation of the envelope with itself moved by `lag` blocks, over `span` blocks.
double selfSimilarity(const std::vector<double> &e, size_t lag, size_t span)
{
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < span && i + lag < e.size(); ++i) {
        const double a = e[i], b = e[i + lag];
        xy += a * b;
        xx += a * a;
        yy += b * b;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

} // namespace

TEST(CallToneSounds, RingtoneAndRingbackPlayAudiblyAndLoopAtTheirLength)
{
    struct Case {
        QString asset;
        double seconds;  // one loop
        double quietFrom; // where the loop falls silent until its end; 0 when it sounds throughout
    };
    const Case cases[] = {
        {CallTones::kRingtone, 3.0, 0},
        {CallTones::kRingback, 4.0, 1.3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asset.toStdString());
        ASSERT_FALSE(vomoAssetFile(c.asset).isEmpty());
        test::TempDir dir;
        const QString out = dir.file(QStringLiteral("out.wav"));
        {
            CallTones tones([&] { return makeMpvTonePlayer(QStringLiteral("pcm"), out); });
            if (c.asset == CallTones::kRingtone)
                tones.ringtone();
            else
                tones.ringback();
            ASSERT_EQ(tones.current(), c.asset);
            // The file output runs faster than real time; two and a half loops are enough.
            ASSERT_TRUE(test::waitUntil([&] {
                const Pcm pcm = readWav(out);
                return pcm.rate > 0 && double(pcm.mono.size()) >= 2.5 * c.seconds * pcm.rate;
            }, 60s));
            tones.stop();
        }
        const Pcm pcm = readWav(out);
        ASSERT_GT(pcm.rate, 0);
        const auto loop = size_t(c.seconds * pcm.rate);
        ASSERT_GE(pcm.mono.size(), 2 * loop);

        float peak = 0;
        for (size_t i = 0; i < loop; ++i)
            peak = std::max(peak, std::abs(pcm.mono[i]));
        EXPECT_GT(peak, 0.3f);
        EXPECT_LT(peak, 1.0f); // normalised below full scale: no clipping
        const double loud = rms(pcm.mono, 0, c.quietFrom > 0 ? size_t(c.quietFrom * pcm.rate) : loop);
        EXPECT_GT(loud, 0.05);
        if (c.quietFrom > 0) {
            EXPECT_LT(rms(pcm.mono, size_t((c.quietFrom + 0.1) * pcm.rate), loop), 0.005);
        }

        // The loop repeats after the length of its file (give or take a few blocks of the player's own), and the
        // sound is no mere steady tone that repeats at any length.
        const std::vector<double> env = envelope(pcm);
        const size_t period = loop / size_t(pcm.rate / 100);
        size_t best = 0;
        double bestScore = -1;
        for (size_t lag = period - 5; lag <= period + 15; ++lag) {
            const double score = selfSimilarity(env, lag, period);
            if (score > bestScore) {
                bestScore = score;
                best = lag;
            }
        }
        EXPECT_GT(bestScore, 0.97);
        EXPECT_LE(best, period + 5) << "a gap of " << (best - period) * 10 << " ms between loops";
        EXPECT_LT(selfSimilarity(env, period / 2 + 7, period), bestScore - 0.1);

        // The file itself has the length of one loop.
        const Pcm file = readWav(vomoAssetFile(c.asset));
        ASSERT_GT(file.rate, 0);
        EXPECT_NEAR(double(file.mono.size()) / file.rate, c.seconds, 0.001);
    }
}
