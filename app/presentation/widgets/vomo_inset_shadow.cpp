/*
 * Draws a blurred strip along a box's top edge and clips it to the box, so that only the inner
 * part shows. The blurred strip is kept in QPixmapCache and reused by later paints.
 * VomoInsetShadow wraps this in a widget that remembers the colour it last painted, and its theme
 * callback compares against that to skip needless repaints.
 */
#include "presentation/widgets/vomo_inset_shadow.h"

#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>

namespace ostrel {

namespace {
constexpr int kPad = 4; // room for the blur (3 sigma) around the strip
}

QColor vomoInsetShadowColor(bool dark)
{
    return dark ? withAlpha(Qt::black, 0.35) : withAlpha(vomoArgb(0xFF003228), 0.07);
}

void paintVomoInsetShadow(QPainter &painter, const QRectF &box, qreal boxRadius, const QColor &color)
{
    if (box.isEmpty() || color.alpha() == 0)
        return;
    // The strip runs 8 px past both sides, so its faded ends fall outside the clip.
    const int stripWidth = qCeil(box.width()) + 16;
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The box's height and radius are left out because they affect only the clip, not the strip.
    const QString key =
        QStringLiteral("vomo-inset:%1:%2@%3").arg(stripWidth).arg(color.rgba(), 0, 16).arg(dpr);
    QPixmap strip;
    if (!QPixmapCache::find(key, &strip)) {
        // Drawn in device pixels; the strip is 3 px high, blurred with sigma 1.
        QImage img(qCeil((stripWidth + 2 * kPad) * dpr), qCeil((3 + 2 * kPad) * dpr),
                   QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        {
            // This scope ends the painter before the image is blurred and moved from.
            QPainter p(&img);
            p.fillRect(QRectF(kPad * dpr, kPad * dpr, stripWidth * dpr, 3 * dpr), color);
        }
        vomoBlurImage(img, dpr);
        strip = QPixmap::fromImage(std::move(img));
        // Makes the pixmap draw at its logical size: for a 200 px box at ratio 2 the image is 448
        // × 22 device pixels, drawn as 224 × 11.
        strip.setDevicePixelRatio(dpr);
        QPixmapCache::insert(key, strip);
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    const qreal r = std::max<qreal>(0, boxRadius - 1);
    clip.addRoundedRect(box, r, r);
    painter.setClipPath(clip, Qt::IntersectClip);
    // The padding is subtracted as well, so the image starts at (-12, -5) and the unblurred strip
    // at (-8, -1).
    painter.drawPixmap(box.topLeft() + QPointF(-8 - kPad, -1 - kPad), strip);
    painter.restore();
}

VomoInsetShadow::VomoInsetShadow(qreal boxRadius, QWidget *parent)
    : QWidget(parent), _radius(boxRadius), _theme(nullptr)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    _theme = new VomoThemeLink(
        this,
        [this] {
            if (vomoInsetShadowColor(_theme->dark()) != _color)
                update();
        },
        false);
    _color = vomoInsetShadowColor(_theme->dark());
}

void VomoInsetShadow::paintEvent(QPaintEvent *)
{
    // Recorded here for the theme callback's comparison.
    _color = vomoInsetShadowColor(_theme->dark());
    QPainter p(this);
    paintVomoInsetShadow(p, rect(), _radius, _color);
}

} // namespace ostrel
