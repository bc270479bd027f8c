#include "host/app_delegate.h"

#include "host/launch_arguments.h"
#include "host/main_window.h"
#include "host/ostrel_focus_tracker.h"
#include "host/ostrel_invite_plugin.h"
#include "host/ostrel_launch_splash.h"
#include "host/ostrel_push_plugin.h"
#include "host/ostrel_window_plugin.h"
#include "host/platform/logind_wake_watcher.h"
#include "host/platform/x11_startup_notification.h"

#include <QApplication>
#include <QDebug>

namespace ostrel::host {

AppDelegate::AppDelegate(MainWindow *window, QDBusConnection systemBus, QObject *parent)
    : QObject(parent), _window(window), _systemBus(std::move(systemBus))
{
}

AppDelegate::~AppDelegate()
{
    applicationWillTerminate();
}

void AppDelegate::applicationWillFinishLaunching()
{
    OstrelLaunchSplash::show();
    OstrelFocusTracker::install();
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (_launched)
        return;
    _launched = true;
    if (_window)
        OstrelWindowPlugin::reapply(_window);

    _wakeWatcher = new platform::LogindWakeWatcher(_systemBus, this);
    connect(_wakeWatcher, &platform::LogindWakeWatcher::woke, this, [] {
        // Not queued: a wake before the push channel exists is dropped.
        if (engine::MethodChannel *push = OstrelPushPlugin::channel())
            push->invokeMethod(QStringLiteral("systemResume"));
    });

    if (_window)
        connect(_window, &MainWindow::hidden, this, [] { OstrelPushPlugin::triggerOutboxFlush({}); });
    _lastState = QGuiApplication::applicationState();
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &AppDelegate::onApplicationStateChanged);
}

void AppDelegate::onApplicationStateChanged(Qt::ApplicationState state)
{
    const bool resigned = _lastState == Qt::ApplicationActive && state != Qt::ApplicationActive;
    _lastState = state;
    if (resigned)
        OstrelPushPlugin::triggerOutboxFlush({});
}

void AppDelegate::applicationWillTerminate()
{
    delete _wakeWatcher;
    _wakeWatcher = nullptr;
}

bool AppDelegate::applicationShouldHandleReopen()
{
    if (isBeforeDeadline(OstrelPushPlugin::ignoreReopenUntil)
        || isBeforeDeadline(OstrelFocusTracker::suppressActivationUntil))
        return false;
    bringMainWindowForward();
    return true;
}

void AppDelegate::bringMainWindowForward()
{
    if (!_window)
        return;
    // Only the main window comes back: the library's own closed dialogs stay closed.
    if (!_window->isVisible() || _window->isMinimized()) {
        _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
        _window->show();
    }
    _window->raise();
    _window->activateWindow();
}

void AppDelegate::activateForNotification(const QString &activationToken)
{
    if (!activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    // A click is the user's own request, whatever a reply just before it held back.
    OstrelFocusTracker::release();
    bringMainWindowForward();
}

void AppDelegate::openURLs(const QStringList &urls)
{
    for (const QString &url : urls) {
        if (!OstrelInvitePlugin::isInviteLink(url)) {
            qInfo().noquote() << "[invite] ignored an argument that is not an ostrel invite link";
            continue;
        }
        OstrelInvitePlugin::deliver(url);
    }
}

void AppDelegate::handleForwardedLaunch(const QStringList &arguments, const QString &activationToken,
                                        const QString &startupId)
{
    // The window system takes the token with the next activation request, the one the reopen makes.
    if (!activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    platform::markX11StartupWindow(_window, startupId.toUtf8());
    if (!applicationShouldHandleReopen() && !activationToken.isEmpty())
        qunsetenv("XDG_ACTIVATION_TOKEN"); // kept back: the token is not left for a later, unrelated activation
    // Shown or kept back, the launch itself is over.
    platform::endX11Startup(startupId.toUtf8());
    openURLs(linkArguments(arguments));
}

} // namespace ostrel::host
