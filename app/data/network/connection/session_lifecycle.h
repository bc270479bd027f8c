// The connection's life: the client, connect and disconnect, the session going up and down, back-off and
// liveness, wake and network changes.
#pragma once

#include "data/network/connection/service_clock.h"
#include "data/network/connection/service_waiter.h"
#include "data/network/connection/session_start.h"
#include "data/network/xmpp_event.h"
#include "xmpp/xmpp_client.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class LivenessWatch;
class ReconnectPolicy;

// `client` is the account's connection (bare address); each `initialize` adds a resource of its own and the
// keep-alive. `prepare` runs once before the client is made, `wireClient` once after (the stanza streams);
// `sessionChanged` follows every change of the session flag. `sessionStart` holds the session-start steps
// of the rest of the service; the lifecycle fills in its own (started, ready, back-off reset).
struct SessionLifecycleLink {
    ServiceClock *clock = nullptr;
    xmpp::XmppClientSettings client;
    std::function<void()> prepare;
    std::function<void(xmpp::XmppClient &client)> wireClient;
    std::function<void(XmppEventType type)> publishState;
    std::function<void(bool ready)> sessionChanged;
    std::function<void()> cancelComposingTimers;
    std::function<void()> clearStaleComposing;
    std::function<bool()> inBackgroundSync;
    // A wake from sleep: what the push server kept meanwhile.
    std::function<void()> resumed;
    // Overrides the client's time since it last heard from the server (none: the client's).
    std::function<qint64()> inboundSilenceMs;
    SessionStartLink sessionStart;
    xmpp::LogSink log;
};

class SessionLifecycle : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultKeepAliveSeconds = 300;
    using Link = SessionLifecycleLink;

    explicit SessionLifecycle(Link link);
    ~SessionLifecycle() override;

    // OSTREL_KEEPALIVE_SECONDS when it is a positive number, else the default.
    [[nodiscard]] static int keepAliveSeconds();

    void initialize();
    void connect();
    QCoro::Task<> disconnect();
    void retryConnect();
    void onSystemResume();
    void onNetworkChanged(bool satisfied, const QString &interfaceName);

    // The connection's client; none before `initialize`.
    [[nodiscard]] xmpp::XmppClient *client() const { return _client.get(); }
    [[nodiscard]] bool initialized() const { return _initialized; }
    [[nodiscard]] bool stopped() const { return _stopped; }
    [[nodiscard]] bool sessionReady() const { return _sessionReady; }
    [[nodiscard]] std::optional<qint64> sessionReadyAt() const { return _sessionReadyAt; }
    // Another object for every session: work tagged with an earlier one belongs to a session that ended.
    [[nodiscard]] std::shared_ptr<const void> sessionTag() const { return _sessionWaiter; }
    [[nodiscard]] ReconnectPolicy &reconnect() const { return *_reconnect; }

private:
    void _setSessionReady(bool ready);
    void _sessionLost(const QString &logLine);
    void _onTransportState(xmpp::TransportState transportState);
    void _log(xmpp::LogLevel level, const QString &line) const;

    Link _link;
    std::unique_ptr<xmpp::XmppClient> _client;
    bool _initialized = false;
    bool _stopped = false;
    bool _sessionReady = false;
    std::shared_ptr<ServiceWaiter<bool>> _sessionWaiter = std::make_shared<ServiceWaiter<bool>>();
    std::optional<qint64> _sessionReadyAt;
    std::unique_ptr<ReconnectPolicy> _reconnect;
    std::unique_ptr<LivenessWatch> _liveness;
    std::unique_ptr<SessionStart> _sessionStart;
};

} // namespace ostrel
