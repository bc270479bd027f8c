// Host time: deadlines that host state compares with "now" (reopen guard, activation suppression, reply
// repeat guard) and the one-shot tasks the host schedules on the event loop (token wait, outbox budget, sweeps).
// Both read one clock, which tests can move forward without waiting.
#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace ostrel::host {

using HostClock = std::chrono::steady_clock;
using HostDeadline = std::optional<HostClock::time_point>;

// The monotonic clock, plus whatever a test moved it forward by.
[[nodiscard]] HostClock::time_point hostNow();

// True while the deadline is set and lies in the future.
inline bool isBeforeDeadline(const HostDeadline &deadline)
{
    return deadline && hostNow() < *deadline;
}

// A one-shot task on the event loop, run `delay` after it was scheduled; deleting it cancels it.
class HostTask : public QObject {
    Q_OBJECT
public:
    // The task lives under `context` and is dropped with it.
    static QPointer<HostTask> schedule(std::chrono::milliseconds delay, QObject *context, std::function<void()> run);
    ~HostTask() override;

    HostClock::time_point due() const { return _due; }
    // Runs it now (once) and deletes it.
    void fire();

private:
    HostTask(std::chrono::milliseconds delay, QObject *context, std::function<void()> run);

    HostClock::time_point _due;
    std::function<void()> _run;
    QTimer *_timer;
};

// For tests: moves the clock forward and runs, in order of their time, the tasks that fell due.
void advanceHostClock(std::chrono::milliseconds by);
// For tests: back to the real clock.
void resetHostClock();

} // namespace ostrel::host
