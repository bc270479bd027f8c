// Animated numbered smileys drawn from frame strips ("assets/smilyes/sheets/<id>.webp" with their frame count
// and speed in "meta.json"), all driven by one shared animation clock that the message list pauses while it
// scrolls.
#pragma once

#include "presentation/message_rows/vomo_row_block.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

namespace ostrel {

struct SmileySheet {
    QImage image;
    int frames = 1;
    double fps = 0;
};

// "assets/smilyes/sheets/<id>.webp".
[[nodiscard]] QString smileyAssetPath(int id);
// floor(elapsed × fps / 1000) mod frames when animating with frames > 1, fps > 0 and elapsed > 0; else 0.
[[nodiscard]] int smileyFrameIndex(qint64 elapsedMs, double fps, int frames, bool animate);

class SmileyAtlas {
public:
    static SmileyAtlas &instance();
    // Where the "assets" folder is looked up first (tests and installs); beside the program otherwise.
    void setAssetRoot(const QString &root);

    // The loaded sheet, or the shared load in progress; none when it cannot be had.
    [[nodiscard]] QCoro::Task<std::optional<SmileySheet>> sheet(int id);
    [[nodiscard]] std::optional<SmileySheet> loadedSheet(int id) const;
    [[nodiscard]] QJsonObject _metaMap();
    [[nodiscard]] int assetLoads() const { return _loads; }
    // Forgets everything loaded.
    void _reset();

private:
    [[nodiscard]] QString resolve(const QString &assetPath) const;
    QCoro::Task<std::optional<SmileySheet>> _load(int id);

    QString _root;
    QHash<int, SmileySheet> _sheets;
    QHash<int, QFuture<std::optional<SmileySheet>>> _inFlight;
    std::optional<QJsonObject> _meta;
    int _loads = 0;
};

class SmileyClock : public QObject {
    Q_OBJECT
public:
    static constexpr int kTickMs = 33;
    static SmileyClock &instance();

    void acquire();
    void release();
    void pause();
    void resume();
    [[nodiscard]] qint64 elapsedMs() const { return _elapsed; }
    [[nodiscard]] int holders() const { return _holders; }
    [[nodiscard]] bool paused() const { return _paused; }
    [[nodiscard]] bool ticking() const { return _timer != nullptr; }
    // One tick, as the timer gives it.
    void _tick();

signals:
    void ticked();

private:
    void _ensureTimer();
    void _stopTimer();

    qint64 _elapsed = 0;
    int _holders = 0;
    bool _paused = false;
    QTimer *_timer = nullptr;
};

// One numbered smiley at a size, animated or still; an empty square until its sheet is loaded.
class VomoSmileyWebp : public VomoRowBlock {
public:
    VomoSmileyWebp(int id, qreal size, bool animate);
    ~VomoSmileyWebp() override;

    void setId(int id);
    void setAnimate(bool animate);
    [[nodiscard]] bool loaded() const { return _sheet.has_value(); }
    [[nodiscard]] int frameIndex() const;
    [[nodiscard]] QRectF sourceRect() const;

    QSizeF layout(qreal) override { return {_size, _size}; }
    [[nodiscard]] QSizeF size() const override { return {_size, _size}; }
    void paint(QPainter &painter, const QPointF &origin) const override;

private:
    void load();
    static QCoro::Task<> runLoad(std::weak_ptr<VomoSmileyWebp *> weak, int id);

    int _id;
    qreal _size;
    bool _animate;
    bool _holdsClock = false;
    std::optional<SmileySheet> _sheet;
    QMetaObject::Connection _tick;
    std::shared_ptr<VomoSmileyWebp *> _self;
};

} // namespace ostrel
