// The server's clock as seen from here (XEP-0202 entity time): measured at session start and then every
// ten minutes, and applied to the device clock.
#pragma once

#include "data/network/connection/service_clock.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace ostrel {

class IqChannel;

using namespace std::chrono_literals;

// What the measurement works on: the IQ channel, the device clock and the server's domain.
struct ServerTimeLink {
    IqChannel *iq = nullptr;
    ServiceClock *clock = nullptr;
    QString domain;
    xmpp::LogSink log;
};

class ServerTime : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kServerTimePeriod = 600s;
    // A measurement whose answer took longer than this is tried again, up to kServerTimeTries times.
    static constexpr std::chrono::milliseconds kServerTimeTrustedRoundTrip = 1s;
    static constexpr std::chrono::milliseconds kServerTimeRetryDelay = 5s;
    static constexpr int kServerTimeTries = 3;

    using Link = ServerTimeLink;
    explicit ServerTime(Link link);
    ~ServerTime() override;

    // One measurement; nothing without a session or without a usable answer (the offset stays).
    virtual QCoro::Task<> syncServerTime();
    // Session start: measures now and keeps measuring every kServerTimePeriod until `stop`.
    void start();
    void stop();

    [[nodiscard]] qint64 serverNowMs() const { return _link.clock->nowMs() + _offsetMs; }
    [[nodiscard]] qint64 offsetMs() const { return _offsetMs; }
    [[nodiscard]] bool measured() const { return _measured; }

private:
    Link _link;
    std::unique_ptr<ServiceTimer> _timer;
    void log(const QString &line) const;

    qint64 _offsetMs = 0;
    qint64 _roundTripMs = 0;
    bool _measured = false;
};

} // namespace ostrel
