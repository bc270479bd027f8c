/*
 * Checks the in-memory message record and the free functions around it, with no store involved:
 * reactions, delivery status, retraction, wire id, sort order, previews and address labels.
 * Reactions live in reactionsRaw, a list of packed strings that hold an emoji followed by its
 * reactors. The tests write such strings by hand, call a method, then compare the decoded map or
 * the raw list itself, so entry order and leftover entries are part of what is pinned. Tables of
 * cases cover the functions that map one input to one result.
 */
#include "data/local/chat_message.h"

#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// Separates the emoji from its reactors in a packed entry. It is a QChar because a QString built
// from a plain char literal would end at the null.
const QChar N(u'\0');

// Packs one entry: {"b", "p@x", "me"} becomes b, null, p@x, null, me.
QString entry(const QStringList &parts)
{
    return parts.join(N);
}

} // namespace

TEST(ChatMessageRecord, NewRecordDefaults)
{
    ChatMessage m;
    // The lowest qint64 stands for a row not stored yet; the canonical order has to treat it
    // specially, since by number it would sort first.
    EXPECT_EQ(m.id, std::numeric_limits<qint64>::min());
    EXPECT_EQ(m.deliveryStatus, 0);
    EXPECT_EQ(m.wireFormat, "e2e");
    EXPECT_EQ(m.decryptState, "ok");
    EXPECT_FALSE(m.isRead || m.isOutgoing || m.pushPreview || m.isEdited || m.isRetracted || m.senderKeyPresent);
    EXPECT_FALSE(m.hasReactions());
}

TEST(ChatMessageRecord, DecodingSkipsEntriesWithoutEmojiOrReactor)
{
    ChatMessage m;
    // The first three entries lack a reactor, are empty, or end right after the separator, so
    // decoding drops them. The fourth has an empty reactor in the middle, which is left out while
    // its neighbours stay.
    m.reactionsRaw = {QStringLiteral("👍"), QString(), QStringLiteral("❤") + N,
                      entry({QStringLiteral("😂"), "peer@x", "", "me"})};
    const ReactionMap map = m.reactions();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].first, QStringLiteral("😂"));
    EXPECT_EQ(map[0].second, QStringList({"peer@x", "me"}));
    EXPECT_TRUE(m.hasReactions()); // malformed entries still count
}

TEST(ChatMessageRecord, LaterEntryOfSameEmojiReplacesListKeepsPosition)
{
    ChatMessage m;
    // The second "a" entry is not merged with the first: reactor x is lost, z takes its place, and
    // "a" stays at index 0 ahead of "b".
    m.reactionsRaw = {entry({"a", "x"}), entry({"b", "y"}), entry({"a", "z"})};
    const ReactionMap map = m.reactions();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0], std::make_pair(QString("a"), QStringList{"z"}));
    EXPECT_EQ(map[1].first, "b");
}

TEST(ChatMessageRecord, ToggleOwnReaction)
{
    ChatMessage m;
    EXPECT_TRUE(m.toggleMyReaction(QStringLiteral("👍")));
    EXPECT_EQ(m.reactionsRaw, QStringList{QStringLiteral("👍") + N + "me"});
    EXPECT_EQ(m.myReactions(), QStringList{QStringLiteral("👍")});
    // The return value tells whether the reaction is set afterwards. Removing "me" leaves the
    // entry without reactors, so the entry itself goes too.
    EXPECT_FALSE(m.toggleMyReaction(QStringLiteral("👍")));
    EXPECT_TRUE(m.reactionsRaw.isEmpty());

    // A peer's reaction on the same emoji stays in place.
    m.reactionsRaw = {entry({"x", "peer@x"}), entry({"y", "me"})};
    EXPECT_TRUE(m.toggleMyReaction("x"));
    EXPECT_EQ(m.reactionsRaw, QStringList({entry({"x", "peer@x", "me"}), entry({"y", "me"})}));
    EXPECT_FALSE(m.toggleMyReaction("x"));
    EXPECT_EQ(m.reactionsRaw, QStringList({entry({"x", "peer@x"}), entry({"y", "me"})}));
}

TEST(ChatMessageRecord, SetReactorReactions)
{
    ChatMessage m;
    m.reactionsRaw = {entry({"a", "me"}), entry({"b", "p@x", "me", "q@x"}), entry({"c", "q@x"})};
    // An empty list withdraws the reactor everywhere. Entry "a" had no one else and disappears;
    // "b" keeps its other two in order.
    m.setReactorReactions("me", {});
    EXPECT_EQ(m.reactionsRaw, QStringList({entry({"b", "p@x", "q@x"}), entry({"c", "q@x"})}));

    // The new list replaces the old one: p@x leaves "b", is appended to the existing "c", and "d"
    // is created at the end. The empty emoji is skipped, but the repeated "d" is not collapsed, so
    // p@x is listed twice there.
    m.setReactorReactions("p@x", {"c", "", "d", "d"});
    EXPECT_EQ(m.reactionsRaw, QStringList({entry({"b", "q@x"}), entry({"c", "q@x", "p@x"}), entry({"d", "p@x", "p@x"})}));
}

TEST(ChatMessageRecord, ReactionSummaryOrderAndParse)
{
    ChatMessage m;
    m.reactionsRaw = {entry({QStringLiteral("👍"), "a@x"}), entry({QStringLiteral("❤"), "b@x", "c@x"}),
                      entry({QStringLiteral("🔥"), "d@x"})};
    // The higher count comes first, so the heart with two reactors overtakes the thumb stored
    // before it. The two entries with one reactor come out in their stored order.
    EXPECT_EQ(reactionSummaryForMessage(m),
              QStringList({QStringLiteral("❤") + N + "2", QStringLiteral("👍") + N + "1", QStringLiteral("🔥") + N + "1"}));

    struct Case {
        QString entry;
        std::optional<RosterReaction> expected;
    };
    // Parsing needs a separator, a non-empty emoji and a count above zero; anything else yields no
    // value rather than a default.
    const Case cases[] = {
        {"x", std::nullopt},
        {N + QString("3"), std::nullopt},
        {QStringLiteral("🔥") + N + "0", std::nullopt},
        {QStringLiteral("🔥") + N + "-1", std::nullopt},
        {QStringLiteral("🔥") + N + "x", std::nullopt},
        {QStringLiteral("🔥") + N + "3", RosterReaction{3, QStringLiteral("🔥")}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseRosterReaction(c.entry), c.expected) << c.entry.toStdString();
}

TEST(ChatMessageRecord, RaiseDeliveryStatus)
{
    struct Case {
        qint64 from, level;
        bool changed;
        qint64 to;
    };
    // Status moves upward among 0, 1 and 2. The value 3 lies outside that ladder: {1, 3} is
    // refused although 3 is larger, and a record already at 3 stays there.
    const Case cases[] = {{0, 2, true, 2}, {0, 1, true, 1}, {1, 2, true, 2}, {2, 1, false, 2},
                          {3, 1, false, 3}, {1, 3, false, 1}, {2, 2, false, 2}, {0, 0, false, 0}};
    for (const Case &c : cases) {
        ChatMessage m;
        m.deliveryStatus = c.from;
        EXPECT_EQ(m.raiseDeliveryStatus(c.level), c.changed) << c.from << "->" << c.level;
        EXPECT_EQ(m.deliveryStatus, c.to);
    }
}

TEST(ChatMessageRecord, RetractWireTargetAndOrderTime)
{
    ChatMessage m;
    m.localId = "L";
    m.body = "secret";
    m.attachmentUrl = "https://x/y";
    m.retract();
    EXPECT_TRUE(m.isRetracted);
    EXPECT_TRUE(m.body.isEmpty());
    // Retracting empties the text but leaves the attachment address in the record.
    EXPECT_EQ(m.attachmentUrl, "https://x/y");

    EXPECT_EQ(m.wireTargetId(), "L");
    m.stanzaId = "S";
    EXPECT_EQ(m.wireTargetId(), "L"); // e2e messages are referenced by their local id
    m.wireFormat = "plain";
    EXPECT_EQ(m.wireTargetId(), "L") << "a plain one-to-one message is named by its sender's id, not the archive's";
    // With an empty wire format the stanza id wins as long as there is one; once it is reset, the
    // local id is used again.
    m.wireFormat.clear();
    EXPECT_EQ(m.wireTargetId(), "S");
    m.stanzaId.reset();
    EXPECT_EQ(m.wireTargetId(), "L");

    m.timestamp = 5;
    // Without a server time there is nothing to adopt, so the local 5 stays; the incoming message
    // then takes the server's 9.
    m.normalizeOrderTime();
    EXPECT_EQ(m.timestamp, 5);
    m.serverTimestamp = 9;
    m.normalizeOrderTime();
    EXPECT_EQ(m.timestamp, 9);
    m.isOutgoing = true;
    m.timestamp = 5;
    m.normalizeOrderTime();
    EXPECT_EQ(m.timestamp, 5) << "an own message keeps the time it was sent at";
}

TEST(ChatMessageRecord, RosterPreview)
{
    struct Case {
        QString body;
        std::optional<QString> url, mime;
        QString expected;
    };
    // Trimmed text wins over the attachment. With blank text the label follows the media type, but
    // just when there is a non-empty address: a type alone gives an empty preview.
    const Case cases[] = {
        {"  hi  ", "https://x", "image/png", "hi"},
        {"   ", "https://x", "image/png", "Photo"},
        {"   ", std::nullopt, "image/png", ""},
        {"", "", "image/png", ""},
        {"", "https://x", std::nullopt, "Attachment"},
        {"", "https://x", "audio/ogg", "Voice message"},
        {"", "https://x", "video/mp4", "Video"},
        {"", "https://x", "application/pdf", "Attachment"},
    };
    for (const Case &c : cases) {
        ChatMessage m;
        m.body = c.body;
        m.attachmentUrl = c.url;
        m.attachmentMime = c.mime;
        EXPECT_EQ(rosterPreviewForMessage(m), c.expected) << c.body.toStdString();
    }
}

TEST(AddressFunctions, BareLocalpartAndLabel)
{
    EXPECT_EQ(bareJid(""), "");
    EXPECT_EQ(bareJid("a@b/c/d"), "a@b");
    // The address is cut at its first slash and otherwise left alone, with no trimming or case
    // folding.
    EXPECT_EQ(bareJid(" A@B "), " A@B ");
    EXPECT_EQ(localpart(""), "");
    EXPECT_EQ(localpart("server/res"), "server");
    EXPECT_EQ(localpart("user@host/res"), "user");

    struct Case {
        std::optional<QString> name;
        QString address, expected;
    };
    // A name is trimmed first, and a blank one falls back to the address. A name that looks like
    // an address is itself shortened, so " other@y " shows as "other".
    const Case cases[] = {
        {std::nullopt, "bob@x", "bob"},
        {"   ", "bob@x", "bob"},
        {"  Bob B  ", "bob@x", "Bob B"},
        {" other@y ", "bob@x", "other"},
        {"", "host", "host"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(displayLabel(c.name, c.address), c.expected);
}

TEST(ChatMessageRecord, CanonicalOrderBreaksTiesByTheOrderRowsWereStored)
{
    // Same second: the row stored first comes first whatever its id text; a row not stored yet comes last.
    ChatMessage a, b, c, d;
    a.timestamp = 10;
    a.localId = "z";
    a.id = 1;
    b.timestamp = 10;
    b.localId = "a";
    b.id = 2;
    c.timestamp = 5;
    c.localId = "m";
    c.id = 3;
    // This one gets no id and keeps the lowest qint64, yet must land behind ids 1 and 2 of the
    // same second.
    d.timestamp = 10;
    d.localId = "0";
    std::vector<ChatMessage> v{d, b, c, a};
    std::sort(v.begin(), v.end(), ChatMessageCanonicalOrder::lessAsc);
    EXPECT_EQ(v[0].localId, "m");
    EXPECT_EQ(v[1].localId, "z");
    EXPECT_EQ(v[2].localId, "a");
    EXPECT_EQ(v[3].localId, "0");
}

TEST(ChatMessageRecord, SameStringList)
{
    const QStringList a{"x", "y"};
    EXPECT_TRUE(_sameStringList(a, a));
    EXPECT_TRUE(_sameStringList(a, QStringList{"x", "y"}));
    // Order counts: the same strings in another sequence are a different list.
    EXPECT_FALSE(_sameStringList(a, QStringList{"y", "x"}));
    EXPECT_FALSE(_sameStringList(a, QStringList{"x"}));
}
