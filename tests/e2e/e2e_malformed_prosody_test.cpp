// Malformed Olm messages from a contact's real device, through a real Prosody: the pre-key message without
// its identity key (which made libolm read through a null pointer in the recipient's crypto worker) and a
// table of other broken pre-key and normal messages. The recipient stays up, shows each as unreadable, and
// a restart on the stored rows does not bring it down either.
#include "crypto/e2e/e2e_envelope.h"
#include "e2e_rig.h"
#include "fuzz/olm_wire.h"
#include "store/store_test_support.h"

#include <QDateTime>

using namespace ostrel;
using namespace ostrel::test;

namespace {

QString payloadText(const xmpp::XmlElement &encrypted, qint64 rid, int type)
{
    for (const auto *p : encrypted.childrenNamed(u"payload")) {
        if (p->attribute(u"rid").toLongLong() == rid && p->attribute(u"t").toInt() == type)
            return p->innerText().trimmed();
    }
    return {};
}

struct Broken {
    QString id;
    std::string name;
    QString message;
    int type = 0;
};

// Waits until no drain runs, then runs one and waits for it to end.
// A table of rows, each tried three times, on a machine that may be busy.
constexpr auto kSlow = std::chrono::seconds(60);

void drainOnce(E2eDevice &d)
{
    ASSERT_TRUE(waitUntil([&] { return !d.layer->drainRunning(); }, kSlow));
    (void)runTask(d.layer->_runE2eDrain(), kSlow);
    ASSERT_TRUE(waitUntil([&] { return !d.layer->drainRunning(); }, kSlow));
}

} // namespace

TEST(E2eMalformedMessages, BrokenPreKeyAndNormalMessagesLeaveTheRecipientUpAndShowAsUnreadable)
{
    e2eAccount(QStringLiteral("mf_a"));
    e2eAccount(QStringLiteral("mf_b"));
    E2eDevice alice(QStringLiteral("mf_a"));
    E2eDevice bob(QStringLiteral("mf_b"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const qint64 aliceDevice = *alice.layer->ownDeviceId();
    const qint64 bobDevice = *bob.layer->ownDeviceId();
    const QString aliceCurve = runTask(alice.layer->bootstrap()._ownCurve25519(alice.layer->bootstrap().worker())).value_or(QString());
    const QString bobCurve = runTask(bob.layer->bootstrap()._ownCurve25519(bob.layer->bootstrap().worker())).value_or(QString());
    ASSERT_FALSE(aliceCurve.isEmpty());

    // Bob's device opens the session with a real pre-key message; alice's answer makes his next one normal.
    Inbox atAlice(alice);
    const ChatMessage hello = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("hello"))).value();
    ASSERT_TRUE(arrives(alice, hello.localId)) << dump(bob) << dump(alice);
    QString prekey;
    for (const auto &e : atAlice.received) {
        if (prekey.isEmpty())
            prekey = payloadText(e, aliceDevice, 0);
    }
    ASSERT_FALSE(prekey.isEmpty());
    const ChatMessage reply = runTask(alice.service->sendMessage(bobJid, QStringLiteral("reply"))).value();
    ASSERT_TRUE(arrives(bob, reply.localId)) << dump(alice) << dump(bob);
    const QString envelope = buildEnvelope(QStringLiteral("<body>x</body>"), bobJid, QStringLiteral("n"), E2eKind::msg,
                                           aliceJid, QDateTime::currentMSecsSinceEpoch());
    const auto normal = runTask(bob.layer->bootstrap().worker()->encryptToDevice(aliceJid, aliceDevice, aliceCurve, std::nullopt,
                                                                     envelope))
                            .value();
    ASSERT_EQ(normal.type, E2eEncryptResult::kNormalMessage);

    std::vector<Broken> broken;
    const auto add = [&](const std::vector<olm::Variant> &variants, int type) {
        for (const auto &[name, bytes] : variants) {
            broken.push_back(Broken{QStringLiteral("bad-%1").arg(broken.size()), name,
                                    QString::fromStdString(olm::base64(bytes)), type});
        }
    };
    add(olm::brokenPreKeyMessages(olm::unbase64(prekey.toStdString())), E2eEncryptResult::kPreKeyMessage);
    add(olm::brokenNormalMessages(olm::unbase64(normal.message.toStdString())), E2eEncryptResult::kNormalMessage);
    ASSERT_EQ(broken.front().name, "no identity key");
    ASSERT_GT(broken.size(), 50u);

    for (const Broken &b : broken) {
        const QString xml = buildEncryptedElement({E2ePayload{b.message, aliceDevice, b.type}}, bobCurve, bobDevice);
        bob.service->sendSignal(buildE2eMessageStanza(xml, b.id, false, aliceJid));
    }
    // Every broken stanza reaches the store: queued, or settled already by the drains that intake started.
    const auto received = [&] {
        RawDb raw(ChatDatabase::databasePath(alice.dir.path(), alice.db->name()));
        const std::string from = bobJid.toStdString();
        return std::stoll(raw.rows("SELECT COUNT(*) FROM (SELECT dedupeKey FROM InboundCiphertext WHERE dedupeKey LIKE '"
                                   + from + "|bad-%' UNION SELECT '" + from
                                   + "|' || localId FROM ChatMessage WHERE localId LIKE 'bad-%')")[0][0]);
    };
    ASSERT_TRUE(waitUntil([&] { return received() == qint64(broken.size()); }, kSlow)) << dump(alice);
    const auto pending = [&] { return runTask(alice.db->pendingInboundCount()).value_or(-1); };

    // The same messages as stored rows that the process has not read yet when it stops, and a row that an
    // earlier process was reading twice when it went down (set aside without being read again).
    const auto storedRow = [&](const QString &id, const Broken &b) {
        InboundCiphertext r;
        r.dedupeKey = e2eDedupeKey(bobJid, id);
        r.fromJid = bobJid;
        r.senderDeviceId = bobDevice;
        r.toJid = aliceJid;
        r.encryptedXml = buildEncryptedElement({E2ePayload{b.message, aliceDevice, b.type}}, bobCurve, bobDevice);
        r.serverOrder = QDateTime::currentMSecsSinceEpoch();
        return r;
    };
    constexpr std::size_t kStored = 4;
    for (std::size_t i = 0; i < kStored; ++i)
        ASSERT_TRUE(runTask(alice.db->enqueueInboundCiphertext(storedRow(QStringLiteral("stored-%1").arg(i), broken[i])))
                        .value_or(false));
    const InboundCiphertext crashed = storedRow(QStringLiteral("crashed-twice"), broken.front());
    ASSERT_TRUE(runTask(alice.db->enqueueInboundCiphertext(crashed)).value_or(false));
    // The stored row's id while it waits to be read; none once it is settled.
    const auto crashedRow = [&]() -> std::optional<qint64> {
        RawDb raw(ChatDatabase::databasePath(alice.dir.path(), alice.db->name()));
        const auto rows = raw.rows("SELECT id FROM InboundCiphertext WHERE IFNULL(processed, 0) = 0 AND dedupeKey = '"
                                   + crashed.dedupeKey.toStdString() + "'");
        if (rows.empty())
            return std::nullopt;
        return std::stoll(rows[0][0]);
    };
    ASSERT_TRUE(crashedRow());
    (void)runTask(alice.db->markInboundStarted({*crashedRow()}));
    (void)runTask(alice.db->markInboundStarted({*crashedRow()}));
    ASSERT_GE(pending(), qint64(kStored + 1));

    // The process starts again on the stored rows: it reads them, and stays up.
    alice.restart();
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(waitUntil([&] { return !alice.layer->drainRunning() && !crashedRow(); }, kSlow)) << dump(alice);
    const auto crashedMessage = stored(alice, QStringLiteral("crashed-twice"));
    ASSERT_TRUE(crashedMessage);
    EXPECT_EQ(crashedMessage->decryptState, QStringLiteral("failed"));

    // Every broken message gives up on its third try and shows in the chat as a message that could not be read.
    // A pass reads the 40 oldest rows, so the later ones wait for the earlier ones to give up.
    for (int run = 0; run < 4 * int(E2eInboxDrain::kGiveUpAttempts) && pending() > 0; ++run)
        drainOnce(alice);
    EXPECT_EQ(pending(), 0) << dump(alice);
    for (std::size_t i = 0; i < broken.size(); ++i) {
        for (const QString &id : {broken[i].id, i < kStored ? QStringLiteral("stored-%1").arg(i) : broken[i].id}) {
            const auto m = stored(alice, id);
            ASSERT_TRUE(m) << broken[i].name << " " << id.toStdString();
            EXPECT_EQ(m->decryptState, QStringLiteral("failed")) << broken[i].name;
            EXPECT_TRUE(m->body.isEmpty()) << broken[i].name;
        }
    }

    // The session with bob still works both ways.
    const ChatMessage after = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("after"))).value();
    ASSERT_TRUE(arrives(alice, after.localId)) << dump(bob) << dump(alice);
    const ChatMessage back = runTask(alice.service->sendMessage(bobJid, QStringLiteral("back"))).value();
    ASSERT_TRUE(arrives(bob, back.localId)) << dump(alice) << dump(bob);
}
