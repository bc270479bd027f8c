/*
 * Picks a push distributor from the names on the bus, exports this object and asks the distributor
 * to register it under a random token made at construction. The distributor then calls the slots,
 * which check sender and token before they emit a signal or log. The export comes before the
 * Register call because callbacks need the object and its name in place. Registration is
 * asynchronous: true means the request was issued, not accepted.
 */
#include "host/platform/unified_push.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QUuid>

namespace ostrel::host::platform {

namespace {
const QString kDistributorInterface = QStringLiteral("org.unifiedpush.Distributor1");
} // namespace

UnifiedPushConnector::UnifiedPushConnector(QDBusConnection bus, QString serviceName, QObject *parent)
    : QObject(parent), _bus(std::move(bus)), _serviceName(std::move(serviceName)),
      _token(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

UnifiedPushConnector::~UnifiedPushConnector()
{
    if (!_exported)
        return;
    _bus.unregisterObject(kConnectorPath);
    _bus.unregisterService(_serviceName);
}

bool UnifiedPushConnector::registerWithDistributor()
{
    if (!_bus.isConnected() || !_bus.interface())
        return false;
    QStringList names = _bus.interface()->registeredServiceNames().value();
    // Sorting makes the choice independent of the bus's order: of names ending in "a" and "b", the
    // first is taken.
    names.sort();
    _distributor.clear();
    for (const QString &name : std::as_const(names))
        if (name.startsWith(kDistributorPrefix)) {
            _distributor = name;
            break;
        }
    if (_distributor.isEmpty())
        return false;
    // Incoming calls carry the sender's unique name, not its well-known one, so the owner is
    // looked up now for later comparison.
    _distributorOwner = _bus.interface()->serviceOwner(_distributor).value();
    // A repeated call keeps the existing export and sends only a new request, with the same token.
    if (!_exported) {
        _exported = _bus.registerObject(kConnectorPath, this, QDBusConnection::ExportAllSlots)
                    && _bus.registerService(_serviceName);
        if (!_exported) {
            // The object may have been exported before the name was refused, so that half is
            // undone.
            _bus.unregisterObject(kConnectorPath);
            qInfo().noquote() << "OstrelPush could not take the push callback name";
            return false;
        }
    }
    QDBusMessage call = QDBusMessage::createMethodCall(_distributor, kDistributorPath, kDistributorInterface,
                                                       QStringLiteral("Register"));
    call << _serviceName << _token << QStringLiteral("Ostrel");
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    // The connection ends with this object, so a late reply does not reach it after destruction.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QString, QString> reply = *w;
        if (reply.isError() || reply.argumentAt<0>() != QLatin1String("REGISTRATION_SUCCEEDED"))
            qInfo().noquote() << "OstrelPush push distributor refused the registration";
    });
    return true;
}

bool UnifiedPushConnector::fromOurDistributor(const QString &token) const
{
    // The D-Bus test comes first because message() has meaning only during such a call. An empty
    // owner, left by a failed lookup, matches no sender.
    return calledFromDBus() && !_distributorOwner.isEmpty() && message().service() == _distributorOwner
           && token == _token;
}

void UnifiedPushConnector::NewEndpoint(const QString &token, const QString &endpoint)
{
    if (fromOurDistributor(token) && !endpoint.isEmpty())
        Q_EMIT endpointReceived(endpoint);
}

void UnifiedPushConnector::Message(const QString &token, const QByteArray &message, const QString &)
{
    if (fromOurDistributor(token))
        Q_EMIT messageReceived(message);
}

void UnifiedPushConnector::Unregistered(const QString &token)
{
    if (fromOurDistributor(token))
        qInfo().noquote() << "OstrelPush push distributor ended the registration";
}

} // namespace ostrel::host::platform
