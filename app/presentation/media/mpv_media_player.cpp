/*
 * Plays audio or video through libmpv and hands decoded video out as QImage frames. The callbacks
 * given to libmpv only queue a wake-up to the application's thread, where drain reads events and
 * renderFrame draws. open starts a load and awaits a promise that an event, a newer open or
 * dispose completes, and updatePlaying folds the loaded, paused and end flags into one playing
 * state. The shared Wake lets queued wake-ups outlive the player, and dispose must cut the
 * callbacks before it frees what they use.
 */
#include "presentation/media/mpv_media_player.h"

#include "data/services/service_tls.h"

#include <QBuffer>
#include <QSysInfo>
#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDebug>
#include <QFile>
#include <QPointer>
#include <QPromise>
#include <QUrl>

#include <mpv/client.h>
#include <mpv/render.h>

#include <atomic>
#include <clocale>
#include <cmath>

namespace ostrel {

namespace {

constexpr int kMaxFrameWidth = 1920;

QString &defaultAo()
{
    static QString ao;
    return ao;
}

// Tags given to mpv_observe_property; they come back as reply_userdata and tell handleEvent which
// property changed.
enum Observed : uint64_t { kTimePos = 1, kDuration, kPause, kEof, kWidth, kHeight };

} // namespace

// Lives until both the player and every wake-up it posted are gone.
struct MpvMediaPlayer::Wake {
    QPointer<MpvMediaPlayer> player; // read on the UI thread only
    std::atomic<bool> drainPosted{false};
    std::atomic<bool> renderPosted{false};
    // Set while an open waits. An empty result means the media opened; any other text is the
    // error.
    std::shared_ptr<QPromise<QString>> openPromise;
};

namespace {

// May run on a libmpv thread, where the callback must not call the player's API, so it just queues
// work. The work is posted to the application and not to the player, since the player may be
// destroyed meanwhile.
void postDrain(void *ctx)
{
    auto wake = *static_cast<std::shared_ptr<MpvMediaPlayer::Wake> *>(ctx);
    // One queued wake-up is enough for many events, because drain empties the queue.
    if (wake->drainPosted.exchange(true))
        return;
    if (auto *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app,
            [wake] {
                // Cleared before draining, so an event that arrives during drain posts a new
                // wake-up instead of being missed.
                wake->drainPosted = false;
                if (wake->player)
                    wake->player->drain();
            },
            Qt::QueuedConnection);
    }
}

void postRender(void *ctx)
{
    auto wake = *static_cast<std::shared_ptr<MpvMediaPlayer::Wake> *>(ctx);
    if (wake->renderPosted.exchange(true))
        return;
    if (auto *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app,
            [wake] {
                wake->renderPosted = false;
                if (wake->player)
                    wake->player->renderFrame();
            },
            Qt::QueuedConnection);
    }
}

} // namespace

bool MpvMediaPlayer::allowedUri(const QString &uri)
{
    const QUrl url(uri, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty() && (uri.startsWith(QLatin1String("http://")) || uri.startsWith(QLatin1String("https://")));
    return scheme == QLatin1String("file") && url.isLocalFile() && uri.startsWith(QLatin1String("file://"))
        && url.host().isEmpty();
}

void MpvMediaPlayer::setDefaultAudioOutput(const QString &output)
{
    defaultAo() = output;
}

QString MpvMediaPlayer::defaultAudioOutput()
{
    return defaultAo();
}

MpvMediaPlayer::MpvMediaPlayer(Options options, QObject *parent) : QObject(parent), _options(std::move(options))
{
    if (_options.audioOutput.isEmpty())
        _options.audioOutput = defaultAo();
    // libmpv refuses a non-C numeric locale.
    std::setlocale(LC_NUMERIC, "C");
    // If creation or start-up fails, _mpv is null and the object stays as an idle shell: open
    // throws, while play, pause and seek do nothing.
    _mpv = mpv_create();
    if (!_mpv) {
        qWarning().noquote() << "[media] player unavailable";
        return;
    }
    // These options are set before mpv_initialize, because some of them, such as config, have no
    // effect after it.
    auto set = [this](const char *name, const char *value) { mpv_set_option_string(_mpv, name, value); };
    // Nothing but the media itself: no user configuration, scripts, extractors or key bindings.
    set("config", "no");
    set("load-scripts", "no");
    set("ytdl", "no");
    set("osc", "no");
    set("load-stats-overlay", "no");
    set("load-osd-console", "no");
    set("load-auto-profiles", "no");
    set("input-default-bindings", "no");
    set("input-vo-keyboard", "no");
    set("terminal", "no");
    set("sub-auto", "no");
    set("audio-file-auto", "no");
    set("load-unsafe-playlists", "no");
    set("access-references", "no");
    set("demuxer-lavf-o", "protocol_whitelist=[file,http,https,tcp,tls]");
    // Streams are checked like every other connection. The player takes one authority file, which then
    // stands in for the system's; a stream it cannot check falls back to the media cache's download.
    set("tls-verify", "yes");
    if (const QStringList authorities = ServiceTls::caFiles(); authorities.size() == 1)
        set("tls-ca-file", QFile::encodeName(authorities.first()).constData());
    set("idle", "yes");
    set("keep-open", "yes");
    set("hwdec", "no");
    set("audio-display", "no");
    if (_options.withVideo) {
        set("vo", "libmpv");
    } else {
        set("vo", "null");
        set("vid", "no");
    }
    if (!_options.audioOutput.isEmpty())
        set("ao", _options.audioOutput.toUtf8().constData());
    if (_options.muted)
        set("mute", "yes");
    if (mpv_initialize(_mpv) < 0) {
        qWarning().noquote() << "[media] player failed to start";
        mpv_terminate_destroy(_mpv);
        _mpv = nullptr;
        return;
    }
    mpv_observe_property(_mpv, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
    mpv_observe_property(_mpv, kDuration, "duration", MPV_FORMAT_DOUBLE);
    mpv_observe_property(_mpv, kPause, "pause", MPV_FORMAT_FLAG);
    mpv_observe_property(_mpv, kEof, "eof-reached", MPV_FORMAT_FLAG);
    mpv_observe_property(_mpv, kWidth, "dwidth", MPV_FORMAT_INT64);
    mpv_observe_property(_mpv, kHeight, "dheight", MPV_FORMAT_INT64);

    auto wake = std::make_shared<Wake>();
    wake->player = this;
    // The callbacks take a plain pointer, so the shared pointer itself lives on the heap at a
    // fixed address until dispose.
    _wakeHolder = new std::shared_ptr<Wake>(wake);
    if (_options.withVideo) {
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_SW)},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        if (mpv_render_context_create(&_render, _mpv, params) < 0) {
            qWarning().noquote() << "[media] video output unavailable";
            _render = nullptr;
        } else {
            mpv_render_context_set_update_callback(_render, postRender, _wakeHolder);
        }
    }
    mpv_set_wakeup_callback(_mpv, postDrain, _wakeHolder);
}

MpvMediaPlayer::~MpvMediaPlayer()
{
    dispose();
}

// The order matters. First the link to the player is cut, so queued wake-ups do nothing, and a
// waiting open is released with an error. Then the render context is freed, which libmpv requires
// before the core is destroyed. The holder goes last, once both callbacks are unset. A second call
// finds nothing left to release.
void MpvMediaPlayer::dispose()
{
    if (_wakeHolder) {
        (*_wakeHolder)->player = nullptr;
        if (auto promise = (*_wakeHolder)->openPromise) {
            (*_wakeHolder)->openPromise.reset();
            promise->addResult(QStringLiteral("media player closed"));
            promise->finish();
        }
    }
    if (_render) {
        mpv_render_context_set_update_callback(_render, nullptr, nullptr);
        mpv_render_context_free(_render);
        _render = nullptr;
    }
    if (_mpv) {
        mpv_set_wakeup_callback(_mpv, nullptr, nullptr);
        mpv_terminate_destroy(_mpv);
        _mpv = nullptr;
    }
    // Wake-ups already posted hold their own reference.
    delete _wakeHolder;
    _wakeHolder = nullptr;
    if (_playing) {
        _playing = false;
        emit playingChanged(false);
    }
    _loaded = false;
}

QCoro::Task<> MpvMediaPlayer::open(QString uri)
{
    if (!allowedUri(uri))
        throw MediaPlayerError("media address not allowed");
    if (!_mpv || !_wakeHolder)
        throw MediaPlayerError("media player unavailable");
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    if (auto old = (*_wakeHolder)->openPromise) {
        old->addResult(QStringLiteral("replaced by a newer open"));
        old->finish();
    }
    (*_wakeHolder)->openPromise = promise;
    _loading = true;
    _loaded = false;
    _eof = false;
    // Pause is a property of the player and outlives a file, so a player paused earlier would
    // otherwise load the new media and stand still.
    mpv_set_property_string(_mpv, "pause", "no");
    const QByteArray file = uri.toUtf8();
    const char *cmd[] = {"loadfile", file.constData(), "replace", nullptr};
    // A negative result means the command itself was refused; whether the media opens is known
    // only from later events.
    if (mpv_command(_mpv, cmd) < 0) {
        _loading = false;
        (*_wakeHolder)->openPromise.reset();
        throw MediaPlayerError("media cannot be opened");
    }
    QFuture<QString> done = promise->future();
    // The player may be gone on resuming, so only the local result is used from here.
    const QString error = co_await done;
    if (!error.isEmpty())
        throw MediaPlayerError(error.toStdString());
}

void MpvMediaPlayer::play()
{
    if (!_mpv)
        return;
    // keep-open stops at the end with the media still loaded. Unpausing there has nothing left to
    // play, so playback first goes back to 0.
    if (_eof) {
        const char *cmd[] = {"seek", "0", "absolute", nullptr};
        mpv_command(_mpv, cmd);
    }
    mpv_set_property_string(_mpv, "pause", "no");
}

void MpvMediaPlayer::pause()
{
    if (_mpv)
        mpv_set_property_string(_mpv, "pause", "yes");
}

void MpvMediaPlayer::seek(qint64 positionMs)
{
    if (!_mpv || !_loaded)
        return;
    // Milliseconds become seconds with three decimals: 1500 gives "1.500", and a negative position
    // gives "0.000".
    const QByteArray to = QByteArray::number(double(std::max<qint64>(0, positionMs)) / 1000.0, 'f', 3);
    const char *cmd[] = {"seek", to.constData(), "absolute+exact", nullptr};
    mpv_command_async(_mpv, 0, cmd);
}

void MpvMediaPlayer::updatePlaying()
{
    const bool now = _loaded && !_paused && !_eof;
    if (now != _playing) {
        _playing = now;
        emit playingChanged(now);
    }
}

void MpvMediaPlayer::drain()
{
    // A timeout of 0 does not wait. The handle is tested again each round, since a slot reached
    // from handleEvent may call dispose.
    while (_mpv) {
        const mpv_event *e = mpv_wait_event(_mpv, 0);
        if (!e || e->event_id == MPV_EVENT_NONE)
            return;
        handleEvent(*e);
    }
}

void MpvMediaPlayer::handleEvent(const mpv_event &e)
{
    auto finishOpen = [this](const QString &error) {
        if (!_wakeHolder)
            return;
        // Taken out of the holder before it is finished, so that no later event completes it a
        // second time.
        if (auto promise = (*_wakeHolder)->openPromise) {
            (*_wakeHolder)->openPromise.reset();
            promise->addResult(error);
            promise->finish();
        }
    };
    switch (e.event_id) {
    case MPV_EVENT_FILE_LOADED:
        _loading = false;
        _loaded = true;
        updatePlaying();
        finishOpen(QString());
        break;
    case MPV_EVENT_END_FILE: {
        const auto *end = static_cast<const mpv_event_end_file *>(e.data);
        const bool failed = end && end->reason == MPV_END_FILE_REASON_ERROR;
        const QString why = failed ? QString::fromUtf8(mpv_error_string(end->error)) : QStringLiteral("media ended");
        if (_loading) {
            // A redirect, such as a playlist, goes on to load what it points to, so open keeps
            // waiting.
            if (end && end->reason == MPV_END_FILE_REASON_REDIRECT)
                break;
            _loading = false;
            // An empty text would count as success, hence the fallback.
            finishOpen(why.isEmpty() ? QStringLiteral("media cannot be opened") : why);
            break;
        }
        if (end && end->reason == MPV_END_FILE_REASON_STOP)
            break; // replaced by a newer load
        _loaded = false;
        _eof = true;
        updatePlaying();
        if (failed)
            emit errorOccurred(why);
        break;
    }
    case MPV_EVENT_PROPERTY_CHANGE: {
        const auto *p = static_cast<const mpv_event_property *>(e.data);
        if (!p)
            break;
        // An unavailable property arrives without a data format, so the format tests skip it and
        // the last value stays.
        if (e.reply_userdata == kTimePos && p->format == MPV_FORMAT_DOUBLE) {
            const qint64 ms = qint64(std::llround(*static_cast<double *>(p->data) * 1000));
            _positionMs = std::max<qint64>(0, ms);
            emit positionChanged(_positionMs);
        } else if (e.reply_userdata == kDuration && p->format == MPV_FORMAT_DOUBLE) {
            const double d = *static_cast<double *>(p->data);
            // A length that is unknown or zero does not overwrite the last good one.
            if (std::isfinite(d) && d > 0) {
                _durationMs = qint64(std::llround(d * 1000));
                emit durationChanged(_durationMs);
            }
        } else if (e.reply_userdata == kPause && p->format == MPV_FORMAT_FLAG) {
            _paused = *static_cast<int *>(p->data) != 0;
            // On a replay after the end, pause may be reported off before eof-reached is; the old
            // flag would hold the playing state at false until then.
            if (!_paused && _eof && _loaded)
                _eof = false;
            updatePlaying();
        } else if (e.reply_userdata == kEof && p->format == MPV_FORMAT_FLAG) {
            _eof = *static_cast<int *>(p->data) != 0;
            updatePlaying();
        } else if (e.reply_userdata == kWidth && p->format == MPV_FORMAT_INT64) {
            _videoWidth = int(*static_cast<int64_t *>(p->data));
            emit videoWidthChanged(_videoWidth);
        } else if (e.reply_userdata == kHeight && p->format == MPV_FORMAT_INT64) {
            _videoHeight = int(*static_cast<int64_t *>(p->data));
        }
        break;
    }
    default:
        break;
    }
}

void MpvMediaPlayer::renderFrame()
{
    if (!_render)
        return;
    // libmpv expects this call after an update callback, and the callback can also fire without a
    // new frame.
    if (!(mpv_render_context_update(_render) & MPV_RENDER_UPDATE_FRAME))
        return;
    if (_videoWidth <= 0 || _videoHeight <= 0)
        return;
    int w = _videoWidth, h = _videoHeight;
    if (w > kMaxFrameWidth) {
        // Keeps the aspect ratio: 3840 x 2160 becomes 1920 x 1080. The minimum of 1 keeps a very
        // flat frame from rounding to no height.
        h = std::max(1, int(std::lround(double(h) * kMaxFrameWidth / w)));
        w = kMaxFrameWidth;
    }
    QImage image(w, h, QImage::Format_RGBX8888);
    int size[2] = {w, h};
    size_t stride = size_t(image.bytesPerLine());
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, size},
        {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char *>("rgb0")},
        {MPV_RENDER_PARAM_SW_STRIDE, &stride},
        {MPV_RENDER_PARAM_SW_POINTER, image.bits()},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    if (mpv_render_context_render(_render, params) < 0)
        return;
    // The renderer leaves the fourth byte of "rgb0" at 0, where the image format expects it opaque: drawn
    // through a layer with an alpha channel (the chat list), the frame would otherwise be see-through.
    const quint32 opaque = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? 0xFF000000u : 0x000000FFu;
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] |= opaque;
    }
    // Replaced only after a successful render, so a failure leaves the previous frame in place.
    _frame = std::move(image);
    emit frameReady();
}

// Encodes the last rendered frame, which is at most kMaxFrameWidth wide whatever the size of the
// video; empty before the first frame.
QByteArray MpvMediaPlayer::screenshotJpeg(int quality) const
{
    if (_frame.isNull())
        return {};
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    _frame.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", quality);
    return out;
}

} // namespace ostrel
