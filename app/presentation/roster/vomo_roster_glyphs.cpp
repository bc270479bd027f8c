/*
 * Draws the roster's line icons by name. A lookup turns the name into a path laid out in a 24 by
 * 24 box with y pointing down, and paint() scales that path into the caller's square and strokes
 * it in one colour. A name the lookup does not know gives an empty path, and that emptiness is the
 * signal to hand the whole request to the common glyph set. No state is kept between calls: the
 * path is rebuilt on each paint.
 */
#include "presentation/roster/vomo_roster_glyphs.h"

#include "presentation/widgets/vomo_glyphs.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace ostrel::VomoRosterGlyphs {

namespace {

// Compares the name with one literal after another and fills the path for the match. Coordinates
// are grid units, so stroke width and colour play no part here. A new icon needs a branch of its
// own, with points far enough inside 0 to 24 that half the stroke still fits.
QPainterPath outline(const QString &n)
{
    QPainterPath p;
    if (n == QLatin1String("pen")) {
        p.addRoundedRect(QRectF(4, 5, 13, 15), 2, 2);
        // moveTo starts a new subpath. Without it the next line would run on from the figure added
        // before, here from the rounded sheet to the pen.
        p.moveTo(11, 14);
        p.lineTo(20, 5);
        p.lineTo(22, 7);
        p.lineTo(13, 16);
        p.lineTo(10.5, 16.5);
        p.closeSubpath();
    } else if (n == QLatin1String("sun")) {
        p.addEllipse(QPointF(12, 12), 4, 4);
        // Eight rays 45 degrees apart, each from radius 7 to 9.5 around the centre, which leaves a
        // gap of 3 to the disc of radius 4. For i = 0 the ray runs from (19, 12) to (21.5, 12).
        for (int i = 0; i < 8; ++i) {
            const double a = i * M_PI / 4;
            p.moveTo(12 + 7 * std::cos(a), 12 + 7 * std::sin(a));
            p.lineTo(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a));
        }
    } else if (n == QLatin1String("moon")) {
        p.moveTo(19, 14.5);
        // arcTo counts degrees counter-clockwise from three o'clock and first draws a line from
        // the current point to the arc's start. This outer arc runs clockwise from -20 to -270,
        // ending at the top of its circle, (12, 4); the next one sweeps the other way to hollow
        // out the crescent.
        p.arcTo(QRectF(4, 4, 16, 16), -20, -250);
        p.arcTo(QRectF(9, 3, 12, 12), 200, 140);
    } else if (n == QLatin1String("sidepanel")) {
        p.addRoundedRect(QRectF(3, 5, 18, 14), 2.5, 2.5);
        p.moveTo(9, 5);
        p.lineTo(9, 19);
    } else if (n == QLatin1String("envelope")) {
        p.addRoundedRect(QRectF(3, 6, 18, 13), 2, 2);
        p.moveTo(3.5, 7);
        p.lineTo(12, 13.5);
        p.lineTo(20.5, 7);
    } else if (n == QLatin1String("page")) {
        p.addRoundedRect(QRectF(5, 3, 14, 18), 2, 2);
        for (int y : {8, 12, 16}) {
            p.moveTo(8.5, y);
            p.lineTo(15.5, y);
        }
    } else if (n == QLatin1String("calendar")) {
        p.addRoundedRect(QRectF(3.5, 5, 17, 15), 2, 2);
        p.moveTo(3.5, 10);
        p.lineTo(20.5, 10);
        p.moveTo(8, 3);
        p.lineTo(8, 7);
        p.moveTo(16, 3);
        p.lineTo(16, 7);
    } else if (n == QLatin1String("bell")) {
        p.moveTo(6, 17);
        p.lineTo(6, 11);
        p.cubicTo(6, 7, 8.5, 4.5, 12, 4.5);
        p.cubicTo(15.5, 4.5, 18, 7, 18, 11);
        p.lineTo(18, 17);
        p.lineTo(20, 18);
        p.lineTo(4, 18);
        p.closeSubpath();
        p.moveTo(10, 20.5);
        p.lineTo(14, 20.5);
    } else if (n == QLatin1String("robot")) {
        p.addRoundedRect(QRectF(5, 8, 14, 11), 3, 3);
        p.addEllipse(QPointF(9.5, 13), 1, 1);
        p.addEllipse(QPointF(14.5, 13), 1, 1);
        p.moveTo(12, 8);
        p.lineTo(12, 4.5);
        // The ball spans y 3 to 4.6, so it overlaps the end of the antenna at 4.5 and the two
        // strokes join.
        p.addEllipse(QPointF(12, 3.8), 0.8, 0.8);
    } else if (n == QLatin1String("person-plus")) {
        p.addEllipse(QPointF(10, 8), 3.5, 3.5);
        p.moveTo(3.5, 20);
        p.cubicTo(3.5, 15, 16.5, 15, 16.5, 20);
        p.moveTo(19, 8);
        p.lineTo(19, 14);
        p.moveTo(16, 11);
        p.lineTo(22, 11);
    } else if (n == QLatin1String("phone")) {
        p.moveTo(6, 3.5);
        p.lineTo(9.5, 3.5);
        p.lineTo(11, 8);
        p.lineTo(8.5, 9.5);
        p.cubicTo(9.5, 12, 12, 14.5, 14.5, 15.5);
        p.lineTo(16, 13);
        p.lineTo(20.5, 14.5);
        p.lineTo(20.5, 18);
        p.cubicTo(20.5, 19.5, 19.5, 20.5, 18, 20.5);
        p.cubicTo(10.5, 20, 4, 13.5, 3.5, 6);
        p.cubicTo(3.5, 4.5, 4.5, 3.5, 6, 3.5);
    } else if (n == QLatin1String("shield-check")) {
        p.moveTo(12, 3);
        p.lineTo(19.5, 6);
        p.lineTo(19.5, 11.5);
        p.cubicTo(19.5, 16, 16.5, 19.5, 12, 21);
        p.cubicTo(7.5, 19.5, 4.5, 16, 4.5, 11.5);
        p.lineTo(4.5, 6);
        p.closeSubpath();
        p.moveTo(8.5, 12);
        p.lineTo(11, 14.5);
        p.lineTo(15.5, 9.5);
    } else if (n == QLatin1String("bin")) {
        p.moveTo(4, 6.5);
        p.lineTo(20, 6.5);
        p.moveTo(9, 6.5);
        p.lineTo(9, 4);
        p.lineTo(15, 4);
        p.lineTo(15, 6.5);
        p.moveTo(6, 6.5);
        p.lineTo(7, 20);
        p.lineTo(17, 20);
        p.lineTo(18, 6.5);
        p.moveTo(10, 10);
        p.lineTo(10, 16.5);
        p.moveTo(14, 10);
        p.lineTo(14, 16.5);
    } else if (n == QLatin1String("circle")) {
        p.addEllipse(QPointF(12, 12), 7, 7);
    } else if (n == QLatin1String("bookmark")) {
        p.moveTo(7, 4);
        p.lineTo(17, 4);
        p.lineTo(17, 20);
        p.lineTo(12, 16);
        p.lineTo(7, 20);
        p.closeSubpath();
    } else if (n == QLatin1String("person")) {
        p.addEllipse(QPointF(12, 8), 3.8, 3.8);
        p.moveTo(4.5, 20.5);
        // The shoulders are one curve whose control points lie above its ends: its highest point
        // is 0.25 * 20.5 + 0.75 * 14.5 = 16, clear of the head, which ends at 11.8.
        p.cubicTo(4.5, 14.5, 19.5, 14.5, 19.5, 20.5);
    } else if (n == QLatin1String("speech")) {
        p.moveTo(7, 5);
        p.lineTo(17, 5);
        p.cubicTo(19, 5, 20.5, 6.5, 20.5, 8.5);
        p.lineTo(20.5, 13.5);
        p.cubicTo(20.5, 15.5, 19, 17, 17, 17);
        p.lineTo(11, 17);
        p.lineTo(6.5, 20.5);
        p.lineTo(6.5, 17);
        p.cubicTo(4.8, 16.8, 3.5, 15.4, 3.5, 13.5);
        p.lineTo(3.5, 8.5);
        p.cubicTo(3.5, 6.5, 5, 5, 7, 5);
        p.closeSubpath();
    } else if (n == QLatin1String("reply")) {
        p.moveTo(9.5, 6);
        p.lineTo(4, 11.5);
        p.lineTo(9.5, 17);
        p.moveTo(4, 11.5);
        p.lineTo(14, 11.5);
        p.cubicTo(17.5, 11.5, 20, 14, 20, 17.5);
        p.lineTo(20, 19);
    } else if (n == QLatin1String("hash")) {
        p.moveTo(10, 4);
        p.lineTo(8, 20);
        p.moveTo(16, 4);
        p.lineTo(14, 20);
        p.moveTo(4.5, 9);
        p.lineTo(19.5, 9);
        p.moveTo(4.5, 15);
        p.lineTo(19.5, 15);
    }
    // Still empty when no branch matched.
    return p;
}

} // namespace

// Expects a square target: the scale comes from the width alone, so a taller rectangle would leave
// the icon at its top.
void paint(QPainter &p, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth)
{
    const QPainterPath path = outline(name);
    if (path.isEmpty()) {
        VomoGlyphs::paint(p, name, square, color, strokeWidth);
        return;
    }
    // The caller goes on using its painter, so the transform, pen, brush and hint set below are
    // undone by restore().
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(square.topLeft());
    const qreal s = square.width() / 24.0;
    p.scale(s, s);
    // The pen is scaled along with the path, so its width is divided by the scale first. For an 18
    // px icon s is 0.75: 1.75 / 0.75 = 2.33 units, drawn as 1.75 px again.
    p.setPen(QPen(color, strokeWidth / s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A brush left over from the caller, such as a button's hover fill, would otherwise flood the
    // closed shapes.
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.restore();
}

} // namespace ostrel::VomoRosterGlyphs
