// A value that is completed once and awaited once, with an optional time-out. The waiting coroutine is
// resumed from the event loop, never from inside complete(), so completing from a socket handler is safe.
#pragma once

#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>

namespace ostrel::xmpp {

template<typename T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
public:
    void complete(T value)
    {
        if (_done)
            return;
        _done = true;
        _value = std::move(value);
        _timer.stop();
        resumeLater();
    }

    // Completes with a default value when nothing else completed it in time.
    void expireAfter(std::chrono::milliseconds timeout)
    {
        _timer.setSingleShot(true);
        QObject::connect(&_timer, &QTimer::timeout, [weak = this->weak_from_this()] {
            if (auto self = weak.lock())
                self->complete(T{});
        });
        _timer.start(timeout);
    }

    [[nodiscard]] bool done() const { return _done; }

    auto operator co_await()
    {
        struct Awaiter {
            std::shared_ptr<OneShot> state;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h)
            {
                state->_waiter = h;
                if (state->_done)
                    state->resumeLater();
            }
            T await_resume() { return std::move(state->_value); }
        };
        return Awaiter{this->shared_from_this()};
    }

private:
    void resumeLater()
    {
        if (!_waiter)
            return;
        auto h = std::exchange(_waiter, {});
        QTimer::singleShot(0, [h, keep = this->shared_from_this()] { h.resume(); });
    }

    bool _done = false;
    T _value{};
    std::coroutine_handle<> _waiter;
    QTimer _timer;
};

} // namespace ostrel::xmpp
