/*
 * Routes errors that no caller is waiting for to one process-wide handler, or to stderr.
 * runSpawned() awaits a task, catches whatever it throws and passes the described error to
 * reportUncaughtError(). The handler sits behind a mutex, so it can be exchanged from any thread.
 */
#include "data/feedback/uncaught_errors.h"

#include <QMutex>

#include <cstdio>
#include <stdexcept>

namespace ostrel {

namespace {

QMutex &handlerMutex()
{
    static QMutex mutex;
    return mutex;
}

UncaughtErrorHandler &currentHandler()
{
    static UncaughtErrorHandler handler;
    return handler;
}

} // namespace

UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler)
{
    QMutexLocker lock(&handlerMutex());
    return std::exchange(currentHandler(), std::move(handler));
}

void reportUncaughtError(const QString &text)
{
    UncaughtErrorHandler handler;
    {
        QMutexLocker lock(&handlerMutex());
        // Called through a copy after unlocking, so a handler may itself install another or report
        // an error without deadlock.
        handler = currentHandler();
    }
    if (handler && handler(text))
        return;
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

QString describeException(const std::exception_ptr &error)
{
    if (!error)
        return QStringLiteral("no exception");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

namespace detail {

// Both parameters are taken by value so that they live in the coroutine frame while the task is
// suspended.
QCoro::Task<> runSpawned(QCoro::Task<> task, QString tag)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportUncaughtError(tag + QStringLiteral(" task failed: ") + describeException(std::current_exception()));
    }
}

} // namespace detail

} // namespace ostrel
