/*
 * Asks the Secret Service for the items matching two attributes, then deletes the returned paths
 * one by one. The calls block the calling thread and share a single deadline, so a slow search
 * leaves less time for the deletions. The count covers only deletions that the service reports as
 * finished.
 */
#include "host/platform/secret_service_wipe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDebug>
#include <QDeadlineTimer>
#include <QMap>

namespace ostrel::host::platform {

namespace {
const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
// The schema and attribute under which QtKeychain files the library's items.
const QString kKeychainSchema = QStringLiteral("org.qt.keychain");

QDBusMessage callWithin(QDBusConnection &bus, const QDBusMessage &message, const QDeadlineTimer &deadline)
{
    const qint64 left = deadline.remainingTime();
    // Once time is up, an error reply is made locally, so callers handle it like any failed call
    // and the bus is not used.
    if (left == 0)
        return message.createErrorReply(QDBusError::NoReply, QString());
    // Each call gets what is left of the whole: of 10000 ms with 2500 spent, the next may take
    // 7500.
    return bus.call(message, QDBus::Block, int(qMax<qint64>(1, left)));
}
} // namespace

int deleteSecretServiceItems(const QString &service, int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qWarning().noquote() << "[wipe] no session bus: secure-store items left in place";
        return 0;
    }
    const QDeadlineTimer deadline(timeoutMs);
    // Qt must know this map type before it can be written into a D-Bus message.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> attributes;
    attributes.insert(QStringLiteral("xdg:schema"), kKeychainSchema);
    attributes.insert(QStringLiteral("server"), service);
    QDBusMessage search = QDBusMessage::createMethodCall(kSecrets, kSecretsPath, kServiceInterface,
                                                         QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    const QDBusMessage found = callWithin(bus, search, deadline);
    if (found.type() != QDBusMessage::ReplyMessage) {
        qWarning().noquote() << "[wipe] secure-store search failed:" << found.errorName();
        return 0;
    }
    // Unlocked and locked items alike; a locked item that needs a prompt stays and is reported.
    QList<QDBusObjectPath> items;
    // The arguments are separate arrays of object paths, joined here into one list.
    for (const QVariant &arg : found.arguments())
        items += qdbus_cast<QList<QDBusObjectPath>>(arg);
    int deleted = 0;
    for (const QDBusObjectPath &item : std::as_const(items)) {
        const QDBusMessage del =
            QDBusMessage::createMethodCall(kSecrets, item.path(), kItemInterface, QStringLiteral("Delete"));
        const QDBusMessage reply = callWithin(bus, del, deadline);
        // Delete answers with a prompt's path, where "/" means none is needed and the item is
        // gone. With another path the deletion waits for a prompt that is not run here, so it is
        // not counted.
        if (reply.type() == QDBusMessage::ReplyMessage
            && reply.arguments().value(0).value<QDBusObjectPath>().path() == QLatin1String("/"))
            ++deleted;
    }
    if (deleted < items.size())
        qWarning().noquote() << "[wipe]" << items.size() - deleted << "secure-store items could not be deleted";
    return deleted;
}

} // namespace ostrel::host::platform
