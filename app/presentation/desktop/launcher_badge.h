// The count on the program's launcher icon (task bar, dock): the com.canonical.Unity.LauncherEntry "Update"
// signal for the program's desktop entry, which docks and task managers that show counts listen for. Without a
// session bus nothing is sent.
#pragma once

#include <QDBusConnection>
#include <QString>

namespace ostrel {

class LauncherBadge {
public:
    static constexpr char kInterface[] = "com.canonical.Unity.LauncherEntry";
    static constexpr char kObjectPath[] = "/im/ostrel/Ostrel/LauncherEntry";
    static constexpr char kAppUri[] = "application://ostrel.desktop";

    explicit LauncherBadge(QDBusConnection bus = QDBusConnection::sessionBus());

    // Shows `count` on the launcher icon, or removes the count when it is 0. False when nothing could be sent.
    bool setCount(int count);

private:
    QDBusConnection _bus;
};

} // namespace ostrel
