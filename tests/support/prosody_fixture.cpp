/*
 * Controls a Prosody XMPP server through a shell script, with one short-lived bash process per
 * command. Starting it parses the KEY=VALUE lines the script prints into run directory, process
 * id, ports and credentials. The run directory is the handle for everything later: it is passed
 * back in the environment to stop, crash, relaunch or add users, and an empty one means there is
 * nothing to stop. Tests can own a server or share one per process that starts on first use.
 */
#include "support/prosody_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <memory>

namespace ostrel::test {

namespace {
// A function-local static, created on first use. A server still in it at program exit is stopped
// by its destructor.
std::unique_ptr<ProsodyServer> &sharedSlot()
{
    static std::unique_ptr<ProsodyServer> server;
    return server;
}

constexpr int kScriptTimeoutMs = 60000;
} // namespace

ProsodyServer::~ProsodyServer()
{
    stop();
}

QString ProsodyServer::scriptPath()
{
    return QStringLiteral(OSTREL_SOURCE_DIR "/tests/fixtures/prosody/prosody-fixture.sh");
}

// The slot is filled before the start and the result is dropped, so a failed start is not retried
// by later calls; they get the same object, with its error text.
ProsodyServer &ProsodyServer::shared()
{
    auto &slot = sharedSlot();
    if (!slot) {
        slot = std::make_unique<ProsodyServer>();
        (void)slot->start();
    }
    return *slot;
}

// Destroying the object runs stop(). The next shared() call starts a fresh server, so references
// taken earlier must not be used any more.
void ProsodyServer::stopShared()
{
    sharedSlot().reset();
}

bool ProsodyServer::start(const QStringList &extraModules)
{
    stop();
    QProcess proc;
    auto env = QProcessEnvironment::systemEnvironment();
    // A run directory inherited from the surrounding environment must not reach the script, as
    // this start is to get its own.
    env.remove(QStringLiteral("PROSODY_RUN_DIR"));
    env.insert(QStringLiteral("PROSODY_EXTRA_MODULES"), extraModules.join(QLatin1Char(' ')));
    proc.setProcessEnvironment(env);
    proc.start(QStringLiteral("bash"), {scriptPath(), QStringLiteral("start")});
    // Covers a time-out, a crash and a non-zero exit alike. The error text is read before the
    // kill, while the process object still holds its output.
    if (!proc.waitForFinished(kScriptTimeoutMs) || proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        _error = QString::fromUtf8(proc.readAllStandardError());
        proc.kill();
        return false;
    }
    const auto lines = QString::fromUtf8(proc.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // Split at the first '=' only, so a value may contain more of them: "A=b=c" gives key A
        // and value "b=c". Lines without one are skipped, and unknown keys are ignored.
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        if (key == QLatin1String("PROSODY_RUN_DIR"))
            _runDir = value;
        else if (key == QLatin1String("XMPP_PID"))
            _pid = value.toLongLong();
        else if (key == QLatin1String("XMPP_C2S_PORT"))
            _c2sPort = value.toInt();
        else if (key == QLatin1String("XMPP_HTTP_PORT"))
            _httpPort = value.toInt();
        else if (key == QLatin1String("XMPP_HTTPS_PORT"))
            _httpsPort = value.toInt();
        else if (key == QLatin1String("XMPP_CA_FILE"))
            _caFile = value;
        else if (key == QLatin1String("XMPP_TURN_SECRET"))
            _turnSecret = value;
    }
    // Text that is not a number converts to 0, so this catches malformed values as well as absent
    // ones.
    if (_pid <= 0 || _httpsPort <= 0) {
        _error = QStringLiteral("fixture printed no server details");
        return false;
    }
    return true;
}

// Does nothing without a run directory, so repeated calls are harmless. The directory is forgotten
// whatever the script's outcome.
void ProsodyServer::stop()
{
    if (_runDir.isEmpty())
        return;
    QProcess proc;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PROSODY_RUN_DIR"), _runDir);
    proc.setProcessEnvironment(env);
    proc.start(QStringLiteral("bash"), {scriptPath(), QStringLiteral("stop")});
    proc.waitForFinished(kScriptTimeoutMs);
    _runDir.clear();
    _pid = 0;
}

// Takes the server down with the script's crash command, keeps it away for the given time and
// brings it back in the same run directory. Only the process id is read again; ports and URLs stay
// as start() found them.
bool ProsodyServer::crashAndRelaunch(int downForMs)
{
    if (_runDir.isEmpty())
        return false;
    auto run = [this](const QString &command, QString *out) {
        QProcess proc;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PROSODY_RUN_DIR"), _runDir);
        proc.setProcessEnvironment(env);
        proc.start(QStringLiteral("bash"), {scriptPath(), command});
        const bool ok = proc.waitForFinished(kScriptTimeoutMs) && proc.exitStatus() == QProcess::NormalExit &&
                        proc.exitCode() == 0;
        if (out)
            *out = QString::fromUtf8(proc.readAllStandardOutput());
        if (!ok)
            _error = QString::fromUtf8(proc.readAllStandardError());
        return ok;
    };
    if (!run(QStringLiteral("crash"), nullptr))
        return false;
    // Cleared now so that a failed relaunch does not leave the old process id behind.
    _pid = 0;
    if (downForMs > 0) {
        QElapsedTimer waited;
        waited.start();
        // Keep the event loop turning during the outage, so clients in this process can notice the
        // lost connection and react; a plain sleep would freeze them.
        while (waited.elapsed() < downForMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QString out;
    if (!run(QStringLiteral("relaunch"), &out))
        return false;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // The prefix is 9 characters long: "XMPP_PID=4242" leaves "4242".
        if (line.startsWith(QLatin1String("XMPP_PID=")))
            _pid = line.mid(9).toLongLong();
    }
    return _pid > 0;
}

// Needs a started server, as the script finds it through the run directory. Name and password go
// as separate arguments, so spaces in them do not split. Failure shows only in the return value;
// error() is not updated.
bool ProsodyServer::addUser(const QString &user, const QString &password) const
{
    QProcess proc;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PROSODY_RUN_DIR"), _runDir);
    proc.setProcessEnvironment(env);
    proc.start(QStringLiteral("bash"), {scriptPath(), QStringLiteral("adduser"), user, password});
    return proc.waitForFinished(kScriptTimeoutMs) && proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0;
}

// The port comes from the script's output, so ask only after a successful start.
QString ProsodyServer::wssUrl() const
{
    return QStringLiteral("wss://localhost:%1/xmpp-websocket").arg(_httpsPort);
}

QString ProsodyServer::wsUrl() const
{
    return QStringLiteral("ws://127.0.0.1:%1/xmpp-websocket").arg(_httpPort);
}

} // namespace ostrel::test
