#include "store_test_support.h"

#include "data/local/olm_session_write.h"

#include <atomic>
#include <future>
#include <thread>

using namespace ostrel;
using namespace ostrel::test;

namespace {

class CryptoRecords : public ::testing::Test {
protected:
    void SetUp() override { db = openStore(dir.path()); }
    void TearDown() override
    {
        if (db)
            closeStore(*db);
    }

    static InboundCiphertext inbox(const QString &key, qint64 order = 1)
    {
        InboundCiphertext row;
        row.dedupeKey = key;
        row.fromJid = key.section('|', 0, 0) + "/phone";
        row.toJid = "me@x/desk";
        row.encryptedXml = "<encrypted/>";
        row.serverOrder = order;
        return row;
    }
    static OlmSession session(const QString &sessionId, const QString &pickle)
    {
        OlmSession s;
        s.bareJid = "bob@x";
        s.deviceId = 7;
        s.sessionId = sessionId;
        s.sessionPickleEnc = pickle;
        return s;
    }
    // The row id of session "S"; inside a store job.
    static qint64 storedRowId(SqliteDb &sql)
    {
        return queryFirst(sql, olmSessionSchema(), "WHERE sessionId = 'S'", [](SqlStatement &) {})->id;
    }
    std::vector<OlmSession> sessions()
    {
        return *runTask(db->_read([](SqliteDb &sql) { return queryRecords(sql, olmSessionSchema(), "ORDER BY id"); }));
    }
    // Keeps the store's thread in a write job until `released` is ready; returns once that job runs.
    auto holdStore(std::shared_future<void> released)
    {
        auto started = std::make_shared<std::promise<void>>();
        auto busy = db->_writeTxn([started, released](SqliteDb &) {
            started->set_value();
            released.wait();
        });
        started->get_future().wait();
        return busy;
    }
    // Makes the next processed mark of an inbox row fail inside the transaction.
    void failProcessedMarks()
    {
        RawDb raw(ChatDatabase::databasePath(dir.path(), db->name()));
        raw.exec("CREATE TRIGGER fail_mark BEFORE INSERT ON InboundCiphertext WHEN NEW.processed = 1 "
                 "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
        raw.exec("CREATE TRIGGER fail_mark_update BEFORE UPDATE ON InboundCiphertext WHEN NEW.processed = 1 "
                 "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }

    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
};

} // namespace

TEST_F(CryptoRecords, LinkPreviewFreshness)
{
    qint64 clock = 1'000'000'000'000;
    db->setClock([&] { return clock; });
    constexpr qint64 kWeek = 604'800'000;
    runTask(db->putLinkPreview({"https://a.x/", "A", "Title A", "", std::nullopt}));
    runTask(db->putLinkPreview({"https://A.x/", "A2", "Other case", "d", "https://a.x/i.png"}));
    EXPECT_EQ(runTask(db->getAllLinkPreviews())->size(), 2);

    struct Case {
        qint64 age;
        bool single, all;
    };
    const Case cases[] = {{kWeek - 1, true, true}, {kWeek, true, false}, {kWeek + 1, false, false}};
    for (const Case &c : cases) {
        clock = 1'000'000'000'000 + c.age;
        EXPECT_EQ(runTask(db->getLinkPreview("https://a.x/"))->has_value(), c.single) << c.age;
        EXPECT_EQ(runTask(db->getAllLinkPreviews())->size(), c.all ? 2 : 0) << c.age;
    }
    EXPECT_FALSE(runTask(db->getLinkPreview("https://a.x"))->has_value());
    runTask(db->putLinkPreview({"https://a.x/", "A", "Renewed", "", std::nullopt}));
    const auto renewed = **runTask(db->getLinkPreview("https://a.x/"));
    EXPECT_EQ(renewed.title, "Renewed");
    EXPECT_FALSE(renewed.imageUrl.has_value());
    EXPECT_EQ(renewed.description, "");
    EXPECT_EQ(*runTask(db->_read([](SqliteDb &sql) {
        SqlStatement st = sql.prepare("SELECT COUNT(*) FROM LinkPreviewCache");
        return st.step() ? st.int64(0) : qint64(-1);
    })), 2);
}

TEST_F(CryptoRecords, InboxQueueAndStates)
{
    EXPECT_TRUE(*runTask(db->enqueueInboundCiphertext(inbox("bob@x/r|o1"))));
    InboundCiphertext dup = inbox("bob@x/r|o1");
    dup.encryptedXml = "<other/>";
    EXPECT_FALSE(*runTask(db->enqueueInboundCiphertext(dup)));
    const auto pending = *runTask(db->getPendingInbound());
    ASSERT_EQ(pending.size(), 1);
    const InboundCiphertext first = pending[0];
    EXPECT_EQ(first.encryptedXml, "<encrypted/>");
    EXPECT_EQ(first.fromJid, "bob@x");
    EXPECT_EQ(first.toJid, "me@x");
    EXPECT_EQ(first.dedupeKey, "bob@x/r|o1");

    runTask(db->markInboundFailed(first.id, "first"));
    runTask(db->markInboundFailed(first.id, "second"));
    runTask(db->markInboundFailed(999, "missing"));
    auto row = **runTask(db->getInboundCiphertext(first.id));
    EXPECT_EQ(row.attempts, 2);
    EXPECT_EQ(row.failedReason, "second");

    runTask(db->markInboundProcessed(first.id));
    row = **runTask(db->getInboundCiphertext(first.id));
    EXPECT_TRUE(row.processed);
    EXPECT_EQ(row.encryptedXml, "");
    EXPECT_FALSE(row.failedReason.has_value());
    EXPECT_EQ(row.attempts, 2);
    EXPECT_EQ(*runTask(db->pendingInboundCount()), 0);
    EXPECT_FALSE(*runTask(db->enqueueInboundCiphertext(inbox("bob@x/r|o1"))));
    runTask(db->deleteInboundCiphertext(first.id));
    EXPECT_TRUE(*runTask(db->enqueueInboundCiphertext(inbox("bob@x/r|o1"))));
    EXPECT_NE((*runTask(db->getPendingInbound()))[0].id, first.id);

    for (int i = 0; i < 45; ++i)
        EXPECT_TRUE(*runTask(db->enqueueInboundCiphertext(inbox(QStringLiteral("c@x|%1").arg(i), 1000 - i))));
    EXPECT_TRUE(*runTask(db->enqueueInboundCiphertext(inbox("c@x|neg", -5))));
    const auto batch = *runTask(db->getPendingInbound());
    ASSERT_EQ(batch.size(), 40);
    EXPECT_EQ(batch[0].serverOrder, 1);
    EXPECT_EQ(batch[1].serverOrder, 956);
    EXPECT_EQ(*runTask(db->pendingInboundCount()), 47);

    // Rows the drain holds are left out of both the count and the rows; the next ones take their place.
    const auto page = *runTask(db->pendingInboundExcept({batch[0].id, batch[2].id}));
    EXPECT_EQ(page.count, 45);
    ASSERT_EQ(page.rows.size(), 40);
    EXPECT_EQ(page.rows[0].id, batch[1].id);
    EXPECT_EQ(page.rows[1].id, batch[3].id);
    EXPECT_EQ(page.rows.back().serverOrder, 996);
    const auto whole = *runTask(db->pendingInboundExcept({}));
    EXPECT_EQ(whole.count, 47);
    EXPECT_EQ(whole.rows, batch);
}

TEST_F(CryptoRecords, PruneDropsOldProcessedRowsButTheNewestOfEachSenderDevice)
{
    struct Row {
        const char *key;
        qint64 device;
        qint64 order;
        bool processed;
        bool kept;
    };
    const std::vector<Row> rows{
        {"bob@x|old1", 1, 100, true, false},
        {"bob@x|old2", 1, 200, true, true},   // newest processed of bob/1
        {"bob@x|fresh", 2, 5000, true, true}, // after the cut-off
        {"bob@x|old0", 2, 250, true, false},
        {"bob@x|old3", 2, 300, true, true},   // newest processed of bob/2
        {"bob@x|pending", 1, 50, false, true}, // never processed
        {"eve@x|old", 1, 150, true, true},     // the only row of eve/1
    };
    std::map<std::string, qint64> ids;
    for (const Row &r : rows) {
        InboundCiphertext row = inbox(QString::fromLatin1(r.key), r.order);
        row.senderDeviceId = r.device;
        ASSERT_TRUE(*runTask(db->enqueueInboundCiphertext(row)));
    }
    const QList<InboundCiphertext> queued = *runTask(db->getPendingInbound());
    for (const InboundCiphertext &pending : queued)
        for (const Row &r : rows)
            if (pending.dedupeKey == QLatin1String(r.key)) {
                ids[r.key] = pending.id;
                if (r.processed)
                    runTask(db->markInboundProcessed(pending.id));
            }
    // The newest row is the one stored last.
    EXPECT_EQ(*runTask(db->pruneProcessedInbound(1000)), 2);
    for (const Row &r : rows)
        EXPECT_EQ(runTask(db->getInboundCiphertext(ids[r.key]))->has_value(), r.kept) << r.key;
    // A pruned copy can be queued again; a kept processed one still cannot.
    EXPECT_TRUE(*runTask(db->enqueueInboundCiphertext(inbox("bob@x|old1", 100))));
    EXPECT_FALSE(*runTask(db->enqueueInboundCiphertext(inbox("bob@x|old2", 200))));
    EXPECT_EQ(*runTask(db->pruneProcessedInbound(1000)), 0);
}

TEST_F(CryptoRecords, CommitDecryptedInbound)
{
    runTask(db->enqueueInboundCiphertext(inbox("bob@x|m1")));
    runTask(db->enqueueInboundCiphertext(inbox("bob@x|m2")));
    runTask(db->enqueueInboundCiphertext(inbox("bob@x|m3")));
    const auto rows = *runTask(db->getPendingInbound());
    runTask(db->saveOlmSession(session("S", "old-pickle")));

    // Over a failed placeholder that carries reactions.
    ChatMessage placeholder = makeMessage("bob@x", "m1", 100, "");
    placeholder.decryptState = "failed";
    placeholder.reactionsRaw = {"x" + QString(QChar(u'\0')) + "me"};
    putRaw(*db, std::vector<ChatMessage>{placeholder});
    const qint64 placeholderId = allMessages(*db)[0].id;
    runTask(db->commitDecryptedInbound(rows[0].id, makeMessage("bob@x", "m1", 100, "decrypted"), session("S", "new")));
    auto stored = allMessages(*db);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, placeholderId);
    EXPECT_EQ(stored[0].body, "decrypted");
    EXPECT_EQ(stored[0].reactionsRaw, placeholder.reactionsRaw);
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0].sessionPickleEnc, "new");
    EXPECT_EQ((*runTask(db->getSession("bob@x")))->unreadCount, 1);
    EXPECT_TRUE((**runTask(db->getInboundCiphertext(rows[0].id))).processed);

    // An outgoing message from another own device does not count as unread.
    runTask(db->commitDecryptedInbound(rows[1].id, makeMessage("bob@x", "m2", 200, "mine", true), session("S", "n2")));
    EXPECT_EQ((*runTask(db->getSession("bob@x")))->unreadCount, 1);

    // A reflected copy of a stored outgoing message leaves the message alone; the session it advanced is kept.
    const ChatSession before = **runTask(db->getSession("bob@x"));
    runTask(db->commitDecryptedInbound(rows[2].id, makeMessage("bob@x", "m2", 300, "echo"), session("S", "n3")));
    EXPECT_EQ(allMessages(*db)[1].body, "mine");
    EXPECT_EQ(sessions()[0].sessionPickleEnc, "n3");
    EXPECT_EQ(**runTask(db->getSession("bob@x")), before);
    EXPECT_TRUE((**runTask(db->getInboundCiphertext(rows[2].id))).processed);
}

TEST_F(CryptoRecords, PlaceholderNeverReplacesDecrypted)
{
    runTask(db->enqueueInboundCiphertext(inbox("bob@x|a")));
    runTask(db->enqueueInboundCiphertext(inbox("bob@x|b")));
    const auto rows = *runTask(db->getPendingInbound());
    putRaw(*db, std::vector<ChatMessage>{makeMessage("bob@x", "a", 1, "readable")});
    ChatMessage ph = makeMessage("bob@x", "a", 1, "");
    ph.decryptState = "notForThisDevice";
    runTask(db->commitPlaceholder(rows[0].id, ph));
    EXPECT_EQ(allMessages(*db)[0].body, "readable");
    ph.localId = "b";
    runTask(db->commitPlaceholder(rows[1].id, ph));
    EXPECT_EQ(allMessages(*db).size(), 2u);
    EXPECT_EQ(*runTask(db->pendingInboundCount()), 0);
}

TEST_F(CryptoRecords, FailureInsideEachCommitLeavesNothingWritten)
{
    runTask(db->enqueueInboundCiphertext(inbox("bob@x|f")));
    const qint64 inboxId = (*runTask(db->getPendingInbound()))[0].id;
    failProcessedMarks();
    DeviceIdentity account;
    account.jid = "me@x";
    account.deviceId = 5;
    account.accountPickleEnc = "after-prekey";
    ChatMessage ph = makeMessage("bob@x", "f", 1, "");
    ph.decryptState = "failed";
    const std::function<QCoro::Task<>()> commits[] = {
        [&] { return db->commitDecryptedInbound(inboxId, makeMessage("bob@x", "f", 1, "x"), session("S1", "p")); },
        [&] { return db->commitPlaceholder(inboxId, ph); },
        [&] { return db->commitSessionOnly(inboxId, session("S2", "p")); },
        // The account pickled for a session a pre-key message opened goes with it or not at all.
        [&] { return db->commitDecryptedInbound(inboxId, makeMessage("bob@x", "f", 1, "x"), session("S3", "p"), account); },
        [&] { return db->commitSessionOnly(inboxId, session("S4", "p"), account); },
    };
    for (const auto &commit : commits) {
        EXPECT_THROW(runTask(commit()), StoreError);
        EXPECT_FALSE(*runTask(db->getDeviceIdentity("me@x")));
        EXPECT_TRUE(allMessages(*db).empty());
        EXPECT_TRUE(allSessions(*db).empty());
        EXPECT_TRUE(sessions().empty());
        const auto row = **runTask(db->getInboundCiphertext(inboxId));
        EXPECT_FALSE(row.processed);
        EXPECT_EQ(row.encryptedXml, "<encrypted/>");
    }
}

TEST_F(CryptoRecords, OrphanedPushStubs)
{
    const auto stub = [](const QString &localId) {
        ChatMessage m = makeMessage("bob@x", localId, 1, "preview");
        m.fromJid = "bob@x";
        m.pushPreview = true;
        m.decryptState = "pending";
        return m;
    };
    ChatMessage shown = stub("clear");
    shown.decryptState = "ok";
    putRaw(*db, std::vector<ChatMessage>{stub("p1"), stub("p2"), stub("p3"), shown});
    runTask(db->enqueueInboundCiphertext(inbox("bob@x|p1")));
    runTask(db->enqueueInboundCiphertext(inbox("bob@x|p2")));
    runTask(db->markInboundProcessed((*runTask(db->getPendingInbound()))[1].id));
    EXPECT_EQ(*runTask(db->resolveOrphanedPushStubs()), 2);
    const auto rows = allMessages(*db);
    EXPECT_EQ(rows[0].decryptState, "pending");
    EXPECT_TRUE(rows[0].pushPreview);
    for (int i : {1, 2}) {
        EXPECT_EQ(rows[i].decryptState, "failed");
        EXPECT_FALSE(rows[i].pushPreview);
    }
    EXPECT_EQ(rows[3].decryptState, "ok");
    EXPECT_TRUE(rows[3].pushPreview);
}

TEST_F(CryptoRecords, SavePeerDevicesDeactivatesAndKeepsIds)
{
    const auto device = [](qint64 id, const QString &key) {
        PeerDevice d;
        d.bareJid = "bob@x";
        d.deviceId = id;
        d.curve25519 = key;
        d.ed25519 = key + "-ed";
        return d;
    };
    runTask(db->savePeerDevices("bob@x/r", {device(1, "k1"), device(2, "k2"), device(3, "k3")}));
    {
        // A duplicate row for device 3, as an older store could hold.
        RawDb raw(ChatDatabase::databasePath(dir.path(), db->name()));
        raw.exec("INSERT INTO PeerDevice (bareJid, deviceId, curve25519, ed25519, active) "
                 "VALUES ('bob@x', 3, 'dup', 'dup', 1)");
    }
    runTask(db->savePeerDevices("carol@x", {device(1, "c1")}));
    const auto before = *runTask(db->getPeerDevices("bob@x"));
    ASSERT_EQ(before.size(), 4);

    runTask(db->savePeerDevices("bob@x", {device(2, "k2-new"), device(4, "k4")}));
    const auto all = *runTask(db->getPeerDevices("bob@x"));
    ASSERT_EQ(all.size(), 4);
    EXPECT_EQ(all[0].deviceId, 1);
    EXPECT_FALSE(all[0].active);
    EXPECT_EQ(all[0].curve25519, "k1");
    EXPECT_EQ(all[0].id, before[0].id);
    EXPECT_EQ(all[1].curve25519, "k2-new");
    EXPECT_EQ(all[1].id, before[1].id);
    EXPECT_EQ(all[2].deviceId, 3);
    EXPECT_EQ(all[2].id, before[2].id); // the lower row id of the duplicates survives
    EXPECT_FALSE(all[2].active);
    EXPECT_EQ(all[3].deviceId, 4);
    EXPECT_TRUE(all[3].active);
    const auto active = *runTask(db->getActivePeerDevices("bob@x"));
    ASSERT_EQ(active.size(), 2);
    EXPECT_EQ(active[0].deviceId, 2);
    EXPECT_EQ(active[1].deviceId, 4);

    runTask(db->savePeerDevices("bob@x", {device(1, "k1b")}));
    EXPECT_TRUE((**runTask(db->findPeerDevice("bob@x", 1))).active);
    EXPECT_EQ((**runTask(db->findPeerDevice("bob@x", 1))).id, before[0].id);
    runTask(db->savePeerDevices("bob@x", {}));
    EXPECT_TRUE(runTask(db->getActivePeerDevices("bob@x"))->isEmpty());
    EXPECT_EQ(runTask(db->getPeerDevices("bob@x"))->size(), 4);
    EXPECT_EQ(runTask(db->getActivePeerDevices("carol@x"))->size(), 1);
    runTask(db->deletePeerDevice("bob@x", 4));
    EXPECT_EQ(runTask(db->getPeerDevices("bob@x"))->size(), 3);
    runTask(db->clearPeerDevices("bob@x"));
    EXPECT_TRUE(runTask(db->getPeerDevices("bob@x"))->isEmpty());
}

TEST_F(CryptoRecords, SessionsAndIdentities)
{
    OlmSession first = session("S", "p1");
    first.lastUsed = 10;
    first.lastDecryptedAt = 11;
    runTask(db->saveOlmSession(first));
    OlmSession second = session("S", "p2");
    second.lastUsed = 300;
    runTask(db->saveOlmSession(second));
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_FALSE(sessions()[0].lastDecryptedAt.has_value());
    OlmSession never = session("T", "p");
    OlmSession hundred = session("U", "p");
    hundred.lastUsed = 100;
    runTask(db->saveOlmSession(never));
    runTask(db->saveOlmSession(hundred));
    const auto ordered = *runTask(db->getAllOlmSessions());
    ASSERT_EQ(ordered.size(), 3);
    EXPECT_EQ(ordered[0].sessionId, "T");
    EXPECT_EQ(ordered[1].sessionId, "U");
    EXPECT_EQ(ordered[2].sessionId, "S");
    runTask(db->deleteAllOlmSessions());
    EXPECT_TRUE(sessions().empty());

    AccountIdentity id;
    id.bareJid = "bob@x/phone";
    id.mskPublic = "msk1";
    id.revokedDeviceIds = {3, 9};
    runTask(db->saveAccountIdentity(id));
    const auto got = **runTask(db->getAccountIdentity("bob@x/other"));
    EXPECT_EQ(got.bareJid, "bob@x");
    EXPECT_EQ(got.revokedDeviceIds, (QList<qint64>{3, 9}));
    EXPECT_FALSE(runTask(db->getAccountIdentity("Bob@x"))->has_value());
    id.mskPublic = "msk2";
    runTask(db->saveAccountIdentity(id));
    const auto again = **runTask(db->getAccountIdentity("bob@x"));
    EXPECT_EQ(again.id, got.id);
    EXPECT_EQ(again.mskPublic, "msk2");

    DeviceIdentity mine;
    mine.jid = "me@x/desk";
    mine.deviceId = 42;
    mine.accountPickleEnc = "opaque";
    mine.pickleVersion = "v1";
    runTask(db->saveDeviceIdentity(mine));
    DeviceIdentity other = mine;
    other.jid = "other@x";
    runTask(db->saveDeviceIdentity(other));
    EXPECT_EQ((**runTask(db->getDeviceIdentity("me@x"))).accountPickleEnc, "opaque");
    runTask(db->deleteDeviceIdentity("me@x"));
    EXPECT_FALSE(runTask(db->getDeviceIdentity("me@x"))->has_value());
    EXPECT_TRUE(runTask(db->getDeviceIdentity("other@x"))->has_value());
}

TEST_F(CryptoRecords, WritesAfterCloseBeganAreDropped)
{
    auto closing = db->close();
    EXPECT_FALSE(*runTask(db->enqueueInboundCiphertext(inbox("late@x|1"))));
    EXPECT_NO_THROW(runTask(db->saveOlmSession(session("late", "p"))));
    EXPECT_TRUE(runTask(std::move(closing)));
    EXPECT_THROW(runTask(db->pendingInboundCount()), StoreError);
    db.reset();
}

// The identity a send checks is answered from memory once read; every write is seen by the next read, an
// absent row is remembered as absent until one is written, and a read that overlapped a write does not leave
// its older answer behind.
TEST_F(CryptoRecords, AccountIdentityReadsFollowEveryWrite)
{
    const auto identity = [](const QString &msk, bool verified, std::optional<qint64> changedAt) {
        AccountIdentity id;
        id.bareJid = "peer@x";
        id.mskPublic = msk;
        id.verified = verified;
        id.changedAt = changedAt;
        return id;
    };
    const auto read = [&] { return runTask(db->getAccountIdentity("peer@x/res")).value_or(std::nullopt); };
    EXPECT_FALSE(read().has_value());
    EXPECT_FALSE(read().has_value());
    runTask(db->saveAccountIdentity(identity("m1", true, std::nullopt)));
    ASSERT_TRUE(read().has_value());
    EXPECT_EQ(read()->mskPublic, "m1");
    // The key changed after it was verified: the very next read holds the send.
    runTask(db->saveAccountIdentity(identity("m2", true, 77)));
    EXPECT_EQ(read()->changedAt, 77);
    auto early = db->getAccountIdentity("peer@x");
    auto write = db->saveAccountIdentity(identity("m3", true, std::nullopt));
    (void)runTask(std::move(early));
    runTask(std::move(write));
    EXPECT_EQ(read()->mskPublic, "m3");
    EXPECT_EQ(read()->changedAt, std::nullopt);
    // What the file holds, read past the store: the same row.
    RawDb raw(ChatDatabase::databasePath(dir.path(), db->name()));
    EXPECT_EQ(raw.rows("SELECT mskPublic FROM AccountIdentity WHERE bareJid = 'peer@x'"),
              (std::vector<std::vector<std::string>>{{"m3"}}));
}

TEST_F(CryptoRecords, ActiveDevicesFollowEveryDeviceWrite)
{
    const auto device = [](qint64 id) {
        PeerDevice d;
        d.bareJid = "dev@x";
        d.deviceId = id;
        d.curve25519 = "c" + QString::number(id);
        d.ed25519 = "e" + QString::number(id);
        return d;
    };
    const auto active = [&] {
        QList<qint64> ids;
        const QList<PeerDevice> devices = runTask(db->getActivePeerDevices("dev@x/res")).value_or(QList<PeerDevice>());
        for (const PeerDevice &d : devices)
            ids << d.deviceId;
        return ids;
    };
    runTask(db->savePeerDevices("dev@x", {device(1)}));
    EXPECT_EQ(active(), QList<qint64>{1});
    // Each write is seen by the next read, though the list was just read.
    runTask(db->savePeerDevices("dev@x", {device(1), device(2)}));
    EXPECT_EQ(active(), (QList<qint64>{1, 2}));
    runTask(db->deletePeerDevice("dev@x", 1));
    EXPECT_EQ(active(), QList<qint64>{2});
    runTask(db->clearPeerDevices("dev@x"));
    EXPECT_EQ(active(), QList<qint64>());
    // A read that started before a write does not leave its older answer behind.
    runTask(db->savePeerDevices("dev@x", {device(3)}));
    auto early = db->getActivePeerDevices("dev@x");
    auto write = db->savePeerDevices("dev@x", {device(3), device(4)});
    (void)runTask(std::move(early));
    runTask(std::move(write));
    EXPECT_EQ(active(), (QList<qint64>{3, 4}));
    // Another account's list is its own.
    runTask(db->savePeerDevices("other@x", {device(9)}));
    EXPECT_EQ(active(), (QList<qint64>{3, 4}));
}

// The send's one read: the peer's identity and both active device lists, each following its writes as the
// single reads do, also when one of them is already in memory; a store that cannot read fails it.
TEST_F(CryptoRecords, SendTargetsFollowEveryWriteAndFailWithTheStore)
{
    const auto device = [](const QString &jid, qint64 id) {
        PeerDevice d;
        d.bareJid = jid;
        d.deviceId = id;
        d.curve25519 = "c" + QString::number(id);
        d.ed25519 = "e" + QString::number(id);
        return d;
    };
    const auto ids = [](const QList<PeerDevice> &devices) {
        QList<qint64> out;
        for (const PeerDevice &d : devices)
            out << d.deviceId;
        return out;
    };
    const auto read = [&](const QString &peer) { return runTask(db->readSendTargets(peer, "me@x/desk")).value(); };
    AccountIdentity identity;
    identity.bareJid = "peer@x";
    identity.mskPublic = "m1";
    identity.verified = true;

    EXPECT_EQ(read("peer@x"), SendTargets{});
    runTask(db->savePeerDevices("peer@x", {device("peer@x", 1)}));
    runTask(db->savePeerDevices("me@x", {device("me@x", 5)}));
    runTask(db->saveAccountIdentity(identity));
    SendTargets got = read("peer@x/phone");
    EXPECT_EQ(ids(got.peerDevices), QList<qint64>{1});
    EXPECT_EQ(ids(got.ownDevices), QList<qint64>{5});
    ASSERT_TRUE(got.peerIdentity.has_value());
    EXPECT_EQ(got.peerIdentity->mskPublic, "m1");
    // Read from memory now; every kind of write is seen by the next read all the same.
    EXPECT_EQ(read("peer@x"), got);
    runTask(db->savePeerDevices("me@x", {device("me@x", 5), device("me@x", 6)}));
    EXPECT_EQ(ids(read("peer@x").ownDevices), (QList<qint64>{5, 6}));
    runTask(db->deletePeerDevice("peer@x", 1));
    EXPECT_EQ(ids(read("peer@x").peerDevices), QList<qint64>());
    identity.mskPublic = "m2";
    identity.changedAt = 77;
    runTask(db->saveAccountIdentity(identity));
    EXPECT_EQ(read("peer@x").peerIdentity->changedAt, 77);
    // A read that overlapped a device write leaves no older answer behind.
    auto early = db->readSendTargets("peer@x", "me@x");
    auto write = db->savePeerDevices("peer@x", {device("peer@x", 2)});
    (void)runTask(std::move(early));
    runTask(std::move(write));
    EXPECT_EQ(ids(read("peer@x").peerDevices), QList<qint64>{2});
    // To the own address: no identity, the own devices in both lists.
    got = read("me@x");
    EXPECT_FALSE(got.peerIdentity.has_value());
    EXPECT_EQ(ids(got.peerDevices), (QList<qint64>{5, 6}));
    EXPECT_EQ(got.ownDevices, got.peerDevices);

    // A table the store cannot read: the read raises instead of answering empty lists.
    RawDb(ChatDatabase::databasePath(dir.path(), db->name())).exec("ALTER TABLE PeerDevice RENAME TO PeerDeviceGone");
    EXPECT_THROW((void)runTask(db->readSendTargets("fresh@x", "me@x")), std::exception);
}

// Session rows handed over by another thread (the crypto worker's): written in place when the store's thread
// is idle, else behind the jobs handed to it before, so an older pickle queued earlier never lands last; a
// stored session keeps its row. A closing store takes no such write, and a store gone meanwhile fails it.
TEST_F(CryptoRecords, SessionWritesFromAnotherThreadKeepTheStoreOrder)
{
    const auto postFromThread = [](OlmSessionWrite &write, QList<OlmSession> rows, std::atomic_int &doneCalls) {
        bool inPlace = false;
        std::thread poster([&] {
            const auto me = std::this_thread::get_id();
            write.post(std::move(rows), [&doneCalls, &inPlace, me] {
                inPlace = std::this_thread::get_id() == me;
                ++doneCalls;
            });
        });
        poster.join();
        return inPlace;
    };
    std::atomic_int doneCalls = 0;
    OlmSession first = session("S", "p1");
    first.lastDecryptedAt = 5;
    runTask(db->saveOlmSession(first));
    const qint64 rowId = sessions().at(0).id;

    // Idle: written before post returns, on the posting thread, over the stored row.
    auto idle = db->beginOlmSessionWrite();
    EXPECT_EQ(db->writesInFlight(), 1);
    OlmSession advanced = session("S", "p2");
    advanced.lastUsed = 20;
    EXPECT_TRUE(postFromThread(*idle, {advanced}, doneCalls));
    EXPECT_EQ(doneCalls.load(), 1);
    EXPECT_NO_THROW(idle->finish());
    EXPECT_EQ(db->writesInFlight(), 0);
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0].id, rowId);
    EXPECT_EQ(sessions()[0].sessionPickleEnc, "p2");
    EXPECT_EQ(sessions()[0].lastDecryptedAt, std::nullopt);

    // Busy: a write handed to the store earlier, still running, stores an older pickle; the handed-over
    // rows wait for it and land after it.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto busy = db->_writeTxn([&started, released](SqliteDb &sql) {
        OlmSession older = session("S", "p2-older");
        older.id = storedRowId(sql);
        putRecord(sql, olmSessionSchema(), older);
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    auto queued = db->beginOlmSessionWrite();
    EXPECT_FALSE(postFromThread(*queued, {session("S", "p3"), session("T", "t1")}, doneCalls));
    EXPECT_EQ(doneCalls.load(), 1);
    release.set_value();
    EXPECT_TRUE(runTask(std::move(busy)));
    ASSERT_TRUE(waitUntil([&] { return doneCalls.load() == 2; }));
    EXPECT_NO_THROW(queued->finish());
    const auto rows = sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].sessionId, "S");
    EXPECT_EQ(rows[0].sessionPickleEnc, "p3");
    EXPECT_EQ(rows[1].sessionId, "T");

    // A store gone under a write fails it; a closing store takes none.
    auto orphan = db->beginOlmSessionWrite();
    db.reset();
    postFromThread(*orphan, {session("S", "p4")}, doneCalls);
    EXPECT_EQ(doneCalls.load(), 3);
    EXPECT_THROW(orphan->finish(), StoreError);
    TempDir otherDir;
    auto other = openStore(otherDir.path());
    auto closing = other->close();
    EXPECT_THROW((void)other->beginOlmSessionWrite(), StoreError);
    EXPECT_TRUE(runTask(std::move(closing)));
}

// A write posted early lets its poster answer before the rows are written; `written` resumes the waiting
// coroutine only once they are stored, whether they were written in place or queued behind a running job.
TEST_F(CryptoRecords, EarlySessionWritesAreAwaitedUntilStored)
{
    const auto awaitWritten = [](std::shared_ptr<OlmSessionWrite> write, std::atomic_bool *resumed) -> QCoro::Task<> {
        co_await write->written();
        *resumed = true;
        write->finish();
    };
    runTask(db->saveOlmSession(session("S", "p1")));

    // Idle: `taken` runs on the posting thread before the row is written, which then happens in place.
    auto idle = db->beginOlmSessionWrite();
    std::atomic_bool takenRan = false;
    std::promise<void> go;
    std::shared_future<void> goAhead = go.get_future().share();
    std::thread poster([&] {
        idle->postEarly({session("S", "p2")}, [&] {
            takenRan = true;
            goAhead.wait();
        });
    });
    ASSERT_TRUE(waitUntil([&] { return takenRan.load(); }));
    std::atomic_bool resumed = false;
    auto early = awaitWritten(idle, &resumed);
    QCoreApplication::processEvents();
    EXPECT_FALSE(resumed);
    go.set_value();
    poster.join();
    EXPECT_TRUE(runTask(std::move(early)));
    EXPECT_TRUE(resumed);
    EXPECT_EQ(db->writesInFlight(), 0);
    EXPECT_EQ(sessions().at(0).sessionPickleEnc, "p2");

    // Busy: `taken` runs at once; the waiting coroutine resumes only after the running job and the rows.
    std::promise<void> release;
    auto busy = holdStore(release.get_future().share());
    auto queued = db->beginOlmSessionWrite();
    std::atomic_bool taken = false;
    std::thread second([&] { queued->postEarly({session("S", "p3")}, [&] { taken = true; }); });
    second.join();
    EXPECT_TRUE(taken);
    resumed = false;
    auto waiting = awaitWritten(queued, &resumed);
    QCoreApplication::processEvents();
    EXPECT_FALSE(resumed);
    release.set_value();
    EXPECT_TRUE(runTask(std::move(busy)));
    EXPECT_TRUE(runTask(std::move(waiting)));
    EXPECT_TRUE(resumed);
    EXPECT_EQ(sessions().at(0).sessionPickleEnc, "p3");
}

// Rows handed over in parts while the poster goes on are written behind the store's earlier jobs and before the
// rows posted last; the write ends only after all of them, and a part that fails fails the write even when
// the last rows are stored.
TEST_F(CryptoRecords, SessionWritePartsLandBeforeTheLastRowsAndTheirFailureFailsTheWrite)
{
    const auto awaitWritten = [](std::shared_ptr<OlmSessionWrite> write) -> QCoro::Task<> {
        co_await write->written();
        write->finish();
    };
    runTask(db->saveOlmSession(session("A", "a0")));

    // The store is busy when the parts come: they wait behind that job, the last rows behind them.
    std::promise<void> release;
    auto busy = holdStore(release.get_future().share());
    auto write = db->beginOlmSessionWrite();
    std::atomic_bool taken = false;
    std::thread poster([&] {
        write->postPart({session("A", "a1"), session("B", "b1")});
        write->postPart({session("C", "c1")});
        write->postEarly({session("D", "d1")}, [&] { taken = true; });
    });
    poster.join();
    EXPECT_TRUE(taken);
    auto waiting = awaitWritten(write);
    QCoreApplication::processEvents();
    EXPECT_FALSE(waiting.isReady());
    release.set_value();
    EXPECT_TRUE(runTask(std::move(busy)));
    EXPECT_TRUE(runTask(std::move(waiting)));
    QStringList stored;
    for (const OlmSession &row : sessions())
        stored << row.sessionId + '=' + row.sessionPickleEnc;
    EXPECT_EQ(stored, (QStringList{"A=a1", "B=b1", "C=c1", "D=d1"}));

    // A part the disk refuses: the last rows are stored, and the write still fails.
    RawDb(ChatDatabase::databasePath(dir.path(), db->name()))
        .exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON OlmSession WHEN NEW.sessionId = 'BAD' "
              "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto failing = db->beginOlmSessionWrite();
    std::thread second([&] {
        failing->postPart({session("BAD", "x")});
        failing->postEarly({session("E", "e1")}, [] {});
    });
    second.join();
    const auto finishes = [](std::shared_ptr<OlmSessionWrite> write) -> QCoro::Task<bool> {
        co_await write->written();
        try {
            write->finish();
        } catch (const std::exception &) {
            co_return false;
        }
        co_return true;
    };
    EXPECT_EQ(runTask(finishes(failing)), std::optional(false));
    EXPECT_EQ(db->writesInFlight(), 0);
    stored.clear();
    for (const OlmSession &row : sessions())
        stored << row.sessionId;
    EXPECT_EQ(stored, (QStringList{"A", "B", "C", "D", "E"}));
}

// The store's thread started ahead of the parts takes them and the rows posted last, and runs what a part
// hands it once it has taken that part; a part after that thread has let go starts it again, and a write that
// ends without parts ends at once and leaves the store to the next write.
TEST_F(CryptoRecords, SessionWriteStartedAheadOfItsPartsStoresThemAndRunsWhatTheyHandOver)
{
    const auto awaitWritten = [](std::shared_ptr<OlmSessionWrite> write) -> QCoro::Task<> {
        co_await write->written();
        write->finish();
    };
    const auto storedRows = [this] {
        QStringList stored;
        for (const OlmSession &row : sessions())
            stored << row.sessionId + '=' + row.sessionPickleEnc;
        return stored;
    };
    struct Case {
        const char *name;
        // Before the first part; the store's thread waits 1 ms for it.
        std::chrono::microseconds firstPartAfter;
        bool withParts;
    };
    const Case cases[] = {
        {"first part while the store's thread waits", std::chrono::microseconds(200), true},
        {"first part after it let go", std::chrono::microseconds(5000), true},
        {"no parts, last rows while it waits", std::chrono::microseconds(200), false},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString n = QString::number(++round);
        auto write = db->beginOlmSessionWrite();
        write->expectParts();
        std::atomic_int handedRuns = 0;
        std::thread::id handedOn;
        std::thread::id posterId;
        std::thread poster([&] {
            posterId = std::this_thread::get_id();
            std::this_thread::sleep_for(c.firstPartAfter);
            if (c.withParts) {
                write->postPart({session("P" + n, "p")}, [&] {
                    handedOn = std::this_thread::get_id();
                    ++handedRuns;
                });
                write->postPart({session("Q" + n, "q")});
            }
            write->postEarly({session("L" + n, "l")}, [] {});
        });
        poster.join();
        EXPECT_TRUE(runTask(awaitWritten(write)));
        const QStringList stored = storedRows();
        for (const QString &id : c.withParts ? QStringList{"P" + n, "Q" + n, "L" + n} : QStringList{"L" + n})
            EXPECT_TRUE(stored.contains(id + '=' + id.left(1).toLower())) << id.toStdString();
        if (c.withParts) {
            EXPECT_EQ(handedRuns.load(), 1);
            EXPECT_NE(handedOn, posterId);
            EXPECT_NE(handedOn, std::this_thread::get_id());
        }
    }

    // Started ahead, ended without rows: done at once, and the next write is not held behind a waiting thread.
    auto empty = db->beginOlmSessionWrite();
    empty->expectParts();
    std::thread poster([&] { empty->postEarly({}, [] {}); });
    poster.join();
    EXPECT_TRUE(runTask(awaitWritten(empty), 1s));
    EXPECT_TRUE(runTask(db->saveOlmSession(session("N", "n")), 1s));
    EXPECT_TRUE(storedRows().contains("N=n"));
    EXPECT_EQ(db->writesInFlight(), 0);
}
