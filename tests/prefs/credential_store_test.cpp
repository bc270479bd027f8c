/*
 * Exercises CredentialStore over an in-memory secure store, then the durable diagnostic log it
 * writes to. The fixture tests drive save, load and clear through runTask, switch the shared fake
 * into failing or hung mode, and compare both the results and the log lines left behind. In load,
 * a failed read, a time-out and a damaged item all come back as no credentials, while save and
 * clear throw SecureStoreError. Log checks depend on the file being removed first, because it
 * outlives a single test. The last two tests call the log directly, without the fixture.
 */
#include "data/network/credentials/credential_store.h"
#include "data/network/connection/durable_diag.h"
#include "data/network/credentials/memory_secure_store.h"

#include "support/coro_helpers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <memory>

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::test::runTask;

namespace {

// Mixes non-ASCII letters, quotes and a backslash, so a round trip fails if either the JSON
// escaping or the text encoding loses something.
const QString kPassword = QStringLiteral("s3cr\u00e9t-p\u00e4ss \"quoted\" \\ end");

StoredCredentials alice()
{
    return {QStringLiteral("alice@example.org"), kPassword, QStringLiteral("xmpp.example.org")};
}

// A log that can't be opened reads as empty text, so checks that something is absent also pass
// when nothing was logged.
QString readLog()
{
    QFile file(durableDiagLogPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override { QFile::remove(durableDiagLogPath()); }

    void TearDown() override
    {
        // Whatever a test did, the password must not have reached the durable log.
        const QString log = readLog();
        EXPECT_FALSE(log.contains(kPassword)) << log.toStdString();
        // The prefix catches what the full comparison misses: in the JSON form the quotes are
        // escaped, so kPassword as a whole would not match there, but "s3cr" still would.
        EXPECT_FALSE(log.contains(QStringLiteral("s3cr"))) << log.toStdString();
    }

    std::shared_ptr<MemorySecureStore> _secure = std::make_shared<MemorySecureStore>();
    // Must stay declared after _secure, since its initializer uses that pointer and members are
    // built in declaration order.
    CredentialStore _store{_secure, 300ms};
};

} // namespace

TEST_F(CredentialStoreTest, SaveLoadClearRoundTrip)
{
    ASSERT_TRUE(runTask(_store.save(alice())));
    // The item holds the JSON text, keys in their fixed order.
    EXPECT_EQ(_secure->items().value(QString::fromLatin1(CredentialStore::kItemKey)),
              QStringLiteral("{\"jid\":\"alice@example.org\",\"password\":\"s3cr\u00e9t-p\u00e4ss \\\"quoted\\\" "
                             "\\\\ end\",\"host\":\"xmpp.example.org\"}"));
    // Two optionals are nested here: the outer one is empty if the task did not end, the inner one
    // is what load returned.
    EXPECT_EQ(*runTask(_store.load()), std::optional<StoredCredentials>(alice()));

    // Empty password and host are valid values and must come back as saved; this save also
    // replaces alice's item.
    StoredCredentials bob{QStringLiteral("bob@example.org/desk"), QString(), QString()};
    ASSERT_TRUE(runTask(_store.save(bob)));
    EXPECT_EQ(*runTask(_store.load()), std::optional<StoredCredentials>(bob));

    ASSERT_TRUE(runTask(_store.clear()));
    EXPECT_TRUE(_secure->items().isEmpty());
    EXPECT_EQ(*runTask(_store.load()), std::nullopt);
    // Clearing what is not there is not an error.
    EXPECT_TRUE(runTask(_store.clear()));

    const QString log = readLog();
    EXPECT_EQ(log.count(QStringLiteral("[CredentialStore] save OK\n")), 2);
    EXPECT_TRUE(log.endsWith(QStringLiteral(" [CredentialStore] load: no item\n"))) << log.toStdString();
}

TEST_F(CredentialStoreTest, DamagedOrEmptyItemsLoadAsNone)
{
    // Only a zero-length item counts as missing; anything else that lacks three string fields,
    // such as a numeric password or a null host, is logged as corrupt.
    const struct {
        const char *stored;
        const char *logged;
    } cases[] = {
        {"{}", "canonical blob is corrupt — treating as absent"},
        {"not json", "canonical blob is corrupt — treating as absent"},
        {R"(["alice@example.org","pw","host"])", "canonical blob is corrupt — treating as absent"},
        {R"({"jid":"a@b","password":7,"host":"h"})", "canonical blob is corrupt — treating as absent"},
        {R"({"jid":"a@b","password":"pw"})", "canonical blob is corrupt — treating as absent"},
        {R"({"jid":"a@b","password":"pw","host":null})", "canonical blob is corrupt — treating as absent"},
        {"", "load: no item"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        // Several rows expect the same message, so a line left by the previous row could hide a
        // load that logged nothing.
        QFile::remove(durableDiagLogPath());
        // Writes past CredentialStore, straight into the secure store, because save would only
        // produce well-formed items.
        ASSERT_TRUE(runTask(_secure->write(QString::fromLatin1(CredentialStore::kItemKey), QString::fromUtf8(c.stored),
                                           kSecureStoreTimeout))
                        ->ok());
        EXPECT_EQ(*runTask(_store.load()), std::nullopt);
        EXPECT_TRUE(readLog().endsWith(QStringLiteral("[CredentialStore] ") + QString::fromUtf8(c.logged) + u'\n'))
            << readLog().toStdString();
    }
}

TEST_F(CredentialStoreTest, StoreFailuresAreLoggedAndPassedOn)
{
    ASSERT_TRUE(runTask(_store.save(alice())));
    // Set after a successful save, so the item exists and the empty result below comes from the
    // failed read alone.
    _secure->setFailure(QStringLiteral("The keyring is locked"));

    EXPECT_EQ(*runTask(_store.load()), std::nullopt);
    QString log = readLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[CredentialStore] canonical read failed: The keyring is locked\n")));
    EXPECT_TRUE(log.endsWith(QStringLiteral("[CredentialStore] load: no item\n")));

    try {
        runTask(_store.save(alice()));
        ADD_FAILURE() << "save did not throw";
    } catch (const SecureStoreError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("The keyring is locked"));
        EXPECT_FALSE(e.timedOut());
    }
    log = readLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[CredentialStore] save: canonical write failed (The keyring is locked)\n")));
    EXPECT_TRUE(log.endsWith(QStringLiteral("[CredentialStore] save FAILED: The keyring is locked\n")));

    // Comparing sizes around the call shows that the thrown error is the only report a failing
    // clear gives.
    const qsizetype before = readLog().size();
    EXPECT_THROW(runTask(_store.clear()), SecureStoreError);
    EXPECT_EQ(readLog().size(), before) << "clear writes no log line";

    // The item is untouched by the failed calls.
    _secure->setFailure(std::nullopt);
    EXPECT_EQ(*runTask(_store.load()), std::optional<StoredCredentials>(alice()));
}

TEST_F(CredentialStoreTest, AnErrorTextEchoingThePasswordIsScrubbed)
{
    // The store's own error text carries the password here; "refused value " plus kPassword must
    // reach the log as "refused value ***".
    _secure->setFailure(QStringLiteral("refused value ") + kPassword);
    EXPECT_THROW(runTask(_store.save(alice())), SecureStoreError);
    EXPECT_TRUE(readLog().contains(QStringLiteral("save FAILED: refused value ***\n"))) << readLog().toStdString();
}

TEST_F(CredentialStoreTest, AStoreThatNeverAnswersTimesOut)
{
    ASSERT_TRUE(runTask(_store.save(alice())));
    _secure->setHung(true);

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(*runTask(_store.load(), 5s), std::nullopt);
    // The store's limit is 300 ms; the 10 ms of slack allows for timer rounding. The 5 s given to
    // runTask is only an outer bound.
    EXPECT_GE(timer.elapsed(), 290);
    EXPECT_TRUE(readLog().contains(QStringLiteral("[CredentialStore] canonical read failed: no answer from the secure store")));

    try {
        runTask(_store.save(alice()), 5s);
        ADD_FAILURE() << "save did not throw";
    } catch (const SecureStoreError &e) {
        EXPECT_TRUE(e.timedOut());
    }
    EXPECT_THROW(runTask(_store.clear(), 5s), SecureStoreError);
}

TEST_F(CredentialStoreTest, StoreMayBeDroppedWhileACallIsPending)
{
    auto secure = std::make_shared<MemorySecureStore>();
    secure->setHung(true);
    auto store = std::make_unique<CredentialStore>(secure, 100ms);
    auto task = store->load();
    // Both owners let go before the task is run to its end, so the pending load must not depend on
    // the caller keeping either object; it still ends through the 100 ms limit.
    store.reset();
    secure.reset();
    EXPECT_EQ(*runTask(std::move(task), 5s), std::nullopt);
}

TEST(DurableDiag, LinesAreTimestampedInTheDocumentsDirectory)
{
    EXPECT_EQ(durableDiagLogPath(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                        + QStringLiteral("/ostrel-keychain.log"));
    // No fixture clears the log for this test, and older lines would break the count below.
    QFile::remove(durableDiagLogPath());
    durableDiag(QStringLiteral("[signin] first"));
    CredentialStore::_diag(QStringLiteral("second"));

    const QStringList lines = readLog().split(u'\n');
    // Two lines, each ended by a newline, split into three parts, the last of them empty.
    ASSERT_EQ(lines.size(), 3) << readLog().toStdString();
    EXPECT_TRUE(lines[2].isEmpty());
    // Accepts milliseconds or microseconds, and requires a space after the stamp.
    static const QRegularExpression stamp(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? )"));
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" [signin] first")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" [CredentialStore] second")));
    EXPECT_TRUE(stamp.match(lines[1]).hasMatch());
}

TEST(DurableDiag, EmptiedOnlyWhenPastItsLimit)
{
    // The limit is 65536 bytes inclusive: a file of exactly that size is kept, one byte more
    // empties it before the new line is written.
    const struct {
        qint64 size;
        bool emptied;
    } cases[] = {{65537, true}, {65536, false}, {1000, false}, {500000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        QFile file(durableDiagLogPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The filler has neither newlines nor any character but x, so the first other character
        // marks where the new line starts: index 1000 after 1000 kept bytes, index 0 after
        // emptying.
        ASSERT_EQ(file.write(QByteArray(c.size, 'x')), c.size);
        file.close();

        durableDiag(QStringLiteral("[test] next"));
        const QString log = readLog();
        EXPECT_TRUE(log.endsWith(QStringLiteral(" [test] next\n")));
        EXPECT_EQ(log.count(u'\n'), 1);
        // The old content is either all there or all gone.
        EXPECT_EQ(log.indexOf(QRegularExpression(QStringLiteral("[^x]"))), c.emptied ? 0 : c.size);
    }
}
