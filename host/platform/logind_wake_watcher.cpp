/*
 * Subscribes to logind's sleep signal for the lifetime of the object and passes on only the half
 * that reports waking.
 */
#include "host/platform/logind_wake_watcher.h"

#include <QDebug>

namespace ostrel::host::platform {

namespace {
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kPrepareForSleep = QStringLiteral("PrepareForSleep");
} // namespace

LogindWakeWatcher::LogindWakeWatcher(QDBusConnection systemBus, QObject *parent)
    : QObject(parent), _bus(std::move(systemBus))
{
    if (!_bus.isConnected()) {
        qInfo().noquote() << "[host] no system bus: wake from sleep is not observed";
        return;
    }
    // The result is remembered so that the destructor removes the subscription only if it was
    // made.
    _watching = _bus.connect(kLogind, kLogindPath, kManager, kPrepareForSleep, this, SLOT(onPrepareForSleep(bool)));
}

LogindWakeWatcher::~LogindWakeWatcher()
{
    if (_watching)
        _bus.disconnect(kLogind, kLogindPath, kManager, kPrepareForSleep, this, SLOT(onPrepareForSleep(bool)));
}

void LogindWakeWatcher::onPrepareForSleep(bool sleeping)
{
    // The signal comes with true before sleep and with false after resuming; the first is dropped.
    if (!sleeping)
        Q_EMIT woke();
}

} // namespace ostrel::host::platform
