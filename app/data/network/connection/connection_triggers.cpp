#include "data/network/connection/connection_triggers.h"

#include "data/network/xmpp_service.h"

namespace ostrel {

ConnectionTriggers::ConnectionTriggers(SystemSleepWatcher *sleep, NetworkPathWatcher *network, QObject *parent)
    : QObject(parent)
{
    if (sleep) {
        sleep->setParent(this);
        QObject::connect(sleep, &SystemSleepWatcher::resumed, this, [this] {
            if (_service)
                _service->onSystemResume();
        });
    }
    if (network) {
        network->setParent(this);
        QObject::connect(network, &NetworkPathWatcher::pathChanged, this,
                         [this](bool satisfied, const QString &interfaceName) {
                             if (_service)
                                 _service->onNetworkChanged(satisfied, interfaceName);
                         });
    }
}

} // namespace ostrel
