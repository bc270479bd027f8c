/*
 * Checks how a store writes its chat history as a JSON backup and reads such a backup in again.
 * Most tests put rows straight into a store with putRaw, export them, and compare the bytes with a
 * stored fixture or import them into a second store and compare the rows. The others feed small
 * handwritten documents to the import to pin its merge rules. Since exportRows feeds both the
 * fixture comparison and the expected counts, a change to its rows means changing the fixture and
 * those numbers too.
 */
#include "store_test_support.h"

#include <QFile>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Reactions are joined with NUL characters. They are appended as a QChar because a conversion from
// a plain C string would stop at the first NUL.
const QChar N(u'\0');

// Trimming lets the fixture end in a newline that the export does not have. An unreadable file
// gives an empty array, which the caller must check for.
QByteArray fixture(const char *name)
{
    QFile f(QStringLiteral(OSTREL_SOURCE_DIR "/tests/store/fixtures/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

// 80 decrypted messages over two chats with every exported field form, plus rows that are never exported.
std::vector<ChatMessage> exportRows()
{
    std::vector<ChatMessage> rows;
    for (int i = 0; i < 80; ++i) {
        const bool out = i % 3 == 0;
        // 37 and 80 share no factor, so the 80 rows get 80 different times: rows 1, 2 and 3 land
        // on seconds 37, 74 and 31. A limit of 50 therefore has no ties and keeps seconds 30 to
        // 79, which takes in id-03 but leaves out id-00.
        ChatMessage m = makeMessage(i % 2 ? "bob@x" : QString::fromUtf8("юля@x"),
                                    QStringLiteral("id-%1").arg(i, 2, 10, QLatin1Char('0')),
                                    // Not in id order: the export's limit picks the newest by time.
                                    1'700'000'000'000 + ((i * 37) % 80) * 1000, QString(), out);
        m.body = QString::fromUtf8("line %1 \"quoted\" \\ \n ✓ Привет").arg(i);
        if (i % 4 == 0)
            m.stanzaId = QStringLiteral("st-%1").arg(i);
        if (i % 5 == 0)
            m.serverTimestamp = m.timestamp;
        m.isRetracted = i == 1;
        if (m.isRetracted)
            m.body.clear();
        m.isEdited = i % 6 == 0;
        if (i % 7 == 0)
            m.reactionsRaw = {QStringLiteral("👍") + N + "me" + N + "bob@x"};
        if (i % 9 == 0) {
            m.attachmentUrl = "https://up.x/file.png";
            m.attachmentMime = "image/png";
            m.attachmentKey = "k";
            m.attachmentNonce = "n";
            m.attachmentSha256 = "h";
            m.attachmentName = "file.png";
            m.attachmentSize = 1234;
            m.attachmentWidth = 10; // not carried
        }
        // Row 20 answers st-16, which exists, while row 10 answers st-6, which no row has because
        // only multiples of 4 get a stanza id.
        if (i % 10 == 0)
            m.replyToStanzaId = QStringLiteral("st-%1").arg(i - 4);
        m.forwardFromName = i == 3 ? std::optional<QString>("Carol") : std::nullopt; // not carried
        rows.push_back(m);
    }
    // These are newer than all 80 rows above, so if the export let them through they would take up
    // places within its limit and change the result.
    for (const char *state : {"pending", "failed", "notForThisDevice"}) {
        ChatMessage hidden = makeMessage("bob@x", QStringLiteral("hidden-%1").arg(state), 1'800'000'000'000);
        hidden.decryptState = state;
        rows.push_back(hidden);
    }
    return rows;
}

// Each test gets a new directory and store. dir is declared before db so that it is destroyed
// after it.
class History : public ::testing::Test {
protected:
    void SetUp() override { db = openStore(dir.path()); }
    void TearDown() override { closeStore(*db); }
    // Gives the number of messages stored, counting replaced placeholders but not skipped rows.
    // Errors from the import pass through as exceptions.
    int import(const QByteArray &json) { return *runTask(db->importBackupJson(json)); }

    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
};

} // namespace

TEST_F(History, ExportWithLimitMatchesFixtureByteForByte)
{
    putRaw(*db, exportRows());
    // The time equals that of id-67, the newest message in this chat (67 * 37 % 80 = 79).
    ChatSession s = makeSession("bob@x", 1'700'000'079'000, 3);
    s.displayName = "Bob";
    s.isPinned = true;
    s.lastMessage = "hi";
    s.lastMessageReactions = {QStringLiteral("👍") + N + "2"};
    s.isOnline = true; // not carried
    putRaw(*db, std::vector<ChatSession>{s});
    const QByteArray exported = *runTask(db->exportBackupJson(50));
    const QByteArray expected = fixture("history_export_limit50.json");
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(exported, expected);
    // The separators must appear as written-out escapes, with the text after them intact.
    EXPECT_TRUE(exported.contains("\\u0000me\\u0000bob@x"));

    const auto doc = nlohmann::ordered_json::parse(exported.begin(), exported.end());
    EXPECT_EQ(doc["rows"].size(), 50u);
    const auto all = nlohmann::ordered_json::parse(*runTask(db->exportBackupJson()));
    EXPECT_EQ(all["rows"].size(), 80u);
    EXPECT_EQ(all["rows"][0]["localId"], "id-00"); // id order without a limit
}

// A row is matched by chat and localId together. Of the 80 imported rows, id-01 replaces a failed
// placeholder, id-05 is skipped, and id-07 is added beside the row of that id in carol's chat, so
// 79 are stored and 81 exist afterwards.
TEST_F(History, ImportIsIdempotentAndMergesIntoPlaceholders)
{
    putRaw(*db, exportRows());
    const QByteArray exported = *runTask(db->exportBackupJson());
    TempDir otherDir;
    auto other = openStore(otherDir.path(), "ostrel_v2_other");
    ChatMessage placeholder = makeMessage("bob@x", "id-01", 1, "");
    placeholder.decryptState = "failed";
    ChatMessage decrypted = makeMessage("bob@x", "id-05", 1, "kept as is");
    ChatMessage elsewhere = makeMessage("carol@x", "id-07", 1, "same id, other chat");
    putRaw(*other, std::vector<ChatMessage>{placeholder, decrypted, elsewhere});

    EXPECT_EQ(*runTask(other->importBackupJson(exported)), 79); // id-05 matches a decrypted row
    EXPECT_EQ(*runTask(other->importBackupJson(exported)), 0);
    const auto rows = allMessages(*other);
    EXPECT_EQ(rows.size(), 81u);
    EXPECT_EQ(rows[0].localId, "id-01");
    EXPECT_EQ(rows[0].decryptState, "ok"); // replaced in place
    EXPECT_EQ(rows[1].body, "kept as is");
    // id-03 is the one row that was given a forward name, so it shows that the name is dropped.
    const auto imported = std::find_if(rows.begin(), rows.end(), [](const ChatMessage &m) { return m.localId == "id-03"; });
    EXPECT_FALSE(imported->forwardFromName.has_value());
    EXPECT_FALSE(imported->isRead);
    EXPECT_EQ(imported->deliveryStatus, 1);
    EXPECT_FALSE(imported->attachmentWidth.has_value());

    // Neither store was given a session. The name here is the part of the address before the @,
    // and imported messages do not count as unread.
    const auto bob = *runTask(other->getSession("bob@x"));
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->displayName, "bob");
    EXPECT_EQ(bob->unreadCount, 0);
    closeStore(*other);
}

// An entry older than the stored session is ignored whole: 400 against 500 changes nothing, not
// even isPinned. A newer one replaces the values, and its time is cut down to a whole number,
// 600.9 to 600.
TEST_F(History, ImportConversationEntriesOnlyMoveForward)
{
    ChatSession stored = makeSession("a@x", 500, 4);
    stored.isMuted = true;
    putRaw(*db, std::vector<ChatSession>{stored});
    import(R"({"rows":[],"sessions":[{"remoteJid":"a@x/r","lastActivityAt":400,"isPinned":true}]})");
    // The database assigns the id, so it is copied into the expected value before comparing.
    EXPECT_EQ(allSessions(*db)[0], [&] { auto s = stored; s.id = allSessions(*db)[0].id; return s; }());
    import(R"({"v":2,"rows":[],"sessions":[{"remoteJid":"a@x","lastActivityAt":600.9,"unreadCount":2}]})");
    const auto s = allSessions(*db)[0];
    EXPECT_EQ(s.lastActivityAt, 600);
    EXPECT_FALSE(s.isMuted); // a missing key gives its default
    EXPECT_EQ(s.unreadCount, 2);
    import(R"({"rows":[],"sessions":[{"remoteJid":"","lastActivityAt":1}]})");
    // Still one session: neither the empty address nor a@x/r made another.
    EXPECT_EQ(allSessions(*db).size(), 1u);
}

// The deletion time itself counts as deleted, so the message at 1000 is dropped and the one at
// 1001 is stored. The session entry is refused even though its 5000 is later than the deletion.
TEST_F(History, ImportHonoursTombstones)
{
    runTask(db->markConversationDeleted("t@x", 1000, std::nullopt));
    const QByteArray doc = R"({"rows":[)"
                           R"({"chat":"t@x","localId":"old","from":"t@x","to":"me@x","body":"old","ts":1000,"out":false},)"
                           R"({"chat":"t@x","localId":"new","from":"t@x","to":"me@x","body":"new","ts":1001,"out":false}],)"
                           R"("sessions":[{"remoteJid":"t@x","lastActivityAt":5000,"isPinned":true}]})";
    EXPECT_EQ(import(doc), 1);
    const auto rows = allMessages(*db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].localId, "new");
    const auto s = *runTask(db->getSession("t@x"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->lastActivityAt, 1001); // from the newest row; the entry was skipped
    EXPECT_FALSE(s->isPinned);
}

TEST_F(History, MalformedDocumentsStoreNothing)
{
    // Placed ahead of the fault in several cases, so a valid row has already been read when the
    // document is refused and must leave no trace. Its body also serves as the marker looked for
    // in error messages.
    const QByteArray good =
        R"({"chat":"a@x","localId":"1","from":"a@x","to":"me@x","body":"secret text","ts":1,"out":false})";
    const QByteArray cases[] = {
        "not json secret text",
        "[]",
        R"({"v":3})",
        R"({"rows":{}})",
        "{\"rows\":[" + good + R"(,{"chat":"a@x","localId":"2","from":"a@x","to":"me@x","body":"x","ts":"1","out":false}]})",
        "{\"rows\":[" + good + R"(,{"chat":"a@x","from":"a@x","to":"me@x","body":"x","ts":1,"out":false}]})",
        "{\"rows\":[" + good + R"(],"sessions":{}})",
        "{\"rows\":[" + good + R"(],"sessions":[{"remoteJid":"a@x"}]})",
        "{\"rows\":[" + good + R"(],"rows":[]})",
        "{\"rows\":[" + good + "," + good + "]} trailing",
    };
    // All cases share one store, so a row left by one would also fail those after it.
    for (const QByteArray &doc : cases) {
        try {
            (void)import(doc);
            ADD_FAILURE() << "accepted: " << doc.toStdString();
        } catch (const StoreError &e) {
            // Error text must not quote the document, since that would expose message contents.
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(allMessages(*db).empty());
        EXPECT_TRUE(allSessions(*db).empty());
    }
}

TEST_F(History, ImportReadPieceByPieceMatchesTheWholeDocument)
{
    putRaw(*db, exportRows());
    ChatSession s = makeSession("bob@x", 1'800'000'000'000, 3);
    s.isPinned = true;
    putRaw(*db, std::vector<ChatSession>{s});
    const QByteArray exported = *runTask(db->exportBackupJson());
    TempDir wholeDir;
    auto whole = openStore(wholeDir.path(), "ostrel_v2_whole");
    ASSERT_EQ(*runTask(whole->importBackupJson(exported)), 80);

    // The same document in reads of odd sizes, and with its keys in another order and an unknown nested key:
    // the store ends up the same.
    const auto doc = nlohmann::ordered_json::parse(exported.begin(), exported.end());
    // ordered_json keeps insertion order, so the unknown key comes first and the sessions arrive
    // before the rows they belong to.
    nlohmann::ordered_json reordered;
    reordered["x"] = {{"deep", {{1, {2, {3}}}}}};
    reordered["sessions"] = doc["sessions"];
    reordered["rows"] = doc["rows"];
    const std::string shuffled = reordered.dump();
    struct Case {
        const char *name;
        QByteArray text;
        qsizetype piece;
    };
    // One byte at a time splits every multi-byte character and every escape across reads.
    const Case cases[] = {{"bytes", exported, 1}, {"odd", exported, 7}, {"large", exported, 1 << 20},
                          {"reordered", QByteArray::fromStdString(shuffled), 4093}};
    for (const Case &c : cases) {
        TempDir streamDir;
        auto streamed = openStore(streamDir.path(), "ostrel_v2_streamed");
        qsizetype at = 0;
        const QByteArray text = c.text;
        const qsizetype piece = c.piece;
        // The callback owns its text and position, and mutable lets it advance that position
        // between calls. At the end of the text the minimum is 0, which signals that nothing is
        // left.
        auto read = [text, piece, at](char *data, qsizetype size) mutable {
            const qsizetype n = std::min({size, piece, text.size() - at});
            std::memcpy(data, text.constData() + at, size_t(n));
            at += n;
            return n;
        };
        EXPECT_EQ(*runTask(streamed->importBackupJsonFrom(read)), 80) << c.name;
        EXPECT_EQ(allMessages(*streamed), allMessages(*whole)) << c.name;
        EXPECT_EQ(allSessions(*streamed), allSessions(*whole)) << c.name;
        closeStore(*streamed);
    }
    closeStore(*whole);
}

TEST_F(History, ImportWhoseReadFailsPartWayStoresNothing)
{
    putRaw(*db, exportRows());
    const QByteArray exported = *runTask(db->exportBackupJson());
    TempDir otherDir;
    auto other = openStore(otherDir.path(), "ostrel_v2_other");
    // Most rows are parsed and written before the read breaks: the one transaction is rolled back.
    qsizetype at = 0;
    // With 10,000 bytes, reads start at 0, 512 and so on, and the one at 9,216 throws. The copy
    // has no check against the end, so the last tenth of the export must be longer than 512 bytes;
    // keep that in mind when shrinking exportRows.
    auto read = [&](char *data, qsizetype size) -> qsizetype {
        if (at > exported.size() * 9 / 10)
            throw std::runtime_error("read failed");
        const qsizetype n = std::min<qsizetype>(size, 512);
        std::memcpy(data, exported.constData() + at, size_t(n));
        at += n;
        return n;
    };
    // The reader's failure must reach the caller as an exception, not pass for the end of the
    // input.
    EXPECT_THROW(runTask(other->importBackupJsonFrom(read)), std::runtime_error);
    EXPECT_TRUE(allMessages(*other).empty());
    EXPECT_TRUE(allSessions(*other).empty());
    closeStore(*other);
}
