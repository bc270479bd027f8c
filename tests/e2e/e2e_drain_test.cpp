// The pending-ciphertext drain on a real store with real crypto workers: alice's worker encrypts, bob's
// drain reads rows from his store. What is committed, what is retried, what gives up and how, and what must
// never be decrypted (unknown devices, replays).
#include "crypto/e2e/e2e_inbox_drain.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

#include <QDateTime>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const QString kAlice = QStringLiteral("alice@x");
const QString kBob = QStringLiteral("bob@x");
constexpr qint64 kAliceDevice = 11;
constexpr qint64 kBobDevice = 22;
constexpr qint64 kBobOtherDevice = 23;

struct Calls {
    QStringList resend;
    QStringList control;
    QStringList messages;
    QStringList signalled;
    QStringList refreshed;
    int wedged = 0;
    int batchBuilds = 0;
    // Published messages whose row or message was not yet stored when they were published.
    QStringList publishedEarly;
    // Unprocessed rows when each control was applied.
    QList<qint64> pendingAtControl;
};

struct DrainRig {
    DrainRig()
    {
        db = runTask(ChatDatabase::open(dir.path(), QStringLiteral("drain.db"))).value_or(nullptr);
        alice = runTask(E2eWorker::spawn(QStringLiteral("alice-pickle-key"))).value_or(nullptr);
        bob = runTask(E2eWorker::spawn(QStringLiteral("bob-pickle-key"))).value_or(nullptr);
        aliceKeys = runTask(alice->createAccount()).value();
        bobKeys = runTask(bob->createAccount()).value();
        published = runTask(bob->publishKeys()).value();
        DeviceIdentity own;
        own.jid = kBob;
        own.deviceId = kBobDevice;
        own.accountPickleEnc = runTask(bob->persistAccount()).value();
        own.pickleVersion = QStringLiteral("libolm-pickle-v1");
        runTask(db->saveDeviceIdentity(own));
        drain = std::make_unique<E2eInboxDrain>(*db, *bob, [this] { return now; });
    }

    void knowAlice()
    {
        PeerDevice d;
        d.bareJid = kAlice;
        d.deviceId = kAliceDevice;
        d.curve25519 = aliceKeys.curve25519;
        d.ed25519 = aliceKeys.ed25519;
        d.active = true;
        runTask(db->savePeerDevices(kAlice, {d}));
    }

    // Storing a message fails ("disk full") while `when` holds of the new row (always when empty), until allowed.
    void refuseMessages(const std::string &when = {})
    {
        RawDb(ChatDatabase::databasePath(dir.path(), db->name()))
            .exec("CREATE TRIGGER refuse BEFORE INSERT ON ChatMessage " + (when.empty() ? "" : "WHEN " + when + " ") +
                  "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    }
    void allowMessages() { RawDb(ChatDatabase::databasePath(dir.path(), db->name())).exec("DROP TRIGGER refuse;"); }

    // Alice encrypts `envelope` for bob's device; the first call opens the session with a one-time key (or
    // the fallback key).
    E2ePayload encrypt(const QString &envelope, bool useFallback = false)
    {
        std::optional<QString> otk;
        if (!runTask(alice->hasSendSession(kBob, kBobDevice)).value_or(false))
            otk = useFallback ? published.bundle.fallbackKey : published.oneTimeKeys.at(nextOtk++).key;
        const auto out = runTask(alice->encryptToDevice(kBob, kBobDevice, bobKeys.curve25519, otk, envelope)).value();
        return E2ePayload{out.message, kBobDevice, out.type};
    }

    static QString envelopeFor(const QString &id, E2eKind kind = E2eKind::msg, const QString &content = QStringLiteral("<body>hi</body>"))
    {
        return buildEnvelope(content, kAlice, id, kind, kBob, 1000);
    }

    InboundCiphertext row(const QString &originId, const QList<E2ePayload> &payloads, bool control = false,
                          qint64 senderDevice = kAliceDevice)
    {
        InboundCiphertext r;
        r.dedupeKey = e2eDedupeKey(kAlice, originId);
        r.fromJid = kAlice;
        r.senderDeviceId = senderDevice;
        r.toJid = kBob;
        r.encryptedXml = buildEncryptedElement(payloads, aliceKeys.curve25519, senderDevice);
        r.serverOrder = now - 1000;
        r.isControl = control;
        return r;
    }

    void enqueue(const InboundCiphertext &r) { ASSERT_TRUE(runTask(db->enqueueInboundCiphertext(r)).value_or(false)); }

    E2eDrainCallbacks callbacks()
    {
        E2eDrainCallbacks cb;
        cb.buildMessage = [this](InboundCiphertext r, E2eEnvelope env, QString) -> QCoro::Task<ChatMessage> {
            if (env.content.contains(QLatin1String("drop-me")))
                throw E2eContentDropped(QStringLiteral("E2E: inner content did not prepare"));
            if (env.content.contains(QLatin1String("unreadable")))
                throw E2eException(QStringLiteral("E2E: inner content did not parse"));
            ChatMessage m;
            m.localId = env.meta.id;
            m.chatJid = kAlice;
            m.fromJid = kAlice;
            m.toJid = kBob;
            m.body = env.content;
            m.timestamp = r.serverOrder;
            m.senderDeviceId = r.senderDeviceId;
            if (env.content.contains(QLatin1String("merge:"))) {
                // Content that the merge folds into one stored message, as copies and corrections are.
                m.localId = QStringLiteral("merged");
                const std::optional<ChatMessage> stored = co_await db->getByLocalId(m.localId);
                if (stored) {
                    m.id = stored->id;
                    m.body = stored->body + env.content;
                }
            }
            co_return m;
        };
        // The service builds the messages of a batch together, each as the one-row builder would.
        cb.buildMessages = [this, one = cb.buildMessage](QList<E2eBuildItem> items)
            -> QCoro::Task<QList<E2eBuildResult>> {
            ++calls.batchBuilds;
            QList<E2eBuildResult> out;
            for (const E2eBuildItem &item : items) {
                E2eBuildResult result;
                try {
                    result.message = co_await one(item.row, item.envelope, item.plaintext);
                } catch (...) {
                    result.error = std::current_exception();
                }
                out << result;
            }
            co_return out;
        };
        cb.buildPlaceholder = [](const InboundCiphertext &r, const QString &state) {
            ChatMessage m;
            m.localId = e2eOriginIdOf(r);
            m.chatJid = kAlice;
            m.fromJid = kAlice;
            m.toJid = kBob;
            m.timestamp = r.serverOrder;
            m.decryptState = state;
            return m;
        };
        cb.onControl = [this](E2eEnvelope env, InboundCiphertext) -> QCoro::Task<> {
            calls.control << e2eKindName(env.meta.kind);
            const qint64 pending = co_await db->pendingInboundCount();
            calls.pendingAtControl << pending;
        };
        cb.onMessage = [this](E2eEnvelope env, InboundCiphertext r, ChatMessage) -> QCoro::Task<> {
            calls.messages << env.meta.id;
            const std::optional<ChatMessage> stored = co_await db->getByLocalId(env.meta.id);
            const std::optional<InboundCiphertext> inboxRow = co_await db->getInboundCiphertext(r.id);
            if (!stored || !inboxRow || !inboxRow->processed)
                calls.publishedEarly << env.meta.id;
        };
        cb.requestResend = [this](InboundCiphertext r) -> QCoro::Task<> {
            calls.resend << e2eOriginIdOf(r);
            if (!r.isControl)
                co_await db->deleteInboundCiphertext(r.id);
        };
        cb.onSignal = [this](E2eEnvelope env, InboundCiphertext) -> QCoro::Task<> {
            calls.signalled << env.content;
            co_return;
        };
        cb.refreshUnknownSender = [this](QString jid, qint64 device) -> QCoro::Task<> {
            calls.refreshed << jid + QLatin1Char('/') + QString::number(device);
            co_return;
        };
        cb.onWedged = [this](InboundCiphertext) -> QCoro::Task<> {
            ++calls.wedged;
            co_return;
        };
        return cb;
    }

    int run() { return runTask(drain->drain(callbacks(), kBob, kBobDevice)).value_or(-1); }

    std::optional<ChatMessage> message(const QString &localId)
    {
        return runTask(db->getByLocalId(localId)).value_or(std::nullopt);
    }
    std::optional<InboundCiphertext> inbox(const QString &originId)
    {
        for (qint64 id = 1; id < 200; ++id) {
            auto r = runTask(db->getInboundCiphertext(id)).value_or(std::nullopt);
            if (r && r->dedupeKey == e2eDedupeKey(kAlice, originId))
                return r;
        }
        return std::nullopt;
    }
    QList<OlmSession> sessions() { return runTask(db->getAllOlmSessions()).value_or(QList<OlmSession>()); }

    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<E2eWorker> alice;
    std::unique_ptr<E2eWorker> bob;
    E2eIdentityKeys aliceKeys;
    E2eIdentityKeys bobKeys;
    E2ePublishedKeys published;
    int nextOtk = 0;
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::unique_ptr<E2eInboxDrain> drain;
    Calls calls;
};

} // namespace

TEST(E2eRowParts, PayloadSenderKeyAndOriginId)
{
    const QString xml = QStringLiteral("<encrypted xmlns=\"urn:ostrel:e2e:0\" sid=\"5\" sender_key=\"SK\">"
                                       "<payload rid=\"7\" t=\"1\">  </payload><payload rid=\"x\" t=\"0\">X</payload>"
                                       "<payload rid=\"7\" t=\"z\">\n CIPHER \n</payload><payload rid=\"7\" t=\"1\">LATER</payload>"
                                       "<payload rid=\"8\" t=\"1\">EIGHT</payload></encrypted>");
    // The first non-empty payload for the device, trimmed; an unreadable type is 0.
    const auto seven = extractPayloadForRid(xml, 7);
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->text, QStringLiteral("CIPHER"));
    EXPECT_EQ(seven->type, 0);
    EXPECT_EQ(extractPayloadForRid(xml, 8)->type, 1);
    EXPECT_FALSE(extractPayloadForRid(xml, 9));
    EXPECT_FALSE(extractPayloadForRid(QStringLiteral("<encrypted"), 7));
    EXPECT_EQ(extractSenderKey(xml), QStringLiteral("SK"));
    EXPECT_EQ(extractSenderKey(QStringLiteral("<encrypted sender_key=\"\"/>")), std::nullopt);
    EXPECT_EQ(extractSenderKey(QStringLiteral("<encrypted/>")), std::nullopt);
    EXPECT_EQ(extractSenderKey(QStringLiteral("not xml")), std::nullopt);

    InboundCiphertext r;
    for (const auto &[key, origin] : {std::pair{QStringLiteral("a@x|id-1"), QStringLiteral("id-1")},
                                      std::pair{QStringLiteral("a@x|"), QString()},
                                      std::pair{QStringLiteral("a|b|c"), QStringLiteral("c")},
                                      std::pair{QStringLiteral("bare"), QStringLiteral("bare")}}) {
        r.dedupeKey = key;
        EXPECT_EQ(e2eOriginIdOf(r), origin) << key.toStdString();
    }
    EXPECT_EQ(e2eDedupeKey(QStringLiteral("a@x"), QStringLiteral("m1")), QStringLiteral("a@x|m1"));
}

TEST(E2eDrain, MessagesControlsAndSessionsAreCommittedWithTheSession)
{
    DrainRig rig;
    rig.knowAlice();
    const DeviceIdentity before = runTask(rig.db->getDeviceIdentity(kBob)).value().value();
    EXPECT_EQ(rig.run(), 0); // empty inbox

    // A pre-key message opens the session: message, session and the account are committed together.
    const E2ePayload first = rig.encrypt(DrainRig::envelopeFor(QStringLiteral("m1")));
    ASSERT_EQ(first.type, 0);
    rig.enqueue(rig.row(QStringLiteral("m1"), {first}));
    EXPECT_EQ(rig.run(), 1);
    const auto m1 = rig.message(QStringLiteral("m1"));
    ASSERT_TRUE(m1);
    EXPECT_TRUE(m1->body.endsWith(QLatin1String(">hi</body>"))) << m1->body.toStdString();
    EXPECT_TRUE(m1->senderKeyPresent);
    EXPECT_EQ(rig.calls.messages, QStringList{QStringLiteral("m1")});
    const auto row = rig.inbox(QStringLiteral("m1"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->processed);
    EXPECT_TRUE(row->encryptedXml.isEmpty());
    ASSERT_EQ(rig.sessions().size(), 1);
    EXPECT_EQ(rig.sessions()[0].bareJid, kAlice);
    EXPECT_EQ(rig.sessions()[0].deviceId, kAliceDevice);
    EXPECT_TRUE(rig.sessions()[0].lastDecryptedAt);
    const DeviceIdentity after = runTask(rig.db->getDeviceIdentity(kBob)).value().value();
    EXPECT_NE(after.accountPickleEnc, before.accountPickleEnc) << "the used one-time key must be gone from the saved account";
    EXPECT_EQ(after.deviceId, kBobDevice);

    // Every other kind: controls go to the control callback, a call to the signal callback, a session
    // envelope only advances the session. Each is committed.
    const QList<std::pair<E2eKind, QString>> kinds = {
        {E2eKind::edit, QStringLiteral("<body>x</body><replace id=\"m1\" xmlns=\"urn:xmpp:message-correct:0\"/>")},
        {E2eKind::receipt, QStringLiteral("<received xmlns=\"urn:xmpp:receipts\" id=\"m1\"/>")},
        {E2eKind::displayed, QStringLiteral("<displayed xmlns=\"urn:xmpp:chat-markers:0\" id=\"m1\"/>")},
        {E2eKind::reaction, QStringLiteral("<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"m1\"/>")},
        {E2eKind::resend, QStringLiteral("<resend xmlns=\"urn:ostrel:e2e:0\" ids=\"a\"/>")},
        {E2eKind::call, QStringLiteral("<fingerprint xmlns=\"urn:ostrel:call:0\" session=\"s\" value=\"v\"/>")},
        {E2eKind::session, QString()}};
    int n = 0;
    for (const auto &[kind, content] : kinds) {
        const QString id = QStringLiteral("c%1").arg(n++);
        rig.enqueue(rig.row(id, {rig.encrypt(DrainRig::envelopeFor(id, kind, content))}, true));
    }
    EXPECT_EQ(rig.run(), kinds.size());
    EXPECT_EQ(rig.calls.control, (QStringList{QStringLiteral("edit"), QStringLiteral("receipt"),
                                              QStringLiteral("displayed"), QStringLiteral("reaction"),
                                              QStringLiteral("resend")}));
    EXPECT_EQ(rig.calls.signalled.size(), 1);
    EXPECT_EQ(runTask(rig.db->pendingInboundCount()).value_or(-1), 0);
    EXPECT_EQ(rig.sessions().size(), 1); // the same session, advanced
    EXPECT_EQ(rig.calls.resend, QStringList());
}

TEST(E2eDrain, UnknownDevicesAreNeverDecrypted)
{
    DrainRig rig;
    // Alice's device is not (yet) in a verified list: nothing is decrypted, so her one-time key is not spent.
    const E2ePayload payload = rig.encrypt(DrainRig::envelopeFor(QStringLiteral("u1")));
    rig.enqueue(rig.row(QStringLiteral("u1"), {payload}));
    EXPECT_EQ(rig.run(), 0);
    EXPECT_EQ(rig.calls.refreshed, QStringList{QStringLiteral("alice@x/11")});
    auto row = rig.inbox(QStringLiteral("u1"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->failedReason, QStringLiteral("sender device not MSK-verified"));
    EXPECT_EQ(row->attempts, 1);
    EXPECT_TRUE(rig.sessions().isEmpty());

    // Once the list names the device the same ciphertext reads: the key was never used.
    rig.knowAlice();
    EXPECT_EQ(rig.run(), 1);
    EXPECT_EQ(rig.message(QStringLiteral("u1"))->decryptState, QStringLiteral("ok"));

    // An old row from a device no list names goes at its first try, with a resend request; no message of
    // that id is stored, so no placeholder either.
    InboundCiphertext old = rig.row(QStringLiteral("u2"), {payload}, false, 77);
    old.serverOrder = rig.now - 120001;
    rig.enqueue(old);
    EXPECT_EQ(rig.run(), 0);
    EXPECT_FALSE(rig.inbox(QStringLiteral("u2")));
    EXPECT_TRUE(rig.calls.resend.contains(QStringLiteral("u2")));
    EXPECT_FALSE(rig.message(QStringLiteral("u2")));

    // A known device with no payload for this one: a placeholder at once, and a resend request.
    const QList<E2ePayload> elsewhere = {E2ePayload{QStringLiteral("CIPHER"), kBobOtherDevice, 1}};
    rig.enqueue(rig.row(QStringLiteral("n1"), elsewhere));
    rig.enqueue(rig.row(QStringLiteral("n2"), elsewhere, true));
    EXPECT_EQ(rig.run(), 1);
    EXPECT_EQ(rig.message(QStringLiteral("n1"))->decryptState, QStringLiteral("notForThisDevice"));
    EXPECT_TRUE(rig.calls.resend.contains(QStringLiteral("n1")));
    EXPECT_FALSE(rig.calls.resend.contains(QStringLiteral("n2")));
    EXPECT_FALSE(rig.message(QStringLiteral("n2")));
    EXPECT_TRUE(rig.inbox(QStringLiteral("n2"))->processed);
}

TEST(E2eDrain, ReplaysAndSpentKeysAreNotReadAgain)
{
    DrainRig rig;
    rig.knowAlice();
    // A session opened with bob's fallback key, which stays usable for other senders.
    const E2ePayload prekey = rig.encrypt(DrainRig::envelopeFor(QStringLiteral("r1")), true);
    ASSERT_EQ(prekey.type, 0);
    rig.enqueue(rig.row(QStringLiteral("r1"), {prekey}));
    EXPECT_EQ(rig.run(), 1);
    ASSERT_EQ(rig.sessions().size(), 1);

    // The same pre-key message again under another id: not read, no second session, and after three tries
    // a placeholder and a resend request.
    rig.enqueue(rig.row(QStringLiteral("r1-again"), {prekey}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rig.run(), 0);
    EXPECT_EQ(rig.calls.wedged, 3);
    EXPECT_EQ(rig.sessions().size(), 1);
    EXPECT_EQ(rig.message(QStringLiteral("r1-again"))->decryptState, QStringLiteral("failed"));
    EXPECT_EQ(rig.message(QStringLiteral("r1-again"))->body, QString());
    EXPECT_TRUE(rig.calls.resend.contains(QStringLiteral("r1-again")));
    // The same stanza id again is refused by the inbox itself.
    EXPECT_FALSE(runTask(rig.db->enqueueInboundCiphertext(rig.row(QStringLiteral("r1"), {prekey}))).value_or(true));

    // A control row that never reads is settled after its third try without placeholder or resend.
    rig.calls = {};
    rig.enqueue(rig.row(QStringLiteral("ctl"), {E2ePayload{QStringLiteral("AAAA"), kBobDevice, 1}}, true));
    for (int i = 0; i < 3; ++i)
        rig.run();
    EXPECT_TRUE(rig.inbox(QStringLiteral("ctl"))->processed);
    EXPECT_FALSE(rig.message(QStringLiteral("ctl")));
    EXPECT_TRUE(rig.calls.resend.isEmpty());
}

TEST(E2eDrain, DecryptedButUnusableGivesUpAtOnceAndKeepsTheSession)
{
    DrainRig rig;
    rig.knowAlice();
    rig.enqueue(rig.row(QStringLiteral("k0"), {rig.encrypt(DrainRig::envelopeFor(QStringLiteral("k0")))}));
    ASSERT_EQ(rig.run(), 1);
    const QString pickleBefore = rig.sessions().value(0).sessionPickleEnc;

    struct Case {
        const char *name;
        QString outerId;
        QString envelope;
        bool placeholder;
        bool resend;
    };
    const QList<Case> cases = {
        // The envelope names another id than the stanza: the check fails; nothing of that id is stored.
        {"check", QStringLiteral("k1"), DrainRig::envelopeFor(QStringLiteral("other")), false, true},
        // Not an envelope at all.
        {"malformed", QStringLiteral("k2"), QStringLiteral("<nope/>"), false, true},
        // Content the merge keeps nothing of (a deleted conversation): no placeholder, no resend request.
        {"dropped", QStringLiteral("k3"), DrainRig::envelopeFor(QStringLiteral("k3"), E2eKind::msg, QStringLiteral("<drop-me/>")), false, false},
        // Content that does not read: a failed placeholder and a resend request.
        {"unreadable", QStringLiteral("k4"), DrainRig::envelopeFor(QStringLiteral("k4"), E2eKind::msg, QStringLiteral("<unreadable/>")), true, true},
    };
    for (const Case &c : cases) {
        rig.calls = {};
        QString pickle = rig.sessions().value(0).sessionPickleEnc;
        rig.enqueue(rig.row(c.outerId, {rig.encrypt(c.envelope)}));
        EXPECT_EQ(rig.run(), 0) << c.name;
        // One try only: the row is settled or gone, never left for a retry.
        const auto row = rig.inbox(c.outerId);
        EXPECT_TRUE(!row || row->processed) << c.name;
        EXPECT_EQ(rig.calls.resend.contains(c.outerId), c.resend) << c.name;
        const auto stored = rig.message(c.outerId);
        EXPECT_EQ(stored.has_value(), c.placeholder) << c.name;
        if (stored) {
            EXPECT_EQ(stored->decryptState, QStringLiteral("failed")) << c.name;
        }
        // The advanced session was stored anyway.
        ASSERT_EQ(rig.sessions().size(), 1) << c.name;
        EXPECT_NE(rig.sessions()[0].sessionPickleEnc, pickle) << c.name;
    }
    EXPECT_NE(rig.sessions()[0].sessionPickleEnc, pickleBefore);
    // The next message still reads.
    rig.enqueue(rig.row(QStringLiteral("k5"), {rig.encrypt(DrainRig::envelopeFor(QStringLiteral("k5")))}));
    EXPECT_EQ(rig.run(), 1);
}

TEST(E2eDrain, ErrorsAreRetriedThreeTimesAndRowsBehindAreNotBlocked)
{
    DrainRig rig;
    rig.knowAlice();
    // A row of a device no list names and without a sender key: retried, then given up on the third try,
    // while the row behind it is read at once.
    InboundCiphertext bad = rig.row(QStringLiteral("b1"), {E2ePayload{QStringLiteral("AAAA"), kBobDevice, 1}});
    bad.senderDeviceId = 99; // not in the list
    bad.encryptedXml = buildEncryptedElement({E2ePayload{QStringLiteral("AAAA"), kBobDevice, 1}}, QString(), 99);
    bad.serverOrder = rig.now - 5000;
    rig.enqueue(bad);
    rig.enqueue(rig.row(QStringLiteral("g1"), {rig.encrypt(DrainRig::envelopeFor(QStringLiteral("g1")))}));
    // The good row behind the failing one is read; the pass that freed it lets the failing row try again.
    EXPECT_EQ(rig.run(), 1);
    EXPECT_EQ(rig.inbox(QStringLiteral("b1"))->attempts, 2);
    EXPECT_EQ(rig.inbox(QStringLiteral("b1"))->failedReason, QStringLiteral("sender device not MSK-verified"));
    // A run with nothing freed tries once; the third try gives up.
    EXPECT_EQ(rig.run(), 0);
    EXPECT_FALSE(rig.inbox(QStringLiteral("b1")));
    EXPECT_TRUE(rig.calls.resend.contains(QStringLiteral("b1")));
    EXPECT_EQ(runTask(rig.db->pendingInboundCount()).value_or(-1), 0);
}

TEST(E2eDrain, PushPreviewsOfSettledRowsBecomeFailed)
{
    DrainRig rig;
    rig.knowAlice();
    const auto preview = [&](const QString &id) {
        ChatMessage m;
        m.localId = id;
        m.chatJid = kAlice;
        m.fromJid = kAlice;
        m.toJid = kBob;
        m.body = QStringLiteral("preview");
        m.timestamp = rig.now;
        m.pushPreview = true;
        m.decryptState = QStringLiteral("pending");
        ASSERT_TRUE(runTask(rig.db->upsertMessage(m)));
    };
    // A control row with nothing for this device is settled without a message: its preview fails.
    preview(QStringLiteral("p1"));
    rig.enqueue(rig.row(QStringLiteral("p1"), {E2ePayload{QStringLiteral("X"), kBobOtherDevice, 1}}, true));
    // A row that decrypts replaces its preview with the message.
    preview(QStringLiteral("p2"));
    rig.enqueue(rig.row(QStringLiteral("p2"), {rig.encrypt(DrainRig::envelopeFor(QStringLiteral("p2")))}));
    // A row still waiting keeps its preview pending.
    preview(QStringLiteral("p3"));
    InboundCiphertext waiting = rig.row(QStringLiteral("p3"), {E2ePayload{QStringLiteral("AAAA"), kBobDevice, 1}});
    waiting.senderDeviceId = 99;
    rig.enqueue(waiting);
    rig.run();
    const auto p1 = rig.message(QStringLiteral("p1"));
    EXPECT_EQ(p1->decryptState, QStringLiteral("failed"));
    EXPECT_FALSE(p1->pushPreview);
    EXPECT_EQ(rig.message(QStringLiteral("p2"))->decryptState, QStringLiteral("ok"));
    EXPECT_TRUE(rig.message(QStringLiteral("p2"))->body.endsWith(QLatin1String(">hi</body>")));
    EXPECT_EQ(rig.message(QStringLiteral("p3"))->decryptState, QStringLiteral("pending"));
    EXPECT_TRUE(rig.message(QStringLiteral("p3"))->pushPreview);
}

TEST(E2eDrainBatch, APassIsStoredBeforeAnythingIsPublished)
{
    DrainRig rig;
    rig.knowAlice();
    QStringList ids;
    for (int i = 0; i < 25; ++i) {
        const QString id = QStringLiteral("b%1").arg(i);
        ids << id;
        InboundCiphertext r = rig.row(id, {rig.encrypt(DrainRig::envelopeFor(id))});
        r.serverOrder += i;
        rig.enqueue(r);
    }
    EXPECT_EQ(rig.run(), 25);
    EXPECT_EQ(rig.calls.messages, ids);
    EXPECT_EQ(rig.calls.publishedEarly, QStringList());
    for (const QString &id : ids)
        EXPECT_EQ(rig.message(id)->decryptState, QStringLiteral("ok")) << id.toStdString();
    EXPECT_EQ(runTask(rig.db->pendingInboundCount()).value_or(-1), 0);
    ASSERT_EQ(rig.sessions().size(), 1);
    EXPECT_TRUE(rig.sessions()[0].lastDecryptedAt);

    // After a restart of the worker from the store, the session reads on: the stored pickle is the newest.
    auto restarted = runTask(E2eWorker::spawn(QStringLiteral("bob-pickle-key"))).value_or(nullptr);
    ASSERT_TRUE(restarted);
    ASSERT_TRUE(runTask(restarted->restoreAccount(runTask(rig.db->getDeviceIdentity(kBob)).value()->accountPickleEnc)));
    const OlmSession stored = rig.sessions()[0];
    ASSERT_TRUE(runTask(restarted->restoreSession(kAlice, kAliceDevice, stored.sessionPickleEnc, stored.lastUsed,
                                                  stored.lastDecryptedAt)));
    const E2ePayload next = rig.encrypt(DrainRig::envelopeFor(QStringLiteral("after")));
    const auto read = runTask(restarted->decryptInbound(kAlice, kAliceDevice, rig.aliceKeys.curve25519, next.type,
                                                        next.ciphertext));
    ASSERT_TRUE(read && *read);
}

TEST(E2eDrainBatch, AFailedCommitStoresNothingAndTheRowsReadOnTheNextRun)
{
    // Once with a session already stored, once with the session opened by the failed batch itself.
    for (const bool opened : {true, false}) {
        SCOPED_TRACE(opened ? "stored session" : "pre-key batch");
        DrainRig rig;
        rig.knowAlice();
        QStringList published;
        if (opened) {
            rig.enqueue(rig.row(QStringLiteral("m0"), {rig.encrypt(DrainRig::envelopeFor(QStringLiteral("m0")))}));
            ASSERT_EQ(rig.run(), 1);
            published << QStringLiteral("m0");
        }
        const QList<OlmSession> sessionsBefore = rig.sessions();
        const QString accountBefore = runTask(rig.db->getDeviceIdentity(kBob)).value()->accountPickleEnc;
        QStringList ids;
        for (int i = 1; i <= 4; ++i) {
            const QString id = QStringLiteral("m%1").arg(i);
            ids << id;
            InboundCiphertext r = rig.row(id, {rig.encrypt(DrainRig::envelopeFor(id))});
            r.serverOrder += i;
            rig.enqueue(r);
        }
        rig.refuseMessages();
        EXPECT_EQ(rig.run(), 0);
        EXPECT_EQ(rig.calls.messages, published);
        for (const QString &id : ids) {
            const auto row = rig.inbox(id);
            ASSERT_TRUE(row) << id.toStdString();
            EXPECT_FALSE(row->processed) << id.toStdString();
            EXPECT_EQ(row->attempts, 1) << id.toStdString();
            EXPECT_TRUE(row->failedReason.value_or(QString()).startsWith(QStringLiteral("drain error: ")));
            EXPECT_FALSE(rig.message(id)) << id.toStdString();
        }
        ASSERT_EQ(rig.sessions().size(), sessionsBefore.size());
        if (opened) {
            EXPECT_EQ(rig.sessions()[0].sessionPickleEnc, sessionsBefore[0].sessionPickleEnc);
        }
        EXPECT_EQ(runTask(rig.db->getDeviceIdentity(kBob)).value()->accountPickleEnc, accountBefore);

        rig.allowMessages();
        EXPECT_EQ(rig.run(), 4);
        EXPECT_EQ(rig.calls.wedged, 0);
        EXPECT_EQ(rig.calls.messages, published + ids);
        EXPECT_EQ(rig.calls.publishedEarly, QStringList());
        for (const QString &id : ids)
            EXPECT_EQ(rig.message(id)->decryptState, QStringLiteral("ok")) << id.toStdString();
        EXPECT_EQ(rig.sessions().size(), 1);
    }
}

TEST(E2eDrainBatch, ControlsCloseTheBatchSoTheySeeEveryEarlierRow)
{
    // An edit reads the message before it: that message is committed before the edit is applied, whether or not
    // the stanza carried the control hint.
    for (const bool hinted : {true, false}) {
        SCOPED_TRACE(hinted ? "control row" : "edit without the hint");
        DrainRig rig;
        rig.knowAlice();
        const QList<std::tuple<QString, E2eKind, QString, bool>> rows = {
            {QStringLiteral("m1"), E2eKind::msg, QStringLiteral("<body>hi</body>"), false},
            {QStringLiteral("m2"), E2eKind::msg, QStringLiteral("<body>there</body>"), false},
            {QStringLiteral("e1"), E2eKind::edit,
             QStringLiteral("<body>hey</body><replace id=\"m1\" xmlns=\"urn:xmpp:message-correct:0\"/>"), hinted},
            {QStringLiteral("m3"), E2eKind::msg, QStringLiteral("<body>later</body>"), false},
        };
        int order = 0;
        for (const auto &[id, kind, content, control] : rows) {
            InboundCiphertext r = rig.row(id, {rig.encrypt(DrainRig::envelopeFor(id, kind, content))}, control);
            r.serverOrder += ++order;
            rig.enqueue(r);
        }
        EXPECT_EQ(rig.run(), 4);
        EXPECT_EQ(rig.calls.control, QStringList{QStringLiteral("edit")});
        // Only the edit itself and the message behind it were still waiting.
        EXPECT_EQ(rig.calls.pendingAtControl, QList<qint64>{2});
        EXPECT_EQ(rig.calls.messages, (QStringList{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")}));
        EXPECT_EQ(rig.calls.publishedEarly, QStringList());
    }
}

namespace {

// A worker started afresh from what bob's store holds, as after a crash or a restart.
std::unique_ptr<E2eWorker> workerFromStore(DrainRig &rig)
{
    auto worker = runTask(E2eWorker::spawn(QStringLiteral("bob-pickle-key"))).value_or(nullptr);
    if (!worker)
        return nullptr;
    if (!runTask(worker->restoreAccount(runTask(rig.db->getDeviceIdentity(kBob)).value()->accountPickleEnc)))
        return nullptr;
    for (const OlmSession &s : rig.sessions()) {
        if (!runTask(worker->restoreSession(s.bareJid, s.deviceId, s.sessionPickleEnc, s.lastUsed, s.lastDecryptedAt)))
            return nullptr;
    }
    return worker;
}

// Whether that worker reads alice's next message.
bool readsAlicesNext(DrainRig &rig, E2eWorker &worker)
{
    const E2ePayload next = rig.encrypt(DrainRig::envelopeFor(QStringLiteral("next")));
    const auto read = runTask(worker.decryptInbound(kAlice, kAliceDevice, rig.aliceKeys.curve25519, next.type,
                                                    next.ciphertext));
    return read && *read;
}

// Whether a worker restored from bob's store reads alice's next message: the stored session is the newest.
bool storedSessionReadsAlicesNext(DrainRig &rig)
{
    auto worker = workerFromStore(rig);
    return worker && readsAlicesNext(rig, *worker);
}

// Bob's answer to alice, sent once and stored with its pickle as the send path does.
QCoro::Task<> answerAlice(DrainRig *rig, std::optional<E2eWorkerEncrypted> *answer)
{
    if (*answer)
        co_return;
    QList<E2eWorkerTarget> targets;
    targets << E2eWorkerTarget{kAlice, kAliceDevice, rig->aliceKeys.curve25519, std::nullopt};
    auto send = rig->bob->encryptToDevices(targets, QStringLiteral("answer"));
    const E2eWorkerFanout out = co_await std::move(send);
    if (out.encrypted.size() != 1)
        co_return;
    *answer = out.encrypted.front();
    OlmSession row;
    row.bareJid = kAlice;
    row.deviceId = kAliceDevice;
    row.sessionId = (*answer)->sessionId;
    row.sessionPickleEnc = (*answer)->pickle;
    QList<OlmSession> rows;
    rows << row;
    auto save = rig->db->saveOlmSessions(rows);
    co_await std::move(save);
}

QStringList enqueueMessages(DrainRig &rig, int count, int from = 0)
{
    QStringList ids;
    for (int i = from; i < from + count; ++i) {
        const QString id = QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0'));
        ids << id;
        InboundCiphertext r = rig.row(id, {rig.encrypt(DrainRig::envelopeFor(id))});
        r.serverOrder += i;
        rig.enqueue(r);
    }
    return ids;
}

} // namespace

TEST(E2eDrainPipeline, AFailedCommitWithLaterRowsDecryptedLosesNothing)
{
    // No message can be stored while the rows behind each failing commit are already decrypted. The store
    // never holds a session ahead of its committed rows: the rows read again from the same worker (put back)
    // or from a worker restored from the store, as after a crash.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "worker restored from the store" : "same worker");
        DrainRig rig;
        rig.knowAlice();
        QStringList ids = enqueueMessages(rig, 12);
        ASSERT_EQ(rig.run(), 12);
        const QStringList later = enqueueMessages(rig, 18, 12);
        ids << later;
        rig.refuseMessages();
        EXPECT_EQ(rig.run(), 0);
        EXPECT_EQ(rig.calls.messages, ids.mid(0, 12));
        for (const QString &id : later) {
            const auto row = rig.inbox(id);
            ASSERT_TRUE(row) << id.toStdString();
            EXPECT_FALSE(row->processed) << id.toStdString();
            EXPECT_EQ(row->attempts, 1) << id.toStdString();
            EXPECT_FALSE(rig.message(id)) << id.toStdString();
        }
        rig.allowMessages();
        std::unique_ptr<E2eWorker> restored;
        if (restart) {
            restored = workerFromStore(rig);
            ASSERT_TRUE(restored);
            rig.drain = std::make_unique<E2eInboxDrain>(*rig.db, *restored, [&rig] { return rig.now; });
        }
        EXPECT_EQ(rig.run(), 18);
        EXPECT_EQ(rig.calls.wedged, 0);
        EXPECT_EQ(rig.calls.messages, ids);
        EXPECT_EQ(rig.calls.publishedEarly, QStringList());
        for (const QString &id : ids)
            EXPECT_EQ(rig.message(id)->decryptState, QStringLiteral("ok")) << id.toStdString();
        ASSERT_EQ(rig.sessions().size(), 1);
        // The stored session is the newest one: a worker restored from it reads alice's next message.
        EXPECT_TRUE(storedSessionReadsAlicesNext(rig));
    }
}

TEST(E2eDrainPipeline, ARowThatCannotBeStoredHoldsUpNoRowBehindIt)
{
    // Whichever batches the failing row shares, every other row is stored in the same run, read from sessions
    // that were put back, never spent ones; the failing row alone gives up, after its third try.
    DrainRig rig;
    rig.knowAlice();
    const QStringList ids = enqueueMessages(rig, 30);
    rig.refuseMessages("NEW.localId = 'm12' AND NEW.decryptState = 'ok'");
    EXPECT_EQ(rig.run(), 29);
    EXPECT_EQ(rig.calls.resend, QStringList());
    EXPECT_EQ(rig.inbox(QStringLiteral("m12"))->attempts, 2);
    // Its third try is in the next run.
    EXPECT_EQ(rig.run(), 0);
    EXPECT_EQ(rig.calls.wedged, 0);
    EXPECT_EQ(rig.calls.resend, QStringList{QStringLiteral("m12")});
    for (const QString &id : ids) {
        const auto stored = rig.message(id);
        ASSERT_TRUE(stored) << id.toStdString();
        EXPECT_EQ(stored->decryptState, id == QStringLiteral("m12") ? QStringLiteral("failed") : QStringLiteral("ok"))
            << id.toStdString();
    }
    EXPECT_EQ(runTask(rig.db->pendingInboundCount()).value_or(-1), 0);
}

// Any other request to bob's worker during his drain (a key check here); nothing of it is stored.
QCoro::Task<> askWorker(DrainRig *rig, bool *asked)
{
    if (*asked)
        co_return;
    *asked = true;
    auto ask = rig->bob->hasSendSession(kAlice, kAliceDevice);
    (void)co_await std::move(ask);
}

TEST(E2eDrainPipeline, ASendBetweenTwoBatchesIsNotUndoneByTheOlderPickle)
{
    // Bob answers alice while his drain still has her later rows in the worker; the send stores its pickle, as
    // the send path does. No batch may store an older state over it: after a restart bob's next message must
    // not reuse the answer's message key.
    DrainRig rig;
    rig.knowAlice();
    const QStringList ids = enqueueMessages(rig, 30);
    std::optional<E2eWorkerEncrypted> answer;
    E2eDrainCallbacks cb = rig.callbacks();
    cb.beforeCommit = [&rig, &answer] { return answerAlice(&rig, &answer); };
    EXPECT_EQ(runTask(rig.drain->drain(cb, kBob, kBobDevice)).value_or(-1), 30);
    ASSERT_TRUE(answer);
    EXPECT_EQ(rig.calls.messages, ids);
    ASSERT_EQ(rig.sessions().size(), 1);

    auto restarted = workerFromStore(rig);
    ASSERT_TRUE(restarted);
    const auto later = runTask(restarted->encryptToDevice(kAlice, kAliceDevice, rig.aliceKeys.curve25519, std::nullopt,
                                                          QStringLiteral("later")));
    ASSERT_TRUE(later);
    const QList<std::pair<QString, E2eWorkerEncrypted>> sent = {{QStringLiteral("answer"), *answer},
                                                                {QStringLiteral("later"), *later}};
    for (const auto &[text, message] : sent) {
        const auto read = runTask(rig.alice->decryptInbound(kBob, kBobDevice, rig.bobKeys.curve25519, message.type,
                                                            message.message));
        ASSERT_TRUE(read && *read) << text.toStdString();
        EXPECT_EQ((*read)->plaintext, text);
    }
    // And bob's restored session still reads alice's next message.
    EXPECT_TRUE(readsAlicesNext(rig, *restarted));
}

TEST(E2eDrainPipeline, ASessionLeftToALaterCommitKeepsItsOneTimeKeyUntilStored)
{
    // Another request reaches the worker after the first pre-key rows, so their new session is left to a later
    // commit; that commit fails. The account must not be stored without the one-time key while the session it
    // opened is not stored either: from what the store holds (as after a crash) every row still reads.
    DrainRig rig;
    rig.knowAlice();
    const QStringList ids = enqueueMessages(rig, 30);
    rig.refuseMessages("NEW.localId >= 'm05'");
    bool asked = false;
    E2eDrainCallbacks cb = rig.callbacks();
    cb.beforeCommit = [&rig, &asked] { return askWorker(&rig, &asked); };
    (void)runTask(rig.drain->drain(cb, kBob, kBobDevice));
    ASSERT_TRUE(asked);
    rig.allowMessages();
    auto restored = workerFromStore(rig);
    ASSERT_TRUE(restored);
    rig.drain = std::make_unique<E2eInboxDrain>(*rig.db, *restored, [&rig] { return rig.now; });
    (void)rig.run();
    EXPECT_EQ(rig.calls.wedged, 0);
    EXPECT_EQ(rig.calls.messages, ids);
    EXPECT_EQ(runTask(rig.db->pendingInboundCount()).value_or(-1), 0);
    ASSERT_EQ(rig.sessions().size(), 1);
    EXPECT_TRUE(storedSessionReadsAlicesNext(rig));
}

namespace {

// Alice's next message, queued behind every row already waiting; at most `room` of them.
QCoro::Task<> queueDuringCommit(DrainRig *rig, QStringList *added, int room)
{
    if (added->size() >= room)
        co_return;
    const QString id = QStringLiteral("n%1").arg(added->size(), 2, 10, QLatin1Char('0'));
    *added << id;
    auto encrypt = rig->alice->encryptToDevice(kBob, kBobDevice, rig->bobKeys.curve25519, std::nullopt,
                                               DrainRig::envelopeFor(id));
    const E2eWorkerEncrypted out = co_await std::move(encrypt);
    InboundCiphertext r = rig->row(id, {E2ePayload{out.message, kBobDevice, out.type}});
    r.serverOrder = rig->now + added->size();
    auto enqueue = rig->db->enqueueInboundCiphertext(r);
    (void)co_await std::move(enqueue);
}

} // namespace

TEST(E2eDrainPipeline, RowsThatArriveDuringACommitAreDrainedOnceAndInOrder)
{
    // Two passes and more: while a pass's last rows are being stored the next pass is already read and
    // decrypting. No row of a commit in flight may be read again (a second decrypt of one message fails), and
    // rows queued meanwhile are taken in their order.
    DrainRig rig;
    rig.knowAlice();
    const QStringList ids = enqueueMessages(rig, 45);
    QStringList added;
    E2eDrainCallbacks cb = rig.callbacks();
    cb.beforeCommit = [&rig, &added] { return queueDuringCommit(&rig, &added, 8); };
    int committed = runTask(rig.drain->drain(cb, kBob, kBobDevice)).value_or(-1);
    ASSERT_GE(added.size(), 2);
    if (committed < ids.size() + added.size())
        committed += rig.run();
    EXPECT_EQ(committed, ids.size() + added.size());
    EXPECT_EQ(rig.calls.wedged, 0);
    EXPECT_EQ(rig.calls.messages, ids + added);
    EXPECT_EQ(rig.calls.publishedEarly, QStringList());
    for (const QString &id : ids + added) {
        const auto row = rig.inbox(id);
        ASSERT_TRUE(row) << id.toStdString();
        EXPECT_TRUE(row->processed) << id.toStdString();
        EXPECT_EQ(row->attempts, 0) << id.toStdString();
    }
    EXPECT_EQ(runTask(rig.db->pendingInboundCount()).value_or(-1), 0);
    EXPECT_TRUE(storedSessionReadsAlicesNext(rig));
}

TEST(E2eDrainPipeline, APassReadDuringAFailedCommitLosesNothing)
{
    // The last row of the first pass cannot be stored; the second pass was read and sent to the worker while
    // that commit ran. Its rows are read again from the restored sessions; the failing row stays pending.
    DrainRig rig;
    rig.knowAlice();
    const QStringList ids = enqueueMessages(rig, 45);
    rig.refuseMessages("NEW.localId = 'm39' AND NEW.decryptState = 'ok'");
    EXPECT_EQ(rig.run(), 44);
    QStringList others = ids;
    others.removeAll(QStringLiteral("m39"));
    EXPECT_EQ(rig.calls.messages, others);
    EXPECT_EQ(rig.calls.wedged, 0);
    const auto failing = rig.inbox(QStringLiteral("m39"));
    ASSERT_TRUE(failing);
    EXPECT_FALSE(failing->processed);
    EXPECT_GE(failing->attempts, 1);
    EXPECT_LT(failing->attempts, E2eInboxDrain::kGiveUpAttempts);
    EXPECT_EQ(runTask(rig.db->pendingInboundCount()).value_or(-1), 1);

    rig.allowMessages();
    EXPECT_EQ(rig.run(), 1);
    EXPECT_EQ(rig.calls.wedged, 0);
    EXPECT_EQ(rig.calls.messages, others + QStringList{QStringLiteral("m39")});
    for (const QString &id : ids)
        EXPECT_EQ(rig.message(id)->decryptState, QStringLiteral("ok")) << id.toStdString();
    ASSERT_EQ(rig.sessions().size(), 1);
    EXPECT_TRUE(storedSessionReadsAlicesNext(rig));
}

TEST(E2eDrainPipeline, ARowThatFailsWhileTheNextPassIsReadIsTriedAgainAndNothingBehindItIsLost)
{
    // The next pass is read while the last rows of this one are still in the worker; one of those rows cannot
    // be decrypted. The rows behind it are drained once and in order; as when nothing is read ahead, the pass
    // that freed rows lets it try again in the same run, and its third try leaves a placeholder and a resend
    // request. 40 rows: nothing else is pending when the next pass is read; 45: a short pass follows.
    for (const int count : {40, 45}) {
        SCOPED_TRACE(count);
        DrainRig rig;
        rig.knowAlice();
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0'));
            const bool broken = i == 35;
            if (!broken)
                ids << id;
            InboundCiphertext r = broken ? rig.row(id, {E2ePayload{QStringLiteral("AAAA"), kBobDevice, 1}})
                                         : rig.row(id, {rig.encrypt(DrainRig::envelopeFor(id))});
            r.serverOrder += i;
            rig.enqueue(r);
        }
        int committed = rig.run();
        const auto failing = rig.inbox(QStringLiteral("m35"));
        EXPECT_TRUE(!failing || failing->attempts >= 2);
        for (int run = 0; run < 3 && !rig.calls.resend.contains(QStringLiteral("m35")); ++run)
            committed += rig.run();
        EXPECT_EQ(committed, ids.size());
        EXPECT_EQ(rig.calls.messages, ids);
        EXPECT_EQ(rig.calls.wedged, 3);
        EXPECT_EQ(rig.message(QStringLiteral("m35"))->decryptState, QStringLiteral("failed"));
        EXPECT_TRUE(rig.calls.resend.contains(QStringLiteral("m35")));
        for (const QString &id : ids)
            EXPECT_EQ(rig.message(id)->decryptState, QStringLiteral("ok")) << id.toStdString();
        EXPECT_EQ(runTask(rig.db->pendingInboundCount()).value_or(-1), 0);
        EXPECT_TRUE(storedSessionReadsAlicesNext(rig));
    }
}

TEST(E2eDrainBatch, MessagesThatMeetInOneBatchAreBuiltOneAfterTheOther)
{
    // Rows whose messages are one stored message: each is built against the store holding the one before,
    // though they are decrypted together and their batch is built with one read.
    DrainRig rig;
    rig.knowAlice();
    QStringList ids;
    for (int i = 0; i < 12; ++i) {
        const QString id = QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0'));
        ids << id;
        const QString content = i % 3 == 1 ? QStringLiteral("<body>merge:%1</body>").arg(id) : QStringLiteral("<body>hi</body>");
        InboundCiphertext r = rig.row(id, {rig.encrypt(DrainRig::envelopeFor(id, E2eKind::msg, content))});
        r.serverOrder += i;
        rig.enqueue(r);
    }
    EXPECT_EQ(rig.run(), 12);
    EXPECT_EQ(rig.calls.wedged, 0);
    EXPECT_GE(rig.calls.batchBuilds, 1);
    const auto merged = rig.message(QStringLiteral("merged"));
    ASSERT_TRUE(merged);
    for (const QString &id : {QStringLiteral("r01"), QStringLiteral("r04"), QStringLiteral("r07"), QStringLiteral("r10")})
        EXPECT_TRUE(merged->body.contains(id)) << id.toStdString();
    EXPECT_LT(merged->body.indexOf(QStringLiteral("r04")), merged->body.indexOf(QStringLiteral("r07")));
    EXPECT_EQ(runTask(rig.db->pendingInboundCount()).value_or(-1), 0);
}

// A row whose decrypt was in the worker when the process went down (a mark left, no outcome): the next start
// tries it alone; one left by two such starts is set aside as unreadable and never reaches the worker again.
TEST(E2eDrainInterrupted, RowsAreMarkedBeforeTheWorkerAndOnesThatTookTheProcessDownAreSetAside)
{
    DrainRig rig;
    rig.knowAlice();
    rig.enqueue(rig.row(QStringLiteral("first"), {rig.encrypt(DrainRig::envelopeFor(QStringLiteral("first")))}));
    rig.enqueue(rig.row(QStringLiteral("second"), {rig.encrypt(DrainRig::envelopeFor(QStringLiteral("second")))}));
    rig.enqueue(rig.row(QStringLiteral("crashed"), {rig.encrypt(DrainRig::envelopeFor(QStringLiteral("crashed")))}));
    rig.enqueue(rig.row(QStringLiteral("fresh"), {rig.encrypt(DrainRig::envelopeFor(QStringLiteral("fresh")))}));
    rig.enqueue(rig.row(QStringLiteral("junk"), {E2ePayload{QStringLiteral("AwoAAAAAAAAAAAAA"), kBobDevice, 1}}));
    // What two earlier processes left: "first" and "second" were in the worker once, "crashed" twice.
    const qint64 crashedId = rig.inbox(QStringLiteral("crashed"))->id;
    runTask(rig.db->markInboundStarted({rig.inbox(QStringLiteral("first"))->id, rig.inbox(QStringLiteral("second"))->id,
                                        crashedId}));
    runTask(rig.db->markInboundStarted({crashedId}));
    ASSERT_EQ(rig.inbox(QStringLiteral("crashed"))->drainStarts, 2);

    // The marks of the unsettled rows each time a decrypted row is about to be committed: a row's own mark is
    // in the store by then (it was written before its decrypt was sent).
    QHash<QString, QSet<qint64>> marksAtCommit;
    E2eDrainCallbacks cb = rig.callbacks();
    cb.beforeCommit = [&]() -> QCoro::Task<> {
        for (const InboundCiphertext &r : co_await rig.db->getPendingInbound())
            marksAtCommit[e2eOriginIdOf(r)].insert(r.drainStarts);
    };
    const qint64 requestsBefore = rig.bob->lastRequestId();
    (void)runTask(rig.drain->drain(cb, kBob, kBobDevice));

    for (const char *id : {"first", "second", "fresh"}) {
        const auto m = rig.message(QString::fromLatin1(id));
        ASSERT_TRUE(m) << id;
        EXPECT_EQ(m->decryptState, QStringLiteral("ok")) << id;
        EXPECT_TRUE(rig.inbox(QString::fromLatin1(id))->processed) << id;
    }
    EXPECT_TRUE(marksAtCommit.value(QStringLiteral("first")).contains(2));
    EXPECT_TRUE(marksAtCommit.value(QStringLiteral("fresh")).contains(1));
    EXPECT_FALSE(marksAtCommit.value(QStringLiteral("fresh")).contains(2));
    // Set aside: shown as unreadable, settled, and not asked for again.
    const auto crashed = rig.message(QStringLiteral("crashed"));
    ASSERT_TRUE(crashed);
    EXPECT_EQ(crashed->decryptState, QStringLiteral("failed"));
    EXPECT_TRUE(rig.inbox(QStringLiteral("crashed"))->processed);
    EXPECT_FALSE(rig.calls.resend.contains(QStringLiteral("crashed")));
    // A try that ended with a failure clears its mark.
    const auto junk = rig.inbox(QStringLiteral("junk"));
    ASSERT_TRUE(junk);
    EXPECT_GE(junk->attempts, 1);
    EXPECT_EQ(junk->drainStarts, 0);
    EXPECT_FALSE(junk->processed);
    EXPECT_GT(rig.bob->lastRequestId(), requestsBefore);

    // The same stanza again is not queued: its settled row keeps the dedupe key.
    InboundCiphertext again = rig.row(QStringLiteral("crashed"), {E2ePayload{QStringLiteral("AAAA"), kBobDevice, 0}});
    EXPECT_FALSE(runTask(rig.db->enqueueInboundCiphertext(again)).value_or(true));
}
