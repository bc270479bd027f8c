/*
 * Checks how replies to IQ requests are matched to the handlers waiting for them. The first test
 * covers the sender rule alone as a table; the others drive a router through add, route and
 * remove. Together they require that a reply fits both the id and the addressee, that a handler
 * runs at most once, and that an id becomes reusable after its reply.
 */
#include "xmpp/iq_router.h"

#include <gtest/gtest.h>

using namespace ostrel::xmpp;

namespace {

TEST(IqRouter, RepliesCountOnlyFromTheAddressee)
{
    struct Case {
        const char *requestTo;
        const char *from;
        bool accepted;
    };
    // With no addressee, the reply may lack a sender or carry the own bare address in any letter
    // case, but not the own address with another resource. A request to the own bare address also
    // accepts a missing sender. For the other addressees the sender must be present and equal,
    // resource included.
    const Case cases[] = {
        {"", "", true},
        {"", "alice@localhost", true},
        {"", "Alice@LOCALHOST", true},
        {"", "alice@localhost/other", false},
        {"", "localhost", false},
        {"", "mallory@localhost", false},
        {"alice@localhost", "", true},
        {"alice@localhost", "alice@localhost", true},
        {"localhost", "localhost", true},
        {"localhost", "", false},
        {"localhost", "alice@localhost", false},
        {"bob@localhost/r", "bob@localhost/r", true},
        {"bob@localhost/r", "bob@localhost", false},
        {"bob@localhost/r", "bob@localhost/s", false},
        {"bob@localhost", "bob@localhost", true},
        {"bob@localhost", "", false},
    };
    const Jid own = Jid::fromString(QStringLiteral("alice@localhost"));
    for (const auto &c : cases) {
        EXPECT_EQ(IqRouter::senderMatches(Jid::fromString(QString::fromUtf8(c.requestTo)),
                                          Jid::fromString(QString::fromUtf8(c.from)), own),
                  c.accepted)
            << c.requestTo << " <- " << c.from;
    }
}

TEST(IqRouter, HandlerRunsOnceForTheGenuineReply)
{
    IqRouter router;
    const Jid own = Jid::fromString(QStringLiteral("alice@localhost"));
    const Jid bob = Jid::fromString(QStringLiteral("bob@localhost/r"));
    int calls = 0;
    ASSERT_TRUE(router.add(QStringLiteral("1"), bob, [&](const XmlElement &) { ++calls; }));
    const XmlElement reply(QStringLiteral("iq"));
    // A reply from the wrong sender must leave the request pending; otherwise the genuine reply
    // that follows would be reported as UnknownId.
    EXPECT_EQ(router.route(QStringLiteral("1"), Jid::fromString(QStringLiteral("eve@localhost")), own, reply),
              IqRouter::Outcome::WrongSender);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(router.route(QStringLiteral("1"), bob, own, reply), IqRouter::Outcome::Delivered);
    // Delivery used up the entry, so a repeated reply finds nothing and calls stays at 1.
    EXPECT_EQ(router.route(QStringLiteral("1"), bob, own, reply), IqRouter::Outcome::UnknownId);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(router.add(QStringLiteral("2"), bob, [&](const XmlElement &) { ++calls; }));
    router.remove(QStringLiteral("2"));
    EXPECT_EQ(router.route(QStringLiteral("2"), bob, own, reply), IqRouter::Outcome::UnknownId);
    EXPECT_EQ(calls, 1);
}

TEST(IqRouter, APendingIdIsNotTakenByASecondRequest)
{
    IqRouter router;
    const Jid own = Jid::fromString(QStringLiteral("alice@localhost"));
    const Jid bob = Jid::fromString(QStringLiteral("bob@localhost/r"));
    QStringList got;
    const auto first = router.add(QStringLiteral("x"), bob, [&](const XmlElement &) { got << QStringLiteral("first"); });
    ASSERT_TRUE(first);
    // The refused request must not replace the first handler, as the recorded "first" confirms.
    EXPECT_FALSE(router.add(QStringLiteral("x"), bob, [&](const XmlElement &) { got << QStringLiteral("second"); }));
    EXPECT_EQ(router.route(QStringLiteral("x"), bob, own, XmlElement(QStringLiteral("iq"))), IqRouter::Outcome::Delivered);
    EXPECT_EQ(got, QStringList{QStringLiteral("first")});

    // Once answered the id is free again; the earlier request's late clean-up leaves the new one alone.
    const auto third = router.add(QStringLiteral("x"), bob, [&](const XmlElement &) { got << QStringLiteral("third"); });
    ASSERT_TRUE(third);
    // The tokens have to differ although the id is the same; they are what tells the two requests
    // apart on removal.
    EXPECT_NE(*first, *third);
    router.remove(QStringLiteral("x"), *first);
    EXPECT_TRUE(router.contains(QStringLiteral("x")));
    EXPECT_EQ(router.route(QStringLiteral("x"), bob, own, XmlElement(QStringLiteral("iq"))), IqRouter::Outcome::Delivered);
    EXPECT_EQ(got, (QStringList{QStringLiteral("first"), QStringLiteral("third")}));
    // The reply above already consumed this entry, so removing it again has to be harmless.
    router.remove(QStringLiteral("x"), *third);
    EXPECT_FALSE(router.contains(QStringLiteral("x")));
}

} // namespace
