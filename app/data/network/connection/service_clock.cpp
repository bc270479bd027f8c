/*
 * Implements the service's clock and timers on QDateTime and QTimer, as the default when a link
 * names no clock. Each timer owns one QTimer whose timeout runs the callback set by the latest
 * start, and the shared clock hands out such timers.
 */
#include "data/network/connection/service_clock.h"

#include <QDateTime>
#include <QTimer>

namespace ostrel {

namespace {

class QtServiceTimer final : public ServiceTimer {
public:
    QtServiceTimer() { QObject::connect(&_timer, &QTimer::timeout, [this] { fire(); }); }

    void start(std::chrono::milliseconds interval, bool repeating, std::function<void()> onFire) override
    {
        _onFire = std::move(onFire);
        _timer.setSingleShot(!repeating);
        // Qt's default coarse timers may be off by 5 %, which is 600 ms on a 12 s watchdog.
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.start(interval);
    }
    void stop() override { _timer.stop(); }
    bool isActive() const override { return _timer.isActive(); }
    std::chrono::milliseconds interval() const override { return _timer.intervalAsDuration(); }

private:
    void fire()
    {
        // A copy: the callback may restart this timer with another callback.
        auto callback = _onFire;
        if (callback)
            callback();
    }

    QTimer _timer;
    std::function<void()> _onFire;
};

class SystemServiceClock final : public ServiceClock {
public:
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    std::unique_ptr<ServiceTimer> createTimer() override { return std::make_unique<QtServiceTimer>(); }
};

} // namespace

ServiceClock &ServiceClock::system()
{
    // Built on first use and kept until the program ends, so links may hold plain pointers to it.
    static SystemServiceClock clock;
    return clock;
}

} // namespace ostrel
