#include "host/ostrel_host.h"

#include "host/ostrel_clipboard_plugin.h"
#include "host/ostrel_focus_tracker.h"
#include "host/ostrel_invite_plugin.h"
#include "host/ostrel_launch_splash.h"
#include "host/ostrel_push_plugin.h"
#include "host/ostrel_window_plugin.h"

namespace ostrel::host {

OstrelHost::OstrelHost(int argc, char **argv, QDBusConnection systemBus, QObject *parent)
    : QObject(parent), _argc(argc), _argv(argv), _window(new MainWindow),
      _delegate(new AppDelegate(_window, std::move(systemBus), this))
{
    // The channels exist before the library starts; calls either side makes early are held by the bus.
    engine::BinaryMessenger *messenger = _bus.host();
    OstrelPushPlugin::registerWith(messenger);
    OstrelWindowPlugin::registerWith(messenger);
    OstrelInvitePlugin::registerWith(messenger);
    OstrelClipboardPlugin::registerWith(messenger);
    OstrelWindowPlugin::reapply(_window);
}

OstrelHost::~OstrelHost()
{
    _delegate->applicationWillTerminate();
    // The plugins' state is the process's; it goes with the host that owns the process's window.
    OstrelPushPlugin::reset();
    OstrelWindowPlugin::reset();
    OstrelInvitePlugin::reset();
    OstrelClipboardPlugin::reset();
    OstrelLaunchSplash::reset();
    OstrelFocusTracker::reset();
    delete _window;
}

bool OstrelHost::start(const QString &libraryFile)
{
    _delegate->applicationWillFinishLaunching();
    OstrelHostApi api{};
    api.version = OSTREL_HOST_API_VERSION;
    api.size = sizeof(OstrelHostApi);
    api.argc = _argc;
    api.argv = _argv;
    api.messenger = _bus.app();
    api.mainWindow = static_cast<QMainWindow *>(_window);
    if (!_loader.run(api, libraryFile))
        return false;
    _delegate->applicationDidFinishLaunching();
    return true;
}

} // namespace ostrel::host
