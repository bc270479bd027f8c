// The short catch-up of a push wake: a session within 8 s (without the session-start outbox flush), the
// deletion list, and the archive since the newest stored message within 10 s more.
#pragma once

#include "data/network/connection/service_clock.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace ostrel {

class ChatDatabase;
class IqChannel;

using namespace std::chrono_literals;

// What the wake works on. `wake` starts a connection that skips the session-start outbox flush; `catchUp`
// reads the archive after a time (none: all of it); `settle` runs after every wake, whatever its outcome.
struct BackgroundSyncLink {
    IqChannel *iq = nullptr;
    ServiceClock *clock = nullptr;
    ChatDatabase *database = nullptr;
    std::function<bool()> active;
    std::function<void()> wake;
    std::function<QCoro::Task<>()> syncDeletions;
    std::function<QCoro::Task<bool>(std::optional<QString> since)> catchUp;
    std::function<void()> settle;
    xmpp::LogSink log;
};

class BackgroundSync : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kBackgroundSessionWait = 8s;
    static constexpr std::chrono::milliseconds kBackgroundArchiveWait = 10s;

    using Link = BackgroundSyncLink;
    explicit BackgroundSync(Link link);
    ~BackgroundSync() override;

    QCoro::Task<> backgroundSync();
    // True while a wake's catch-up runs: the connection then neither reconnects on its own nor flushes.
    [[nodiscard]] bool running() const { return _running; }

private:
    Link _link;
    bool _running = false;
};

} // namespace ostrel
