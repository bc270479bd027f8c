/*
 * Drives XmppClient through a running event loop against two servers: a shared Prosody instance
 * for login and delivery, and a scripted fake that can send what a real server would not. A
 * typical fake test calls listen(), builds a client for the port, connects, sends frames and spins
 * the loop until the recorded signals, states and frames show the outcome. Fields of the fake such
 * as mechanisms or serverFinal shape the login, so they are set before the client connects.
 * Several checks that nothing happened follow a short spin or a later frame that proves the
 * earlier one was handled.
 */
#include "client_harness.h"
#include "fake_sm_session.h"
#include "fake_xmpp_server.h"
#include "support/temp_dir.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace ostrel::test;
using namespace ostrel::xmpp;
using namespace std::chrono_literals;

namespace {

// Tests on this fixture share one Prosody server. A failed ASSERT in SetUp() keeps the test body
// from running, so the bodies can take a running server for granted.
class XmppClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto &server = ProsodyServer::shared();
        ASSERT_TRUE(server.running()) << server.error().toStdString();
    }
    ProsodyServer &server() { return ProsodyServer::shared(); }
};

TEST_F(XmppClientTest, LogsInOverWssWithScramAndBindsAResource)
{
    RecordedClient alice(prosodySettings(server(), QStringLiteral("alice"), QStringLiteral("alicepass")));
    EXPECT_EQ(alice.client->ownBareJid().bareString(), u"alice@localhost");
    EXPECT_EQ(alice.client->lastInboundAtMs(), 0);
    ASSERT_TRUE(alice.connectAndWait());
    EXPECT_TRUE(alice.client->isSessionReady());
    EXPECT_FALSE(alice.lastResumed);
    EXPECT_EQ(alice.client->boundJid().bareString(), u"alice@localhost");
    EXPECT_FALSE(alice.client->boundJid().resource().isEmpty());
    // Prosody 0.12 with internal_hashed storage offers SCRAM-SHA-1 (and PLAIN), not SCRAM-SHA-256.
    EXPECT_TRUE(alice.logLines.contains(QStringLiteral("[xmpp] authenticating with SCRAM-SHA-1")))
        << alice.logLines.join(u'\n').toStdString();
    EXPECT_TRUE(alice.sawState(TransportState::Connecting));
    EXPECT_TRUE(alice.sawState(TransportState::Connected));
    EXPECT_GT(alice.client->lastInboundAtMs(), 0);
    // The password is searched for in the whole login log, which has to stay free of it even
    // though the mechanism is logged.
    for (const QString &line : alice.logLines)
        EXPECT_FALSE(line.contains(u"alicepass")) << line.toStdString();

    EXPECT_TRUE(runTask(alice.client->disconnect(), 5s));
    EXPECT_FALSE(alice.client->isSessionReady());
    EXPECT_EQ(alice.client->transportState(), TransportState::Disconnected);
}

TEST_F(XmppClientTest, WrongPasswordReportsAuthenticationFailure)
{
    RecordedClient alice(prosodySettings(server(), QStringLiteral("alice"), QStringLiteral("wrong")));
    alice.client->connect();
    ASSERT_TRUE(waitUntil([&] { return !alice.authFailures.isEmpty(); }, 10s));
    EXPECT_EQ(alice.authFailures.first(), u"not-authorized");
    // A wrong password ends in Disconnected, not in Failure, which is where the TLS and stream
    // errors tested here end. The authentication signal can arrive before that state, hence a
    // second wait.
    EXPECT_TRUE(waitUntil([&] { return alice.client->transportState() == TransportState::Disconnected; }, 5s));
    EXPECT_EQ(alice.negotiated, 0);
    for (const QString &line : alice.logLines)
        EXPECT_FALSE(line.contains(u"wrong")) << line.toStdString();
}

TEST_F(XmppClientTest, CertificateFromAnUntrustedCaFailsTheConnection)
{
    auto settings = prosodySettings(server(), QStringLiteral("alice"), QStringLiteral("alicepass"));
    // Without the CA file the client has nothing that vouches for the test server's certificate,
    // so the handshake must fail before any login.
    settings.caCertificateFiles.clear();
    RecordedClient alice(settings);
    alice.client->connect();
    ASSERT_TRUE(waitUntil([&] { return alice.client->transportState() == TransportState::Failure; }, 10s));
    EXPECT_EQ(alice.negotiated, 0);
    EXPECT_FALSE(alice.sawState(TransportState::Connected));
    EXPECT_TRUE(std::any_of(alice.logLines.begin(), alice.logLines.end(),
                            [](const QString &l) { return l.startsWith(u"[xmpp] TLS error"); }));
}

TEST_F(XmppClientTest, MessageArrivesAsTreeWithChildrenAndNamespaces)
{
    RecordedClient alice(prosodySettings(server(), QStringLiteral("alice"), QStringLiteral("alicepass")));
    RecordedClient bob(prosodySettings(server(), QStringLiteral("bob"), QStringLiteral("bobpass")));
    ASSERT_TRUE(alice.connectAndWait());
    ASSERT_TRUE(bob.connectAndWait());
    // Messages to a bare address reach available resources only.
    ASSERT_EQ(bob.client->sendRaw(QStringLiteral("<presence/>")), SendResult::Sent);
    // The presence has no reply to wait for here. The pause gives the server time to mark bob
    // available before alice's message to his bare address arrives.
    spinFor(100ms);

    // The 0x01 is not allowed in XML and is dropped on the way; the text bob gets is compared
    // without it. The quotes, ampersand and angle brackets must come through unchanged.
    XmlElement m = chatMessage(QStringLiteral("bob@localhost"), QStringLiteral("hi <bob> & \"co\"") + QChar(0x01));
    m.setAttribute(QStringLiteral("id"), QStringLiteral("m-1"));
    XmlElement media(QStringLiteral("image"), QStringLiteral("ostrel:media"));
    media.setAttribute(QStringLiteral("url"), QStringLiteral("https://example.org/a.png?x=1&y=2"));
    m.appendChild(std::move(media));
    m.appendChild(XmlElement(QStringLiteral("request"), QStringLiteral("urn:xmpp:receipts")));
    EXPECT_EQ(alice.client->send(m), SendResult::Sent);

    ASSERT_TRUE(waitUntil([&] { return !bob.messages.empty(); }, 5s));
    // got refers into bob.messages, which may move its elements when it grows. It is last used
    // before the second message is sent.
    const Stanza &got = bob.messages.front();
    EXPECT_EQ(got.kind, StanzaKind::Message);
    EXPECT_EQ(got.id, u"m-1");
    EXPECT_EQ(got.type, u"chat");
    EXPECT_EQ(got.from.bareString(), u"alice@localhost");
    EXPECT_EQ(got.from, alice.client->boundJid());
    EXPECT_EQ(got.to.bareString(), u"bob@localhost");
    EXPECT_EQ(got.element.namespaceUri(), u"jabber:client");
    const XmlElement *body = got.element.firstChild(u"body", u"jabber:client");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->text(), u"hi <bob> & \"co\"");
    const XmlElement *image = got.element.firstChild(u"image", u"ostrel:media");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->attribute(u"xmlns"), u"ostrel:media");
    EXPECT_EQ(image->attribute(u"url"), u"https://example.org/a.png?x=1&y=2");
    EXPECT_TRUE(got.element.firstChild(u"request", u"urn:xmpp:receipts"));
    const XmlElement *origin = got.element.firstChild(u"origin-id", u"urn:xmpp:sid:0");
    ASSERT_TRUE(origin);
    // The id was set after chatMessage() returned, so the origin-id has to follow the stanza's
    // final id.
    EXPECT_EQ(origin->attribute(u"id"), u"m-1");
    const XmlElement *stanzaId = got.element.firstChild(u"stanza-id", u"urn:xmpp:sid:0");
    ASSERT_TRUE(stanzaId);
    EXPECT_EQ(stanzaId->attribute(u"by"), u"bob@localhost");
    EXPECT_FALSE(got.isArchiveResult);

    // Raw text is parsed first; what does not parse is refused and the stream survives.
    EXPECT_EQ(alice.client->sendRaw(QStringLiteral("<message to='bob@localhost'><body>x</message>")), SendResult::Refused);
    EXPECT_EQ(alice.client->sendRaw(QStringLiteral("<message to='bob@localhost' type='chat'><body>raw</body></message>")),
              SendResult::Sent);
    ASSERT_TRUE(waitUntil([&] { return bob.messages.size() == 2; }, 5s));
    EXPECT_EQ(bob.bodies().last(), u"raw");
    EXPECT_TRUE(alice.client->isSessionReady());
    // Bodies never reach the log.
    for (const QString &line : alice.logLines + bob.logLines)
        EXPECT_FALSE(line.contains(u"hi <bob>") || line.contains(u"raw")) << line.toStdString();
}

TEST_F(XmppClientTest, IqToServerReturnsItsReply)
{
    RecordedClient alice(prosodySettings(server(), QStringLiteral("alice"), QStringLiteral("alicepass")));
    ASSERT_TRUE(alice.connectAndWait());
    const QString raw = QStringLiteral("<iq type='get' to='localhost' id='disco-1'>"
                                       "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
    // The inner 5s limit belongs to the request and the outer 8s to the test, so a missing reply
    // shows up as an empty result, not as an unfinished task. The outer optional tells whether the
    // task finished, the inner one whether a reply came.
    const auto reply = runTask(alice.client->sendRawIq(raw, 5s), 8s);
    ASSERT_TRUE(reply && *reply);
    const XmlElement &iq = **reply;
    EXPECT_EQ(iq.attribute(u"type"), u"result");
    EXPECT_EQ(iq.attribute(u"id"), u"disco-1");
    const XmlElement *query = iq.firstChild(u"query", u"http://jabber.org/protocol/disco#info");
    ASSERT_TRUE(query);
    bool hasPing = false;
    for (const XmlElement *f : query->childrenNamed(u"feature"))
        hasPing = hasPing || f->attribute(u"var") == u"urn:xmpp:ping";
    EXPECT_TRUE(hasPing);

    // An error reply is a reply too.
    XmlElement bad(QStringLiteral("iq"));
    bad.setAttribute(QStringLiteral("type"), QStringLiteral("get"));
    bad.setAttribute(QStringLiteral("to"), QStringLiteral("localhost"));
    bad.appendChild(XmlElement(QStringLiteral("nonsense"), QStringLiteral("urn:example:none")));
    const auto error = runTask(alice.client->sendIq(bad, 5s), 8s);
    ASSERT_TRUE(error && *error);
    // The task yields the error stanza itself, so callers have to look at the type. An empty
    // result stands for no reply.
    EXPECT_EQ((*error)->attribute(u"type"), u"error");
}

TEST_F(XmppClientTest, IqBeforeLoginIsNotSent)
{
    RecordedClient alice(prosodySettings(server(), QStringLiteral("alice"), QStringLiteral("alicepass")));
    // The request may take 5s but the test waits 1s, so the empty result has to come at once and
    // not from the request's own time-out.
    const auto reply = runTask(alice.client->sendRawIq(QStringLiteral("<iq type='get' id='x'><ping xmlns='urn:xmpp:ping'/></iq>"), 5s), 1s);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply);
}

TEST(XmppClientFake, ScramSha256AgainstRfc7677Server)
{
    FakeXmppServer fake;
    ASSERT_TRUE(fake.listen());
    RecordedClient client(fakeServerSettings(fake.port()));
    ASSERT_TRUE(client.connectAndWait(5s));
    EXPECT_TRUE(client.logLines.contains(QStringLiteral("[xmpp] authenticating with SCRAM-SHA-256")));
    EXPECT_EQ(client.client->boundJid().toString(), u"user@localhost/fake");

    // Wrong password against the same server.
    auto wrong = fakeServerSettings(fake.port());
    wrong.password = QStringLiteral("pencil2");
    RecordedClient other(wrong);
    other.client->connect();
    ASSERT_TRUE(waitUntil([&] { return !other.authFailures.isEmpty(); }, 5s));
    EXPECT_EQ(other.authFailures.first(), u"not-authorized");
}

TEST(XmppClientFake, ForgedServerSignatureIsRejected)
{
    FakeXmppServer fake;
    ASSERT_TRUE(fake.listen());
    RecordedClient client(fakeServerSettings(fake.port()));
    fake.password = QStringLiteral("different"); // the server proves knowledge of another password
    client.client->connect();
    // Either end of the login is accepted here: the transport failing or an authentication
    // failure. What counts is that no session is negotiated.
    ASSERT_TRUE(waitUntil([&] { return client.client->transportState() == TransportState::Failure
                                    || !client.authFailures.isEmpty(); },
                          5s));
    EXPECT_EQ(client.negotiated, 0);
}

TEST(XmppClientFake, PlainIsRefusedWithoutTls)
{
    FakeXmppServer fake;
    fake.mechanisms = {QStringLiteral("PLAIN")};
    ASSERT_TRUE(fake.listen());
    RecordedClient client(fakeServerSettings(fake.port()));
    client.client->connect();
    ASSERT_TRUE(waitUntil([&] { return !client.authFailures.isEmpty(); }, 5s));
    // The client raises this condition itself: the frames checked below hold no auth request that
    // the server could have refused.
    EXPECT_EQ(client.authFailures.first(), u"invalid-mechanism");
    const QStringList sent = fake.received();
    for (const QString &frame : sent)
        EXPECT_FALSE(frame.contains(u"<auth")) << frame.toStdString();
}

TEST(XmppClientFake, UnansweredIqTimesOutAndSpoofedReplyIsIgnored)
{
    FakeXmppServer fake;
    ASSERT_TRUE(fake.listen());
    RecordedClient client(fakeServerSettings(fake.port()));
    ASSERT_TRUE(client.connectAndWait(5s));

    // Never answered.
    const auto silent = runTask(client.client->sendRawIq(
                                    QStringLiteral("<iq type='get' to='localhost' id='q1'><ping xmlns='urn:xmpp:ping'/></iq>"), 300ms),
                                3s);
    // The fake has no onStanza handler yet, so the request runs into its own 300ms limit. The
    // outer optional is set, as the task did finish within 3s.
    ASSERT_TRUE(silent);
    EXPECT_FALSE(*silent);

    // Answered first by someone else with the right id, then by the addressee.
    fake.onStanza = [&fake](const XmlElement &iq) {
        // The forged reply goes out first with the right id. A client that matched on the id alone
        // would finish the request with it and miss the second.
        const QString id = iq.attribute(u"id");
        fake.sendFrame(QStringLiteral("<iq xmlns='jabber:client' type='result' id='%1' from='mallory@localhost/x'>"
                                      "<spoof/></iq>")
                           .arg(id));
        fake.sendFrame(QStringLiteral("<iq xmlns='jabber:client' type='result' id='%1' from='bob@localhost/r'>"
                                      "<genuine/></iq>")
                           .arg(id));
    };
    const auto reply = runTask(client.client->sendRawIq(
                                   QStringLiteral("<iq type='get' to='bob@localhost/r' id='q2'><ping xmlns='urn:xmpp:ping'/></iq>"), 2s),
                               4s);
    ASSERT_TRUE(reply && *reply);
    EXPECT_TRUE((*reply)->firstChild(u"genuine"));

    // A request without `to` accepts a reply without `from` or from the own bare address only.
    fake.onStanza = [&fake](const XmlElement &iq) {
        // Three forgeries come before the real reply: the server's domain, an address that does
        // not parse and an empty from. If a failed parse were treated like a missing from, the
        // last two would be taken for replies from the own server.
        const QString id = iq.attribute(u"id");
        fake.sendFrame(QStringLiteral("<iq xmlns='jabber:client' type='result' id='%1' from='localhost'><spoof/></iq>").arg(id));
        fake.sendFrame(QStringLiteral("<iq xmlns='jabber:client' type='result' id='%1' from='x@@localhost'><spoof/></iq>").arg(id));
        fake.sendFrame(QStringLiteral("<iq xmlns='jabber:client' type='result' id='%1' from=''><spoof/></iq>").arg(id));
        fake.sendFrame(QStringLiteral("<iq xmlns='jabber:client' type='result' id='%1' from='user@localhost'><genuine/></iq>").arg(id));
    };
    const auto own = runTask(client.client->sendRawIq(QStringLiteral("<iq type='get' id='q3'><x xmlns='urn:x'/></iq>"), 2s), 4s);
    ASSERT_TRUE(own && *own);
    EXPECT_TRUE((*own)->firstChild(u"genuine"));

    // Only a spoofed answer: none after the time-out.
    fake.onStanza = [&fake](const XmlElement &iq) {
        fake.sendFrame(QStringLiteral("<iq xmlns='jabber:client' type='result' id='%1' from='mallory@localhost'/>")
                           .arg(iq.attribute(u"id")));
    };
    const auto spoofOnly = runTask(client.client->sendRawIq(
                                       QStringLiteral("<iq type='get' to='bob@localhost' id='q4'><ping xmlns='urn:xmpp:ping'/></iq>"), 400ms),
                                   3s);
    // The forged reply must not complete the request, which then ends empty at its 400ms limit.
    ASSERT_TRUE(spoofOnly);
    EXPECT_FALSE(*spoofOnly);
    EXPECT_TRUE(client.client->isSessionReady());
}

TEST(XmppClientFake, ArchiveResultsAreTakenOnlyFromTheOwnArchive)
{
    FakeXmppServer fake;
    ASSERT_TRUE(fake.listen());
    RecordedClient client(fakeServerSettings(fake.port()));
    ASSERT_TRUE(client.connectAndWait(5s));
    // An archive is addressed by the bare account, so a resource of the own account is refused
    // like a stranger. Upper case in the user part still matches. A missing from counts as the own
    // account; an empty or broken one does not.
    const struct {
        const char *fromAttribute; // inserted as written
        bool accepted;
    } cases[] = {
        {"", true},
        {" from='user@localhost'", true},
        {" from='USER@localhost'", true},
        {" from='user@localhost/phone'", false},
        {" from='mallory@localhost'", false},
        {" from='x@@localhost'", false},
        {" from=''", false},
    };
    for (const auto &c : cases) {
        client.messages.clear();
        fake.sendFrame(QStringLiteral("<message xmlns='jabber:client'%1><result xmlns='urn:xmpp:mam:2' queryid='q' id='r'>"
                                      "<forwarded xmlns='urn:xmpp:forward:0'/></result></message>")
                           .arg(QLatin1String(c.fromAttribute)));
        // The refused cases are delivered as well. They lose the archive mark and the query id, so
        // code that goes by either does not take them for history.
        ASSERT_TRUE(waitUntil([&] { return !client.messages.empty(); }, 3s)) << c.fromAttribute;
        EXPECT_EQ(client.messages.front().isArchiveResult, c.accepted) << c.fromAttribute;
        EXPECT_EQ(client.messages.front().archiveQueryId, c.accepted ? u"q" : u"") << c.fromAttribute;
    }
}

TEST(XmppClientFake, MalformedFrameClosesStreamWithError)
{
    // The deep one nests enough to exhaust the stack of a tree that is copied or destroyed.
    const QString deep = QStringLiteral("<a>").repeated(100000) + QStringLiteral("</a>").repeated(100000);
    // Three kinds of refusal map to three conditions: broken syntax, constructs that XMPP forbids
    // though XML allows them, and input past a parser bound. The deep frame is no stanza, so it
    // ends the stream; an over-deep message is dropped instead, as a later test shows.
    const struct {
        QString frame;
        const char *condition;
    } cases[] = {
        {QStringLiteral("<message><body>unclosed</message>"), "not-well-formed"},
        {QStringLiteral("not xml at all"), "not-well-formed"},
        {QStringLiteral("<a/><b/>"), "not-well-formed"},
        {QStringLiteral("<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>"), "restricted-xml"},
        {QStringLiteral("<?pi x?><a/>"), "restricted-xml"},
        {deep, "policy-violation"},
    };
    for (const auto &c : cases) {
        // Cuts the frame for the failure output, as the deep one is 700000 characters long.
        const std::string bad = c.frame.left(40).toStdString();
        const QString condition = QString::fromLatin1(c.condition);
        // The stream does not survive a bad frame, so each case needs a new server and client.
        FakeXmppServer fake;
        ASSERT_TRUE(fake.listen());
        RecordedClient client(fakeServerSettings(fake.port()));
        ASSERT_TRUE(client.connectAndWait(5s));
        fake.sendFrame(c.frame);
        ASSERT_TRUE(waitUntil([&] { return client.client->transportState() == TransportState::Failure; }, 5s)) << bad;
        EXPECT_EQ(client.streamErrors, QStringList{condition}) << bad;
        EXPECT_FALSE(client.client->isSessionReady());
        // The server may read the client's last frames after the client saw its transport close.
        EXPECT_TRUE(waitUntil([&] {
            const QStringList sent = fake.received();
            return std::any_of(sent.begin(), sent.end(), [&](const QString &f) { return f.contains(condition); });
        }, 3s)) << bad;
    }
}

TEST(XmppClientFake, StanzasAboveTheSizeBoundAreDroppedAndFramesAboveTheTransportBoundEndTheConnection)
{
    const QString head = QStringLiteral("<message xmlns='jabber:client' from='bob@localhost/x'><body>");
    const QString tail = QStringLiteral("</body></message>");
    // All of the text is ASCII, so size() gives bytes and a body of room characters makes a frame
    // of exactly kMaxXmlFrameBytes.
    const qsizetype room = kMaxXmlFrameBytes - head.size() - tail.size();
    // At the bound: delivered. Just above it: dropped, the stream goes on. Far above the transport's bound: the
    // socket refuses it before buffering.
    for (qsizetype body : {room, room + 1, qsizetype(17 * 1024 * 1024)}) {
        FakeXmppServer fake;
        ASSERT_TRUE(fake.listen());
        RecordedClient client(fakeServerSettings(fake.port()));
        ASSERT_TRUE(client.connectAndWait(5s));
        fake.sendFrame(head + QString(body, QLatin1Char('x')) + tail);
        // Frames arrive in order, so once this one is seen the large one before it has been
        // delivered or dropped.
        fake.sendFrame(QStringLiteral("<message xmlns='jabber:client' from='bob@localhost/x'><body>after</body></message>"));
        if (body <= kMaxTransportFrameBytes) {
            ASSERT_TRUE(waitUntil([&] { return client.bodies().contains(QStringLiteral("after")); }, 10s)) << body;
            EXPECT_EQ(client.messages.size(), body == room ? 2 : 1) << body;
            EXPECT_TRUE(client.client->isSessionReady()) << body;
            EXPECT_TRUE(client.streamErrors.isEmpty()) << body;
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return client.client->transportState() == TransportState::Failure; }, 10s)) << body;
        // The failure state may be seen before everything queued has run; the pause gives a
        // wrongly accepted message time to show up.
        spinFor(100ms);
        EXPECT_FALSE(client.client->isSessionReady()) << body;
        EXPECT_TRUE(client.messages.empty()) << body;
        EXPECT_EQ(client.streamErrors, QStringList{QStringLiteral("policy-violation")}) << body;
        // Refused by the socket ("message too big"), not read whole and then refused by the parser.
        EXPECT_TRUE(waitUntil([&] { return fake.lastCloseCode() != 0; }, 3s)) << body;
        EXPECT_EQ(fake.lastCloseCode(), int(QWebSocketProtocol::CloseCodeTooMuchData)) << body;
    }
}

TEST(XmppClientFake, StanzasBeyondTheParserBoundsAreDroppedAndCounted)
{
    QString attributes;
    for (int i = 0; i <= kMaxXmlAttributes; ++i)
        attributes += QStringLiteral(" a%1='v'").arg(i);
    const QString from = QStringLiteral("<message xmlns='jabber:client' from='bob@localhost/x'");
    const QStringList hostile{
        // Just past the nesting bound, and deep enough to exhaust the stack of a tree that is copied or destroyed.
        from + QLatin1Char('>') + QStringLiteral("<a>").repeated(300) + QStringLiteral("</a>").repeated(300) + QStringLiteral("</message>"),
        from + QLatin1Char('>') + QStringLiteral("<a>").repeated(100000) + QStringLiteral("</a>").repeated(100000) + QStringLiteral("</message>"),
        // Too many attributes on a child and on the stanza itself.
        from + QStringLiteral("><body>hostile</body><x%1/></message>").arg(attributes),
        from + attributes + QStringLiteral("><body>hostile</body></message>"),
    };
    // Dropped and counted as handled: any peer can have such a stanza relayed, and ending the stream for it
    // would end every session of the account while it is redelivered.
    FakeSmSession session;
    ASSERT_TRUE(session.start());
    FakeXmppServer &fake = session.fake;
    RecordedClient &client = *session.client;
    for (const QString &frame : hostile)
        fake.sendFrame(frame);
    fake.sendFrame(from + QStringLiteral("><body>after</body></message>"));
    fake.sendFrame(QStringLiteral("<r xmlns='urn:xmpp:sm:3'/>"));
    // The r element makes the client state how many stanzas it has handled: four hostile ones plus
    // the one after them give h=5. Leaving out the dropped ones would give 1, and a server would
    // then redeliver stanzas after a reconnect.
    ASSERT_TRUE(waitUntil([&] { return fake.received().contains(QStringLiteral("<a xmlns=\"urn:xmpp:sm:3\" h=\"5\"/>")); }, 3s));
    EXPECT_EQ(client.bodies(), QStringList{QStringLiteral("after")});
    EXPECT_TRUE(client.client->isSessionReady());
    EXPECT_TRUE(client.streamErrors.isEmpty());

    // Anything else ends the stream.
    fake.sendFrame(QStringLiteral("<stream:features xmlns:stream='http://etherx.jabber.org/streams'%1/>").arg(attributes));
    // A features element is not a stanza, so it cannot be counted and dropped; the same excess of
    // attributes now costs the stream.
    ASSERT_TRUE(waitUntil([&] { return client.client->transportState() == TransportState::Failure; }, 5s));
    EXPECT_EQ(client.streamErrors, QStringList{QStringLiteral("policy-violation")});
    EXPECT_TRUE(waitUntil([&] {
        const QStringList sent = fake.received();
        return std::any_of(sent.begin(), sent.end(), [](const QString &f) { return f.contains(u"<policy-violation"); });
    }, 3s));
    EXPECT_EQ(client.bodies(), QStringList{QStringLiteral("after")});
}

TEST(XmppClientFake, ASecondRequestWithAPendingIdIsRefused)
{
    FakeXmppServer fake;
    ASSERT_TRUE(fake.listen());
    RecordedClient client(fakeServerSettings(fake.port()));
    ASSERT_TRUE(client.connectAndWait(5s));
    int requests = 0;
    // Answers each request after a short delay, so both are pending at once.
    fake.onStanza = [&](const XmlElement &iq) {
        // Each reply carries a running number, so it can be traced to the request that caused it,
        // and the final count shows how many requests reached the server.
        const QString reply = QStringLiteral("<iq xmlns='jabber:client' type='result' id='%1' from='localhost'><n>%2</n></iq>")
                                  .arg(iq.attribute(u"id"))
                                  .arg(++requests);
        QTimer::singleShot(100ms, &fake, [&fake, reply] { fake.sendFrame(reply); });
    };
    std::optional<std::optional<XmlElement>> first, second;
    // drive captures nothing and gets its state through parameters, which live in the coroutine
    // frame. out is a reference, so first and second have to outlive the tasks.
    auto drive = [](QCoro::Task<std::optional<XmlElement>> task, std::optional<std::optional<XmlElement>> &out) -> QCoro::Task<> {
        out = co_await std::move(task);
    };
    const QString ping = QStringLiteral("<iq type='get' to='localhost' id='same'><ping xmlns='urn:xmpp:ping'/></iq>");
    // QCoro tasks start running when called, so both requests are made here before the event loop
    // delivers a reply.
    auto a = drive(client.client->sendRawIq(ping, 2s), first);
    auto b = drive(client.client->sendRawIq(ping, 2s), second);
    EXPECT_FALSE(client.client->addIqHandler(QStringLiteral("same"), Jid(), {})) << "still pending until answered";
    ASSERT_TRUE(waitUntil([&] { return first && second; }, 4s));
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->firstChild(u"n")->text(), u"1");
    EXPECT_FALSE(*second) << "refused, not answered with the first request's reply";
    EXPECT_EQ(requests, 1);

    // Once answered, the id can be used again.
    const auto third = runTask(client.client->sendRawIq(ping, 2s), 4s);
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((**third).firstChild(u"n")->text(), u"2");
}

TEST(XmppClientFake, ScramSuccessCountsOnlyAfterTheServerProvedItself)
{
    using ServerFinal = FakeXmppServer::ServerFinal;
    // The server's signature may come inside the success element or in a challenge before it.
    // Without it, success proves nothing about the server, and the client has to give up.
    const struct {
        ServerFinal serverFinal;
        bool accepted;
    } cases[] = {
        {ServerFinal::InSuccess, true},
        {ServerFinal::AsChallenge, true},
        {ServerFinal::Omitted, false},
    };
    for (const auto &c : cases) {
        FakeXmppServer fake;
        fake.serverFinal = c.serverFinal;
        ASSERT_TRUE(fake.listen());
        RecordedClient client(fakeServerSettings(fake.port()));
        client.client->connect();
        ASSERT_TRUE(waitUntil([&] { return client.negotiated > 0 || client.client->transportState() == TransportState::Failure; }, 5s))
            << int(c.serverFinal);
        EXPECT_EQ(client.negotiated, c.accepted ? 1 : 0) << int(c.serverFinal);
        EXPECT_TRUE(client.authFailures.isEmpty()) << "a lying server must not look like a wrong password";
        if (!c.accepted) {
            EXPECT_EQ(client.streamErrors, QStringList{QStringLiteral("policy-violation")});
            const QStringList sent = fake.received();
            // With no bind request sent, the client stopped at the login and did not carry on with
            // a server that had proved nothing.
            EXPECT_FALSE(std::any_of(sent.begin(), sent.end(), [](const QString &f) { return f.contains(u"xmpp-bind"); }));
        }
    }
}

TEST(XmppClientFake, BindingToAnotherAddressFailsTheStream)
{
    // Each entry fails in its own way: another user, another domain, no resource, text that is no
    // address, and nothing at all.
    const char *bound[] = {"mallory@localhost/fake", "%1@elsewhere/fake", "%1@localhost", "not an address", ""};
    for (const char *jid : bound) {
        FakeXmppServer fake;
        fake.boundJid = QString::fromUtf8(jid);
        ASSERT_TRUE(fake.listen());
        RecordedClient client(fakeServerSettings(fake.port()));
        client.client->connect();
        ASSERT_TRUE(waitUntil([&] { return client.client->transportState() == TransportState::Failure; }, 5s)) << jid;
        EXPECT_EQ(client.negotiated, 0) << jid;
        EXPECT_EQ(client.streamErrors, QStringList{QStringLiteral("undefined-condition")}) << jid;
        // A refused address must not be kept, or callers could take it for the own one.
        EXPECT_TRUE(client.client->boundJid().isEmpty()) << jid;
    }
}

TEST(XmppClientFake, AnswersServerPingsAndPassesOtherRequestsOn)
{
    FakeXmppServer fake;
    ASSERT_TRUE(fake.listen());
    RecordedClient client(fakeServerSettings(fake.port()));
    std::vector<Stanza> requests;
    // Queued, as owners that must not be called back synchronously connect it.
    QObject::connect(client.client.get(), &XmppClient::iqReceived, client.client.get(),
                     [&](const Stanza &s) { requests.push_back(s); }, Qt::QueuedConnection);
    ASSERT_TRUE(client.connectAndWait(5s));
    fake.sendFrame(QStringLiteral("<iq xmlns='jabber:client' type='get' id='srv-ping' from='localhost'>"
                                  "<ping xmlns='urn:xmpp:ping'/></iq>"));
    fake.sendFrame(QStringLiteral("<iq xmlns='jabber:client' type='get' id='ver' from='bob@localhost/x'>"
                                  "<query xmlns='jabber:iq:version'/></iq>"));
    ASSERT_TRUE(waitUntil([&] { return !requests.empty(); }, 3s));
    // The ping was sent first, so if it were passed on it would be in the list by now. One entry
    // means that the client dealt with the ping itself.
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].id, u"ver");
    EXPECT_EQ(requests[0].from.toString(), u"bob@localhost/x");
    ASSERT_TRUE(waitUntil([&] {
        const QStringList got = fake.received();
        return std::any_of(got.begin(), got.end(), [](const QString &f) {
            const auto e = XmlElement::parse(f);
            return e && e->attribute(u"id") == u"srv-ping" && e->attribute(u"type") == u"result"
                && e->attribute(u"to") == u"localhost";
        });
    }, 3s));
}

TEST(XmppClientFake, DestroyingTheClientMidRequestIsSafe)
{
    FakeXmppServer fake;
    ASSERT_TRUE(fake.listen());
    std::optional<std::optional<XmlElement>> outcome;
    {
        auto client = std::make_unique<XmppClient>(fakeServerSettings(fake.port()));
        bool ready = false;
        QObject::connect(client.get(), &XmppClient::streamNegotiated, [&](bool) { ready = true; });
        client->connect();
        ASSERT_TRUE(waitUntil([&] { return ready; }, 5s));
        // The captured reference lives in the lambda object, not in the coroutine frame, so driver
        // has to exist until the coroutine has finished. The spin at the end of the block sees to
        // that: 600ms against a request limit of 300ms.
        auto driver = [&outcome](QCoro::Task<std::optional<XmlElement>> task) -> QCoro::Task<> {
            outcome = co_await std::move(task);
        };
        auto running = driver(client->sendRawIq(QStringLiteral("<iq type='get' to='localhost' id='z'><ping xmlns='urn:xmpp:ping'/></iq>"), 300ms));
        // A client destroyed from inside one of its own signals.
        XmppClient *raw = client.release();
        // From here the handler owns the client. The delete runs while the client is still
        // emitting, so the code after that emission must not touch its members.
        QObject::connect(raw, &XmppClient::streamError, raw, [raw] { delete raw; });
        fake.sendFrame(QStringLiteral("<broken"));
        spinFor(600ms);
    }
    // The awaiting coroutine must be resumed although the client is gone; left suspended, it would
    // keep its caller waiting for good.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome);

    // Destroyed while still connecting.
    auto connecting = std::make_unique<XmppClient>(fakeServerSettings(fake.port()));
    connecting->connect();
    // No events run between connect() and the destruction, so the attempt is cut at its very
    // start. The spin afterwards lets anything left in the queue run, which must not reach the
    // dead client.
    connecting.reset();
    spinFor(100ms);
}

TEST(XmppClientFake, DestroyingTheClientFromItsSessionSignalsIsSafe)
{
    // Connected deletes the client when the transport comes up. The other two delete it from
    // streamNegotiated with a message waiting to be resent, once on a new session and once on a
    // resumed one.
    enum class Where { Connected, NewSessionWithResend, ResumedWithResend };
    for (Where where : {Where::Connected, Where::NewSessionWithResend, Where::ResumedWithResend}) {
        TempDir data;
        FakeXmppServer fake;
        fake.offerSm = true;
        // An h of 0 acknowledges nothing, so the message sent in the first session still has to be
        // resent after the resumption.
        if (where == Where::ResumedWithResend)
            fake.resumeAnswer = QStringLiteral("<resumed xmlns='urn:xmpp:sm:3' h='0' previd='%1'/>");
        ASSERT_TRUE(fake.listen());
        // A plain pointer, as the client is deleted by its own handlers. The QPointer beside it
        // turns null then, and can still be read when the plain pointer dangles.
        auto *client = new XmppClient(fakeServerSettings(fake.port(), data.path()));
        QPointer<XmppClient> alive(client);
        if (where != Where::Connected) {
            // A first session leaves an unacknowledged message to resend on the next stream.
            bool ready = false;
            QObject::connect(client, &XmppClient::streamNegotiated, client, [&ready] { ready = true; });
            client->connect();
            ASSERT_TRUE(waitUntil([&] { return ready; }, 5s));
            ASSERT_EQ(client->send(chatMessage(QStringLiteral("bob@localhost"), QStringLiteral("x"))), SendResult::Sent);
            fake.abortClient();
            ASSERT_TRUE(waitUntil([&] { return !client->isSessionReady(); }, 3s));
            // The first handler writes to ready, which ends with this block, so it has to go
            // before the client negotiates again.
            QObject::disconnect(client, &XmppClient::streamNegotiated, nullptr, nullptr);
            QObject::connect(client, &XmppClient::streamNegotiated, client, [client] { delete client; });
        } else {
            QObject::connect(client, &XmppClient::transportStateChanged, client, [client](TransportState s) {
                if (s == TransportState::Connected)
                    delete client;
            });
        }
        client->connect();
        EXPECT_TRUE(waitUntil([&] { return alive.isNull(); }, 5s)) << int(where);
        // Runs when the expectation above failed, so the client does not outlive the server and
        // directory of this case.
        if (!alive.isNull())
            delete client;
        spinFor(50ms);
    }
}

TEST(XmppClientFake, ConnectFromAFailureSignalKeepsTheNewAttempt)
{
    // Covers a fault the client finds, one the server announces and a refused login.
    enum class Failure { MalformedFrame, ServerStreamError, WrongPassword };
    for (Failure failure : {Failure::MalformedFrame, Failure::ServerStreamError, Failure::WrongPassword}) {
        FakeXmppServer fake;
        ASSERT_TRUE(fake.listen());
        auto settings = fakeServerSettings(fake.port());
        if (failure == Failure::WrongPassword)
            settings.password = QStringLiteral("wrong");
        RecordedClient client(settings);
        XmppClient *c = client.client.get();
        bool retried = false;
        auto retry = [&] {
            // std::exchange sets the flag and returns its old value, so the first failure starts
            // one new attempt and a second failure cannot loop.
            if (std::exchange(retried, true))
                return;
            c->setSettings(fakeServerSettings(fake.port()));
            c->connect();
        };
        // Client and handler share a thread, so retry runs inside the emission: connect() is
        // called while the client is still dealing with the failed stream. What follows the signal
        // must not tear down the new attempt.
        QObject::connect(c, &XmppClient::streamError, c, retry);
        QObject::connect(c, &XmppClient::authenticationFailed, c, retry);
        c->connect();
        if (failure != Failure::WrongPassword) {
            ASSERT_TRUE(waitUntil([&] { return client.negotiated == 1; }, 5s));
            fake.sendFrame(failure == Failure::MalformedFrame
                               ? QStringLiteral("<broken")
                               : QStringLiteral("<stream:error xmlns:stream='http://etherx.jabber.org/streams'>"
                                                "<conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"));
        }
        // retried has to be checked too, since the first session may still look ready right after
        // the frame is sent.
        EXPECT_TRUE(waitUntil([&] { return retried && c->isSessionReady(); }, 5s)) << int(failure);
        // Gives late events from the failed connection time to disturb the new one before the
        // state is checked again.
        spinFor(300ms);
        EXPECT_TRUE(c->isSessionReady()) << int(failure);
        EXPECT_EQ(c->transportState(), TransportState::Connected) << int(failure);
    }
}

TEST(XmppClientFake, SecondConnectDropsTheFirstQuietly)
{
    FakeXmppServer fake;
    ASSERT_TRUE(fake.listen());
    RecordedClient client(fakeServerSettings(fake.port()));
    client.client->connect();
    // This starts a second attempt while the first is still on its way. A single negotiated
    // session and no Disconnected or Failure mean that owners see nothing of the dropped one.
    ASSERT_TRUE(client.connectAndWait(5s));
    EXPECT_EQ(client.negotiated, 1);
    EXPECT_FALSE(client.sawState(TransportState::Disconnected));
    EXPECT_FALSE(client.sawState(TransportState::Failure));
}

TEST(XmppClientFake, ConnectWhileDisconnectWaitsForAcksKeepsTheNewSession)
{
    FakeSmSession session;
    ASSERT_TRUE(session.start());
    FakeXmppServer &fake = session.fake;
    RecordedClient &client = *session.client;
    // Never acknowledged, so disconnect() waits for an ack first.
    ASSERT_EQ(client.client->send(chatMessage(QStringLiteral("bob@localhost"), QStringLiteral("x"))), SendResult::Sent);
    bool disconnectDone = false;
    // driver holds disconnectDone by reference and has to live until the task ends, which the wait
    // below covers.
    auto driver = [&disconnectDone](QCoro::Task<> task) -> QCoro::Task<> {
        co_await std::move(task);
        disconnectDone = true;
    };
    auto running = driver(client.client->disconnect());
    // disconnect() has started and is suspended waiting for the ack, so this connect() overtakes
    // it.
    client.client->connect();
    ASSERT_TRUE(waitUntil([&] { return client.negotiated == 2; }, 5s));
    // The overtaken disconnect() must still finish, or whoever awaits it would hang.
    ASSERT_TRUE(waitUntil([&] { return disconnectDone; }, 5s));
    spinFor(300ms);
    EXPECT_TRUE(client.client->isSessionReady());
    EXPECT_EQ(client.client->transportState(), TransportState::Connected);
    EXPECT_TRUE(client.client->streamManagementEnabled());
    // A close frame here would mean that the overtaken disconnect() went on and closed a stream
    // after all.
    EXPECT_FALSE(fake.received().contains(QStringLiteral("<close xmlns=\"urn:ietf:params:xml:ns:xmpp-framing\"/>")));
}

} // namespace
