/*
 * Draws the call icons and the smiley faces as vector shapes. Both painters save the QPainter, map
 * the target square onto a 24 by 24 grid, draw in grid units and restore, so the caller's painter
 * state is untouched. Icons are chosen by name through a chain of branches behind a list of known
 * names, and the receiver variants share one handset path that is turned, scaled and shifted.
 * Smileys take their colour, eyes and mouth from a hash of the name.
 */
#include "presentation/calls/call_glyphs.h"

#include "domain/text_hash.h"
#include "presentation/widgets/vomo_glyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace ostrel::CallGlyphs {

namespace {

// paint() checks this list first, so a new icon needs an entry here as well as a branch there. The
// list also keeps names exact, since paint() matches the speaker and microphone icons by prefix.
const QStringList kNames = {"receiver", "call-end",  "call-out", "call-in", "call-missed", "speaker-on", "speaker-off",
                            "mic",      "mic-off",   "video",    "bubble",  "close",       "minimize",   "expand"};

// A handset lying flat, ear and mouth pieces down, on the 24 grid.
QPainterPath handset()
{
    QPainterPath p;
    p.moveTo(2, 14.5);
    p.cubicTo(2, 7.5, 22, 7.5, 22, 14.5);
    p.lineTo(22, 16);
    p.quadTo(22, 17.5, 20.5, 17.5);
    p.lineTo(17.8, 17.5);
    p.quadTo(16.6, 17.5, 16.5, 16.3);
    p.lineTo(16.3, 14.2);
    p.cubicTo(13.6, 13.1, 10.4, 13.1, 7.7, 14.2);
    p.lineTo(7.5, 16.3);
    p.quadTo(7.4, 17.5, 6.2, 17.5);
    p.lineTo(3.5, 17.5);
    p.quadTo(2, 17.5, 2, 16);
    p.closeSubpath();
    return p;
}

// QTransform applies the last call first: a point is moved so that the grid centre is the origin,
// scaled, rotated, then moved back with the shift. For the missed call (0 degrees, 0.85, shift 0,
// 5) the handset's start (2, 14.5) becomes (-10, 2.5), then (-8.5, 2.125), then (3.5, 19.125).
QPainterPath rotated(const QPainterPath &path, qreal degrees, qreal scale = 1.0, QPointF shift = {})
{
    QTransform t;
    t.translate(12 + shift.x(), 12 + shift.y());
    t.rotate(degrees);
    t.scale(scale, scale);
    t.translate(-12, -12);
    return t.map(path);
}

// The shaft is measured from the tip back to the start, so both head strokes begin at `to` and
// lean 40 degrees to either side of the shaft, 5.5 units long.
void arrow(QPainter &p, QPointF from, QPointF to)
{
    p.drawLine(from, to);
    const QLineF shaft(to, from);
    for (const qreal turn : {-40.0, 40.0}) {
        QLineF head = shaft;
        head.setLength(5.5);
        head.setAngle(shaft.angle() + turn);
        p.drawLine(head);
    }
}

} // namespace

bool has(const QString &name)
{
    return kNames.contains(name);
}

void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color)
{
    if (!has(name))
        return;
    if (name == QLatin1String("close")) {
        // The last argument is what two grid units measure in the square, the same as the pen
        // below: 2 for a square 24 wide.
        VomoGlyphs::paint(painter, QStringLiteral("close"), square, color, square.width() / 12.0);
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.topLeft());
    // The pen is scaled with the grid: in a 48 by 48 square the factor is 2 and the 2-unit pen
    // draws 4 wide.
    painter.scale(square.width() / 24.0, square.height() / 24.0);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    // Fills without an outline, then puts the pen and the empty brush back, so that branches can
    // go on with strokes after a filled part.
    auto fill = [&](const QPainterPath &path) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(path);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
    };

    if (name == QLatin1String("receiver")) {
        fill(rotated(handset(), -135, 1.0, {0, 0.5}));
    } else if (name == QLatin1String("call-end")) {
        fill(rotated(handset(), 0, 1.0, {0, 1}));
    } else if (name == QLatin1String("call-out") || name == QLatin1String("call-in")) {
        fill(rotated(handset(), -135, 0.78, {-2.5, 2.5}));
        // The two icons share the same shaft and differ in the end that carries the head: (21, 3)
        // points away, (14, 10) points at the handset.
        if (name == QLatin1String("call-out"))
            arrow(painter, {14, 10}, {21, 3});
        else
            arrow(painter, {21, 3}, {14, 10});
    } else if (name == QLatin1String("call-missed")) {
        fill(rotated(handset(), 0, 0.85, {0, 5}));
        QPainterPath zig;
        zig.moveTo(4, 4);
        zig.lineTo(11, 11);
        zig.lineTo(19, 3);
        painter.drawPath(zig);
        painter.drawLine(QPointF(19, 3), QPointF(14.5, 3));
        painter.drawLine(QPointF(19, 3), QPointF(19, 7.5));
    } else if (name.startsWith(QLatin1String("speaker"))) {
        QPainterPath cone;
        cone.moveTo(3, 9);
        cone.lineTo(7, 9);
        cone.lineTo(12, 4.5);
        cone.lineTo(12, 19.5);
        cone.lineTo(7, 15);
        cone.lineTo(3, 15);
        cone.closeSubpath();
        fill(cone);
        // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock, so this
        // runs from -60 to +60 degrees: a wave on the right of the cone. "speaker-on" adds a
        // second, larger one.
        painter.drawArc(QRectF(10, 8, 6, 8), -60 * 16, 120 * 16);
        if (name == QLatin1String("speaker-on"))
            painter.drawArc(QRectF(9, 4.5, 11, 15), -60 * 16, 120 * 16);
    } else if (name.startsWith(QLatin1String("mic"))) {
        painter.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        // From 180 degrees over another 180 is the lower half of the ellipse. Its lowest point is
        // 6.5 + 11 = 17.5, where the stem starts.
        painter.drawArc(QRectF(5.5, 6.5, 13, 11), 180 * 16, 180 * 16);
        painter.drawLine(QPointF(12, 17.5), QPointF(12, 21));
        painter.drawLine(QPointF(8.5, 21), QPointF(15.5, 21));
        if (name == QLatin1String("mic-off"))
            painter.drawLine(QPointF(4, 3.5), QPointF(20, 20.5));
    } else if (name == QLatin1String("video")) {
        painter.drawRoundedRect(QRectF(2.5, 6.5, 13, 11), 2.5, 2.5);
        QPainterPath lens;
        lens.moveTo(15.5, 10.5);
        lens.lineTo(21.5, 7);
        lens.lineTo(21.5, 17);
        lens.lineTo(15.5, 13.5);
        // The lens stays open on the left, where the edge of the camera body already closes it.
        painter.drawPath(lens);
    } else if (name == QLatin1String("bubble")) {
        QPainterPath b;
        b.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
        QPainterPath tail;
        tail.moveTo(7, 16);
        tail.lineTo(6, 21);
        tail.lineTo(12, 16.5);
        // Uniting the shapes leaves one outline, without strokes crossing where the tail meets the
        // bubble.
        painter.drawPath(b.united(tail));
    } else if (name == QLatin1String("minimize")) {
        painter.drawLine(QPointF(6, 15), QPointF(18, 15));
    } else if (name == QLatin1String("expand")) {
        painter.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
    }
    painter.restore();
}

void paintSmiley(QPainter &painter, const QString &name, const QRectF &square)
{
    // Different bits of the hash pick the features, giving 6 * 3 * 4 = 72 looks. A hash of 1000
    // gives colour 1000 % 6 = 4, eyes 125 % 3 = 2 (winking) and mouth 7 % 4 = 3 (grin). Changing a
    // shift or a divisor changes the faces of existing names.
    const quint32 h = fnv1a32Utf16(name);
    static const QColor faces[] = {QColor(0xf5, 0xc5, 0x18), QColor(0x8b, 0xd3, 0x5a), QColor(0x5a, 0xb4, 0xe8),
                                   QColor(0xf0, 0x8a, 0x5d), QColor(0xc3, 0x8b, 0xe8), QColor(0xf2, 0x6d, 0x8f)};
    const QColor face = faces[h % 6];
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.topLeft());
    painter.scale(square.width() / 24.0, square.height() / 24.0);
    painter.setPen(QPen(QColor(0x2b, 0x2b, 0x2b), 1.2));
    painter.setBrush(face);
    painter.drawEllipse(QRectF(2, 2, 20, 20));
    painter.setBrush(QColor(0x2b, 0x2b, 0x2b));
    painter.setPen(Qt::NoPen);
    // Eyes: round, tall or winking.
    switch ((h >> 3) % 3) {
    case 0:
        painter.drawEllipse(QRectF(7.5, 8, 2.6, 2.6));
        painter.drawEllipse(QRectF(13.9, 8, 2.6, 2.6));
        break;
    case 1:
        painter.drawRoundedRect(QRectF(8, 7, 2, 4.5), 1, 1);
        painter.drawRoundedRect(QRectF(14, 7, 2, 4.5), 1, 1);
        break;
    default:
        painter.drawEllipse(QRectF(7.5, 8, 2.6, 2.6));
        painter.setPen(QPen(QColor(0x2b, 0x2b, 0x2b), 1.4, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(13.5, 9.5), QPointF(16.5, 9.5));
        painter.setPen(Qt::NoPen);
        break;
    }
    // Mouth: smile, open, flat or grin.
    painter.setPen(QPen(QColor(0x2b, 0x2b, 0x2b), 1.5, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    switch ((h >> 7) % 4) {
    case 0:
        // The arc from 200 to 340 degrees is centred on the lowest point, 270, which makes it a
        // smile.
        painter.drawArc(QRectF(7, 9, 10, 8), 200 * 16, 140 * 16);
        break;
    case 1:
        painter.setBrush(QColor(0x2b, 0x2b, 0x2b));
        painter.drawEllipse(QRectF(10, 14, 4, 4));
        break;
    case 2:
        painter.drawLine(QPointF(8.5, 15.5), QPointF(15.5, 15.5));
        break;
    default:
        painter.setBrush(Qt::white);
        painter.drawChord(QRectF(7, 10, 10, 8), 180 * 16, 180 * 16);
        break;
    }
    painter.restore();
}

} // namespace ostrel::CallGlyphs
