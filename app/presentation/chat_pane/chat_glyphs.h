// Line icons of the chat header and list, drawn on a 24-unit grid with round caps.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace ostrel::ChatGlyphs {
// Known: "cross", "bell", "users", "magnifier", "phone", "dots", "chevron-down", "bookmark", "hash",
// "shield-check", "paperclip".
void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth = 1.8);
} // namespace ostrel::ChatGlyphs
