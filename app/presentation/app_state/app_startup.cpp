/*
 * Turns command-line arguments and environment variables into settings, then brings the app up to
 * its first painted page. The free functions each parse or check one input and return the result;
 * the methods are the steps of run(), which leave their results in members for later steps. The
 * profile picks the data root, the data root locates the stored preferences, and startRootView()
 * packs these into the app's configuration. An unusable profile or data folder ends the start with
 * an exception, while a bad domain, port or CA file, or a failed updater, only logs a warning.
 */
#include "presentation/app_state/app_startup.h"

#include "crypto/e2e/e2e_media_resolver.h"
#include "data/feedback/feedback_log.h"
#include "data/feedback/uncaught_errors.h"
#include "data/local/chat_database.h"
#include "data/local/ui_prefs_store.h"
#include "data/network/host/host_channels.h"
#include "data/network/invites/invite_link.h"
#include "data/network/host/ostrel_push.h"
#include "data/services/armed_image_cache.h"
#include "data/services/clipboard_image.h"
#include "data/services/service_tls.h"
#include "presentation/app_state/ostrel_app.h"
#include "presentation/app_state/package_version.h"
#include "presentation/desktop/desktop_integration.h"
#include "presentation/desktop/ostrel_window_mac.h"
#include "presentation/desktop/window_geometry.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/theme/vomo_font_list.h"
#include "presentation/widgets/ostrel_logo.h"
#include "services/app_updater.h"
#include "services/update_framework.h"

#include <QCoro/QCoroTimer>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMainWindow>
#include <QPixmapCache>
#include <QRegularExpression>
#include <QTimer>

namespace ostrel {

namespace {

// Calls `done` once, right after the watched widget's first paint.
class FirstFrameWatcher : public QObject {
public:
    // The widget is the parent, so a watcher whose widget is never painted goes away with it and
    // `done` never runs.
    FirstFrameWatcher(QWidget *widget, std::function<void()> done) : QObject(widget), _done(std::move(done))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && _done) {
            watched->removeEventFilter(this);
            // An event filter sees the paint before the widget does. The zero timer moves the call
            // to a later turn of the event loop, when the paint has been handled; with `this` as
            // context the call is dropped if the watcher is destroyed first.
            QTimer::singleShot(0, this, [done = std::move(_done), self = this]() {
                done();
                self->deleteLater();
            });
            // A moved-from std::function has no guaranteed state, so it is emptied here for the
            // `_done` test above.
            _done = nullptr;
        }
        // False lets the paint go on to the widget; true would leave the page undrawn.
        return false;
    }

private:
    std::function<void()> _done;
};

} // namespace

// The first argument with either prefix wins, whichever form it uses, and beats the environment. A
// prefix with nothing after it still counts: it gives an empty profile, which dataRootFor() takes
// as no profile, even when the variable names one.
QString instanceProfileFrom(const QStringList &arguments, const std::optional<QString> &environment)
{
    const QString longForm = QString::fromLatin1(kInstanceArgLong);
    const QString shortForm = QString::fromLatin1(kInstanceArgShort);
    for (const QString &argument : arguments) {
        if (argument.startsWith(longForm))
            return argument.mid(longForm.size());
        if (argument.startsWith(shortForm))
            return argument.mid(shortForm.size());
    }
    return environment.value_or(QString());
}

std::optional<QString> instanceProfileEnvironment()
{
    if (!qEnvironmentVariableIsSet(kInstanceEnvVar))
        return std::nullopt;
    return qEnvironmentVariable(kInstanceEnvVar);
}

// The value is trimmed and lower-cased before the check, so " Chat.Example.org " gives
// "chat.example.org", while "chat_1.example.org" fails on the underscore and gives the default.
QString serviceDomainFrom(const std::optional<QString> &configured)
{
    const QString fallback = QString::fromLatin1(kDefaultServiceDomain);
    if (!configured)
        return fallback;
    const QString domain = configured->trimmed().toLower();
    // The lookahead caps the whole name at 253 characters. Each label has 1 to 63 (1 + 61 + 1) and
    // neither starts nor ends with a hyphen. A scheme, a port or a trailing dot therefore fails
    // too.
    static const QRegularExpression hostName(
        QStringLiteral("^(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$"));
    if (!hostName.match(domain).hasMatch()) {
        qWarning().noquote() << "[bootstrap]" << kServiceDomainEnvVar << "is not a host name; using" << fallback;
        return fallback;
    }
    return domain;
}

// An unset variable gives the default silently; one set to an empty value goes through the check,
// fails it and logs the warning.
QString configuredServiceDomain()
{
    if (!qEnvironmentVariableIsSet(kServiceDomainEnvVar))
        return serviceDomainFrom(std::nullopt);
    return serviceDomainFrom(qEnvironmentVariable(kServiceDomainEnvVar));
}

// The endpoint's initial port stays unless a valid one replaces it, and a blank port counts as not
// given. CA files are judged one by one, so a bad entry does not cost the good ones.
ServiceEndpoint serviceEndpointFrom(const std::optional<QString> &port, const std::optional<QString> &caFiles)
{
    ServiceEndpoint endpoint;
    if (port && !port->trimmed().isEmpty()) {
        bool ok = false;
        const uint value = port->trimmed().toUInt(&ok);
        // The range test keeps the cast to quint16 lossless: "70000" parses as a uint but would
        // wrap to 4464.
        if (ok && value >= 1 && value <= 65535)
            endpoint.port = quint16(value);
        else
            qWarning().noquote() << "[bootstrap]" << kServicePortEnvVar << "is not a port; using" << endpoint.port;
    }
    if (caFiles) {
        for (const QString &part : caFiles->split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            const QString path = part.trimmed();
            const QFileInfo info(path);
            // SkipEmptyParts drops only parts of zero length; a part made of spaces becomes empty
            // after the trim and is skipped here without a warning.
            if (path.isEmpty())
                continue;
            if (!info.isFile() || !info.isReadable()) {
                qWarning().noquote() << "[bootstrap]" << kServiceCaFilesEnvVar << "names no readable file:" << path;
                continue;
            }
            endpoint.caFiles << info.absoluteFilePath();
        }
    }
    return endpoint;
}

// Reads the environment anew on each call. The TLS setup, the invite settings and appDeps() each
// call it, so they agree as long as the variables do not change during the start.
ServiceEndpoint configuredServiceEndpoint()
{
    const auto read = [](const char *name) -> std::optional<QString> {
        if (!qEnvironmentVariableIsSet(name))
            return std::nullopt;
        return qEnvironmentVariable(name);
    };
    return serviceEndpointFrom(read(kServicePortEnvVar), read(kServiceCaFilesEnvVar));
}

InviteSettings configuredInviteSettings()
{
    InviteSettings settings;
    settings.webHost = configuredServiceDomain();
    const ServiceEndpoint endpoint = configuredServiceEndpoint();
    settings.port = endpoint.port;
    settings.caCertificateFiles = endpoint.caFiles;
    return settings;
}

// Returns the complete message for an unusable profile, or nothing when it may be used. An empty
// profile passes, since it means the plain data folder.
std::optional<QString> instanceProfileProblem(const QString &profile)
{
    const auto refuse = [&](const QString &why) {
        return QStringLiteral("The instance profile \"%1\" cannot be used: %2").arg(profile, why);
    };
    if (profile.contains(QLatin1Char('/')) || profile.contains(QLatin1Char('\\')))
        return refuse(QStringLiteral("it must be one folder name, without \"/\" or \"\\\"."));
    // Joined to the instances folder, "." would give that folder itself and ".." its parent, so
    // the instance would not have a folder of its own.
    if (profile == QLatin1String(".") || profile == QLatin1String(".."))
        return refuse(QStringLiteral("\".\" and \"..\" are not folder names of their own."));
    for (const QChar c : profile) {
        if (c.category() == QChar::Other_Control || c.isNull())
            return refuse(QStringLiteral("it contains a control character."));
    }
    return std::nullopt;
}

// Returns the whole argument, not the token inside it, and takes the first one that parses. The
// case-sensitive text test comes first, so a bare token without "join" or "preauth=" is passed
// over.
std::optional<QString> inviteArgumentFrom(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        if (!argument.contains(QLatin1String("join")) && !argument.contains(QLatin1String("preauth=")))
            continue;
        if (inviteTokenFromText(argument, false))
            return argument;
    }
    return std::nullopt;
}

// Without a profile the root is `documents` itself; with one it is the profile's folder inside the
// instances folder. Only the path is worked out here; createDataRoot() makes the folder.
QString dataRootFor(const QString &documents, const QString &profile)
{
    if (profile.isEmpty())
        return documents;
    if (const auto problem = instanceProfileProblem(profile))
        throw InstanceProfileError(*problem);
    const QString instances = QDir(documents).filePath(QString::fromLatin1(kInstancesFolder));
    // cleanPath() works on the text alone, so the folder need not exist yet.
    const QString root = QDir::cleanPath(QDir(instances).filePath(profile));
    // The name check above already keeps the root a direct child; this guards against a change of that rule.
    if (QFileInfo(root).dir().absolutePath() != QDir(instances).absolutePath())
        throw InstanceProfileError(
            QStringLiteral("The instance profile \"%1\" cannot be used: it leaves the instances folder.").arg(profile));
    return root;
}

AppStartup::AppStartup(QStringList arguments, engine::BinaryMessenger *messenger, QMainWindow *window,
                       QObject *parent)
    : QObject(parent), _arguments(std::move(arguments)), _messenger(messenger), _window(window)
{
}

AppStartup::~AppStartup() = default;

OstrelApp *AppStartup::app() const
{
    return _app;
}

OstrelRootView *AppStartup::rootView() const
{
    return _rootView;
}

// The order matters: readProfileAndInvite() sets the profile that createDataRoot() needs, and the
// geometry and theme steps open their store in the resulting data root. An exception from a step
// leaves through the task, and the root view is never shown.
QCoro::Task<> AppStartup::run()
{
    // The brand image of the first page decodes on a worker while the steps run.
    OstrelLogo::preload();
    VomoFontList::start();
    installFeedbackLog();
    limitImageCache();
    installMediaServices();
    initMediaPlayer();
    attachChannels();
    co_await initDesktop();
    co_await initUpdater();
    readProfileAndInvite();
    co_await createDataRoot();
    co_await restoreWindowGeometry();
    co_await loadThemePref();
    co_await loadShownImages();
    // The first page's text needs the font list; the window shows in a turn of its own.
    const QPointer<AppStartup> self(this);
    co_await VomoFontList::whenListed();
    // The owner may destroy this object while the coroutine is suspended; the QPointer is then
    // null and no member may be touched. The same holds after the sleep below.
    if (!self)
        co_return;
    startRootView();
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self)
        co_return;
    showRootView();
    hideSplashAfterFirstFrame();
}

void AppStartup::installFeedbackLog()
{
    FeedbackLog::instance().install();
    // Each client takes its sink from the service options; this is the process-wide one for the push bridge.
    OstrelPush::setLogSink(FeedbackLog::instance().xmppLogSink());
}

void AppStartup::limitImageCache()
{
    // QPixmapCache counts bytes only (in KiB); the image-count limit waits for the image cache of its own.
    QPixmapCache::setCacheLimit(int(kImageCacheMaxBytes / 1024));
}

// Needs no AppStartup, so it can be called on its own. Only the CA files are applied here; the
// port reaches the clients through appDeps().
void installProcessMediaServices()
{
    ServiceTls::configure(configuredServiceEndpoint().caFiles);
    E2eMediaResolver::installProcessWide();
}

void AppStartup::installMediaServices()
{
    installProcessMediaServices();
}

void AppStartup::initMediaPlayer()
{
    // No media playback library is in use yet; video messages and voice notes bring it.
}

void AppStartup::attachChannels()
{
    // Invite registration goes to the service the sign-in uses, with or without a host program.
    inviteSettings() = configuredInviteSettings();
    // Without a host program there is nothing to talk to, so the channels are not created; the
    // invite settings above are already in place.
    if (!_messenger)
        return;
    OstrelWindowMac::setMessenger(_messenger);
    ClipboardImage::setMessenger(_messenger);
    _pushChannel = new engine::MethodChannel(QString::fromLatin1(kPushChannelName), _messenger, this);
    _inviteChannel = new engine::MethodChannel(QString::fromLatin1(kInviteChannelName), _messenger, this);
    OstrelPush::attach(_pushChannel);
    InviteLinkBus::attach(_inviteChannel);
    // The function captures nothing, so it stays valid after this object is gone. An empty version
    // yields no package info at all rather than a half-filled one.
    OstrelPush::setPackageInfoSource([]() -> std::optional<PackageInfo> {
        auto [version, build] = runningPackageVersion();
        if (version.isEmpty())
            return std::nullopt;
        return PackageInfo{version, build.trimmed()};
    });
}

// Nothing is awaited here; the co_return makes this a coroutine, so run() can await it like its
// neighbours.
QCoro::Task<> AppStartup::initDesktop()
{
    DesktopIntegrationSettings settings;
    settings.brandText = DesktopIntegration::brandText(configuredServiceDomain());
    _desktop = std::make_unique<DesktopIntegration>(_window.data(), settings);
    _desktop->init();
    co_return;
}

QCoro::Task<> AppStartup::initUpdater()
{
    try {
        // Keeps the framework single: a repeated call reuses the registered one and only runs
        // init() again.
        if (!_updateFramework) {
            _updateFramework = new UpdateFramework(defaultUpdateFrameworkSettings(), this);
            AppUpdater::setFramework(_updateFramework);
        }
        co_await AppUpdater::init();
    } catch (const std::exception &e) {
        qWarning().noquote() << "[updater] init failed:" << e.what();
    }
}

// Runs before any folder is made, so a refused profile leaves nothing on disk.
void AppStartup::readProfileAndInvite()
{
    _profile = instanceProfileFrom(_arguments, instanceProfileEnvironment());
    if (const auto problem = instanceProfileProblem(_profile)) {
        qWarning().noquote() << "[bootstrap]" << *problem;
        throw InstanceProfileError(*problem);
    }
    _inviteArg = inviteArgumentFrom(_arguments);
}

QCoro::Task<QString> AppStartup::documentsDirectory()
{
    co_return co_await ChatDatabase::resolveAppDataDirectory();
}

QCoro::Task<> AppStartup::createDataRoot()
{
    const QString documents = co_await documentsDirectory();
    const QString root = dataRootFor(documents, _profile);
    // mkpath() also succeeds when the folder already exists, as on each later start. `_dataRoot`
    // is set only after this, so the steps that read it can count on the folder.
    if (!QDir().mkpath(root))
        throw std::runtime_error(QStringLiteral("[bootstrap] cannot create the data folder %1").arg(root).toStdString());
    _dataRoot = root;
    VomoArmedImageCache::load(root);
}

QCoro::Task<> AppStartup::restoreWindowGeometry()
{
    if (!_window)
        co_return;
    _geometry = std::make_unique<WindowGeometry>(UiPrefsStore(_dataRoot), _window.data());
    co_await _geometry->init();
}

QCoro::Task<> AppStartup::loadThemePref()
{
    const UiPrefsStore prefs(_dataRoot);
    _themePref = co_await prefs.loadThemePref();
}

QCoro::Task<> AppStartup::loadShownImages()
{
    // The list of images already shown belongs to the image views, which do not exist yet.
    co_return;
}

// Lays the configured domain, port and CA files over the standard dependencies, from the same
// variables that attachChannels() uses, so sign-in and invite registration reach the same service.
OstrelAppDeps AppStartup::appDeps()
{
    OstrelAppDeps deps = OstrelAppDeps::standard();
    deps.defaultHost = configuredServiceDomain();
    const ServiceEndpoint endpoint = configuredServiceEndpoint();
    deps.xmppOptions.port = endpoint.port;
    deps.xmppOptions.caCertificateFiles = endpoint.caFiles;
    return deps;
}

// Must follow the profile, data root and theme steps, whose results it copies. The configuration
// gets a plain pointer to the desktop integration, which this object keeps owning.
void AppStartup::startRootView()
{
    OstrelAppConfig config;
    config.dataDir = _dataRoot;
    config.instanceProfile = _profile;
    config.desktop = _desktop.get();
    config.inviteArg = _inviteArg;
    config.themePref = _themePref;
    _app = new OstrelApp(std::move(config), appDeps(), this);
    _rootView = new OstrelRootView(_app, _window.data());
}

// setCentralWidget() hands the root view to the window. The app starts after the window is shown,
// and starts even when there is no window.
void AppStartup::showRootView()
{
    if (_window && _rootView) {
        _window->setCentralWidget(_rootView);
        _window->show();
    }
    if (_app)
        _app->start();
}

void AppStartup::hideSplashAfterFirstFrame()
{
    if (!_rootView)
        return;
    // Waiting for the first paint keeps the splash up until the page has been drawn. The flag
    // records that hiding was requested, as the spawned task may finish later.
    new FirstFrameWatcher(_rootView, [this]() {
        _splashHidden = true;
        spawn(OstrelWindowMac::hideLaunchSplash(), QStringLiteral("[bootstrap]"));
    });
}

} // namespace ostrel
