// Runs a short CPU job on the thread pool and awaits it; the job's own exception reaches the awaiting
// coroutine unchanged. The result is handed over by move, so no other copy stays behind in the pool's
// bookkeeping (it may be a key that the caller wipes afterwards).
//
// The job is handed to the pool before any coroutine starts: g++ 12 mishandles a callable that a coroutine
// takes by value and moves on (it is destroyed twice), so neither this helper nor its callers pass their
// own coroutine parameters into the job's captures.
#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace ostrel {

namespace detail {

template<typename T>
struct BackgroundOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template<typename T>
QCoro::Task<T> awaitBackground(QFuture<void> done, std::shared_ptr<BackgroundOutcome<T>> outcome)
{
    co_await done;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

} // namespace detail

template<typename Fn>
[[nodiscard]] QCoro::Task<std::invoke_result_t<Fn &>> runInBackground(Fn fn)
{
    using T = std::invoke_result_t<Fn &>;
    auto outcome = std::make_shared<detail::BackgroundOutcome<T>>();
    QFuture<void> done = QtConcurrent::run([fn = std::move(fn), outcome]() mutable {
        try {
            outcome->value.emplace(fn());
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    return detail::awaitBackground<T>(std::move(done), std::move(outcome));
}

} // namespace ostrel
