// The plain message stanza and the forwarded payload, character by character.
#include "data/network/outgoing/outbox.h"

#include <gtest/gtest.h>

using namespace ostrel;

// Compares the exact strings that Outbox's static builders return, without a server or a store.
// The expected literals fix the order of children and attributes as well as the escaping, so a
// reordering that an XML parser would accept still fails here. The whole message is built first,
// then the media element by itself with its fallbacks, and last the payload that wraps a stored
// message for forwarding.
TEST(OutboxStanza, PlainMessageHasItsElementsInOrder)
{
    BuildOptions o;
    // The address goes into url with its percent escapes untouched, while name is decoded from the
    // last path segment and then XML-escaped, so %26 ends up as &amp; and %22 as &quot;.
    o.attachmentUrl = QStringLiteral("https://up.example/x/a%26b%22c.pdf");
    o.attachmentMime = QStringLiteral("application/pdf");
    // A width of 0 is left out while the height of 40 stays, so each dimension is judged
    // separately.
    o.attachmentWidth = 0;
    o.attachmentHeight = 40;
    o.replyToStanzaId = QStringLiteral("r\"1");
    o.editOfStanzaId = QStringLiteral("e1");
    // Inserted after the body as ready-made XML without escaping, so the caller has to pass
    // well-formed markup.
    o.forwardedXml = QStringLiteral("<forwarded xmlns=\"urn:xmpp:forward:0\"/>");
    o.restoreConversation = true;
    EXPECT_EQ(Outbox::buildMessage(QStringLiteral("feedback@x"), QStringLiteral("a & <b>"), QStringLiteral("id1"), o),
              QStringLiteral("<message to=\"feedback@x\" type=\"chat\" id=\"id1\">"
                             "<file url=\"https://up.example/x/a%26b%22c.pdf\" xmlns=\"ostrel:media\" mime=\"application/pdf\" "
                             "height=\"40\" name=\"a&amp;b&quot;c.pdf\"/>"
                             "<body>a &amp; &lt;b&gt;</body><forwarded xmlns=\"urn:xmpp:forward:0\"/>"
                             "<reply to=\"feedback@x\" id=\"r&quot;1\" xmlns=\"urn:xmpp:message-reply:0\"/>"
                             "<replace id=\"e1\" xmlns=\"urn:xmpp:message-correct:0\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"id1\"/>"
                             "<conversation-restore xmlns=\"urn:yourapp:conversation-delete:1\"/>"
                             "<request xmlns=\"urn:xmpp:receipts\"/></message>"));
}

TEST(OutboxStanza, MediaElementTable)
{
    struct Case {
        QString url;
        std::optional<QString> mime;
        std::optional<qint64> w, h;
        QString expected;
    };
    // An image type selects the image element, which has no name; a missing type or audio/mp4
    // selects file, which has one. Sizes of -1 and 0 are dropped just like absent ones.
    const Case cases[] = {
        {QStringLiteral("https://h/p/img.png"), QStringLiteral("image/png"), 10, 20,
         QStringLiteral("<image url=\"https://h/p/img.png\" xmlns=\"ostrel:media\" mime=\"image/png\" width=\"10\" height=\"20\"/>")},
        {QStringLiteral("https://h/p/doc"), std::nullopt, std::nullopt, std::nullopt,
         QStringLiteral("<file url=\"https://h/p/doc\" xmlns=\"ostrel:media\" name=\"doc\"/>")},
        // No last segment: the whole address is the name.
        {QStringLiteral("https://h/p/"), QStringLiteral("audio/mp4"), -1, 0,
         QStringLiteral("<file url=\"https://h/p/\" xmlns=\"ostrel:media\" mime=\"audio/mp4\" name=\"https://h/p/\"/>")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Outbox::mediaElement(c.url, c.mime, c.w, c.h), c.expected) << c.url.toStdString();
}

TEST(OutboxStanza, ForwardedPayload)
{
    ChatMessage m;
    m.localId = QStringLiteral("L1");
    // The forwarded copy takes its id from stanzaId and its origin-id from localId; two different
    // values show up a swap.
    m.stanzaId = QStringLiteral("S1");
    m.body = QStringLiteral("x<y");
    m.attachmentUrl = QStringLiteral("https://h/f.jpg");
    m.attachmentMime = QStringLiteral("image/jpeg");
    // With a key set, nonce and sha256 are written too, even though both are empty here.
    m.attachmentKey = QStringLiteral("K");
    m.replyToStanzaId = QStringLiteral("R");
    EXPECT_EQ(Outbox::forwardPayload(m, QStringLiteral("bob@h"), QStringLiteral("look")),
              QStringLiteral("<body>look</body><forwarded xmlns=\"urn:xmpp:forward:0\">"
                             "<message xmlns=\"jabber:client\" type=\"chat\" id=\"S1\"><body>x&lt;y</body>"
                             "<image url=\"https://h/f.jpg\" xmlns=\"ostrel:media\" mime=\"image/jpeg\" key=\"K\" nonce=\"\" sha256=\"\"/>"
                             "<reply to=\"bob@h\" id=\"R\" xmlns=\"urn:xmpp:message-reply:0\"/>"
                             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"L1\"/></message></forwarded>"));
}
