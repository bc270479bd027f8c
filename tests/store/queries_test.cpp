/*
 * Exercises the reading side of ChatDatabase: paging, windows around a time, text search and time
 * lookups. A written text is findable at once: its short pieces go into ChatMessageSearchShort
 * with the write, and its row waits in ChatMessageSearchQueue until indexPendingSearchText, called
 * here or run when the store is idle, moves it into the text index. Many tests therefore ask the
 * same question before and after that pass and expect the same answer. RawDb opens the database
 * file beside the store to count table rows or to change them without the store taking part.
 */
#include "store_test_support.h"

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Gives a test its own directory and store. A test that closes the store and resets db must open
// it again before it ends, because TearDown dereferences db.
class MessageQueries : public ::testing::Test {
protected:
    void SetUp() override { db = openStore(dir.path()); }
    void TearDown() override { closeStore(*db); }

    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
};

} // namespace

// Pages come newest first, leave out retracted messages, and exclude the times given as bounds.
TEST_F(MessageQueries, PagesExcludeBoundsAndRetracted)
{
    std::vector<ChatMessage> rows;
    // Rows m01 to m10 have times 10 to 100, so a name gives its time.
    for (int i = 1; i <= 10; ++i)
        rows.push_back(makeMessage("a@x", QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0')), i * 10));
    rows[4].isRetracted = true; // m05
    // Time 55 lies inside the ranges asked for below, so this row would appear if the chat were
    // not part of the condition.
    rows.push_back(makeMessage("b@x", "other", 55));
    putRaw(*db, rows);
    EXPECT_EQ(ids(*runTask(db->getMessages("a@x/r", 3))), QStringList({"m10", "m09", "m08"}));
    // m07 at 70 is the bound itself and m05 is retracted, which leaves m06, m04 and m03 as the
    // first three.
    EXPECT_EQ(ids(*runTask(db->getMessagesBefore("a@x", 70, 3))), QStringList({"m06", "m04", "m03"}));
    EXPECT_EQ(ids(*runTask(db->getMessagesBetween("a@x", 30, 70))), QStringList({"m06", "m04"}));
    EXPECT_EQ(*runTask(db->messageCount("a@x")), 9);
    EXPECT_TRUE(*runTask(db->hasAnyMessages()));
}

// A window holds up to 24 messages older than the time asked for, 16 at exactly that time and 36
// newer ones, sorted newest first.
TEST_F(MessageQueries, MessagesAroundAtStartMiddleAndEnd)
{
    std::vector<ChatMessage> rows;
    for (int i = 0; i < 100; ++i)
        rows.push_back(makeMessage("a@x", QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')), 1000 + i));
    // Twenty messages share time 2000, more than the 16 that the equal part may hold.
    for (int i = 0; i < 20; ++i)
        rows.push_back(makeMessage("a@x", QStringLiteral("eq%1").arg(i, 2, 10, QLatin1Char('0')), 2000));
    putRaw(*db, rows);

    struct Case {
        qint64 at;
        qsizetype size;
        // True when the older side ran out: 23 older messages at 1023 give true, 30 at 1030 give
        // false.
        bool olderExhausted;
        QString newest, oldest;
    };
    // The sizes are the sum of the three parts. At 1030 it is 24 + 1 + 36 = 61; at 1099 it is 24 +
    // 1 + 20 = 45; at 2000 it is 24 + 16 + 0 = 40.
    const Case cases[] = {
        {1000, 37, true, "m036", "m000"},  // start: nothing older
        {1023, 60, true, "m059", "m000"},  // 23 older
        {1030, 61, false, "m066", "m006"}, // 30 older: the closest 24
        {1050, 61, false, "m086", "m026"},
        {1099, 45, false, "eq00", "m075"}, // fewer than 36 newer
        {2000, 40, false, "eq00", "m076"}, // end: nothing newer, equal part capped at 16
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        const MessagesAround around = *runTask(db->messagesAround("a@x", c.at));
        EXPECT_EQ(around.olderExhausted, c.olderExhausted);
        EXPECT_EQ(around.messages.size(), c.size);
        EXPECT_EQ(around.messages.first().localId, c.newest);
        EXPECT_EQ(around.messages.last().localId, c.oldest);
        // The strict comparison lets messages of equal time stand in either order, so the block at
        // 2000 passes as sorted.
        EXPECT_TRUE(std::is_sorted(around.messages.begin(), around.messages.end(),
                                   [](const ChatMessage &a, const ChatMessage &b) { return a.timestamp > b.timestamp; }));
    }
}

// Search folds case beyond ASCII, trims the query, and takes % and _ as plain characters instead
// of wildcards.
TEST_F(MessageQueries, SearchIsUnicodeCaseInsensitiveAndLiteral)
{
    std::vector<ChatMessage> rows = {
        makeMessage("a@x", "ru", 1, QString::fromUtf8("ПРИВЕТ, мир")),
        makeMessage("a@x", "uk", 2, QString::fromUtf8("Їжак і ҐАНОК")),
        makeMessage("a@x", "pct", 3, "100% sure"),
        makeMessage("a@x", "plain", 4, "100 sure and a_b"),
        makeMessage("a@x", "hello", 5, "hello world"),
        makeMessage("a@x", "both", 6, "Hello again"),
        makeMessage("b@x", "elsewhere", 7, QString::fromUtf8("привет")),
    };
    // Here both the body and the forwarded body hold "hello"; the message must still be listed
    // once.
    rows[5].forwardBody = "hello forwarded";
    ChatMessage fwd = makeMessage("a@x", "fwd", 8, "see this");
    // The word is just in the forwarded text, not in the body.
    fwd.forwardBody = "HELLO from a friend";
    rows.push_back(fwd);
    ChatMessage gone = makeMessage("c@x", "gone", 9, "hidden word");
    gone.isRetracted = true;
    rows.push_back(gone);
    ChatMessage file = makeMessage("d@x", "file", 10, "");
    // The body is empty, so this chat can be found through the attachment's address alone.
    file.attachmentUrl = "https://up.example/file_share/report-2024.pdf";
    rows.push_back(file);
    putRaw(*db, rows);

    struct Case {
        QString text;
        QStringList expected;
    };
    // "0%" is a useful case: as a wildcard pattern it would also match "100 sure and a_b", while
    // taken literally it is held by "100% sure" alone. A query of spaces is empty after trimming
    // and finds nothing.
    const Case cases[] = {
        {QString::fromUtf8("привет"), {"ru"}},
        {QString::fromUtf8("  ґанок "), {"uk"}},
        {QString::fromUtf8("їЖАК"), {"uk"}},
        {"%", {"pct"}},
        {"_", {"plain"}},
        {"0%", {"pct"}},
        {" Hello ", {"fwd", "both", "hello"}},
        {"'; DROP TABLE ChatMessage; --", {}},
        {"   ", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ids(*runTask(db->searchChatMessages("a@x/r", c.text))), c.expected) << c.text.toStdString();

    // The same word in two chats and in different case yields both; the search above was limited
    // to a@x and listed one message.
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery(QString::fromUtf8("ПРИВЕТ"))), (QSet<QString>{"a@x", "b@x"}));
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("REPORT-2024")), QSet<QString>{"d@x"});
    EXPECT_TRUE(runTask(db->chatJidsMatchingQuery("hidden"))->isEmpty());
    EXPECT_TRUE(runTask(db->chatJidsMatchingQuery(" "))->isEmpty());
    EXPECT_EQ(*runTask(db->messageCount("a@x")), 7); // the injection attempt changed nothing
}

// One or two characters, too short for the trigram index, still find every chat that holds them.
TEST_F(MessageQueries, ShortSearchFindsChatsByOneOrTwoCharacters)
{
    std::vector<ChatMessage> rows = {
        makeMessage("a@x", "a1", 1, QString::fromUtf8("Їжак")),
        makeMessage("b@x", "b1", 2, "Keys on the table"),
        makeMessage("c@x", "c1", 3, "see the forward"),
        makeMessage("d@x", "d1", 4, ""),
        makeMessage("e@x", "e1", 5, "qz retracted"),
        makeMessage("f@x", "f1", 6, "100%"),
    };
    // Index 2 is the message of c@x, whose own body has no Cyrillic letters, so a hit on к comes
    // from the forwarded text.
    rows[2].forwardBody = QString::fromUtf8("ЯК справи");
    rows[3].attachmentUrl = "https://up.example/qw.png";
    rows[4].isRetracted = true;
    putRaw(*db, rows);

    struct Case {
        QString text;
        QSet<QString> chats;
    };
    // " kE " is trimmed and folded to "ke", which begins "Keys". "xy" fails although x and y both
    // occur, because no text has them side by side.
    const Case cases[] = {
        {QString::fromUtf8("ЇЖ"), {"a@x"}},
        {QString::fromUtf8("жа"), {"a@x"}},
        {" kE ", {"b@x"}},
        {"K", {"b@x"}},
        {QString::fromUtf8("к"), {"a@x", "c@x"}},   // a body and a forwarded body
        {"qw", {"d@x"}},                             // an attachment's address
        {"qz", {}},                                  // only in a retracted message
        {"%", {"f@x"}},
        {"y", {"b@x"}},
        {"xy", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(*runTask(db->chatJidsMatchingQuery(c.text)), c.chats) << c.text.toStdString();
    // A search inside one chat takes short texts too, not just the search across chats.
    EXPECT_EQ(ids(*runTask(db->searchChatMessages("b@x", "ke"))), QStringList{"b1"});
    EXPECT_TRUE(runTask(db->searchChatMessages("a@x", "ke"))->isEmpty());

    // A replaced text is found by its new characters, not by the old ones.
    ChatMessage edited = allMessages(*db)[1];
    // The row was read back with its database id, so writing it replaces the text of b1 instead of
    // adding a message.
    edited.body = "zw";
    putRaw(*db, std::vector<ChatMessage>{edited});
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("zw")), QSet<QString>{"b@x"});
    EXPECT_TRUE(runTask(db->chatJidsMatchingQuery("ke"))->isEmpty());
    EXPECT_TRUE(runTask(db->searchChatMessages("b@x", "ke"))->isEmpty());
}

// A chat found by a short search is confirmed by a message that holds the text now: the first one that
// held it while it still does, else any other.
TEST_F(MessageQueries, ShortSearchConfirmsAChatByAnyMessageStillHoldingTheText)
{
    // a@x holds "77" in two messages, which lets one of them go while the chat still qualifies.
    // c@x has a single 7 and answers just the one-character search.
    putRaw(*db, std::vector<ChatMessage>{makeMessage("a@x", "a1", 1, "77 first"), makeMessage("a@x", "a2", 2, "second 77"),
                                         makeMessage("b@x", "b1", 3, "only 77"), makeMessage("c@x", "c1", 4, "7 alone")});
    const auto found = [&](const char *text) { return *runTask(db->chatJidsMatchingQuery(text)); };
    EXPECT_EQ(found("77"), (QSet<QString>{"a@x", "b@x"}));
    EXPECT_EQ(found("7"), (QSet<QString>{"a@x", "b@x", "c@x"}));

    // Reads the current row with its database id, so that writing it back overwrites that row.
    const auto stored = [&](const QString &localId) { return *runTask(db->getByLocalId(localId)).value(); };
    ChatMessage first = stored("a1");
    first.body = "edited";
    putRaw(*db, std::vector<ChatMessage>{first});
    // a1 no longer holds the text, but a2 does, so the chat stays in the answer.
    EXPECT_EQ(found("77"), (QSet<QString>{"a@x", "b@x"}));

    ChatMessage second = stored("a2");
    second.isRetracted = true;
    putRaw(*db, std::vector<ChatMessage>{second});
    // With a2 retracted, a@x has no message left that may confirm the text.
    EXPECT_EQ(found("77"), QSet<QString>{"b@x"});
    EXPECT_EQ(found("7"), (QSet<QString>{"b@x", "c@x"}));

    // Removes the row over another connection, without the store's own delete. An answer taken
    // from the short index without looking at the message would still name b@x.
    RawDb(ChatDatabase::databasePath(dir.path(), QStringLiteral("ostrel_v2_t"))).exec("DELETE FROM ChatMessage WHERE localId = 'b1'");
    EXPECT_TRUE(found("77").isEmpty());

    // Written again after its first holders went: found.
    ASSERT_TRUE(runTask(db->upsertMessage(makeMessage("a@x", "a3", 5, "back to 77"))));
    ASSERT_TRUE(runTask(db->upsertMessage(makeMessage("b@x", "b2", 6, "77 too"))));
    EXPECT_EQ(found("77"), (QSet<QString>{"a@x", "b@x"}));
}

// A text held by more messages than a page of hits: the chats of the latest page of them, whether the rows
// are in the text index yet or still queued for it; a text held by fewer is found in every chat that holds it.
TEST_F(MessageQueries, SearchAcrossChatsStopsAtAPageOfTheLatestHits)
{
    // Runs the same checks with the rows moved into the text index and with no indexing pass
    // requested here.
    for (const bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "indexed" : "queued");
        TempDir here;
        auto store = openStore(here.path(), QStringLiteral("ostrel_v2_page"));
        std::vector<ChatMessage> rows{makeMessage("old@x", "o1", 1, "weekly report one"),
                                      makeMessage("old@x", "o2", 2, "a rare word")};
        // Twenty more hits than a page holds, and all of them later than the one in old@x at time
        // 1, which therefore falls off the page.
        for (int i = 0; i < ChatDatabase::kChatMatchPage + 20; ++i)
            rows.push_back(makeMessage(i % 2 ? "new1@x" : "new2@x", QStringLiteral("n%1").arg(i), 10 + i,
                                       QStringLiteral("Weekly REPORT %1").arg(i)));
        rows.push_back(makeMessage("other@x", "x1", 500, "nothing here"));
        putRaw(*store, rows);
        if (indexed)
            runTask(store->indexPendingSearchText());
        EXPECT_EQ(*runTask(store->chatJidsMatchingQuery("weekly report")), (QSet<QString>{"new1@x", "new2@x"}));
        // A limit of 0 lifts the page bound, so the old chat's hit comes into the answer as well.
        EXPECT_EQ(*runTask(store->chatJidsMatchingQuery("weekly report", 0)),
                  (QSet<QString>{"new1@x", "new2@x", "old@x"}));
        // One hit is less than a page, so the chat is found however old the message is.
        EXPECT_EQ(*runTask(store->chatJidsMatchingQuery("rare word")), QSet<QString>{"old@x"});
        EXPECT_EQ(*runTask(store->chatJidsMatchingQuery("nothing")), QSet<QString>{"other@x"});
        closeStore(*store);
    }
}

// The writer remembers which pieces of text it stored for a chat; a write that rolled back stored none.
TEST_F(MessageQueries, ShortSearchFindsATextStoredAgainAfterAWriteRolledBack)
{
    ASSERT_TRUE(runTask(db->upsertMessage(makeMessage("a@x", "a1", 1, "hello"))));
    // Stores a message inside a write transaction and then throws, so the row and its short pieces
    // are rolled back together. The exception must reach the caller as StoreError.
    EXPECT_THROW((void)runTask(db->_writeTxn([](SqliteDb &sql) {
                     ChatMessage m = makeMessage("a@x", "a2", 2, QString::fromUtf8("qj ЮЯ"));
                     putRecord(sql, chatMessageSchema(), m);
                     throw StoreError("[store] write failed");
                     // Not reached; it makes the lambda's result type int instead of void.
                     return 0;
                 })),
                 StoreError);
    // Neither the pair nor its single characters may be left behind by the failed write.
    for (const char *text : {"qj", "q", "j"})
        EXPECT_TRUE(runTask(db->chatJidsMatchingQuery(text))->isEmpty()) << text;

    // The same pieces in later writes, to the same chat and another one.
    ASSERT_TRUE(runTask(db->upsertMessage(makeMessage("a@x", "a3", 3, QString::fromUtf8("qj юя")))));
    ASSERT_TRUE(runTask(db->upsertMessage(makeMessage("b@x", "b1", 4, "QJ"))));
    // a@x is also the chat of the failed write. If its pieces were still remembered as stored, the
    // later write could leave them out and "qj" would find b@x alone.
    const std::pair<QString, QSet<QString>> cases[] = {{"qj", {"a@x", "b@x"}},
                                                        {"q", {"a@x", "b@x"}},
                                                        {"j", {"a@x", "b@x"}},
                                                        {QString::fromUtf8("юЯ"), {"a@x"}}};
    for (const auto &[text, chats] : cases)
        EXPECT_EQ(*runTask(db->chatJidsMatchingQuery(text)), chats) << text.toStdString();
    EXPECT_EQ(ids(*runTask(db->searchChatMessages("a@x", "Qj"))), QStringList{"a3"});
}


// Characters outside the Basic Multilingual Plane (two UTF-16 units) and a lone surrogate are pieces of
// text like any other; a piece written by the store matches the same piece typed as a search.
TEST_F(MessageQueries, ShortSearchFindsCharactersBeyondTheBasicPlane)
{
    // In UTF-16 this character is the pair D83D DE42. The lone unit below is the first half of
    // that same pair, so b@x must not turn up in a search for the whole character.
    const QString smile = QString::fromUtf8("\xF0\x9F\x99\x82"); // U+1F642
    const QString lone(QChar(0xD83D));
    ASSERT_TRUE(runTask(db->upsertMessage(makeMessage("a@x", "a1", 1, smile + "Ok"))));
    ASSERT_TRUE(runTask(db->upsertMessage(makeMessage("b@x", "b1", 2, "x" + lone + "y"))));
    ASSERT_TRUE(runTask(db->upsertMessage(makeMessage("c@x", "c1", 3, QString::fromUtf8("ÄÖ")))));
    // In the last case the character and the x exist in different chats, never next to each other,
    // so nothing is found. The second case also folds the O of "Ok".
    const std::pair<QString, QSet<QString>> cases[] = {
        {smile, {"a@x"}},
        {smile + "o", {"a@x"}},
        {"OK", {"a@x"}},
        {"x", {"b@x"}},
        {QString::fromUtf8("äö"), {"c@x"}},
        {QString::fromUtf8("ö"), {"c@x"}},
        {smile + "x", {}},
    };
    for (const auto &[text, chats] : cases)
        EXPECT_EQ(*runTask(db->chatJidsMatchingQuery(text)), chats) << text.toStdString();
    EXPECT_EQ(ids(*runTask(db->searchChatMessages("a@x", smile))), QStringList{"a1"});
}
// A file written before the short-text index gets it filled from its rows when opened.
TEST_F(MessageQueries, ShortSearchIndexIsFilledForAnOlderFile)
{
    putRaw(*db, std::vector<ChatMessage>{makeMessage("a@x", "a1", 1, "older"), makeMessage("b@x", "b1", 2, "text")});
    // The store is closed and released before the table is dropped, so the change is made to a
    // file no store has open.
    closeStore(*db);
    db.reset();
    RawDb(ChatDatabase::databasePath(dir.path(), QStringLiteral("ostrel_v2_t"))).exec("DROP TABLE ChatMessageSearchShort");
    // Opening finds the table missing and fills it again from the stored messages, with no new
    // write needed.
    db = openStore(dir.path());
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("ol")), QSet<QString>{"a@x"});
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("t")), QSet<QString>{"b@x"});
    // "EX" lies in the middle of "text", so pieces from inside a word must have been restored too.
    EXPECT_EQ(ids(*runTask(db->searchChatMessages("b@x", "EX"))), QStringList{"b1"});
}

// An index from before the confirming rows were kept: its entries are confirmed by walking their chats.
TEST_F(MessageQueries, ShortSearchIndexWithoutConfirmingRowsStillAnswers)
{
    putRaw(*db, std::vector<ChatMessage>{makeMessage("a@x", "a1", 1, "older"), makeMessage("b@x", "b1", 2, "text")});
    closeStore(*db);
    db.reset();
    {
        // Lives in its own block, so this connection is gone before the store opens the file
        // again.
        RawDb raw(ChatDatabase::databasePath(dir.path(), QStringLiteral("ostrel_v2_t")));
        // Has just the piece and the chat, without the witness column that names a confirming
        // message.
        raw.exec("CREATE TABLE ShortOld (gram TEXT NOT NULL, chatJid TEXT NOT NULL, PRIMARY KEY (gram, chatJid)) WITHOUT ROWID");
        // Copies the existing entries, so the store later finds a filled table of the older shape
        // and not an empty one.
        raw.exec("INSERT INTO ShortOld SELECT gram, chatJid FROM ChatMessageSearchShort");
        raw.exec("DROP TABLE ChatMessageSearchShort");
        raw.exec("ALTER TABLE ShortOld RENAME TO ChatMessageSearchShort");
    }
    db = openStore(dir.path());
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("ol")), QSet<QString>{"a@x"});
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("T")), QSet<QString>{"b@x"});
    // A new write must work on a file that began with the older table, and its piece must be found
    // beside the earlier entry of a@x.
    ASSERT_TRUE(runTask(db->upsertMessage(makeMessage("b@x", "b2", 3, "ol"))));
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("ol")), (QSet<QString>{"a@x", "b@x"}));
}

// Archive pages are stored a batch at a time: their rows are found like single writes, by long and short
// texts, before and after the index catches up; each row is queued once and each short piece names a row of
// its own chat that holds it.
TEST_F(MessageQueries, ArchiveBatchesAreFoundLikeSingleWrites)
{
    // Used by the raw connections below, which look at the queue and the short index directly.
    const QString path = ChatDatabase::databasePath(dir.path(), QStringLiteral("ostrel_v2_t"));
    ChatMessage forwarded = makeMessage("b@x", "b2", 4, "see below");
    forwarded.forwardBody = QString::fromUtf8("Щука в реке");
    ChatMessage attached = makeMessage("a@x", "a3", 5, "");
    attached.attachmentUrl = "https://up.example/vq.png";
    // The last entry repeats a1, so six entries leave five rows. The second batch adds two, which
    // gives the 7 checked below.
    ASSERT_TRUE(runTask(db->upsertArchiveBatch({{makeMessage("a@x", "a1", 1, "walnut tree"), 1},
                                                {makeMessage("b@x", "b1", 2, "Almond milk"), 1},
                                                {makeMessage("a@x", "a2", 3, "walnut again"), 1},
                                                {forwarded, 0},
                                                {attached, 0},
                                                {makeMessage("a@x", "a1", 1, "walnut tree"), 1}})));
    ASSERT_TRUE(runTask(db->upsertArchiveBatch({{makeMessage("b@x", "b3", 6, "zebra"), 1},
                                                {makeMessage("c@x", "c1", 7, "zebra crossing"), 1}})));
    // Returns the first cell as text, which is why the counts are compared with strings.
    const auto count = [&](const char *sql) { return RawDb(path).rows(sql)[0][0]; };
    EXPECT_EQ(count("SELECT COUNT(*) FROM ChatMessage"), "7");
    // The join pairs queue entries with their messages; a row queued twice would push the count
    // above 7.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ChatMessageSearchQueue q JOIN ChatMessage m ON m.id = q.id"), "7");
    // Counts short pieces whose witness is missing or belongs to another chat. Rows of several
    // chats are written in one batch, where such a mix-up could arise.
    const auto piecesWithoutTheirRow = [&] {
        return count("SELECT COUNT(*) FROM ChatMessageSearchShort s WHERE NOT EXISTS (SELECT 1 FROM ChatMessage m "
                     "WHERE m.id = s.witness AND m.chatJid = s.chatJid)");
    };
    EXPECT_EQ(piecesWithoutTheirRow(), "0");

    // "zebra" occurs in b@x and c@x, so "ze" finds both while the longer "zebra cr" finds c@x
    // alone. "vq" comes from an attachment's address and "щук" from a forwarded text.
    const std::pair<QString, QSet<QString>> acrossChats[] = {
        {"WALNUT", {"a@x"}},     {"almond", {"b@x"}}, {QString::fromUtf8("щук"), {"b@x"}},
        {"vq", {"a@x"}},         {"ze", {"b@x", "c@x"}}, {"E", {"a@x", "b@x", "c@x"}},
        {QString::fromUtf8("щ"), {"b@x"}}, {"zebra cr", {"c@x"}}, {"pecan", {}},
    };
    // The first pass asks while the texts may still be queued, then indexes them; the second asks
    // the same of the finished index.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "indexed" : "queued");
        for (const auto &[text, chats] : acrossChats)
            EXPECT_EQ(*runTask(db->chatJidsMatchingQuery(text)), chats) << text.toStdString();
        EXPECT_EQ(ids(*runTask(db->searchChatMessages("a@x", "walnut"))), (QStringList{"a2", "a1"}));
        EXPECT_EQ(ids(*runTask(db->searchChatMessages("b@x", "ze"))), QStringList{"b3"});
        runTask(db->indexPendingSearchText());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ChatMessageSearchQueue"), "0");
    EXPECT_EQ(piecesWithoutTheirRow(), "0");
    // One entry per chat that holds the piece: b@x and c@x.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ChatMessageSearchShort WHERE gram = 'ze'"), "2");
    // Asks FTS5 to check its index; with rank 1 it also compares the index with the stored texts,
    // and the statement fails on a mismatch.
    RawDb(path).exec("INSERT INTO ChatMessageSearch (ChatMessageSearch, rank) VALUES ('integrity-check', 1)");
}

// Texts a run left queued for the text index: the next open does not index them in its own transaction; they
// are found meanwhile, and the idle indexer takes them soon after the open, with no write to wake it.
TEST_F(MessageQueries, TextsLeftQueuedAreIndexedAfterTheNextOpen)
{
    const QString path = ChatDatabase::databasePath(dir.path(), QStringLiteral("ostrel_v2_t"));
    // Opens a new connection for the count, so it also works while the store is closed.
    const auto queued = [&] { return RawDb(path).rows("SELECT COUNT(*) FROM ChatMessageSearchQueue")[0][0]; };
    std::vector<ChatMessage> rows;
    for (int i = 0; i < 3000; ++i)
        rows.push_back(makeMessage(i % 2 ? "a@x" : "b@x", QStringLiteral("m%1").arg(i), i,
                                   QStringLiteral("left behind %1").arg(i)));
    putRaw(*db, rows);
    closeStore(*db);
    db.reset();
    // Closing the store leaves the queue as it is; none of the 3000 texts was indexed on the way
    // out.
    EXPECT_EQ(queued(), "3000");

    db = openStore(dir.path());
    EXPECT_NE(queued(), "0"); // the open itself left them to the idle indexer
    // Odd numbers went to a@x, so 2999 is found there although its text may still be in the queue.
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("BEHIND 2999")), QSet<QString>{"a@x"});
    ASSERT_TRUE(waitUntil([&] { return queued() == "0"; })) << "the idle pass did not run after the open";
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("behind 2998")), QSet<QString>{"b@x"});
    // More than 40 texts of a@x match, among them the odd numbers from 101 to 199, so the answer
    // stops at the limit of 40.
    EXPECT_EQ(ids(*runTask(db->searchChatMessages("a@x", "behind 1"))).size(), 40);
}

// Texts reach the text index once writes pause; search finds them before and after, edits and deletions
// included, and the index stays sound.
TEST_F(MessageQueries, WrittenTextsAreFoundBeforeAndAfterTheIndexCatchesUp)
{
    const QString path = ChatDatabase::databasePath(dir.path(), QStringLiteral("ostrel_v2_t"));
    const auto queued = [&] { return RawDb(path).rows("SELECT COUNT(*) FROM ChatMessageSearchQueue")[0][0]; };
    // FTS5 keeps one row in its docsize table for each indexed text, which makes this the number
    // of texts in the index.
    const auto indexed = [&] { return RawDb(path).rows("SELECT COUNT(*) FROM ChatMessageSearch_docsize")[0][0]; };
    putRaw(*db, std::vector<ChatMessage>{makeMessage("a@x", "a1", 1, "first walnut"),
                                         makeMessage("b@x", "b1", 2, "second almond"),
                                         makeMessage("c@x", "c1", 3, "third cashew")});
    EXPECT_EQ(queued(), "3");
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("WALNUT")), QSet<QString>{"a@x"});
    EXPECT_EQ(ids(*runTask(db->searchChatMessages("b@x", "almond"))), QStringList{"b1"});

    runTask(db->deleteChat("c@x")); // gone before it was indexed
    ASSERT_TRUE(waitUntil([&] { return queued() == "0"; })) << "the idle pass did not run";
    // Three were queued, but the deleted one must leave the queue without entering the index.
    EXPECT_EQ(indexed(), "2");
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("walnut")), QSet<QString>{"a@x"});
    EXPECT_EQ(ids(*runTask(db->searchChatMessages("b@x", "almond"))), QStringList{"b1"});
    EXPECT_TRUE(runTask(db->chatJidsMatchingQuery("cashew"))->isEmpty());

    // An indexed text replaced: found by the new text only, before and after the next pass.
    ChatMessage edited = allMessages(*db)[0];
    edited.body = "first pecan";
    putRaw(*db, std::vector<ChatMessage>{edited});
    // In the first pass the old text is the indexed one and the new text is queued, the state in
    // which "walnut" could still turn up. The second pass asks once the index has caught up.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(*runTask(db->chatJidsMatchingQuery("pecan")), QSet<QString>{"a@x"});
        EXPECT_EQ(ids(*runTask(db->searchChatMessages("a@x", "pecan"))), QStringList{"a1"});
        EXPECT_TRUE(runTask(db->chatJidsMatchingQuery("walnut"))->isEmpty());
        runTask(db->indexPendingSearchText());
    }
    EXPECT_EQ(queued(), "0");
    RawDb(path).exec("INSERT INTO ChatMessageSearch (ChatMessageSearch, rank) VALUES ('integrity-check', 1)");
}

// Writes handed to the store while the idle indexer merges cut the merge short; none of them fails, and once
// writes pause the pass finishes: every text indexed once, the index sound.
TEST_F(MessageQueries, WritesCutTheIndexMergeShortAndTheIndexStaysComplete)
{
    const QString path = ChatDatabase::databasePath(dir.path(), QStringLiteral("ostrel_v2_t"));
    // Totals over all rounds. They number the messages, so that names and texts stay distinct, and
    // give the final count expected in the index.
    int queued = 0, written = 0;
    // Backlogs until a write came while a merge ran.
    for (int round = 0; round < 20 && db->searchMergesCutShort() < 3; ++round) {
        std::vector<ChatMessage> rows;
        for (int i = 0; i < 5000; ++i, ++queued)
            rows.push_back(makeMessage(QStringLiteral("c%1@x").arg(queued % 8), QStringLiteral("m%1").arg(queued),
                                       queued, QStringLiteral("an ordinary backlog text number %1").arg(queued)));
        putRaw(*db, rows);
        // The coroutine clears this through a pointer, so the round waits for the pass to end
        // before the variable goes out of scope.
        bool indexing = true;
        // Starts a pass without waiting for it. The store and the flag are parameters, not
        // captures: parameters are kept in the coroutine's own frame, while captures would go with
        // this temporary lambda at the end of the statement.
        auto indexer = [](ChatDatabase *store, bool *running) -> QCoro::Task<> {
            co_await store->indexPendingSearchText();
            *running = false;
        }(db.get(), &indexing);
        // Writes one after another, more than a pass takes unless they hold it up.
        for (int i = 0; indexing && i < 3000; ++i, ++written) {
            // Times start at 1,000,000, later than any backlog message, whose times are their
            // running numbers below 100,000.
            ChatMessage m = makeMessage("live@x", QStringLiteral("w%1").arg(written), 1'000'000 + written,
                                        QStringLiteral("written live %1").arg(written));
            ASSERT_TRUE(runTask(db->upsertMessage(m))) << "write " << written;
        }
        // Once they pause, the pass ends.
        ASSERT_TRUE(waitUntil([&] { return !indexing; }, std::chrono::seconds(60)));
    }
    // Makes sure the situation came up at all; without a merge cut short the checks below would
    // prove little.
    EXPECT_GT(db->searchMergesCutShort(), 0) << "no merge ran while writes came";
    // Takes in the writes that arrived too late for the last pass, so that the counts below are
    // final.
    runTask(db->indexPendingSearchText());

    RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM ChatMessageSearchQueue")[0][0], "0");
    // Backlog and live texts together. A text lost or indexed twice by an interrupted pass would
    // change this number.
    EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM ChatMessageSearch_docsize")[0][0], std::to_string(queued + written));
    raw.exec("INSERT INTO ChatMessageSearch (ChatMessageSearch, rank) VALUES ('integrity-check', 1)");
    // The last number is the largest, so no other number begins with it and one chat is expected.
    // After one round that is 4999, and 4999 % 8 = 7 gives c7@x.
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery(QStringLiteral("backlog text number %1").arg(queued - 1))),
              QSet<QString>{QStringLiteral("c%1@x").arg((queued - 1) % 8)});
    EXPECT_EQ(*runTask(db->chatJidsMatchingQuery(QStringLiteral("written live %1").arg(written - 1))),
              QSet<QString>{"live@x"});
    // Works out how many texts of c3@x contain "number 11": numbers n with n % 8 = 3 that begin
    // with 11. With 5000 messages these are 11, 115 and twelve from 1107 to 1195, 14 in total;
    // with more rounds the limit of 40 may apply.
    qsizetype holding = 0;
    for (int n = 3; n < queued; n += 8)
        holding += QString::number(n).startsWith(QLatin1String("11")) ? 1 : 0;
    EXPECT_EQ(ids(*runTask(db->searchChatMessages("c3@x", "number 11"))).size(), std::min<qsizetype>(holding, 40));
}

// A pass started while another runs (the idle timer's beside a caller's) waits for it; both end.
TEST_F(MessageQueries, TwoIndexPassesAtOnceBothEnd)
{
    std::vector<ChatMessage> rows;
    for (int i = 0; i < 20000; ++i)
        rows.push_back(makeMessage(QStringLiteral("c%1@x").arg(i % 4), QStringLiteral("m%1").arg(i), i,
                                   QStringLiteral("a backlog text number %1").arg(i)));
    putRaw(*db, rows);
    // Number of passes still running; each takes one off when it ends.
    int running = 2;
    // State is passed as parameters, which the coroutine keeps for as long as it is suspended.
    const auto pass = [](ChatDatabase *store, int *left) -> QCoro::Task<> {
        co_await store->indexPendingSearchText();
        --*left;
    };
    auto first = pass(db.get(), &running);
    // Started without waiting for the first. If each waited for the other, the count would not
    // reach 0 and the wait below would time out.
    auto second = pass(db.get(), &running);
    ASSERT_TRUE(waitUntil([&] { return running == 0; }, std::chrono::seconds(60)));
    RawDb raw(ChatDatabase::databasePath(dir.path(), QStringLiteral("ostrel_v2_t")));
    EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM ChatMessageSearchQueue")[0][0], "0");
    // One index row per message, so the two passes did not index a text twice between them.
    EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM ChatMessageSearch_docsize")[0][0], "20000");
}

// Sixty messages match, with times 0 to 59. The newest 40 run from m59 down to m20.
TEST_F(MessageQueries, SearchCapsAtFortyNewestFirst)
{
    std::vector<ChatMessage> rows;
    for (int i = 0; i < 60; ++i)
        rows.push_back(makeMessage("a@x", QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0')), i, "needle"));
    putRaw(*db, rows);
    const auto hits = *runTask(db->searchChatMessages("a@x", "NEEDLE"));
    ASSERT_EQ(hits.size(), 40);
    EXPECT_EQ(hits.first().localId, "m59");
    EXPECT_EQ(hits.last().localId, "m20");
}

// Checks by SQLite's query plan that chat and id lookups use an index and need no separate sort.
// The statements are written out here, so a changed query in the store has to be changed here too.
TEST_F(MessageQueries, ChatLookupsUseAnIndex)
{
    RawDb raw(ChatDatabase::databasePath(dir.path(), db->name()));
    // Newest first, with the id deciding between equal times. An index has to supply this order
    // for the plan to do without a sort.
    const std::string canonical = " ORDER BY timestamp DESC, id DESC LIMIT 40";
    const std::string queries[] = {
        "SELECT * FROM ChatMessage WHERE chatJid = 'a@x' AND isRetracted = 0" + canonical,
        "SELECT * FROM ChatMessage WHERE chatJid = 'a@x' AND isRetracted = 0 AND timestamp < 5" + canonical,
        "SELECT MAX(timestamp) FROM ChatMessage WHERE chatJid = 'a@x'",
        "SELECT COUNT(*) FROM ChatMessage WHERE chatJid = 'a@x' AND isOutgoing = 0 AND isRead = 0",
        "SELECT * FROM ChatMessage WHERE localId = 'L' ORDER BY id LIMIT 1",
        "SELECT * FROM ChatMessage WHERE stanzaId = 'S' ORDER BY id LIMIT 1",
    };
    // The last column of a plan row holds its description; the rows are joined so that the search
    // covers all steps.
    for (const std::string &q : queries) {
        std::string plan;
        for (const auto &row : raw.rows("EXPLAIN QUERY PLAN " + q))
            plan += row.back() + "\n";
        // The two wordings are looked for separately, because "USING INDEX" is not a part of
        // "USING COVERING INDEX".
        const bool indexed = plan.find("USING INDEX") != std::string::npos
            || plan.find("USING COVERING INDEX") != std::string::npos;
        EXPECT_TRUE(indexed) << q << "\n" << plan;
        // SQLite names a temporary B-tree when it has to sort the rows itself, which would read
        // the whole chat before the limit applies.
        EXPECT_EQ(plan.find("USE TEMP B-TREE"), std::string::npos) << q << "\n" << plan;
    }
}

// Shows which messages count for the time lookups, and that the list of undecrypted messages holds
// incoming ones, newest first, up to 50.
TEST_F(MessageQueries, TimesAndUndecrypted)
{
    std::vector<ChatMessage> rows;
    ChatMessage oldRetracted = makeMessage("a@x", "o", 5);
    oldRetracted.isRetracted = true;
    ChatMessage newRetracted = makeMessage("a@x", "n", 500);
    newRetracted.isRetracted = true;
    ChatMessage stub = makeMessage("a@x", "stub", 900);
    // A push preview counts for the plain latest time and is left out when the second argument is
    // true.
    stub.pushPreview = true;
    rows = {oldRetracted, makeMessage("a@x", "m", 50), newRetracted, stub};
    // Builds 120 incoming messages, half in each of the two states, with times 1000 to 1119.
    for (int i = 0; i < 60; ++i) {
        ChatMessage f = makeMessage("u@x", QStringLiteral("f%1").arg(i), 1000 + 2 * i);
        f.decryptState = "failed";
        ChatMessage n = makeMessage("u@x", QStringLiteral("n%1").arg(i), 1001 + 2 * i);
        n.decryptState = "notForThisDevice";
        rows.push_back(f);
        rows.push_back(n);
    }
    // The latest of the failed messages but outgoing; it would come first in the list if direction
    // were ignored.
    ChatMessage outFailed = makeMessage("u@x", "out", 5000, "x", true);
    outFailed.decryptState = "failed";
    rows.push_back(outFailed);
    putRaw(*db, rows);

    EXPECT_EQ(*runTask(db->latestTimestamp("a@x")), 900);
    // Without the preview at 900, the retracted message at 500 is the latest, so retracted
    // messages do count here.
    EXPECT_EQ(*runTask(db->latestTimestamp("a@x", true)), 500);
    // The retracted message at 5 is passed over, so the oldest lookup treats retracted messages
    // differently from the latest one.
    EXPECT_EQ(*runTask(db->oldestTimestamp("a@x")), 50);
    EXPECT_FALSE(runTask(db->oldestTimestamp("none@x"))->has_value());
    EXPECT_EQ(*runTask(db->globalLatestTimestamp()), 5000);
    EXPECT_EQ(*runTask(db->globalOldestTimestamp()), 50);
    const auto undecrypted = *runTask(db->getUndecryptedIncoming());
    ASSERT_EQ(undecrypted.size(), 50);
    // The newest 50 of the times up to 1119 end at 1119 - 49 = 1070, with both decrypt states
    // among them.
    EXPECT_EQ(undecrypted.first().timestamp, 1119);
    EXPECT_EQ(undecrypted.last().timestamp, 1070);
}
