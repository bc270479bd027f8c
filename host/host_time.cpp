/*
 * Runs delayed tasks against a clock that can be moved forward by hand. Each task starts a real
 * timer and registers in liveTasks; advancing the clock fires the due ones directly, earliest
 * first, without waiting for their timers. With tasks due in 10 and 30 ms, advancing by 20 ms
 * fires only the first.
 */
#include "host/host_time.h"

#include <QTimer>

#include <algorithm>
#include <vector>

namespace ostrel::host {

namespace {
HostClock::duration offset{};
std::vector<HostTask *> liveTasks;
} // namespace

HostClock::time_point hostNow()
{
    return HostClock::now() + offset;
}

QPointer<HostTask> HostTask::schedule(std::chrono::milliseconds delay, QObject *context, std::function<void()> run)
{
    return new HostTask(delay, context, std::move(run));
}

HostTask::HostTask(std::chrono::milliseconds delay, QObject *context, std::function<void()> run)
    : QObject(context), _due(hostNow() + delay), _run(std::move(run)), _timer(new QTimer(this))
{
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &HostTask::fire);
    // A negative delay fires as soon as the event loop runs, but keeps its past due time for
    // ordering.
    _timer->start(std::max(delay, std::chrono::milliseconds(0)));
    liveTasks.push_back(this);
}

HostTask::~HostTask()
{
    liveTasks.erase(std::remove(liveTasks.begin(), liveTasks.end(), this), liveTasks.end());
}

void HostTask::fire()
{
    // The callback is moved out and the task deleted first, so the callback may destroy the
    // context, and a nested advance cannot pick this task again.
    auto run = std::exchange(_run, {});
    delete this;
    if (run)
        run();
}

void advanceHostClock(std::chrono::milliseconds by)
{
    offset += by;
    const auto now = hostNow();
    for (;;) {
        // A task may schedule or cancel others while it runs: pick the earliest due one afresh each time.
        auto due = std::min_element(liveTasks.begin(), liveTasks.end(),
                                    [](HostTask *a, HostTask *b) { return a->due() < b->due(); });
        if (due == liveTasks.end() || (*due)->due() > now)
            return;
        (*due)->fire();
    }
}

void resetHostClock()
{
    offset = {};
}

} // namespace ostrel::host
