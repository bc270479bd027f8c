// One running program per user and instance profile: the first process listens on a local socket in the
// user's private runtime folder; a later launch hands it its arguments and exits.
#pragma once

#include <QObject>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace ostrel::host::platform {

// What lets a handed-over launch take the focus and end the launcher's busy feedback: the Wayland activation
// token and the X11 startup id the launcher gave the later process.
struct LaunchActivation {
    QString activationToken; // XDG_ACTIVATION_TOKEN
    QString startupId; // DESKTOP_STARTUP_ID

    // This process's own, from its environment.
    [[nodiscard]] static LaunchActivation fromEnvironment();
};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Forward { NotRunning, Delivered, NoAnswer, WrongUser };
    enum class Outcome { Primary, Forwarded, Failed };

    // The socket of a profile ("" for the default one), or empty when no private folder can be had.
    static QString socketPath(const QString &profile);
    // The user's private folder for sockets: $XDG_RUNTIME_DIR when it is owner-only, else a folder of ours
    // in the temporary directory; empty when neither is safe.
    static QString privateRuntimeDir();

    // Hands the arguments and the launch's activation to the process listening on `path`; waits at most
    // `timeoutMs` for its answer.
    static Forward forward(const QString &path, const QStringList &arguments,
                           const LaunchActivation &activation = LaunchActivation::fromEnvironment(),
                           int timeoutMs = 3000);

    explicit SingleInstance(QString path, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Forwards to a running instance, or becomes the running one (under a lock, so two launches at once
    // cannot both become it). `activation` is read before the application object exists, which takes the
    // startup id out of the environment.
    Outcome claimOrForward(const QStringList &arguments,
                           const LaunchActivation &activation = LaunchActivation::fromEnvironment());
    bool listen();
    bool isListening() const;

Q_SIGNALS:
    // Arguments forwarded by a later launch of the same user, with that launch's activation token and startup
    // id (empty when it had none).
    void argumentsReceived(const QStringList &arguments, const QString &activationToken, const QString &startupId);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket *socket);

    QString _path;
    QLocalServer *_server = nullptr;
};

} // namespace ostrel::host::platform
