// The outline icon set: named glyphs drawn from their vector outlines on a 24-unit grid, stroked with
// round caps and joins.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QString>

class QPainter;

namespace ostrel {

namespace VomoGlyphs {

// The outline of a glyph on the 24 × 24 grid; empty for an unknown name. Known: "play", "pause", "send",
// "check", "search", "close", "plus", "mic".
[[nodiscard]] QPainterPath outline(const QString &name);
[[nodiscard]] bool has(const QString &name);
// Strokes the glyph scaled into the square rect. strokeWidth is in pixels of the drawn size.
void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth);

} // namespace VomoGlyphs

} // namespace ostrel
