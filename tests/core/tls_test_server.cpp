/*
 * Runs an HTTPS server on the loopback interface that answers from an in-memory table of routes.
 * start() first has the openssl command make a CA and a server certificate in the temporary
 * folder, loads them into the TLS configuration and then listens, so url() has a usable port only
 * after start() succeeded. Every accepted socket goes to serve(), which collects the request head,
 * counts the path and writes one response before closing. Routes are looked up when a request
 * arrives, so they can be added or replaced while the server runs. All of this is driven by Qt
 * signals and needs a running event loop.
 */
#include "tls_test_server.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

namespace ostrel::test {

namespace {

// Blocks for up to 20 seconds. Relative file names in args resolve inside dir. waitForFinished()
// is also false when the program could not be started, and the error text then has nothing after
// the colon.
bool runOpenssl(const QStringList &args, const QString &dir, QString &error)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error = QStringLiteral("openssl %1 failed: %2").arg(args.value(0), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

} // namespace

TlsTestServer::TlsTestServer() = default;

bool TlsTestServer::makeCertificates()
{
    const QString d = _dir.path();
    {
        // The inner scope closes the file, which flushes it to disk before openssl reads it in the
        // last step.
        QFile ext(_dir.file(QStringLiteral("ext.cnf")));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    }
    const QString ec = QStringLiteral("ec_paramgen_curve:prime256v1");
    // Self-signed CA. -nodes leaves the key unencrypted, so openssl does not stop to ask for a
    // passphrase.
    if (!runOpenssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                     QStringLiteral("-pkeyopt"), ec, QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-subj"), QStringLiteral("/CN=Ostrel Updater Test CA"),
                     QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                     QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign"),
                     QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.crt")},
                    d, _error))
        return false;
    if (!runOpenssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), ec,
                     QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                     QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"), QStringLiteral("server.csr")},
                    d, _error))
        return false;
    // Signs the request with the CA from the first step. The extensions come from ext.cnf, and
    // clients match the host name against its subjectAltName.
    if (!runOpenssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                     QStringLiteral("-CA"), QStringLiteral("ca.crt"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                     QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-extfile"), QStringLiteral("ext.cnf"), QStringLiteral("-out"), QStringLiteral("server.crt")},
                    d, _error))
        return false;
    _ca = QSslCertificate::fromPath(_dir.file(QStringLiteral("ca.crt")));
    const auto chain = QSslCertificate::fromPath(_dir.file(QStringLiteral("server.crt")));
    QFile keyFile(_dir.file(QStringLiteral("server.key")));
    if (_ca.isEmpty() || chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        _error = QStringLiteral("could not read the test certificates");
        return false;
    }
    // The algorithm has to match the key type made above; otherwise the key comes back null.
    const QSslKey key(keyFile.readAll(), QSsl::Ec);
    if (key.isNull()) {
        _error = QStringLiteral("could not read the test key");
        return false;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(chain.first());
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
    _server.setSslConfiguration(config);
    return true;
}

bool TlsTestServer::start()
{
    if (!makeCertificates())
        return false;
    // One signal may stand for several queued connections, so the queue is drained in a loop.
    QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] {
        while (_server.hasPendingConnections()) {
            if (auto *socket = qobject_cast<QSslSocket *>(_server.nextPendingConnection()))
                serve(socket);
        }
    });
    // Port 0 lets the system pick a free port, so servers running side by side do not collide.
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        _error = _server.errorString();
        return false;
    }
    return true;
}

QUrl TlsTestServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("https://localhost:%1%2").arg(_server.serverPort()).arg(path));
}

void TlsTestServer::serve(QSslSocket *socket)
{
    // Shared by the copies of the lambda and kept for one socket, because a request head may
    // arrive in several pieces.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // "GET /a.xml HTTP/1.1" splits into three parts and value(1) is "/a.xml". A line without a
        // space gives an empty path instead of an out-of-range access.
        const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
        const QString path = QString::fromLatin1(requestLine.value(1));
        buffer->clear();
        // Counted before the route lookup, so paths answered with 404 count too.
        _hits[path] += 1;
        const HttpResponse response = _routes.value(path, HttpResponse{404, QByteArrayLiteral("not found")});
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\n"
                       + "Content-Type: application/octet-stream\r\n"
                       + "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n"
                       + "Connection: close\r\n\r\n" + response.body;
        socket->write(out);
        // Closes only after the pending bytes have been written.
        socket->disconnectFromHost();
    });
}

} // namespace ostrel::test
