// Small stand-ins for desktop services, speaking their real D-Bus interfaces on a private bus: a notification
// server (with KDE's inline reply), a UnifiedPush distributor, and a listener for launcher-entry badges.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace ostrel::test {

// Each object here works on the bus connection it is given and keeps what arrives in public
// members for a test to read. The notification server hands out ids and tracks what is on screen,
// the distributor remembers who registered so that it can call back, and the listener collects
// badge updates. Bus traffic comes in through the Qt event loop, so a test has to let it run
// before it looks. A constructor that fails to get its name or subscription shows this only
// through registered or listening.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // The arguments of one Notify call and the id it was answered with, so that a replacement can
    // be told from a new notification.
    struct Posted {
        uint id;
        QString appName;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
        uint replacesId;
    };

    FakeNotificationServer(QDBusConnection bus, QStringList capabilities)
        : _bus(std::move(bus)), _capabilities(std::move(capabilities))
    {
        // The object is exported before the name is claimed, so a client that sees the name appear
        // finds the object already there. Exporting the signals sends each emitted one out on the
        // bus.
        _bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
        _registered = _bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    ~FakeNotificationServer() override
    {
        _bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        _bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
    bool registered() const { return _registered; }

    // The full history: a replacement adds an entry of its own, and closing removes none.
    QList<Posted> posted;
    QList<uint> closedIds;
    // The ids on screen (posted and neither closed nor replaced), in the order they were first shown.
    QList<uint> onScreen;

    // Searches the history from the oldest entry, closed and replaced ones included. The pointer
    // is good only until posted changes.
    const Posted *bySummary(const QString &summary) const
    {
        for (const Posted &p : posted)
            if (p.summary == summary)
                return &p;
        return nullptr;
    }

public Q_SLOTS:
    // Ids count up from 101. A call that replaces 101 gets 101 back while it is on screen, and a
    // new id once it has been closed.
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        // A notification still on screen is replaced in place and keeps its id; any other id means a new one.
        const uint id = onScreen.contains(replacesId) ? replacesId : ++_nextId;
        if (!onScreen.contains(id))
            onScreen << id;
        posted << Posted{id, appName, appIcon, summary, body, actions, hints, timeout, replacesId};
        return id;
    }
    QStringList GetCapabilities() { return _capabilities; }
    // The return value and the three references become the four strings of the D-Bus reply, in
    // that order.
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake");
    }
    // Reason 3 stands for a notification closed by this call. The signal goes out even for an id
    // that is not on screen.
    void CloseNotification(uint id)
    {
        closedIds << id;
        onScreen.removeAll(id);
        Q_EMIT NotificationClosed(id, 3);
    }

Q_SIGNALS:
    // Only NotificationClosed is emitted by the class itself; a test emits the others to play the
    // user's part.
    void ActionInvoked(uint id, const QString &actionKey);
    void NotificationReplied(uint id, const QString &text);
    void NotificationClosed(uint id, uint reason);
    void ActivationToken(uint id, const QString &token);

private:
    QDBusConnection _bus;
    QStringList _capabilities;
    uint _nextId = 100;
    bool _registered = false;
};

// Its bus name starts with the prefix by which UnifiedPush connectors look for distributors.
class FakeDistributor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.unifiedpush.Distributor1")
public:
    explicit FakeDistributor(QDBusConnection bus) : _bus(std::move(bus))
    {
        _bus.registerObject(QStringLiteral("/org/unifiedpush/Distributor"), this, QDBusConnection::ExportAllSlots);
        _registered = _bus.registerService(QStringLiteral("org.unifiedpush.Distributor.fake"));
    }
    bool registered() const { return _registered; }

    // Empty until Register has run; call uses it as the address to send to.
    QString serviceName;
    QString token;

    // Calls the connector the way a distributor does (without waiting for an answer).
    void call(const QString &method, const QVariantList &arguments, QDBusConnection *from = nullptr)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(serviceName, QStringLiteral("/org/unifiedpush/Connector"),
                                                        QStringLiteral("org.unifiedpush.Connector1"), method);
        // With another connection in from, the same call reaches the connector from a different
        // sender.
        m.setArguments(arguments);
        (from ? *from : _bus).send(m);
    }

public Q_SLOTS:
    // The reference becomes a second return value on the bus. Every registration succeeds, and a
    // later one overwrites the stored name and token.
    QString Register(const QString &service, const QString &registrationToken, const QString &,
                     QString &reason)
    {
        serviceName = service;
        token = registrationToken;
        reason.clear();
        return QStringLiteral("REGISTRATION_SUCCEEDED");
    }
    Q_NOREPLY void Unregister(const QString &) {}

private:
    QDBusConnection _bus;
    bool _registered = false;
};

class LauncherEntryListener : public QObject {
    Q_OBJECT
public:
    explicit LauncherEntryListener(QDBusConnection bus) : _bus(std::move(bus))
    {
        // The empty service and path match any sender and any object, since each application sends
        // this signal from its own.
        _listening = _bus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                  QStringLiteral("Update"), this, SLOT(onUpdate(QString, QVariantMap)));
    }
    bool listening() const { return _listening; }

    struct Update {
        QString appUri;
        QVariantMap properties;
    };
    QList<Update> updates;

private Q_SLOTS:
    void onUpdate(const QString &appUri, const QVariantMap &properties) { updates << Update{appUri, properties}; }

private:
    QDBusConnection _bus;
    bool _listening = false;
};

} // namespace ostrel::test
