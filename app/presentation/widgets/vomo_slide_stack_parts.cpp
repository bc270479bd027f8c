/*
 * Supplies the motion, layout and painting of a pane that slides over a list. The runner moves a
 * progress value linearly and the layout function applies the easing to it, so the curve must not
 * be applied twice. The scrim and the shadow host only paint and take taps; their geometry and
 * visibility come from the layout function.
 */
#include "presentation/widgets/vomo_slide_stack_parts.h"

#include "presentation/theme/vomo_theme_controller.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace ostrel {

const QEasingCurve &vomoStandardEasing()
{
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.2, 0), QPointF(0, 1), QPointF(1, 1));
        return c;
    }();
    return curve;
}

VomoStackScrim::VomoStackScrim(std::function<void()> onTap, bool swallowPresses, QWidget *parent)
    : QWidget(parent), _onTap(std::move(onTap)), _swallowPresses(swallowPresses)
{
}

void VomoStackScrim::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QColor c(8, 22, 14);
    c.setAlphaF(0.18 * opacity);
    p.fillRect(rect(), c);
}

void VomoStackScrim::mousePressEvent(QMouseEvent *e)
{
    if (!_swallowPresses)
        QWidget::mousePressEvent(e);
}

void VomoStackScrim::mouseReleaseEvent(QMouseEvent *e)
{
    // Dragging off the scrim before letting go cancels the tap.
    if (rect().contains(e->position().toPoint()) && _onTap)
        _onTap();
}

VomoStackShadowHost::VomoStackShadowHost(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_NoSystemBackground);
}

void VomoStackShadowHost::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Darkest at x = 44, where the pane begins, and fully clear at the host's left edge.
    QLinearGradient g(kShadow, 0, 0, 0);
    g.setColorAt(0, QColor(0, 0, 0, 40));
    g.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRect(0, 0, kShadow, height()), g);
}

void vomoSlideStackTo(QVariantAnimation *slide, qreal from, qreal target, int forwardMs, int reverseMs,
                      const std::function<void(qreal)> &setValue, QObject *context, std::function<void()> done)
{
    slide->stop();
    // Removes every connection from finished to this context, not just the one made below, so a
    // caller should keep no finished handler of its own on the same pair.
    QObject::disconnect(slide, &QVariantAnimation::finished, context, nullptr);
    const int full = VomoMotion::reduced() ? 0 : (target > from ? forwardMs : reverseMs);
    // Going from 0.25 to 1 with a forward time of 300 ms takes 225 ms. Already being at the target
    // gives 0 and finishes at once.
    const int ms = int(full * std::abs(target - from));
    if (ms <= 0) {
        // setValue is used only for this immediate jump; in a timed run the values come through
        // the animation's valueChanged signal.
        setValue(target);
        if (done)
            done();
        return;
    }
    slide->setDuration(ms);
    slide->setStartValue(from);
    slide->setEndValue(target);
    slide->setEasingCurve(QEasingCurve::Linear);
    if (done)
        QObject::connect(slide, &QVariantAnimation::finished, context, std::move(done), Qt::SingleShotConnection);
    slide->start();
}

bool vomoLayoutSlideStack(QWidget *stack, QWidget *list, VomoStackScrim *scrim, QWidget *host, QWidget *pane,
                          qreal value, bool open, qreal listShift)
{
    const int W = stack->width(), H = stack->height();
    const qreal eased = vomoStandardEasing().valueForProgress(value);
    list->setGeometry(qRound(-listShift * W * eased), 0, W, H);
    // An open stack shows even at progress 0, and a closing one stays visible until progress
    // reaches 0.
    const bool shown = open || value > 0;
    scrim->opacity = QEasingCurve(QEasingCurve::OutQuad).valueForProgress(value);
    scrim->setGeometry(0, 0, W, H);
    scrim->setVisible(shown);
    scrim->update();
    const int x = qRound((1 - eased) * W);
    // The host starts 44 px left of the pane to hold the shadow. With W = 400 and eased = 0.5, x
    // is 200, the host spans 156 to 600, and the pane at local 44 begins at 200.
    host->setGeometry(x - VomoStackShadowHost::kShadow, 0, W + VomoStackShadowHost::kShadow, H);
    host->setVisible(shown);
    if (pane)
        pane->setGeometry(VomoStackShadowHost::kShadow, 0, W, H);
    // The order matters: the scrim goes above the list, then the host above the scrim.
    scrim->raise();
    host->raise();
    return shown;
}

} // namespace ostrel
