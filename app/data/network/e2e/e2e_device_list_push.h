// A peer's device list pushed as a publish-subscribe event: verified, stored, and what waited for it goes on.
#pragma once

#include "data/network/connection/service_clock.h"
#include "data/network/e2e/e2e_intake_ops.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "data/network/xmpp_event.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>

namespace ostrel {

class ChatDatabase;

struct E2eDeviceListPushLink {
    ChatDatabase *database = nullptr;
    ServiceClock *clock = nullptr;
    QString ownBareJid;
    std::function<E2eServiceOps &()> e2e;
    std::function<E2eIntakeOps &()> intake;
    // Sends what waited for the peer's first devices.
    std::function<QCoro::Task<>(QString peer)> flushPendingForPeer;
    xmpp::LogSink log;
};

class E2eDeviceListPush : public QObject {
    Q_OBJECT
public:
    explicit E2eDeviceListPush(E2eDeviceListPushLink link);

    QCoro::Task<> applyE2eDeviceListUpdate(QString peer, QString devicesXml);

Q_SIGNALS:
    void published(const ostrel::XmppEvent &event);

private:
    void _log(xmpp::LogLevel level, const QString &line) const;

    E2eDeviceListPushLink _link;
};

} // namespace ostrel
