// Asking again for what could not be read, on a real Prosody: a burst of unreadable messages becomes one
// batched request, the sender answers only its own encrypted messages of that conversation, the placeholders
// are replaced; the per-id back-off, the sweep and the per-peer spacing; a session that stops decrypting is
// repaired once.
#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_inbox_drain.h"
#include "e2e_rig.h"

#include <QDateTime>
#include <QRandomGenerator>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Sends `peer` an encrypted stanza of `from` with the given payloads, as a client of `from` would.
void sendRawEncrypted(E2eDevice &from, const QString &peer, const QString &id, const QList<E2ePayload> &payloads)
{
    const QString curve = runTask(from.layer->bootstrap()._ownCurve25519(from.layer->bootstrap().worker())).value_or(QString());
    ASSERT_FALSE(curve.isEmpty());
    from.service->sendSignal(buildE2eMessageStanza(
        buildEncryptedElement(payloads, curve, from.layer->ownDeviceId().value_or(0)), id, false, peer));
}

// An outgoing encrypted message in `d`'s store, as if sent earlier (at `writtenAt` when given).
ChatMessage storeOutgoing(E2eDevice &d, const QString &peer, const QString &body, std::optional<qint64> writtenAt = {})
{
    ChatMessage m;
    m.localId = XmppService::newStanzaId();
    m.chatJid = peer;
    m.fromJid = d.jid();
    m.toJid = peer;
    m.body = body;
    m.isOutgoing = true;
    m.timestamp = writtenAt.value_or(QDateTime::currentMSecsSinceEpoch());
    m.wireFormat = QStringLiteral("e2e");
    m.decryptState = QStringLiteral("ok");
    return runTask(d.db->upsertMessage(m)).value();
}

QString junkCiphertext()
{
    QByteArray bytes(96, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(bytes.toBase64(QByteArray::OmitTrailingEquals));
}

} // namespace

TEST(E2eResend, UnreadableBurstIsAskedForOnceAndAnsweredOnlyToItsConversation)
{
    e2eAccount(QStringLiteral("rq_a"));
    e2eAccount(QStringLiteral("rq_b"));
    e2eAccount(QStringLiteral("rq_c"));
    E2eDevice alice(QStringLiteral("rq_a"));
    E2eDevice bob(QStringLiteral("rq_b"));
    E2eDevice carol(QStringLiteral("rq_c"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    ASSERT_TRUE(carol.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();

    // A readable exchange first, so both know each other's devices.
    const ChatMessage hello = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hello"))).value();
    ASSERT_TRUE(arrives(bob, hello.localId)) << dump(alice) << dump(bob);
    const ChatMessage back = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("hi"))).value();
    ASSERT_TRUE(arrives(alice, back.localId)) << dump(bob) << dump(alice);

    // Ten messages bob holds as sent, which reached alice with a payload for some other device only.
    QStringList ids;
    QList<qint64> writtenAt;
    for (int i = 0; i < 10; ++i) {
        const ChatMessage m = storeOutgoing(bob, aliceJid, QStringLiteral("lost %1").arg(i));
        ids << m.localId;
        writtenAt << m.timestamp;
        sendRawEncrypted(bob, aliceJid, m.localId, {E2ePayload{junkCiphertext(), 999, 1}});
    }

    // Placeholders first, then one request naming all ten, then bob's fresh copies replace them.
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(ids.begin(), ids.end(), [&](const QString &id) { return stored(alice, id).has_value(); });
    })) << dump(alice);
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(ids.begin(), ids.end(), [&](const QString &id) {
            const auto m = stored(alice, id);
            return m && m->decryptState == QLatin1String("ok");
        });
    }, std::chrono::seconds(30))) << dump(alice) << dump(bob);
    EXPECT_EQ(alice.layer->resend().resendRequestsSent, 1) << dump(alice);
    EXPECT_FALSE(alice.layer->hasPendingResendRequests());
    EXPECT_EQ(loggedTimes(bob, QStringLiteral("[e2e] resent ")), 10) << dump(bob);
    for (int i = 0; i < 10; ++i) {
        const auto m = stored(alice, ids.at(i));
        EXPECT_EQ(m->body, QStringLiteral("lost %1").arg(i));
        // Placed where bob lists it, not where the unreadable copy arrived.
        EXPECT_EQ(m->timestamp, writtenAt.at(i));
        EXPECT_FALSE(m->isOutgoing);
        EXPECT_EQ(m->chatJid, bobJid);
    }

    // Nothing goes to someone outside the conversation, and an incoming message is never sent back.
    struct Ask {
        E2eDevice *requester;
        QStringList ids;
    };
    const std::vector<Ask> refused{{&carol, ids.mid(0, 3)}, {&alice, {hello.localId}}};
    for (const Ask &ask : refused) {
        const QString id = newE2eIqId();
        const QString envelope = buildEnvelope(buildResendRequest(ask.ids), ask.requester->jid(), id,
                                               E2eKind::resend, bobJid, QDateTime::currentMSecsSinceEpoch());
        ASSERT_TRUE(runTask(ask.requester->layer->sendE2eEnvelopeWithResync(envelope, id, bobJid, true)));
    }
    ASSERT_TRUE(waitUntil([&] { return loggedTimes(bob, QStringLiteral("names nothing of ours")) == 2; }))
        << dump(bob);
    QCoreApplication::processEvents();
    EXPECT_EQ(loggedTimes(bob, QStringLiteral("[e2e] resent ")), 10) << dump(bob);
    for (const QString &id : ids.mid(0, 3))
        EXPECT_FALSE(stored(carol, id)) << id.toStdString();
    EXPECT_EQ(stored(alice, hello.localId)->body, QStringLiteral("hello"));
}

TEST(E2eResend, RefilledMessagesKeepTheSendersTimeWhenTheArchiveBringsTheUnreadableCopyAgain)
{
    e2eAccount(QStringLiteral("ro_a"));
    e2eAccount(QStringLiteral("ro_b"));
    E2eDevice alice(QStringLiteral("ro_a"));
    E2eDevice bob(QStringLiteral("ro_b"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const ChatMessage hello = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hello"))).value();
    ASSERT_TRUE(arrives(bob, hello.localId)) << dump(alice) << dump(bob);

    // Bob wrote three messages a while ago that reach alice unreadable only now, after one he wrote later.
    const qint64 wroteAt = QDateTime::currentMSecsSinceEpoch() - 3000;
    const ChatMessage later = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("later"))).value();
    ASSERT_TRUE(arrives(alice, later.localId)) << dump(bob) << dump(alice);
    const qint64 laterAt = stored(alice, later.localId)->timestamp;
    const qint64 sentAgainAt = QDateTime::currentMSecsSinceEpoch();
    QStringList ids;
    QList<qint64> writtenAt;
    for (int i = 0; i < 3; ++i) {
        const ChatMessage m = storeOutgoing(bob, aliceJid, QStringLiteral("late %1").arg(i), wroteAt + i);
        ids << m.localId;
        writtenAt << m.timestamp;
        sendRawEncrypted(bob, aliceJid, m.localId, {E2ePayload{junkCiphertext(), 999, 1}});
    }
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(ids.begin(), ids.end(), [&](const QString &id) {
            const auto m = stored(alice, id);
            return m && m->decryptState == QLatin1String("ok");
        });
    }, std::chrono::seconds(30))) << dump(alice) << dump(bob);

    // The catch-up brings each unreadable original again, with the archive's id and its whole-second stamp.
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const auto refilled = stored(alice, ids.at(i));
        E2eStanzaContext copy;
        copy.from = bobJid;
        copy.to = aliceJid;
        copy.originId = ids.at(i);
        copy.archiveId = QStringLiteral("archive-%1").arg(i);
        copy.serverStampMs = sentAgainAt / 1000 * 1000;
        copy.senderDeviceId = bob.layer->ownDeviceId().value_or(0);
        copy.encryptedXml = QStringLiteral("<encrypted xmlns='urn:ostrel:e2e:0'/>");
        copy.fromArchive = true;
        runTask(alice.layer->_ingestE2e(copy));
        const auto m = stored(alice, ids.at(i));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->stanzaId, copy.archiveId) << dump(alice);
        EXPECT_EQ(m->body, QStringLiteral("late %1").arg(i));
        EXPECT_EQ(m->timestamp, writtenAt.at(i)) << "refilled at " << refilled->timestamp;
        EXPECT_LT(m->timestamp, laterAt) << "listed after a message bob wrote later";
    }
}

TEST(E2eResend, RequestsBackOffPerIdAndKeepTheirPeerOrder)
{
    e2eAccount(QStringLiteral("rq_q"));
    E2eDevice me(QStringLiteral("rq_q"), {}, true);
    XmppE2e &layer = *me.layer;
    ManualClock &clock = *me.clock;
    const QString id = QStringLiteral("m-1");

    // Ignored: no peer, no id, the own account.
    layer.resend()._requestResendFor(QString(), id);
    layer.resend()._requestResendFor(QStringLiteral("p@localhost"), QString());
    layer.resend()._requestResendFor(me.jid() + QStringLiteral("/desk"), id);
    EXPECT_FALSE(layer.hasPendingResendRequests());
    EXPECT_FALSE(layer.resend().resendFlushRemaining());

    // Each time the id may be asked for again only after its back-off: 300 s, 900 s, 3600 s, 21600 s; then never.
    const std::vector<qint64> backoffSeconds{300, 900, 3600, 21600, 86400};
    for (int round = 0; round < 5; ++round) {
        layer.resend()._requestResendFor(QStringLiteral("p@localhost/phone"), id);
        EXPECT_EQ(layer.resend().resendRequestCount.value(id), round + 1) << round;
        ASSERT_TRUE(layer.resend().resendFlushRemaining());
        EXPECT_LE(*layer.resend().resendFlushRemaining(), std::chrono::milliseconds(2000));
        clock.advance(std::chrono::seconds(backoffSeconds.at(size_t(round)) - 1));
        layer.resend()._requestResendFor(QStringLiteral("p@localhost"), id);
        EXPECT_EQ(layer.resend().resendRequestCount.value(id), round + 1) << "too early, round " << round;
        clock.advance(std::chrono::seconds(1));
    }
    clock.advance(std::chrono::hours(24 * 30));
    layer.resend()._requestResendFor(QStringLiteral("p@localhost"), id);
    EXPECT_EQ(layer.resend().resendRequestCount.value(id), 5);
    EXPECT_EQ(layer.resend().pendingResendIds.value(QStringLiteral("p@localhost")), QStringList{id});

    // Peers keep the order of their first request; ids are listed once per peer.
    layer.resend()._requestResendFor(QStringLiteral("z@localhost"), QStringLiteral("m-2"));
    layer.resend()._requestResendFor(QStringLiteral("a@localhost"), QStringLiteral("m-3"));
    layer.resend()._requestResendFor(QStringLiteral("z@localhost"), QStringLiteral("m-4"));
    EXPECT_EQ(layer.resend().pendingResendPeers,
              (QStringList{QStringLiteral("p@localhost"), QStringLiteral("z@localhost"), QStringLiteral("a@localhost")}));
    EXPECT_EQ(layer.resend().pendingResendIds.value(QStringLiteral("z@localhost")),
              (QStringList{QStringLiteral("m-2"), QStringLiteral("m-4")}));

    // A flush without a session sends nothing and keeps everything pending.
    runTask(layer.resend()._flushResendRequests());
    EXPECT_EQ(layer.resend().resendRequestsSent, 0);
    EXPECT_EQ(layer.resend().pendingResendPeers.size(), 3);
}

TEST(E2eResend, WedgedSessionIsRepairedOnceAndTalkGoesOn)
{
    e2eAccount(QStringLiteral("rw_a"));
    e2eAccount(QStringLiteral("rw_b"));
    E2eDevice alice(QStringLiteral("rw_a"));
    E2eDevice bob(QStringLiteral("rw_b"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const qint64 aliceDevice = alice.layer->ownDeviceId().value();
    const qint64 bobDevice = bob.layer->ownDeviceId().value();
    const QString key = bobJid + QLatin1Char('/') + QString::number(bobDevice);

    const ChatMessage hi = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("hi"))).value();
    ASSERT_TRUE(arrives(alice, hi.localId)) << dump(bob) << dump(alice);

    // Two messages for alice's device that no session reads: one repair only.
    for (int i = 0; i < 2; ++i) {
        const QString id = XmppService::newStanzaId();
        sendRawEncrypted(bob, aliceJid, id, {E2ePayload{junkCiphertext(), aliceDevice, 1}});
        // A drain pass that starts while the next one arrives may try a still-pending row again: at least once each.
        ASSERT_TRUE(waitUntil([&] { return loggedTimes(alice, QStringLiteral("[e2e] no session of ") + key) >= i + 1; }))
            << dump(alice);
        if (i == 0) {
            ASSERT_TRUE(waitUntil([&] { return alice.layer->resend().sessionRepairs == 1; })) << dump(alice);
        }
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(alice.layer->resend().sessionRepairs, 1);
    EXPECT_EQ(loggedTimes(alice, QStringLiteral("[e2e] repaired session with ") + key), 1) << dump(alice);
    EXPECT_EQ(loggedTimes(alice, QStringLiteral("wedged recovery failed")), 0) << dump(alice);

    // The new session is stored, and bob opens it from the empty session envelope.
    const auto sessions = runTask(alice.db->getAllOlmSessions()).value_or(QList<OlmSession>());
    EXPECT_GE(std::count_if(sessions.begin(), sessions.end(),
                            [&](const OlmSession &s) { return s.bareJid == bobJid && s.deviceId == bobDevice; }),
              2);
    ASSERT_TRUE(waitUntil([&] {
        const auto held = runTask(bob.db->getAllOlmSessions()).value_or(QList<OlmSession>());
        return std::count_if(held.begin(), held.end(), [&](const OlmSession &s) { return s.bareJid == aliceJid; }) >= 2;
    })) << dump(alice) << dump(bob);

    // Both directions still read.
    const ChatMessage after = runTask(alice.service->sendMessage(bobJid, QStringLiteral("after"))).value();
    ASSERT_TRUE(arrives(bob, after.localId)) << dump(alice) << dump(bob);
    const ChatMessage reply = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("reply"))).value();
    ASSERT_TRUE(arrives(alice, reply.localId)) << dump(bob) << dump(alice);
}

TEST(E2eResend, SweepAsksForRecentEncryptedFailuresAndFailedRequestsKeepTheirSpacing)
{
    e2eAccount(QStringLiteral("rq_s"));
    E2eDevice me(QStringLiteral("rq_s"), {}, true);
    ASSERT_TRUE(me.bootstrap());
    EXPECT_TRUE(me.layer->resend().undecryptedSweepArmed());
    const qint64 now = me.clock->nowMs();
    const qint64 day = 86400000;
    struct Row {
        const char *id;
        const char *state;
        const char *transport;
        qint64 ageMs;
        bool asked;
    };
    const std::vector<Row> rows{
        {"sw-failed", "failed", "e2e", day, true},
        {"sw-other-device", "notForThisDevice", "e2e", 0, true},
        {"sw-almost-week", "failed", "e2e", 7 * day - 60000, true},
        {"sw-old", "failed", "e2e", 7 * day + 60000, false},
        {"sw-plain", "failed", "plain", 0, false},
        {"sw-read", "ok", "e2e", 0, false},
    };
    for (const Row &r : rows) {
        ChatMessage m;
        m.localId = QString::fromLatin1(r.id);
        m.chatJid = QStringLiteral("sweep-peer@localhost");
        m.fromJid = m.chatJid;
        m.toJid = me.jid();
        m.timestamp = now - r.ageMs;
        m.wireFormat = QString::fromLatin1(r.transport);
        m.decryptState = QString::fromLatin1(r.state);
        ASSERT_TRUE(runTask(me.db->upsertMessage(m)));
    }
    ASSERT_TRUE(runTask(me.layer->resend()._retryUndecrypted()));
    const QStringList pending = me.layer->resend().pendingResendIds.value(QStringLiteral("sweep-peer@localhost"));
    for (const Row &r : rows)
        EXPECT_EQ(pending.contains(QString::fromLatin1(r.id)), r.asked) << r.id;

    // A second sweep right away asks for nothing more: each id waits for its back-off.
    ASSERT_TRUE(runTask(me.layer->resend()._retryUndecrypted()));
    for (const Row &r : rows)
        EXPECT_EQ(me.layer->resend().resendRequestCount.value(QString::fromLatin1(r.id)), r.asked ? 1 : 0) << r.id;

    // The peer has no devices: the request fails, stays pending and is tried again 61 s later; a flush
    // 30 s after that attempt leaves the peer alone and re-arms for the 30 s left plus one.
    const QString peer = QStringLiteral("sweep-peer@localhost");
    ASSERT_TRUE(runTask(me.layer->resend()._flushResendRequests()));
    EXPECT_EQ(me.layer->resend().resendRequestsSent, 0);
    EXPECT_EQ(me.layer->resend().pendingResendIds.value(peer), pending);
    EXPECT_EQ(me.layer->resend().resendRequestSentAt.value(peer), me.clock->nowMs());
    ASSERT_TRUE(me.layer->resend().resendFlushRemaining());
    EXPECT_GT(*me.layer->resend().resendFlushRemaining(), std::chrono::milliseconds(60000));
    EXPECT_LE(*me.layer->resend().resendFlushRemaining(), std::chrono::milliseconds(61000));
    const qint64 attempted = me.clock->nowMs();
    me.clock->advance(std::chrono::seconds(30));
    ASSERT_TRUE(runTask(me.layer->resend()._flushResendRequests()));
    EXPECT_EQ(me.layer->resend().resendRequestSentAt.value(peer), attempted);
    ASSERT_TRUE(me.layer->resend().resendFlushRemaining());
    EXPECT_GT(*me.layer->resend().resendFlushRemaining(), std::chrono::milliseconds(30000));
    EXPECT_LE(*me.layer->resend().resendFlushRemaining(), std::chrono::milliseconds(31000));
}
