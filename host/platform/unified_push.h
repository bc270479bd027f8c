// An optional push channel on desktops that have a UnifiedPush distributor on the session bus: the program
// registers with the first distributor it finds and is called back at /org/unifiedpush/Connector with its
// endpoint and with push messages. Calls are believed only from that distributor and only for this
// registration's token.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>

namespace ostrel::host::platform {

class UnifiedPushConnector : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.unifiedpush.Connector1")
public:
    static inline const QString kDistributorPrefix = QStringLiteral("org.unifiedpush.Distributor.");
    static inline const QString kDistributorPath = QStringLiteral("/org/unifiedpush/Distributor");
    static inline const QString kConnectorPath = QStringLiteral("/org/unifiedpush/Connector");

    // `serviceName`: the well-known name the distributor calls back on.
    UnifiedPushConnector(QDBusConnection bus, QString serviceName, QObject *parent = nullptr);
    ~UnifiedPushConnector() override;

    // Registers with a distributor when one is running; false when there is none (nothing is registered then).
    bool registerWithDistributor();
    const QString &distributor() const { return _distributor; }

public Q_SLOTS:
    // The distributor's calls (org.unifiedpush.Connector1).
    Q_NOREPLY void NewEndpoint(const QString &token, const QString &endpoint);
    Q_NOREPLY void Message(const QString &token, const QByteArray &message, const QString &messageId);
    Q_NOREPLY void Unregistered(const QString &token);

Q_SIGNALS:
    void endpointReceived(const QString &endpoint);
    void messageReceived(const QByteArray &message);

private:
    bool fromOurDistributor(const QString &token) const;

    QDBusConnection _bus;
    QString _serviceName;
    QString _token;
    QString _distributor;
    QString _distributorOwner;
    bool _exported = false;
};

} // namespace ostrel::host::platform
