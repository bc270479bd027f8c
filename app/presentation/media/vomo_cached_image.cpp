/*
 * Draws one picture in a box and does the loading behind it, driven by painting: paintIn calls
 * noteShown, which starts the load of an armed view or queues an unarmed one at the decode gate.
 * startLoad answers from the shared cache of decoded pictures or hands over to a coroutine that
 * fetches, decrypts if needed and decodes on a worker thread. The coroutine then writes the phase,
 * picture and error back and calls settle. Each load carries a generation number, and a result
 * counts only while that number is still the view's current one.
 */
#include "presentation/media/vomo_cached_image.h"

#include "crypto/e2e/e2e_media_crypto.h"
#include "data/services/armed_image_cache.h"
#include "data/services/media_address.h"
#include "data/services/ostrel_image_cache.h"
#include "data/services/shared_task.h"
#include "presentation/media/vomo_image_decode_gate.h"

#include <QBuffer>
#include <QCache>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cmath>
#include <vector>

namespace ostrel {

namespace {

// Atomic because decode raises it on worker threads; failed decodes count too.
std::atomic<int> g_decodes{0};

// Decoded pictures by source and decode width; cost in KiB.
QCache<QString, QImage> &decodedCache()
{
    // The limit is 96 * 1024 KiB, that is 96 MiB of pixels. QCache has no locking of its own; the
    // worker functions stay away from it, and they should continue to.
    static QCache<QString, QImage> cache(96 * 1024);
    return cache;
}

// The cache owns the new QImage, which shares its pixels with the caller's copy. A 1280 x 960
// picture at 4 bytes a pixel costs 4800 KiB, so about 20 of them fit; tiny ones still cost 1.
// QCache drops at once a picture that costs more than the whole limit.
void remember(const QString &key, const QImage &image)
{
    if (key.isEmpty() || image.isNull())
        return;
    const qsizetype kib = std::max<qsizetype>(1, image.sizeInBytes() / 1024);
    decodedCache().insert(key, new QImage(image), int(std::min<qsizetype>(kib, INT_MAX)));
}

// A null image marks failure, and error then holds the reason.
struct Decoded {
    QImage image;
    QString error;
};

// Scales while reading, so a large file need not be held at full size first. With px 640 a 4000 x
// 3000 picture is read as 640 x 480. Narrower pictures are not enlarged, and a format that cannot
// tell its size beforehand is read in full.
Decoded decode(QIODevice &device, std::optional<int> px)
{
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (px && full.isValid() && full.width() > *px) {
        // At least 1, since a very flat picture would round to height 0: 5000 x 2 at px 320 gives
        // 0.128.
        const int h = std::max(1, int(std::lround(double(full.height()) * *px / full.width())));
        reader.setScaledSize(QSize(*px, h));
    }
    QImage image = reader.read();
    ++g_decodes;
    if (image.isNull())
        return {{}, QStringLiteral("image cannot be decoded: %1").arg(reader.errorString())};
    return {std::move(image), {}};
}

Decoded decodeFile(const QString &path, std::optional<int> px)
{
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly))
        return {{}, QStringLiteral("image file cannot be read")};
    return decode(f, px);
}

// The decrypted bytes stay in memory and are not written to a file here. QBuffer reads straight
// from plain, so plain has to outlive it.
Decoded decryptAndDecode(const QString &path, const QString &key, const QString &nonce, std::optional<int> px)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {{}, QStringLiteral("image file cannot be read")};
    QByteArray plain;
    try {
        plain = decryptMediaNow(f.readAll(), key, nonce);
    } catch (...) {
        // Never the undecrypted bytes: they are not what the sender meant to show.
        return {{}, QStringLiteral("image cannot be decrypted")};
    }
    QBuffer buffer(&plain);
    buffer.open(QIODevice::ReadOnly);
    return decode(buffer, px);
}

// One entry per address and decode width, with 0 for full size. For a remote picture the media key
// and nonce join as a SHA-256 digest: a changed key misses the old entry, and the key text itself
// does not end up in the cache key. Local files leave them out, as they are not decrypted either.
QString memoryKey(const VomoCachedImageSpec &spec, std::optional<int> px)
{
    QString key = spec.url + QLatin1Char('|') + QString::number(px.value_or(0));
    if (spec.mediaKey && isRemoteMediaAddress(spec.url)) {
        const QByteArray k = (*spec.mediaKey + QLatin1Char('|') + spec.mediaNonce.value_or(QString())).toUtf8();
        key += QLatin1Char('|') + QString::fromLatin1(QCryptographicHash::hash(k, QCryptographicHash::Sha256).toHex());
    }
    return key;
}

bool finite(const std::optional<qreal> &v)
{
    return v && std::isfinite(*v);
}

} // namespace

struct VomoCachedImage::Load {
    // All parameters are taken by value because the view, its spec included, may change or be gone
    // while the coroutine waits.
    static QCoro::Task<> run(std::weak_ptr<VomoCachedImage *> weak, int generation, VomoCachedImageSpec spec,
                             std::optional<int> px, QString cacheKey)
    {
        // Everything lives at function scope and futures are made before they are awaited: g++ 12 mishandles
        // block-scoped objects and closures inside co_await expressions.
        Decoded result;
        QString file;
        QString fetchError;
        const QString url = spec.url;
        const bool remote = isRemoteMediaAddress(url);
        // A media key on a local address is ignored; that file is decoded as it is.
        const bool encrypted = remote && spec.mediaKey.has_value();
        const QString key = spec.mediaKey.value_or(QString());
        const QString nonce = spec.mediaNonce.value_or(QString());
        QFuture<QString> fetched;
        std::function<Decoded()> work;
        QFuture<Decoded> decoding;
        if (remote) {
            fetched = shareTask(OstrelImageCache::manager().getSingleFile(url));
            try {
                file = co_await fetched;
            } catch (const std::exception &e) {
                fetchError = QString::fromUtf8(e.what());
            } catch (...) {
                fetchError = QStringLiteral("image cannot be loaded");
            }
        } else {
            file = localMediaFilePath(url);
        }
        // An exception with an empty message lands in the other branch with an empty path, which
        // then fails as an unreadable file.
        if (!fetchError.isEmpty()) {
            result = {{}, fetchError};
        } else {
            // The closures copy just the strings and the width, so the worker touches neither the
            // view nor the spec's callbacks.
            if (encrypted)
                work = [file, key, nonce, px] { return decryptAndDecode(file, key, nonce, px); };
            else
                work = [file, px] { return decodeFile(file, px); };
            decoding = QtConcurrent::run(std::move(work));
            result = co_await decoding;
        }
        // The lock keeps only the pointer cell alive, not the view; the second test catches a view
        // whose destructor has cleared the cell.
        const auto self = weak.lock();
        if (!self || !*self)
            co_return;
        VomoCachedImage &view = **self;
        // A newer load or update has taken over. Returning here also keeps the stale picture out
        // of the decoded cache.
        if (view._generation != generation)
            co_return;
        // With a media key set, _image stays empty after a failure and paintIn turns to the
        // errorPainter.
        if (result.image.isNull()) {
            view._phase = Phase::failed;
            view._error = result.error;
            view._image = QImage();
            // A remote picture that cannot be had keeps the local copy it replaced.
            if (!view._holdImage.isNull() && !view._spec.mediaKey)
                view._image = view._holdImage;
        } else {
            // Has to come before the move below, which empties result.image.
            remember(cacheKey, result.image);
            view._phase = Phase::loaded;
            view._error.clear();
            view._image = std::move(result.image);
            view._holdPath.clear();
            view._holdImage = QImage();
        }
        view.settle();
    }
};

// Arming here loads nothing yet; the phase stays idle until the first paint reaches noteShown.
VomoCachedImage::VomoCachedImage(VomoCachedImageSpec spec, VomoColorsPtr colors)
    : _spec(std::move(spec)), _colors(std::move(colors)), _self(std::make_shared<VomoCachedImage *>(this))
{
    _armed = !shouldLazy() || VomoArmedImageCache::contains(_spec.url);
}

VomoCachedImage::~VomoCachedImage()
{
    *_self = nullptr;
}

bool VomoCachedImage::shouldLazy() const
{
    return _spec.lazy && _spec.url.startsWith(QLatin1String("http"));
}

bool VomoCachedImage::isLocal() const
{
    return !_spec.url.startsWith(QLatin1String("http"));
}

void VomoCachedImage::setColors(VomoColorsPtr colors)
{
    _colors = std::move(colors);
    requestRepaint();
}

void VomoCachedImage::setBoxSize(const QSizeF &size)
{
    _box = size;
}

// Takes effect with the next load; a picture already decoded is not decoded again.
void VomoCachedImage::setDevicePixelRatio(std::optional<qreal> ratio)
{
    _dpr = ratio;
}

// Only a change of URL, key, nonce or maxDecodePx leads to a new load. Other fields are stored and
// the method returns without asking for a repaint.
void VomoCachedImage::update(VomoCachedImageSpec spec)
{
    const VomoCachedImageSpec old = std::move(_spec);
    _spec = std::move(spec);
    const bool keyChanged = old.mediaKey != _spec.mediaKey || old.mediaNonce != _spec.mediaNonce;
    if (old.url == _spec.url && !keyChanged && old.maxDecodePx == _spec.maxDecodePx)
        return;
    if (old.url != _spec.url && !old.url.startsWith(QLatin1String("http"))
        && _spec.url.startsWith(QLatin1String("http"))) {
        // The just-sent picture stays until its uploaded version is delivered.
        _holdPath = old.url;
        _holdImage = _image;
    }
    // Nothing sets _armed back to false, so a view that has been armed once loads its next URL at
    // once, lazy or not.
    if (!shouldLazy() || VomoArmedImageCache::contains(_spec.url))
        _armed = true;
    // Invalidates a running load even when the view is not armed and startLoad is not called
    // below.
    ++_generation;
    _phase = Phase::idle;
    _error.clear();
    // While a local picture is held, _image stays as well, so layout can go on using its
    // proportions.
    if (_holdImage.isNull())
        _image = QImage();
    if (_armed)
        startLoad();
    requestRepaint();
}

// Width 300 at ratio 2 gives 600; width 900 gives 1800, cut to 1280 by the default maximum.
// Without a finite width decodeWidth counts, then 320. A zero, negative or infinite result means
// full size. The inner max keeps the upper bound from falling below 32, as std::clamp needs
// ordered bounds.
std::optional<int> VomoCachedImage::_cachePx(std::optional<qreal> width, std::optional<qreal> decodeWidth,
                                             std::optional<qreal> devicePixelRatio, int maxDecodePx)
{
    const qreal w = finite(width) ? *width : (decodeWidth ? *decodeWidth : 320.0);
    if (!std::isfinite(w) || w <= 0)
        return std::nullopt;
    const qreal dpr = devicePixelRatio && *devicePixelRatio > 0 ? *devicePixelRatio : 2.0;
    const long px = std::lround(w * dpr);
    return int(std::clamp<long>(px, 32, std::max(32, maxDecodePx)));
}

std::optional<int> VomoCachedImage::decodePx() const
{
    std::optional<qreal> dpr = _dpr;
    if (!dpr) {
        if (auto *screen = QGuiApplication::primaryScreen())
            dpr = screen->devicePixelRatio();
    }
    return _cachePx(_spec.width, _spec.decodeWidth, dpr, _spec.maxDecodePx);
}

int VomoCachedImage::decodeCount()
{
    return g_decodes.load();
}

void VomoCachedImage::clearDecodedCache()
{
    decodedCache().clear();
}

void VomoCachedImage::startLoad()
{
    const std::optional<int> px = decodePx();
    const QString key = memoryKey(_spec, px);
    const int generation = ++_generation;
    // A hit is complete at once and skips settle. When noteShown started the load, the same paint
    // already shows the picture; the other callers request a repaint themselves. The image is
    // copied because the cache may delete its entry later.
    if (const QImage *hit = decodedCache().object(key)) {
        _image = *hit;
        _phase = Phase::loaded;
        _error.clear();
        _holdPath.clear();
        _holdImage = QImage();
        return;
    }
    if (_spec.url.isEmpty()) {
        _phase = Phase::failed;
        _error = QStringLiteral("image file cannot be read");
        return;
    }
    _phase = Phase::loading;
    // The returned task is dropped: a QCoro coroutine starts at once and runs on without it.
    Load::run(_self, generation, _spec, px, key);
}

// Failures are not cached, so this fetches and decodes again unless another view has decoded the
// same picture meanwhile.
void VomoCachedImage::retry()
{
    if (_phase != Phase::failed)
        return;
    _armed = true;
    _error.clear();
    startLoad();
    requestRepaint();
}

void VomoCachedImage::settle()
{
    requestRepaint();
    if (onSettled)
        onSettled();
}

// _armQueued stops further paints from queueing a second time. The callback tests _armed again,
// since an update may have armed the view during the wait, and it reads the URL only then, so the
// current one is loaded.
void VomoCachedImage::arm()
{
    if (_armed)
        return;
    _armQueued = true;
    std::weak_ptr<VomoCachedImage *> weak = _self;
    VomoImageDecodeGate::schedule([weak] {
        const auto self = weak.lock();
        if (!self || !*self)
            return;
        VomoCachedImage &view = **self;
        view._armQueued = false;
        if (view._armed)
            return;
        VomoArmedImageCache::add(view._spec.url);
        view._armed = true;
        view.startLoad();
        view.requestRepaint();
    });
}

void VomoCachedImage::noteShown() const
{
    auto *self = const_cast<VomoCachedImage *>(this);
    if (_armed) {
        if (_phase == Phase::idle)
            self->startLoad();
        return;
    }
    if (_armQueued)
        return;
    if (VomoImageDecodeGate::paused()) {
        // Drawn while the list scrolls: ask again for a frame once it stands still.
        if (!_waitingForResume) {
            // One wait per view, however many frames are painted during the scroll. The repaint at
            // its end comes back here and can then reach arm.
            _waitingForResume = true;
            std::weak_ptr<VomoCachedImage *> weak = _self;
            auto poll = std::make_shared<std::function<void()>>();
            *poll = [weak, poll] {
                const auto s = weak.lock();
                if (!s || !*s)
                    return;
                if (VomoImageDecodeGate::paused()) {
                    QTimer::singleShot(50, QCoreApplication::instance(), *poll);
                    return;
                }
                (*s)->_waitingForResume = false;
                (*s)->requestRepaint();
            };
            if (auto *app = QCoreApplication::instance())
                QTimer::singleShot(50, app, *poll);
        }
        return;
    }
    self->arm();
}

// Without a height, width 300 gives 225. Once a 1200 x 800 picture is there and neither width nor
// box is set, it becomes 200, so layout has to run again to pick that up.
QSizeF VomoCachedImage::layout(qreal maxWidth)
{
    qreal w = finite(_spec.width) ? *_spec.width : (_box ? _box->width() : maxWidth);
    qreal h = finite(_spec.height) ? *_spec.height : (_box ? _box->height() : w * 0.75);
    if (!finite(_spec.width) && !_box && !_image.isNull() && _image.width() > 0)
        h = w * _image.height() / _image.width();
    _size = QSizeF(std::max<qreal>(0, w), std::max<qreal>(0, h));
    return _size;
}

void VomoCachedImage::paint(QPainter &painter, const QPointF &origin) const
{
    paintIn(painter, QRectF(origin, _size));
}

// A 400 x 300 picture in a 200 x 200 box is drawn about 267 x 200 with cover, the sides cut by the
// clip, and 200 x 150 with contain, leaving 25 of background above and below.
void VomoCachedImage::paintPicture(QPainter &painter, const QImage &image, const QRectF &box) const
{
    if (image.isNull() || box.isEmpty())
        return;
    const QSizeF src = image.size();
    QSizeF scaled = src.scaled(box.size(),
                               _spec.fit == VomoImageFit::cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    QRectF target(QPointF(0, 0), scaled);
    target.moveCenter(box.center());
    painter.save();
    painter.setClipRect(box, Qt::IntersectClip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, image);
    painter.restore();
}

void VomoCachedImage::paintIn(QPainter &painter, const QRectF &box) const
{
    painter.fillRect(box, _spec.background.value_or(_colors->chipBg));
    // Must come before the phase is read, so that a cache hit is painted in this same frame.
    noteShown();
    VomoImageDecodeGate::frameDrawn();
    if (!_armed)
        return;
    if (_phase == Phase::loaded) {
        paintPicture(painter, _image, box);
        return;
    }
    if (_phase == Phase::failed) {
        // A failed view that still has a picture shows the held local copy instead of the error.
        if (!_image.isNull()) {
            paintPicture(painter, _image, box);
            return;
        }
        if (_spec.errorPainter)
            _spec.errorPainter(painter, box, _error);
        return;
    }
    // Loading: the held local picture, else the background alone.
    if (!_holdImage.isNull())
        paintPicture(painter, _holdImage, box);
}

} // namespace ostrel
