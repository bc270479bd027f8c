// An upload whose transfer stops moving: the server's upload addresses point at a relay in front of its HTTP
// port, and the relay stops forwarding. No progress for 60 s fails the message; until then it keeps waiting.
#include "../../xmpp/tcp_relay.h"
#include "data/network/outgoing/media_uploader.h"
#include "network/outgoing/upload_rig.h"
#include "data/network/xmpp_service_parts.h"

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

class UploadStall : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        relay = new TcpRelay(0);
        ASSERT_TRUE(relay->listen());
        // Read by the fixture's server configuration before the program's one server starts.
        qputenv("PROSODY_HTTP_EXTERNAL_URL", QStringLiteral("https://localhost:%1/").arg(relay->port()).toUtf8());
        relay->setTargetPort(quint16(outboxServer().httpsPort()));
    }
    static void TearDownTestSuite()
    {
        delete relay;
        relay = nullptr;
    }
    void SetUp() override { relay->setBlackHole(false); }

    static TcpRelay *relay;
};

TcpRelay *UploadStall::relay = nullptr;

} // namespace

TEST_F(UploadStall, ThroughTheRelayAnUploadArrives)
{
    UploadRig a(QStringLiteral("stalla"));
    FeedbackInbox inbox;
    ASSERT_TRUE(a.connect());
    const auto sent = runTask(a.service->sendMedia(QStringLiteral("feedback"), QByteArray(300000, 'r'),
                                                   QStringLiteral("r.bin"), std::nullopt,
                                                   QStringLiteral("application/octet-stream")));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(inbox.waitFor(u"file", 1, 20s));
    const QString url = inbox.with(u"file").front().element.firstChild(u"file")->attribute(u"url");
    EXPECT_TRUE(url.startsWith(QStringLiteral("https://localhost:%1/").arg(relay->port())));
    EXPECT_EQ(httpGet(url), QByteArray(300000, 'r'));
}

TEST_F(UploadStall, NoProgressForSixtySecondsFailsTheMessage)
{
    UploadRig a(QStringLiteral("stallb"));
    FeedbackInbox inbox;
    ASSERT_TRUE(a.connect());
    relay->setBlackHole(true);

    const auto sent = runTask(a.service->sendMedia(QStringLiteral("feedback"), QByteArray(4 * 1024 * 1024, 's'),
                                                   QStringLiteral("s.bin"), std::nullopt,
                                                   QStringLiteral("application/octet-stream")));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(waitUntil([&] { return a.service->parts().mediaUploader().uploadInFlight(sent->localId); }));
    // Give the PUT time to start and fill what the relay swallows.
    spinFor(1500ms);
    const auto moved = a.progress[sent->localId];

    a.clock.advanceAndSettle(59s);
    a.settle();
    EXPECT_TRUE(a.service->parts().mediaUploader().uploadInFlight(sent->localId));
    EXPECT_EQ(a.row(sent->localId)->deliveryStatus, 0);

    a.clock.advanceAndSettle(1s);
    ASSERT_TRUE(waitUntil([&] { return a.row(sent->localId)->deliveryStatus == 3; }));
    EXPECT_FALSE(a.service->parts().mediaUploader().uploadInFlight(sent->localId));
    EXPECT_FALSE(MediaUploadProgress::instance().of(sent->localId));
    EXPECT_TRUE(a.log.join(u'\n').contains(QStringLiteral("[upload] no upload progress for 60 s")));
    EXPECT_EQ(a.progress[sent->localId], moved); // nothing moved while it stalled
    EXPECT_TRUE(inbox.with(u"file").empty());

    // Once the way is clear again the retry goes through.
    relay->cut();
    relay->setBlackHole(false);
    runTask(a.service->resendMessage(*a.row(sent->localId)));
    ASSERT_TRUE(inbox.waitFor(u"file", 1, 30s));
    ASSERT_TRUE(waitUntil([&] { return a.row(sent->localId)->deliveryStatus == 1; }, 20s));
}

// The connection of a stalled upload stays dead (a path that went away) while new ones get through: the retry
// opens its own connection instead of waiting behind the stalled one.
TEST_F(UploadStall, RetryAfterAStallDoesNotWaitOnTheStalledConnection)
{
    UploadRig a(QStringLiteral("stallc"));
    FeedbackInbox inbox;
    ASSERT_TRUE(a.connect());
    relay->setBlackHole(true);
    const int before = relay->connectionCount();

    const auto sent = runTask(a.service->sendMedia(QStringLiteral("feedback"), QByteArray(1024 * 1024, 'c'),
                                                   QStringLiteral("c.bin"), std::nullopt,
                                                   QStringLiteral("application/octet-stream")));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(waitUntil([&] { return relay->connectionCount() > before; }));
    a.clock.advanceAndSettle(60s);
    ASSERT_TRUE(waitUntil([&] { return a.row(sent->localId)->deliveryStatus == 3; }));
    ASSERT_TRUE(waitUntil([&] { return !a.service->parts().mediaUploader().uploadInFlight(sent->localId); }));

    relay->passNewConnections();
    runTask(a.service->resendMessage(*a.row(sent->localId)));
    ASSERT_TRUE(inbox.waitFor(u"file", 1, 30s)) << a.log.join(u'\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return a.row(sent->localId)->deliveryStatus == 1; }, 20s));
    const QString url = inbox.with(u"file").front().element.firstChild(u"file")->attribute(u"url");
    EXPECT_EQ(httpGet(url), QByteArray(1024 * 1024, 'c'));
}
