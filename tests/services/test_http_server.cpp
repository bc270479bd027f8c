/*
 * Answers HTTP requests from a table of prepared responses, one request per connection. accept()
 * collects each request up to its blank line, logs it in _served and, after the route's delay,
 * passes the log index to answer(), which writes the response and closes. Entries are only
 * appended, so an index stays valid during the delay. A route must be set before its request
 * arrives.
 */
#include "services/test_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace ostrel::test {

namespace {
constexpr qint64 kFillerChunk = 64 * 1024;

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}
} // namespace

TestHttpServer::TestHttpServer(QHostAddress address) : _address(address)
{
    _clock.start();
    connect(&_server, &QTcpServer::newConnection, this, &TestHttpServer::accept);
    // Port 0 lets the system pick a free port; ok() tells whether listening succeeded.
    _server.listen(_address, 0);
}

QString TestHttpServer::url(const QString &path) const
{
    QString host = _address.toString();
    if (_address.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return QStringLiteral("http://%1:%2%3").arg(host).arg(port()).arg(path);
}

int TestHttpServer::hits(const QByteArray &path) const
{
    int n = 0;
    for (const Served &s : _served)
        n += s.path == path ? 1 : 0;
    return n;
}

void TestHttpServer::accept()
{
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        _maxConcurrent = qMax(_maxConcurrent, ++_concurrent);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            --_concurrent;
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            // Once the head is complete, later bytes are left unread, so one connection is logged
            // and answered only once.
            if (buffer->endsWith("\r\n\r\n"))
                return;
            buffer->append(socket->readAll());
            if (!buffer->endsWith("\r\n\r\n"))
                return;
            const QByteArray path = buffer->split(' ').value(1).split('?').value(0);
            _served.append(Served{path, *buffer, _clock.nsecsElapsed() / 1000, -1});
            const int index = int(_served.size() - 1);
            const Response r = _routes.value(path, Response{404, "missing", {}, 0, 0, 0, -1});
            // The client may hang up during the delay and the socket be deleted; the pointer is
            // then null, no answer is written and answeredUs stays -1.
            QPointer<QTcpSocket> alive(socket);
            QTimer::singleShot(r.delayMs, this, [this, alive, index, r] {
                if (alive)
                    answer(alive, index, r);
            });
        });
    }
}

void TestHttpServer::answer(QTcpSocket *socket, int index, const Response &r)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reason(r.status) + "\r\n";
    for (const auto &[name, value] : r.headers)
        head += name + ": " + value + "\r\n";
    if (r.endlessBytes > 0) {
        head += "Content-Type: text/html\r\nConnection: close\r\n\r\n";
        socket->write(head);
        auto sent = std::make_shared<qint64>(0);
        // Refills the socket as it drains: starting empty, it queues four 64 KiB chunks and waits
        // for bytesWritten. Only whole chunks are sent, so a limit of 100'000 gives 131'072 bytes.
        // `sent` is shared because connect() stores its own copy of this lambda.
        auto pump = [this, socket, sent, limit = r.endlessBytes] {
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * kFillerChunk
                   && *sent < limit) {
                socket->write(QByteArray(kFillerChunk, 'x'));
                *sent += kFillerChunk;
                _endlessSent += kFillerChunk;
            }
            if (*sent >= limit)
                socket->disconnectFromHost();
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        pump();
        _served[index].answeredUs = _clock.nsecsElapsed() / 1000;
        return;
    }
    if (r.chunkSize > 0) {
        head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        socket->write(head);
        // Ten bytes with chunkSize 4 go out as chunks of 4, 4 and 2, with sizes in hex; the zero
        // chunk ends the body.
        for (qsizetype at = 0; at < r.body.size(); at += r.chunkSize) {
            const QByteArray piece = r.body.mid(at, r.chunkSize);
            socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        }
        socket->write("0\r\n\r\n");
    } else {
        const qint64 length = r.announcedLength >= 0 ? r.announcedLength : r.body.size();
        head += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
        socket->write(head + r.body);
    }
    _served[index].answeredUs = _clock.nsecsElapsed() / 1000;
    // Qt closes the socket only after the queued bytes are written.
    socket->disconnectFromHost();
}

} // namespace ostrel::test
