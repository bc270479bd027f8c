// Host end of "ostrel/push": the channel, the library's readiness, the outbox flush on hide and deactivation,
// and the reopen guard after a reply typed outside the window.
#pragma once

#include "engine/method_channel.h"
#include "host/host_time.h"

#include <functional>

namespace ostrel::host {

inline const QString kPushChannel = QStringLiteral("ostrel/push");

class OstrelPushPlugin {
public:
    OstrelPushPlugin() = delete;

    static void registerWith(engine::BinaryMessenger *messenger);
    // Forgets the channel and all process state (the host is going away).
    static void reset();

    static engine::MethodChannel *channel();
    static bool libraryReady();

    // Asks the library to flush its outbox; `completion` runs once: on the library's answer, after 25 s, or at
    // once when the library is not ready. A newer request supersedes an older one, whose completion never runs.
    static void triggerOutboxFlush(std::function<void()> completion);

    static constexpr std::chrono::milliseconds kOutboxFlushBudget{25000};

    // Reopen requests before this instant are ignored (set when a reply typed outside the window is sent).
    static HostDeadline ignoreReopenUntil;
};

} // namespace ostrel::host
