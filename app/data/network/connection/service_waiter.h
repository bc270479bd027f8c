// A value completed once and awaited by any number of coroutines, each with an optional time-out on the
// service clock. Waiters resume from the event loop, never from inside complete().
#pragma once

#include "data/network/connection/service_clock.h"

#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

// Must be owned by a shared_ptr: wait() calls shared_from_this so that a suspended coroutine keeps
// the waiter alive, even after its owner has moved on to a new one.
template<typename T>
class ServiceWaiter : public std::enable_shared_from_this<ServiceWaiter<T>> {
public:
    void complete(T value)
    {
        // The first value wins; later calls change nothing.
        if (_value)
            return;
        _value = std::move(value);
        for (auto &handle : std::exchange(_handles, {}))
            resumeLater(handle);
    }
    [[nodiscard]] bool done() const { return _value.has_value(); }
    [[nodiscard]] const std::optional<T> &value() const { return _value; }

    // Waits for the value; none when `timeout` passes first (measured on `clock`).
    auto wait(ServiceClock &clock, std::optional<std::chrono::milliseconds> timeout)
    {
        struct Awaiter {
            std::shared_ptr<ServiceWaiter> state;
            // Shared by the awaiter, its list entry and the time-out callback: whichever of the
            // last two sets it first posts the one resume, because resuming a coroutine twice is
            // undefined.
            std::shared_ptr<bool> resumed;
            std::unique_ptr<ServiceTimer> timer;
            std::coroutine_handle<> handle;
            ServiceClock *clock;
            std::optional<std::chrono::milliseconds> timeout;

            bool await_ready() const noexcept { return state->done(); }
            void await_suspend(std::coroutine_handle<> h)
            {
                handle = h;
                state->_handles.push_back(Entry{h, resumed});
                if (timeout) {
                    timer = clock->createTimer();
                    timer->start(*timeout, false, [h, flag = resumed] {
                        if (*flag)
                            return;
                        *flag = true;
                        QTimer::singleShot(0, [h] { h.resume(); });
                    });
                }
            }
            std::optional<T> await_resume()
            {
                if (timer)
                    timer->stop();
                *resumed = true;
                // Reads the value now, not at the time-out: one completed between the time-out
                // firing and the posted resume is still returned. The value is copied, so several
                // waiters can each have it.
                return state->_value;
            }
        };
        return Awaiter{this->shared_from_this(), std::make_shared<bool>(false), nullptr, {}, &clock, timeout};
    }

private:
    struct Entry {
        std::coroutine_handle<> handle;
        std::shared_ptr<bool> resumed;
    };
    static void resumeLater(const Entry &entry)
    {
        // A timed-out waiter stays in the list until complete(), and its handle may be dangling by
        // then, so the flag is checked before the handle is used.
        if (*entry.resumed)
            return;
        *entry.resumed = true;
        QTimer::singleShot(0, [h = entry.handle] { h.resume(); });
    }

    std::optional<T> _value;
    std::vector<Entry> _handles;
};

} // namespace ostrel
