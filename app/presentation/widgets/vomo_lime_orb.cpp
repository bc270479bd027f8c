/*
 * Paints a round button with a glow and runs a tap action when a left press and its release both
 * land in the hit square. The circle, hit square and child share the widget's centre, and the
 * fixed widget size leaves room for the glow. _takesTaps() gates the mouse, cursor, wash and
 * accessibility paths alike. _syncChild() keeps the child centred and passes it the current
 * opacity.
 */
#include "presentation/widgets/vomo_lime_orb.h"

#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QAccessibleActionInterface>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace ostrel {

VomoLimeOrb::VomoLimeOrb(QWidget *child, qreal diameter, std::optional<qreal> hitSize, QWidget *parent)
    : QWidget(parent),
      _child(child),
      _diameter(diameter),
      _hitSize(hitSize.value_or(diameter)),
      _theme(new VomoThemeLink(this))
{
    if (_child) {
        _child->setParent(this);
        // Presses on the child must reach the orb, which does the hit test.
        _child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
    // A hidden widget gets its resize event only once shown, so the child is placed here too.
    _syncChild();
}

void VomoLimeOrb::setTapAction(std::function<void()> action)
{
    _action = std::move(action);
    setCursor(_takesTaps() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void VomoLimeOrb::setOrbEnabled(bool enabled)
{
    _enabled = enabled;
    // Disabling during a press drops it, so the later release does not run the action, even if the
    // orb is enabled again in between.
    _down = _down && enabled;
    setCursor(_takesTaps() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    _syncChild();
    update();
}

QSize VomoLimeOrb::sizeHint() const
{
    // Room for the glow around the circle, and at least the hit square.
    const QMarginsF glow = vomoShadowExtent({VomoColors::light()->glow()});
    // The largest of the four sides is used all round, which keeps the widget square and the
    // circle centred.
    const qreal around = std::max({glow.left(), glow.top(), glow.right(), glow.bottom()});
    // With a diameter of 40, a glow of 12 and a hit size of 48, the side is max(48, 64) = 64.
    const int side = qCeil(std::max(_hitSize, _diameter + 2 * around));
    return QSize(side, side);
}

QRectF VomoLimeOrb::circleRect() const
{
    const QPointF c = QRectF(rect()).center();
    return QRectF(c.x() - _diameter / 2, c.y() - _diameter / 2, _diameter, _diameter);
}

QRectF VomoLimeOrb::hitRect() const
{
    const QPointF c = QRectF(rect()).center();
    return QRectF(c.x() - _hitSize / 2, c.y() - _hitSize / 2, _hitSize, _hitSize);
}

void VomoLimeOrb::_syncChild()
{
    if (!_child)
        return;
    const QSize s = _child->sizeHint().isValid() ? _child->sizeHint() : _child->size();
    _child->setGeometry(QRectF(circleRect().center() - QPointF(s.width() / 2.0, s.height() / 2.0), QSizeF(s))
                            .toRect());
    // The child paints itself, so the painter opacity set in paintEvent() does not reach it; the
    // value is handed over as a property.
    _child->setProperty("vomoOpacity", drawOpacity());
}

void VomoLimeOrb::resizeEvent(QResizeEvent *) { _syncChild(); }

void VomoLimeOrb::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(drawOpacity());
    const QRectF circle = circleRect();
    paintVomoBox(p, circle, {QBrush(c.gradient()), QColor(), 0, _diameter / 2, {c.glow()}});
    if (_takesTaps() && (_hover || _down)) {
        p.setPen(Qt::NoPen);
        // The pressed wash takes precedence over the weaker hover wash.
        p.setBrush(withAlpha(_theme->dark() ? Qt::black : Qt::white, _down ? 0.18 : 0.10));
        p.drawEllipse(circle);
    }
}

void VomoLimeOrb::mousePressEvent(QMouseEvent *event)
{
    // The test uses the square, so its corners outside the circle count too, while a press on the
    // glow beyond it is ignored and passes to the parent.
    if (!_takesTaps() || event->button() != Qt::LeftButton || !hitRect().contains(event->position())) {
        event->ignore();
        return;
    }
    _down = true;
    update();
}

QAccessible::State VomoLimeOrb::accessibleState() const
{
    QAccessible::State s;
    s.disabled = !_enabled;
    return s;
}

QStringList VomoLimeOrb::accessibleActionNames() const
{
    return _takesTaps() ? QStringList{QAccessibleActionInterface::pressAction()} : QStringList{};
}

void VomoLimeOrb::doAccessibleAction(const QString &action)
{
    // Calling an empty std::function throws, so the check is repeated here. The action runs
    // directly, without a pressed state.
    if (action == QAccessibleActionInterface::pressAction() && _takesTaps())
        _action();
}

void VomoLimeOrb::mouseReleaseEvent(QMouseEvent *event)
{
    if (!_down) {
        event->ignore();
        return;
    }
    // Cleared before the action runs, so the action finds the orb already released.
    _down = false;
    update();
    if (_takesTaps() && hitRect().contains(event->position()))
        _action();
}

void VomoLimeOrb::enterEvent(QEnterEvent *)
{
    _hover = true;
    update();
}

void VomoLimeOrb::leaveEvent(QEvent *)
{
    _hover = false;
    update();
}

} // namespace ostrel
