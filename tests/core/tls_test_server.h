// A loopback HTTPS server for tests, with its own throwaway CA made by the openssl command.
#pragma once

#include "support/temp_dir.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslServer>
#include <QUrl>

namespace ostrel::test {

struct HttpResponse {
    int status = 200;
    QByteArray body;
};

class TlsTestServer {
public:
    TlsTestServer();

    // False (with error()) when the certificates could not be made or the port not opened.
    [[nodiscard]] bool start();
    [[nodiscard]] const QString &error() const { return _error; }

    void route(const QString &path, HttpResponse response) { _routes.insert(path, std::move(response)); }
    [[nodiscard]] QUrl url(const QString &path) const;
    // The CA that signed the server's certificate (for "localhost" and 127.0.0.1).
    [[nodiscard]] const QList<QSslCertificate> &caCertificates() const { return _ca; }
    // The same CA as a PEM file.
    [[nodiscard]] QString caFile() const { return _dir.file(QStringLiteral("ca.crt")); }
    [[nodiscard]] int requestCount(const QString &path) const { return _hits.value(path); }

private:
    bool makeCertificates();
    void serve(QSslSocket *socket);

    TempDir _dir;
    QSslServer _server;
    QList<QSslCertificate> _ca;
    QHash<QString, HttpResponse> _routes;
    QHash<QString, int> _hits;
    QString _error;
};

} // namespace ostrel::test
