// Errors that nobody awaited: tasks started without waiting, and exceptions that reach std::terminate.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>

namespace ostrel {

// Gets the text of an uncaught error; returns true when it has fully dealt with it (the default report
// on stderr is then skipped).
using UncaughtErrorHandler = std::function<bool(const QString &text)>;

// Installs a handler and returns the previous one (empty when there was none).
UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler);

// Hands an uncaught error to the handler; printed on stderr when no handler takes it.
void reportUncaughtError(const QString &text);

// "<what>" of an exception, or a fixed text for one that is not a std::exception.
[[nodiscard]] QString describeException(const std::exception_ptr &error);

namespace detail {
QCoro::Task<> runSpawned(QCoro::Task<> task, QString tag);
template<typename T>
QCoro::Task<> discardResult(QCoro::Task<T> task)
{
    co_await std::move(task);
}
} // namespace detail

// Starts a task without waiting for it. An exception it ends with becomes an uncaught error:
// "<tag> task failed: <what>".
inline void spawn(QCoro::Task<> task, const QString &tag)
{
    detail::runSpawned(std::move(task), tag);
}

template<typename T>
void spawn(QCoro::Task<T> task, const QString &tag)
{
    detail::runSpawned(detail::discardResult(std::move(task)), tag);
}

} // namespace ostrel
