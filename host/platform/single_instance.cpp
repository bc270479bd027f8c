/*
 * Lets one process hold a socket path and passes later launches to it. claimOrForward takes a lock
 * and tries to connect, then either hands over one line of JSON or clears the old socket and
 * listens itself. On the listening side a connection passes the user check, a read time limit and
 * the decoder before argumentsReceived is emitted. Both sides compare the peer's user id with
 * their own, and the sender waits for a short acknowledgement before it reports delivery.
 */
#include "host/platform/single_instance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include <algorithm>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::host::platform {

namespace {
constexpr qint64 kMaxMessageBytes = 64 * 1024;
constexpr int kConnectMs = 1000;
constexpr int kServerReadMs = 3000;
constexpr int kClaimLockMs = 5000;
const QByteArray kAck = QByteArrayLiteral("ok\n");

bool ownerOnlyDir(const QString &dir)
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the directory test even when its
    // target would pass.
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0)
        return false;
    // No group or other bits may be set: mode 0700 passes, while 0750 leaves 050 under the mask
    // and fails.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The user id of the process at the other end of a connected local socket, or -1.
qint64 peerUid(const QLocalSocket *socket)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials; the peer does not state them in its message.
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    return qint64(cred.uid);
}

bool sameUser(const QLocalSocket *socket)
{
    // A failed lookup gives -1, which no unsigned user id equals in 64 bits, so an unknown peer
    // counts as another user.
    return peerUid(socket) == qint64(::getuid());
}

const QString kArgsKey = QStringLiteral("args");
const QString kActivationTokenKey = QStringLiteral("activationToken");
const QString kStartupIdKey = QStringLiteral("startupId");
// Tokens and startup ids are short; anything longer is not one.
constexpr qsizetype kMaxTokenChars = 1024;

struct Launch {
    QStringList arguments;
    LaunchActivation activation;
};

QByteArray encodeLaunch(const QStringList &arguments, const LaunchActivation &activation)
{
    QJsonObject message;
    message.insert(kArgsKey, QJsonArray::fromStringList(arguments));
    if (!activation.activationToken.isEmpty())
        message.insert(kActivationTokenKey, activation.activationToken);
    if (!activation.startupId.isEmpty())
        message.insert(kStartupIdKey, activation.startupId);
    // The newline marks the end of the message. Compact JSON escapes line breaks inside strings,
    // so an argument containing one cannot end the line early.
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

// A token field: absent is empty; anything but short printable text makes the message malformed.
std::optional<QString> tokenField(const QJsonObject &message, const QString &key)
{
    const QJsonValue v = message.value(key);
    if (v.isUndefined())
        return QString();
    const QString text = v.toString();
    // A null or a number turns into empty text above, so the type is tested here as well.
    if (!v.isString() || text.size() > kMaxTokenChars
        || std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }))
        return std::nullopt;
    return text;
}

std::optional<Launch> decodeLaunch(const QByteArray &line)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    const QJsonObject message = doc.object();
    const QJsonValue args = message.value(kArgsKey);
    // Text that fails to parse gives a null document, so this one test also rejects broken JSON.
    if (!doc.isObject() || !args.isArray())
        return std::nullopt;
    Launch out;
    for (const QJsonValue &v : args.toArray()) {
        // One bad element rejects the whole launch; skipping it would shift the arguments after
        // it.
        if (!v.isString())
            return std::nullopt;
        out.arguments << v.toString();
    }
    const auto token = tokenField(message, kActivationTokenKey);
    const auto startupId = tokenField(message, kStartupIdKey);
    if (!token || !startupId)
        return std::nullopt;
    out.activation = {*token, *startupId};
    return out;
}
} // namespace

QString SingleInstance::privateRuntimeDir()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && ownerOnlyDir(runtime))
        return runtime;
    const QString fallback = QDir::tempPath() + QStringLiteral("/ostrel-%1").arg(::getuid());
    // An existing folder is no failure yet: the ownership check below decides whether it can be
    // used.
    if (::mkdir(QFile::encodeName(fallback).constData(), 0700) != 0 && errno != EEXIST)
        return {};
    // Someone else's folder (or a link planted under our name) is never used.
    return ownerOnlyDir(fallback) ? fallback : QString();
}

QString SingleInstance::socketPath(const QString &profile)
{
    const QString dir = privateRuntimeDir();
    if (dir.isEmpty())
        return {};
    if (profile.isEmpty())
        return dir + QStringLiteral("/ostrel.sock");
    // Profiles are outside text: hashed, never used as a path.
    const QByteArray digest = QCryptographicHash::hash(profile.toUtf8(), QCryptographicHash::Sha256).toHex();
    // The first 16 hex digits keep the name short and of fixed length, as a Unix socket path has
    // room for only about a hundred bytes.
    return dir + QStringLiteral("/ostrel-%1.sock").arg(QString::fromLatin1(digest.left(16)));
}

LaunchActivation LaunchActivation::fromEnvironment()
{
    return {qEnvironmentVariable("XDG_ACTIVATION_TOKEN"), qEnvironmentVariable("DESKTOP_STARTUP_ID")};
}

SingleInstance::Forward SingleInstance::forward(const QString &path, const QStringList &arguments,
                                                const LaunchActivation &activation, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kConnectMs))
        return Forward::NotRunning;
    // Another user's listener gets nothing, invite tokens included.
    if (!sameUser(&socket))
        return Forward::WrongUser;
    socket.write(encodeLaunch(arguments, activation));
    if (!socket.waitForBytesWritten(timeoutMs))
        return Forward::NoAnswer;
    QByteArray answer;
    // The answer may come in pieces, such as "ok" and then the newline. The size limit ends the
    // loop for a peer that sends other text without a newline.
    while (!answer.contains('\n') && answer.size() < 16) {
        if (!socket.waitForReadyRead(timeoutMs))
            break;
        answer += socket.readAll();
    }
    // The comparison is exact, so a connection closed early or a partial answer is not taken for
    // delivery.
    return answer == kAck ? Forward::Delivered : Forward::NoAnswer;
}

SingleInstance::SingleInstance(QString path, QObject *parent) : QObject(parent), _path(std::move(path)) {}

SingleInstance::~SingleInstance()
{
    if (_server)
        _server->close();
}

SingleInstance::Outcome SingleInstance::claimOrForward(const QStringList &arguments, const LaunchActivation &activation)
{
    // An empty path is what socketPath gives when there is no private folder; the program then
    // starts without listening.
    if (_path.isEmpty()) {
        qWarning().noquote() << "[instance] no private runtime folder: running without single-instance check";
        return Outcome::Primary;
    }
    // Held until the function returns, covering the attempt to connect, the removal and the
    // listening. Otherwise a second launch could find nobody and then remove the socket the first
    // had just created.
    QLockFile lock(_path + QStringLiteral(".lock"));
    if (!lock.tryLock(kClaimLockMs))
        qWarning().noquote() << "[instance] start-up lock busy; going on without it";
    switch (forward(_path, arguments, activation)) {
    case Forward::Delivered:
        return Outcome::Forwarded;
    // The connection was accepted, so the socket is in use and must not be removed as a leftover.
    case Forward::NoAnswer:
        qWarning().noquote() << "[instance] a running Ostrel did not answer";
        return Outcome::Failed;
    case Forward::WrongUser:
        qWarning().noquote() << "[instance] the instance socket belongs to another user";
        return Outcome::Failed;
    case Forward::NotRunning:
        break;
    }
    // Nobody answers: a socket left by a crashed run is removed before listening.
    QLocalServer::removeServer(_path);
    if (!listen())
        qWarning().noquote() << "[instance] could not listen; later launches will start their own process";
    return Outcome::Primary;
}

bool SingleInstance::listen()
{
    // The server is made once, so calling listen again does not connect the signal a second time.
    if (!_server) {
        _server = new QLocalServer(this);
        // Limits access to the socket to its owner; it takes effect only if set before listening.
        _server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    }
    return _server->listen(_path);
}

bool SingleInstance::isListening() const
{
    return _server && _server->isListening();
}

void SingleInstance::onNewConnection()
{
    // Takes connections until the queue is empty, as several may be waiting.
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!sameUser(socket)) {
            qWarning().noquote() << "[instance] refused a message from another user's process";
            socket->abort();
            // If the peer had already gone, abort may bring no disconnected signal, so deletion is
            // requested here too; a repeated request is harmless.
            socket->deleteLater();
            continue;
        }
        // A client that has not finished within 3 seconds is cut off. With the socket as context,
        // the timer's call is dropped if the socket is deleted first.
        QTimer::singleShot(kServerReadMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Data that arrived before readyRead was connected might not be announced again.
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void SingleInstance::onReadyRead(QLocalSocket *socket)
{
    // More data can arrive after the message was taken; the mark keeps a connection to one launch.
    if (socket->property("done").toBool())
        return;
    // A partial line stays in the socket's buffer until the rest arrives, but more than 65536
    // bytes without a newline ends the connection.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxMessageBytes) {
            qWarning().noquote() << "[instance] refused an over-long message";
            socket->abort();
        }
        return;
    }
    socket->setProperty("done", true);
    // The extra byte leaves room for the newline after a message of full length.
    const auto launch = decodeLaunch(socket->readLine(kMaxMessageBytes + 1));
    if (!launch) {
        qWarning().noquote() << "[instance] refused a malformed message";
        socket->abort();
        return;
    }
    // Written only after decoding succeeded, so the sender never sees a rejected message as
    // delivered.
    socket->write(kAck);
    // Unlike abort, this lets the pending acknowledgement go out before closing.
    socket->disconnectFromServer();
    Q_EMIT argumentsReceived(launch->arguments, launch->activation.activationToken, launch->activation.startupId);
}

} // namespace ostrel::host::platform
