/*
 * Sizes, paints and animates a push button whose look comes from a VomoGradientButtonStyle. The
 * widget is larger than the visible box: shadowRoom() reserves pixels for the shadows, sizeHint()
 * adds them and boxRect() takes them off again for painting. The pressed and released signals go
 * to _setPressed(), which drives _scale through one animation, and paintEvent() reads _scale with
 * the live theme colours. Click handling stays with QAbstractButton.
 */
#include "presentation/widgets/vomo_glossy_button.h"

#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace ostrel {

namespace {

} // namespace

VomoShadows VomoGradientButtonStyle::shadows(const VomoColors &c) const
{
    return {c.glossyHighlight(), {vomoArgb(0x24000000), QPointF(0, -1), 0, 0}, {dropShadow, QPointF(0, 2), 6, 0}};
}

VomoGradientButtonStyle VomoGradientButtonStyle::feedbackGuide()
{
    return {.height = 32,
            .minWidth = 88,
            .horizontalInset = 16,
            .radius = 8,
            .label = VomoType::sansStyle(13, 700),
            .headingLabelOnLight = false,
            .dropShadow = vomoArgb(0x14285A32),
            .pressedScale = 1.0};
}

VomoGlossyButton::VomoGlossyButton(const QString &label, QWidget *parent)
    : VomoGlossyButton(label, VomoGradientButtonStyle{}, parent)
{
}

VomoGlossyButton::VomoGlossyButton(const QString &label, const VomoGradientButtonStyle &style, QWidget *parent)
    : QAbstractButton(parent),
      _style(style),
      _scaleAnimation(new QVariantAnimation(this)),
      _theme(new VomoThemeLink(this))
{
    setText(label);
    // Both sizeHint() and paintEvent() use the widget's font, so the label is measured and drawn
    // alike.
    setFont(_style.label.font());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _scaleAnimation->setDuration(kPressMs);
    _scaleAnimation->setEasingCurve(VomoColors::light()->springCurve.easing());
    connect(_scaleAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _scale = v.toReal();
        update();
    });
    // pressed()/released() also follow the pointer leaving and re-entering while held; a release outside
    // the button (a cancel) un-presses without clicking.
    connect(this, &QAbstractButton::pressed, this, [this] { _setPressed(true); });
    connect(this, &QAbstractButton::released, this, [this] { _setPressed(false); });
}

void VomoGlossyButton::_setPressed(bool pressed)
{
    // A repeated state must not restart a running animation.
    if (_pressed == pressed)
        return;
    _pressed = pressed;
    const qreal target = pressed ? _style.pressedScale : 1.0;
    _scaleAnimation->stop();
    // With reduced motion the scale jumps to its target and needs its own repaint, as no animation
    // step will ask for one.
    if (VomoMotion::reduced()) {
        _scale = target;
        update();
        return;
    }
    // Starting from the scale drawn now, not from 1.0, keeps a quick press and release from
    // jumping.
    _scaleAnimation->setStartValue(_scale);
    _scaleAnimation->setEndValue(target);
    _scaleAnimation->start();
}

QMarginsF VomoGlossyButton::shadowRoom() const
{
    // Measured with the light palette under either theme, so a theme switch does not move the box.
    // Rounding up keeps the insets whole pixels.
    const QMarginsF m = vomoShadowExtent(_style.shadows(*VomoColors::light()));
    return {std::ceil(m.left()), std::ceil(m.top()), std::ceil(m.right()), std::ceil(m.bottom())};
}

QRectF VomoGlossyButton::boxRect() const { return QRectF(rect()).marginsRemoved(shadowRoom()); }

QSize VomoGlossyButton::sizeHint() const
{
    const QMarginsF room = shadowRoom();
    const qreal textWidth = QFontMetricsF(font()).horizontalAdvance(text());
    // With the feedback guide style, a 50 px label needs 50 + 32 = 82 and gets the minimum 88; a
    // 60 px label gets 92.
    const qreal boxWidth = std::max(_style.minWidth, textWidth + 2 * _style.horizontalInset);
    return QSize(qCeil(boxWidth + room.left() + room.right()), qCeil(_style.height + room.top() + room.bottom()));
}

QSize VomoGlossyButton::minimumSizeHint() const { return sizeHint(); }

void VomoGlossyButton::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF box = boxRect();
    if (_scale != 1.0) {
        // Moving the origin to the centre and back makes the box shrink evenly: at 0.97 a 100 px
        // wide box loses 1.5 px on each side.
        p.translate(box.center());
        p.scale(_scale, _scale);
        p.translate(-box.center());
    }
    paintVomoBox(p, box, {QBrush(c.gradient()), c.accentBorder, 1, _style.radius, _style.shadows(c)});
    if (isEnabled() && underMouse() && !_pressed) {
        // A faint hover wash.
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(Qt::white, 0.10));
        // Stays inside the 1 px border; the radius shrinks by the same 1 px to keep the corners
        // parallel.
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), _style.radius - 1, _style.radius - 1);
    }
    p.setFont(font());
    p.setPen(_style.headingLabelOnLight && !_theme->dark() ? c.heading : c.onAccent);
    p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text());
    if (hasFocus()) {
        // The fill is the accent colour, so the ring is drawn in the text colour, clear of the box.
        p.setPen(QPen(withAlpha(c.text, 0.85), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(-3, -3, 3, 3), _style.radius + 3, _style.radius + 3);
    }
}

} // namespace ostrel
