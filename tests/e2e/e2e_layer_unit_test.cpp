// The encryption layer's pure decisions: refresh throttles, whether a send missed every current device, where
// a receipt goes, what an encrypted stanza's context is, when a copy adopts server stamps, and the message
// content an envelope carries.
#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_session_manager.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/network/credentials/memory_secure_store.h"
#include "data/network/incoming/stanza_parser.h"
#include "data/network/e2e/xmpp_service_e2e.h"
#include "support/coro_helpers.h"
#include "support/e2e_peer_devices.h"
#include "support/service_home.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

using namespace ostrel;

// All steps share one hash and run in order, so each result depends on what the earlier steps
// recorded. A refused call must leave the recorded time alone; otherwise frequent callers would
// keep pushing the next refresh away.
TEST(E2eLayerRules, DeviceRefreshDueRecordsOnlyWhenDue)
{
    // Last recorded refresh per peer address. It starts empty, which is why the first call at 1000
    // is due whatever the interval.
    QHash<QString, qint64> times;
    struct Step {
        qint64 now;
        bool due;
        qint64 recorded;
    };
    // With an interval of 300000, the call at 300999 is one millisecond short and refused, so 1000
    // stays recorded. The call at 301000 hits the interval exactly, which counts as due, and
    // records 301000. The call at 301001 is then measured from that new time and refused.
    const QList<Step> steps = {{1000, true, 1000}, {1000 + 299999, false, 1000}, {1000 + 300000, true, 301000},
                               {301001, false, 301000}};
    for (const Step &s : steps) {
        EXPECT_EQ(E2ePeerDevices::deviceRefreshDue(times, QStringLiteral("bob@x"), s.now, 300000), s.due) << s.now;
        EXPECT_EQ(times.value(QStringLiteral("bob@x")), s.recorded) << s.now;
    }
    // Throttling is kept per address: carol has no entry, so she is due at the same moment bob was
    // refused.
    EXPECT_TRUE(E2ePeerDevices::deviceRefreshDue(times, QStringLiteral("carol@x"), 301001, 300000));
}

// A send counts as missed only when the peer has current devices and none of them was reached. One
// shared device is enough for it not to count.
TEST(E2eLayerRules, SendMissedCurrentDevices)
{
    // Only the device id is filled in, since the decision is expected to depend on ids alone.
    const auto devices = [](QList<qint64> ids) {
        QList<PeerDevice> out;
        for (qint64 id : ids) {
            PeerDevice d;
            d.deviceId = id;
            out << d;
        }
        return out;
    };
    struct Case {
        QSet<qint64> reached;
        QList<qint64> current;
        bool missed;
    };
    // {3, 7} against {7, 9} shares 7, so it is not a miss even though 9 was not reached. {3}
    // against {7, 9} shares nothing and is one. An empty current list never counts as a miss,
    // whether or not something was reached.
    const QList<Case> cases = {
        {{}, {}, false}, {{3}, {}, false}, {{}, {3}, true}, {{3, 7}, {7, 9}, false}, {{3}, {7, 9}, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(E2eSender::sendMissedCurrentDevices(c.reached, devices(c.current)), c.missed);
}

// The target is a pair of chat address and message id, or nullopt when no receipt may go out. Each
// refusal below changes one condition, so a failure points at the rule that broke.
TEST(E2eLayerRules, ReceiptTarget)
{
    // The stanza id is optional, so passing {} means the message has none, just like std::nullopt.
    const auto message = [](QString chat, QString localId, std::optional<QString> stanzaId, bool outgoing) {
        ChatMessage m;
        m.chatJid = chat;
        m.localId = localId;
        m.stanzaId = stanzaId;
        m.isOutgoing = outgoing;
        return m;
    };
    using Target = std::optional<std::pair<QString, QString>>;
    // With both ids present the local id wins and the stanza id is ignored.
    EXPECT_EQ(E2eSender::e2eReceiptTarget(message(QStringLiteral("b@x"), QStringLiteral("L"), QStringLiteral("S"), false)),
              (Target{{QStringLiteral("b@x"), QStringLiteral("L")}}));
    // An empty local id counts as absent, so the stanza id takes its place.
    EXPECT_EQ(E2eSender::e2eReceiptTarget(message(QStringLiteral("b@x"), QString(), QStringLiteral("S"), false)),
              (Target{{QStringLiteral("b@x"), QStringLiteral("S")}}));
    // With neither id there is nothing a receipt could refer to, so there is no target.
    EXPECT_EQ(E2eSender::e2eReceiptTarget(message(QStringLiteral("b@x"), QString(), std::nullopt, false)), std::nullopt);
    // An own message gets no receipt, although its local id would be usable.
    EXPECT_EQ(E2eSender::e2eReceiptTarget(message(QStringLiteral("b@x"), QStringLiteral("L"), {}, true)), std::nullopt);
    // This message is incoming and has a usable id, so the chat name alone is what rules the
    // receipt out.
    EXPECT_EQ(E2eSender::e2eReceiptTarget(message(QStringLiteral("feedback"), QStringLiteral("L"), {}, false)), std::nullopt);
}

// Extraction has to look through carbons and archive results to the inner message, but only where
// the outer stanza comes from the own account or carries no sender. The same wrapping sent by a
// contact must give nullopt, because its inner sender is unverified.
TEST(E2eIntakeRules, ExtractContextFromEveryWrapping)
{
    // The bare own address is what wrappers and the "by" of a stanza id are compared with, and
    // what decides whether the message is from self.
    const QString own = QStringLiteral("me@x");
    // Substituted for %1 in the cases below. The sid of 42 is the sender device id expected
    // wherever extraction succeeds, except in the archive case, which replaces it with a
    // non-numeric value.
    const QString enc = QStringLiteral("<encrypted xmlns=\"urn:ostrel:e2e:0\" sid=\"42\"><payload rid=\"1\" t=\"0\">C</payload></encrypted>");
    struct Case {
        const char *name;
        QString xml;
        // nullopt means the stanza must be rejected as a whole, not returned with blank fields.
        std::optional<E2eStanzaContext> expected;
    };
    // Leaves encryptedXml unset, because the loop checks that field by its content instead of
    // against an exact text.
    const auto ctx = [&](QString from, QString to, QString origin, QString archive, qint64 sid,
                         std::optional<qint64> stamp, bool self, bool pushNone, bool archived) {
        E2eStanzaContext c;
        c.from = from;
        c.to = to;
        c.originId = origin;
        c.archiveId = archive;
        c.senderDeviceId = sid;
        c.serverStampMs = stamp;
        c.fromSelf = self;
        c.pushNone = pushNone;
        c.fromArchive = archived;
        return c;
    };
    // In "live", origin id o1 beats the outer id, resources are cut from both addresses, and the
    // delay 2024-01-02T03:04:05.678Z becomes 1704164645678 ms. In "sent carbon" the origin id is
    // empty, so the inner message's id o2 is used. In "archive result" the archive id is the
    // result's A7, the unparsable sid "x" becomes 0, one second after the epoch becomes 1000, and
    // with no id at all the origin id stays empty.
    const QList<Case> cases = {
        {"live",
         QStringLiteral("<message from=\"bob@x/r\" to=\"me@x/d\" id=\"outer\"><origin-id xmlns=\"urn:xmpp:sid:0\" "
                        "id=\"o1\"/>%1<hint xmlns=\"urn:ostrel:e2e:0\" push=\"none\"/><stanza-id xmlns=\"urn:xmpp:sid:0\" "
                        "id=\"S1\" by=\"me@x\"/><delay xmlns=\"urn:xmpp:delay\" stamp=\"2024-01-02T03:04:05.678Z\"/></message>")
             .arg(enc),
         ctx(QStringLiteral("bob@x"), QStringLiteral("me@x"), QStringLiteral("o1"), QStringLiteral("S1"), 42,
             1704164645678, false, true, false)},
        {"live with the sender's own stanza ids before the server's",
         QStringLiteral("<message from=\"bob@x/r\" to=\"me@x/d\" id=\"o3\">%1<stanza-id xmlns=\"urn:xmpp:sid:0\" id=\"EVIL\" by=\"bob@x\"/>"
                        "<x><stanza-id xmlns=\"urn:xmpp:sid:0\" id=\"DEEP\" by=\"me@x\"/></x>"
                        "<stanza-id xmlns=\"urn:xmpp:sid:0\" id=\"S3\" by=\"me@x\"/></message>")
             .arg(enc),
         ctx(QStringLiteral("bob@x"), QStringLiteral("me@x"), QStringLiteral("o3"), QStringLiteral("S3"), 42,
             std::nullopt, false, false, false)},
        {"live with only a foreign stanza id",
         QStringLiteral("<message from=\"bob@x/r\" to=\"me@x/d\" id=\"o4\">%1<stanza-id xmlns=\"urn:xmpp:sid:0\" id=\"EVIL\" by=\"bob@x\"/></message>")
             .arg(enc),
         ctx(QStringLiteral("bob@x"), QStringLiteral("me@x"), QStringLiteral("o4"), QString(), 42, std::nullopt, false,
             false, false)},
        {"sent carbon",
         QStringLiteral("<message from=\"me@x\" to=\"me@x/d\"><sent xmlns=\"urn:xmpp:carbons:2\"><forwarded "
                        "xmlns=\"urn:xmpp:forward:0\"><message xmlns=\"jabber:client\" from=\"me@x/other\" "
                        "to=\"bob@x\" id=\"o2\"><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"\"/>%1</message></forwarded>"
                        "</sent></message>")
             .arg(enc),
         ctx(QStringLiteral("me@x"), QStringLiteral("bob@x"), QStringLiteral("o2"), QString(), 42, std::nullopt, true,
             false, false)},
        {"archive result",
         QStringLiteral("<message to=\"me@x/d\"><result xmlns=\"urn:xmpp:mam:2\" id=\"A7\" queryid=\"q\"><forwarded "
                        "xmlns=\"urn:xmpp:forward:0\"><delay xmlns=\"urn:xmpp:delay\" stamp=\"1970-01-01T00:00:01Z\"/>"
                        "<message xmlns=\"jabber:client\" from=\"bob@x/r\" to=\"me@x\">%1</message></forwarded>"
                        "</result></message>")
             .arg(QString(enc).replace(QStringLiteral("sid=\"42\""), QStringLiteral("sid=\"x\""))),
         ctx(QStringLiteral("bob@x"), QStringLiteral("me@x"), QString(), QStringLiteral("A7"), 0, 1000, false, false,
             true)},
        {"other namespace",
         QStringLiteral("<message from=\"bob@x\"><encrypted xmlns=\"eu.siacs.conversations.axolotl\" sid=\"1\"/></message>"),
         std::nullopt},
        {"not directly in a message",
         QStringLiteral("<message from=\"bob@x\"><x>%1</x></message>").arg(enc), std::nullopt},
        // Wrappings that nobody checked: the inner "from" is whatever the sender wrote.
        {"plain forwarded from a contact",
         QStringLiteral("<message from=\"carol@x/r\" to=\"me@x\"><forwarded xmlns=\"urn:xmpp:forward:0\"><message "
                        "xmlns=\"jabber:client\" from=\"bob@x/r\" to=\"me@x\" id=\"f1\">%1</message></forwarded></message>")
             .arg(enc),
         std::nullopt},
        {"carbon from a contact",
         QStringLiteral("<message from=\"carol@x\" to=\"me@x/d\"><received xmlns=\"urn:xmpp:carbons:2\"><forwarded "
                        "xmlns=\"urn:xmpp:forward:0\"><message xmlns=\"jabber:client\" from=\"bob@x/r\" to=\"me@x\" "
                        "id=\"f2\">%1</message></forwarded></received></message>")
             .arg(enc),
         std::nullopt},
        {"archive result from a contact",
         QStringLiteral("<message from=\"carol@x\" to=\"me@x/d\"><result xmlns=\"urn:xmpp:mam:2\" id=\"A9\"><forwarded "
                        "xmlns=\"urn:xmpp:forward:0\"><message xmlns=\"jabber:client\" from=\"bob@x/r\" to=\"me@x\" "
                        "id=\"f3\">%1</message></forwarded></result></message>")
             .arg(enc),
         std::nullopt},
        {"nested twice inside a carbon",
         QStringLiteral("<message from=\"me@x\" to=\"me@x/d\"><received xmlns=\"urn:xmpp:carbons:2\"><forwarded "
                        "xmlns=\"urn:xmpp:forward:0\"><message xmlns=\"jabber:client\" from=\"carol@x/r\" to=\"me@x\">"
                        "<forwarded xmlns=\"urn:xmpp:forward:0\"><message from=\"bob@x/r\" id=\"f4\">%1</message>"
                        "</forwarded></message></forwarded></received></message>")
             .arg(enc),
         std::nullopt},
        // Archive ids come only from the own archive: a stanza id stamped by someone else, or one inside
        // the payload, is not taken.
        {"foreign stanza id",
         QStringLiteral("<message from=\"bob@x/r\" to=\"me@x/d\" id=\"o5\">%1<stanza-id xmlns=\"urn:xmpp:sid:0\" "
                        "id=\"FAKE\" by=\"bob@x\"/><x><result xmlns=\"urn:xmpp:mam:2\" id=\"ALSO\"/></x></message>")
             .arg(enc),
         ctx(QStringLiteral("bob@x"), QStringLiteral("me@x"), QStringLiteral("o5"), QString(), 42, std::nullopt, false,
             false, false)},
    };
    for (const Case &c : cases) {
        const auto element = xmpp::XmlElement::parse(c.xml);
        // Stops the test on malformed case XML, because the next line dereferences the parsed
        // element.
        ASSERT_TRUE(element) << c.name;
        auto got = extractE2eContext(*element, own);
        // Must be an ASSERT: past this point both optionals are known to agree, which makes it
        // valid to dereference the expected context once the result is known to be set.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got)
            continue;
        EXPECT_FALSE(got->encryptedXml.isEmpty()) << c.name;
        // Shows that the element was taken with its children, not just its opening tag.
        EXPECT_TRUE(got->encryptedXml.contains(QLatin1String("<payload"))) << c.name;
        got->encryptedXml.clear();
        const E2eStanzaContext &e = *c.expected;
        EXPECT_EQ(got->from, e.from) << c.name;
        EXPECT_EQ(got->to, e.to) << c.name;
        EXPECT_EQ(got->originId, e.originId) << c.name;
        EXPECT_EQ(got->archiveId, e.archiveId) << c.name;
        EXPECT_EQ(got->senderDeviceId, e.senderDeviceId) << c.name;
        EXPECT_EQ(got->serverStampMs, e.serverStampMs) << c.name;
        EXPECT_EQ(got->fromSelf, e.fromSelf) << c.name;
        EXPECT_EQ(got->pushNone, e.pushNone) << c.name;
        EXPECT_EQ(got->fromArchive, e.fromArchive) << c.name;
    }
}

// The message is changed in place and the return value tells whether anything changed. Two rules
// hold throughout: a stored server time is never replaced, and an archive id is taken only where
// the stanza id is missing or empty.
TEST(E2eIntakeRules, AdoptServerStamp)
{
    struct Case {
        const char *name;
        std::optional<QString> stanzaId;
        std::optional<qint64> storedStamp;
        QString archiveId;
        std::optional<qint64> stamp;
        bool fromArchive;
        bool changed;
        std::optional<QString> wantStanzaId;
        std::optional<qint64> wantStamp;
    };
    const QString a = QStringLiteral("A1");
    // A stored 500 survives both the earlier 100 and the later 900, from a live or an archive
    // copy. In the empty stanza id row the two rules act separately: the id becomes A1 and the
    // call reports a change, while the offered 900 is dropped and 500 stays.
    const QList<Case> cases = {
        {"live copy keeps a known time", QStringLiteral("S"), 500, a, 100, false, false, QStringLiteral("S"), 500},
        {"archive copy keeps an earlier time too", QStringLiteral("S"), 500, a, 100, true, false, QStringLiteral("S"), 500},
        {"archive copy never later", QStringLiteral("S"), 500, a, 900, true, false, QStringLiteral("S"), 500},
        {"first time is taken", QStringLiteral("S"), std::nullopt, QString(), 700, false, true, QStringLiteral("S"), 700},
        {"archive id fills a missing stanza id", std::nullopt, 500, a, std::nullopt, false, true, a, 500},
        {"empty stanza id counts as missing", QString(), 500, a, 900, false, true, a, 500},
        {"nothing new", QStringLiteral("S"), 500, QString(), std::nullopt, true, false, QStringLiteral("S"), 500},
    };
    for (const Case &c : cases) {
        ChatMessage m;
        m.stanzaId = c.stanzaId;
        m.serverTimestamp = c.storedStamp;
        // 42 stands for a local time on a message without a server time. It differs from every
        // stamp in the table, so a timestamp that was not updated shows up.
        m.timestamp = c.storedStamp.value_or(42);
        E2eStanzaContext ctx;
        ctx.archiveId = c.archiveId;
        ctx.serverStampMs = c.stamp;
        ctx.fromArchive = c.fromArchive;
        EXPECT_EQ(XmppE2e::_adoptServerStamp(m, ctx), c.changed) << c.name;
        EXPECT_EQ(m.stanzaId, c.wantStanzaId) << c.name;
        EXPECT_EQ(m.serverTimestamp, c.wantStamp) << c.name;
        // For an incoming message the displayed timestamp follows the server time: in the "first
        // time is taken" row it moves from 42 to 700.
        EXPECT_EQ(m.timestamp, c.wantStamp.value_or(42)) << c.name;
    }
    // An own message takes the server's time beside its own and keeps the time it was sent at.
    ChatMessage own;
    // This flag is what keeps 42 below. Without it, a first server time of 700 would replace the
    // timestamp, as in the table above.
    own.isOutgoing = true;
    own.timestamp = 42;
    E2eStanzaContext copy;
    copy.serverStampMs = 700;
    copy.fromArchive = true;
    // Still reported as a change, because the server time is newly filled in even though the
    // timestamp stays put.
    EXPECT_TRUE(XmppE2e::_adoptServerStamp(own, copy));
    EXPECT_EQ(own.serverTimestamp, 700);
    EXPECT_EQ(own.timestamp, 42);
}

namespace {

// Never connected: the service goes without a disconnect.
struct OfflineService : test::ServiceHome {
    OfflineService()
    {
        openStore(QStringLiteral("content.db"));
        test::ServiceSetup setup{QStringLiteral("me@x"), QStringLiteral("pw"), QStringLiteral("x")};
        // Swallows log lines so that they don't clutter the test output.
        setup.options.logSink = [](xmpp::LogLevel, const QString &) {};
        buildService(std::move(setup));
    }
    ~OfflineService() { closeStore(false); }
};

} // namespace

// The first half compares the content with exact strings, so attribute order, escaping and omitted
// fields are all pinned. The second half parses the same content back, which shows that the
// escaping is undone on the receiving side.
TEST(E2eContent, MessageContentGoldenTextsAndWhatTheReceiverReads)
{
    OfflineService s;
    const auto message = [](QString body) {
        ChatMessage m;
        m.localId = QStringLiteral("L1");
        m.body = std::move(body);
        return m;
    };
    struct Case {
        const char *name;
        ChatMessage m;
        QString golden;
    };
    // The body holds < and & to exercise escaping in element text; the address, file name and
    // reply id do the same for attribute values, including quotes.
    ChatMessage image = message(QStringLiteral("a<b & c"));
    image.attachmentUrl = QStringLiteral("https://up.x/f/p.png?a=1&b=2");
    image.attachmentMime = QStringLiteral("image/png");
    image.attachmentWidth = 640;
    // A zero dimension counts as unknown: the golden text has width="640" and no height attribute.
    image.attachmentHeight = 0;
    image.attachmentKey = QStringLiteral("K");
    image.attachmentNonce = QStringLiteral("N");
    image.attachmentSha256 = QStringLiteral("S");
    image.attachmentName = QStringLiteral("cats & \"dogs\".png");
    image.attachmentSize = 12;
    image.replyToStanzaId = QStringLiteral("r\"1");
    // An empty body produces no body element at all, as the golden text for this case shows.
    ChatMessage file = message(QString());
    // No attachment name is set, so the name comes from the last path segment. The query is left
    // out of it, giving report.pdf.
    file.attachmentUrl = QStringLiteral("https://up.x/dir/report.pdf?x=1");
    file.attachmentMime = QStringLiteral("application/pdf");
    ChatMessage bareHost = message(QString());
    // The path ends in a slash and offers no segment to use as a name, so the whole address
    // becomes the name. The unset mime type is left out.
    bareHost.attachmentUrl = QStringLiteral("https://up.x/");
    // Body, attachment and reply are filled only to show that a forward payload overrides them
    // all.
    ChatMessage forward = message(QStringLiteral("ignored"));
    forward.attachmentUrl = QStringLiteral("https://up.x/ignored.png");
    forward.replyToStanzaId = QStringLiteral("ignored");
    // Goes into the content as ready XML, without escaping, so it has to be well formed already.
    forward.forwardPayloadXml = QStringLiteral("<body>see</body><forwarded xmlns=\"urn:xmpp:forward:0\"/>");
    // Ends the content in each case, the forward included, and is what makes the receiver see a
    // receipt request.
    const QString request = QStringLiteral("<request xmlns=\"urn:xmpp:receipts\"/>");
    const QList<Case> cases = {
        {"text", message(QStringLiteral("hi")), QStringLiteral("<body>hi</body>") + request},
        {"image with key, reply and escapes", image,
         QStringLiteral("<image url=\"https://up.x/f/p.png?a=1&amp;b=2\" xmlns=\"ostrel:media\" mime=\"image/png\" "
                        "width=\"640\" key=\"K\" nonce=\"N\" sha256=\"S\" fname=\"cats &amp; &quot;dogs&quot;.png\" "
                        "fsize=\"12\"/><body>a&lt;b &amp; c</body><reply to=\"bob@x\" id=\"r&quot;1\" "
                        "xmlns=\"urn:xmpp:message-reply:0\"/>")
             + request},
        {"file named by its path", file,
         QStringLiteral("<file url=\"https://up.x/dir/report.pdf?x=1\" xmlns=\"ostrel:media\" mime=\"application/pdf\" "
                        "name=\"report.pdf\"/>")
             + request},
        {"file without a path segment", bareHost,
         QStringLiteral("<file url=\"https://up.x/\" xmlns=\"ostrel:media\" name=\"https://up.x/\"/>") + request},
        {"forward carries only its payload", forward,
         QStringLiteral("<body>see</body><forwarded xmlns=\"urn:xmpp:forward:0\"/>") + request},
    };
    for (const Case &c : cases)
        EXPECT_EQ(e2eMessageContent(QStringLiteral("bob@x"), c.m), c.golden) << c.name;

    // The receiver reads the media address and the file name back unchanged.
    const QString inner = QStringLiteral("<message xmlns=\"jabber:client\" type=\"chat\" from=\"bob@x\" to=\"me@x\" id=\"L1\">"
                                         "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"L1\"/>%1</message>")
                              .arg(e2eMessageContent(QStringLiteral("me@x"), image));
    xmpp::Stanza stanza;
    stanza.element = *xmpp::XmlElement::parse(inner);
    stanza.from = xmpp::Jid::fromString(QStringLiteral("bob@x"));
    const auto parsed = StanzaParser::fromMessage(stanza, QStringLiteral("me@x"));
    ASSERT_TRUE(parsed);
    // get_if gives null when the stanza was parsed into another kind of event, so the ASSERT after
    // it has to come before any field is read.
    const auto *event = std::get_if<MessageEvent>(&*parsed);
    ASSERT_TRUE(event);
    // The &amp; written into the attribute has to come back as a plain &, or the receiver would
    // fetch a different address.
    EXPECT_EQ(event->mediaUrl, *image.attachmentUrl);
    EXPECT_EQ(event->mediaName, *image.attachmentName);
    EXPECT_EQ(event->body, image.body);
    EXPECT_EQ(event->replyToId, *image.replyToStanzaId);
    EXPECT_TRUE(event->receiptRequested);
}

namespace {

// The layer's bootstrap and the peer sessions are given the same key.
const QString kFanoutPickleKey = QStringLiteral("dGVzdC1waWNrbGUta2V5LTMyLWJ5dGVzLWxvbmchISE=");

// A bootstrapped encryption layer without a server whose peer has `devices` devices, each holding a session,
// and whose stanzas are counted instead of sent.
struct FanoutRig : test::ServiceHome {
    // The order matters: the layer is installed on a built service, and the peers' sessions are
    // added to a layer that has been bootstrapped. The bootstrap result is dropped here, so a test
    // has to check for itself that an own device id exists.
    explicit FanoutRig(int devices)
    {
        openStore(ChatDatabase::dbNameForJid(QStringLiteral("me@x")));
        test::ServiceSetup setup{QStringLiteral("me@x"), QStringLiteral("pw"), QStringLiteral("x")};
        setup.options.logSink = [](xmpp::LogLevel, const QString &) {};
        // Returning true makes the layer take the stanza as sent. The lambda holds this, so the
        // rig must stay at one address for as long as the service may send.
        setup.options.sendRaw = [this](const QString &) {
            ++stanzas;
            return true;
        };
        buildService(std::move(setup));
        layer = &installE2eLayer(*service);
        (void)test::runTask(layer->bootstrap().bootstrapE2e(kFanoutPickleKey, std::nullopt), std::chrono::seconds(30));
        peers = test::addPeerDevicesWithSessions(*layer, *db, kPeer, devices, kFanoutPickleKey);
    }
    ~FanoutRig() { closeStore(false); }

    // Gives the ids of the devices reached, or nullopt when the send failed.
    std::optional<QSet<qint64>> send(const QString &id)
    {
        const QString envelope = buildEnvelope(QStringLiteral("<body>hi</body>"), QStringLiteral("me@x"), id,
                                               E2eKind::msg, kPeer, 1);
        // A failed send may surface as an exception; turning it into nullopt lets a test check for
        // failure with has_value() alone.
        try {
            return test::runTask(layer->sendE2eEnvelope(envelope, id, kPeer, false));
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }

    // Used in the constructor body although it is declared further down: member initializers run
    // before that body, so the address is already set there.
    const QString kPeer = QStringLiteral("peer@x");
    XmppE2e *layer = nullptr;
    // Owns the peers' side of the sessions and keeps it alive as long as the rig.
    std::vector<std::unique_ptr<E2eService>> peers;
    int stanzas = 0;
};

} // namespace

// A send to many devices stores their sessions in parts while later devices are encrypted: every stored pickle
// is the session as the worker holds it after the send, and a part the disk refuses fails the send before its
// stanza leaves, although the rows after it are stored.
TEST(E2eSendFanout, EverySessionOfAManyDeviceSendIsStoredBeforeItsStanzaAndAFailedPartSendsNothing)
{
    // Has to be more than one part holds. Otherwise no rows would follow the refused one's part,
    // and the second half would not show that later writes cannot rescue the send.
    constexpr int kDevices = 14;
    FanoutRig rig(kDevices);
    // The rig ignores the bootstrap result, so a failed bootstrap shows up here and not as a
    // confusing send failure.
    ASSERT_TRUE(rig.layer->ownDeviceId().has_value());
    const auto reached = rig.send(QStringLiteral("m1"));
    ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(reached->size(), kDevices);
    // One stanza carries the message for all fourteen devices, so the count does not grow with the
    // number of devices.
    EXPECT_EQ(rig.stanzas, 1);
    // A failed read becomes an empty list, which the size check below then reports.
    const QList<OlmSession> stored = test::runTask(rig.db->getAllOlmSessions()).value_or(QList<OlmSession>());
    ASSERT_EQ(stored.size(), kDevices);
    for (const OlmSession &row : stored) {
        // Asks the worker for a fresh pickle of the session it holds in memory. Encrypting
        // advances a session, so a row stored from before the send would differ from it.
        const auto held = test::runTask(rig.layer->bootstrap().worker()->persistSession(row.bareJid, row.deviceId,
                                                                                 row.sessionId));
        EXPECT_EQ(held, row.sessionPickleEnc) << "device " << row.deviceId;
    }

    // The third device's row is in the first part.
    test::RawDb(ChatDatabase::databasePath(rig.dir.path(), rig.db->name()))
        .exec("CREATE TRIGGER refuse_third BEFORE UPDATE ON OlmSession WHEN NEW.deviceId = 3 "
              "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // The sessions already have rows, so this send updates them and the trigger aborts the update
    // for device 3. It was created after the first send, which therefore stored all its rows
    // undisturbed.
    EXPECT_FALSE(rig.send(QStringLiteral("m2")).has_value());
    // Still the one stanza from m1: storing has to finish before sending. If the stanza left
    // first, the peer could receive a message from a session state that the disk never got.
    EXPECT_EQ(rig.stanzas, 1);
}
