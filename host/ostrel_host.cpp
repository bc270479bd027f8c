/*
 * Puts the host together and runs the library inside it. The constructor creates the window and
 * the delegate and registers the channel plugins on the host end of the bus; start then passes the
 * app end to the library between the delegate's two launch steps. The destructor tells the
 * delegate first, then resets the plugins and deletes the window. The data root and the bus name
 * both depend on the instance profile.
 */
#include "host/ostrel_host.h"

#include "host/launch_arguments.h"
#include "host/ostrel_clipboard_plugin.h"
#include "host/ostrel_focus_tracker.h"
#include "host/ostrel_invite_plugin.h"
#include "host/ostrel_launch_splash.h"
#include "host/ostrel_push_plugin.h"
#include "host/ostrel_window_plugin.h"

#include <QCryptographicHash>
#include <QStandardPaths>

namespace ostrel::host {

namespace {
QStringList argumentList(int argc, char **argv)
{
    QStringList out;
    for (int i = 0; i < argc && argv[i]; ++i)
        out << QString::fromLocal8Bit(argv[i]);
    return out;
}

// When dataRoot refuses the profile, uiPrefsFile keeps its default value.
OstrelPushPlugin::Environment pushEnvironment(const QStringList &arguments, QDBusConnection sessionBus)
{
    OstrelPushPlugin::Environment env;
    env.sessionBus = std::move(sessionBus);
    const QString root = OstrelHost::dataRoot(arguments);
    if (!root.isEmpty())
        env.uiPrefsFile = root + QStringLiteral("/ui_prefs.json");
    const QString profile = instanceProfile(arguments);
    if (!profile.isEmpty()) {
        // A bus name element of its own per profile; the profile text itself never goes on the bus.
        const QByteArray digest = QCryptographicHash::hash(profile.toUtf8(), QCryptographicHash::Sha256).toHex();
        // The element is "p" and the first 16 hex digits of the digest. The letter is needed
        // because an element of a well-known bus name must not begin with a digit.
        env.busName += QStringLiteral(".p") + QString::fromLatin1(digest.left(16));
    }
    return env;
}
} // namespace

QString OstrelHost::dataRoot(const QStringList &arguments)
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString profile = instanceProfile(arguments);
    // The profile becomes a single directory name, so "work" ends in "/instances/work", while
    // "a/b", "." and ".." could lead elsewhere and give an empty path.
    if (profile.contains(QLatin1Char('/')) || profile == QLatin1String(".") || profile == QLatin1String(".."))
        return {};
    return profile.isEmpty() ? documents : documents + QStringLiteral("/instances/") + profile;
}

OstrelHost::OstrelHost(int argc, char **argv, QDBusConnection systemBus, QDBusConnection sessionBus,
                       QObject *parent)
    : QObject(parent), _argc(argc), _argv(argv), _window(new MainWindow),
      _delegate(new AppDelegate(_window, std::move(systemBus), this))
{
    // The channels exist before the library starts; calls either side makes early are held by the bus.
    engine::BinaryMessenger *messenger = _bus.host();
    OstrelPushPlugin::registerWith(messenger, pushEnvironment(argumentList(argc, argv), std::move(sessionBus)));
    // The callback captures this host, so it may be called only while the host lives.
    OstrelPushPlugin::activateWindow = [this](const QString &activationToken) {
        _delegate->activateForNotification(activationToken);
    };
    OstrelWindowPlugin::registerWith(messenger);
    OstrelInvitePlugin::registerWith(messenger);
    OstrelClipboardPlugin::registerWith(messenger);
    OstrelWindowPlugin::reapply(_window);
}

OstrelHost::~OstrelHost()
{
    // Comes first, while the window, the plugins and the bus still exist. The delegate itself is a
    // child object and is deleted after this body, later than the window.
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
    // On failure the finishing step is skipped and error() returns the loader's message.
    if (!_loader.run(api, libraryFile))
        return false;
    _delegate->applicationDidFinishLaunching();
    return true;
}

} // namespace ostrel::host
