/*
 * Checks how archive coverage and per-account state survive in a small JSON file kept beside the
 * chat store. The first tests work on a MamCursor in memory: ranges are merged, searched for holes
 * and turned into JSON and back. The fixture tests then reach the file through ChatDatabase, where
 * deletion marks, cursors and a few single settings share one JSON object, so a change to one must
 * leave the others whole. The last test drives SideFile directly from a forked process that is
 * killed while writing.
 */
#include "store_test_support.h"

#include "data/local/side_file.h"

#include <QFile>
#include <QRandomGenerator>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::test;

#include <limits>

namespace {

using Ranges = std::vector<MamCursor::Range>;

} // namespace

TEST(MamCursorRanges, AddCover)
{
    struct Case {
        Ranges adds;
        Ranges expected;
    };
    // Bounds are inclusive whole numbers, so 10..20 and 21..30 touch and become 10..30, while
    // 22..30 leaves 21 uncovered and stays apart. Reversed bounds are swapped, and 15..55 bridges
    // two ranges that were separate until then. The result is in ascending order whatever the
    // order of the adds. In the rows ending at the largest qint64, a touch test written as end + 1
    // would overflow.
    const Case cases[] = {
        {{{10, 20}, {21, 30}}, {{10, 30}}},
        {{{10, 20}, {22, 30}}, {{10, 20}, {22, 30}}},
        {{{20, 10}}, {{10, 20}}},
        {{{50, 60}, {10, 20}, {15, 55}}, {{10, 60}}},
        {{{10, 20}, {12, 15}}, {{10, 20}}},
        // Ends at the largest time: no arithmetic past it.
        {{{10, 20}, {std::numeric_limits<qint64>::max() - 1, std::numeric_limits<qint64>::max()}, {5, 9}},
         {{5, 20}, {std::numeric_limits<qint64>::max() - 1, std::numeric_limits<qint64>::max()}}},
        {{{0, std::numeric_limits<qint64>::max()}, {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max()}},
         {{0, std::numeric_limits<qint64>::max()}}},
    };
    for (const Case &c : cases) {
        MamCursor cursor;
        for (const auto &[a, b] : c.adds)
            cursor.addCover(a, b);
        EXPECT_EQ(cursor.covered, c.expected);
    }
}

TEST(MamCursorRanges, CoversAndHoles)
{
    MamCursor split;
    split.addCover(10, 20);
    split.addCover(22, 30);
    EXPECT_TRUE(split.covers(12, 18));
    // Bounds may be given in either order here too.
    EXPECT_TRUE(split.covers(30, 22));
    EXPECT_FALSE(split.covers(15, 25)); // two ranges together do not count

    struct Case {
        Ranges covered;
        std::vector<qint64> times;
        std::optional<MamCursor::Range> hole;
    };
    // Times run newest first, and a hole is built from neighbouring pairs that no single range
    // covers. In the first row 100/90 lies inside 85..100, but 90/80 and 80/70 do not, so the hole
    // is 70..90. Ascending times or a lone time give no hole.
    const Case cases[] = {
        {{{85, 100}}, {100, 90, 80, 70}, MamCursor::Range{70, 90}},
        {{{70, 100}}, {100, 90, 80, 70}, std::nullopt},
        {{}, {70, 80, 90}, std::nullopt},
        {{}, {100}, std::nullopt},
        {{{0, 75}}, {100, 90, 80, 70, 60}, MamCursor::Range{70, 100}}, // a covered pair ends an open hole
        {{}, {100, 100, 90}, MamCursor::Range{90, 100}},                 // equal neighbours are skipped
    };
    for (const Case &c : cases) {
        MamCursor cursor;
        // Set directly, so the hole search is tested apart from the merging in addCover.
        cursor.covered = c.covered;
        EXPECT_EQ(cursor.firstUncoveredHole(c.times), c.hole);
    }
}

TEST(MamCursorRanges, JsonForms)
{
    MamCursor c;
    c.tailTs = 200;
    c.addCover(10, 30);
    // The text is compared whole, so key order counts, and an unset head is written as null rather
    // than left out.
    EXPECT_EQ(c.toJson().dump(), R"({"tail":200,"head":null,"done":false,"cov":[[10,30]]})");
    // Damaged entries are dropped one by one instead of failing the whole cursor. Fractions are
    // cut off, so 1.9 becomes 1 and 12.7 becomes 12; a pair needs two leading numbers, so [8,9,10]
    // gives 8..9 while [7] and ["a",1] vanish. The number 1 does not count as true for "done".
    const auto parsed = MamCursor::fromJson(nlohmann::ordered_json::parse(
        R"({"cov":[[1.9,5],[7],"x",[8,9,10],["a",1]],"tail":12.7,"head":null,"done":1})"));
    EXPECT_EQ(parsed.covered, (Ranges{{1, 5}, {8, 9}}));
    EXPECT_EQ(parsed.tailTs, 12);
    EXPECT_FALSE(parsed.headTs.has_value());
    EXPECT_FALSE(parsed.archiveComplete);
    EXPECT_EQ(MamCursor::fromJson(c.toJson()), c);
}

class SideFileOps : public ::testing::Test {
protected:
    void SetUp() override { db = openStore(dir.path(), "ostrel_v2_side"); }
    // Dereferences db, so a test that replaces the store must leave an open one behind.
    void TearDown() override { closeStore(*db); }
    QString path() const { return dir.file("ostrel_v2_side_ui.json"); }

    // Declared before db: members are destroyed in reverse order, so the store goes before its
    // directory.
    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
};

TEST_F(SideFileOps, DefaultsWithoutOrWithBrokenFile)
{
    // A null QByteArray stands for no file at all. The others are text that is not JSON, JSON that
    // is not an object, and objects whose fields have the wrong type, such as the string "true"
    // for a flag.
    for (const QByteArray &content : {QByteArray(), QByteArray("not json"), QByteArray("[1,2]"),
                                      QByteArray(R"({"deletedConversations":{"a@x":{"at":"x"}},)"
                                                 R"("mamCursors":{"a@x":{"tail":"bad"}}})"),
                                      QByteArray(R"({"deletedConversations":[],"mamCursors":{"a@x":3},)"
                                                 R"("orderRepairDone":"true","lastFullMamSyncAt":"x",)"
                                                 R"("monitorAlertLevel":""})")}) {
        // The store reads its side file once: each content is seen by a fresh store.
        closeStore(*db);
        db.reset();
        QFile::remove(path());
        if (!content.isNull())
            writeFile(path(), content);
        db = openStore(dir.path(), "ostrel_v2_side");
        EXPECT_FALSE(*runTask(db->isConversationDeleted("a@x")));
        EXPECT_EQ(*runTask(db->getMamCursor("a@x")), MamCursor{});
        EXPECT_FALSE(*runTask(db->orderRepairDone()));
        // Two layers: runTask wraps the task's outcome, and the arrow reaches the optional inside
        // it, which says whether a value was stored.
        EXPECT_FALSE(runTask(db->lastFullMamSyncAt())->has_value());
        EXPECT_FALSE(runTask(db->monitorAlertLevel())->has_value());
        // A damaged tombstone counts as absent everywhere.
        EXPECT_TRUE(runTask(db->deletedConversationPeers())->isEmpty());
    }
}

TEST_F(SideFileOps, FileOnDiskByteForByte)
{
    // The resource is cut off: the mark is read back below under the bare "a@x".
    runTask(db->markConversationDeleted("a@x/phone", 1000, 3));
    runTask(db->markConversationDeleted(QString::fromUtf8("Бо@x"), 5, std::nullopt));
    MamCursor cursor;
    cursor.tailTs = 200;
    cursor.addCover(10, 20);
    cursor.addCover(21, 30);
    runTask(db->setMamCursor("a@x", cursor));
    runTask(db->setLastActiveChat(QStringLiteral("a@x")));
    runTask(db->setOrderRepairDone());
    runTask(db->setLastFullMamSyncAt(1700000000000));
    runTask(db->setMonitorAlertLevel("warning"));
    runTask(db->setLastActiveChat(std::nullopt)); // keeps its first position
    runTask(db->clearMamCursor("nobody@x"));      // rewrites, keeps content
    // The order of the calls above matters, since the comparison covers key order as well as
    // values. Changing the format or that sequence means changing the fixture too.
    const QByteArray expected = readFile(QStringLiteral(OSTREL_SOURCE_DIR "/tests/store/fixtures/side_file.json"));
    // Without this stop, an unreadable fixture could match an equally empty side file.
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(readFile(path()), expected.trimmed());

    EXPECT_EQ(*runTask(db->getConversationDeleted("a@x")), (DeletedConversationMarker{1000, 3}));
    EXPECT_EQ(*runTask(db->getMamCursor("a@x/r")), cursor);
    EXPECT_TRUE(*runTask(db->orderRepairDone()));
    EXPECT_EQ(*runTask(db->lastFullMamSyncAt()), 1700000000000);
    EXPECT_EQ(*runTask(db->monitorAlertLevel()), "warning");
    EXPECT_EQ(*runTask(db->deletedConversationPeers()), (QSet<QString>{"a@x", QString::fromUtf8("Бо@x")}));
}

TEST_F(SideFileOps, TombstoneRules)
{
    runTask(db->markConversationDeleted("a@x", 1000, 2));
    runTask(db->markConversationDeleted("n@x", 1000, std::nullopt));
    // The deletion time itself is included: a message at 1000 is dropped, one at 1001 is kept.
    EXPECT_TRUE(*runTask(db->shouldDropDeletedConversationMessage("a@x", 1000)));
    EXPECT_FALSE(*runTask(db->shouldDropDeletedConversationMessage("a@x", 1001)));
    struct Case {
        const char *jid;
        qint64 time, rev;
        bool apply;
    };
    // The revision decides first and time only breaks a tie. Against the mark (1000, revision 2),
    // revision 3 applies even at time 5, and revision 1 is refused even at 5000. At equal
    // revisions the time must be strictly later. The mark without a revision behaves here as
    // revision 0, and a peer with no mark accepts the deletion.
    const Case cases[] = {{"a@x", 1000, 2, false}, {"a@x", 1001, 2, true}, {"a@x", 5, 3, true},
                          {"a@x", 5000, 1, false}, {"n@x", 1, 1, true},    {"n@x", 1000, 0, false},
                          {"free@x", 0, 0, true}};
    for (const Case &c : cases)
        EXPECT_EQ(*runTask(db->shouldApplyServerDeletion(c.jid, c.time, c.rev)), c.apply) << c.jid << c.time << c.rev;

    putRaw(*db, std::vector<ChatSession>{makeSession("a@x", 1), makeSession("keep@x", 1)});
    runTask(db->pruneTombstonedSessions());
    EXPECT_EQ(allSessions(*db).size(), 1u);

    runTask(db->clearLocalDeletionsExcept({"n@x"}));
    EXPECT_EQ(*runTask(db->deletedConversationPeers()), QSet<QString>{"n@x"});
}

TEST_F(SideFileOps, ConcurrentSettersLoseNothing)
{
    // QCoro tasks start when created, so all hundred are under way before the first is waited for.
    // Odd numbers write cursors and even ones deletion marks, into the same file; an update
    // working from a stale copy would lose a neighbour's entry.
    std::vector<QCoro::Task<>> pending;
    for (int i = 0; i < 100; ++i) {
        MamCursor c;
        c.tailTs = i;
        pending.push_back(i % 2 ? db->setMamCursor(QStringLiteral("p%1@x").arg(i), c)
                                : db->markConversationDeleted(QStringLiteral("p%1@x").arg(i), i, std::nullopt));
    }
    for (auto &t : pending)
        EXPECT_TRUE(runTask(std::move(t)));
    for (int i = 0; i < 100; ++i) {
        const QString jid = QStringLiteral("p%1@x").arg(i);
        if (i % 2)
            EXPECT_EQ(runTask(db->getMamCursor(jid))->tailTs, i);
        else
            EXPECT_TRUE(*runTask(db->isConversationDeleted(jid)));
    }
}

TEST(SideFileCrash, KilledWriterLeavesReadableFile)
{
    TempDir dir;
    const QString path = dir.file("crash_ui.json");
    qint64 lastWrite = -1;
    for (int round = 0; round < 12; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SideFile file(path);
            // Large enough to make each write take time, and its length shows afterwards whether
            // the content is whole.
            const std::string filler(200'000, 'x');
            // Has no exit, so the child never returns into the test framework; only the signal
            // ends it.
            for (int i = 0;; ++i) {
                file.update([&](nlohmann::ordered_json &json) {
                    json["n"] = i;
                    json["filler"] = filler;
                    return true;
                });
            }
        }
        // Let the writer finish at least one write (a loaded machine can be slow to start it), then kill it
        // at a random point of a later one.
        if (round == 0) {
            // Only the first round needs this, as later ones start with the file left by the round
            // before. The wait is bounded at roughly ten seconds.
            for (int waited = 0; waited < 10000 && readFile(path).isEmpty(); waited += 5)
                usleep(5000);
        }
        // Between 5 and just under 25 milliseconds.
        usleep(useconds_t(5000 + QRandomGenerator::global()->bounded(20000)));
        kill(child, SIGKILL);
        int status = 0;
        // Reaps the child, so no writer is alive when the file is read.
        waitpid(child, &status, 0);
        const QByteArray bytes = readFile(path);
        // With exceptions off, broken text gives a discarded value, which is not an object and
        // fails the check below with its round and size.
        const auto json = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
        ASSERT_TRUE(json.is_object()) << "round " << round << ", " << bytes.size() << " bytes";
        EXPECT_EQ(json["filler"].get<std::string>().size(), 200'000u);
        // Each child counts from 0 again, so the highest number over all rounds is kept.
        lastWrite = std::max<qint64>(lastWrite, json["n"].get<qint64>());
    }
    EXPECT_GE(lastWrite, 0);
}
