#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <optional>
#include <string>

namespace ostrel::test {

// Why the keychain tests cannot run here (none when a Secret Service is reachable on the session bus).
inline std::optional<std::string> secretServiceMissing()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || !QDBusConnection::sessionBus().isConnected())
        return "no D-Bus session bus; run inside scripts/keyring-session";
    auto *bus = QDBusConnection::sessionBus().interface();
    const QString secrets = QStringLiteral("org.freedesktop.secrets");
    if (!bus->isServiceRegistered(secrets).value() && !bus->activatableServiceNames().value().contains(secrets))
        return "no Secret Service on the session bus; run inside scripts/keyring-session";
    return std::nullopt;
}

} // namespace ostrel::test
