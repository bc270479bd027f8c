// Outline glyphs of the composer on the 24-unit grid: "paperclip", "smile", "lock", "at-sign", "image",
// "file", "film" and "x"; any other name falls back to the shared icon set.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace ostrel::ComposerGlyphs {

void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color);

} // namespace ostrel::ComposerGlyphs
