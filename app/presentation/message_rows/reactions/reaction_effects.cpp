/*
 * Plays two short effects over a window: a burst of dots and a popping heart. Two pure functions
 * turn time into position, size and opacity, and the layers only run an animation and paint what
 * those functions return. Each layer is a child of the window, ignores the mouse and deletes
 * itself when its time is up. With reduced motion no layer is created.
 */
#include "presentation/message_rows/reactions/reaction_effects.h"

#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QEasingCurve>
#include <QEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QTimer>
#include <QVariantAnimation>

#include <array>
#include <cmath>

namespace ostrel {

ReactionBurstDot reactionBurstDot(int index, qreal elapsedMs, qreal travel)
{
    ReactionBurstDot d;
    // Each dot starts 15 ms after the one before and runs for 450 ms. Dot 2 at 255 ms has p = 225
    // / 450 = 0.5, eased to q = 0.75: with a travel of 20 it is 15 out, at scale 0.55 and opacity
    // 0.25.
    const qreal p = std::clamp((elapsedMs - 15.0 * index) / 450.0, 0.0, 1.0);
    if (p <= 0)
        return d;
    const qreal q = QEasingCurve(QEasingCurve::OutQuad).valueForProgress(p);
    const qreal angle = qDegreesToRadians(index * 360.0 / kReactionBurstDots);
    d.visible = true;
    // Angles grow clockwise on screen: y points down.
    d.offset = QPointF(std::cos(angle), std::sin(angle)) * (q * travel);
    d.scale = 1 - 0.6 * q;
    d.opacity = 1 - q;
    return d;
}

// Opacity and rise follow plain time while scale follows eased time, so the size peaks before the
// fade-in ends. The pieces meet at their borders, which avoids jumps. At t = 0.5 the opacity is 1,
// e is 0.75, the scale about 1.02 and the rise -0.11.
HeartPopFrame heartPopFrame(qreal t)
{
    t = std::clamp(t, 0.0, 1.0);
    HeartPopFrame f;
    if (t < 0.22)
        f.opacity = t / 0.22;
    else if (t < 0.55)
        f.opacity = 1;
    else
        f.opacity = 1 - (t - 0.55) / 0.45;
    const qreal e = QEasingCurve(QEasingCurve::OutQuad).valueForProgress(t);
    if (e < 0.22)
        f.scale = 0.4 + (1.18 - 0.4) * (e / 0.22);
    else if (e < 0.55)
        f.scale = 1.18 + (1.0 - 1.18) * ((e - 0.22) / 0.33);
    else
        f.scale = 1.0 + 0.05 * ((e - 0.55) / 0.45);
    // The rise is a fraction of the glyph size, negative for up; the painter multiplies it by that
    // size.
    f.rise = -0.22 * t;
    return f;
}

namespace {

// A pointer-transparent layer over the whole window that follows the window's size.
class EffectLayer : public QWidget {
public:
    explicit EffectLayer(QWidget *window) : QWidget(window)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(window->rect());
        window->installEventFilter(this);
        raise();
        // A child added to a window that is already visible stays hidden until shown.
        show();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        // Returning false lets the window handle its own resize as well.
        return false;
    }
};

class BurstLayer : public EffectLayer {
public:
    BurstLayer(QWidget *window, const QPointF &centre, const QColor &color)
        : EffectLayer(window), _centre(centre), _color(color)
    {
        // Distances from 18 up to just under 32 are drawn once here; drawing them while painting
        // would make the dots jitter from frame to frame.
        for (qreal &t : _travel)
            t = 18 + 14 * QRandomGenerator::global()->generateDouble();
        _anim.setStartValue(0.0);
        _anim.setEndValue(1.0);
        _anim.setDuration(kReactionBurstMs);
        QObject::connect(&_anim, &QVariantAnimation::valueChanged, this, [this] { update(); });
        _anim.start();
        _life.setSingleShot(true);
        // The timer is a member of the layer, so deletion is deferred; deleting directly would
        // destroy the timer while it is still emitting.
        QObject::connect(&_life, &QTimer::timeout, this, [this] { deleteLater(); });
        _life.start(kReactionBurstLifeMs);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // The animation itself is linear, so this is real elapsed time; the easing is applied
        // once, in reactionBurstDot.
        const qreal elapsed = _anim.currentValue().toReal() * kReactionBurstMs;
        for (int i = 0; i < kReactionBurstDots; ++i) {
            const ReactionBurstDot d = reactionBurstDot(i, elapsed, _travel[size_t(i)]);
            if (!d.visible)
                continue;
            QColor c = _color;
            // Multiplying keeps the colour's own transparency: alpha 0.8 at dot opacity 0.25 gives
            // 0.2.
            c.setAlphaF(c.alphaF() * d.opacity);
            p.setBrush(c);
            const qreal r = 3 * d.scale;
            p.drawEllipse(_centre + d.offset, r, r);
        }
    }

private:
    QPointF _centre;
    QColor _color;
    std::array<qreal, kReactionBurstDots> _travel{};
    QVariantAnimation _anim;
    QTimer _life;
};

class HeartLayer : public EffectLayer {
public:
    HeartLayer(QWidget *window, const QPointF &centre) : EffectLayer(window), _centre(centre)
    {
        _anim.setStartValue(0.0);
        _anim.setEndValue(1.0);
        _anim.setDuration(kHeartPopMs);
        QObject::connect(&_anim, &QVariantAnimation::valueChanged, this, [this] { update(); });
        QObject::connect(&_anim, &QVariantAnimation::finished, this, [this] { deleteLater(); });
        _anim.start();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const HeartPopFrame f = heartPopFrame(_anim.currentValue().toReal());
        QPainter p(this);
        p.setOpacity(f.opacity);
        constexpr qreal size = 60;
        // Moving before scaling keeps the rise in unscaled pixels, -6.6 at t = 0.5, and makes the
        // heart grow around its own centre.
        p.translate(_centre + QPointF(0, f.rise * size));
        p.scale(f.scale, f.scale);
        ReactionGlyph{kReactionHeart, size, 0}.paint(p, QRectF(-size, -size, 2 * size, 2 * size));
    }

private:
    QPointF _centre;
    QVariantAnimation _anim;
};

QWidget *effectWindow(QWidget *context)
{
    // Callers get null for a missing context or reduced motion and then create nothing.
    if (!context || VomoMotion::reduced())
        return nullptr;
    return context->window();
}

} // namespace

QWidget *showReactionBurst(QWidget *context, const QPointF &globalPos, const QColor &color)
{
    QWidget *window = effectWindow(context);
    if (!window)
        return nullptr;
    // The window owns the layer, which later deletes itself, so a caller that keeps the pointer
    // needs a guarded one. The layer starts at the window's origin, so window coordinates are also
    // its own.
    return new BurstLayer(window, window->mapFromGlobal(globalPos), color);
}

QWidget *showHeartPop(QWidget *context, const QPointF &globalPos)
{
    QWidget *window = effectWindow(context);
    if (!window)
        return nullptr;
    return new HeartLayer(window, window->mapFromGlobal(globalPos));
}

} // namespace ostrel
