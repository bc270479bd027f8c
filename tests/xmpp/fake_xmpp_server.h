// A scripted XMPP-over-WebSocket server on loopback (plain ws://) for what a real server cannot be made to do:
// SCRAM-SHA-256, IQs that are never answered, spoofed replies, malformed frames.
#pragma once

#include "xmpp/xml_element.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>

namespace ostrel::test {

class FakeXmppServer : public QObject {
    Q_OBJECT
public:
    FakeXmppServer();
    ~FakeXmppServer() override;

    [[nodiscard]] bool listen();
    quint16 port() const { return _server.serverPort(); }

    // Account accepted by SCRAM-SHA-256 (the default is RFC 7677's "user" / "pencil").
    QString user = QStringLiteral("user");
    QString password = QStringLiteral("pencil");
    QStringList mechanisms{QStringLiteral("SCRAM-SHA-256")};
    // Where the SCRAM server-final message goes: in <success/>, in a last <challenge/> (then a data-less
    // <success/>), or nowhere (a data-less <success/> straight away).
    enum class ServerFinal { InSuccess, AsChallenge, Omitted };
    ServerFinal serverFinal = ServerFinal::InSuccess;
    // The address a <bind/> is answered with; "%1" is the user.
    QString boundJid = QStringLiteral("%1@localhost/fake");
    // Offer stream management; <enable/> is answered with id "sm1". A <resume/> is answered with
    // `resumeAnswer` (empty: <failed/>), with "%1" replaced by the previd.
    bool offerSm = false;
    QString resumeAnswer;
    // Called for every stanza after binding; the default answers nothing.
    std::function<void(const ostrel::xmpp::XmlElement &)> onStanza;

    void sendFrame(const QString &text);
    // Drops the connection without a closing handshake.
    void abortClient();
    [[nodiscard]] QStringList received() const { return _received; }
    [[nodiscard]] bool clientConnected() const { return !_client.isNull(); }
    // The WebSocket close code of the last client connection that ended; 0 while none has.
    [[nodiscard]] int lastCloseCode() const { return _lastCloseCode; }

private:
    void onFrame(const QString &frame);
    void handleAuth(const ostrel::xmpp::XmlElement &element);

    QWebSocketServer _server;
    QPointer<QWebSocket> _client;
    QStringList _received;
    bool _authenticated = false;
    QByteArray _clientFirstBare;
    QByteArray _serverFirst;
    QByteArray _nonce;
    QByteArray _salt;
    bool _finalChallengeSent = false;
    int _lastCloseCode = 0;
};

} // namespace ostrel::test
