// The stanza parser over stanza texts: every row of its table, carbons, archive results, forwarded
// messages, and the call-signal parser.
#include "data/network/call/call_signal.h"
#include "data/network/incoming/stanza_parser.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// The account whose view the parser takes, without a resource. The table rows spell the same
// address literally, so changing it here alone would turn rows such as "own message from another
// device" from outgoing into incoming.
const QString kOwn = QStringLiteral("alice@localhost");

// Stands in for the client library by parsing the text and copying the addressing attributes
// beside the element. The archive mark is touched only when a result child is present. Without a
// from attribute, or with exactly the own bare address, the mark becomes true;
// from="bob@localhost/p" makes it false, which is how the row with a peer's archive result gets
// its "none".
xmpp::Stanza stanzaOf(const QString &text)
{
    QString error;
    const auto element = xmpp::XmlElement::parse(text, &error);
    // An expectation and not an assertion, because the fatal macros of gtest need a function that
    // returns void. The parser's error and the whole text go into the failure message, since one
    // function serves every row.
    EXPECT_TRUE(element) << error.toStdString() << " in " << text.toStdString();
    xmpp::Stanza s;
    // The expectation above does not stop the function, so this return keeps the empty result from
    // being dereferenced. The caller then goes on with a default stanza.
    if (!element)
        return s;
    s.element = *element;
    s.from = xmpp::Jid::fromString(element->attribute(u"from"));
    s.to = xmpp::Jid::fromString(element->attribute(u"to"));
    // The parser falls back to this id when a message has no origin-id: kFromBob carries id="m1",
    // so a plain body from it is expected with origin=m1 and local=m1.
    s.id = element->attribute(u"id");
    // As the library marks them: an archive result only from the own account (or without a sender).
    if (element->firstChild(u"result", u"urn:xmpp:mam:2"))
        s.isArchiveResult = !element->hasAttribute(u"from") || s.from == xmpp::Jid::fromString(kOwn);
    return s;
}

// The filled fields of an event in a fixed order, so that a table row states the whole result.
QString describe(const std::optional<XmppEvent> &event)
{
    // A refused stanza and one with nothing recognisable both end as "none", so a row can state
    // that no event came out but not for which reason.
    if (!event)
        return QStringLiteral("none");
    // The kind comes first, so a stanza that is taken for the wrong kind already differs in the
    // first word of the comparison.
    QStringList out{QString::fromLatin1(xmppEventTypeName(typeOf(*event)))};
    // The test is for null, not for empty: a null field leaves no trace, while a field set to an
    // empty string prints as "mid=" and breaks a row that does not list it. Rows thereby also
    // state which fields must stay unset.
    auto text = [&](const char *name, const QString &value) {
        if (!value.isNull())
            out << QStringLiteral("%1=%2").arg(QLatin1String(name), value);
    };
    // Zero is printed and only an empty optional is skipped, so "not given" and 0 stay apart. The
    // two arg calls are chained because the overload that fills several markers at once takes
    // strings only; the name goes into %1 first, which leaves %2 for the number.
    auto number = [&](const char *name, std::optional<qint64> value) {
        if (value)
            out << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(*value);
    };
    // Only a true value is printed, so a row without "out" also claims that the message is
    // incoming, and one without "fromArchive" that it is not marked as archived.
    auto flag = [&](const char *name, bool value) {
        if (value)
            out << QLatin1String(name);
    };
    // Each kind prints the fields it has; a field that a kind lacks cannot be filled by mistake.
    std::visit(
        [&](const auto &e) {
            // The lambda is instantiated once for each kind, and a block whose member the kind
            // lacks is discarded at compile time. The order of the blocks is the order of words in
            // the expected strings, so moving a block means rewriting the rows.
            if constexpr (requires { e.jid; })
                text("jid", e.jid);
            if constexpr (requires { e.outgoing; })
                flag("out", e.outgoing);
            // The quotes make white space visible: a body of two blanks prints as body='  '. A
            // null body is left out, as in the row with media only, while the invite request
            // without an email is expected with body=''.
            if constexpr (requires { e.body; }) {
                if (!e.body.isNull())
                    out << QStringLiteral("body='%1'").arg(e.body);
            }
            // For a message this is its own id, but for edits, retractions, reactions and markers
            // it is the id of the message they refer to. The correction with replace id="o1"
            // therefore prints mid=o1 and not the id of the correcting stanza.
            if constexpr (requires { e.messageId; })
                text("mid", e.messageId);
            if constexpr (requires { e.originId; })
                text("origin", e.originId);
            // Where a row shows both, local equals origin. They are printed separately so that a
            // change to just one of them is noticed.
            if constexpr (requires { e.localId; })
                text("local", e.localId);
            // One member is the probe for the whole group: a kind that has mediaUrl must have all
            // the fields read here, or the test does not compile. The reply id sits in the same
            // group, so a kind with a reply id but no mediaUrl would not print it.
            if constexpr (requires { e.mediaUrl; }) {
                text("reply", e.replyToId);
                text("url", e.mediaUrl);
                text("mime", e.mediaMime);
                // The sizes are optional numbers. With width="x" height="20" the row expects h=20
                // and no w at all, so an unreadable attribute drops that one field and not the
                // whole media.
                number("w", e.mediaWidth);
                number("h", e.mediaHeight);
                text("key", e.mediaKey);
                text("nonce", e.mediaNonce);
                text("sha", e.mediaSha256);
                text("name", e.mediaName);
                number("size", e.mediaSize);
            }
            if constexpr (requires { e.archiveId; })
                text("archive", e.archiveId);
            // Milliseconds since the epoch, absent when the stanza has no delay or one whose stamp
            // does not parse.
            if constexpr (requires { e.serverStamp; })
                number("stamp", e.serverStamp);
            // Again one member stands for a group, here the forward fields and the receipt
            // request. The forwarded body is quoted because it keeps its blanks, as in fwdBody='
            // original ', while the comment around it is expected trimmed to 'look'.
            if constexpr (requires { e.forwardBody; }) {
                text("fwdName", e.forwardFromName);
                text("fwdChat", e.forwardFromChat);
                if (!e.forwardBody.isNull())
                    out << QStringLiteral("fwdBody='%1'").arg(e.forwardBody);
                flag("receipt", e.receiptRequested);
            }
            if constexpr (requires { e.fromArchive; })
                flag("fromArchive", e.fromArchive);
            // Printed even when the list is empty, as "emojis=[]", unlike the other fields.
            // Joining without sorting or merging shows order and duplicates: two hearts around an
            // empty reaction give [❤,❤].
            if constexpr (requires { e.reactionEmojis; })
                out << QStringLiteral("emojis=[%1]").arg(e.reactionEmojis.join(QLatin1Char(',')));
            if constexpr (requires { e.inviteCount; })
                number("count", e.inviteCount);
            // Both fields are optional on their own: deleted-at="1000" with revision="x" prints
            // only deletedAt=1000, and a notice with just revision="4" prints only revision=4.
            if constexpr (requires { e.deletedAt; }) {
                number("deletedAt", e.deletedAt);
                number("revision", e.revision);
            }
        },
        *event);
    return out.join(QLatin1Char(' '));
}

// One row: the name is shown when the row fails, the stanza is a complete message text, and
// expected is the exact output of describe(), including its order of words.
struct ParseCase {
    const char *name;
    QString stanza;
    QString expected;
};

// 2026-12-17T19:06:07Z
constexpr qint64 kStamp = 1797534367000;

// The outer message sets jabber:client as default namespace, and children without an xmlns of
// their own inherit it. Inner messages placed under forwarded inherit urn:xmpp:forward:0 instead,
// yet rows expect them to be read, so these rows also hold the parser to finding them there.
QString msg(const QString &attrs, const QString &children)
{
    return QStringLiteral("<message xmlns=\"jabber:client\" %1>%2</message>").arg(attrs, children);
}

// A peer's live message with a resource on both sides. The expected jid is the bare bob@localhost,
// and m1 turns up as origin and local wherever a message has no origin-id. It does not turn up as
// mid, which for live messages comes from a stanza-id assigned by the own account.
const QString kFromBob = QStringLiteral("from=\"bob@localhost/phone\" to=\"alice@localhost/desk\" id=\"m1\"");
// The bare own address, which is the sender the carbon rows expect to be accepted; the same
// account with a resource is refused. There is no id here, so the ids in the expected result must
// come from the inner message.
const QString kFromOwn = QStringLiteral("from=\"alice@localhost\" to=\"alice@localhost/desk\"");
const QString kCarbonsNs = QStringLiteral("urn:xmpp:carbons:2");

// The kind fills both the opening and the closing tag, because arg replaces every %1. The default
// sender is the accepted one, and the rows about refused carbons pass another outerFrom while the
// inner message stays well formed, so the sender is what decides them.
QString carbon(const QString &kind, const QString &inner, const QString &outerFrom = QStringLiteral("alice@localhost"))
{
    return msg(QStringLiteral("from=\"%1\" to=\"alice@localhost/desk\"").arg(outerFrom),
               QStringLiteral("<%1 xmlns=\"urn:xmpp:carbons:2\"><forwarded xmlns=\"urn:xmpp:forward:0\">%2</forwarded></%1>")
                   .arg(kind, inner));
}

// Wraps a message as an archive result with the fixed id A1 and a delay equal to kStamp, which
// explains archive=A1 and the stamp in the expected strings. The default attributes name no
// sender, which stanzaOf() accepts as the own account.
QString archived(const QString &inner, const QString &outerAttrs = QStringLiteral("to=\"alice@localhost/desk\""))
{
    return msg(outerAttrs, QStringLiteral("<result xmlns=\"urn:xmpp:mam:2\" queryid=\"q\" id=\"A1\"><forwarded "
                                          "xmlns=\"urn:xmpp:forward:0\"><delay xmlns=\"urn:xmpp:delay\" "
                                          "stamp=\"2026-12-17T19:06:07Z\"/>%1</forwarded></result>")
                               .arg(inner));
}

// The rows follow the parser's order of precedence, and several carry two candidates to pin it:
// received beats sent when both carbons are present, a body beats a receipt, and displayed beats a
// receipt and a chat state. The rows are built on each call because many expected strings take the
// stamp at run time. A new row belongs in the group whose rule it tests.
std::vector<ParseCase> parseCases()
{
    // Archive rows and the delayed carbon share this text. The delayed live message uses kStamp +
    // 123 instead: its fraction .123999 is cut to whole milliseconds, giving 1797534367123 and not
    // a value rounded up to 124.
    const QString stamp = QString::number(kStamp);
    // The ids depend on the path. In an archived message mid is the own account's stanza-id or,
    // without one, the message id: i1 in the first row, S2 in the second. An edit carries origin
    // and local only through a carbon (c2), not live or from the archive. A retraction targets the
    // id on its retract element and uses the origin-id only when that is absent, so o1 wins over
    // o2, but a bare retract gives o2. The jid is the other side: the recipient for own messages,
    // the sender otherwise.
    return {
        // 1. Invite-request notices: from the own server only.
        {"invite request", msg(QStringLiteral("from=\"localhost\" to=\"alice@localhost\""),
                               QStringLiteral("<x xmlns=\"urn:ostrel:invite-request\"><email> e@x.org </email><count>3</count></x>")),
         QStringLiteral("inviteRequest body='e@x.org' count=3")},
        {"invite request, count not a number", msg(QStringLiteral("from=\"localhost\""),
                                                   QStringLiteral("<x xmlns=\"urn:ostrel:invite-request\"><count>many</count></x>")),
         QStringLiteral("inviteRequest body=''")},
        {"invite request from a peer is ignored", msg(kFromBob, QStringLiteral("<x xmlns=\"urn:ostrel:invite-request\"><email>e@x.org</email></x>")),
         QStringLiteral("none")},

        // 2. Archive results.
        {"archive message", archived(QStringLiteral("<message from=\"bob@localhost/p\" to=\"alice@localhost\" id=\"i1\">"
                                                    "<body>hi</body><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"o1\"/>"
                                                    "<request xmlns=\"urn:xmpp:receipts\"/></message>")),
         QStringLiteral("message jid=bob@localhost body='hi' mid=i1 origin=o1 local=o1 archive=A1 stamp=%1 receipt fromArchive").arg(stamp)},
        {"archive message sent by the own account", archived(QStringLiteral("<message from=\"alice@localhost/x\" to=\"bob@localhost\" id=\"i2\">"
                                                                           "<body>mine</body><stanza-id xmlns=\"urn:xmpp:sid:0\" by=\"alice@localhost\" id=\"S2\"/></message>")),
         QStringLiteral("message jid=bob@localhost out body='mine' mid=S2 origin=i2 local=i2 archive=A1 stamp=%1 fromArchive").arg(stamp)},
        {"archive correction has no origin id", archived(QStringLiteral("<message from=\"bob@localhost\" to=\"alice@localhost\" id=\"i3\">"
                                                                       "<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"o1\"/><body>fixed</body>"
                                                                       "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"o3\"/></message>")),
         QStringLiteral("edited jid=bob@localhost body='fixed' mid=o1 archive=A1 stamp=%1 fromArchive").arg(stamp)},
        {"archive chat state only", archived(QStringLiteral("<message from=\"bob@localhost\" to=\"alice@localhost\" id=\"i4\">"
                                                           "<composing xmlns=\"http://jabber.org/protocol/chatstates\"/></message>")),
         QStringLiteral("none")},
        {"archive retract without origin id", archived(QStringLiteral("<message from=\"bob@localhost\" to=\"alice@localhost\" id=\"i5\">"
                                                                     "<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"o1\"/></message>")),
         QStringLiteral("retracted jid=bob@localhost mid=o1 archive=A1 stamp=%1 fromArchive").arg(stamp)},
        {"archive standard retract with its own origin id", archived(QStringLiteral("<message from=\"bob@localhost\" to=\"alice@localhost\" id=\"i5\">"
                                                                               "<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"o1\"/><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"o5\"/></message>")),
         QStringLiteral("retracted jid=bob@localhost mid=o1 archive=A1 stamp=%1 fromArchive").arg(stamp)},
        {"archive displayed without id uses the reference", archived(QStringLiteral("<message from=\"bob@localhost\" to=\"alice@localhost\" id=\"i6\">"
                                                                                   "<displayed xmlns=\"urn:xmpp:chat-markers:0\"/></message>")),
         QStringLiteral("displayed jid=bob@localhost mid=i6 archive=A1 stamp=%1 fromArchive").arg(stamp)},
        {"archive reactions", archived(QStringLiteral("<message from=\"bob@localhost\" to=\"alice@localhost\" id=\"i7\">"
                                                     "<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"o1\"><reaction>👍</reaction></reactions></message>")),
         QStringLiteral("reactions jid=bob@localhost mid=o1 archive=A1 stamp=%1 fromArchive emojis=[👍]").arg(stamp)},
        {"archive result from a peer is refused", archived(QStringLiteral("<message from=\"bob@localhost\" to=\"alice@localhost\" id=\"i8\"><body>x</body></message>"),
                                                           QStringLiteral("from=\"bob@localhost/p\" to=\"alice@localhost\"")),
         QStringLiteral("none")},

        // 3. Carbons.
        {"received carbon", carbon(QStringLiteral("received"), QStringLiteral("<message from=\"bob@localhost/p\" to=\"alice@localhost/phone\" id=\"c1\">"
                                                                              "<body>yo</body><delay xmlns=\"urn:xmpp:delay\" stamp=\"2026-12-17T19:06:07Z\"/></message>")),
         QStringLiteral("message jid=bob@localhost body='yo' origin=c1 local=c1 stamp=%1").arg(stamp)},
        {"sent carbon of a correction", carbon(QStringLiteral("sent"), QStringLiteral("<message from=\"alice@localhost/phone\" to=\"bob@localhost\" id=\"c2\">"
                                                                                      "<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"o1\"/><body>new</body></message>")),
         QStringLiteral("edited jid=bob@localhost out body='new' mid=o1 origin=c2 local=c2")},
        {"sent carbon of a retract without origin id", carbon(QStringLiteral("sent"), QStringLiteral("<message from=\"alice@localhost/phone\" to=\"bob@localhost\" id=\"c3\">"
                                                                                                    "<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"o9\"/></message>")),
         QStringLiteral("retracted jid=bob@localhost out mid=o9")},
        {"received carbon of a standard retract", carbon(QStringLiteral("received"), QStringLiteral("<message from=\"bob@localhost/p\" to=\"alice@localhost/phone\" id=\"c4\">"
                                                                                                "<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"o1\"/><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"c4\"/></message>")),
         QStringLiteral("retracted jid=bob@localhost mid=o1")},
        {"received carbon of a chat state", carbon(QStringLiteral("received"), QStringLiteral("<message from=\"bob@localhost/p\" to=\"alice@localhost/phone\">"
                                                                                             "<paused xmlns=\"http://jabber.org/protocol/chatstates\"/></message>")),
         QStringLiteral("chatState jid=bob@localhost body='paused'")},
        {"both carbons: received wins", msg(kFromOwn, QStringLiteral("<sent xmlns=\"urn:xmpp:carbons:2\"><forwarded xmlns=\"urn:xmpp:forward:0\"><message from=\"alice@localhost/p\" to=\"carol@localhost\" id=\"s\"><body>s</body></message></forwarded></sent>"
                                                                      "<received xmlns=\"urn:xmpp:carbons:2\"><forwarded xmlns=\"urn:xmpp:forward:0\"><message from=\"bob@localhost/p\" to=\"alice@localhost\" id=\"r\"><body>r</body></message></forwarded></received>")),
         QStringLiteral("message jid=bob@localhost body='r' origin=r local=r")},
        {"carbon from a peer is refused", carbon(QStringLiteral("received"), QStringLiteral("<message from=\"carol@localhost\" to=\"alice@localhost\" id=\"f\"><body>fake</body></message>"),
                                                 QStringLiteral("bob@localhost/phone")),
         QStringLiteral("none")},
        {"carbon from an own resource is refused", carbon(QStringLiteral("sent"), QStringLiteral("<message from=\"alice@localhost/x\" to=\"carol@localhost\" id=\"f\"><body>fake</body></message>"),
                                                          QStringLiteral("alice@localhost/phone")),
         QStringLiteral("none")},

        // 4. Forwarded messages: the outer stanza decides conversation and direction.
        {"forwarded with a comment", msg(kFromBob, QStringLiteral("<body> look </body><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"fo\"/>"
                                                                  "<forwarded xmlns=\"urn:xmpp:forward:0\"><message from=\"carol@localhost/x\" to=\"bob@localhost\" id=\"in\">"
                                                                  "<body> original </body><stanza-id xmlns=\"urn:xmpp:sid:0\" by=\"alice@localhost\" id=\"S9\"/></message></forwarded>")),
         QStringLiteral("message jid=bob@localhost body='look' origin=fo local=fo fwdName=carol fwdChat=carol fwdBody=' original '")},
        {"forwarded from the own address stays the peer's", msg(kFromBob, QStringLiteral("<forwarded xmlns=\"urn:xmpp:forward:0\"><message from=\"alice@localhost\" to=\"carol@localhost\" id=\"in\"><body>quoted</body></message></forwarded>")),
         QStringLiteral("message jid=bob@localhost body='quoted' origin=m1 local=m1 fwdName=alice fwdChat=alice")},
        {"forwarded without inner from", msg(kFromBob, QStringLiteral("<forwarded xmlns=\"urn:xmpp:forward:0\"><message id=\"in\"><body>anon</body></message></forwarded>")),
         QStringLiteral("message jid=bob@localhost body='anon' origin=m1 local=m1")},
        {"forwarded with nothing in it", msg(kFromBob, QStringLiteral("<forwarded xmlns=\"urn:xmpp:forward:0\"><message from=\"carol@localhost\"><body>  </body></message></forwarded>")),
         QStringLiteral("none")},

        // 5 to 8.
        {"correction", msg(kFromBob, QStringLiteral("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"o1\"/><body>v2</body>")),
         QStringLiteral("edited jid=bob@localhost body='v2' mid=o1")},
        {"correction from another own device goes to its recipient", msg(QStringLiteral("from=\"alice@localhost/phone\" to=\"carol@localhost\""),
                                                                         QStringLiteral("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"o1\"/><body>v2</body>")),
         QStringLiteral("edited jid=carol@localhost out body='v2' mid=o1")},
        {"retract targets the retract id", msg(kFromBob, QStringLiteral("<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"o1\"/>")),
         QStringLiteral("retracted jid=bob@localhost mid=o1")},
        {"standard retract with its own origin id targets the retract id", msg(kFromBob, QStringLiteral("<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"o1\"/><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"o2\"/>"
                                                                                               "<fallback xmlns=\"urn:xmpp:fallback:0\" for=\"urn:xmpp:message-retract:1\"/><body>retracted</body>")),
         QStringLiteral("retracted jid=bob@localhost mid=o1")},
        {"retract without an id targets the origin id", msg(kFromBob, QStringLiteral("<retract xmlns=\"urn:xmpp:message-retract:1\"/><origin-id xmlns=\"urn:xmpp:sid:0\" id=\"o2\"/>")),
         QStringLiteral("retracted jid=bob@localhost mid=o2")},
        {"deletion notice without conversation id", msg(kFromBob, QStringLiteral("<conversation-deleted xmlns=\"urn:yourapp:conversation-delete:1\" deleted-at=\"1000\" revision=\"x\"/>")),
         QStringLiteral("conversationDeleted jid=bob@localhost origin=bob@localhost deletedAt=1000")},
        {"deletion notice naming a conversation", msg(QStringLiteral("from=\"localhost\""), QStringLiteral("<conversation-deleted xmlns=\"urn:yourapp:conversation-delete:1\" conversation-id=\"alice@localhost|bob@localhost\" revision=\"4\"/>")),
         QStringLiteral("conversationDeleted jid=alice@localhost|bob@localhost origin=localhost revision=4")},
        {"reactions keep duplicates and skip empty ones", msg(kFromBob, QStringLiteral("<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"o1\"><reaction> ❤ </reaction><reaction/><reaction>❤</reaction></reactions>")),
         QStringLiteral("reactions jid=bob@localhost mid=o1 emojis=[❤,❤]")},

        // 9. Messages.
        {"message with a receipt child ignores the receipt", msg(kFromBob, QStringLiteral("<body>hi</body><received xmlns=\"urn:xmpp:receipts\" id=\"x\"/>"
                                                                                          "<stanza-id xmlns=\"urn:xmpp:sid:0\" by=\"alice@localhost\" id=\"S1\"/>")),
         QStringLiteral("message jid=bob@localhost body='hi' mid=S1 origin=m1 local=m1")},
        {"white space is a body", msg(kFromBob, QStringLiteral("<body>  </body>")),
         QStringLiteral("message jid=bob@localhost body='  ' origin=m1 local=m1")},
        {"stanza id of another entity is ignored", msg(kFromBob, QStringLiteral("<body>hi</body><stanza-id xmlns=\"urn:xmpp:sid:0\" by=\"bob@localhost\" id=\"S7\"/>")),
         QStringLiteral("message jid=bob@localhost body='hi' origin=m1 local=m1")},
        {"own message from another device goes to its recipient", msg(QStringLiteral("from=\"alice@localhost/phone\" to=\"bob@localhost\" id=\"m2\""),
                                                                     QStringLiteral("<body>hey</body><reply xmlns=\"urn:xmpp:message-reply:0\" id=\"r1\" to=\"bob@localhost\"/>")),
         QStringLiteral("message jid=bob@localhost out body='hey' origin=m2 local=m2 reply=r1")},
        {"media only; fname wins over name", msg(kFromBob, QStringLiteral("<file xmlns=\"ostrel:media\" url=\"https://h/f.bin\" mime=\"application/pdf\" width=\"x\" height=\"20\" "
                                                                          "key=\"K\" nonce=\"N\" sha256=\"H\" fname=\"a.pdf\" name=\"b.pdf\" fsize=\"123\"/>")),
         QStringLiteral("message jid=bob@localhost origin=m1 local=m1 url=https://h/f.bin mime=application/pdf h=20 key=K nonce=N sha=H name=a.pdf size=123")},
        {"media with an inherited namespace is not media", msg(kFromBob, QStringLiteral("<x xmlns=\"ostrel:media\"><image url=\"https://h/i.png\"/></x>")),
         QStringLiteral("none")},
        {"media without url is not media", msg(kFromBob, QStringLiteral("<image xmlns=\"ostrel:media\" mime=\"image/png\"/>")),
         QStringLiteral("none")},
        {"media pointing at a local file is not media", msg(kFromBob, QStringLiteral("<body>see</body><image xmlns=\"ostrel:media\" url=\"file:///etc/passwd\"/>")),
         QStringLiteral("message jid=bob@localhost body='see' origin=m1 local=m1")},
        {"delayed message keeps its stamp", msg(kFromBob, QStringLiteral("<body>late</body><delay xmlns=\"urn:xmpp:delay\" stamp=\"2026-12-17T19:06:07.123999Z\"/>")),
         QStringLiteral("message jid=bob@localhost body='late' origin=m1 local=m1 stamp=%1").arg(kStamp + 123)},
        {"a stamp that does not parse", msg(kFromBob, QStringLiteral("<body>late</body><delay xmlns=\"urn:xmpp:delay\" stamp=\"yesterday\"/>")),
         QStringLiteral("message jid=bob@localhost body='late' origin=m1 local=m1")},

        // 10 to 13.
        {"displayed wins over a receipt and a chat state", msg(kFromBob, QStringLiteral("<received xmlns=\"urn:xmpp:receipts\" id=\"r\"/><displayed xmlns=\"urn:xmpp:chat-markers:0\" id=\"d\"/>"
                                                                                        "<active xmlns=\"http://jabber.org/protocol/chatstates\"/>")),
         QStringLiteral("displayed jid=bob@localhost mid=d")},
        {"displayed from another own device goes to its recipient", msg(QStringLiteral("from=\"alice@localhost/phone\" to=\"bob@localhost\""), QStringLiteral("<displayed xmlns=\"urn:xmpp:chat-markers:0\"/>")),
         QStringLiteral("displayed jid=bob@localhost out")},
        {"receipt in the old namespace", msg(kFromBob, QStringLiteral("<received xmlns=\"urn:xmpp:receipts:0\" id=\"r\"/>")),
         QStringLiteral("delivered jid=bob@localhost mid=r")},
        {"chat state in the alternative namespace", msg(kFromBob, QStringLiteral("<composing xmlns=\"urn:xmpp:chatstates\"/>")),
         QStringLiteral("chatState jid=bob@localhost body='composing'")},
        {"nothing known", msg(kFromBob, QStringLiteral("<unknown xmlns=\"urn:example\"/>")), QStringLiteral("none")},
    };
}

} // namespace

TEST(StanzaParserTable, EveryRowOfTheTable)
{
    // The vector returned here lives until the loop ends, so the reference to each row stays
    // valid.
    for (const ParseCase &c : parseCases()) {
        SCOPED_TRACE(c.name);
        // Each row runs the whole path, from text to stanza, to the parser, to one line of text.
        // Comparing as std::string lets gtest print both sides readably, emoji included, and the
        // non-fatal check lets the remaining rows run after a failure.
        EXPECT_EQ(describe(StanzaParser::fromMessage(stanzaOf(c.stanza), kOwn)).toStdString(), c.expected.toStdString());
    }
}

// Each kind maps to its own member of the enumeration, and the accessors answer only for the kinds that have the
// field.
TEST(XmppEventKinds, EachKindNamesItsTypeAndAnswersOnlyForItsFields)
{
    // The same address, id and stamp 5 are used in all the rows, so the loop can derive each
    // expected accessor result from the three flags alone.
    const QString peer = QStringLiteral("bob@localhost");
    const QString id = QStringLiteral("m1");
    // The flags state which accessors must answer for the kind. Where a flag is false, the
    // accessor has to return an empty optional and not an empty string or zero.
    struct Case {
        XmppEvent event;
        const char *type;
        bool hasJid;
        // Having a message id is not enough: MessageEvent is filled with one and still expects no
        // target, because the id is its own and refers to no other message.
        bool hasTarget;
        bool hasStamp;
    };
    // Fields that a row does not name keep their defaults, and the check below that no event is
    // from the archive relies on that.
    const Case cases[] = {
        {ConnectedEvent{}, "connected", false, false, false},
        {DisconnectedEvent{}, "disconnected", false, false, false},
        {ReconnectingEvent{}, "reconnecting", false, false, false},
        {AuthFailedEvent{}, "authFailed", false, false, false},
        {MessageEvent{.jid = peer, .messageId = id, .serverStamp = 5}, "message", true, false, true},
        {EditedEvent{.jid = peer, .messageId = id, .serverStamp = 5}, "edited", true, true, true},
        {RetractedEvent{.jid = peer, .messageId = id, .serverStamp = 5}, "retracted", true, true, true},
        {ReactionsEvent{.jid = peer, .messageId = id, .serverStamp = 5}, "reactions", true, true, true},
        {PresenceEvent{.jid = peer}, "presence", true, false, false},
        {OwnPresenceEvent{.jid = peer}, "ownPresence", true, false, false},
        {ChatStateEvent{.jid = peer}, "chatState", true, false, false},
        {DeliveredEvent{.jid = peer, .messageId = id, .serverStamp = 5}, "delivered", true, true, true},
        {DisplayedEvent{.jid = peer, .messageId = id, .serverStamp = 5}, "displayed", true, true, true},
        {SubscriptionGrantedEvent{.jid = peer}, "subscriptionGranted", true, false, false},
        {ConversationDeletedEvent{.jid = peer}, "conversationDeleted", true, false, false},
        {KeyBackupRequiredEvent{}, "keyBackupRequired", false, false, false},
        {InviteRequestEvent{}, "inviteRequest", false, false, false},
        {E2eNeedsLinkEvent{}, "e2eNeedsLink", false, false, false},
        {E2eLinkedEvent{}, "e2eLinked", false, false, false},
        {PeerDevicesEvent{.jid = peer}, "peerDevices", true, false, false},
        {OwnKeyReplacedEvent{.jid = peer}, "ownKeyReplaced", true, false, false},
    };
    // Ties the table to the variant: a kind added to XmppEvent without a row here stops the test
    // at this point. It compares counts only, so each row has to be a different kind.
    ASSERT_EQ(std::size(cases), std::variant_size_v<XmppEvent>);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const XmppEventType type = typeOf(c.event);
        // Compares the characters, since two equal literals need not share an address.
        EXPECT_STREQ(xmppEventTypeName(type), c.type);
        // The round trip from event to type and back must land on the same alternative of the
        // variant. A mapping that mixes up two kinds shows here even if their names are right.
        EXPECT_EQ(emptyEventOf(type).index(), c.event.index());
        EXPECT_EQ(jidOf(c.event), c.hasJid ? std::optional<QString>(peer) : std::nullopt);
        EXPECT_EQ(targetIdOf(c.event), c.hasTarget ? std::optional<QString>(id) : std::nullopt);
        EXPECT_EQ(serverStampOf(c.event), c.hasStamp ? std::optional<qint64>(5) : std::nullopt);
        EXPECT_FALSE(isFromArchive(c.event));
        // The rows are const, and the untouched original is still needed below to compare the
        // alternative, so the setter works on a copy.
        XmppEvent stamped = c.event;
        // The setter reports whether the kind has a stamp at all. For a message the stamp goes
        // from 5 to 7 and the result is true; for a presence the result is false and the stamp
        // stays empty.
        EXPECT_EQ(setServerStamp(stamped, 7), c.hasStamp);
        EXPECT_EQ(serverStampOf(stamped), c.hasStamp ? std::optional<qint64>(7) : std::nullopt);
        // Setting a stamp may change a field but must not turn the event into another kind.
        EXPECT_EQ(stamped.index(), c.event.index());
    }
}

TEST(StanzaParserHelpers, BareChildTextAndFindChild)
{
    EXPECT_EQ(StanzaParser::bare(QStringLiteral("bob@localhost/phone")), QStringLiteral("bob@localhost"));
    // QString treats null and empty as equal, so this asks only for an empty result, not for a
    // null one.
    EXPECT_EQ(StanzaParser::bare(QString()), QString());
    // An address with two @ signs is malformed, yet only the part from the slash on is dropped and
    // the rest comes back as it was, not as an empty string.
    EXPECT_EQ(StanzaParser::bare(QStringLiteral("bad@@x/res")), QStringLiteral("bad@@x"));

    // Three children share the local name item but differ in namespace: the first gets urn:p
    // through a prefix, the second declares urn:q, and the third inherits jabber:client. A lookup
    // by name alone and one by name and namespace thus give different answers.
    const auto s = stanzaOf(QStringLiteral("<message xmlns=\"jabber:client\" xmlns:p=\"urn:p\"><p:item>one</p:item>"
                                           "<item xmlns=\"urn:q\">  </item><item>three</item></message>"));
    // Fatal, because the next line dereferences the same lookup.
    ASSERT_NE(StanzaParser::_findChild(&s.element, u"item", QStringLiteral("urn:p")), nullptr);
    EXPECT_EQ(StanzaParser::_findChild(&s.element, u"item", QStringLiteral("urn:p"))->text(), QStringLiteral("one"));
    // The match lies behind two children of the same name, so the search has to go on past a child
    // whose namespace does not fit.
    EXPECT_EQ(StanzaParser::_findChild(&s.element, u"item", QStringLiteral("jabber:client"))->text(), QStringLiteral("three"));
    // A null parent gives null, so lookups can be chained without checking each step.
    EXPECT_EQ(StanzaParser::_findChild(nullptr, u"item"), nullptr);
    // Without a namespace the first child of that name counts, so the text is "one".
    EXPECT_EQ(StanzaParser::_childText(s.element, u"item"), QStringLiteral("one"));
    // An absent child gives an empty optional, which keeps it apart from a child that is there but
    // has no text.
    EXPECT_EQ(StanzaParser::_childText(s.element, u"missing"), std::nullopt);
    // A stamp without a zone is local time.
    EXPECT_EQ(StanzaParser::_parseStamp(QStringLiteral("2026-12-17T19:06:07")),
              QDateTime(QDate(2026, 12, 17), QTime(19, 6, 7), Qt::LocalTime).toMSecsSinceEpoch());
}

// Server stamps in UTC, with and without fractions, give the instant the date parser gives; what is not a
// valid date gives none.
TEST(StanzaParserHelpers, ServerStampsInUtc)
{
    // Builds the expected instant from its numbers, so the expected side does not pass through the
    // text parsing under test. The declared return type matches the optional in the table.
    const auto utc = [](int y, int mo, int d, int h, int mi, int s, int ms) -> std::optional<qint64> {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch();
    };
    // Surrounding blanks are ignored, and digits beyond milliseconds are cut: .789999 gives 789,
    // not 790. The offset row moves 14:34:56+02:00 to 12:34:56 in UTC. February 29 is valid in
    // 2024 but not in 2023. The epoch itself must give 0, a real value that differs from the empty
    // result of invalid text, and the second before it gives -1000.
    const std::pair<const char *, std::optional<qint64>> cases[] = {
        {"2026-12-19T12:34:56Z", utc(2026, 12, 19, 12, 34, 56, 0)},
        {" 2026-12-19T12:34:56.789Z ", utc(2026, 12, 19, 12, 34, 56, 789)},
        {"2026-12-19T12:34:56.789999Z", utc(2026, 12, 19, 12, 34, 56, 789)},
        {"2024-02-29T23:59:59.001Z", utc(2024, 2, 29, 23, 59, 59, 1)},
        {"2000-03-01T00:00:00Z", utc(2000, 3, 1, 0, 0, 0, 0)},
        {"1970-01-01T00:00:00.000Z", 0},
        {"1969-12-31T23:59:59Z", utc(1969, 12, 31, 23, 59, 59, 0)},
        {"2026-12-19T14:34:56+02:00", utc(2026, 12, 19, 12, 34, 56, 0)},
        {"2023-02-29T10:00:00Z", std::nullopt},
        {"2026-13-01T10:00:00Z", std::nullopt},
        {"2026-12-19T25:00:00Z", std::nullopt},
        {"2026-12-19T12:34:5xZ", std::nullopt},
        {"2026-12-19T12:34:56.78xZ", std::nullopt},
        {"", std::nullopt},
    };
    // The input text is added to the failure message because the rows have no names of their own.
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(StanzaParser::_parseStamp(QString::fromLatin1(text)), expected) << text;
}

namespace {

struct SignalCase {
    const char *name;
    // The signal element itself, not a message around it; the path through a message is tested
    // separately after the table.
    QString element;
    // Used for the id only when the element has none. Most rows leave it empty, which shows that
    // an id on the element is enough.
    std::optional<QString> fallbackId;
    // Empty when the element is not a call signal, as for an unknown kind or a foreign namespace.
    std::optional<CallSignal> expected;
};

// Sets what the expected signals have in common; the other fields keep the defaults of CallSignal
// until a test fills them.
CallSignal signalOf(CallSignalKind kind, const QString &id, const QString &session)
{
    CallSignal s;
    s.kind = kind;
    s.id = id;
    s.session = session;
    return s;
}

} // namespace

TEST(CallSignalingParse, PayloadTable)
{
    CallSignal offer = signalOf(CallSignalKind::offer, QStringLiteral("i"), QStringLiteral("s"));
    // Holds the plain characters, while the stanza text carries them as &lt;, &amp; and &quot;.
    // The SDP must arrive unescaped exactly once.
    offer.sdp = QStringLiteral("v=0 <&\"");
    // The element has no session attribute, so the session is expected to take the value of the
    // id. The same holds for the other signals below that repeat the id.
    CallSignal candidate = signalOf(CallSignalKind::candidate, QStringLiteral("i"), QStringLiteral("i"));
    // Two candidate children are given and the later one counts as a whole: c2 with mid 0. Its
    // mline="x" is not a number, so mline stays unset and the 2 from the first child must not leak
    // through.
    candidate.candidate = QStringLiteral("c2");
    candidate.mid = QStringLiteral("0");
    CallSignal attrCandidate = signalOf(CallSignalKind::candidate, QStringLiteral("i"), QStringLiteral("i"));
    attrCandidate.candidate = QStringLiteral("ca");
    // Here the values sit on the outer element, without a child, and the readable mline="1" is
    // taken over as a number.
    attrCandidate.mline = 1;
    // There is no id on the element, so the fallback fb becomes the id and, through it, the
    // session too.
    CallSignal fingerprint = signalOf(CallSignalKind::fingerprint, QStringLiteral("fb"), QStringLiteral("fb"));
    fingerprint.value = QStringLiteral("sha-256 AA");
    // With neither an id nor a fallback the signal is still returned, with id and session left
    // null, so code that uses a signal has to expect that.
    CallSignal propose = signalOf(CallSignalKind::propose, QString(), QString());
    propose.media = QStringLiteral("video");
    CallSignal reject = signalOf(CallSignalKind::reject, QStringLiteral("i"), QStringLiteral("i"));
    reject.reason = QStringLiteral("busy");

    // The offer appears twice with one expected value: once with the SDP in an sdp child under the
    // call namespace, once as direct text under the handshake namespace. Both forms must give the
    // same signal.
    const std::vector<SignalCase> cases = {
        {"offer with an sdp child", QStringLiteral("<offer xmlns=\"urn:ostrel:call:0\" id=\"i\" session=\"s\"><sdp>v=0 &lt;&amp;&quot;</sdp></offer>"), {}, offer},
        {"offer in the handshake namespace", QStringLiteral("<offer xmlns=\"urn:xmpp:jingle-message:0\" id=\"i\" session=\"s\">v=0 &lt;&amp;&quot;</offer>"), {}, offer},
        {"second candidate child wins; bad mline", QStringLiteral("<candidate xmlns=\"urn:ostrel:call:0\" id=\"i\"><candidate candidate=\"c1\" mline=\"2\"/>"
                                                                  "<candidate candidate=\"c2\" mid=\"0\" mline=\"x\"/></candidate>"), {}, candidate},
        {"candidate in attributes", QStringLiteral("<candidate xmlns=\"urn:ostrel:call:0\" id=\"i\" candidate=\"ca\" mline=\"1\"/>"), {}, attrCandidate},
        {"fingerprint as text, fallback id", QStringLiteral("<fingerprint xmlns=\"urn:ostrel:call:0\">sha-256 AA</fingerprint>"), QStringLiteral("fb"), fingerprint},
        {"no id anywhere; media from a child", QStringLiteral("<propose xmlns=\"urn:ostrel:call:0\"><description xmlns=\"urn:xmpp:jingle:apps:rtp:1\" media=\"video\"/></propose>"), {}, propose},
        {"reason", QStringLiteral("<reject xmlns=\"urn:xmpp:jingle-message:0\" id=\"i\" reason=\"busy\"/>"), {}, reject},
        {"unknown kind", QStringLiteral("<hold xmlns=\"urn:ostrel:call:0\" id=\"i\"/>"), {}, std::nullopt},
        {"other namespace", QStringLiteral("<offer xmlns=\"urn:example\" id=\"i\"/>"), {}, std::nullopt},
    };
    for (const SignalCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto element = xmpp::XmlElement::parse(c.element);
        // Fatal, so a text that is not well formed ends the test here, before the dereference in
        // the next line.
        ASSERT_TRUE(element);
        EXPECT_EQ(CallSignaling::parsePayload(*element, c.fallbackId), c.expected);
    }
    // Through a message: the message id is the fallback.
    const auto message = xmpp::XmlElement::parse(QStringLiteral("<message id=\"mid\"><body>x</body><retract xmlns=\"urn:xmpp:jingle-message:0\"/></message>"));
    ASSERT_TRUE(message);
    // The search must pass over the body to reach the signal. The element is called retract, like
    // a message retraction, but its namespace makes it a call signal.
    const auto viaMessage = CallSignaling::parse(*message);
    // Guards the two dereferences that follow.
    ASSERT_TRUE(viaMessage);
    EXPECT_EQ(viaMessage->kind, CallSignalKind::retract);
    // The retract element has no id of its own, so the value comes from the message around it.
    EXPECT_EQ(viaMessage->id, QStringLiteral("mid"));
}
