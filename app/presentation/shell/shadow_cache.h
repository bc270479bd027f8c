// Box shadows as cached pixmaps: a blurred rounded box is made once per size, radius, shadow and pixel
// ratio and drawn from the cache afterwards; large boxes are drawn from a small box's shadow in nine pieces.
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
    // Draws the shadows of the box; boxes larger than twice the corner zone reuse one small pixmap. With
    // underOpaqueBox the part that the box itself will cover is left out.
    static void paint(QPainter &painter, const QRectF &box, qreal radius, const VomoShadows &shadows,
                      bool underOpaqueBox = false);
    // How far from a box edge the shadow still changes along that edge.
    [[nodiscard]] static int cornerZone(qreal radius, const VomoShadow &shadow, qreal dpr = 1);
    [[nodiscard]] static int size();
    [[nodiscard]] static int misses();
    static void clear();
};

} // namespace ostrel
