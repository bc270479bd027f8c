#include "presentation/desktop/launcher_badge.h"

#include <QDBusMessage>
#include <QVariantMap>

namespace ostrel {

LauncherBadge::LauncherBadge(QDBusConnection bus) : _bus(std::move(bus)) {}

bool LauncherBadge::setCount(int count)
{
    if (!_bus.isConnected())
        return false;
    QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(kObjectPath), QLatin1String(kInterface),
                                                     QStringLiteral("Update"));
    const QVariantMap properties{
        {QStringLiteral("count"), qint64(count)},
        {QStringLiteral("count-visible"), count > 0},
    };
    signal << QString::fromLatin1(kAppUri) << properties;
    return _bus.send(signal);
}

} // namespace ostrel
