/*
 * Paints a flat icon button in up to three layers: a rounded ink while hovered or pressed, the
 * centred glyph, and a ring while focused. Colours are read from the theme on each paint, and
 * clicks come from QAbstractButton.
 */
#include "presentation/roster/vomo_roster_icon_button.h"

#include "presentation/roster/vomo_roster_glyphs.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QPainter>

namespace ostrel {

VomoRosterIconButton::VomoRosterIconButton(QString icon, QWidget *parent, int side, qreal glyph, qreal radius)
    : QAbstractButton(parent), _icon(std::move(icon)), _glyph(glyph), _radius(radius), _theme(new VomoThemeLink(this))
{
    setFixedSize(side, side);
    setCursor(Qt::PointingHandCursor);
    // A Tab stop, as a push button is; a click does not take the focus.
    setFocusPolicy(Qt::TabFocus);
}

void VomoRosterIconButton::setIcon(const QString &icon)
{
    _icon = icon;
    update();
}

void VomoRosterIconButton::setMetrics(int side, qreal glyph, qreal stroke)
{
    setFixedSize(side, side);
    _glyph = glyph;
    _stroke = stroke;
}

void VomoRosterIconButton::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.hoverBg);
        p.drawRoundedRect(QRectF(rect()), _radius, _radius);
    }
    // Centres the glyph: 18 px in a 32 px button leaves 7 px on each side.
    const QRectF g((width() - _glyph) / 2, (height() - _glyph) / 2, _glyph, _glyph);
    VomoRosterGlyphs::paint(p, _icon, g, c.textSecondary, _stroke);
    if (hasFocus()) {
        QColor ring = c.focusRing;
        // Keeps the ring at least 60% opaque: a theme value of 0.4 becomes 0.6, while 0.8 stays.
        ring.setAlphaF(float(c.focusRingOpacity > 0 ? qMax(c.focusRingOpacity, 0.6) : 0.6));
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), _radius, _radius);
    }
}

// Entering and leaving repaint because the ink depends on underMouse().
void VomoRosterIconButton::enterEvent(QEnterEvent *)
{
    update();
}

void VomoRosterIconButton::leaveEvent(QEvent *)
{
    update();
}

} // namespace ostrel
