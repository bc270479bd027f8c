/*
 * Writes "dark" or "light" as UTF-8 text into the window's _GTK_THEME_VARIANT property over Qt's
 * own xcb connection. The window must already have a native handle, since internalWinId() does not
 * create one; without it the call returns and the choice is not kept for later.
 */
#include "host/platform/x11_theme_variant.h"

#include "host/platform/x11_atom.h"

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace ostrel::host::platform {

void setX11ThemeVariant(QWidget *window, bool dark)
{
    // Other platforms (offscreen included) may offer the interface without an X connection.
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb") || !window || window->internalWinId() == 0)
        return;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection))
        return;
    const xcb_atom_t variant = x11Atom(connection, "_GTK_THEME_VARIANT");
    const xcb_atom_t utf8 = x11Atom(connection, "UTF8_STRING");
    if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE)
        return;
    const char *value = dark ? "dark" : "light";
    // Replace mode overwrites an earlier value, so the call can be repeated when the theme
    // changes.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->internalWinId()), variant, utf8, 8,
                        uint32_t(std::strlen(value)), value);
    xcb_flush(connection);
}

} // namespace ostrel::host::platform
