// Painting of the product's boxes: fill (colour or gradient), inner border, corner radius and box shadows.
// Shadows are blurred once per size and kept as cached pixmaps; a colour change only re-tints the cached
// mask, so animated theme switches stay cheap.
#pragma once

#include "presentation/theme/vomo_colors.h"

#include <QBrush>
#include <QMarginsF>
#include <QRectF>

class QPainter;

namespace ostrel {

struct VomoBoxDecoration {
    QBrush fill;                 // Qt::NoBrush for none; gradients in object coordinates fill the box
    QColor borderColor;          // invalid or transparent for none
    qreal borderWidth = 0;       // drawn inside the box
    qreal radius = 0;
    VomoShadows shadows;         // painted below the box, in list order

    VomoBoxDecoration(QBrush fill = Qt::NoBrush, QColor borderColor = {}, qreal borderWidth = 0, qreal radius = 0,
                      VomoShadows shadows = {})
        : fill(std::move(fill)), borderColor(borderColor), borderWidth(borderWidth), radius(radius),
          shadows(std::move(shadows))
    {
    }
};

// The room around a box that its shadows reach into (each side at least 0).
[[nodiscard]] QMarginsF vomoShadowExtent(const VomoShadows &shadows);
// Flutter-compatible conversion of a blur radius to a Gaussian sigma.
[[nodiscard]] qreal vomoBlurSigma(qreal blurRadius);

void paintVomoShadows(QPainter &painter, const QRectF &box, qreal radius, const VomoShadows &shadows);
void paintVomoBox(QPainter &painter, const QRectF &box, const VomoBoxDecoration &decoration);

// Blurs the alpha of an 8-bit alpha or 32-bit premultiplied image in place (three box passes).
void vomoBlurImage(QImage &image, qreal sigma);

} // namespace ostrel
