// Starts a task without waiting for it; an exception it ends with is logged under its tag.
#pragma once

#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>

namespace ostrel {

namespace detail {

inline QCoro::Task<> runLogged(QCoro::Task<> task, QString tag, xmpp::LogSink sink)
{
    QString error;
    try {
        co_await std::move(task);
        co_return;
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    if (sink)
        sink(xmpp::LogLevel::Warning, QStringLiteral("%1 task failed: %2").arg(tag, error));
}

} // namespace detail

inline void spawnLogged(QCoro::Task<> task, const QString &tag, const xmpp::LogSink &sink)
{
    detail::runLogged(std::move(task), tag, sink);
}

} // namespace ostrel
