// A loopback TCP relay between a client and a server that a test can cut or black-hole. TLS passes through.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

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
    int connectionCount() const { return int(_pairs.size()); }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        std::shared_ptr<bool> blackHole;
    };
    void accept();

    QTcpServer _server;
    quint16 _target;
    bool _blackHole = false;
    std::vector<Pair> _pairs;
};

} // namespace ostrel::test
