#include "host/platform/desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

namespace ostrel::host::platform {

namespace {
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Runs `onFinished` with the finished call, unless `context` is gone by then.
void whenFinished(const QDBusPendingCall &call, QObject *context,
                  std::function<void(QDBusPendingCallWatcher *)> onFinished)
{
    auto *watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [onFinished = std::move(onFinished)](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        onFinished(w);
    });
}
} // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject *parent)
    : QObject(parent), _bus(std::move(bus))
{
    if (!_bus.isConnected())
        return;
    _subscribed = subscribe(true);
    _watcher = new QDBusServiceWatcher(kService, _bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &oldOwner, const QString &) {
        if (!oldOwner.isEmpty())
            Q_EMIT serverGone(oldOwner);
    });
}

DesktopNotifications::~DesktopNotifications()
{
    if (_subscribed)
        subscribe(false);
}

bool DesktopNotifications::subscribe(bool on)
{
    struct Signal {
        const char *name;
        const char *slot;
    };
    const Signal signals_[] = {
        {"ActionInvoked", SLOT(onActionInvoked(uint, QString))},
        {"NotificationReplied", SLOT(onReplied(uint, QString))},
        {"NotificationClosed", SLOT(onClosed(uint, uint))},
        {"ActivationToken", SLOT(onActivationToken(uint, QString))},
    };
    bool all = true;
    for (const Signal &s : signals_) {
        const QString name = QLatin1String(s.name);
        all = (on ? _bus.connect(kService, kPath, kInterface, name, this, s.slot)
                  : _bus.disconnect(kService, kPath, kInterface, name, this, s.slot))
              && all;
    }
    return all;
}

void DesktopNotifications::capabilities(CapabilitiesDone done)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    whenFinished(_bus.asyncCall(call), this, [done = std::move(done)](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<QStringList> reply = *w;
        done(reply.isError() ? QStringList() : reply.value(), reply.error());
    });
}

void DesktopNotifications::notify(const Notification &n, NotifyDone done)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << n.appName << n.replacesId << n.appIcon << n.summary << n.body << n.actions << n.hints << n.expireTimeoutMs;
    whenFinished(_bus.asyncCall(call), this, [done = std::move(done)](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<uint> reply = *w;
        done(reply.isError() ? 0u : reply.value(), reply.reply().service(), reply.error());
    });
}

void DesktopNotifications::close(uint id)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << id;
    _bus.asyncCall(call);
}

void DesktopNotifications::onActionInvoked(uint id, const QString &actionKey)
{
    Q_EMIT actionInvoked(id, actionKey);
}

void DesktopNotifications::onReplied(uint id, const QString &text)
{
    Q_EMIT replied(id, text);
}

void DesktopNotifications::onClosed(uint id, uint reason)
{
    Q_EMIT closed(id, reason);
}

void DesktopNotifications::onActivationToken(uint id, const QString &token)
{
    Q_EMIT activationToken(id, token);
}

} // namespace ostrel::host::platform
