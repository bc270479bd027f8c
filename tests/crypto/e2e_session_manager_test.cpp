// The worker's session manager on real libolm accounts and sessions (through libostrel_e2e).
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_native.h"
#include "crypto/e2e/e2e_session_manager.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

// Runs two or more session managers against each other in one process and checks which sessions
// they hold, choose and free. The fixture gives Alice and Bob an account each; Bob publishes
// one-time keys, Alice opens sessions on them, and messages or pickles then move between services.
// All but one deliberate exception share a pickle key, so a session pickled by one can be restored
// by another. Freed objects are detected by asking the native library to pickle the old handle and
// expecting an error.
const QString kPickleKey = QStringLiteral("c2Vzc2lvbi1tYW5hZ2VyLXRlc3QtcGlja2xlLWtleSE=");
const QString kAlice = QStringLiteral("alice@example.org");
const QString kBob = QStringLiteral("bob@example.org");
constexpr qint64 kAliceDevice = 11;
constexpr qint64 kBobDevice = 7;

// A fixed day, so that table rows can name clock times.
E2eTime at(int hour, int minute)
{
    // Midnight of the day in system-clock time plus the offset, so at(9, 30) is later than at(9,
    // 0) whatever the machine's time zone.
    return E2eTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)) + std::chrono::hours(hour)
        + std::chrono::minutes(minute);
}

// Returns the message of an E2eException and an empty string when the body finishes normally.
// Other exception types pass through and fail the test.
QString e2eError(const std::function<void()> &body)
{
    try {
        body();
    } catch (const E2eException &error) {
        return error.message();
    }
    return {};
}

// Keeps the order of the list, so comparing two results checks the order of the sessions as well
// as which are present.
QStringList idsOf(const QList<E2eSessionRef> &sessions)
{
    QStringList ids;
    for (const E2eSessionRef &session : sessions)
        ids << session.sessionId;
    return ids;
}

class SessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _aliceKeys = _alice.createAccount();
        _bobKeys = _bob.createAccount();
    }

    // Pickles of count distinct sessions from Alice to Bob's device, each on its own one-time key.
    QStringList sessionPickles(int count)
    {
        // A one-time key is meant for a single session, so as many are published as there are
        // sessions to make.
        const E2ePublishedKeys published = _bob.publishKeys(static_cast<quint64>(count));
        QStringList pickles;
        for (const E2eKeyEntry &otk : published.oneTimeKeys) {
            const E2eSessionRef session =
                _alice.createOutboundSession(kBob, kBobDevice, _bobKeys.curve25519, otk.key);
            // Pickled right after creation, so the result does not depend on the session still
            // being held once later ones for the same device are added.
            pickles << _alice.persistSession(session);
        }
        return pickles;
    }

    E2eService _alice{kPickleKey};
    E2eService _bob{kPickleKey};
    E2eIdentityKeys _aliceKeys;
    E2eIdentityKeys _bobKeys;
};

} // namespace

TEST(E2eBundle, CanonicalTextIsFiveLinesWithoutTrailingFeed)
{
    // The last two values, fs and s, do not appear in the canonical text. It is the text the
    // bundle's signature is made over, so it cannot contain that signature.
    const E2eBundle bundle{QStringLiteral("C"), QStringLiteral("E"), QStringLiteral("F"), QStringLiteral("K"),
                           QStringLiteral("fs"), QStringLiteral("s")};
    EXPECT_EQ(bundle.canonical(), QStringLiteral("ostrel-e2e-bundle-v1\nC\nE\nF\nK"));
}

TEST_F(SessionManagerTest, AccountOperationsNeedAnAccount)
{
    E2eService empty(kPickleKey);
    // Asking for the identity keys is the gentle way to find out whether there is an account: it
    // gives none, where the operations below throw.
    EXPECT_EQ(empty.identityKeys(), std::nullopt);
    EXPECT_EQ(e2eError([&] { (void)empty.sign(QStringLiteral("m")); }), QStringLiteral("E2E: no account"));
    EXPECT_EQ(e2eError([&] { (void)empty.publishKeys(1); }), QStringLiteral("E2E: no account"));
    EXPECT_EQ(e2eError([&] { (void)empty.persistAccount(); }), QStringLiteral("E2E: no account"));
}

TEST_F(SessionManagerTest, PublishedBundleIsSignedByTheDevice)
{
    const E2ePublishedKeys published = _alice.publishKeys(50);
    EXPECT_EQ(published.oneTimeKeys.size(), 50);
    const E2eBundle &bundle = published.bundle;
    EXPECT_EQ(bundle.curve25519, _aliceKeys.curve25519);
    EXPECT_EQ(bundle.ed25519, _aliceKeys.ed25519);
    EXPECT_FALSE(bundle.fallbackKeyId.isEmpty());
    E2eNative &native = E2eNative::shared();
    EXPECT_TRUE(native.verifySignature(bundle.ed25519, bundle.canonical(), bundle.signature));
    // The fallback key has its own signature over the key text alone, separate from the one over
    // the canonical text. The last check shows that one cannot stand in for the other.
    EXPECT_TRUE(native.verifySignature(bundle.ed25519, bundle.fallbackKey, bundle.fallbackSignature));
    EXPECT_FALSE(native.verifySignature(bundle.ed25519, bundle.canonical(), bundle.fallbackSignature));
}

TEST_F(SessionManagerTest, ReplenishTopsUpToTheTarget)
{
    // The fresh account has made no one-time keys yet, so 0 gives none and 10 gives exactly ten.
    EXPECT_TRUE(_alice.replenishOneTimeKeys(0).isEmpty());
    const QList<E2eKeyEntry> made = _alice.replenishOneTimeKeys(10);
    EXPECT_EQ(made.size(), 10);
}

TEST_F(SessionManagerTest, AccountSurvivesPicklingUnderItsKey)
{
    const QString pickle = _alice.persistAccount();
    EXPECT_FALSE(pickle.contains(kPickleKey));
    E2eService restored(kPickleKey);
    EXPECT_EQ(restored.restoreAccount(pickle), _aliceKeys);
    E2eService wrongKey(QStringLiteral("another-key"));
    EXPECT_TRUE(e2eError([&] { wrongKey.restoreAccount(pickle); }).startsWith(QLatin1String("E2E")));
    // A failed restore leaves the service without an account, not with a half-loaded one.
    EXPECT_EQ(wrongKey.identityKeys(), std::nullopt);
}

// Six sessions restored in order with the given last-use times: which one the cap of five frees.
TEST_F(SessionManagerTest, SixthSessionEvictsTheLeastRecentlyUsed)
{
    // Index i of lastUsed belongs to the i-th session restored, and evicted is the index of the
    // one that must be missing afterwards.
    struct Case {
        const char *name;
        std::array<E2eTime, 6> lastUsed;
        int evicted;
    };
    // The new session counts as a candidate too: in the first row it was last used at 9:00, before
    // the five from 10:00 to 10:04, and goes at once. On a tie the later position loses, so with
    // 8:00 at indexes 0 and 2 it is index 2 that goes.
    const Case cases[] = {
        {"sixth older than all held evicts itself", {at(10, 0), at(10, 1), at(10, 2), at(10, 3), at(10, 4), at(9, 0)}, 5},
        {"equal times evict the newest entry", {at(10, 0), at(10, 0), at(10, 0), at(10, 0), at(10, 0), at(10, 0)}, 5},
        {"oldest in the middle goes", {at(10, 0), at(8, 0), at(10, 2), at(10, 3), at(10, 4), at(10, 5)}, 1},
        {"of two equal oldest the later goes", {at(8, 0), at(10, 0), at(8, 0), at(10, 3), at(10, 4), at(10, 5)}, 2},
    };
    // The same six pickles serve all rows, as each row restores them into a service of its own.
    const QStringList pickles = sessionPickles(6);
    ASSERT_EQ(pickles.size(), 6);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        E2eService service(kPickleKey);
        QList<E2eSessionRef> restored;
        for (int i = 0; i < 6; ++i)
            restored << service.restoreSession(kBob, kBobDevice, pickles[i], c.lastUsed[i], std::nullopt);

        QStringList expected = idsOf(restored);
        // The survivors are expected in the order they were restored, not sorted by last use.
        expected.removeAt(c.evicted);
        EXPECT_EQ(idsOf(service.sessionsFor(kBob, kBobDevice)), expected);

        // The evicted session is still given back, but it is gone from the worker and from the library.
        const E2eSessionRef &gone = restored[c.evicted];
        EXPECT_EQ(e2eError([&] { (void)service.persistSession(gone); }),
                  QStringLiteral("unknown session bob@example.org/7/") + gone.sessionId);
        // The reference still carries the native handle, so pickling through it must fail once the
        // library has let the session go.
        EXPECT_FALSE(e2eError([&] { (void)E2eNative::shared().sessionPickle(gone.handle, kPickleKey); }).isEmpty());
    }
}

TEST_F(SessionManagerTest, SendSessionPrefersTheLatestDecryption)
{
    // Both times are given on restore, which lets a row set up any history without exchanging
    // messages.
    struct Restored {
        E2eTime lastUsed;
        std::optional<E2eTime> lastDecryptedAt;
    };
    struct Case {
        const char *name;
        std::vector<Restored> sessions;
        int expected;
    };
    // Three keys decide in turn: the latest decryption, where having one beats having none, then
    // the latest use, then the earlier position. In the fourth row session 0 was used later, at
    // 12:00, but session 1 decrypted at 11:00 against 10:00 and wins.
    const std::vector<Case> cases = {
        {"decrypted beats a later-used undecrypted", {{at(10, 5), at(10, 0)}, {at(10, 30), std::nullopt}}, 0},
        {"never decrypted: latest use", {{at(9, 0), std::nullopt}, {at(9, 30), std::nullopt}}, 1},
        {"never decrypted, equal use: first added", {{at(9, 0), std::nullopt}, {at(9, 0), std::nullopt}}, 0},
        {"both decrypted: latest decryption", {{at(12, 0), at(10, 0)}, {at(11, 0), at(11, 0)}}, 1},
        {"equal decryptions: latest use", {{at(11, 0), at(10, 0)}, {at(12, 0), at(10, 0)}}, 1},
    };
    const QStringList pickles = sessionPickles(2);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        E2eService service(kPickleKey);
        // With no session held the choice is none, and the caller has to open one first.
        EXPECT_EQ(service.pickSendSession(kBob, kBobDevice), std::nullopt);
        QList<E2eSessionRef> restored;
        for (size_t i = 0; i < c.sessions.size(); ++i) {
            restored << service.restoreSession(kBob, kBobDevice, pickles[static_cast<qsizetype>(i)],
                                               c.sessions[i].lastUsed, c.sessions[i].lastDecryptedAt);
        }
        const auto chosen = service.pickSendSession(kBob, kBobDevice);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->sessionId, restored[c.expected].sessionId);
    }
}

// Two inbound sessions at Bob; a message for the older one is tried on the newer one first.
TEST_F(SessionManagerTest, DecryptTriesHeldSessionsNewestFirstAndOpensOnlyOnPreKey)
{
    const E2ePublishedKeys bobKeys = _bob.publishKeys(2);
    const E2eSessionRef first =
        _alice.createOutboundSession(kBob, kBobDevice, _bobKeys.curve25519, bobKeys.oneTimeKeys[0].key);
    const E2eSessionRef second =
        _alice.createOutboundSession(kBob, kBobDevice, _bobKeys.curve25519, bobKeys.oneTimeKeys[1].key);

    // Pre-key messages open one session each at Bob.
    const E2eEncryptResult hello1 = _alice.encrypt(first, QStringLiteral("hello one"));
    // Olm sends pre-key messages until the sender has decrypted a reply, so a first message is of
    // this type, passed to decryptInbound as 0.
    ASSERT_EQ(hello1.type, E2eEncryptResult::kPreKeyMessage);
    const auto opened1 = _bob.decryptInbound(kAlice, kAliceDevice, hello1.message, _aliceKeys.curve25519, 0);
    ASSERT_TRUE(opened1.has_value());
    EXPECT_EQ(opened1->plaintext, QStringLiteral("hello one"));
    const E2eEncryptResult hello2 = _alice.encrypt(second, QStringLiteral("hello two"));
    const auto opened2 = _bob.decryptInbound(kAlice, kAliceDevice, hello2.message, _aliceKeys.curve25519, 0);
    ASSERT_TRUE(opened2.has_value());
    ASSERT_EQ(_bob.sessionsFor(kAlice, kAliceDevice).size(), 2);

    // Bob answers on the first session, so Alice's first session turns to ordinary messages.
    const E2eEncryptResult reply = _bob.encrypt(opened1->session, QStringLiteral("reply"));
    // Reading the reply is what ends the pre-key phase of Alice's first session. It must be
    // matched to the session she already holds, hence the check on the session id.
    const auto atAlice = _alice.decryptInbound(kBob, kBobDevice, reply.message, _bobKeys.curve25519,
                                               static_cast<quint64>(reply.type));
    ASSERT_TRUE(atAlice.has_value());
    EXPECT_EQ(atAlice->session.sessionId, first.sessionId);
    // The accented letter and the emoji, a surrogate pair in QString, check that text beyond ASCII
    // survives the trip.
    const E2eEncryptResult ordinary = _alice.encrypt(first, QStringLiteral("ordinary \u00e9\U0001F600"));
    ASSERT_EQ(ordinary.type, E2eEncryptResult::kNormalMessage);

    // Make the second session the newest-used, so it is tried (and fails) first.
    const E2eTime before = e2eNow();
    (void)_bob.encrypt(opened2->session, QStringLiteral("touch"));
    // Type 1 marks an ordinary message. The second session cannot read it, and that failure must
    // not end the search before the first session is tried.
    const auto read = _bob.tryDecryptAny(kAlice, kAliceDevice, 1, ordinary.message);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->plaintext, QStringLiteral("ordinary \u00e9\U0001F600"));
    EXPECT_EQ(read->session.sessionId, opened1->session.sessionId);
    ASSERT_TRUE(read->session.lastDecryptedAt.has_value());
    // A successful decryption stamps both times with one value, the same fields that
    // pickSendSession and eviction go by.
    EXPECT_EQ(*read->session.lastDecryptedAt, read->session.lastUsed);
    EXPECT_GE(read->session.lastUsed, before);
    // Index 0 is still the first session although it is now the latest used, since use does not
    // reorder the list.
    const auto held = _bob.sessionsFor(kAlice, kAliceDevice);
    EXPECT_EQ(held[0].lastUsed, read->session.lastUsed) << "the held entry is updated, not a copy";

    // An ordinary message nothing reads gives none and opens nothing; a broken pre-key message too.
    EXPECT_EQ(_bob.decryptInbound(kAlice, kAliceDevice, ordinary.message, _aliceKeys.curve25519, 1), std::nullopt)
        << "a message decrypts only once";
    EXPECT_EQ(_bob.decryptInbound(kAlice, kAliceDevice, QStringLiteral("AwogYm9ndXM"), _aliceKeys.curve25519, 0),
              std::nullopt);
    // Still the two sessions from before: neither the repeated message nor the broken one added or
    // removed any.
    EXPECT_EQ(_bob.sessionsFor(kAlice, kAliceDevice).size(), 2);
}

TEST_F(SessionManagerTest, NoSessionForTheSenderGivesNone)
{
    const E2ePublishedKeys bobKeys = _bob.publishKeys(1);
    const E2eSessionRef session =
        _alice.createOutboundSession(kBob, kBobDevice, _bobKeys.curve25519, bobKeys.oneTimeKeys[0].key);
    // Bob has not answered, so this is a pre-key message. Even when given as such, tryDecryptAny
    // yields none, because it works with held sessions and does not open new ones.
    const E2eEncryptResult message = _alice.encrypt(session, QStringLiteral("for bob"));
    // Bob holds no session with either sender device: an ordinary message is none, and nothing is opened.
    EXPECT_EQ(_bob.tryDecryptAny(kAlice, kAliceDevice, 0, message.message), std::nullopt);
    // The same text passed as type 1 counts as an ordinary message, so decryptInbound does not
    // open a session for it either.
    EXPECT_EQ(_bob.decryptInbound(QStringLiteral("carol@example.org"), 3, message.message, _aliceKeys.curve25519, 1),
              std::nullopt);
    EXPECT_TRUE(_bob.sessionsFor(QStringLiteral("carol@example.org"), 3).isEmpty());
}

TEST_F(SessionManagerTest, DisposeFreesSessionsAndAccount)
{
    const QStringList pickles = sessionPickles(2);
    E2eService service(kPickleKey);
    service.createAccount();
    // Both times may be absent on restore. The copy of the reference keeps the handle, which is
    // needed after dispose to see that the native session is gone.
    const E2eSessionRef a = service.restoreSession(kBob, kBobDevice, pickles[0], std::nullopt, std::nullopt);
    service.dispose();
    EXPECT_TRUE(service.sessionsFor(kBob, kBobDevice).isEmpty());
    EXPECT_EQ(service.identityKeys(), std::nullopt);
    EXPECT_FALSE(e2eError([&] { (void)E2eNative::shared().sessionPickle(a.handle, kPickleKey); }).isEmpty());
}

// A replaced account and a destroyed manager leave no native account behind.
TEST_F(SessionManagerTest, ReplacedAndDestroyedAccountsAreFreed)
{
    E2eNative &native = E2eNative::shared();
    // Pickling an account handle throws once the account is freed. The check on the live handle
    // further down shows that the probe does not simply report everything as freed.
    const auto isFreed = [&native](quint64 handle) {
        return !e2eError([&] { (void)native.accountPickle(handle, kPickleKey); }).isEmpty();
    };
    // Kept outside the inner scope so that the handle can be probed after the service has been
    // destroyed.
    quint64 last = 0;
    {
        E2eService service(kPickleKey);
        service.createAccount();
        const quint64 first = *service.accountHandle();
        const QString pickle = service.persistAccount();
        service.createAccount();
        EXPECT_TRUE(isFreed(first));
        const quint64 second = *service.accountHandle();
        // Restoring over an existing account frees the one it replaces, just as creating a new one
        // does; the pickle was taken from the first account before that was replaced.
        service.restoreAccount(pickle);
        EXPECT_TRUE(isFreed(second));
        last = *service.accountHandle();
        EXPECT_FALSE(isFreed(last));
    }
    // Nobody called dispose here, so it is the destructor that must have freed the last account.
    EXPECT_TRUE(isFreed(last));
}
