// The stream-management file damaged, inconsistent, or on a full disk.
#include "support/temp_dir.h"
#include "xmpp/sm_store.h"
#include "xmpp/stream_management.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>

#include <sqlite3.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

using namespace ostrel::xmpp;

namespace {

const QString kAccount = QStringLiteral("alice@localhost");

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened reads as empty, so a missing file and an empty one look alike
    // to the caller.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // A failed ASSERT returns from this helper only and not from the test that called it.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

void rawExec(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char *err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    // The text is copied before sqlite3_free releases it, and the result is checked only after the
    // close, so a failing statement does not leave the connection open.
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// A resumable session with stanzas 1..40 sent, 1..10 acknowledged; the file and its log as they stood open.
void makeSession(const QString &root, QByteArray *file = nullptr, QByteArray *log = nullptr)
{
    const QString path = QDir(root).filePath(QString::fromLatin1(SmStore::kFileName));
    SmStore store(root);
    ASSERT_TRUE(store.isOpen());
    StreamManagement sm(&store, kAccount);
    (void)sm.enabled(QStringLiteral("stream-1"), true, QStringLiteral("alice@localhost/r"));
    for (int i = 1; i <= 40; ++i) {
        // The 300-character bodies give the file its size: the 30 stanzas left after the
        // acknowledgement hold at least 9000 characters, more than the 8 KiB that the damage test
        // asks for.
        ASSERT_TRUE(sm.track(QStringLiteral("message"),
                             QStringLiteral("<message id='%1'><body>%2</body></message>").arg(i).arg(QString(300, 'x'))));
        // Marked as written before the acknowledgement below, since a server can only confirm what
        // was sent to it.
        sm.markWritten();
    }
    ASSERT_TRUE(sm.acknowledge(10));
    // As the client does a moment after an acknowledgement: the file holds the session, the log what follows.
    ASSERT_TRUE(store.checkpoint());
    // These five bring the sent count to 45. With 10 acknowledged, stanzas 11 to 45 stay queued,
    // which is the 35 that the tests expect.
    for (int i = 41; i <= 45; ++i) {
        ASSERT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='%1'/>").arg(i)));
        sm.markWritten();
    }
    // Both copies are taken while the store is still open. SQLite normally folds the log into the
    // file and deletes it when the last connection closes, so a later read would find no log.
    if (file)
        *file = readAll(path);
    if (log)
        *log = readAll(path + "-wal");
}

enum class Damage { truncatedHalf, flippedMidFile, headerOverwritten };

class SmFileDamaged : public ::testing::TestWithParam<Damage> {};

} // namespace

// makeSession closes its store before returning, so the test can put back the copies taken while
// it was open, with the damage applied, as a crash might leave them. The store then has to open on
// a broken file with a log beside it.
TEST_P(SmFileDamaged, IsKeptAsideAndAFreshSessionStarts)
{
    ostrel::test::TempDir dir;
    const QString path = dir.file(QString::fromLatin1(SmStore::kFileName));
    QByteArray file, log;
    makeSession(dir.path(), &file, &log);
    // An ASSERT that fails inside makeSession ends only that function, so the test has to stop
    // itself here.
    if (HasFatalFailure())
        return;
    // With more than 8192 bytes, the middle lies beyond byte 4096, well clear of the 100-byte
    // header that has a case of its own.
    ASSERT_GT(file.size(), 8 * 1024);
    switch (GetParam()) {
    case Damage::truncatedHalf:
        file.truncate(file.size() / 2);
        writeAll(path + "-wal", log);
        break;
    case Damage::flippedMidFile:
        // Inverting the bits changes each of the 256 bytes whatever it held, so the damage cannot
        // turn out to be a no-op.
        for (qsizetype i = file.size() / 2; i < file.size() / 2 + 256; ++i)
            file[i] = char(~file[i]);
        writeAll(path + "-wal", log);
        break;
    case Damage::headerOverwritten:
        // An SQLite file starts with a 100-byte header, so this wipes the signature and the page
        // size while leaving the pages' other content in place.
        for (int i = 0; i < 100; ++i)
            file[i] = char(0x5a);
        writeAll(path + "-wal", log);
        break;
    }
    writeAll(path, file);

    QStringList lines;
    SmStore store(dir.path(), [&](LogLevel, const QString &line) { lines << line; });
    ASSERT_TRUE(store.isOpen());
    // The store must get a new file on disk; falling back to memory would lose the session at the
    // next restart.
    EXPECT_FALSE(store.inMemory());
    if (GetParam() == Damage::flippedMidFile && store.movedAside().isEmpty()) {
        // The flipped bytes fell in space the file does not use (deleted rows are zeroed): nothing read back
        // may differ from what was written.
        const SmPersistedState state = store.load(kAccount);
        EXPECT_EQ(state.streamId, u"stream-1");
        // Entry i holds stanza i + 11, from 11 at index 0 to 45 at index 34.
        ASSERT_EQ(state.queue.size(), 35u);
        for (size_t i = 0; i < state.queue.size(); ++i)
            EXPECT_TRUE(state.queue[i].xml.startsWith(QStringLiteral("<message id='%1'").arg(i + 11))) << i;
        return;
    }
    ASSERT_FALSE(store.movedAside().isEmpty()) << lines.join('\n').toStdString();
    // The variable holds the bytes after the damage was applied, so neither the opening attempt
    // nor the log may have changed the file before it was moved.
    EXPECT_EQ(readAll(store.movedAside()), file) << "the damaged file is kept as it was";
    StreamManagement sm(&store, kAccount);
    EXPECT_FALSE(sm.canResume());
    // The fresh file works.
    (void)sm.enabled(QStringLiteral("stream-2"), true, QStringLiteral("alice@localhost/r"));
    EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message/>")));
    EXPECT_EQ(store.load(kAccount).queue.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EachWay, SmFileDamaged,
                         ::testing::Values(Damage::truncatedHalf, Damage::flippedMidFile, Damage::headerOverwritten),
                         [](const ::testing::TestParamInfo<Damage> &info) {
                             switch (info.param) {
                             case Damage::truncatedHalf:
                                 return std::string("TruncatedToHalfWithItsLog");
                             case Damage::flippedMidFile:
                                 return std::string("BytesFlippedMidFile");
                             case Damage::headerOverwritten:
                                 return std::string("HeaderOverwritten");
                             }
                             // Reached only for a value outside the enumerators; GoogleTest needs
                             // a non-empty name for a real case.
                             return std::string();
                         });

// The edits leave a sound SQLite file whose numbers contradict each other, so SQLite has nothing
// to complain of and the check has to come from comparing acked, sent and the queue.
TEST(SmFileInconsistent, StartsAFreshSessionWithoutResendingWhatWasAcknowledged)
{
    struct Case {
        const char *what;
        const char *sql;
        std::vector<int> resent; // message ids carried into the fresh session
    };
    // Before the edit, sent is 45, acked is 10 and the queue runs from 11 to 45. Messages above
    // the stored acked value are carried over: 50 leaves none, 20 leaves 21 to 45. Neither a hole
    // at 30 nor a sent count of 30 makes the remaining messages any less unacknowledged, so they
    // all go along.
    const Case cases[] = {
        {"acknowledged above what was sent", "UPDATE sm_session SET acked = 50", {}},
        {"acknowledged above queued numbers", "UPDATE sm_session SET acked = 20", {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45}},
        {"a hole in the queue", "DELETE FROM sm_queue WHERE seq = 30",
         {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45}},
        {"sent below the queue's end", "UPDATE sm_session SET sent = 30",
         {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ostrel::test::TempDir dir;
        makeSession(dir.path());
        if (HasFatalFailure())
            return;
        rawExec(dir.file(QString::fromLatin1(SmStore::kFileName)), c.sql);
        QStringList lines;
        SmStore store(dir.path(), [&](LogLevel, const QString &line) { lines << line; });
        StreamManagement sm(&store, kAccount);
        EXPECT_FALSE(sm.canResume()) << "an inconsistent state is never resumed";
        EXPECT_TRUE(lines.join('\n').contains("does not add up")) << lines.join('\n').toStdString();
        const auto carried = sm.enabled(QStringLiteral("stream-2"), true, QStringLiteral("alice@localhost/r"));
        std::vector<int> ids;
        for (const auto &item : carried) {
            // The four characters of "id='" are skipped and the digits read up to the next quote,
            // so "<message id='21'>" gives 21. The XML is used because carried stanzas are
            // numbered afresh for the new session.
            const qsizetype at = item.xml.indexOf("id='") + 4;
            ids.push_back(item.xml.mid(at, item.xml.indexOf('\'', at) - at).toInt());
        }
        EXPECT_EQ(ids, c.resent);
    }
}

// The counterpart of the test above: the same session without an edit resumes, so the refusals
// there come from the edits.
TEST(SmFileInconsistent, AConsistentFileStillResumes)
{
    ostrel::test::TempDir dir;
    makeSession(dir.path());
    SmStore store(dir.path());
    StreamManagement sm(&store, kAccount);
    EXPECT_TRUE(sm.canResume());
    EXPECT_EQ(sm.unacknowledged(), 35);
}

TEST(SmFileDiskFull, AFileThatCannotOpenOnAFullDiskIsLeftAsItIs)
{
    ostrel::test::TempDir dir;
    const QString vol = dir.file("vol");
    QDir().mkpath(vol);
    // A 2 MB file system of its own can be filled quickly without touching the real disk.
    if (::mount("tmpfs", QFile::encodeName(vol).constData(), "tmpfs", 0, "size=2m,mode=0700") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not permitted here; the full-disk test needs root";
    // Cleans up on every later return, failed assertions included. It is declared after dir and so
    // destroyed before it, and MNT_DETACH lets the unmount go ahead even while a file is still
    // open.
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{vol};
    const QString path = QDir(vol).filePath(QString::fromLatin1(SmStore::kFileName));
    makeSession(vol);
    if (HasFatalFailure())
        return;
    const QByteArray before = readAll(path);
    {
        // Fill the disk to the last byte.
        QFile ballast(vol + "/ballast");
        ASSERT_TRUE(ballast.open(QIODevice::WriteOnly));
        const QByteArray chunk(4096, 'b');
        // The flush matters: without it QFile could take the bytes into its buffer and report
        // success on a full disk. Whole chunks go first, then single bytes take what is left.
        while (ballast.write(chunk) == chunk.size() && ballast.flush()) {
        }
        while (ballast.write("b", 1) == 1 && ballast.flush()) {
        }
    }
    {
        QStringList lines;
        SmStore store(vol, [&](LogLevel, const QString &line) { lines << line; });
        EXPECT_TRUE(store.movedAside().isEmpty()) << "a full disk is not a damaged file";
        EXPECT_EQ(readAll(path), before);
        // Whether it opened or fell back to memory, the session goes on.
        EXPECT_TRUE(store.isOpen());
        // Both outcomes are allowed, but a fall back to memory must be logged, as what is tracked
        // from then on does not reach the file.
        if (store.inMemory()) {
            EXPECT_FALSE(lines.isEmpty());
        }
    }
    // With space again, the untouched file must give back the whole session: 45 sent less 10
    // acknowledged.
    QFile::remove(vol + "/ballast");
    SmStore store(vol);
    EXPECT_TRUE(store.movedAside().isEmpty());
    StreamManagement sm(&store, kAccount);
    EXPECT_TRUE(sm.canResume());
    EXPECT_EQ(sm.unacknowledged(), 35);
}
