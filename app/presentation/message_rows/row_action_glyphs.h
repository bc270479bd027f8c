// Line icons of the row's action surfaces (hover bar, reactions row, action panel, details sheet), drawn on a
// 24-unit grid with round caps and joins.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace ostrel::RowActionGlyphs {
// Known: "reply", "forward", "copy", "pencil", "trash", "x", "smile-plus", "chevron-down", "list-check".
void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth = 2);
[[nodiscard]] bool has(const QString &name);
} // namespace ostrel::RowActionGlyphs
