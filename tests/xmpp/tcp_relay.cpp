/*
 * Passes loopback TCP connections on to another local port and lets a test disturb them on the
 * way: delay, silent loss, refusal, or a reset, even in the middle of a large frame. Each accepted
 * client is paired with an upstream socket, and socket signals push whatever arrives on one side
 * through forward() to the other. While a mid-frame cut is armed, client data takes a detour
 * through forwardRecords(). The flags of a pair are shared pointers, because handlers and delayed
 * writes may run after cut() has removed the pair. Everything depends on a running Qt event loop.
 */
#include "tcp_relay.h"

#include <QTimer>

namespace ostrel::test {

namespace {
constexpr int kTlsHeader = 5;
constexpr quint8 kTlsApplicationData = 23;
// A record this long carries a full 16 KiB of plaintext: the frame it belongs to goes on in the next one.
constexpr int kFullRecordPayload = 16384;
} // namespace

TcpRelay::TcpRelay(quint16 targetPort) : _target(targetPort)
{
    _clock.start();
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

void TcpRelay::refuseFor(std::chrono::milliseconds span)
{
    _refuseUntil = _clock.elapsed() + span.count();
}

// The checks run when the bytes are written, not when they are read, so a delayed chunk is lost if
// the link was cut or black-holed meanwhile. _upstreamBytes therefore counts only what was really
// handed to the upstream socket.
void TcpRelay::forward(const std::shared_ptr<bool> &dead, QByteArray data, QPointer<QTcpSocket> to, bool upstream)
{
    auto write = [this, dead, to, upstream](const QByteArray &bytes) {
        if (!*dead && to && to->state() == QAbstractSocket::ConnectedState) {
            to->write(bytes);
            if (upstream)
                _upstreamBytes += bytes.size();
        }
    };
    if (_delay.count() <= 0) {
        write(data);
        return;
    }
    // One delay for every chunk keeps them in order.
    QTimer::singleShot(_delay, this, [write, data] { write(data); });
}

void TcpRelay::forwardRecords(std::size_t index, const QByteArray &data)
{
    Pair &pair = _pairs[index];
    pair.pendingRecords += data;
    QByteArray whole;
    bool cutHere = false;
    while (pair.pendingRecords.size() >= kTlsHeader) {
        const auto *p = reinterpret_cast<const quint8 *>(pair.pendingRecords.constData());
        // The length is big-endian in header bytes 3 and 4: 0x40 0x11 gives 64 * 256 + 17 = 16401.
        // A record not yet complete stays in pendingRecords until more data arrives.
        const int length = (int(p[3]) << 8) | int(p[4]);
        if (pair.pendingRecords.size() < kTlsHeader + length)
            break;
        whole += pair.pendingRecords.left(kTlsHeader + length);
        pair.pendingRecords.remove(0, kTlsHeader + length);
        if (p[0] == kTlsApplicationData && length >= kFullRecordPayload) {
            cutHere = true;
            break;
        }
    }
    forward(pair.blackHole, whole, pair.upstream, true);
    if (!cutHere)
        return;
    _cutMidFrame = false;
    ++_midFrameCuts;
    // After the forwarded part is on its way, both sides are reset.
    *pair.halted = true;
    // Waits 50 ms longer than the forwarding delay, so the last write fires before the reset.
    // cut() drops every pair, not just this one.
    QTimer::singleShot(_delay + std::chrono::milliseconds(50), this, [this] { cut(); });
}

void TcpRelay::accept()
{
    while (QTcpSocket *client = _server.nextPendingConnection()) {
        client->setParent(this);
        // The connection is accepted first and then aborted, so the client sees a reset and not a
        // failed connect.
        if (_refuseUntil >= 0 && _clock.elapsed() < _refuseUntil) {
            client->abort();
            client->deleteLater();
            continue;
        }
        auto *upstream = new QTcpSocket(this);
        Pair pair{client, upstream, std::make_shared<bool>(_blackHole), std::make_shared<bool>(false), {}};
        _pairs.push_back(pair);
        auto fromClient = [this, client = pair.client, upstream = pair.upstream, dead = pair.blackHole,
                           halted = pair.halted] {
            if (!client || !upstream || upstream->state() != QAbstractSocket::ConnectedState)
                return;
            const QByteArray data = client->readAll();
            if (*dead || *halted)
                return;
            if (_cutMidFrame) {
                // Looked up by socket on each call, since cut() empties _pairs and a remembered
                // index could go stale.
                for (std::size_t i = 0; i < _pairs.size(); ++i) {
                    if (_pairs[i].client == client) {
                        forwardRecords(i, data);
                        return;
                    }
                }
            }
            forward(dead, data, upstream, true);
        };
        connect(client, &QTcpSocket::readyRead, this, fromClient);
        // Bytes the client sends before the upstream connection stands stay in its socket buffer;
        // this signal runs the same handler to flush them.
        connect(upstream, &QTcpSocket::connected, this, fromClient);
        connect(upstream, &QTcpSocket::readyRead, this, [this, client = pair.client, upstream, dead = pair.blackHole] {
            const QByteArray data = upstream->readAll();
            if (!*dead)
                forward(dead, data, client, false);
        });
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
    // Kept for connections accepted later as well; existing pairs are switched through their
    // shared flag. Their sockets stay open and the data is read and discarded.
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
