#include "data/network/connection/network_path_watcher.h"

namespace ostrel {

NetworkPathWatcher::NetworkPathWatcher(bool usePlatform, QObject *parent) : QObject(parent)
{
    if (!usePlatform || !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return;
    QNetworkInformation *info = QNetworkInformation::instance();
    if (!info)
        return;
    _listening = true;
    auto read = [this, info] { update(info->reachability(), info->transportMedium()); };
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, this, read);
    QObject::connect(info, &QNetworkInformation::transportMediumChanged, this, read);
    read();
}

QString NetworkPathWatcher::interfaceName(QNetworkInformation::TransportMedium medium)
{
    switch (medium) {
    case QNetworkInformation::TransportMedium::Ethernet: return QStringLiteral("ethernet");
    case QNetworkInformation::TransportMedium::Cellular: return QStringLiteral("cellular");
    case QNetworkInformation::TransportMedium::WiFi: return QStringLiteral("wifi");
    case QNetworkInformation::TransportMedium::Bluetooth: return QStringLiteral("bluetooth");
    case QNetworkInformation::TransportMedium::Unknown: break;
    }
    return QStringLiteral("unknown");
}

void NetworkPathWatcher::update(QNetworkInformation::Reachability reachability,
                                QNetworkInformation::TransportMedium medium)
{
    // An unknown reachability says nothing about the path.
    if (reachability == QNetworkInformation::Reachability::Unknown)
        return;
    const Reading reading{reachability != QNetworkInformation::Reachability::Disconnected, interfaceName(medium)};
    const bool first = !_last.has_value();
    if (!first && *_last == reading)
        return;
    _last = reading;
    if (!first)
        Q_EMIT pathChanged(reading.satisfied, reading.interfaceName);
}

} // namespace ostrel
