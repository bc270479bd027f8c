// Lets at most two postponed images start loading per drawn frame, and none while the message list scrolls.
#pragma once

#include <functional>

namespace ostrel {

class VomoImageDecodeGate {
public:
    using Job = std::function<void()>;
    static constexpr int kPerFrame = 2;

    // Queues the job (first in, first out) and releases what the gate allows.
    static void schedule(Job job);
    [[nodiscard]] static bool paused();
    // Set by the message list when a scroll starts or updates; released jobs still run.
    static void pause();
    // Clears the pause and releases the next jobs.
    static void resume();
    // A frame was drawn: released jobs run right after it. Without drawing they run after one frame
    // interval.
    static void frameDrawn();

    [[nodiscard]] static int queued();
    [[nodiscard]] static int inFlight();
    // Drops every job and the pause.
    static void _reset();

private:
    static void _pump();
    static void _runReleased();
};

} // namespace ostrel
