// Feeds the platform's wake and network-path reports to the signed-in account's messaging service.
#pragma once

#include "data/network/connection/network_path_watcher.h"
#include "data/network/connection/system_sleep_watcher.h"

#include <QObject>
#include <QString>

#include <functional>
#include <utility>

namespace ostrel {

class ConnectionTriggers : public QObject {
    Q_OBJECT
public:
    // Where the reports go: the service's wake and network-change handling.
    struct Link {
        std::function<void()> systemResumed;
        std::function<void(bool satisfied, const QString &interfaceName)> networkChanged;
    };

    // Takes the watchers (either may be null); they live as long as this object.
    ConnectionTriggers(SystemSleepWatcher *sleep, NetworkPathWatcher *network, QObject *parent = nullptr);

    // The signed-in account's link; an empty one between sign-ins.
    void setLink(Link link) { _link = std::move(link); }

private:
    Link _link;
};

} // namespace ostrel
