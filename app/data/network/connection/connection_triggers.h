// Feeds the platform's wake and network-path reports to the signed-in account's messaging service.
#pragma once

#include "data/network/connection/network_path_watcher.h"
#include "data/network/connection/system_sleep_watcher.h"

#include <QObject>
#include <QPointer>

namespace ostrel {

class XmppService;

class ConnectionTriggers : public QObject {
    Q_OBJECT
public:
    // Takes the watchers (either may be null); they live as long as this object.
    ConnectionTriggers(SystemSleepWatcher *sleep, NetworkPathWatcher *network, QObject *parent = nullptr);

    // The service that gets the reports; none between sign-ins.
    void setService(XmppService *service) { _service = service; }

private:
    QPointer<XmppService> _service;
};

} // namespace ostrel
