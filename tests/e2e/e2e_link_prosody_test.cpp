// Linking a second device on a real Prosody with the encryption component: both directions of the QR code,
// a third client of the account that never read the code, the progress both devices report, and the
// history-restore outcomes a linked device reports.
#include "crypto/e2e/e2e_backup.h"
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_linking.h"
#include "crypto/e2e/e2e_pep.h"
#include "e2e_rig.h"
#include "xmpp/xmpp_client.h"

#include <algorithm>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kPal = QStringLiteral("pal@localhost");

std::string logOf(const E2eDevice &d)
{
    return d.log.join(QLatin1Char('\n')).toStdString();
}

QString mskOf(E2eDevice &d)
{
    return runTask(d.keystore().msk(d.jid())).value_or(std::nullopt).value_or(QString());
}

QString backupKeyOf(E2eDevice &d)
{
    return runTask(d.keystore().backupKey(d.jid())).value_or(std::nullopt).value_or(QString());
}

void addMessages(E2eDevice &d, int count, int bodySize)
{
    for (int i = 0; i < count; ++i) {
        ChatMessage m;
        m.chatJid = kPal;
        m.localId = QStringLiteral("m%1").arg(i, 4, 10, QLatin1Char('0'));
        m.fromJid = d.jid();
        m.toJid = kPal;
        m.body = m.localId + QLatin1Char(' ') + QString(bodySize, QLatin1Char('x'));
        m.timestamp = 1700000000000 + i * 1000;
        m.isOutgoing = true;
        m.isRead = true;
        m.deliveryStatus = 2;
        ASSERT_TRUE(runTask(d.db->upsertMessage(m)));
    }
}

qint64 countOf(E2eDevice &d)
{
    return runTask(d.db->messageCount(kPal)).value_or(-1);
}

// Every value the device's link progress takes, in order.
struct ProgressLog {
    explicit ProgressLog(E2eDevice &d)
    {
        d.layer->deviceLinking().linkProgress().listen([this](const E2eLinkProgress &p) { values.push_back(p); });
    }
    std::vector<E2eLinkProgress> values;
};

E2eLinkProgress progress(E2eLinkPhase phase, int done = 0, int total = 0,
                         E2eLinkFailure failure = E2eLinkFailure::none)
{
    return E2eLinkProgress{phase, done, total, failure};
}

std::string describe(const std::vector<E2eLinkProgress> &values)
{
    std::string text;
    for (const auto &p : values)
        text += std::to_string(int(p.phase)) + "(" + std::to_string(p.done) + "/" + std::to_string(p.total) + "," +
                std::to_string(int(p.failure)) + ") ";
    return text;
}

// Link messages and link requests this client's connection receives, as stanza text.
struct LinkWire {
    explicit LinkWire(E2eDevice &d)
    {
        QObject::connect(d.service->client(), &xmpp::XmppClient::messageReceived, d.service.get(),
                         [this](const xmpp::Stanza &s) {
                             if (parseDeviceLinkElement(s.element) || parseDeviceLinkRequestElement(s.element))
                                 stanzas << s.element.toString();
                         });
    }
    QStringList stanzas;
};

// A device of an account that already has keys elsewhere: it waits for a link.
void expectWaitingForLink(E2eDevice &d)
{
    ASSERT_TRUE(d.bootstrap()) << logOf(d);
    ASSERT_TRUE(d.layer->bootstrap().linkRequired()) << logOf(d);
    ASSERT_TRUE(mskOf(d).isEmpty());
}

void expectLinkedLike(E2eDevice &linked, E2eDevice &source)
{
    EXPECT_FALSE(mskOf(source).isEmpty());
    EXPECT_EQ(mskOf(linked), mskOf(source));
    EXPECT_EQ(backupKeyOf(linked), backupKeyOf(source));
    EXPECT_FALSE(linked.layer->bootstrap().linkRequired());
    EXPECT_EQ(linked.countStates(XmppEventType::e2eLinked), 1);
    EXPECT_TRUE(runTask(linked.layer->bootstrap().isE2eProvisioned()).value_or(false));
    // The source device follows the signed own list and now sees the linked device in it.
    const qint64 linkedId = linked.identity()->deviceId;
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto devices = source.activeDevices(source.jid());
            return std::any_of(devices.begin(), devices.end(), [&](const PeerDevice &p) { return p.deviceId == linkedId; });
        },
        15s))
        << logOf(source);
}

} // namespace

TEST(DeviceLinkWire, LinkElementsAreReadOnlyDirectlyUnderTheMessage)
{
    auto parse = [](const char *text) { return *xmpp::XmlElement::parse(QString::fromUtf8(text)); };
    const auto link = parseDeviceLinkElement(
        parse(R"(<message><link xmlns="urn:ostrel:e2e:0" rid="42" eph="EPH" secret="S">  sealed
</link></message>)"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->targetDeviceId, 42);
    EXPECT_EQ(link->ephemeralKey, QStringLiteral("EPH"));
    EXPECT_EQ(link->sealed, QStringLiteral("sealed"));

    const auto request = parseDeviceLinkRequestElement(
        parse(R"(<message><link-request xmlns="urn:ostrel:e2e:0" rid="1" nid="2" eph="E" proof="P"/></message>)"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->targetDeviceId, 1);
    EXPECT_EQ(request->newDeviceId, 2);
    EXPECT_EQ(request->ephemeralKey, QStringLiteral("E"));
    EXPECT_EQ(request->proof, QStringLiteral("P"));

    const auto odd = parseDeviceLinkRequestElement(
        parse(R"(<message><link-request xmlns="urn:ostrel:e2e:0" rid="seven" nid="2x"/></message>)"));
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->targetDeviceId);
    EXPECT_FALSE(odd->newDeviceId);
    EXPECT_TRUE(odd->ephemeralKey.isEmpty());
    EXPECT_TRUE(odd->proof.isEmpty());
    EXPECT_FALSE(parseDeviceLinkElement(parse(R"(<message><link xmlns="urn:ostrel:e2e:0" eph="E">x</link></message>)"))
                     ->targetDeviceId);

    for (const char *text : {R"(<message><link xmlns="urn:other" rid="1"/></message>)",
                             R"(<message><received xmlns="urn:xmpp:carbons:2"><forwarded xmlns="urn:xmpp:forward:0">)"
                             R"(<message><link xmlns="urn:ostrel:e2e:0" rid="1" eph="E">x</link></message>)"
                             R"(</forwarded></received></message>)",
                             R"(<message><body>link</body></message>)"}) {
        EXPECT_FALSE(parseDeviceLinkElement(parse(text))) << text;
        EXPECT_FALSE(parseDeviceLinkRequestElement(parse(text))) << text;
    }

    // The secret stays off the wire; what travels is escaped.
    const QString message = deviceLinkMessageXml(QStringLiteral("a@localhost"), QStringLiteral("id\""), 9,
                                                 QStringLiteral("K+/="), QStringLiteral("<sealed>"));
    EXPECT_EQ(message, QStringLiteral("<message to=\"a@localhost\" type=\"chat\" id=\"id&quot;\"><link "
                                      "xmlns=\"urn:ostrel:e2e:0\" rid=\"9\" eph=\"K+/=\">&lt;sealed&gt;</link></message>"));
    EXPECT_EQ(deviceLinkRequestXml(QStringLiteral("a@localhost"), QStringLiteral("i"), 9, 10, QStringLiteral("E"),
                                   QStringLiteral("P")),
              QStringLiteral("<message to=\"a@localhost\" type=\"chat\" id=\"i\"><link-request "
                             "xmlns=\"urn:ostrel:e2e:0\" rid=\"9\" nid=\"10\" eph=\"E\" proof=\"P\"/></message>"));
}

// The new device shows the code; the provisioned device scans it and sends the keys.
TEST(DeviceLink, NewDeviceShowsTheCodeAndReceivesKeysTailAndHistory)
{
    const QString user = QStringLiteral("lnka") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(user);
    E2eDevice first(user);
    ASSERT_TRUE(first.bootstrap()) << logOf(first);
    ASSERT_TRUE(first.logged(QStringLiteral("bootstrap done"))) << logOf(first);
    // About 48 KB of history: the backup upload takes two chunks.
    addMessages(first, 120, 300);

    E2eDevice second(user);
    expectWaitingForLink(second);
    EXPECT_EQ(second.countStates(XmppEventType::e2eNeedsLink), 1);
    ProgressLog firstProgress(first);
    ProgressLog secondProgress(second);

    const std::optional<LinkingOffer> offer = runTask(second.layer->deviceLinking().startDeviceLink()).value_or(std::nullopt);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->rid, second.identity()->deviceId);
    EXPECT_FALSE(offer->c.isEmpty());
    EXPECT_FALSE(offer->e.isEmpty());
    const LinkingOffer scanned = LinkingOffer::fromQrPayload(offer->toQrPayload());
    EXPECT_EQ(scanned, *offer);

    ASSERT_TRUE(runTask(first.layer->deviceLinking().completeDeviceLink(scanned, newLinkingEphemeral()), 60s).value_or(false))
        << logOf(first);
    ASSERT_TRUE(waitUntil([&] { return second.countStates(XmppEventType::e2eLinked) == 1; }, 40s)) << logOf(second);

    expectLinkedLike(second, first);
    EXPECT_TRUE(second.logged(QStringLiteral("[e2e] link tail imported 50 rows"))) << logOf(second);
    EXPECT_EQ(countOf(second), 120) << "the rest came from the server backup";

    // Preparing, then the chunk counters of the upload from 0 to all, then done.
    const auto &seen = firstProgress.values;
    ASSERT_GE(seen.size(), 5u) << describe(seen);
    const int chunks = seen[1].total;
    EXPECT_GE(chunks, 2);
    std::vector<E2eLinkProgress> expected{progress(E2eLinkPhase::preparing)};
    for (int done = 0; done <= chunks; ++done)
        expected.push_back(progress(E2eLinkPhase::preparing, done, chunks));
    expected.push_back(progress(E2eLinkPhase::done));
    EXPECT_EQ(describe(seen), describe(expected));
    EXPECT_EQ(describe(secondProgress.values),
              describe({progress(E2eLinkPhase::idle), progress(E2eLinkPhase::restoring), progress(E2eLinkPhase::done)}));
    EXPECT_FALSE(second.layer->deviceLinking().hasPendingLink());

    // The offer served once: the same link again finds nothing pending.
    EXPECT_FALSE(runTask(second.layer->deviceLinking().acceptDeviceLink(offer->eph, QStringLiteral("AAAA"))).value_or(true));

    // A restart of the linked device takes the keychain keys and publishes as usual, with no event.
    second.restart();
    ASSERT_TRUE(second.bootstrap()) << logOf(second);
    EXPECT_TRUE(second.logged(QStringLiteral("bootstrap done"))) << logOf(second);
    EXPECT_EQ(second.countStates(XmppEventType::e2eNeedsLink), 0);
}

// The provisioned device shows the code; the new device scans it and asks. A third client of the account
// that never read the code asks too and gets nothing.
TEST(DeviceLink, ExistingDeviceShowsTheCodeAndOnlyTheScanningDeviceIsAnswered)
{
    const QString user = QStringLiteral("lnkb") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(user);
    E2eDevice first(user);
    ASSERT_TRUE(first.bootstrap()) << logOf(first);
    addMessages(first, 10, 20);
    E2eDevice second(user);
    expectWaitingForLink(second);
    E2eDevice third(user);
    expectWaitingForLink(third);
    LinkWire thirdSees(third);
    ProgressLog firstProgress(first);
    ProgressLog secondProgress(second);

    const std::optional<LinkingOffer> offer = runTask(first.layer->deviceLinking().startDeviceLink()).value_or(std::nullopt);
    ASSERT_TRUE(offer);
    const qint64 firstId = first.identity()->deviceId;
    const qint64 thirdId = third.identity()->deviceId;
    EXPECT_EQ(offer->rid, firstId);

    // The third client makes up requests: without a proof, and with one made from a secret of its own.
    const LinkingEphemeral forger = newLinkingEphemeral();
    const QString bare = first.jid();
    third.service->client()->sendRaw(QStringLiteral("<message to=\"%1\" type=\"chat\" id=\"f1\"><link-request "
                                                    "xmlns=\"urn:ostrel:e2e:0\" rid=\"%2\" nid=\"%3\" eph=\"%4\"/></message>")
                                         .arg(bare)
                                         .arg(firstId)
                                         .arg(thirdId)
                                         .arg(forger.publicKeyB64()));
    third.service->client()->sendRaw(deviceLinkRequestXml(
        bare, QStringLiteral("f2"), firstId, thirdId, forger.publicKeyB64(),
        linkRequestProof(forger.secretB64(), firstId, thirdId, forger.publicKeyB64())));
    ASSERT_TRUE(waitUntil(
        [&] {
            return first.log.filter(QStringLiteral("does not prove the shown code")).size() == 2;
        },
        10s))
        << logOf(first);
    EXPECT_EQ(first.layer->deviceLinking().linkMessagesSent, 0);
    EXPECT_TRUE(first.layer->deviceLinking().hasPendingLink()) << "the offer stays open for the device that read it";

    // The scanning device asks with a proof of the code it read.
    const LinkingOffer scanned = LinkingOffer::fromQrPayload(offer->toQrPayload());
    ASSERT_TRUE(runTask(second.layer->deviceLinking().requestDeviceLink(scanned, newLinkingEphemeral())).value_or(false));
    ASSERT_TRUE(waitUntil([&] { return second.countStates(XmppEventType::e2eLinked) == 1; }, 40s))
        << logOf(first) << "\n---\n" << logOf(second);
    expectLinkedLike(second, first);
    EXPECT_EQ(countOf(second), 10);
    EXPECT_EQ(first.layer->deviceLinking().linkMessagesSent, 1);

    // What the third client saw on the wire: the requests and the one link, which carries no secret and is
    // addressed to the scanning device.
    ASSERT_TRUE(waitUntil([&] { return !thirdSees.stanzas.filter(QStringLiteral("<link ")).isEmpty(); }, 5s));
    for (const QString &stanza : thirdSees.stanzas) {
        EXPECT_FALSE(stanza.contains(offer->s)) << stanza.toStdString();
        EXPECT_FALSE(stanza.contains(QStringLiteral("secret="))) << stanza.toStdString();
    }
    const QString linkStanza = thirdSees.stanzas.filter(QStringLiteral("<link ")).first();
    EXPECT_TRUE(linkStanza.contains(QStringLiteral("rid=\"%1\"").arg(second.identity()->deviceId)))
        << linkStanza.toStdString();
    EXPECT_TRUE(mskOf(third).isEmpty());
    EXPECT_TRUE(third.layer->bootstrap().linkRequired());
    EXPECT_EQ(third.countStates(XmppEventType::e2eLinked), 0);

    // The offer served once: the scanning device's own request sent again is not answered.
    const QString replay = thirdSees.stanzas.filter(QStringLiteral("<link-request")).filter(QStringLiteral("proof=")).last();
    const auto replayed = parseDeviceLinkRequestElement(*xmpp::XmlElement::parse(replay));
    ASSERT_TRUE(replayed && replayed->newDeviceId == second.identity()->deviceId) << replay.toStdString();
    third.service->client()->sendRaw(deviceLinkRequestXml(bare, QStringLiteral("f3"), firstId, *replayed->newDeviceId,
                                                          replayed->ephemeralKey, replayed->proof));
    (void)waitUntil([] { return false; }, 1500ms);
    EXPECT_EQ(first.layer->deviceLinking().linkMessagesSent, 1);

    EXPECT_EQ(describe(firstProgress.values),
              describe({progress(E2eLinkPhase::idle), progress(E2eLinkPhase::preparing), progress(E2eLinkPhase::done)}));
    EXPECT_EQ(describe(secondProgress.values),
              describe({progress(E2eLinkPhase::restoring), progress(E2eLinkPhase::restoring),
                        progress(E2eLinkPhase::done)}));
}

// The keys arrive, but the server backup is missing, sealed under another key, or older than the sender
// said: the device is linked all the same and reports why its history is missing.
TEST(DeviceLink, HistoryRestoreFailuresAreReportedAndTheDeviceIsLinked)
{
    const QString user = QStringLiteral("lnkc") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(user);
    // A device made the account's keys and is gone; the server holds its secret storage, no backup.
    auto source = std::make_unique<E2eDevice>(user);
    ASSERT_TRUE(source->bootstrap()) << logOf(*source);
    const QString msk = mskOf(*source);
    const QString bk = backupKeyOf(*source);
    ASSERT_FALSE(msk.isEmpty());
    source.reset();

    const QString historyJson = QStringLiteral(R"({"version":3,"rows":[]})");
    const struct {
        const char *name;
        std::optional<QString> serverBlobKey; // the backup put on the server first, under this key
        quint64 serverVersion;
        qint64 linkVersion;
        E2eLinkProgress ending;
    } cases[] = {
        {"no backup", std::nullopt, 0, 0, progress(E2eLinkPhase::failed, 0, 0, E2eLinkFailure::noBackup)},
        {"another key", QString::fromLatin1(QByteArray(32, '\x01').toBase64()), 3, 3,
         progress(E2eLinkPhase::failed, 0, 0, E2eLinkFailure::decrypt)},
        {"older than sent", bk, 4, 5, progress(E2eLinkPhase::failed, 0, 0, E2eLinkFailure::stale)},
        {"current", bk, 5, 5, progress(E2eLinkPhase::done)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        E2eDevice device(user);
        expectWaitingForLink(device);
        if (c.serverBlobKey) {
            const QString blob = runTask(sealBackup(*c.serverBlobKey, historyJson.toUtf8(), c.serverVersion)).value();
            E2eBackupClient client(device.service->parts().iq().sendIqXmlFunction());
            ASSERT_TRUE(runTask(client.put(blob, newE2eIqId(), device.jid(), qint64(c.serverVersion))).value_or(false));
        }
        ProgressLog log(device);
        const std::optional<LinkingOffer> offer = runTask(device.layer->deviceLinking().startDeviceLink()).value_or(std::nullopt);
        ASSERT_TRUE(offer);

        // The provisioned side, done by hand: its own ephemeral, the code's secret, the keys and version.
        const LinkingEphemeral sender = newLinkingEphemeral();
        LinkingPayload payload{bk, c.linkVersion, std::nullopt, QString(), msk};
        const QString sealed =
            runTask(sealLinkingPayload(deriveLinkingChannelKey(sender, offer->s, offer->eph), payload)).value();
        EXPECT_TRUE(runTask(device.layer->deviceLinking().acceptDeviceLink(sender.publicKeyB64(), sealed), 40s).value_or(false))
            << logOf(device);

        EXPECT_EQ(describe(log.values), describe({progress(E2eLinkPhase::idle), progress(E2eLinkPhase::restoring), c.ending}))
            << logOf(device);
        EXPECT_EQ(device.countStates(XmppEventType::e2eLinked), 1);
        EXPECT_FALSE(device.layer->bootstrap().linkRequired());
        EXPECT_EQ(mskOf(device), msk);
        EXPECT_EQ(backupKeyOf(device), bk);
    }
}

// A link sealed for another attempt does not open: nothing is stored and the device stays unlinked.
TEST(DeviceLink, LinkOfAnotherAttemptFailsAndStoresNothing)
{
    const QString user = QStringLiteral("lnkd") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(user);
    E2eDevice first(user);
    ASSERT_TRUE(first.bootstrap()) << logOf(first);
    E2eDevice second(user);
    expectWaitingForLink(second);
    ProgressLog log(second);

    const std::optional<LinkingOffer> stale = runTask(second.layer->deviceLinking().startDeviceLink()).value_or(std::nullopt);
    ASSERT_TRUE(stale);
    const std::optional<LinkingOffer> current = runTask(second.layer->deviceLinking().startDeviceLink()).value_or(std::nullopt);
    ASSERT_TRUE(current);
    EXPECT_NE(stale->s, current->s);

    // The provisioned device answers the code that is no longer shown.
    ASSERT_TRUE(runTask(first.layer->deviceLinking().completeDeviceLink(*stale, newLinkingEphemeral()), 60s).value_or(false));
    ASSERT_TRUE(waitUntil([&] { return second.logged(QStringLiteral("[e2e] device link failed")); }, 20s))
        << logOf(second);
    EXPECT_EQ(log.values.back(), progress(E2eLinkPhase::failed));
    EXPECT_TRUE(mskOf(second).isEmpty());
    EXPECT_TRUE(second.layer->bootstrap().linkRequired());
    EXPECT_EQ(second.countStates(XmppEventType::e2eLinked), 0);

    // A device without the account keys cannot complete a link: it says so and sends nothing.
    ProgressLog secondAsSender(second);
    EXPECT_FALSE(runTask(second.layer->deviceLinking().completeDeviceLink(*current, newLinkingEphemeral())).value_or(true));
    EXPECT_EQ(secondAsSender.values.back(), progress(E2eLinkPhase::failed));
    EXPECT_EQ(second.layer->deviceLinking().linkMessagesSent, 0);
}

TEST(DeviceLink, LinkedMasterPublicKeyThatIsNotItsSeedsIsRefused)
{
    const QString user = QStringLiteral("lnkm") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(user);
    E2eDevice first(user);
    ASSERT_TRUE(first.bootstrap()) << logOf(first);
    E2eDevice second(user);
    expectWaitingForLink(second);
    const QString seed = mskOf(first);
    const QString wrongPub = masterPublicKeyFromSeed(QString::fromLatin1(QByteArray(32, 'w').toBase64()));
    const auto listed = [&] {
        const auto xml = runTask(first.layer->peers().fetchE2eDeviceList(first.jid())).value_or(std::nullopt);
        return xml ? parseDeviceListXml(*xml).entries.size() : qsizetype(-1);
    };
    const qsizetype before = listed();

    // The sealed keys are opened with the shown code's secret; only the public key does not follow from the seed.
    for (const QString &pub : {wrongPub, masterPublicKeyFromSeed(seed)}) {
        const std::optional<LinkingOffer> offer = runTask(second.layer->deviceLinking().startDeviceLink()).value_or(std::nullopt);
        ASSERT_TRUE(offer);
        const LinkingEphemeral own = newLinkingEphemeral();
        LinkingPayload payload;
        payload.mskSecretB64 = seed;
        payload.mskPublicB64 = pub;
        payload.backupKeyB64 = backupKeyOf(first);
        const QString sealed =
            sealLinkingPayloadNow(deriveLinkingChannelKey(own, offer->s, offer->eph), payload);
        const bool accepted = runTask(second.layer->deviceLinking().acceptDeviceLink(own.publicKeyB64(), sealed), 60s).value_or(false);
        if (pub == wrongPub) {
            EXPECT_FALSE(accepted);
            EXPECT_TRUE(second.logged(
                QStringLiteral("[e2e] device link failed: E2E: linked master public key does not match its seed")))
                << logOf(second);
            EXPECT_TRUE(mskOf(second).isEmpty());
            EXPECT_TRUE(second.layer->bootstrap().linkRequired());
            EXPECT_EQ(listed(), before);
        } else {
            EXPECT_TRUE(accepted) << logOf(second);
            EXPECT_EQ(mskOf(second), seed);
            EXPECT_EQ(listed(), before + 1);
        }
    }
}

// Two instance profiles of one account on one keychain are two devices: the second links like another
// computer, by the code's text pasted (wrapped, as a mail would carry it), and a restart of each keeps its
// own identity. Afterwards both send and receive, and neither refuses its own signed list.
TEST(DeviceLink, TwoProfilesOfOneAccountOnOneKeychainAreTwoDevicesLinkedByTheCodeText)
{
    const QString user = QStringLiteral("lnkp") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(user);
    const QString palUser = QStringLiteral("lnkq") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(palUser);
    auto keychain = std::make_shared<MemorySecureStore>();
    E2eDevice first(user, keychain);
    ASSERT_TRUE(first.bootstrap()) << logOf(first);
    ASSERT_TRUE(first.logged(QStringLiteral("bootstrap done"))) << logOf(first);
    const qint64 firstId = first.identity()->deviceId;

    // The same keychain holds the account's phrase and keys, yet the second profile waits to be linked.
    E2eDevice second(user, keychain, false, QStringLiteral("work"));
    expectWaitingForLink(second);
    const std::optional<LinkingOffer> offer = runTask(second.layer->deviceLinking().startDeviceLink()).value_or(std::nullopt);
    ASSERT_TRUE(offer);
    QString text = offer->toQrPayload();
    for (qsizetype at = 60; at < text.size(); at += 62)
        text.insert(at, QStringLiteral("\r\n"));
    const LinkingOffer pasted = LinkingOffer::fromQrPayload(QStringLiteral("  ") + text + QStringLiteral("\n"));
    EXPECT_EQ(pasted, *offer);
    ASSERT_TRUE(runTask(first.layer->deviceLinking().completeDeviceLink(pasted, newLinkingEphemeral()), 60s).value_or(false))
        << logOf(first);
    ASSERT_TRUE(waitUntil([&] { return second.countStates(XmppEventType::e2eLinked) == 1; }, 40s)) << logOf(second);
    expectLinkedLike(second, first);
    const qint64 secondId = second.identity()->deviceId;
    EXPECT_NE(secondId, firstId);

    // Each restarts on its own items and stays the device it was.
    for (E2eDevice *d : {&first, &second}) {
        d->restart();
        ASSERT_TRUE(d->bootstrap()) << logOf(*d);
        EXPECT_TRUE(d->logged(QStringLiteral("bootstrap done"))) << logOf(*d);
        EXPECT_FALSE(d->logged(QStringLiteral("re-provisioning"))) << logOf(*d);
        EXPECT_FALSE(d->layer->bootstrap().linkRequired());
    }
    EXPECT_EQ(first.identity()->deviceId, firstId);
    EXPECT_EQ(second.identity()->deviceId, secondId);
    EXPECT_EQ(mskOf(second), mskOf(first));

    E2eDevice pal(palUser);
    ASSERT_TRUE(pal.bootstrap()) << logOf(pal);
    const ChatMessage out = runTask(second.service->sendMessage(pal.jid(), QStringLiteral("from the second"))).value();
    ASSERT_TRUE(arrives(pal, out.localId)) << logOf(second) << logOf(pal);
    ASSERT_TRUE(arrives(first, out.localId)) << logOf(first);
    const ChatMessage back = runTask(pal.service->sendMessage(first.jid(), QStringLiteral("to both"))).value();
    ASSERT_TRUE(arrives(second, back.localId)) << logOf(pal) << logOf(second);
    ASSERT_TRUE(arrives(first, back.localId)) << logOf(first);
    const ChatMessage own = runTask(first.service->sendMessage(pal.jid(), QStringLiteral("from the first"))).value();
    ASSERT_TRUE(arrives(second, own.localId)) << logOf(second);

    // Own lists fetched again on both: each verifies under the account's key.
    for (E2eDevice *d : {&first, &second}) {
        const QList<PeerDevice> devices = runTask(d->layer->syncPeerDevices(d->jid())).value_or(QList<PeerDevice>());
        EXPECT_EQ(devices.size(), 2) << logOf(*d);
        EXPECT_EQ(loggedTimes(*d, QStringLiteral("not signed by the account's master key")), 0) << logOf(*d);
    }
}

// A profile set up by a version that kept one set of items per account keeps its device: its stored
// account opens under the shared items, which it copies into its own; another profile's store does not.
TEST(DeviceLink, AProfileOfAnEarlierVersionTakesOverTheSharedItemsOnlyForItsOwnDevice)
{
    const QString user = QStringLiteral("lnkm") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(user);
    auto keychain = std::make_shared<MemorySecureStore>();
    E2eDevice old(user, keychain);
    ASSERT_TRUE(old.bootstrap()) << logOf(old);
    ASSERT_TRUE(old.logged(QStringLiteral("bootstrap done"))) << logOf(old);
    const qint64 id = old.identity()->deviceId;
    const QString msk = mskOf(old);

    // The same store started under the profile name it had: the same device, now on items of its own.
    old.profile = QStringLiteral("desk");
    old.restart();
    ASSERT_TRUE(old.bootstrap()) << logOf(old);
    EXPECT_TRUE(old.logged(QStringLiteral("bootstrap done"))) << logOf(old);
    EXPECT_FALSE(old.logged(QStringLiteral("re-provisioning"))) << logOf(old);
    EXPECT_TRUE(old.logged(QStringLiteral("keeps its identity under items of its own"))) << logOf(old);
    EXPECT_EQ(old.identity()->deviceId, id);
    EXPECT_EQ(mskOf(old), msk);
    const E2eKeystore desk(keychain, QStringLiteral("desk"));
    EXPECT_EQ(runTask(desk.pickleKeyStrict(old.jid())).value_or(std::nullopt),
              runTask(E2eKeystore(keychain).pickleKeyStrict(old.jid())).value_or(std::nullopt));

    // A new store under another profile finds nothing of its own and waits to be linked.
    E2eDevice other(user, keychain, false, QStringLiteral("laptop"));
    expectWaitingForLink(other);
    EXPECT_FALSE(runTask(E2eKeystore(keychain, QStringLiteral("laptop")).pickleKeyStrict(other.jid()))
                     .value_or(std::nullopt)
                     .value_or(QString())
                     .isEmpty());
    EXPECT_NE(runTask(E2eKeystore(keychain, QStringLiteral("laptop")).pickleKeyStrict(other.jid())).value_or(std::nullopt),
              runTask(desk.pickleKeyStrict(old.jid())).value_or(std::nullopt));
}
