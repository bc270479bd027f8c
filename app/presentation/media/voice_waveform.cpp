/*
 * Produces the bar heights drawn for a voice note. A load asks the memory cache, brings the audio
 * to a local file, reduces the decoded samples to peaks and clamps them to the drawable range; a
 * failure on the way switches to bars computed from the address. Either kind of result is cached,
 * so a failed address is not decoded again while its entry lasts. The cache is a plain static
 * without a lock, which ties these functions to one thread.
 */
#include "presentation/media/voice_waveform.h"

#include "data/services/encrypted_media_files.h"
#include "data/services/media_address.h"
#include "data/services/remote_media_cache.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QCoro/QCoroSignal>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>

namespace ostrel {

namespace {

// Limits the decoding alone; fetching or decrypting the file beforehand is not counted.
constexpr std::chrono::milliseconds kDecodeTimeout{15000};

std::deque<std::pair<QString, std::vector<double>>> &cache()
{
    static std::deque<std::pair<QString, std::vector<double>>> c;
    return c;
}

// The pointer leads into the cache and dies with its entry, so copy the bars before awaiting
// anything.
const std::vector<double> *cached(const QString &url)
{
    for (const auto &[u, bars] : cache())
        if (u == url)
            return &bars;
    return nullptr;
}

// Drops the entry added first, whether or not it was read lately. It does not look for duplicates,
// so the caller checks cached() before.
void remember(const QString &url, const std::vector<double> &bars)
{
    auto &c = cache();
    if (c.size() >= size_t(kWaveformCacheSize))
        c.pop_front();
    c.emplace_back(url, bars);
}

std::vector<double> normalize(std::vector<double> samples)
{
    if (samples.empty())
        return fallbackVoiceBars(QString());
    // The finite check comes first because std::clamp hands NaN back unchanged. NaN and 0.04 both
    // become 0.1, and 1.7 becomes 1.0.
    for (double &s : samples)
        s = std::clamp(std::isfinite(s) ? s : 0.0, 0.1, 1.0);
    return samples;
}

// Collects per-slice peaks while a decoder runs.
struct PeakCollector {
    std::vector<float> levels; // one peak per decoded buffer
    bool done = false;
    QString error;
};

} // namespace

// Hashes the seed, then steps a generator once per bar, so equal seeds give equal bars. Unsigned
// arithmetic makes the overflow well defined, and the mask keeps 31 bits.
std::vector<double> fallbackVoiceBars(const QString &seed)
{
    constexpr quint32 kMask = 0x7FFFFFFF;
    quint32 h = 0;
    for (const QChar c : seed)
        h = (h * 31u + c.unicode()) & kMask;
    std::vector<double> bars;
    bars.reserve(kVoiceBars);
    for (quint32 j = 0; j < quint32(kVoiceBars); ++j) {
        // With h = 0 and j = 0 this gives 12345; the remainder 345 then makes a bar of 0.15 + 0.85
        // * 0.345, about 0.443.
        h = (h * 1103515245u + 12345u + j) & kMask;
        bars.push_back(std::clamp(0.15 + 0.85 * double(h % 1000) / 1000.0, 0.1, 1.0));
    }
    return bars;
}

QString _formatHint(const QString &url, const std::optional<QString> &mime)
{
    if (mime) {
        const QString m = mime->toLower();
        static const std::pair<const char *, const char *> byMime[] = {
            {"mpeg", "mp3"}, {"mp4", "m4a"}, {"m4a", "m4a"}, {"aac", "aac"},  {"ogg", "ogg"},
            {"opus", "ogg"}, {"wav", "wav"}, {"webm", "webm"}, {"flac", "flac"},
        };
        // The first word found wins, and a MIME type without a match falls through to the
        // extension.
        for (const auto &[word, hint] : byMime)
            if (m.contains(QLatin1String(word)))
                return QString::fromLatin1(hint);
    }
    const QString path = url.section(QLatin1Char('?'), 0, 0).toLower();
    static const std::pair<const char *, const char *> byExt[] = {
        {".mp3", "mp3"}, {".m4a", "m4a"}, {".mp4", "m4a"},   {".aac", "m4a"},  {".ogg", "ogg"},
        {".opus", "ogg"}, {".wav", "wav"}, {".webm", "webm"}, {".flac", "flac"},
    };
    for (const auto &[ext, hint] : byExt)
        if (path.endsWith(QLatin1String(ext)))
            return QString::fromLatin1(hint);
    return QStringLiteral("m4a");
}

QCoro::Task<std::vector<double>> decodeAudioPeaks(QString path, int bars)
{
    if (!QFileInfo(path).isFile())
        throw std::runtime_error("missing file");
    auto decoder = std::make_unique<QAudioDecoder>();
    auto state = std::make_shared<PeakCollector>();
    QAudioDecoder *d = decoder.get();
    // Passing the decoder as context ends the connection with it, and the shared state stays valid
    // for as long as a handler holds it.
    QObject::connect(d, &QAudioDecoder::bufferReady, d, [d, state] {
        const QAudioBuffer buffer = d->read();
        if (!buffer.isValid())
            return;
        const QAudioFormat f = buffer.format();
        const int channels = std::max(1, f.channelCount());
        const int frames = int(buffer.frameCount());
        constexpr int kChunkFrames = 256;
        float peak = 0;
        for (int i = 0; i < frames * channels; ++i) {
            // Long buffers are cut into chunks of 256 frames. For 600 stereo frames, 1200 samples,
            // peaks are stored at i = 512 and i = 1024 and the last 88 frames after the loop,
            // which makes three levels.
            if (i > 0 && i % (kChunkFrames * channels) == 0) {
                state->levels.push_back(peak);
                peak = 0;
            }
            float v = 0;
            switch (f.sampleFormat()) {
            case QAudioFormat::Int16: v = float(buffer.constData<qint16>()[i]) / 32768.f; break;
            case QAudioFormat::Int32: v = float(double(buffer.constData<qint32>()[i]) / 2147483648.0); break;
            case QAudioFormat::Float: v = buffer.constData<float>()[i]; break;
            case QAudioFormat::UInt8: v = (float(buffer.constData<quint8>()[i]) - 128.f) / 128.f; break;
            default: break;
            }
            peak = std::max(peak, std::abs(v));
        }
        state->levels.push_back(peak);
    });
    QObject::connect(d, &QAudioDecoder::finished, d, [state] { state->done = true; });
    QObject::connect(d, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), d, [d, state](QAudioDecoder::Error) {
        // The text must not be empty, because a non-empty error is what marks the failure after
        // the loop.
        state->error = d->errorString().isEmpty() ? QStringLiteral("audio cannot be decoded") : d->errorString();
        state->done = true;
    });
    d->setSource(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    d->start();
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(kDecodeTimeout);
    while (!state->done && deadline.isActive()) {
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(20);
        co_await qCoro(&tick, &QTimer::timeout);
    }
    d->stop();
    // Tests the flag rather than the timer, so a decoder that finishes just as the deadline passes
    // still counts.
    if (!state->done)
        throw std::runtime_error("audio decoding timed out");
    if (!state->error.isEmpty())
        throw std::runtime_error(state->error.toStdString());
    const std::vector<float> &levels = state->levels;
    if (levels.empty())
        co_return std::vector<double>{};
    // Needs at least one bar, since the slot below is capped at bars - 1.
    std::vector<double> out(size_t(bars), 0.0);
    for (size_t i = 0; i < levels.size(); ++i) {
        // With 100 levels and 32 bars, level 50 goes to slot 16 and level 99 to slot 31; a slot
        // keeps its highest level.
        const size_t slot = std::min(size_t(bars) - 1, i * size_t(bars) / levels.size());
        out[slot] = std::max(out[slot], double(levels[i]));
    }
    // Fewer buffers than bars: each buffer spreads over the slots it covers.
    for (int b = 0; b < bars; ++b) {
        // With 8 levels and 32 bars, level 1 lands in slot 4, and slots 5 to 7 are filled from it
        // here, as 5 * 8 / 32 is 1.
        if (out[size_t(b)] == 0 && levels.size() < size_t(bars))
            out[size_t(b)] = levels[std::min(levels.size() - 1, size_t(b) * levels.size() / size_t(bars))];
    }
    const double loudest = *std::max_element(out.begin(), out.end());
    // Silence keeps its zeros instead of being divided by zero; normalize later lifts them to 0.1.
    if (loudest > 0)
        for (double &v : out)
            v /= loudest;
    co_return out;
}

QCoro::Task<std::vector<double>> loadVoiceWaveform(QString url, std::optional<QString> mime,
                                                   std::optional<QString> key, std::optional<QString> nonce)
{
    if (const auto *hit = cached(url))
        co_return *hit;
    // Locals at function scope, awaits outside blocks that own objects (a g++ 12 coroutine fault).
    QString path;
    std::vector<double> peaks;
    std::vector<double> bars;
    bool ok = true;
    const std::optional<QString> ext = QLatin1Char('.') + _formatHint(url, mime);
    try {
        if (!isRemoteMediaAddress(url))
            path = localMediaFilePath(url);
        else if (key && !key->isEmpty())
            path = co_await encryptedMediaLocalPath(url, *key, nonce, ext);
        else
            path = co_await RemoteMediaCache::ensureLocal(url);
    } catch (...) {
        ok = false;
    }
    if (ok) {
        try {
            peaks = co_await decodeAudioPeaks(path, kVoiceBars);
        } catch (...) {
            ok = false;
        }
    }
    bars = ok ? normalize(std::move(peaks)) : fallbackVoiceBars(url);
    // Another load of the same address may have finished during the awaits, and a second entry
    // would push out an older address for nothing.
    if (!cached(url))
        remember(url, bars);
    co_return bars;
}

std::vector<QString> _waveformCacheKeys()
{
    std::vector<QString> out;
    for (const auto &[u, bars] : cache())
        out.push_back(u);
    return out;
}

void _clearWaveformCache()
{
    cache().clear();
}

} // namespace ostrel
