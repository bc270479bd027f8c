// The X11 startup-notification protocol, as far as a program that was started needs it: a launcher shows busy
// feedback for a startup id until a "remove" message for it arrives on the root window.
#pragma once

#include <QByteArray>
#include <QList>

class QWidget;

namespace ostrel::host::platform {

// The message as the 20-byte pieces of its client messages (the first goes as _NET_STARTUP_INFO_BEGIN, the rest
// as _NET_STARTUP_INFO); the last piece ends with the message's terminating NUL.
[[nodiscard]] QList<QByteArray> startupInfoPieces(const QByteArray &message);
// "remove: ID=<id>" with the id quoted as the protocol asks (spaces, quotes and backslashes escaped).
[[nodiscard]] QByteArray startupRemoveMessage(const QByteArray &startupId);

// Marks `window` as the one the launch with `startupId` opened, so that the window manager takes the launch's
// time for the activation that follows. Nothing happens off X11 or without an id.
void markX11StartupWindow(QWidget *window, const QByteArray &startupId);
// Ends the busy feedback of the launch with `startupId`. Nothing happens off X11 or without an id.
void endX11Startup(const QByteArray &startupId);

} // namespace ostrel::host::platform
