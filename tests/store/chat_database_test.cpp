/*
 * Runs the chat database against real SQLite files in temporary directories, from the tables it
 * creates to what it does on closing. The tests go through the store's own calls, and a second,
 * raw connection to the same file inspects the schema or plants rows that the store would not
 * write itself. Store calls are coroutines, which runTask drives to their end; backfills and live
 * queries finish later in the event loop, so their results are waited for. A store has to be
 * closed before the same name can be opened again, which the tests use to see what really reached
 * the disk.
 */
#include "store_test_support.h"

#include <QElapsedTimer>
#include <QFile>

#include <map>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Takes one column out of raw rows. at() throws on a row that is too short, so a query with fewer
// columns fails the test.
std::vector<std::string> column(const std::vector<std::vector<std::string>> &rows, size_t i)
{
    std::vector<std::string> out;
    for (const auto &r : rows)
        out.push_back(r.at(i));
    return out;
}

} // namespace

TEST(ChatDatabaseSchema, TablesColumnsAndIndexesAsSpecified)
{
    TempDir dir;
    auto db = openStore(dir.path());
    // A second connection reads the schema while the store is still open, so the checks see the
    // file and not the store's own idea of it.
    RawDb raw(ChatDatabase::databasePath(dir.path(), db->name()));

    // The lists are compared as ordered vectors: id comes first and the other columns follow by
    // name. A new column has to be entered at its place, not just anywhere in the list.
    const std::map<std::string, std::vector<std::string>> expectedColumns = {
        {"ChatSession",
         {"id", "avatarUrl", "chatState", "displayName", "groupSubject", "isMuted", "isOnline", "isPinned",
          "lastActivityAt", "lastMessage", "lastMessageForwarded", "lastMessageFromMe", "lastMessageReactions", "mood",
          "moodText", "remoteJid", "show", "standardId", "statusText", "unreadCount", "xstatusBirthday", "xstatusDesc",
          "xstatusId"}},
        {"ChatMessage",
         {"id",           "attachmentHeight",  "attachmentKey",     "attachmentMime",  "attachmentName",
          "attachmentNonce", "attachmentSha256", "attachmentSize",   "attachmentUrl",   "attachmentWidth",
          "body",         "callDirection",     "callDurationSeconds", "callOutcome",   "chatJid",
          "decryptState", "deliveryStatus",    "editedAt",          "forwardBody",     "forwardFromChat",
          "forwardFromName", "forwardPayloadXml", "fromJid",        "isEdited",        "isOutgoing",
          "isRead",       "isRetracted",       "localId",           "mamId",           "pushPreview",
          "reactionsRaw", "replyToLocalId",    "replyToStanzaId",   "senderDeviceId",  "senderKeyPresent",
          "serverTimestamp", "stanzaId",       "timestamp",         "toJid",           "wireFormat"}},
        {"LinkPreviewCache", {"id", "description", "fetchedAt", "imageUrl", "site", "title", "url"}},
        {"DeviceIdentity",
         {"id", "accountPickleEnc", "deviceId", "fallbackKeyRotatedAt", "jid", "pickleVersion", "signedByMsk"}},
        {"AccountIdentity",
         {"id", "bareJid", "changedAt", "deviceListVersion", "firstSeen", "mskPublic", "revokedDeviceIds",
          "verified"}},
        {"PeerDevice", {"id", "active", "bareJid", "curve25519", "deviceId", "ed25519", "lastSeen", "mskSignature"}},
        {"OlmSession", {"id", "bareJid", "deviceId", "lastDecryptedAt", "lastUsed", "sessionId", "sessionPickleEnc"}},
        {"InboundCiphertext",
         {"id", "attempts", "dedupeKey", "drainStarts", "encryptedXml", "failedReason", "fromJid", "isArchive",
          "isControl", "mamId", "processed", "senderDeviceId", "serverOrder", "toJid"}},
    };
    // Sorting by rowid gives the order in which the tables were created, and the check below
    // expects just that order. The search index is left out by its prefix, since a full-text table
    // brings further tables of its own.
    const auto tables = raw.rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                                 "AND name NOT LIKE 'ChatMessageSearch%' ORDER BY rowid");
    // Beyond the collections: the message search index and its triggers.
    EXPECT_EQ(raw.rows("SELECT type FROM sqlite_master WHERE name = 'ChatMessageSearch'"),
              (std::vector<std::vector<std::string>>{{"table"}}));
    EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'ChatMessage'"),
              (std::vector<std::vector<std::string>>{{"2"}}));
    EXPECT_EQ(column(tables, 0),
              (std::vector<std::string>{"ChatSession", "ChatMessage", "LinkPreviewCache", "DeviceIdentity",
                                        "AccountIdentity", "PeerDevice", "OlmSession", "InboundCiphertext"}));
    for (const auto &[table, cols] : expectedColumns) {
        // In the rows of table_info, field 1 is the column's name; field 0 is its number.
        EXPECT_EQ(column(raw.rows("PRAGMA table_info(" + table + ")"), 1), cols) << table;
        const auto pk = raw.rows("SELECT name FROM pragma_table_info('" + table + "') WHERE pk = 1");
        EXPECT_EQ(column(pk, 0), std::vector<std::string>{"id"}) << table;
    }

    // index name -> (table, column, unique)
    const std::map<std::string, std::tuple<std::string, std::string, std::string>> expectedIndexes = {
        {"ChatSession_remoteJid", {"ChatSession", "remoteJid", "1"}},
        {"ChatSession_lastActivityAt", {"ChatSession", "lastActivityAt", "0"}},
        {"ChatMessage_localId", {"ChatMessage", "localId", "0"}},
        {"ChatMessage_chatJid", {"ChatMessage", "chatJid", "0"}},
        {"LinkPreviewCache_url", {"LinkPreviewCache", "url", "1"}},
        {"LinkPreviewCache_fetchedAt", {"LinkPreviewCache", "fetchedAt", "0"}},
        {"DeviceIdentity_jid", {"DeviceIdentity", "jid", "1"}},
        {"AccountIdentity_bareJid", {"AccountIdentity", "bareJid", "1"}},
        {"PeerDevice_bareJid", {"PeerDevice", "bareJid", "0"}},
        {"OlmSession_bareJid", {"OlmSession", "bareJid", "0"}},
        {"OlmSession_sessionId", {"OlmSession", "sessionId", "1"}},
        {"InboundCiphertext_dedupeKey", {"InboundCiphertext", "dedupeKey", "1"}},
    };
    // Indexes beyond the specified ones: chat plus canonical order, the stanza id used for matching, and the
    // chat's unsent rows by body, the undelivered outgoing rows by chat, and the inbox's pending rows.
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('ChatMessage_unsent') ORDER BY seqno"),
              (std::vector<std::vector<std::string>>{{"chatJid"}, {"body"}}));
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('ChatMessage_stanzaId')"),
              (std::vector<std::vector<std::string>>{{"stanzaId"}}));
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('ChatMessage_chatJid_time') ORDER BY seqno"),
              (std::vector<std::vector<std::string>>{{"chatJid"}, {"timestamp"}}));
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('ChatMessage_outPending')"),
              (std::vector<std::vector<std::string>>{{"chatJid"}}));
    // The drain's pending rows come from an index of the unprocessed ones, not from a scan of the whole inbox.
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('InboundCiphertext_pending')"),
              (std::vector<std::vector<std::string>>{{"serverOrder"}}));
    // SQLite uses a partial index when the query's condition implies the index's own. The IFNULL
    // form therefore matters: a query that writes the test for unprocessed rows differently may go
    // back to a scan. The last field of a plan row is its description.
    const auto plan = raw.rows("EXPLAIN QUERY PLAN SELECT * FROM InboundCiphertext WHERE serverOrder > -1 AND "
                               "IFNULL(processed, 0) = 0 ORDER BY serverOrder LIMIT 40");
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan.back().back().find("USING INDEX InboundCiphertext_pending"), std::string::npos)
        << plan.back().back();
    // Lists each remaining index with its table, column and unique flag. Indexes that SQLite makes
    // by itself have no sql text and drop out. The five named ones were checked above; the join
    // gives one row for each column, so a two-column index would overwrite its own entry in the
    // map.
    const auto indexes = raw.rows("SELECT m.name, m.tbl_name, ii.name, il.\"unique\" FROM sqlite_master m "
                                  "JOIN pragma_index_list(m.tbl_name) il ON il.name = m.name "
                                  "JOIN pragma_index_info(m.name) ii WHERE m.type = 'index' AND m.sql IS NOT NULL "
                                  "AND m.name NOT IN ('ChatMessage_chatJid_time', 'ChatMessage_stanzaId', 'ChatMessage_unsent', "
                                  "'ChatMessage_outPending', 'InboundCiphertext_pending')");
    std::map<std::string, std::tuple<std::string, std::string, std::string>> actual;
    for (const auto &r : indexes)
        actual[r[0]] = {r[1], r[2], r[3]};
    EXPECT_EQ(actual, expectedIndexes);
    closeStore(*db);
}

TEST(ChatDatabaseSchema, ReadBackOfMissingValues)
{
    TempDir dir;
    auto db = openStore(dir.path());
    settle(*db); // the start-up backfill would label the planted conversation
    {
        // The rows set just the columns named, so the others are NULL in the file. The raw
        // connection closes with this block, before the store reads.
        RawDb raw(ChatDatabase::databasePath(dir.path(), db->name()));
        raw.exec("INSERT INTO ChatMessage (id, chatJid, localId, stanzaId) VALUES (7, 'a@x', 'L', 'S')");
        raw.exec("INSERT INTO ChatSession (id, remoteJid) VALUES (3, 'a@x')");
    }
    const auto messages = allMessages(*db);
    ASSERT_EQ(messages.size(), 1u);
    const ChatMessage &m = messages[0];
    EXPECT_EQ(m.id, 7);
    // Each kind of missing value has its own reading: text comes back empty, integers as kIntNull,
    // flags as false, lists empty, and optional fields without a value. Callers must test
    // timestamps and counts for kIntNull, not for 0.
    EXPECT_EQ(m.decryptState, "");
    EXPECT_EQ(m.wireFormat, "");
    // The row has both a local id, L, and a stanza id, S; the stanza id wins.
    EXPECT_EQ(m.wireTargetId(), "S");
    EXPECT_EQ(m.body, "");
    EXPECT_EQ(m.timestamp, kIntNull);
    EXPECT_EQ(m.deliveryStatus, kIntNull);
    EXPECT_FALSE(m.isRead);
    EXPECT_FALSE(m.attachmentWidth.has_value());
    EXPECT_TRUE(m.reactionsRaw.isEmpty());
    const auto sessions = allSessions(*db);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].lastActivityAt, kIntNull);
    EXPECT_EQ(sessions[0].unreadCount, kIntNull);
    EXPECT_FALSE(sessions[0].displayName.has_value());
    // Property numbers leave out id. The table has 40 columns, so the properties run from 0 to 38,
    // wireFormat is the last, and 39 throws.
    EXPECT_THROW((void)chatMessageSchema().propertyName(39), StoreError);
    EXPECT_STREQ(chatMessageSchema().propertyName(38), "wireFormat");
    closeStore(*db);
}

TEST(ChatDatabaseSchema, RecordsRoundTripIncludingNulInLists)
{
    TempDir dir;
    auto db = openStore(dir.path());
    ChatMessage m = makeMessage("a@x", "L1", 100);
    m.body = QString::fromUtf8("Привет \xF0\x9F\x98\x80");
    // A reaction is kept as the emoji, a NUL character and the sender in one string. The list has
    // to survive storage without being cut or split at that NUL.
    m.reactionsRaw = {QStringLiteral("👍") + QChar(u'\0') + "me"};
    m.attachmentWidth = 640;
    m.serverTimestamp = 100;
    m.forwardFromName = "";
    putRaw(*db, std::vector<ChatMessage>{m});
    const auto stored = allMessages(*db);
    ASSERT_EQ(stored.size(), 1u);
    // The store assigns the id, so it is copied over before the whole records are compared.
    m.id = stored[0].id;
    EXPECT_EQ(stored[0], m);
    closeStore(*db);
}

TEST(ChatDatabaseLifecycle, CreatedNowThenNot)
{
    TempDir dir;
    auto first = openStore(dir.path());
    EXPECT_TRUE(first->createdNow());
    runTask(first->setOrderRepairDone());
    // Group and others get nothing.
    const auto groupOrOther = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
        | QFileDevice::WriteOther;
    const QString dbPath = ChatDatabase::databasePath(dir.path(), first->name());
    // Checked while the store is open, because SQLite normally removes the -wal file when the last
    // connection closes.
    for (const QString &path : {dbPath, dbPath + "-wal", dir.file(first->name() + "_ui.json")}) {
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
        EXPECT_FALSE(QFile::permissions(path) & groupOrOther) << path.toStdString();
    }
    closeStore(*first);
    first.reset();
    auto second = openStore(dir.path());
    EXPECT_FALSE(second->createdNow());
    closeStore(*second);
}

TEST(ChatDatabaseLifecycle, SecondOpenOfSameNameRefusedWhileOpen)
{
    TempDir dir;
    auto db = openStore(dir.path());
    EXPECT_THROW(openStore(dir.path()), StoreError);
    // No store of this name is open, so the refusal comes from the name itself: its path would
    // lead out of the data directory.
    EXPECT_THROW(openStore(dir.path(), "../escape"), StoreError);
    closeStore(*db);
    // Closing is enough to free the name; the old object still exists at this point.
    auto again = openStore(dir.path());
    // Dropping the closed store after its successor opened must not release the successor's name.
    db.reset();
    EXPECT_THROW(openStore(dir.path()), StoreError);
    closeStore(*again);
}

TEST(ChatDatabaseLifecycle, StoreNames)
{
    // Names are lowercased, and characters other than ASCII letters, digits, dot, dash and
    // underscore become underscores. The replacement works on UTF-16 units: one Cyrillic letter
    // gives one underscore, an emoji gives two. With the prefix's own underscore and the one for
    // @, the last two names have three and four in a row.
    const std::pair<QString, QString> cases[] = {
        {"Alice@Example.ORG", "ostrel_v2_alice_example.org"},
        {"alice@example.org", "ostrel_v2_alice_example.org"},
        {"a b@c/d-e_f", "ostrel_v2_a_b_c_d-e_f"},
        {QString::fromUtf8("ю@x"), "ostrel_v2___x"},
        {QString::fromUtf8("\xF0\x9F\x98\x80@x"), "ostrel_v2____x"},
    };
    for (const auto &[jid, name] : cases)
        EXPECT_EQ(ChatDatabase::dbNameForJid(jid), name) << jid.toStdString();
}

TEST(ChatDatabaseLifecycle, WriteAfterCloseBeganStoresNothing)
{
    TempDir dir;
    auto db = openStore(dir.path());
    putRaw(*db, std::vector<ChatSession>{makeSession("a@x", 10, 5)});
    // The task is kept and awaited further down. The store counts as closed from the moment
    // close() is called, before its work is finished, which the next line checks.
    auto closing = db->close(); // started, not awaited
    EXPECT_TRUE(db->closed());
    EXPECT_NO_THROW(runTask(db->setSessionRead("a@x")));
    // A write after that point neither throws nor reports a failure: the caller still gets a
    // record back, though nothing is stored. Code that must know whether the row was kept cannot
    // tell from this result.
    auto stored = runTask(db->upsertSession(makeSession("b@x", 20)));
    EXPECT_TRUE(stored.has_value());
    EXPECT_TRUE(runTask(std::move(closing)));
    EXPECT_TRUE(runTask(db->close())); // second close returns at once
    db.reset();

    auto reopened = openStore(dir.path());
    const auto sessions = allSessions(*reopened);
    // One session with its unread count still at 5 shows that neither the mark as read nor the new
    // session reached the file.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].unreadCount, 5);
    closeStore(*reopened);
}

TEST(ChatDatabaseLifecycle, CloseGivesUpOnHeldWriteAfterTwoSeconds)
{
    TempDir dir;
    auto db = openStore(dir.path());
    bool writeFinished = false;
    bool writeThrew = false;
    // The lambda captures nothing and takes pointers as parameters. Parameters are copied into the
    // coroutine's frame, while captures would live in the lambda object, which is gone at the end
    // of this statement with the write still running.
    auto held = [](ChatDatabase *store, bool *finished, bool *threw) -> QCoro::Task<> {
        try {
            co_await store->_writeTxn([](SqliteDb &sql) {
                // Inserted before the endless query, so that the transaction has something to
                // lose. The check after reopening shows that the row was rolled back.
                sql.prepare("INSERT INTO ChatSession (remoteJid, lastActivityAt) VALUES ('held@x', 1)").run();
                // Runs until interrupted.
                SqlStatement st = sql.prepare("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                              "SELECT count(*) FROM c");
                (void)st.step();
            });
        } catch (...) {
            *threw = true;
        }
        *finished = true;
    }(db.get(), &writeFinished, &writeThrew);
    // Gives the write time to start; without it the close might find nothing in flight and return
    // at once.
    spinFor(100ms);
    EXPECT_EQ(db->writesInFlight(), 1);
    QElapsedTimer timer;
    timer.start();
    closeStore(*db);
    const auto elapsed = timer.elapsed();
    // The limits lie around the two seconds that close() waits: nearly the full time must pass,
    // with up to 4 s allowed for a slow machine.
    EXPECT_GE(elapsed, 1900);
    EXPECT_LT(elapsed, 4000);
    // The coroutine still writes to the two flags, which are locals of this test, so it has to end
    // before they go out of scope.
    EXPECT_TRUE(waitUntil([&] { return writeFinished; }));
    EXPECT_FALSE(writeThrew); // failures after close began are swallowed
    db.reset();

    auto reopened = openStore(dir.path());
    EXPECT_TRUE(allSessions(*reopened).empty()); // the abandoned write left nothing
    closeStore(*reopened);
}

TEST(ChatDatabaseLiveQueries, WatchMessagesNewestFortyOfBareAddress)
{
    TempDir dir;
    auto db = openStore(dir.path());
    std::vector<ChatMessage> rows;
    // The number is padded to two digits, so the rows are m00 to m40 with times 1000 to 1040. With
    // the two ties there are 43 messages to choose from, and the 40 newest are tie-a, tie-b and
    // m40 down to m03.
    for (int i = 0; i < 41; ++i)
        rows.push_back(makeMessage("a@x", QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0')), 1000 + i));
    rows.push_back(makeMessage("a@x", "tie-b", 2000));
    rows.push_back(makeMessage("a@x", "tie-a", 2000));
    // This row and the two after it are newer than the ties, so each would come first if it were
    // let in: one is retracted and has no body, one belongs to another chat, and one differs from
    // the chat's address by case.
    ChatMessage retracted = makeMessage("a@x", "gone", 3000, "");
    retracted.isRetracted = true;
    rows.push_back(retracted);
    rows.push_back(makeMessage("b@x", "other", 5000));
    rows.push_back(makeMessage("A@x", "case", 5000));
    putRaw(*db, rows);

    // The address is given with a resource, yet the rows stored under the bare a@x are delivered.
    // Case is not folded, as A@x stays out.
    auto watch = db->watchMessages("a@x/phone");
    std::vector<QList<ChatMessage>> deliveries;
    // Connecting after the watch was made is early enough, since the first delivery comes through
    // the event loop and not inside watchMessages().
    QObject::connect(watch.get(), &MessagesWatch::messagesChanged,
                     [&](const QList<ChatMessage> &list) { deliveries.push_back(list); });
    ASSERT_TRUE(waitUntil([&] { return deliveries.size() == 1; }));
    const QList<ChatMessage> &first = deliveries[0];
    ASSERT_EQ(first.size(), 40);
    // Same time: the one stored later is the newer, whatever the ids.
    EXPECT_EQ(first[0].localId, "tie-a");
    EXPECT_EQ(first[1].localId, "tie-b");
    EXPECT_EQ(first[2].localId, "m40");
    EXPECT_EQ(first.back().localId, "m03");

    putRaw(*db, std::vector<ChatMessage>{makeMessage("a@x", "new", 4000)});
    ASSERT_TRUE(waitUntil([&] { return deliveries.size() == 2; }));
    EXPECT_EQ(deliveries[1][0].localId, "new");
    EXPECT_EQ(deliveries[1].size(), 40);

    // A write to another table does not re-deliver.
    putRaw(*db, std::vector<ChatSession>{makeSession("a@x", 1)});
    // That nothing arrives can only be shown by waiting a while and counting again.
    spinFor(100ms);
    EXPECT_EQ(deliveries.size(), 2u);
    watch.reset();
    closeStore(*db);
}

TEST(ChatDatabaseLiveQueries, WatchSessionsDeliversOnSubscribeAndAfterWrites)
{
    TempDir dir;
    auto db = openStore(dir.path());
    putRaw(*db, std::vector<ChatSession>{makeSession("a@x", 10), makeSession("b@x", 30)});
    auto watch = db->watchSessions();
    std::vector<QList<ChatSession>> deliveries;
    QObject::connect(watch.get(), &SessionsWatch::sessionsChanged,
                     [&](const QList<ChatSession> &list) { deliveries.push_back(list); });
    ASSERT_TRUE(waitUntil([&] { return deliveries.size() == 1; }));
    ASSERT_EQ(deliveries[0].size(), 2);
    // Sessions come with the latest activity first: b@x has 30, a@x has 10. Setting the chat state
    // below does not move a@x, which stays at index 1.
    EXPECT_EQ(deliveries[0][0].remoteJid, "b@x");

    runTask(db->setSessionState("a@x", QStringLiteral("composing")));
    ASSERT_TRUE(waitUntil([&] { return deliveries.size() == 2; }));
    EXPECT_EQ(deliveries[1][1].chatState, "composing");
    watch.reset();
    closeStore(*db);
}

TEST(ChatDatabaseOpen, BackfillLabelsAndPreviews)
{
    TempDir dir;
    {
        // The first opening plants the rows and closes; the second one runs the backfill over
        // them. The three sessions cover a missing label, a label with no messages, and a label
        // with messages but no preview.
        auto db = openStore(dir.path());
        ChatSession unlabeled = makeSession("carol@x", 10);
        ChatSession labeled = makeSession("dave@x", 10);
        labeled.displayName = "Dave";
        ChatSession withMessage = makeSession("erin@x", 10);
        withMessage.displayName = "Erin";
        putRaw(*db, std::vector<ChatSession>{unlabeled, labeled, withMessage});
        // At time 50 the photo is newer than the text at 40, so the preview comes from it. It has
        // no body and is retracted, and the preview still reads "Photo".
        ChatMessage photo = makeMessage("erin@x", "p", 50, "");
        photo.attachmentUrl = "https://x/p.png";
        photo.attachmentMime = "image/png";
        photo.isRetracted = true;
        photo.isOutgoing = true;
        photo.reactionsRaw = {"x" + QString(QChar(u'\0')) + "me"};
        putRaw(*db, std::vector<ChatMessage>{makeMessage("erin@x", "t", 40, "text"), photo});
        closeStore(*db);
    }
    auto db = openStore(dir.path());
    // The backfill goes on after the store has opened, so both of its results are waited for. The
    // label is the part of the address before the @, here carol.
    ASSERT_TRUE(waitUntil([&] {
        const auto s = allSessions(*db);
        return s.size() == 3 && s[0].displayName == "carol" && s[2].lastMessage == "Photo";
    }));
    const auto sessions = allSessions(*db);
    EXPECT_EQ(sessions[1].displayName, "Dave");
    EXPECT_FALSE(sessions[1].lastMessage.has_value()); // no messages, label unchanged: not rewritten
    EXPECT_TRUE(sessions[2].lastMessageFromMe);
    // In the preview the sender behind the NUL is replaced by a count: one "x" from "me" becomes
    // "x", NUL, "1".
    EXPECT_EQ(sessions[2].lastMessageReactions, QStringList{"x" + QString(QChar(u'\0')) + "1"});
    closeStore(*db);
}

TEST(ChatDatabaseOpen, ClearsStaleComposingAndRepairsInboxFlags)
{
    TempDir dir;
    QString path;
    {
        auto db = openStore(dir.path());
        // Kept outside the block because the path is needed twice more: to plant rows once the
        // store is closed, and to read them back after the second opening.
        path = ChatDatabase::databasePath(dir.path(), db->name());
        ChatSession typing = makeSession("a@x", 1);
        typing.chatState = "composing";
        putRaw(*db, std::vector<ChatSession>{typing});
        closeStore(*db);
        RawDb raw(path);
        // One row has no processed flag and one is marked as done. The repair has to turn the NULL
        // into 0 and leave the 1 alone, or finished stanzas would count as pending again.
        raw.exec("INSERT INTO InboundCiphertext (dedupeKey, fromJid, encryptedXml, processed) VALUES "
                 "('a|1', 'a@x', '<e/>', NULL), ('a|2', 'a@x', '<e/>', 1)");
    }
    auto db = openStore(dir.path());
    // Read without waiting: the stale typing state is already gone when the store has opened. The
    // inbox flags are repaired in the background, so the check below polls for them.
    EXPECT_FALSE(allSessions(*db)[0].chatState.has_value());
    RawDb raw(path);
    EXPECT_TRUE(waitUntil([&] { return raw.rows("SELECT processed FROM InboundCiphertext ORDER BY id")
                                           == std::vector<std::vector<std::string>>{{"0"}, {"1"}}; }));
    closeStore(*db);
}
