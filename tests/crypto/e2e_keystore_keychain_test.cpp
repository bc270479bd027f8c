// The encryption keystore on a real Secret Service (gnome-keyring), as scripts/keyring-session provides.
#include "support/secret_service.h"
#include "crypto/e2e/e2e_keystore.h"
#include "data/network/credentials/credential_store.h"
#include "data/network/credentials/keychain_secure_store.h"

#include "support/coro_helpers.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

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
// A second account beside kAlice, there to show that work on one account leaves the other's items
// alone.
const QString kBob = QStringLiteral("bob@example.org");

// Each test starts from an emptied service in the real keyring and empties it again afterwards.
// The store and the keystore under test share one KeychainSecureStore, so a test can also go below
// the keystore and read or write raw items.
class KeystoreKeychainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp at once and GoogleTest then does not run the test body, so a
        // machine without a Secret Service reports a skip with the reason instead of a failure.
        if (const auto why = ostrel::test::secretServiceMissing())
            GTEST_SKIP() << *why;
        // Clears what an interrupted earlier run may have left in the keyring, since items there
        // outlive the process. Without it a leftover could satisfy a read that should find
        // nothing.
        ASSERT_TRUE(runTask(_secure->removeAll(10s))->ok());
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp skipped. The check keeps the cleanup from
        // calling a keyring that is not there.
        if (!IsSkipped())
            runTask(_secure->removeAll(10s));
    }

    // Must stay declared above _keystore: members are initialised in declaration order, and the
    // keystore is built from this pointer.
    std::shared_ptr<KeychainSecureStore> _secure = std::make_shared<KeychainSecureStore>(kService);
    E2eKeystore _keystore{_secure};
};

} // namespace

TEST_F(KeystoreKeychainTest, ItemsRoundTripAndClearingKeepsThePhrase)
{
    // 32 random bytes in base64, as the bootstrap makes them, and a phrase with non-ASCII text.
    const QString pickleKey = QStringLiteral("q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=");
    // Cyrillic and accented Latin letters beside plain words, so a loss of encoding on the way to
    // the keyring or back would change the text.
    const QString phrase = QStringLiteral("\u0441\u043b\u043e\u0432\u043e word \u00e9t\u00e9 four");
    // setPickleKey tells whether the key was really kept, so its value is compared with true. A
    // bare ASSERT_TRUE on the wrapped result would only show that the task ended, which is what it
    // shows for the setters below.
    ASSERT_EQ(runTask(_keystore.setPickleKey(kAlice, pickleKey)), true);
    ASSERT_TRUE(runTask(_keystore.setBackupKey(kAlice, QStringLiteral("bk-alice"))));
    ASSERT_TRUE(runTask(_keystore.setMsk(kAlice, QStringLiteral("msk-alice"))));
    ASSERT_TRUE(runTask(_keystore.setRecoveryPhrase(kAlice, phrase)));
    // Bob's item is the control: it has to be still there after Alice's cache is cleared at the
    // end.
    ASSERT_TRUE(runTask(_keystore.setBackupKey(kBob, QStringLiteral("bk-bob"))));

    // A fresh keystore on a fresh store object reads the items back from the keyring.
    const E2eKeystore other(std::make_shared<KeychainSecureStore>(kService));
    // The results have two levels. The outer optional says whether the task ended in time, the
    // inner one whether an item was found. Spelling the expected value as optional<QString> makes
    // a time-out and a missing item both fail here.
    EXPECT_EQ(runTask(other.pickleKeyStrict(kAlice)), std::optional<QString>(pickleKey));
    EXPECT_EQ(runTask(other.backupKey(kAlice)), std::optional<QString>(QStringLiteral("bk-alice")));
    EXPECT_EQ(runTask(other.msk(kAlice)), std::optional<QString>(QStringLiteral("msk-alice")));
    EXPECT_EQ(runTask(other.recoveryPhrase(kAlice)), std::optional<QString>(phrase));
    EXPECT_EQ(runTask(other.backupKey(kBob)), std::optional<QString>(QStringLiteral("bk-bob")));
    // Goes past the keystore and reads the item by its raw name, which shows that the value is
    // stored as plain text under itemName("msk", account) with no wrapping around it.
    const auto raw = runTask(_secure->read(E2eKeystore::itemName(QStringLiteral("msk"), kAlice), 5s));
    ASSERT_TRUE(raw.has_value() && raw->ok());
    EXPECT_EQ(raw->value, std::optional<QString>(QStringLiteral("msk-alice")));

    // Overwriting replaces the value.
    ASSERT_EQ(runTask(_keystore.setPickleKey(kAlice, QStringLiteral("second"))), true);
    // Read through the other keystore, which has already returned the first value once. An answer
    // remembered from that read would show up here as the old key.
    EXPECT_EQ(runTask(other.pickleKeyStrict(kAlice)), std::optional<QString>(QStringLiteral("second")));

    // The clearing covers the pickle key, the backup key and the msk of this one account. The
    // recovery phrase stays out of it, as the reads below check one by one.
    ASSERT_TRUE(runTask(_keystore.clearLinkedCache(kAlice)));
    EXPECT_EQ(runTask(other.pickleKeyStrict(kAlice)), kNone);
    EXPECT_EQ(runTask(other.backupKey(kAlice)), kNone);
    EXPECT_EQ(runTask(other.msk(kAlice)), kNone);
    EXPECT_EQ(runTask(other.recoveryPhrase(kAlice)), std::optional<QString>(phrase));
    EXPECT_EQ(runTask(other.backupKey(kBob)), std::optional<QString>(QStringLiteral("bk-bob")));
}

namespace {

// What a keyring manager lists for an item: its label and lookup attributes, found by the attributes
// QtKeychain reads it by.
struct ListedItem {
    QString label;
    QMap<QString, QString> attributes;
};

// Asks the Secret Service directly over D-Bus, without QtKeychain: SearchItems gives object paths,
// then label and attributes are read from each path. No match gives an empty vector, so callers
// check the size before they use front().
std::vector<ListedItem> listedItems(const QString &service, const QString &key)
{
    // QtDBus can only marshal a string-to-string map once its type is registered. This has to come
    // before the map is put into the search message; registering it again on a later call does no
    // harm.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> attributes{{QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")},
                                      {QStringLiteral("server"), service},
                                      {QStringLiteral("user"), key}};
    QDBusMessage search = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // Wrapped by fromValue so that the message keeps the exact map type, which goes out as a{ss},
    // the signature SearchItems expects. A QVariantMap would go out as a{sv} instead.
    search << QVariant::fromValue(attributes);
    // Blocks this thread for at most 5000 ms, so a keyring that does not answer cannot hang the
    // test run.
    const QDBusMessage found = QDBusConnection::sessionBus().call(search, QDBus::Block, 5000);
    std::vector<ListedItem> items;
    // SearchItems answers with two lists of paths, the unlocked items and the locked ones. Going
    // over the arguments joins both, so a duplicate is counted whichever list it is in.
    for (const QVariant &arg : found.arguments()) {
        for (const QDBusObjectPath &path : qdbus_cast<QList<QDBusObjectPath>>(arg)) {
            QDBusInterface item(QStringLiteral("org.freedesktop.secrets"), path.path(),
                                QStringLiteral("org.freedesktop.Secret.Item"));
            ListedItem listed;
            listed.label = item.property("Label").toString();
            QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path.path(),
                                                              QStringLiteral("org.freedesktop.DBus.Properties"),
                                                              QStringLiteral("Get"));
            get << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Attributes");
            // Properties.Get wraps its answer: the first argument is a QDBusVariant, whose variant
            // holds a QDBusArgument, and that has to be demarshalled into the map. Hence the chain
            // of steps below.
            const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
            // A reply without arguments leaves the attributes empty. The item is still listed, and
            // the caller's checks on "user" and "server" then fail with a readable message, where
            // first() on an empty list would not be allowed.
            if (!reply.arguments().isEmpty())
                listed.attributes = qdbus_cast<QMap<QString, QString>>(
                    reply.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>());
            items.push_back(listed);
        }
    }
    return items;
}

} // namespace

// A person sees what each item is and whose; the attributes the items are read by stay QtKeychain's.
TEST_F(KeystoreKeychainTest, ItemsAreLabelledForAPersonAndStillFoundByTheirKeys)
{
    // A keystore for the profile "work" on the same store object, so the items of both profiles
    // lie side by side in one service and differ by their names.
    const E2eKeystore work(_secure, QStringLiteral("work"));
    ASSERT_EQ(runTask(_keystore.setPickleKey(kAlice, QStringLiteral("pk"))), true);
    ASSERT_TRUE(runTask(_keystore.setMsk(kAlice, QStringLiteral("msk"))));
    ASSERT_TRUE(runTask(work.setBackupKey(kAlice, QStringLiteral("bk"))));
    ASSERT_TRUE(runTask(work.setRecoveryPhrase(kAlice, QStringLiteral("phrase"))));
    // The temporary CredentialStore lives until the end of the full expression, so it is still
    // there while runTask drives the save to its end.
    ASSERT_TRUE(runTask(CredentialStore(_secure, QStringLiteral("work"))
                            .save(StoredCredentials{kAlice, QStringLiteral("pw"), QStringLiteral("example.org")})));
    // Written straight to the store under a fixed name with no account in it. Its expected label
    // below therefore has no account part either.
    ASSERT_TRUE(runTask(_secure->write(QStringLiteral("ostrel_own_presence_v2"), QStringLiteral("{}"), 5s))->ok());

    // Pairs of item name and expected label. Default-profile items are named by the static
    // itemName, those of the profile by work.profileItemName or instanceItemKey, and only the
    // latter carry "(profile work)" in the label.
    const struct {
        QString key;
        QString label;
    } cases[] = {
        {E2eKeystore::itemName(QStringLiteral("pickle"), kAlice),
         QStringLiteral("Ostrel \u2014 alice@example.org \u2014 device storage key")},
        {E2eKeystore::itemName(QStringLiteral("msk"), kAlice),
         QStringLiteral("Ostrel \u2014 alice@example.org \u2014 account key")},
        {work.profileItemName(QStringLiteral("bk"), kAlice),
         QStringLiteral("Ostrel (profile work) \u2014 alice@example.org \u2014 history backup key")},
        {work.profileItemName(QStringLiteral("phrase"), kAlice),
         QStringLiteral("Ostrel (profile work) \u2014 alice@example.org \u2014 recovery code")},
        {instanceItemKey(QString::fromLatin1(CredentialStore::kItemKey), QStringLiteral("work")),
         QStringLiteral("Ostrel (profile work) \u2014 alice@example.org \u2014 sign-in")},
        {QStringLiteral("ostrel_own_presence_v2"), QStringLiteral("Ostrel \u2014 own status")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        const std::vector<ListedItem> items = listedItems(kService, c.key);
        // Exactly one: a relabelling that created a second item under the same attributes would
        // give 2, and a lost or renamed one 0. It is an ASSERT because front() below needs an
        // element.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items.front().label, c.label);
        // Giving the item a readable label must leave its lookup attributes as they were, or
        // QtKeychain could no longer find it by its key.
        EXPECT_EQ(items.front().attributes.value(QStringLiteral("user")), c.key);
        EXPECT_EQ(items.front().attributes.value(QStringLiteral("server")), kService);
    }
    // Read back through QtKeychain after the relabelling.
    const E2eKeystore other(std::make_shared<KeychainSecureStore>(kService), QStringLiteral("work"));
    EXPECT_EQ(runTask(other.backupKey(kAlice)), std::optional<QString>(QStringLiteral("bk")));
    EXPECT_EQ(runTask(E2eKeystore(std::make_shared<KeychainSecureStore>(kService)).msk(kAlice)),
              std::optional<QString>(QStringLiteral("msk")));
}

// Two profiles of one account keep separate secrets; a profile takes over the shared items only when asked,
// and neither its writes nor its clearing reach the other profile's.
TEST_F(KeystoreKeychainTest, ProfilesKeepTheirOwnSecrets)
{
    // Both keystores write to the same service through the same store, so the separation tested
    // here rests on the item names alone.
    const E2eKeystore work(_secure, QStringLiteral("work"));
    ASSERT_EQ(runTask(_keystore.setPickleKey(kAlice, QStringLiteral("default-pk"))), true);
    ASSERT_TRUE(runTask(_keystore.setMsk(kAlice, QStringLiteral("default-msk"))));
    ASSERT_TRUE(runTask(_keystore.setRecoveryPhrase(kAlice, QStringLiteral("default phrase"))));

    // A profile without items of its own reads none. It does not fall back to the shared items by
    // itself, although three of them exist at this point.
    EXPECT_EQ(runTask(work.pickleKeyStrict(kAlice)), kNone);
    EXPECT_EQ(runTask(work.msk(kAlice)), kNone);
    EXPECT_EQ(runTask(work.recoveryPhrase(kAlice)), kNone);
    // The shared key can be looked at without being taken over: this read names the default
    // profile's item explicitly.
    EXPECT_EQ(runTask(work.sharedPickleKey(kAlice)), std::optional<QString>(QStringLiteral("default-pk")));
    EXPECT_EQ(runTask(_keystore.sharedPickleKey(kAlice)), kNone) << "the default profile has nothing to take over";

    ASSERT_EQ(runTask(work.setPickleKey(kAlice, QStringLiteral("work-pk"))), true);
    EXPECT_EQ(runTask(_keystore.pickleKeyStrict(kAlice)), std::optional<QString>(QStringLiteral("default-pk")));
    // Removes the "work-pk" written above, which also leaves the profile with no key of its own
    // before it takes over the shared one.
    ASSERT_TRUE(runTask(work.clearLinkedCache(kAlice)));
    EXPECT_EQ(runTask(_keystore.pickleKeyStrict(kAlice)), std::optional<QString>(QStringLiteral("default-pk")));
    EXPECT_EQ(runTask(_keystore.msk(kAlice)), std::optional<QString>(QStringLiteral("default-msk")));

    // Taking over copies every shared item; the originals stay for the default profile.
    ASSERT_EQ(runTask(work.adoptSharedItems(kAlice)), true);
    // "default-pk" and not "work-pk": the profile's earlier key is gone and the shared one was
    // copied in its place.
    EXPECT_EQ(runTask(work.pickleKeyStrict(kAlice)), std::optional<QString>(QStringLiteral("default-pk")));
    EXPECT_EQ(runTask(work.msk(kAlice)), std::optional<QString>(QStringLiteral("default-msk")));
    EXPECT_EQ(runTask(work.recoveryPhrase(kAlice)), std::optional<QString>(QStringLiteral("default phrase")));
    // The default profile never had a backup key in this test, so there was nothing to copy. A
    // missing item does not make the take-over report failure.
    EXPECT_EQ(runTask(work.backupKey(kAlice)), kNone);
    EXPECT_EQ(runTask(_keystore.pickleKeyStrict(kAlice)), std::optional<QString>(QStringLiteral("default-pk")));
}
