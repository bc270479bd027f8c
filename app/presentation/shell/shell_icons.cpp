/*
 * Builds line icons as vector paths on a 24 by 24 grid and strokes them onto a painter. outline()
 * picks a shape by exact, case-sensitive name and builds it afresh on each call; paint() calls it
 * and maps the grid onto the target through the painter's transform. Nothing is kept between
 * calls. Several shapes are open curves, so the paths are meant to be stroked, not filled.
 */
#include "presentation/shell/shell_icons.h"

#include <QPainter>

#include <cmath>

namespace ostrel::ShellIcons {

namespace {

void roundRect(QPainterPath &p, qreal x, qreal y, qreal w, qreal h, qreal r) { p.addRoundedRect(x, y, w, h, r, r); }

void line(QPainterPath &p, qreal x1, qreal y1, qreal x2, qreal y2)
{
    // Starting a new subpath keeps the segment from being joined to whatever was drawn before it.
    p.moveTo(x1, y1);
    p.lineTo(x2, y2);
}

QPainterPath gear()
{
    QPainterPath p;
    p.addEllipse(QPointF(12, 12), 3, 3);
    const int teeth = 8;
    QPolygonF ring;
    for (int i = 0; i < teeth * 4; ++i) {
        // The qreal cast matters: in integer division i / 32 would be 0 for every point.
        const qreal a = (i / qreal(teeth * 4)) * 2 * M_PI;
        // Four points make one tooth, two on the outer radius and two on the inner one. Points 0
        // and 1 lie at 9.5, points 2 and 3 at 7.2, each 11.25 degrees after the last.
        const qreal r = (i % 4 == 0 || i % 4 == 1) ? 9.5 : 7.2;
        ring << QPointF(12 + r * std::cos(a), 12 + r * std::sin(a));
    }
    // addPolygon() leaves its subpath open, so the first point is repeated to draw the last edge.
    ring << ring.first();
    p.addPolygon(ring);
    return p;
}

} // namespace

QPainterPath outline(const QString &name)
{
    QPainterPath p;
    if (name == QLatin1String("messageCircle")) {
        p.moveTo(7.9, 20);
        // The negative sweep runs clockwise from 235 to -95 degrees, leaving a 30 degree gap at
        // the lower left where the lines below draw the tail.
        p.arcTo(2.5, 2.5, 19, 17.5, 235, -330);
        p.lineTo(7.9, 20);
        p.lineTo(3, 21);
        p.lineTo(4.3, 16.8);
    } else if (name == QLatin1String("phone") || name == QLatin1String("phoneIncoming")) {
        p.moveTo(5, 3.5);
        p.lineTo(8.5, 3.5);
        p.lineTo(10, 8);
        p.lineTo(8, 9.5);
        p.cubicTo(9, 11.8, 12.2, 15, 14.5, 16);
        p.lineTo(16, 14);
        p.lineTo(20.5, 15.5);
        p.lineTo(20.5, 19);
        p.cubicTo(20.5, 20, 19.5, 21, 18.5, 21);
        p.cubicTo(10, 20.5, 3.5, 14, 3, 5.5);
        p.cubicTo(3, 4.5, 4, 3.5, 5, 3.5);
        // Both names share the handset; only this one adds an arrow, whose head has its corner at
        // the shaft's end, (15, 9).
        if (name == QLatin1String("phoneIncoming")) {
            line(p, 21, 3, 15, 9);
            p.moveTo(15, 4);
            p.lineTo(15, 9);
            p.lineTo(20, 9);
        }
    } else if (name == QLatin1String("hash")) {
        line(p, 4, 9, 20, 9);
        line(p, 4, 15, 20, 15);
        line(p, 10, 3, 8, 21);
        line(p, 16, 3, 14, 21);
    } else if (name == QLatin1String("mail")) {
        roundRect(p, 2.5, 4.5, 19, 15, 2);
        p.moveTo(3, 6.5);
        p.lineTo(12, 13);
        p.lineTo(21, 6.5);
    } else if (name == QLatin1String("notebookPen")) {
        p.moveTo(14, 2.5);
        p.lineTo(6, 2.5);
        p.cubicTo(5, 2.5, 4, 3.5, 4, 4.5);
        p.lineTo(4, 19.5);
        p.cubicTo(4, 20.5, 5, 21.5, 6, 21.5);
        p.lineTo(18, 21.5);
        p.cubicTo(19, 21.5, 20, 20.5, 20, 19.5);
        p.lineTo(20, 8.5);
        // Closing draws the slanted edge from (20, 8.5) back to (14, 2.5); the next three calls
        // add the folded corner inside it.
        p.closeSubpath();
        p.moveTo(14, 2.5);
        p.lineTo(14, 8.5);
        p.lineTo(20, 8.5);
        line(p, 8, 13, 16, 13);
        line(p, 8, 17, 14, 17);
    } else if (name == QLatin1String("calendar")) {
        roundRect(p, 3, 4.5, 18, 16.5, 2);
        line(p, 16, 2.5, 16, 6.5);
        line(p, 8, 2.5, 8, 6.5);
        line(p, 3, 10, 21, 10);
    } else if (name == QLatin1String("bell")) {
        p.moveTo(6, 8);
        p.cubicTo(6, 4.7, 8.7, 2.5, 12, 2.5);
        p.cubicTo(15.3, 2.5, 18, 4.7, 18, 8);
        p.cubicTo(18, 15, 21, 17, 21, 17);
        p.lineTo(3, 17);
        p.cubicTo(3, 17, 6, 15, 6, 8);
        p.moveTo(10.3, 21);
        p.cubicTo(11, 22, 13, 22, 13.7, 21);
    } else if (name == QLatin1String("bot")) {
        roundRect(p, 4, 8, 16, 12, 2);
        line(p, 12, 8, 12, 4);
        p.addEllipse(QPointF(12, 3.2), 0.9, 0.9);
        line(p, 2, 14, 4, 14);
        line(p, 20, 14, 22, 14);
        line(p, 9, 13, 9, 15);
        line(p, 15, 13, 15, 15);
    } else if (name == QLatin1String("search") || name == QLatin1String("scanSearch")) {
        p.addEllipse(QPointF(11, 11), 7, 7);
        // The handle stops at (16, 16) because the circle's edge on that diagonal is at about
        // 15.95.
        line(p, 21, 21, 16, 16);
    } else if (name == QLatin1String("users")) {
        p.addEllipse(QPointF(9, 7.5), 4, 4);
        p.moveTo(2.5, 21);
        p.lineTo(2.5, 19);
        p.cubicTo(2.5, 16.8, 4.3, 15, 6.5, 15);
        p.lineTo(11.5, 15);
        p.cubicTo(13.7, 15, 15.5, 16.8, 15.5, 19);
        p.lineTo(15.5, 21);
        p.moveTo(16, 3.6);
        p.cubicTo(19, 4.5, 19, 10.5, 16, 11.4);
        p.moveTo(21.5, 21);
        p.lineTo(21.5, 19);
        p.cubicTo(21.5, 17, 20, 15.4, 18.5, 15.1);
    } else if (name == QLatin1String("settings")) {
        p = gear();
    } else if (name == QLatin1String("sun")) {
        p.addEllipse(QPointF(12, 12), 4, 4);
        for (int i = 0; i < 8; ++i) {
            const qreal a = i * M_PI / 4;
            // Rays run from radius 7 to 9.5, clear of the disc of radius 4; for i = 0 that is (19,
            // 12) to (21.5, 12).
            line(p, 12 + 7 * std::cos(a), 12 + 7 * std::sin(a), 12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a));
        }
    } else if (name == QLatin1String("moon")) {
        p.moveTo(20.5, 13.5);
        p.cubicTo(19.5, 18, 15.5, 21, 11.5, 21);
        p.cubicTo(6.5, 21, 3, 17, 3, 12.2);
        p.cubicTo(3, 8, 6, 4.4, 10.3, 3.3);
        p.cubicTo(8, 7.5, 9.8, 12.5, 13.5, 14.3);
        p.cubicTo(15.8, 15.4, 18.5, 15.2, 20.5, 13.5);
    } else if (name == QLatin1String("close")) {
        line(p, 6, 6, 18, 18);
        line(p, 18, 6, 6, 18);
    } else if (name == QLatin1String("menu")) {
        line(p, 4, 6, 20, 6);
        line(p, 4, 12, 20, 12);
        line(p, 4, 18, 20, 18);
    } else if (name == QLatin1String("messageSquare")) {
        p.moveTo(21, 15);
        p.cubicTo(21, 16.1, 20.1, 17, 19, 17);
        p.lineTo(7, 17);
        p.lineTo(3, 21);
        p.lineTo(3, 5);
        p.cubicTo(3, 3.9, 3.9, 3, 5, 3);
        p.lineTo(19, 3);
        p.cubicTo(20.1, 3, 21, 3.9, 21, 5);
        p.closeSubpath();
    } else if (name == QLatin1String("squarePen")) {
        p.moveTo(12, 3.5);
        p.lineTo(5, 3.5);
        p.cubicTo(4, 3.5, 3, 4.5, 3, 5.5);
        p.lineTo(3, 19);
        p.cubicTo(3, 20, 4, 21, 5, 21);
        p.lineTo(18.5, 21);
        p.cubicTo(19.5, 21, 20.5, 20, 20.5, 19);
        p.lineTo(20.5, 12);
        // The frame above stays open at its top right corner, leaving room for the pen, which is a
        // closed subpath of its own.
        p.moveTo(18.4, 2.6);
        p.lineTo(21.4, 5.6);
        p.lineTo(12, 15);
        p.lineTo(8, 16);
        p.lineTo(9, 12);
        p.closeSubpath();
    } else if (name == QLatin1String("link")) {
        p.moveTo(10, 13);
        p.cubicTo(11.5, 15, 14.5, 15.2, 16.2, 13.5);
        p.lineTo(19.5, 10.2);
        p.cubicTo(21.3, 8.4, 21.3, 5.5, 19.5, 3.8);
        p.cubicTo(17.8, 2.1, 15, 2.1, 13.2, 3.8);
        p.lineTo(11.5, 5.5);
        // The second half of the link is the first turned by 180 degrees about (12, 12): (10, 13)
        // becomes (14, 11). Change both together.
        p.moveTo(14, 11);
        p.cubicTo(12.5, 9, 9.5, 8.8, 7.8, 10.5);
        p.lineTo(4.5, 13.8);
        p.cubicTo(2.7, 15.6, 2.7, 18.5, 4.5, 20.2);
        p.cubicTo(6.2, 21.9, 9, 21.9, 10.8, 20.2);
        p.lineTo(12.5, 18.5);
    } else if (name == QLatin1String("avatar")) {
        p.addEllipse(QPointF(12, 8), 4, 4);
        p.moveTo(4, 21);
        p.cubicTo(4, 16.5, 7.5, 14, 12, 14);
        p.cubicTo(16.5, 14, 20, 16.5, 20, 21);
    }
    // A name that matched no branch arrives here with an empty path, which paint() tests for.
    return p;
}

void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth)
{
    const QPainterPath path = outline(name);
    if (path.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Translating before scaling keeps the offset in the caller's units; the other way round, the
    // position would be scaled too.
    painter.translate(square.topLeft());
    // Only the width sets the scale, so in a rectangle that is not square the icon keeps its
    // proportions and sits at the top left.
    const qreal scale = square.width() / 24.0;
    painter.scale(scale, scale);
    // The painter's scale also enlarges the pen, so the width is divided by it first. For a 48
    // wide square and a stroke of 1.5, the scale is 2 and the pen 0.75, drawn as 1.5.
    QPen pen(color, strokeWidth / scale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // A brush left set by the caller would fill the shapes, open ones included.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

} // namespace ostrel::ShellIcons
