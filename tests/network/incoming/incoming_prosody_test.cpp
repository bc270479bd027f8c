// The incoming merge against a real Prosody: bob (a plain client) and alice's second device send raw
// stanzas; alice's service stores, merges and publishes them.
#include "network/incoming/incoming_harness.h"

#include "xmpp/archive_query.h"
#include "data/network/xmpp_service_parts.h"

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kBob = QStringLiteral("bob@localhost");

// Both arguments are pasted in as raw XML without escaping: attrs is either a complete attribute
// such as id="p1" or empty, and children must be well formed. The two-argument arg() fills both
// places in one pass, so a percent sign in children is not expanded again.
QString chat(const QString &attrs, const QString &children)
{
    return QStringLiteral("<message to=\"alice@localhost\" type=\"chat\" %1>%2</message>").arg(attrs, children);
}

// Needed where a test reads the session before any message has been exchanged: the chat-state test
// dereferences rig.session(kBob) straight away, so the row has to exist by then.
void seedSession(IncomingRig &rig, const QString &jid)
{
    ChatSession s;
    s.remoteJid = jid;
    (void)runTask(rig.db->upsertSession(s));
}

} // namespace

TEST(IncomingMerge, PlainMessageReceiptDuplicateAndOpenChat)
{
    IncomingRig rig;
    ASSERT_TRUE(rig.connect());
    RawPeer bob(QStringLiteral("bob"));

    bob.send(chat(QStringLiteral("id=\"p1\""), QStringLiteral("<body>hello</body><request xmlns=\"urn:xmpp:receipts\"/>")));
    ASSERT_TRUE(rig.waitForMarker(QStringLiteral("hello")));
    const auto row = rig.row(QStringLiteral("p1"));
    ASSERT_TRUE(row);
    // The server delivers bob's stanza with his full JID, resource included, but both columns are
    // expected to hold the bare form that the other lookups here use as a key.
    EXPECT_EQ(row->chatJid, kBob);
    EXPECT_EQ(row->fromJid, kBob);
    EXPECT_FALSE(row->isOutgoing);
    EXPECT_FALSE(row->isRead);
    EXPECT_EQ(row->deliveryStatus, 1);
    // The server's stanza id (by alice), not bob's id.
    ASSERT_TRUE(row->stanzaId);
    EXPECT_NE(*row->stanzaId, QStringLiteral("p1"));
    EXPECT_EQ(rig.session(kBob)->unreadCount, 1);
    // get_if gives null when the last event is of another kind, hence the assert before the first
    // use. The pointer refers into rig.events and is dangling once the list is cleared below.
    const auto *first = std::get_if<MessageEvent>(&rig.events.back());
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->fromArchive);
    // Comparing the whole list proves two things: one receipt went out for p1, and no read marker
    // did, because no conversation is open yet.
    EXPECT_EQ(rig.calls, QStringList{QStringLiteral("receipt:bob@localhost:p1")});

    // The same message again: one row, published as history, no second receipt.
    rig.events.clear();
    // With the events cleared, whatever back() returns below was published after the first copy
    // had been checked.
    bob.send(chat(QStringLiteral("id=\"p1\""), QStringLiteral("<body>hello</body><request xmlns=\"urn:xmpp:receipts\"/>")));
    ASSERT_TRUE(rig.waitForMarker(QStringLiteral("hello")));
    const auto *again = std::get_if<MessageEvent>(&rig.events.back());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->fromArchive);
    EXPECT_EQ(rig.messages(kBob).size(), 1);
    EXPECT_EQ(rig.session(kBob)->unreadCount, 1);
    // The call list was not cleared, so a size of 1 covers both copies of the message.
    EXPECT_EQ(rig.calls.size(), 1);

    // In the open conversation: stored read, nothing added to the unread count, answered with a read marker.
    rig.service->parts().merge().setActiveConversation(kBob);
    bob.send(chat(QStringLiteral("id=\"p2\""), QStringLiteral("<body>you are here</body>")));
    ASSERT_TRUE(rig.waitForMarker(QStringLiteral("you are here")));
    EXPECT_TRUE(rig.row(QStringLiteral("p2"))->isRead);
    // Still the 1 left by p1: making the conversation active does not reset the count by itself,
    // it just keeps p2 from raising it to 2.
    EXPECT_EQ(rig.session(kBob)->unreadCount, 1);
    EXPECT_TRUE(rig.calls.contains(QStringLiteral("markRead:bob@localhost:p2")));
}

// The steps build on each other and cannot be reordered: b1 is received, corrected, reacted to and
// finally retracted. The seeded rows a0 to a2 serve the delivery-status part alone.
TEST(IncomingMerge, ReceiptsMarkersCorrectionsReactionsAndRetractions)
{
    IncomingRig rig;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The timestamps put a0, a1 and a2 at 90, 60 and 30 seconds ago. A marker that names the
    // newest row can therefore be checked for its effect on the two before it.
    auto failed = seedRow(QStringLiteral("a0"), kBob, true, QStringLiteral("failed one"));
    failed.deliveryStatus = 3;
    failed.timestamp = now - 90000;
    auto older = seedRow(QStringLiteral("a1"), kBob, true, QStringLiteral("older"));
    older.timestamp = now - 60000;
    older.deliveryStatus = 1;
    auto newer = seedRow(QStringLiteral("a2"), kBob, true, QStringLiteral("newer"));
    newer.timestamp = now - 30000;
    for (const auto &m : {failed, older, newer})
        (void)runTask(rig.db->upsertMessage(m));
    ASSERT_TRUE(rig.connect());
    RawPeer bob(QStringLiteral("bob"));

    bob.send(chat(QString(), QStringLiteral("<received xmlns=\"urn:xmpp:receipts\" id=\"a2\"/>")));
    // Waiting for 1 before sending the displayed marker makes both steps visible; sent back to
    // back, the row could already be at 2 when it is first read.
    ASSERT_TRUE(waitUntil([&] { return rig.row(QStringLiteral("a2"))->deliveryStatus == 1; }));
    bob.send(chat(QString(), QStringLiteral("<displayed xmlns=\"urn:xmpp:chat-markers:0\" id=\"a2\"/>")));
    ASSERT_TRUE(waitUntil([&] { return rig.row(QStringLiteral("a2"))->deliveryStatus == 2; }));
    // The marker names a2, yet a1 moves from 1 to 2 with it, because displaying a message implies
    // that earlier ones were seen. The even older a0 keeps its 3: a failed message was not seen by
    // anyone.
    ASSERT_TRUE(waitUntil([&] { return rig.row(QStringLiteral("a1"))->deliveryStatus == 2; }));
    EXPECT_EQ(rig.row(QStringLiteral("a0"))->deliveryStatus, 3);
    // One event for each stanza bob sent, although the displayed marker changed two rows.
    EXPECT_EQ(rig.countEvents(XmppEventType::delivered), 1);
    EXPECT_EQ(rig.countEvents(XmppEventType::displayed), 1);

    bob.send(chat(QStringLiteral("id=\"b1\""), QStringLiteral("<body>first</body>")));
    ASSERT_TRUE(rig.waitForMarker(QStringLiteral("first")));
    // The correction has an id of its own, e1, but the new text must land in the row of b1, the id
    // named by the replace element.
    bob.send(chat(QStringLiteral("id=\"e1\""), QStringLiteral("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"b1\"/><body>second</body>")));
    ASSERT_TRUE(waitUntil([&] { return rig.row(QStringLiteral("b1"))->body == QStringLiteral("second"); }));
    const auto edited = rig.row(QStringLiteral("b1"));
    EXPECT_TRUE(edited->isEdited);
    ASSERT_TRUE(edited->editedAt);
    // The same correction again changes nothing, not even the edit time.
    rig.clock.advance(5s);
    // The fresh id e2 makes this a new stanza with old content. The clock now stands 5 seconds
    // later, so an edit time written again would differ from the saved one.
    bob.send(chat(QStringLiteral("id=\"e2\""), QStringLiteral("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"b1\"/><body>second</body>")));
    // The event is published even though the row stays as it was, which gives the test something
    // to wait for. Settling afterwards lets a pending write finish before the edit time is
    // compared.
    ASSERT_TRUE(waitUntil([&] { return rig.countEvents(XmppEventType::edited) == 2; }));
    rig.settle();
    EXPECT_EQ(rig.row(QStringLiteral("b1"))->editedAt, edited->editedAt);

    bob.send(chat(QString(), QStringLiteral("<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"b1\"><reaction>👍</reaction><reaction>🎉</reaction></reactions>")));
    ASSERT_TRUE(waitUntil([&] { return rig.row(QStringLiteral("b1"))->hasReactions(); }));
    const ReactionMap reactions = rig.row(QStringLiteral("b1"))->reactions();
    // The size has to be asserted before indexing. The map is read as an ordered list of pairs,
    // emoji first and then the JIDs that chose it, in the order of the stanza.
    ASSERT_EQ(reactions.size(), 2u);
    EXPECT_EQ(reactions[0].first, QStringLiteral("👍"));
    EXPECT_EQ(reactions[0].second, QStringList{kBob});
    // Reacting to the own message: bob replaces his set.
    bob.send(chat(QString(), QStringLiteral("<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"b1\"/>")));
    // The element has no children, so bob's new set is empty, and as nobody else reacted the row
    // ends up without reactions.
    ASSERT_TRUE(waitUntil([&] { return !rig.row(QStringLiteral("b1"))->hasReactions(); }));

    // The retraction names its target through its own origin id.
    bob.send(chat(QStringLiteral("id=\"b1\""), QStringLiteral("<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"b1\"/>")));
    ASSERT_TRUE(waitUntil([&] { return rig.row(QStringLiteral("b1"))->isRetracted; }));
    // A retraction empties the row but does not delete it, so the late copy sent next still finds
    // a row under b1.
    EXPECT_TRUE(rig.row(QStringLiteral("b1"))->body.isEmpty());
    // A late copy of the retracted message does not bring it back.
    bob.send(chat(QStringLiteral("id=\"b1\""), QStringLiteral("<body>first</body>")));
    ASSERT_TRUE(rig.waitForMarker(QStringLiteral("first")));
    EXPECT_TRUE(rig.row(QStringLiteral("b1"))->isRetracted);
    EXPECT_TRUE(rig.row(QStringLiteral("b1"))->body.isEmpty());
}

TEST(IncomingMerge, ChatStatesAreMutedAfterSessionStartAndExpire)
{
    IncomingRig rig;
    seedSession(rig, kBob);
    ASSERT_TRUE(rig.connect());
    RawPeer bob(QStringLiteral("bob"));
    // Reads the session again on each call, so the waits below see the stored state and not an old
    // copy. It dereferences the session, which is why one was seeded.
    const auto state = [&] { return rig.session(kBob)->chatState; };
    const QString composing = QStringLiteral("<composing xmlns=\"http://jabber.org/protocol/chatstates\"/>");

    // Within 8 s of the session start: stale, ignored.
    bob.send(chat(QString(), composing));
    // The event arrives even for an ignored state. Without it there would be nothing to wait for,
    // and a check for an empty state would pass before the stanza had arrived.
    ASSERT_TRUE(waitUntil([&] { return rig.countEvents(XmppEventType::chatState) == 1; }));
    rig.settle();
    EXPECT_EQ(state(), std::nullopt);

    rig.clock.advance(9s);
    bob.send(chat(QString(), composing));
    ASSERT_TRUE(waitUntil([&] { return state() == QStringLiteral("composing"); }));
    // The two advances add up to 6000 ms: the state must survive 5.9 seconds and be gone at 6.0,
    // which pins the expiry from both sides.
    rig.clock.advanceAndSettle(5900ms);
    EXPECT_EQ(state(), QStringLiteral("composing"));
    rig.clock.advanceAndSettle(100ms);
    ASSERT_TRUE(waitUntil([&] { return state() == std::nullopt; }));

    bob.send(chat(QString(), composing));
    ASSERT_TRUE(waitUntil([&] { return state() == QStringLiteral("composing"); }));
    // Paused is not stored as a state of its own; it clears composing. The clock stands still
    // here, so expiry cannot be what removed it.
    bob.send(chat(QString(), QStringLiteral("<paused xmlns=\"http://jabber.org/protocol/chatstates\"/>")));
    ASSERT_TRUE(waitUntil([&] { return state() == std::nullopt; }));

    bob.send(chat(QString(), composing));
    ASSERT_TRUE(waitUntil([&] { return state() == QStringLiteral("composing"); }));
    // A message with a body ends composing as well, again without any time passing.
    bob.send(chat(QStringLiteral("id=\"t1\""), QStringLiteral("<body>typed it</body>")));
    ASSERT_TRUE(waitUntil([&] { return state() == std::nullopt; }));
}

TEST(IncomingMerge, DeletionNoticeFromThePeerWipesItsConversation)
{
    IncomingRig rig;
    (void)runTask(rig.db->upsertMessage(seedRow(QStringLiteral("d1"), kBob, false, QStringLiteral("to be wiped"))));
    ASSERT_TRUE(rig.connect());
    RawPeer bob(QStringLiteral("bob"));
    const qint64 at = QDateTime::currentMSecsSinceEpoch();
    // The notice names no conversation, so the sender's own is the one to be wiped. The time is
    // filled in before chat() wraps the element.
    bob.send(chat(QString(), QStringLiteral("<conversation-deleted xmlns=\"urn:yourapp:conversation-delete:1\" deleted-at=\"%1\"/>").arg(at)));
    ASSERT_TRUE(waitUntil([&] { return rig.messages(kBob).isEmpty(); }));
    // value_or flattens a failed read and a missing record into the same empty result, and the
    // assert below rejects either.
    const auto tombstone = runTask(rig.db->getConversationDeleted(kBob)).value_or(std::nullopt);
    ASSERT_TRUE(tombstone);
    EXPECT_EQ(rig.countEvents(XmppEventType::conversationDeleted), 1);
}

TEST(IncomingMerge, OwnDeviceCopiesViaCarbonAndArchiveMergeIntoOneRow)
{
    IncomingRig rig;
    ASSERT_TRUE(rig.connect());
    spinFor(300ms); // carbons are enabled at session start
    RawPeer bob(QStringLiteral("bob"));
    RawPeer phone(QStringLiteral("alice"), QStringLiteral("phone"));

    // The stanza is addressed to bob, so this device learns of it through the carbon copy alone.
    // That is why carbons must be active before it is sent.
    phone.rec.client->sendRaw(QStringLiteral("<message to=\"bob@localhost\" type=\"chat\" id=\"dup1\"><body>from my phone</body></message>"));
    ASSERT_TRUE(waitUntil([&] { return rig.row(QStringLiteral("dup1")).has_value(); }));
    const auto carbonRow = rig.row(QStringLiteral("dup1"));
    EXPECT_TRUE(carbonRow->isOutgoing);
    // For an outgoing copy the conversation is the recipient, not the sender.
    EXPECT_EQ(carbonRow->chatJid, kBob);
    EXPECT_EQ(carbonRow->fromJid, QStringLiteral("alice@localhost"));

    bob.send(chat(QStringLiteral("id=\"din\""), QStringLiteral("<body>incoming once</body>")));
    ASSERT_TRUE(rig.waitForMarker(QStringLiteral("incoming once")));
    EXPECT_EQ(rig.session(kBob)->unreadCount, 1);

    // The same two messages again, from the archive.
    xmpp::ArchiveQuery query;
    query.with = kBob;
    query.queryId = QStringLiteral("q1");
    const auto page = runTask(rig.service->client()->queryArchive(query)).value_or(std::nullopt);
    ASSERT_TRUE(page);
    // At least 2, not exactly 2, because the archive may return further messages exchanged with
    // bob.
    ASSERT_TRUE(waitUntil([&] {
        return std::count_if(rig.events.begin(), rig.events.end(), [](const XmppEvent &e) { return isFromArchive(e); }) >= 2;
    }));
    ASSERT_TRUE(waitUntil([&] { return rig.row(QStringLiteral("dup1"))->serverTimestamp.has_value(); }));
    rig.settle();
    // The archive also holds other tests' messages with bob; these two must each be one row.
    const auto rows = rig.messages(kBob);
    for (const QString &body : {QStringLiteral("from my phone"), QStringLiteral("incoming once")})
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const ChatMessage &m) { return m.body == body; }), 1) << body.toStdString();
    // The archived copy of din is a duplicate and must not be counted as unread a second time.
    EXPECT_EQ(rig.session(kBob)->unreadCount, 1);

    // The phone displays bob's chat: read here as well.
    phone.rec.client->sendRaw(QStringLiteral("<message to=\"bob@localhost\" type=\"chat\"><displayed xmlns=\"urn:xmpp:chat-markers:0\" id=\"din\"/></message>"));
    // The phone's marker is addressed to bob and reaches this device as a carbon. It names din,
    // bob's message, so it is alice's own reading progress and not news about what bob has seen.
    ASSERT_TRUE(waitUntil([&] { return rig.session(kBob)->unreadCount == 0; }));
    EXPECT_TRUE(rig.row(QStringLiteral("din"))->isRead);
    EXPECT_TRUE(rig.service->parts().merge().ownReadMarks().contains(kBob));
}

TEST(IncomingMerge, CallSignalsAndDeviceLinksAreClaimedBeforeMessages)
{
    IncomingRig rig;
    ASSERT_TRUE(rig.connect());
    RawPeer bob(QStringLiteral("bob"));
    RawPeer phone(QStringLiteral("alice"), QStringLiteral("phone"));

    // The body is there on purpose: if call signals were not claimed first, this stanza would be
    // stored as an ordinary message.
    bob.send(chat(QStringLiteral("id=\"call1\""), QStringLiteral("<body>Incoming call</body><propose xmlns=\"urn:xmpp:jingle-message:0\" id=\"call1\"/>")));
    ASSERT_TRUE(waitUntil([&] { return !rig.callSignalsSeen.empty(); }));
    EXPECT_EQ(rig.callSignalsSeen[0].from, kBob);
    EXPECT_EQ(rig.callSignalsSeen[0].signal.kind, CallSignalKind::propose);
    EXPECT_FALSE(rig.callSignalsSeen[0].sentCarbon);

    // A link for this device from the own account goes to the encryption layer; its body is never a message.
    phone.rec.client->sendRaw(QStringLiteral("<message to=\"alice@localhost\" type=\"chat\"><body>link</body>"
                                             "<link xmlns=\"urn:ostrel:e2e:0\" eph=\"E1\" rid=\"7\" secret=\"s\">sealed</link></message>"));
    ASSERT_TRUE(waitUntil([&] { return rig.calls.contains(QStringLiteral("acceptDeviceLink:E1")); }));
    // A plain message sent after the call proposal on the same stream. Once it has arrived the
    // proposal has been handled too, so a single row in bob's conversation shows that the call
    // left none.
    bob.send(chat(QStringLiteral("id=\"end\""), QStringLiteral("<body>end</body>")));
    ASSERT_TRUE(rig.waitForMarker(QStringLiteral("end")));
    EXPECT_EQ(rig.messages(kBob).size(), 1);
    EXPECT_TRUE(rig.messages(QStringLiteral("alice@localhost")).isEmpty());
}
