/*
 * Draws the shared pieces of the media blocks with QPainter: outline icons, spinners, the accent
 * orb with its glyph, and the retry picture, along with the font and border colour they use. Icons
 * are built as paths on a 24-unit grid and scaled only when stroked, so one outline serves each
 * size. The functions that change the painter wrap their work in save and restore, so pen, brush,
 * transform and font come back as the caller left them. Apart from the clock behind the spinner
 * angle, nothing is remembered between calls, and a caller that wants motion has to ask for
 * repaints itself.
 */
#include "presentation/media/vomo_media_paint.h"

#include "l10n/app_localizations.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glyphs.h"
#include "presentation/widgets/vomo_orb_glyph.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace ostrel {

namespace {

// Builds the outline in grid units, with y growing downwards. An unknown name falls through each
// branch and gives an empty path, which paintMediaIcon takes as nothing to draw. The paths are
// meant for stroking with no fill, since many of them are open lines.
QPainterPath iconPath(const QString &name)
{
    QPainterPath p;
    if (name == QLatin1String("file")) {
        p.moveTo(14, 2);
        p.lineTo(6, 2);
        p.quadTo(4, 2, 4, 4);
        p.lineTo(4, 20);
        p.quadTo(4, 22, 6, 22);
        p.lineTo(18, 22);
        p.quadTo(20, 22, 20, 20);
        p.lineTo(20, 8);
        // Closing the outline draws the slanted edge from (20, 8) back to (14, 2); the second
        // subpath adds the folded corner inside it.
        p.closeSubpath();
        p.moveTo(14, 2);
        p.lineTo(14, 8);
        p.lineTo(20, 8);
    } else if (name == QLatin1String("download")) {
        p.moveTo(12, 3);
        p.lineTo(12, 15);
        p.moveTo(7, 10);
        p.lineTo(12, 15);
        p.lineTo(17, 10);
        p.moveTo(4, 17);
        p.lineTo(4, 20);
        p.lineTo(20, 20);
        p.lineTo(20, 17);
    } else if (name.startsWith(QLatin1String("phone"))) {
        // Handset.
        p.moveTo(5, 3);
        p.lineTo(9, 3);
        p.lineTo(11, 8);
        p.lineTo(8.5, 9.5);
        p.quadTo(10.5, 13.5, 14.5, 15.5);
        p.lineTo(16, 13);
        p.lineTo(21, 15);
        p.lineTo(21, 19);
        p.quadTo(21, 21, 19, 21);
        p.quadTo(4, 20, 3, 5);
        p.quadTo(3, 3, 5, 3);
        // The suffix only adds a mark to the common handset. A name that starts with "phone" but
        // has another suffix still gives the plain handset.
        if (name == QLatin1String("phone-missed")) {
            p.moveTo(15, 3);
            p.lineTo(21, 9);
            p.moveTo(21, 3);
            p.lineTo(15, 9);
        } else if (name == QLatin1String("phone-off")) {
            p.moveTo(2, 2);
            p.lineTo(22, 22);
        } else if (name == QLatin1String("phone-outgoing")) {
            p.moveTo(15, 9);
            p.lineTo(21, 3);
            p.moveTo(16, 3);
            p.lineTo(21, 3);
            p.lineTo(21, 8);
        } else if (name == QLatin1String("phone-incoming")) {
            p.moveTo(21, 3);
            p.lineTo(15, 9);
            p.moveTo(15, 4);
            p.lineTo(15, 9);
            p.lineTo(20, 9);
        }
    } else if (name == QLatin1String("maximize")) {
        p.moveTo(15, 3);
        p.lineTo(21, 3);
        p.lineTo(21, 9);
        p.moveTo(9, 21);
        p.lineTo(3, 21);
        p.lineTo(3, 15);
        p.moveTo(21, 3);
        p.lineTo(14, 10);
        p.moveTo(3, 21);
        p.lineTo(10, 14);
    } else if (name == QLatin1String("external")) {
        p.moveTo(18, 13);
        p.lineTo(18, 19);
        p.quadTo(18, 21, 16, 21);
        p.lineTo(5, 21);
        p.quadTo(3, 21, 3, 19);
        p.lineTo(3, 8);
        p.quadTo(3, 6, 5, 6);
        p.lineTo(11, 6);
        p.moveTo(15, 3);
        p.lineTo(21, 3);
        p.lineTo(21, 9);
        p.moveTo(10, 14);
        p.lineTo(21, 3);
    } else if (name == QLatin1String("rotate")) {
        p.moveTo(21, 4);
        p.lineTo(21, 10);
        p.lineTo(15, 10);
        p.moveTo(20.5, 9.5);
        // Qt measures angles counter-clockwise from three o'clock, so the arc runs from 20 to 310
        // degrees and leaves a gap of 70. arcTo first draws a line from the current point, which
        // is why the path is moved close to the arc's start beforehand.
        p.arcTo(QRectF(3, 3, 18, 18), 20, 290);
    } else if (name == QLatin1String("chevron-left")) {
        p.moveTo(15, 18);
        p.lineTo(9, 12);
        p.lineTo(15, 6);
    } else if (name == QLatin1String("chevron-right")) {
        p.moveTo(9, 18);
        p.lineTo(15, 12);
        p.lineTo(9, 6);
    } else if (name == QLatin1String("minus")) {
        p.moveTo(5, 12);
        p.lineTo(19, 12);
    } else if (name == QLatin1String("reply")) {
        p.moveTo(9, 17);
        p.lineTo(4, 12);
        p.lineTo(9, 7);
        p.moveTo(4, 12);
        p.lineTo(15, 12);
        p.quadTo(20, 12, 20, 17);
        p.lineTo(20, 20);
    } else if (name == QLatin1String("x")) {
        p.moveTo(18, 6);
        p.lineTo(6, 18);
        p.moveTo(6, 6);
        p.lineTo(18, 18);
    }
    return p;
}

} // namespace

bool vomoIsDark(const VomoColors &colors)
{
    // Judged by the background's lightness, so a value of exactly 0.5 counts as light.
    return colors.appBg.lightnessF() < 0.5;
}

QColor vomoFrameBorder(const VomoColors &colors, bool outgoing)
{
    // Outgoing is tested first because its border does not depend on the theme.
    if (outgoing)
        return colors.bubbleOutBorder;
    return vomoIsDark(colors) ? colors.bubbleInBorder : colors.border;
}

QFont vomoMediaFont(qreal pixelSize, QFont::Weight weight, bool tabular)
{
    return VomoType::sansStyle(pixelSize, int(weight), std::nullopt, std::nullopt, tabular).font();
}

void paintMediaIcon(QPainter &painter, const QString &name, const QRectF &square, const QColor &color,
                    qreal strokeWidth)
{
    const QPainterPath path = iconPath(name);
    if (path.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = square.width() / 24.0;
    painter.translate(square.topLeft());
    painter.scale(s, s);
    // The painter's scale also applies to the pen, so the width is divided by it to stay in target
    // units. For a 14 px square s is about 0.583, and a stroke of 2 becomes about 3.43 grid units,
    // which is drawn 2 px wide.
    QPen pen(color, strokeWidth / s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

void paintSpinner(QPainter &painter, const QRectF &square, const QColor &color, qreal strokeWidth, qreal angle,
                  std::optional<qreal> value)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A stroke lies half on each side of its line, so the circle shrinks by half the stroke to
    // keep it inside the square.
    const QRectF r = square.adjusted(strokeWidth / 2, strokeWidth / 2, -strokeWidth / 2, -strokeWidth / 2);
    painter.setPen(QPen(color, strokeWidth, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    if (value) {
        const qreal v = std::clamp<qreal>(*value, 0, 1);
        // drawArc counts in sixteenths of a degree. The ring starts at twelve o'clock, and the
        // negative span runs clockwise: 0.25 gives -1440, a quarter turn.
        painter.drawArc(r, 90 * 16, -int(std::lround(v * 360 * 16)));
    } else {
        // A fixed arc of 270 degrees; negating the angle makes it turn clockwise as the angle
        // grows.
        painter.drawArc(r, int(std::lround(-angle * 16)), 270 * 16);
    }
    painter.restore();
}

void paintLimeOrb(QPainter &painter, const QRectF &circle, const VomoColors &colors)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Half the width as corner radius turns the box into a disc, so the rectangle should be
    // square.
    paintVomoBox(painter, circle, {QBrush(colors.gradient()), QColor(), 0, circle.width() / 2, {colors.glow()}});
    painter.restore();
}

void paintOrbGlyph(QPainter &painter, const QRectF &orb, const QString &glyph, qreal size, const QColor &color)
{
    QRectF square(orb.center() - QPointF(size / 2, size / 2), QSizeF(size, size));
    square.translate(VomoOrbGlyph::opticalOffset(glyph, size));
    VomoGlyphs::paint(painter, glyph, square, color, 2);
}

qreal spinnerAngleNow()
{
    // Started by the first call and shared from then on, so spinners painted at the same moment
    // stand at the same angle. The result is in degrees, from 0 up to but not including 360: 250
    // ms gives 90.
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return std::fmod(double(clock.elapsed()) * 0.36, 360.0); // one turn per second
}

void paintMediaRetry(QPainter &painter, const QRectF &box, const VomoColors &colors)
{
    painter.save();
    painter.fillRect(box, colors.chipBg);
    painter.setRenderHint(QPainter::Antialiasing);
    // Smaller boxes get the arrow alone, centred; with text the arrow moves up by 10 to make room
    // for the line below.
    const bool roomForText = box.height() >= 96 && box.width() >= 120;
    // 40% of the shorter side, capped at 28: a 50 px box gives 20, and the cap applies from 70 px
    // on.
    const qreal side = std::min<qreal>(28, std::min(box.width(), box.height()) * 0.4);
    const QPointF centre = box.center() - QPointF(0, roomForText ? 10 : 0);
    const QRectF ring(centre.x() - side / 2, centre.y() - side / 2, side, side);
    QPen pen(colors.textSecondary, std::max<qreal>(1.5, side / 12));
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A circle open at the upper right, its end at three o'clock carrying the arrow head upwards.
    painter.drawArc(ring, 60 * 16, 300 * 16);
    const qreal r = side / 2;
    const qreal head = side * 0.32;
    const QPointF end(centre.x() + r, centre.y());
    QPainterPath arrow;
    // The tip lies above the end of the arc and the base slightly below it, so the head covers the
    // round cap. At side 28 the head is 8.96, which puts the tip 6.72 above and the base 2.24
    // below.
    arrow.moveTo(end + QPointF(0, -head * 0.75));
    arrow.lineTo(end + QPointF(head * 0.6, head * 0.25));
    arrow.lineTo(end + QPointF(-head * 0.6, head * 0.25));
    arrow.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.textSecondary);
    painter.drawPath(arrow);
    if (roomForText) {
        painter.setPen(colors.textSecondary);
        painter.setFont(vomoMediaFont(12, QFont::Medium));
        const QRectF line(box.left() + 8, ring.bottom() + 8, box.width() - 16, 18);
        const QString text = painter.fontMetrics().elidedText(AppLocalizations::of().text("media.tapToRetry"),
                                                              Qt::ElideRight, int(line.width()));
        painter.drawText(line, Qt::AlignHCenter | Qt::AlignTop, text);
    }
    painter.restore();
}

} // namespace ostrel
