/*
 * Paints a fixed-size button in layers: background, glyph, then a focus ring. Setters and mouse
 * events only store a flag or colour and ask for a repaint; the colours are worked out while
 * painting, so they follow the theme's current values.
 */
#include "presentation/chat_pane/chat_icon_button.h"

#include "presentation/chat_pane/chat_glyphs.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QFocusEvent>
#include <QPainter>

namespace ostrel {

ChatIconButton::ChatIconButton(const QString &glyph, const QString &tooltip, qreal target, qreal iconSize,
                               std::optional<QColor> color, QWidget *parent)
    : QAbstractButton(parent), _glyph(glyph), _target(target), _iconSize(iconSize), _color(color),
      _theme(new VomoThemeLink(this))
{
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button but a click does not move focus to it, so typing focus stays where it
    // was.
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(sizeHint());
}

void ChatIconButton::setGlyphColor(std::optional<QColor> color)
{
    _color = color;
    update();
}

// Passing an empty function drops the role and lets the fixed colour or the theme decide again.
void ChatIconButton::setColorRole(std::function<QColor()> role)
{
    _role = std::move(role);
    update();
}

void ChatIconButton::setActive(bool active)
{
    if (_active == active)
        return;
    _active = active;
    update();
}

QSize ChatIconButton::sizeHint() const { return QSize(qRound(_target), qRound(_target)); }

// The role wins over the fixed colour, and either one hides the active and hover colours, which
// then show only in the background.
QColor ChatIconButton::currentGlyphColor() const
{
    if (_role)
        return _role();
    if (_color)
        return *_color;
    const auto &c = _theme->colors();
    if (_active)
        return c.accent;
    return _hovered ? c.text : c.textSecondary;
}

void ChatIconButton::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (_active)
        p.setBrush(c.tintBg);
    else if (_hovered)
        p.setBrush(c.hoverBg);
    else
        p.setBrush(Qt::NoBrush);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(box, 8, 8);
    // Centres the icon: a 32-wide button with an 18-wide icon leaves (32 - 18) / 2 = 7 on each
    // side.
    const QRectF icon((width() - _iconSize) / 2, (height() - _iconSize) / 2, _iconSize, _iconSize);
    ChatGlyphs::paint(p, _glyph, icon, currentGlyphColor(), 1.7);
    if (hasFocus() && _keyboardFocus) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(c.accent, 1.5));
        p.drawRoundedRect(box, 8, 8);
    }
}

void ChatIconButton::focusInEvent(QFocusEvent *event)
{
    // The ring is for keyboard users: focus gained for any other reason, such as the window
    // becoming active again, clears the flag.
    _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void ChatIconButton::enterEvent(QEnterEvent *)
{
    _hovered = true;
    update();
}

void ChatIconButton::leaveEvent(QEvent *)
{
    _hovered = false;
    update();
}

} // namespace ostrel
