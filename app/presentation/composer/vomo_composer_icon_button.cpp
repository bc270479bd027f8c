/*
 * Draws a fixed-size square button and reports its taps through one callback. A left-button
 * release inside the square and the accessible press action both end in _onTap, so mouse and
 * assistive tools take the same route. Active, hover and colour state is stored and followed by a
 * repaint request, and paintEvent derives both colours from that state and the current theme.
 */
#include "presentation/composer/vomo_composer_icon_button.h"

#include "presentation/composer/composer_glyphs.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QAccessibleActionInterface>
#include <QMouseEvent>
#include <QPainter>

namespace ostrel {

VomoComposerIconButton::VomoComposerIconButton(QString icon, QString tooltip, std::function<void()> onTap, int size,
                                               int iconSize, QWidget *parent)
    : QWidget(parent), _icon(std::move(icon)), _onTap(std::move(onTap)), _size(size), _iconSize(iconSize),
      _theme(new VomoThemeLink(this))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setTooltipText(tooltip);
}

void VomoComposerIconButton::setActive(bool active)
{
    if (active == _active)
        return;
    _active = active;
    update();
}

void VomoComposerIconButton::setColor(std::optional<QColor> color)
{
    _color = color;
    update();
}

void VomoComposerIconButton::setTooltipText(const QString &tooltip)
{
    setToolTip(tooltip);
    setAccessibleName(tooltip);
}

QAccessible::State VomoComposerIconButton::accessibleState() const
{
    QAccessible::State s;
    s.pressed = _active;
    return s;
}

QStringList VomoComposerIconButton::accessibleActionNames() const
{
    // With no callback the button offers no action, so assistive tools are not given a press that
    // would do nothing.
    return _onTap ? QStringList{QAccessibleActionInterface::pressAction()} : QStringList{};
}

void VomoComposerIconButton::doAccessibleAction(const QString &action)
{
    if (action == QAccessibleActionInterface::pressAction() && _onTap)
        _onTap();
}

void VomoComposerIconButton::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The active tint wins over hover, so a button that is on looks the same under the pointer.
    const QColor bg = _active ? c.tintBg : _hovered ? c.hoverBg : QColor(Qt::transparent);
    if (bg.alpha() > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    // A colour set through setColor beats the active, hover and normal ones, but leaves the
    // background alone.
    const QColor fg = _color ? *_color : _active ? c.accent : _hovered ? c.text : c.textSecondary;
    const QRectF glyph((width() - _iconSize) / 2.0, (height() - _iconSize) / 2.0, _iconSize, _iconSize);
    ComposerGlyphs::paint(p, _icon, glyph, fg);
}

void VomoComposerIconButton::enterEvent(QEnterEvent *)
{
    _hovered = true;
    update();
}

void VomoComposerIconButton::leaveEvent(QEvent *)
{
    _hovered = false;
    update();
}

void VomoComposerIconButton::mouseReleaseEvent(QMouseEvent *event)
{
    // Letting go outside the square cancels the tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap)
        _onTap();
}

} // namespace ostrel
