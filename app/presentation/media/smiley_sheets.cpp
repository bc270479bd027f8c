/*
 * Loads smiley strips, keeps the time they animate by and draws single smileys from them. A view
 * asks the atlas for its sheet, which is cached by id once loaded, and concurrent requests for one
 * id share a load. While animated, a view holds the shared clock, whose ticks make it repaint; the
 * frame is worked out from the elapsed time at painting, so views with equal speed and frame count
 * stay in step.
 */
#include "presentation/media/smiley_sheets.h"

#include "data/services/shared_task.h"
#include "presentation/common/vomo_assets.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QPainter>

#include <cmath>

namespace ostrel {

QString smileyAssetPath(int id)
{
    return QStringLiteral("assets/smilyes/sheets/") + QString::number(id) + QStringLiteral(".webp");
}

int smileyFrameIndex(qint64 elapsedMs, double fps, int frames, bool animate)
{
    // The negated test also turns away a NaN speed. Past it, 990 ms at 10 fps gives floor(9.9) =
    // 9, which with 4 frames is index 1.
    if (!animate || frames <= 1 || !(fps > 0) || elapsedMs <= 0)
        return 0;
    const qint64 n = qint64(std::floor(double(elapsedMs) * fps / 1000.0));
    return int(((n % frames) + frames) % frames);
}

// ---- atlas

SmileyAtlas &SmileyAtlas::instance()
{
    static SmileyAtlas atlas;
    return atlas;
}

// Sheets and metadata already cached are kept, so a new root affects them only after _reset(),
// which leaves the root itself alone.
void SmileyAtlas::setAssetRoot(const QString &root)
{
    _root = root;
}

QString SmileyAtlas::resolve(const QString &assetPath) const
{
    // Once a root is set, only that folder is searched; a file absent there gives an empty string.
    if (_root.isEmpty())
        return vomoAssetFile(assetPath);
    const QString path = _root + QLatin1Char('/') + assetPath;
    return QFileInfo(path).isFile() ? path : QString();
}

QJsonObject SmileyAtlas::_metaMap()
{
    if (_meta)
        return *_meta;
    QFile f(resolve(QStringLiteral("assets/smilyes/sheets/meta.json")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject())
        return {};
    // Only a parsed object is remembered, so a file that could not be read is tried again on the
    // next call.
    _meta = doc.object();
    return *_meta;
}

std::optional<SmileySheet> SmileyAtlas::loadedSheet(int id) const
{
    const auto it = _sheets.constFind(id);
    if (it == _sheets.cend())
        return std::nullopt;
    return *it;
}

QCoro::Task<std::optional<SmileySheet>> SmileyAtlas::sheet(int id)
{
    if (const auto it = _sheets.constFind(id); it != _sheets.cend())
        co_return *it;
    QFuture<std::optional<SmileySheet>> shared;
    if (const auto it = _inFlight.constFind(id); it != _inFlight.cend()) {
        shared = *it;
    } else {
        shared = shareTask(_load(id));
        // _load never suspends, so it can be finished by now, with its Leave guard having already
        // removed the id. Inserting the future then would leave an entry that the guard no longer
        // clears, and a failed load would not be tried again.
        if (!shared.isFinished())
            _inFlight.insert(id, shared);
    }
    co_return co_await shared;
}

QCoro::Task<std::optional<SmileySheet>> SmileyAtlas::_load(int id)
{
    ++_loads;
    struct Leave {
        SmileyAtlas *self;
        int id;
        ~Leave() { self->_inFlight.remove(id); }
    } leave{this, id};
    const QJsonValue entry = _metaMap().value(QString::number(id));
    if (!entry.isObject())
        co_return std::nullopt;
    const QJsonObject o = entry.toObject();
    const QJsonValue frames = o.value(QStringLiteral("frames"));
    const QJsonValue fps = o.value(QStringLiteral("fps"));
    const QJsonValue size = o.value(QStringLiteral("size"));
    if (!frames.isDouble() || !fps.isDouble() || !size.isDouble())
        co_return std::nullopt;
    // toInt gives 0 for a number that is not whole, so 2.5 frames is refused too. The positive
    // count lets sourceRect divide by it; the size is checked but not kept.
    if (frames.toInt() <= 0 || size.toInt() <= 0)
        co_return std::nullopt;
    const QString path = resolve(smileyAssetPath(id));
    if (path.isEmpty())
        co_return std::nullopt;
    QImageReader reader(path);
    QImage image = reader.read(); // the first image only
    if (image.isNull())
        co_return std::nullopt;
    SmileySheet sheet{std::move(image), frames.toInt(), fps.toDouble()};
    _sheets.insert(id, sheet);
    co_return sheet;
}

void SmileyAtlas::_reset()
{
    _sheets.clear();
    _inFlight.clear();
    _meta.reset();
    _loads = 0;
}

// ---- clock

SmileyClock &SmileyClock::instance()
{
    static SmileyClock *clock = new SmileyClock; // lives for the process
    return *clock;
}

// Holds are counted; one taken while paused starts the timer only at resume().
void SmileyClock::acquire()
{
    ++_holders;
    if (!_paused)
        _ensureTimer();
}

void SmileyClock::release()
{
    _holders = std::max(0, _holders - 1);
    if (_holders == 0)
        _stopTimer();
}

// Pausing is a flag, not a count, so one resume() undoes several calls. Elapsed time stands still
// meanwhile, and animations go on from the same frame.
void SmileyClock::pause()
{
    if (_paused)
        return;
    _paused = true;
    _stopTimer();
}

void SmileyClock::resume()
{
    if (!_paused)
        return;
    _paused = false;
    if (_holders > 0)
        _ensureTimer();
}

void SmileyClock::_ensureTimer()
{
    if (_timer || _paused || _holders <= 0)
        return;
    _timer = new QTimer(this);
    _timer->setInterval(kTickMs);
    connect(_timer, &QTimer::timeout, this, &SmileyClock::_tick);
    _timer->start();
}

void SmileyClock::_stopTimer()
{
    if (!_timer)
        return;
    _timer->stop();
    // A ticked() listener may release the last hold, which leads here from within the timer's own
    // signal, so the timer must not be deleted at once.
    _timer->deleteLater();
    _timer = nullptr;
}

void SmileyClock::_tick()
{
    if (_paused || _holders <= 0)
        return;
    // Time advances by a fixed step, not by measurement, so late ticks slow the animation instead
    // of making it jump.
    _elapsed += kTickMs;
    emit ticked();
}

// ---- view

VomoSmileyWebp::VomoSmileyWebp(int id, qreal size, bool animate)
    : _id(id), _size(size), _animate(false), _self(std::make_shared<VomoSmileyWebp *>(this))
{
    load();
    // _animate starts as false so that this call sees a change and takes the clock.
    setAnimate(animate);
}

VomoSmileyWebp::~VomoSmileyWebp()
{
    *_self = nullptr;
    // Gives back the clock hold and cuts the tick connection, whose lambda captures this.
    setAnimate(false);
}

void VomoSmileyWebp::setId(int id)
{
    if (id == _id)
        return;
    _id = id;
    _sheet.reset();
    load();
    requestRepaint();
}

void VomoSmileyWebp::setAnimate(bool animate)
{
    if (animate == _animate)
        return;
    _animate = animate;
    if (animate && !_holdsClock) {
        SmileyClock::instance().acquire();
        _holdsClock = true;
        _tick = QObject::connect(&SmileyClock::instance(), &SmileyClock::ticked, [this] { requestRepaint(); });
    } else if (!animate && _holdsClock) {
        QObject::disconnect(_tick);
        SmileyClock::instance().release();
        _holdsClock = false;
    }
}

void VomoSmileyWebp::load()
{
    if (auto s = SmileyAtlas::instance().loadedSheet(_id)) {
        _sheet = std::move(s);
        return;
    }
    runLoad(_self, _id);
}

QCoro::Task<> VomoSmileyWebp::runLoad(std::weak_ptr<VomoSmileyWebp *> weak, int id)
{
    const std::optional<SmileySheet> sheet = co_await SmileyAtlas::instance().sheet(id);
    const auto s = weak.lock();
    // The view may be gone or have changed its id during the wait: a sheet for id 5 must not land
    // in a view now set to 7.
    if (!s || !*s || (*s)->_id != id || !sheet)
        co_return;
    (*s)->_sheet = sheet;
    (*s)->requestRepaint();
}

int VomoSmileyWebp::frameIndex() const
{
    if (!_sheet)
        return 0;
    return smileyFrameIndex(SmileyClock::instance().elapsedMs(), _sheet->fps, _sheet->frames, _animate);
}

QRectF VomoSmileyWebp::sourceRect() const
{
    if (!_sheet)
        return {};
    const qreal w = qreal(_sheet->image.width()) / _sheet->frames;
    return QRectF(frameIndex() * w + 0.5, 0.5, w - 1, _sheet->image.height() - 1);
}

void VomoSmileyWebp::paint(QPainter &painter, const QPointF &origin) const
{
    if (!_sheet)
        return;
    // A size of 50 leaves a margin of 2 on each side, so the frame fills 46 by 46.
    const qreal inset = 0.04 * _size;
    const QRectF dest(origin.x() + inset, origin.y() + inset, _size - 2 * inset, _size - 2 * inset);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(dest, _sheet->image, sourceRect());
    painter.restore();
}

} // namespace ostrel
