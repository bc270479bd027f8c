// Time and timers of the messaging service, behind an interface so that back-off, watchdog and liveness
// can be driven by a controllable clock.
#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel {

class ServiceTimer {
public:
    virtual ~ServiceTimer() = default;
    // (Re)starts the timer; a running one starts over. A single-shot timer is inactive when it fires.
    virtual void start(std::chrono::milliseconds interval, bool repeating, std::function<void()> onFire) = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool isActive() const = 0;
    [[nodiscard]] virtual std::chrono::milliseconds interval() const = 0;
};

class ServiceClock {
public:
    virtual ~ServiceClock() = default;
    // Local wall-clock time in ms since the epoch.
    [[nodiscard]] virtual qint64 nowMs() const = 0;
    [[nodiscard]] virtual std::unique_ptr<ServiceTimer> createTimer() = 0;

    // The real clock with Qt timers.
    [[nodiscard]] static ServiceClock &system();
};

} // namespace ostrel
