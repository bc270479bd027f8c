// The encryption layer of the messaging service on a real Prosody with the encryption component: bootstrap
// of new and existing devices, device lists through personal eventing (publish, fetch, subscribe, pushed
// updates and the lists that must be ignored), and an encrypted message reaching every other device.
#include "crypto/e2e/e2e_account_keys.h"
#include "crypto/e2e/e2e_device_list.h"
#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_pep.h"
#include "e2e_rig.h"
#include "store/store_test_support.h"

#include <QCoroTimer>
#include <QRegularExpression>

#include <algorithm>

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

QString nodeAccessModel(E2eDevice &owner, const QString &node)
{
    const QString id = newE2eIqId();
    const auto reply = owner.iq(QStringLiteral("<iq type=\"get\" id=\"%1\" to=\"%2\"><pubsub "
                                               "xmlns=\"http://jabber.org/protocol/pubsub#owner\"><configure node=\"%3\"/>"
                                               "</pubsub></iq>")
                                    .arg(id, owner.jid(), node),
                                id);
    if (!reply)
        return QStringLiteral("no reply");
    std::function<QString(const xmpp::XmlElement &)> find = [&](const xmpp::XmlElement &e) -> QString {
        if (e.name() == u"field" && e.attribute(u"var") == u"pubsub#access_model" && e.firstChild(u"value"))
            return e.firstChild(u"value")->text();
        for (const auto &child : e.children())
            if (const QString v = find(child); !v.isEmpty())
                return v;
        return {};
    };
    return find(*reply);
}

// A second device of the account that knows the recovery phrase (as after entering it).
std::unique_ptr<E2eDevice> deviceWithPhrase(E2eDevice &first)
{
    auto other = std::make_unique<E2eDevice>(first.user);
    const auto phrase = runTask(first.keystore().recoveryPhrase(first.jid())).value_or(std::nullopt);
    EXPECT_TRUE(phrase);
    runTask(other->keystore().setRecoveryPhrase(other->jid(), phrase.value_or(QString())));
    return other;
}

// A 32-byte key as the crypto library writes it.
QString key32(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64(QByteArray::OmitTrailingEquals));
}

QSet<qint64> idsOf(const QList<E2eDeviceEntry> &entries)
{
    QSet<qint64> ids;
    for (const auto &e : entries)
        ids.insert(e.deviceId);
    return ids;
}

} // namespace

TEST(E2eBootstrap, FreshAccountThenRestartKeepsTheDevice)
{
    e2eAccount(QStringLiteral("boot_a"));
    E2eDevice a(QStringLiteral("boot_a"));
    ASSERT_TRUE(a.bootstrap()) << a.log.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(a.logged(QStringLiteral("[e2e] bootstrap done"))) << a.log.join(QLatin1Char('\n')).toStdString();

    // The phrase is announced once and kept; the account keys are in the keychain.
    ASSERT_EQ(a.countStates(XmppEventType::keyBackupRequired), 1);
    const QString phrase = a.statesOf<KeyBackupRequiredEvent>().front().body;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^([0-9A-Z]{4}-){5}[0-9A-Z]{4}$")).match(phrase).hasMatch()) << phrase.toStdString();
    EXPECT_EQ(runTask(a.keystore().recoveryPhrase(a.jid())).value_or(std::nullopt), phrase);
    EXPECT_TRUE(runTask(a.layer->bootstrap().isE2eProvisioned()).value_or(false));
    const QString msk = runTask(a.keystore().msk(a.jid())).value_or(std::nullopt).value_or(QString());

    // Device id, stored own device, and the published list: version 1, this one device, signed.
    const auto identity = a.identity();
    ASSERT_TRUE(identity);
    const qint64 deviceId = identity->deviceId;
    EXPECT_GE(deviceId, 1);
    EXPECT_LE(deviceId, 2147483647);
    EXPECT_EQ(a.layer->ownDeviceId(), deviceId);
    const auto list = serverList(a, a.jid());
    ASSERT_TRUE(list) << a.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(list->version, 1);
    ASSERT_EQ(list->entries.size(), 1);
    EXPECT_EQ(list->entries[0].deviceId, deviceId);
    EXPECT_EQ(list->entries[0].curve25519, a.layer->bootstrap().ownCurveCache());
    EXPECT_EQ(list->mskPublic, masterPublicKeyFromSeed(msk));
    EXPECT_TRUE(verifyDeviceList(*list));
    EXPECT_EQ(a.account(a.jid())->deviceListVersion, 1);
    EXPECT_EQ(a.activeDevices(a.jid()).size(), 1);
    // Both nodes are open on the server.
    EXPECT_EQ(nodeAccessModel(a, QLatin1String(kE2eDevicesNode)), QStringLiteral("open"));
    EXPECT_EQ(nodeAccessModel(a, e2eBundleNode(deviceId)), QStringLiteral("open"));
    // The secret storage opens with the phrase to the same keys.
    E2eSecretStorageClient storage(a.service->parts().iq().sendIqXmlFunction());
    const auto blob = runTask(storage.get(newE2eIqId(), a.jid()));
    ASSERT_TRUE(blob);
    EXPECT_EQ(runTask(openSecretStorage(phrase, blob->blob))->msk, msk);

    // A restart keeps the device, announces nothing and raises the version by one.
    a.restart();
    ASSERT_TRUE(a.bootstrap());
    EXPECT_TRUE(a.logged(QStringLiteral("[e2e] bootstrap done"))) << a.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(a.countStates(XmppEventType::keyBackupRequired), 0);
    EXPECT_EQ(a.identity()->deviceId, deviceId);
    const auto again = serverList(a, a.jid());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->version, 2);
    EXPECT_EQ(idsOf(again->entries), QSet<qint64>{deviceId});

    // A second call of the session start does nothing more.
    runTask(a.service->ensureE2eBootstrapped());
    EXPECT_EQ(serverList(a, a.jid())->version, 2);
}

TEST(E2eBootstrap, NewDeviceWithoutKeysMustBeLinkedAndPublishesNothing)
{
    e2eAccount(QStringLiteral("link_a"));
    E2eDevice first(QStringLiteral("link_a"));
    ASSERT_TRUE(first.bootstrap());
    const auto before = serverList(first, first.jid());
    ASSERT_TRUE(before);

    E2eDevice second(QStringLiteral("link_a"));
    ASSERT_TRUE(second.bootstrap());
    EXPECT_TRUE(second.layer->bootstrap().linkRequired());
    EXPECT_EQ(second.countStates(XmppEventType::e2eNeedsLink), 1);
    EXPECT_EQ(second.countStates(XmppEventType::keyBackupRequired), 0);
    EXPECT_FALSE(runTask(second.layer->bootstrap().isE2eProvisioned()).value_or(true));
    EXPECT_TRUE(second.logged(QStringLiteral("[e2e] no recovery phrase on this device")));
    const auto after = serverList(first, first.jid());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->version, before->version);
    EXPECT_EQ(idsOf(after->entries), idsOf(before->entries));
    // Its worker runs and its device id is set, so it can be linked later.
    EXPECT_TRUE(second.layer->bootstrap().worker());
    EXPECT_TRUE(second.layer->ownDeviceId());
}

TEST(E2eBootstrap, RecoveryPhraseProvisionsADeviceWaitingForALink)
{
    e2eAccount(QStringLiteral("phrase_a"));
    E2eDevice first(QStringLiteral("phrase_a"));
    ASSERT_TRUE(first.bootstrap());
    const QString phrase = runTask(first.keystore().recoveryPhrase(first.jid())).value_or(std::nullopt).value_or(QString());
    ASSERT_FALSE(phrase.isEmpty());

    E2eDevice second(QStringLiteral("phrase_a"));
    ASSERT_TRUE(second.bootstrap());
    ASSERT_TRUE(second.layer->bootstrap().linkRequired());

    // Nothing that fails to open the secret storage is kept, and the device stays waiting for a link.
    const QStringList refused{QString(), QStringLiteral("   "), phrase + QStringLiteral(" extra"),
                              QStringLiteral("abandon ") + phrase.section(QLatin1Char(' '), 1)};
    for (const QString &typed : refused) {
        EXPECT_FALSE(runTask(second.layer->bootstrap().submitRecoveryPhrase(typed)).value_or(true)) << typed.toStdString();
        EXPECT_FALSE(runTask(second.keystore().recoveryPhrase(second.jid())).value_or(std::nullopt));
        EXPECT_TRUE(second.layer->bootstrap().linkRequired());
    }
    EXPECT_TRUE(second.logged(QStringLiteral("[e2e] recovery phrase rejected: ")));

    // The right phrase, with spaces around it, provisions the device and lists it.
    EXPECT_TRUE(runTask(second.layer->bootstrap().submitRecoveryPhrase(QStringLiteral("  ") + phrase + QStringLiteral("\n")))
                    .value_or(false))
        << second.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(runTask(second.keystore().recoveryPhrase(second.jid())).value_or(std::nullopt), phrase);
    EXPECT_FALSE(second.layer->bootstrap().linkRequired());
    EXPECT_TRUE(runTask(second.layer->bootstrap().isE2eProvisioned()).value_or(false));
    const auto list = serverList(first, first.jid());
    ASSERT_TRUE(list);
    EXPECT_TRUE(idsOf(list->entries).contains(second.layer->ownDeviceId().value_or(0)));
}

TEST(E2eBootstrap, DevicesPublishingAtOnceAreAllListed)
{
    e2eAccount(QStringLiteral("race_a"));
    E2eDevice first(QStringLiteral("race_a"));
    ASSERT_TRUE(first.bootstrap());
    auto second = deviceWithPhrase(first);
    auto third = deviceWithPhrase(first);
    second->service->connect();
    third->service->connect();
    ASSERT_TRUE(waitUntil(
        [&] {
            return second->logged(QStringLiteral("bootstrap done")) && third->logged(QStringLiteral("bootstrap done"));
        },
        std::chrono::seconds(60)))
        << second->log.join(QLatin1Char('\n')).toStdString() << third->log.join(QLatin1Char('\n')).toStdString();
    const auto list = serverList(first, first.jid());
    ASSERT_TRUE(list);
    EXPECT_TRUE(verifyDeviceList(*list));
    EXPECT_EQ(idsOf(list->entries), (QSet<qint64>{first.identity()->deviceId, second->identity()->deviceId,
                                                   third->identity()->deviceId}));
    EXPECT_EQ(second->countStates(XmppEventType::keyBackupRequired), 0);
    EXPECT_EQ(second->countStates(XmppEventType::e2eNeedsLink), 0);
}

TEST(E2eDeviceLists, PeerListsAreFetchedFollowedAndGuarded)
{
    e2eAccount(QStringLiteral("dl_a"));
    e2eAccount(QStringLiteral("dl_b"));
    e2eAccount(QStringLiteral("dl_c"));
    E2eDevice alice(QStringLiteral("dl_a"));
    E2eDevice bob(QStringLiteral("dl_b"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();

    // Bob's first look fetches and subscribes; alice's list is readable without any roster relation.
    EXPECT_FALSE(runTask(bob.service->peerHasE2eDevice(QStringLiteral("dl_c"))).value_or(true));
    EXPECT_TRUE(runTask(bob.service->peerHasE2eDevice(aliceJid, true)).value_or(false));
    EXPECT_EQ(bob.activeDevices(aliceJid).size(), 1);
    EXPECT_EQ(bob.account(aliceJid)->deviceListVersion, 1);
    EXPECT_TRUE(bob.layer->peers().subscribedDeviceLists.contains(aliceJid));
    EXPECT_TRUE(runTask(bob.service->peerHasE2eDevice(QString())).value_or(false));
    EXPECT_TRUE(runTask(bob.service->peerHasE2eDevice(QStringLiteral("dl_b"))).value_or(false));

    // A second device of alice publishes version 2: the pushed list updates bob's store.
    auto alice2 = deviceWithPhrase(alice);
    ASSERT_TRUE(alice2->bootstrap());
    ASSERT_TRUE(waitUntil([&] { return bob.activeDevices(aliceJid).size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(bob.account(aliceJid)->deviceListVersion, 2);

    // Lists that must not count: rolled back, signed by another key, or sent by a client.
    const QString seed = runTask(alice.keystore().msk(aliceJid)).value_or(std::nullopt).value_or(QString());
    const QString pub = masterPublicKeyFromSeed(seed);
    const QList<E2eDeviceEntry> lone = {{1234, key32('C'), key32('E')}};
    // Written by a second session of alice's account with no encryption layer, while her devices are away
    // (they would put their own list back at once).
    alice2.reset();
    alice.stop();
    E2eDevice writer(alice.user);
    writer.service->setE2eIntake(nullptr);
    writer.service->setE2eOperations(nullptr);
    writer.layer = nullptr;
    ASSERT_TRUE(writer.connect());
    const auto publish = [&](const QString &payload) {
        const QString id = newE2eIqId();
        const auto reply = writer.iq(pepPublishRawIq(id, aliceJid, QLatin1String(kE2eDevicesNode), payload), id);
        ASSERT_TRUE(reply && reply->attribute(u"type") == u"result");
    };
    publish(buildDeviceListXml(lone, pub, {}, signDeviceList(lone, pub, seed, {}, 1), 1));
    spinFor(std::chrono::milliseconds(800));
    EXPECT_EQ(bob.activeDevices(aliceJid).size(), 2);
    // The fetch path refuses the rollback too.
    EXPECT_TRUE(runTask(bob.layer->syncPeerDevices(aliceJid)).value_or(QList<PeerDevice>{{}}).isEmpty());
    EXPECT_TRUE(bob.logged(QStringLiteral("[e2e] stale device list for dl_a@localhost (rollback)")));

    QByteArray otherSeed(32, 'x');
    const QString strangerSeed = QString::fromLatin1(otherSeed.toBase64());
    const QString strangerPub = masterPublicKeyFromSeed(strangerSeed);
    publish(buildDeviceListXml(lone, pub, {}, signDeviceList(lone, strangerPub, strangerSeed, {}, 9), 9));
    spinFor(std::chrono::milliseconds(800));
    EXPECT_EQ(bob.activeDevices(aliceJid).size(), 2);
    EXPECT_EQ(bob.account(aliceJid)->deviceListVersion, 2);
    // A list under a new master key is taken from a push, as from a fetch, and stamps the change.
    publish(buildDeviceListXml(lone, strangerPub, {}, signDeviceList(lone, strangerPub, strangerSeed, {}, 10), 10));
    ASSERT_TRUE(waitUntil([&] { return bob.account(aliceJid)->mskPublic == strangerPub; }, std::chrono::seconds(10)));
    EXPECT_EQ(bob.activeDevices(aliceJid).size(), 1);
    EXPECT_EQ(bob.account(aliceJid)->deviceListVersion, 10);
    EXPECT_TRUE(bob.account(aliceJid)->changedAt.has_value());

    // Carol writes a notification herself: it comes from her full address and is ignored.
    E2eDevice carol(QStringLiteral("dl_c"));
    carol.service->setE2eOperations(nullptr);
    ASSERT_TRUE(carol.connect());
    const QString carolList = buildDeviceListXml(lone, strangerPub, {}, signDeviceList(lone, strangerPub, strangerSeed, {}, 50), 50);
    for (const QString &about : {carol.jid(), aliceJid})
        carol.service->sendSignal(QStringLiteral("<message type=\"headline\" to=\"%1\"><event "
                                                 "xmlns=\"http://jabber.org/protocol/pubsub#event\"><items "
                                                 "node=\"urn:ostrel:e2e:devices:0\"><item id=\"current\" publisher=\"%2\">%3"
                                                 "</item></items></event></message>")
                                      .arg(bob.jid(), about, carolList));
    spinFor(std::chrono::milliseconds(800));
    EXPECT_EQ(bob.account(carol.jid()), std::nullopt);
    EXPECT_EQ(bob.account(aliceJid)->deviceListVersion, 10);

    // Alice's own key back, at a version below the other key's: taken and stamped again.
    const QList<E2eDeviceEntry> three = {{1, key32('1'), key32('a')},
                                         {2, key32('2'), key32('b')},
                                         {3, key32('3'), key32('c')}};
    publish(buildDeviceListXml(three, pub, {}, signDeviceList(three, pub, seed, {}, 3), 3));
    ASSERT_TRUE(waitUntil([&] { return bob.activeDevices(aliceJid).size() == 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(bob.account(aliceJid)->deviceListVersion, 3);
    EXPECT_EQ(bob.account(aliceJid)->mskPublic, pub);
    EXPECT_TRUE(bob.account(aliceJid)->changedAt.has_value());
    // The fetch path takes a changed key the same way.
    publish(buildDeviceListXml(lone, strangerPub, {}, signDeviceList(lone, strangerPub, strangerSeed, {}, 1), 1));
    const auto synced = runTask(bob.layer->syncPeerDevices(aliceJid)).value_or(QList<PeerDevice>());
    ASSERT_EQ(synced.size(), 1);
    EXPECT_EQ(synced[0].deviceId, 1234);
    EXPECT_EQ(bob.account(aliceJid)->mskPublic, strangerPub);
    EXPECT_TRUE(bob.account(aliceJid)->changedAt.has_value());
    // The earlier devices stay as inactive rows.
    EXPECT_EQ(runTask(bob.db->getPeerDevices(aliceJid)).value_or(QList<PeerDevice>()).size(), 6);
}

TEST(E2eSend, MessageReachesThePeersDevicesAndTheOwnOtherDevice)
{
    e2eAccount(QStringLiteral("msg_a"));
    e2eAccount(QStringLiteral("msg_b"));
    E2eDevice a1(QStringLiteral("msg_a"));
    E2eDevice b1(QStringLiteral("msg_b"));
    ASSERT_TRUE(a1.bootstrap());
    ASSERT_TRUE(b1.bootstrap());
    auto a2 = deviceWithPhrase(a1);
    auto b2 = deviceWithPhrase(b1);
    ASSERT_TRUE(a2->bootstrap());
    ASSERT_TRUE(b2->bootstrap());
    Inbox inB1(b1), inB2(*b2), inA2(*a2);
    const QString bob = b1.jid();

    const ChatMessage sent = runTask(a1.service->sendMessage(bob, QStringLiteral("hello <b>"))).value();
    ASSERT_TRUE(waitUntil([&] {
        const auto row = runTask(a1.db->getByLocalId(sent.localId)).value_or(std::nullopt);
        return row && row->deliveryStatus >= 1;
    }, std::chrono::seconds(20))) << a1.log.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !inB1.received.empty() && !inB2.received.empty() && !inA2.received.empty(); }));

    // One stanza with a payload for each of bob's devices and alice's other device, none for itself.
    const auto &encrypted = inB1.received.front();
    QSet<qint64> rids;
    for (const auto *p : encrypted.childrenNamed(u"payload"))
        rids.insert(p->attribute(u"rid").toLongLong());
    EXPECT_EQ(rids, (QSet<qint64>{*b1.layer->ownDeviceId(), *b2->layer->ownDeviceId(), *a2->layer->ownDeviceId()}));
    EXPECT_EQ(encrypted.attribute(u"sid").toLongLong(), *a1.layer->ownDeviceId());

    // Each device reads the envelope meant for it: bob's devices as an incoming message, alice's other
    // device as her own.
    for (auto [device, outgoing] : {std::pair{&b1, false}, std::pair{b2.get(), false}, std::pair{a2.get(), true}}) {
        ASSERT_TRUE(waitUntil([&] {
            const auto m = runTask(device->db->getByLocalId(sent.localId)).value_or(std::nullopt);
            return m && m->decryptState == QLatin1String("ok");
        })) << device->user.toStdString() << device->log.join(QLatin1Char('\n')).toStdString();
        const auto m = runTask(device->db->getByLocalId(sent.localId)).value_or(std::nullopt);
        EXPECT_EQ(m->body, QStringLiteral("hello <b>"));
        EXPECT_EQ(m->isOutgoing, outgoing);
        EXPECT_EQ(m->chatJid, outgoing ? bob : a1.jid());
        EXPECT_EQ(m->senderDeviceId, *a1.layer->ownDeviceId());
    }
    // Sessions were stored, one per recipient device.
    EXPECT_EQ(runTask(a1.db->getAllOlmSessions()).value_or(QList<OlmSession>()).size(), 3);

    // The reached set names the peer's devices only; the second send needs no claim. A session envelope
    // stores nothing at the receiver.
    const QString id = XmppService::newStanzaId();
    const QString envelope = buildEnvelope(QString(), a1.jid(), id, E2eKind::session, bob, 1);
    const auto reached = runTask(a1.layer->sendE2eEnvelope(envelope, id, bob, true)).value_or(QSet<qint64>());
    EXPECT_EQ(reached, (QSet<qint64>{*b1.layer->ownDeviceId(), *b2->layer->ownDeviceId()}));
    // Counted by sender: bob's other device's receipts reach bob's first device as carbons too.
    const auto fromA1 = [&] {
        return std::count_if(inB1.received.begin(), inB1.received.end(), [&](const xmpp::XmlElement &e) {
            return e.attribute(u"sid").toLongLong() == *a1.layer->ownDeviceId();
        });
    };
    ASSERT_TRUE(waitUntil([&] { return fromA1() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return runTask(b1.db->pendingInboundCount()).value_or(-1) == 0; }));
    EXPECT_FALSE(runTask(b1.db->getByLocalId(id)).value_or(std::nullopt));

    // The call fingerprint travels as a control envelope of kind call and reaches bob's call signals.
    std::vector<IncomingCallSignal> calls;
    QObject::connect(b1.service.get(), &XmppService::callSignals, b1.service.get(),
                     [&](const IncomingCallSignal &s) { calls.push_back(s); });
    runTask(a1.service->sendCallFingerprint(QStringLiteral("msg_b"), QStringLiteral("s\"1"), QStringLiteral("AA:BB")));
    ASSERT_TRUE(waitUntil([&] { return !calls.empty(); })) << b1.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(calls[0].from, a1.jid());
    EXPECT_EQ(calls[0].signal.kind, CallSignalKind::fingerprint);
    EXPECT_EQ(calls[0].signal.session, QStringLiteral("s\"1"));
    EXPECT_EQ(calls[0].signal.value, QStringLiteral("AA:BB"));
    EXPECT_FALSE(calls[0].sentCarbon);

    // A message to the own address goes to the other own device only; with no other device there is nobody.
    const auto self = runTask(a1.layer->sendE2eEnvelope(envelope, id, a1.jid(), true)).value_or(QSet<qint64>{-1});
    EXPECT_EQ(self, QSet<qint64>{*a2->layer->ownDeviceId()});
}

TEST(E2eSend, StateErrorsAndSignals)
{
    e2eAccount(QStringLiteral("err_a"));
    e2eAccount(QStringLiteral("err_b"));
    E2eDevice a(QStringLiteral("err_a"));
    // Before the bootstrap: not attached.
    try {
        (void)runTask(a.layer->sendE2eEnvelope(QStringLiteral("<e/>"), QStringLiteral("i"), QStringLiteral("err_b@localhost"), false));
        ADD_FAILURE();
    } catch (const E2eException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("E2E worker not attached"));
    }
    ASSERT_TRUE(a.bootstrap());
    const QString peer = QStringLiteral("err_b@localhost");
    try {
        (void)runTask(a.layer->sendE2eEnvelopeWithResync(QStringLiteral("<e/>"), QStringLiteral("i"), peer, false));
        ADD_FAILURE();
    } catch (const E2eException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("E2E: err_b@localhost has no MSK-signed device"));
    }
    EXPECT_TRUE(a.logged(QStringLiteral("[e2e] send err_b@localhost failed (E2E: err_b@localhost has no MSK-signed device) — resyncing devices")));
    try {
        (void)runTask(a.layer->sendE2eEnvelope(QStringLiteral("<e/>"), QStringLiteral("i"), a.jid(), false));
        ADD_FAILURE();
    } catch (const E2eException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("E2E: no recipient devices"));
    }
    // A message to a peer without devices stays queued.
    const ChatMessage m = runTask(a.service->sendMessage(peer, QStringLiteral("later"))).value();
    ASSERT_TRUE(waitUntil([&] { return a.logged(QStringLiteral("[e2e] queued ") + m.localId); }));
    EXPECT_EQ(runTask(a.db->getByLocalId(m.localId)).value_or(std::nullopt)->deliveryStatus, 0);
}

TEST(E2eSend, ClaimedKeyWithoutTheDeviceSignatureIsSkipped)
{
    e2eAccount(QStringLiteral("sig_a"));
    e2eAccount(QStringLiteral("sig_b"));
    E2eDevice a(QStringLiteral("sig_a"));
    E2eDevice b(QStringLiteral("sig_b"));
    ASSERT_TRUE(a.bootstrap());
    ASSERT_TRUE(b.bootstrap());
    // Bob's server now holds only keys whose signatures are not his device's.
    QList<E2eOneTimeKey> forged;
    for (int i = 0; i < 100; ++i)
        forged << E2eOneTimeKey{QStringLiteral("f%1").arg(i), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
                                QStringLiteral("c2lnbmF0dXJl")};
    E2eOtkClient otk(b.service->parts().iq().sendIqXmlFunction());
    ASSERT_EQ(runTask(otk.upload(newE2eIqId(), forged, QString::number(*b.layer->ownDeviceId()), b.jid())), 100);

    const QString id = XmppService::newStanzaId();
    const QString envelope = buildEnvelope(QString(), a.jid(), id, E2eKind::session, b.jid(), 1);
    try {
        (void)runTask(a.layer->sendE2eEnvelopeWithResync(envelope, id, b.jid(), true));
        ADD_FAILURE();
    } catch (const E2eException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("E2E: no reachable recipient devices"));
    }
    const QString device = b.jid() + QLatin1Char('/') + QString::number(*b.layer->ownDeviceId());
    EXPECT_TRUE(a.logged(QStringLiteral("[e2e] claimed key of %1 fails its signature").arg(device)));
    EXPECT_TRUE(a.logged(QStringLiteral("[e2e] skip unreachable device %1 (no session, no OTK)").arg(device)));
    EXPECT_TRUE(runTask(a.db->getAllOlmSessions()).value_or(QList<OlmSession>{{}}).isEmpty());
}

TEST(E2eSend, SessionsThatCannotBeStoredSendNothing)
{
    e2eAccount(QStringLiteral("sst_a"));
    e2eAccount(QStringLiteral("sst_b"));
    E2eDevice a(QStringLiteral("sst_a"));
    E2eDevice b(QStringLiteral("sst_b"));
    ASSERT_TRUE(a.bootstrap());
    ASSERT_TRUE(b.bootstrap());
    Inbox inB(b);
    const QString peer = b.jid();
    auto envelopeOf = [&](const QString &id, const QString &body) {
        return buildEnvelope(QStringLiteral("<body>") + body + QStringLiteral("</body>"), a.jid(), id, E2eKind::msg,
                             peer, 1);
    };
    const QString first = XmppService::newStanzaId();
    ASSERT_TRUE(runTask(a.layer->sendE2eEnvelope(envelopeOf(first, QStringLiteral("one")), first, peer, false)));
    ASSERT_TRUE(waitUntil([&] { return stored(b, first).has_value(); })) << dump(b);
    const auto sessionsBefore = runTask(a.db->getAllOlmSessions()).value_or(QList<OlmSession>());
    ASSERT_EQ(sessionsBefore.size(), 1);

    // The disk refuses every session write.
    const QString path = ChatDatabase::databasePath(a.dir.path(), a.db->name());
    RawDb(path).exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON OlmSession BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
                     "CREATE TRIGGER refuse_update BEFORE UPDATE ON OlmSession BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    const QString lost = XmppService::newStanzaId();
    EXPECT_THROW((void)runTask(a.layer->sendE2eEnvelope(envelopeOf(lost, QStringLiteral("two")), lost, peer, false)),
                 std::exception);
    // Through the outbox the message stays queued at status 0.
    const ChatMessage queued = runTask(a.service->sendMessage(peer, QStringLiteral("three"))).value();
    ASSERT_TRUE(waitUntil([&] { return a.logged(QStringLiteral("[e2e] queued ") + queued.localId); })) << dump(a);
    EXPECT_EQ(stored(a, queued.localId)->deliveryStatus, 0);
    const auto sessionsAfter = runTask(a.db->getAllOlmSessions()).value_or(QList<OlmSession>());
    ASSERT_EQ(sessionsAfter.size(), 1);
    EXPECT_EQ(sessionsAfter[0].sessionPickleEnc, sessionsBefore[0].sessionPickleEnc);

    // Once the disk takes writes again the next message goes out, and it is the only one since the first.
    RawDb(path).exec("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;");
    const QString next = XmppService::newStanzaId();
    ASSERT_TRUE(runTask(a.layer->sendE2eEnvelope(envelopeOf(next, QStringLiteral("four")), next, peer, false)));
    ASSERT_TRUE(waitUntil([&] { return stored(b, next).has_value(); })) << dump(b);
    EXPECT_EQ(inB.received.size(), 2u);
    EXPECT_FALSE(stored(b, lost));
    EXPECT_FALSE(stored(b, queued.localId));

    // A store that closes under a send (sign-out) drops the session write: that send fails too.
    ASSERT_TRUE(runTask(a.db->close()));
    const QString closing = XmppService::newStanzaId();
    EXPECT_THROW((void)runTask(a.layer->sendE2eEnvelope(envelopeOf(closing, QStringLiteral("five")), closing, peer, false)),
                 std::exception);
}

// The recipients come from one store read: when it fails the send fails with that error, encrypts nothing and
// sends nothing; once the store reads again the next send goes out.
TEST(E2eSend, RecipientsThatCannotBeReadSendNothing)
{
    e2eAccount(QStringLiteral("rr_a"));
    e2eAccount(QStringLiteral("rr_b"));
    E2eDevice a(QStringLiteral("rr_a"));
    E2eDevice b(QStringLiteral("rr_b"));
    ASSERT_TRUE(a.bootstrap());
    ASSERT_TRUE(b.bootstrap());
    Inbox inB(b);
    const QString peer = b.jid();
    auto envelopeOf = [&](const QString &id) {
        return buildEnvelope(QStringLiteral("<body>") + id + QStringLiteral("</body>"), a.jid(), id, E2eKind::msg,
                             peer, 1);
    };
    const QString path = ChatDatabase::databasePath(a.dir.path(), a.db->name());
    RawDb(path).exec("ALTER TABLE PeerDevice RENAME TO PeerDeviceGone");
    const QString lost = XmppService::newStanzaId();
    try {
        (void)runTask(a.layer->sendE2eEnvelope(envelopeOf(lost), lost, peer, false));
        ADD_FAILURE();
    } catch (const E2eSendStateError &) {
        ADD_FAILURE() << "a read failure is no state error: a re-sync would not help";
    } catch (const E2eException &e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("E2E: the recipients of %1 could not be read: ").arg(peer)))
            << e.message().toStdString();
    }
    EXPECT_TRUE(runTask(a.db->getAllOlmSessions()).value_or(QList<OlmSession>{{}}).isEmpty());

    RawDb(path).exec("ALTER TABLE PeerDeviceGone RENAME TO PeerDevice");
    const QString next = XmppService::newStanzaId();
    ASSERT_TRUE(runTask(a.layer->sendE2eEnvelopeWithResync(envelopeOf(next), next, peer, false)));
    ASSERT_TRUE(waitUntil([&] { return stored(b, next).has_value(); })) << dump(b);
    EXPECT_EQ(inB.received.size(), 1u);
    EXPECT_FALSE(stored(b, lost));
}

// Sends started together, each with its own claim-free encryption: the stored session is the one the last
// of them left, never an older pickle, and every message is readable.
TEST(E2eSend, ConcurrentSendsLeaveTheNewestSessionStored)
{
    e2eAccount(QStringLiteral("cc_a"));
    e2eAccount(QStringLiteral("cc_b"));
    E2eDevice a(QStringLiteral("cc_a"));
    E2eDevice b(QStringLiteral("cc_b"));
    ASSERT_TRUE(a.bootstrap());
    ASSERT_TRUE(b.bootstrap());
    Inbox inB(b);
    const QString peer = b.jid();
    auto envelopeOf = [&](const QString &id) {
        return buildEnvelope(QStringLiteral("<body>") + id + QStringLiteral("</body>"), a.jid(), id, E2eKind::msg,
                             peer, 1);
    };
    const QString first = XmppService::newStanzaId();
    ASSERT_TRUE(runTask(a.layer->sendE2eEnvelope(envelopeOf(first), first, peer, false)));

    QStringList ids;
    std::vector<QCoro::Task<QSet<qint64>>> sends;
    for (int i = 0; i < 6; ++i) {
        ids << XmppService::newStanzaId();
        sends.push_back(a.layer->sendE2eEnvelope(envelopeOf(ids.last()), ids.last(), peer, false));
    }
    auto all = [](std::vector<QCoro::Task<QSet<qint64>>> tasks) -> QCoro::Task<int> {
        int reached = 0;
        for (auto &task : tasks)
            reached += int((co_await std::move(task)).size());
        co_return reached;
    };
    EXPECT_EQ(runTask(all(std::move(sends))), 6);

    const auto rows = runTask(a.db->getAllOlmSessions()).value_or(QList<OlmSession>());
    ASSERT_EQ(rows.size(), 1);
    const auto current = runTask(a.layer->bootstrap().worker()->persistSession(rows[0].bareJid, rows[0].deviceId, rows[0].sessionId));
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(rows[0].sessionPickleEnc, *current);
    for (const QString &id : ids)
        EXPECT_TRUE(waitUntil([&] { return stored(b, id).has_value(); })) << dump(b);
}

TEST(E2eDeviceLists, RefreshesAreThrottled)
{
    e2eAccount(QStringLiteral("thr_a"));
    e2eAccount(QStringLiteral("thr_b"));
    E2eDevice alice(QStringLiteral("thr_a"));
    E2eDevice bob(QStringLiteral("thr_b"), {}, true);
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const auto refreshes = [&] {
        return bob.log.filter(QStringLiteral("[e2e] refresh device list for thr_a@localhost")).size();
    };
    const auto ensure = [&](std::optional<qint64> device, bool throttle) {
        ASSERT_TRUE(runTask(bob.layer->ensurePeerE2eDevices(aliceJid, device, throttle)));
    };
    // Send side: first use fetches, 10 s later not, 301 s after the fetch again.
    ensure(std::nullopt, false);
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(bob.activeDevices(aliceJid).size(), 1);
    bob.clock->advance(std::chrono::seconds(10));
    ensure(std::nullopt, false);
    EXPECT_EQ(refreshes(), 1);
    bob.clock->advance(std::chrono::seconds(291));
    ensure(std::nullopt, false);
    EXPECT_EQ(refreshes(), 2);
    // A known device never fetches; an unknown one fetches, throttled once per 60 s per device.
    ensure(*alice.layer->ownDeviceId(), true);
    EXPECT_EQ(refreshes(), 2);
    ensure(424242, true);
    EXPECT_EQ(refreshes(), 3);
    bob.clock->advance(std::chrono::seconds(30));
    ensure(424242, true);
    EXPECT_EQ(refreshes(), 3);
    ensure(424242, false);
    EXPECT_EQ(refreshes(), 4);
    bob.clock->advance(std::chrono::seconds(31));
    ensure(424242, true);
    EXPECT_EQ(refreshes(), 5);
    // A lost session forgets the send-side times: the next send fetches at once.
    EXPECT_FALSE(bob.layer->peers()._peerDevicesStale(aliceJid));
    bob.layer->sessionLost();
    EXPECT_TRUE(bob.layer->peers()._peerDevicesStale(aliceJid));
    ensure(std::nullopt, false);
    EXPECT_EQ(refreshes(), 6);
    // The list node was subscribed once.
    EXPECT_TRUE(bob.layer->peers().subscribedDeviceLists.contains(aliceJid));
}

namespace {

// Answers every read with "absent" and accepts every write without keeping it.
class ForgetfulStore final : public SecureStore {
public:
    QCoro::Task<SecureStoreRead> read(QString, std::chrono::milliseconds) override { co_return SecureStoreRead{}; }
    QCoro::Task<SecureStoreStatus> write(QString, QString, std::chrono::milliseconds) override
    {
        co_return SecureStoreStatus{};
    }
    QCoro::Task<SecureStoreStatus> remove(QString, std::chrono::milliseconds) override { co_return SecureStoreStatus{}; }
    QCoro::Task<SecureStoreStatus> removeAll(std::chrono::milliseconds) override { co_return SecureStoreStatus{}; }
};

} // namespace

TEST(E2eBootstrap, KeychainTroubleDefersWithoutTouchingTheDevice)
{
    e2eAccount(QStringLiteral("kc_a"));
    // Unreadable: deferred, nothing made, and the next trigger tries again.
    auto failing = std::make_shared<MemorySecureStore>();
    failing->setFailure(QStringLiteral("keychain locked"));
    E2eDevice locked(QStringLiteral("kc_a"), failing);
    ASSERT_TRUE(locked.connect());
    ASSERT_TRUE(waitUntil([&] { return locked.logged(QStringLiteral("[e2e] keystore unavailable")); }));
    EXPECT_FALSE(locked.layer->bootstrap().bootstrapEnsured());
    EXPECT_EQ(locked.identity(), std::nullopt);
    failing->setFailure(std::nullopt);
    runTask(locked.service->ensureE2eBootstrapped(), std::chrono::seconds(40));
    EXPECT_TRUE(locked.logged(QStringLiteral("[e2e] bootstrap done")));
    ASSERT_TRUE(locked.identity());

    // A pickle key that does not stay in the keychain is never used: no account is pickled under it.
    E2eDevice forgetful(QStringLiteral("kc_a"), std::make_shared<ForgetfulStore>());
    ASSERT_TRUE(forgetful.connect());
    ASSERT_TRUE(waitUntil([&] { return forgetful.logged(QStringLiteral("[e2e] pickle key not stored — deferring")); }));
    EXPECT_FALSE(forgetful.layer->bootstrap().bootstrapEnsured());
    EXPECT_EQ(forgetful.identity(), std::nullopt);
    EXPECT_EQ(forgetful.layer->bootstrap().worker(), nullptr);
    EXPECT_EQ(idsOf(serverList(locked, locked.jid())->entries), QSet<qint64>{locked.identity()->deviceId});
}

namespace {

// A keychain in memory that holds back the writes of one kind of item until released, as a keychain that
// asks the user first does.
class HeldWritesKeychain final : public SecureStore {
public:
    explicit HeldWritesKeychain(QString heldKind) : _heldKind(std::move(heldKind)) {}

    QCoro::Task<SecureStoreRead> read(QString key, std::chrono::milliseconds timeout) override
    {
        return inner.read(std::move(key), timeout);
    }
    QCoro::Task<SecureStoreStatus> write(QString key, QString value, std::chrono::milliseconds timeout) override
    {
        if (key.contains(QStringLiteral("ostrel_e2e_") + _heldKind + QLatin1Char('_'))) {
            ++held;
            const auto released = _released;
            while (!*released)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        }
        co_return co_await inner.write(std::move(key), std::move(value), timeout);
    }
    QCoro::Task<SecureStoreStatus> remove(QString key, std::chrono::milliseconds timeout) override
    {
        return inner.remove(std::move(key), timeout);
    }
    QCoro::Task<SecureStoreStatus> removeAll(std::chrono::milliseconds timeout) override
    {
        return inner.removeAll(timeout);
    }
    void release() { *_released = true; }

    MemorySecureStore inner;
    int held = 0;

private:
    QString _heldKind;
    std::shared_ptr<bool> _released = std::make_shared<bool>(false);
};

} // namespace

// Signing out while the keychain still stores a new account's master key: the keychain answers after the
// encryption layer is gone, and the bootstrap stops there instead of going on with the layer's keystore.
TEST(E2eBootstrap, SigningOutWhileTheKeychainStoresTheNewKeysEndsTheBootstrap)
{
    e2eAccount(QStringLiteral("kcheld_a"));
    auto keychain = std::make_shared<HeldWritesKeychain>(QString::fromLatin1(E2eKeystore::kMasterSigningKeyKind));
    auto device = std::make_unique<E2eDevice>(QStringLiteral("kcheld_a"), keychain);
    ASSERT_TRUE(device->connect());
    ASSERT_TRUE(waitUntil([&] { return keychain->held > 0; }, std::chrono::seconds(40)));
    const QString jid = device->jid();
    device.reset();
    keychain->release();
    ASSERT_TRUE(waitUntil([&] { return keychain->inner.items().contains(E2eKeystore::itemName(
                                           QString::fromLatin1(E2eKeystore::kMasterSigningKeyKind), jid)); }));
    (void)waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(keychain->inner.items().contains(
        E2eKeystore::itemName(QString::fromLatin1(E2eKeystore::kBackupKeyKind), jid)));
    EXPECT_FALSE(keychain->inner.items().contains(
        E2eKeystore::itemName(QString::fromLatin1(E2eKeystore::kRecoveryPhraseKind), jid)));
}

TEST(E2eBootstrap, UnreadableAccountIsReplacedAndTheOldDeviceRevoked)
{
    e2eAccount(QStringLiteral("corrupt_a"));
    E2eDevice a(QStringLiteral("corrupt_a"));
    ASSERT_TRUE(a.bootstrap());
    const qint64 oldId = a.identity()->deviceId;
    OlmSession stray;
    stray.bareJid = QStringLiteral("x@localhost");
    stray.deviceId = 1;
    stray.sessionId = QStringLiteral("s");
    stray.sessionPickleEnc = QStringLiteral("garbage");
    ASSERT_TRUE(runTask(a.db->saveOlmSession(stray)));

    DeviceIdentity broken = *a.identity();
    broken.accountPickleEnc = QStringLiteral("not a pickle");
    ASSERT_TRUE(runTask(a.db->saveDeviceIdentity(broken)));
    a.restart();
    ASSERT_TRUE(a.bootstrap());
    EXPECT_TRUE(a.logged(QStringLiteral("re-provisioning this device")));
    const qint64 newId = a.identity()->deviceId;
    EXPECT_NE(newId, oldId);
    EXPECT_TRUE(runTask(a.db->getAllOlmSessions()).value_or(QList<OlmSession>{{}}).isEmpty());
    const auto list = serverList(a, a.jid());
    ASSERT_TRUE(list);
    EXPECT_TRUE(verifyDeviceList(*list));
    EXPECT_EQ(idsOf(list->entries), QSet<qint64>{newId});
    EXPECT_EQ(list->revoked, QSet<qint64>{oldId});
    EXPECT_TRUE(canonicalDeviceList(list->entries, list->mskPublic, list->revoked, list->version)
                    .startsWith("ostrel-e2e-devices-v2\n"));
    EXPECT_EQ(a.account(a.jid())->revokedDeviceIds, QList<qint64>{oldId});
    // The phrase in the keychain opened the stored keys: no new phrase.
    EXPECT_EQ(a.countStates(XmppEventType::keyBackupRequired), 0);
}

TEST(E2eBootstrap, StoredMasterKeyThatDoesNotMatchItsSeedIsRefused)
{
    e2eAccount(QStringLiteral("mskmm_a"));
    E2eDevice first(QStringLiteral("mskmm_a"));
    ASSERT_TRUE(first.bootstrap());
    const QString phrase = runTask(first.keystore().recoveryPhrase(first.jid())).value_or(std::nullopt).value_or(QString());
    E2eSecretStorageClient storage(first.service->parts().iq().sendIqXmlFunction());
    const auto blob = runTask(storage.get(newE2eIqId(), first.jid()));
    ASSERT_TRUE(blob);
    E2eAccountKeys keys = runTask(openSecretStorage(phrase, blob->blob)).value();
    keys.mskPub = masterPublicKeyFromSeed(QString::fromLatin1(QByteArray(32, 'y').toBase64()));
    const QString forged = runTask(sealSecretStorage(keys, phrase)).value();
    ASSERT_TRUE(runTask(storage.put(forged, newE2eIqId(), first.jid())).value_or(false));
    const auto before = serverList(first, first.jid());
    ASSERT_TRUE(before);

    // A device joining with the phrase refuses the keys and publishes nothing under them.
    auto second = deviceWithPhrase(first);
    ASSERT_TRUE(second->bootstrap());
    EXPECT_TRUE(second->logged(
        QStringLiteral("[e2e] bootstrap failed: E2E: master public key in secret storage does not match its seed")))
        << second->log.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(runTask(second->layer->bootstrap().isE2eProvisioned()).value_or(true));
    const auto after = serverList(first, first.jid());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->version, before->version);
    EXPECT_EQ(idsOf(after->entries), idsOf(before->entries));
}
