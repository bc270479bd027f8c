/*
 * Checks how XmlElement reads, holds and writes XML. The tests parse text or build trees by hand,
 * look at names, namespaces and text, then write the tree out and often parse it again to see that
 * nothing was lost. Two helpers generate deeply nested input and input with many attributes, so
 * that the parser's bounds are met exactly and then exceeded. Refusals are checked through the
 * error text of parse() or the error code of parseDetailed(). The tests share no state.
 */
#include "xmpp/xml_element.h"

#include <gtest/gtest.h>

using ostrel::xmpp::XmlElement;

namespace {

struct RoundTripCase {
    const char *input;
    const char *expected; // nullptr: same as input
};

TEST(XmlElement, RoundTripKeepsPrefixesAttributesAndText)
{
    // Attribute order is part of the expected text: z stays before b. The single-quoted case shows
    // what the writer normalises: double quotes around values, a bare apostrophe inside them and
    // &quot; for a double quote.
    const RoundTripCase cases[] = {
        {R"(<message xmlns="jabber:client" to="bob@localhost" id="a1" type="chat"><body>hi</body></message>)", nullptr},
        {R"(<stream:features xmlns:stream="http://etherx.jabber.org/streams"><bind xmlns="urn:ietf:params:xml:ns:xmpp-bind"/></stream:features>)",
         nullptr},
        {R"(<a xmlns="urn:a" xmlns:x="urn:x" z="1" b="2"><x:c x:attr="v">t<d/>tail</x:c>after</a>)", nullptr},
        {"<m xmlns='jabber:client' a='&apos;\"'>1 &lt; 2 &amp;&amp; 3 &gt; 2</m>",
         R"(<m xmlns="jabber:client" a="'&quot;">1 &lt; 2 &amp;&amp; 3 &gt; 2</m>)"},
        {"<m><![CDATA[<raw>&]]></m>", "<m>&lt;raw&gt;&amp;</m>"},
        {"<m a=\"line&#10;next&#9;tab\"/>", nullptr},
        {"<m>caf\xC3\xA9 \xF0\x9F\x98\x80</m>", nullptr},
        // A prefix outside ASCII: the local name starts after the colon's bytes, not its UTF-16 index.
        {"<\xE6\x97\xA5\xE6\x9C\xAC:body xmlns:\xE6\x97\xA5\xE6\x9C\xAC=\"jabber:client\">x</\xE6\x97\xA5\xE6\x9C\xAC:body>", nullptr},
        {"<m xmlns:\xC3\xA9=\"urn:e\"><\xC3\xA9:\xC3\xA9t\xC3\xA9/></m>", nullptr},
    };
    for (const auto &c : cases) {
        const QString input = QString::fromUtf8(c.input);
        const auto parsed = XmlElement::parse(input);
        ASSERT_TRUE(parsed) << c.input;
        EXPECT_EQ(parsed->toString(), QString::fromUtf8(c.expected ? c.expected : c.input)) << c.input;
        const auto again = XmlElement::parse(parsed->toString());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *parsed) << c.input;
    }
    // The prefix is two characters but six UTF-8 bytes, so its colon is at UTF-16 index 2 and at
    // byte offset 6.
    const auto prefixed = XmlElement::parse(QString::fromUtf8("<\xE6\x97\xA5\xE6\x9C\xAC:body xmlns:\xE6\x97\xA5\xE6\x9C\xAC=\"jabber:client\"/>"));
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->name(), QStringLiteral("body"));
    EXPECT_EQ(prefixed->namespaceUri(), QStringLiteral("jabber:client"));
}

TEST(XmlElement, NamespacesResolveThroughAncestors)
{
    const auto e = XmlElement::parse(QStringLiteral(
        R"(<message xmlns="jabber:client" xmlns:s="urn:s"><body>x</body><s:sent><forwarded xmlns="urn:xmpp:forward:0"><message><body>in</body></message></forwarded></s:sent><media xmlns="ostrel:media"/></message>)"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->namespaceUri(), u"jabber:client");
    ASSERT_TRUE(e->firstChild(u"body", u"jabber:client"));
    const auto *sent = e->firstChild(u"sent", u"urn:s");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->prefix(), u"s");
    const auto *fwd = sent->firstChild(u"forwarded", u"urn:xmpp:forward:0");
    ASSERT_TRUE(fwd);
    const auto *inner = fwd->firstChild(u"message");
    ASSERT_TRUE(inner);
    // The inner message has no xmlns of its own, so it takes the default from forwarded, its
    // nearest declaring ancestor, and not jabber:client from the outermost element.
    EXPECT_EQ(inner->namespaceUri(), u"urn:xmpp:forward:0");
    EXPECT_EQ(inner->firstChild(u"body")->text(), u"in");
    // The body's own xmlns is absent: it inherits. The media element declares its own.
    EXPECT_FALSE(e->firstChild(u"body")->hasAttribute(u"xmlns"));
    EXPECT_EQ(e->firstChild(u"media")->attribute(u"xmlns"), u"ostrel:media");
    EXPECT_EQ(e->firstChild(u"body", u"urn:other"), nullptr);

    // A child cut out of the tree keeps its namespace when written alone.
    const XmlElement body = *e->firstChild(u"body");
    EXPECT_EQ(body.toString(), u"<body xmlns=\"jabber:client\">x</body>");
    // The s prefix is declared on the outer message, so sent can be read back alone only if
    // toString() adds that declaration.
    const auto reparsed = XmlElement::parse(sent->toString());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(reparsed->namespaceUri(), u"urn:s");

    // A prefix declared further up than the parent.
    const auto deep = XmlElement::parse(
        QStringLiteral(R"(<a:x xmlns:a="urn:a" xmlns:b="urn:b"><b:y><a:z/></b:y><a:w/></a:x>)"));
    ASSERT_TRUE(deep);
    // z sits at a:x / b:y / a:z. Its written form must declare a, found two levels up, and leave
    // out b, which it does not use.
    const XmlElement &z = deep->children()[0].children()[0];
    EXPECT_EQ(deep->children()[0].namespaceUri(), u"urn:b");
    EXPECT_EQ(z.namespaceUri(), u"urn:a");
    EXPECT_EQ(z.toString(), u"<a:z xmlns:a=\"urn:a\"/>");
    EXPECT_EQ(deep->children()[1].namespaceUri(), u"urn:a");
}

TEST(XmlElement, BuiltTreesInheritNamespaces)
{
    XmlElement iq(QStringLiteral("iq"), QStringLiteral("jabber:client"));
    iq.setAttribute(QStringLiteral("type"), QStringLiteral("get"));
    XmlElement query(QStringLiteral("query"), QStringLiteral("http://jabber.org/protocol/disco#info"));
    // The item is added before query joins iq, and takes its namespace from query. Since both
    // share it, the item is written without an xmlns.
    query.appendTextChild(QStringLiteral("item"), QStringLiteral("a<b"));
    iq.appendChild(std::move(query));
    EXPECT_EQ(iq.toString(), u"<iq xmlns=\"jabber:client\" type=\"get\"><query "
                             "xmlns=\"http://jabber.org/protocol/disco#info\"><item>a&lt;b</item></query></iq>");
    EXPECT_EQ(iq.children()[0].children()[0].namespaceUri(), u"http://jabber.org/protocol/disco#info");

    // An element moved from a parsed stanza keeps its namespace in its new place.
    const auto stanza = XmlElement::parse(QStringLiteral("<message xmlns=\"jabber:client\"><body>x</body></message>"));
    ASSERT_TRUE(stanza);
    XmlElement forwarded(QStringLiteral("forwarded"), QStringLiteral("urn:xmpp:forward:0"));
    // The body had inherited jabber:client rather than declared it. It has to carry that along,
    // since its new parent would otherwise give it urn:xmpp:forward:0.
    forwarded.appendChild(*stanza->firstChild(u"body"));
    EXPECT_EQ(forwarded.children()[0].namespaceUri(), u"jabber:client");
    EXPECT_EQ(forwarded.toString(),
              u"<forwarded xmlns=\"urn:xmpp:forward:0\"><body xmlns=\"jabber:client\">x</body></forwarded>");
}

TEST(XmlElement, ForbiddenCharactersAreDropped)
{
    // The control characters 0x01 and 0x1B, the noncharacter 0xFFFE and a high surrogate with no
    // low one after it are not allowed in XML 1.0; tab and newline are. The writer must reduce
    // this to abc, tab, newline, or its own output could not be parsed.
    const QString body = QStringLiteral("a") + QChar(0x01) + QChar(0x1B) + QStringLiteral("b") + QChar(0xFFFE)
        + QChar(0xD800) + QStringLiteral("c\t\n");
    XmlElement m(QStringLiteral("body"));
    m.setText(body);
    m.setAttribute(QStringLiteral("x"), QStringLiteral("q") + QChar(0x07) + QStringLiteral("\"r"));
    const QString written = m.toString();
    EXPECT_EQ(written, u"<body x=\"q&quot;r\">abc\t\n</body>");
    const auto parsed = XmlElement::parse(written);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text(), u"abc\t\n");
    EXPECT_EQ(ostrel::xmpp::escapeXmlText(body), u"abc\t\n");
    // Here the apostrophe is escaped too, while toString() leaves it bare in the round-trip case
    // above. Both forms read back the same.
    EXPECT_EQ(ostrel::xmpp::escapeXmlAttribute(u"<&>\"'"), u"&lt;&amp;&gt;&quot;&apos;");
    // A valid surrogate pair survives.
    EXPECT_EQ(ostrel::xmpp::stripForbiddenXmlChars(QString::fromUtf8("\xF0\x9F\x98\x80")),
              QString::fromUtf8("\xF0\x9F\x98\x80"));
}

TEST(XmlElement, MalformedInputIsRefused)
{
    // The DOCTYPE and processing-instruction inputs are well-formed XML but are refused all the
    // same, as XMPP forbids both. The others break XML itself, for example by crossed tags, a
    // second root, an undefined entity or a repeated attribute.
    const char *bad[] = {
        "",
        "<a>",
        "<a></b>",
        "<a/><b/>",
        "text",
        "<a>&unknown;</a>",
        "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
        "<?pi x?><a/>",
        "<a b=\"1\" b=\"2\"/>",
        "<a>\x01</a>",
    };
    for (const char *input : bad) {
        QString error;
        EXPECT_FALSE(XmlElement::parse(QString::fromUtf8(input), &error)) << input;
        EXPECT_FALSE(error.isEmpty()) << input;
    }
}

QString nested(int depth)
{
    return QStringLiteral("<a>").repeated(depth) + QStringLiteral("</a>").repeated(depth);
}

TEST(XmlElement, NestingIsBoundedSoTreesStayCopyable)
{
    // At the bound: parsed, and the tree can be copied, written and compared.
    const auto deepest = XmlElement::parse(nested(256));
    ASSERT_TRUE(deepest);
    const XmlElement copy = *deepest;
    EXPECT_EQ(copy, *deepest);
    EXPECT_EQ(copy.toString().count(u"<a"), 256);
    // Beyond it, including depths whose tree would exhaust the stack when copied or destroyed.
    for (int depth : {257, 100000}) {
        QString error;
        EXPECT_FALSE(XmlElement::parse(nested(depth), &error)) << depth;
        EXPECT_FALSE(error.isEmpty()) << depth;
    }
}

// Puts the attributes on a child, not on the top-level element, and gives them the distinct names
// a0 to a(count-1), so that a refusal cannot come from a duplicate name.
QString withAttributes(int count)
{
    QString s = QStringLiteral("<message xmlns='jabber:client'><x");
    for (int i = 0; i < count; ++i)
        s += QStringLiteral(" a%1='%1'").arg(i);
    return s + QStringLiteral("/></message>");
}

TEST(XmlElement, AttributesAndFrameSizeAreBounded)
{
    using ostrel::xmpp::XmlParseError;
    const auto atBound = XmlElement::parse(withAttributes(ostrel::xmpp::kMaxXmlAttributes));
    ASSERT_TRUE(atBound);
    EXPECT_EQ(atBound->children()[0].attributes().size(), size_t(ostrel::xmpp::kMaxXmlAttributes));
    EXPECT_EQ(atBound->children()[0].attribute(u"a255"), u"255");
    for (int count : {ostrel::xmpp::kMaxXmlAttributes + 1, 26000}) {
        const auto result = XmlElement::parseDetailed(withAttributes(count));
        EXPECT_FALSE(result.element) << count;
        EXPECT_EQ(result.error, XmlParseError::TooManyAttributes) << count;
        // The name of the top-level element is reported even though no tree comes back and the
        // excess is on its child, so a caller can still tell what sort of frame was refused.
        EXPECT_EQ(result.topLevelName, u"message") << count;
    }
    // Declarations count as attributes.
    QString declarations = QStringLiteral("<m");
    for (int i = 0; i <= ostrel::xmpp::kMaxXmlAttributes; ++i)
        declarations += QStringLiteral(" xmlns:p%1='urn:%1'").arg(i);
    EXPECT_EQ(XmlElement::parseDetailed(declarations + QStringLiteral("/>")).error, XmlParseError::TooManyAttributes);

    // Size in UTF-8 bytes: at the bound parsed, one byte over refused; non-ASCII counts by its encoded size.
    const QString open = QStringLiteral("<m>"), close = QStringLiteral("</m>");
    // The wrapper takes 3 + 4 = 7 bytes, and room is what the bound leaves for the text. The
    // wrapper is ASCII, so size() equals its byte count.
    const qsizetype room = ostrel::xmpp::kMaxXmlFrameBytes - open.size() - close.size();
    EXPECT_TRUE(XmlElement::parse(open + QString(room, QLatin1Char('x')) + close));
    EXPECT_EQ(XmlElement::parseDetailed(open + QString(room + 1, QLatin1Char('x')) + close).error, XmlParseError::TooLarge);
    // U+00E9 takes two bytes in UTF-8. With a room of 10, 6 characters make 12 bytes: too large,
    // though counting characters would let them through.
    EXPECT_EQ(XmlElement::parseDetailed(open + QString(room / 2 + 1, QChar(0x00E9)) + close).error, XmlParseError::TooLarge);
    EXPECT_EQ(XmlElement::parseDetailed(QString(17 * 1024 * 1024, QLatin1Char(' '))).error, XmlParseError::TooLarge);
}

TEST(XmlElement, PrefixesResolveToTheInnermostDeclaration)
{
    // Many declarations in scope, shadowed and released again as elements close.
    QString s = QStringLiteral("<a:root xmlns:a='urn:a0'>");
    constexpr int kLevels = 40;
    for (int level = 1; level <= kLevels; ++level) {
        // arg() replaces every occurrence of the same marker: level 3 gives element l3 with a
        // bound to urn:a3. With the 200 q prefixes below, each level holds 201 declarations, which
        // must stay within kMaxXmlAttributes.
        s += QStringLiteral("<l%1 xmlns:a='urn:a%1'").arg(level);
        for (int i = 0; i < 200; ++i)
            s += QStringLiteral(" xmlns:q%1='urn:q%1:%2'").arg(i).arg(level);
        s += QLatin1Char('>');
    }
    s += QStringLiteral("<a:leaf/><q7:leaf/>");
    // Right after l40 closes, two siblings of it are added inside l39, where a and q7 must mean
    // what l39 declared.
    for (int level = kLevels; level >= 1; --level)
        s += QStringLiteral("</l%1>").arg(level) + (level == kLevels ? QStringLiteral("<a:after/><q7:after/>") : QString());
    s += QStringLiteral("<a:last/><q7:undeclared/></a:root>");
    const auto root = XmlElement::parse(s);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->namespaceUri(), u"urn:a0");
    const XmlElement *deepest = &*root;
    // Each nested level is the first child of the one above, so 40 steps lead from root to l40.
    for (int level = 1; level <= kLevels; ++level)
        deepest = &deepest->children().front();
    ASSERT_EQ(deepest->children().size(), 2u);
    EXPECT_EQ(deepest->children()[0].namespaceUri(), QStringLiteral("urn:a%1").arg(kLevels));
    EXPECT_EQ(deepest->children()[1].namespaceUri(), QStringLiteral("urn:q7:%1").arg(kLevels));
    // After the innermost level closes, its parent's declarations apply again.
    const XmlElement *parentOfDeepest = &*root;
    for (int level = 1; level < kLevels; ++level)
        parentOfDeepest = &parentOfDeepest->children().front();
    ASSERT_EQ(parentOfDeepest->children().size(), 3u);
    EXPECT_EQ(parentOfDeepest->children()[1].namespaceUri(), QStringLiteral("urn:a%1").arg(kLevels - 1));
    EXPECT_EQ(parentOfDeepest->children()[2].namespaceUri(), QStringLiteral("urn:q7:%1").arg(kLevels - 1));
    ASSERT_EQ(root->children().size(), 3u);
    EXPECT_EQ(root->children()[1].namespaceUri(), u"urn:a0");
    // No q7 is in scope directly under root. The parser accepts the prefix and reports an empty
    // namespace rather than refusing the document.
    EXPECT_TRUE(root->children()[2].namespaceUri().isEmpty());
    // Cut out of the tree, the leaf is written with the declaration it needs, and reads back the same.
    const XmlElement leaf = deepest->children()[1];
    EXPECT_EQ(leaf.toString(), QStringLiteral("<q7:leaf xmlns:q7=\"urn:q7:%1\"/>").arg(kLevels));
    const auto again = XmlElement::parse(root->toString());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *root);
}

TEST(XmlElement, TextAndLookups)
{
    const auto e = XmlElement::parse(QStringLiteral("<p>Hello <b>big</b> world<i/>!</p>"));
    ASSERT_TRUE(e);
    // text() joins the element's own pieces of text and skips child content, which leaves the two
    // spaces around b next to each other. innerText() takes in the child's text too.
    EXPECT_EQ(e->text(), u"Hello  world!");
    EXPECT_EQ(e->innerText(), u"Hello big world!");
    EXPECT_EQ(e->childrenNamed(u"b").size(), 1u);
    EXPECT_FALSE(e->attributeIfPresent(u"x"));
}

} // namespace
