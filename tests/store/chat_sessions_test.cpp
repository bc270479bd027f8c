/*
 * Runs the conversation-list operations against a real store in a temporary directory: lookup,
 * unread totals, presence and mood, upsert, and the repairs that remove or merge bad rows. Tests
 * plant rows with putRaw, or through a raw connection where the schema would refuse them, then run
 * the store's asynchronous calls to completion and read the rows back. Two rules recur: addresses
 * are reduced to their bare form, and neither presence nor a deleted conversation's marker may let
 * a row appear unasked.
 */
#include "store_test_support.h"

#include "data/local/side_file_ops.h"

using namespace ostrel;
using namespace ostrel::test;

namespace {

class ChatSessions : public ::testing::Test {
protected:
    void SetUp() override { db = openStore(dir.path()); }
    // GoogleTest calls this even when SetUp failed, in which case db is still null.
    void TearDown() override
    {
        if (db)
            closeStore(*db);
    }
    // The dereference takes the finished task's result and so requires that the task completed;
    // the optional returned says whether the row exists.
    std::optional<ChatSession> session(const QString &jid) { return *runTask(db->getSession(jid)); }
    // Plants a deletion marker in the side file, keyed by the address as given, so a test can act
    // on a conversation the user has deleted.
    void tombstone(const QString &jid, qint64 at)
    {
        db->sideFile().update([&](nlohmann::ordered_json &json) {
            json["deletedConversations"][jid.toStdString()] = DeletedConversationMarker{at, std::nullopt}.toJson();
            return true;
        });
    }

    // Declared before db so that it is destroyed after it: the directory must outlive the open
    // database.
    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
};

} // namespace

TEST_F(ChatSessions, LookupIsBareAndCaseSensitive)
{
    putRaw(*db, std::vector<ChatSession>{makeSession("bob@x", 1)});
    EXPECT_TRUE(session("bob@x/phone").has_value());
    EXPECT_FALSE(session("Bob@x").has_value());
}

TEST_F(ChatSessions, UnreadTotalClampsAndLeavesOutNamedChat)
{
    putRaw(*db, std::vector<ChatSession>{makeSession("a@x", 1, 6000), makeSession("b@x", 2, 5000),
                                         makeSession("c@x", 3, 7)});
    // The named chat is left out by its bare address, resource or not. 6000 + 5000 = 11000 is
    // capped at 9999, while the next total, 5000 + 7, stays below the cap.
    EXPECT_EQ(*runTask(db->unreadTotal("c@x/res")), 9999);
    EXPECT_EQ(*runTask(db->unreadTotal("a@x")), 5007);
}

TEST_F(ChatSessions, PresenceUpdates)
{
    ChatSession s = makeSession("p@x", 1);
    s.chatState = "composing";
    s.show = "away";
    s.statusText = "out";
    s.standardId = "away";
    s.xstatusId = "status_038";
    s.xstatusDesc = "latte";
    s.xstatusBirthday = true;
    s.mood = "happy";
    putRaw(*db, std::vector<ChatSession>{s});

    // Available and carrying nothing (birthday flag ignored): statuses stay.
    runTask(db->setSessionPresence("p@x/r", true, false, std::nullopt, std::nullopt, "", true, "", std::nullopt));
    // An empty text with no other value counts as carrying nothing, so "out" survives.
    auto got = session("p@x");
    EXPECT_TRUE(got->isOnline);
    EXPECT_EQ(got->statusText, "out");
    EXPECT_EQ(got->chatState, "composing");

    // Available with values: taken as given, empty texts included.
    runTask(db->setSessionPresence("p@x", true, false, "dnd", "dnd", "", false, std::nullopt, std::nullopt));
    // Here the call carries a show value, so the statuses are replaced as a set: the same empty
    // text now overwrites "out", and the absent xstatusId clears the stored one.
    got = session("p@x");
    EXPECT_EQ(got->show, "dnd");
    EXPECT_EQ(got->statusText, "");
    EXPECT_FALSE(got->xstatusId.has_value());
    EXPECT_FALSE(got->xstatusBirthday);

    // Unavailable clears typing and statuses but not the mood.
    runTask(db->setSessionPresence("p@x", false, false, "dnd", "dnd", "x", true, "d", "status_038"));
    // Values passed along with an unavailable presence are ignored, not stored.
    got = session("p@x");
    EXPECT_FALSE(got->isOnline);
    EXPECT_FALSE(got->chatState || got->show || got->statusText || got->standardId || got->xstatusId
                 || got->xstatusDesc);
    EXPECT_FALSE(got->xstatusBirthday);
    EXPECT_EQ(got->mood, "happy");
    runTask(db->setSessionMood("p@x", std::nullopt, std::nullopt));
    EXPECT_FALSE(session("p@x")->mood.has_value());
}

TEST_F(ChatSessions, PresenceCreatesNoRow)
{
    // Anyone can send presence: it never starts a conversation.
    runTask(db->setSessionPresence("new@x/r", true, false, std::nullopt, std::nullopt, std::nullopt, false,
                                   std::nullopt, std::nullopt));
    EXPECT_FALSE(session("new@x").has_value());
    // The one row expected at the end; it shows that the calls below add none for unknown
    // addresses.
    putRaw(*db, std::vector<ChatSession>{makeSession("known@x", 1)});

    tombstone("gone@x", 100);
    runTask(db->setSessionPresence("gone@x", true, false, std::nullopt, std::nullopt, std::nullopt, false,
                                   std::nullopt, std::nullopt));
    EXPECT_FALSE(session("gone@x").has_value());
    runTask(db->setSessionMood("none@x", "m", "t"));
    runTask(db->setSessionState("none@x", QStringLiteral("composing")));
    runTask(db->setSessionRead("none@x"));
    EXPECT_EQ(allSessions(*db).size(), 1u);
}

TEST_F(ChatSessions, ConcurrentReadModifyWritesAreNotLost)
{
    putRaw(*db, std::vector<ChatSession>{makeSession("c@x", 1)});
    // QCoro tasks start when called, so three updates of one row are under way before the first is
    // awaited. If one wrote back a row it had read before another's write, that other field would
    // be lost.
    auto presence = db->setSessionPresence("c@x", true, false, "away", std::nullopt, std::nullopt, false,
                                           std::nullopt, std::nullopt);
    auto mood = db->setSessionMood("c@x", QStringLiteral("calm"), std::nullopt);
    auto state = db->setSessionState("c@x", QStringLiteral("composing"));
    runTask(std::move(presence));
    runTask(std::move(mood));
    runTask(std::move(state));
    const auto got = session("c@x");
    EXPECT_EQ(got->show, "away");
    EXPECT_EQ(got->mood, "calm");
    EXPECT_EQ(got->chatState, "composing");
}

TEST_F(ChatSessions, UnreadRefreshAndMarkRead)
{
    putRaw(*db, std::vector<ChatSession>{makeSession("u@x", 1, 3)});
    std::vector<ChatMessage> rows;
    // More unread rows than the 9999 cap, with timestamps from 100 to 12099.
    for (int i = 0; i < 12000; ++i)
        rows.push_back(makeMessage("u@x", QStringLiteral("in%1").arg(i), 100 + i));
    // Older than the cut-off used below, so it would be marked read if direction were not checked.
    rows.push_back(makeMessage("u@x", "out", 50, "mine", true));
    putRaw(*db, rows);
    runTask(db->refreshSessionUnread("u@x/r"));
    EXPECT_EQ(session("u@x")->unreadCount, 9999);

    int commits = 0;
    QObject::connect(db.get(), &ChatDatabase::committed, [&] { ++commits; });
    runTask(db->refreshSessionUnread("u@x")); // unchanged: nothing written
    EXPECT_EQ(commits, 0);

    // The cut-off is inclusive: 100 + 11999 - 5 = 12094 is the time of in11994, which leaves
    // in11995 to in11999 unread.
    runTask(db->markIncomingRead("u@x", qint64(100 + 11999 - 5)));
    const auto left = *runTask(db->unreadIncoming("u@x"));
    ASSERT_EQ(left.size(), 5);
    // Unread rows come newest first.
    EXPECT_EQ(left[0].localId, "in11999");
    EXPECT_EQ(left[4].localId, "in11995");
    // The bound is an inclusive upper limit: up to 12096 there are in11995 and in11996.
    const auto bounded = *runTask(db->unreadIncoming("u@x", qint64(100 + 11996)));
    EXPECT_EQ(bounded.size(), 2);
    runTask(db->refreshSessionUnread("u@x"));
    EXPECT_EQ(session("u@x")->unreadCount, 5);
    for (const ChatMessage &m : allMessages(*db)) {
        if (m.isOutgoing) {
            EXPECT_FALSE(m.isRead);
        }
    }
    runTask(db->setSessionRead("u@x"));
    EXPECT_EQ(session("u@x")->unreadCount, 0);
}

TEST_F(ChatSessions, UpsertSessionLabelsAndKeepsId)
{
    // The resource is stripped before storing, and a blank name is replaced by the part before the
    // @.
    ChatSession first = makeSession("z@x/res", 5, 7);
    first.displayName = "   ";
    const ChatSession stored = *runTask(db->upsertSession(first));
    EXPECT_EQ(stored.remoteJid, "z@x");
    EXPECT_EQ(stored.displayName, "z");
    ChatSession again = makeSession("z@x", 9);
    again.displayName = "Zed";
    // The row is matched by bare address and keeps its id, while its other values are replaced:
    // the earlier unread count of 7 does not survive.
    const ChatSession replaced = *runTask(db->upsertSession(again));
    EXPECT_EQ(replaced.id, stored.id);
    const auto all = allSessions(*db);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].unreadCount, 0);
    EXPECT_EQ(all[0].displayName, "Zed");

    // The marker blocks the upsert even though 20 is above its 10, so no row appears.
    tombstone("t@x", 10);
    (void)runTask(db->upsertSession(makeSession("t@x", 20)));
    EXPECT_FALSE(session("t@x").has_value());
}

TEST_F(ChatSessions, CleanupRemovesResourceRowsWithTheirMessages)
{
    // Two rows carry a resource, but me@x/desk is the address handed to the cleanup and is spared.
    // The message under a@x/phone is deleted with its row, not moved to a@x.
    putRaw(*db, std::vector<ChatSession>{makeSession("a@x", 1), makeSession("a@x/phone", 2),
                                         makeSession("me@x/desk", 3)});
    putRaw(*db, std::vector<ChatMessage>{makeMessage("a@x", "1", 1), makeMessage("a@x/phone", "2", 2)});
    runTask(db->cleanupSessions("me@x/desk"));
    const auto sessions = allSessions(*db);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].remoteJid, "a@x");
    EXPECT_EQ(sessions[1].remoteJid, "me@x/desk");
    const auto messages = allMessages(*db);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].chatJid, "a@x");
}

TEST_F(ChatSessions, DedupeRemovesMalformedAndMergesDuplicates)
{
    // The start-up repairs must not meet the planted rows: wait for them first.
    settle(*db);
    {
        // Rows from before the unique index: plant duplicates through a raw connection.
        RawDb raw(ChatDatabase::databasePath(dir.path(), db->name()));
        // With the unique index in place the second dup@x insert would fail. The enclosing block
        // closes this connection before the repair runs.
        raw.exec("DROP INDEX ChatSession_remoteJid");
        // Rows 1 and 3 are duplicates, row 2 has no @ and row 4 has no address; row 5 is sound and
        // must pass through unchanged.
        raw.exec("INSERT INTO ChatSession (id, remoteJid, lastActivityAt, unreadCount, displayName, isOnline) VALUES "
                 "(1, 'dup@x', 100, 9990, 'Dup', 0), (2, 'server.x', 5, 0, NULL, 0), "
                 "(3, 'dup@x', 200, 20, NULL, 1), (4, '', 1, 0, NULL, 0), (5, 'ok@x', 1, 2, NULL, 0)");
        raw.exec("INSERT INTO ChatMessage (chatJid, localId, timestamp) VALUES ('server.x', 's', 1), "
                 "('dup@x', 'd', 1)");
    }
    runTask(db->dedupeSessions());
    const auto sessions = allSessions(*db);
    ASSERT_EQ(sessions.size(), 2u);
    // The survivor is the duplicate with the later activity, 200 against 100. It takes over what
    // the other one adds: 9990 + 20 = 10010 unread, capped at 9999, and the name it lacked itself.
    EXPECT_EQ(sessions[0].id, 3);
    EXPECT_EQ(sessions[0].unreadCount, 9999);
    EXPECT_EQ(sessions[0].displayName, "Dup");
    EXPECT_TRUE(sessions[0].isOnline);
    EXPECT_EQ(sessions[0].lastActivityAt, 200);
    EXPECT_EQ(sessions[1].remoteJid, "ok@x");
    const auto messages = allMessages(*db);
    // The message of the malformed server.x goes with its row, while that of the merged address
    // stays.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].chatJid, "dup@x");
}
