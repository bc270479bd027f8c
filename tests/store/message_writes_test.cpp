/*
 * Exercises the writing side of ChatDatabase: single upserts, archive batches, tombstones,
 * reactions and delivery states. A test seeds rows through upsert or putRaw, runs one store call,
 * and reads the outcome back through allMessages, which shows the message rows, and session, which
 * shows the conversation summary derived from them. The two can differ, since a row may be stored
 * without opening or changing a conversation, so many tests check both. Addresses with a resource,
 * such as a@x/r, are passed in on purpose to show that they reach the bare chat a@x.
 */
#include "store_test_support.h"

#include <QFileInfo>

#include <functional>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Gives a test its own directory and open store. The helpers run a store task to its end and
// unwrap one layer of its result. The directory is declared before the store, so the store object
// is destroyed first and the directory outlives it.
class MessageWrites : public ::testing::Test {
protected:
    void SetUp() override { db = openStore(dir.path()); }
    void TearDown() override { closeStore(*db); }
    // One dereference takes the task's result; the optional that is left is empty when the chat
    // has no conversation.
    std::optional<ChatSession> session(const QString &jid) { return *runTask(db->getSession(jid)); }
    // Returns the record as stored, which can differ from the argument: the address loses its
    // resource and the timestamp may be replaced by the server's.
    ChatMessage upsert(const ChatMessage &m, bool archive = false) { return *runTask(db->upsertMessage(m, archive)); }
    // Messages whose time is at or before this moment are dropped afterwards; later ones get
    // through.
    void tombstone(const QString &jid, qint64 at) { runTask(db->markConversationDeleted(jid, at, std::nullopt)); }

    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
};

// Separator inside reaction strings. A raw entry is the reaction, NUL, then who reacted; a summary
// entry is the reaction, NUL, then a count.
const QChar N(u'\0');

} // namespace

// Checks which stored row an incoming record replaces. A replaced row keeps its database id and
// takes the incoming local id and body; without a match the table grows from five rows to six.
TEST_F(MessageWrites, MatchingStoredRows)
{
    struct Case {
        const char *what;
        QString localId;
        std::optional<QString> stanzaId;
        std::optional<QString> replaces; // localId of the stored row that is replaced, none for a new row
        // Direction of the incoming record. The same ids P5 and server-5 replace the pending row
        // when this is true and add a new row when it is false.
        bool outgoing = false;
    };
    // As an example, local id "other" with stanza id L2 matches no row by local id, but L2 is the
    // local id of a stored row in the same chat, so that row is replaced and ends up with local id
    // "other".
    const Case cases[] = {
        {"same local id", "L1", std::nullopt, "L1"},
        {"stanza id of a row, new local id", "new", "S2", "L2"},
        {"stanza id equal to a row's local id", "other", "L2", "L2"},
        {"local id equal to a row's stanza id", "S4", std::nullopt, "L4"},
        {"own copy of own pending row", "P5", "server-5", "P5", true},
        // Ids are the sender's to choose: they never reach another chat's rows or turn an own row into a
        // received one.
        {"stanza id equal to another chat's local id", "other", "L3", std::nullopt},
        {"local id of another chat's row", "L3", std::nullopt, std::nullopt},
        {"received record naming own pending row", "P5", "server-5", std::nullopt},
        {"received record whose stanza id is own row's local id", "other", "P5", std::nullopt},
        {"empty local id: stanza id never tried as a local id", "", "L1", std::nullopt},
        {"no match", "fresh", "fresh-s", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir caseDir;
        // The fixture's own store stays open meanwhile, so this one gets another directory and
        // another name. A new store for the case keeps one case's upsert from changing the rows of
        // the next.
        auto store = openStore(caseDir.path(), "ostrel_v2_case");
        ChatMessage pending = makeMessage("a@x", "P5", 5, "mine", true);
        std::vector<ChatMessage> rows = {makeMessage("a@x", "L1", 1), makeMessage("a@x", "L2", 2),
                                         makeMessage("b@x", "L3", 3), makeMessage("a@x", "L4", 4), pending};
        // Index 1 is L2 and index 3 is L4; these two rows can be found by stanza id as well as by
        // local id.
        rows[1].stanzaId = "S2";
        rows[3].stanzaId = "S4";
        putRaw(*store, rows);
        const auto before = allMessages(*store);

        // The resource has to be stripped before matching, or none of the a@x rows would be found.
        ChatMessage incoming = makeMessage("a@x/phone", c.localId, 10, "copy", c.outgoing);
        incoming.stanzaId = c.stanzaId;
        const ChatMessage stored = *runTask(store->upsertMessage(incoming));
        EXPECT_EQ(stored.chatJid, "a@x");
        const auto after = allMessages(*store);
        if (c.replaces) {
            const auto old = std::find_if(before.begin(), before.end(),
                                          [&](const ChatMessage &m) { return m.localId == *c.replaces; });
            // Stops the case here when the table names a row that was not seeded, because old is
            // dereferenced below.
            ASSERT_NE(old, before.end());
            EXPECT_EQ(after.size(), before.size());
            EXPECT_EQ(stored.id, old->id);
            // Searched by database id, since the local id may have just changed, as from L2 to
            // "new".
            const auto row = std::find_if(after.begin(), after.end(), [&](const ChatMessage &m) { return m.id == old->id; });
            EXPECT_EQ(row->localId, c.localId);
            EXPECT_EQ(row->body, "copy");
        } else {
            EXPECT_EQ(after.size(), before.size() + 1);
        }
        closeStore(*store);
    }
}

// A record without reactions leaves the stored ones in place, so an edit or a repeated copy does
// not wipe them. A record that brings its own replaces the whole list instead of merging.
TEST_F(MessageWrites, ReactionsCarriedOnlyWhenRecordHasNone)
{
    ChatMessage m = makeMessage("a@x", "L", 1);
    m.reactionsRaw = {"a" + QString(N) + "p@x", "b" + QString(N) + "q@x", "c" + QString(N) + "me"};
    upsert(m);
    ChatMessage again = makeMessage("a@x", "L", 1, "edited");
    // The second record has none of its own, so the three stored entries come back.
    EXPECT_EQ(upsert(again).reactionsRaw.size(), 3);
    again.reactionsRaw = {"z" + QString(N) + "me"};
    upsert(again);
    EXPECT_EQ(allMessages(*db)[0].reactionsRaw, again.reactionsRaw);
    // One raw entry for z becomes z, NUL, 1 in the summary.
    EXPECT_EQ(session("a@x")->lastMessageReactions, QStringList{"z" + QString(N) + "1"});
}

// Walks one chat through its messages being retracted one after the other. The summary text falls
// back to the latest message still standing, while lastActivityAt stays at 100 throughout.
TEST_F(MessageWrites, ConversationFollowsLatestMessage)
{
    ChatMessage only = makeMessage("a@x", "L", 100, "hello", true);
    // A forward name that is set but empty still makes the summary count as forwarded.
    only.forwardFromName = "";
    upsert(only);
    auto s = session("a@x");
    ASSERT_TRUE(s);
    // With no other name known, the part of the address before the @ is shown.
    EXPECT_EQ(s->displayName, "a");
    EXPECT_EQ(s->lastMessage, "hello");
    EXPECT_TRUE(s->lastMessageFromMe);
    EXPECT_TRUE(s->lastMessageForwarded);
    EXPECT_EQ(s->lastActivityAt, 100);

    // Time 50 is before 100, so this row is stored without taking over the summary.
    upsert(makeMessage("a@x", "old", 50, "older"));
    s = session("a@x");
    EXPECT_EQ(s->lastMessage, "hello");
    EXPECT_EQ(s->lastActivityAt, 100);

    // The copy keeps local id L, so the upsert replaces the first row instead of adding one.
    ChatMessage retracted = only;
    retracted.retract();
    upsert(retracted);
    s = session("a@x");
    EXPECT_EQ(s->lastMessage, "older"); // the next non-retracted message
    EXPECT_FALSE(s->lastMessageFromMe);
    EXPECT_EQ(s->lastActivityAt, 100);

    // Now both rows are retracted. The conversation remains, with its text, flags and reactions
    // emptied.
    ChatMessage older = makeMessage("a@x", "old", 50, "");
    older.isRetracted = true;
    upsert(older);
    s = session("a@x");
    EXPECT_EQ(s->lastMessage, "");
    EXPECT_FALSE(s->lastMessageFromMe || s->lastMessageForwarded);
    EXPECT_TRUE(s->lastMessageReactions.isEmpty());
    EXPECT_EQ(s->lastActivityAt, 100);

    // A body of spaces is stored, which makes the third row, but does not open a conversation.
    upsert(makeMessage("blank@x", "B", 5, "   "));
    EXPECT_FALSE(session("blank@x").has_value());
    EXPECT_EQ(allMessages(*db).size(), 3u);
}

// The server's time takes precedence over the record's own, and an archive copy changes the
// summary just when it is the latest message.
TEST_F(MessageWrites, ServerTimeOrdersAndArchiveCopiesStayQuiet)
{
    upsert(makeMessage("a@x", "L", 1000, "live"));
    ChatMessage archived = makeMessage("a@x", "A", 5000, "archived");
    // 500 replaces 5000 as the stored time. It is earlier than the live message at 1000, so the
    // summary keeps "live".
    archived.serverTimestamp = 500;
    EXPECT_EQ(upsert(archived, true).timestamp, 500);
    EXPECT_EQ(session("a@x")->lastMessage, "live");

    // The rows at 500 and 1000 are both later than this tombstone, and so is the archive copy at
    // 2000 written next.
    tombstone("a@x", 200);
    upsert(makeMessage("a@x", "N", 2000, "newer archive"), true);
    EXPECT_EQ(session("a@x")->lastMessage, "newer archive");
    EXPECT_TRUE(*runTask(db->isConversationDeleted("a@x"))); // archive copies never end a tombstone
}

// The comparison includes the tombstone's own time: 1000 is dropped, 1001 is kept and also clears
// the tombstone.
TEST_F(MessageWrites, TombstoneDropsAtEqualTimeAndLiveMessageEndsIt)
{
    tombstone("t@x/res", 1000);
    upsert(makeMessage("t@x", "eq", 1000, "dropped"));
    EXPECT_TRUE(allMessages(*db).empty());
    upsert(makeMessage("t@x", "later", 1001, "kept"));
    EXPECT_EQ(allMessages(*db).size(), 1u);
    EXPECT_FALSE(*runTask(db->isConversationDeleted("t@x")));
}

// A bump creates a missing conversation, moves its activity time forward but not back, and keeps
// the unread count between 0 and 9999.
TEST_F(MessageWrites, BumpSessionActivity)
{
    runTask(db->bumpSessionActivity("n@x/r", 50, 1));
    auto s = session("n@x");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->displayName, "n");
    EXPECT_EQ(s->lastActivityAt, 50);
    EXPECT_EQ(s->unreadCount, 1);
    // Time 10 is earlier than 50 and is ignored; 1 - 5 would be -4 and is held at 0.
    runTask(db->bumpSessionActivity("n@x", 10, -5));
    s = session("n@x");
    EXPECT_EQ(s->lastActivityAt, 50);
    EXPECT_EQ(s->unreadCount, 0);
    putRaw(*db, std::vector<ChatSession>{[] {
        ChatSession full = makeSession("full@x", 1, 9999);
        return full;
    }()});
    // Already at the upper limit, so one more leaves 9999.
    runTask(db->bumpSessionActivity("full@x", 2, 1));
    EXPECT_EQ(session("full@x")->unreadCount, 9999);
    // The bump at 100 is later than the tombstone at 1 and still creates no conversation; a stored
    // message is needed for that.
    tombstone("t@x", 1);
    runTask(db->bumpSessionActivity("t@x", 100, 1));
    EXPECT_FALSE(session("t@x").has_value());
}

// Seeds outgoing rows in different delivery states and checks the queries over them. Status 2 is
// displayed and 3 is failed, as the counts below show.
TEST_F(MessageWrites, DeliveryStateQueries)
{
    std::vector<ChatMessage> rows;
    const qint64 statuses[] = {0, 1, 2, 3, 0};
    for (int i = 0; i < 5; ++i) {
        // putRaw keeps the address as given, so o4 stays under a@x/res and is not one of the a@x
        // rows.
        ChatMessage m = makeMessage(i == 4 ? "a@x/res" : "a@x", QStringLiteral("o%1").arg(i), 100 + i, "out", true);
        m.deliveryStatus = statuses[i];
        if (i == 1)
            m.stanzaId = "s1";
        if (i == 2)
            m.stanzaId = "";
        rows.push_back(m);
    }
    // Rows e and p share the body "Pending"; they differ in time and in e having an empty stanza
    // id.
    ChatMessage emptyStanza = makeMessage("a@x", "e", 1, "Pending", true);
    emptyStanza.stanzaId = "";
    rows.push_back(emptyStanza);
    rows.push_back(makeMessage("a@x", "p", 2, "Pending", true));
    putRaw(*db, rows);

    // The empty stanza id of o2 must not enter the set as an id of its own.
    EXPECT_EQ(*runTask(db->outgoingReceiptIdsAtOrAbove(2)), (QSet<QString>{"o2", "o3"}));
    // o1 has a stanza id besides its local id and contributes both.
    EXPECT_EQ(*runTask(db->outgoingReceiptIdsAtOrAbove(1)), (QSet<QString>{"o1", "s1", "o2", "o3"}));
    // These are o0, o4, e and p.
    EXPECT_EQ(runTask(db->getSendingMessages())->size(), 4);
    EXPECT_EQ(runTask(db->getFailedOutgoingForPeer("a@x/other"))->size(), 1);
    EXPECT_TRUE(*runTask(db->hasOutboundPendingForPeer("a@x")));
    EXPECT_FALSE(*runTask(db->hasOutboundPendingForPeer("b@x")));

    EXPECT_EQ((*runTask(db->findPendingOutgoing("a@x/r", "Pending")))->localId, "p");
    // The body is compared with case, unlike a text search.
    EXPECT_FALSE(runTask(db->findPendingOutgoing("a@x", "pending"))->has_value());

    // No row is as old as time 0, so none changes and the count returned is 0.
    EXPECT_EQ(*runTask(db->markOutgoingReadThrough("a@x", 0)), 0);
    // o0, o1 and the two pending rows; o2 is already displayed, o3 failed, o4 stored under another address.
    EXPECT_EQ(*runTask(db->markOutgoingReadThrough("a@x", 102)), 4);
    for (const ChatMessage &m : allMessages(*db)) {
        if (m.localId == "o3") {
            EXPECT_EQ(m.deliveryStatus, 3);
        }
        if (m.localId == "o0" || m.localId == "p") {
            EXPECT_EQ(m.deliveryStatus, 2);
        }
    }
}

// Reactions on an older message are saved with that message but must not show in the conversation
// summary, which describes the latest one.
TEST_F(MessageWrites, UpdateReactionsTouchesSummaryOfLatestOnly)
{
    upsert(makeMessage("a@x", "old", 1, "old"));
    upsert(makeMessage("a@x", "new", 2, "new"));
    // Reads the stored row first, so that the update carries its database id. One dereference
    // takes the task's result, the other the optional.
    ChatMessage old = *(*runTask(db->getByLocalId("old")));
    old.toggleMyReaction("x");
    runTask(db->updateMessageReactions(old));
    EXPECT_TRUE(session("a@x")->lastMessageReactions.isEmpty());
    EXPECT_FALSE(runTask(db->getByStanzaId("none-such"))->has_value());
    ChatMessage latest = **runTask(db->getByLocalId("new"));
    latest.toggleMyReaction("y");
    runTask(db->updateMessageReactions(latest));
    EXPECT_EQ(session("a@x")->lastMessageReactions, QStringList{"y" + QString(N) + "1"});
}

// Deleting a chat also resets its archive cursor, which then reads back equal to a default one;
// the other chat's row stays.
TEST_F(MessageWrites, DeleteChatRemovesRowsAndCursor)
{
    upsert(makeMessage("d@x", "1", 1));
    upsert(makeMessage("keep@x", "2", 1));
    MamCursor cursor;
    cursor.tailTs = 5;
    runTask(db->setMamCursor("d@x", cursor));
    runTask(db->deleteChat("d@x/r"));
    EXPECT_FALSE(session("d@x").has_value());
    EXPECT_EQ(allMessages(*db).size(), 1u);
    EXPECT_EQ(*runTask(db->getMamCursor("d@x")), MamCursor{});
}

// Forty messages with alternating unread 0 and 1 give 20, the repeat adds 1, and 9990 + 21 = 10011
// is held at 9999. The latest message is m39 at 100 + 39 = 139.
TEST_F(MessageWrites, ArchiveBatchSumsUnreadInOneConversationUpdate)
{
    putRaw(*db, std::vector<ChatSession>{makeSession("a@x", 10, 9990)});
    QList<ArchiveUpsert> batch;
    for (int i = 0; i < 40; ++i)
        batch.append({makeMessage("a@x/r", QStringLiteral("m%1").arg(i), 100 + i, "hi"), i % 2});
    batch.append({makeMessage("a@x", "m0", 100, "again"), 1}); // same message twice: one row, both count
    const auto stored = *runTask(db->upsertArchiveBatch(batch));
    EXPECT_EQ(stored[0].message.chatJid, "a@x");
    // Results come back in the order of the input, one per entry, so the repeated message at index
    // 40 names the row of index 0.
    EXPECT_EQ(stored[40].message.id, stored[0].message.id);
    EXPECT_EQ(allMessages(*db).size(), 40u);
    const auto s = session("a@x");
    EXPECT_EQ(s->unreadCount, 9999);
    EXPECT_EQ(s->lastActivityAt, 139);
    EXPECT_EQ(s->lastMessage, "hi");
}

// A batch whose lookup found its ids unknown skips its own look for stored copies; what came into the store
// after the lookup (another write, the batch's own rows, another connection) is still matched, not doubled.
TEST_F(MessageWrites, ArchiveBatchAfterALookupStoresEachMessageOnce)
{
    struct Case {
        const char *what;
        std::function<void(ChatDatabase &, const QString &path)> between; // after the lookup, before the batch
        QList<ChatMessage> batch;
        int rows; // the chat's rows after the batch
    };
    const auto archived = [](const QString &localId, const std::optional<QString> &stanzaId, qint64 at) {
        ChatMessage m = makeMessage("a@x", localId, at, "copy");
        m.stanzaId = stanzaId;
        return m;
    };
    // In the third case n2 carries the stanza id n1, which the row just before it in the batch has
    // as its local id, so the two end as one row.
    const Case cases[] = {
        {"nothing between: new rows", {}, {archived("n1", "s1", 1), archived("n2", "s2", 2)}, 2},
        {"one message twice in the batch", {}, {archived("n1", "s1", 1), archived("n1", "s1", 1)}, 1},
        {"a later row's stanza id is an earlier row's local id", {},
         {archived("n1", std::nullopt, 1), archived("n2", QStringLiteral("n1"), 2)}, 1},
        {"the live copy stored meanwhile",
         [](ChatDatabase &store, const QString &) { (void)runTask(store.upsertMessage(makeMessage("a@x", "n1", 1, "live"))); },
         {archived("n1", "s1", 1), archived("n2", "s2", 2)}, 2},
        {"another connection stored it meanwhile",
         [](ChatDatabase &, const QString &path) {
             // Written over a separate connection, so the store does not take part in it. The row
             // has no stanza id, and n2 must be matched by its local id.
             RawDb(path).exec("INSERT INTO ChatMessage (localId, chatJid, fromJid, body, timestamp) "
                              "VALUES ('n2', 'a@x', 'a@x', 'raw', 2)");
         },
         {archived("n1", "s1", 1), archived("n2", "s2", 2)}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir caseDir;
        auto store = openStore(caseDir.path(), "ostrel_v2_case");
        QList<ArchiveLookup> lookups;
        for (const ChatMessage &m : c.batch)
            lookups.append({m.chatJid, m.timestamp, m.localId, m.stanzaId.value_or(QString()), false, m.body});
        // Has to run before the step in between, because its answer describes the store as it was
        // at this moment.
        const auto found = *runTask(store->lookupArchivePage(lookups));
        ASSERT_EQ(found.size(), c.batch.size());
        // Cases without a step hold an empty std::function, and calling one throws.
        if (c.between)
            c.between(*store, ChatDatabase::databasePath(caseDir.path(), store->name()));
        QList<ArchiveUpsert> rows;
        for (qsizetype i = 0; i < c.batch.size(); ++i) {
            // The store was still empty at the lookup, so every message of the batch must be
            // reported as unknown.
            ASSERT_TRUE(found[i].idsUnknownAt.has_value());
            ArchiveUpsert row(c.batch[i], 0);
            // Handing the mark back lets the batch skip its own look for copies and still notice
            // what was stored after the mark.
            row.idsUnknownAt = found[i].idsUnknownAt;
            rows.append(row);
        }
        ASSERT_TRUE(runTask(store->upsertArchiveBatch(rows)));
        EXPECT_EQ(*runTask(store->messageCount("a@x")), c.rows);
        closeStore(*store);
    }
}

// An archived copy does not bring a retracted message back, and messages older than the
// conversation's last activity add to its unread count without changing its text or time.
TEST_F(MessageWrites, ArchiveBatchLeavesRetractedRowsAndOlderConversations)
{
    ChatMessage gone = makeMessage("a@x", "g", 50, "");
    gone.isRetracted = true;
    putRaw(*db, std::vector<ChatMessage>{gone});
    putRaw(*db, std::vector<ChatSession>{makeSession("a@x", 1000, 1)});
    ChatSession before = *session("a@x");

    (void)runTask(db->upsertArchiveBatch({{makeMessage("a@x", "g", 50, "resurrected"), 1}}));
    EXPECT_EQ(allMessages(*db)[0].body, "");
    // The copy asked for one unread, but its message is retracted, so the count stays at 1.
    EXPECT_EQ(*session("a@x"), before);

    (void)runTask(db->upsertArchiveBatch({{makeMessage("a@x", "o1", 60, "old"), 0}}));
    EXPECT_EQ(*session("a@x"), before);
    (void)runTask(db->upsertArchiveBatch({{makeMessage("a@x", "o2", 70, "old"), 1}, {makeMessage("a@x", "o3", 80), 1}}));
    ChatSession after = *session("a@x");
    // 1 from before plus 1 for each of the two messages. Their times 70 and 80 are earlier than
    // 1000, so the rest of the summary stands.
    EXPECT_EQ(after.unreadCount, 3);
    EXPECT_EQ(after.lastMessage, before.lastMessage);
    EXPECT_EQ(after.lastActivityAt, 1000);

    ChatMessage retractedOnly = makeMessage("r@x", "r", 5, "");
    retractedOnly.isRetracted = true;
    (void)runTask(db->upsertArchiveBatch({{retractedOnly, 1}}));
    EXPECT_FALSE(session("r@x").has_value());
}

// In a batch, messages at or before the tombstone and blank ones are dropped, and the first one
// that is kept ends the tombstone. This differs from upsertMessage with its archive flag, which
// leaves the tombstone in place.
TEST_F(MessageWrites, ArchiveBatchTombstoneSelectionAndRevival)
{
    tombstone("t@x", 1000);
    (void)runTask(db->upsertArchiveBatch({{makeMessage("t@x", "eq", 1000, "x"), 1},
                                          {makeMessage("t@x", "blank", 1001, "  "), 1}}));
    EXPECT_TRUE(allMessages(*db).empty());
    EXPECT_TRUE(*runTask(db->isConversationDeleted("t@x")));

    ChatMessage viaServerTime = makeMessage("t@x", "srv", 5000, "x");
    viaServerTime.serverTimestamp = 900; // older than the tombstone by server time
    (void)runTask(db->upsertArchiveBatch({{viaServerTime, 0}}));
    EXPECT_TRUE(allMessages(*db).empty());

    (void)runTask(db->upsertArchiveBatch({{makeMessage("t@x", "one", 1001, "x"), 1}}));
    EXPECT_EQ(allMessages(*db).size(), 1u);
    EXPECT_FALSE(*runTask(db->isConversationDeleted("t@x")));
    // The revived conversation is built from the single kept message, with its unread 1 and its
    // time 1001.
    const auto s = session("t@x");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->unreadCount, 1);
    EXPECT_EQ(s->lastActivityAt, 1001);
}

// The write-ahead log is copied back into the database file while writes go on, not left to grow.
TEST_F(MessageWrites, WritesReachTheDatabaseFileWhileTheyGoOn)
{
    // The name must be the one the fixture's store was opened under, or the size of another file
    // would be watched.
    const QString path = ChatDatabase::databasePath(dir.path(), QStringLiteral("ostrel_v2_t"));
    const qint64 before = QFileInfo(path).size();
    // One transaction each and a few pages per message: the log passes its checkpoint size several times.
    for (int i = 0; i < 600; ++i)
        upsert(makeMessage(QStringLiteral("c%1@x").arg(i % 7), QStringLiteral("w%1").arg(i), i,
                           QString(3000, QLatin1Char('a' + i % 26))));
    // The bodies alone come to 600 × 3000 = 1.8 million bytes, so growth of 1 MiB is within reach
    // once the log is copied back. It polls because copying may still be going on after the last
    // write returns.
    EXPECT_TRUE(waitUntil([&] { return QFileInfo(path).size() > before + 1024 * 1024; }, std::chrono::seconds(60)))
        << before << " -> " << QFileInfo(path).size();
    // c3@x received i = 3, 10, up to 598, which is 595 / 7 + 1 = 86 messages.
    EXPECT_EQ(*runTask(db->messageCount(QStringLiteral("c3@x"))), 86);
}
