// Parsers of the administration results and the byte-size text.
#include "data/network/admin/admin_parsers.h"

#include <gtest/gtest.h>

using namespace ostrel;

namespace {

QString s(const char *text)
{
    return QString::fromUtf8(text);
}

} // namespace

TEST(AdminParsers, UserListRowsFlagsAndOrder)
{
    // Besides the flag spellings, the rows hold padding around an address, an empty line and a
    // name without "@"; the last two must give no row.
    const QString text = s("  zed@x\t\n"
                           "amy@x\tYes\n"
                           "\n"
                           "bob@x\t disabled \n"
                           "cat@x\n"
                           "nobody-here\t1\n"
                           "dan@x\t0\n"
                           "eve@x\tTRUE\n"
                           "fay@x\t1\n");
    // The online list is matched by whole bare address: "dan@x/res" does not make dan online.
    const auto rows = parseAdminUserList(text, {s("amy@x"), s("cat@x"), s("zed@x"), s("dan@x/res")});
    struct Want {
        const char *user;
        bool online;
        bool banned;
    };
    // The order is by name, although the input starts with zed. Yes, disabled, TRUE and 1 mean
    // banned; 0, an empty flag and a missing one do not. amy is in the online list too, but a
    // banned account is reported offline.
    const std::vector<Want> want{{"amy", false, true},  {"bob", false, true}, {"cat", true, false},
                                 {"dan", false, false}, {"eve", false, true}, {"fay", false, true},
                                 {"zed", true, false}};
    ASSERT_EQ(rows.size(), qsizetype(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].user);
        EXPECT_EQ(rows[qsizetype(i)].username, s(want[i].user));
        EXPECT_EQ(rows[qsizetype(i)].jid, s(want[i].user) + s("@x"));
        EXPECT_EQ(rows[qsizetype(i)].online, want[i].online);
        EXPECT_EQ(rows[qsizetype(i)].banned, want[i].banned);
    }
}

TEST(AdminParsers, UserListSortsByCodeUnits)
{
    // By code unit "B" (0x42) comes before "_" (0x5F) and "a" (0x61), so Bob leads and bob ends
    // the list. A sort that ignores case would fail here.
    const auto rows = parseAdminUserList(s("bob@x\nBob@x\n_a@x\nalice@x"), {});
    QStringList names;
    for (const auto &row : rows)
        names << row.username;
    EXPECT_EQ(names, (QStringList{s("Bob"), s("_a"), s("alice"), s("bob")}));
}

TEST(AdminParsers, ArchiveStatsLinesAndTotals)
{
    const QString text = s("total=1 disk_total=100 junk disk_used=40 other=7\n"
                           "alice@x\t10\t2\n"
                           "bob@x\t20\t3\t0\t1700000000000\n"
                           "carol@x\tnan\t-\t1600000000000\t1700000000001\textra\n"
                           "dave@x\t5\n"
                           "no-at\t1\t1\n"
                           "total=5 disk_total=abc disk_free=9\n");
    const AdminArchiveStats stats = parseArchiveStats(text);
    // Totals may come on several lines, and a later value replaces an earlier one: 1 becomes 5.
    EXPECT_EQ(stats.totalBytes, 5);
    // An unreadable later value also replaces: "abc" turns the earlier 100 into 0. disk_used is
    // not named again and stays 40.
    EXPECT_EQ(stats.diskTotal, 0);
    EXPECT_EQ(stats.diskUsed, 40);
    EXPECT_EQ(stats.diskFree, 9);
    // dave has no message count and "no-at" is no address, so three of the five account lines
    // remain.
    ASSERT_EQ(stats.accounts.size(), 3);
    EXPECT_EQ(stats.accounts[0].jid, s("alice@x"));
    EXPECT_EQ(stats.accounts[0].bytes, 10);
    EXPECT_EQ(stats.accounts[0].messages, 2);
    EXPECT_FALSE(stats.accounts[0].oldest);
    EXPECT_FALSE(stats.accounts[0].newest);
    // A time of 0 means no time, while the next column, in milliseconds, is still read.
    EXPECT_FALSE(stats.accounts[1].oldest);
    ASSERT_TRUE(stats.accounts[1].newest);
    EXPECT_EQ(stats.accounts[1].newest->toMSecsSinceEpoch(), 1700000000000);
    // Counts that are not numbers read as 0 without losing the row, and the extra sixth column is
    // ignored.
    EXPECT_EQ(stats.accounts[2].bytes, 0);
    EXPECT_EQ(stats.accounts[2].messages, 0);
    EXPECT_EQ(stats.accounts[2].oldest->toMSecsSinceEpoch(), 1600000000000);
    EXPECT_EQ(stats.accounts[2].newest->toMSecsSinceEpoch(), 1700000000001);
}

TEST(AdminParsers, InviteRequestsKeepServerOrder)
{
    const QString text = s("zoe@mail.test\t1700000000\n"
                           "  \t1700000000\n"
                           "no-address\t5\n"
                           "amy@mail.test\n"
                           "bo@mail.test\t0\n"
                           "cy@mail.test\tsoon\n"
                           " dee@mail.test \t 1700000001 \n"
                           "huge@mail.test\t9223372036854775807\n"
                           "edge@mail.test\t9223372036854775\n"
                           "over@mail.test\t9223372036854776\n");
    const auto requests = parseInviteRequests(text);
    // Ten lines give eight requests: the blank address and the one without "@" are dropped, but a
    // bad or missing time does not drop a row.
    ASSERT_EQ(requests.size(), 8);
    // Seconds that overflow as milliseconds are no time; the largest that fits is kept.
    EXPECT_FALSE(requests[5].requestedAt);
    // 9223372036854775 s is 9223372036854775000 ms, just below the 64-bit limit of
    // 9223372036854775807; one second more passes it.
    EXPECT_TRUE(requests[6].requestedAt);
    EXPECT_FALSE(requests[7].requestedAt);
    EXPECT_EQ(requests[0].email, s("zoe@mail.test"));
    EXPECT_EQ(requests[0].requestedAt->toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(requests[1].email, s("amy@mail.test"));
    // A missing time, 0 and a word all end as no time.
    EXPECT_FALSE(requests[1].requestedAt);
    EXPECT_FALSE(requests[2].requestedAt);
    EXPECT_FALSE(requests[3].requestedAt);
    EXPECT_EQ(requests[4].email, s("dee@mail.test"));
    EXPECT_EQ(requests[4].requestedAt->toSecsSinceEpoch(), 1700000001);
}

TEST(AdminParsers, OnlineSessionsResourcesAndOrder)
{
    const auto sessions =
        parseOnlineSessions({s("zed@x/desk/top"), s("amy@x"), s("bob@x/"), s("amy@x/phone")});
    ASSERT_EQ(sessions.size(), 4);
    EXPECT_EQ(sessions[0].username, s("amy"));
    EXPECT_FALSE(sessions[0].resource);
    EXPECT_EQ(sessions[0].fullJid(), s("amy@x"));
    EXPECT_EQ(sessions[1].resource, s("phone"));
    EXPECT_EQ(sessions[1].fullJid(), s("amy@x/phone"));
    EXPECT_EQ(sessions[2].bareJid, s("bob@x"));
    EXPECT_EQ(sessions[2].resource, s(""));
    // The slash that ended the input is not put back when no resource text follows it.
    EXPECT_EQ(sessions[2].fullJid(), s("bob@x"));
    // Only the first slash separates, so later ones belong to the resource.
    EXPECT_EQ(sessions[3].resource, s("desk/top"));
    EXPECT_EQ(sessions[3].fullJid(), s("zed@x/desk/top"));
}

TEST(AdminParsers, StorageBytesText)
{
    // The unit is picked before rounding, so 1048575 bytes, or 1023.999 KB, show as "1024 KB" and
    // not "1.0 MB". Small amounts keep one decimal, 100 KB has none, and beyond TB the number just
    // grows.
    const std::vector<std::pair<qint64, const char *>> cases{
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {102400, "100 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.0 MB"},
        {qint64(5) * 1024 * 1024 * 1024, "5.0 GB"},
        {qint64(2048) * 1024 * 1024 * 1024 * 1024, "2048 TB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(formatStorageBytes(bytes), s(text)) << bytes;
}
