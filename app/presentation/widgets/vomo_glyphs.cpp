/*
 * Builds icon outlines from hard-coded coordinates and strokes them at a requested size. outline()
 * builds each path on first use and keeps it in a cache shared by has() and paint(). An unknown
 * name yields an empty path, which has() reports as false and paint() skips.
 */
#include "presentation/widgets/vomo_glyphs.h"

#include <QHash>
#include <QPainter>

namespace ostrel::VomoGlyphs {

namespace {

QPainterPath build(const QString &name)
{
    QPainterPath p;
    if (name == QLatin1String("play")) {
        p.moveTo(7, 4.5);
        p.lineTo(19, 12);
        p.lineTo(7, 19.5);
        p.closeSubpath();
    } else if (name == QLatin1String("pause")) {
        p.addRoundedRect(QRectF(6.5, 5, 3.5, 14), 1, 1);
        p.addRoundedRect(QRectF(14, 5, 3.5, 14), 1, 1);
    } else if (name == QLatin1String("send")) {
        // A paper plane pointing up and right, with its fold line.
        p.moveTo(21.5, 2.5);
        p.lineTo(14.5, 21.5);
        p.lineTo(10.8, 13.2);
        p.lineTo(2.5, 9.5);
        p.closeSubpath();
        p.moveTo(21.5, 2.5);
        p.lineTo(10.8, 13.2);
    } else if (name == QLatin1String("check")) {
        p.moveTo(4.5, 12.5);
        p.lineTo(9.5, 17.5);
        p.lineTo(19.5, 6.5);
    } else if (name == QLatin1String("search")) {
        // At 45 degrees the circle's edge lies at about 10.5 + 4.6 = 15.1, so the handle starting
        // at 15.2 meets it.
        p.addEllipse(QPointF(10.5, 10.5), 6.5, 6.5);
        p.moveTo(15.2, 15.2);
        p.lineTo(20.5, 20.5);
    } else if (name == QLatin1String("close")) {
        p.moveTo(6, 6);
        p.lineTo(18, 18);
        p.moveTo(18, 6);
        p.lineTo(6, 18);
    } else if (name == QLatin1String("plus")) {
        p.moveTo(12, 5);
        p.lineTo(12, 19);
        p.moveTo(5, 12);
        p.lineTo(19, 12);
    } else if (name == QLatin1String("mic")) {
        p.addRoundedRect(QRectF(9, 2.5, 6, 12), 3, 3);
        p.moveTo(5.5, 11);
        // The curve dips to y = 17, three quarters of the way from 11 to its control points at 19;
        // the stem starts just below, at 17.5.
        p.cubicTo(5.5, 19, 18.5, 19, 18.5, 11);
        p.moveTo(12, 17.5);
        p.lineTo(12, 21.5);
    }
    return p;
}

} // namespace

QPainterPath outline(const QString &name)
{
    static QHash<QString, QPainterPath> cache;
    auto it = cache.constFind(name);
    // Unknown names are cached too, as empty paths.
    if (it == cache.constEnd())
        it = cache.insert(name, build(name));
    return *it;
}

bool has(const QString &name) { return !outline(name).isEmpty(); }

void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth)
{
    const QPainterPath path = outline(name);
    if (path.isEmpty() || square.isEmpty())
        return;
    // Only the width sets the scale, so the rect has to be square for the glyph to fill it.
    const qreal scale = square.width() / 24.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.topLeft());
    painter.scale(scale, scale);
    // The painter's scale also widens the pen, so the width is divided by it first: in a 48 px
    // square the scale is 2, and a 1.5 px stroke becomes 0.75 units, drawn as 1.5 px.
    QPen pen(color, strokeWidth / scale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

} // namespace ostrel::VomoGlyphs
