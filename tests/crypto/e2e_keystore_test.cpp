// The encryption keystore over an in-memory secure store that can fail, drop writes or never answer.
#include "crypto/e2e/e2e_keystore.h"
#include "data/network/credentials/memory_secure_store.h"

#include "support/coro_helpers.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QStringList>

#include <gtest/gtest.h>

#include <coroutine>

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::test::runTask;

namespace {

const QString kAlice = QStringLiteral("alice@example.org");
// A read that ended and found nothing.
const std::optional<std::optional<QString>> kNone{std::in_place};
const QString kBob = QStringLiteral("bob@example.org");
// A value long and unusual enough to be searched for in the captured log. Finding it there means
// that a secret was written to a log line.
const QString kSecret = QStringLiteral("c2ZwzbH3MKObxTAzDS0kdhItJMlqJ8pnMH2wPuG5MR==");

// Collects warning lines while alive.
class LogCapture {
public:
    // The Qt message handler is global to the process. The one in force is kept and put back by
    // the destructor, so captures must end in the reverse order of their start.
    LogCapture() { _previous = qInstallMessageHandler(&LogCapture::handler); }
    ~LogCapture() { qInstallMessageHandler(_previous); }

    static QString text()
    {
        QMutexLocker lock(&_mutex);
        return _lines.join(QLatin1Char('\n'));
    }

private:
    // The message type is ignored, so debug and info lines are collected as well as warnings.
    // Nothing is passed on to the previous handler, so these lines do not appear in the test
    // output.
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        // Qt calls the handler on whichever thread logs, so the list is guarded here and in
        // text().
        QMutexLocker lock(&_mutex);
        _lines << message;
    }

    QtMessageHandler _previous = nullptr;
    static inline QMutex _mutex;
    // Static because a message handler is a plain function pointer with no object behind it. Lines
    // stay in the list after a capture ends, so text() covers earlier captures of the same process
    // too.
    static inline QStringList _lines;
};

// Every call waits for good.
struct Forever {
    // Not being ready forces a suspension, and await_suspend then drops the handle without keeping
    // it. Nothing is left that could resume the coroutine, so it stays suspended until its frame
    // is destroyed.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

// Ignores the time-out it is given, unlike a well-behaved store. A caller gets away from it only
// by a time limit of its own, which is what the hung-store tests measure.
class SilentStore final : public SecureStore {
public:
    QCoro::Task<SecureStoreRead> read(QString, std::chrono::milliseconds) override
    {
        co_await Forever{};
        co_return {};
    }
    QCoro::Task<SecureStoreStatus> write(QString, QString, std::chrono::milliseconds) override
    {
        co_await Forever{};
        co_return {};
    }
    QCoro::Task<SecureStoreStatus> remove(QString, std::chrono::milliseconds) override
    {
        co_await Forever{};
        co_return {};
    }
    QCoro::Task<SecureStoreStatus> removeAll(std::chrono::milliseconds) override
    {
        co_await Forever{};
        co_return {};
    }
};

// Reports every write as done and keeps none of them.
class ForgetfulStore final : public SecureStore {
public:
    // Reads go to an inner store that no write ever reaches, so reading back a key just "written"
    // finds nothing.
    QCoro::Task<SecureStoreRead> read(QString key, std::chrono::milliseconds timeout) override
    {
        return _inner.read(std::move(key), timeout);
    }
    QCoro::Task<SecureStoreStatus> write(QString, QString, std::chrono::milliseconds) override
    {
        // A default-constructed status counts as success, which makes the lost write look like a
        // good one to the caller.
        co_return SecureStoreStatus{};
    }
    QCoro::Task<SecureStoreStatus> remove(QString key, std::chrono::milliseconds timeout) override
    {
        return _inner.remove(std::move(key), timeout);
    }
    QCoro::Task<SecureStoreStatus> removeAll(std::chrono::milliseconds timeout) override
    {
        return _inner.removeAll(timeout);
    }

private:
    MemorySecureStore _inner;
};

// Runs a read and returns the text of the keystore's read exception, or an empty string when none
// was raised. Other exception types are not caught and fail the test.
QString readError(QCoro::Task<std::optional<QString>> read, std::chrono::milliseconds timeout = 15s)
{
    try {
        runTask(std::move(read), timeout);
    } catch (const E2eKeystoreReadException &e) {
        return e.message();
    }
    return {};
}

// Keeps hold of the in-memory store beside the keystore, so tests can inspect the raw items and
// switch on failures behind the keystore's back.
class KeystoreTest : public ::testing::Test {
protected:
    std::shared_ptr<MemorySecureStore> _secure = std::make_shared<MemorySecureStore>();
    E2eKeystore _keystore{_secure};
};

} // namespace

TEST_F(KeystoreTest, FourItemsPerAccountUnderTheirNames)
{
    ASSERT_EQ(runTask(_keystore.setPickleKey(kAlice, QStringLiteral("pk"))), true);
    ASSERT_TRUE(runTask(_keystore.setBackupKey(kAlice, QStringLiteral("bk"))));
    ASSERT_TRUE(runTask(_keystore.setMsk(kAlice, QStringLiteral("msk"))));
    ASSERT_TRUE(runTask(_keystore.setRecoveryPhrase(kAlice, QStringLiteral("one two three"))));
    ASSERT_TRUE(runTask(_keystore.setBackupKey(kBob, QStringLiteral("bob bk"))));

    const QMap<QString, QString> expected{
        {QStringLiteral("ostrel_e2e_pickle_v1_alice@example.org"), QStringLiteral("pk")},
        {QStringLiteral("ostrel_e2e_bk_v1_alice@example.org"), QStringLiteral("bk")},
        {QStringLiteral("ostrel_e2e_msk_v1_alice@example.org"), QStringLiteral("msk")},
        {QStringLiteral("ostrel_e2e_phrase_v1_alice@example.org"), QStringLiteral("one two three")},
        {QStringLiteral("ostrel_e2e_bk_v1_bob@example.org"), QStringLiteral("bob bk")},
    };
    // Comparing the whole map also proves that no further item was written. QMap orders by key, so
    // the order of the writes does not matter.
    EXPECT_EQ(_secure->items(), expected);

    // A second keystore on the same store sees the same items; the accounts never collide.
    const E2eKeystore other(_secure);
    EXPECT_EQ(runTask(other.pickleKeyStrict(kAlice)), std::optional<QString>(QStringLiteral("pk")));
    EXPECT_EQ(runTask(other.backupKey(kAlice)), std::optional<QString>(QStringLiteral("bk")));
    EXPECT_EQ(runTask(other.msk(kAlice)), std::optional<QString>(QStringLiteral("msk")));
    EXPECT_EQ(runTask(other.recoveryPhrase(kAlice)), std::optional<QString>(QStringLiteral("one two three")));
    EXPECT_EQ(runTask(other.backupKey(kBob)), std::optional<QString>(QStringLiteral("bob bk")));
    // Bob has only a backup key. Alice's pickle key must not answer for him, and a missing item is
    // no error even for the strict read.
    EXPECT_EQ(runTask(other.pickleKeyStrict(kBob)), kNone);
    EXPECT_EQ(runTask(other.msk(kBob)), kNone);
}

TEST_F(KeystoreTest, EmptyTextReadsAsNone)
{
    // This empty text goes through the keystore's own setter. The next line plants one directly in
    // the store, so the pickle case tests the reading side alone.
    ASSERT_TRUE(runTask(_keystore.setBackupKey(kAlice, QString())));
    ASSERT_TRUE(runTask(_secure->write(E2eKeystore::itemName(QStringLiteral("pickle"), kAlice), QString(), 5s))->ok());
    // The strict read raises for a store that fails, not for an item without content: an empty
    // pickle key counts as no key.
    EXPECT_EQ(runTask(_keystore.pickleKeyStrict(kAlice)), kNone);
    EXPECT_EQ(runTask(_keystore.backupKey(kAlice)), kNone);
}

TEST_F(KeystoreTest, ClearLinkedCacheKeepsTheRecoveryPhrase)
{
    ASSERT_EQ(runTask(_keystore.setPickleKey(kAlice, QStringLiteral("pk"))), true);
    ASSERT_TRUE(runTask(_keystore.setBackupKey(kAlice, QStringLiteral("bk"))));
    ASSERT_TRUE(runTask(_keystore.setMsk(kAlice, QStringLiteral("msk"))));
    ASSERT_TRUE(runTask(_keystore.setRecoveryPhrase(kAlice, QStringLiteral("phrase"))));
    ASSERT_TRUE(runTask(_keystore.setMsk(kBob, QStringLiteral("bob msk"))));
    // Only three of Alice's four items may go. Her phrase and Bob's msk are set above so that a
    // clearing that is too wide would be noticed.
    ASSERT_TRUE(runTask(_keystore.clearLinkedCache(kAlice)));
    EXPECT_EQ(runTask(_keystore.pickleKeyStrict(kAlice)), kNone);
    EXPECT_EQ(runTask(_keystore.backupKey(kAlice)), kNone);
    EXPECT_EQ(runTask(_keystore.msk(kAlice)), kNone);
    EXPECT_EQ(runTask(_keystore.recoveryPhrase(kAlice)), std::optional<QString>(QStringLiteral("phrase")));
    EXPECT_EQ(runTask(_keystore.msk(kBob)), std::optional<QString>(QStringLiteral("bob msk")));
}

// With a locked store the pickle read must keep "no key" apart from "cannot tell", so it raises.
// The other reads fold both into none, and of the writes only setPickleKey reports the failure to
// its caller.
TEST_F(KeystoreTest, FailingStoreStrictReadRaisesLenientReadsGiveNoneWritesOnlyLog)
{
    ASSERT_EQ(runTask(_keystore.setPickleKey(kAlice, kSecret)), true);
    ASSERT_TRUE(runTask(_keystore.setMsk(kAlice, kSecret)));
    // Switched on after the two writes, so an msk does exist and the none read below comes from
    // the failure and not from a missing item.
    _secure->setFailure(QStringLiteral("keychain locked"));
    LogCapture log;

    // The message is built from the kind of item in brackets and the store's own error text, with
    // neither the account nor a value in it.
    EXPECT_EQ(readError(_keystore.pickleKeyStrict(kAlice)),
              QStringLiteral("E2eKeystoreReadException(pickle): keychain locked"));
    EXPECT_EQ(runTask(_keystore.msk(kAlice)), kNone);
    EXPECT_EQ(runTask(_keystore.backupKey(kAlice)), kNone);
    EXPECT_EQ(runTask(_keystore.recoveryPhrase(kAlice)), kNone);

    // True here means only that the task ended. The write did fail, and the log line checked below
    // is its only trace.
    EXPECT_TRUE(runTask(_keystore.setBackupKey(kAlice, kSecret)));
    EXPECT_TRUE(runTask(_keystore.setRecoveryPhrase(kAlice, kSecret)));
    EXPECT_TRUE(runTask(_keystore.clearLinkedCache(kAlice)));
    // The one write whose failure reaches the caller as a value.
    EXPECT_EQ(runTask(_keystore.setPickleKey(kAlice, kSecret)), false);

    const QString lines = LogCapture::text();
    EXPECT_TRUE(lines.contains(QStringLiteral("[E2eKeystore] write bk FAILED: keychain locked"))) << lines.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("[E2eKeystore] write phrase FAILED: keychain locked")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[E2eKeystore] write pickle FAILED: keychain locked")));
    // The failed writes above were all given kSecret, so a log line that printed the value it
    // could not store would be caught here.
    EXPECT_FALSE(lines.contains(kSecret)) << "a secret reached the log";
}

// A pickle key that silently did not reach the store is reported, so no account gets pickled under it.
TEST(E2eKeystorePickleKey, WriteThatWasNotStoredIsNotSuccess)
{
    const E2eKeystore keystore(std::make_shared<ForgetfulStore>());
    LogCapture log;
    // The store says the write succeeded, but setPickleKey reads the item back and compares. It
    // finds nothing where kSecret should be, so the result is false.
    EXPECT_EQ(runTask(keystore.setPickleKey(kAlice, kSecret)), false);
    EXPECT_TRUE(LogCapture::text().contains(QStringLiteral("[E2eKeystore] write pickle FAILED: read-back differs")));
    EXPECT_FALSE(LogCapture::text().contains(kSecret));
}

// A store that never answers: the strict read raises and the lenient read gives none at the time-out
// (5 s by default; a short one here).
TEST(E2eKeystoreHung, StoreThatNeverAnswersEndsEveryCallAtTheTimeOut)
{
    static_assert(kSecureStoreTimeout == std::chrono::seconds(5));
    // Two kinds of silence: SilentStore never ends a call whatever time-out it is given, and
    // MemorySecureStore is switched to its hung mode. Both are cast to shared_ptr<SecureStore> so
    // that the braced list has one element type.
    for (const auto &secure : {std::shared_ptr<SecureStore>(std::make_shared<SilentStore>()),
                               std::shared_ptr<SecureStore>([] {
                                   auto memory = std::make_shared<MemorySecureStore>();
                                   memory->setHung(true);
                                   return memory;
                               }())}) {
        const E2eKeystore keystore(secure, 300ms);
        // QCoro tasks start running when they are called, so both reads are already waiting on the
        // store before the first of them is awaited.
        auto strict = keystore.pickleKeyStrict(kAlice);
        auto lenient = keystore.msk(kAlice);
        // The 20 s are a limit for the test itself, far above the keystore's 300 ms. If the
        // keystore did not give up, no exception text would come back and the prefix check below
        // would fail.
        const QString error = readError(std::move(strict), 20s);
        EXPECT_TRUE(error.startsWith(QStringLiteral("E2eKeystoreReadException(pickle): "))) << error.toStdString();
        EXPECT_EQ(runTask(std::move(lenient), 20s), kNone);
    }
}

TEST(E2eKeystoreHung, WritesAndClearingReturnAtTheirTimeOut)
{
    const E2eKeystore keystore(std::make_shared<SilentStore>(), 200ms);
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(runTask(keystore.setMsk(kAlice, kSecret), 5s));
    EXPECT_EQ(runTask(keystore.setPickleKey(kAlice, kSecret), 5s), false);
    EXPECT_TRUE(runTask(keystore.clearLinkedCache(kAlice), 5s));
    // Holds only if the 200 ms given to the constructor are used: one wait of the default 5 s
    // would already break it. 3000 ms leave room for fifteen waits of 200 ms, more than enough for
    // a slow machine.
    EXPECT_LT(timer.elapsed(), 3000);
    // A time-out is logged as "no answer", which tells it apart from an error that the store
    // itself reported.
    EXPECT_TRUE(LogCapture::text().contains(QStringLiteral("[E2eKeystore] write msk FAILED: no answer")));
}
