// A real Prosody 0.12 on loopback for integration tests, started through
// tests/fixtures/prosody/prosody-fixture.sh on free ports with its own CA and data dir.
#pragma once

#include <QString>
#include <QStringList>

namespace ostrel::test {

struct TestAccount {
    QString user;
    QString password;
    QString jid() const { return user + QStringLiteral("@localhost"); }
};

class ProsodyServer {
public:
    ProsodyServer() = default;
    ~ProsodyServer();
    ProsodyServer(const ProsodyServer &) = delete;
    ProsodyServer &operator=(const ProsodyServer &) = delete;

    // One server per test binary, started on first use and stopped when the binary ends.
    static ProsodyServer &shared();
    static void stopShared();

    [[nodiscard]] bool start(const QStringList &extraModules = {});
    void stop();
    [[nodiscard]] bool addUser(const QString &user, const QString &password) const;
    // Kills the server (SIGKILL) and starts it again on the same ports and data, as a crashed server that
    // its supervisor brings back. `downFor` passes between the two.
    [[nodiscard]] bool crashAndRelaunch(int downForMs = 0);

    bool running() const { return _pid > 0; }
    const QString &error() const { return _error; }

    QString domain() const { return QStringLiteral("localhost"); }
    int c2sPort() const { return _c2sPort; }
    int httpPort() const { return _httpPort; }
    int httpsPort() const { return _httpsPort; }
    qint64 pid() const { return _pid; }
    // wss://localhost:<https>/xmpp-websocket, signed by caFile()
    QString wssUrl() const;
    QString wsUrl() const;
    QString caFile() const { return _caFile; }
    QString runDir() const { return _runDir; }
    QString turnSecret() const { return _turnSecret; }

    static TestAccount alice() { return {QStringLiteral("alice"), QStringLiteral("alicepass")}; }
    static TestAccount bob() { return {QStringLiteral("bob"), QStringLiteral("bobpass")}; }
    static TestAccount carol() { return {QStringLiteral("carol"), QStringLiteral("carolpass")}; }
    static TestAccount admin() { return {QStringLiteral("admin"), QStringLiteral("adminpass")}; }

    static QString scriptPath();

private:
    QString _runDir;
    QString _caFile;
    QString _turnSecret;
    QString _error;
    int _c2sPort = 0;
    int _httpPort = 0;
    int _httpsPort = 0;
    qint64 _pid = 0;
};

} // namespace ostrel::test
