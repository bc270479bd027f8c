// Helpers to drive QCoro tasks and the event loop from synchronous test bodies.
#pragma once

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace ostrel::test {

using namespace std::chrono_literals;

namespace detail {
template<typename T>
struct TaskState {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};

template<typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state)
{
    try {
        state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

inline QCoro::Task<> driveVoid(QCoro::Task<> task, std::shared_ptr<TaskState<bool>> state)
{
    try {
        co_await std::move(task);
        state->value = true;
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

template<typename S>
void spin(const std::shared_ptr<S> &state, std::chrono::milliseconds timeout)
{
    if (state->done)
        return;
    QEventLoop loop;
    state->loop = &loop;
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    loop.exec();
    state->loop = nullptr;
}
} // namespace detail

// Runs a task to completion on the event loop. Returns nothing on time-out; rethrows the task's exception.
template<typename T>
std::optional<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = 15s)
{
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = detail::drive<T>(std::move(task), state);
    detail::spin(state, timeout);
    if (state->error)
        std::rethrow_exception(state->error);
    return state->done ? std::move(state->value) : std::nullopt;
}

// Runs a void task; true when it finished in time.
inline bool runTask(QCoro::Task<> task, std::chrono::milliseconds timeout = 15s)
{
    auto state = std::make_shared<detail::TaskState<bool>>();
    auto driver = detail::driveVoid(std::move(task), state);
    detail::spin(state, timeout);
    if (state->error)
        std::rethrow_exception(state->error);
    return state->done;
}

// Processes events until the predicate holds or the time runs out; returns the predicate's last value.
inline bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 10s)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() >= timeout.count())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, 0);
    }
    return true;
}

// Lets the event loop run for a while (for "nothing else happens" checks).
inline void spinFor(std::chrono::milliseconds d)
{
    QEventLoop loop;
    QTimer::singleShot(d, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace ostrel::test
