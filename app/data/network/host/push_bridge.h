// The device's push registration with the server, the intake of what the push extension stored while the
// app slept (its inbox), and read marks made from a notification.
#pragma once

#include "data/network/connection/service_clock.h"
#include "data/network/connection/service_waiter.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class ChatDatabase;
class IqChannel;

using namespace std::chrono_literals;

// What the push bridge works on. The encryption side: the own device id for the registration, a start of
// its set-up, and the intake of an encrypted inbox entry. `applyOwnRead` marks a chat read through now.
struct PushBridgeLink {
    ChatDatabase *database = nullptr;
    IqChannel *iq = nullptr;
    ServiceClock *clock = nullptr;
    std::function<bool()> active;
    std::function<QString(const QString &)> normalizeJid;
    QString ownBareJid;
    std::function<std::optional<qint64>()> ownDeviceId;
    std::function<void()> startE2eBootstrap;
    std::function<QCoro::Task<>(QString stanza, QString id)> ingestE2e;
    std::function<std::optional<QString>()> activeConversation;
    std::function<QCoro::Task<bool>(QString chat)> applyOwnRead;
    xmpp::LogSink log;
};

class PushBridge : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kUnregisterPushTimeout = 3s;

    using Link = PushBridgeLink;
    explicit PushBridge(Link link);
    ~PushBridge() override;

    // Fire and forget: sent when the session is ready within 20 s, else dropped.
    void registerPushToken(const QString &token, bool sandbox);
    // The cached token registered again, now with the own device id.
    QCoro::Task<> reregisterPushWithDevice();
    QCoro::Task<> unregisterPushToken();
    // Single flight: a second call during an intake waits for the running one.
    virtual QCoro::Task<> ingestPushInbox();
    QCoro::Task<> applyRemoteRead(QString chatKey);
    QCoro::Task<> syncNseSnapshot();

private:
    QCoro::Task<> _runPushInboxIntake();
    QCoro::Task<> _ingestPushE2e(QString stanza, QString id);
    void _log(xmpp::LogLevel level, const QString &line) const;
    [[nodiscard]] bool _active() const;

    Link _link;
    std::shared_ptr<ServiceWaiter<bool>> _pushInboxIngest;
};

} // namespace ostrel
