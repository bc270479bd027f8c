// The program's life cycle around the main window: launch steps, wake from sleep, outbox flush when the
// program steps back, reopening by a later launch, and invite links.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

namespace ostrel::host {

class MainWindow;
namespace platform {
class LogindWakeWatcher;
}

class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate(MainWindow *window, QDBusConnection systemBus, QObject *parent = nullptr);
    ~AppDelegate() override;

    // Before the library starts: the launch splash and the focus tracker.
    void applicationWillFinishLaunching();
    // After the library started: theme, wake observer, outbox flush on hide and deactivation.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();

    // A later launch (or the user) asks for the program again; false when the request is refused.
    bool applicationShouldHandleReopen();
    // A click on one of the program's notifications: the main window comes forward (the activation token, when
    // the notification server gave one, lets a Wayland compositor allow it).
    void activateForNotification(const QString &activationToken);
    // Hands each invite link to the library; anything else is ignored and logged without its text.
    void openURLs(const QStringList &urls);
    // What a later launch of the same user forwarded: reopen, then its links. The launch's activation token
    // (Wayland) and startup id (X11) let the window take the focus and end the launcher's busy feedback.
    void handleForwardedLaunch(const QStringList &arguments, const QString &activationToken = {},
                               const QString &startupId = {});

private:
    void bringMainWindowForward();
    void onApplicationStateChanged(Qt::ApplicationState state);

    QPointer<MainWindow> _window;
    QDBusConnection _systemBus;
    platform::LogindWakeWatcher *_wakeWatcher = nullptr;
    Qt::ApplicationState _lastState = Qt::ApplicationInactive;
    bool _launched = false;
};

} // namespace ostrel::host
