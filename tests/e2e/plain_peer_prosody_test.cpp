// A conversation with someone on a standard XMPP client (a raw client here), on a real Prosody: its plain
// messages are stored and shown without the lock, live and from the archive; what this program sends it waits,
// with the row's waiting clock and the chat's flag, and goes out encrypted once the contact has a device.
#include "e2e_rig.h"
#include "xmpp/client_harness.h"

#include "l10n/app_localizations.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/common/message_classification.h"
#include "presentation/message_rows/row_marks.h"
#include "presentation/message_rows/vomo_message_row.h"

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// The other side: a plain client that announces itself and speaks standard XMPP only.
struct StandardClient {
    explicit StandardClient(const QString &user)
        : rec(prosodySettings(e2eServer(), user, user + QStringLiteral("pass")))
    {
    }
    bool online()
    {
        if (!rec.connectAndWait(20s))
            return false;
        (void)rec.client->sendRaw(QStringLiteral("<presence/>"));
        return true;
    }
    int copiesOf(const QString &id) const
    {
        return int(std::count_if(rec.messages.begin(), rec.messages.end(),
                                 [&](const xmpp::Stanza &s) { return s.element.attribute(u"id") == id; }));
    }
    RecordedClient rec;
};

VomoRowShape shapeOf(const ChatMessage &m)
{
    VomoMessageRowInputs in;
    in.message = std::make_shared<const ChatMessage>(m);
    in.chatDisplayName = QStringLiteral("Peer");
    return vomoRowShape(in, lookupAppLocalizations(QStringLiteral("en")));
}

} // namespace

TEST(PlainPeer, ItsPlainMessagesAreStoredAndShownWithoutTheLockLiveAndFromTheArchive)
{
    e2eAccount(QStringLiteral("pp_alice"));
    e2eAccount(QStringLiteral("pp_bob"));
    e2eAccount(QStringLiteral("pp_carol"));
    E2eDevice alice(QStringLiteral("pp_alice"));
    E2eDevice carol(QStringLiteral("pp_carol"));
    ASSERT_TRUE(alice.bootstrap()) << dump(alice);
    ASSERT_TRUE(carol.bootstrap()) << dump(carol);
    StandardClient bob(QStringLiteral("pp_bob"));
    ASSERT_TRUE(bob.online());
    const QString aliceJid = alice.jid();
    const QString bobJid = QStringLiteral("pp_bob@localhost");

    // The standard client's message, with an origin id as such clients send it; the text must come through as is.
    const QString id = XmppService::newStanzaId();
    const QString text = QStringLiteral("Grüße <plain> & \"quoted\"  ✓\nsecond line ");
    (void)bob.rec.client->sendRaw(
        QStringLiteral("<message to=\"%1\" type=\"chat\" id=\"%2\"><body>Grüße &lt;plain&gt; &amp; &quot;quoted&quot;"
                       "  ✓\nsecond line </body><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%2\"/></message>")
            .arg(aliceJid, id));
    // And an encrypted one from a contact on this program, for the contrast.
    const ChatMessage secret = runTask(carol.service->sendMessage(aliceJid, QStringLiteral("sealed"))).value();

    ASSERT_TRUE(waitUntil([&] { return stored(alice, id).has_value(); }, 20s)) << dump(alice);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto m = stored(alice, secret.localId);
            return m && m->decryptState == QLatin1String("ok");
        },
        20s))
        << dump(alice);

    const ChatMessage plain = *stored(alice, id);
    EXPECT_EQ(plain.body, text);
    EXPECT_EQ(plain.chatJid, bobJid);
    EXPECT_EQ(plain.wireFormat, QStringLiteral("plain"));
    EXPECT_EQ(plain.decryptState, QStringLiteral("ok"));
    EXPECT_FALSE(plain.senderKeyPresent);
    EXPECT_EQ(plain.wireTargetId(), id) << "reactions and replies name the client's own id";

    const ChatMessage sealed = *stored(alice, secret.localId);
    EXPECT_EQ(sealed.wireFormat, QStringLiteral("e2e"));

    struct Case {
        const char *what;
        ChatMessage m;
        bool lock;
    };
    const Case cases[] = {{"plain", plain, false}, {"encrypted", sealed, true}};
    for (const Case &c : cases) {
        const VomoRowShape s = shapeOf(c.m);
        EXPECT_EQ(e2eLockCount(c.m) > 0, c.lock) << c.what;
        EXPECT_EQ(s.lockCount > 0, c.lock) << c.what;
        EXPECT_FALSE(s.placeholder.has_value()) << c.what;
        EXPECT_EQ(s.mainText, c.m.body) << c.what;
    }

    // A second device of alice's account catches up from the archive: the plain message is plain there too.
    E2eDevice desk(QStringLiteral("pp_alice"));
    desk.stop();
    desk.start(false);
    ASSERT_TRUE(desk.connect());
    ASSERT_TRUE(waitUntil([&] { return stored(desk, id).has_value(); }, 30s)) << dump(desk);
    const ChatMessage archived = *stored(desk, id);
    EXPECT_EQ(archived.body, text);
    EXPECT_EQ(archived.wireFormat, QStringLiteral("plain"));
    EXPECT_EQ(archived.decryptState, QStringLiteral("ok"));
    EXPECT_EQ(shapeOf(archived).lockCount, 0);
}

TEST(PlainPeer, AMessageToItWaitsVisiblyAndGoesOutEncryptedOnceItHasADevice)
{
    e2eAccount(QStringLiteral("pw_alice"));
    e2eAccount(QStringLiteral("pw_bob"));
    E2eDevice alice(QStringLiteral("pw_alice"));
    ASSERT_TRUE(alice.bootstrap()) << dump(alice);
    StandardClient plainBob(QStringLiteral("pw_bob"));
    ASSERT_TRUE(plainBob.online());
    const QString bobJid = QStringLiteral("pw_bob@localhost");

    ChatBloc bloc(*alice.db, *alice.service);
    bloc.dispatch(SelectChat{bobJid});
    ASSERT_TRUE(waitUntil([&] { return bloc.state()->activeChatJid == bobJid && bloc.state()->peerHasNoDevice; }));

    // Two messages while the contact has nothing that can read them: they stay at "sending", and nothing
    // goes out in the clear.
    const QStringList texts{QStringLiteral("are you there?"), QStringLiteral("second one")};
    for (const QString &t : texts)
        bloc.dispatch(SendMessage{t, std::nullopt});
    QList<ChatMessage> waiting;
    ASSERT_TRUE(waitUntil([&] {
        waiting = runTask(alice.db->getSendingMessages()).value_or(QList<ChatMessage>());
        return waiting.size() == 2 && alice.logged(QStringLiteral("has no MSK-signed device"));
    }, 20s)) << dump(alice);
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(waiting.begin(), waiting.end(), [&](const ChatMessage &m) {
            return alice.logged(QStringLiteral("[e2e] queued ") + m.localId);
        });
    }, 20s)) << dump(alice);
    EXPECT_TRUE(bloc.state()->peerHasNoDevice);
    for (const ChatMessage &m : waiting) {
        EXPECT_EQ(stored(alice, m.localId)->deliveryStatus, 0);
        EXPECT_EQ(deliveryMarkFor(true, m.deliveryStatus, bloc.state()->peerHasNoDevice), DeliveryMark::waitingClock);
        EXPECT_EQ(plainBob.copiesOf(m.localId), 0);
    }
    for (const QString &t : texts)
        EXPECT_FALSE(plainBob.rec.bodies().contains(t));

    // The contact moves to this program: its device publishes a list. Alice writes again before she knows; that
    // send finds the device, and the waiting messages follow.
    E2eDevice bob(QStringLiteral("pw_bob"));
    ASSERT_TRUE(bob.bootstrap()) << dump(bob);
    bloc.dispatch(SendMessage{QStringLiteral("still there?"), std::nullopt});
    ASSERT_TRUE(waitUntil([&] {
        const QList<ChatMessage> rows = runTask(alice.db->getMessages(bobJid, 10)).value_or(QList<ChatMessage>());
        return std::any_of(rows.begin(), rows.end(), [&](const ChatMessage &m) {
            if (m.body != QLatin1String("still there?"))
                return false;
            waiting.append(m);
            return true;
        });
    })) << dump(alice);

    // All three reach the new device, readable, and are sent on alice's side; the flag goes.
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::all_of(waiting.begin(), waiting.end(), [&](const ChatMessage &m) {
                const auto got = stored(bob, m.localId);
                return got && got->decryptState == QLatin1String("ok") && got->body == m.body;
            });
        },
        30s))
        << dump(alice) << dump(bob);
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(waiting.begin(), waiting.end(),
                           [&](const ChatMessage &m) { return stored(alice, m.localId)->deliveryStatus >= 1; });
    })) << dump(alice);
    EXPECT_TRUE(waitUntil([&] { return !bloc.state()->peerHasNoDevice; }));

    // Each went out once: a later message is the marker that everything before it has arrived.
    const ChatMessage after = runTask(alice.service->sendMessage(bobJid, QStringLiteral("after"))).value();
    ASSERT_TRUE(waitUntil([&] { return plainBob.copiesOf(after.localId) == 1; }, 20s)) << dump(alice);
    for (const ChatMessage &m : waiting) {
        EXPECT_EQ(plainBob.copiesOf(m.localId), 1) << m.body.toStdString();
        const xmpp::Stanza *copy = nullptr;
        for (const auto &s : plainBob.rec.messages)
            if (s.element.attribute(u"id") == m.localId)
                copy = &s;
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->element.firstChild(u"body"), nullptr) << "encrypted only, no plain fallback";
    }
    (void)runTask(bloc.close());
}

// Receipts a standard client asks for cannot be encrypted for it: the first one learns that it has no device
// list, and every one after that is dropped with a single line, without asking its server again.
TEST(PlainPeer, ReceiptsItAsksForAreDroppedWithoutAskingItsServerForDevicesEveryTime)
{
    e2eAccount(QStringLiteral("pr_alice"));
    e2eAccount(QStringLiteral("pr_bob"));
    E2eDevice alice(QStringLiteral("pr_alice"));
    ASSERT_TRUE(alice.bootstrap()) << dump(alice);
    StandardClient bob(QStringLiteral("pr_bob"));
    ASSERT_TRUE(bob.online());
    const QString bobJid = QStringLiteral("pr_bob@localhost");

    constexpr int kMessages = 5;
    QStringList ids;
    for (int i = 0; i < kMessages; ++i) {
        const QString id = XmppService::newStanzaId();
        ids << id;
        (void)bob.rec.client->sendRaw(QStringLiteral("<message to=\"%1\" type=\"chat\" id=\"%2\"><body>plain %3</body>"
                                                     "<request xmlns=\"urn:xmpp:receipts\"/>"
                                                     "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%2\"/></message>")
                                          .arg(alice.jid(), id)
                                          .arg(i));
        ASSERT_TRUE(waitUntil([&] { return stored(alice, id).has_value(); }, 20s)) << dump(alice);
        spinFor(300ms);
    }
    spinFor(1s);
    const QString fetched = QStringLiteral("device list fetch for ") + bobJid;
    const QString resync = QStringLiteral("[e2e] send ") + bobJid;
    EXPECT_LE(loggedTimes(alice, fetched), 2) << dump(alice);
    EXPECT_LE(loggedTimes(alice, resync), 1) << dump(alice);
    // One line per receipt: dropped, or (the first, when nothing was known yet) failed.
    const int dropped = loggedTimes(alice, QStringLiteral("receipt to ") + bobJid + QStringLiteral(" dropped"));
    const int failed = loggedTimes(alice, QStringLiteral("[e2e] signal receipt to "));
    EXPECT_GE(dropped, kMessages - 1) << dump(alice);
    EXPECT_EQ(dropped + failed, kMessages) << dump(alice);
    for (const QString &id : ids)
        EXPECT_EQ(bob.copiesOf(id), 0);
}
