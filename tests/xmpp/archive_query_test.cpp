/*
 * Checks how archive queries are written and their replies read, without a server. Queries are
 * compared as whole serialised strings, so element order, attributes and escaping are pinned along
 * with the values; a change in any of them fails the test. Replies go through the XML parser first
 * and are then compared field by field with the resulting page.
 */
#include "xmpp/archive_query.h"

#include <gtest/gtest.h>

using namespace ostrel::xmpp;

namespace {

TEST(ArchiveQuery, BuildsTheExactQuery)
{
    // `max`, `queryId` and `archiveJid` stay unset here: the page size is then 50, and the stanza
    // has neither a queryid nor a to attribute.
    ArchiveQuery q;
    q.start = QStringLiteral("2026-12-01T00:00:00.000Z");
    q.with = QStringLiteral("bob@localhost");
    // The angle brackets must come out escaped, since ids are chosen by the archive and may hold
    // characters special to XML.
    q.after = QStringLiteral("id<1>");
    q.flipPage = true;
    EXPECT_EQ(buildArchiveQuery(q).toString(),
              u"<iq xmlns=\"jabber:client\" type=\"set\"><query xmlns=\"urn:xmpp:mam:2\">"
              "<x xmlns=\"jabber:x:data\" type=\"submit\">"
              "<field var=\"FORM_TYPE\" type=\"hidden\"><value>urn:xmpp:mam:2</value></field>"
              "<field var=\"start\"><value>2026-12-01T00:00:00.000Z</value></field>"
              "<field var=\"with\"><value>bob@localhost</value></field></x>"
              "<set xmlns=\"http://jabber.org/protocol/rsm\"><max>50</max><after>id&lt;1&gt;</after></set>"
              "<flip-page/></query></iq>");

    ArchiveQuery back;
    back.end = QStringLiteral("2026-12-02T10:00:00.000Z");
    // Set but empty is different from unset: the first query writes no before element, this one
    // writes an empty one, which asks for the last page.
    back.before = QString();
    back.max = 20;
    back.queryId = QStringLiteral("q1");
    // Becomes the stanza's to address, so that the room's archive is asked instead of the
    // account's own.
    back.archiveJid = QStringLiteral("room@conference.localhost");
    EXPECT_EQ(buildArchiveQuery(back).toString(),
              u"<iq xmlns=\"jabber:client\" type=\"set\" to=\"room@conference.localhost\">"
              "<query xmlns=\"urn:xmpp:mam:2\" queryid=\"q1\"><x xmlns=\"jabber:x:data\" type=\"submit\">"
              "<field var=\"FORM_TYPE\" type=\"hidden\"><value>urn:xmpp:mam:2</value></field>"
              "<field var=\"end\"><value>2026-12-02T10:00:00.000Z</value></field></x>"
              "<set xmlns=\"http://jabber.org/protocol/rsm\"><max>20</max><before/></set></query></iq>");
    // The milliseconds are kept: the input ends in 123, and so does the fraction of the second.
    EXPECT_EQ(archiveTimestamp(QDateTime::fromMSecsSinceEpoch(1797536714123, Qt::UTC)), u"2026-12-17T19:45:14.123Z");
}

TEST(ArchiveQuery, ReadsReplies)
{
    // An empty `first` or `last` means the reply had no such element, and a `count` of -1 that it
    // gave no number.
    struct Case {
        const char *reply;
        bool complete;
        const char *first;
        const char *last;
        int count;
        bool error;
    };
    // Only "true" and "1" mark a page as complete; "false", "0", "yes" and a missing attribute do
    // not. A result without a fin element reads as an empty, incomplete page and not as an error,
    // which takes an iq of type error.
    const Case cases[] = {
        {"<iq type='result'><fin xmlns='urn:xmpp:mam:2' complete='true'><set xmlns='http://jabber.org/protocol/rsm'>"
         "<count>120</count><first>a</first><last>b</last></set></fin></iq>",
         true, "a", "b", 120, false},
        {"<iq type='result'><fin xmlns='urn:xmpp:mam:2'><set xmlns='http://jabber.org/protocol/rsm'><count>3</count>"
         "<last>z</last></set></fin></iq>",
         false, "", "z", 3, false},
        {"<iq type='result'><fin xmlns='urn:xmpp:mam:2' complete='1'/></iq>", true, "", "", -1, false},
        {"<iq type='result'><fin xmlns='urn:xmpp:mam:2' complete='false'/></iq>", false, "", "", -1, false},
        {"<iq type='result'><fin xmlns='urn:xmpp:mam:2' complete='0'/></iq>", false, "", "", -1, false},
        {"<iq type='result'><fin xmlns='urn:xmpp:mam:2' complete='yes'/></iq>", false, "", "", -1, false},
        {"<iq type='result'/>", false, "", "", -1, false},
        {"<iq type='error'><error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
         false, "", "", -1, true},
    };
    for (const auto &c : cases) {
        const auto reply = XmlElement::parse(QString::fromUtf8(c.reply));
        // A row that is not well-formed XML ends the test here, before the reply is dereferenced.
        ASSERT_TRUE(reply);
        const ArchivePage page = parseArchiveReply(*reply);
        EXPECT_EQ(page.complete, c.complete) << c.reply;
        EXPECT_EQ(page.first, QString::fromUtf8(c.first)) << c.reply;
        EXPECT_EQ(page.last, QString::fromUtf8(c.last)) << c.reply;
        EXPECT_EQ(page.count.value_or(-1), c.count) << c.reply;
        EXPECT_EQ(page.isError(), c.error) << c.reply;
    }
}

} // namespace
