// Box shadows as cached pixmaps: a blurred rounded box is made once per size, radius, shadow and pixel
// ratio and drawn from the cache afterwards.
#pragma once

#include "presentation/theme/vomo_colors.h"

#include <QPixmap>
#include <QRectF>

class QPainter;

namespace ostrel {

class VomoShadowCache {
public:
    static constexpr int kMaxEntries = 64;

    // The shadow of a box of that size, with room for the blur on every side; its top-left corner lies at
    // the box's top-left minus margin(shadow) plus the shadow's offset.
    [[nodiscard]] static QPixmap pixmap(QSizeF box, qreal radius, const VomoShadow &shadow, qreal dpr = 1);
    [[nodiscard]] static qreal margin(const VomoShadow &shadow);
    static void paint(QPainter &painter, const QRectF &box, qreal radius, const VomoShadows &shadows);
    [[nodiscard]] static int size();
    [[nodiscard]] static int misses();
    static void clear();
};

} // namespace ostrel
