/*
 * Paints the upload veil and ring over a media box and asks its owner to repaint while they are
 * shown. One switch, follow(), starts or stops both repaint sources: the progress signal and a
 * timer for the spinning state. paint() keeps no progress of its own but reads the current value
 * each time.
 */
#include "presentation/media/vomo_media_upload_overlay.h"

#include "data/services/media_upload_progress.h"
#include "presentation/media/vomo_media_paint.h"

#include <QPainter>
#include <QTimer>

namespace ostrel {

VomoMediaUploadOverlay::VomoMediaUploadOverlay(QString uploadId, bool active, std::function<void()> onRepaint)
    : _uploadId(std::move(uploadId)), _active(active), _onRepaint(std::move(onRepaint))
{
    follow();
}

VomoMediaUploadOverlay::~VomoMediaUploadOverlay()
{
    // The lambda captures this and has no context object, so the connection has to be cut by hand.
    QObject::disconnect(_changed);
}

void VomoMediaUploadOverlay::setActive(bool active)
{
    if (_active == active)
        return;
    _active = active;
    follow();
    if (_onRepaint)
        _onRepaint();
}

void VomoMediaUploadOverlay::follow()
{
    // Dropping the former connection first keeps repeated calls from stacking up repaints.
    QObject::disconnect(_changed);
    if (!shown()) {
        if (_spin)
            _spin->stop();
        return;
    }
    _changed = QObject::connect(&MediaUploadProgress::instance(), &MediaUploadProgress::changed, [this] {
        if (_onRepaint)
            _onRepaint();
    });
    if (!_spin) {
        _spin = std::make_unique<QTimer>();
        _spin->setInterval(33);
        QObject::connect(_spin.get(), &QTimer::timeout, [this] {
            // The timer drives only the spinning state; a ring with a value is repainted by the
            // progress signal.
            if (!ringValue() && _onRepaint)
                _onRepaint();
        });
    }
    _spin->start();
}

std::optional<qreal> VomoMediaUploadOverlay::ringValue() const
{
    const std::optional<double> p = MediaUploadProgress::instance().of(_uploadId);
    if (p && *p > 0 && *p < 1)
        return *p;
    return std::nullopt;
}

void VomoMediaUploadOverlay::paint(QPainter &painter, const QRectF &box) const
{
    if (!shown())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(box, QColor(0, 0, 0, int(0.22 * 255)));
    const QRectF disc(box.center() - QPointF(kDisc / 2, kDisc / 2), QSizeF(kDisc, kDisc));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, int(0.5 * 255)));
    painter.drawEllipse(disc);
    paintSpinner(painter, disc.adjusted(9, 9, -9, -9), Qt::white, kStroke, spinnerAngleNow(), ringValue());
    painter.restore();
}

} // namespace ostrel
