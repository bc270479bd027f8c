/*
 * Runs real Prosody servers through the ProsodyServer fixture and talks to them as an XMPP client
 * would. openStream does the client side: it opens a secure WebSocket, sends the stream header and
 * collects the replies. One test uses the shared server; the other starts a private one beside it,
 * then stops it and looks for a leftover process, folder or open port.
 */
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>
#include <gtest/gtest.h>

#include <csignal>

using namespace ostrel::test;

namespace {

// Waits at most 500 ms. A refused connection and a timeout both count as closed.
bool portAccepts(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    return socket.waitForConnected(500);
}

// Opens a WebSocket XMPP stream and returns the frames the server sends before going quiet.
QStringList openStream(const ProsodyServer &server)
{
    QWebSocket ws;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Adds the test server's own CA to the defaults, so that its certificate can be verified. A
    // TLS error is recorded and ends the wait below early.
    ssl.addCaCertificates(server.caFile());
    ws.setSslConfiguration(ssl);
    QStringList frames;
    QString failure;
    QObject::connect(&ws, &QWebSocket::textMessageReceived, [&frames](const QString &f) { frames << f; });
    QObject::connect(&ws, &QWebSocket::sslErrors, [&failure](const QList<QSslError> &errors) {
        failure = errors.value(0).errorString();
    });
    // The stream header can be sent only once the WebSocket handshake is done.
    QObject::connect(&ws, &QWebSocket::connected, [&ws] {
        ws.sendTextMessage(QStringLiteral(
            "<open xmlns=\"urn:ietf:params:xml:ns:xmpp-framing\" to=\"localhost\" version=\"1.0\"/>"));
    });
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({QStringLiteral("xmpp")});
    ws.open(QNetworkRequest(QUrl(server.wssUrl())), options);
    // Two frames are expected, the server's open and its features. A timeout is not reported here:
    // it shows up as a short list, so callers check the size.
    waitUntil([&] { return frames.size() >= 2 || !failure.isEmpty(); }, 10s);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_EQ(ws.subprotocol(), QStringLiteral("xmpp"));
    ws.close();
    return frames;
}

} // namespace

TEST(ProsodyFixture, AnswersAWebSocketStreamOpenWithFeatures)
{
    ProsodyServer &server = ProsodyServer::shared();
    ASSERT_TRUE(server.running()) << server.error().toStdString();
    const QStringList frames = openStream(server);
    ASSERT_GE(frames.size(), 2);
    EXPECT_TRUE(frames[0].startsWith(QStringLiteral("<open"))) << frames[0].toStdString();
    EXPECT_TRUE(frames[1].contains(QStringLiteral("stream:features")) || frames[1].contains(QStringLiteral("<features")))
        << frames[1].toStdString();
    EXPECT_TRUE(frames[1].contains(QStringLiteral("SCRAM-SHA-1")));
}

TEST(ProsodyFixture, PrivateServerStartsOnFreePortsAndStopsWithoutLeftovers)
{
    ProsodyServer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    // Process id, folder and ports are noted while the server runs, for the checks after stop.
    const qint64 pid = server.pid();
    const QString runDir = server.runDir();
    const int ports[] = {server.c2sPort(), server.httpPort(), server.httpsPort()};
    // Two servers side by side never share ports.
    ProsodyServer &shared = ProsodyServer::shared();
    ASSERT_TRUE(shared.running());
    EXPECT_NE(server.httpsPort(), shared.httpsPort());
    EXPECT_TRUE(QFile::exists(server.caFile()));
    EXPECT_TRUE(server.addUser(QStringLiteral("dave"), QStringLiteral("davepass")));
    EXPECT_GE(openStream(server).size(), 2);

    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_FALSE(QDir(runDir).exists());
    // Signal 0 sends nothing and just tests whether the process exists. An unreaped child would
    // still count as existing.
    EXPECT_NE(::kill(pid_t(pid), 0), 0) << "server process still alive";
    for (int port : ports)
        EXPECT_FALSE(portAccepts(port)) << "port " << port << " still open";
}
