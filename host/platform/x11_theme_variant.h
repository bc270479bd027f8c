// Tells X11 window managers that follow GTK's decoration hint to draw a window's title bar dark or light.
// Does nothing on other platforms (Wayland compositors draw what they choose).
#pragma once

class QWidget;

namespace ostrel::host::platform {

void setX11ThemeVariant(QWidget *window, bool dark);

} // namespace ostrel::host::platform
