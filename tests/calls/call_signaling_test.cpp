// Call signal stanzas as written by this device, and what the parser makes of them again.
#include "data/network/call/call_signaling.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace ostrel;

namespace {

// Pins the exact XML text of call signals and checks that the parser turns it back into equal
// values. The encoding tests start from this helper, whose default id and session are also written
// into the expected texts, and then fill in the fields that one kind uses. The sending test swaps
// the real transports for two callbacks that record into lists, so it can tell what went out raw
// from what was handed over for encryption.
CallSignal signal(CallSignalKind kind, const QString &id = QStringLiteral("s1"))
{
    CallSignal s;
    s.kind = kind;
    s.id = id;
    s.session = QStringLiteral("sess");
    return s;
}

// The stanza id here equals the default id of signal(), so a table case built with another id
// would not match this head.
const QString kHead = QStringLiteral(R"(<message to="bob@localhost" from="alice@localhost" type="chat" id="s1">)");
const QString kDescription = QStringLiteral(R"(<description xmlns="urn:xmpp:jingle:apps:rtp:1" media="audio"/>)");

} // namespace

TEST(CallSignalEncoding, ExactStanzaTexts)
{
    auto reject = signal(CallSignalKind::reject);
    reject.reason = QStringLiteral("busy");
    auto terminate = signal(CallSignalKind::terminate);
    terminate.reason = QStringLiteral("success");
    auto offer = signal(CallSignalKind::offer);
    // Shows how element text is escaped: <, & and > become entities, both kinds of quote stay as
    // they are, and each CRLF comes out as a bare LF.
    offer.sdp = QStringLiteral("v=0\r\na=x:<&\"'>\r\n");
    // Without candidate, mid and mline the encoder still writes candidate="" but leaves the other
    // two attributes out.
    auto bare = signal(CallSignalKind::candidate);
    auto full = signal(CallSignalKind::candidate);
    full.candidate = QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host");
    full.mid = QStringLiteral("0");
    // Index 0 is a real value and must appear as mline="0", so the encoder has to test whether it
    // is set, not whether it is non-zero.
    full.mline = 0;
    auto fingerprint = signal(CallSignalKind::fingerprint);
    fingerprint.value = QStringLiteral("abcdef");
    auto unset = signal(CallSignalKind::ringing);
    unset.session.clear();

    // Whole strings are compared, so attribute order counts. In these cases propose, reject and
    // ringing use the jingle-message namespace and carry a description, while the others use
    // urn:ostrel:call:0 and carry none.
    const struct {
        CallSignal signal;
        QString body;
    } cases[] = {
        {signal(CallSignalKind::propose),
         R"(<propose xmlns="urn:xmpp:jingle-message:0" id="s1" session="sess">)" + kDescription + "</propose>"},
        {reject, R"(<reject xmlns="urn:xmpp:jingle-message:0" id="s1" session="sess" reason="busy">)" + kDescription
             + "</reject>"},
        {unset, R"(<ringing xmlns="urn:xmpp:jingle-message:0" id="s1" session="">)" + kDescription + "</ringing>"},
        {offer, QStringLiteral(R"(<offer xmlns="urn:ostrel:call:0" id="s1" session="sess"><sdp xmlns="urn:ostrel:call:0">)")
             + "v=0\na=x:&lt;&amp;\"'&gt;\n</sdp></offer>"},
        {bare, R"(<candidate xmlns="urn:ostrel:call:0" id="s1" session="sess"><candidate xmlns="urn:ostrel:call:0" candidate=""/></candidate>)"},
        {full, R"(<candidate xmlns="urn:ostrel:call:0" id="s1" session="sess"><candidate xmlns="urn:ostrel:call:0" candidate="candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host" mid="0" mline="0"/></candidate>)"},
        {fingerprint, R"(<fingerprint xmlns="urn:ostrel:call:0" id="s1" session="sess" value="abcdef"/>)"},
        {terminate, R"(<terminate xmlns="urn:ostrel:call:0" id="s1" session="sess" reason="success"/>)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encodeCallSignal(c.signal, QStringLiteral("alice@localhost"), QStringLiteral("bob@localhost")),
                  kHead + c.body + "</message>")
            << callSignalKindName(c.signal.kind).toStdString();
    }
    // An offer carries no description child.
    EXPECT_FALSE(encodeCallSignal(offer, "a@x", "b@x").contains(QLatin1String("description")));
    // Addresses are escaped too.
    EXPECT_TRUE(encodeCallSignal(bare, QStringLiteral("a\"b@x"), QStringLiteral("c@x")).contains(QLatin1String(R"(from="a&quot;b@x")")));
}

TEST(CallSignalEncoding, EveryKindSurvivesTheParser)
{
    const QString sdp = QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\na=x:<tag a=\"1\" b='2'> & more\r\n");
    // Walks the enum by number, which relies on the kinds being contiguous from 0 with terminate
    // last; a kind added after it would not be covered.
    for (int k = 0; k <= int(CallSignalKind::terminate); ++k) {
        auto s = signal(CallSignalKind(k));
        if (s.kind == CallSignalKind::offer || s.kind == CallSignalKind::answer)
            s.sdp = sdp;
        if (s.kind == CallSignalKind::candidate) {
            s.candidate = QStringLiteral("candidate:7 1 UDP 1 127.0.0.1 9 typ relay raddr 0.0.0.0 rport 0");
            s.mid = QStringLiteral("audio&0");
            s.mline = 3;
        }
        if (s.kind == CallSignalKind::fingerprint)
            s.value = QStringLiteral("00ff");
        if (s.kind == CallSignalKind::terminate)
            s.reason = QStringLiteral("failed");
        const auto parsed = parseCallSignalString(encodeCallSignal(s, "alice@localhost", "bob@localhost"));
        // Must stop the test here, because the comparison below dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << k;
        CallSignal expected = s;
        // XML transport normalises line ends; the media layer restores CRLF.
        if (expected.sdp)
            expected.sdp = QString(*expected.sdp).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        EXPECT_EQ(*parsed, expected) << callSignalKindName(s.kind).toStdString();
    }
}

TEST(CallSignalEncoding, FingerprintEnvelopeBody)
{
    // In attribute values the double quote becomes &quot; as well, while the apostrophe stays. The
    // element has no id, which is why the parsed id below is empty.
    EXPECT_EQ(callFingerprintElement(QStringLiteral("s&<1>\""), QStringLiteral("ab'cd")),
              QStringLiteral(R"(<fingerprint xmlns="urn:ostrel:call:0" session="s&amp;&lt;1&gt;&quot;" value="ab'cd"/>)"));
    // The body as the encryption intake reads it: wrapped in a message element.
    const auto parsed = parseCallSignalString(QStringLiteral("<message>")
                                              + callFingerprintElement(QStringLiteral("sess"), QStringLiteral("abcd"))
                                              + QStringLiteral("</message>"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, CallSignalKind::fingerprint);
    EXPECT_EQ(parsed->session, QStringLiteral("sess"));
    EXPECT_EQ(parsed->value, QStringLiteral("abcd"));
    EXPECT_EQ(parsed->id, QString());
    // Cut-off XML is reported by an exception, so callers need a catch as well as a check of the
    // optional.
    EXPECT_THROW((void)parseCallSignalString(QStringLiteral("<message><fingerprint")), std::runtime_error);
}

TEST(CallSignalSending, PlainSignalsGoRawAndFingerprintsOnlyEncrypted)
{
    QStringList raw;
    QStringList encrypted;
    CallSignalSender sender(QStringLiteral("alice@localhost"),
                            {[&](const QString &stanza) { raw << stanza; },
                             [&](const QString &peer, const QString &session, const QString &value) -> QCoro::Task<> {
                                 encrypted << peer + "|" + session + "|" + value;
                                 co_return;
                             }});
    const auto propose = newCallSignal(CallSignalKind::propose, QStringLiteral("sess"));
    // The pattern is a lower-case version 4 UUID without braces: the third group starts with 4 and
    // the fourth with 8, 9, a or b.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(propose.id)
                    .hasMatch())
        << propose.id.toStdString();
    EXPECT_NE(propose.id, newCallSignal(CallSignalKind::propose, QStringLiteral("sess")).id);
    sender.send(propose, QStringLiteral("bob@localhost"));
    ASSERT_EQ(raw.size(), 1);
    EXPECT_EQ(raw[0], encodeCallSignal(propose, "alice@localhost", "bob@localhost"));

    auto fingerprint = newCallSignal(CallSignalKind::fingerprint, QStringLiteral("sess"));
    fingerprint.value = QStringLiteral("abcd");
    // send() drops a fingerprint altogether: raw keeps its one entry, and the single encrypted
    // entry checked at the end comes from sendFingerprint().
    sender.send(fingerprint, QStringLiteral("bob@localhost"));
    EXPECT_EQ(raw.size(), 1) << "a fingerprint must never travel in the clear";
    // A QCoro task starts running when it is called, and the callback never suspends, so the list
    // is already filled without awaiting the task.
    auto task = sender.sendFingerprint(QStringLiteral("bob@localhost"), QStringLiteral("sess"), QStringLiteral("abcd"));
    EXPECT_EQ(encrypted, QStringList{QStringLiteral("bob@localhost|sess|abcd")});
}
