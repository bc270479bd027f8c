// The library's start-up: what lives for the whole run and does not depend on a signed-in account, set up in a
// fixed order, then the root view. Also the instance profile, the invite argument and the data root.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

class QMainWindow;

namespace ostrel {

namespace engine {
class BinaryMessenger;
class MethodChannel;
} // namespace engine

class DesktopIntegration;
class OstrelApp;
struct OstrelAppDeps;
class OstrelRootView;
class UpdateFramework;
class WindowGeometry;

inline constexpr auto kInstanceArgLong = "--instance=";
inline constexpr auto kInstanceArgShort = "instance=";
inline constexpr auto kInstanceEnvVar = "OSTREL_INSTANCE";
inline constexpr auto kInstancesFolder = "instances";
// The service's default domain setting: completes bare user names and is the sign-in host.
inline constexpr auto kServiceDomainEnvVar = "OSTREL_SERVICE_DOMAIN";
// The server's secure WebSocket port, and certificate authorities trusted besides the system's (files
// separated by ":"); TLS checks themselves are never turned off.
inline constexpr auto kServicePortEnvVar = "OSTREL_SERVICE_PORT";
inline constexpr auto kServiceCaFilesEnvVar = "OSTREL_SERVICE_CA_FILES";
inline constexpr int kImageCacheMaxImages = 2000;
inline constexpr qint64 kImageCacheMaxBytes = 209715200;

// An instance profile that cannot name a folder inside "instances".
class InstanceProfileError : public std::runtime_error {
public:
    explicit InstanceProfileError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The first argument beginning "--instance=" or "instance=" decides (even with nothing after it); else the
// environment value; empty means no profile.
[[nodiscard]] QString instanceProfileFrom(const QStringList &arguments, const std::optional<QString> &environment);
// `OSTREL_INSTANCE`, or none when unset.
[[nodiscard]] std::optional<QString> instanceProfileEnvironment();
// Why a profile cannot be used as one folder name below "instances" (none when it can): no "/" or "\",
// no "." or "..", no control characters.
[[nodiscard]] std::optional<QString> instanceProfileProblem(const QString &profile);
// The configured domain when it is a plain host name (trimmed, lower-cased), else the product's default.
[[nodiscard]] QString serviceDomainFrom(const std::optional<QString> &configured);
// `OSTREL_SERVICE_DOMAIN` through serviceDomainFrom.
[[nodiscard]] QString configuredServiceDomain();
struct ServiceEndpoint {
    quint16 port = 443;
    QStringList caFiles;
    bool operator==(const ServiceEndpoint &) const = default;
};
// A port of 1 to 65535 (else 443) and the CA files that exist and can be read (others are left out with a
// warning, so the server stays untrusted rather than trusted by mistake).
[[nodiscard]] ServiceEndpoint serviceEndpointFrom(const std::optional<QString> &port,
                                                  const std::optional<QString> &caFiles);
// `OSTREL_SERVICE_PORT` and `OSTREL_SERVICE_CA_FILES` through serviceEndpointFrom.
[[nodiscard]] ServiceEndpoint configuredServiceEndpoint();
// Where invite registration goes: the configured domain's web host, port and trusted authorities, the
// same service the sign-in reaches.
struct InviteSettings;
[[nodiscard]] InviteSettings configuredInviteSettings();
// The first argument holding an invite link (a token, and "join" or "preauth="), whole; a bare token is not one.
[[nodiscard]] std::optional<QString> inviteArgumentFrom(const QStringList &arguments);
// The documents directory itself, or "<documents>/instances/<profile>". Throws InstanceProfileError for a
// profile that would leave "instances".
[[nodiscard]] QString dataRootFor(const QString &documents, const QString &profile);

// Trusts the configured authorities (`OSTREL_SERVICE_CA_FILES`) for every connection to the service and installs
// the process-wide encrypted-media resolver over the image cache and the remote media cache.
void installProcessMediaServices();

// Runs the start-up steps in order, each finished before the next. Steps are virtual so that tests can stand in
// for the platform ones; the profile, data-root and theme steps are the real ones unless replaced.
class AppStartup : public QObject {
    Q_OBJECT
public:
    AppStartup(QStringList arguments, engine::BinaryMessenger *messenger, QMainWindow *window,
               QObject *parent = nullptr);
    ~AppStartup() override;

    // The steps in order; a step that throws ends start-up with its error and the root view is not started.
    QCoro::Task<> run();

    [[nodiscard]] const QString &instanceProfile() const { return _profile; }
    [[nodiscard]] const std::optional<QString> &inviteArgument() const { return _inviteArg; }
    [[nodiscard]] const QString &dataRoot() const { return _dataRoot; }
    [[nodiscard]] const QString &themePref() const { return _themePref; }
    [[nodiscard]] DesktopIntegration *desktop() const { return _desktop.get(); }
    [[nodiscard]] OstrelApp *app() const;
    [[nodiscard]] OstrelRootView *rootView() const;
    [[nodiscard]] bool splashHidden() const { return _splashHidden; }

protected:
    virtual void installFeedbackLog();
    virtual void limitImageCache();
    // The service's TLS configuration for every connection to it, and the encrypted-media resolver.
    virtual void installMediaServices();
    virtual void initMediaPlayer();
    virtual void attachChannels();
    virtual QCoro::Task<> initDesktop();
    virtual QCoro::Task<> initUpdater();
    virtual void readProfileAndInvite();
    virtual QCoro::Task<QString> documentsDirectory();
    virtual QCoro::Task<> createDataRoot();
    virtual QCoro::Task<> restoreWindowGeometry();
    virtual QCoro::Task<> loadThemePref();
    virtual QCoro::Task<> loadShownImages();
    // The product's keychain and service settings for the application state.
    virtual OstrelAppDeps appDeps();
    // Makes the application state and the root view; the window shows them in a later turn.
    virtual void startRootView();
    void showRootView();
    virtual void hideSplashAfterFirstFrame();

    QStringList _arguments;
    engine::BinaryMessenger *_messenger;
    QPointer<QMainWindow> _window;
    QString _profile;
    std::optional<QString> _inviteArg;
    QString _dataRoot;
    QString _themePref = QStringLiteral("light");
    std::unique_ptr<DesktopIntegration> _desktop;
    std::unique_ptr<WindowGeometry> _geometry;
    UpdateFramework *_updateFramework = nullptr;
    engine::MethodChannel *_pushChannel = nullptr;
    engine::MethodChannel *_inviteChannel = nullptr;
    QPointer<OstrelApp> _app;
    QPointer<OstrelRootView> _rootView;
    bool _splashHidden = false;
};

} // namespace ostrel
