/*
 * Lays a sliding rail over the content and dims that content while the rail is open. setOpen() and
 * setEnabledDrawer() change the state, the animation moves _x, and all of them end in _place(),
 * which alone derives geometry, visibility and stacking from _open, _enabled and _x. A press on
 * the scrim only calls onClose; the owner has to answer with setOpen(false).
 */
#include "presentation/shell/vomo_rail_drawer_overlay.h"

#include "presentation/shell/shadow_cache.h"
#include "presentation/shell/vomo_rail.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace ostrel {

namespace {

constexpr int kClosedGap = 8;

class Scrim : public QWidget {
public:
    explicit Scrim(QWidget *parent, std::function<void()> tap) : QWidget(parent), _tap(std::move(tap))
    {
        setObjectName(QStringLiteral("drawerScrim"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QColor c(0x06, 0x1a, 0x0c);
        c.setAlphaF(0.42);
        p.fillRect(rect(), c);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // Accepting the press keeps it from travelling on to the parent widget.
        event->accept();
        if (_tap)
            _tap();
    }

private:
    std::function<void()> _tap;
};

// The raised surface's shadow (elevation 12), drawn to the right of the rail.
class RailShadow : public QWidget {
public:
    explicit RailShadow(QWidget *parent) : QWidget(parent)
    {
        // The shadow lies above the scrim, so it must let clicks through for a press beside the
        // rail to reach the scrim.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    static constexpr int kRoom = 24;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const VomoShadow shadow{QColor(0, 0, 0, int(0.54 * 255 * 0.35)), QPointF(0, 6), 18, 0};
        VomoShadowCache::paint(p, QRectF(kRoom, 0, VomoRail::kWidth, height()), 0, {shadow});
    }
};

} // namespace

VomoRailDrawerOverlay::VomoRailDrawerOverlay(QWidget *content, VomoRail *rail, QWidget *parent)
    : QWidget(parent), _content(content), _rail(rail), _slide(new QVariantAnimation(this)), _x(closedX())
{
    setObjectName(QStringLiteral("VomoRailDrawerOverlay"));
    _content->setParent(this);
    _scrim = new Scrim(this, [this] {
        if (onClose)
            onClose();
    });
    _scrim->hide();
    _shadow = new RailShadow(this);
    _rail->setParent(this);
    _slide->setDuration(kSlideMs);
    _slide->setEasingCurve(QEasingCurve::OutCubic);
    connect(_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _x = v.toReal();
        _place();
    });
    // _place() uses the content, scrim, shadow and rail, so it can run only once all four are set.
    _place();
}

// Gives -(52 + 8) = -60, so the closed rail's right edge rests 8 px outside the window.
qreal VomoRailDrawerOverlay::closedX() { return -(0 + VomoRail::kWidth + kClosedGap); }

void VomoRailDrawerOverlay::setEnabledDrawer(bool enabled)
{
    if (enabled == _enabled)
        return;
    _enabled = enabled;
    if (!enabled) {
        // Stopped first, or the next animation step would overwrite the closed position.
        _slide->stop();
        _x = closedX();
    }
    _place();
}

void VomoRailDrawerOverlay::setOpen(bool open)
{
    if (open == _open)
        return;
    _open = open;
    _scrim->setVisible(open && _enabled);
    _slide->stop();
    const qreal target = open ? 0 : closedX();
    if (!isVisible() || !_enabled || VomoMotion::reduced()) {
        _x = target;
        _place();
        return;
    }
    // Starting from the current _x lets a reversal continue where the rail is: closed again at
    // -20, it slides from -20 to -60.
    _slide->setStartValue(_x);
    _slide->setEndValue(target);
    _slide->start();
}

void VomoRailDrawerOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _place();
}

void VomoRailDrawerOverlay::_place()
{
    _content->setGeometry(rect());
    _scrim->setGeometry(rect());
    _scrim->setVisible(_open && _enabled);
    // During closing the rail stays visible until it reaches closedX(), although the scrim has
    // gone already.
    const bool railShown = _enabled && _x > closedX();
    _rail->setVisible(railShown);
    _shadow->setVisible(railShown);
    // Rounding matters for negative positions: -23.6 becomes -24, where a plain cast would give
    // -23.
    _rail->setGeometry(int(std::round(_x)), 0, VomoRail::kWidth, height());
    _shadow->setGeometry(int(std::round(_x)) - RailShadow::kRoom, 0, VomoRail::kWidth + 2 * RailShadow::kRoom,
                         height());
    _scrim->raise();
    _shadow->raise();
    _rail->raise();
}

} // namespace ostrel
