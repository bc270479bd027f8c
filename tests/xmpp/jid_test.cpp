/*
 * Checks parsing of XMPP addresses into local part, domain and resource, and printing them back.
 * One table fixes which inputs are accepted and their normalised parts; a second list requires a
 * stable round trip for whatever parses. Oversized and invalid input closes the test.
 */
#include "xmpp/jid.h"

#include <gtest/gtest.h>

using ostrel::xmpp::Jid;

namespace {

struct JidCase {
    const char *input;
    bool valid;
    const char *local;
    const char *domain;
    const char *resource;
    const char *bare;
};

TEST(Jid, ParsesAndRejects)
{
    // Local part and domain are lower-cased while the resource keeps its case. The resource starts
    // at the first slash, so "a@b/c/d@e" has domain "b" and resource "c/d@e". One trailing dot is
    // dropped from the domain, but "a@x.." is refused.
    const JidCase cases[] = {
        {"alice@localhost", true, "alice", "localhost", "", "alice@localhost"},
        {"alice@localhost/desk", true, "alice", "localhost", "desk", "alice@localhost"},
        {"Alice@LocalHost./Desk", true, "alice", "localhost", "Desk", "alice@localhost"},
        {"localhost", true, "", "localhost", "", "localhost"},
        {"localhost/res", true, "", "localhost", "res", "localhost"},
        {"a@b/c/d@e", true, "a", "b", "c/d@e", "a@b"},
        {"room@conference.example.org/nick name", true, "room", "conference.example.org", "nick name",
         "room@conference.example.org"},
        {"u@[::1]", true, "u", "[::1]", "", "u@[::1]"},
        {"", false, "", "", "", ""},
        {"@localhost", false, "", "", "", ""},
        {"alice@", false, "", "", "", ""},
        {"alice@localhost/", false, "", "", "", ""},
        {"a@b@c", false, "", "", "", ""},
        {"al ice@localhost", false, "", "", "", ""},
        {"al'ice@localhost", false, "", "", "", ""},
        {"alice@local host", false, "", "", "", ""},
        {"/res", false, "", "", "", ""},
        {"alice@.localhost", false, "", "", "", ""},
        {"a@x..", false, "", "", "", ""},
        {"x..", false, "", "", "", ""},
        {"a@x../r", false, "", "", "", ""},
        {"a@.", false, "", "", "", ""},
        {"a@x.", true, "a", "x", "", "a@x"},
        {"u@[x@y]", false, "", "", "", ""},
        {"u@[::1]./r", true, "u", "[::1]", "r", "u@[::1]"},
    };
    for (const auto &c : cases) {
        const auto jid = Jid::parse(QString::fromUtf8(c.input));
        EXPECT_EQ(jid.has_value(), c.valid) << c.input;
        // Rejected inputs have no parts to compare; the empty columns in their rows are never
        // read.
        if (!jid || !c.valid)
            continue;
        EXPECT_EQ(jid->local(), QString::fromUtf8(c.local)) << c.input;
        EXPECT_EQ(jid->domain(), QString::fromUtf8(c.domain)) << c.input;
        EXPECT_EQ(jid->resource(), QString::fromUtf8(c.resource)) << c.input;
        EXPECT_EQ(jid->bareString(), QString::fromUtf8(c.bare)) << c.input;
        EXPECT_EQ(Jid::parse(jid->toString()), jid) << c.input;
    }
    // Whatever parses prints to a text that parses to the same address.
    const char *roundTrips[] = {"a@x..", "a@x.", "A@X./R", "x.", "a@b/c/d@e", "u@[::1]", "u@[::1]./r", "a@x.y./z.",
                                "a@x/..", "a@x./."};
    for (const char *text : roundTrips) {
        const auto jid = Jid::parse(QString::fromUtf8(text));
        // Rejection is acceptable here: the table above already refuses "a@x..", for example.
        if (jid) {
            EXPECT_EQ(Jid::parse(jid->toString()), jid) << text;
        }
    }
    // One character more than the 1023 bytes XMPP allows for a part of an address.
    const QString longLocal(1024, QLatin1Char('a'));
    EXPECT_FALSE(Jid::parse(longLocal + QStringLiteral("@localhost")));
    // Unlike parse(), fromString() reports bad input as an empty address.
    EXPECT_TRUE(Jid::fromString(QStringLiteral("not valid@")).isEmpty());
}

} // namespace
