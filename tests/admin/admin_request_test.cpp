// The command IQ text and the readers of command replies.
#include "data/network/admin/xmpp_admin_service.h"

#include <gtest/gtest.h>

using namespace ostrel;

namespace {

QString s(const char *text)
{
    return QString::fromUtf8(text);
}

// A text that does not parse is recorded as a non-fatal failure and an empty element is returned.
// The table loops below therefore go on to their remaining cases instead of stopping.
xmpp::XmlElement parse(const char *text)
{
    auto element = xmpp::XmlElement::parse(s(text));
    EXPECT_TRUE(element) << text;
    return element.value_or(xmpp::XmlElement());
}

} // namespace

TEST(AdminRequest, CommandTextWithSessionAndMultiFields)
{
    // The form has a fixed order: FORM_TYPE, then the single-value pairs, then the multi-value
    // fields. Each list keeps the order it was given. A multi-value field with two entries becomes
    // one field with two value elements, and one with an empty list becomes a bare field element.
    // The last argument becomes the sessionid attribute.
    const QString xml = XmppAdminService::buildCommandXml(
        s("id-1"), s("example.org"), s("boss@example.org"), s("http://jabber.org/protocol/admin#delete-user"),
        s("complete"), {{s("one"), s("1")}, {s("two"), s("2")}}, s("http://jabber.org/protocol/admin"),
        {{s("accountjids"), {s("a@example.org"), s("b@example.org")}}, {s("empty"), {}}}, s("S-9"));
    EXPECT_EQ(xml, s("<iq type=\"set\" id=\"id-1\" to=\"example.org\" from=\"boss@example.org\">"
                     "<command xmlns=\"http://jabber.org/protocol/commands\" "
                     "node=\"http://jabber.org/protocol/admin#delete-user\" action=\"complete\" sessionid=\"S-9\">"
                     "<x xmlns=\"jabber:x:data\" type=\"submit\">"
                     "<field var=\"FORM_TYPE\"><value>http://jabber.org/protocol/admin</value></field>"
                     "<field var=\"one\"><value>1</value></field>"
                     "<field var=\"two\"><value>2</value></field>"
                     "<field var=\"accountjids\"><value>a@example.org</value><value>b@example.org</value></field>"
                     "<field var=\"empty\"/>"
                     "</x></command></iq>"));
}

TEST(AdminRequest, EscapingOfNamesAndValues)
{
    // Attributes and element text are escaped differently. Both replace &, < and >, but a double
    // quote becomes &quot; only inside an attribute, and an apostrophe is left as it is in both.
    // The session id is left out here, and so is its attribute.
    const QString xml = XmppAdminService::buildCommandXml(
        s("i'd"), s("d\"om"), s("a&b@d"), s("n<o>de'\""), s("execute"),
        {{s("it's"), s("<tag> & 'quoted' \"too\"")}}, s("type&<'>"), {{s("m\"v"), {s("a'<b")}}});
    EXPECT_EQ(xml, s("<iq type=\"set\" id=\"i'd\" to=\"d&quot;om\" from=\"a&amp;b@d\">"
                     "<command xmlns=\"http://jabber.org/protocol/commands\" node=\"n&lt;o&gt;de'&quot;\" "
                     "action=\"execute\">"
                     "<x xmlns=\"jabber:x:data\" type=\"submit\">"
                     "<field var=\"FORM_TYPE\"><value>type&amp;&lt;'&gt;</value></field>"
                     "<field var=\"it's\"><value>&lt;tag&gt; &amp; 'quoted' \"too\"</value></field>"
                     "<field var=\"m&quot;v\"><value>a'&lt;b</value></field>"
                     "</x></command></iq>"));
    // What is sent is well-formed and carries the values back unchanged.
    const auto element = xmpp::XmlElement::parse(xml);
    // These two checks must stop the test, because the lines after them dereference the results.
    ASSERT_TRUE(element);
    const xmpp::XmlElement *command = element->firstChild(u"command", kCommandsNs);
    ASSERT_TRUE(command);
    EXPECT_EQ(_fieldValues(*command, s("it's")), QStringList{s("<tag> & 'quoted' \"too\"")});
}

TEST(AdminRequest, StatusOfCommand)
{
    struct Case {
        const char *xml;
        std::optional<QString> status;
    };
    // An empty status attribute does not count, so the child element is read instead. Children are
    // matched by local name in any namespace, their text is trimmed, and a blank one is passed
    // over in favour of the next. Only direct children count: the status inside "inner" is not
    // found.
    const std::vector<Case> cases{
        {"<command status='completed'/>", s("completed")},
        {"<command status=''><status>executing</status></command>", s("executing")},
        {"<command><status> </status><x:status xmlns:x='urn:other'> done </x:status></command>", s("done")},
        {"<command><note>status</note><inner><status>deep</status></inner></command>", std::nullopt},
        {"<command/>", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_commandStatus(parse(c.xml)), c.status) << c.xml;
}

TEST(AdminRequest, ErrorTextOfIq)
{
    struct Case {
        const char *xml;
        std::optional<QString> text;
    };
    // The text element wins, whatever its namespace. When it is empty, the type attribute of the
    // error is used, so an empty text under type "modify" gives "modify". The condition element,
    // such as bad-request, is never turned into text; with neither text nor type there is no
    // result.
    const std::vector<Case> cases{
        {"<iq type='error'><error type='cancel'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
         "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Go away</text></error></iq>",
         s("Go away")},
        {"<iq type='error'><error type='auth'><text xmlns='urn:other'>Other ns</text></error></iq>", s("Other ns")},
        {"<iq type='error'><error type='modify'><text/></error></iq>", s("modify")},
        {"<iq type='error'><error><bad-request/></error></iq>", std::nullopt},
        {"<iq type='error'/>", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_iqErrorText(parse(c.xml)), c.text) << c.xml;
}

TEST(AdminRequest, FormValuesAndNotes)
{
    const auto command = parse("<command xmlns='http://jabber.org/protocol/commands'>"
                               "<note type='info'> first </note><note type='warn'>second</note>"
                               "<x xmlns='jabber:x:data' type='result'>"
                               "<field var='m'><value> b </value><value/><value>a</value></field>"
                               "<field var='other'><value>x</value></field>"
                               "<field var='m'><value>c</value></field></x>"
                               "<x xmlns='jabber:x:data'><field var='m'><value>later form</value></field></x>"
                               "</command>");
    // Both "m" fields of the first form are joined in document order. Their values are trimmed and
    // the empty one is dropped, so " b ", "", "a" and then "c" give b, a, c. The second form is
    // not read.
    EXPECT_EQ(_fieldValues(command, s("m")), (QStringList{s("b"), s("a"), s("c")}));
    EXPECT_TRUE(_fieldValues(command, s("none")).isEmpty());
    // Notes are joined with a line break and only the joined text is trimmed, so the space after
    // "first" stays.
    EXPECT_EQ(_noteText(command), s("first \nsecond"));
}
