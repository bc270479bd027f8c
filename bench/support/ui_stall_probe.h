// The longest UI-thread stall: the largest gap between two ticks of a 1 ms timer, which the event loop serves
// on every pass, so a gap is the longest time one pass kept the thread.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace ostrel::bench {

class UiStallProbe {
public:
    UiStallProbe()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            if (now - _lastNs > _longestNs) {
                _longestNs = now - _lastNs;
                _longestEndNs = now;
            }
            _lastNs = now;
        });
        _clock.start();
        _timer.start();
    }
    // Starts a new measure from now.
    void reset()
    {
        _lastNs = _clock.nsecsElapsed();
        _longestNs = 0;
        _longestEndNs = 0;
    }
    [[nodiscard]] double longestMs() const { return double(_longestNs) / 1e6; }
    // When the longest stall began, in ms since the probe started.
    [[nodiscard]] double longestAtMs() const { return double(_longestEndNs - _longestNs) / 1e6; }
    [[nodiscard]] double elapsedMs() const { return double(_clock.nsecsElapsed()) / 1e6; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _lastNs = 0;
    qint64 _longestNs = 0;
    qint64 _longestEndNs = 0;
};

} // namespace ostrel::bench
