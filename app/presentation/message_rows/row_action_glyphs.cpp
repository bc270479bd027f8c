/*
 * Draws small line icons chosen by name. outline builds each icon as a path on a 24 by 24 grid,
 * and both has and paint rely on it, so a new icon needs only a new branch there. An unknown name
 * gives an empty path, which has reports as false and paint skips.
 */
#include "presentation/message_rows/row_action_glyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace ostrel::RowActionGlyphs {

namespace {

QPainterPath outline(const QString &name)
{
    QPainterPath p;
    if (name == QLatin1String("reply")) {
        p.moveTo(9, 17);
        p.lineTo(4, 12);
        p.lineTo(9, 7);
        p.moveTo(4, 12);
        p.lineTo(15, 12);
        p.cubicTo(18.3, 12, 20, 13.7, 20, 17);
        p.lineTo(20, 19);
    } else if (name == QLatin1String("forward")) {
        // The reply arrow mirrored, each x becoming 24 - x: 9 turns into 15 and 18.3 into 5.7. A
        // change to one needs the same in the other.
        p.moveTo(15, 17);
        p.lineTo(20, 12);
        p.lineTo(15, 7);
        p.moveTo(20, 12);
        p.lineTo(9, 12);
        p.cubicTo(5.7, 12, 4, 13.7, 4, 17);
        p.lineTo(4, 19);
    } else if (name == QLatin1String("copy")) {
        // The front sheet is a whole outline. The rear one is drawn only where it shows, because
        // nothing is filled that could hide the rest.
        p.addRoundedRect(QRectF(9, 9, 12, 12), 2, 2);
        p.moveTo(5, 15);
        p.lineTo(4.5, 15);
        p.cubicTo(3.7, 15, 3, 14.3, 3, 13.5);
        p.lineTo(3, 4.5);
        p.cubicTo(3, 3.7, 3.7, 3, 4.5, 3);
        p.lineTo(13.5, 3);
        p.cubicTo(14.3, 3, 15, 3.7, 15, 4.5);
        p.lineTo(15, 5);
    } else if (name == QLatin1String("pencil")) {
        p.moveTo(17, 3);
        p.lineTo(21, 7);
        p.lineTo(8, 20);
        p.lineTo(3, 21);
        p.lineTo(4, 16);
        p.closeSubpath();
        p.moveTo(14, 6);
        p.lineTo(18, 10);
    } else if (name == QLatin1String("trash")) {
        p.moveTo(3, 6);
        p.lineTo(21, 6);
        p.moveTo(19, 6);
        p.lineTo(18, 20);
        p.cubicTo(18, 21, 17, 22, 16, 22);
        p.lineTo(8, 22);
        p.cubicTo(7, 22, 6, 21, 6, 20);
        p.lineTo(5, 6);
        p.moveTo(8, 6);
        p.lineTo(8, 4);
        p.cubicTo(8, 3, 9, 2, 10, 2);
        p.lineTo(14, 2);
        p.cubicTo(15, 2, 16, 3, 16, 4);
        p.lineTo(16, 6);
        p.moveTo(10, 11);
        p.lineTo(10, 17);
        p.moveTo(14, 11);
        p.lineTo(14, 17);
    } else if (name == QLatin1String("x")) {
        p.moveTo(18, 6);
        p.lineTo(6, 18);
        p.moveTo(6, 6);
        p.lineTo(18, 18);
    } else if (name == QLatin1String("smile-plus")) {
        // A face open at the top right, where the plus stands.
        p.arcMoveTo(QRectF(2, 2, 20, 20), 10);
        p.arcTo(QRectF(2, 2, 20, 20), 10, 305);
        p.moveTo(8, 14);
        p.cubicTo(8, 14, 9.5, 16, 12, 16);
        p.cubicTo(14.5, 16, 16, 14, 16, 14);
        p.moveTo(9, 9);
        // A line of almost no length becomes a dot as wide as the pen through the round caps; this
        // makes the eyes.
        p.lineTo(9.01, 9);
        p.moveTo(15, 9);
        p.lineTo(15.01, 9);
        p.moveTo(16, 5);
        p.lineTo(22, 5);
        p.moveTo(19, 2);
        p.lineTo(19, 8);
    } else if (name == QLatin1String("chevron-down")) {
        p.moveTo(6, 9);
        p.lineTo(12, 15);
        p.lineTo(18, 9);
    } else if (name == QLatin1String("list-check")) {
        p.moveTo(3, 6);
        p.lineTo(4.5, 7.5);
        p.lineTo(7, 5);
        p.moveTo(3, 12);
        p.lineTo(4.5, 13.5);
        p.lineTo(7, 11);
        p.moveTo(3, 18);
        p.lineTo(4.5, 19.5);
        p.lineTo(7, 17);
        p.moveTo(11, 6);
        p.lineTo(21, 6);
        p.moveTo(11, 12);
        p.lineTo(21, 12);
        p.moveTo(11, 18);
        p.lineTo(21, 18);
    }
    return p;
}

} // namespace

bool has(const QString &name)
{
    return !outline(name).isEmpty();
}

void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth)
{
    const QPainterPath path = outline(name);
    if (path.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Only the width sets the scale, so the rectangle is expected to be square.
    const qreal s = square.width() / 24.0;
    painter.translate(square.topLeft());
    painter.scale(s, s);
    // Dividing by s undoes the painter's scaling, so strokeWidth holds at any icon size: in an 18
    // px square s is 0.75, and a width of 1.5 becomes 2 grid units, drawn as 1.5 again.
    painter.setPen(QPen(color, strokeWidth / s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A brush left set by the caller would fill the open shapes.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

} // namespace ostrel::RowActionGlyphs
