/*
 * Keeps state in one shared JSON file and removes the delivered notifications of chats that were
 * read. The file functions change the JSON object inside update callbacks and leave the file alone
 * when no data directory is known. The removal functions reach notifications only through
 * `delivered`, whose `list` and `remove` have to be installed first; until then nothing is
 * removed. Chats are compared by their bareJid form, so case and resource do not matter.
 */
#include "host/ostrel_nse_store.h"

#include "host/platform/locked_json_file.h"
#include "host/platform/secret_service_wipe.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>

namespace ostrel::host {

namespace {
Q_LOGGING_CATEGORY(storeLog, "ostrel.nse.store", QtInfoMsg)

platform::LockedJsonFile sharedFile()
{
    return platform::LockedJsonFile(OstrelNseStore::storeFile());
}

QStringList stringList(const QJsonValue &value)
{
    QStringList out;
    if (!value.isArray())
        return out;
    for (const QJsonValue &v : value.toArray()) {
        // One entry of another type makes the whole list count as empty instead of giving part of
        // it.
        if (!v.isString())
            return {};
        out << v.toString();
    }
    return out;
}

QString trimmedVisible(QString text)
{
    // trimmed() takes off white space only, and U+200B is not white space, so a title of just that
    // character would not pass as blank.
    text.remove(QChar(0x200B));
    return text.trimmed();
}

void runLater(std::function<void()> completion)
{
    // Queued on the event loop, so the completion runs after the caller has returned and not
    // inside the call.
    if (completion)
        QTimer::singleShot(0, QCoreApplication::instance(), std::move(completion));
}

void removeMatching(const std::function<bool(const OstrelDeliveredNotification &)> &matches)
{
    const auto &delivered = OstrelNseStore::delivered;
    if (!delivered.list || !delivered.remove)
        return;
    // The ids are gathered first and then removed in one call, so nothing is removed while the
    // list is being walked.
    QStringList ids;
    for (const OstrelDeliveredNotification &n : delivered.list())
        if (matches(n))
            ids << n.requestId;
    if (!ids.isEmpty())
        delivered.remove(ids);
}
} // namespace

OstrelNseStore::DeliveredNotifications OstrelNseStore::delivered;

QString OstrelNseStore::groupDir()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/ostrel/group");
}

QString OstrelNseStore::storeFile()
{
    const QString dir = groupDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/shared.json");
}

QString OstrelNseStore::bareJid(const QString &text)
{
    // "Room/Phone" gives "room". Empty pieces are skipped, so a text of nothing but slashes has no
    // first piece and is returned whole.
    const QStringList pieces = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return (pieces.isEmpty() ? text : pieces.first()).toLower();
}

bool OstrelNseStore::notificationMatches(const OstrelDeliveredNotification &notification, const QString &chat)
{
    const QString wanted = bareJid(chat);
    // An empty chat matches every notification, so removeDelivered with an empty chat removes all
    // that are listed. isReadGhost checks for an empty chat itself before it asks here.
    if (wanted.isEmpty())
        return true;
    QStringList candidates{notification.threadId};
    for (const char *key : {"jid", "from", "chat"}) {
        const QVariant v = notification.userInfo.value(QLatin1String(key));
        if (v.typeId() == QMetaType::QString)
            candidates << v.toString();
    }
    for (const QString &candidate : std::as_const(candidates))
        if (bareJid(candidate) == wanted)
            return true;
    return false;
}

bool OstrelNseStore::isBlankContent(const OstrelDeliveredNotification &notification)
{
    return trimmedVisible(notification.title).isEmpty() && trimmedVisible(notification.subtitle).isEmpty()
           && trimmedVisible(notification.body).isEmpty();
}

bool OstrelNseStore::isReadGhost(const OstrelDeliveredNotification &notification, const QString &chat)
{
    const QVariant cmd = notification.userInfo.value(QStringLiteral("cmd"));
    if (cmd.typeId() == QMetaType::QString && cmd.toString() == QLatin1String("read"))
        return true;
    if (isBlankContent(notification))
        return true;
    return !chat.isEmpty() && notificationMatches(notification, chat);
}

void OstrelNseStore::removeDelivered(const QString &chat, std::function<void()> completion)
{
    removeMatching([&chat](const OstrelDeliveredNotification &n) { return notificationMatches(n, chat); });
    runLater(std::move(completion));
}

void OstrelNseStore::removeReadGhosts(const QString &chat, const QStringList &extraIds,
                                      std::function<void()> completion)
{
    // These ids are passed on without being looked up in the list first.
    if (!extraIds.isEmpty() && delivered.remove)
        delivered.remove(extraIds);
    removeMatching([&chat](const OstrelDeliveredNotification &n) { return isReadGhost(n, chat); });
    runLater(std::move(completion));
}

void OstrelNseStore::addRemoteRead(const QString &chat)
{
    const QString bare = bareJid(chat);
    if (bare.isEmpty() || storeFile().isEmpty())
        return;
    sharedFile().update([&bare](QJsonObject &object) {
        // Stored in bare form and once each: "Room/a" followed by "room/b" leaves the single entry
        // "room".
        QStringList reads = stringList(object.value(kRemoteReads));
        if (reads.contains(bare))
            return false;
        reads << bare;
        object.insert(kRemoteReads, QJsonArray::fromStringList(reads));
        return true;
    });
}

QStringList OstrelNseStore::takeRemoteReads()
{
    QStringList reads;
    if (storeFile().isEmpty())
        return reads;
    // Reading and emptying share one update; in two separate steps, a chat added in between would
    // be lost.
    sharedFile().update([&reads](QJsonObject &object) {
        reads = stringList(object.value(kRemoteReads));
        object.insert(kRemoteReads, QJsonArray());
        return true;
    });
    return reads;
}

QVariantList OstrelNseStore::takePushInbox()
{
    QVariantList payloads;
    if (storeFile().isEmpty())
        return payloads;
    sharedFile().update([&payloads](QJsonObject &object) {
        if (!object.contains(kPushInbox))
            return false;
        // take() removes the inbox even when an entry that is not an object empties the result, so
        // the next call does not meet the same entries again.
        const QJsonValue inbox = object.take(kPushInbox);
        for (const QJsonValue &entry : inbox.toArray()) {
            if (!entry.isObject()) {
                payloads.clear();
                break;
            }
            payloads << entry.toObject().toVariantMap();
        }
        return true;
    });
    return payloads;
}

void OstrelNseStore::setValue(const QString &key, const QJsonValue &value)
{
    if (storeFile().isEmpty())
        return;
    sharedFile().update([&](QJsonObject &object) {
        object.insert(key, value);
        return true;
    });
}

QJsonValue OstrelNseStore::value(const QString &key)
{
    if (storeFile().isEmpty())
        return {};
    return sharedFile().read().value(key);
}

void OstrelNseStore::clearE2eSnapshot()
{
    if (storeFile().isEmpty())
        return;
    sharedFile().update([](QJsonObject &object) {
        // The names listed in the two indexes have to go first: once the indexes are removed,
        // nothing tells which keys belonged to the snapshot.
        for (const QString &index : {kE2eSnapshotSIndex, kE2eSnapshotPIndex})
            for (const QString &name : stringList(object.value(index)))
                object.remove(name);
        for (const QString &key : {kE2eSnapshotMeta, kE2eSnapshotSIndex, kE2eSnapshotPIndex, kE2eSnapshot})
            object.remove(key);
        return true;
    });
}

void OstrelNseStore::clear()
{
    if (!storeFile().isEmpty())
        sharedFile().update([](QJsonObject &object) {
            object.insert(kUnreadCount, 0);
            object.remove(kPushInbox);
            return true;
        });
    clearE2eSnapshot();
    qCInfo(storeLog) << "cleared nse state";
}

void OstrelNseStore::wipeAll()
{
    clear();
    const QString dir = groupDir();
    if (!dir.isEmpty()) {
        sharedFile().remove();
        // Failures are skipped: the wipe always completes.
        QDir(dir).removeRecursively();
    }
    // Stands outside the check above, since these items do not depend on the data directory.
    platform::deleteSecretServiceItems(kSecureStoreService);
    qCInfo(storeLog) << "wiped all nse state";
}

} // namespace ostrel::host
