// A peer's device list pushed as a publish-subscribe event: verification, the version and master-key rule,
// what is stored, and who is told.
#include "data/local/chat_database.h"
#include "data/network/e2e/e2e_device_list_push.h"
#include "network/manual_clock.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const QString kBob = QStringLiteral("bob@localhost");
// The rig's own account. Pushing a list under this address takes the own-device path of the rules,
// while any list under kBob takes the peer path.
const QString kOwn = QStringLiteral("alice@localhost");

// The list comes from a table; "verifies" decides the signature check.
class ListIntake : public E2eIntakeOps {
public:
    // The tests hand a peer and an XML string straight to applyE2eDeviceListUpdate, so the stanza
    // parsers here have nothing to supply and return empty.
    std::optional<E2eDeviceListUpdate> parseE2eDeviceListUpdate(const xmpp::Stanza &) const override { return {}; }
    std::optional<E2eDeviceLink> parseDeviceLink(const xmpp::XmlElement &) const override { return {}; }
    std::optional<E2eLinkRequest> parseDeviceLinkRequest(const xmpp::XmlElement &) const override { return {}; }
    std::optional<E2eStanzaContext> extractE2eContext(const xmpp::XmlElement &, const QString &) const override { return {}; }
    QCoro::Task<bool> acceptDeviceLink(QString, QString) override { co_return false; }
    QCoro::Task<> onLinkRequest(QString, qint64, QString) override { co_return; }
    QCoro::Task<> ingestE2e(E2eStanzaContext) override { co_return; }
    // Ignores the XML except for the word "garbage" and returns a copy of list. A test therefore
    // chooses what the next push contains by assigning list before calling apply.
    E2eDeviceList parseDeviceListXml(const QString &xml) const override
    {
        if (xml == u"garbage")
            throw std::runtime_error("E2E: not a device list");
        return list;
    }
    bool verifyDeviceList(const E2eDeviceList &) const override { return verifies; }
    void markPeerDevicesSynced(const QString &peer) override { synced << peer; }
    void scheduleE2eBackupSoon() override {}

    E2eDeviceList list;
    bool verifies = true;
    QStringList synced;
};

// A free coroutine with its arguments by value: entry is copied into the coroutine frame, so the
// task does not depend on the caller's string. The list is borrowed and has to outlive the task.
QCoro::Task<> record(QStringList *list, QString entry)
{
    *list << entry;
    co_return;
}

struct DeviceListRig {
    // The clock starts at a fixed millisecond value, so stored times can be compared exactly with
    // clock.nowMs().
    DeviceListRig() : clock(1'700'000'000'000)
    {
        // The database is opened before the push object is built, because the link below takes its
        // raw pointer once.
        db = runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kOwn))).value_or(nullptr);
        // The e2e and intake entries are callables that dereference the rig's pointers at each
        // call. That lets a test replace ops after the rig is built and still have the replacement
        // used.
        push = std::make_unique<E2eDeviceListPush>(E2eDeviceListPushLink{
            .database = db.get(),
            .clock = &clock,
            .ownBareJid = kOwn,
            .e2e = [this]() -> E2eServiceOps & { return *ops; },
            .intake = [this]() -> E2eIntakeOps & { return *intake; },
            .flushPendingForPeer = [this](QString peer) { return record(&flushed, peer); },
            .log = [this](xmpp::LogLevel, const QString &line) { log << line; },
        });
        // The push object is also the receiver context, so the connection ends with it. Events
        // other than PeerDevicesEvent are dropped here and would not show up in peerDeviceEvents.
        QObject::connect(push.get(), &E2eDeviceListPush::published, push.get(), [this](const XmppEvent &e) {
            if (const auto *devices = std::get_if<PeerDevicesEvent>(&e))
                peerDeviceEvents << devices->jid;
        });
    }
    ~DeviceListRig()
    {
        // The push object holds a raw pointer to the database, so it goes first; closing the
        // database before that would leave it pointing at a closed store.
        push.reset();
        (void)runTask(db->close());
    }
    void apply(const QString &peer, const QString &xml = QStringLiteral("<devices/>"))
    {
        // Success means that the task ran to its end, not that the list was accepted: refused
        // lists pass here too. A failed ASSERT leaves this helper only, and the calling test goes
        // on.
        ASSERT_TRUE(runTask(push->applyE2eDeviceListUpdate(peer, xml)));
    }
    std::optional<AccountIdentity> identity(const QString &peer)
    {
        // A failed read and a missing row both come back as nullopt.
        return runTask(db->getAccountIdentity(peer)).value_or(std::nullopt);
    }

    // Members are destroyed in reverse order, so the directory outlives the database whose files
    // lie in it.
    TempDir dir;
    ManualClock clock;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<E2eServiceOps> ops = std::make_unique<E2eUnattachedOps>();
    ListIntake ownIntake;
    ListIntake *intake = &ownIntake;
    std::unique_ptr<E2eDeviceListPush> push;
    QStringList flushed;
    QStringList peerDeviceEvents;
    QStringList log;
};

// Builds each device's two strings from its id: id 11 becomes {11, "c11", "e11"}. No signature is
// set, as ListIntake::verifies alone decides that check.
E2eDeviceList listOf(const QString &key, qint64 version, QList<qint64> ids)
{
    E2eDeviceList list;
    list.mskPublic = key;
    list.version = version;
    for (qint64 id : ids)
        list.devices << E2eListedDevice{id, QStringLiteral("c%1").arg(id), QStringLiteral("e%1").arg(id)};
    return list;
}

} // namespace

TEST(DeviceListUpdate, RefusedListsChangeNothing)
{
    DeviceListRig rig;
    rig.intake->list = listOf(QStringLiteral("K1"), 1, {11});
    rig.intake->verifies = false;
    rig.apply(kBob);
    // Verification passes again, so the second refusal can come only from the parser's exception.
    // Both refusals write the same log line, hence the count of 2 below.
    rig.intake->verifies = true;
    rig.apply(kBob, QStringLiteral("garbage"));
    EXPECT_EQ(rig.log.filter(QStringLiteral("[e2e] pushed device list for bob@localhost failed verification")).size(), 2);
    EXPECT_EQ(rig.identity(kBob), std::nullopt);
    EXPECT_TRUE(runTask(rig.db->getPeerDevices(kBob)).value_or(QList<PeerDevice>()).isEmpty());
    EXPECT_TRUE(rig.peerDeviceEvents.isEmpty());
}

// The steps share one rig and build on each other, so their order matters. The stored key and
// version go from K1/3 to K1/4, K2/1 and K1/2.
TEST(DeviceListUpdate, FirstListReleasesWaitingMessagesThenVersionAndKeyRules)
{
    DeviceListRig rig;
    rig.intake->list = listOf(QStringLiteral("K1"), 3, {11, 12});
    rig.apply(kBob);
    auto identity = rig.identity(kBob);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->mskPublic, QStringLiteral("K1"));
    EXPECT_EQ(identity->deviceListVersion, 3);
    EXPECT_EQ(identity->firstSeen, rig.clock.nowMs());
    // The first key seen for a contact is not a change of key, so no change time is set.
    EXPECT_EQ(identity->changedAt, std::nullopt);
    EXPECT_EQ(runTask(rig.db->getActivePeerDevices(kBob)).value_or(QList<PeerDevice>()).size(), 2);
    EXPECT_EQ(rig.intake->synced, QStringList{kBob});
    EXPECT_EQ(rig.flushed, QStringList{QStringLiteral("bob@localhost")});
    EXPECT_EQ(rig.peerDeviceEvents, QStringList{kBob});

    // Same version, same key: ignored.
    rig.intake->list = listOf(QStringLiteral("K1"), 3, {13});
    rig.apply(kBob);
    // The ignored list named device 13 alone; had it been stored, one device would be active
    // instead of two.
    EXPECT_EQ(runTask(rig.db->getActivePeerDevices(kBob)).value_or(QList<PeerDevice>()).size(), 2);
    EXPECT_EQ(rig.peerDeviceEvents.size(), 1);

    // A newer version replaces the devices; not the first list, so nothing is flushed.
    rig.intake->list = listOf(QStringLiteral("K1"), 4, {13});
    rig.apply(kBob);
    const auto active = runTask(rig.db->getActivePeerDevices(kBob)).value_or(QList<PeerDevice>());
    ASSERT_EQ(active.size(), 1);
    EXPECT_EQ(active[0].deviceId, 13);
    EXPECT_EQ(rig.flushed.size(), 1);
    EXPECT_EQ(rig.peerDeviceEvents.size(), 2);

    // A list signed by another master key is taken from a push as from a fetch, whatever its version, and
    // stamps the change; a contact the user verified stays verified (its sends wait for the user).
    identity = rig.identity(kBob);
    // The flag is set on the row just read and the whole row is saved, so key, version and times
    // keep their stored values.
    identity->verified = true;
    ASSERT_TRUE(runTask(rig.db->saveAccountIdentity(*identity)));
    const auto activeIds = [&] {
        QList<qint64> ids;
        for (const PeerDevice &d : runTask(rig.db->getActivePeerDevices(kBob)).value_or(QList<PeerDevice>()))
            ids << d.deviceId;
        return ids;
    };
    // Each row is compared with what the previous step stored. K2/1 follows K1/4 and is taken
    // despite the lower version; K1/2 then follows K2/1, and is taken although K1 had already
    // reached version 4.
    const struct {
        const char *what;
        QString key;
        qint64 version;
        qint64 device;
    } changes[] = {
        {"another key, an older version", QStringLiteral("K2"), 1, 14},
        {"the first key again, the owner's list", QStringLiteral("K1"), 2, 15},
    };
    int events = 2;
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        // Moving the clock gives each change its own stamp, 5 and 10 seconds after the start, so a
        // stamp left over from the previous row would fail the check.
        rig.clock.advance(std::chrono::seconds(5));
        rig.intake->list = listOf(c.key, c.version, {c.device});
        rig.apply(kBob);
        identity = rig.identity(kBob);
        EXPECT_EQ(identity->mskPublic, c.key);
        EXPECT_EQ(identity->deviceListVersion, c.version);
        EXPECT_EQ(identity->changedAt, std::make_optional(rig.clock.nowMs()));
        EXPECT_TRUE(identity->verified);
        EXPECT_EQ(activeIds(), QList<qint64>{c.device});
        // The increment has to come before the log check below, which derives its count from it:
        // events becomes 3 and then 4, giving 1 and 2 log lines.
        EXPECT_EQ(rig.peerDeviceEvents.size(), ++events);
        EXPECT_TRUE(rig.log.filter(QStringLiteral("[e2e] MSK changed for bob@localhost")).size() == events - 2);
    }
    // Under the same key, the version rule holds again.
    rig.intake->list = listOf(QStringLiteral("K1"), 2, {16});
    rig.apply(kBob);
    // K1/2 is already stored, so the repeated version is ignored and device 15 stays instead of
    // 16.
    EXPECT_EQ(activeIds(), QList<qint64>{15});
    EXPECT_EQ(rig.peerDeviceEvents.size(), events);
}

namespace {

// Knows the account's own master key and nothing else.
class OwnKeyOps final : public E2eServiceOps {
public:
    // A nullopt key stands for an account whose own master key is not known.
    explicit OwnKeyOps(std::optional<QString> key) : _key(std::move(key)) {}
    QCoro::Task<> ensureE2eBootstrapped() override { co_return; }
    void scheduleE2eDrain() override {}
    bool hasPendingResendRequests() const override { return false; }
    void scheduleResendFlush(std::chrono::milliseconds) override {}
    void retryUndecrypted() override {}
    void sessionLost() override {}
    std::optional<qint64> ownDeviceId() const override { return std::nullopt; }
    QCoro::Task<QSet<qint64>> sendE2eEnvelope(QString, QString, QString, bool) override { co_return {}; }
    QCoro::Task<QList<PeerDevice>> syncPeerDevices(QString) override { co_return {}; }
    QCoro::Task<> ensurePeerE2eDevices(QString, std::optional<qint64>, bool) override { co_return; }
    QCoro::Task<std::optional<QString>> ownMasterPublicKey() override { co_return _key; }

private:
    std::optional<QString> _key;
};

} // namespace

// The pushed list is the same in each case and only the own key differs. Unlike bob's first list,
// an own list is not accepted merely because nothing is stored yet: without a matching own key it
// is dropped.
TEST(DeviceListUpdate, OwnListIsStoredOnlyUnderTheOwnKeyAndPublishesNothing)
{
    const struct {
        const char *what;
        std::optional<QString> ownKey;
        bool stored;
    } cases[] = {
        {"signed by the own key", QStringLiteral("K"), true},
        {"signed by another key", QStringLiteral("OWN"), false},
        {"own key unknown", std::nullopt, false},
    };
    for (const auto &c : cases) {
        // A new rig per case means a new directory and database, so the rows stored by the first
        // case cannot leak into the refused ones.
        DeviceListRig rig;
        rig.ops = std::make_unique<OwnKeyOps>(c.ownKey);
        rig.intake->list = listOf(QStringLiteral("K"), 1, {1, 2});
        rig.apply(kOwn);
        EXPECT_EQ(rig.identity(kOwn).has_value(), c.stored) << c.what;
        EXPECT_EQ(runTask(rig.db->getActivePeerDevices(kOwn)).value_or(QList<PeerDevice>()).size(), c.stored ? 2 : 0)
            << c.what;
        // This holds for the stored case as well: an accepted own list changes the database
        // without an event or a flush.
        EXPECT_TRUE(rig.peerDeviceEvents.isEmpty()) << c.what;
        EXPECT_TRUE(rig.flushed.isEmpty()) << c.what;
    }
}
