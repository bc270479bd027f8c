// The shell's line icons, drawn on a 24-unit grid with round caps and joins.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QString>

class QPainter;

namespace ostrel::ShellIcons {

// Known: "messageCircle", "phone", "phoneIncoming", "hash", "mail", "notebookPen", "calendar", "bell", "bot",
// "search", "users", "settings", "sun", "moon", "close", "menu", "messageSquare", "squarePen", "link",
// "scanSearch", "avatar". Empty for any other name.
[[nodiscard]] QPainterPath outline(const QString &name);
void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth);

} // namespace ostrel::ShellIcons
