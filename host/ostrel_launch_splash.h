// The launch splash shown on slow machines until the main window first appears or the library asks to hide it.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

namespace ostrel::host {

class OstrelLaunchSplash {
public:
    OstrelLaunchSplash() = delete;

    // Whether this machine is slow enough to need the splash; never here, replaceable for tests.
    static std::function<bool()> slowMachine;

    // Shows the splash once per process when the machine is slow.
    static void show();
    // Closes the splash when it is shown; otherwise nothing.
    static void hide();
    static QWidget *window();

    static void reset();
};

} // namespace ostrel::host
