/*
 * Turns icon names into vector paths on a grid of 24 by 24 units and strokes them at whatever size
 * the caller needs. A settings tab is first mapped to a name, the name is then looked up in a
 * chain of comparisons that builds the path afresh on each call, and painting scales that path
 * into the given square. No state is kept between calls. An unknown name gives an empty path, and
 * painting it leaves the painter untouched.
 */
#include "presentation/settings/settings_glyphs.h"

#include <QPainter>

#include <cmath>

namespace ostrel::SettingsGlyphs {

namespace {

// Begins a new subpath, so the segment is not joined to whatever was drawn before it.
void line(QPainterPath &p, qreal x1, qreal y1, qreal x2, qreal y2)
{
    p.moveTo(x1, y1);
    p.lineTo(x2, y2);
}

void circle(QPainterPath &p, qreal cx, qreal cy, qreal r)
{
    p.addEllipse(QPointF(cx, cy), r, r);
}

// Each tooth takes four points, two on the outer radius and two on the inner one. With 8 teeth
// there are 32 points 11.25 degrees apart: 0 and 11.25 lie outside, 22.5 and 33.75 inside, and the
// next tooth starts at 45. teeth must be at least 1, since the ring is closed with its first
// point.
QPainterPath cog(qreal outer, qreal inner, int teeth, qreal hole)
{
    QPainterPath p;
    circle(p, 12, 12, hole);
    QPolygonF ring;
    for (int i = 0; i < teeth * 4; ++i) {
        const qreal a = (i / qreal(teeth * 4)) * 2 * M_PI;
        const qreal r = (i % 4 == 0 || i % 4 == 1) ? outer : inner;
        ring << QPointF(12 + r * std::cos(a), 12 + r * std::sin(a));
    }
    // addPolygon does not close the shape by itself, so the first point is repeated to draw the
    // last edge.
    ring << ring.first();
    p.addPolygon(ring);
    return p;
}

} // namespace

// The names returned must match those outline compares against; a misspelt one would compile and
// simply draw nothing. The switch has no default, which lets the compiler warn when a new tab is
// left out.
QString forTab(VomoSettingsTab tab)
{
    switch (tab) {
    case VomoSettingsTab::general: return QStringLiteral("wrench");
    case VomoSettingsTab::appearance: return QStringLiteral("palette");
    case VomoSettingsTab::notifications: return QStringLiteral("bell");
    case VomoSettingsTab::messages: return QStringLiteral("picture");
    case VomoSettingsTab::privacy: return QStringLiteral("eyeOff");
    case VomoSettingsTab::calls: return QStringLiteral("phone");
    case VomoSettingsTab::encryption: return QStringLiteral("shieldCheck");
    case VomoSettingsTab::history: return QStringLiteral("history");
    case VomoSettingsTab::connection: return QStringLiteral("plug");
    case VomoSettingsTab::updates: return QStringLiteral("download");
    case VomoSettingsTab::advanced: return QStringLiteral("cog");
    case VomoSettingsTab::account: return QStringLiteral("personCircle");
    case VomoSettingsTab::adminUsers: return QStringLiteral("users");
    case VomoSettingsTab::adminRequests: return QStringLiteral("envelope");
    case VomoSettingsTab::adminOnline: return QStringLiteral("waves");
    case VomoSettingsTab::adminServer: return QStringLiteral("server");
    case VomoSettingsTab::adminHost: return QStringLiteral("drive");
    }
    return {};
}

QPainterPath outline(const QString &name)
{
    QPainterPath p;
    if (name == QLatin1String("wrench")) {
        p.moveTo(14.7, 6.3);
        // arcTo first draws a straight line to the start of the arc. Angles grow counter-clockwise
        // from three o'clock, so 200 with a sweep of -290 runs clockwise to -90, the bottom of the
        // circle at (17.5, 11).
        p.arcTo(13, 2, 9, 9, 200, -290);
        p.lineTo(17.7, 9.3);
        p.lineTo(6, 21);
        p.cubicTo(5, 22, 3, 20, 3, 19.5);
        p.lineTo(14.7, 6.3);
    } else if (name == QLatin1String("palette")) {
        p.moveTo(12, 3);
        p.cubicTo(7, 3, 3, 7, 3, 12);
        p.cubicTo(3, 17, 7, 21, 12, 21);
        p.cubicTo(13.5, 21, 13.8, 19.5, 13, 18.5);
        p.cubicTo(12, 17, 13, 15.5, 14.5, 15.5);
        p.lineTo(17, 15.5);
        p.cubicTo(19.5, 15.5, 21, 14, 21, 11.5);
        p.cubicTo(21, 7, 17, 3, 12, 3);
        circle(p, 7.5, 11, 1);
        circle(p, 10.5, 7, 1);
        circle(p, 15, 7.5, 1);
    } else if (name == QLatin1String("bell")) {
        p.moveTo(6, 16);
        p.lineTo(6, 10);
        p.cubicTo(6, 6.5, 8.5, 4, 12, 4);
        p.cubicTo(15.5, 4, 18, 6.5, 18, 10);
        p.lineTo(18, 16);
        p.lineTo(20, 18);
        p.lineTo(4, 18);
        p.lineTo(6, 16);
        p.moveTo(10, 21);
        p.lineTo(14, 21);
    } else if (name == QLatin1String("picture")) {
        p.addRoundedRect(3, 4, 18, 16, 2, 2);
        circle(p, 8.5, 9.5, 1.5);
        p.moveTo(21, 15);
        p.lineTo(16, 10);
        p.lineTo(5, 20);
    } else if (name == QLatin1String("eyeOff")) {
        p.moveTo(2, 12);
        p.cubicTo(5, 6, 9, 5, 12, 5);
        p.cubicTo(15, 5, 19, 6, 22, 12);
        p.cubicTo(19, 18, 15, 19, 12, 19);
        p.cubicTo(9, 19, 5, 18, 2, 12);
        circle(p, 12, 12, 3);
        line(p, 3, 3, 21, 21);
    } else if (name == QLatin1String("phone")) {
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
    } else if (name == QLatin1String("shieldCheck")) {
        p.moveTo(12, 2.5);
        p.lineTo(20, 5.5);
        p.lineTo(20, 11);
        p.cubicTo(20, 16, 16.5, 19.5, 12, 21.5);
        p.cubicTo(7.5, 19.5, 4, 16, 4, 11);
        p.lineTo(4, 5.5);
        p.lineTo(12, 2.5);
        p.moveTo(8.5, 12);
        p.lineTo(11, 14.5);
        p.lineTo(15.5, 9.5);
    } else if (name == QLatin1String("history")) {
        p.moveTo(3.5, 12);
        // Both arcs start at 180 degrees, the point (3.5, 12) just moved to. One runs 300 degrees
        // clockwise, the other 40 counter-clockwise, which leaves a gap of 20 degrees at the lower
        // left.
        p.arcTo(3.5, 3.5, 17, 17, 180, -300);
        p.moveTo(3.5, 12);
        p.arcTo(3.5, 3.5, 17, 17, 180, 40);
        p.moveTo(3, 4);
        p.lineTo(3, 9);
        p.lineTo(8, 9);
        p.moveTo(12, 7.5);
        p.lineTo(12, 12);
        p.lineTo(15, 14);
    } else if (name == QLatin1String("plug")) {
        line(p, 9, 2.5, 9, 7);
        line(p, 15, 2.5, 15, 7);
        p.moveTo(6, 7);
        p.lineTo(18, 7);
        p.lineTo(18, 11);
        p.cubicTo(18, 14.5, 15.5, 16.5, 12, 16.5);
        p.cubicTo(8.5, 16.5, 6, 14.5, 6, 11);
        p.lineTo(6, 7);
        line(p, 12, 16.5, 12, 21.5);
    } else if (name == QLatin1String("download")) {
        line(p, 12, 3, 12, 15);
        p.moveTo(7, 10);
        p.lineTo(12, 15);
        p.lineTo(17, 10);
        p.moveTo(4, 16);
        p.lineTo(4, 20);
        p.lineTo(20, 20);
        p.lineTo(20, 16);
    } else if (name == QLatin1String("cog") || name == QLatin1String("gear")) {
        p = cog(9.5, 7.2, 8, 3);
    } else if (name == QLatin1String("personCircle")) {
        circle(p, 12, 12, 9.5);
        circle(p, 12, 10, 3.2);
        p.moveTo(6.2, 18.8);
        p.cubicTo(7.5, 16.2, 9.5, 15, 12, 15);
        p.cubicTo(14.5, 15, 16.5, 16.2, 17.8, 18.8);
    } else if (name == QLatin1String("users")) {
        circle(p, 9, 8, 3.5);
        p.moveTo(2.5, 20);
        p.cubicTo(2.5, 16, 5.5, 14, 9, 14);
        p.cubicTo(12.5, 14, 15.5, 16, 15.5, 20);
        p.moveTo(15.5, 4.7);
        p.cubicTo(18, 5.5, 18.5, 9.5, 15.8, 11.2);
        p.moveTo(18, 14.3);
        p.cubicTo(20.3, 15, 21.5, 17, 21.5, 20);
    } else if (name == QLatin1String("envelope")) {
        p.addRoundedRect(3, 5, 18, 14, 2, 2);
        p.moveTo(3.5, 6.5);
        p.lineTo(12, 13);
        p.lineTo(20.5, 6.5);
    } else if (name == QLatin1String("waves")) {
        circle(p, 12, 12, 1.6);
        p.moveTo(8.5, 8.5);
        p.cubicTo(6.6, 10.4, 6.6, 13.6, 8.5, 15.5);
        p.moveTo(15.5, 8.5);
        p.cubicTo(17.4, 10.4, 17.4, 13.6, 15.5, 15.5);
        p.moveTo(5.5, 5.5);
        p.cubicTo(2, 9, 2, 15, 5.5, 18.5);
        p.moveTo(18.5, 5.5);
        p.cubicTo(22, 9, 22, 15, 18.5, 18.5);
    } else if (name == QLatin1String("server")) {
        p.addRoundedRect(3, 3.5, 18, 7, 1.5, 1.5);
        p.addRoundedRect(3, 13.5, 18, 7, 1.5, 1.5);
        // A segment of 0.01 units is almost a point; the round caps set in paint turn it into a
        // dot as wide as the stroke.
        line(p, 7, 7, 7.01, 7);
        line(p, 7, 17, 7.01, 17);
    } else if (name == QLatin1String("drive")) {
        p.moveTo(2.5, 13);
        p.lineTo(5.5, 5);
        p.lineTo(18.5, 5);
        p.lineTo(21.5, 13);
        // Its top edge at y = 13 closes the open trapezium drawn above it.
        p.addRoundedRect(2.5, 13, 19, 6.5, 1.5, 1.5);
        line(p, 6.5, 16.25, 6.51, 16.25);
        line(p, 10, 16.25, 10.01, 16.25);
    } else if (name == QLatin1String("chevronLeft")) {
        p.moveTo(15, 5);
        p.lineTo(8, 12);
        p.lineTo(15, 19);
    } else if (name == QLatin1String("qr")) {
        p.addRect(3, 3, 7, 7);
        p.addRect(14, 3, 7, 7);
        p.addRect(3, 14, 7, 7);
        // Each 2-unit square sits in the middle of a 7-unit one: 3 + 2.5 = 5.5.
        p.addRect(5.5, 5.5, 2, 2);
        p.addRect(16.5, 5.5, 2, 2);
        p.addRect(5.5, 16.5, 2, 2);
        line(p, 14, 14, 14, 17);
        line(p, 17, 14, 21, 14);
        line(p, 17, 17.5, 17, 21);
        line(p, 20.5, 17.5, 20.5, 21);
    } else if (name == QLatin1String("scan")) {
        p.moveTo(3, 8);
        p.lineTo(3, 3);
        p.lineTo(8, 3);
        p.moveTo(16, 3);
        p.lineTo(21, 3);
        p.lineTo(21, 8);
        p.moveTo(21, 16);
        p.lineTo(21, 21);
        p.lineTo(16, 21);
        p.moveTo(8, 21);
        p.lineTo(3, 21);
        p.lineTo(3, 16);
        line(p, 6.5, 12, 17.5, 12);
    }
    return p;
}

// Scale comes from the width alone, so a rect that is not square gets an icon anchored at its top
// left corner. The width must be above zero, because the stroke is divided by the scale.
void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth)
{
    const QPainterPath path = outline(name);
    if (path.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal scale = square.width() / 24.0;
    painter.translate(square.topLeft());
    painter.scale(scale, scale);
    // The painter's scale also multiplies the pen, so the width is divided by it first. In a
    // 48-pixel square the scale is 2, a stroke of 1.5 becomes 0.75 units and is drawn 1.5 pixels
    // wide again.
    painter.setPen(QPen(color, strokeWidth / scale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Paths are stroked only; a brush left over from the caller would fill the closed shapes and
    // hide their inner lines.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

} // namespace ostrel::SettingsGlyphs
