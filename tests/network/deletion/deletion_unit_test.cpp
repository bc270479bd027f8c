// Deletion notices on a real store without a server: whose notice wipes a conversation, which peer a
// conversation id names, and the time the tombstone keeps.
#include "data/local/chat_database.h"
#include "data/network/deletion/deletion_sync.h"
#include "data/network/xmpp_event.h"
#include "network/manual_clock.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

namespace ostrel::test {
namespace {

// The account that owns the store in each test. It names the database file, and the link gets it
// as the own address, so a notice sent by it counts as coming from the account itself.
const QString kOwn = QStringLiteral("me@x");
const QString kBob = QStringLiteral("bob@x");
constexpr qint64 kServerNow = 1'000'000;

// Trims, cuts from the first slash, then adds the domain to a name without "@": " bob/phone "
// becomes "bob" and then "bob@x". Empty input stays empty, and letter case is kept.
QString normalize(const QString &address)
{
    QString bare = address.trimmed().section(QLatin1Char('/'), 0, 0);
    if (!bare.isEmpty() && !bare.contains(QLatin1Char('@')))
        bare += QStringLiteral("@x");
    return bare;
}

// The link holds raw pointers to the database and the clock, and its callbacks capture this rig.
// The sync object must therefore not outlive the rig, and the rig must stay where it was built.
struct Rig {
    Rig()
    {
        db = runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kOwn))).value_or(nullptr);
        DeletionSyncLink link;
        link.database = db.get();
        link.clock = &clock;
        link.normalizeJid = normalize;
        link.ownBareJid = kOwn;
        link.ownDomain = QStringLiteral("x");
        // A fixed server time lets the capped case expect an exact number: 1,000,000 plus 60,000
        // gives 1,060,000.
        link.serverNowMs = [] { return kServerNow; };
        link.wiped = [this](const QString &peer) { wiped << peer; };
        link.log = [this](xmpp::LogLevel, const QString &line) { log << line; };
        sync = std::make_unique<DeletionSync>(std::move(link));
        // Bob's chat exists from the start, so a wipe shows as its disappearance.
        ChatSession session;
        session.remoteJid = kBob;
        (void)runTask(db->upsertSession(session));
    }
    ~Rig()
    {
        // The sync object goes first because it still points at the database that is closed next.
        sync.reset();
        if (db)
            (void)runTask(db->close());
    }
    bool hasBob() { return runTask(db->getSession(kBob)).value_or(std::nullopt).has_value(); }
    std::optional<DeletedConversationMarker> tombstone()
    {
        return runTask(db->getConversationDeleted(kBob)).value_or(std::nullopt);
    }

    TempDir dir;
    // Far from the server's time, so a tombstone stamped from the wrong clock would fail the
    // comparison.
    ManualClock clock{5};
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<DeletionSync> sync;
    QStringList wiped;
    QStringList log;
};

TEST(DeletionPeer, ReadsThePeerFromTheConversationId)
{
    struct Case {
        const char *id, *fallback, *expected;
    };
    // The peer is the half that is not the own account, in either order. With both halves equal it
    // is the account itself. An id that is just the own address yields to the fallback, unless
    // that is the bare domain.
    const Case cases[] = {
        {"me@x|bob@x", "", "bob@x"},
        {"bob@x|me@x", "", "bob@x"},
        {"me@x|me@x", "", "me@x"},
        {"Bob@x/phone ", "", "Bob@x"},
        {"me@x", "carol@x/tab", "carol@x"},
        {"me@x", "x", "me@x"},
        {"opaque", "me@x", "opaque"},
    };
    Rig rig;
    for (const Case &c : cases)
        EXPECT_EQ(rig.sync->conversationPeerFromDeleted(QString::fromUtf8(c.id), QString::fromUtf8(c.fallback)),
                  QString::fromUtf8(c.expected))
            << c.id << " / " << c.fallback;
}

TEST(DeletionNotice, OnlyTheServerTheAccountOrThePeerWipesAndTheTimeIsCapped)
{
    struct Case {
        const char *name;
        QString jid, sender;
        std::optional<qint64> deletedAt;
        bool wipes;
        qint64 at = 0;
    };
    // Case three carries no time, so the tombstone takes the server's current time. The refused
    // cases leave the expected time at 0, which is not checked.
    const std::vector<Case> cases = {
        {"own server", kOwn + u'|' + kBob, QStringLiteral("x"), 500, true, 500},
        {"own account", kBob, kOwn, 700, true, 700},
        {"the peer's device", kOwn + u'|' + kBob, QStringLiteral("bob@x/phone"), std::nullopt, true, kServerNow},
        {"a time far ahead is capped", kBob, QStringLiteral("x"), kServerNow * 10, true, kServerNow + 60'000},
        {"a third party", kOwn + u'|' + kBob, QStringLiteral("carol@x"), 500, false},
        {"another server", kBob, QStringLiteral("evil"), 500, false},
        {"no sender", kBob, QString(), 500, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(runTask(rig.sync->applyConversationDeleted(
            ConversationDeletedEvent{.jid = c.jid, .originId = c.sender, .deletedAt = c.deletedAt, .revision = 4})));
        EXPECT_EQ(rig.hasBob(), !c.wipes);
        EXPECT_EQ(rig.wiped, c.wipes ? QStringList{kBob} : QStringList{});
        const auto mark = rig.tombstone();
        if (c.wipes) {
            ASSERT_TRUE(mark);
            EXPECT_EQ(mark->at, c.at);
            EXPECT_EQ(mark->revision, 4);
        } else {
            EXPECT_FALSE(mark);
            EXPECT_EQ(rig.log.filter(QStringLiteral("third party")).size(), 1);
        }
    }
}

TEST(DeletionNotice, AnOlderNoticeThanTheTombstoneLeavesANewChatAlone)
{
    Rig rig;
    // Writing the tombstone straight to the store leaves Bob's session in place, which reproduces
    // a chat that came back.
    ASSERT_TRUE(runTask(rig.db->markConversationDeleted(kBob, 900, 4)));
    // The chat came back after the deletion; a notice of the same revision and an earlier time is old news.
    ASSERT_TRUE(runTask(rig.sync->applyConversationDeleted(
        ConversationDeletedEvent{.jid = kBob, .originId = kOwn, .deletedAt = 800, .revision = 4})));
    EXPECT_TRUE(rig.hasBob());
    EXPECT_TRUE(rig.wiped.isEmpty());
    // The revision outranks the time: 5 beats 4, so the chat goes and the tombstone's time moves
    // back from 900 to 800.
    ASSERT_TRUE(runTask(rig.sync->applyConversationDeleted(
        ConversationDeletedEvent{.jid = kBob, .originId = kOwn, .deletedAt = 800, .revision = 5})));
    EXPECT_FALSE(rig.hasBob());
    EXPECT_EQ(rig.tombstone(), (DeletedConversationMarker{800, 5}));
}

} // namespace
} // namespace ostrel::test
