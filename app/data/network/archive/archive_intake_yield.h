// Lets the event loop run once inside a long archive pass.
#pragma once

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QTimer>

namespace ostrel {

inline QCoro::Task<> yieldToEventLoop()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}

} // namespace ostrel
