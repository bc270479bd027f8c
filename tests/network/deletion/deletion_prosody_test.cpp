// Conversation deletion through the server module: delete, notices, list sync, restore, the tombstone rules,
// and deletions the server never confirmed being sent again.
#include "network/account_rig.h"
#include "data/network/incoming/stanza_parser.h"
#include "xmpp/xmpp_client.h"

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

TEST(DeletionProsody, DeleteReachesThePeerOtherDevicesAndLaterSessions)
{
    const QString gina = freshAccount(QStringLiteral("dgina"));
    const QString hugo = freshAccount(QStringLiteral("dhugo"));
    AccountRig g(QStringLiteral("dgina"));
    AccountRig g2(QStringLiteral("dgina"));
    AccountRig h(QStringLiteral("dhugo"));
    ASSERT_TRUE(g.connect());
    ASSERT_TRUE(g2.connect());
    ASSERT_TRUE(h.connect());
    const qint64 past = g.clock.nowMs() - 60'000;
    g.seedChat(hugo, past);
    g2.seedChat(hugo, past);
    h.seedChat(gina, past);

    runTask(g.service->deleteConversation(QStringLiteral("dhugo")));
    // Gone locally at once, with the server's revision on the tombstone and the local time kept.
    EXPECT_FALSE(g.session(hugo));
    EXPECT_TRUE(g.messages(hugo).isEmpty());
    auto mark = g.tombstone(hugo);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->at, g.clock.nowMs());
    ASSERT_TRUE(mark->revision);
    EXPECT_GE(*mark->revision, 1);

    // The peer (conversation id "gina|hugo") and the other device are told.
    ASSERT_TRUE(waitUntil([&] { return !h.eventsOf<ConversationDeletedEvent>().empty(); }));
    h.settle();
    EXPECT_EQ(h.eventsOf<ConversationDeletedEvent>().front().jid, gina + QLatin1Char('|') + hugo);
    EXPECT_FALSE(h.session(gina));
    EXPECT_TRUE(h.tombstone(gina).has_value());
    ASSERT_TRUE(waitUntil([&] { return !g2.eventsOf<ConversationDeletedEvent>().empty(); }));
    g2.settle();
    EXPECT_FALSE(g2.session(hugo));
    EXPECT_EQ(g2.tombstone(hugo)->revision, mark->revision);
    // The deleting device is not told about its own deletion.
    spinFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(g.eventsOf<ConversationDeletedEvent>().empty());

    // A device that was away reads the list at session start and wipes what it still had.
    AccountRig late(QStringLiteral("dgina"));
    late.seedChat(hugo, past);
    ASSERT_TRUE(late.connect());
    late.settle();
    EXPECT_FALSE(late.session(hugo));
    EXPECT_TRUE(late.service->parts().deletionSync().serverDeletedPeers().contains(hugo));
    EXPECT_EQ(late.tombstone(hugo)->revision, mark->revision);
}

TEST(DeletionProsody, ServerListFollowsTheTombstoneRules)
{
    freshAccount(QStringLiteral("dival"));
    AccountRig a(QStringLiteral("dival"));
    ASSERT_TRUE(a.connect());
    // Five deletions on the server: revisions 1..5 of this account, peers that need not exist.
    const QStringList peers = {QStringLiteral("p1@localhost"), QStringLiteral("p2@localhost"),
                               QStringLiteral("p3@localhost"), QStringLiteral("p4@localhost"),
                               QStringLiteral("p5@localhost")};
    for (const QString &p : peers)
        runTask(a.service->deleteConversation(p));
    // The server's entries carry its own later time with the same revision: reading the list takes them.
    QHash<QString, DeletedConversationMarker> local;
    for (const QString &p : peers)
        local.insert(p, *a.tombstone(p));
    runTask(a.service->parts().deletionSync().syncDeletedConversationsFromServer());
    QHash<QString, DeletedConversationMarker> server;
    for (const QString &p : peers) {
        server.insert(p, *a.tombstone(p));
        EXPECT_EQ(server.value(p).revision, local.value(p).revision);
        EXPECT_GT(server.value(p).at, local.value(p).at);
    }
    ASSERT_TRUE(server.value(peers[4]).revision);

    // A fresh device of the account with its own tombstones before the list is read.
    AccountRig b(QStringLiteral("dival"));
    const qint64 rev2 = *server.value(peers[1]).revision;
    const qint64 rev3 = *server.value(peers[2]).revision;
    const qint64 rev4 = *server.value(peers[3]).revision;
    const qint64 serverAt3 = server.value(peers[2]).at;
    struct Local {
        QString peer;
        qint64 at;
        std::optional<qint64> revision;
    };
    const qint64 farFuture = serverAt3 + 3'600'000;
    const std::vector<Local> locals = {
        {peers[1], 1, rev2 + 10},                         // higher local revision: kept
        {peers[2], serverAt3 - 1000, rev3},               // same revision, older: replaced by the server's
        {peers[3], farFuture, rev4},                      // same revision, newer: kept
        {QStringLiteral("gone@localhost"), 5, 1},         // confirmed once, no longer on the server: dropped
    };
    for (const Local &l : locals)
        ASSERT_TRUE(runTask(b.db->markConversationDeleted(l.peer, l.at, l.revision)));
    b.seedChat(peers[0], 10);
    ASSERT_TRUE(b.connect());
    b.settle();

    EXPECT_FALSE(b.session(peers[0]));
    EXPECT_EQ(b.tombstone(peers[0]), server.value(peers[0]));           // none locally: applied
    EXPECT_EQ(b.tombstone(peers[1]), (DeletedConversationMarker{1, rev2 + 10}));
    EXPECT_EQ(b.tombstone(peers[2]), server.value(peers[2]));
    EXPECT_EQ(b.tombstone(peers[3]), (DeletedConversationMarker{farFuture, rev4}));
    EXPECT_FALSE(b.tombstone(QStringLiteral("gone@localhost")));
    EXPECT_EQ(b.service->parts().deletionSync().serverDeletedPeers(), QSet<QString>(peers.begin(), peers.end()));

}

TEST(DeletionProsody, UnconfirmedDeletionsAreSentAgainAtTheNextSessionStart)
{
    const QString jan = freshAccount(QStringLiteral("djan"));
    const QString kim = freshAccount(QStringLiteral("dkim"));
    AccountRig k(QStringLiteral("dkim"));
    ASSERT_TRUE(k.connect());
    k.seedChat(jan, k.clock.nowMs() - 60'000);

    // Deleted while offline: only local, a tombstone without revision.
    AccountRig j(QStringLiteral("djan"));
    j.seedChat(kim, j.clock.nowMs() - 60'000);
    runTask(j.service->deleteConversation(kim));
    EXPECT_FALSE(j.session(kim));
    ASSERT_TRUE(j.tombstone(kim));
    EXPECT_FALSE(j.tombstone(kim)->revision);
    const qint64 at = j.tombstone(kim)->at;
    // A deletion the server refuses stays unconfirmed too.
    const QString refused = QStringLiteral("bad@@localhost");
    ASSERT_TRUE(runTask(j.db->markConversationDeleted(refused, at, std::nullopt)));
    // The saved-messages chat is only ever local.
    runTask(j.service->deleteConversation(jan));
    ASSERT_TRUE(j.tombstone(jan));

    ASSERT_TRUE(j.connect());
    j.settle();
    // Sent at session start: the server confirmed it, the time stayed the local one, the peer was told.
    ASSERT_TRUE(j.tombstone(kim));
    EXPECT_TRUE(j.tombstone(kim)->revision);
    EXPECT_TRUE(j.service->parts().deletionSync().serverDeletedPeers().contains(kim));
    ASSERT_TRUE(waitUntil([&] { return !k.eventsOf<ConversationDeletedEvent>().empty(); }));
    k.settle();
    EXPECT_FALSE(k.session(jan));
    // The refused one is kept for the next attempt instead of being undone by the list.
    EXPECT_TRUE(j.logged(QStringLiteral("[deleteConversation] bad@@localhost IQ error")));
    ASSERT_TRUE(j.tombstone(refused));
    EXPECT_FALSE(j.tombstone(refused)->revision);
    runTask(j.service->reconcileLocalDeletion(refused));
    EXPECT_TRUE(j.tombstone(refused));
    // The saved-messages chat was never sent, and the list (which does not hold it) lifted its tombstone.
    EXPECT_FALSE(j.tombstone(jan));
    EXPECT_FALSE(j.service->parts().deletionSync().serverDeletedPeers().contains(jan));
}

TEST(DeletionProsody, RestoreLiftsTheDeletionAndReconcileDropsTheTombstone)
{
    freshAccount(QStringLiteral("dlea"));
    const QString feedback = freshAccount(QStringLiteral("feedback"));
    AccountRig a(QStringLiteral("dlea"));
    ASSERT_TRUE(a.connect());
    runTask(a.service->deleteConversation(feedback));
    runTask(a.service->deleteConversation(QStringLiteral("other@localhost")));
    runTask(a.service->parts().deletionSync().syncDeletedConversationsFromServer());
    ASSERT_TRUE(a.service->parts().deletionSync().serverDeletedPeers().contains(feedback));

    // A message carrying the restore request lifts the deletion on the server.
    const QString id = XmppService::newStanzaId();
    ASSERT_EQ(a.service->client()->sendRaw(
                  QStringLiteral("<message to=\"%1\" type=\"chat\" id=\"%2\"><body>hi</body>"
                                 "<conversation-restore xmlns=\"%3\"/></message>")
                      .arg(feedback, id, ns::kConversationDelete)),
              xmpp::SendResult::Sent);
    // The next list (read on the same stream, so after the message) no longer holds it.
    runTask(a.service->parts().deletionSync().syncDeletedConversationsFromServer());
    EXPECT_FALSE(a.service->parts().deletionSync().serverDeletedPeers().contains(feedback));
    EXPECT_FALSE(a.tombstone(feedback));
    EXPECT_TRUE(a.tombstone(QStringLiteral("other@localhost")));

    // reconcileLocalDeletion drops a confirmed tombstone that the list read earlier does not hold.
    ASSERT_TRUE(runTask(a.db->markConversationDeleted(feedback, 1, 3)));
    runTask(a.service->reconcileLocalDeletion(QStringLiteral("feedback")));
    EXPECT_FALSE(a.tombstone(feedback));
    runTask(a.service->reconcileLocalDeletion(QStringLiteral("other")));
    EXPECT_TRUE(a.tombstone(QStringLiteral("other@localhost")));
}

} // namespace
} // namespace ostrel::test
