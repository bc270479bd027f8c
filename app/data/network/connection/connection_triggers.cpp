#include "data/network/connection/connection_triggers.h"

namespace ostrel {

ConnectionTriggers::ConnectionTriggers(SystemSleepWatcher *sleep, NetworkPathWatcher *network, QObject *parent)
    : QObject(parent)
{
    if (sleep) {
        sleep->setParent(this);
        QObject::connect(sleep, &SystemSleepWatcher::resumed, this, [this] {
            if (_link.systemResumed)
                _link.systemResumed();
        });
    }
    if (network) {
        network->setParent(this);
        QObject::connect(network, &NetworkPathWatcher::pathChanged, this,
                         [this](bool satisfied, const QString &interfaceName) {
                             if (_link.networkChanged)
                                 _link.networkChanged(satisfied, interfaceName);
                         });
    }
}

} // namespace ostrel
