// Encrypted conversations end to end on a real Prosody: alice, bob and alice's second device exchange
// messages, media, replies, edits, receipts, markers and reactions; every row reads "ok"; alice's second
// device sees her messages as outgoing through carbons; sessions survive a restart; forged carbons and
// replayed envelopes change nothing.
#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_inbox_drain.h"
#include "e2e_rig.h"
#include "network/manual_clock.h"

#include <QDateTime>

using namespace ostrel;
using namespace ostrel::test;

namespace {

std::unique_ptr<E2eDevice> secondDeviceOf(E2eDevice &first)
{
    auto other = std::make_unique<E2eDevice>(first.user);
    const auto phrase = runTask(first.keystore().recoveryPhrase(first.jid())).value_or(std::nullopt);
    EXPECT_TRUE(phrase);
    runTask(other->keystore().setRecoveryPhrase(other->jid(), phrase.value_or(QString())));
    return other;
}

// The encrypted elements a device receives, by the id of the message that holds them.
struct Captured {
    explicit Captured(E2eDevice &d)
    {
        const QString own = d.jid();
        connection = QObject::connect(d.service->client(), &xmpp::XmppClient::messageReceived, d.service.get(),
                                      [this, own](const xmpp::Stanza &s) {
                                          if (const auto context = extractE2eContext(s.element, own))
                                              byId.insert(context->originId, context->encryptedXml);
                                      });
    }
    ~Captured() { QObject::disconnect(connection); }
    QHash<QString, QString> byId;
    QMetaObject::Connection connection;
};

struct Trio {
    Trio(const QString &a, const QString &b)
    {
        e2eAccount(a);
        e2eAccount(b);
        alice = std::make_unique<E2eDevice>(a);
        bob = std::make_unique<E2eDevice>(b);
        EXPECT_TRUE(alice->bootstrap());
        EXPECT_TRUE(bob->bootstrap());
        alice2 = secondDeviceOf(*alice);
        EXPECT_TRUE(alice2->bootstrap());
        EXPECT_TRUE(alice2->logged(QStringLiteral("[e2e] bootstrap done")));
    }
    std::unique_ptr<E2eDevice> alice;
    std::unique_ptr<E2eDevice> bob;
    std::unique_ptr<E2eDevice> alice2;
};

QStringList reactorsOf(const ChatMessage &m, const QString &emoji)
{
    for (const auto &[e, reactors] : m.reactions())
        if (e == emoji)
            return reactors;
    return {};
}

// The reasons of the inbox rows still waiting.
std::string pendingRows(E2eDevice &d)
{
    QStringList out;
    for (qint64 id = 1; id < 100; ++id) {
        const auto row = runTask(d.db->getInboundCiphertext(id)).value_or(std::nullopt);
        if (row && !row->processed)
            out << row->dedupeKey + QStringLiteral(": ") + row->failedReason.value_or(QStringLiteral("-"));
    }
    return out.join(QLatin1Char('\n')).toStdString();
}

} // namespace

TEST(E2eExchange, MessagesAndTheirControlsTravelEncrypted)
{
    Trio t(QStringLiteral("ex_a"), QStringLiteral("ex_b"));
    E2eDevice &alice = *t.alice;
    E2eDevice &bob = *t.bob;
    E2eDevice &alice2 = *t.alice2;
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();

    // Text: bob reads it as incoming, alice's other device as her own outgoing message.
    const ChatMessage hello = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hello & <welcome>"))).value();
    ASSERT_TRUE(arrives(bob, hello.localId)) << dump(alice) << dump(bob);
    auto atBob = stored(bob, hello.localId);
    EXPECT_EQ(atBob->body, QStringLiteral("hello & <welcome>"));
    EXPECT_FALSE(atBob->isOutgoing);
    EXPECT_EQ(atBob->chatJid, aliceJid);
    EXPECT_EQ(atBob->wireFormat, QStringLiteral("e2e"));
    EXPECT_EQ(atBob->senderDeviceId, alice.layer->ownDeviceId());
    EXPECT_TRUE(atBob->senderKeyPresent);
    ASSERT_TRUE(arrives(alice2, hello.localId)) << dump(alice2);
    auto atAlice2 = stored(alice2, hello.localId);
    EXPECT_TRUE(atAlice2->isOutgoing);
    EXPECT_EQ(atAlice2->chatJid, bobJid);
    EXPECT_EQ(atAlice2->body, hello.body);
    // Bob's receipt (the content asked for one) raises alice's delivery status.
    ASSERT_TRUE(waitUntil([&] { return stored(alice, hello.localId)->deliveryStatus >= 1; }));
    const QString wireId = stored(alice, hello.localId)->wireTargetId();

    // Media attributes and a reply, from bob.
    OutgoingOptions media;
    media.attachmentUrl = QStringLiteral("https://upload.example/f/a%20b.png?x=1&y=2");
    media.attachmentMime = QStringLiteral("image/png");
    media.attachmentWidth = 640;
    media.attachmentHeight = 480;
    media.replyToStanzaId = wireId;
    const ChatMessage picture = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("look"), media)).value();
    ASSERT_TRUE(arrives(alice, picture.localId)) << dump(bob) << dump(alice);
    const auto atAlice = stored(alice, picture.localId);
    EXPECT_EQ(atAlice->attachmentUrl, media.attachmentUrl);
    EXPECT_EQ(atAlice->attachmentMime, media.attachmentMime);
    EXPECT_EQ(atAlice->attachmentWidth, 640);
    EXPECT_EQ(atAlice->attachmentHeight, 480);
    EXPECT_EQ(atAlice->body, QStringLiteral("look"));
    EXPECT_TRUE(atAlice->replyToLocalId == hello.localId || atAlice->replyToStanzaId == wireId);
    ASSERT_TRUE(arrives(alice2, picture.localId));
    EXPECT_FALSE(stored(alice2, picture.localId)->isOutgoing);

    // An edit by alice reaches bob; bob reacts and reads; alice sees both.
    runTask(alice.service->editMessage(bobJid, QStringLiteral("hello, edited"), wireId, hello.localId));
    ASSERT_TRUE(arrives(bob, hello.localId, [](const ChatMessage &m) { return m.body == u"hello, edited"; }))
        << dump(bob);
    EXPECT_TRUE(stored(bob, hello.localId)->isEdited);
    const QString bobWireId = stored(bob, hello.localId)->wireTargetId();
    bob.service->sendReaction(aliceJid, bobWireId, {QStringLiteral("👍")});
    ASSERT_TRUE(waitUntil([&] { return stored(alice, hello.localId)->hasReactions(); })) << dump(alice);
    EXPECT_EQ(reactorsOf(*stored(alice, hello.localId), QStringLiteral("👍")), QStringList{bobJid});
    runTask(bob.service->markRead(aliceJid, bobWireId));
    ASSERT_TRUE(waitUntil([&] { return stored(alice, hello.localId)->deliveryStatus >= 2; })) << dump(alice);
    // Removing the reaction clears it.
    bob.service->sendReaction(aliceJid, bobWireId, {});
    ASSERT_TRUE(waitUntil([&] { return !stored(alice, hello.localId)->hasReactions(); }));

    // With alice's chat open, bob's device marks her next message read as soon as it is decrypted.
    bob.service->setActiveConversation(aliceJid);
    const ChatMessage seen = runTask(alice.service->sendMessage(bobJid, QStringLiteral("seen at once"))).value();
    ASSERT_TRUE(waitUntil([&] { return stored(alice, seen.localId)->deliveryStatus >= 2; })) << dump(bob);
    bob.service->setActiveConversation(std::nullopt);

    // Every inbox row was read; none failed.
    for (E2eDevice *d : {&alice, &bob, &alice2}) {
        EXPECT_TRUE(waitUntil([&] { return runTask(d->db->pendingInboundCount()).value_or(-1) == 0; }))
            << d->user.toStdString() << pendingRows(*d) << dump(*d);
        EXPECT_TRUE(runTask(d->db->getUndecryptedIncoming()).value_or(QList<ChatMessage>{{}}).isEmpty());
    }
}

TEST(E2eExchange, SessionsSurviveARestartAndForgeriesChangeNothing)
{
    Trio t(QStringLiteral("rs_a"), QStringLiteral("rs_b"));
    E2eDevice &alice = *t.alice;
    E2eDevice &bob = *t.bob;
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    Captured captured(bob);

    const ChatMessage first = runTask(alice.service->sendMessage(bobJid, QStringLiteral("one"))).value();
    ASSERT_TRUE(arrives(bob, first.localId)) << dump(bob);
    ASSERT_TRUE(captured.byId.contains(first.localId));
    const QString firstEncrypted = captured.byId.value(first.localId);

    // Restart: the sessions come back from the store and the exchange goes on both ways.
    bob.restart();
    ASSERT_TRUE(bob.bootstrap());
    EXPECT_TRUE(bob.logged(QStringLiteral("Olm sessions"))) << dump(bob);
    const ChatMessage second = runTask(alice.service->sendMessage(bobJid, QStringLiteral("two"))).value();
    ASSERT_TRUE(arrives(bob, second.localId)) << dump(bob);
    const ChatMessage answer = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("back"))).value();
    ASSERT_TRUE(arrives(alice, answer.localId)) << dump(alice);
    spinFor(std::chrono::milliseconds(500));
    const int sessionsBefore = runTask(bob.db->getAllOlmSessions()).value_or(QList<OlmSession>()).size();

    // A replay of the first stanza, same id: the inbox knows it; under a new id it does not read again.
    Captured again(bob);
    alice.service->sendSignal(buildE2eMessageStanza(firstEncrypted, first.localId, false, bobJid));
    const QString replayId = XmppService::newStanzaId();
    alice.service->sendSignal(buildE2eMessageStanza(firstEncrypted, replayId, false, bobJid));
    ASSERT_TRUE(waitUntil([&] { return again.byId.size() == 2; }));
    spinFor(std::chrono::milliseconds(600));
    EXPECT_EQ(stored(bob, first.localId)->body, QStringLiteral("one"));
    const auto replayed = stored(bob, replayId);
    EXPECT_TRUE(!replayed || replayed->decryptState != QLatin1String("ok"));
    // The replay opens no session; the only new one may be bob's own repair of the session that did not read it.
    ASSERT_TRUE(waitUntil([&] {
        return !bob.logged(QStringLiteral("[e2e] no session of")) || bob.layer->resend().sessionRepairs > 0 ||
               bob.logged(QStringLiteral("wedged recovery failed"));
    })) << dump(bob);
    EXPECT_LE(bob.layer->resend().sessionRepairs, 1);
    EXPECT_EQ(runTask(bob.db->getAllOlmSessions()).value_or(QList<OlmSession>()).size(),
              sessionsBefore + bob.layer->resend().sessionRepairs);

    // Carol forwards an encrypted "carbon" of alice's message: carbons come only from the own account.
    e2eAccount(QStringLiteral("rs_c"));
    E2eDevice carol(QStringLiteral("rs_c"));
    carol.service->setE2eOperations(nullptr);
    ASSERT_TRUE(carol.connect());
    const QString forgedId = XmppService::newStanzaId();
    carol.service->sendSignal(
        QStringLiteral("<message to=\"%1\" type=\"chat\"><received xmlns=\"urn:xmpp:carbons:2\"><forwarded "
                       "xmlns=\"urn:xmpp:forward:0\"><message xmlns=\"jabber:client\" from=\"%2/x\" to=\"%1\" "
                       "type=\"chat\" id=\"%3\">%4</message></forwarded></received></message>")
            .arg(bobJid, aliceJid, forgedId, firstEncrypted));
    ASSERT_TRUE(waitUntil([&] { return bob.logged(QStringLiteral("dropped a carbon or archive result")); }));
    spinFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(stored(bob, forgedId));
    for (qint64 id = 1; id < 50; ++id) {
        const auto row = runTask(bob.db->getInboundCiphertext(id)).value_or(std::nullopt);
        if (row) {
            EXPECT_NE(row->dedupeKey, e2eDedupeKey(aliceJid, forgedId));
        }
    }
}

TEST(E2eExchange, PushPayloadsAreQueuedOnlyWhenTheyAreWhatTheEntrySays)
{
    Trio t(QStringLiteral("pu_a"), QStringLiteral("pu_b"));
    E2eDevice &alice = *t.alice;
    E2eDevice &bob = *t.bob;
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    ASSERT_TRUE(runTask(bob.service->peerHasE2eDevice(aliceJid, true)).value_or(false));

    // Bob is away; alice's other device sees the stanza (with bob's payload) as a carbon.
    (void)runTask(bob.service->disconnect(), std::chrono::seconds(5));
    Captured carbon(*t.alice2);
    const ChatMessage m = runTask(alice.service->sendMessage(bobJid, QStringLiteral("while away"))).value();
    ASSERT_TRUE(waitUntil([&] { return carbon.byId.contains(m.localId); })) << dump(*t.alice2);
    const QString encrypted = carbon.byId.value(m.localId);
    const auto push = [&](const QString &from, const QString &id) {
        return QStringLiteral("<message xmlns=\"jabber:client\" from=\"%1/phone\" to=\"%2\" type=\"chat\" id=\"%3\">"
                              "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%3\"/>%4</message>")
            .arg(from, bobJid, id, encrypted);
    };

    // Not the entry's id, from the account itself, or not XML: nothing is queued.
    runTask(bob.layer->ingestPushE2e(push(aliceJid, m.localId), QStringLiteral("another-id")));
    runTask(bob.layer->ingestPushE2e(push(bobJid, m.localId), m.localId));
    runTask(bob.layer->ingestPushE2e(QStringLiteral("<message"), m.localId));
    EXPECT_TRUE(bob.logged(QStringLiteral("[push] e2e ingest failed")));
    EXPECT_EQ(runTask(bob.db->pendingInboundCount()).value_or(-1), 0);
    EXPECT_FALSE(stored(bob, m.localId));

    // The entry's own payload is queued and read without a connection.
    runTask(bob.layer->ingestPushE2e(push(aliceJid, m.localId), m.localId));
    ASSERT_TRUE(arrives(bob, m.localId)) << dump(bob);
    EXPECT_EQ(stored(bob, m.localId)->body, QStringLiteral("while away"));

    // Back online (a new start on the same store), the copy the server kept is not queued again.
    bob.restart();
    ASSERT_TRUE(bob.bootstrap());
    spinFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(runTask(bob.db->pendingInboundCount()).value_or(-1), 0);
    EXPECT_EQ(stored(bob, m.localId)->body, QStringLiteral("while away"));
}

TEST(E2eExchange, DrainRunsAreDebouncedAndRetriedWhileRowsRemain)
{
    e2eAccount(QStringLiteral("dr_a"));
    E2eDevice a(QStringLiteral("dr_a"));
    ASSERT_TRUE(a.bootstrap());
    spinFor(std::chrono::milliseconds(300));
    const int runs = a.layer->drainRuns;
    EXPECT_GE(runs, 1); // the attach schedules one
    EXPECT_FALSE(a.layer->drainRetryArmed()); // empty inbox

    // Two requests 10 ms apart make one run.
    a.layer->scheduleE2eDrain();
    spinFor(std::chrono::milliseconds(10));
    a.layer->scheduleE2eDrain();
    spinFor(std::chrono::milliseconds(400));
    EXPECT_EQ(a.layer->drainRuns, runs + 1);

    // Requests during a run give exactly one more run after it. The run is kept busy with control rows of
    // this account's own device that hold nothing for it (each is settled).
    for (int i = 0; i < 200; ++i) {
        InboundCiphertext busy;
        busy.dedupeKey = a.jid() + QStringLiteral("|busy%1").arg(i);
        busy.fromJid = a.jid();
        busy.senderDeviceId = *a.layer->ownDeviceId();
        busy.encryptedXml = QStringLiteral("<encrypted xmlns=\"urn:ostrel:e2e:0\" sid=\"1\"/>");
        busy.serverOrder = QDateTime::currentMSecsSinceEpoch();
        busy.isControl = true;
        ASSERT_TRUE(runTask(a.db->enqueueInboundCiphertext(busy)).value_or(false));
    }
    const int beforeBusy = a.layer->drainRuns;
    a.layer->scheduleE2eDrain();
    ASSERT_TRUE(waitUntil([&] { return a.layer->drainRunning(); }, std::chrono::seconds(5)));
    a.layer->scheduleE2eDrain();
    ASSERT_TRUE(waitUntil([&] { return !a.layer->drainRunning(); }, std::chrono::seconds(30)));
    spinFor(std::chrono::milliseconds(300));
    EXPECT_EQ(a.layer->drainRuns, beforeBusy + 2);
    for (const auto &row : runTask(a.db->getPendingInbound()).value_or(QList<InboundCiphertext>()))
        ASSERT_TRUE(runTask(a.db->deleteInboundCiphertext(row.id)));
    ASSERT_EQ(runTask(a.db->pendingInboundCount()).value_or(-1), 0);
    const int runsNow = a.layer->drainRuns;

    // A row that is never fetched (negative order) keeps the 65 s retry armed; once it is gone, no retry.
    InboundCiphertext row;
    row.dedupeKey = QStringLiteral("x@localhost|never");
    row.fromJid = QStringLiteral("x@localhost");
    row.serverOrder = -1;
    ASSERT_TRUE(runTask(a.db->enqueueInboundCiphertext(row)).value_or(false));
    a.layer->scheduleE2eDrain();
    spinFor(std::chrono::milliseconds(400));
    EXPECT_EQ(a.layer->drainRuns, runsNow + 1);
    EXPECT_TRUE(a.layer->drainRetryArmed());
    const auto stored = runTask(a.db->getPendingInbound()).value_or(QList<InboundCiphertext>{{}});
    EXPECT_TRUE(stored.isEmpty());
}

TEST(E2eExchange, CopiesAdoptStampsOnlyInTheirOwnConversation)
{
    e2eAccount(QStringLiteral("st_a"));
    e2eAccount(QStringLiteral("st_b"));
    E2eDevice alice(QStringLiteral("st_a"));
    E2eDevice bob(QStringLiteral("st_b"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const ChatMessage hello = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hi"))).value();
    ASSERT_TRUE(arrives(bob, hello.localId)) << dump(bob);

    // Bob's message to carol, not yet stamped by the server.
    ChatMessage toCarol;
    toCarol.localId = XmppService::newStanzaId();
    toCarol.chatJid = QStringLiteral("carol@localhost");
    toCarol.fromJid = bobJid;
    toCarol.toJid = toCarol.chatJid;
    toCarol.body = QStringLiteral("for carol");
    toCarol.isOutgoing = true;
    toCarol.timestamp = 5000;
    ASSERT_TRUE(runTask(bob.db->upsertMessage(toCarol)));

    // A copy from alice that names that id, with an old delay stamp, changes nothing of it.
    const auto copy = [&](const QString &id) {
        return QStringLiteral("<message to=\"%1\" type=\"chat\" id=\"%2\"><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%2\"/>"
                              "<encrypted xmlns=\"urn:ostrel:e2e:0\" sid=\"1\"><payload rid=\"1\" t=\"1\">AAAA</payload>"
                              "</encrypted><delay xmlns=\"urn:xmpp:delay\" stamp=\"2001-01-01T00:00:00Z\"/></message>")
            .arg(bobJid, id);
    };
    alice.service->sendSignal(copy(toCarol.localId));
    ASSERT_TRUE(waitUntil([&] { return bob.logged(QStringLiteral("names another conversation")); })) << dump(bob);
    const auto carol = stored(bob, toCarol.localId);
    EXPECT_EQ(carol->timestamp, 5000);
    EXPECT_EQ(carol->serverTimestamp, std::nullopt);
    EXPECT_EQ(carol->stanzaId, std::nullopt);
    EXPECT_EQ(carol->body, QStringLiteral("for carol"));
    EXPECT_EQ(runTask(bob.db->pendingInboundCount()).value_or(-1), 0);
}


TEST(E2eExchange, OwnMessagesKeepTheirSendTimeThroughARestartAndTheCatchUp)
{
    e2eAccount(QStringLiteral("ot_a"));
    e2eAccount(QStringLiteral("ot_b"));
    // Alice's clock is three minutes behind the server's: her message must neither take it nor move later.
    SkewedClock behind(-3 * 60 * 1000);
    E2eDevice alice(QStringLiteral("ot_a"));
    alice.otherClock = &behind;
    alice.restart();
    E2eDevice bob(QStringLiteral("ot_b"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString bobJid = bob.jid();

    const ChatMessage sent = runTask(alice.service->sendMessage(bobJid, QStringLiteral("at my time"))).value();
    ASSERT_TRUE(arrives(bob, sent.localId)) << dump(bob);
    ASSERT_TRUE(waitUntil([&] { return stored(alice, sent.localId)->deliveryStatus >= 1; })) << dump(alice);
    const qint64 sentAt = sent.timestamp;
    EXPECT_EQ(stored(alice, sent.localId)->timestamp, sentAt);

    // A new session on the same store: the catch-up brings the archive's copy of the message back.
    alice.restart();
    std::vector<bool> syncing;
    QObject::connect(alice.service.get(), &XmppService::archiveSyncing, alice.service.get(),
                     [&](bool on) { syncing.push_back(on); });
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(waitUntil([&] { return std::count(syncing.begin(), syncing.end(), false) >= 1; },
                          std::chrono::seconds(40)))
        << dump(alice);
    ASSERT_TRUE(waitUntil([&] { return stored(alice, sent.localId)->serverTimestamp.has_value(); },
                          std::chrono::seconds(20)))
        << "the archive copy was never merged into the row\n"
        << dump(alice);

    const auto after = stored(alice, sent.localId);
    EXPECT_EQ(after->timestamp, sentAt) << "the own message took the server's time";
    // Stamped by the server-corrected clock: the server's own time, kept beside it, is close to it.
    EXPECT_NEAR(double(*after->serverTimestamp), double(sentAt), 2500.0) << "the device's clock placed it";
    EXPECT_EQ(after->body, QStringLiteral("at my time"));
    const auto session = runTask(alice.db->getSession(bobJid)).value_or(std::nullopt);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->lastActivityAt, sentAt) << "the roster shows another time for the conversation";
    const QList<ChatMessage> rows = runTask(alice.db->getMessages(bobJid, 10)).value_or(QList<ChatMessage>());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.front().timestamp, sentAt);
}
