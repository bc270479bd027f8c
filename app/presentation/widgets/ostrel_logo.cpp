/*
 * Paints the app icon in a rounded square, or a drawn mark when there is no image. The icon is
 * decoded once into a holder shared by the process: preload() can start that on a worker thread,
 * and the first logo takes the result, or decodes on the spot if nothing was started. Each logo
 * then holds its own QImage, so setImage() changes that logo alone.
 */
#include "presentation/widgets/ostrel_logo.h"

#include "presentation/common/vomo_assets.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/widgets/vomo_texts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <QPainter>
#include <QPainterPath>

#include <optional>

namespace ostrel {

namespace {

// Drawn at most this many pixels wide (a 34 px logo at three device pixels per point fits).
constexpr int kSharedAssetSide = 128;

// May run on a worker thread, so it works with QImage, not QPixmap. The shorter side is brought to
// 128: 512 × 512 becomes 128 × 128, and 512 × 256 becomes 256 × 128. A null image passes through.
QImage decodeSharedAsset()
{
    const QImage full = OstrelLogo::loadAsset();
    if (full.isNull() || (full.width() <= kSharedAssetSide && full.height() <= kSharedAssetSide))
        return full;
    return full.scaled(kSharedAssetSide, kSharedAssetSide, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
}

// The one decoded asset of the process, used on the UI thread only.
struct SharedAsset {
    std::optional<QFuture<QImage>> decoding;
    std::optional<QImage> image;
};

SharedAsset &sharedAsset()
{
    static SharedAsset shared;
    return shared;
}

const QImage &sharedImage()
{
    SharedAsset &shared = sharedAsset();
    // A null result is stored too, so a missing asset is not searched for again by every logo.
    if (!shared.image)
        shared.image = shared.decoding ? shared.decoding->result() : decodeSharedAsset();
    return *shared.image;
}

} // namespace

OstrelLogo::OstrelLogo(qreal size, qreal radius, QWidget *parent)
    : QWidget(parent), _size(size), _radius(radius), _image(sharedImage()), _theme(new VomoThemeLink(this))
{
    setAccessibleName(VomoTexts::logoLabel());
    setFixedSize(sizeHint());
}

QImage OstrelLogo::loadAsset() { return QImage(vomoAssetFile(QString::fromLatin1(kAsset))); }

void OstrelLogo::preload()
{
    SharedAsset &shared = sharedAsset();
    if (!shared.decoding && !shared.image)
        shared.decoding = QtConcurrent::run(decodeSharedAsset);
}

void OstrelLogo::setImage(const QImage &image)
{
    _image = image;
    update();
}

QSize OstrelLogo::sizeHint() const { return QSize(qCeil(_size), qCeil(_size)); }

void OstrelLogo::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(0, 0, _size, _size);
    QPainterPath clip;
    clip.addRoundedRect(box, _radius, _radius);
    p.setClipPath(clip);
    if (!_image.isNull()) {
        // Cover: scale the shorter side to the box and centre the rest.
        const QSizeF src = _image.size();
        // In a 34 px box a 128 × 64 image has scales of about 0.27 and 0.53; the larger draws it
        // 68 × 34, and the clip cuts 17 px off each side.
        const qreal scale = std::max(_size / src.width(), _size / src.height());
        const QSizeF drawn = src * scale;
        p.drawImage(QRectF(QPointF((_size - drawn.width()) / 2, (_size - drawn.height()) / 2), drawn), _image);
        return;
    }
    // Stand-in mark: the accent gradient with a white ring.
    const VomoColors &c = *VomoColors::light();
    p.fillPath(clip, c.gradient());
    p.setPen(QPen(withAlpha(Qt::white, 0.95), _size * 0.11));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box.center(), _size * 0.25, _size * 0.25);
    p.setPen(QPen(c.accentBorder, 1));
    // The border is drawn unclipped so that the clip does not thin its smooth edge; the half-pixel
    // inset keeps the 1 px pen inside the box.
    p.setClipping(false);
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
}

} // namespace ostrel
