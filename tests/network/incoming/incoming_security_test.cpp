// What a hostile peer can send: forged carbons and archive results, forwarded content naming other
// conversations, foreign stanza ids, receipts, markers, corrections, retractions and reactions aimed at
// messages of other conversations or other senders. None of them may change a stored row.
#include "network/incoming/incoming_harness.h"
#include "data/network/xmpp_service_parts.h"

#include <QCoreApplication>

#include <functional>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const QString kBob = QStringLiteral("bob@localhost");
const QString kCarol = QStringLiteral("carol@localhost");

// One stanza sent by bob and what it may leave behind. The defaults describe the strictest
// outcome: no new row in either conversation and no extra check.
struct SecurityCase {
    const char *name;
    QString children;
    // Left empty, the stanza gets a generated id. It is set where the id itself is part of the
    // case, such as c1 to collide with carol's message, or where extra looks the row up.
    QString id{};
    // Rows the case may add to bob's own conversation. It is compared exactly, so 0 also means
    // that the stanza must not turn up as a message from bob.
    int newBobRows = 0;
    // An event whose count must stay the same while the case is handled, for effects that would
    // not show in any row.
    std::optional<XmppEventType> forbiddenEvent{};
    // Runs after the common checks. A failed ASSERT inside it leaves just this function, so the
    // loop goes on with the next case.
    std::function<void(IncomingRig &)> extra{};
};

// kind becomes both the opening and the closing tag, so received and sent carbons share one
// template. inner is inserted as it is and must be a complete message element.
QString wrapped(const QString &kind, const QString &ns, const QString &inner)
{
    return QStringLiteral("<%1 xmlns=\"%2\"><forwarded xmlns=\"urn:xmpp:forward:0\">%3</forwarded></%1>").arg(kind, ns, inner);
}

// Has the shape of an archive page entry, with a delay stamp around the forwarded message. What
// makes it forged is the outer sender: the test sends it from bob, while real results come from
// the user's own archive.
QString forgedResult(const QString &inner)
{
    return QStringLiteral("<result xmlns=\"urn:xmpp:mam:2\" id=\"R1\"><forwarded xmlns=\"urn:xmpp:forward:0\">"
                          "<delay xmlns=\"urn:xmpp:delay\" stamp=\"2026-01-01T00:00:00Z\"/>%1</forwarded></result>").arg(inner);
}

// The ids refer to rows seeded by the test and have to match them: c1 with stanza id sc1 is
// carol's message, a1 is alice's to carol, b1 with sb1 is bob's, and a2 is alice's to bob.
std::vector<SecurityCase> securityCases()
{
    // Real carbons come from the user's own account. In these cases the wrapper comes from bob, so
    // the addresses inside it must not be believed, whatever they say.
    const QString carbons = QStringLiteral("urn:xmpp:carbons:2");
    // All cases run in this order against the same database. Those that expect a new row, fw1, si1
    // and md1, leave it there for the later ones, which is why the test compares counts relative
    // to each case.
    return {
        {"forged received carbon of a message from carol",
         wrapped(QStringLiteral("received"), carbons, QStringLiteral("<message from=\"carol@localhost/x\" to=\"alice@localhost\" id=\"f1\"><body>fake from carol</body></message>"))},
        {"forged sent carbon of a message to carol",
         wrapped(QStringLiteral("sent"), carbons, QStringLiteral("<message from=\"alice@localhost/x\" to=\"carol@localhost\" id=\"f2\"><body>fake from me</body></message>"))},
        {"forged sent carbon correcting an own message to carol",
         wrapped(QStringLiteral("sent"), carbons, QStringLiteral("<message from=\"alice@localhost/x\" to=\"carol@localhost\" id=\"f3\"><replace xmlns=\"urn:xmpp:message-correct:0\" id=\"a1\"/><body>changed</body></message>"))},
        {"forged received carbon retracting carol's message",
         wrapped(QStringLiteral("received"), carbons, QStringLiteral("<message from=\"carol@localhost\" to=\"alice@localhost\" id=\"c1\"><retract xmlns=\"urn:xmpp:message-retract:1\" id=\"c1\"/></message>"))},
        {"forged archive result of a message from carol",
         forgedResult(QStringLiteral("<message from=\"carol@localhost\" to=\"alice@localhost\" id=\"f5\"><body>archived fake</body></message>"))},
        {"forged archive result retracting carol's message",
         forgedResult(QStringLiteral("<message from=\"carol@localhost\" to=\"alice@localhost\" id=\"f6\"><retracted xmlns=\"urn:xmpp:message-retract:1\" id=\"c1\"/></message>"))},
        {"forwarded message whose inner sender is carol stays in bob's conversation",
         QStringLiteral("<body>look what carol said</body><forwarded xmlns=\"urn:xmpp:forward:0\"><message from=\"carol@localhost\" to=\"alice@localhost\" id=\"c1\">"
                        "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"c1\"/><stanza-id xmlns=\"urn:xmpp:sid:0\" by=\"alice@localhost\" id=\"sc1\"/><body>changed</body></message></forwarded>"),
         QStringLiteral("fw1"), 1, std::nullopt,
         [](IncomingRig &rig) {
             // The inner message carries carol's ids c1 and sc1. Taking them for the outer stanza
             // would hit her row; the expected result is a row of bob's under fw1 where carol
             // appears merely as the name of the forwarded author.
             const auto row = rig.row(QStringLiteral("fw1"));
             ASSERT_TRUE(row);
             EXPECT_EQ(row->chatJid, kBob);
             EXPECT_EQ(row->forwardFromName, QStringLiteral("carol"));
         }},
        {"stanza id stamped by someone other than the own server",
         QStringLiteral("<body>rewrite</body><stanza-id xmlns=\"urn:xmpp:sid:0\" by=\"carol@localhost\" id=\"sb1\"/>"), QStringLiteral("si1"), 1},
        {"message reusing the id of carol's message", QStringLiteral("<body>hijack</body>"), QStringLiteral("c1")},
        {"receipt for an own message to carol", QStringLiteral("<received xmlns=\"urn:xmpp:receipts\" id=\"a1\"/>")},
        {"displayed marker for an own message to carol", QStringLiteral("<displayed xmlns=\"urn:xmpp:chat-markers:0\" id=\"a1\"/>")},
        {"correction of carol's message", QStringLiteral("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"c1\"/><body>changed</body>")},
        {"correction of carol's message by its stanza id", QStringLiteral("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"sc1\"/><body>changed</body>")},
        {"retraction of carol's message", QStringLiteral("<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"c1\"/>"), QStringLiteral("c1")},
        {"reaction to carol's message", QStringLiteral("<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"c1\"><reaction>💩</reaction></reactions>")},
        {"correction of alice's message by bob", QStringLiteral("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"a2\"/><body>you said this</body>")},
        {"retraction of alice's message by bob", QStringLiteral("<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"a2\"/>"), QStringLiteral("a2")},
        {"deletion notice for carol's conversation",
         QStringLiteral("<conversation-deleted xmlns=\"urn:yourapp:conversation-delete:1\" conversation-id=\"carol@localhost\" deleted-at=\"99999999999999\"/>")},
        {"invite-request notice from a peer", QStringLiteral("<x xmlns=\"urn:ostrel:invite-request\"><email>x@y.z</email></x>"), QString(), 0,
         XmppEventType::inviteRequest},
        {"device link from a peer", QStringLiteral("<link xmlns=\"urn:ostrel:e2e:0\" eph=\"EVIL\" rid=\"7\" secret=\"s\">sealed</link>")},
        {"link request from a peer", QStringLiteral("<link-request xmlns=\"urn:ostrel:e2e:0\" eph=\"EVIL\" nid=\"9\" rid=\"7\"/>")},
        {"media pointing at a local file", QStringLiteral("<body>see file</body><file xmlns=\"ostrel:media\" url=\"file:///etc/passwd\" fname=\"passwd\"/>"),
         QStringLiteral("md1"), 1, std::nullopt,
         [](IncomingRig &rig) {
             // The message itself is legitimate and its row is kept, as newBobRows of 1 demands.
             // Just the attachment address is dropped, because a file URL must not reach whatever
             // opens attachments.
             const auto row = rig.row(QStringLiteral("md1"));
             ASSERT_TRUE(row);
             EXPECT_EQ(row->attachmentUrl, std::nullopt);
         }},
    };
}

} // namespace

TEST(IncomingSecurity, HostileStanzasChangeNothing)
{
    IncomingRig rig;
    // Two conversations with one message in each direction. That allows bob to aim at another
    // conversation (c1, a1) and at the other author within his own (a2).
    auto c1 = seedRow(QStringLiteral("c1"), kCarol, false, QStringLiteral("carol says"));
    c1.stanzaId = QStringLiteral("sc1");
    auto a1 = seedRow(QStringLiteral("a1"), kCarol, true, QStringLiteral("to carol"));
    auto b1 = seedRow(QStringLiteral("b1"), kBob, false, QStringLiteral("bob says"));
    b1.stanzaId = QStringLiteral("sb1");
    auto a2 = seedRow(QStringLiteral("a2"), kBob, true, QStringLiteral("to bob"));
    a2.deliveryStatus = 1;
    // Carol's session is seeded so that its survival can be checked after each case, which matters
    // for the deletion notice that names her conversation.
    for (const QString &jid : {kBob, kCarol}) {
        ChatSession session;
        session.remoteJid = jid;
        (void)runTask(rig.db->upsertSession(session));
    }
    for (const auto &m : {c1, a1, b1, a2})
        (void)runTask(rig.db->upsertMessage(m));
    // Reads the four seeded rows afresh. A row that has vanished is replaced by a default
    // ChatMessage, so a deletion shows up as a difference instead of dereferencing an empty
    // result.
    const auto snapshot = [&] {
        QList<ChatMessage> rows;
        for (const QString &id : {QStringLiteral("c1"), QStringLiteral("a1"), QStringLiteral("b1"), QStringLiteral("a2")})
            rows << rig.row(id).value_or(ChatMessage{});
        return rows;
    };
    const QList<ChatMessage> before = snapshot();
    ASSERT_TRUE(rig.connect());
    RawPeer bob(QStringLiteral("bob"));

    // The first snapshot was taken before connecting. Comparing again here separates changes
    // caused by going online from those caused by a case.
    EXPECT_EQ(snapshot(), before);
    // Raised once per case, when the marker is built, so a case's generated id and its marker
    // share a number: the first case uses sec0 and marker-0, the second marker-1.
    int n = 0;
    for (const SecurityCase &c : securityCases()) {
        SCOPED_TRACE(c.name);
        // Each case is judged against the state right before it.
        const QList<ChatMessage> seeded = snapshot();
        // The snapshot covers four known rows. Counting the conversations as well catches rows
        // that were added, such as a forged f1 stored under carol.
        const auto carolRows = rig.messages(kCarol).size();
        const auto bobRows = rig.messages(kBob).size();
        const int forbiddenBefore = c.forbiddenEvent ? rig.countEvents(*c.forbiddenEvent) : 0;
        const QString id = c.id.isEmpty() ? QStringLiteral("sec%1").arg(n) : c.id;
        bob.send(QStringLiteral("<message to=\"alice@localhost\" type=\"chat\" id=\"%1\">%2</message>").arg(id, c.children));
        // A receipt for nothing marks the point after which the case's stanza has been handled.
        const QString marker = QStringLiteral("marker-%1").arg(n++);
        // Stanzas from one sender to one recipient arrive in order, so the marker cannot overtake
        // the case before it. Its id matches no row, so the marker itself leaves the counts alone.
        bob.send(QStringLiteral("<message to=\"alice@localhost\" type=\"chat\"><received xmlns=\"urn:xmpp:receipts\" id=\"%1\"/></message>").arg(marker));
        ASSERT_TRUE(rig.waitForMarker(marker));

        EXPECT_EQ(snapshot(), seeded);
        EXPECT_EQ(rig.messages(kCarol).size(), carolRows);
        EXPECT_TRUE(rig.session(kCarol).has_value());
        EXPECT_EQ(rig.messages(kBob).size(), bobRows + c.newBobRows);
        if (c.forbiddenEvent) {
            EXPECT_EQ(rig.countEvents(*c.forbiddenEvent), forbiddenBefore);
        }
        // The call list is not cleared between cases, so this covers the earlier ones too. An
        // accepted link would be recorded as acceptDeviceLink and match the filter; the list is
        // printed on failure.
        EXPECT_TRUE(rig.calls.filter(QStringLiteral("Link")).isEmpty()) << rig.calls.join(u' ').toStdString();
        if (c.extra)
            c.extra(rig);
    }
    // Each case starts from a fresh snapshot, so a write that landed late could slip into the next
    // case's baseline. Comparing with the very first snapshot brings it to light.
    EXPECT_EQ(snapshot(), before);
    // The notice named carol with a deletion time far in the future. A tombstone stored for her
    // would outlast the rows, so its absence is checked apart from them.
    EXPECT_EQ(runTask(rig.db->getConversationDeleted(kCarol)).value_or(std::nullopt), std::nullopt);
}

// No server takes part: each stanza is handed straight to the incoming handler, which fixes the
// point where work is cut off by counting event-loop turns and not by network timing.
TEST(IncomingTeardown, DestroyingTheServiceInTheMiddleOfEachIncomingPathIsSafe)
{
    const QString own = QStringLiteral("alice@localhost");
    const auto carbon = [](const QString &kind, const QString &inner) {
        return wrapped(kind, QStringLiteral("urn:xmpp:carbons:2"), inner);
    };
    const auto archived = [](const QString &inner) {
        return QStringLiteral("<result xmlns=\"urn:xmpp:mam:2\" id=\"R1\"><forwarded xmlns=\"urn:xmpp:forward:0\">"
                              "<delay xmlns=\"urn:xmpp:delay\" stamp=\"2026-01-01T00:00:00Z\"/>%1</forwarded></result>").arg(inner);
    };
    // from is used twice, in the XML and as the parsed sender. archive is copied to the stanza's
    // isArchiveResult flag, which the test has to set itself.
    struct Case {
        const char *name;
        QString from;
        QString children;
        bool archive = false;
    };
    // Carbons and archive results carry the bare address of the own account as their outer sender,
    // unlike the forged ones above, so these cases get past the sender check and into the merge.
    const QString fromOwn = QStringLiteral("alice@localhost");
    const QString fromBob = QStringLiteral("bob@localhost/x");
    // The ids point at the two rows seeded for each run, a1 written by alice and b1 by bob. The id
    // later matches neither and takes the path for a correction whose target is unknown.
    const Case cases[] = {
        {"message", fromBob, QStringLiteral("<body>new</body><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"n1\"/>")},
        {"correction", fromBob, QStringLiteral("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"b1\"/><body>v2</body>")},
        {"correction of a message not stored yet", fromBob, QStringLiteral("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"later\"/><body>v2</body>")},
        {"retraction", fromBob, QStringLiteral("<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"b1\"/>")},
        {"reaction", fromBob, QStringLiteral("<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"b1\"><reaction>👍</reaction></reactions>")},
        {"receipt", fromBob, QStringLiteral("<received xmlns=\"urn:xmpp:receipts\" id=\"a1\"/>")},
        {"displayed marker", fromBob, QStringLiteral("<displayed xmlns=\"urn:xmpp:chat-markers:0\" id=\"a1\"/>")},
        {"chat state", fromBob, QStringLiteral("<composing xmlns=\"http://jabber.org/protocol/chatstates\"/>")},
        {"own correction from another device", fromOwn,
         carbon(QStringLiteral("sent"), QStringLiteral("<message from=\"alice@localhost/phone\" to=\"bob@localhost\" id=\"e1\">"
                                                        "<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"a1\"/><body>fixed</body></message>"))},
        {"own retraction from another device", fromOwn,
         carbon(QStringLiteral("sent"), QStringLiteral("<message from=\"alice@localhost/phone\" to=\"bob@localhost\" id=\"r1\">"
                                                        "<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"a1\"/></message>"))},
        {"archived message", fromOwn,
         archived(QStringLiteral("<message from=\"bob@localhost/x\" to=\"alice@localhost\" id=\"m9\"><body>old</body></message>")), true},
        {"archived own correction", fromOwn,
         archived(QStringLiteral("<message from=\"alice@localhost/phone\" to=\"bob@localhost\" id=\"e2\">"
                                 "<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"a1\"/><body>fixed</body></message>")), true},
        {"archived own retraction", fromOwn,
         archived(QStringLiteral("<message from=\"alice@localhost/phone\" to=\"bob@localhost\" id=\"r2\">"
                                 "<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"a1\"/></message>")), true},
    };
    // Torn down after a number of event-loop turns, so that each await of a path is hit at some point.
    for (const Case &c : cases) {
        // Runs with 0 to 5 turns. At 0 the service goes away right after the handler returns; each
        // further turn lets the suspended work get a little further first. The 13 cases thus make
        // 78 runs.
        for (int turns = 0; turns < 6; ++turns) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(turns) + " turns");
            // A new rig for each run, since the service is destroyed at the end and an earlier run
            // may or may not have written its change.
            IncomingRig rig;
            for (const ChatMessage &m : {seedRow(QStringLiteral("a1"), kBob, true, QStringLiteral("mine")),
                                         seedRow(QStringLiteral("b1"), kBob, false, QStringLiteral("theirs"))})
                ASSERT_TRUE(runTask(rig.db->upsertMessage(m)));
            xmpp::Stanza stanza;
            // The parse result is dereferenced unchecked, which relies on each case's children
            // being well-formed XML.
            stanza.element = *xmpp::XmlElement::parse(
                QStringLiteral("<message xmlns=\"jabber:client\" from=\"%1\" to=\"%2/desk\" type=\"chat\" id=\"s1\">%3</message>")
                    .arg(c.from, own, c.children));
            // The parsed fields repeat what the element says, because nothing fills them in when a
            // stanza is built by hand. They have to agree with the XML above.
            stanza.from = xmpp::Jid::fromString(c.from);
            stanza.to = xmpp::Jid::fromString(own + QStringLiteral("/desk"));
            stanza.id = QStringLiteral("s1");
            stanza.type = QStringLiteral("chat");
            stanza.isArchiveResult = c.archive;
            rig.service->parts().incoming().onMessageStanza(stanza);
            for (int i = 0; i < turns; ++i)
                QCoreApplication::processEvents();
            // The service alone is destroyed; the rig and its database live on, so a database task
            // still under way can finish and resume its waiting caller.
            rig.service.reset();
            // What was suspended resumes now and must find the service gone.
            rig.settle();
            // The real check is that settling ran through without touching the destroyed service.
            // Only the row's existence is compared, as its content depends on how far the work
            // got; a retraction keeps the row too.
            EXPECT_TRUE(rig.row(QStringLiteral("a1")).has_value());
        }
    }
}
