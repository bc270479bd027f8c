// Wire transcripts of the plain send and receive path against the scripted server: what the messaging service
// puts on the wire (and hands to the encryption layer), exactly.
#include "data/local/chat_database.h"
#include "data/network/call/call_signaling.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "data/network/outgoing/media_uploader.h"
#include "data/network/xmpp_service_parts.h"
#include "network/manual_clock.h"
#include "support/coro_helpers.h"
#include "support/service_home.h"
#include "xmpp/fake_xmpp_server.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <memory>
#include <vector>

// Failures show the stanzas as text.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << text.toStdString();
}

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// The two peers stand for the two paths: messages, receipts and edits to this one go out in plain,
// while those to bob are handed to the encryption layer.
const QString kFeedback = QStringLiteral("feedback@localhost");
const QString kBob = QStringLiteral("bob@localhost");
// Text that needs escaping in both text and attribute position.
const QString kHostile = QStringLiteral("a<b & \"c\"");
// The same string as element text: the angle bracket and the ampersand are escaped and the quotes
// stay.
const QString kHostileText = QStringLiteral("a&lt;b &amp; \"c\"");
// As an attribute value the quotes are escaped too, since the values are written between double
// quotes.
const QString kHostileAttr = QStringLiteral("a&lt;b &amp; &quot;c&quot;");

// What the service hands to the encryption layer; no peer has devices.
class CapturingE2eOps : public E2eServiceOps {
public:
    // The coroutines here finish at once, so service code that awaits them is not held up and the
    // tests see just what was handed over.
    QCoro::Task<> ensureE2eBootstrapped() override { co_return; }
    void scheduleE2eDrain() override {}
    bool hasPendingResendRequests() const override { return false; }
    void scheduleResendFlush(std::chrono::milliseconds) override {}
    void retryUndecrypted() override {}
    void sessionLost() override {}
    std::optional<qint64> ownDeviceId() const override { return std::nullopt; }
    // Records the peer and the envelope in one string. The returned set is empty, in line with a
    // peer that has no devices.
    QCoro::Task<QSet<qint64>> sendE2eEnvelope(QString envelope, QString, QString peer, bool) override
    {
        envelopes << peer + QLatin1Char(' ') + envelope;
        co_return {};
    }
    QCoro::Task<QList<PeerDevice>> syncPeerDevices(QString) override { co_return {}; }
    QCoro::Task<> ensurePeerE2eDevices(QString, std::optional<qint64>, bool) override { co_return; }
    // Keeps peer, kind and content in one line, so a test can compare the calls and their order as
    // a plain string list.
    void sendE2eSignal(QString peer, QString content, E2eKind kind) override
    {
        signals_ << QStringLiteral("%1 %2 %3").arg(peer, e2eKindName(kind), content);
    }

    // The trailing underscore matters: Qt defines the bare word as a macro, which would break the
    // declaration.
    QStringList signals_;
    QStringList envelopes;
};

// The service against the scripted server: every IQ is answered with an error, unless `answer` says otherwise.
struct WireRig : ServiceHome {
    // The order of the steps matters. The fake server listens before its port is copied into the
    // options, the store is open before the service is built, and the encryption operations are in
    // place before initialize runs.
    WireRig() : clock(QDateTime::currentMSecsSinceEpoch())
    {
        fake.user = QStringLiteral("alice");
        fake.password = QStringLiteral("alicepass");
        fake.onStanza = [this](const xmpp::XmlElement &e) {
            // Just get and set requests call for a reply. Results, errors, messages and presence
            // are left alone.
            if (e.name() != u"iq" || (e.attribute(u"type") != u"get" && e.attribute(u"type") != u"set"))
                return;
            QString reply;
            if (answer)
                reply = answer(e);
            // The reply repeats the request's id so that the sender can match it, and names the
            // addressee as its origin when there was one: a request to upload.localhost is refused
            // from upload.localhost, one without an addressee gets no from at all. Both values go
            // in with one arg call, so a percent sign inside the id is not taken for a
            // placeholder.
            if (reply.isEmpty())
                reply = QStringLiteral("<iq xmlns='jabber:client' type='error' id='%1'%2><error type='cancel'>"
                                       "<feature-not-implemented xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                                       "</error></iq>")
                            .arg(e.attribute(u"id").toHtmlEscaped(),
                                 e.hasAttribute(u"to")
                                     ? QStringLiteral(" from='%1'").arg(e.attribute(u"to").toHtmlEscaped())
                                     : QString());
            fake.sendFrame(reply);
        };
        // A non-fatal check, because GoogleTest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(fake.listen());
        openStore(ChatDatabase::dbNameForJid(QStringLiteral("alice@localhost")));
        ServiceSetup setup;
        setup.options.clock = &clock;
        // Known only now that the server listens.
        setup.options.port = fake.port();
        setup.options.tls = false;
        setup.options.logSink = [](xmpp::LogLevel, const QString &) {};
        buildService(std::move(setup));
        auto ops = std::make_unique<CapturingE2eOps>();
        // The pointer is taken before the operations are moved into the service. From then on the
        // rig does not own them and may use the pointer only while that object lives.
        e2e = ops.get();
        service->setE2eOperations(std::move(ops));
        service->initialize();
    }
    // Closes the store while fake and clock still exist. The destructor of ServiceHome runs after
    // the members of this struct are gone, which would be too late for a service that holds a
    // pointer to the clock.
    ~WireRig() { closeStore(); }

    // Starts the connection and runs until the session is ready. False after 10 s, so callers
    // assert on it before they take a mark.
    bool connect()
    {
        service->connect();
        return waitUntil([&] { return service->sessionReady(); }, 10s);
    }
    // The stanzas (message, presence, iq) received since `from`.
    QStringList stanzasSince(qsizetype from) const
    {
        QStringList out;
        // The start index is the number of frames received before the action under test, which
        // leaves out what the session start sent. Frames that are no stanzas, such as the opening
        // of the stream, are skipped.
        for (const QString &frame : fake.received().mid(from)) {
            if (frame.startsWith(u"<message") || frame.startsWith(u"<presence") || frame.startsWith(u"<iq"))
                out << frame;
        }
        return out;
    }
    // The first stanza since `from` that starts with `prefix` (and holds `part`), once it arrived.
    QString awaitStanza(qsizetype from, const QString &prefix, const QString &part = {},
                        std::chrono::milliseconds timeout = 5s) const
    {
        // Stays empty when the time runs out. The caller's comparison then fails and shows an
        // empty string next to the expected stanza.
        QString found;
        (void)waitUntil(
            [&] {
                // Looks through everything since the mark on each poll, so a stanza that arrived
                // before this call is found as well.
                for (const QString &s : stanzasSince(from)) {
                    if (s.startsWith(prefix) && s.contains(part)) {
                        found = s;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    FakeXmppServer fake;
    ManualClock clock;
    // Points into an object owned by the service.
    CapturingE2eOps *e2e = nullptr;
    std::function<QString(const xmpp::XmlElement &)> answer;
};

// The stanza with the value of its own id attribute (wherever it recurs) replaced by "ID".
QString masked(const QString &stanza)
{
    // Looks inside the first tag only, as the pattern cannot cross a closing bracket, and takes
    // the first attribute named id wherever it stands in that tag. The space before the name keeps
    // longer names that end in id from matching.
    static const QRegularExpression own(QStringLiteral("^<[a-z]+[^>]*? id=\"([^\"]*)\""));
    const auto match = own.match(stanza);
    // A stanza without an id comes back unchanged.
    if (!match.hasMatch() || match.captured(1).isEmpty())
        return stanza;
    QString out = stanza;
    // The quotes are part of what is replaced, so only whole attribute values change. With the id
    // "ab12" the origin-id "ab12" turns into "ID" too, while a value such as "ab123" stays. An
    // expected text with "ID" in two places therefore also checks that both ids are equal.
    return out.replace(QLatin1Char('"') + match.captured(1) + QLatin1Char('"'), QStringLiteral("\"ID\""));
}

} // namespace

TEST(WireTranscript, SessionStartSendsPresenceAndEnablesCarbons)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    // Searches from frame 0, because the request belongs to the session start and may have been
    // received before connect returned.
    const QString carbons = rig.awaitStanza(0, QStringLiteral("<iq"), QStringLiteral("urn:xmpp:carbons:2"));
    EXPECT_EQ(masked(carbons), QStringLiteral("<iq type=\"set\" id=\"ID\" xmlns=\"jabber:client\">"
                                              "<enable xmlns=\"urn:xmpp:carbons:2\"/></iq>"));
    // Presence has no id and is compared whole. There is no further wait: it has to be there by
    // the time the carbons request was seen. Its place among the stanzas is left open.
    EXPECT_TRUE(rig.stanzasSince(0).contains(QStringLiteral("<presence xmlns=\"jabber:client\"/>")));
}

TEST(WireTranscript, PlainChatMessage)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    // Taken after the session is ready, so the first message behind the mark is the one sent here.
    const qsizetype mark = rig.fake.received().size();
    const ChatMessage sent = runTask(rig.service->sendMessage(kFeedback, kHostile)).value();
    const QString stanza = rig.awaitStanza(mark, QStringLiteral("<message"));
    // Not masked: the id on the wire and the origin-id have to be the localId of the returned
    // message. Later receipts and corrections refer to that id.
    EXPECT_EQ(stanza, QStringLiteral("<message to=\"feedback@localhost\" type=\"chat\" id=\"%1\" xmlns=\"jabber:client\">"
                                     "<body>%2</body><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%1\"/>"
                                     "<conversation-restore xmlns=\"urn:yourapp:conversation-delete:1\"/>"
                                     "<request xmlns=\"urn:xmpp:receipts\"/></message>")
                          .arg(sent.localId, kHostileText));
}

TEST(WireTranscript, PlainMessageWithReplyAndMedia)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    const qsizetype mark = rig.fake.received().size();
    OutgoingOptions options;
    // The address keeps its percent escapes on the wire and only its ampersand is escaped for XML.
    // The name is the last path segment, decoded and without the query: r%C3%A9sum%C3%A9.pdf
    // becomes résumé.pdf.
    options.attachmentUrl = QStringLiteral("https://up.example/a%20b/r%C3%A9sum%C3%A9.pdf?x=1&y=2");
    options.attachmentMime = QStringLiteral("application/pdf");
    options.replyToStanzaId = kHostile;
    const ChatMessage sent = runTask(rig.service->sendMessage(kFeedback, QStringLiteral("see"), options)).value();
    const QString stanza = rig.awaitStanza(mark, QStringLiteral("<message"));
    // The PDF goes out as a file element placed before the body. The id of the message replied to
    // lands in an attribute, so its quotes are escaped there.
    EXPECT_EQ(stanza,
              QStringLiteral("<message to=\"feedback@localhost\" type=\"chat\" id=\"%1\" xmlns=\"jabber:client\">"
                             "<file url=\"https://up.example/a%20b/r%C3%A9sum%C3%A9.pdf?x=1&amp;y=2\" "
                             "xmlns=\"ostrel:media\" mime=\"application/pdf\" name=\"r\u00e9sum\u00e9.pdf\"/>"
                             "<body>see</body>"
                             "<reply to=\"feedback@localhost\" id=\"%2\" xmlns=\"urn:xmpp:message-reply:0\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%1\"/>"
                             "<conversation-restore xmlns=\"urn:yourapp:conversation-delete:1\"/>"
                             "<request xmlns=\"urn:xmpp:receipts\"/></message>")
                  .arg(sent.localId, kHostileAttr));
}

TEST(WireTranscript, CorrectionRetractionAndReactionsInPlain)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    qsizetype mark = rig.fake.received().size();
    // No row has this local id, and the correction is sent all the same. The replace element names
    // the corrected message w1, while the stanza has an id of its own. Unlike a new message it
    // carries no conversation-restore element.
    runTask(rig.service->editMessage(kFeedback, kHostile, QStringLiteral("w1"), QStringLiteral("no-such-row")));
    EXPECT_EQ(masked(rig.awaitStanza(mark, QStringLiteral("<message"))),
              QStringLiteral("<message to=\"feedback@localhost\" type=\"chat\" id=\"ID\" xmlns=\"jabber:client\">"
                             "<body>%1</body><replace id=\"w1\" xmlns=\"urn:xmpp:message-correct:0\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"ID\"/>"
                             "<request xmlns=\"urn:xmpp:receipts\"/></message>")
                  .arg(kHostileText));

    mark = rig.fake.received().size();
    // Both reactions travel in one element, and the second shows that reaction text is escaped
    // like any other. The call is not run as a task, so the stanza is simply awaited.
    rig.service->sendReaction(kFeedback, kHostile, {QStringLiteral("\U0001F44D"), QStringLiteral("<&>")});
    EXPECT_EQ(masked(rig.awaitStanza(mark, QStringLiteral("<message"))),
              QStringLiteral("<message to=\"feedback@localhost\" type=\"chat\" id=\"ID\" xmlns=\"jabber:client\">"
                             "<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"%1\"><reaction>\U0001F44D</reaction>"
                             "<reaction>&lt;&amp;&gt;</reaction></reactions><store xmlns=\"urn:xmpp:hints\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"ID\"/></message>")
                  .arg(kHostileAttr));

    mark = rig.fake.received().size();
    // An empty set of reactions still sends the element, without children. That is how earlier
    // reactions to w2 are taken back.
    rig.service->sendReaction(kFeedback, QStringLiteral("w2"), {});
    EXPECT_EQ(masked(rig.awaitStanza(mark, QStringLiteral("<message"))),
              QStringLiteral("<message to=\"feedback@localhost\" type=\"chat\" id=\"ID\" xmlns=\"jabber:client\">"
                             "<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"w2\"/><store xmlns=\"urn:xmpp:hints\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"ID\"/></message>"));

    // A retraction goes out in plain to every peer, once its message is delivered.
    ChatMessage row;
    // The row is stored before it is deleted, as an outgoing message to bob with delivery status
    // 1.
    row.localId = QStringLiteral("l1");
    row.chatJid = kBob;
    row.toJid = kBob;
    row.fromJid = QStringLiteral("alice@localhost");
    row.isOutgoing = true;
    row.deliveryStatus = 1;
    row.timestamp = rig.clock.nowMs();
    (void)runTask(rig.db->upsertMessage(row));
    mark = rig.fake.received().size();
    runTask(rig.service->deleteMessage(kBob, row));
    // The retraction and its origin-id both name l1. Masking replaces each occurrence of the
    // stanza's own id, so an l1 left standing shows that the stanza id is a different one.
    EXPECT_EQ(masked(rig.awaitStanza(mark, QStringLiteral("<message"))),
              QStringLiteral("<message to=\"bob@localhost\" type=\"chat\" id=\"ID\" xmlns=\"jabber:client\">"
                             "<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"l1\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"l1\"/></message>"));
}

TEST(WireTranscript, ReceiptMarkerAndChatStateInPlain)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    qsizetype mark = rig.fake.received().size();
    runTask(rig.service->sendReceipt(kFeedback, kHostile));
    // The receipt has no type, and its id comes after the namespace. The masking finds it there
    // too, since it does not rely on the position of the attribute.
    EXPECT_EQ(masked(rig.awaitStanza(mark, QStringLiteral("<message"))),
              QStringLiteral("<message to=\"feedback@localhost\" xmlns=\"jabber:client\" id=\"ID\">"
                             "<received xmlns=\"urn:xmpp:receipts\" id=\"%1\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"ID\"/></message>")
                  .arg(kHostileAttr));

    mark = rig.fake.received().size();
    runTask(rig.service->markRead(kFeedback, kHostile));
    // The marker has the type chat, unlike the receipt above, and refers to the read message by
    // the escaped id.
    EXPECT_EQ(masked(rig.awaitStanza(mark, QStringLiteral("<message"))),
              QStringLiteral("<message to=\"feedback@localhost\" type=\"chat\" id=\"ID\" xmlns=\"jabber:client\">"
                             "<displayed xmlns=\"urn:xmpp:chat-markers:0\" id=\"%1\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"ID\"/></message>")
                  .arg(kHostileAttr));

    // Chat states go out in plain to every peer.
    for (const QString &state : {QStringLiteral("composing"), QStringLiteral("paused"), QStringLiteral("active")}) {
        // A new mark for each state; otherwise the first message found would be the one from the
        // previous turn.
        mark = rig.fake.received().size();
        runTask(rig.service->sendChatState(kBob, state));
        EXPECT_EQ(masked(rig.awaitStanza(mark, QStringLiteral("<message"))),
                  QStringLiteral("<message to=\"bob@localhost\" type=\"chat\" id=\"ID\" xmlns=\"jabber:client\">"
                                 "<%1 xmlns=\"http://jabber.org/protocol/chatstates\"/>"
                                 "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"ID\"/></message>")
                      .arg(state));
    }
    // A name that is no chat state puts nothing on the wire (it would have become an element name).
    mark = rig.fake.received().size();
    runTask(rig.service->sendChatState(kBob, QStringLiteral("typing")));
    // The second name would close its own element and add a body if it were written out as it is.
    runTask(rig.service->sendChatState(kBob, QStringLiteral("x/><body>forged</body><y")));
    // There is no stanza to wait for when nothing may be sent, so the loop runs for a fixed time
    // in which a wrong one could still arrive.
    spinFor(200ms);
    QStringList messages = rig.stanzasSince(mark);
    // Presence and iq stanzas may come in between and do not count here.
    messages.removeIf([](const QString &s) { return !s.startsWith(u"<message"); });
    EXPECT_EQ(messages, QStringList());
}

TEST(WireTranscript, IncomingMessageWithReceiptRequestIsAcknowledged)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    std::vector<MessageEvent> published;
    // The signal carries several kinds of event in one variant; those that are no message are
    // passed over.
    QObject::connect(rig.service.get(), &XmppService::events, rig.service.get(), [&](const XmppEvent &e) {
        if (const auto *message = std::get_if<MessageEvent>(&e))
            published.push_back(*message);
    });
    const qsizetype mark = rig.fake.received().size();
    // The id is in&1 once parsed. The receipt has to escape it again, and it goes to the bare
    // address although the message came from a resource.
    rig.fake.sendFrame(QStringLiteral("<message xmlns='jabber:client' from='feedback@localhost/x' to='alice@localhost' "
                                      "type='chat' id='in&amp;1'><body>hi</body><request xmlns='urn:xmpp:receipts'/>"
                                      "</message>"));
    EXPECT_EQ(masked(rig.awaitStanza(mark, QStringLiteral("<message"))),
              QStringLiteral("<message to=\"feedback@localhost\" xmlns=\"jabber:client\" id=\"ID\">"
                             "<received xmlns=\"urn:xmpp:receipts\" id=\"in&amp;1\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"ID\"/></message>"));
    // Stored once under its id in the sender's chat, and published as it came.
    ASSERT_TRUE(waitUntil([&] { return !published.empty(); }));
    // Stops the test on any other count, since the checks below read the first element.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published.front().jid, QStringLiteral("feedback@localhost"));
    EXPECT_EQ(published.front().body, QStringLiteral("hi"));
    // The message came in live, not out of the archive.
    EXPECT_FALSE(published.front().fromArchive);
    // A failed query and a missing row both end as an empty optional, and the check below stops on
    // either. The lookup uses the sender's id in its unescaped form.
    const auto row = runTask(rig.db->getByLocalId(QStringLiteral("in&1"))).value_or(std::nullopt);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->chatJid, QStringLiteral("feedback@localhost"));
    EXPECT_EQ(row->fromJid, QStringLiteral("feedback@localhost"));
    EXPECT_EQ(row->body, QStringLiteral("hi"));
    EXPECT_FALSE(row->isOutgoing);
    // A failed query counts as an empty list, so it fails this check as well.
    EXPECT_EQ(runTask(rig.db->getMessages(QStringLiteral("feedback@localhost"), 10)).value_or(QList<ChatMessage>()).size(), 1);
}

TEST(WireTranscript, EncryptedSignalsHandTheirContentToTheEncryptionLayer)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    // The calls are those of the plain tests, now addressed to bob, plus a call fingerprint. None
    // of them should need a device on the other side to be handed over.
    runTask(rig.service->sendReceipt(kBob, kHostile));
    runTask(rig.service->markRead(kBob, kHostile));
    runTask(rig.service->editMessage(kBob, kHostile, QStringLiteral("w1"), QStringLiteral("no-such-row")));
    // An edit without text leaves the body element out altogether, as the fourth expected line
    // shows.
    runTask(rig.service->editMessage(kBob, QString(), QStringLiteral("w2"), QStringLiteral("no-such-row")));
    rig.service->sendReaction(kBob, QStringLiteral("w3"), {QStringLiteral("<3")});
    rig.service->sendReaction(kBob, QStringLiteral("w4"), {});
    runTask(rig.service->sendCallFingerprint(kBob, kHostile, QStringLiteral("AB:CD")));
    // The list is compared in call order. Each content is the bare payload: no message wrapper, no
    // origin-id and no receipt request. There is no wait before the check, so all calls, including
    // the two reactions that are not run as tasks, must have reached the layer by now.
    EXPECT_EQ(rig.e2e->signals_,
              QStringList({
                  QStringLiteral("bob@localhost receipt <received xmlns=\"urn:xmpp:receipts\" id=\"%1\"/>").arg(kHostileAttr),
                  QStringLiteral("bob@localhost displayed <displayed xmlns=\"urn:xmpp:chat-markers:0\" id=\"%1\"/>")
                      .arg(kHostileAttr),
                  QStringLiteral("bob@localhost edit <body>%1</body><replace id=\"w1\" "
                                 "xmlns=\"urn:xmpp:message-correct:0\"/>")
                      .arg(kHostileText),
                  QStringLiteral("bob@localhost edit <replace id=\"w2\" xmlns=\"urn:xmpp:message-correct:0\"/>"),
                  QStringLiteral("bob@localhost reaction <reactions xmlns=\"urn:xmpp:reactions:0\" id=\"w3\">"
                                 "<reaction>&lt;3</reaction></reactions>"),
                  QStringLiteral("bob@localhost reaction <reactions xmlns=\"urn:xmpp:reactions:0\" id=\"w4\"/>"),
                  QStringLiteral("bob@localhost call <fingerprint xmlns=\"urn:ostrel:call:0\" session=\"%1\" "
                                 "value=\"AB:CD\"/>")
                      .arg(kHostileAttr),
              }));
}

TEST(WireTranscript, EncryptedMessageContent)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    OutgoingOptions options;
    options.replyToStanzaId = kHostile;
    // The returned message supplies the id and the timestamp expected in the envelope.
    const ChatMessage sent = runTask(rig.service->sendMessage(kBob, kHostile, options)).value();
    // The envelope may be handed over after sendMessage has returned, so it is waited for before
    // the first one is read.
    ASSERT_TRUE(waitUntil([&] { return !rig.e2e->envelopes.isEmpty(); }, 5s));
    // The meta element repeats the sender, the peer, the id and the time inside the envelope.
    // Body, reply and receipt request sit within the content, escaped as in a plain message. The
    // timestamp is turned into text first, because this form of arg takes strings only.
    EXPECT_EQ(rig.e2e->envelopes.first(),
              QStringLiteral("bob@localhost <envelope xmlns='urn:ostrel:e2e:0' v='1'><meta from='alice@localhost' "
                             "to='bob@localhost' id='%1' ts='%2' kind='msg'/><content><body>%3</body>"
                             "<reply to=\"bob@localhost\" id=\"%4\" xmlns=\"urn:xmpp:message-reply:0\"/>"
                             "<request xmlns=\"urn:xmpp:receipts\"/></content></envelope>")
                  .arg(sent.localId, QString::number(sent.timestamp), kHostileText, kHostileAttr));
}

TEST(WireTranscript, UploadSlotRequest)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    const qsizetype mark = rig.fake.received().size();
    // The five bytes give the size 5 in the request. The name is passed raw and has to come out
    // escaped.
    const auto address = runTask(rig.service->parts().mediaUploader().uploadFile(QByteArrayLiteral("12345"),
                                                         QStringLiteral("a&b \"c\" <d>.png"),
                                                         QStringLiteral("image/png"), {}));
    // The fake server refuses the request with an error, so no address may result. A failed task
    // and a missing address are treated alike.
    EXPECT_FALSE(address.value_or(std::nullopt).has_value());
    // The namespace picks the slot request out from other iq stanzas that may go out after the
    // mark.
    EXPECT_EQ(masked(rig.awaitStanza(mark, QStringLiteral("<iq"), QStringLiteral("urn:xmpp:http:upload:0"))),
              QStringLiteral("<iq type=\"get\" id=\"ID\" to=\"upload.localhost\" xmlns=\"jabber:client\">"
                             "<request xmlns=\"urn:xmpp:http:upload:0\" filename=\"a&amp;b &quot;c&quot; &lt;d&gt;.png\" "
                             "size=\"5\" content-type=\"image/png\"/></iq>"));
}

TEST(WireTranscript, ForwardedMessageInPlain)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    ChatMessage original;
    // The two ids end in different places: the inner message gets the stanza id S1, and L1 becomes
    // its origin-id.
    original.localId = QStringLiteral("L1");
    original.stanzaId = QStringLiteral("S1");
    // The resource is dropped when the message is forwarded, so the inner from is carol@localhost.
    original.fromJid = QStringLiteral("carol@localhost/phone");
    original.body = kHostile;
    original.attachmentUrl = QStringLiteral("https://up.example/p.jpg?a=1&b=2");
    original.attachmentMime = QStringLiteral("image/jpeg");
    // Only the key is set. The nonce and sha256 attributes are written nevertheless, with empty
    // values.
    original.attachmentKey = QStringLiteral("K\"");
    original.replyToStanzaId = QStringLiteral("R1");
    const qsizetype mark = rig.fake.received().size();
    runTask(rig.service->forwardMessage(kFeedback, original, QStringLiteral("fallback"), kHostile, std::nullopt,
                                        std::nullopt));
    // The mask touches the outer id and its origin-id; S1, L1 and R1 stay readable. The reply
    // inside is addressed to the chat forwarded to, not to the original sender, and the text
    // "fallback" does not appear. The JPEG becomes an image element, where the PDF above became a
    // file.
    EXPECT_EQ(masked(rig.awaitStanza(mark, QStringLiteral("<message"))),
              QStringLiteral("<message to=\"feedback@localhost\" type=\"chat\" id=\"ID\" xmlns=\"jabber:client\">"
                             "<body>%1</body><forwarded xmlns=\"urn:xmpp:forward:0\"><message xmlns=\"jabber:client\" "
                             "type=\"chat\" from=\"carol@localhost\" id=\"S1\"><body>%1</body>"
                             "<image url=\"https://up.example/p.jpg?a=1&amp;b=2\" xmlns=\"ostrel:media\" "
                             "mime=\"image/jpeg\" key=\"K&quot;\" nonce=\"\" sha256=\"\"/>"
                             "<reply to=\"feedback@localhost\" id=\"R1\" xmlns=\"urn:xmpp:message-reply:0\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"L1\"/></message></forwarded>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"ID\"/>"
                             "<conversation-restore xmlns=\"urn:yourapp:conversation-delete:1\"/>"
                             "<request xmlns=\"urn:xmpp:receipts\"/></message>")
                  .arg(kHostileText));
}

TEST(WireTranscript, CallSignalsInPlain)
{
    WireRig rig;
    ASSERT_TRUE(rig.connect());
    CallSignal offer;
    offer.kind = CallSignalKind::offer;
    offer.id = QStringLiteral("c1");
    offer.session = QStringLiteral("s&1");
    // Holds the line ends CR LF and a single CR. On the wire each of them becomes one LF, so "b="
    // with a lone CR ends in a plain newline. Quotes stay as they are because this is element
    // text.
    offer.sdp = QStringLiteral("v=0\r\na=x:<&\"'>\r\nb=\r");
    // A copy of the offer, so it shares the session s&1, whose ampersand has to be escaped in the
    // attribute.
    CallSignal candidate = offer;
    candidate.kind = CallSignalKind::candidate;
    candidate.id = QStringLiteral("c2");
    // Cleared because the copy brought the offer's description along.
    candidate.sdp.reset();
    candidate.candidate = QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 9 typ host");
    candidate.mid = QStringLiteral("0");
    candidate.mline = 0;
    // Still carries the candidate line, mid and mline from its source. The expected propose stanza
    // has none of them, so the kind decides which fields are written.
    CallSignal propose = candidate;
    propose.kind = CallSignalKind::propose;
    propose.id = QStringLiteral("c3");
    propose.media = QStringLiteral("audio");
    const struct {
        // A reference is enough, as the three signals live until the end of the test.
        const CallSignal &signal;
        QString wire;
    } cases[] = {
        {offer, QStringLiteral("<message to=\"bob@localhost\" from=\"alice@localhost\" type=\"chat\" id=\"c1\" "
                               "xmlns=\"jabber:client\"><offer xmlns=\"urn:ostrel:call:0\" id=\"c1\" session=\"s&amp;1\">"
                               "<sdp xmlns=\"urn:ostrel:call:0\">v=0\na=x:&lt;&amp;\"'&gt;\nb=\n</sdp></offer>"
                               "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"c1\"/></message>")},
        {candidate, QStringLiteral("<message to=\"bob@localhost\" from=\"alice@localhost\" type=\"chat\" id=\"c2\" "
                                   "xmlns=\"jabber:client\"><candidate xmlns=\"urn:ostrel:call:0\" id=\"c2\" "
                                   "session=\"s&amp;1\"><candidate xmlns=\"urn:ostrel:call:0\" "
                                   "candidate=\"candidate:1 1 UDP 1 127.0.0.1 9 typ host\" mid=\"0\" mline=\"0\"/>"
                                   "</candidate><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"c2\"/></message>")},
        {propose, QStringLiteral("<message to=\"bob@localhost\" from=\"alice@localhost\" type=\"chat\" id=\"c3\" "
                                 "xmlns=\"jabber:client\"><propose xmlns=\"urn:xmpp:jingle-message:0\" id=\"c3\" "
                                 "session=\"s&amp;1\"><description xmlns=\"urn:xmpp:jingle:apps:rtp:1\" media=\"audio\"/>"
                                 "</propose><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"c3\"/></message>")},
    };
    for (const auto &c : cases) {
        const qsizetype mark = rig.fake.received().size();
        // Encoding names both parties explicitly, which is why these stanzas have a from
        // attribute, unlike the others in these transcripts. A signal that is not accepted stops
        // the test before the wait.
        ASSERT_TRUE(rig.service->sendSignal(encodeCallSignal(c.signal, QStringLiteral("alice@localhost"), kBob)));
        // Compared without masking: the signal's own id has to serve as message id, element id and
        // origin-id alike.
        EXPECT_EQ(rig.awaitStanza(mark, QStringLiteral("<message")), c.wire);
    }
}
