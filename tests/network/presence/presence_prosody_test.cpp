// Two accounts through Prosody: subscriptions approved both ways, standard and extended statuses shown on
// each other's conversation rows, the own status from another device, and the own status item.
#include "network/account_rig.h"
#include "data/network/presence/own_presence.h"
#include "data/local/status_tables.h"
#include "data/network/presence/presence_store.h"

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

std::optional<QString> t(const char *text) { return QString::fromUtf8(text); }

// The XMPP show of a standard status, none for "online" (as the chat state manager passes it).
std::optional<QString> standardStatusShow(const char *id)
{
    const auto status = standardStatusById(QString::fromLatin1(id));
    if (!status || status->xmppShow == QLatin1String("online"))
        return std::nullopt;
    return status->xmppShow;
}

TEST(PresenceProsody, SubscriptionsAndStatusesReachBothConversationRows)
{
    const QString dana = freshAccount(QStringLiteral("pdana"));
    const QString erik = freshAccount(QStringLiteral("perik"));
    AccountRig a(QStringLiteral("pdana"));
    AccountRig b(QStringLiteral("perik"));
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());

    // They add each other by address, as the new-chat dialog does: a conversation row, then the ask. Erik
    // asks first; Dana's service holds the request until Dana adds Erik, then approves and asks back;
    // Erik's service approves that in turn.
    const auto addByAddress = [](AccountRig &rig, const QString &peer) {
        ChatSession s;
        s.remoteJid = peer;
        ASSERT_TRUE(runTask(rig.db->upsertSession(s)).has_value());
        rig.service->subscribePresence(peer);
    };
    addByAddress(b, dana);
    spinFor(std::chrono::milliseconds(500));
    EXPECT_TRUE(a.eventsOf<SubscriptionGrantedEvent>().empty());
    addByAddress(a, erik);
    ASSERT_TRUE(waitUntil([&] { return !a.eventsOf<SubscriptionGrantedEvent>().empty(); }));
    EXPECT_EQ(a.eventsOf<SubscriptionGrantedEvent>().front().jid, erik);
    ASSERT_TRUE(waitUntil([&] { return !b.eventsOf<SubscriptionGrantedEvent>().empty(); }));
    EXPECT_EQ(b.eventsOf<SubscriptionGrantedEvent>().front().jid, dana);

    // Standard status with its XMPP show, and an extended one with a description that needs escaping.
    a.service->broadcastStatus(standardStatusShow("away"), t("away"), t("Coffee break"), 1111, false,
                               t("milk & \"sugar\""), t("status_038"));
    ASSERT_TRUE(waitUntil([&] {
        auto row = b.session(dana);
        return row && row->xstatusId == t("status_038");
    }));
    auto row = b.session(dana);
    EXPECT_TRUE(row->isOnline);
    EXPECT_EQ(row->show, t("away"));
    EXPECT_EQ(row->standardId, t("away"));
    EXPECT_EQ(row->statusText, t("Coffee break"));
    EXPECT_EQ(row->xstatusDesc, t("milk & \"sugar\""));

    b.service->broadcastStatus(standardStatusShow("na"), t("na"), std::nullopt, 2222, true, std::nullopt,
                               t("status_014"));
    ASSERT_TRUE(waitUntil([&] {
        auto r = a.session(erik);
        return r && r->xstatusId == t("status_014");
    }));
    row = a.session(erik);
    EXPECT_EQ(row->show, t("xa"));
    EXPECT_EQ(row->standardId, t("na"));
    EXPECT_TRUE(row->xstatusBirthday);
    const auto seen = a.eventsOf<PresenceEvent>();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().show, QStringLiteral("na"));
    EXPECT_EQ(seen.back().xstatusId, QStringLiteral("status_014"));

    // Erik signs off: Dana's row goes offline with the statuses cleared.
    (void)runTask(b.service->disconnect(), std::chrono::seconds(5));
    ASSERT_TRUE(waitUntil([&] {
        auto r = a.session(erik);
        return r && !r->isOnline;
    }));
    row = a.session(erik);
    EXPECT_EQ(row->standardId, std::nullopt);
    EXPECT_EQ(row->xstatusId, std::nullopt);
    // Nobody else's row was written.
    const auto all = runTask(a.db->getAllSessions()).value_or(QList<ChatSession>());
    for (const ChatSession &s : all)
        EXPECT_EQ(s.remoteJid, erik);
}

TEST(PresenceProsody, OwnStatusFromAnotherDeviceAndTheStoredItem)
{
    freshAccount(QStringLiteral("pfinn"));
    AccountRig laptop(QStringLiteral("pfinn"));
    AccountRig phone(QStringLiteral("pfinn"));
    ASSERT_TRUE(laptop.connect());
    ASSERT_TRUE(phone.connect());

    OwnPresence own;
    own.standardId = QStringLiteral("dnd");
    own.xStatus = QStringLiteral("Gaming");
    own.xstatusId = QStringLiteral("status_039");
    own.updatedAt = 5000;
    const StoredPresence snap = own.snapshot();
    phone.service->broadcastStatus(standardStatusShow("dnd"), snap.standardId, snap.xStatus, snap.updatedAt,
                                   snap.birthday, snap.xstatusDesc, snap.xstatusId);
    ASSERT_TRUE(waitUntil([&] { return !laptop.eventsOf<OwnPresenceEvent>().empty(); }));
    const auto e = laptop.eventsOf<OwnPresenceEvent>().front();
    EXPECT_EQ(e.jid, laptop.service->ownBareJid());
    EXPECT_EQ(e.show, QStringLiteral("dnd"));
    EXPECT_EQ(e.statusText, QStringLiteral("Gaming"));
    EXPECT_EQ(e.xstatusId, QStringLiteral("status_039"));
    EXPECT_EQ(e.presenceAt, 5000);
    EXPECT_FALSE(e.presenceClear);

    // The phone's own presence reflected back to the phone is ignored; a clear from the laptop reaches it.
    laptop.service->broadcastStatus(std::nullopt, std::nullopt, std::nullopt, 6000, false, std::nullopt,
                                    std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return !phone.eventsOf<OwnPresenceEvent>().empty(); }));
    spinFor(std::chrono::milliseconds(300));
    EXPECT_EQ(phone.eventsOf<OwnPresenceEvent>().size(), 1u);
    EXPECT_TRUE(phone.eventsOf<OwnPresenceEvent>().front().presenceClear);
    EXPECT_EQ(laptop.eventsOf<OwnPresenceEvent>().size(), 1u);
    EXPECT_FALSE(laptop.session(laptop.service->ownBareJid()));

    // The own status item in the secure store the service was given.
    PresenceStore store(laptop.service->secureStore(), [](const QString &) {});
    ASSERT_TRUE(runTask(store.save(snap)));
    EXPECT_EQ(laptop.secure->items().value(QStringLiteral("ostrel_own_presence_v2")), snap.toJson());
    EXPECT_EQ(runTask(store.load()), snap);
}

} // namespace
} // namespace ostrel::test
