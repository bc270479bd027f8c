// The one current call and the in-memory call history. Driven by the call session and the call screens;
// with no session, the same operations run a simulated call on timers.
#pragma once

#include "data/network/call/call_state.h"
#include "data/network/connection/service_clock.h"

#include <QList>
#include <QObject>

#include <memory>
#include <vector>

namespace ostrel {

class CallCubit : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kSimulatedConnecting{1800};
    static constexpr std::chrono::milliseconds kSimulatedActive{3800};
    static constexpr std::chrono::milliseconds kSimulatedAnswer{700};
    static constexpr std::chrono::milliseconds kReturnToIdle{1100};

    explicit CallCubit(ServiceClock *clock = nullptr, QObject *parent = nullptr);
    ~CallCubit() override;

    [[nodiscard]] const CallState &state() const { return _state; }
    // Newest first.
    [[nodiscard]] QList<CallLogEntry> log() const { return _history; }
    // The value of the log notifier: a copy of the history replaced after every addition.
    [[nodiscard]] QList<CallLogEntry> logValue() const { return _logValue; }
    [[nodiscard]] bool isClosed() const { return _closed; }

    void startOutgoing(const CallPeer &peer, bool simulate = true);
    void simulateIncoming(const CallPeer &peer);
    void answer(bool simulate = true);
    void markConnecting();
    void markActive();
    void decline();
    void end(CallEndReason reason = CallEndReason::ended);
    void setReconnecting(bool reconnecting);
    // The media problem of a connected call: lowest quality while it lasts, the usual quality after.
    void setNoAudio(bool noAudio);
    void setSafetyKey(const QStringList &key, bool verified);
    void toggleMute();
    void toggleSpeaker();
    void toggleMinimize();
    void expand();
    void close();

signals:
    void stateChanged(const ostrel::CallState &state);
    void logChanged(const QList<ostrel::CallLogEntry> &log);

private:
    void emitState(const CallState &next);
    void later(std::chrono::milliseconds delay, std::function<void()> action);
    void clearTimers();
    void beginCall(CallDirection direction, const CallPeer &peer);
    void beginActive();
    void logCall();
    [[nodiscard]] QDateTime now() const;

    ServiceClock *_clock;
    CallState _state;
    QList<CallLogEntry> _history;
    QList<CallLogEntry> _logValue;
    std::vector<std::unique_ptr<ServiceTimer>> _later;
    std::unique_ptr<ServiceTimer> _ticker;
    bool _closed = false;
};

} // namespace ostrel

Q_DECLARE_METATYPE(ostrel::CallState)
