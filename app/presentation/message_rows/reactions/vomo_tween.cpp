/*
 * Moves a value toward its target from a 16 ms timer, computing each step from elapsed time, so
 * late ticks don't lengthen the transition.
 */
#include "presentation/message_rows/reactions/vomo_tween.h"

#include "presentation/theme/vomo_theme_controller.h"

namespace ostrel {

void VomoTween::setTarget(qreal target)
{
    // Repeating the current target must not restart the clock.
    if (target == _target && (running() || _value == target))
        return;
    _target = target;
    if (_durationMs <= 0 || VomoMotion::reduced()) {
        jumpTo(target);
        return;
    }
    // Starting from the current value lets a half-finished transition turn back without a jump.
    _from = _value;
    _clock.start();
    if (!_connected) {
        _connected = true;
        _timer.setInterval(16);
        QObject::connect(&_timer, &QTimer::timeout, [this] { _tick(); });
    }
    _timer.start();
}

void VomoTween::jumpTo(qreal value)
{
    _timer.stop();
    _target = value;
    const bool changed = _value != value;
    _value = value;
    if (changed && onStep)
        onStep();
}

void VomoTween::_tick()
{
    const qreal t = std::min<qreal>(1, qreal(_clock.elapsed()) / _durationMs);
    _value = _from + (_target - _from) * t;
    if (t >= 1)
        _timer.stop();
    if (onStep)
        onStep();
}

} // namespace ostrel
