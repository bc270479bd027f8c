// Watches a ready session for silence: every 10 s, a link that has received nothing for 75 s counts as
// down (a black-holed link never reports a drop of its own).
#pragma once

#include "data/network/connection/service_clock.h"

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel {

using namespace std::chrono_literals;

// What the watch works on: whether a session is up to watch, how long the link has been silent (negative
// when it never received anything), and what to do about a silent one.
struct LivenessLink {
    ServiceClock *clock = nullptr;
    std::function<bool()> watching;
    std::function<qint64()> inboundSilenceMs;
    std::function<void()> onSilent;
};

class LivenessWatch {
public:
    static constexpr std::chrono::milliseconds kLivenessPeriod = 10s;
    static constexpr std::chrono::milliseconds kInboundSilenceLimit = 75s;

    explicit LivenessWatch(LivenessLink link);
    ~LivenessWatch();

    // Starts the periodic check (again only when stopped).
    void start();
    void stop();
    void check();

private:
    LivenessLink _link;
    std::unique_ptr<ServiceTimer> _timer;
};

} // namespace ostrel
