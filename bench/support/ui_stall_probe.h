// The longest UI-thread stall: the largest gap between two ticks of a 1 ms timer, which the event loop serves
// on every pass, so a gap is the longest time one pass kept the thread. Every gap over kNotedNs is kept too,
// with its place on the monotonic clock (the clock perf stamps its samples with under -k CLOCK_MONOTONIC).
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace ostrel::bench {

class UiStallProbe {
public:
    static constexpr qint64 kNotedNs = 8'000'000;

    struct Stall {
        double atMs;     // since the probe started
        double lengthMs;
        qint64 monotonicEndNs;
    };

    UiStallProbe()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            const qint64 gap = now - _lastNs;
            if (gap > _longestNs) {
                _longestNs = gap;
                _longestEndNs = now;
            }
            if (gap > kNotedNs)
                _stalls.push_back({double(_lastNs) / 1e6, double(gap) / 1e6, monotonicNs()});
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
        _stalls.clear();
    }
    [[nodiscard]] double longestMs() const { return double(_longestNs) / 1e6; }
    // When the longest stall began, in ms since the probe started.
    [[nodiscard]] double longestAtMs() const { return double(_longestEndNs - _longestNs) / 1e6; }
    [[nodiscard]] double elapsedMs() const { return double(_clock.nsecsElapsed()) / 1e6; }
    // Every stall over kNotedNs, in order.
    [[nodiscard]] const std::vector<Stall> &stalls() const { return _stalls; }
    [[nodiscard]] int stallsOver(double ms) const
    {
        return int(std::count_if(_stalls.begin(), _stalls.end(), [ms](const Stall &s) { return s.lengthMs > ms; }));
    }
    // One line per stall on stderr, for matching against a profile of the same run.
    void printStalls(const char *label) const
    {
        for (const Stall &s : _stalls)
            std::fprintf(stderr, "[stall] %s at %.1f ms for %.1f ms (monotonic %.6f..%.6f s)\n", label, s.atMs,
                         s.lengthMs, double(s.monotonicEndNs) / 1e9 - s.lengthMs / 1e3,
                         double(s.monotonicEndNs) / 1e9);
    }

private:
    static qint64 monotonicNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _lastNs = 0;
    qint64 _longestNs = 0;
    qint64 _longestEndNs = 0;
    std::vector<Stall> _stalls;
};

} // namespace ostrel::bench
