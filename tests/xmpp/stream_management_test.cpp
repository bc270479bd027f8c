/*
 * Exercises the pair that keeps an XMPP stream resumable: StreamManagement numbers outgoing
 * stanzas, drops them once acknowledged and counts inbound ones, while SmStore keeps that state in
 * SQLite. A test usually opens a store, attaches a StreamManagement, calls enabled, then tracks,
 * writes and acknowledges stanzas. A restart is played by letting both go out of scope and
 * building a new pair on the same folder. The later tests turn to the store itself: unreadable
 * files, permissions, leftovers on disk, deferred and failing writes. Several read the raw bytes
 * or use a second SQLite connection, to see what has reached the file and not what is still in
 * memory.
 */
#include "support/temp_dir.h"
#include "xmpp/sm_store.h"
#include "xmpp/stream_management.h"

#include <QDir>
#include <QFile>

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace ostrel::xmpp;

namespace {

const QString kAccount = QStringLiteral("alice@localhost");

// Writes every queued stanza on the current stream, as the client does when nothing is in flight.
void writeAll(StreamManagement &sm)
{
    // Each pass marks the stanza just offered as written, and the loop ends once nextToWrite has
    // nothing more to offer.
    while (sm.nextToWrite(1 << 30))
        sm.markWritten();
}

TEST(StreamManagement, AcknowledgementsTrimTheQueueAndSurviveARestart)
{
    ostrel::test::TempDir dir;
    {
        // The inner scope is the first run of the program; leaving it destroys the
        // StreamManagement first and then the store it points to.
        SmStore store(dir.path());
        ASSERT_TRUE(store.isOpen());
        StreamManagement sm(&store, kAccount);
        EXPECT_FALSE(sm.canResume());
        // enabled returns the stanzas carried over from an earlier session, and a new account has
        // none.
        EXPECT_TRUE(sm.enabled(QStringLiteral("s1"), true, QStringLiteral("alice@localhost/r")).empty());
        for (int i = 1; i <= 4; ++i)
            EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='%1'/>").arg(i)));
        EXPECT_TRUE(sm.track(QStringLiteral("iq"), QStringLiteral("<iq id='5'/>")));
        writeAll(sm);
        EXPECT_TRUE(sm.acknowledge(2));
        EXPECT_EQ(sm.unacknowledged(), 3);
        // Five were sent and two acknowledged, so 9 is too high and 1 too low. A refused count
        // must leave the queue as it was, which the next check on the 3 confirms.
        EXPECT_FALSE(sm.acknowledge(9)) << "more than was sent";
        EXPECT_FALSE(sm.acknowledge(1)) << "going backwards";
        EXPECT_EQ(sm.unacknowledged(), 3);
        sm.countInbound();
        sm.countInbound();
    }
    SmStore store(dir.path());
    StreamManagement sm(&store, kAccount);
    EXPECT_TRUE(sm.canResume());
    EXPECT_EQ(sm.resumeId(), u"s1");
    EXPECT_EQ(sm.sessionJid(), u"alice@localhost/r");
    // saveInbound was not called in the first run, so the two counts had to be saved as that run
    // closed.
    EXPECT_EQ(sm.inbound(), 2u);
    EXPECT_EQ(sm.unacknowledged(), 3);

    // Resumed: what the server handled is dropped, the rest comes back for sending.
    // An h past what was sent resumes nothing and changes nothing.
    EXPECT_FALSE(sm.resumed(6));
    EXPECT_EQ(sm.unacknowledged(), 3);
    EXPECT_FALSE(sm.active());
    // Resumed: what the server handled is dropped, the rest comes back for sending.
    const auto resend = sm.resumed(3);
    ASSERT_TRUE(resend);
    ASSERT_EQ(resend->size(), 2u);
    EXPECT_EQ((*resend)[0].xml, u"<message id='4'/>");
    EXPECT_EQ((*resend)[1].xml, u"<iq id='5'/>");
}

// The inbound count as the file holds it.
qint64 savedInbound(const ostrel::test::TempDir &dir)
{
    sqlite3 *reader = nullptr;
    if (sqlite3_open(dir.file(QString::fromLatin1(SmStore::kFileName)).toUtf8().constData(), &reader) != SQLITE_OK)
        return -1;
    sqlite3_stmt *st = nullptr;
    // Stays -1 if the open, the query or the row is missing, so a failure cannot pass for a stored
    // count of 0.
    qint64 value = -1;
    if (sqlite3_prepare_v2(reader, "SELECT inbound FROM sm_session", -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW)
        value = sqlite3_column_int64(st, 0);
    // Finalized before the close, because sqlite3_close refuses while a statement is still
    // outstanding. A null statement is harmless here.
    sqlite3_finalize(st);
    sqlite3_close(reader);
    return value;
}

TEST(StreamManagement, InboundCountIsWrittenOncePerBurstAndWhenTheTransportGoes)
{
    ostrel::test::TempDir dir;
    SmStore store(dir.path());
    StreamManagement sm(&store, kAccount);
    (void)sm.enabled(QStringLiteral("s1"), true, QStringLiteral("alice@localhost/r"));
    for (int i = 0; i < 3; ++i)
        sm.countInbound();
    EXPECT_EQ(sm.inbound(), 3u);
    EXPECT_TRUE(sm.inboundUnsaved());
    // The file still has 0 while memory has 3: counting alone must not cost a write for each
    // stanza received.
    EXPECT_EQ(savedInbound(dir), 0) << "a write per stanza";
    sm.saveInbound();
    EXPECT_FALSE(sm.inboundUnsaved());
    EXPECT_EQ(savedInbound(dir), 3);
    sm.countInbound();
    sm.countInbound();
    // No saveInbound comes before this, so suspend itself has to write the two new counts: 3 + 2 =
    // 5.
    sm.suspend();
    EXPECT_EQ(savedInbound(dir), 5) << "the count a resume needs was left unsaved";
}

TEST(StreamManagement, FailedResumeCarriesOnlyMessagesIntoTheNextSession)
{
    ostrel::test::TempDir dir;
    {
        SmStore store(dir.path());
        StreamManagement sm(&store, kAccount);
        (void)sm.enabled(QStringLiteral("s1"), true, QStringLiteral("alice@localhost/r"));
        EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='1'/>")));
        EXPECT_TRUE(sm.track(QStringLiteral("presence"), QStringLiteral("<presence/>")));
        EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='3'/>")));
        EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='4'/>")));
        writeAll(sm);
        // The server handled one stanza, so message 1 is dropped. Of the remaining three the
        // presence is dropped as well, since it belonged to the lost session, which leaves
        // messages 3 and 4.
        sm.resumeFailed(1u);
        EXPECT_FALSE(sm.canResume());
    }
    // A restart between the failure and the new session loses nothing.
    SmStore store(dir.path());
    StreamManagement sm(&store, kAccount);
    EXPECT_FALSE(sm.canResume());
    const auto carried = sm.enabled(QStringLiteral("s2"), true, QStringLiteral("alice@localhost/q"));
    ASSERT_EQ(carried.size(), 2u);
    EXPECT_EQ(carried[0].xml, u"<message id='3'/>");
    // Numbering starts again at 1, because the server counts from zero on a new stream. That is
    // why acknowledge(2) below clears both, although they were third and fourth before.
    EXPECT_EQ(carried[0].seq, 1u);
    EXPECT_EQ(carried[1].seq, 2u);
    writeAll(sm);
    EXPECT_TRUE(sm.acknowledge(2));
    EXPECT_EQ(sm.unacknowledged(), 0);
    // Carried once: a second new session has nothing left to send.
    EXPECT_TRUE(sm.enabled(QStringLiteral("s3"), true, QStringLiteral("alice@localhost/q")).empty());
}

TEST(StreamManagement, SessionWithoutResumptionStillTracksAcks)
{
    // The braces matter: with round brackets this line would declare a function and not a store.
    SmStore store{QString()};
    StreamManagement sm(&store, kAccount);
    (void)sm.enabled(QStringLiteral("s"), false, QStringLiteral("alice@localhost/r"));
    // The second argument of enabled was false, so there is nothing to resume, yet
    // acknowledgements must still trim the queue.
    EXPECT_FALSE(sm.canResume());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(sm.track(QStringLiteral("iq"), QStringLiteral("<iq/>")));
    writeAll(sm);
    EXPECT_TRUE(sm.acknowledge(3));
    EXPECT_EQ(sm.unacknowledged(), 0);
    // Repeating the last count is accepted, as a server may answer again with nothing new handled;
    // only a lower one counts as going backwards.
    EXPECT_TRUE(sm.acknowledge(3));
}

TEST(StreamManagement, QueueIsBoundedAndMakesRoomWhenAcknowledged)
{
    SmStore store{QString()};
    StreamManagement sm(&store, kAccount);
    (void)sm.enabled(QStringLiteral("s"), true, QStringLiteral("alice@localhost/r"));
    // The queue is filled to exactly its limit, so the next stanza is the first to be refused.
    for (int i = 0; i < StreamManagement::kMaxUnacknowledged; ++i)
        ASSERT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='%1'/>").arg(i))) << i;
    EXPECT_TRUE(sm.queueFull());
    EXPECT_FALSE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='over'/>")));
    EXPECT_EQ(sm.unacknowledged(), StreamManagement::kMaxUnacknowledged);
    // Counting a refused stanza would put the client's numbers one ahead of the server's, and
    // later acknowledgements would no longer match the right stanzas.
    EXPECT_EQ(sm.sentCount(), quint32(StreamManagement::kMaxUnacknowledged)) << "a refused stanza is not counted";
    writeAll(sm);
    // Two places become free and one is used by the stanza below, which must also show up as the
    // last entry in the store.
    EXPECT_TRUE(sm.acknowledge(2));
    EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='next'/>")));
    EXPECT_EQ(store.load(kAccount).queue.back().xml, u"<message id='next'/>");
}

} // namespace

namespace {

TEST(SmStore, UnreadableFileIsMovedAsideAndReplaced)
{
    ostrel::test::TempDir dir;
    const QString path = dir.file(QString::fromLatin1(SmStore::kFileName));
    {
        // The inner scope closes the file, so its 4096 bytes are on disk before the store looks at
        // it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    }
    SmStore store(dir.path());
    ASSERT_TRUE(store.isOpen());
    ASSERT_FALSE(store.movedAside().isEmpty());
    QFile aside(store.movedAside());
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // The old content must survive byte for byte under its new name, so the store may not
    // overwrite it in place.
    EXPECT_EQ(aside.readAll(), QByteArray(4096, 'x'));
    // The fresh file works.
    StreamManagement sm(&store, kAccount);
    (void)sm.enabled(QStringLiteral("s"), true, QStringLiteral("alice@localhost/r"));
    EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message/>")));
    EXPECT_EQ(store.load(kAccount).queue.size(), 1u);
}

} // namespace

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st {};
    // A path that does not exist gives 0, which fails the comparisons below just as a wrong mode
    // would.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Restores the process umask at scope end.
struct Umask {
    // umask sets the new mask and returns the old one in a single call, so the value to restore is
    // captured here. The mask belongs to the whole process, not to this test alone.
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

TEST(SmStore, FileJournalsAndNewFoldersAreOwnerOnly)
{
    // Under this mask, files and folders made with the usual defaults would be readable by others
    // (0644 and 0755), so the owner-only modes below have to come from the store.
    Umask wide(022);
    ostrel::test::TempDir dir;
    const QString root = dir.file(QStringLiteral("data/xmpp"));
    const QString path = QDir(root).filePath(QString::fromLatin1(SmStore::kFileName));
    {
        SmStore store(root);
        ASSERT_TRUE(store.isOpen());
        StreamManagement sm(&store, kAccount);
        (void)sm.enabled(QStringLiteral("s"), true, QStringLiteral("alice@localhost/r"));
        EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message><body>hello</body></message>")));
        // Both levels of "data/xmpp" are new, and the parent must be as closed as the folder
        // inside it.
        EXPECT_EQ(modeOf(dir.file(QStringLiteral("data"))), 0700u);
        EXPECT_EQ(modeOf(root), 0700u);
        EXPECT_EQ(modeOf(path), 0600u);
        // The log and shared-memory files are normally removed when the store closes, so they are
        // checked while it is still open.
        EXPECT_EQ(modeOf(path + QStringLiteral("-wal")), 0600u);
        EXPECT_EQ(modeOf(path + QStringLiteral("-shm")), 0600u);
    }
    // A file an earlier version left readable by others is narrowed when opened.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    SmStore again(root);
    ASSERT_TRUE(again.isOpen());
    EXPECT_EQ(modeOf(path), 0600u);
    // Narrowing the mode must not cost the stanza saved in the first run.
    EXPECT_EQ(again.load(kAccount).queue.size(), 1u);
}

TEST(SmStore, AcknowledgedStanzasDoNotStayOnDisk)
{
    ostrel::test::TempDir dir;
    const QString path = dir.file(QString::fromLatin1(SmStore::kFileName));
    const QByteArray secret = "secret-body-7f3a9c";
    // Searches raw bytes, not rows, so text left behind in freed pages or in the log is found as
    // well. A file that is not there reads as empty and counts as not holding it.
    auto onDisk = [&] {
        return readAll(path).contains(secret) || readAll(path + QStringLiteral("-wal")).contains(secret)
            || readAll(path + QStringLiteral("-journal")).contains(secret);
    };
    SmStore store(dir.path());
    StreamManagement sm(&store, kAccount);
    (void)sm.enabled(QStringLiteral("s"), true, QStringLiteral("alice@localhost/r"));
    EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message><body>%1</body></message>")
                                                         .arg(QString::fromLatin1(secret))));
    EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message><body>other</body></message>")));
    // Shows that the search can find the text at all; without this, the EXPECT_FALSE below could
    // pass for the wrong reason.
    ASSERT_TRUE(onDisk()) << "kept until acknowledged";
    writeAll(sm);
    EXPECT_TRUE(sm.acknowledge(1));
    // Deleting the row is not enough, since older copies of its page can linger in the log until
    // it is folded into the file.
    EXPECT_TRUE(store.checkpoint());
    EXPECT_FALSE(onDisk());
    EXPECT_EQ(store.load(kAccount).queue.size(), 1u);
}

TEST(SmStore, DeferredStanzasReachTheFileBeforeAnythingElseDoes)
{
    ostrel::test::TempDir dir;
    const QString path = dir.file(QString::fromLatin1(SmStore::kFileName));
    const auto inFile = [&](const char *text) {
        return readAll(path).contains(text) || readAll(path + QStringLiteral("-wal")).contains(text);
    };
    {
        SmStore store(dir.path());
        StreamManagement sm(&store, kAccount);
        (void)sm.enabled(QStringLiteral("s"), true, QStringLiteral("alice@localhost/r"));
        // From here on, tracked stanzas wait in the store's memory until a flush or another write
        // takes them along.
        store.setDeferring(true);
        for (int i = 1; i <= 3; ++i)
            EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='burst-%1'/>").arg(i)));
        EXPECT_TRUE(store.hasUnflushed());
        EXPECT_FALSE(inFile("burst-3")) << "not kept for the flush";
        EXPECT_TRUE(store.flush());
        EXPECT_FALSE(store.hasUnflushed());
        EXPECT_TRUE(inFile("burst-1") && inFile("burst-3"));

        // Acknowledged while kept: never written. The rest goes in with the acknowledgement.
        EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='acked-early'/>")));
        EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='kept-5'/>")));
        writeAll(sm);
        // The three burst stanzas and "acked-early" are the four acknowledged, so only "kept-5"
        // still has to be written.
        EXPECT_TRUE(sm.acknowledge(4));
        EXPECT_FALSE(inFile("acked-early"));
        EXPECT_TRUE(inFile("kept-5"));

        // A read sees what is kept; so does the next run when the store closes with stanzas kept.
        EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='kept-6'/>")));
        // "kept-5" is in the file and "kept-6" still waiting, so a count of 2 shows that load
        // takes in both.
        EXPECT_EQ(store.load(kAccount).queue.size(), 2u);
        EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='kept-7'/>")));
    }
    SmStore store(dir.path());
    const SmPersistedState state = store.load(kAccount);
    // "kept-7" was still waiting when the scope ended, so the closing store had to write it. Seven
    // were tracked (3 + 2 + 2) and four acknowledged, which leaves 5, 6 and 7.
    ASSERT_EQ(state.queue.size(), 3u);
    EXPECT_EQ(state.acked, 4u);
    EXPECT_EQ(state.sent, 7u);
    EXPECT_EQ(state.queue.back().xml, u"<message id='kept-7'/>");
    EXPECT_FALSE(state.streamId.isEmpty());
}

// One flushed batch holding two accounts' stanzas, interleaved: each account keeps its own queue and its own
// last sent number.
TEST(SmStore, AFlushedBatchKeepsEachAccountsQueueAndSentCount)
{
    ostrel::test::TempDir dir;
    const QString bob = QStringLiteral("bob@localhost");
    {
        SmStore store(dir.path());
        StreamManagement alice(&store, kAccount);
        StreamManagement other(&store, bob);
        (void)alice.enabled(QStringLiteral("a"), true, QStringLiteral("alice@localhost/r"));
        (void)other.enabled(QStringLiteral("b"), true, QStringLiteral("bob@localhost/r"));
        store.setDeferring(true);
        for (int i = 1; i <= 3; ++i) {
            EXPECT_TRUE(alice.track(QStringLiteral("message"), QStringLiteral("<message id='a%1'/>").arg(i)));
            // The batch becomes a1, b1, a2, b2, a3. The unequal totals of 3 and 2 would expose a
            // sent count saved under the wrong account.
            if (i < 3) {
                EXPECT_TRUE(other.track(QStringLiteral("iq"), QStringLiteral("<iq id='b%1'/>").arg(i)));
            }
        }
        EXPECT_TRUE(store.flush());
    }
    SmStore store(dir.path());
    const SmPersistedState a = store.load(kAccount);
    const SmPersistedState b = store.load(bob);
    EXPECT_EQ(a.sent, 3u);
    EXPECT_EQ(b.sent, 2u);
    ASSERT_EQ(a.queue.size(), 3u);
    ASSERT_EQ(b.queue.size(), 2u);
    EXPECT_EQ(a.queue.back().xml, u"<message id='a3'/>");
    EXPECT_EQ(b.queue.front().xml, u"<iq id='b1'/>");
    EXPECT_EQ(b.queue.back().kind, u"iq");
}

TEST(SmStore, FailedWritesAreLoggedAndLeaveTheFileConsistent)
{
    ostrel::test::TempDir dir;
    QStringList lines;
    SmStore store(dir.path(), [&lines](LogLevel, const QString &line) { lines << line; });
    StreamManagement sm(&store, kAccount);
    (void)sm.enabled(QStringLiteral("s"), true, QStringLiteral("alice@localhost/r"));
    EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='1'/>")));
    // Rules out earlier trouble, so whatever is logged from here on comes from the dropped table.
    ASSERT_TRUE(lines.isEmpty()) << lines.join(u'\n').toStdString();

    // Another writer breaks the schema under the store: every later write fails.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file(QString::fromLatin1(SmStore::kFileName)).toUtf8().constData(), &other), SQLITE_OK);
    // Only sm_session goes; sm_queue stays, so the rows in it can still be examined at the end.
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE sm_session", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // Tracked in memory still; the failure is logged, without the stanza.
    EXPECT_TRUE(sm.track(QStringLiteral("message"), QStringLiteral("<message id='secret-2'/>")));
    // The queue in memory goes on working although the write failed: both stanzas are counted, and
    // the acknowledgement below is accepted.
    EXPECT_EQ(sm.unacknowledged(), 2);
    writeAll(sm);
    EXPECT_TRUE(sm.acknowledge(1));
    sm.countInbound();
    sm.saveInbound();
    // Only the start of each line is compared, which ties it to the operation that failed and
    // leaves the rest of the wording free.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &l) {
        return l.startsWith(u"[xmpp] stream-management database: queue failed");
    })) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &l) {
        return l.startsWith(u"[xmpp] stream-management database: acknowledge failed");
    })) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &l) {
        return l.startsWith(u"[xmpp] stream-management database: count inbound failed");
    })) << lines.join(u'\n').toStdString();
    // Stanzas carry private text, so no logged line may quote the one whose write failed.
    for (const QString &line : lines)
        EXPECT_FALSE(line.contains(u"secret-2")) << line.toStdString();
    // The queue write was rolled back with its transaction: the file still holds only the first stanza.
    sqlite3 *reader = nullptr;
    // A separate connection sees only committed data, so it shows what a restart would find.
    ASSERT_EQ(sqlite3_open(dir.file(QString::fromLatin1(SmStore::kFileName)).toUtf8().constData(), &reader), SQLITE_OK);
    sqlite3_stmt *count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT xml FROM sm_queue", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // The first stanza was acknowledged in memory yet is still here, because that write failed
    // too. The text pointer is valid only until the next step, so it is compared before stepping
    // on.
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(count, 0)), "<message id='1'/>");
    EXPECT_EQ(sqlite3_step(count), SQLITE_DONE);
    sqlite3_finalize(count);
    sqlite3_close(reader);
}

} // namespace
