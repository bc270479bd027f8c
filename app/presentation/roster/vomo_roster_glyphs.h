// Line icons of the roster: header actions, menu rows and status glyphs, stroked on a 24-unit grid.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace ostrel::VomoRosterGlyphs {

// Known: "pen", "sun", "moon", "sidepanel", "plus", "envelope", "page", "calendar", "bell", "robot",
// "search", "person-plus", "phone", "shield-check", "bin", "close", "circle", "bookmark", "hash", "person",
// "speech", "reply".
// Anything else falls back to the common glyph set.
void paint(QPainter &p, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth = 1.75);

} // namespace ostrel::VomoRosterGlyphs
