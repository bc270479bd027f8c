// Against a real Secret Service (gnome-keyring), as scripts/keyring-session provides.
#include "support/secret_service.h"
#include "data/network/credentials/credential_store.h"
#include "data/network/connection/durable_diag.h"
#include "data/network/credentials/keychain_secure_store.h"

#include "support/coro_helpers.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::test::runTask;

namespace {

// Never the product's own service name, so a run on a developer's desktop cannot touch real items.
const QString kService = QStringLiteral("ostrel-test");
// Mixes ASCII, Cyrillic and a character above U+FFFF, which QString holds as a surrogate pair, so
// a lossy encoding step would show up as a mismatch. The ASCII start doubles as the text searched
// for in the log.
const QString kPassword = QStringLiteral("hunter2-\u043f\u0430\u0440\u043e\u043b\u044c-\U0001F511");

// Gives each test an emptied service to start from. Both the clean log and the wipe happen in
// SetUp, so items left behind by an aborted run do not leak into the next one.
class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so nothing below
        // runs without a Secret Service.
        if (const auto why = ostrel::test::secretServiceMissing())
            GTEST_SKIP() << *why;
        // The log assertions search the whole file, so lines from an earlier test must be gone
        // first.
        QFile::remove(durableDiagLogPath());
        ASSERT_TRUE(runTask(_secure->removeAll(10s))->ok());
    }

    std::shared_ptr<KeychainSecureStore> _secure = std::make_shared<KeychainSecureStore>(kService);
};

SecureStoreRead readItem(SecureStore &store, const QString &key)
{
    // An empty result from runTask becomes a read carrying the text "hung", which spares the
    // callers from dereferencing an empty optional.
    return runTask(store.read(key, kSecureStoreTimeout)).value_or(SecureStoreRead{std::nullopt, QStringLiteral("hung")});
}

} // namespace

TEST_F(KeychainTest, CredentialsAreWrittenReadBackAndCleared)
{
    CredentialStore store(_secure);
    const StoredCredentials credentials{QStringLiteral("alice@localhost"), kPassword, QStringLiteral("localhost")};

    ASSERT_TRUE(runTask(store.save(credentials)));
    // A second store object sees the item: nothing is cached.
    EXPECT_EQ(*runTask(CredentialStore(std::make_shared<KeychainSecureStore>(kService)).load()),
              std::optional<StoredCredentials>(credentials));
    // Reads the item beneath CredentialStore, to pin both the key it is filed under and that its
    // value is the JSON form of the credentials.
    const SecureStoreRead raw = readItem(*_secure, QString::fromLatin1(CredentialStore::kItemKey));
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(StoredCredentials::fromJson(raw.value.value_or(QString())), std::optional<StoredCredentials>(credentials));

    ASSERT_TRUE(runTask(store.clear()));
    EXPECT_EQ(*runTask(store.load()), std::nullopt);
    EXPECT_TRUE(runTask(store.clear())) << "clearing an absent item succeeds";

    // Read last, because the expected lines come from the calls above: "save OK" from the save,
    // "no item" from the load after the clear.
    QFile log(durableDiagLogPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("[CredentialStore] save OK\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("[CredentialStore] load: no item\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("hunter2"))) << text.toStdString();
}

TEST_F(KeychainTest, ItemsAreKeptPerKeyAndOverwrittenWhole)
{
    const QString a = QStringLiteral("item-a");
    const QString b = QStringLiteral("item-b");
    // A missing item is not an error: the value is empty while ok() still holds.
    EXPECT_EQ(readItem(*_secure, a).value, std::nullopt);
    EXPECT_TRUE(readItem(*_secure, a).ok());

    ASSERT_TRUE(runTask(_secure->write(a, QStringLiteral("first"), kSecureStoreTimeout))->ok());
    ASSERT_TRUE(runTask(_secure->write(b, kPassword, kSecureStoreTimeout))->ok());
    ASSERT_TRUE(runTask(_secure->write(a, QStringLiteral("second"), kSecureStoreTimeout))->ok());
    EXPECT_EQ(readItem(*_secure, a).value, std::optional<QString>(QStringLiteral("second")));
    EXPECT_EQ(readItem(*_secure, b).value, std::optional<QString>(kPassword));

    ASSERT_TRUE(runTask(_secure->remove(a, kSecureStoreTimeout))->ok());
    EXPECT_EQ(readItem(*_secure, a).value, std::nullopt);
    EXPECT_EQ(readItem(*_secure, b).value, std::optional<QString>(kPassword));
    EXPECT_TRUE(runTask(_secure->remove(a, kSecureStoreTimeout))->ok());
}

TEST_F(KeychainTest, RemoveAllDeletesOnlyItsOwnService)
{
    // Uses the key "one" in both services, so the service name alone keeps the two items apart.
    KeychainSecureStore other(QStringLiteral("ostrel-test-other"));
    ASSERT_TRUE(runTask(_secure->write(QStringLiteral("one"), QStringLiteral("1"), kSecureStoreTimeout))->ok());
    ASSERT_TRUE(runTask(_secure->write(QStringLiteral("two"), QStringLiteral("2"), kSecureStoreTimeout))->ok());
    ASSERT_TRUE(runTask(other.write(QStringLiteral("one"), QStringLiteral("kept"), kSecureStoreTimeout))->ok());

    const auto wiped = runTask(_secure->removeAll(10s));
    ASSERT_TRUE(wiped.has_value());
    EXPECT_TRUE(wiped->ok()) << wiped->error.value_or(QString()).toStdString();
    EXPECT_EQ(readItem(*_secure, QStringLiteral("one")).value, std::nullopt);
    EXPECT_EQ(readItem(*_secure, QStringLiteral("two")).value, std::nullopt);
    EXPECT_EQ(readItem(other, QStringLiteral("one")).value, std::optional<QString>(QStringLiteral("kept")));
    // SetUp wipes just kService, so this second service has to be emptied here.
    EXPECT_TRUE(runTask(other.removeAll(10s))->ok());
    EXPECT_TRUE(runTask(_secure->removeAll(10s))->ok()) << "an empty service wipes cleanly";
}
