// State shared by the push channel and the notification layer of OstrelPushPlugin (process-wide, main thread).
#pragma once

#include "host/ostrel_push_plugin.h"
#include "host/platform/desktop_notifications.h"
#include "host/platform/unified_push.h"

#include <QHash>
#include <QLoggingCategory>
#include <QPointer>

#include <deque>
#include <functional>

namespace ostrel::host {

Q_DECLARE_LOGGING_CATEGORY(pushLog)

// One notification the host posted, as long as it may still be on screen or in the server's history.
struct PostedNotification {
    uint id = 0; // 0 while the server has not answered yet
    QString server; // the unique bus name of the server that holds it
    QString requestId;
    QString jid;
    QString title;
    QString body;
    bool postedWhileActive = false;
    bool withdrawn = false; // withdrawn before the server answered: closed as soon as it does
};

// A chat's message notification is posted one at a time, each taking the place of the one before.
struct ChatNotificationQueue {
    bool posting = false;
    std::deque<std::function<void()>> waiting;
};

struct PushState {
    QPointer<engine::MethodChannel> channel;
    QPointer<QObject> root; // parent of the tasks and D-Bus helpers of one registration
    OstrelPushPlugin::Environment environment;
    bool ready = false;
    std::optional<QString> tokenHex;
    QList<engine::MethodReply> waiters;
    QStringList pendingTaps;
    QVariantList pendingReplies;
    QVariantList pendingReadSyncs;
    std::function<void()> outboxCompletion;
    QPointer<HostTask> outboxTimeoutItem;

    QPointer<platform::DesktopNotifications> notifications;
    QPointer<platform::UnifiedPushConnector> pushConnector;
    std::optional<QStringList> capabilities;
    std::deque<PostedNotification> posted;
    QHash<QString, ChatNotificationQueue> chatQueues;
    QString activationToken;
};

PushState &pushState();

// Sends "tapped", "replied" or "readSync" now when the library is ready, else holds it.
void sendOrHold(const QString &method, const QVariant &argument, QVariantList &held);
// Sets the launcher badge and the tray tooltip; false when the desktop could not be told.
bool applyBadge(qint64 count);

// Notification layer (ostrel_notifications.cpp).
void installNotificationDelegate();
void showLocal(const QVariant &arguments, const engine::MethodReply &reply);
void handlePushMessage(const QByteArray &message);
// The notifications on screen, for OstrelNseStore's removal rules.
void installDeliveredRecord();

// Incoming-call notifications (ostrel_call_notifications.cpp).
void installCallNotifications();
void showCall(const QVariant &arguments, const engine::MethodReply &reply);
void withdrawCall(const QVariant &argument, const engine::MethodReply &reply);

} // namespace ostrel::host
