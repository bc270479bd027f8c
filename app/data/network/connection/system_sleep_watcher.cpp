/*
 * Subscribes to logind's sleep signal over D-Bus and passes on its wake half as resumed(); the
 * result of the subscription is kept in _listening, which stays false on an unconnected bus.
 */
#include "data/network/connection/system_sleep_watcher.h"

namespace ostrel {

SystemSleepWatcher::SystemSleepWatcher(QDBusConnection bus, QObject *parent) : QObject(parent)
{
    if (!bus.isConnected())
        return;
    _listening = bus.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                             QLatin1String(kSignal), this, SLOT(onPrepareForSleep(bool)));
}

void SystemSleepWatcher::onPrepareForSleep(bool goingToSleep)
{
    if (!goingToSleep)
        Q_EMIT resumed();
}

} // namespace ostrel
