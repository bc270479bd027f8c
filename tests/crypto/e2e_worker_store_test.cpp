// The crypto worker with a real SQLite store: an account and its sessions survive a restart as pickles.
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/local/olm_session_write.h"

#include "support/coro_helpers.h"
#include "worker_test_support.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QSaveFile>

#include <unistd.h>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Both processes of the crash test use these values: the database is named after kAlice on each
// side, and the row the parent saves must carry the address and device that the child sends to.
const QString kAlice = QStringLiteral("alice@example.org");
const QString kBob = QStringLiteral("bob@example.org");
constexpr qint64 kAliceDevice = 11;
constexpr qint64 kBobDevice = 7;

// A file that cannot be opened reads as empty text, the same as an empty file. In the crash test a
// missing "sent" file therefore shows up as a failed search for the space, not as a read error.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeText(const QString &path, const QString &text)
{
    QSaveFile file(path);
    // The chain stops at the first failure. QSaveFile writes to a temporary file, and commit()
    // puts it in place, so a reader finds the whole text or nothing new. Without commit() the text
    // would be dropped.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        std::abort();
}

} // namespace

// A restart: the account and its session come back from their pickles, kept in a real store.
TEST(E2eWorkerStore, SessionsSurviveARestartThroughTheStore)
{
    ostrel::test::TempDir dir;
    auto db = runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kAlice)));
    ASSERT_TRUE(db.has_value() && *db);
    auto alice = spawnWorker();
    auto bob = spawnWorker();
    ASSERT_TRUE(alice && bob);
    const auto aliceKeys = runTask(alice->createAccount());
    const auto bobKeys = runTask(bob->createAccount());
    // Bob has to publish before alice can send: his one-time key is what opens a session that
    // alice does not hold yet.
    const auto bobPublished = runTask(bob->publishKeys());
    ASSERT_TRUE(aliceKeys && bobKeys && bobPublished);

    const auto first = runTask(alice->encryptToDevice(kBob, kBobDevice, bobKeys->curve25519,
                                                        bobPublished->oneTimeKeys.first().key, QStringLiteral("one")));
    ASSERT_TRUE(first.has_value());
    // Taken after the encryption, so the pickle holds the session as it stands after "one" and the
    // restarted worker carries on from there.
    const auto sessionPickle = runTask(alice->persistSession(kBob, kBobDevice, first->sessionId));
    const auto accountPickle = runTask(alice->persistAccount());
    ASSERT_TRUE(sessionPickle && accountPickle);
    // The pickle goes into the database as it is, so the key it was made under must not appear in
    // its text.
    EXPECT_FALSE(sessionPickle->contains(kWorkerPickleKey));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // lastDecryptedAt keeps its default, because alice has sent on this session but read nothing
    // from it.
    OlmSession row;
    row.bareJid = kBob;
    row.deviceId = kBobDevice;
    row.sessionId = first->sessionId;
    row.sessionPickleEnc = *sessionPickle;
    row.lastUsed = now;
    ASSERT_TRUE(runTask((*db)->saveOlmSession(row)));
    // Ends the first worker before the second starts. What remains of alice is the account pickle
    // in memory and the row in the store.
    alice.reset();

    auto restarted = spawnWorker();
    ASSERT_NE(restarted, nullptr);
    // Both sides are optionals and aliceKeys was checked above, so a failed restore cannot compare
    // equal.
    EXPECT_EQ(runTask(restarted->restoreAccount(*accountPickle)), aliceKeys);
    const auto rows = runTask((*db)->getAllOlmSessions());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1);
    const OlmSession &stored = rows->first();
    const auto restored = runTask(restarted->restoreSession(stored.bareJid, stored.deviceId,
                                                            stored.sessionPickleEnc, stored.lastUsed,
                                                            stored.lastDecryptedAt));
    ASSERT_TRUE(restored.has_value());
    // No session id is passed to restoreSession, so getting the old id back shows that it came out
    // of the pickle.
    EXPECT_EQ(*restored, (E2eWorkerSession{kBob, kBobDevice, first->sessionId}));
    EXPECT_EQ(runTask(restarted->hasSendSession(kBob, kBobDevice)), true);

    // There is no one-time key here, so the call can succeed only by using the restored session.
    const auto second = runTask(
        restarted->encryptToDevice(kBob, kBobDevice, bobKeys->curve25519, std::nullopt, QStringLiteral("two")));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->sessionId, first->sessionId);
    // Bob has read nothing so far: "one" sets up his side and "two" has to fit the same session.
    // Both are checked against the identity key from before the restart.
    for (const auto &[message, text] : {std::pair{*first, QStringLiteral("one")}, std::pair{*second, QStringLiteral("two")}}) {
        const auto read =
            runTask(bob->decryptInbound(kAlice, kAliceDevice, aliceKeys->curve25519, message.type, message.message));
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->plaintext, text);
    }
    runTask((*db)->close());
}

// Child half of the test below: restores the account and its session, encrypts one message for the peer
// with the advanced session stored as a send stores it, keeps the message (what would leave as the stanza)
// and dies at once, without closing anything.
TEST(E2eWorkerStoreChild, SendThenDieRightAfterTheAnswer)
{
    // The variable both switches this test on and names the directory shared with the parent.
    // Unset, it reads as empty, and an ordinary run skips the test.
    const QString dir = qEnvironmentVariable("OSTREL_E2E_CRASH_CHILD_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "started only by the crash test";
    auto db = runTask(ChatDatabase::open(dir, ChatDatabase::dbNameForJid(kAlice)));
    auto alice = spawnWorker();
    // Each way out has its own code: 3 for the setup, 4 for the stored rows, 5 for the send and 9
    // for success. The parent accepts 9 alone. _exit runs no destructors, so nothing gets closed
    // or flushed on the way.
    if (!db || !*db || !alice)
        ::_exit(3);
    (void)runTask(alice->restoreAccount(readText(dir + QStringLiteral("/account"))));
    const auto rows = runTask((*db)->getAllOlmSessions()).value_or(QList<OlmSession>());
    if (rows.size() != 1)
        ::_exit(4);
    (void)runTask(alice->restoreSession(kBob, kBobDevice, rows[0].sessionPickleEnc, rows[0].lastUsed, std::nullopt));
    // The sink holds its own reference, so the write object lives as long as the sink does,
    // wherever the worker keeps it.
    const std::shared_ptr<OlmSessionWrite> write = (*db)->beginOlmSessionWrite();
    // The sink does not call stored itself. It passes it on with the rows, so the answer to the
    // send depends on the write and not on the sink returning.
    E2eSessionSink sink = [write](E2eWorkerFanout &fanout, std::function<void()> stored) {
        QList<OlmSession> advanced;
        for (E2eWorkerEncrypted &encrypted : fanout.encrypted) {
            OlmSession row;
            row.bareJid = kBob;
            row.deviceId = kBobDevice;
            row.sessionId = encrypted.sessionId;
            row.sessionPickleEnc = std::move(encrypted.pickle);
            advanced << row;
        }
        write->post(std::move(advanced), std::move(stored));
    };
    // Without a one-time key the send depends on the session restored above. If that restore
    // failed, the check after the send ends the child with 5.
    const QList<E2eWorkerTarget> targets{
        E2eWorkerTarget{kBob, kBobDevice, readText(dir + QStringLiteral("/peer")), std::nullopt}};
    const auto sent = runTask(alice->encryptToDevices(targets, QStringLiteral("one"), false, std::move(sink)));
    if (!sent || sent->encrypted.size() != 1 || sent->error)
        ::_exit(5);
    // Type and message go into one line, split by the parent at the first space: "0 abc" gives
    // type 0 and message "abc". A number holds no space, so the split is unambiguous.
    writeText(dir + QStringLiteral("/sent"),
              QString::number(sent->encrypted[0].type) + QLatin1Char(' ') + sent->encrypted[0].message);
    ::_exit(9);
}

// The worker answers a send only once the sessions it advanced are committed: a process that dies right after
// the answer, with its message on the way out, restarts from the advanced session. The peer reads that
// message and the next one; from the session before it, the next message would reuse its message key and
// could not be read.
TEST(E2eWorkerStore, ASendThatDiesRightAfterItsAnswerKeepsTheAdvancedSession)
{
    ostrel::test::TempDir dir;
    auto db = runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kAlice)));
    ASSERT_TRUE(db.has_value() && *db);
    auto alice = spawnWorker();
    auto bob = spawnWorker();
    ASSERT_TRUE(alice && bob);
    const auto aliceKeys = runTask(alice->createAccount());
    const auto bobKeys = runTask(bob->createAccount());
    const auto bobPublished = runTask(bob->publishKeys());
    ASSERT_TRUE(aliceKeys && bobKeys && bobPublished);
    const auto zero = runTask(alice->encryptToDevice(kBob, kBobDevice, bobKeys->curve25519,
                                                       bobPublished->oneTimeKeys.first().key, QStringLiteral("zero")));
    ASSERT_TRUE(zero.has_value());
    // Bob reads "zero" first, so both sides hold the session before the child takes over.
    const auto readZero =
        runTask(bob->decryptInbound(kAlice, kAliceDevice, aliceKeys->curve25519, zero->type, zero->message));
    ASSERT_TRUE(readZero && *readZero);
    OlmSession row;
    row.bareJid = kBob;
    row.deviceId = kBobDevice;
    row.sessionId = zero->sessionId;
    // This is the session after "zero". The row stays in memory to be compared with what the child
    // leaves in the store.
    row.sessionPickleEnc = runTask(alice->persistSession(kBob, kBobDevice, zero->sessionId)).value_or(QString());
    row.lastUsed = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(runTask((*db)->saveOlmSession(row)));
    writeText(dir.path() + QStringLiteral("/account"), runTask(alice->persistAccount()).value_or(QString()));
    writeText(dir.path() + QStringLiteral("/peer"), bobKeys->curve25519);
    alice.reset();
    // The parent lets go of the database before the child opens it, so the two processes never
    // hold it at once.
    ASSERT_TRUE(runTask((*db)->close()));
    db->reset();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OSTREL_E2E_CRASH_CHILD_DIR"), dir.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs this same test program again. The filter matters: without it the child would also run
    // this test and start a child of its own.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=E2eWorkerStoreChild.SendThenDieRightAfterTheAnswer")});
    ASSERT_TRUE(child.waitForFinished(60000));
    // A child that skipped its test would exit with 0, so this also catches a lost environment
    // variable.
    ASSERT_EQ(child.exitCode(), 9) << "the child did not get as far as its answer";
    const QString sent = readText(dir.path() + QStringLiteral("/sent"));
    const qsizetype space = sent.indexOf(QLatin1Char(' '));
    ASSERT_GT(space, 0);

    // The restart: the account and the stored session come back.
    auto reopened = runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kAlice)));
    ASSERT_TRUE(reopened.has_value() && *reopened);
    auto restarted = spawnWorker();
    ASSERT_NE(restarted, nullptr);
    ASSERT_TRUE(runTask(restarted->restoreAccount(readText(dir.path() + QStringLiteral("/account")))));
    const auto rows = runTask((*reopened)->getAllOlmSessions()).value_or(QList<OlmSession>());
    ASSERT_EQ(rows.size(), 1);
    // The same session state gives the same pickle, so a different one shows that the child's
    // advanced session reached the store before it died.
    EXPECT_NE(rows[0].sessionPickleEnc, row.sessionPickleEnc);
    ASSERT_TRUE(runTask(restarted->restoreSession(kBob, kBobDevice, rows[0].sessionPickleEnc, rows[0].lastUsed,
                                                  std::nullopt)));
    // The order matters: bob must read "one" before "two". Only then is the message key of "one"
    // used up, so that a restart from the old session would show as an unreadable "two".
    const auto one = runTask(bob->decryptInbound(kAlice, kAliceDevice, aliceKeys->curve25519,
                                                 sent.left(space).toInt(), sent.mid(space + 1)));
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->plaintext, QStringLiteral("one"));
    const auto two = runTask(
        restarted->encryptToDevice(kBob, kBobDevice, bobKeys->curve25519, std::nullopt, QStringLiteral("two")));
    ASSERT_TRUE(two.has_value());
    const auto readTwo =
        runTask(bob->decryptInbound(kAlice, kAliceDevice, aliceKeys->curve25519, two->type, two->message));
    ASSERT_TRUE(readTwo && *readTwo) << "the restarted session reused a message key";
    EXPECT_EQ((*readTwo)->plaintext, QStringLiteral("two"));
    runTask((*reopened)->close());
}
