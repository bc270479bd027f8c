// A contact, a stranger or a forging server against alice's service on the fixture Prosody: raw clients send
// what an attacker would, and alice's stored history, calls, roster and queued actions must not change.
#include "data/network/call/call_session.h"
#include "data/network/incoming/stanza_parser.h"
#include "data/network/outgoing/message_actions.h"
#include "data/network/outgoing/outbox.h"
#include "network/incoming/incoming_harness.h"
#include "data/network/xmpp_service_parts.h"

#include <QCoroTimer>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const QString kAlice = QStringLiteral("alice@localhost");
const QString kBob = QStringLiteral("bob@localhost");
const QString kCarol = QStringLiteral("carol@localhost");

// A receipt for nothing: once its event is out, everything bob sent before it has been handled.
void sendMarker(RawPeer &peer, IncomingRig &rig, const QString &marker)
{
    // The receipt goes down the same stream as the peer's earlier stanzas, and XMPP keeps the
    // order between one sender and one receiver. It says nothing about stanzas of another peer.
    // Callers that loop number their markers, so each wait names its own receipt.
    peer.send(QStringLiteral("<message to=\"alice@localhost\" type=\"chat\"><received xmlns=\"urn:xmpp:receipts\" id=\"%1\"/></message>")
                  .arg(marker));
    // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
    // with its next line.
    ASSERT_TRUE(rig.waitForMarker(marker));
}

// "<user>@localhost" with the password "<user>pass", on this program's server.
QString freshUser(const QString &user)
{
    // EXPECT rather than ASSERT, because the function returns a value: a failed account creation
    // is reported and the address is still returned.
    EXPECT_TRUE(incomingServer().addUser(user, user + QStringLiteral("pass")));
    return user + QStringLiteral("@localhost");
}

// Fills in nothing but the peer's address; the other fields of the conversation keep their
// defaults.
void seedSession(IncomingRig &rig, const QString &jid)
{
    ChatSession session;
    session.remoteJid = jid;
    (void)runTask(rig.db->upsertSession(session));
}

// Alice's call engine on her service; media is never made here.
struct CallRig {
    // Wires the engine to the rig's service: signals it sends end up in `sent`, fingerprints are
    // dropped, there are no TURN credentials, and the question whether a peer is known goes to the
    // live service. Incoming signals arrive through the connection made last, so a signal the
    // service emitted before this constructor ran is not replayed. The lambdas keep `this` and the
    // raw service pointer, so a CallRig must stay where it was built and go before its
    // IncomingRig.
    explicit CallRig(IncomingRig &rig) : cubit(&rig.clock)
    {
        CallSessionPorts ports;
        ports.ownBareJid = [] { return kAlice; };
        ports.transport.sendSignal = [this](const QString &stanza) { sent << stanza; };
        ports.transport.sendCallFingerprint = [](const QString &, const QString &, const QString &) -> QCoro::Task<> {
            co_return;
        };
        ports.fetchTurnCredentials = []() -> QCoro::Task<std::optional<TurnCredentials>> { co_return std::nullopt; };
        XmppService *service = rig.service.get();
        ports.isKnownPeer = [service](const QString &peer) { return service->knowsPeer(peer); };
        session = std::make_unique<CallSession>(
            ports, &cubit, [](auto, auto) -> std::unique_ptr<CallMediaController> { return nullptr; }, &rig.clock);
        QObject::connect(service, &XmppService::callSignals, session.get(), &CallSession::onIncoming);
    }
    // Declared before `session`, which is given its address, so that members being destroyed in
    // reverse order take the session down first.
    CallCubit cubit;
    std::unique_ptr<CallSession> session;
    QStringList sent;
};

// The four values are substituted in a single pass, so a percent sign inside `inner` is not taken
// for a placeholder. Each call makes a new message id.
QString signalStanza(const QString &to, const QString &inner, const QString &type = QStringLiteral("chat"))
{
    return QStringLiteral("<message to=\"%1\" type=\"%2\" id=\"%3\">%4</message>")
        .arg(to, type, XmppService::newStanzaId(), inner);
}

} // namespace

// Ids are the peer's to choose: none may reach a row of another conversation or an own message.
TEST(HostilePeer, PeerChosenIdsNeverRewriteOwnOrOtherConversationsRows)
{
    // Three rows cover the kinds of id that could be hit: c1 is carol's message with the server id
    // sc1, a1 an own message to carol, and a2 an own message to bob with the server id sa2. All
    // are stored before the sign-in, so they are in place when bob's first stanza arrives.
    IncomingRig rig;
    auto c1 = seedRow(QStringLiteral("c1"), kCarol, false, QStringLiteral("carol says"));
    c1.stanzaId = QStringLiteral("sc1");
    auto a1 = seedRow(QStringLiteral("a1"), kCarol, true, QStringLiteral("to carol"));
    auto a2 = seedRow(QStringLiteral("a2"), kBob, true, QStringLiteral("to bob"));
    a2.deliveryStatus = 1;
    a2.stanzaId = QStringLiteral("sa2");
    seedSession(rig, kBob);
    seedSession(rig, kCarol);
    for (const auto &m : {c1, a1, a2})
        (void)runTask(rig.db->upsertMessage(m));
    const QStringList ids{QStringLiteral("c1"), QStringLiteral("a1"), QStringLiteral("a2")};
    // A row that has vanished is replaced by a default ChatMessage, so a deletion shows up as a
    // difference just as a changed field does.
    const auto snapshot = [&] {
        QList<ChatMessage> rows;
        for (const QString &id : ids)
            rows << rig.row(id).value_or(ChatMessage{});
        return rows;
    };
    const QList<ChatMessage> before = snapshot();
    ASSERT_TRUE(rig.connect());
    RawPeer bob(QStringLiteral("bob"));

    // One stanza from bob. With `freshId` left empty the case only demands that the seeded rows
    // stay as they were; it does not say what becomes of the stanza itself.
    struct Case {
        const char *name;
        QString stanza;
        QString freshId{}; // the row bob's stanza may create, without a stanza id
    };
    // The message id carries the collision while the origin id in `extra` names the row that may
    // be created. In the first case the id is a2 and the origin id h1: a2 must stay untouched, and
    // h1 must appear in bob's chat as an incoming row without a stanza id.
    const auto headline = [](const QString &id, const QString &extra) {
        return QStringLiteral("<message to=\"alice@localhost\" type=\"headline\" id=\"%1\">%2<body>owned</body></message>").arg(id, extra);
    };
    const auto origin = [](const QString &id) { return QStringLiteral("<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%1\"/>").arg(id); };
    const std::vector<Case> cases = {
        {"headline whose id is an own message's local id in this chat", headline(QStringLiteral("a2"), origin(QStringLiteral("h1"))), QStringLiteral("h1")},
        {"headline whose id is an own message's local id in carol's chat", headline(QStringLiteral("a1"), origin(QStringLiteral("h2"))), QStringLiteral("h2")},
        {"headline whose id is carol's message's local id", headline(QStringLiteral("c1"), origin(QStringLiteral("h3"))), QStringLiteral("h3")},
        {"headline whose id is carol's server stanza id", headline(QStringLiteral("sc1"), origin(QStringLiteral("h4"))), QStringLiteral("h4")},
        {"headline reusing an own local id in this chat", headline(QStringLiteral("a2"), QString())},
        {"chat message reusing an own local id in this chat",
         QStringLiteral("<message to=\"alice@localhost\" type=\"chat\" id=\"a2\"><body>merged?</body></message>")},
        {"chat message whose origin id is an own stanza id",
         QStringLiteral("<message to=\"alice@localhost\" type=\"chat\" id=\"x5\">%1<body>merged?</body></message>").arg(origin(QStringLiteral("sa2")))},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so a case that damages a row fails alone instead of failing
        // the ones after it as well. The comparison with `before` after the loop covers the whole
        // run.
        const QList<ChatMessage> seeded = snapshot();
        bob.send(c.stanza);
        sendMarker(bob, rig, QStringLiteral("ids-%1").arg(n++));
        EXPECT_EQ(snapshot(), seeded);
        if (!c.freshId.isEmpty()) {
            // The peer's message is stored as its own row; a peer's id is never taken as the server's.
            const auto row = rig.row(c.freshId);
            ASSERT_TRUE(row);
            EXPECT_EQ(row->chatJid, kBob);
            EXPECT_FALSE(row->isOutgoing);
            EXPECT_EQ(row->stanzaId, std::nullopt);
        }
    }
    EXPECT_EQ(snapshot(), before);
    // The snapshot looks at three known ids and would miss an extra row. Counting carol's chat
    // closes that gap: c1 and a1, nothing added by bob.
    EXPECT_EQ(rig.messages(kCarol).size(), 2);
}

// The store's own matching, as the decrypted-message path reaches it: a record naming an own row or a row of
// another conversation by a crossed id is a new row.
TEST(HostilePeer, StoreMergesNoCrossedIdsAcrossConversationsOrIntoOwnMessages)
{
    // No sign-in here: the records go straight into the store, so the result depends on its
    // matching alone and not on checks made while a stanza is parsed.
    IncomingRig rig;
    auto a2 = seedRow(QStringLiteral("a2"), kBob, true, QStringLiteral("to bob"));
    auto c1 = seedRow(QStringLiteral("c1"), kCarol, false, QStringLiteral("carol says"));
    c1.stanzaId = QStringLiteral("sc1");
    auto b1 = seedRow(QStringLiteral("b1"), kBob, false, QStringLiteral("bob says"));
    b1.stanzaId = QStringLiteral("sb1");
    for (const auto &m : {a2, c1, b1})
        (void)runTask(rig.db->upsertMessage(m));
    // A record written as an incoming message from bob. An empty `mergedInto` means that it must
    // end up as a row of its own under `localId`.
    struct Case {
        const char *name;
        QString localId;
        std::optional<QString> stanzaId;
        QString mergedInto{}; // the row it may replace, if any
    };
    // The cases share one store, so rows left by earlier ones are present for later ones: the
    // second leaves a row of bob's with the local id sc1, and the fourth then brings sc1 as a
    // stanza id. Only the last case may merge, since b1 is in the same chat, is incoming too and
    // has the same stanza id sb1.
    const std::vector<Case> cases = {
        {"stanza id naming an own local id", QStringLiteral("n1"), QStringLiteral("a2")},
        {"local id naming carol's stanza id", QStringLiteral("sc1"), std::nullopt},
        {"stanza id naming carol's local id", QStringLiteral("n2"), QStringLiteral("c1")},
        {"stanza id naming carol's stanza id", QStringLiteral("n3"), QStringLiteral("sc1")},
        {"bob's own copy by its stanza id", QStringLiteral("n4"), QStringLiteral("sb1"), QStringLiteral("b1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = seedRow(c.localId, kBob, false, QStringLiteral("incoming %1").arg(c.localId));
        m.stanzaId = c.stanzaId;
        const auto stored = runTask(rig.db->upsertMessage(m));
        ASSERT_TRUE(stored);
        // The own row and carol's row are read again after every case, whether or not a merge was
        // expected.
        const auto own = rig.row(QStringLiteral("a2"));
        ASSERT_TRUE(own);
        EXPECT_TRUE(own->isOutgoing);
        EXPECT_EQ(own->body, QStringLiteral("to bob"));
        const auto carol = rig.row(QStringLiteral("c1"));
        ASSERT_TRUE(carol);
        EXPECT_EQ(carol->body, QStringLiteral("carol says"));
        EXPECT_EQ(carol->chatJid, kCarol);
        if (c.mergedInto.isEmpty()) {
            // A missing row yields a default ChatMessage whose address does not match bob's, so
            // the check fails cleanly instead of reading an empty optional.
            EXPECT_EQ(rig.row(c.localId).value_or(ChatMessage{}).chatJid, kBob);
        } else {
            // A merge keeps one row but renames it: after the last case b1 can no longer be found,
            // and n4 holds the new body "incoming n4".
            EXPECT_EQ(rig.row(c.mergedInto), std::nullopt) << "took the new local id";
            EXPECT_EQ(rig.row(c.localId).value_or(ChatMessage{}).body, m.body);
        }
    }
    EXPECT_EQ(rig.messages(kCarol).size(), 1);
}

// Fingerprints in the clear, bounced signals and forged carbons never reach the call engine; an own-JID
// proposal that is no carbon does not ring.
TEST(HostilePeer, ForgedOrPlainCallSignalsNeverReachTheCall)
{
    IncomingRig rig;
    ASSERT_TRUE(rig.connect());
    // Built after the sign-in and before any peer sends, so the engine is listening for all the
    // signals below.
    CallRig call(rig);
    RawPeer bob(QStringLiteral("bob"));
    RawPeer ownOther(QStringLiteral("alice"), QStringLiteral("other"));

    const QString fingerprint = QStringLiteral("<fingerprint xmlns=\"urn:ostrel:call:0\" session=\"s1\" value=\"abcd\"/>");
    const QString propose = QStringLiteral("<propose xmlns=\"urn:xmpp:jingle-message:0\" id=\"s7\"><description xmlns=\"urn:xmpp:jingle:apps:rtp:1\" media=\"audio\"/></propose>");
    // `from` is merely what the inner message claims. The outer sender is whoever sends the
    // stanza, here bob, and a carbon counts only when it comes from the own account.
    const auto carbon = [](const QString &from, const QString &inner) {
        return QStringLiteral("<received xmlns=\"urn:xmpp:carbons:2\"><forwarded xmlns=\"urn:xmpp:forward:0\">"
                              "<message from=\"%1\" to=\"alice@localhost\" type=\"chat\">%2</message></forwarded></received>").arg(from, inner);
    };
    bob.send(signalStanza(kAlice, fingerprint));
    // Errors to a bare address are dropped by the server: the bounce goes to alice's session.
    const QString aliceHere = rig.service->client()->boundJid().toString();
    // The same proposal that would ring as a chat message, but typed as an error, which is how a
    // bounced stanza comes back to its sender.
    bob.send(signalStanza(aliceHere, propose, QStringLiteral("error")));
    bob.send(signalStanza(kAlice, carbon(QStringLiteral("carol@localhost/x"), propose)));
    bob.send(signalStanza(kAlice, carbon(QStringLiteral("bob@localhost/x"), fingerprint)));
    // This one does come from alice's account, from another resource, but as a direct message
    // without a carbon wrapper. The service may pass it on as a signal; the engine must not treat
    // it as an incoming call.
    ownOther.send(signalStanza(aliceHere, propose));
    sendMarker(bob, rig, QStringLiteral("calls-0"));
    // Accepts two outcomes, no signals or only proposals from alice's own address. Anything naming
    // bob or carol as the sender fails here.
    EXPECT_TRUE(rig.callSignalsSeen.empty() || std::all_of(rig.callSignalsSeen.begin(), rig.callSignalsSeen.end(), [](const IncomingCallSignal &s) {
                    return s.from == kAlice && s.signal.kind == CallSignalKind::propose;
                }));
    for (const IncomingCallSignal &s : rig.callSignalsSeen)
        EXPECT_NE(s.signal.kind, CallSignalKind::fingerprint);
    EXPECT_FALSE(call.cubit.state().active) << "nothing rang";
    // `sent` is filled by the engine's sendSignal port, so an empty list means that neither a
    // ringing notice nor a rejection went out.
    EXPECT_TRUE(call.sent.isEmpty()) << "nothing was answered: " << call.sent.join(u' ').toStdString();
}

// A stranger's flood of fake sessions cannot push out the early candidates of a call from a contact.
TEST(HostilePeer, StrangersFakeSessionsKeepAContactsEarlyCandidates)
{
    IncomingRig rig;
    // The conversation and the own message to bob make him a known peer. Carol gets neither, which
    // makes her the stranger of this test.
    seedSession(rig, kBob);
    (void)runTask(rig.db->upsertMessage(seedRow(QStringLiteral("a2"), kBob, true, QStringLiteral("hi bob"))));
    ASSERT_TRUE(rig.connect());
    // The engine asks knowsPeer through its port, so bob must count as known before his candidate
    // arrives.
    ASSERT_TRUE(waitUntil([&] { return rig.service->knowsPeer(kBob); })) << "alice wrote to bob";
    CallRig call(rig);
    RawPeer bob(QStringLiteral("bob"));
    RawPeer carol(QStringLiteral("carol"));

    const auto candidate = [](const QString &session, const QString &line) {
        return QStringLiteral("<candidate xmlns=\"urn:ostrel:call:0\" id=\"%1\" session=\"%2\" candidate=\"%3\" mid=\"0\" mline=\"0\"/>")
            .arg(XmppService::newStanzaId(), session, line);
    };
    // Sent before any proposal for the session "real", so the engine has no call to attach it to
    // and has to buffer it.
    bob.send(signalStanza(kAlice, candidate(QStringLiteral("real"), QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 5000 typ host"))));
    // Bob and carol use separate streams with no order between them. Waiting here makes sure that
    // bob's candidate is buffered before the fake ones arrive.
    sendMarker(bob, rig, QStringLiteral("early-0"));
    // Twelve different session ids, fake0 to fake11, each with one candidate, so each would need a
    // buffer entry of its own.
    for (int i = 0; i < 12; ++i)
        carol.send(signalStanza(kAlice, candidate(QStringLiteral("fake%1").arg(i), QStringLiteral("candidate:9 1 UDP 1 127.0.0.1 9 typ host"))));
    carol.send(QStringLiteral("<message to=\"alice@localhost\" type=\"chat\"><received xmlns=\"urn:xmpp:receipts\" id=\"early-1\"/></message>"));
    ASSERT_TRUE(rig.waitForMarker(QStringLiteral("early-1")));
    EXPECT_LE(call.session->bufferedSessionCount(), CallSession::kArchivedSessions);

    // The proposal's id equals the session named by the early candidate, and that match ties the
    // two together.
    bob.send(signalStanza(kAlice, QStringLiteral("<propose xmlns=\"urn:xmpp:jingle-message:0\" id=\"real\"><description xmlns=\"urn:xmpp:jingle:apps:rtp:1\" media=\"audio\"/></propose>")));
    ASSERT_TRUE(waitUntil([&] { return call.cubit.state().active; }));
    EXPECT_EQ(call.session->sessionId(), QStringLiteral("real"));
    // Exactly one candidate was sent under "real". A count of 0 would mean that the fake sessions
    // had displaced it.
    EXPECT_EQ(call.session->pendingIceCount(), 1) << "bob's early candidate was kept";
}

// A stranger's presence and subscription leave no row and see nothing; once alice wrote to it, the request
// is answered.
TEST(HostilePeer, StrangersPresenceAndSubscriptionsAreNotApproved)
{
    // New accounts instead of the shared ones: roster and subscription state lives on the server,
    // and anything left there by another test would change what a subscription request leads to.
    const QString sally = freshUser(QStringLiteral("hsally"));
    const QString stan = freshUser(QStringLiteral("hstan"));
    IncomingRig rig(QStringLiteral("hsally"));
    ASSERT_TRUE(rig.connect());
    RawPeer stranger(QStringLiteral("hstan"));
    // Subscription answers reach only resources that asked for the roster.
    stranger.send(QStringLiteral("<iq type=\"get\" id=\"roster1\"><query xmlns=\"jabber:iq:roster\"/></iq>"));
    // Collects the presence types that come back to the stranger. It is connected before the
    // request goes out, so that an early "subscribed" is not missed.
    QStringList toStranger;
    QObject::connect(stranger.rec.client.get(), &xmpp::XmppClient::presenceReceived, stranger.rec.client.get(),
                     [&](const xmpp::Stanza &p) { toStranger << p.type; });
    // Does the work of sendMarker, which cannot be used here because it always writes to alice.
    const auto marker = [&](const QString &id) {
        stranger.send(QStringLiteral("<message to=\"%1\" type=\"chat\"><received xmlns=\"urn:xmpp:receipts\" id=\"%2\"/></message>").arg(sally, id));
        ASSERT_TRUE(rig.waitForMarker(id));
    };

    stranger.send(QStringLiteral("<presence to=\"%1\" type=\"subscribe\"/>").arg(sally));
    stranger.send(QStringLiteral("<presence to=\"%1\"><status>buy now</status></presence>").arg(sally));
    marker(QStringLiteral("pres-0"));
    EXPECT_EQ(rig.session(stan), std::nullopt) << "presence alone starts no conversation";
    EXPECT_EQ(rig.countEvents(XmppEventType::subscriptionGranted), 0);
    EXPECT_FALSE(toStranger.contains(QStringLiteral("subscribed")));
    EXPECT_TRUE(runTask(rig.db->getAllSessions()).value_or(QList<ChatSession>()).isEmpty());

    // Sally answers in the stranger's chat: the held request is approved then.
    OutgoingOptions quiet;
    // Delivery is switched off for this message, and the approval has to follow all the same.
    quiet.deliver = false;
    ASSERT_TRUE(runTask(rig.service->sendMessage(stan, QStringLiteral("who are you?"), quiet)));
    // The count was 0 before sally wrote, so this one event belongs to her message. The next check
    // looks at the same approval from the stranger's side.
    ASSERT_TRUE(waitUntil([&] { return rig.countEvents(XmppEventType::subscriptionGranted) == 1; }));
    EXPECT_TRUE(waitUntil([&] { return toStranger.contains(QStringLiteral("subscribed")); }));
}

// A deletion notice dated in the future wipes the chat but does not swallow what the peer writes next.
TEST(HostilePeer, FutureDeletionNoticeIsClampedToTheServersNow)
{
    IncomingRig rig;
    seedSession(rig, kBob);
    (void)runTask(rig.db->upsertMessage(seedRow(QStringLiteral("b1"), kBob, false, QStringLiteral("old"))));
    ASSERT_TRUE(rig.connect());
    RawPeer bob(QStringLiteral("bob"));
    const qint64 tenDays = 10LL * 24 * 3600 * 1000;
    // The notice is dated ten days, or 864,000,000 ms, ahead of the server time known to alice's
    // service.
    bob.send(QStringLiteral("<message to=\"alice@localhost\" type=\"chat\"><conversation-deleted xmlns=\"urn:yourapp:conversation-delete:1\" "
                            "conversation-id=\"bob@localhost\" deleted-at=\"%1\"/></message>")
                 .arg(rig.service->serverNowMs() + tenDays));
    sendMarker(bob, rig, QStringLiteral("del-0"));
    const auto tombstone = runTask(rig.db->getConversationDeleted(kBob)).value_or(std::nullopt);
    ASSERT_TRUE(tombstone);
    // Allows one minute above the current server time. A date taken over as sent would exceed this
    // limit by almost the full ten days.
    EXPECT_LE(tombstone->at, rig.service->serverNowMs() + 60'000);
    EXPECT_EQ(rig.row(QStringLiteral("b1")), std::nullopt);

    // One second more than the minute allowed above, so even a deletion time at the very limit
    // lies in the past before bob writes again.
    rig.clock.advance(std::chrono::seconds(61));
    bob.send(QStringLiteral("<message to=\"alice@localhost\" type=\"chat\" id=\"b2\"><body>still here</body></message>"));
    // Waits for the message's own body text instead of a receipt id, since this stanza is the one
    // under test.
    ASSERT_TRUE(rig.waitForMarker(QStringLiteral("still here")));
    EXPECT_TRUE(rig.row(QStringLiteral("b2")).has_value()) << "the message after the notice was stored";
}

// Retractions, corrections and reactions made offline survive a quit and go out after the next sign-in.
TEST(HostilePeer, OfflineActionsSurviveAQuitAndAreSentAfterSignIn)
{
    auto rig = std::make_unique<IncomingRig>();
    auto a2 = seedRow(QStringLiteral("a2"), kBob, true, QStringLiteral("regret"));
    a2.deliveryStatus = 1;
    seedSession(*rig, kBob);
    (void)runTask(rig->db->upsertMessage(a2));
    const auto stored = rig->row(QStringLiteral("a2"));
    ASSERT_TRUE(stored);
    // The service has not been connected yet, so the retraction, the reaction and the edit can
    // only be queued. The reaction and the edit name messages, b9 and a3, that were not seeded
    // here.
    ASSERT_TRUE(runTask(rig->service->deleteMessage(kBob, *stored)));
    rig->service->sendReaction(kBob, QStringLiteral("b9"), {QStringLiteral("👍")});
    ASSERT_TRUE(runTask(rig->service->editMessage(kBob, QStringLiteral("fixed"), QStringLiteral("a3"), QStringLiteral("a3"))));
    EXPECT_EQ(rig->service->parts().messageActions().pendingRetractCount(), 1);

    // Quit before any session: the service goes, a new one starts on the same account files.
    rig->dropService(false);
    // Same account, clock and server as before, so the new service finds what the old one left on
    // disk.
    ServiceSetup setup{kAlice, QStringLiteral("alicepass")};
    setup.options.clock = &rig->clock;
    setup.options.port = quint16(incomingServer().httpsPort());
    setup.options.caCertificateFiles = {incomingServer().caFile()};
    setup.options.makeArchiveSync = idleArchiveSync;
    rig->buildService(std::move(setup));
    // Operations, intake and signal connections belonged to the service that is gone, so they are
    // set up again on the new one before it is initialized.
    rig->service->setE2eOperations(std::make_unique<OwnDeviceOps>());
    rig->service->setE2eIntake(std::make_unique<LinkIntake>(&rig->calls));
    QObject::connect(rig->service.get(), &XmppService::state, rig->service.get(), [r = rig.get()](const XmppEvent &e) {
        if (typeOf(e) == XmppEventType::connected)
            ++r->connected;
    });
    rig->service->initialize();
    // Checked before connecting: the three queued actions can only have come from storage, loaded
    // by the time initialize returns.
    EXPECT_EQ(rig->service->parts().messageActions().pendingRetractCount(), 1);
    EXPECT_EQ(rig->service->parts().messageActions().pendingReactionCount(), 1);
    EXPECT_EQ(rig->service->parts().messageActions().pendingEditCount(), 1);

    // Bob signs in first, so he is online when alice's queued retraction goes out.
    RawPeer bob(QStringLiteral("bob"));
    // Starts the count from zero, so that it reflects the coming sign-in.
    rig->connected = 0;
    ASSERT_TRUE(rig->connect());
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(bob.rec.messages.begin(), bob.rec.messages.end(), [](const xmpp::Stanza &s) {
            const auto *retract = s.element.firstChild(u"retract", u"urn:xmpp:message-retract:1");
            return retract && retract->attribute(u"id") == QStringLiteral("a2");
        });
    })) << "bob was told of the retraction";
    // The queue entry has to go once the retraction is sent. The reaction and the edit are
    // followed only as far as being restored, not to bob's client.
    ASSERT_TRUE(waitUntil([&] { return rig->service->parts().messageActions().pendingRetractCount() == 0; }));
}

namespace {

// Encrypted sends that hold until released, counted per message.
class GatedDeviceOps : public OwnDeviceOps {
public:
    // The flag is shared with the test, which opens the gate from outside after the service has
    // taken ownership of this object.
    explicit GatedDeviceOps(std::shared_ptr<bool> open, QStringList *sends) : _open(std::move(open)), _sends(sends) {}
    // Records the id before waiting, so a second send of the same message shows up even while the
    // first is held. The parameters are taken by value because the coroutine goes on using its
    // frame after it suspends.
    QCoro::Task<QSet<qint64>> sendE2eEnvelope(QString, QString stanzaId, QString, bool) override
    {
        *_sends << stanzaId;
        // A copy held in the coroutine frame keeps the flag alive and spares the loop from
        // reaching through `this` after each pause.
        const auto open = _open;
        while (!*open)
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        co_return QSet<qint64>{1};
    }

private:
    std::shared_ptr<bool> _open;
    QStringList *_sends;
};

} // namespace

// The outbox flush leaves alone a message whose encrypted send is still running.
TEST(HostilePeer, OutboxFlushDuringARunningEncryptedSendSendsOnce)
{
    IncomingRig rig;
    auto open = std::make_shared<bool>(false);
    QStringList sends;
    rig.service->setE2eOperations(std::make_unique<GatedDeviceOps>(open, &sends));
    seedSession(rig, kBob);
    ASSERT_TRUE(rig.connect());
    rig.settle();
    // The task starts running at once and stops at the closed gate. It is kept in a variable so
    // that the flush can run while this send is unfinished.
    auto sending = rig.service->sendMessage(kBob, QStringLiteral("only once"));
    ASSERT_TRUE(waitUntil([&] { return sends.size() == 1; }));
    const QString localId = sends.front();
    (void)runTask(rig.service->parts().outbox().flushPending());
    *open = true;
    ASSERT_TRUE(runTask(std::move(sending)).has_value());
    // Leaves time for a second, late send to appear before the count is taken.
    rig.settle();
    EXPECT_EQ(sends.count(localId), 1) << sends.join(u' ').toStdString();
    // This stand-in puts nothing on the wire, so no server acknowledged it: no tick.
    EXPECT_EQ(rig.row(localId)->deliveryStatus, 0);
}

namespace {

// Depth first, beginning with the element itself, and by name alone: the namespace is not
// compared. The result points into the tree of `e` and is valid only as long as that tree is;
// nullptr means no match.
const xmpp::XmlElement *findAnywhere(const xmpp::XmlElement &e, QStringView name)
{
    if (e.name() == name)
        return &e;
    for (const xmpp::XmlElement &child : e.children()) {
        if (const auto *hit = findAnywhere(child, name))
            return hit;
    }
    return nullptr;
}

// Finds encrypted messages and device-list events at any depth, as the real intake does, and records them.
class DeepIntake : public LinkIntake {
public:
    // The base class and this one write to the same list, so one emptiness check covers the
    // records of both.
    explicit DeepIntake(QStringList *calls) : LinkIntake(calls), _seen(calls) {}
    // Only a hit is recorded. The method is const, but the list is reached through a pointer and
    // can still be appended to.
    std::optional<E2eDeviceListUpdate> parseE2eDeviceListUpdate(const xmpp::Stanza &stanza) const override
    {
        if (!findAnywhere(stanza.element, u"devices"))
            return std::nullopt;
        *_seen << QStringLiteral("deviceList");
        return E2eDeviceListUpdate{StanzaParser::bare(stanza.element.attribute(u"from")), QString()};
    }
    std::optional<E2eStanzaContext> extractE2eContext(const xmpp::XmlElement &stanza, const QString &) const override
    {
        if (!findAnywhere(stanza, u"encrypted"))
            return std::nullopt;
        *_seen << QStringLiteral("encrypted");
        return E2eStanzaContext{};
    }

private:
    QStringList *_seen;
};

} // namespace

// A carbon not sent by the own account carries nothing in: no encrypted message, call signal, device list
// or device link.
TEST(HostilePeer, ForgedCarbonsCarryNothingIn)
{
    IncomingRig rig;
    // Installed before the sign-in and pointed at the rig's own list, which the loop below checks
    // after each stanza.
    rig.service->setE2eIntake(std::make_unique<DeepIntake>(&rig.calls));
    ASSERT_TRUE(rig.connect());
    RawPeer bob(QStringLiteral("bob"));
    const QStringList payloads = {
        QStringLiteral("<encrypted xmlns=\"urn:ostrel:e2e:0\" sid=\"5\"><key rid=\"7\">AAAA</key><payload>BBBB</payload></encrypted>"),
        QStringLiteral("<event xmlns=\"http://jabber.org/protocol/pubsub#event\"><items node=\"urn:ostrel:e2e:devices:0\"><item id=\"current\">"
                       "<devices xmlns=\"urn:ostrel:e2e:0\"><device id=\"66\"/></devices></item></items></event>"),
        QStringLiteral("<link xmlns=\"urn:ostrel:e2e:0\" eph=\"EVIL\" rid=\"7\">sealed</link>"),
        QStringLiteral("<propose xmlns=\"urn:xmpp:jingle-message:0\" id=\"s5\"/>"),
    };
    int n = 0;
    for (const QString &kind : {QStringLiteral("received"), QStringLiteral("sent")}) {
        for (const QString &payload : payloads) {
            SCOPED_TRACE((kind + QLatin1Char(' ') + payload).toStdString());
            // The inner message claims to come from alice's own account, yet bob sends the outer
            // one, so only the outer sender gives the forgery away. The first arg fills both
            // places of %1; the payload goes in last, so its text is not searched for
            // placeholders.
            bob.send(QStringLiteral("<message to=\"alice@localhost\" type=\"chat\"><%1 xmlns=\"urn:xmpp:carbons:2\"><forwarded xmlns=\"urn:xmpp:forward:0\">"
                                    "<message from=\"alice@localhost/x\" to=\"carol@localhost\" type=\"chat\" id=\"f%2\">%3</message>"
                                    "</forwarded></%1></message>")
                         .arg(kind).arg(n).arg(payload));
            // The number is raised here, after the stanza has used it: f0 goes with carbon-0, and
            // the eight rounds end with f7 and carbon-7.
            sendMarker(bob, rig, QStringLiteral("carbon-%1").arg(n++));
            EXPECT_TRUE(rig.calls.isEmpty()) << rig.calls.join(u' ').toStdString();
            EXPECT_TRUE(rig.callSignalsSeen.empty());
        }
    }
    // The forged inner messages are addressed to carol, so a "sent" carbon taken at its word would
    // have put a row into her chat.
    EXPECT_TRUE(rig.messages(kCarol).isEmpty());
}
