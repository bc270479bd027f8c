// Wire transcripts of stream management against the scripted server: what is sent, exactly.
#include "client_harness.h"
#include "fake_sm_session.h"
#include "fake_xmpp_server.h"
#include "support/temp_dir.h"
#include "xmpp/sm_store.h"
#include "xmpp/stream_management.h"

#include <gtest/gtest.h>

using namespace ostrel::test;
using namespace ostrel::xmpp;
using namespace std::chrono_literals;

namespace {

// Frames the client sent since the `from`-th one.
QStringList framesSince(const FakeXmppServer &fake, qsizetype from)
{
    // A `from` at or past the end yields an empty list, so this can be polled before the next
    // connection has produced a single frame.
    return fake.received().mid(from);
}

// The whole frame must match character for character, and everything received so far is searched,
// so a frame from earlier in the test satisfies the wait at once. Where the same text may occur
// twice, take a mark from received().size() and look through framesSince() instead.
bool waitForFrame(const FakeXmppServer &fake, const QString &frame, std::chrono::milliseconds timeout = 3s)
{
    return waitUntil([&] { return fake.received().contains(frame); }, timeout);
}

// The text is parsed for sending and also compared with what the server receives, so it must be
// spelled just as the client writes it: double quotes, this attribute order. arg() replaces every
// %1, so message(7) has id m7, body b7 and origin-id m7.
QString message(int n)
{
    return QStringLiteral("<message xmlns=\"jabber:client\" to=\"bob@localhost\" id=\"m%1\"><body>b%1</body>"
                          "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"m%1\"/></message>")
        .arg(n);
}

// Two counters run independently here: inbound stanzas handled by the client, and outbound ones
// handled by the server. Inbound reaches 2. Outbound, three messages are sent, the server
// acknowledges 1 and then 2 in its answer to the resume, which leaves only m3 to be written again.
TEST(StreamManagementTranscript, CountsAcksAndResumesWithExactlyTheUnhandledStanzas)
{
    FakeSmSession session;
    ASSERT_TRUE(session.start());
    FakeXmppServer &fake = session.fake;
    RecordedClient &client = *session.client;
    EXPECT_TRUE(fake.received().contains(QStringLiteral("<enable xmlns=\"urn:xmpp:sm:3\" resume=\"true\"/>")));
    EXPECT_TRUE(client.client->streamManagementEnabled());

    // Two inbound stanzas, then an ack request.
    fake.sendFrame(QStringLiteral("<message xmlns='jabber:client' from='bob@localhost/x'><body>1</body></message>"));
    fake.sendFrame(QStringLiteral("<presence xmlns='jabber:client' from='bob@localhost/x'/>"));
    fake.sendFrame(QStringLiteral("<r xmlns='urn:xmpp:sm:3'/>"));
    // The message and the presence both count as stanzas, the request itself does not.
    ASSERT_TRUE(waitForFrame(fake, QStringLiteral("<a xmlns=\"urn:xmpp:sm:3\" h=\"2\"/>")));

    // Three outbound messages; the server has handled one.
    for (int n = 1; n <= 3; ++n)
        ASSERT_EQ(client.client->send(*XmlElement::parse(message(n))), SendResult::Sent);
    ASSERT_TRUE(waitForFrame(fake, QStringLiteral("<r xmlns=\"urn:xmpp:sm:3\"/>")));
    fake.sendFrame(QStringLiteral("<a xmlns='urn:xmpp:sm:3' h='1'/>"));
    ASSERT_TRUE(waitUntil([&] { return client.client->unacknowledgedCount() == 2; }, 2s));
    // The link drops; the server still holds the session and has handled m2 meanwhile.
    fake.resumeAnswer = QStringLiteral("<resumed xmlns='urn:xmpp:sm:3' h='2' previd='%1'/>");
    fake.abortClient();
    ASSERT_TRUE(waitUntil([&] { return !client.client->isSessionReady(); }, 3s));
    // Taken only once the client has noticed the drop, so that frames of the old connection lie
    // before the mark and `after` shows the new one alone.
    const qsizetype mark = fake.received().size();
    ASSERT_TRUE(client.connectAndWait(5s));
    EXPECT_TRUE(client.lastResumed);
    EXPECT_EQ(client.client->boundJid().toString(), u"user@localhost/fake");
    ASSERT_TRUE(waitForFrame(fake, message(3)));
    // m3 has arrived by now; the pause gives a wrongly repeated m2 or a second m3 time to show up
    // before the counts are checked.
    spinFor(100ms);
    const QStringList after = framesSince(fake, mark);
    // This h is the client's own count of inbound stanzas. It equals the h in the server's answer
    // only by coincidence, since that one counts the client's messages.
    EXPECT_TRUE(after.contains(QStringLiteral("<resume xmlns=\"urn:xmpp:sm:3\" h=\"2\" previd=\"sm1\"/>")));
    EXPECT_FALSE(std::any_of(after.begin(), after.end(), [](const QString &f) { return f.contains(u"bind"); }));
    EXPECT_EQ(after.count(message(2)), 0);
    EXPECT_EQ(after.count(message(3)), 1);
}

// The handled count reaches the file before the server hears it, and after a burst without a request soon.
TEST(StreamManagementTranscript, HandledCountIsOnDiskWhenAnsweredAndAfterABurst)
{
    FakeSmSession session;
    ASSERT_TRUE(session.start());
    FakeXmppServer &fake = session.fake;
    const QString account = session.client->client->boundJid().bareString();
    // A new SmStore is built on each call, so the value is read through the data root and not from
    // the running client's state.
    const auto onDisk = [&] { return SmStore(session.data.path()).load(account).inbound; };
    for (int n = 1; n <= 3; ++n)
        fake.sendFrame(QStringLiteral("<message xmlns='jabber:client' from='bob@localhost/x'><body>%1</body></message>").arg(n));
    fake.sendFrame(QStringLiteral("<r xmlns='urn:xmpp:sm:3'/>"));
    ASSERT_TRUE(waitForFrame(fake, QStringLiteral("<a xmlns=\"urn:xmpp:sm:3\" h=\"3\"/>")));
    // Checked without waiting: by the time the answer is visible the file must already hold 3. In
    // the other order, a client that stopped in between would come back with a lower count than it
    // had told the server.
    EXPECT_EQ(onDisk(), 3u);
    for (int n = 4; n <= 5; ++n)
        fake.sendFrame(QStringLiteral("<message xmlns='jabber:client' from='bob@localhost/x'><body>%1</body></message>").arg(n));
    // No request follows stanzas 4 and 5, so the client has to save the count of its own accord;
    // the wait allows for a delayed write.
    EXPECT_TRUE(waitUntil([&] { return onDisk() == 5u; }, 10s)) << onDisk();
}

// The two size bounds end differently. A stanza the parser rejects is still counted, so the
// session goes on; one the transport rejects ends the connection, and the client must then log in
// afresh, because the server would send the same stanza again on a resume. In both cases the body
// alone fills the bound and the surrounding tags push the frame over it.
TEST(StreamManagementTranscript, AnOversizedStanzaIsNeverRedeliveredByAResume)
{
    FakeSmSession session;
    ASSERT_TRUE(session.start());
    FakeXmppServer &fake = session.fake;
    RecordedClient &client = *session.client;
    const QString head = QStringLiteral("<message xmlns='jabber:client' from='bob@localhost/x'><body>");
    const QString tail = QStringLiteral("</body></message>");
    // Above the parser's bound: handled (counted) and dropped, the session stays.
    fake.sendFrame(head + QString(kMaxXmlFrameBytes, QLatin1Char('x')) + tail);
    fake.sendFrame(QStringLiteral("<r xmlns='urn:xmpp:sm:3'/>"));
    ASSERT_TRUE(waitForFrame(fake, QStringLiteral("<a xmlns=\"urn:xmpp:sm:3\" h=\"1\"/>"), 10s));
    EXPECT_TRUE(client.client->isSessionReady());

    // Above the transport's bound: the socket refuses it, and a resume would bring it back.
    ASSERT_EQ(client.client->send(*XmlElement::parse(message(1))), SendResult::Sent);
    ASSERT_TRUE(waitForFrame(fake, message(1)));
    // The server is ready to accept a resume, so the missing request further down is the client's
    // own decision.
    fake.resumeAnswer = QStringLiteral("<resumed xmlns='urn:xmpp:sm:3' h='0' previd='%1'/>");
    fake.sendFrame(head + QString(kMaxTransportFrameBytes, QLatin1Char('x')) + tail);
    ASSERT_TRUE(waitUntil([&] { return client.client->transportState() == TransportState::Failure; }, 10s));
    EXPECT_TRUE(std::any_of(client.logLines.begin(), client.logLines.end(),
                            [](const QString &l) { return l.contains(u"the session is not resumed"); }));
    const qsizetype mark = fake.received().size();
    ASSERT_TRUE(client.connectAndWait(5s));
    EXPECT_FALSE(client.lastResumed);
    ASSERT_TRUE(waitUntil([&] { return framesSince(fake, mark).contains(message(1)); }, 3s));
    const QStringList after = framesSince(fake, mark);
    // The opening bracket and the trailing space matter: the enable frame has a resume attribute
    // and must not match.
    EXPECT_FALSE(std::any_of(after.begin(), after.end(), [](const QString &f) { return f.contains(u"<resume "); }));
    EXPECT_TRUE(client.client->isSessionReady());
}

TEST(StreamManagementTranscript, AnAckPastWhatWasSentEndsTheStream)
{
    // Acknowledged in an <a/>, or in the <resumed/> of the next connection.
    for (bool onResume : {false, true}) {
        // Each round gets its own session, so the sent count starts from zero and is 2 in both.
        FakeSmSession session;
        ASSERT_TRUE(session.start());
        FakeXmppServer &fake = session.fake;
        RecordedClient &client = *session.client;
        for (int n = 1; n <= 2; ++n)
            ASSERT_EQ(client.client->send(*XmlElement::parse(message(n))), SendResult::Sent);
        // Both messages must be on the wire before the false count is sent, or the send-count in
        // the error could differ from 2.
        ASSERT_TRUE(waitForFrame(fake, message(2)));
        if (onResume) {
            fake.resumeAnswer = QStringLiteral("<resumed xmlns='urn:xmpp:sm:3' h='3' previd='%1'/>");
            fake.abortClient();
            ASSERT_TRUE(waitUntil([&] { return !client.client->isSessionReady(); }, 3s));
            // Only starts the attempt: the session never becomes ready here, so connectAndWait()
            // would not fit.
            client.client->connect();
        } else {
            fake.sendFrame(QStringLiteral("<a xmlns='urn:xmpp:sm:3' h='3'/>"));
        }
        ASSERT_TRUE(waitForFrame(fake, QStringLiteral(
            "<stream:error xmlns:stream=\"http://etherx.jabber.org/streams\">"
            "<undefined-condition xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/>"
            "<handled-count-too-high xmlns=\"urn:xmpp:sm:3\" h=\"3\" send-count=\"2\"/></stream:error>")))
            << onResume;
        ASSERT_TRUE(waitUntil([&] { return client.client->transportState() == TransportState::Failure; }, 3s));
        EXPECT_EQ(client.streamErrors, QStringList{QStringLiteral("undefined-condition")});
        EXPECT_TRUE(client.logLines.contains(
            QStringLiteral("[xmpp] server acknowledged more than was sent (h=3, sent 2)")));
        EXPECT_EQ(client.negotiated, 1) << "the resume did not complete";
        // Nothing was trimmed or resent on the server's word; the next login sends both once.
        EXPECT_EQ(client.client->unacknowledgedCount(), 2);
        // received() spans both connections, so a count of 1 means the first write is the only one
        // so far.
        EXPECT_EQ(fake.received().count(message(1)), 1);
        const qsizetype mark = fake.received().size();
        ASSERT_TRUE(client.connectAndWait(5s));
        EXPECT_FALSE(client.lastResumed);
        ASSERT_TRUE(waitUntil([&] { return framesSince(fake, mark).contains(message(2)); }, 3s));
        spinFor(100ms);
        const QStringList after = framesSince(fake, mark);
        EXPECT_FALSE(std::any_of(after.begin(), after.end(), [](const QString &f) { return f.contains(u"<resume "); }));
        EXPECT_EQ(after.count(message(1)), 1);
        EXPECT_EQ(after.count(message(2)), 1);
    }
}

TEST(StreamManagementTranscript, ResumedWithAnotherSessionIdEndsTheStream)
{
    FakeSmSession session;
    ASSERT_TRUE(session.start());
    FakeXmppServer &fake = session.fake;
    RecordedClient &client = *session.client;
    ASSERT_EQ(client.client->send(*XmlElement::parse(message(1))), SendResult::Sent);
    ASSERT_TRUE(waitForFrame(fake, message(1)));
    // Unlike the other answers this one has no %1 placeholder, so previd names a session the
    // client never had.
    fake.resumeAnswer = QStringLiteral("<resumed xmlns='urn:xmpp:sm:3' h='0' previd='someone-else'/>");
    fake.abortClient();
    ASSERT_TRUE(waitUntil([&] { return !client.client->isSessionReady(); }, 3s));
    client.client->connect();
    ASSERT_TRUE(waitUntil([&] { return client.client->transportState() == TransportState::Failure; }, 5s));
    EXPECT_EQ(client.negotiated, 1);
    EXPECT_EQ(client.streamErrors, QStringList{QStringLiteral("undefined-condition")});
    EXPECT_EQ(fake.received().count(message(1)), 1) << "nothing resent into another session";
    // The message stays queued although the stream failed, so a later login can still deliver it.
    EXPECT_EQ(client.client->unacknowledgedCount(), 1);
}

TEST(StreamManagementTranscript, UnacknowledgedQueueIsBounded)
{
    FakeSmSession session;
    ASSERT_TRUE(session.start());
    FakeXmppServer &fake = session.fake;
    RecordedClient &client = *session.client;
    // The server never answers an ack request.
    const int bound = StreamManagement::kMaxUnacknowledged;
    for (int n = 1; n <= bound; ++n)
        ASSERT_EQ(client.client->send(*XmlElement::parse(message(n))), SendResult::Sent) << n;
    // Refused at exactly one past the bound. Sent, by contrast, means accepted into the queue of a
    // ready session, not written: only the first kWriteWindow messages reach the server at this
    // point.
    EXPECT_EQ(client.client->send(*XmlElement::parse(message(bound + 1))), SendResult::Refused);
    EXPECT_EQ(client.client->unacknowledgedCount(), bound);
    EXPECT_TRUE(client.client->isSessionReady());
    // Only a window of them is written before the server acknowledges.
    const int window = XmppClient::kWriteWindow;
    ASSERT_TRUE(waitForFrame(fake, message(window)));
    spinFor(100ms);
    EXPECT_EQ(fake.received().count(message(window + 1)), 0);
    EXPECT_EQ(fake.received().count(message(bound + 1)), 0);

    // An ack makes room again, and moves the window on.
    fake.sendFrame(QStringLiteral("<a xmlns='urn:xmpp:sm:3' h='10'/>"));
    ASSERT_TRUE(waitUntil([&] { return client.client->unacknowledgedCount() == bound - 10; }, 3s));
    // Ten acknowledged messages let ten more out, so the last one written moves from `window` to
    // `window + 10`.
    ASSERT_TRUE(waitForFrame(fake, message(window + 10)));
    spinFor(100ms);
    EXPECT_EQ(fake.received().count(message(window + 11)), 0);
    // The refused message left nothing behind, so the same one can be offered again. It brings the
    // queue to bound - 9.
    EXPECT_EQ(client.client->send(*XmlElement::parse(message(bound + 1))), SendResult::Sent);

    // Offline the same bound holds: what does not fit is refused, not queued.
    fake.abortClient();
    ASSERT_TRUE(waitUntil([&] { return !client.client->isSessionReady(); }, 3s));
    int queued = 0;
    SendResult last = SendResult::Queued;
    // Stops at the first refusal; the upper limit on n only keeps the loop finite if no refusal
    // ever comes.
    for (int n = bound + 2; last == SendResult::Queued && n < bound + 100; ++n) {
        last = client.client->send(*XmlElement::parse(message(n)));
        queued += last == SendResult::Queued;
    }
    // The queue stood at bound - 10, and one message was added before the drop, which leaves room
    // for 9: bound + 2 to bound + 10 are queued and bound + 11 is refused.
    EXPECT_EQ(queued, 9);
    EXPECT_EQ(last, SendResult::Refused);
    EXPECT_EQ(client.client->unacknowledgedCount(), bound);
}

// After a resume that fails, the old queue has to move into a fresh session. Messages are carried
// over, whether written before the drop (m1) or queued during it (m2), while a presence describes
// the old session and is left out.
TEST(StreamManagementTranscript, FailedResumeBindsAndResendsOnlyMessages)
{
    FakeSmSession session;
    ASSERT_TRUE(session.start());
    FakeXmppServer &fake = session.fake;
    RecordedClient &client = *session.client;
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
    // The iterators are checked against end() first, since the order comparisons below mean
    // nothing for a frame that was not found.
    ASSERT_NE(bindAt, after.end());
    ASSERT_NE(enableAt, after.end());
    ASSERT_NE(m1At, after.end());
    EXPECT_LT(bindAt, enableAt);
    // Stanza counting starts with enable, so a message resent ahead of it would not be covered by
    // acknowledgements.
    EXPECT_LT(enableAt, m1At);
    EXPECT_EQ(after.count(message(1)), 1);
    EXPECT_EQ(after.count(message(2)), 1);
    EXPECT_EQ(after.count(QStringLiteral("<presence xmlns=\"jabber:client\"/>")), 0) << "stale presence is not resent";
    // m1 and m2 only; a presence still in the queue would make it 3.
    EXPECT_EQ(client.client->unacknowledgedCount(), 2);
}

} // namespace
