// The encryption keystore on a real Secret Service (gnome-keyring), as scripts/keyring-session provides.
#include "support/secret_service.h"
#include "crypto/e2e/e2e_keystore.h"
#include "data/network/credentials/keychain_secure_store.h"

#include "support/coro_helpers.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::test::runTask;

namespace {

// Never the product's own service name, so a run on a developer's desktop cannot touch real items.
const QString kService = QStringLiteral("ostrel-test-e2e");
const QString kAlice = QStringLiteral("alice@example.org");
// A read that ended and found nothing.
const std::optional<std::optional<QString>> kNone{std::in_place};
const QString kBob = QStringLiteral("bob@example.org");

class KeystoreKeychainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = ostrel::test::secretServiceMissing())
            GTEST_SKIP() << *why;
        ASSERT_TRUE(runTask(_secure->removeAll(10s))->ok());
    }

    void TearDown() override
    {
        if (!IsSkipped())
            runTask(_secure->removeAll(10s));
    }

    std::shared_ptr<KeychainSecureStore> _secure = std::make_shared<KeychainSecureStore>(kService);
    E2eKeystore _keystore{_secure};
};

} // namespace

TEST_F(KeystoreKeychainTest, ItemsRoundTripAndClearingKeepsThePhrase)
{
    // 32 random bytes in base64, as the bootstrap makes them, and a phrase with non-ASCII text.
    const QString pickleKey = QStringLiteral("q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=");
    const QString phrase = QStringLiteral("\u0441\u043b\u043e\u0432\u043e word \u00e9t\u00e9 four");
    ASSERT_EQ(runTask(_keystore.setPickleKey(kAlice, pickleKey)), true);
    ASSERT_TRUE(runTask(_keystore.setBackupKey(kAlice, QStringLiteral("bk-alice"))));
    ASSERT_TRUE(runTask(_keystore.setMsk(kAlice, QStringLiteral("msk-alice"))));
    ASSERT_TRUE(runTask(_keystore.setRecoveryPhrase(kAlice, phrase)));
    ASSERT_TRUE(runTask(_keystore.setBackupKey(kBob, QStringLiteral("bk-bob"))));

    // A fresh keystore on a fresh store object reads the items back from the keyring.
    const E2eKeystore other(std::make_shared<KeychainSecureStore>(kService));
    EXPECT_EQ(runTask(other.pickleKeyStrict(kAlice)), std::optional<QString>(pickleKey));
    EXPECT_EQ(runTask(other.backupKey(kAlice)), std::optional<QString>(QStringLiteral("bk-alice")));
    EXPECT_EQ(runTask(other.msk(kAlice)), std::optional<QString>(QStringLiteral("msk-alice")));
    EXPECT_EQ(runTask(other.recoveryPhrase(kAlice)), std::optional<QString>(phrase));
    EXPECT_EQ(runTask(other.backupKey(kBob)), std::optional<QString>(QStringLiteral("bk-bob")));
    const auto raw = runTask(_secure->read(E2eKeystore::itemName(QStringLiteral("msk"), kAlice), 5s));
    ASSERT_TRUE(raw.has_value() && raw->ok());
    EXPECT_EQ(raw->value, std::optional<QString>(QStringLiteral("msk-alice")));

    // Overwriting replaces the value.
    ASSERT_EQ(runTask(_keystore.setPickleKey(kAlice, QStringLiteral("second"))), true);
    EXPECT_EQ(runTask(other.pickleKeyStrict(kAlice)), std::optional<QString>(QStringLiteral("second")));

    ASSERT_TRUE(runTask(_keystore.clearLinkedCache(kAlice)));
    EXPECT_EQ(runTask(other.pickleKeyStrict(kAlice)), kNone);
    EXPECT_EQ(runTask(other.backupKey(kAlice)), kNone);
    EXPECT_EQ(runTask(other.msk(kAlice)), kNone);
    EXPECT_EQ(runTask(other.recoveryPhrase(kAlice)), std::optional<QString>(phrase));
    EXPECT_EQ(runTask(other.backupKey(kBob)), std::optional<QString>(QStringLiteral("bk-bob")));
}
