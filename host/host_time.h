// Deadlines that host state compares with "now" (reopen guard, activation suppression).
#pragma once

#include <chrono>
#include <optional>

namespace ostrel::host {

using HostClock = std::chrono::steady_clock;
using HostDeadline = std::optional<HostClock::time_point>;

// True while the deadline is set and lies in the future.
inline bool isBeforeDeadline(const HostDeadline &deadline)
{
    return deadline && HostClock::now() < *deadline;
}

} // namespace ostrel::host
