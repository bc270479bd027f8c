// Invite registration over HTTPS: against the service's endpoint on a real Prosody with real mod_invites
// tokens, and against a canned HTTPS responder (same test CA) for answers the endpoint never gives.
#include "data/network/invites/invite_link.h"
#include "data/network/invites/invite_registration.h"
#include "network/service_harness.h"

#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Registers accounts with invite tokens over HTTPS and checks the resulting address, error code or
// exception. Tests against the shared Prosody first obtain a token with createInviteToken, which
// signs in as the administrator, then pass it to registerWithInvite with settings from endpoint().
// One successful registration uses a token up, so refusals are tried before the success that
// proves the token was still good. Tests that need a particular reply, or none, point the same
// settings at a CannedHttps on a local port.
ProsodyServer &server()
{
    auto &s = ProsodyServer::shared();
    // A fatal ASSERT only works in functions returning void, so the helpers here record a failure
    // with EXPECT and carry on or return an empty value.
    EXPECT_TRUE(s.running()) << s.error().toStdString();
    return s;
}

// Settings for a server on this machine. Passing false for trustTestCa leaves the certificate
// files at their default, so the fixture's certificate has no trusted issuer.
InviteSettings endpoint(quint16 port, bool trustTestCa = true)
{
    InviteSettings s;
    // Serves both as the host to connect to and as the name the certificate has to carry.
    s.webHost = QStringLiteral("localhost");
    s.port = port;
    if (trustTestCa)
        s.caCertificateFiles = {server().caFile()};
    return s;
}

// Depth-first search that starts with the element itself and returns the first match, or null. The
// pointer leads into the given tree, so that tree must outlive it.
const xmpp::XmlElement *findField(const xmpp::XmlElement &e, const QString &var)
{
    if (e.name() == u"field" && e.attribute(u"var") == var)
        return &e;
    for (const xmpp::XmlElement &child : e.children())
        if (const auto *found = findField(child, var))
            return found;
    return nullptr;
}

// A new account invite from the server's administrator (XEP-0401 ad-hoc command), as its token.
QString createInviteToken()
{
    ServiceRig admin(prosodyRig(server(), QStringLiteral("admin")));
    admin.service->connect();
    EXPECT_TRUE(admin.connectedCount(1));
    // The same id goes into the stanza text and into sendRawIq, so the two must not drift apart.
    const QString id = XmppService::newStanzaId();
    const QString iq = QStringLiteral("<iq type=\"set\" to=\"localhost\" id=\"%1\"><command "
                                      "xmlns=\"http://jabber.org/protocol/commands\" "
                                      "node=\"urn:xmpp:invite#create-account\" action=\"execute\"/></iq>")
                           .arg(id);
    // The outer optional is empty on a time-out and the inner one when there is no reply; value_or
    // folds both into one check.
    const auto reply = runTask(admin.service->parts().iq().sendRawIq(iq, id)).value_or(std::nullopt);
    EXPECT_TRUE(reply);
    // Callers assert that the token is not empty, so a failure here ends the test before it
    // registers anything.
    if (!reply)
        return {};
    const auto *uri = findField(*reply, QStringLiteral("uri"));
    EXPECT_TRUE(uri);
    if (!uri || !uri->firstChild(u"value"))
        return {};
    // "xmpp:localhost?register;preauth=TOKEN": the invite text the administrator hands out.
    return inviteTokenFromText(uri->firstChild(u"value")->text()).value_or(QString());
}

// Turns a refusal into its error code so that tests can compare plain strings. A success and a run
// that exceeds 30 s both give "<no exception>", which matches no expected code; exceptions of
// other types pass through to the test.
QString registrationError(const QString &user, const QString &password, const QString &token, const InviteSettings &s)
{
    try {
        (void)runTask(registerWithInvite(user, password, token, s), 30s);
    } catch (const InviteRegisterException &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("InviteRegisterException(%1)").arg(e.error()));
        return e.error();
    }
    return QStringLiteral("<no exception>");
}

// Qt's log output while alive.
struct QtLogCapture {
    QtLogCapture()
    {
        // The list is static and outlives each capture, so lines left by an earlier one are
        // dropped first.
        lines().clear();
        // Qt takes a plain function pointer here, so the lambda can't capture anything and has to
        // reach the list through a static function. Messages are not passed on to the previous
        // handler while this one is installed.
        _previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &msg) { lines() << msg; });
    }
    ~QtLogCapture() { qInstallMessageHandler(_previous); }
    static QStringList &lines()
    {
        static QStringList l;
        return l;
    }
    QtMessageHandler _previous;
};

// An HTTPS server with the fixture's certificate that answers every request with one canned reply (or never).
class CannedHttps : public QObject {
public:
    CannedHttps(int status, QByteArray body, bool answer = true)
        : _status(status), _body(std::move(body)), _answer(answer)
    {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        const QString certs = server().runDir() + QStringLiteral("/certs/");
        // value(0) gives a null certificate when the file is missing, where indexing an empty list
        // would not be allowed.
        ssl.setLocalCertificate(QSslCertificate::fromPath(certs + QStringLiteral("localhost.crt")).value(0));
        QFile keyFile(certs + QStringLiteral("localhost.key"));
        EXPECT_TRUE(keyFile.open(QIODevice::ReadOnly));
        // The key is read as an elliptic-curve key, so a fixture key of another type would load as
        // null.
        ssl.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
        _server.setSslConfiguration(ssl);
        // QSslServer queues a connection once its TLS handshake is done, so the sockets taken here
        // deliver decrypted request bytes. The loop empties the queue because one signal may find
        // several sockets waiting.
        QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto *socket = qobject_cast<QSslSocket *>(_server.nextPendingConnection())) {
                // The socket now belongs to this object and is deleted with it.
                socket->setParent(this);
                QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket] { onData(socket); });
            }
        });
        // Port 0 lets the system choose a free port, which port() then reports.
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost, 0));
    }
    quint16 port() const { return _server.serverPort(); }
    // Collects the bytes of every connection and is never cleared, so one instance serves a single
    // request.
    QByteArray request;

private:
    // A request may arrive in pieces, so each call appends what is there and returns until headers
    // and body are complete.
    void onData(QSslSocket *socket)
    {
        request += socket->readAll();
        const qsizetype end = request.indexOf("\r\n\r\n");
        // When no answer is wanted the connection simply stays open, which is what the time-out
        // test relies on.
        if (end < 0 || !_answer)
            return;
        // Stays 0 without a Content-Length header, in which case the reply goes out as soon as the
        // headers end.
        qsizetype length = 0;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes. The header name with its colon is 15 characters long, hence mid(15).
        for (const QByteArray &line : request.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        // The 4 stands for the blank line's bytes. With headers ending at 200 and a 57-byte body,
        // nothing is sent before 261 bytes have come in.
        if (request.size() < end + 4 + length)
            return;
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(_status) + " X\r\nContent-Type: application/json\r\n"
                           "Connection: close\r\nContent-Length: " + QByteArray::number(_body.size()) + "\r\n\r\n" + _body;
        socket->write(reply);
        // Qt closes the connection only after the bytes already written have gone out, so the
        // reply is not cut short.
        socket->disconnectFromHost();
    }

    QSslServer _server;
    int _status;
    QByteArray _body;
    bool _answer;
};

} // namespace

TEST(InviteRegistration, ARealInviteCreatesAnAccountThatSignsIn)
{
    const QString token = createInviteToken();
    ASSERT_FALSE(token.isEmpty());
    const auto s = endpoint(quint16(server().httpsPort()));
    const QString password = QStringLiteral("dora-secret-42");
    // Installed before the token is first used, so the check at the end covers both the successful
    // registration and the refused one.
    QtLogCapture capture;
    const auto jid = runTask(registerWithInvite(QStringLiteral("dora"), password, token, s), 30s);
    ASSERT_EQ(jid, QStringLiteral("dora@localhost"));

    // Signing in with the chosen password proves that the account really exists, beyond the
    // address in the reply.
    ServiceRig dora(prosodyRig(server(), QStringLiteral("dora"), password));
    dora.service->connect();
    EXPECT_TRUE(dora.connectedCount(1));
    EXPECT_EQ(dora.count(XmppEventType::authFailed), 0);

    // The token is spent.
    EXPECT_EQ(registrationError(QStringLiteral("dora2"), password, token, s), QStringLiteral("invalid_token"));
    // Joins Qt's own output with the rig's log; neither the token nor the password may show up in
    // either.
    for (const QString &line : QtLogCapture::lines() + dora.log) {
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
        EXPECT_FALSE(line.contains(password)) << line.toStdString();
    }
}

TEST(InviteRegistration, EachErrorCodeOfTheEndpointReachesTheCaller)
{
    const QString token = createInviteToken();
    ASSERT_FALSE(token.isEmpty());
    const auto s = endpoint(quint16(server().httpsPort()));
    struct Case {
        QString user;
        QString password;
        QString token;
        QString error;
    };
    // Each row spoils one value and keeps the others acceptable, so the code can be traced to that
    // value. The user alice already exists on the server.
    const std::vector<Case> cases = {
        {QStringLiteral("erin"), QStringLiteral("long-enough-1"), QStringLiteral("NoSuchToken123"), QStringLiteral("invalid_token")},
        {QStringLiteral("alice"), QStringLiteral("long-enough-1"), token, QStringLiteral("username_taken")},
        {QStringLiteral("erin"), QStringLiteral("short"), token, QStringLiteral("weak_password")},
        {QStringLiteral("er in@x"), QStringLiteral("long-enough-1"), token, QStringLiteral("invalid_username")},
        {QString(), QStringLiteral("long-enough-1"), token, QStringLiteral("invalid_username")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(registrationError(c.user, c.password, c.token, s), c.error) << c.user.toStdString();
    // None of the refusals spent the token.
    EXPECT_EQ(runTask(registerWithInvite(QStringLiteral("erin"), QStringLiteral("long-enough-1"), token, s), 30s),
              QStringLiteral("erin@localhost"));
}

TEST(InviteRegistration, TheCertificateIsAlwaysVerified)
{
    const QString token = createInviteToken();
    ASSERT_FALSE(token.isEmpty());
    // Without the test CA the server's certificate is not trusted: a TLS error, and nothing was registered.
    const auto untrusted = endpoint(quint16(server().httpsPort()), false);
    // Written out instead of EXPECT_THROW because the error code inside the exception is checked
    // too.
    try {
        (void)runTask(registerWithInvite(QStringLiteral("frank"), QStringLiteral("long-enough-1"), token, untrusted), 30s);
        ADD_FAILURE() << "registration over an untrusted certificate";
    } catch (const InviteNetworkError &e) {
        EXPECT_EQ(e.code(), QNetworkReply::SslHandshakeFailedError);
    }
    // A host name the certificate does not name is refused as well.
    auto wrongName = endpoint(quint16(server().httpsPort()));
    wrongName.webHost = QStringLiteral("127.0.0.2");
    EXPECT_THROW((void)runTask(registerWithInvite(QStringLiteral("frank"), QStringLiteral("long-enough-1"), token, wrongName), 30s),
                 InviteNetworkError);

    // The same name and token now succeed, which shows that the two failed attempts neither
    // created the account nor spent the token.
    EXPECT_EQ(runTask(registerWithInvite(QStringLiteral("frank"), QStringLiteral("long-enough-1"), token,
                                         endpoint(quint16(server().httpsPort()))),
                      30s),
              QStringLiteral("frank@localhost"));
}

TEST(InviteRegistration, RequestFormatAndReplyShaping)
{
    struct Case {
        int status;
        QByteArray body;
        QString expected; // the address, or "!" followed by the error code
    };
    // An address comes back only for status 200 with "ok" as a real boolean true and "jid" as a
    // string. Otherwise a non-empty "error" text is passed on, even with status 201, and
    // everything else becomes "failed".
    const std::vector<Case> cases = {
        {200, R"({"ok":true,"jid":"gina@localhost"})", QStringLiteral("gina@localhost")},
        {201, R"({"ok":true,"jid":"gina@localhost"})", QStringLiteral("!failed")},
        {201, R"({"ok":true,"jid":"gina@localhost","error":"created_elsewhere"})", QStringLiteral("!created_elsewhere")},
        {200, R"({"ok":"true","jid":"gina@localhost"})", QStringLiteral("!failed")},
        {200, R"({"ok":true,"jid":7})", QStringLiteral("!failed")},
        {200, R"({"ok":true})", QStringLiteral("!failed")},
        {200, "not json", QStringLiteral("!failed")},
        {200, "[1,2]", QStringLiteral("!failed")},
        {400, R"({"error":""})", QStringLiteral("!failed")},
        {400, R"({"error":"weak_password"})", QStringLiteral("!weak_password")},
        {500, "", QStringLiteral("!failed")},
        {302, "", QStringLiteral("!failed")},
        // An answer far larger than any registration reply is not read.
        {200, R"({"ok":true,"jid":"gina@localhost","pad":")" + QByteArray(100 * 1024, 'x') + R"("})", QStringLiteral("!failed")},
    };
    for (const Case &c : cases) {
        // A new server for each row, because the recorded request is checked from its first byte.
        CannedHttps canned(c.status, c.body);
        QString got;
        try {
            got = runTask(registerWithInvite(QStringLiteral("gina"), QStringLiteral("p\"w"), QStringLiteral("tok_en-12"),
                                             endpoint(canned.port())),
                          10s)
                      .value_or(QStringLiteral("<timeout>"));
        } catch (const InviteRegisterException &e) {
            // The mark keeps an error code from being mistaken for an address in the comparison
            // below.
            got = QLatin1Char('!') + e.error();
        }
        EXPECT_EQ(got, c.expected) << c.status << " " << c.body.toStdString();

        const qsizetype end = canned.request.indexOf("\r\n\r\n");
        // Fatal, because the slices below make no sense without the end of the headers.
        ASSERT_GT(end, 0);
        const QByteArray head = canned.request.left(end);
        EXPECT_TRUE(head.startsWith("POST /ostrel-invite/register HTTP/1.1\r\n")) << head.toStdString();
        // Header names are case-insensitive in HTTP, so the head is lowered before the search.
        EXPECT_TRUE(head.toLower().contains("\r\ncontent-type: application/json\r\n")) << head.toStdString();
        // Compared byte for byte: the order username, password, token, no spaces, and the quote
        // inside the password escaped.
        EXPECT_EQ(canned.request.mid(end + 4), QByteArray(R"({"username":"gina","password":"p\"w","token":"tok_en-12"})"));
    }
}

TEST(InviteRegistration, NoAnswerWithinTheTimeOutIsATimeOut)
{
    CannedHttps silent(200, {}, false);
    auto s = endpoint(silent.port());
    s.timeout = 400ms;
    // The 10 s given to runTask lie far above the 400 ms setting, so the exception has to come
    // from the registration's own time limit.
    EXPECT_THROW((void)runTask(registerWithInvite(QStringLiteral("hal"), QStringLiteral("long-enough-1"),
                                                  QStringLiteral("abcdefgh"), s),
                               10s),
                 InviteTimeoutError);
    // The short limit was set on a local copy, so the shared settings still hold their 20 s.
    EXPECT_EQ(inviteSettings().timeout, 20s);
}
