// Safety numbers and the trust operations on a real account store.
#include "crypto/e2e/e2e_safety_number.h"
#include "data/local/chat_database.h"

#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ostrel;
using ostrel::test::runTask;

namespace {

// Checks the safety number two contacts compare, first as a pure function of two key strings
// against fixed vectors, then through rows saved in a real database in a temporary directory. The
// second test is one long sequence: its steps save, change and confirm the same peer row, so each
// expectation depends on the writes before it. Key change and verification are read back from that
// row, and the number is worked out from the keys stored for both accounts.
const QString kAlice = QStringLiteral("alice@example.org");
const QString kBob = QStringLiteral("bob@example.org");
const QString kAliceKey = QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
const QString kBobKey = QStringLiteral("Gb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=");
// Computed independently (Python hashlib) from the definition: SHA-512 of the prefix and both keys in order,
// twelve 40-bit big-endian chunks modulo 100000.
const QString kAliceBobNumber = QStringLiteral("48971 00535 29074 68758 44309 89822 26912 33107 41013 52523 63637 67636");

// Builds a row with just an address, a key and a first-seen time; version, revoked devices,
// verified flag and change time keep their defaults, so a test sets those it needs itself.
AccountIdentity identity(const QString &jid, const QString &msk)
{
    AccountIdentity row;
    row.bareJid = jid;
    row.mskPublic = msk;
    row.firstSeen = 1700000000000;
    return row;
}

} // namespace

TEST(SafetyNumber, KnownVectorsInEitherOrder)
{
    const struct {
        QString a;
        QString b;
        QString number;
    } cases[] = {
        {kAliceKey, kBobKey, kAliceBobNumber},
        {kBobKey, kAliceKey, kAliceBobNumber},
        // One character of one key changed.
        {kAliceKey, QStringLiteral("Gb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuF="),
         QStringLiteral("01002 80280 30460 19717 47351 93799 16177 29951 93597 31254 17150 12567")},
        // A chunk of value 85 is written "00085".
        {QStringLiteral("key81"), QStringLiteral("peer"),
         QStringLiteral("25964 63864 34412 50829 28145 03761 78328 63079 00085 96041 80933 52772")},
        {QString(), QString(), QStringLiteral("89150 91861 71190 93640 09156 97174 47467 29185 36996 82585 72644 76952")},
    };
    // Twelve groups of five digits and eleven spaces make 12 * 5 + 11 = 71 characters. The size is
    // checked as well because the dollar sign would also match before a final newline.
    const QRegularExpression shape(QStringLiteral("^\\d{5}( \\d{5}){11}$"));
    for (const auto &c : cases) {
        EXPECT_EQ(computeSafetyNumber(c.a, c.b), c.number);
        // The awaitable form must give the same text as the direct call; the optional around it
        // comes from runTask.
        EXPECT_EQ(runTask(safetyNumber(c.a, c.b)), std::make_optional(c.number));
        EXPECT_TRUE(shape.match(c.number).hasMatch());
        EXPECT_EQ(c.number.size(), 71);
    }
}

TEST(SafetyNumber, TrustOperationsOnTheStore)
{
    // Declared before the database so that it is destroyed after it, and the files outlive their
    // user.
    test::TempDir dir;
    auto opened = runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kAlice)));
    // The result has two layers, one from runTask and one from open; both must hold before the
    // double dereference below.
    ASSERT_TRUE(opened && *opened);
    ChatDatabase &db = **opened;

    // Never synced, then synced without a key: no number.
    EXPECT_EQ(runTask(safetyNumberFor(db, kAlice, kBob)), std::make_optional(std::optional<QString>()));
    ASSERT_TRUE(runTask(db.saveAccountIdentity(identity(kAlice, kAliceKey))));
    // One's own key alone is not enough: the peer's row is still absent here, and in the next step
    // it exists with a null key.
    EXPECT_EQ(runTask(safetyNumberFor(db, kAlice, kBob)), std::make_optional(std::optional<QString>()));
    ASSERT_TRUE(runTask(db.saveAccountIdentity(identity(kBob, QString()))));
    EXPECT_EQ(runTask(safetyNumberFor(db, kAlice, kBob)), std::make_optional(std::optional<QString>()));

    AccountIdentity bob = identity(kBob, kBobKey);
    bob.deviceListVersion = 3;
    // Values other than the defaults, so that the check after verifyContact would notice a row
    // rebuilt from scratch.
    bob.revokedDeviceIds = {5};
    ASSERT_TRUE(runTask(db.saveAccountIdentity(bob)));
    // A full address is read in bare form.
    EXPECT_EQ(runTask(safetyNumberFor(db, kAlice, kBob + QStringLiteral("/laptop"))),
              std::make_optional(std::make_optional(kAliceBobNumber)));
    EXPECT_EQ(runTask(peerKeyChanged(db, kBob)), std::make_optional(false));

    // A key change: stamped, then confirmed, then changed again.
    auto stored = *runTask(db.getAccountIdentity(kBob));
    // Differs from kBobKey in one character near the end, E to F, which is enough to give another
    // number.
    stored->mskPublic = QStringLiteral("Gb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuF=");
    stored->changedAt = 1700000100000;
    ASSERT_TRUE(runTask(db.saveAccountIdentity(*stored)));
    EXPECT_EQ(runTask(peerKeyChanged(db, kBob + QStringLiteral("/phone"))), std::make_optional(true));
    EXPECT_NE(*runTask(safetyNumberFor(db, kAlice, kBob)), std::make_optional(kAliceBobNumber));

    // A changed key that nobody has confirmed is not verified; the flag was not set in any earlier
    // save.
    EXPECT_EQ(runTask(peerVerified(db, kBob)), std::make_optional(false));
    ASSERT_TRUE(runTask(verifyContact(db, kBob)));
    EXPECT_EQ(runTask(peerKeyChanged(db, kBob)), std::make_optional(false));
    EXPECT_EQ(runTask(peerVerified(db, kBob)), std::make_optional(true));
    const auto verified = *runTask(db.getAccountIdentity(kBob));
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->verified);
    EXPECT_FALSE(verified->changedAt);
    // Everything else of the row stays as it was.
    EXPECT_EQ(verified->deviceListVersion, 3);
    EXPECT_EQ(verified->revokedDeviceIds, QList<qint64>{5});
    // Confirming accepts the key now stored, the changed one, and does not bring back the earlier
    // key.
    EXPECT_EQ(verified->mskPublic, stored->mskPublic);

    // The copy still carries verified as true, so the two checks below show that a set change time
    // outweighs the flag.
    auto again = *verified;
    again.changedAt = 1700000200000;
    ASSERT_TRUE(runTask(db.saveAccountIdentity(again)));
    EXPECT_EQ(runTask(peerKeyChanged(db, kBob)), std::make_optional(true));
    EXPECT_EQ(runTask(peerVerified(db, kBob)), std::make_optional(false)) << "a changed key is not the verified one";

    // Unknown peers: false, and confirming one creates nothing.
    const QString carol = QStringLiteral("carol@example.org");
    EXPECT_EQ(runTask(peerKeyChanged(db, carol)), std::make_optional(false));
    ASSERT_TRUE(runTask(verifyContact(db, carol)));
    // The outer optional holds a value and the inner one is empty: the read succeeded and found no
    // row.
    EXPECT_EQ(runTask(db.getAccountIdentity(carol)), std::make_optional(std::optional<AccountIdentity>()));
    runTask(db.close());
}
