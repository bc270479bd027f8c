// The progress ring laid over media while it uploads: a light veil, a dark disc and a white ring showing the
// upload's progress, or spinning without a value. It never takes clicks.
#pragma once

#include <QMetaObject>
#include <QRectF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QPainter;
class QTimer;

namespace ostrel {

class VomoMediaUploadOverlay {
public:
    static constexpr qreal kDisc = 40;
    static constexpr qreal kStroke = 2.2;

    // `onRepaint` runs on every progress change and spinner step while active.
    VomoMediaUploadOverlay(QString uploadId, bool active, std::function<void()> onRepaint = {});
    ~VomoMediaUploadOverlay();
    VomoMediaUploadOverlay(const VomoMediaUploadOverlay &) = delete;
    VomoMediaUploadOverlay &operator=(const VomoMediaUploadOverlay &) = delete;

    void setActive(bool active);
    [[nodiscard]] bool shown() const { return _active && !_uploadId.isEmpty(); }
    // The ring's value: the progress when strictly between 0 and 1; none (spinning) otherwise.
    [[nodiscard]] std::optional<qreal> ringValue() const;
    void paint(QPainter &painter, const QRectF &box) const;

private:
    void follow();

    QString _uploadId;
    bool _active;
    std::function<void()> _onRepaint;
    QMetaObject::Connection _changed;
    std::unique_ptr<QTimer> _spin;
};

} // namespace ostrel
