// A private D-Bus daemon for one test: stands in for the system bus, where fake system services live.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QUuid>

namespace ostrel::test {

class PrivateBus {
public:
    PrivateBus()
    {
        _daemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--print-address=1")});
        if (_daemon.waitForStarted(5000) && _daemon.waitForReadyRead(5000))
            _address = QString::fromUtf8(_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        for (const QString &name : std::as_const(_names))
            QDBusConnection::disconnectFromBus(name);
        _daemon.terminate();
        if (!_daemon.waitForFinished(3000))
            _daemon.kill();
        _daemon.waitForFinished(3000);
    }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    const QString &address() const { return _address; }
    // A new connection of its own to this bus.
    QDBusConnection connect()
    {
        const QString name = QStringLiteral("private-bus-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
        _names << name;
        return QDBusConnection::connectToBus(_address, name);
    }

private:
    QProcess _daemon;
    QString _address;
    QStringList _names;
};

} // namespace ostrel::test
