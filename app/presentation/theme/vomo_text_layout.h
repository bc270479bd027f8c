// Wrapped text with the product's line-height rule: every line is size × height tall with the leading
// split evenly above and below the glyphs.
#pragma once

#include "presentation/theme/vomo_type.h"

#include <QRectF>
#include <QString>

class QPainter;

namespace ostrel {

// The text as a text layout takes it: a line feed, which a layout would drop, becomes a line break of the
// same length, so positions in the text stay valid.
[[nodiscard]] QString vomoLayoutText(QString text);
// The height of the text wrapped at width.
[[nodiscard]] qreal measureVomoText(const QString &text, const VomoTextStyle &style, qreal width);
// The width of the widest wrapped line.
[[nodiscard]] qreal vomoTextNaturalWidth(const QString &text, const VomoTextStyle &style, qreal width);
// Paints the text wrapped at the rect's width from its top; returns the height used.
qreal paintVomoText(QPainter &painter, const QRectF &rect, const QString &text, const VomoTextStyle &style,
                    const QColor &color, Qt::Alignment align = Qt::AlignLeft);

} // namespace ostrel
