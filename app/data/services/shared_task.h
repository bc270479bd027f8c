// Lets any number of callers await the outcome of one running task (a fetch shared by every caller of
// the same address).
#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>

#include <memory>

namespace ostrel {

namespace detail {
template<typename T>
QCoro::Task<> fulfil(QCoro::Task<T> task, std::shared_ptr<QPromise<T>> promise)
{
    try {
        promise->addResult(co_await std::move(task));
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}
} // namespace detail

// Starts `task` and returns a future of its value or its exception; `co_await` it as often as needed.
template<typename T>
[[nodiscard]] QFuture<T> shareTask(QCoro::Task<T> task)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    detail::fulfil<T>(std::move(task), promise);
    return future;
}

// Awaits a shared outcome as a task of its own.
template<typename T>
[[nodiscard]] QCoro::Task<T> awaitShared(QFuture<T> future)
{
    co_return co_await future;
}

} // namespace ostrel
