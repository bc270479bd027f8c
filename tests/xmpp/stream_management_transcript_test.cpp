// Wire transcripts of stream management against the scripted server: what is sent, exactly.
#include "client_harness.h"
#include "fake_xmpp_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace ostrel::test;
using namespace ostrel::xmpp;
using namespace std::chrono_literals;

namespace {

// Frames the client sent since the `from`-th one.
QStringList framesSince(const FakeXmppServer &fake, qsizetype from)
{
    return fake.received().mid(from);
}

bool waitForFrame(const FakeXmppServer &fake, const QString &frame, std::chrono::milliseconds timeout = 3s)
{
    return waitUntil([&] { return fake.received().contains(frame); }, timeout);
}

QString message(int n)
{
    return QStringLiteral("<message xmlns=\"jabber:client\" to=\"bob@localhost\" id=\"m%1\"><body>b%1</body>"
                          "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"m%1\"/></message>")
        .arg(n);
}

TEST(StreamManagementTranscript, CountsAcksAndResumesWithExactlyTheUnhandledStanzas)
{
    TempDir data;
    FakeXmppServer fake;
    fake.offerSm = true;
    ASSERT_TRUE(fake.listen());
    RecordedClient client(fakeServerSettings(fake.port(), data.path()));
    ASSERT_TRUE(client.connectAndWait(5s));
    EXPECT_TRUE(fake.received().contains(QStringLiteral("<enable xmlns=\"urn:xmpp:sm:3\" resume=\"true\"/>")));
    EXPECT_TRUE(client.client->streamManagementEnabled());

    // Two inbound stanzas, then an ack request.
    fake.sendFrame(QStringLiteral("<message xmlns='jabber:client' from='bob@localhost/x'><body>1</body></message>"));
    fake.sendFrame(QStringLiteral("<presence xmlns='jabber:client' from='bob@localhost/x'/>"));
    fake.sendFrame(QStringLiteral("<r xmlns='urn:xmpp:sm:3'/>"));
    ASSERT_TRUE(waitForFrame(fake, QStringLiteral("<a xmlns=\"urn:xmpp:sm:3\" h=\"2\"/>")));

    // Three outbound messages; the server has handled one.
    for (int n = 1; n <= 3; ++n)
        ASSERT_EQ(client.client->send(*XmlElement::parse(message(n))), SendResult::Sent);
    ASSERT_TRUE(waitForFrame(fake, QStringLiteral("<r xmlns=\"urn:xmpp:sm:3\"/>")));
    fake.sendFrame(QStringLiteral("<a xmlns='urn:xmpp:sm:3' h='1'/>"));
    ASSERT_TRUE(waitUntil([&] { return client.client->unacknowledgedCount() == 2; }, 2s));
    // An ack beyond what was sent is a protocol error and changes nothing.
    fake.sendFrame(QStringLiteral("<a xmlns='urn:xmpp:sm:3' h='9'/>"));
    ASSERT_TRUE(waitUntil([&] { return client.logLines.contains(QStringLiteral("[xmpp] server acknowledged more than was sent")); }, 2s));
    EXPECT_EQ(client.client->unacknowledgedCount(), 2);

    // The link drops; the server still holds the session and has handled m2 meanwhile.
    fake.resumeAnswer = QStringLiteral("<resumed xmlns='urn:xmpp:sm:3' h='2' previd='%1'/>");
    fake.abortClient();
    ASSERT_TRUE(waitUntil([&] { return !client.client->isSessionReady(); }, 3s));
    const qsizetype mark = fake.received().size();
    ASSERT_TRUE(client.connectAndWait(5s));
    EXPECT_TRUE(client.lastResumed);
    EXPECT_EQ(client.client->boundJid().toString(), u"user@localhost/fake");
    ASSERT_TRUE(waitForFrame(fake, message(3)));
    spinFor(100ms);
    const QStringList after = framesSince(fake, mark);
    EXPECT_TRUE(after.contains(QStringLiteral("<resume xmlns=\"urn:xmpp:sm:3\" h=\"2\" previd=\"sm1\"/>")));
    EXPECT_FALSE(std::any_of(after.begin(), after.end(), [](const QString &f) { return f.contains(u"bind"); }));
    EXPECT_EQ(after.count(message(2)), 0);
    EXPECT_EQ(after.count(message(3)), 1);
}

TEST(StreamManagementTranscript, FailedResumeBindsAndResendsOnlyMessages)
{
    TempDir data;
    FakeXmppServer fake;
    fake.offerSm = true;
    ASSERT_TRUE(fake.listen());
    RecordedClient client(fakeServerSettings(fake.port(), data.path()));
    ASSERT_TRUE(client.connectAndWait(5s));
    ASSERT_EQ(client.client->send(*XmlElement::parse(message(1))), SendResult::Sent);
    ASSERT_EQ(client.client->sendRaw(QStringLiteral("<presence xmlns=\"jabber:client\"/>")), SendResult::Sent);
    fake.abortClient();
    ASSERT_TRUE(waitUntil([&] { return !client.client->isSessionReady(); }, 3s));
    // Sent while down: queued.
    ASSERT_EQ(client.client->send(*XmlElement::parse(message(2))), SendResult::Queued);

    const qsizetype mark = fake.received().size();
    ASSERT_TRUE(client.connectAndWait(5s));
    EXPECT_FALSE(client.lastResumed);
    ASSERT_TRUE(waitForFrame(fake, message(2)));
    spinFor(100ms);
    const QStringList after = framesSince(fake, mark);
    const auto bindAt = std::find_if(after.begin(), after.end(), [](const QString &f) { return f.contains(u"xmpp-bind"); });
    const auto enableAt = std::find(after.begin(), after.end(), QStringLiteral("<enable xmlns=\"urn:xmpp:sm:3\" resume=\"true\"/>"));
    const auto m1At = std::find(after.begin(), after.end(), message(1));
    ASSERT_NE(bindAt, after.end());
    ASSERT_NE(enableAt, after.end());
    ASSERT_NE(m1At, after.end());
    EXPECT_LT(bindAt, enableAt);
    EXPECT_LT(enableAt, m1At);
    EXPECT_EQ(after.count(message(1)), 1);
    EXPECT_EQ(after.count(message(2)), 1);
    EXPECT_EQ(after.count(QStringLiteral("<presence xmlns=\"jabber:client\"/>")), 0) << "stale presence is not resent";
    EXPECT_EQ(client.client->unacknowledgedCount(), 2);
}

} // namespace
