// Tells when the machine woke from sleep: logind's PrepareForSleep(false) on the system bus.
#pragma once

#include <QDBusConnection>
#include <QObject>

namespace ostrel::host::platform {

class LogindWakeWatcher : public QObject {
    Q_OBJECT
public:
    // Only signals sent by the owner of logind's well-known name count.
    explicit LogindWakeWatcher(QDBusConnection systemBus, QObject *parent = nullptr);
    ~LogindWakeWatcher() override;

    bool isWatching() const { return _watching; }

Q_SIGNALS:
    void woke();

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

private:
    QDBusConnection _bus;
    bool _watching = false;
};

} // namespace ostrel::host::platform
