#include "tcp_relay.h"

namespace ostrel::test {

TcpRelay::TcpRelay(quint16 targetPort) : _target(targetPort)
{
    connect(&_server, &QTcpServer::newConnection, this, &TcpRelay::accept);
}

TcpRelay::~TcpRelay()
{
    cut();
}

bool TcpRelay::listen()
{
    return _server.listen(QHostAddress::LocalHost, 0);
}

void TcpRelay::accept()
{
    while (QTcpSocket *client = _server.nextPendingConnection()) {
        auto *upstream = new QTcpSocket(this);
        client->setParent(this);
        Pair pair{client, upstream, std::make_shared<bool>(_blackHole)};
        _pairs.push_back(pair);
        auto forward = [dead = pair.blackHole](QTcpSocket *from, QPointer<QTcpSocket> to) {
            const QByteArray data = from->readAll();
            if (!*dead && to && to->state() == QAbstractSocket::ConnectedState)
                to->write(data);
        };
        connect(client, &QTcpSocket::readyRead, this, [forward, client, upstream = pair.upstream] {
            if (upstream && upstream->state() == QAbstractSocket::ConnectedState)
                forward(client, upstream);
        });
        connect(upstream, &QTcpSocket::connected, this, [forward, client = pair.client, upstream] {
            if (client)
                forward(client, upstream);
        });
        connect(upstream, &QTcpSocket::readyRead, this,
                [forward, client = pair.client, upstream] { forward(upstream, client); });
        auto closeBoth = [a = pair.client, b = pair.upstream] {
            if (a)
                a->disconnectFromHost();
            if (b)
                b->disconnectFromHost();
        };
        connect(client, &QTcpSocket::disconnected, this, closeBoth);
        connect(upstream, &QTcpSocket::disconnected, this, closeBoth);
        upstream->connectToHost(QHostAddress::LocalHost, _target);
    }
}

void TcpRelay::setBlackHole(bool on)
{
    _blackHole = on;
    for (const Pair &pair : _pairs)
        *pair.blackHole = on;
}

void TcpRelay::cut()
{
    for (auto &pair : _pairs) {
        if (pair.client) {
            pair.client->abort();
            pair.client->deleteLater();
        }
        if (pair.upstream) {
            pair.upstream->abort();
            pair.upstream->deleteLater();
        }
    }
    _pairs.clear();
}

} // namespace ostrel::test
