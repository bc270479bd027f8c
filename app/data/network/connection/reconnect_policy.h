// When the connection tries again: one attempt at a time under a 12 s watchdog, exponential back-off after
// a drop, a reconnect forced at once by a wake or a network change, and the "reconnecting" notice held back
// 3 s after a session is lost.
#pragma once

#include "data/network/connection/service_clock.h"
#include "xmpp/xmpp_log.h"

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

using namespace std::chrono_literals;

// What the policy works on: whether the service stopped for good or is set up at all, whether a session is
// up, how an attempt starts (false when it cannot), and how the "reconnecting" state is announced.
struct ReconnectLink {
    ServiceClock *clock = nullptr;
    std::function<bool()> stopped;
    std::function<bool()> initialized;
    std::function<bool()> sessionReady;
    std::function<bool()> startAttempt;
    std::function<void()> announceReconnecting;
    xmpp::LogSink log;
};

class ReconnectPolicy {
public:
    static constexpr std::chrono::milliseconds kConnectWatchdog = 12s;
    static constexpr std::chrono::milliseconds kReconnectNoticeDelay = 3s;
    static constexpr std::chrono::milliseconds kForcedReconnectWindow = 3s;
    static constexpr std::chrono::milliseconds kWakeDebounce = 2s;

    explicit ReconnectPolicy(ReconnectLink link);
    ~ReconnectPolicy();

    // One attempt unless one is in flight; false when none started.
    bool startConnect();
    // An attempt, under the watchdog when it started.
    void startWatched();
    // The back-off starts over.
    void resetBackoff() { _reconnectAttempt = 0; }
    // A new series of attempts: the back-off starts over and no retry is pending.
    void restart();
    void scheduleReconnect(bool hadSession = true);
    void forceReconnectNow();
    // The attempt in flight ended (with a session or a drop).
    void attemptEnded() { _connecting = false; }
    void sessionStarted();
    // After a drop: back-off, or no notice when the drop is the close of a connection forced just before.
    void transportDropped(bool hadSession, bool closedCleanly, bool retryWithoutSession);
    // A second wake within kWakeDebounce is the same wake.
    bool takeWake();
    void stop();
    [[nodiscard]] bool forcedPending() const { return _forcedReconnectAt.has_value(); }

private:
    void _armConnectWatchdog();
    void _cancelConnectWatchdog();
    void _restartReconnectNotice();
    void _log(xmpp::LogLevel level, const QString &line) const;
    [[nodiscard]] bool _stopped() const;

    ReconnectLink _link;
    bool _connecting = false;
    int _reconnectAttempt = 0;
    std::optional<qint64> _forcedReconnectAt;
    std::optional<qint64> _lastResumeAt;
    std::unique_ptr<ServiceTimer> _reconnectTimer;
    std::unique_ptr<ServiceTimer> _reconnectNoticeTimer;
    std::unique_ptr<ServiceTimer> _connectWatchdog;
};

} // namespace ostrel
