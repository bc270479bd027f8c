// Wake from system sleep, from logind's PrepareForSleep signal (false: the system has resumed).
#pragma once

#include <QDBusConnection>
#include <QObject>

namespace ostrel {

class SystemSleepWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr auto kService = "org.freedesktop.login1";
    static constexpr auto kPath = "/org/freedesktop/login1";
    static constexpr auto kInterface = "org.freedesktop.login1.Manager";
    static constexpr auto kSignal = "PrepareForSleep";

    // Listens on `bus` (the system bus in the product); without a bus or logind it stays silent.
    explicit SystemSleepWatcher(QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);

    [[nodiscard]] bool isListening() const { return _listening; }

Q_SIGNALS:
    void resumed();

private Q_SLOTS:
    void onPrepareForSleep(bool goingToSleep);

private:
    bool _listening = false;
};

} // namespace ostrel
