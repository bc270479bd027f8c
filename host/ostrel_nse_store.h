// The store shared with whatever leaves push payloads for the library while it runs elsewhere: a JSON file in
// the user's data folder ("<XDG data>/ostrel/group/shared.json"), changed only under a lock file and replaced
// atomically, so two processes never lose each other's entries. Nothing on this platform writes push payloads
// while the program is closed; the keys and their rules are kept so the library's paths stay the same.
#pragma once

#include <QJsonValue>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace ostrel::host {

// A notification still on screen, as the matching rules see it.
struct OstrelDeliveredNotification {
    QString requestId;
    QString threadId;
    QString title;
    QString subtitle;
    QString body;
    QVariantMap userInfo;
};

class OstrelNseStore {
public:
    OstrelNseStore() = delete;

    static inline const QString kRemoteReads = QStringLiteral("ostrel.remoteReads");
    static inline const QString kPushInbox = QStringLiteral("ostrel.pushInbox");
    static inline const QString kUnreadCount = QStringLiteral("ostrel.unreadCount");
    static inline const QString kAppActive = QStringLiteral("ostrel.appActive");
    static inline const QString kE2eSnapshot = QStringLiteral("ostrel.e2eSnapshot");
    static inline const QString kE2eSnapshotMeta = QStringLiteral("ostrel.e2eSnapshot.meta");
    static inline const QString kE2eSnapshotPIndex = QStringLiteral("ostrel.e2eSnapshot.pindex");
    static inline const QString kE2eSnapshotSIndex = QStringLiteral("ostrel.e2eSnapshot.sindex");
    // The library's secure store files its keychain items under this service (the same value on both sides).
    static inline const QString kSecureStoreService = QStringLiteral("ostrel");

    // The shared folder, or empty when the platform names no data folder.
    [[nodiscard]] static QString groupDir();
    [[nodiscard]] static QString storeFile();

    // Sign-out: unread count 0, no push inbox, no snapshot keys; remote reads and the active flag stay.
    static void clear();
    // Wipe: the whole shared folder and every secure-store item of the service.
    static void wipeAll();
    static void clearE2eSnapshot();

    // The waiting push payloads, taken out of the store; a malformed inbox is discarded.
    [[nodiscard]] static QVariantList takePushInbox();
    [[nodiscard]] static QStringList takeRemoteReads();
    static void addRemoteRead(const QString &chat);

    // Plain key access for the push plugin's own keys.
    static void setValue(const QString &key, const QJsonValue &value);
    [[nodiscard]] static QJsonValue value(const QString &key);

    // The notifications on screen and how to withdraw them; filled in by the notification layer.
    struct DeliveredNotifications {
        std::function<QList<OstrelDeliveredNotification>()> list;
        std::function<void(const QStringList &requestIds)> remove;
    };
    static DeliveredNotifications delivered;

    // Withdraws the notifications of a chat (all of them for the empty chat); the completion runs afterwards on
    // the event loop.
    static void removeDelivered(const QString &chat, std::function<void()> completion = {});
    // Withdraws notifications left over from a read chat, plus the given ones.
    static void removeReadGhosts(const QString &chat, const QStringList &extraIds = {},
                                 std::function<void()> completion = {});

    [[nodiscard]] static bool notificationMatches(const OstrelDeliveredNotification &notification, const QString &chat);
    [[nodiscard]] static bool isReadGhost(const OstrelDeliveredNotification &notification, const QString &chat);
    [[nodiscard]] static bool isBlankContent(const OstrelDeliveredNotification &notification);
    [[nodiscard]] static QString bareJid(const QString &text);
};

} // namespace ostrel::host
