/*
 * Turns a rising counter into one jolt and one sound. setEpoch() records the value and defers the
 * decision to the event loop; the animation then feeds nudgeShakeOffset(), and _place() moves the
 * content by the result.
 */
#include "presentation/chat_pane/vomo_nudge_shake.h"

#include "presentation/chat_pane/vomo_nudge_sound.h"

#include <QEasingCurve>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <array>

namespace ostrel {

// At t = 0.5 the easing also gives 0.5, which is segment 2, halfway from 4 to -3, so the offset is
// 0.5.
qreal nudgeShakeOffset(qreal t)
{
    static const QEasingCurve ease = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    static constexpr std::array<qreal, 6> stops{0, -4, 4, -3, 3, 0};
    const qreal c = ease.valueForProgress(std::clamp(t, 0.0, 1.0));
    // At the very end c / 0.2 is 5; the cap at 4 keeps seg + 1 inside the table.
    const int seg = std::min(int(c / 0.2), 4);
    const qreal local = std::clamp((c - seg * 0.2) / 0.2, 0.0, 1.0);
    return stops[seg] + (stops[seg + 1] - stops[seg]) * local;
}

VomoNudgeShake::VomoNudgeShake(qint64 epoch, QWidget *content, QWidget *parent)
    : QWidget(parent), _content(content), _epoch(epoch), _lastShaken(epoch), _controller(new QVariantAnimation(this))
{
    _content->setParent(this);
    _controller->setDuration(kDurationMs);
    _controller->setStartValue(0.0);
    _controller->setEndValue(1.0);
    connect(_controller, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _offset = nudgeShakeOffset(v.toReal());
        _place();
    });
    connect(_controller, &QVariantAnimation::finished, this, [this] {
        _offset = 0;
        _place();
    });
}

bool VomoNudgeShake::shaking() const { return _controller->state() == QAbstractAnimation::Running; }

void VomoNudgeShake::setEpoch(qint64 epoch)
{
    const qint64 previous = _epoch;
    _epoch = epoch;
    if (epoch > previous)
        _maybeShake(epoch);
}

// Raised to 5 and then 6 before the event loop runs, only 6 shakes: the timer for 5 finds that
// _epoch has moved on.
void VomoNudgeShake::_maybeShake(qint64 e)
{
    if (e <= 0 || e <= _lastShaken || _pending == e)
        return;
    _pending = e;
    QTimer::singleShot(0, this, [this, e] {
        if (_pending == e)
            _pending.reset();
        if (_epoch != e || _lastShaken >= e)
            return;
        _lastShaken = e;
        VomoNudgeSound::play();
        // Stopping first makes a nudge during a shake start over from the beginning.
        _controller->stop();
        _controller->start();
        Q_EMIT shook(e);
    });
}

void VomoNudgeShake::resizeEvent(QResizeEvent *) { _place(); }

void VomoNudgeShake::_place() { _content->setGeometry(qRound(_offset), 0, width(), height()); }

} // namespace ostrel
