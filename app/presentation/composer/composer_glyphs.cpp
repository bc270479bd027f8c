/*
 * Turns a glyph name into strokes and draws them in one colour inside a given square. The name is
 * first looked up in a table of hand-written paths on a 24 by 24 unit grid. If that gives a path,
 * the painter is moved and scaled so that the grid covers the square, and the path is stroked
 * without fill. If it gives none, the call is handed to VomoGlyphs with the same square and
 * colour. Nothing is cached, so the path is built anew for each paint.
 */
#include "presentation/composer/composer_glyphs.h"

#include "presentation/widgets/vomo_glyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace ostrel::ComposerGlyphs {

namespace {

// An unknown name leaves the path empty, and paint takes that emptiness as the sign to fall back.
// A new branch must therefore add at least one element.
QPainterPath outline(const QString &name)
{
    QPainterPath p;
    if (name == QLatin1String("paperclip")) {
        // A clip bent back on itself, open at the lower left.
        p.moveTo(21.4, 11.1);
        p.lineTo(12.2, 20.3);
        p.cubicTo(9.9, 22.6, 6.1, 22.6, 3.8, 20.3);
        p.cubicTo(1.5, 18.0, 1.5, 14.2, 3.8, 11.9);
        p.lineTo(13.0, 2.7);
        p.cubicTo(14.6, 1.1, 17.1, 1.1, 18.6, 2.7);
        p.cubicTo(20.2, 4.3, 20.2, 6.8, 18.6, 8.3);
        p.lineTo(9.4, 17.5);
        p.cubicTo(8.6, 18.3, 7.4, 18.3, 6.6, 17.5);
        p.cubicTo(5.8, 16.7, 5.8, 15.5, 6.6, 14.7);
        p.lineTo(15.1, 6.2);
    } else if (name == QLatin1String("smile")) {
        p.addEllipse(QPointF(12, 12), 10, 10);
        p.moveTo(8, 14);
        p.quadTo(12, 18, 16, 14);
        p.moveTo(9, 9);
        p.lineTo(9.01, 9);
        p.moveTo(15, 9);
        p.lineTo(15.01, 9);
    } else if (name == QLatin1String("lock")) {
        p.addRoundedRect(QRectF(3, 11, 18, 11), 2, 2);
        p.moveTo(7, 11);
        p.lineTo(7, 7);
        // With both control points at y 1.7 the curve peaks at 0.25 * 7 + 0.75 * 1.7, about y 3.
        p.cubicTo(7, 1.7, 17, 1.7, 17, 7);
        p.lineTo(17, 11);
    } else if (name == QLatin1String("at-sign")) {
        p.addEllipse(QPointF(12, 12), 4, 4);
        p.moveTo(16, 8);
        p.lineTo(16, 13);
        p.cubicTo(16, 16, 22, 16, 22, 12);
        p.cubicTo(22, 6.5, 17.5, 2, 12, 2);
        p.cubicTo(6.5, 2, 2, 6.5, 2, 12);
        p.cubicTo(2, 17.5, 6.5, 22, 12, 22);
        p.cubicTo(14.2, 22, 16.1, 21.3, 17.7, 20.1);
    } else if (name == QLatin1String("image")) {
        p.addRoundedRect(QRectF(3, 3, 18, 18), 2, 2);
        p.addEllipse(QPointF(8.5, 8.5), 1.5, 1.5);
        p.moveTo(21, 15);
        p.lineTo(16, 10);
        p.lineTo(5, 21);
    } else if (name == QLatin1String("file")) {
        p.moveTo(14, 2);
        p.lineTo(6, 2);
        p.cubicTo(4.9, 2, 4, 2.9, 4, 4);
        p.lineTo(4, 20);
        p.cubicTo(4, 21.1, 4.9, 22, 6, 22);
        p.lineTo(18, 22);
        p.cubicTo(19.1, 22, 20, 21.1, 20, 20);
        p.lineTo(20, 8);
        // Closing draws the slanted edge from (20, 8) back to (14, 2); the lines after it add the
        // fold inside that corner.
        p.closeSubpath();
        p.moveTo(14, 2);
        p.lineTo(14, 8);
        p.lineTo(20, 8);
    } else if (name == QLatin1String("film")) {
        p.addRoundedRect(QRectF(2, 2, 20, 20), 2.2, 2.2);
        for (const qreal x : {7.0, 17.0}) {
            p.moveTo(x, 2);
            p.lineTo(x, 22);
        }
        p.moveTo(2, 12);
        p.lineTo(22, 12);
        for (const qreal y : {7.0, 17.0}) {
            p.moveTo(2, y);
            p.lineTo(7, y);
            p.moveTo(17, y);
            p.lineTo(22, y);
        }
    } else if (name == QLatin1String("x")) {
        p.moveTo(18, 6);
        p.lineTo(6, 18);
        p.moveTo(6, 6);
        p.lineTo(18, 18);
    }
    return p;
}

} // namespace

void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color)
{
    const QPainterPath path = outline(name);
    if (path.isEmpty()) {
        // A twelfth of the width matches the 2 of 24 units used below, so both sets look equally
        // heavy.
        VomoGlyphs::paint(painter, name, square, color, square.width() / 12);
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.topLeft());
    // The scale follows the width alone, and the pen scales with it: a square 36 wide gives 1.5
    // and a stroke 3 wide.
    const qreal s = square.width() / 24.0;
    painter.scale(s, s);
    QPen pen(color, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

} // namespace ostrel::ComposerGlyphs
