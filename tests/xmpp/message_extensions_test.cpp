// The builders and readers of the message extensions: what they write, that it parses back to what was put
// in, and what they make of hostile input.
#include "xmpp/carbons.h"
#include "xmpp/chat_markers.h"
#include "xmpp/chat_states.h"
#include "xmpp/http_upload.h"
#include "xmpp/message_correction.h"
#include "xmpp/message_reply.h"
#include "xmpp/message_retraction.h"
#include "xmpp/reactions.h"
#include "xmpp/receipts.h"
#include "xmpp/stanza_builders.h"

#include <gtest/gtest.h>

using namespace ostrel::xmpp;

// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in QString's own
// namespace, the global one, and not in the anonymous namespace below. With it, failed comparisons
// print readable text.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << text.toStdString();
}

namespace {

// Holds the characters that would break out of markup if written raw: '<', '&' and both kinds of
// quote.
const QString kHostile = QStringLiteral("a<b & \"c\" 'd'");
// The expected attribute form. Attributes are written in double quotes, so '"' must be escaped,
// whereas the apostrophe can stay.
const QString kHostileAttr = QStringLiteral("a&lt;b &amp; &quot;c&quot; 'd'");

// The element inside a message, serialised, and the message parsed back from its serialised form.
XmlElement reparsed(const XmlElement &child)
{
    // The child is read back from inside a whole message because the readers take the message and
    // look for their element within it.
    XmlElement message = messageStanza(QStringLiteral("bob@localhost"), QStringLiteral("chat"), QStringLiteral("m1"));
    message.appendChild(child);
    const auto parsed = XmlElement::parse(message.toString());
    // A non-fatal check, since GoogleTest's ASSERT macros work only in functions returning void.
    // On failure the caller gets a null element, and its own expectations fail as well.
    EXPECT_TRUE(parsed) << message.toString().toStdString();
    return parsed.value_or(XmlElement());
}

// Children without their own xmlns inherit jabber:client. Text that does not parse gives an empty
// element and records no failure here, so callers must pass well-formed children.
XmlElement parsedMessage(const QString &children)
{
    return XmlElement::parse(QStringLiteral("<message xmlns='jabber:client'>%1</message>").arg(children))
        .value_or(XmlElement());
}

} // namespace

TEST(MessageExtensions, BuildersWriteTheWireForm)
{
    struct Case {
        const char *what;
        XmlElement built;
        QString expected;
    };
    // Whole strings are compared, so attribute order counts too: the correction and the reply
    // write id before xmlns, while the receipt writes xmlns first. Reordering attributes in a
    // builder fails a row even though the XML would mean the same.
    const Case cases[] = {
        {"receipt request", receipts::request(), QStringLiteral("<request xmlns=\"urn:xmpp:receipts\"/>")},
        {"receipt", receipts::received(kHostile),
         QStringLiteral("<received xmlns=\"urn:xmpp:receipts\" id=\"%1\"/>").arg(kHostileAttr)},
        {"displayed", markers::displayed(kHostile),
         QStringLiteral("<displayed xmlns=\"urn:xmpp:chat-markers:0\" id=\"%1\"/>").arg(kHostileAttr)},
        {"carbons", carbons::enableIq(QStringLiteral("c1")),
         QStringLiteral("<iq type=\"set\" id=\"c1\"><enable xmlns=\"urn:xmpp:carbons:2\"/></iq>")},
        {"correction", correction::replace(kHostile),
         QStringLiteral("<replace id=\"%1\" xmlns=\"urn:xmpp:message-correct:0\"/>").arg(kHostileAttr)},
        {"retraction", retraction::retract(kHostile),
         QStringLiteral("<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"%1\"/>").arg(kHostileAttr)},
        {"reactions", reactions::build(QStringLiteral("r1"), {QStringLiteral("\U0001F44D"), QStringLiteral("<&>")}),
         QStringLiteral("<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"r1\"><reaction>\U0001F44D</reaction>"
                        "<reaction>&lt;&amp;&gt;</reaction></reactions>")},
        {"no reactions", reactions::build(QStringLiteral("r1"), {}),
         QStringLiteral("<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"r1\"/>")},
        {"chat state", chatstates::build(QStringLiteral("composing")),
         QStringLiteral("<composing xmlns=\"http://jabber.org/protocol/chatstates\"/>")},
        {"upload slot request",
         httpupload::slotRequestIq(QStringLiteral("u1"), QStringLiteral("upload.example"), kHostile, 1234,
                                   QStringLiteral("image/png")),
         QStringLiteral("<iq type=\"get\" id=\"u1\" to=\"upload.example\"><request xmlns=\"urn:xmpp:http:upload:0\" "
                        "filename=\"%1\" size=\"1234\" content-type=\"image/png\"/></iq>")
             .arg(kHostileAttr)},
        {"reply", reply::build(QStringLiteral("bob@localhost"), kHostile),
         QStringLiteral("<reply to=\"bob@localhost\" id=\"%1\" xmlns=\"urn:xmpp:message-reply:0\"/>").arg(kHostileAttr)},
        {"store hint", reply::storeHint(), QStringLiteral("<store xmlns=\"urn:xmpp:hints\"/>")},
        {"origin id", originId(kHostile), QStringLiteral("<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%1\"/>").arg(kHostileAttr)},
        {"message", messageStanza(QStringLiteral("b@x"), {}, QStringLiteral("1")),
         QStringLiteral("<message to=\"b@x\" id=\"1\"/>")},
        {"presence", presenceStanza(QStringLiteral("b@x"), QStringLiteral("subscribe")),
         QStringLiteral("<presence to=\"b@x\" type=\"subscribe\"/>")},
        {"bare presence", presenceStanza(), QStringLiteral("<presence/>")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.built.toString(), c.expected) << c.what;
    // Characters XML cannot carry are dropped, not written.
    EXPECT_EQ(receipts::received(QStringLiteral("a\x01" "b")).toString(),
              QStringLiteral("<received xmlns=\"urn:xmpp:receipts\" id=\"ab\"/>"));
    // Siblings of a message's content.
    const XmlElement body = [] {
        XmlElement b(QStringLiteral("body"));
        b.setText(kHostile);
        return b;
    }();
    const XmlElement request = receipts::request();
    // The siblings are joined without a wrapper. In text content the double quote stays as it is,
    // unlike in the attributes above, where it becomes &quot;.
    EXPECT_EQ(toFragment({&body, &request}),
              QStringLiteral("<body>a&lt;b &amp; \"c\" 'd'</body><request xmlns=\"urn:xmpp:receipts\"/>"));
}

TEST(MessageExtensions, WhatIsBuiltReadsBack)
{
    // Each builder is paired with its reader across a real serialise and parse, so escaping on the
    // way out and decoding on the way in must cancel exactly. A value escaped twice would come
    // back with a literal "&lt;" in it.
    EXPECT_TRUE(receipts::isRequested(reparsed(receipts::request())));
    EXPECT_EQ(receipts::readReceived(reparsed(receipts::received(kHostile))), kHostile);
    EXPECT_EQ(markers::readDisplayed(reparsed(markers::displayed(kHostile))), kHostile);
    EXPECT_EQ(correction::readReplace(reparsed(correction::replace(kHostile))), kHostile);
    EXPECT_EQ(retraction::readRetract(reparsed(retraction::retract(kHostile))), kHostile);
    EXPECT_EQ(reply::readReplyId(reparsed(reply::build(QStringLiteral("b@x"), kHostile))), kHostile);
    // Both the id and the reaction texts need escaping here, and the list must come back in the
    // order it was given.
    const auto r = reactions::read(reparsed(reactions::build(kHostile, {QStringLiteral("<3"), QStringLiteral("&")})));
    // Fatal, because the next lines dereference the result.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, kHostile);
    EXPECT_EQ(r->emojis, QStringList({QStringLiteral("<3"), QStringLiteral("&")}));
    // The state is carried by the element's name, not by an attribute or text, so each name has to
    // survive the trip.
    for (const QString &state : {QStringLiteral("active"), QStringLiteral("composing"), QStringLiteral("paused"),
                                QStringLiteral("inactive"), QStringLiteral("gone")})
        EXPECT_EQ(chatstates::read(reparsed(chatstates::build(state))), state);

    // The builder already returns a complete iq, so it is parsed directly instead of being put
    // into a message by reparsed().
    const auto iq = XmlElement::parse(
        httpupload::slotRequestIq(QStringLiteral("u"), QStringLiteral("s"), kHostile, 0, kHostile).toString());
    ASSERT_TRUE(iq);
    // The pointer refers to a child owned by iq, which must therefore outlive it.
    const XmlElement *request = iq->firstChild(u"request", httpupload::kNs);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->attribute(u"filename"), kHostile);
    EXPECT_EQ(request->attribute(u"content-type"), kHostile);
}

TEST(MessageExtensions, ReadersRefuseWrongNamespacesAndTakeMissingIdsAsEmpty)
{
    // The right name in another namespace is not the extension.
    const XmlElement foreign = parsedMessage(QStringLiteral(
        "<request xmlns='urn:x'/><received xmlns='urn:x' id='1'/><displayed xmlns='urn:x' id='1'/>"
        "<replace xmlns='urn:x' id='1'/><retract xmlns='urn:x' id='1'/><reactions xmlns='urn:x' id='1'>"
        "<reaction>a</reaction></reactions><composing xmlns='urn:x'/><reply xmlns='urn:x' id='1'/>"
        "<received xmlns='urn:x'><forwarded xmlns='urn:xmpp:forward:0'><message/></forwarded></received>"));
    // Every reader is given the same message, so each has to pick by namespace as well as by name.
    EXPECT_FALSE(receipts::isRequested(foreign));
    EXPECT_FALSE(receipts::readReceived(foreign));
    EXPECT_FALSE(markers::readDisplayed(foreign));
    EXPECT_FALSE(correction::readReplace(foreign));
    EXPECT_FALSE(retraction::readRetract(foreign));
    EXPECT_FALSE(reactions::read(foreign));
    EXPECT_FALSE(chatstates::read(foreign));
    EXPECT_FALSE(reply::readReplyId(foreign));
    // Only the wrapper's namespace is wrong in this case: the forwarded element inside the last
    // received has the correct one, and that alone must not make it a carbon.
    EXPECT_FALSE(carbons::readCarbon(foreign));

    // The element without its id: present, naming nothing (the caller falls back to the stanza's own ids).
    const XmlElement bare = parsedMessage(QStringLiteral(
        "<received xmlns='urn:xmpp:receipts'/><displayed xmlns='urn:xmpp:chat-markers:0'/>"
        "<replace xmlns='urn:xmpp:message-correct:0'/><retract xmlns='urn:xmpp:message-retract:1'/>"
        "<reactions xmlns='urn:xmpp:reactions:0'><reaction>  </reaction><other>x</other><reaction> b </reaction>"
        "</reactions><reply xmlns='urn:xmpp:message-reply:0'/><bogus xmlns='http://jabber.org/protocol/chatstates'/>"));
    // Compares with an empty string instead of using EXPECT_FALSE: the reader must report that the
    // element is there, with an empty id. "No element" is a different result, the one expected for
    // the foreign message above.
    EXPECT_EQ(receipts::readReceived(bare), QString());
    EXPECT_EQ(markers::readDisplayed(bare), QString());
    EXPECT_EQ(correction::readReplace(bare), QString());
    EXPECT_EQ(retraction::readRetract(bare), QString());
    const auto r = reactions::read(bare);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, QString());
    // Of the three children only one counts: the blank reaction is dropped, the element named
    // other is skipped, and " b " is trimmed to "b".
    EXPECT_EQ(r->emojis, QStringList({QStringLiteral("b")}));
    // A reply differs from the extensions above: without an id it refers to nothing and is treated
    // as absent.
    EXPECT_FALSE(reply::readReplyId(bare));
    // The namespace is right but bogus is not a chat state, so the name is checked as well.
    EXPECT_FALSE(chatstates::read(bare));

    // The namespaces older peers use are read.
    const XmlElement legacy = parsedMessage(
        QStringLiteral("<request xmlns='urn:xmpp:receipts:0'/><received xmlns='urn:xmpp:receipts:0' id='r'/>"
                       "<paused xmlns='urn:xmpp:chatstates'/>"));
    // The receipts carry a ":0" suffix here and the chat state uses a urn instead of the http
    // address; the results must be the same as for the current namespaces.
    EXPECT_TRUE(receipts::isRequested(legacy));
    EXPECT_EQ(receipts::readReceived(legacy), QStringLiteral("r"));
    EXPECT_EQ(chatstates::read(legacy), QStringLiteral("paused"));

    // A name that is not a chat state builds nothing (it would otherwise become an element name).
    for (const QString &bad : {QString(), QStringLiteral("typing"), QStringLiteral("composing/><x"),
                              QStringLiteral("Composing")})
        EXPECT_TRUE(chatstates::build(bad).isNull()) << bad.toStdString();
}

TEST(MessageExtensions, CarbonsTable)
{
    struct Case {
        const char *what;
        QString children;
        bool found;
        bool received;
    };
    // The sender and the escaped body are what the loop below looks for, which shows that the
    // inner message was returned and not the outer one.
    const QString fwd = QStringLiteral("<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' "
                                       "from='a@x/r'><body>hi &amp; &lt;</body></message></forwarded>");
    // A carbon needs three levels: a sent or received wrapper, a forwarded element in its own
    // namespace, and a message inside. Each failing row breaks one of these. The received column
    // matters only where found is true.
    const Case cases[] = {
        {"received", QStringLiteral("<received xmlns='urn:xmpp:carbons:2'>%1</received>").arg(fwd), true, true},
        {"sent", QStringLiteral("<sent xmlns='urn:xmpp:carbons:2'>%1</sent>").arg(fwd), true, false},
        {"no forwarded",
         QStringLiteral("<sent xmlns='urn:xmpp:carbons:2'><message xmlns='jabber:client'/></sent>"), false, false},
        {"forwarded elsewhere",
         QStringLiteral("<sent xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:x'><message/></forwarded></sent>"),
         false, false},
        {"empty forwarded",
         QStringLiteral("<received xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'/></received>"),
         false, false},
        {"plain", QStringLiteral("<body>x</body>"), false, false},
    };
    for (const Case &c : cases) {
        const XmlElement message = parsedMessage(c.children);
        const auto carbon = carbons::readCarbon(message);
        // Fatal, so a row with the wrong outcome stops the test before an absent carbon could be
        // dereferenced.
        ASSERT_EQ(carbon.has_value(), c.found) << c.what;
        if (!carbon)
            continue;
        EXPECT_EQ(carbon->received, c.received) << c.what;
        EXPECT_EQ(carbon->message->attribute(u"from"), QStringLiteral("a@x/r")) << c.what;
        EXPECT_EQ(carbon->message->firstChild(u"body")->text(), QStringLiteral("hi & <")) << c.what;
    }
}

TEST(MessageExtensions, UploadSlotTable)
{
    // The leading space lets it be inserted directly after the tag name: "<slot%1>" becomes "<slot
    // xmlns='...'>".
    const QString ns = QStringLiteral(" xmlns='urn:xmpp:http:upload:0'");
    struct Case {
        const char *what;
        QString xml;
        bool ok;
        int headers;
    };
    // The complete row has three header elements but expects two: the nameless one is dropped,
    // while Cookie is kept with an empty value. The error row holds a full slot and is still
    // refused because of the iq's type. Both put and get must be present, and get needs its url.
    const Case cases[] = {
        {"complete",
         QStringLiteral("<iq type='result'><slot%1><put url='https://h/p?a=1&amp;b=&quot;2&quot;'><header "
                        "name='Authorization'>Basic x</header><header>nameless</header><header name='Cookie'/></put>"
                        "<get url='https://h/g'/></slot></iq>")
             .arg(ns),
         true, 2},
        {"error", QStringLiteral("<iq type='error'><slot%1><put url='https://h/p'/><get url='https://h/g'/></slot></iq>").arg(ns),
         false, 0},
        {"other namespace", QStringLiteral("<iq type='result'><slot xmlns='urn:x'><put url='https://h/p'/>"
                                           "<get url='https://h/g'/></slot></iq>"),
         false, 0},
        {"no get", QStringLiteral("<iq type='result'><slot%1><put url='https://h/p'/></slot></iq>").arg(ns), false, 0},
        {"get without url", QStringLiteral("<iq type='result'><slot%1><put url='https://h/p'/><get/></slot></iq>").arg(ns),
         false, 0},
        {"no slot", QStringLiteral("<iq type='result'/>"), false, 0},
    };
    for (const Case &c : cases) {
        const auto reply = XmlElement::parse(c.xml);
        // Makes sure the row itself is well-formed XML, so that a refusal below comes from
        // readSlot().
        ASSERT_TRUE(reply) << c.what;
        const auto slot = httpupload::readSlot(*reply);
        ASSERT_EQ(slot.has_value(), c.ok) << c.what;
        if (!slot)
            continue;
        // The expected values are fixed because the complete row is the only one that gets this
        // far. A second accepted row would need its own URLs and headers in the table.
        EXPECT_EQ(slot->putUrl, QStringLiteral("https://h/p?a=1&b=\"2\""));
        EXPECT_EQ(slot->getUrl, QStringLiteral("https://h/g"));
        // The size is asserted before indexing so that a short list fails the test instead of
        // being read past its end.
        ASSERT_EQ(slot->headers.size(), c.headers);
        EXPECT_EQ(slot->headers[0], qMakePair(QStringLiteral("Authorization"), QStringLiteral("Basic x")));
        EXPECT_EQ(slot->headers[1], qMakePair(QStringLiteral("Cookie"), QString()));
    }
}

TEST(MessageExtensions, FragmentsParseInsideTheirWrapperOnly)
{
    // The fragment has several top-level nodes, which is not a document by itself; the wrapper
    // supplies the single root and the default namespace.
    const auto wrapped = parseWrapped(QStringLiteral("message"), QStringLiteral("jabber:client"),
                                      QStringLiteral("<body>a &amp; b</body><x xmlns='urn:x'/>tail"));
    ASSERT_TRUE(wrapped);
    // Only elements count as children, so the trailing text is not among them.
    ASSERT_EQ(wrapped->children().size(), 2u);
    // The body has no xmlns of its own and is found under jabber:client, the namespace inherited
    // from the wrapper.
    EXPECT_EQ(wrapped->firstChild(u"body", u"jabber:client")->text(), QStringLiteral("a & b"));
    EXPECT_TRUE(wrapped->firstChild(u"x", u"urn:x"));
    // The wrapper's text is only what stands directly in it; the body's "a & b" is not included.
    EXPECT_EQ(wrapped->text(), QStringLiteral("tail"));
    // An empty fragment is valid and gives an empty wrapper, even with no namespace.
    EXPECT_TRUE(parseWrapped(QStringLiteral("message"), {}, {}));
    // Two of these close the wrapper and open another, trying to place content outside it. The
    // rest are an unclosed element, a bare '<' in text, and a processing instruction, which is
    // refused although XML itself permits it there.
    for (const QString &bad : {QStringLiteral("</message><message>"), QStringLiteral("<body>"),
                              QStringLiteral("</message><evil/><message xmlns='jabber:client'>"),
                              QStringLiteral("a < b"), QStringLiteral("<?pi x?>")})
        EXPECT_FALSE(parseWrapped(QStringLiteral("message"), QStringLiteral("jabber:client"), bad)) << bad.toStdString();
}
