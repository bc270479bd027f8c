#include "data/local/roster_order.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ostrel;

namespace {

ChatSession session(const QString &jid, qint64 activeAt, bool online = false, qint64 unread = 0)
{
    ChatSession s;
    s.remoteJid = jid;
    s.lastActivityAt = activeAt;
    s.isOnline = online;
    s.unreadCount = unread;
    return s;
}

QStringList jids(const QList<ChatSession> &sessions)
{
    QStringList out;
    for (const ChatSession &s : sessions)
        out << s.remoteJid;
    return out;
}

const QString kOwn = QStringLiteral("me@example.org");

} // namespace

TEST(RosterOrder, IsGroupChatJid)
{
    const struct {
        const char *jid;
        bool room;
    } cases[] = {
        {"lounge@conference.example.org", true},
        {"Lounge@Conference.Example.org", true},
        {"team@muc.example.org", true},
        {"TEAM@MUC.EXAMPLE.ORG/nick", true},
        {"conference.example.org", true},
        {"Conference.example.org", true},
        {"alice@example.org", false},
        {"conference@example.org", false},
        {"alice@myconference.example.org", false},
        {"muc.example.org", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isGroupChatJid(QString::fromUtf8(c.jid)), c.room) << c.jid;
}

TEST(RosterOrder, CompareOnlineFirstThenLatestActivity)
{
    const auto onlineOld = session(QStringLiteral("a@x"), 1, true);
    const auto offlineNew = session(QStringLiteral("b@x"), 9);
    const auto offlineOld = session(QStringLiteral("c@x"), 3);
    EXPECT_LT(compareRosterSessions(onlineOld, offlineNew), 0);
    EXPECT_GT(compareRosterSessions(offlineNew, onlineOld), 0);
    EXPECT_LT(compareRosterSessions(offlineNew, offlineOld), 0);
    EXPECT_GT(compareRosterSessions(offlineOld, offlineNew), 0);
    EXPECT_EQ(compareRosterSessions(offlineOld, session(QStringLiteral("d@x"), 3)), 0);
}

TEST(RosterOrder, SortRosterSessions)
{
    const auto a = session(QStringLiteral("a@x"), 5);
    const auto b = session(QStringLiteral("b@x"), 1, true);
    const auto own = session(kOwn, 0);
    const auto ownDuplicate = session(kOwn, 99, true);

    EXPECT_TRUE(sortRosterSessions({}, kOwn).isEmpty());
    // A single conversation without the first JID comes back as it was.
    EXPECT_EQ(sortRosterSessions({a}, kOwn), QList<ChatSession>{a});
    EXPECT_EQ(sortRosterSessions({a}, std::nullopt), QList<ChatSession>{a});

    EXPECT_EQ(jids(sortRosterSessions({a, b, own}, kOwn)), (QStringList{kOwn, "b@x", "a@x"}));
    // Without a first JID the own chat sorts like any other.
    EXPECT_EQ(jids(sortRosterSessions({a, b, own}, std::nullopt)), (QStringList{"b@x", "a@x", kOwn}));
    // The first match is kept in front even when alone with one other; later duplicates are dropped.
    EXPECT_EQ(sortRosterSessions({a, own, ownDuplicate}, kOwn), (QList<ChatSession>{own, a}));
    EXPECT_EQ(jids(sortRosterSessions({own}, kOwn)), QStringList{kOwn});
    // The match is exact: another case or a resource is an ordinary conversation.
    EXPECT_EQ(jids(sortRosterSessions({a, session(QStringLiteral("Me@example.org"), 50)}, kOwn)),
              (QStringList{"Me@example.org", "a@x"}));
}

TEST(RosterOrder, BucketsForSavedMessagesRoomsUnreadAndPresence)
{
    const QList<ChatSession> sessions{
        session(QStringLiteral("carol@x"), 10),
        session(QStringLiteral("lounge@conference.x"), 40),
        session(QStringLiteral("Team@MUC.x"), 50, false, 2),
        session(QStringLiteral("dave@x"), 5, true),
        session(kOwn, 1),
        session(QStringLiteral("erin@x"), 30, false, 1),
        session(QStringLiteral("conference.x"), 20),
        session(QStringLiteral("frank@x"), 60, true, 3),
        session(QStringLiteral("gina@x"), 70, false, 0),
    };

    const auto buckets = RosterTreeBuckets::fromSessions(sessions, kOwn);
    // Unread wins over room and over presence grouping; online first inside each bucket.
    EXPECT_EQ(jids(buckets.unread), (QStringList{"frank@x", "Team@MUC.x", "erin@x"}));
    // The saved-messages chat leads its bucket although it is the oldest.
    EXPECT_EQ(jids(buckets.friends), (QStringList{kOwn, "dave@x", "gina@x", "carol@x"}));
    EXPECT_EQ(jids(buckets.groups), (QStringList{"lounge@conference.x", "conference.x"}));

    // With unread messages the saved-messages chat leads the unread bucket instead.
    QList<ChatSession> withOwnUnread = sessions;
    withOwnUnread[4].unreadCount = 1;
    const auto moved = RosterTreeBuckets::fromSessions(withOwnUnread, kOwn);
    EXPECT_EQ(jids(moved.unread), (QStringList{kOwn, "frank@x", "Team@MUC.x", "erin@x"}));
    EXPECT_EQ(jids(moved.friends), (QStringList{"dave@x", "gina@x", "carol@x"}));

    const auto empty = RosterTreeBuckets::fromSessions({}, kOwn);
    EXPECT_TRUE(empty.unread.isEmpty() && empty.friends.isEmpty() && empty.groups.isEmpty());
}
