// The store against damaged or older files, other processes, hostile ids, and the query plans it relies on.
#include "store_test_support.h"

#include "data/local/local_files.h"
#include "data/local/side_file.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <malloc.h>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Drives the store against real files in a temporary directory, where most tests first shape or
// damage the data through a second raw SQLite connection or by writing the side file, then ask the
// store what it sees. Store operations are asynchronous, so runTask waits for each result and
// rethrows the store's failure. The fixture gives every test a fresh store, and reopen() stands
// for the next program start, which is when repairs and index rebuilding happen. Tests about file
// modes, static destruction and the benchmark script manage their own directories instead.
class StoreRobustness : public ::testing::Test {
protected:
    void SetUp() override { db = openStore(dir.path()); }
    void TearDown() override
    {
        // A test that resets the store and fails before opening it again leaves db null.
        if (db)
            closeStore(*db);
    }
    // Takes the name from the open store, so it must not be called between db.reset() and the next
    // openStore.
    QString dbPath() const { return ChatDatabase::databasePath(dir.path(), db->name()); }
    QString sidePath() const { return dir.file(db->name() + "_ui.json"); }
    // The old store is closed and destroyed before the new one opens, so two stores never share
    // the files.
    void reopen()
    {
        closeStore(*db);
        db.reset();
        db = openStore(dir.path());
    }

    // Declared before db, so that a store still held at destruction goes before the directory its
    // files are in.
    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
};

// Each row of EXPLAIN QUERY PLAN ends with its readable detail column, so the last value of every
// row is enough to see which index a step uses.
std::string queryPlan(RawDb &raw, const std::string &sql)
{
    std::string plan;
    for (const auto &row : raw.rows("EXPLAIN QUERY PLAN " + sql))
        plan += row.back() + "\n";
    return plan;
}

// Returns 0 when stat fails, so a missing file fails a comparison with 0600 or 0700. Only the
// permission bits are kept, without the file type.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

// Gives valid JSON of exactly this many array levels: nested(3) is [[[]]].
QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

} // namespace

TEST_F(StoreRobustness, PerRowLookupsUseSelectiveIndexes)
{
    // Enough rows in one chat that a plan reading the chat would show in the plan and in the time.
    std::vector<ChatMessage> rows;
    // Integer division gives four neighbouring rows the same timestamp: rows 0 to 3 get 1000, row
    // 4 gets 1001, and the last row gets 1499.
    for (int i = 0; i < 2000; ++i)
        rows.push_back(makeMessage("big@x", QStringLiteral("m%1").arg(i), 1000 + i / 4));
    putRaw(*db, rows);
    RawDb raw(dbPath());
    raw.exec("ANALYZE"); // the plans must hold with statistics too
    const std::string select = "SELECT * FROM ChatMessage ";
    struct Case {
        std::string sql;
        const char *index;
    };
    // The conditions come from the lookup constants instead of being copied here, so a changed
    // condition is checked against its index by this test.
    const Case cases[] = {
        {select + lookup::kByLocalId, "ChatMessage_localId"},
        {select + lookup::kByStanzaId, "ChatMessage_stanzaId"},
        {select + lookup::kByChatAndLocalId, "ChatMessage_localId"},
        {select + lookup::kPendingOutgoing, "ChatMessage_unsent"},
        {select + lookup::kAroundEqual, "ChatMessage_chatJid_time"},
    };
    for (const Case &c : cases) {
        std::string sql = c.sql;
        // Nothing is bound to the statement, so each placeholder becomes a literal. One value
        // serves for all of them because the query is only planned, never run. The literal has no
        // question mark, which lets the loop end.
        for (size_t at = sql.find('?'); at != std::string::npos; at = sql.find('?'))
            sql.replace(at, 1, "'big@x'");
        const std::string plan = queryPlan(raw, sql);
        // SQLite prints the constrained columns in parentheses after the index name, so the
        // trailing parenthesis demands a search by key. It also keeps a longer index name with the
        // same beginning from matching.
        EXPECT_NE(plan.find(std::string("INDEX ") + c.index + " ("), std::string::npos) << c.sql << "\n" << plan;
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << c.sql << "\n" << plan;
    }
    // The pending-outgoing check walks a partial index that holds only undelivered outgoing rows.
    const std::string pending = queryPlan(raw, "SELECT chatJid FROM ChatMessage " + std::string(lookup::kOutboundPending));
    // The parenthesis is not required here, since walking the whole partial index is an accepted
    // plan and names no constrained column.
    EXPECT_NE(pending.find("INDEX ChatMessage_outPending"), std::string::npos) << pending;
}

TEST_F(StoreRobustness, PagingByTimeAndStoredOrderShowsMessagesSharingTheEdgeTime)
{
    std::vector<ChatMessage> rows;
    // One archive second, stored in the order the server gave, which is not the order of the ids.
    for (const char *id : {"c", "a", "e", "b", "d"})
        rows.push_back(makeMessage("p@x", id, 1000));
    rows.push_back(makeMessage("p@x", "older", 999));
    putRaw(*db, rows);
    QStringList seen;
    // With two rows a page the edges fall inside the shared second: d b, then e a, then c older,
    // then an empty page that ends the loop. A bound on time alone would lose e, a and c after the
    // first page.
    QList<ChatMessage> page = *runTask(db->getMessages("p@x", 2));
    while (!page.isEmpty()) {
        seen += ids(page);
        const ChatMessage &edge = page.last();
        // The address carries a resource here, yet must reach the rows stored under the bare p@x.
        // edge refers into page, so the next page has to be complete before page is assigned.
        page = *runTask(db->getMessagesBefore("p@x/r", edge.timestamp, 2, edge.localId));
    }
    EXPECT_EQ(seen, QStringList({"d", "b", "e", "a", "c", "older"}));
    // Without the edge's local id the bound stays strictly below the time.
    EXPECT_EQ(ids(*runTask(db->getMessagesBefore("p@x", 1000, 10))), QStringList({"older"}));
}

TEST_F(StoreRobustness, OlderFileGetsNewColumnsAndNewerFileStillOpens)
{
    putRaw(*db, std::vector<ChatMessage>{makeMessage("a@x", "old", 1)});
    // The schema is altered with the store closed, and the block below ends the raw connection
    // before the store opens again.
    closeStore(*db);
    db.reset();
    {
        // The store name is spelled out because db is null at this point and dbPath() would
        // dereference it.
        RawDb raw(ChatDatabase::databasePath(dir.path(), "ostrel_v2_t"));
        // An older version had no call-log duration and no mood text; a newer one added a column of its own.
        raw.exec("ALTER TABLE ChatMessage DROP COLUMN callDurationSeconds");
        raw.exec("ALTER TABLE ChatSession DROP COLUMN moodText");
        raw.exec("ALTER TABLE ChatMessage ADD COLUMN fromTheFuture TEXT");
        raw.exec("DROP TABLE ChatMessageSearch");
        raw.exec("DROP INDEX ChatMessage_stanzaId");
    }
    db = openStore(dir.path());
    ChatMessage call = makeMessage("a@x", "call", 2);
    call.callDurationSeconds = 42;
    runTask(db->upsertMessage(call));
    runTask(db->setSessionMood("a@x", QStringLiteral("happy"), QStringLiteral("sunny")));
    const auto stored = *runTask(db->getByLocalId("call"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->callDurationSeconds, 42);
    // The row from before the column was added back must read as having no duration, not as a
    // duration of 0.
    EXPECT_FALSE(runTask(db->getByLocalId("old"))->value().callDurationSeconds.has_value());
    EXPECT_EQ(runTask(db->getSession("a@x"))->value().moodText, "sunny");
    // The search index is rebuilt for rows stored before it existed.
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("HI")), QSet<QString>{"a@x"});
    // Asks SQLite's own index list, since a lookup by stanza id would give the right answer even
    // without the index.
    RawDb raw(dbPath());
    EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM pragma_index_list('ChatMessage') WHERE name = 'ChatMessage_stanzaId'"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(StoreRobustness, AbsentBooleansReadAsFalseInEveryFilter)
{
    {
        // The block ends the raw connection before reopen(), and the rows go in behind the store's
        // back so that no default of the store fills the flags.
        RawDb raw(dbPath());
        // Rows written before their flags existed: every boolean absent.
        raw.exec("INSERT INTO ChatMessage (chatJid, localId, body, timestamp, fromJid, toJid, decryptState) VALUES "
                 "('n@x', 'n1', 'needle one', 10, 'n@x', 'me@x', 'failed'), "
                 "('n@x', 'n2', 'needle two', 20, 'n@x', 'me@x', 'ok')");
        raw.exec("INSERT INTO PeerDevice (bareJid, deviceId, curve25519, ed25519) VALUES ('n@x', 7, 'c', 'e')");
        raw.exec("INSERT INTO ChatSession (remoteJid, lastActivityAt) VALUES ('n@x', 20)");
    }
    reopen(); // as the next start finds rows of an older version: they get into the search index too
    EXPECT_EQ(ids(*runTask(db->getMessages("n@x", 10))), QStringList({"n2", "n1"}));
    // The bound is exclusive: the row at exactly 20 is left out.
    EXPECT_EQ(ids(*runTask(db->getMessagesBefore("n@x", 20, 10))), QStringList({"n1"}));
    EXPECT_EQ(ids(*runTask(db->getMessagesBetween("n@x", 0, 30))), QStringList({"n2", "n1"}));
    EXPECT_EQ(runTask(db->messagesAround("n@x", 10))->messages.size(), 2);
    EXPECT_EQ(*runTask(db->messageCount("n@x")), 2);
    EXPECT_EQ(*runTask(db->oldestTimestamp("n@x")), 10);
    EXPECT_EQ(*runTask(db->globalOldestTimestamp()), 10);
    EXPECT_EQ(*runTask(db->latestTimestamp("n@x", true)), 20);
    EXPECT_EQ(runTask(db->searchChatMessages("n@x", "needle"))->size(), 2);
    // Two characters are too few for a trigram, so this takes another path than the search for
    // needle and has to treat absent flags the same way.
    EXPECT_EQ(runTask(db->searchChatMessages("n@x", "ne"))->size(), 2);
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("needle")), QSet<QString>{"n@x"});
    EXPECT_EQ(runTask(db->unreadIncoming("n@x"))->size(), 2);
    // Only n1 has the state failed. n2 is ok and must not be counted although its flags are absent
    // as well.
    EXPECT_EQ(runTask(db->getUndecryptedIncoming())->size(), 1);
    // The device row exists but has no active flag, so it counts as inactive.
    EXPECT_EQ(runTask(db->getActivePeerDevices("n@x"))->size(), 0);
    // The session row was inserted without a count, which is now worked out from the messages:
    // both are incoming and neither is marked read, so it becomes 2.
    runTask(db->refreshSessionUnread("n@x"));
    EXPECT_EQ(runTask(db->getSession("n@x"))->value().unreadCount, 2);
    runTask(db->markIncomingRead("n@x"));
    EXPECT_TRUE(runTask(db->unreadIncoming("n@x"))->isEmpty());

    // The live query has its own filter over the same flags, so it is checked separately. It
    // delivers through a signal, hence the wait.
    auto watch = db->watchMessages("n@x");
    QList<ChatMessage> delivered;
    QObject::connect(watch.get(), &MessagesWatch::messagesChanged,
                     [&](const QList<ChatMessage> &list) { delivered = list; });
    ASSERT_TRUE(waitUntil([&] { return delivered.size() == 2; }));
}

TEST_F(StoreRobustness, WriteWaitsForAnotherProcessHoldingTheDatabase)
{
    RawDb raw(dbPath());
    // Takes the write lock at once, without having to write anything.
    raw.exec("BEGIN IMMEDIATE");
    std::thread release([&] {
        std::this_thread::sleep_for(600ms);
        raw.exec("COMMIT");
    });
    // The 10 second limit leaves ample room for the 600 ms during which the lock is held.
    const auto stored = runTask(db->upsertMessage(makeMessage("a@x", "waited", 1)), 10s);
    // Joined before the assertion, because ASSERT_TRUE returns on failure and destroying a thread
    // that is still joinable terminates the process.
    release.join();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(runTask(db->getByLocalId("waited"))->has_value());

    // A write that still cannot get the database is reported to its caller.
    runTask(db->_read([](SqliteDb &sql) {
        sql.setBusyTimeout(100);
        return 0;
    }));
    RawDb holder(dbPath());
    holder.exec("BEGIN IMMEDIATE");
    EXPECT_THROW(runTask(db->upsertMessage(makeMessage("a@x", "blocked", 2))), StoreError);
    holder.exec("ROLLBACK");
    // Checked after the lock is released, so a reported failure also means that the row was not
    // written late.
    EXPECT_FALSE(runTask(db->getByLocalId("blocked"))->has_value());
}

TEST(StoreFiles, CreatedOwnerOnlyWhateverTheUmask)
{
    TempDir dir;
    const QString data = dir.file("data/root");
    // With an empty umask the modes depend only on what the store asks for. The umask belongs to
    // the whole process, so it is put back once the side file has been created too.
    const mode_t old = ::umask(0);
    auto db = openStore(data);
    runTask(db->setLastActiveChat(QStringLiteral("a@x")));
    ::umask(old);
    // Neither directory existed before, so the parent made on the way is held to the same mode as
    // the data directory.
    EXPECT_EQ(modeOf(dir.file("data")), 0700u);
    EXPECT_EQ(modeOf(data), 0700u);
    const QString path = ChatDatabase::databasePath(data, db->name());
    EXPECT_EQ(modeOf(path), 0600u);
    // SQLite normally removes the write-ahead log when the last connection closes, so the modes
    // are read while the store is still open.
    EXPECT_EQ(modeOf(path + "-wal"), 0600u);
    EXPECT_EQ(modeOf(data + "/" + db->name() + "_ui.json"), 0600u);
    closeStore(*db);
}

TEST_F(StoreRobustness, DamagedTombstoneReadsAsAbsentEverywhereAndClears)
{
    // One time is a string, one is a number far beyond 64 bits, and one is valid. A damaged entry
    // must not spoil its valid neighbour.
    writeFile(sidePath(), R"({"deletedConversations":{"a@x":{"at":"x"},"b@x":{"at":1e300},"ok@x":{"at":5}}})");
    reopen();
    putRaw(*db, std::vector<ChatSession>{makeSession("a@x", 1), makeSession("b@x", 1), makeSession("ok@x", 1)});
    for (const char *jid : {"a@x", "b@x"}) {
        EXPECT_FALSE(*runTask(db->isConversationDeleted(jid))) << jid;
        EXPECT_FALSE(runTask(db->getConversationDeleted(jid))->has_value()) << jid;
    }
    EXPECT_EQ(*runTask(db->deletedConversationPeers()), QSet<QString>{"ok@x"});
    // Only ok@x has a readable tombstone, and its time 5 is later than the session's activity at
    // 1, so one of the three sessions goes.
    runTask(db->pruneTombstonedSessions());
    EXPECT_EQ(allSessions(*db).size(), 2u);
    // Clearing must work on entries that read as absent: this removes a@x by name, and the call
    // after it removes the damaged b@x along with ok@x. The exact file text shows that nothing
    // lingers unseen.
    runTask(db->clearConversationDeleted("a@x"));
    runTask(db->clearLocalDeletionsExcept({}));
    EXPECT_EQ(readFile(sidePath()), R"({"deletedConversations":{}})");
}

TEST_F(StoreRobustness, CorruptStoredNumbersAreClampedOrRefused)
{
    {
        RawDb raw(dbPath());
        raw.exec("INSERT INTO ChatSession (remoteJid, lastActivityAt) VALUES ('u@x', 1)"); // no unread count
    }
    // An absent count is taken as 0, and the decrease stops there instead of reaching -1.
    runTask(db->bumpSessionActivity("u@x", 2, -1));
    EXPECT_EQ(runTask(db->getSession("u@x"))->value().unreadCount, 0);
    // Shows that the stored value was clamped and not just the one read back: a stored -1 would
    // give 0 here.
    runTask(db->bumpSessionActivity("u@x", 3, 1));
    EXPECT_EQ(runTask(db->getSession("u@x"))->value().unreadCount, 1);

    // All three fall outside a signed 64-bit integer, which ends near 9.22e18 on either side. The
    // last one has a valid ts, so there it is mediaSize that gets the document refused.
    for (const char *bad : {R"("ts":1e300)", R"("ts":-1e19)", R"("ts":1,"mediaSize":9.3e18)"}) {
        const QByteArray doc = QByteArray(R"({"rows":[{"chat":"i@x","localId":"L","from":"i@x","to":"me@x",)")
            + R"("body":"b","out":false,)" + bad + "}]}";
        EXPECT_THROW(runTask(db->importBackupJson(doc)), StoreError) << bad;
    }
    // None of the refused documents may leave its row behind.
    EXPECT_FALSE(runTask(db->getByLocalId("L"))->has_value());
    const QByteArray session = R"({"rows":[],"sessions":[{"remoteJid":"s@x","lastActivityAt":1e99}]})";
    EXPECT_THROW(runTask(db->importBackupJson(session)), StoreError);
}

TEST_F(StoreRobustness, DeeplyNestedFilesAreTreatedAsDamaged)
{
    // 100,000 levels in 200 KB: a recursive walk of this would overflow the stack.
    writeFile(sidePath(), "{\"monitorAlertLevel\":" + nested(100'000) + "}");
    reopen();
    MamCursor cursor;
    cursor.tailTs = 7;
    runTask(db->setMamCursor("a@x", cursor));
    EXPECT_EQ(runTask(db->getMamCursor("a@x"))->tailTs, 7);
    EXPECT_EQ(readFile(sidePath()), R"({"mamCursors":{"a@x":{"tail":7,"head":null,"done":false,"cov":[]}}})");

    EXPECT_THROW(runTask(db->importBackupJson("{\"rows\":" + nested(100'000) + "}")), StoreError);
    // Brackets inside strings do not count, and an escaped quote does not end a string. What
    // remains is one object and two arrays, exactly the limit of 3, so the limit itself is
    // allowed.
    EXPECT_TRUE(jsonNestingWithin(QByteArray(R"({"a":"[[[[[[[[[[[[[[[[[[[[","b":[["\"]]]]]]"]]})"), 3));
    EXPECT_FALSE(jsonNestingWithin(nested(4), 3));
}

TEST_F(StoreRobustness, QuotesInIdsAreStoredAndFoundExactly)
{
    // Pasted into SQL text instead of bound, this id would close the quote and make the condition
    // true for every row.
    const QString hostile = QStringLiteral("' OR '1'='1");
    ChatMessage a = makeMessage("q@x", hostile, 1, "first");
    a.stanzaId = QStringLiteral("\"; DROP TABLE ChatMessage; --");
    runTask(db->upsertMessage(a));
    runTask(db->upsertMessage(makeMessage("q@x", "plain", 2, "second")));
    // Would match all local ids if it were ever read as a pattern condition.
    runTask(db->upsertMessage(makeMessage("q@x", "x' OR localId LIKE '%", 3, "third")));
    const auto byLocal = *runTask(db->getByLocalId(hostile));
    ASSERT_TRUE(byLocal);
    EXPECT_EQ(byLocal->body, "first");
    const auto byStanza = *runTask(db->getByStanzaId(*a.stanzaId));
    ASSERT_TRUE(byStanza);
    EXPECT_EQ(byStanza->localId, hostile);
    // Neither id is stored, so a hit would mean that the text was run as SQL. The second is stored
    // as a local id but not as a stanza id.
    EXPECT_FALSE(runTask(db->getByLocalId("' OR 1=1 --"))->has_value());
    EXPECT_FALSE(runTask(db->getByStanzaId("' OR '1'='1"))->has_value());
    // Stored again under the same ids: matched, not duplicated.
    a.body = QStringLiteral("edited");
    runTask(db->upsertMessage(a));
    EXPECT_EQ(*runTask(db->messageCount("q@x")), 3);
    // The batched lookup assembles its own query for many ids, so quoting is tested there as well
    // as in the single lookups.
    const auto page = *runTask(db->lookupArchivePage({{"q@x", 5, hostile, *a.stanzaId, false, {}}}));
    ASSERT_EQ(page.size(), 1);
    EXPECT_EQ(page[0].byLocalId->body, "edited");
    EXPECT_EQ(page[0].byStanzaId->body, "edited");
}

TEST_F(StoreRobustness, ArchivePageLookupsAnswerLikeTheSingleOperations)
{
    ChatMessage sent = makeMessage("p@x", "out-1", 10, "on its way", true); // no stanza id yet
    ChatMessage known = makeMessage("p@x", "in-1", 20, "hello");
    known.stanzaId = QStringLiteral("srv-1");
    putRaw(*db, std::vector<ChatMessage>{sent, known});
    runTask(db->markConversationDeleted("gone@x", 100, std::nullopt));
    // The entries cover, in order: both ids known; unknown ids whose body matches the unsent row;
    // no ids and no match; a time equal to the tombstone's 100, which is dropped; and 101, which
    // is kept.
    const QList<ArchiveLookup> page = {
        {"p@x/phone", 30, "in-1", "srv-1", false, "hello"},
        {"p@x", 31, "other", "srv-2", true, "on its way"},
        {"p@x", 32, "", "", true, "not sent"},
        {"gone@x", 100, "in-1", "srv-1", false, ""},
        {"gone@x", 101, "", "", false, ""},
    };
    const auto results = *runTask(db->lookupArchivePage(page));
    ASSERT_EQ(results.size(), page.size());
    for (qsizetype i = 0; i < page.size(); ++i) {
        const ArchiveLookup &q = page[i];
        ArchiveLookupResult single;
        single.dropForTombstone = *runTask(db->shouldDropDeletedConversationMessage(q.chatJid, q.time));
        // A dropped entry gets no further lookups, so its other fields must stay empty even though
        // in-1 and srv-1 are stored.
        if (!single.dropForTombstone) {
            if (!q.originId.isEmpty())
                single.byLocalId = *runTask(db->getByLocalId(q.originId));
            if (q.outgoing)
                single.pendingOutgoing = *runTask(db->findPendingOutgoing(q.chatJid, q.body));
            if (!q.stanzaId.isEmpty())
                single.byStanzaId = *runTask(db->getByStanzaId(q.stanzaId));
        }
        // Ids no stored row has are marked so, for the write that follows.
        const bool unknown = !single.dropForTombstone && !single.byLocalId && !single.byStanzaId;
        EXPECT_EQ(results[i].idsUnknownAt.has_value(), unknown) << i;
        // The single operations have no counterpart for this value, so it is copied over after its
        // presence was checked, and the comparison then covers the other fields.
        single.idsUnknownAt = results[i].idsUnknownAt;
        EXPECT_EQ(results[i], single) << i;
    }
    EXPECT_EQ(results[0].byLocalId->localId, "in-1");
    EXPECT_EQ(results[1].pendingOutgoing->localId, "out-1");
    EXPECT_TRUE(results[3].dropForTombstone);
    EXPECT_FALSE(results[4].dropForTombstone);
}

// A page's ids are checked in groups: a stored id is found wherever it falls, either id against either index.
TEST_F(StoreRobustness, ArchivePageLookupsFindStoredIdsAnywhereInALongPage)
{
    ChatMessage known = makeMessage("p@x", "in-1", 20, "hello");
    known.stanzaId = QStringLiteral("srv-1");
    putRaw(*db, std::vector<ChatMessage>{known});
    QList<ArchiveLookup> page;
    const auto add = [&](const QString &origin, const QString &stanza) {
        // Times rise with the position, starting at 40, so the entries differ in more than their
        // ids.
        page.append({"p@x", 40 + page.size(), origin, stanza, false, ""});
    };
    add("in-1", "srv-9"); // first of the page
    for (int i = 0; i < 40; ++i)
        add(QStringLiteral("f-%1").arg(i), QStringLiteral("fs-%1").arg(i));
    add("srv-1", "zz-1"); // origin id equal to a stored stanza id, in the second group
    // Every odd entry has no stanza id, so the groups hold an uneven number of ids.
    for (int i = 40; i < 70; ++i)
        add(QStringLiteral("f-%1").arg(i), i % 2 ? QString() : QStringLiteral("fs-%1").arg(i));
    add("", "in-1");      // stanza id equal to a stored local id, in the short last group
    add("zz-2", "srv-1"); // last of the page
    // The page has 74 entries: index 0, fillers 1 to 40, index 41, fillers 42 to 71, then 72 and
    // 73. Entries 41 and 72 match only crosswise, which is enough to keep them from being marked
    // unknown.
    const std::set<qsizetype> matching = {0, 41, page.size() - 2, page.size() - 1};
    const auto results = *runTask(db->lookupArchivePage(page));
    ASSERT_EQ(results.size(), page.size());
    for (qsizetype i = 0; i < page.size(); ++i)
        EXPECT_EQ(results[i].idsUnknownAt.has_value(), !matching.contains(i)) << i;
    ASSERT_TRUE(results[0].byLocalId);
    EXPECT_EQ(results[0].byLocalId->localId, "in-1");
    ASSERT_TRUE(results.back().byStanzaId);
    EXPECT_EQ(results.back().byStanzaId->localId, "in-1");
}

TEST_F(StoreRobustness, CommitDuringARunningLiveQueryIsDeliveredAfterIt)
{
    auto watch = db->watchMessages("w@x");
    auto sessions = db->watchSessions();
    QList<ChatMessage> last;
    QObject::connect(watch.get(), &MessagesWatch::messagesChanged,
                     [&](const QList<ChatMessage> &list) { last = list; });
    // The first query is queued; these commits land while it runs or right after it.
    for (int i = 0; i < 30; ++i)
        (void)db->upsertMessage(makeMessage("w@x", QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0')), 100 + i));
    // Earlier deliveries may hold only part of the rows, so the wait is for the newest row and not
    // for the first signal. A change lost during a running query would leave this waiting in vain.
    ASSERT_TRUE(waitUntil([&] { return !last.isEmpty() && last.first().localId == "m29"; }));
    EXPECT_EQ(last.size(), 30);
    QList<ChatSession> roster;
    // Connected only now, so roster is filled by a delivery that comes after this point. The late
    // message must also move the session's last activity to 500.
    QObject::connect(sessions.get(), &SessionsWatch::sessionsChanged,
                     [&](const QList<ChatSession> &list) { roster = list; });
    runTask(db->upsertMessage(makeMessage("w@x", "late", 500)));
    ASSERT_TRUE(waitUntil([&] { return !roster.isEmpty() && roster.first().lastActivityAt == 500; }));
    ASSERT_TRUE(waitUntil([&] { return last.first().localId == "late"; }));
}

TEST_F(StoreRobustness, SearchUsesTheTrigramIndexWithTheSameSemantics)
{
    std::vector<ChatMessage> rows;
    // Case folding has to reach Cyrillic, which SQLite's built-in LIKE folds only for ASCII
    // letters.
    rows.push_back(makeMessage("s@x", "cyr", 1, QString::fromUtf8("Скажи ПРИВЕТ всем")));
    rows.push_back(makeMessage("s@x", "ukr", 2, QString::fromUtf8("Ґанок і їжак")));
    rows.push_back(makeMessage("s@x", "pct", 3, "100% sure_thing"));
    rows.push_back(makeMessage("s@x", "quote", 4, "say \"hi\" now"));
    rows.push_back(makeMessage("s@x", "plain", 5, "100 percent sureXthing"));
    ChatMessage fwd = makeMessage("t@x", "fwd", 6, "");
    fwd.forwardBody = QStringLiteral("forwarded Needle text");
    rows.push_back(fwd);
    ChatMessage link = makeMessage("u@x", "link", 7, "see");
    link.attachmentUrl = QStringLiteral("https://files.example/Report.PDF");
    rows.push_back(link);
    putRaw(*db, rows);
    const auto searchIds = [&](const QString &chat, const QString &text) {
        return ids(*runTask(db->searchChatMessages(chat, text)));
    };
    EXPECT_EQ(searchIds("s@x", QString::fromUtf8("привет")), QStringList{"cyr"});
    EXPECT_EQ(searchIds("s@x", QString::fromUtf8("ҐАНОК І ЇЖ")), QStringList{"ukr"});
    // The percent sign and the underscore must be taken literally. As wildcards, this text and the
    // next one would also find the message plain, with its 100 percent sureXthing.
    EXPECT_EQ(searchIds("s@x", "0% s"), QStringList{"pct"});
    EXPECT_EQ(searchIds("s@x", "e_t"), QStringList{"pct"});
    // Quotes have a meaning in the full-text query language, so the text must be escaped before it
    // reaches the index.
    EXPECT_EQ(searchIds("s@x", "\"hi\""), QStringList{"quote"});
    EXPECT_EQ(searchIds("s@x", "%"), QStringList{"pct"}); // short: answered by the scan
    EXPECT_EQ(searchIds("t@x", "NEEDLE"), QStringList{"fwd"});
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("report.pdf")), QSet<QString>{"u@x"});
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("100")), (QSet<QString>{"s@x"}));
    // Edits, retractions and deletions reach the index.
    ChatMessage edited = rows[0];
    // rows holds the messages as they were built. The id is taken from the stored copy so that the
    // upsert changes that row.
    edited.id = allMessages(*db).front().id;
    edited.body = QStringLiteral("nothing left");
    runTask(db->upsertMessage(edited));
    // The old text has to leave the index as well as the new text enter it, so both are searched
    // for.
    EXPECT_TRUE(searchIds("s@x", QString::fromUtf8("привет")).isEmpty());
    EXPECT_EQ(searchIds("s@x", "LEFT"), QStringList{"cyr"});
    runTask(db->deleteChat("u@x"));
    EXPECT_TRUE(runTask(db->chatJidsMatchingQuery("report"))->isEmpty());
    // A row written past the store (another writer) is not in the index; deleting it leaves the index whole.
    RawDb raw(dbPath());
    raw.exec("INSERT INTO ChatMessage (chatJid, localId, body, timestamp) VALUES ('v@x', 'raw', 'unindexed', 1)");
    runTask(db->deleteChat("v@x"));
    // Rank 1 asks FTS5 to compare the index with an external content table too, not only with
    // itself. A check that succeeds returns no rows.
    EXPECT_EQ(raw.rows("INSERT INTO ChatMessageSearch (ChatMessageSearch, rank) VALUES ('integrity-check', 1)"),
              (std::vector<std::vector<std::string>>{}));
}

TEST_F(StoreRobustness, InChatSearchOfACommonTextWalksTheChatNewestFirst)
{
    // More index candidates than the in-chat search takes from the index: the chat is walked instead.
    std::vector<ChatMessage> rows;
    for (int i = 0; i < 2100; ++i)
        rows.push_back(makeMessage("busy@x", QStringLiteral("b%1").arg(i, 4, 10, QLatin1Char('0')), 1000 + i,
                                   QStringLiteral("common words %1").arg(i)));
    // These two share their text with 2,100 rows of another chat, so a capped list of candidates
    // that is filtered by chat only afterwards could miss them.
    rows.push_back(makeMessage("quiet@x", "q-old", 1, "COMMON WORDS, once"));
    rows.push_back(makeMessage("quiet@x", "q-new", 2, "and common words again"));
    putRaw(*db, rows);
    const auto busy = *runTask(db->searchChatMessages("busy@x", "Common Words"));
    // A search returns at most 40 rows here, the newest first: b2099 down to b2060.
    ASSERT_EQ(busy.size(), 40);
    EXPECT_EQ(busy.first().localId, "b2099");
    EXPECT_EQ(busy.last().localId, "b2060");
    EXPECT_EQ(ids(*runTask(db->searchChatMessages("quiet@x", "common words"))), QStringList({"q-new", "q-old"}));
    // The text begins and ends inside words, which a trigram index can find and an index of whole
    // words cannot.
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("mmon wor")), (QSet<QString>{"busy@x", "quiet@x"}));
}

TEST_F(StoreRobustness, StreamedExportMatchesTheDocument)
{
    std::vector<ChatMessage> rows;
    // The rows are spread over seven chats, and the bodies hold quotes, backslashes and non-ASCII
    // letters, so both exports must escape alike.
    for (int i = 0; i < 3000; ++i)
        rows.push_back(makeMessage(QStringLiteral("c%1@x").arg(i % 7), QStringLiteral("m%1").arg(i), 1000 + i,
                                   QStringLiteral("body %1 \"quoted\" \\ and ünïcödé").arg(i)));
    putRaw(*db, rows);
    putRaw(*db, std::vector<ChatSession>{makeSession("c1@x", 5)});
    for (const std::optional<int> limit : {std::optional<int>(), std::optional<int>(50)}) {
        const QByteArray doc = *runTask(db->exportBackupJson(limit));
        // Both rounds write to the same file. The second export is much shorter, so anything left
        // over from the first would break the byte comparison.
        const QString file = dir.file("export.json");
        EXPECT_EQ(*runTask(db->exportBackupJsonToFile(file, limit)), limit.value_or(3000));
        EXPECT_EQ(readFile(file), doc);
        EXPECT_EQ(modeOf(file), 0600u);
    }
    // The directory is not created on demand, and the failure reaches the caller.
    EXPECT_THROW(runTask(db->exportBackupJsonToFile(dir.file("missing/dir/export.json"))), StoreError);
}

TEST_F(StoreRobustness, HistoryImportIsLinearInTheChatSize)
{
    // 20,000 rows of one chat, imported twice: the second pass matches every row through the local-id index.
    QByteArray doc = R"({"v":3,"rows":[)";
    for (int i = 0; i < 20000; ++i) {
        if (i)
            doc += ',';
        doc += QStringLiteral(R"({"chat":"one@x","localId":"id-%1","from":"one@x","to":"me@x","body":"b %1",)"
                              R"("ts":%2,"out":false})")
                   .arg(i)
                   .arg(1000 + i)
                   .toUtf8();
    }
    doc += "]}";
    EXPECT_EQ(*runTask(db->importBackupJson(doc), 60s), 20000);
    // The result counts newly added rows, so a repeated import gives 0. Reading the chat once for
    // each row would touch up to 20,000 times 20,000, or 400 million rows, far too slow for the
    // limit.
    EXPECT_EQ(*runTask(db->importBackupJson(doc), 60s), 0);
    EXPECT_EQ(*runTask(db->messageCount("one@x")), 20000);
}

namespace {

// A static inside a function is constructed at the first call, and statics are destroyed in
// reverse order. Calling this before the store is opened therefore makes the store outlive statics
// that opening it constructs.
std::unique_ptr<ChatDatabase> &staticStore()
{
    static std::unique_ptr<ChatDatabase> store;
    return store;
}

} // namespace

TEST(StoreStaticDestruction, StoreOutlivingMainIsDestroyedSafely)
{
    // In this style the child process starts the test program anew and runs this test from its
    // beginning, so no threads of the parent are carried over by a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const QString path = dir.path();
    // std::exit runs the destructors of statics but not those of local objects. A crash in them
    // ends the child by a signal, which does not count as exit code 0.
    EXPECT_EXIT(
        {
            // Freed memory is scribbled over, so a read of a destroyed registry shows.
            mallopt(M_PERTURB, 0xa5);
            staticStore(); // constructed before the store's own statics
            staticStore() = openStore(path, QStringLiteral("ostrel_v2_static"));
            settle(*staticStore());
            QDir(path).removeRecursively(); // this process never runs the destructor of its own TempDir
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BenchScript, RunsOnlyTheBenchmarkPrograms)
{
    TempDir dir;
    const QString bench = dir.file("bench");
    // An executable directory entry that is not a program, which must be passed over as well.
    ASSERT_TRUE(QDir().mkpath(bench + "/sub"));
    // Every file is made executable, notes.txt included, so the execute bit alone cannot tell the
    // benchmarks from the rest.
    const auto script = [&](const QString &name, const QByteArray &text) {
        writeFile(bench + "/" + name, "#!/bin/sh\n" + text);
        QFile::setPermissions(bench + "/" + name, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    script("one_bench", "echo ran-one \"$@\"\n");
    script("two_bench", "echo ran-two\n");
    // A shared library copied next to the programs, executable as libraries are; running it would crash.
    script("libApp.so", "kill -SEGV $$\n");
    // The name ends in a version number, so looking only for names that end in .so would let it
    // through.
    script("libostrel_e2e.so.1", "kill -SEGV $$\n");
    // If it were run, its exit code 3 would be there to spoil the result.
    script("notes.txt", "exit 3\n");
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("OSTREL_BUILD_DIR", dir.path());
    env.insert("OSTREL_BENCH_PREBUILT", "1");
    run.setProcessEnvironment(env);
    run.start(QStringLiteral(OSTREL_SOURCE_DIR "/scripts/bench"), {"--benchmark_filter=x"});
    // The output and exit code mean nothing until the process has ended, so the test stops here if
    // it did not start or finish.
    ASSERT_TRUE(run.waitForFinished(30000));
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0) << out.toStdString() << run.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains("ran-one --benchmark_filter=x")) << out.toStdString();
    EXPECT_TRUE(out.contains("ran-two")) << out.toStdString();
    // The library scripts print nothing themselves, so this catches their names in what the runner
    // prints.
    EXPECT_FALSE(out.contains("libApp")) << out.toStdString();
}
