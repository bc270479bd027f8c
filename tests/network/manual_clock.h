// A service clock that only moves when a test advances it; due timers fire in deadline order.
#pragma once

#include "data/network/connection/service_clock.h"

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>
#include <set>

namespace ostrel::test {

class ManualClock : public ServiceClock {
public:
    explicit ManualClock(qint64 startMs = QDateTime::currentMSecsSinceEpoch()) : _now(startMs) {}
    ~ManualClock() override
    {
        for (Timer *t : _timers)
            t->_clock = nullptr;
    }

    qint64 nowMs() const override { return _now; }
    std::unique_ptr<ServiceTimer> createTimer() override { return std::make_unique<Timer>(this); }

    // Moves time forward, firing every timer that falls due on the way, earliest first.
    void advance(std::chrono::milliseconds by)
    {
        const qint64 target = _now + by.count();
        while (Timer *next = nextDue(target)) {
            _now = next->_deadline;
            if (next->_repeating)
                next->_deadline += std::max<qint64>(1, next->_interval.count());
            else
                next->_active = false;
            auto callback = next->_onFire;
            if (callback)
                callback();
        }
        _now = target;
    }

    // advance(), then lets the event loop deliver what the fired timers started.
    void advanceAndSettle(std::chrono::milliseconds by)
    {
        advance(by);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    // Time until the earliest active timer fires; negative when none is active.
    qint64 msUntilNextTimer() const
    {
        qint64 best = -1;
        for (const Timer *t : _timers) {
            if (t->_active && (best < 0 || t->_deadline - _now < best))
                best = t->_deadline - _now;
        }
        return best;
    }

    // Whether an active timer fires exactly `ms` from now.
    bool hasTimerDueIn(qint64 ms) const
    {
        return std::any_of(_timers.begin(), _timers.end(),
                           [&](const Timer *t) { return t->_active && t->_deadline - _now == ms; });
    }

private:
    class Timer : public ServiceTimer {
    public:
        explicit Timer(ManualClock *clock) : _clock(clock) { _clock->_timers.insert(this); }
        ~Timer() override
        {
            if (_clock)
                _clock->_timers.erase(this);
        }
        void start(std::chrono::milliseconds interval, bool repeating, std::function<void()> onFire) override
        {
            _interval = interval;
            _repeating = repeating;
            _onFire = std::move(onFire);
            _active = true;
            _deadline = _clock ? _clock->_now + interval.count() : 0;
            _seq = _clock ? ++_clock->_seq : 0;
        }
        void stop() override { _active = false; }
        bool isActive() const override { return _active; }
        std::chrono::milliseconds interval() const override { return _interval; }

        ManualClock *_clock;
        std::chrono::milliseconds _interval{0};
        bool _repeating = false;
        bool _active = false;
        qint64 _deadline = 0;
        quint64 _seq = 0;
        std::function<void()> _onFire;
    };

    Timer *nextDue(qint64 target) const
    {
        Timer *best = nullptr;
        for (Timer *t : _timers) {
            if (!t->_active || t->_deadline > target)
                continue;
            if (!best || t->_deadline < best->_deadline || (t->_deadline == best->_deadline && t->_seq < best->_seq))
                best = t;
        }
        return best;
    }

    std::set<Timer *> _timers;
    qint64 _now;
    quint64 _seq = 0;
};

// The system clock moved by a fixed offset: a device whose clock runs behind the server's.
class SkewedClock : public ServiceClock {
public:
    explicit SkewedClock(qint64 offsetMs) : _offsetMs(offsetMs) {}
    qint64 nowMs() const override { return ServiceClock::system().nowMs() + _offsetMs; }
    std::unique_ptr<ServiceTimer> createTimer() override { return ServiceClock::system().createTimer(); }

private:
    qint64 _offsetMs;
};

} // namespace ostrel::test
