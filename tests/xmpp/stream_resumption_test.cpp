#include "client_harness.h"
#include "support/temp_dir.h"
#include "tcp_relay.h"

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ostrel::test;
using namespace ostrel::xmpp;
using namespace std::chrono_literals;

namespace {

int countOf(const QStringList &list, const QString &value)
{
    return int(list.count(value));
}

bool online(RecordedClient &c)
{
    return c.connectAndWait() && c.client->sendRaw(QStringLiteral("<presence/>")) == SendResult::Sent;
}

TEST(StreamResumption, CutLinkResumesAndEveryMessageArrivesOnce)
{
    auto &server = ProsodyServer::shared();
    ASSERT_TRUE(server.running()) << server.error().toStdString();
    TcpRelay relay(quint16(server.httpsPort()));
    ASSERT_TRUE(relay.listen());
    TempDir data;

    auto settings = prosodySettings(server, QStringLiteral("alice"), QStringLiteral("alicepass"), relay.port());
    settings.dataRoot = data.path();
    RecordedClient alice(settings);
    RecordedClient bob(prosodySettings(server, QStringLiteral("bob"), QStringLiteral("bobpass")));
    ASSERT_TRUE(online(alice));
    ASSERT_TRUE(online(bob));
    EXPECT_TRUE(alice.client->streamManagementEnabled());
    spinFor(200ms);

    EXPECT_EQ(alice.client->send(chatMessage(QStringLiteral("bob@localhost"), QStringLiteral("before"))), SendResult::Sent);
    ASSERT_TRUE(waitUntil([&] { return bob.bodies().contains(u"before"); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return alice.client->unacknowledgedCount() == 0; }, 5s));
    const Jid boundBefore = alice.client->boundJid();

    relay.cut();
    ASSERT_TRUE(waitUntil([&] { return !alice.client->isSessionReady(); }, 5s));
    EXPECT_TRUE(alice.sawState(TransportState::Disconnected));
    // Sent during the cut: kept for the resumed session.
    EXPECT_EQ(alice.client->send(chatMessage(QStringLiteral("bob@localhost"), QStringLiteral("cut-a1"))), SendResult::Queued);
    EXPECT_EQ(alice.client->send(chatMessage(QStringLiteral("bob@localhost"), QStringLiteral("cut-a2"))), SendResult::Queued);
    spinFor(300ms); // let the server notice the closed socket and hold the session
    EXPECT_EQ(bob.client->send(chatMessage(boundBefore.toString(), QStringLiteral("cut-b1"))), SendResult::Sent);
    spinFor(200ms);

    ASSERT_TRUE(alice.connectAndWait());
    EXPECT_TRUE(alice.lastResumed);
    EXPECT_EQ(alice.client->boundJid(), boundBefore);
    ASSERT_TRUE(waitUntil([&] { return bob.bodies().contains(u"cut-a2") && alice.bodies().contains(u"cut-b1"); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return alice.client->unacknowledgedCount() == 0; }, 5s));
    spinFor(500ms);
    EXPECT_EQ(countOf(bob.bodies(), QStringLiteral("cut-a1")), 1);
    EXPECT_EQ(countOf(bob.bodies(), QStringLiteral("cut-a2")), 1);
    EXPECT_EQ(countOf(bob.bodies(), QStringLiteral("before")), 1);
    EXPECT_EQ(countOf(alice.bodies(), QStringLiteral("cut-b1")), 1);
    const QStringList bobGot = bob.bodies();
    EXPECT_LT(bobGot.indexOf(QStringLiteral("cut-a1")), bobGot.indexOf(QStringLiteral("cut-a2")));

    // After the resumed session the link keeps working.
    EXPECT_EQ(alice.client->send(chatMessage(QStringLiteral("bob@localhost"), QStringLiteral("after"))), SendResult::Sent);
    ASSERT_TRUE(waitUntil([&] { return bob.bodies().contains(u"after"); }, 5s));
    EXPECT_TRUE(runTask(alice.client->disconnect(), 5s));
}

// Signing out right after messages arrived: the server must learn that they were handled, or it stores them
// offline again and the next sign-in gets them a second time.
TEST(StreamResumption, CleanCloseAcknowledgesWhatArrivedSoNothingComesBackOffline)
{
    auto &server = ProsodyServer::shared();
    ASSERT_TRUE(server.running()) << server.error().toStdString();
    const QString user = QStringLiteral("smclose%1").arg(QDateTime::currentMSecsSinceEpoch() % 1000000);
    ASSERT_TRUE(server.addUser(user, QStringLiteral("pw")));
    const QString bare = user + QStringLiteral("@localhost");
    TempDir data;
    auto settings = prosodySettings(server, user, QStringLiteral("pw"));
    settings.dataRoot = data.path();
    RecordedClient first(settings);
    RecordedClient bob(prosodySettings(server, QStringLiteral("bob"), QStringLiteral("bobpass")));
    ASSERT_TRUE(online(first));
    ASSERT_TRUE(online(bob));
    ASSERT_TRUE(first.client->streamManagementEnabled());
    spinFor(200ms);
    // Signs out as the last one is read, before the server asks for an acknowledgement.
    std::optional<QCoro::Task<>> signOut;
    QObject::connect(first.client.get(), &XmppClient::messageReceived, first.client.get(), [&] {
        if (first.bodies().size() == 3 && !signOut)
            signOut.emplace(first.client->disconnect());
    });
    for (const char *body : {"m1", "m2", "m3"})
        EXPECT_EQ(bob.client->send(chatMessage(bare, QString::fromLatin1(body))), SendResult::Sent);
    ASSERT_TRUE(waitUntil([&] { return signOut.has_value(); }, 10s)) << first.bodies().join(u',').toStdString();
    EXPECT_TRUE(runTask(std::move(*signOut), 5s));

    TempDir otherData;
    settings.dataRoot = otherData.path();
    RecordedClient second(settings);
    ASSERT_TRUE(online(second));
    // Offline messages go out as the presence is taken, ahead of anything the session sends after it.
    EXPECT_EQ(second.client->send(chatMessage(bare, QStringLiteral("marker"))), SendResult::Sent);
    ASSERT_TRUE(waitUntil([&] { return second.bodies().contains(u"marker"); }, 10s));
    EXPECT_EQ(second.bodies(), QStringList{QStringLiteral("marker")});
    EXPECT_TRUE(runTask(second.client->disconnect(), 5s));
    EXPECT_TRUE(runTask(bob.client->disconnect(), 5s));
}

TEST(StreamResumption, ConnectOnALiveSessionResumesIt)
{
    auto &server = ProsodyServer::shared();
    ASSERT_TRUE(server.running());
    TempDir data;
    auto settings = prosodySettings(server, QStringLiteral("carol"), QStringLiteral("carolpass"));
    settings.dataRoot = data.path();
    RecordedClient carol(settings);
    ASSERT_TRUE(online(carol));
    const Jid bound = carol.client->boundJid();
    // A forced reconnect: connect again without disconnecting first.
    ASSERT_TRUE(carol.connectAndWait());
    EXPECT_TRUE(carol.lastResumed);
    EXPECT_EQ(carol.client->boundJid(), bound);
    EXPECT_FALSE(carol.sawState(TransportState::Disconnected));

    // After a clean disconnect the session is over: the next login is a fresh one.
    EXPECT_TRUE(runTask(carol.client->disconnect(), 5s));
    ASSERT_TRUE(carol.connectAndWait());
    EXPECT_FALSE(carol.lastResumed);
}

TEST(StreamResumption, RefusedResumeSendsUnacknowledgedMessagesOnceAfterFreshLogin)
{
    ProsodyServer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    TcpRelay relay(quint16(server.httpsPort()));
    ASSERT_TRUE(relay.listen());
    TempDir data;

    auto aliceSettings = prosodySettings(server, QStringLiteral("alice"), QStringLiteral("alicepass"), relay.port());
    aliceSettings.dataRoot = data.path();
    {
        RecordedClient alice(aliceSettings);
        ASSERT_TRUE(online(alice));
        ASSERT_TRUE(waitUntil([&] { return alice.client->unacknowledgedCount() == 0; }, 5s));
        relay.cut();
        ASSERT_TRUE(waitUntil([&] { return !alice.client->isSessionReady(); }, 5s));
        EXPECT_EQ(alice.client->send(chatMessage(QStringLiteral("bob@localhost"), QStringLiteral("kept-1"))), SendResult::Queued);
        EXPECT_EQ(alice.client->send(chatMessage(QStringLiteral("bob@localhost"), QStringLiteral("kept-2"))), SendResult::Queued);
        EXPECT_EQ(alice.client->unacknowledgedCount(), 2);
        // The application quits here; the queue lives on in the data root.
    }

    // The server restarts and forgets every session (new ports and CA: point the relay and the client there).
    server.stop();
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    relay.setTargetPort(quint16(server.httpsPort()));
    aliceSettings.caCertificateFiles = {server.caFile()};

    RecordedClient bob(prosodySettings(server, QStringLiteral("bob"), QStringLiteral("bobpass")));
    ASSERT_TRUE(online(bob));
    spinFor(200ms);

    RecordedClient alice(aliceSettings);
    ASSERT_TRUE(alice.connectAndWait());
    EXPECT_FALSE(alice.lastResumed);
    EXPECT_TRUE(std::any_of(alice.logLines.begin(), alice.logLines.end(),
                            [](const QString &l) { return l.contains(u"previous session is gone"); }));
    ASSERT_TRUE(waitUntil([&] { return bob.bodies().contains(u"kept-2"); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return alice.client->unacknowledgedCount() == 0; }, 5s));
    spinFor(500ms);
    EXPECT_EQ(bob.bodies(), (QStringList{QStringLiteral("kept-1"), QStringLiteral("kept-2")}));
    // Resent messages keep their origin id.
    for (const auto &m : bob.messages)
        EXPECT_TRUE(m.element.firstChild(u"origin-id", u"urn:xmpp:sid:0"));

    // Another drop and login does not send them again.
    relay.cut();
    ASSERT_TRUE(waitUntil([&] { return !alice.client->isSessionReady(); }, 5s));
    ASSERT_TRUE(alice.connectAndWait());
    spinFor(500ms);
    EXPECT_EQ(bob.bodies().size(), 2);
}

TEST(KeepAlive, IdleLinkStaysAliveAndBlackHoleIsNoticed)
{
    auto &server = ProsodyServer::shared();
    ASSERT_TRUE(server.running());
    TcpRelay relay(quint16(server.httpsPort()));
    ASSERT_TRUE(relay.listen());
    constexpr qint64 kLivenessLimitMs = 1500; // stands in for the owner's 75 s liveness limit

    struct Case {
        bool sm;
        std::chrono::milliseconds keepAlive;
        std::chrono::milliseconds silence;
    };
    const Case cases[] = {
        {true, 60s, 600ms},   // silence probe with an ack request
        {false, 60s, 600ms},  // silence probe with a ping
        {true, 700ms, 60s},   // keep-alive alone
    };
    for (const auto &c : cases) {
        auto settings = prosodySettings(server, QStringLiteral("carol"), QStringLiteral("carolpass"), relay.port());
        settings.silenceProbeAfter = c.silence;
        settings.keepAliveInterval = c.keepAlive;
        settings.streamManagement = c.sm;
        RecordedClient carol(settings);
        ASSERT_TRUE(carol.connectAndWait());
        EXPECT_EQ(carol.client->streamManagementEnabled(), c.sm);
        const std::string label = "sm=" + std::to_string(c.sm) + " keepAlive=" + std::to_string(c.keepAlive.count());

        // Several periods of an idle, healthy link: it never looks dead.
        qint64 worst = 0;
        waitUntil([&] {
            worst = std::max(worst, carol.client->msSinceLastInbound());
            return false;
        }, 3s);
        EXPECT_LT(worst, kLivenessLimitMs) << label;
        EXPECT_GE(worst, std::min(c.silence, c.keepAlive).count() - 50) << label << ": the link really was idle";
        EXPECT_EQ(carol.negotiated, 1) << label;
        EXPECT_EQ(carol.states.back(), TransportState::Connected) << label;

        // The relay stops forwarding: inbound silence passes the limit.
        relay.setBlackHole(true);
        EXPECT_TRUE(waitUntil([&] { return carol.client->msSinceLastInbound() > kLivenessLimitMs; }, 4s)) << label;
        relay.setBlackHole(false);
        relay.cut();
        carol.client.reset();
    }
}

} // namespace

// A long queue left by a cut is resent on the resumed session in steps the server acknowledges, over a slow
// path: it drains, the session is not given up while it does, and the peer gets every stanza once, in order.
TEST(StreamResumption, LongQueueDrainsInAcknowledgedStepsOverASlowLinkAndNothingIsSentTwice)
{
    auto &server = ProsodyServer::shared();
    ASSERT_TRUE(server.running()) << server.error().toStdString();
    TcpRelay relay(quint16(server.httpsPort()));
    ASSERT_TRUE(relay.listen());
    TempDir data;
    auto settings = prosodySettings(server, QStringLiteral("alice"), QStringLiteral("alicepass"), relay.port());
    settings.dataRoot = data.path();
    RecordedClient alice(settings);
    RecordedClient bob(prosodySettings(server, QStringLiteral("bob"), QStringLiteral("bobpass")));
    ASSERT_TRUE(online(alice));
    ASSERT_TRUE(online(bob));
    spinFor(200ms);

    relay.cut();
    ASSERT_TRUE(waitUntil([&] { return !alice.client->isSessionReady(); }, 5s));
    constexpr int kQueued = 2000;
    for (int i = 1; i <= kQueued; ++i)
        ASSERT_EQ(alice.client->send(chatMessage(QStringLiteral("bob@localhost"), QStringLiteral("q-%1").arg(i))),
                  SendResult::Queued)
            << i;
    EXPECT_EQ(alice.client->unacknowledgedCount(), kQueued);
    QStringList acked;
    QObject::connect(alice.client.get(), &XmppClient::messagesAcknowledged, alice.client.get(),
                     [&acked](const QStringList &ids) { acked << ids; });

    // 150 ms each way: what is written before the first ack is at most one window.
    relay.setDelay(150ms);
    spinFor(300ms);
    const qint64 before = relay.upstreamBytes();
    ASSERT_TRUE(alice.connectAndWait(20s));
    EXPECT_TRUE(alice.lastResumed);
    const int sessions = alice.negotiated;
    spinFor(100ms);
    const qint64 firstStep = relay.upstreamBytes() - before;
    EXPECT_LT(firstStep, 200 * (XmppClient::kWriteWindow + 10)) << "the whole queue went out at once";

    ASSERT_TRUE(waitUntil([&] { return alice.client->unacknowledgedCount() == 0; }, 120s))
        << alice.client->unacknowledgedCount() << " left";
    const auto queuedAtBob = [&] { return bob.bodies().filter(QRegularExpression(QStringLiteral("^q-\\d+$"))); };
    ASSERT_TRUE(waitUntil([&] { return queuedAtBob().size() >= kQueued; }, 30s)) << queuedAtBob().size();
    spinFor(1s);
    EXPECT_EQ(alice.negotiated, sessions) << "the draining session was given up";
    EXPECT_TRUE(alice.client->isSessionReady());
    const QStringList got = queuedAtBob();
    ASSERT_EQ(got.size(), kQueued) << "a stanza arrived twice";
    for (int i = 0; i < kQueued; ++i)
        ASSERT_EQ(got[i], QStringLiteral("q-%1").arg(i + 1)) << "out of order at " << i;
    EXPECT_EQ(acked.size(), kQueued);
    EXPECT_EQ(QSet<QString>(acked.begin(), acked.end()).size(), kQueued) << "an acknowledgement reported twice";
    relay.setDelay(0ms);
    EXPECT_TRUE(runTask(alice.client->disconnect(), 5s));
}
