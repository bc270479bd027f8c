/*
 * Draws a named icon by building its outline in a 24 by 24 coordinate space and then scaling that
 * space onto the caller's square. The name picks one branch of `outline`, and `paint` sets up the
 * transform, pen and brush around it. A name that matches no branch gives an empty path and draws
 * nothing.
 */
#include "presentation/chat_pane/chat_glyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace ostrel::ChatGlyphs {

namespace {

// Coordinates run from 0 to 24 with y pointing down. Each `moveTo` starts a separate stroke, so
// shapes made of several parts live in one path and are drawn by one call.
QPainterPath outline(const QString &name)
{
    QPainterPath p;
    if (name == QLatin1String("cross")) {
        p.moveTo(6, 6), p.lineTo(18, 18);
        p.moveTo(18, 6), p.lineTo(6, 18);
    } else if (name == QLatin1String("bell")) {
        p.moveTo(6, 16);
        p.lineTo(6, 11);
        p.cubicTo(6, 7.5, 8.6, 5, 12, 5);
        p.cubicTo(15.4, 5, 18, 7.5, 18, 11);
        p.lineTo(18, 16);
        p.lineTo(19.5, 17.5);
        p.lineTo(4.5, 17.5);
        p.closeSubpath();
        p.moveTo(10, 20), p.quadTo(12, 21.5, 14, 20);
        // rings
        p.moveTo(3, 8), p.quadTo(3.5, 5, 5.5, 3.5);
        p.moveTo(21, 8), p.quadTo(20.5, 5, 18.5, 3.5);
    } else if (name == QLatin1String("users")) {
        p.addEllipse(QPointF(9, 8), 3.2, 3.2);
        p.moveTo(3, 19), p.cubicTo(3, 15, 6, 13.5, 9, 13.5), p.cubicTo(12, 13.5, 15, 15, 15, 19);
        p.addEllipse(QPointF(16.5, 8.5), 2.6, 2.6);
        p.moveTo(17, 13.5), p.cubicTo(19.5, 13.8, 21, 15.5, 21, 18.5);
    } else if (name == QLatin1String("magnifier")) {
        p.addEllipse(QPointF(10.5, 10.5), 6, 6);
        p.moveTo(15, 15), p.lineTo(20, 20);
    } else if (name == QLatin1String("phone")) {
        p.moveTo(7.5, 3.5);
        p.lineTo(10, 8.5), p.lineTo(8.3, 10.2);
        p.cubicTo(9.4, 12.6, 11.4, 14.6, 13.8, 15.7);
        p.lineTo(15.5, 14), p.lineTo(20.5, 16.5), p.lineTo(19.5, 19.5);
        p.cubicTo(11, 20.5, 3.5, 13, 4.5, 4.5);
        p.closeSubpath();
    } else if (name == QLatin1String("dots")) {
        for (const qreal y : {5.5, 12.0, 18.5})
            p.addEllipse(QPointF(12, y), 0.9, 0.9);
    } else if (name == QLatin1String("chevron-down")) {
        p.moveTo(6, 9.5), p.lineTo(12, 15.5), p.lineTo(18, 9.5);
    } else if (name == QLatin1String("bookmark")) {
        p.moveTo(7, 4), p.lineTo(17, 4), p.lineTo(17, 20), p.lineTo(12, 16), p.lineTo(7, 20);
        p.closeSubpath();
    } else if (name == QLatin1String("hash")) {
        p.moveTo(9, 4), p.lineTo(7.5, 20);
        p.moveTo(16.5, 4), p.lineTo(15, 20);
        p.moveTo(4.5, 9), p.lineTo(19.5, 9);
        p.moveTo(4, 15), p.lineTo(19, 15);
    } else if (name == QLatin1String("shield-check")) {
        p.moveTo(12, 22);
        p.cubicTo(12, 22, 20, 18, 20, 12);
        p.lineTo(20, 5), p.lineTo(12, 2), p.lineTo(4, 5), p.lineTo(4, 12);
        p.cubicTo(4, 18, 12, 22, 12, 22);
        p.closeSubpath();
        p.moveTo(9, 12), p.lineTo(11, 14), p.lineTo(15, 10);
    } else if (name == QLatin1String("paperclip")) {
        p.moveTo(21.44, 11.05);
        p.lineTo(12.25, 20.24);
        // Angles are in degrees from three o'clock, and a negative sweep runs clockwise. The
        // circle has centre (8, 16) and radius 6, so 315 degrees is about (12.24, 20.24), where
        // the line before it ends. The other two arcs meet their lines in the same way; moving
        // only one of the pair makes `arcTo` add a joining line.
        p.arcTo(QRectF(2, 10, 12, 12), 315, -180);
        p.lineTo(12.95, 2.56);
        p.arcTo(QRectF(11.78, 1.39, 8, 8), 135, -180);
        p.lineTo(9.41, 17.41);
        p.arcTo(QRectF(6, 14, 4, 4), 315, -180);
        p.lineTo(15.07, 6.1);
    }
    return p;
}

} // namespace

void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth)
{
    const QPainterPath path = outline(name);
    if (path.isEmpty())
        return;
    // Only the width sets the scale, so the rectangle should be square, and its width must be
    // above zero because the pen width is divided by the scale.
    const qreal scale = square.width() / 24.0;
    // Restored at the end, so the caller's transform, pen and brush survive; `ChatIconButton` goes
    // on drawing with the same painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.topLeft());
    painter.scale(scale, scale);
    // Dividing by the scale cancels the painter's scaling. For an 18-wide square the scale is
    // 0.75, the pen is 1.8 / 0.75 = 2.4 units, and the line comes out 1.8 wide again.
    QPen pen(color, strokeWidth / scale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // Only the dots are filled; a brush on the others would turn outlines such as the bell into
    // solid shapes.
    painter.setBrush(name == QLatin1String("dots") ? QBrush(color) : Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

} // namespace ostrel::ChatGlyphs
