// A small HTTP/1.1 server on a loopback address for the service tests: fixed answers per path, optional
// delays, endless or cut-short bodies, and counters of requests and simultaneous connections.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>

namespace ostrel::test {

class TestHttpServer : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMs = 0;
        // Streams filler until this many bytes were sent or the client hung up; no length, no end.
        qint64 endlessBytes = 0;
        // Sends `body` in chunked coding, one chunk per `chunkSize` bytes.
        int chunkSize = 0;
        // Announces this length but sends only `body` and then closes.
        qint64 announcedLength = -1;
    };

    struct Served {
        QByteArray path;
        QByteArray head;
        qint64 arrivedUs = 0;
        qint64 answeredUs = -1;
    };

    explicit TestHttpServer(QHostAddress address = QHostAddress(QStringLiteral("127.0.0.1")));
    bool ok() const { return _server.isListening(); }
    quint16 port() const { return _server.serverPort(); }
    QString url(const QString &path) const;

    void route(const QByteArray &path, Response response) { _routes.insert(path, std::move(response)); }
    int hits(const QByteArray &path) const;
    int totalHits() const { return int(_served.size()); }
    int maxConcurrent() const { return _maxConcurrent; }
    int concurrent() const { return _concurrent; }
    qint64 endlessSent() const { return _endlessSent; }
    const QList<Served> &served() const { return _served; }

private:
    void accept();
    void answer(class QTcpSocket *socket, int index, const Response &r);

    QTcpServer _server;
    QHostAddress _address;
    QHash<QByteArray, Response> _routes;
    QList<Served> _served;
    QElapsedTimer _clock;
    int _concurrent = 0;
    int _maxConcurrent = 0;
    qint64 _endlessSent = 0;
};

} // namespace ostrel::test
