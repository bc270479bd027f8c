/*
 * Paints one named glyph inside a fixed square widget. Name and opacity are plain stored values
 * read afresh on each paint, so the setters only store and schedule a repaint.
 */
#include "presentation/widgets/vomo_orb_glyph.h"

#include "presentation/theme/vomo_theme_link.h"
#include "presentation/widgets/vomo_glyphs.h"

#include <QPainter>

namespace ostrel {

VomoOrbGlyph::VomoOrbGlyph(const QString &glyph, qreal size, std::optional<QColor> color, qreal strokeWidth,
                           QWidget *parent)
    : QWidget(parent),
      _glyph(glyph),
      _size(size),
      _color(std::move(color)),
      _strokeWidth(strokeWidth),
      _theme(new VomoThemeLink(this))
{
    // Presses pass through to the widget underneath, so the glyph takes no clicks from the button
    // it decorates.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // A fractional size is rounded up for the widget alone: 17.5 gives an 18 px widget around a
    // 17.5 px glyph.
    setFixedSize(qCeil(size), qCeil(size));
}

QPointF VomoOrbGlyph::opticalOffset(const QString &glyph, qreal size)
{
    if (glyph == QLatin1String("play"))
        return {0.1 * size, 0};
    if (glyph == QLatin1String("send"))
        return {-0.08 * size, 0.06 * size};
    return {0, 0};
}

void VomoOrbGlyph::setGlyph(const QString &glyph)
{
    _glyph = glyph;
    update();
}

void VomoOrbGlyph::setOpacity(qreal opacity)
{
    _opacity = opacity;
    update();
}

QSize VomoOrbGlyph::sizeHint() const { return QSize(qCeil(_size), qCeil(_size)); }

void VomoOrbGlyph::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setOpacity(_opacity);
    const QRectF square(opticalOffset(_glyph, _size), QSizeF(_size, _size));
    VomoGlyphs::paint(p, _glyph, square, _color.value_or(_theme->colors().onAccent), _strokeWidth);
}

} // namespace ostrel
