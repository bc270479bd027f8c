// Host end of "ostrel/window": the library's theme for the main window, the title-bar height and the splash.
// The window manager draws the title bar here, so the host applies the theme's colour and dark hint to the
// window and reports a title-bar height of 0 (the library's content starts at the top of the window).
#pragma once

#include "engine/method_channel.h"

#include <QColor>
#include <QWidget>

namespace ostrel::host {

inline const QString kWindowChannel = QStringLiteral("ostrel/window");

class OstrelWindowPlugin {
public:
    OstrelWindowPlugin() = delete;

    struct Theme {
        bool dark = false;
        QColor color;
        QColor border;
        bool operator==(const Theme &) const = default;
    };

    static void registerWith(engine::BinaryMessenger *messenger);
    static void reset();

    // The theme a "setTheme" argument stands for: missing or mistyped keys take their defaults.
    [[nodiscard]] static Theme themeFromArgument(const QVariant &argument);
    // The light theme every window gets before the library's first "setTheme".
    [[nodiscard]] static Theme initialTheme();
    [[nodiscard]] static Theme saved();

    // Stores the theme and applies it to the target window, when there is one.
    static void setTheme(const QVariant &argument);
    // Applies the saved theme to `window`.
    static void reapply(QWidget *window);
    // The main window; else the first main-window-class window; else the active or first top-level window.
    static QWidget *targetWindow();

    static constexpr double kTitleBarHeight = 0.0;
};

} // namespace ostrel::host
