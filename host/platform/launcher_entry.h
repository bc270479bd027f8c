// The unread badge of the program's launcher icon: the com.canonical.Unity.LauncherEntry "Update" signal that
// docks and task managers (KDE, Dash to Dock, Plank...) listen for on the session bus.
#pragma once

#include <QDBusConnection>
#include <QString>

namespace ostrel::host::platform {

inline const QString kLauncherEntryInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
inline const QString kLauncherEntryPath = QStringLiteral("/im/ostrel/Ostrel/LauncherEntry");
inline const QString kLauncherAppUri = QStringLiteral("application://ostrel.desktop");

// Announces `count` (shown only when above 0); false when the signal could not be sent.
bool sendLauncherCount(const QDBusConnection &bus, qint64 count);

} // namespace ostrel::host::platform
