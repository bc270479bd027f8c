// Client of the desktop's notification server (org.freedesktop.Notifications on the session bus): posting,
// withdrawing, and the server's signals. Signals are taken only from the current owner of the server's name.
#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class QDBusServiceWatcher;

namespace ostrel::host::platform {

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
    // Action keys understood by servers: a click on the notification, and the typed-reply field.
    static inline const QString kDefaultAction = QStringLiteral("default");
    static inline const QString kInlineReplyAction = QStringLiteral("inline-reply");

    struct Notification {
        QString appName;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions; // key, label, key, label...
        QVariantMap hints;
        int expireTimeoutMs = -1;
        // The server's id of a notification this one takes the place of (0: a new one).
        uint replacesId = 0;
    };

    explicit DesktopNotifications(QDBusConnection bus, QObject *parent = nullptr);
    ~DesktopNotifications() override;

    const QDBusConnection &bus() const { return _bus; }

    using CapabilitiesDone = std::function<void(const QStringList &capabilities, const QDBusError &error)>;
    // `server`: the unique bus name of the server that took the notification.
    using NotifyDone = std::function<void(uint id, const QString &server, const QDBusError &error)>;
    // Callbacks run on the event loop; they are dropped with this object.
    void capabilities(CapabilitiesDone done);
    void notify(const Notification &notification, NotifyDone done);
    void close(uint id);

Q_SIGNALS:
    void actionInvoked(uint id, const QString &actionKey);
    void replied(uint id, const QString &text);
    void closed(uint id, uint reason);
    void activationToken(uint id, const QString &token);
    // A server left (or gave its name to another): ids it handed out mean nothing any more. `server` is its
    // unique bus name.
    void serverGone(const QString &server);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &actionKey);
    void onReplied(uint id, const QString &text);
    void onClosed(uint id, uint reason);
    void onActivationToken(uint id, const QString &token);

private:
    bool subscribe(bool on);

    QDBusConnection _bus;
    QDBusServiceWatcher *_watcher = nullptr;
    bool _subscribed = false;
};

} // namespace ostrel::host::platform
