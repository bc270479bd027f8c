// A private D-Bus daemon for one test, standing in for the session or the system bus. Its only service directory
// is the test's own (empty unless the test adds a service file), so nothing installed on the machine, such as a
// notification daemon or a portal, is ever activated on it.
#pragma once

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

namespace ostrel::test {

class PrivateBus {
public:
    PrivateBus()
    {
        if (!_dir.isValid() || !QDir().mkpath(serviceDir()))
            return;
        QFile config(_dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%2</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                         .arg(_dir.path(), serviceDir())
                         .toUtf8());
        config.close();
        _daemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                       QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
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
    // The bus's one service directory; the daemon reads a service file added here on the next activation.
    QString serviceDir() const { return _dir.filePath(QStringLiteral("services")); }
    // Makes `name` activatable by running `exec` (a command line).
    bool addService(const QString &name, const QString &exec) const
    {
        QFile file(serviceDir() + QLatin1Char('/') + name + QStringLiteral(".service"));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n").arg(name, exec).toUtf8());
        return true;
    }
    // A new connection of its own to this bus.
    QDBusConnection connect()
    {
        const QString name = QStringLiteral("private-bus-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
        _names << name;
        return QDBusConnection::connectToBus(_address, name);
    }

private:
    QTemporaryDir _dir{QDir::tempPath() + QStringLiteral("/ostrel-bus-XXXXXX")};
    QProcess _daemon;
    QString _address;
    QStringList _names;
};

} // namespace ostrel::test
