/*
 * Broadcasts the count as one D-Bus signal with no reply, so true means that the message was
 * queued, not that a dock showed it.
 */
#include "host/platform/launcher_entry.h"

#include <QDBusMessage>
#include <QVariantMap>

namespace ostrel::host::platform {

bool sendLauncherCount(const QDBusConnection &bus, qint64 count)
{
    if (!bus.isConnected())
        return false;
    QDBusMessage signal =
        QDBusMessage::createSignal(kLauncherEntryPath, kLauncherEntryInterface, QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), QVariant::fromValue<qint64>(count));
    // A count of 0 is still sent, with the badge marked invisible, which hides one shown earlier.
    properties.insert(QStringLiteral("count-visible"), count > 0);
    signal << kLauncherAppUri << properties;
    return bus.send(signal);
}

} // namespace ostrel::host::platform
