// Encryption against a server that rewrites what it stores and a thief who knows the account password, on a
// real Prosody: the own device list under another master key, forged wrappings of encrypted stanzas, resend
// requests after an unconfirmed key change, keys on the server whose account was never saved, a send racing
// the drain, and a secret-storage put that did not go through.
#include "crypto/e2e/e2e_account_keys.h"
#include "crypto/e2e/e2e_device_list.h"
#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_pep.h"
#include "crypto/e2e/e2e_safety_number.h"
#include "crypto/e2e/e2e_secret_storage.h"
#include "e2e_rig.h"

#include <QDateTime>
#include <QTest>
#include <QRandomGenerator>

using namespace ostrel;
using namespace ostrel::test;

namespace {

std::optional<E2eParsedDeviceList> serverList(E2eDevice &reader, const QString &of)
{
    const auto xml = runTask(reader.layer->peers().fetchE2eDeviceList(of)).value_or(std::nullopt);
    if (!xml)
        return std::nullopt;
    return parseDeviceListXml(*xml);
}

QSet<qint64> idsOf(const QList<E2eDeviceEntry> &entries)
{
    QSet<qint64> ids;
    for (const auto &e : entries)
        ids.insert(e.deviceId);
    return ids;
}

QSet<qint64> idsOf(const QList<PeerDevice> &devices)
{
    QSet<qint64> ids;
    for (const auto &d : devices)
        ids.insert(d.deviceId);
    return ids;
}

QString key32(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64(QByteArray::OmitTrailingEquals));
}

struct MasterKey {
    QString seed;
    QString pub;
};

MasterKey strangerKey(char fill)
{
    MasterKey k;
    k.seed = QString::fromLatin1(QByteArray(32, fill).toBase64());
    k.pub = masterPublicKeyFromSeed(k.seed);
    return k;
}

// The account's real device plus one of the attacker's, signed by a key of the attacker's.
QString foreignList(const E2eParsedDeviceList &real, qint64 attackerDevice, const MasterKey &key, qint64 version)
{
    QList<E2eDeviceEntry> entries = real.entries;
    entries << E2eDeviceEntry{attackerDevice, key32('m'), key32('n')};
    return buildDeviceListXml(entries, key.pub, {}, signDeviceList(entries, key.pub, key.seed, {}, version), version);
}

QSet<qint64> payloadRids(const xmpp::XmlElement &encrypted)
{
    QSet<qint64> rids;
    for (const auto *p : encrypted.childrenNamed(u"payload"))
        rids.insert(p->attribute(u"rid").toLongLong());
    return rids;
}

// A second session of an account: a plain client with the password, no encryption layer.
std::unique_ptr<E2eDevice> plainSession(const QString &user)
{
    auto d = std::make_unique<E2eDevice>(user);
    d->service->setE2eIntake(nullptr);
    d->service->setE2eOperations(nullptr);
    d->layer = nullptr;
    EXPECT_TRUE(d->connect());
    return d;
}

bool publishRaw(E2eDevice &as, const QString &node, const QString &payload)
{
    const QString id = newE2eIqId();
    const auto reply = as.iq(pepPublishRawIq(id, as.jid(), node, payload), id);
    return reply && reply->attribute(u"type") == u"result";
}

QString junkCiphertext()
{
    QByteArray bytes(96, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(bytes.toBase64(QByteArray::OmitTrailingEquals));
}

int remainingOtks(E2eDevice &d)
{
    E2eOtkClient otk(d.service->parts().iq().sendIqXmlFunction());
    return runTask(otk.upload(newE2eIqId(), {}, QString::number(*d.layer->ownDeviceId()), d.jid())).value_or(-2);
}

// An outgoing encrypted message in `d`'s store, as if sent `ageMs` ago.
ChatMessage storeOutgoing(E2eDevice &d, const QString &peer, const QString &body, qint64 ageMs = 0)
{
    ChatMessage m;
    m.localId = XmppService::newStanzaId();
    m.chatJid = peer;
    m.fromJid = d.jid();
    m.toJid = peer;
    m.body = body;
    m.isOutgoing = true;
    m.timestamp = QDateTime::currentMSecsSinceEpoch() - ageMs;
    m.wireFormat = QStringLiteral("e2e");
    m.decryptState = QStringLiteral("ok");
    return runTask(d.db->upsertMessage(m)).value();
}

void askResend(E2eDevice &requester, const QString &of, const QStringList &ids)
{
    const QString id = newE2eIqId();
    const QString envelope = buildEnvelope(buildResendRequest(ids), requester.jid(), id, E2eKind::resend, of,
                                           QDateTime::currentMSecsSinceEpoch());
    ASSERT_TRUE(runTask(requester.layer->sendE2eEnvelopeWithResync(envelope, id, of, true)));
}

} // namespace

TEST(E2eOwnDeviceList, ListUnderAnotherMasterKeyReachesTheContactUntilTheOwnerPutsHersBack)
{
    e2eAccount(QStringLiteral("own_a"));
    e2eAccount(QStringLiteral("own_b"));
    E2eDevice alice(QStringLiteral("own_a"));
    E2eDevice bob(QStringLiteral("own_b"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const qint64 aliceDevice = *alice.layer->ownDeviceId();
    const qint64 bobDevice = *bob.layer->ownDeviceId();
    const QString realPub = masterPublicKeyFromSeed(
        runTask(alice.keystore().msk(aliceJid)).value_or(std::nullopt).value_or(QString()));
    ASSERT_TRUE(runTask(bob.service->peerHasE2eDevice(aliceJid, true)).value_or(false));
    const auto real = serverList(alice, aliceJid);
    ASSERT_TRUE(real);
    const auto bobHasOnly = [&](const QSet<qint64> &ids) { return idsOf(bob.activeDevices(aliceJid)) == ids; };

    // While alice is away, someone with her password publishes her list under a key of their own, with their
    // device: bob takes it from the push as a key change.
    alice.stop();
    constexpr qint64 kAttacker = 777;
    const MasterKey thiefKey = strangerKey('s');
    auto thief = plainSession(alice.user);
    ASSERT_TRUE(publishRaw(*thief, QLatin1String(kE2eDevicesNode),
                           foreignList(*real, kAttacker, thiefKey, real->version + 1)));
    ASSERT_TRUE(waitUntil([&] { return bobHasOnly({aliceDevice, kAttacker}); })) << dump(bob);
    EXPECT_EQ(bob.account(aliceJid)->mskPublic, thiefKey.pub);
    EXPECT_TRUE(bob.account(aliceJid)->changedAt.has_value());
    EXPECT_FALSE(bob.logged(QStringLiteral("is signed by another master key; ignored")));

    // Alice signs in: her device puts her own list back and tells her; bob's push takes it.
    alice.restart();
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(alice.logged(QStringLiteral("[e2e] bootstrap done"))) << dump(alice);
    EXPECT_TRUE(alice.logged(QStringLiteral("not signed by the account's master key — replacing it"))) << dump(alice);
    EXPECT_EQ(alice.countStates(XmppEventType::ownKeyReplaced), 1);
    const auto after = serverList(alice, aliceJid);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->mskPublic, realPub);
    EXPECT_EQ(idsOf(after->entries), QSet<qint64>{aliceDevice});
    ASSERT_TRUE(waitUntil([&] { return bobHasOnly({aliceDevice}) && bob.account(aliceJid)->mskPublic == realPub; }))
        << dump(bob);
    EXPECT_TRUE(bob.account(aliceJid)->changedAt.has_value()); // the banner stays until bob compares again

    // Pushed while alice is online: refused on her device, which tells her once more (another key) and puts
    // her list back at once.
    const MasterKey secondKey = strangerKey('t');
    const auto current = serverList(alice, aliceJid);
    ASSERT_TRUE(current);
    ASSERT_TRUE(publishRaw(*thief, QLatin1String(kE2eDevicesNode),
                           foreignList(*current, kAttacker, secondKey, current->version + 1)));
    ASSERT_TRUE(waitUntil([&] { return alice.countStates(XmppEventType::ownKeyReplaced) == 2; })) << dump(alice);
    EXPECT_TRUE(alice.logged(QStringLiteral("[e2e] pushed own device list is not signed by the account's master key")));
    ASSERT_TRUE(waitUntil([&] {
        const auto list = serverList(alice, aliceJid);
        return list && list->mskPublic == realPub && bobHasOnly({aliceDevice}) &&
               bob.account(aliceJid)->mskPublic == realPub;
    })) << dump(alice) << dump(bob);
    EXPECT_EQ(idsOf(alice.activeDevices(aliceJid)), QSet<qint64>{aliceDevice});
    EXPECT_EQ(alice.account(aliceJid)->mskPublic, realPub);

    // Fetched: refused on alice's device and not told twice for the same key.
    ASSERT_TRUE(publishRaw(*thief, QLatin1String(kE2eDevicesNode),
                           foreignList(*current, kAttacker, secondKey, current->version + 10)));
    EXPECT_TRUE(runTask(alice.layer->syncPeerDevices(aliceJid)).value_or(QList<PeerDevice>{{}}).isEmpty());
    EXPECT_TRUE(alice.logged(QStringLiteral("[e2e] own device list is not signed by the account's master key; refused")));
    EXPECT_EQ(alice.countStates(XmppEventType::ownKeyReplaced), 2);
    EXPECT_EQ(idsOf(alice.activeDevices(aliceJid)), QSet<qint64>{aliceDevice});
    alice.restart();
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(waitUntil([&] { return bobHasOnly({aliceDevice}) && bob.account(aliceJid)->mskPublic == realPub; }))
        << dump(bob);

    // Neither side's send carries a payload for the attacker's device.
    Inbox atAlice(alice);
    Inbox atBob(bob);
    const ChatMessage toAlice = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("to alice"))).value();
    ASSERT_TRUE(arrives(alice, toAlice.localId)) << dump(bob) << dump(alice);
    ASSERT_FALSE(atAlice.received.empty());
    EXPECT_EQ(payloadRids(atAlice.received.back()), QSet<qint64>{aliceDevice});
    const ChatMessage toBob = runTask(alice.service->sendMessage(bob.jid(), QStringLiteral("to bob"))).value();
    ASSERT_TRUE(arrives(bob, toBob.localId)) << dump(alice) << dump(bob);
    ASSERT_FALSE(atBob.received.empty());
    EXPECT_EQ(payloadRids(atBob.received.back()), QSet<qint64>{bobDevice});

    // The own half of the safety number comes from the seed, whatever the store says.
    const QString bobPub = alice.account(bob.jid())->mskPublic;
    AccountIdentity tampered = *alice.account(aliceJid);
    tampered.mskPublic = strangerKey('s').pub;
    ASSERT_TRUE(runTask(alice.db->saveAccountIdentity(tampered)));
    EXPECT_EQ(runTask(alice.service->safetyNumberFor(bob.jid())).value_or(std::nullopt),
              std::make_optional(computeSafetyNumber(realPub, bobPub)));
    EXPECT_EQ(runTask(alice.service->safetyNumberFor(bob.jid())).value_or(std::nullopt),
              runTask(bob.service->safetyNumberFor(aliceJid)).value_or(std::nullopt));
}

TEST(E2eVerifiedContact, AKeyChangeHoldsEverySendUntilTheUserAcceptsTheNewKey)
{
    e2eAccount(QStringLiteral("vh_a"));
    e2eAccount(QStringLiteral("vh_b"));
    E2eDevice alice(QStringLiteral("vh_a"));
    E2eDevice bob(QStringLiteral("vh_b"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const qint64 aliceDevice = *alice.layer->ownDeviceId();
    const ChatMessage hello = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("hello"))).value();
    ASSERT_TRUE(arrives(alice, hello.localId)) << dump(bob) << dump(alice);
    runTask(bob.service->verifyContact(aliceJid));
    ASSERT_TRUE(bob.account(aliceJid)->verified);
    EXPECT_FALSE(runTask(peerKeyHeld(*bob.db, aliceJid)).value_or(true));

    // While alice is away, a second session of her account publishes her list under another key.
    const auto real = serverList(alice, aliceJid);
    ASSERT_TRUE(real);
    alice.stop();
    auto thief = plainSession(alice.user);
    Inbox atThief(*thief);
    constexpr qint64 kAttacker = 4242;
    ASSERT_TRUE(publishRaw(*thief, QLatin1String(kE2eDevicesNode),
                           foreignList(*real, kAttacker, strangerKey('v'), real->version + 1)));
    ASSERT_TRUE(waitUntil([&] { return idsOf(bob.activeDevices(aliceJid)).contains(kAttacker); })) << dump(bob);
    EXPECT_TRUE(bob.account(aliceJid)->verified);
    EXPECT_TRUE(runTask(peerKeyChanged(*bob.db, aliceJid)).value_or(false));
    EXPECT_TRUE(runTask(peerKeyHeld(*bob.db, aliceJid)).value_or(false));

    // Nothing leaves for the new key: the message waits, and so do the control signals.
    // (What the second session got at sign-in is older than this.)
    QTest::qWait(500);
    atThief.received.clear();
    const ChatMessage held = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("held"))).value();
    ASSERT_TRUE(waitUntil([&] {
        return bob.logged(QStringLiteral("[e2e] queued %1 for %2: E2E: the master key of %2 changed after it was "
                                         "verified")
                              .arg(held.localId, aliceJid));
    })) << dump(bob);
    runTask(bob.service->flushPendingFor(aliceJid));
    QTest::qWait(1500);
    EXPECT_TRUE(atThief.received.empty());
    EXPECT_EQ(stored(bob, held.localId)->deliveryStatus, 0);

    // Accepted: the waiting message goes out.
    runTask(bob.service->verifyContact(aliceJid));
    EXPECT_FALSE(runTask(peerKeyHeld(*bob.db, aliceJid)).value_or(true));
    ASSERT_TRUE(waitUntil([&] { return stored(bob, held.localId)->deliveryStatus >= 1; })) << dump(bob);
    ASSERT_TRUE(waitUntil([&] { return !atThief.received.empty(); }));
    EXPECT_TRUE(payloadRids(atThief.received.back()).contains(aliceDevice));
}

TEST(E2eIntakeForgery, EncryptedMessageForwardedByAContactChangesNothing)
{
    e2eAccount(QStringLiteral("fw_a"));
    e2eAccount(QStringLiteral("fw_b"));
    e2eAccount(QStringLiteral("fw_c"));
    E2eDevice alice(QStringLiteral("fw_a"));
    E2eDevice bob(QStringLiteral("fw_b"));
    E2eDevice carol(QStringLiteral("fw_c"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    ASSERT_TRUE(carol.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const qint64 aliceDevice = *alice.layer->ownDeviceId();
    const qint64 bobDevice = *bob.layer->ownDeviceId();
    const ChatMessage hello = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("hello"))).value();
    ASSERT_TRUE(arrives(alice, hello.localId)) << dump(bob) << dump(alice);
    const int bobKeys = remainingOtks(bob);
    ASSERT_GT(bobKeys, 0);
    const QString bobCurve = runTask(bob.layer->bootstrap()._ownCurve25519(bob.layer->bootstrap().worker())).value_or(QString());

    // Carol wraps messages "from" bob in a plain forward and in a carbon of her own: one that no session reads
    // (it would start a session repair with bob) and one for another device (a resend request to bob).
    const QStringList forged{QStringLiteral("forged-wedged"), QStringLiteral("forged-elsewhere")};
    const QList<QList<E2ePayload>> payloads{{E2ePayload{junkCiphertext(), aliceDevice, 0}},
                                            {E2ePayload{junkCiphertext(), 999, 1}}};
    const QStringList wrappers{
        QStringLiteral("<forwarded xmlns=\"urn:xmpp:forward:0\">%1</forwarded>"),
        QStringLiteral("<received xmlns=\"urn:xmpp:carbons:2\"><forwarded xmlns=\"urn:xmpp:forward:0\">%1</forwarded>"
                       "</received>"),
    };
    for (const QString &wrapper : wrappers) {
        for (int i = 0; i < forged.size(); ++i) {
            const QString inner = QStringLiteral("<message xmlns=\"jabber:client\" from=\"%1/phone\" to=\"%2\" id=\"%3\">"
                                                 "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%3\"/>%4"
                                                 "<stanza-id xmlns=\"urn:xmpp:sid:0\" id=\"fake\" by=\"%2\"/></message>")
                                      .arg(bobJid, aliceJid, forged[i],
                                           buildEncryptedElement(payloads[i], bobCurve, bobDevice));
            carol.service->sendSignal(QStringLiteral("<message to=\"%1\" id=\"%2\">%3</message>")
                                          .arg(aliceJid, XmppService::newStanzaId(), wrapper.arg(inner)));
        }
    }
    // A real message of carol's after them: once it is read, the forged ones have been through intake.
    const ChatMessage fence = runTask(carol.service->sendMessage(aliceJid, QStringLiteral("fence"))).value();
    ASSERT_TRUE(arrives(alice, fence.localId)) << dump(carol) << dump(alice);
    ASSERT_TRUE(waitUntil([&] { return runTask(alice.db->pendingInboundCount()).value_or(-1) == 0; }));
    QCoreApplication::processEvents();

    for (const QString &id : forged)
        EXPECT_FALSE(stored(alice, id)) << id.toStdString();
    EXPECT_FALSE(alice.layer->hasPendingResendRequests());
    EXPECT_EQ(alice.layer->resend().resendRequestsSent, 0);
    EXPECT_EQ(alice.layer->resend().sessionRepairs, 0);
    EXPECT_TRUE(alice.layer->resend().lastRepairAt.isEmpty());
    EXPECT_EQ(remainingOtks(bob), bobKeys);
    const auto bobChat = runTask(alice.db->getMessages(bobJid, 50)).value_or(QList<ChatMessage>());
    ASSERT_EQ(bobChat.size(), 1);
    EXPECT_EQ(bobChat[0].localId, hello.localId);
}

TEST(E2eResendLimits, AnsweredOnlyForRecentMessagesAFewTimesAndNeverAfterAnUnconfirmedKeyChange)
{
    e2eAccount(QStringLiteral("rl_a"));
    e2eAccount(QStringLiteral("rl_b"));
    E2eDevice alice(QStringLiteral("rl_a"));
    E2eDevice bob(QStringLiteral("rl_b"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const ChatMessage hello = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hello"))).value();
    ASSERT_TRUE(arrives(bob, hello.localId)) << dump(alice) << dump(bob);
    const ChatMessage back = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("hi"))).value();
    ASSERT_TRUE(arrives(alice, back.localId)) << dump(bob) << dump(alice);
    const auto resent = [&](const QString &id) { return loggedTimes(bob, QStringLiteral("[e2e] resent ") + id); };
    const auto nothing = [&] { return loggedTimes(bob, QStringLiteral("names nothing of ours")); };

    // A message past the sweep window is not sent again; a recent one is, at most three times.
    const ChatMessage recent = storeOutgoing(bob, aliceJid, QStringLiteral("recent"));
    const ChatMessage old = storeOutgoing(bob, aliceJid, QStringLiteral("old"), 8 * 86400000LL);
    askResend(alice, bobJid, {recent.localId, old.localId});
    ASSERT_TRUE(waitUntil([&] { return resent(recent.localId) == 1; })) << dump(bob);
    EXPECT_TRUE(bob.logged(QStringLiteral("[e2e] resend of %1 to %2 refused: older than the resend window")
                               .arg(old.localId, aliceJid)))
        << dump(bob);
    EXPECT_EQ(resent(old.localId), 0);
    for (int round = 2; round <= 3; ++round) {
        askResend(alice, bobJid, {recent.localId});
        ASSERT_TRUE(waitUntil([&] { return resent(recent.localId) == round; })) << round << dump(bob);
    }
    askResend(alice, bobJid, {recent.localId});
    ASSERT_TRUE(waitUntil([&] { return nothing() == 1; })) << dump(bob);
    EXPECT_EQ(resent(recent.localId), E2eResend::kResendMaxAnswers);
    EXPECT_EQ(bob.layer->resend().resendAnswerCount.value(recent.localId), E2eResend::kResendMaxAnswers);

    // The server swaps alice's list for one under a key of its own that keeps her device and adds one.
    const auto real = serverList(alice, aliceJid);
    ASSERT_TRUE(real);
    ASSERT_TRUE(runTask(alice.layer->bootstrap()._publishPepXml(QLatin1String(kE2eDevicesNode),
                                                    foreignList(*real, 4242, strangerKey('k'), real->version + 1)))
                    .value_or(false));
    ASSERT_EQ(runTask(bob.layer->syncPeerDevices(aliceJid)).value_or(QList<PeerDevice>()).size(), 2);
    ASSERT_TRUE(bob.account(aliceJid)->changedAt.has_value());

    // Until bob confirms the contact, a request gets nothing.
    const ChatMessage later = storeOutgoing(bob, aliceJid, QStringLiteral("later"));
    askResend(alice, bobJid, {later.localId});
    ASSERT_TRUE(waitUntil([&] { return bob.logged(QStringLiteral("its master key changed and is not confirmed")); }))
        << dump(bob);
    EXPECT_EQ(resent(later.localId), 0);
    EXPECT_EQ(bob.layer->resend().resendAnswerCount.value(later.localId), 0);
    // Confirmed, it is answered again.
    ASSERT_TRUE(runTask(verifyContact(*bob.db, aliceJid)));
    askResend(alice, bobJid, {later.localId});
    ASSERT_TRUE(waitUntil([&] { return resent(later.localId) == 1; })) << dump(bob);
}

TEST(E2eKeyPublishing, KeysOnTheServerSurviveACrashBeforeAnythingElse)
{
    e2eAccount(QStringLiteral("crash_a"));
    e2eAccount(QStringLiteral("crash_b"));
    E2eDevice alice(QStringLiteral("crash_a"));
    E2eDevice bob(QStringLiteral("crash_b"));
    ASSERT_TRUE(bob.bootstrap());
    // The process dies right after the bundle and the one-time keys reached the server.
    alice.layer->bootstrap().afterKeysPublished = []() -> QCoro::Task<> {
        throw E2eException(QStringLiteral("E2E: process killed"));
        co_return;
    };
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(alice.logged(QStringLiteral("bootstrap failed: E2E: process killed"))) << dump(alice);
    const qint64 aliceDevice = *alice.layer->ownDeviceId();

    // Next start: the device is the same, and the first key the server hands out (one of those published
    // before the crash) opens a session that this device reads.
    alice.restart();
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(alice.logged(QStringLiteral("[e2e] bootstrap done"))) << dump(alice);
    EXPECT_EQ(alice.identity()->deviceId, aliceDevice);
    const ChatMessage m = runTask(bob.service->sendMessage(alice.jid(), QStringLiteral("after the crash"))).value();
    ASSERT_TRUE(arrives(alice, m.localId)) << dump(bob) << dump(alice);
    EXPECT_EQ(stored(alice, m.localId)->body, QStringLiteral("after the crash"));
}

namespace {

// Sends a session envelope to `peer` while the drain waits to commit, once.
QCoro::Task<> sendDuringCommit(XmppE2e *layer, QString own, QString peer, bool *fired)
{
    if (*fired)
        co_return;
    *fired = true;
    const QString id = XmppService::newStanzaId();
    const QString envelope = buildEnvelope(QString(), own, id, E2eKind::session, peer, QDateTime::currentMSecsSinceEpoch());
    auto send = layer->sendE2eEnvelope(envelope, id, peer, true);
    (void)co_await std::move(send);
}

} // namespace

TEST(E2eDrainRace, SendDuringTheDrainLeavesASessionThatContinuesTheChain)
{
    e2eAccount(QStringLiteral("race_pa"));
    e2eAccount(QStringLiteral("race_pb"));
    E2eDevice alice(QStringLiteral("race_pa"));
    E2eDevice bob(QStringLiteral("race_pb"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const ChatMessage hello = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hello"))).value();
    ASSERT_TRUE(arrives(bob, hello.localId)) << dump(alice) << dump(bob);
    const ChatMessage hi = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("hi"))).value();
    ASSERT_TRUE(arrives(alice, hi.localId)) << dump(bob) << dump(alice);

    // While alice's drain holds bob's next message, alice sends bob something over the same session.
    bool fired = false;
    XmppE2e *layer = alice.layer;
    alice.layer->drainBeforeCommit = [layer, aliceJid, bobJid, &fired] {
        return sendDuringCommit(layer, aliceJid, bobJid, &fired);
    };
    // Bob's envelope is a control one, so nothing alice sends afterwards (a receipt) stores the session again.
    Inbox atBob(bob);
    const QString id = XmppService::newStanzaId();
    const QString envelope =
        buildEnvelope(QString(), bobJid, id, E2eKind::session, aliceJid, QDateTime::currentMSecsSinceEpoch());
    ASSERT_FALSE(runTask(bob.layer->sendE2eEnvelope(envelope, id, aliceJid, true)).value_or(QSet<qint64>()).isEmpty());
    ASSERT_TRUE(waitUntil([&] {
        return fired && !alice.layer->drainRunning() && runTask(alice.db->pendingInboundCount()).value_or(-1) == 0;
    })) << dump(alice);
    ASSERT_TRUE(waitUntil([&] { return !atBob.received.empty(); })) << dump(alice);
    ASSERT_TRUE(waitUntil([&] { return runTask(bob.db->pendingInboundCount()).value_or(-1) == 0; }));

    // After a restart alice goes on from the stored session; bob reads it.
    alice.restart();
    ASSERT_TRUE(alice.bootstrap());
    const ChatMessage next = runTask(alice.service->sendMessage(bobJid, QStringLiteral("next"))).value();
    ASSERT_TRUE(arrives(bob, next.localId)) << dump(alice) << dump(bob);
    EXPECT_EQ(loggedTimes(bob, QStringLiteral("could decrypt")), 0) << dump(bob);
}

TEST(E2eSecretStorage, FailedPutKeepsTheKeysAndTheShownPhrase)
{
    e2eAccount(QStringLiteral("ssput_a"));
    E2eDevice a(QStringLiteral("ssput_a"));
    // The put's reply never comes on the first start.
    bool dropPut = true;
    const auto real = a.service->parts().iq().sendIqXmlFunction();
    a.layer->bootstrap().useSecretStorageClient(std::make_unique<E2eSecretStorageClient>(
        [real, &dropPut](QString xml, QString id) -> QCoro::Task<std::optional<xmpp::XmlElement>> {
            if (dropPut && xml.startsWith(QStringLiteral("<iq type=\"set\"")) && xml.contains(QStringLiteral("secret-storage")))
                co_return std::nullopt;
            auto send = real(std::move(xml), std::move(id));
            co_return co_await std::move(send);
        }));
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(waitUntil([&] { return a.logged(QStringLiteral("[e2e] secret storage put failed — keeping the account keys")); }))
        << dump(a);
    ASSERT_TRUE(waitUntil([&] { return !a.layer->bootstrap().bootstrapRunning(); }));
    EXPECT_FALSE(a.layer->bootstrap().bootstrapEnsured());
    ASSERT_EQ(a.countStates(XmppEventType::keyBackupRequired), 1);
    const QString phrase = a.statesOf<KeyBackupRequiredEvent>().front().body;
    const QString msk = runTask(a.keystore().msk(a.jid())).value_or(std::nullopt).value_or(QString());
    ASSERT_FALSE(msk.isEmpty());
    // Nothing went out under keys that no phrase recovers.
    EXPECT_FALSE(serverList(a, a.jid()));

    // The next trigger puts the same keys under the same phrase; no new phrase, no new key.
    dropPut = false;
    runTask(a.service->ensureE2eBootstrapped(), std::chrono::seconds(40));
    ASSERT_TRUE(a.logged(QStringLiteral("[e2e] bootstrap done"))) << dump(a);
    EXPECT_EQ(a.countStates(XmppEventType::keyBackupRequired), 1);
    EXPECT_EQ(runTask(a.keystore().msk(a.jid())).value_or(std::nullopt), msk);
    E2eSecretStorageClient storage(a.service->parts().iq().sendIqXmlFunction());
    const auto blob = runTask(storage.get(newE2eIqId(), a.jid()));
    ASSERT_TRUE(blob);
    EXPECT_EQ(runTask(openSecretStorage(phrase, blob->blob))->msk, msk);
    const auto list = serverList(a, a.jid());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->mskPublic, masterPublicKeyFromSeed(msk));
}

TEST(E2ePeerLists, FetchedListsThatFailTheirSignatureOrRepeatAVersionAreNotTakenQuietly)
{
    e2eAccount(QStringLiteral("pl_a"));
    e2eAccount(QStringLiteral("pl_b"));
    E2eDevice alice(QStringLiteral("pl_a"));
    E2eDevice bob(QStringLiteral("pl_b"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const qint64 aliceDevice = *alice.layer->ownDeviceId();
    ASSERT_EQ(runTask(bob.layer->syncPeerDevices(aliceJid)).value_or(QList<PeerDevice>()).size(), 1);
    const qint64 version = bob.account(aliceJid)->deviceListVersion;
    const QString seed = runTask(alice.keystore().msk(aliceJid)).value_or(std::nullopt).value_or(QString());
    const QString pub = masterPublicKeyFromSeed(seed);
    auto entries = serverList(alice, aliceJid)->entries;
    entries << E2eDeviceEntry{31337, key32('x'), key32('y')};
    const auto publish = [&](const QString &xml) {
        ASSERT_TRUE(runTask(alice.layer->bootstrap()._publishPepXml(QLatin1String(kE2eDevicesNode), xml)).value_or(false));
    };

    // Signed for another version (or over other content): refused, nothing stored.
    const struct {
        const char *what;
        QString xml;
    } broken[] = {
        {"other version", buildDeviceListXml(entries, pub, {}, signDeviceList(entries, pub, seed, {}, version + 5),
                                             version + 6)},
        {"other devices", buildDeviceListXml(entries, pub, {},
                                             signDeviceList(entries.mid(0, 1), pub, seed, {}, version + 6), version + 6)},
    };
    for (const auto &b : broken) {
        publish(b.xml);
        const int before = loggedTimes(bob, QStringLiteral("[e2e] device list for %1 failed verification").arg(aliceJid));
        EXPECT_TRUE(runTask(bob.layer->syncPeerDevices(aliceJid)).value_or(QList<PeerDevice>{{}}).isEmpty()) << b.what;
        EXPECT_EQ(loggedTimes(bob, QStringLiteral("[e2e] device list for %1 failed verification").arg(aliceJid)),
                  before + 1)
            << b.what;
        EXPECT_EQ(idsOf(bob.activeDevices(aliceJid)), QSet<qint64>{aliceDevice}) << b.what;
        EXPECT_EQ(bob.account(aliceJid)->deviceListVersion, version) << b.what;
    }

    // Properly signed, same version, other devices: taken (an equal version is accepted) but reported.
    publish(buildDeviceListXml(entries, pub, {}, signDeviceList(entries, pub, seed, {}, version), version));
    EXPECT_EQ(idsOf(runTask(bob.layer->syncPeerDevices(aliceJid)).value_or(QList<PeerDevice>())),
              (QSet<qint64>{aliceDevice, 31337}));
    EXPECT_TRUE(bob.logged(QStringLiteral("[e2e] device list for %1 changed without a new version (v%2)")
                               .arg(aliceJid)
                               .arg(version)))
        << dump(bob);
    // The same list again is nothing to report.
    const int reports = loggedTimes(bob, QStringLiteral("changed without a new version"));
    (void)runTask(bob.layer->syncPeerDevices(aliceJid));
    EXPECT_EQ(loggedTimes(bob, QStringLiteral("changed without a new version")), reports);
}
