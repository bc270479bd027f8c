// Outgoing messages against a real Prosody: the feedback inbox receives the plain stanzas, the outbox survives
// a restart, stale rows fail and come back on retry, and the queued signals go out behind their message.
#include "data/network/outgoing/message_actions.h"
#include "network/outgoing/outbox_rig.h"
#include "network/service_harness.h"

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kFeedback = QStringLiteral("feedback@localhost");

QString originId(const xmpp::Stanza &s)
{
    const auto *origin = s.element.firstChild(u"origin-id", u"urn:xmpp:sid:0");
    return origin ? origin->attribute(u"id") : QString();
}

} // namespace

TEST(OutboxProsody, FeedbackMessageArrivesInElementOrder)
{
    OutboxRig a(QStringLiteral("outa"));
    FeedbackInbox inbox;
    ASSERT_TRUE(a.connect());

    OutgoingOptions o;
    o.attachmentUrl = QStringLiteral("https://up.localhost/f/r%26d.pdf");
    o.attachmentMime = QStringLiteral("application/pdf");
    o.replyToStanzaId = QStringLiteral("earlier\"id");
    const auto sent = runTask(a.service->sendMessage(QStringLiteral("feedback"), QStringLiteral("hi & <bye>"), o));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(inbox.waitFor(u"body"));
    const xmpp::Stanza got = inbox.with(u"body").front();
    // The server appends its own stanza id behind what the client sent.
    QStringList names = childNames(got.element);
    names.removeAll(QStringLiteral("stanza-id"));
    EXPECT_EQ(names.join(u','), QStringLiteral("file,body,reply,origin-id,conversation-restore,request"));
    EXPECT_EQ(got.element.attribute(u"id"), sent->localId);
    EXPECT_EQ(originId(got), sent->localId);
    EXPECT_EQ(got.element.firstChild(u"body")->text(), QStringLiteral("hi & <bye>"));
    EXPECT_EQ(got.element.firstChild(u"file")->attribute(u"name"), QStringLiteral("r&d.pdf"));
    EXPECT_EQ(got.element.firstChild(u"reply")->attribute(u"id"), QStringLiteral("earlier\"id"));
    EXPECT_TRUE(a.becomesSent(sent->localId));
    EXPECT_EQ(a.row(sent->localId)->deliveryStatus, 1);

    // A message to another peer goes through the encryption layer: unattached, it stays in the outbox.
    const auto toBob = runTask(a.service->sendMessage(QStringLiteral("bob"), QStringLiteral("secret")));
    ASSERT_TRUE(toBob);
    a.settle();
    EXPECT_EQ(a.row(toBob->localId)->chatJid, QStringLiteral("bob@localhost"));
    EXPECT_EQ(a.row(toBob->localId)->deliveryStatus, 0);

    // Chat states go out in the clear; none to the own account. Receipts and markers escape their ids.
    runTask(a.service->sendChatState(kFeedback, QStringLiteral("composing")));
    runTask(a.service->sendChatState(a.jid, QStringLiteral("composing")));
    runTask(a.service->sendReceipt(kFeedback, QStringLiteral("r&\"1")));
    runTask(a.service->markRead(kFeedback, QStringLiteral("d&\"1")));
    ASSERT_TRUE(inbox.waitFor(u"composing"));
    ASSERT_TRUE(inbox.waitFor(u"received"));
    ASSERT_TRUE(inbox.waitFor(u"displayed"));
    EXPECT_EQ(inbox.with(u"received").front().element.firstChild(u"received")->attribute(u"id"), QStringLiteral("r&\"1"));
    EXPECT_EQ(inbox.with(u"displayed").front().element.firstChild(u"displayed")->attribute(u"id"), QStringLiteral("d&\"1"));
    const auto composing = inbox.with(u"composing").front();
    EXPECT_EQ(composing.element.firstChild(u"composing")->namespaceUri(), QStringLiteral("http://jabber.org/protocol/chatstates"));
    spinFor(300ms);
    EXPECT_EQ(inbox.with(u"composing").size(), 1u);
}

TEST(OutboxProsody, OutboxSurvivesRestartStaleRowsFailAndRetryReusesTheId)
{
    OutboxRig a(QStringLiteral("outb"));
    FeedbackInbox inbox;

    // Offline: stored at 0, nothing sent.
    OutgoingOptions o;
    const auto fresh = runTask(a.service->sendMessage(kFeedback, QStringLiteral("queued"), o));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->deliveryStatus, 0);
    ChatMessage old = *fresh;
    old.id = ChatMessage::kAutoIncrement;
    old.localId = XmppService::newStanzaId();
    old.body = QStringLiteral("stale");
    old.timestamp = a.clock.nowMs() - 11 * 60 * 1000;
    runTask(a.db->upsertMessage(old));

    // Restart: a new service over the same store sends the outbox at session start.
    a.dropService();
    a.makeService();
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(inbox.waitFor(u"body"));
    a.settle();
    const auto bodies = inbox.rec.bodies();
    EXPECT_EQ(bodies, QStringList{QStringLiteral("queued")});
    EXPECT_TRUE(inbox.with(u"body").front().element.firstChild(u"conversation-restore"));
    EXPECT_TRUE(a.becomesSent(fresh->localId));
    EXPECT_EQ(a.row(fresh->localId)->deliveryStatus, 1);
    // Never sent for more than 10 minutes: failed, not reported as sent.
    const auto stale = a.row(old.localId);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->deliveryStatus, 3);

    // Retry: back to 0, then sent with the message's own id and origin id.
    runTask(a.service->resendMessage(*stale));
    ASSERT_TRUE(inbox.waitFor(u"body", 2));
    a.settle();
    const auto retried = inbox.with(u"body").back();
    EXPECT_EQ(retried.element.firstChild(u"body")->text(), QStringLiteral("stale"));
    EXPECT_EQ(retried.element.attribute(u"id"), old.localId);
    EXPECT_EQ(originId(retried), old.localId);
    EXPECT_TRUE(a.becomesSent(old.localId));
    EXPECT_EQ(a.row(old.localId)->deliveryStatus, 1);

    // Delivered in this session: a further flush sends nothing again.
    const int flushed = runTask(a.service->flushPendingOutbound()).value_or(-1);
    EXPECT_EQ(flushed, 0);
    spinFor(300ms);
    EXPECT_EQ(inbox.with(u"body").size(), 2u);
}

TEST(OutboxProsody, QueuedSignalsGoOutOnceBehindTheirMessage)
{
    OutboxRig a(QStringLiteral("outc"));
    FeedbackInbox inbox;

    // Offline: a message, its retraction, two reaction sets and two corrections of an earlier message.
    const auto msg = runTask(a.service->sendMessage(kFeedback, QStringLiteral("oops")));
    ASSERT_TRUE(msg);
    runTask(a.service->deleteMessage(kFeedback, *msg));
    a.settle();
    EXPECT_TRUE(a.row(msg->localId)->isRetracted);
    EXPECT_EQ(a.service->parts().messageActions().pendingRetractCount(), 1);

    const QString earlier = QStringLiteral("earlier-id");
    a.service->sendReaction(kFeedback, earlier, {QStringLiteral("👍")});
    a.service->sendReaction(kFeedback, earlier, {QStringLiteral("👍"), QStringLiteral("🎉")});
    runTask(a.service->editMessage(kFeedback, QStringLiteral("first fix"), earlier, QStringLiteral("nope")));
    runTask(a.service->editMessage(kFeedback, QStringLiteral("second & fix"), earlier, QStringLiteral("nope")));
    EXPECT_EQ(a.service->parts().messageActions().pendingReactionCount(), 1);
    EXPECT_EQ(a.service->parts().messageActions().pendingEditCount(), 1);
    EXPECT_TRUE(a.log.filter(QStringLiteral("[edit] feedback@localhost failed")).size() >= 1);

    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(inbox.waitFor(u"retract"));
    ASSERT_TRUE(inbox.waitFor(u"reactions"));
    ASSERT_TRUE(inbox.waitFor(u"replace"));
    spinFor(500ms);

    // The retraction comes after its message.
    int messageAt = -1, retractAt = -1;
    for (int i = 0; i < int(inbox.rec.messages.size()); ++i) {
        const auto &m = inbox.rec.messages[std::size_t(i)];
        if (m.element.attribute(u"id") == msg->localId)
            messageAt = i;
        if (const auto *r = m.element.firstChild(u"retract"); r && r->attribute(u"id") == msg->localId)
            retractAt = i;
    }
    ASSERT_GE(messageAt, 0);
    EXPECT_GT(retractAt, messageAt);
    EXPECT_EQ(originId(inbox.rec.messages[std::size_t(retractAt)]), msg->localId);

    // Only the newest reaction set and the newest correction, once each.
    ASSERT_EQ(inbox.with(u"reactions").size(), 1u);
    const auto reactions = inbox.with(u"reactions").front();
    EXPECT_EQ(childNames(*reactions.element.firstChild(u"reactions")),
              (QStringList{QStringLiteral("reaction"), QStringLiteral("reaction")}));
    EXPECT_TRUE(reactions.element.firstChild(u"store", u"urn:xmpp:hints"));
    ASSERT_EQ(inbox.with(u"replace").size(), 1u);
    const auto edit = inbox.with(u"replace").front();
    EXPECT_EQ(edit.element.firstChild(u"replace")->attribute(u"id"), earlier);
    EXPECT_EQ(edit.element.firstChild(u"body")->text(), QStringLiteral("second & fix"));
    const MessageActions &actions = a.service->parts().messageActions();
    EXPECT_EQ(actions.pendingRetractCount() + actions.pendingReactionCount() + actions.pendingEditCount(), 0);

    // Deleting the retracted message again sends the retraction again and leaves the row as it is.
    const auto retracted = a.row(msg->localId);
    ASSERT_TRUE(retracted);
    runTask(a.service->deleteMessage(kFeedback, *retracted));
    ASSERT_TRUE(inbox.waitFor(u"retract", 2));
    a.settle();
    EXPECT_EQ(inbox.with(u"retract").back().element.firstChild(u"retract")->attribute(u"id"), msg->localId);
    const auto again = a.row(msg->localId);
    EXPECT_TRUE(again->isRetracted);
    EXPECT_EQ(again->deliveryStatus, retracted->deliveryStatus);
    EXPECT_EQ(again->body, retracted->body);

    // Removing the last own reaction sends an empty reactions element.
    a.service->sendReaction(kFeedback, earlier, {});
    ASSERT_TRUE(inbox.waitFor(u"reactions", 2));
    EXPECT_TRUE(inbox.with(u"reactions").back().element.firstChild(u"reactions")->children().empty());
}

TEST(OutboxProsody, AgeWindowOfTheFlushesAndPeerFlushRetriesFailedRows)
{
    OutboxRig a(QStringLiteral("outd"));
    FeedbackInbox inbox;
    ASSERT_TRUE(a.connect());
    a.settle();

    ChatMessage old;
    old.localId = XmppService::newStanzaId();
    old.chatJid = old.toJid = kFeedback;
    old.fromJid = a.jid;
    old.body = QStringLiteral("late");
    old.isOutgoing = true;
    old.timestamp = a.clock.nowMs() - 11 * 60 * 1000;
    ChatMessage failed = old;
    failed.localId = XmppService::newStanzaId();
    failed.body = QStringLiteral("failed before");
    failed.timestamp = a.clock.nowMs();
    failed.deliveryStatus = 3;
    runTask(a.db->upsertMessage(old));
    runTask(a.db->upsertMessage(failed));

    // Outside the window: skipped unchanged by the budget flush and the peer flush without ignoreWindow...
    EXPECT_EQ(runTask(a.service->flushPendingOutbound()).value_or(-1), 0);
    runTask(a.service->parts().outbox().flushPendingForPeer(kFeedback, false));
    ASSERT_TRUE(inbox.waitFor(u"body"));
    a.settle();
    // ...but the failed row of the peer is retried by the peer flush.
    EXPECT_EQ(inbox.rec.bodies(), QStringList{QStringLiteral("failed before")});
    EXPECT_EQ(a.row(old.localId)->deliveryStatus, 0);
    EXPECT_TRUE(a.becomesSent(failed.localId));
    EXPECT_EQ(a.row(failed.localId)->deliveryStatus, 1);

    // With ignoreWindow (a device-list change) it is sent.
    runTask(a.service->parts().outbox().flushPendingForPeer(kFeedback, true));
    ASSERT_TRUE(inbox.waitFor(u"body", 2));
    a.settle();
    EXPECT_EQ(inbox.rec.bodies().last(), QStringLiteral("late"));
    EXPECT_TRUE(a.becomesSent(old.localId));
    EXPECT_EQ(a.row(old.localId)->deliveryStatus, 1);

    // A retry of a message whose conversation was deleted since does nothing.
    ChatMessage gone = failed;
    gone.id = ChatMessage::kAutoIncrement;
    gone.localId = XmppService::newStanzaId();
    gone.chatJid = gone.toJid = QStringLiteral("bob@localhost");
    runTask(a.db->upsertMessage(gone));
    runTask(a.db->markConversationDeleted(QStringLiteral("bob@localhost"), a.clock.nowMs() - 3600000, std::nullopt));
    runTask(a.service->resendMessage(gone));
    a.settle();
    EXPECT_EQ(a.row(gone.localId)->deliveryStatus, 3);
}

TEST(OutboxProsody, ForwardsStoreTheCommentAndSendThePayloadInPlaceOfTheBody)
{
    OutboxRig a(QStringLiteral("oute"));
    FeedbackInbox inbox;
    ASSERT_TRUE(a.connect());
    a.settle();

    ChatMessage original;
    original.localId = QStringLiteral("orig-local");
    original.stanzaId = QStringLiteral("orig-stanza");
    original.body = QStringLiteral("  the <original>  ");
    original.attachmentUrl = QStringLiteral("https://up.localhost/f/pic.jpg");
    original.attachmentMime = QStringLiteral("image/jpeg");
    original.attachmentWidth = 640;
    original.attachmentHeight = 480;

    struct Case {
        const char *name;
        QString comment;
        QString storedBody;
        std::optional<QString> forwardBody;
        QStringList children; // of the stanza, the server's stanza id left out
    };
    const QStringList withComment{QStringLiteral("body"), QStringLiteral("forwarded"), QStringLiteral("origin-id"),
                                  QStringLiteral("conversation-restore"), QStringLiteral("request")};
    QStringList withoutComment = withComment;
    withoutComment.removeFirst();
    const std::vector<Case> cases = {
        {"with a comment", QStringLiteral("  look & see  "), QStringLiteral("look & see"),
         QStringLiteral("the <original>"), withComment},
        {"blank comment", QStringLiteral("   "), QStringLiteral("Forwarded message"), std::nullopt, withoutComment},
    };
    std::size_t expected = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runTask(a.service->forwardMessage(kFeedback, original, QStringLiteral("Forwarded message"), c.comment,
                                          QStringLiteral("Bob"), QStringLiteral("Carol")));
        ++expected;
        ASSERT_TRUE(inbox.waitFor(u"forwarded", expected));
        a.settle();
        const xmpp::Stanza got = inbox.with(u"forwarded").back();
        QStringList names = childNames(got.element);
        names.removeAll(QStringLiteral("stanza-id"));
        EXPECT_EQ(names, c.children);

        EXPECT_TRUE(a.becomesSent(got.element.attribute(u"id")));
        const auto row = a.row(got.element.attribute(u"id"));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->body, c.storedBody);
        EXPECT_EQ(row->forwardBody, c.forwardBody);
        EXPECT_EQ(row->forwardFromChat.value_or(QString()), QStringLiteral("Bob"));
        EXPECT_EQ(row->forwardFromName.value_or(QString()), QStringLiteral("Carol"));
        EXPECT_EQ(row->attachmentUrl, original.attachmentUrl);
        EXPECT_EQ(row->deliveryStatus, 1);
        EXPECT_EQ(originId(got), row->localId);
        if (!c.comment.trimmed().isEmpty()) {
            EXPECT_EQ(got.element.firstChild(u"body")->text(), c.storedBody);
        }

        // The forwarded message keeps the original's wire id and content, and carries no addresses.
        const auto *fwd = got.element.firstChild(u"forwarded", u"urn:xmpp:forward:0");
        ASSERT_TRUE(fwd);
        const auto *inner = fwd->firstChild(u"message");
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->attribute(u"id"), QStringLiteral("orig-stanza"));
        EXPECT_FALSE(inner->attributeIfPresent(u"to"));
        EXPECT_FALSE(inner->attributeIfPresent(u"from"));
        EXPECT_EQ(inner->firstChild(u"body")->text(), QStringLiteral("  the <original>  "));
        const auto *image = inner->firstChild(u"image", u"ostrel:media");
        ASSERT_TRUE(image);
        EXPECT_EQ(image->attribute(u"url"), QStringLiteral("https://up.localhost/f/pic.jpg"));
        EXPECT_EQ(image->attribute(u"width"), QStringLiteral("640"));
    }
}

TEST(OutboxProsody, MessagesToTheOwnAccountHaveNoAgeLimit)
{
    OutboxRig a(QStringLiteral("outf"));
    FeedbackInbox inbox;

    // Two rows that waited eleven minutes: one to the own account (saved messages), one to a peer.
    auto oldRow = [&](const QString &to) {
        ChatMessage m;
        m.localId = XmppService::newStanzaId();
        m.chatJid = m.toJid = to;
        m.fromJid = a.jid;
        m.body = QStringLiteral("note");
        m.isOutgoing = true;
        m.timestamp = a.clock.nowMs() - 11 * 60 * 1000;
        return m;
    };
    const ChatMessage saved = oldRow(a.jid);
    const ChatMessage peer = oldRow(QStringLiteral("bob@localhost"));
    runTask(a.db->upsertMessage(saved));
    runTask(a.db->upsertMessage(peer));

    // The session-start flush fails only the peer's row; the own account's row stays in the outbox.
    ASSERT_TRUE(a.connect());
    a.settle();
    spinFor(300ms);
    a.settle();
    EXPECT_EQ(a.row(peer.localId)->deliveryStatus, 3);
    EXPECT_EQ(a.row(saved.localId)->deliveryStatus, 0);

    // The budget flush still attempts it (without an encryption layer it stays at 0).
    EXPECT_EQ(runTask(a.service->flushPendingOutbound(20s)).value_or(-1), 1);
    a.settle();
    EXPECT_EQ(a.row(saved.localId)->deliveryStatus, 0);
}

// The host's outbox flush while the session start is still catching up (its own flush not yet started): the
// outbox goes out in store order within the budget, and the session's flush later sends none of it again.
TEST(OutboxProsody, HostFlushDuringALongCatchUpKeepsItsBudget)
{
    (void)outboxAccount(QStringLiteral("outbudget"));
    FeedbackInbox inbox;
    ServiceRig r(prosodyRig(outboxServer(), QStringLiteral("outbudget")));
    r.probe.deletionSyncTakes = 60s;
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        OutgoingOptions o;
        o.deliver = false;
        const auto row = runTask(r.service->sendMessage(kFeedback, QStringLiteral("held %1").arg(i), o));
        ASSERT_TRUE(row);
        ids << row->localId;
    }

    // Offline: the flush connects, then finds the session start held in its catch-up.
    std::optional<int> flushed;
    auto run = [](XmppService *service, std::optional<int> *out) -> QCoro::Task<> {
        *out = co_await service->flushPendingOutbound(25s);
    };
    auto flush = run(r.service.get(), &flushed);
    ASSERT_TRUE(waitUntil([&] { return r.service->sessionReady(); }));
    int secondsTaken = -1;
    for (int s = 0; s <= 45 && secondsTaken < 0; ++s) {
        if (flushed)
            secondsTaken = s;
        else
            r.clock.advanceAndSettle(1s);
        spinFor(20ms);
    }
    ASSERT_GE(secondsTaken, 0) << "the flush did not end";
    EXPECT_LE(secondsTaken, 25) << "the flush overran its budget";
    EXPECT_EQ(flushed.value_or(-1), 3);
    ASSERT_TRUE(inbox.waitFor(u"body", 3));
    EXPECT_EQ(inbox.rec.bodies(),
              (QStringList{QStringLiteral("held 0"), QStringLiteral("held 1"), QStringLiteral("held 2")}));

    // The catch-up ends and the session's own flush runs: nothing goes out twice, every row shows sent.
    for (int s = 0; s < 90 && !r.probe.trace.contains(QStringLiteral("flushPending")); ++s) {
        r.clock.advanceAndSettle(1s);
        spinFor(20ms);
    }
    EXPECT_TRUE(r.probe.trace.contains(QStringLiteral("flushPending")));
    spinFor(500ms);
    EXPECT_EQ(inbox.with(u"body").size(), 3u);
    for (const QString &id : ids) {
        EXPECT_TRUE(waitUntil([&] {
            const auto row = runTask(r.db->getByLocalId(id)).value_or(std::nullopt);
            return row && row->deliveryStatus >= 1;
        })) << id.toStdString();
    }
}
