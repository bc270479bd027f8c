// The server's encryption component on a real Prosody: secret storage and history backup belong to the
// account alone; one-time keys are kept (the newest 100 per device), claimed one at a time, then the
// device's fallback key from its published bundle.
#include "crypto/e2e/e2e_device_list.h"
#include "crypto/e2e/e2e_pep.h"
#include "crypto/e2e/e2e_secret_storage.h"
#include "e2e_rig.h"

using namespace ostrel;
using namespace ostrel::test;

namespace {

struct Pair {
    Pair(const QString &a, const QString &b)
    {
        e2eAccount(a);
        e2eAccount(b);
        alice = std::make_unique<E2eDevice>(a);
        bob = std::make_unique<E2eDevice>(b);
        // The layer stays out of the way: no bootstrap here.
        alice->service->setE2eOperations(nullptr);
        bob->service->setE2eOperations(nullptr);
        EXPECT_TRUE(alice->connect());
        EXPECT_TRUE(bob->connect());
    }
    std::unique_ptr<E2eDevice> alice;
    std::unique_ptr<E2eDevice> bob;
};

QList<E2eOneTimeKey> keysNumbered(int from, int to)
{
    QList<E2eOneTimeKey> keys;
    for (int i = from; i < to; ++i)
        keys << E2eOneTimeKey{QStringLiteral("k%1").arg(i, 3, 10, QLatin1Char('0')), QStringLiteral("KEY%1").arg(i),
                              QStringLiteral("SIG%1").arg(i)};
    return keys;
}

} // namespace

TEST(E2eComponent, SecretStorageAndBackupBelongToTheAccount)
{
    Pair p(QStringLiteral("sscomp_a"), QStringLiteral("sscomp_b"));
    const QString alice = p.alice->jid();
    E2eSecretStorageClient mine(p.alice->service->parts().iq().sendIqXmlFunction());
    E2eSecretStorageClient theirs(p.bob->service->parts().iq().sendIqXmlFunction());

    // Nothing stored: an answer without a blob, not an error.
    auto empty = runTask(mine.getOrNull(newE2eIqId(), alice)).value_or(std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->blob, QString());
    ASSERT_TRUE(runTask(mine.put(QStringLiteral("BLOB-ONE"), newE2eIqId(), alice)).value_or(false));
    ASSERT_TRUE(runTask(mine.put(QStringLiteral("BLOB-TWO"), newE2eIqId(), alice)).value_or(false));
    auto stored = runTask(mine.getOrNull(newE2eIqId(), alice)).value_or(std::nullopt);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->blob, QStringLiteral("BLOB-TWO"));
    EXPECT_EQ(stored->version, 2);

    // Bob can neither read nor replace it.
    EXPECT_EQ(runTask(theirs.getOrNull(newE2eIqId(), alice)).value_or(std::nullopt), std::nullopt);
    EXPECT_FALSE(runTask(theirs.put(QStringLiteral("EVIL"), newE2eIqId(), alice)).value_or(true));
    EXPECT_EQ(runTask(mine.get(newE2eIqId(), alice))->blob, QStringLiteral("BLOB-TWO"));

    // Backup: whole, then in chunks with the status in between; bob reads nothing.
    const auto ask = [&](E2eDevice &d, const QString &iqText, const QString &id) { return d.iq(iqText, id); };
    QString id = newE2eIqId();
    auto reply = ask(*p.alice, backupGetIq(id, alice), id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(parseBackupResult(*reply), E2eStoredBlob{});
    id = newE2eIqId();
    ASSERT_TRUE(ask(*p.alice, backupPutIq(QStringLiteral("WHOLE"), id, alice, 3), id));
    const QStringList chunks = {QStringLiteral("AAA"), QStringLiteral("BBB"), QStringLiteral("C")};
    for (int i = 0; i < 2; ++i) {
        id = newE2eIqId();
        reply = ask(*p.alice, backupChunkIq(chunks[i], id, false, i, alice, 3, 4), id);
        ASSERT_TRUE(reply && !isErrorIq(*reply));
    }
    id = newE2eIqId();
    reply = ask(*p.alice, backupStatusIq(id, alice), id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(parseBackupStatusResult(*reply), (E2eBackupStatus{2, 3, 4}));
    id = newE2eIqId();
    reply = ask(*p.alice, backupGetIq(id, alice), id);
    EXPECT_EQ(parseBackupResult(*reply), (E2eStoredBlob{QStringLiteral("WHOLE"), 3}));
    id = newE2eIqId();
    reply = ask(*p.alice, backupChunkIq(chunks[2], id, true, 2, alice, 3, 4), id);
    ASSERT_TRUE(reply && !isErrorIq(*reply));
    id = newE2eIqId();
    reply = ask(*p.alice, backupGetIq(id, alice), id);
    EXPECT_EQ(parseBackupResult(*reply), (E2eStoredBlob{QStringLiteral("AAABBBC"), 4}));

    for (const QString &text : {backupGetIq(QStringLiteral("b1"), alice), backupStatusIq(QStringLiteral("b1"), alice),
                                backupPutIq(QStringLiteral("X"), QStringLiteral("b1"), alice, 9)}) {
        reply = ask(*p.bob, text, QStringLiteral("b1"));
        ASSERT_TRUE(reply) << text.toStdString();
        EXPECT_TRUE(isErrorIq(*reply)) << text.toStdString();
        EXPECT_FALSE(reply->toString().contains(QStringLiteral("AAABBBC")));
    }
    id = newE2eIqId();
    reply = ask(*p.alice, backupGetIq(id, alice), id);
    EXPECT_EQ(parseBackupResult(*reply), (E2eStoredBlob{QStringLiteral("AAABBBC"), 4}));

    // A last chunk with a gap is refused and changes nothing.
    id = newE2eIqId();
    reply = ask(*p.alice, backupChunkIq(QStringLiteral("Z"), id, true, 1, alice, 2, 5), id);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(isErrorIq(*reply));
    id = newE2eIqId();
    EXPECT_EQ(parseBackupResult(*ask(*p.alice, backupGetIq(id, alice), id)), (E2eStoredBlob{QStringLiteral("AAABBBC"), 4}));
}

TEST(E2eComponent, OneTimeKeysNewestHundredThenTheFallbackKey)
{
    Pair p(QStringLiteral("otkcomp_a"), QStringLiteral("otkcomp_b"));
    const QString alice = p.alice->jid();
    E2eOtkClient mine(p.alice->service->parts().iq().sendIqXmlFunction());
    E2eOtkClient theirs(p.bob->service->parts().iq().sendIqXmlFunction());
    const QList<QPair<QString, QString>> device = {{alice, QStringLiteral("77")}};

    EXPECT_EQ(runTask(mine.upload(newE2eIqId(), keysNumbered(0, 60), QStringLiteral("77"), alice)), 60);
    // A repeated key is held once; the oldest are dropped beyond 100.
    EXPECT_EQ(runTask(mine.upload(newE2eIqId(), keysNumbered(50, 120), QStringLiteral("77"), alice)), 100);
    // Another device's keys are its own.
    EXPECT_EQ(runTask(mine.upload(newE2eIqId(), keysNumbered(0, 2), QStringLiteral("78"), alice)), 2);
    // Bob cannot upload keys for alice.
    EXPECT_EQ(runTask(theirs.upload(newE2eIqId(), keysNumbered(0, 1), QStringLiteral("77"), alice)), 0);

    auto claimed = runTask(theirs.claim(newE2eIqId(), device, QStringLiteral("localhost"))).value_or(QList<E2eClaimedKey>());
    ASSERT_EQ(claimed.size(), 1);
    EXPECT_EQ(claimed[0], (E2eClaimedKey{false, QStringLiteral("k020"), alice, QStringLiteral("KEY20"),
                                         QStringLiteral("77"), QStringLiteral("SIG20")}));
    // Two devices in one request, one key each; an unknown device and another host give none.
    claimed = runTask(theirs.claim(newE2eIqId(),
                                   {{alice, QStringLiteral("77")}, {alice, QStringLiteral("78")},
                                    {alice, QStringLiteral("79")}, {QStringLiteral("x@elsewhere"), QStringLiteral("77")}},
                                   QStringLiteral("localhost")))
                  .value_or(QList<E2eClaimedKey>());
    ASSERT_EQ(claimed.size(), 2);
    EXPECT_EQ(claimed[0].id, QStringLiteral("k021"));
    EXPECT_EQ(claimed[1].id, QStringLiteral("k000"));
    for (int i = 22; i < 120; ++i)
        ASSERT_EQ(runTask(theirs.claim(newE2eIqId(), device, QStringLiteral("localhost")))->value(0).id,
                  QStringLiteral("k%1").arg(i, 3, 10, QLatin1Char('0')));
    // Used up and no bundle yet: nothing.
    EXPECT_TRUE(runTask(theirs.claim(newE2eIqId(), device, QStringLiteral("localhost")))->isEmpty());

    // The device's bundle names its fallback key, handed out from then on.
    const E2eBundle bundle{QStringLiteral("CU"), QStringLiteral("ED"), QStringLiteral("FBID"), QStringLiteral("FBKEY"),
                           QStringLiteral("FBSIG"), QStringLiteral("BSIG")};
    QString id = newE2eIqId();
    auto reply = p.alice->iq(pepPublishRawIq(id, alice, e2eBundleNode(77), buildBundleXml(bundle, 77)), id);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->attribute(u"type"), QStringLiteral("result")) << reply->toString().toStdString();
    for (int i = 0; i < 2; ++i) {
        claimed = runTask(theirs.claim(newE2eIqId(), device, QStringLiteral("localhost"))).value_or(QList<E2eClaimedKey>());
        ASSERT_EQ(claimed.size(), 1);
        EXPECT_EQ(claimed[0], (E2eClaimedKey{true, QStringLiteral("FBID"), alice, QStringLiteral("FBKEY"),
                                             QStringLiteral("77"), QStringLiteral("FBSIG")}));
    }
    // Fresh keys come before the fallback key again.
    EXPECT_EQ(runTask(mine.upload(newE2eIqId(), keysNumbered(200, 201), QStringLiteral("77"), alice)), 1);
    EXPECT_EQ(runTask(theirs.claim(newE2eIqId(), device, QStringLiteral("localhost")))->value(0).id, QStringLiteral("k200"));
}
