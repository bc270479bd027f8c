// Small eased transitions for painted controls: each value moves linearly in time toward its target over a
// fixed length and reports every step; reduced motion jumps at once.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <functional>

namespace ostrel {

class VomoTween {
public:
    explicit VomoTween(int durationMs, qreal value = 0) : _durationMs(durationMs), _value(value), _target(value) {}

    // Moves toward target; onStep runs on every step until the target is reached.
    void setTarget(qreal target);
    void jumpTo(qreal value);
    [[nodiscard]] qreal value() const { return _value; }
    [[nodiscard]] qreal target() const { return _target; }
    [[nodiscard]] bool running() const { return _timer.isActive(); }

    std::function<void()> onStep;

private:
    void _tick();

    int _durationMs;
    qreal _value;
    qreal _target;
    qreal _from = 0;
    QElapsedTimer _clock;
    QTimer _timer;
    bool _connected = false;
};

} // namespace ostrel
