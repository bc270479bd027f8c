/*
 * Pins down the functions that sort chat messages into kinds and derive their grouping, labels,
 * colours and lock marks. Most tests push a table of inputs and expected results through one loop,
 * so a new rule usually becomes a new row, and a failure prints the row's text or name. Messages
 * are built by a small helper or copied from a base message and changed in one field, which ties a
 * different result to that field. Several rows fix exact matching on purpose, so making a
 * comparison more lenient about case or spaces will show up here.
 */
#include "presentation/common/message_classification.h"

#include "l10n/app_localizations.h"
#include "presentation/theme/vomo_colors.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Sets only direction and sender; the rest keeps the ChatMessage defaults. The two are
// independent: msg(true) is outgoing but still has bob as its sender, which is harmless where only
// the direction is looked at.
ChatMessage msg(bool outgoing = false, const QString &from = QStringLiteral("bob@example.org"))
{
    ChatMessage m;
    m.isOutgoing = outgoing;
    m.fromJid = from;
    return m;
}

TEST(MessageClassification, NudgeBodiesAndPreviews)
{
    // The preview test accepts more than the body test: the bare word without asterisks is a nudge
    // preview but not a nudge body. Both ignore case and surrounding white space, and both need
    // the whole text to match, so "*nudge* again" is neither.
    struct Case {
        QString text;
        bool body;
        bool preview;
    } cases[] = {
        {QStringLiteral("  *NUDGE*  "), true, true},
        {QStringLiteral("*nudge*"), true, true},
        {QStringLiteral("nudge"), false, true},
        {QStringLiteral(" Nudge\n"), false, true},
        {QString(), false, false},
        {QStringLiteral("*nudge* again"), false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isNudgeBody(c.text), c.body) << c.text.toStdString();
        EXPECT_EQ(isNudgePreview(c.text), c.preview) << c.text.toStdString();
    }
}

TEST(MessageClassification, VoiceMediaImageVideoAndLocalPaths)
{
    ChatMessage voice;
    voice.attachmentMime = QStringLiteral("audio/ogg");
    EXPECT_TRUE(isVoiceMessage(voice));
    EXPECT_FALSE(hasMediaBlock(voice));
    // A voice message has no media block even once it has a URL; the first check alone would pass
    // merely because the URL was missing.
    voice.attachmentUrl = QStringLiteral("https://x/a.ogg");
    EXPECT_FALSE(hasMediaBlock(voice));
    ChatMessage upper;
    // The audio type is matched with its case, so "Audio/ogg" is not voice, and its URL then
    // counts as an ordinary media block.
    upper.attachmentMime = QStringLiteral("Audio/ogg");
    upper.attachmentUrl = QStringLiteral("https://x/a.ogg");
    EXPECT_FALSE(isVoiceMessage(upper));
    EXPECT_TRUE(hasMediaBlock(upper));
    ChatMessage empty;
    // The field is set but holds an empty string, which must count the same as no attachment.
    empty.attachmentUrl = QString();
    EXPECT_FALSE(hasMediaBlock(empty));

    // The extension has to stand at the very end of the address, in either case: "photo.JPEG" is
    // an image, "photo.jpg?x=1" is not. Without a known extension the MIME type decides, as for
    // "blob". An empty address is neither image nor video, whatever its MIME type.
    struct Case {
        QString url;
        std::optional<QString> mime;
        bool image;
        bool video;
    } cases[] = {
        {QStringLiteral("https://h/photo.JPEG"), std::nullopt, true, false},
        {QStringLiteral("https://h/photo.jpg?x=1"), std::nullopt, false, false},
        {QStringLiteral("https://h/clip.mp4?x=1"), std::nullopt, false, false},
        {QStringLiteral("/tmp/clip.MKV"), std::nullopt, false, true},
        {QStringLiteral("https://h/blob"), QStringLiteral("image/png"), true, false},
        {QStringLiteral("https://h/blob"), QStringLiteral("video/mp4"), false, true},
        {QString(), QStringLiteral("image/png"), false, false},
        {QString(), QStringLiteral("video/mp4"), false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isImageAttachment(c.url, c.mime), c.image) << c.url.toStdString();
        EXPECT_EQ(isVideoAttachment(c.url, c.mime), c.video) << c.url.toStdString();
    }
    EXPECT_FALSE(isVideoAttachment(std::nullopt, QStringLiteral("video/mp4")));

    for (const char *local : {"/tmp/a.png", "file:///tmp/a.png", "HTTP://host/a.png", "Https://h/x"})
        EXPECT_TRUE(isLocalMediaPath(QString::fromLatin1(local))) << local;
    for (const char *remote : {"http://h/a.png", "https://h/a.png", ""})
        EXPECT_FALSE(isLocalMediaPath(QString::fromLatin1(remote))) << remote;
}

TEST(MessageClassification, GroupBreaks)
{
    const auto in1 = msg(false, QStringLiteral("bob@x"));
    const auto in2 = msg(false, QStringLiteral("bob@x"));
    // Senders are compared exactly: "Bob@x" and "bob@x" are two people for grouping.
    const auto inOther = msg(false, QStringLiteral("Bob@x"));
    const auto out1 = msg(true, QStringLiteral("me@x"));
    const auto out2 = msg(true, QStringLiteral("other@x")); // the sender of outgoing messages is not compared
    auto image = msg(false, QStringLiteral("bob@x"));
    image.attachmentUrl = QStringLiteral("https://h/p.png");
    auto retracted = in2;
    retracted.isRetracted = true;
    auto reply = in2;
    reply.replyToLocalId = QString(); // set, even empty
    auto voice = in2;
    voice.attachmentMime = QStringLiteral("audio/mp4");
    auto forwarded = in2;
    forwarded.forwardBody = QStringLiteral("x");
    auto nudge = in2;
    nudge.body = QStringLiteral("*nudge*");

    // `mediaBreaks` decides whether an image ends a run of messages: true gives the list's
    // behaviour, false the album's. The retracted, reply and voice rows pass false, which shows
    // that these break a group on their own and not through the media rule. The forward and nudge
    // rows pass true and still do not break.
    struct Case {
        const char *name;
        ChatMessage a, b;
        bool mediaBreaks;
        bool breaks;
    } cases[] = {
        {"same incoming sender", in1, in2, true, false},
        {"sender differs by case", in1, inOther, true, true},
        {"two outgoing", out1, out2, true, false},
        {"outgoing and incoming", out1, in1, true, true},
        {"image breaks the list", in1, image, true, true},
        {"image keeps the album", in1, image, false, false},
        {"retracted", in1, retracted, false, true},
        {"reply with empty reference", in1, reply, false, true},
        {"voice even for albums", in1, voice, false, true},
        {"forward does not break", in1, forwarded, true, false},
        {"nudge does not break", in1, nudge, true, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(messageBreaksGroup(c.a, c.b, c.mediaBreaks), c.breaks) << c.name;
        // The answer must not depend on the order of the two messages, so a retracted message, for
        // example, is cut off from the one before it and from the one after it.
        EXPECT_EQ(messageBreaksGroup(c.b, c.a, c.mediaBreaks), c.breaks) << c.name << " (reversed)";
    }
    // There is no flag to pass here: an image leaves the group, matching the row above where
    // mediaBreaks is true.
    EXPECT_FALSE(messageSameGroup(in1, image));
    EXPECT_TRUE(messageSameGroup(out1, out2));
}

TEST(MessageClassification, SmileyOnlyBodies)
{
    // One code, with nothing but white space around it, is required; two codes in a row fail.
    // Numbers may have leading zeros, and 48 is accepted while 49 is not. Names must be known and
    // match in case, so ":smile:" passes and ":Smile:" does not.
    struct Case {
        QString body;
        bool expected;
    } cases[] = {
        {QStringLiteral("  :1:  "), true},
        {QStringLiteral(":48:"), true},
        {QStringLiteral(":007:"), true},
        {QStringLiteral(":smile:"), true},
        {QStringLiteral(":scratch-head:"), true},
        {QStringLiteral(":zol-beer:"), true},
        {QStringLiteral(":49:"), false},
        {QStringLiteral(":1::2:"), false},
        {QStringLiteral("hi :1:"), false},
        {QStringLiteral(":1: hi"), false},
        {QStringLiteral(":99999999999999999999999:"), false}, // too long for 64 bits, must not fail
        {QStringLiteral(":unknown-name:"), false},
        {QStringLiteral(":Smile:"), false},
        {QStringLiteral(""), false},
        {QStringLiteral("   "), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isSmileyOnlyBody(c.body), c.expected) << c.body.toStdString();
}

TEST(MessageClassification, CopyableText)
{
    // Body and forwarded text are trimmed and then joined, body first, with a blank line between:
    // " a " and "b" give "a\n\nb". If they are equal after trimming, the text appears once. A
    // retracted message or a nudge body yields nothing, even when there is forwarded text, and two
    // blank parts yield nullopt and not an empty string.
    struct Case {
        QString body;
        std::optional<QString> forward;
        bool retracted;
        std::optional<QString> expected;
    } cases[] = {
        {QString(), QStringLiteral("x"), false, QStringLiteral("x")},
        {QStringLiteral("a"), QStringLiteral(" a "), false, QStringLiteral("a")},
        {QStringLiteral(" a "), QStringLiteral("b"), false, QStringLiteral("a\n\nb")},
        {QStringLiteral("a"), std::nullopt, true, std::nullopt},
        {QStringLiteral("*nudge*"), QStringLiteral("b"), false, std::nullopt},
        {QStringLiteral("  "), QStringLiteral(" "), false, std::nullopt},
    };
    for (const auto &c : cases) {
        ChatMessage m;
        m.body = c.body;
        m.forwardBody = c.forward;
        m.isRetracted = c.retracted;
        EXPECT_EQ(copyableMessageText(m), c.expected) << c.body.toStdString();
    }
}

TEST(MessageClassification, SenderAndForwardLabels)
{
    // An outgoing message is labelled "you" before anything else is considered. For incoming ones
    // the flag chooses between the sender's local part ("kate@muc" gives "kate") and the chat
    // label passed in.
    EXPECT_EQ(incomingSenderLabel(QStringLiteral("Chat"), true, msg(true)), QStringLiteral("you"));
    EXPECT_EQ(incomingSenderLabel(QStringLiteral("Chat"), true, msg(false, QStringLiteral("kate@muc"))),
              QStringLiteral("kate"));
    EXPECT_EQ(incomingSenderLabel(QStringLiteral("Chat"), false, msg(false, QStringLiteral("kate@x"))),
              QStringLiteral("Chat"));

    // Names are compared without case and outer spaces, so "Team" against "  team " gives no
    // label. When the names differ, the chat name comes back as it was passed, spaces included.
    EXPECT_EQ(forwardFromChatLabel(QStringLiteral("Team"), true, QStringLiteral("  team ")), std::nullopt);
    EXPECT_EQ(forwardFromChatLabel(QStringLiteral("kate"), false, QStringLiteral("Team")), std::nullopt);
    EXPECT_EQ(forwardFromChatLabel(QStringLiteral("kate"), true, QStringLiteral(" Team ")),
              QStringLiteral(" Team "));

    EXPECT_FALSE(shouldShowForwardFromChat(QStringLiteral("Team"), QStringLiteral("kate"), false));
    EXPECT_FALSE(shouldShowForwardFromChat(QStringLiteral("  "), QStringLiteral("kate"), true));
    EXPECT_FALSE(shouldShowForwardFromChat(std::nullopt, QStringLiteral("kate"), true));
    // Here too both names are trimmed and compared without case, so a chat named after the sender
    // adds nothing and is hidden.
    EXPECT_FALSE(shouldShowForwardFromChat(QStringLiteral(" Kate"), QStringLiteral("kate "), true));
    EXPECT_TRUE(shouldShowForwardFromChat(QStringLiteral("Team"), QStringLiteral("kate"), true));
    // With no sender name there is nothing the chat name could repeat, so it is shown.
    EXPECT_TRUE(shouldShowForwardFromChat(QStringLiteral("Team"), std::nullopt, true));
}

TEST(MessageClassification, MemberColourHashWorkedValues)
{
    // Each step multiplies the hash by 31 and adds the next character: "dev" is (100 * 31 + 101) *
    // 31 + 118 = 99349. The index is the remainder after dividing by 3, here 1. An empty local
    // part hashes to 0 and so gets the first colour. The long name outgrows the 32-bit result and
    // fixes how it is reduced.
    struct Case {
        QString local;
        quint32 hash;
        int index;
    } cases[] = {
        {QStringLiteral("team"), 3555933, 0},
        {QStringLiteral("dev"), 99349, 1},
        {QStringLiteral("ops"), 110258, 2},
        {QString(), 0, 0},
        {QStringLiteral("averyveryverylonglocalpartname"), 513871178, 2},
    };
    const auto &c = *VomoColors::light();
    const QColor byIndex[] = {c.memberName1, c.memberName2, c.memberName3};
    for (const auto &k : cases) {
        EXPECT_EQ(memberColorHash(k.local), k.hash) << k.local.toStdString();
        EXPECT_EQ(memberColorForSender(k.local + QStringLiteral("@example.org"), c), byIndex[k.index])
            << k.local.toStdString();
    }
    // Local part is lower-cased before hashing; the domain and resource do not count.
    EXPECT_EQ(memberColorForSender(QStringLiteral("OPS@a.org"), c), c.memberName3);
    EXPECT_EQ(memberColorForSender(QStringLiteral("ops@other.net/res"), c), c.memberName3);
    // The fixed table wins over the hash.
    EXPECT_EQ(memberColorForSender(QStringLiteral("ostrel@a.org"), c), c.accentLight);

    // Own messages take their colour before the flag or the address is looked at. For incoming
    // ones a false flag gives the heading colour, and only a true flag reaches the hash, where
    // "ops" has index 2.
    EXPECT_EQ(incomingSenderNameColor(true, msg(true), c), c.ownName);
    EXPECT_EQ(incomingSenderNameColor(false, msg(false, QStringLiteral("ops@a")), c), c.heading);
    EXPECT_EQ(incomingSenderNameColor(true, msg(false, QStringLiteral("ops@a")), c), c.memberName3);
}

TEST(MessageClassification, LockCountTooltipAndPlaceholders)
{
    // `keyed` is an incoming message that earns two locks, and each message after it changes one
    // more field. If any of them gets a count other than 0, the field that failed to hide the
    // locks is known at once.
    auto base = msg(false);
    auto keyed = base;
    keyed.senderKeyPresent = true;
    auto out = keyed;
    out.isOutgoing = true;
    auto plain = keyed;
    plain.wireFormat = QStringLiteral("plain");
    auto pending = keyed;
    pending.decryptState = QStringLiteral("pending");
    auto call = keyed;
    call.callOutcome = QStringLiteral("missed");
    auto retracted = keyed;
    retracted.isRetracted = true;
    // An incoming message with default fields still shows one lock; the sender key adds the
    // second.
    EXPECT_EQ(e2eLockCount(base), 1);
    EXPECT_EQ(e2eLockCount(keyed), 2);
    for (const auto &m : {out, plain, pending, call, retracted})
        EXPECT_EQ(e2eLockCount(m), 0);

    AppLocalizationsEn en;
    AppLocalizationsRu ru;
    AppLocalizationsUk uk;
    // The tooltip follows the same split as the count: one text for a message with the sender key,
    // another for one without it.
    EXPECT_EQ(e2eLockTooltip(en, keyed), QStringLiteral("E2E · guarantee (both on the new client)"));
    EXPECT_EQ(e2eLockTooltip(uk, base), QStringLiteral("E2E · сумісність (у відправника старий клієнт)"));
    EXPECT_EQ(decryptPlaceholderText(en, QStringLiteral("failed")), QStringLiteral("Waiting for this message…"));
    EXPECT_EQ(decryptPlaceholderText(ru, QStringLiteral("pending")), QStringLiteral("Расшифровка…"));
    EXPECT_EQ(decryptPlaceholderText(uk, QStringLiteral("notForThisDevice")),
              QStringLiteral("Надіслано до прив'язки цього пристрою"));
    // A state that needs no placeholder gives nullopt, which keeps it distinct from an empty text.
    EXPECT_EQ(decryptPlaceholderText(en, QStringLiteral("ok")), std::nullopt);
}

} // namespace
} // namespace ostrel
