// A loopback TCP relay between a client and a server that a test can cut, black-hole, slow down or make refuse
// connections. TLS passes through.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <memory>
#include <vector>

namespace ostrel::test {

class TcpRelay : public QObject {
    Q_OBJECT
public:
    explicit TcpRelay(quint16 targetPort);
    ~TcpRelay() override;

    [[nodiscard]] bool listen();
    quint16 port() const { return _server.serverPort(); }
    void setTargetPort(quint16 port) { _target = port; }
    // Closes every relayed connection at once (both sides).
    void cut();
    // Stops forwarding in both directions while keeping the connections open.
    void setBlackHole(bool on);
    // New connections are forwarded again; the ones made so far stay black-holed, as a path that died.
    void passNewConnections() { _blackHole = false; }
    // Every chunk is forwarded this much later, in order (a slow path).
    void setDelay(std::chrono::milliseconds delay) { _delay = delay; }
    // New connections are reset at once for this long (a path that refuses).
    void refuseFor(std::chrono::milliseconds span);
    // Cuts both sides in the middle of the next client frame that spans several TLS records: the records
    // before its last one reach the server, the rest never does.
    void cutInNextLongFrame() { _cutMidFrame = true; }
    [[nodiscard]] bool midFrameCutDone() const { return _midFrameCuts > 0; }
    [[nodiscard]] int midFrameCuts() const { return _midFrameCuts; }
    int connectionCount() const { return int(_pairs.size()); }
    // Bytes forwarded from clients to the server so far.
    [[nodiscard]] qint64 upstreamBytes() const { return _upstreamBytes; }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        std::shared_ptr<bool> blackHole;
        // Nothing more goes to the server (a mid-frame cut is under way).
        std::shared_ptr<bool> halted;
        QByteArray pendingRecords; // client bytes not yet split into whole TLS records (mid-frame cut armed)
    };
    void accept();
    void forward(const std::shared_ptr<bool> &dead, QByteArray data, QPointer<QTcpSocket> to, bool upstream);
    // Mid-frame cut armed: forwards the client's whole TLS records and cuts inside a frame of several.
    void forwardRecords(std::size_t index, const QByteArray &data);

    QTcpServer _server;
    quint16 _target;
    bool _blackHole = false;
    bool _cutMidFrame = false;
    int _midFrameCuts = 0;
    qint64 _upstreamBytes = 0;
    std::chrono::milliseconds _delay{0};
    QElapsedTimer _clock;
    qint64 _refuseUntil = -1;
    std::vector<Pair> _pairs;
};

} // namespace ostrel::test
