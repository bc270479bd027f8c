/*
 * Runs archive queries against a real Prosody and checks both the page summaries and the messages
 * delivered for them. One client sends 120 numbered bodies to another, which then pages through
 * its archive in both directions. Results land in the recorded client's message list next to
 * everything else it received, so each query carries an id of its own by which the helpers pick
 * out its results. A second test sends a hand-made archive result from one account to another and
 * expects it to arrive as an ordinary message.
 */
#include "client_harness.h"

#include <QDateTime>
#include <QThread>

#include <gtest/gtest.h>

using namespace ostrel::test;
using namespace ostrel::xmpp;
using namespace std::chrono_literals;

namespace {

// Bodies of the archive results that carried `queryId`, in arrival order.
QStringList resultBodies(const RecordedClient &c, const QString &queryId)
{
    // The body sits four levels down: result, forwarded, message, body. A missing level adds an
    // empty string instead of being skipped, so the list keeps one entry per result and a
    // malformed one shows up in the comparison.
    QStringList out;
    for (const auto &m : c.messages) {
        if (!m.isArchiveResult || m.archiveQueryId != queryId)
            continue;
        const XmlElement *result = m.element.firstChild(u"result", u"urn:xmpp:mam:2");
        const XmlElement *fwd = result ? result->firstChild(u"forwarded", u"urn:xmpp:forward:0") : nullptr;
        const XmlElement *inner = fwd ? fwd->firstChild(u"message") : nullptr;
        const XmlElement *body = inner ? inner->firstChild(u"body") : nullptr;
        out << (body ? body->text() : QString());
    }
    return out;
}

// Archive time of the message with this body, read from the delay element beside the forwarded
// message; empty when no result of the query has that body.
QString stampOf(const RecordedClient &c, const QString &queryId, const QString &body)
{
    for (const auto &m : c.messages) {
        if (m.archiveQueryId != queryId)
            continue;
        const XmlElement *fwd = m.element.firstChild(u"result")->firstChild(u"forwarded");
        if (fwd && fwd->firstChild(u"message")->firstChild(u"body")->text() == body)
            return fwd->firstChild(u"delay", u"urn:xmpp:delay")->attribute(u"stamp");
    }
    return {};
}

// Both ends are included and numbers are padded to three digits: range(9, 11) gives m009, m010,
// m011.
QStringList range(int from, int to)
{
    QStringList out;
    for (int i = from; i <= to; ++i)
        out << QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0'));
    return out;
}

QStringList reversed(QStringList list)
{
    std::reverse(list.begin(), list.end());
    return list;
}

TEST(ArchivePaging, PagesForwardAndBackward)
{
    auto &server = ProsodyServer::shared();
    ASSERT_TRUE(server.running());
    // The server is shared by the whole binary, so this test has accounts of its own: the count of
    // 120 and the ranges below need an archive without messages from other tests.
    ASSERT_TRUE(server.addUser(QStringLiteral("pager"), QStringLiteral("pagerpass")));
    ASSERT_TRUE(server.addUser(QStringLiteral("peer"), QStringLiteral("peerpass")));
    RecordedClient pager(prosodySettings(server, QStringLiteral("pager"), QStringLiteral("pagerpass")));
    RecordedClient peer(prosodySettings(server, QStringLiteral("peer"), QStringLiteral("peerpass")));
    ASSERT_TRUE(pager.connectAndWait());
    ASSERT_TRUE(peer.connectAndWait());

    // Two batches in different seconds (the archive keeps whole seconds).
    auto sendBatch = [&](int from, int to) {
        for (const QString &body : range(from, to))
            EXPECT_EQ(peer.client->send(chatMessage(QStringLiteral("pager@localhost"), body)), SendResult::Sent);
        // The batch is finished only when the server has acknowledged every stanza, so the next
        // batch and the queries do not start while messages are still under way.
        return waitUntil([&] { return peer.client->unacknowledgedCount() == 0; }, 10s);
    };
    ASSERT_TRUE(sendBatch(1, 60));
    // Start of the next whole second plus 100 ms: at 5300 ms this gives 6100, a wait of 800 ms.
    // Without the gap m060 and m061 could share a stamp, and a query ending at m060's time would
    // also match messages of the second batch.
    const qint64 nextSecond = (QDateTime::currentMSecsSinceEpoch() / 1000 + 1) * 1000 + 100;
    spinFor(std::chrono::milliseconds(nextSecond - QDateTime::currentMSecsSinceEpoch()));
    ASSERT_TRUE(sendBatch(61, 120));

    auto page = [&](ArchiveQuery q) {
        auto result = runTask(pager.client->queryArchive(std::move(q)), 10s);
        // The wait and the query can each come back empty; either way the caller gets a
        // placeholder page, with a marker in `first` that shows up in failure output.
        if (result && *result)
            return **result;
        ArchivePage none;
        none.first = QStringLiteral("<no reply>");
        return none;
    };

    // Forward: 50 + 50 + 20, complete on the last page.
    ArchiveQuery q1;
    // No `max` is set, so the default page size of 50 applies, and the expected ranges rest on it.
    q1.with = QStringLiteral("peer@localhost");
    q1.queryId = QStringLiteral("p1");
    const ArchivePage p1 = page(q1);
    EXPECT_FALSE(p1.complete);
    EXPECT_EQ(p1.count.value_or(0), 120);
    ArchiveQuery q2 = q1;
    q2.queryId = QStringLiteral("p2");
    // `after` excludes the id it names: p1 ends with m050, so p2 starts at m051.
    q2.after = p1.last;
    const ArchivePage p2 = page(q2);
    EXPECT_FALSE(p2.complete);
    ArchiveQuery q3 = q1;
    q3.queryId = QStringLiteral("p3");
    q3.after = p2.last;
    const ArchivePage p3 = page(q3);
    EXPECT_TRUE(p3.complete);
    EXPECT_EQ(resultBodies(pager, QStringLiteral("p1")), range(1, 50));
    EXPECT_EQ(resultBodies(pager, QStringLiteral("p2")), range(51, 100));
    EXPECT_EQ(resultBodies(pager, QStringLiteral("p3")), range(101, 120));

    // Backward from a time: the page just before it, oldest first; flip-page only reverses the order.
    const QString t = stampOf(pager, QStringLiteral("p2"), QStringLiteral("m060"));
    ASSERT_FALSE(t.isEmpty());
    ArchiveQuery back;
    back.with = QStringLiteral("peer@localhost");
    back.end = t;
    // An empty `before`, as opposed to none, asks for the last page of the matches: of the 60 up
    // to `t` the newest 50 come back, m011 to m060, and ten older ones remain.
    back.before = QString();
    back.queryId = QStringLiteral("b1");
    const ArchivePage b1 = page(back);
    EXPECT_FALSE(b1.complete);
    EXPECT_EQ(resultBodies(pager, QStringLiteral("b1")), range(11, 60));

    ArchiveQuery flipped = back;
    flipped.flipPage = true;
    flipped.queryId = QStringLiteral("b1f");
    const ArchivePage b1f = page(flipped);
    EXPECT_EQ(resultBodies(pager, QStringLiteral("b1f")), reversed(range(11, 60)));
    // Flipping leaves the page's boundary ids as they were, so paging further back uses `first` in
    // both cases.
    EXPECT_EQ(b1f.first, b1.first);
    EXPECT_EQ(b1f.last, b1.last);

    ArchiveQuery flipOnly;
    flipOnly.with = QStringLiteral("peer@localhost");
    flipOnly.end = t;
    flipOnly.flipPage = true;
    flipOnly.queryId = QStringLiteral("f");
    (void)page(flipOnly);
    // Flipping does not choose the page: without `before` this is still the first fifty matches,
    // only delivered from m050 down to m001.
    EXPECT_EQ(resultBodies(pager, QStringLiteral("f")), reversed(range(1, 50)));

    ArchiveQuery older = back;
    // b1 starts at m011, so just m001 to m010 are left, which also makes this page complete.
    older.before = b1.first;
    older.queryId = QStringLiteral("b2");
    const ArchivePage b2 = page(older);
    EXPECT_TRUE(b2.complete);
    EXPECT_EQ(resultBodies(pager, QStringLiteral("b2")), range(1, 10));

    // An error reply is reported as such.
    ArchiveQuery bad;
    bad.with = QStringLiteral("peer@localhost");
    // The archive holds no such id, so the server cannot place the page and answers with an error.
    bad.after = QStringLiteral("no-such-id");
    bad.queryId = QStringLiteral("bad");
    const ArchivePage e = page(bad);
    EXPECT_TRUE(e.isError());
}

TEST(ArchivePaging, ResultsFromOthersAreNotMarkedAsArchive)
{
    auto &server = ProsodyServer::shared();
    ASSERT_TRUE(server.running());
    RecordedClient alice(prosodySettings(server, QStringLiteral("alice"), QStringLiteral("alicepass")));
    RecordedClient bob(prosodySettings(server, QStringLiteral("bob"), QStringLiteral("bobpass")));
    ASSERT_TRUE(alice.connectAndWait());
    ASSERT_TRUE(bob.connectAndWait());
    ASSERT_EQ(alice.client->sendRaw(QStringLiteral("<presence/>")), SendResult::Sent);
    spinFor(100ms);
    // The stanza has the shape of a real result, but the server delivers it with bob's address as
    // sender, whereas results of alice's own archive come from her account. It goes to her bound
    // address and so reaches this very connection.
    const QString forged = QStringLiteral(
        "<message to='%1'><result xmlns='urn:xmpp:mam:2' queryid='x' id='1'><forwarded xmlns='urn:xmpp:forward:0'>"
        "<message from='carol@localhost' to='alice@localhost'><body>forged</body></message></forwarded></result>"
        "</message>").arg(alice.client->boundJid().toString());
    ASSERT_EQ(bob.client->sendRaw(forged), SendResult::Sent);
    ASSERT_TRUE(waitUntil([&] { return !alice.messages.empty(); }, 5s));
    EXPECT_FALSE(alice.messages.back().isArchiveResult);
    EXPECT_TRUE(alice.messages.back().archiveQueryId.isEmpty());
}

} // namespace
