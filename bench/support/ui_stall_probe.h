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
            _longestNs = std::max(_longestNs, now - _lastNs);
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
    }
    [[nodiscard]] double longestMs() const { return double(_longestNs) / 1e6; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _lastNs = 0;
    qint64 _longestNs = 0;
};

} // namespace ostrel::bench
