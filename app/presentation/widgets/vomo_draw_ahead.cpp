/*
 * Renders widgets off screen before their first display. Both functions use QWidget::render(),
 * which also prepares the layout of a hidden widget; one paints a whole area, the other a single
 * pixel.
 */
#include "presentation/widgets/vomo_draw_ahead.h"

#include <QImage>

namespace ostrel {

void vomoDrawAhead(QWidget *part, QWidget::RenderFlags flags, const QRect &area)
{
    if (!part || part->size().isEmpty())
        return;
    const QRect drawn = area.isEmpty() ? part->rect() : area.intersected(part->rect());
    if (drawn.isEmpty())
        return;
    const qreal dpr = part->devicePixelRatioF();
    // At a ratio of 2, a 100 × 40 area needs 200 × 80 pixels.
    QImage image((QSizeF(drawn.size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    part->render(&image, {}, QRegion(drawn), flags);
}

void vomoLayOutAhead(QWidget *part)
{
    if (!part)
        return;
    QImage pixel(1, 1, QImage::Format_ARGB32_Premultiplied);
    part->render(&pixel, {}, QRegion(0, 0, 1, 1), QWidget::DrawChildren);
}

} // namespace ostrel
