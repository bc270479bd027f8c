#include "support/temp_dir.h"
#include "xmpp/sm_store.h"
#include "xmpp/stream_management.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace ostrel::xmpp;

namespace {

const QString kAccount = QStringLiteral("alice@localhost");

TEST(StreamManagement, AcknowledgementsTrimTheQueueAndSurviveARestart)
{
    ostrel::test::TempDir dir;
    {
        SmStore store(dir.path());
        ASSERT_TRUE(store.isOpen());
        StreamManagement sm(&store, kAccount);
        EXPECT_FALSE(sm.canResume());
        EXPECT_TRUE(sm.enabled(QStringLiteral("s1"), true, QStringLiteral("alice@localhost/r")).empty());
        for (int i = 1; i <= 4; ++i)
            sm.track(QStringLiteral("message"), QStringLiteral("<message id='%1'/>").arg(i));
        sm.track(QStringLiteral("iq"), QStringLiteral("<iq id='5'/>"));
        EXPECT_TRUE(sm.acknowledge(2));
        EXPECT_EQ(sm.unacknowledged(), 3);
        EXPECT_FALSE(sm.acknowledge(9)) << "more than was sent";
        EXPECT_FALSE(sm.acknowledge(1)) << "going backwards";
        EXPECT_EQ(sm.unacknowledged(), 3);
        sm.countInbound();
        sm.countInbound();
    }
    SmStore store(dir.path());
    StreamManagement sm(&store, kAccount);
    EXPECT_TRUE(sm.canResume());
    EXPECT_EQ(sm.resumeId(), u"s1");
    EXPECT_EQ(sm.sessionJid(), u"alice@localhost/r");
    EXPECT_EQ(sm.inbound(), 2u);
    EXPECT_EQ(sm.unacknowledged(), 3);

    // Resumed: what the server handled is dropped, the rest comes back for sending.
    const auto resend = sm.resumed(3);
    ASSERT_EQ(resend.size(), 2u);
    EXPECT_EQ(resend[0].xml, u"<message id='4'/>");
    EXPECT_EQ(resend[1].xml, u"<iq id='5'/>");
}

TEST(StreamManagement, FailedResumeCarriesOnlyMessagesIntoTheNextSession)
{
    ostrel::test::TempDir dir;
    {
        SmStore store(dir.path());
        StreamManagement sm(&store, kAccount);
        (void)sm.enabled(QStringLiteral("s1"), true, QStringLiteral("alice@localhost/r"));
        sm.track(QStringLiteral("message"), QStringLiteral("<message id='1'/>"));
        sm.track(QStringLiteral("presence"), QStringLiteral("<presence/>"));
        sm.track(QStringLiteral("message"), QStringLiteral("<message id='3'/>"));
        sm.track(QStringLiteral("message"), QStringLiteral("<message id='4'/>"));
        sm.resumeFailed(1u);
        EXPECT_FALSE(sm.canResume());
    }
    // A restart between the failure and the new session loses nothing.
    SmStore store(dir.path());
    StreamManagement sm(&store, kAccount);
    EXPECT_FALSE(sm.canResume());
    const auto carried = sm.enabled(QStringLiteral("s2"), true, QStringLiteral("alice@localhost/q"));
    ASSERT_EQ(carried.size(), 2u);
    EXPECT_EQ(carried[0].xml, u"<message id='3'/>");
    EXPECT_EQ(carried[0].seq, 1u);
    EXPECT_EQ(carried[1].seq, 2u);
    EXPECT_TRUE(sm.acknowledge(2));
    EXPECT_EQ(sm.unacknowledged(), 0);
    // Carried once: a second new session has nothing left to send.
    EXPECT_TRUE(sm.enabled(QStringLiteral("s3"), true, QStringLiteral("alice@localhost/q")).empty());
}

TEST(StreamManagement, SessionWithoutResumptionStillTracksAcks)
{
    SmStore store{QString()};
    StreamManagement sm(&store, kAccount);
    (void)sm.enabled(QStringLiteral("s"), false, QStringLiteral("alice@localhost/r"));
    EXPECT_FALSE(sm.canResume());
    for (int i = 0; i < 3; ++i)
        sm.track(QStringLiteral("iq"), QStringLiteral("<iq/>"));
    EXPECT_TRUE(sm.acknowledge(3));
    EXPECT_EQ(sm.unacknowledged(), 0);
    EXPECT_TRUE(sm.acknowledge(3));
}

} // namespace

namespace {

TEST(SmStore, UnreadableFileIsMovedAsideAndReplaced)
{
    ostrel::test::TempDir dir;
    const QString path = dir.file(QString::fromLatin1(SmStore::kFileName));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    }
    SmStore store(dir.path());
    ASSERT_TRUE(store.isOpen());
    ASSERT_FALSE(store.movedAside().isEmpty());
    QFile aside(store.movedAside());
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray(4096, 'x'));
    // The fresh file works.
    StreamManagement sm(&store, kAccount);
    (void)sm.enabled(QStringLiteral("s"), true, QStringLiteral("alice@localhost/r"));
    sm.track(QStringLiteral("message"), QStringLiteral("<message/>"));
    EXPECT_EQ(store.load(kAccount).queue.size(), 1u);
}

} // namespace
