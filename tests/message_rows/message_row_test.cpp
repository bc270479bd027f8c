// The message row: what it shows for each kind of message, its bubble, the reply quote with real clicks in
// the message list, the forwarded panel, the two highlights, and the link preview's life cycle.
#include "chat_pane/pane_fixtures.h"
#include "l10n/app_localizations.h"
#include "presentation/common/message_classification.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/chat_pane/message_row_delegate.h"
#include "presentation/message_rows/vomo_message_row.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "support/coro_helpers.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QPainter>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const AppLocalizations &en() { return lookupAppLocalizations(QStringLiteral("en")); }

// The time is fixed at 14:05, so messages differ just in id, body and direction.
std::shared_ptr<ChatMessage> make(const QString &id, const QString &body, bool outgoing = false)
{
    return std::const_pointer_cast<ChatMessage>(msg(id, body, at(14, 5), outgoing));
}

// A preview source whose answers the test hands out.
struct FakePreviews {
    QHash<QString, LinkPreviewData> cache;
    QStringList fetched;
    // Callbacks stay here after they have been answered, so an index remains valid for the whole
    // test and can be answered again to play a late reply.
    QList<std::pair<QString, std::function<void(std::optional<LinkPreviewData>)>>> pending;
    bool scrolling = false;

    // The three functions hold a pointer to this object, so it has to outlive every slot, row or
    // list that uses the source, and it must not be moved. Declaring it first in a test gives that
    // order.
    LinkPreviewSource source()
    {
        LinkPreviewSource s;
        s.cached = [this](const QString &url) -> std::optional<LinkPreviewData> {
            if (cache.contains(url))
                return cache.value(url);
            return std::nullopt;
        };
        s.fetch = [this](const QString &url, std::function<void(std::optional<LinkPreviewData>)> done) {
            fetched << url;
            pending.append({url, std::move(done)});
        };
        s.scrolling = [this] { return scrolling; };
        return s;
    }
    void answer(int i, std::optional<LinkPreviewData> data)
    {
        // A copy, not a reference: the callback may lead to another fetch, which appends to
        // pending and can move its elements.
        auto done = pending[i].second;
        done(std::move(data));
    }
};

LinkPreviewData preview(const QString &url, const QString &title)
{
    return LinkPreviewData{url, QStringLiteral("example.org"), title, QStringLiteral("A page about things"), std::nullopt};
}

VomoMessageRowInputs inputsOf(MessageRef m)
{
    VomoMessageRowInputs in;
    in.message = std::move(m);
    in.chatDisplayName = QStringLiteral("Alice");
    in.previews.cached = [](const QString &) { return std::nullopt; };
    return in;
}

// vomoRowShape() works out what a row shows from the inputs and the strings alone, so the table
// needs no row, layout or widget.
TEST(MessageRowShape, WhatEachKindShows)
{
    // Two spaces: the main text keeps them as they are, but the caption is trimmed and becomes
    // unset rather than empty.
    auto image = make("img", "  ");
    image->attachmentUrl = QStringLiteral("https://files.example.org/cat.jpg");
    image->attachmentMime = QStringLiteral("image/jpeg");
    auto captioned = make("cap", "look at this");
    captioned->attachmentUrl = image->attachmentUrl;
    captioned->attachmentMime = image->attachmentMime;
    // The spaces around the address check that it is compared with the attachment URL after
    // trimming. On a match the text is not shown, although mainText and the caption still hold it.
    auto urlBody = make("url", " https://files.example.org/report.pdf ");
    urlBody->attachmentUrl = QStringLiteral("https://files.example.org/report.pdf");
    urlBody->attachmentMime = QStringLiteral("application/pdf");
    // With no forwardBody the message's own body is the forwarded text, and there is no comment.
    auto fwdPlain = make("f1", "what she said");
    fwdPlain->forwardFromName = QStringLiteral("Bob");
    auto fwdText = make("f2", "see below");
    fwdText->forwardFromName = QStringLiteral("Bob");
    // With a forwardBody the roles change: this text, trimmed, is the main text, and the message's
    // own body becomes the comment.
    fwdText->forwardBody = QStringLiteral("  original words ");
    auto nudge = make("n", "*nudge*");
    auto smiley = make("s", " :1: ");
    auto retracted = make("r", "gone");
    // The shape still reports text for a retracted message and takes just the bubble away. Leaving
    // out the body is up to the row, as BlocksOfEachKind checks.
    retracted->isRetracted = true;
    auto failed = make("d", "secret");
    failed->decryptState = QStringLiteral("failed");

    struct Case {
        const char *name;
        MessageRef m;
        bool album, bubble, smileyOnly, nudge, showsText;
        QString mainText;
        std::optional<QString> comment, caption;
    };
    const Case cases[] = {
        {"single image is an album", image, true, true, false, false, false, QStringLiteral("  "), {}, {}},
        {"image caption", captioned, true, true, false, false, false, QStringLiteral("look at this"), {},
         QStringLiteral("look at this")},
        {"body equals url", urlBody, false, true, false, false, false, urlBody->body, {},
         QStringLiteral("https://files.example.org/report.pdf")},
        {"forwarded body in panel", fwdPlain, false, true, false, false, true, QStringLiteral("what she said"), {},
         QStringLiteral("what she said")},
        {"forwarded text and comment", fwdText, false, true, false, false, true, QStringLiteral("original words"),
         QStringLiteral("see below"), QStringLiteral("original words")},
        {"nudge", nudge, false, false, false, true, true, QStringLiteral("*nudge*"), {}, QStringLiteral("*nudge*")},
        {"smiley only", smiley, false, false, true, false, true, QStringLiteral(" :1: "), {}, QStringLiteral(":1:")},
        {"retracted", retracted, false, false, false, false, true, QStringLiteral("gone"), {}, QStringLiteral("gone")},
        {"not decrypted", failed, false, true, false, false, false, QString(), {}, QStringLiteral("secret")},
    };
    for (const Case &c : cases) {
        const VomoRowShape s = vomoRowShape(inputsOf(c.m), en());
        EXPECT_EQ(s.isAlbum, c.album) << c.name;
        EXPECT_EQ(s.bubble, c.bubble) << c.name;
        EXPECT_EQ(s.smileyOnly, c.smileyOnly) << c.name;
        EXPECT_EQ(s.isNudge, c.nudge) << c.name;
        EXPECT_EQ(s.showsMainText, c.showsText) << c.name;
        EXPECT_EQ(s.mainText, c.mainText) << c.name;
        EXPECT_EQ(s.forwardComment, c.comment) << c.name;
        EXPECT_EQ(s.albumCaption, c.caption) << c.name;
    }
}

TEST(MessageRow, BlocksOfEachKind)
{
    // One row is reused for the kinds below. Each setInputs() must therefore also clear what the
    // kind before it left, such as the header when a nudge follows a plain message.
    VomoMessageRow row(en());
    auto plain = make("p", "hello", false);
    row.setInputs(inputsOf(plain));
    row.layout(700);
    ASSERT_TRUE(row.header());
    EXPECT_EQ(row.header()->name(), QStringLiteral("Alice"));
    ASSERT_TRUE(row.body());
    EXPECT_TRUE(row.lockMarks()); // incoming, encrypted, decrypted
    EXPECT_FALSE(row.bubbleRect().isEmpty());

    // A nudge: no header line; the incoming one reads "<label> nudged you" in a box, outgoing has no box.
    row.setInputs(inputsOf(make("n", "*nudge*")));
    row.layout(700);
    EXPECT_FALSE(row.header());
    ASSERT_TRUE(row.nudgeLine());
    EXPECT_EQ(row.nudgeLine()->text(), QStringLiteral("Alice nudged you"));
    EXPECT_TRUE(row.nudgeLine()->boxed());
    // The upper case body shows that the nudge text is matched without regard to case.
    row.setInputs(inputsOf(make("n2", "*NUDGE*", true)));
    row.layout(700);
    EXPECT_EQ(row.nudgeLine()->text(), QStringLiteral("You sent a nudge"));
    EXPECT_FALSE(row.nudgeLine()->boxed());

    // Retracted: only the avatar.
    auto gone = make("g", "gone");
    gone->isRetracted = true;
    gone->replyToLocalId = QStringLiteral("p");
    auto in = inputsOf(gone);
    // The reply target can be found through this lookup, so the missing quote below comes from the
    // retraction and not from an unknown reference.
    in.findLoaded = [plain](const QString &ref) { return ref == plain->localId ? MessageRef(plain) : MessageRef(); };
    row.setInputs(in);
    row.layout(700);
    EXPECT_FALSE(row.header());
    EXPECT_FALSE(row.quote());
    EXPECT_FALSE(row.body());
    EXPECT_FALSE(row.lockMarks());
    EXPECT_TRUE(row.bubbleRect().isEmpty());
    EXPECT_FALSE(row.avatarRect().isEmpty());

    // Smiley only: no bubble, drawn at 72.
    row.setInputs(inputsOf(make("s", ":1:")));
    row.layout(700);
    ASSERT_TRUE(row.body());
    EXPECT_EQ(row.body()->options().smileySize, 72);
    EXPECT_FALSE(row.shape().bubble);

    // Not decrypted: the placeholder, no body, no locks.
    auto failed = make("d", "secret");
    failed->decryptState = QStringLiteral("failed");
    row.setInputs(inputsOf(failed));
    row.layout(700);
    ASSERT_TRUE(row.placeholder());
    EXPECT_EQ(row.placeholder()->icon(), QStringLiteral("shield-alert"));
    EXPECT_FALSE(row.body());
    EXPECT_FALSE(row.lockMarks());

    // Edited: the mark, but never on a forwarded message.
    auto edited = make("e", "fixed typo");
    edited->isEdited = true;
    row.setInputs(inputsOf(edited));
    EXPECT_TRUE(row.showsEditedMark());
    auto editedFwd = make("ef", "fixed typo");
    editedFwd->isEdited = true;
    editedFwd->forwardFromName = QStringLiteral("Bob");
    row.setInputs(inputsOf(editedFwd));
    EXPECT_FALSE(row.showsEditedMark());
    ASSERT_TRUE(row.forwardPanel());
}

TEST(MessageRow, ForwardedPanelSourceChatLine)
{
    VomoMessageRow row(en());
    auto m = make("f", "hi");
    m->forwardFromName = QStringLiteral("Bob");
    m->forwardFromChat = QStringLiteral("Design");
    auto in = inputsOf(m);
    row.setInputs(in);
    ASSERT_TRUE(row.forwardPanel());
    EXPECT_FALSE(row.forwardPanel()->fromChat()); // one-to-one chat: never
    // The group flag stays set for the cases after this one, so a missing chat line there cannot
    // come from the one-to-one rule.
    in.isGroupChat = true;
    row.setInputs(in);
    EXPECT_EQ(row.forwardPanel()->fromChat(), QStringLiteral("Design"));
    m = make("f2", "hi");
    m->forwardFromName = QStringLiteral("Design");
    m->forwardFromChat = QStringLiteral("  design ");
    in.message = m;
    row.setInputs(in);
    EXPECT_FALSE(row.forwardPanel()->fromChat()); // same as the name, ignoring case and spaces
    m = make("f3", "hi");
    m->forwardFromName = QString(); // set but empty: a panel only when a name is there
    in.message = m;
    row.setInputs(in);
    EXPECT_TRUE(row.forwardPanel());
}

TEST(MessageRow, BubbleWidthByDirection)
{
    // 200 times "word " is 1000 characters, far more than fits on one line, so each bubble wants
    // more width than it may have.
    const QString longText = QStringLiteral("word ").repeated(200);
    for (const bool out : {true, false}) {
        VomoMessageRow row(en());
        row.setInputs(inputsOf(make("w", longText, out)));
        // Narrow enough that the 520 px text limit does not decide.
        const qreal width = 600;
        row.layout(width);
        // The room left for a bubble is the row less the avatar, its gap and 48 px. An outgoing
        // bubble is capped at 0.82 of it, with the limit rounded up to a whole pixel, so 500 px of
        // room would allow 410. An incoming one has to come out wider than that share, which shows
        // that the cap is not applied to it.
        const qreal area = width - VomoMessageRow::kAvatar - VomoMessageRow::kAvatarGap - 48;
        if (out) {
            EXPECT_LE(row.bubbleRect().width(), std::ceil(0.82 * area));
        } else {
            EXPECT_GT(row.bubbleRect().width(), 0.82 * area);
            EXPECT_LE(row.bubbleRect().width(), area);
        }
    }
    // A short text bubble shrinks to its content.
    VomoMessageRow shortRow(en());
    shortRow.setInputs(inputsOf(make("s", "ok")));
    shortRow.layout(800);
    EXPECT_LT(shortRow.bubbleRect().width(), 200);
}

TEST(RowHighlights, OpacityCurves)
{
    // The spotlight holds 0.32 until 0.72 of its run and then falls in a straight line to 0: at
    // 0.86 half of the last 0.28 is left, giving 0.16. The flash climbs to 0.22 in the first
    // quarter and falls over the other three: at 0.5 that is 0.22 times 0.5 / 0.75, about 0.147.
    VomoSearchSpotlight spot;
    VomoEditFlash flash;
    const struct {
        qreal v, spot, flash;
    } cases[] = {{0, 0.32, 0}, {0.125, 0.32, 0.11}, {0.25, 0.32, 0.22}, {0.5, 0.32, 0.22 * (0.5 / 0.75)},
                 {0.72, 0.32, 0.22 * (0.28 / 0.75)}, {0.86, 0.16, 0.22 * (0.14 / 0.75)}, {1, 0, 0}};
    for (const auto &c : cases) {
        EXPECT_NEAR(spot.opacityAt(c.v), c.spot, 1e-9) << c.v;
        EXPECT_NEAR(flash.opacityAt(c.v), c.flash, 1e-9) << c.v;
    }
}

TEST(RowHighlights, RunOnceFromFirstPaintAndNotAgainOnRebuild)
{
    VomoMessageRow row(en());
    auto in = inputsOf(make("x", "found it"));
    in.spotlight = true;
    row.setInputs(in);
    row.layout(600);
    ASSERT_TRUE(row.spotlight());
    // Layout alone must not start the run; otherwise a row built off screen could use up its
    // highlight before it is seen.
    EXPECT_FALSE(row.spotlight()->started());
    QImage img(600, int(row.height()), QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&img);
        row.paint(p, QPointF());
    }
    EXPECT_TRUE(row.spotlight()->running());
    const VomoSearchSpotlight *first = row.spotlight();
    spinFor(300ms);
    row.setInputs(in); // rebuilt with the flag still set
    EXPECT_EQ(row.spotlight(), first);
    // The value has passed 0.1 and the object is the same one, so the run went on through the
    // rebuild; a restarted one would be near 0 here.
    EXPECT_GT(row.spotlight()->value(), 0.1);
    in.spotlight = false;
    row.setInputs(in);
    EXPECT_FALSE(row.spotlight());
}

// ---- link preview ----

TEST(LinkPreviewSlot, PrimedFetchedOnceAndAppliedAfterScrolling)
{
    FakePreviews fake;
    const QString url = QStringLiteral("https://example.org/a");
    fake.cache.insert(QStringLiteral("https://example.org/cached"), preview(QStringLiteral("https://example.org/cached"), "Cached"));
    {
        // A cached address shows its card at once, without a skeleton and without a fetch.
        VomoLinkPreviewSlot slot(fake.source(), false, VomoColors::light(), false, {});
        slot.setText(QStringLiteral("see https://example.org/cached"), true);
        EXPECT_FALSE(slot.awaiting());
        ASSERT_TRUE(slot.preview());
        EXPECT_EQ(slot.preview()->title, QStringLiteral("Cached"));
        slot.becameVisible();
        EXPECT_TRUE(fake.fetched.isEmpty());
    }
    VomoLinkPreviewSlot slot(fake.source(), false, VomoColors::light(), false, {});
    int changes = 0;
    slot.onChanged = [&] { ++changes; };
    slot.setText(QStringLiteral("read ") + url + QStringLiteral("."), true);
    EXPECT_TRUE(slot.awaiting()); // skeleton
    EXPECT_TRUE(dynamic_cast<VomoLinkPreviewSkeleton *>(slot.block()));
    // The first sighting sends the request and the second must not, since a row can be painted
    // many times while the answer is awaited.
    slot.becameVisible();
    slot.becameVisible();
    ASSERT_EQ(fake.fetched, QStringList{url}); // without the full stop, once
    // Arriving while the list scrolls: held back until scrolling stops.
    fake.scrolling = true;
    // The slot has its answer now but keeps the skeleton and reports no change, since the source
    // says the list is moving.
    fake.answer(0, preview(url, QStringLiteral("Article")));
    EXPECT_TRUE(slot.awaiting());
    EXPECT_EQ(changes, 0);
    fake.scrolling = false;
    // Returns true because an answer had been held back and is now applied, which tells the caller
    // that the block has changed.
    EXPECT_TRUE(slot.scrollEnded());
    EXPECT_FALSE(slot.awaiting());
    ASSERT_TRUE(dynamic_cast<VomoLinkPreview *>(slot.block()));
    EXPECT_EQ(slot.preview()->title, QStringLiteral("Article"));
}

TEST(LinkPreviewSlot, NoneRemovesSkeletonAndDisabledDoesNothing)
{
    FakePreviews fake;
    VomoLinkPreviewSlot slot(fake.source(), true, VomoColors::dark(), true, {});
    slot.setText(QStringLiteral("https://example.org/x"), true);
    slot.becameVisible();
    fake.answer(0, std::nullopt);
    EXPECT_FALSE(slot.awaiting());
    EXPECT_EQ(slot.block(), nullptr);

    VomoLinkPreviewSlot off(fake.source(), false, VomoColors::light(), false, {});
    // The second argument switches previews off for this text. The count below stays at 1, which
    // is the fetch made by the first slot through the same fake.
    off.setText(QStringLiteral("https://example.org/y"), false);
    off.becameVisible();
    EXPECT_FALSE(off.awaiting());
    EXPECT_EQ(off.block(), nullptr);
    EXPECT_EQ(fake.fetched.size(), 1);
}

TEST(LinkPreviewSlot, EditThatChangesTheLinkFetchesTheNewOne)
{
    FakePreviews fake;
    VomoLinkPreviewSlot slot(fake.source(), false, VomoColors::light(), false, {});
    slot.setText(QStringLiteral("https://example.org/old"), true);
    slot.becameVisible();
    fake.answer(0, preview(QStringLiteral("https://example.org/old"), QStringLiteral("Old")));
    ASSERT_TRUE(slot.preview());
    // The edit: a new address, not cached. The skeleton shows, and the next sighting fetches it.
    slot.setText(QStringLiteral("https://example.org/new"), true);
    EXPECT_TRUE(slot.awaiting());
    slot.becameVisible();
    ASSERT_EQ(fake.fetched.size(), 2);
    EXPECT_EQ(fake.fetched[1], QStringLiteral("https://example.org/new"));
    // A late answer for the old address is dropped.
    fake.answer(0, preview(QStringLiteral("https://example.org/old"), QStringLiteral("Old again")));
    // Index 0 is the callback of the first request, called a second time. The slot has to tell
    // that it belongs to the old address and keep waiting for the new one.
    EXPECT_TRUE(slot.awaiting());
    fake.answer(1, preview(QStringLiteral("https://example.org/new"), QStringLiteral("New")));
    EXPECT_FALSE(slot.awaiting());
    EXPECT_EQ(slot.preview()->title, QStringLiteral("New"));
    // An edit that keeps the address changes nothing and fetches nothing.
    slot.setText(QStringLiteral("https://example.org/new "), true);
    // Just the trailing space is new, so the text differs while the address found in it does not.
    // It is the address that decides.
    slot.becameVisible();
    EXPECT_EQ(fake.fetched.size(), 2);
    EXPECT_EQ(slot.preview()->title, QStringLiteral("New"));
}

TEST(LinkPreviewSlot, GoneBeforeTheAnswer)
{
    FakePreviews fake;
    // Held by pointer so it can be destroyed in the middle of the test. The empty callback is
    // written out with its type because make_unique cannot work one out from {}.
    auto slot = std::make_unique<VomoLinkPreviewSlot>(fake.source(), false, VomoColors::light(), false,
                                                      std::function<void(const QString &)>{});
    bool changed = false;
    slot->onChanged = [&] { changed = true; };
    slot->setText(QStringLiteral("https://example.org/z"), true);
    slot->becameVisible();
    slot.reset();
    // The fake still holds the callback of a slot that is gone. Calling it must do nothing: it may
    // not touch the slot or reach onChanged.
    fake.answer(0, preview(QStringLiteral("https://example.org/z"), QStringLiteral("Z")));
    EXPECT_FALSE(changed);
}

TEST(LinkPreviewCard, LinkOnlyTextShowsOnlyTheCardAndAClickOpensIt)
{
    FakePreviews fake;
    const QString url = QStringLiteral("https://example.org/page");
    fake.cache.insert(url, preview(url, QStringLiteral("Page title")));
    QStringList opened;
    VomoMessageBody::Options o;
    // An address with nothing but white space around it counts as link only. It is in the cache,
    // so the card is there at the first layout without a fetch.
    o.text = QStringLiteral("  ") + url + QStringLiteral("\n");
    o.linkPreview = true;
    o.previews = fake.source();
    o.openLink = [&](const QString &a) { opened << a; };
    VomoMessageBody body(o);
    EXPECT_TRUE(body.isEmpty()); // no text, only the card
    const QSizeF size = body.layout(500);
    const QRectF card = body.previewRect();
    ASSERT_FALSE(card.isEmpty());
    EXPECT_EQ(card.top(), 0);
    // 500 px are on offer and the card stops at its own maximum. With no text above it, it starts
    // at 0 and its height is the height of the whole body.
    EXPECT_EQ(card.width(), VomoLinkPreview::kMaxWidth);
    EXPECT_EQ(size.height(), card.height());
    body.mousePress(card.center(), Qt::LeftButton, {});
    body.mouseRelease(card.center(), Qt::LeftButton);
    EXPECT_EQ(opened, QStringList{url});

    // With a word after the address: the text, then the card 6 px below it.
    o.text = url + QStringLiteral(" nice");
    VomoMessageBody both(o);
    both.layout(500);
    EXPECT_FALSE(both.isEmpty());
    EXPECT_GT(both.previewRect().top(), 6);
}

TEST(LinkPreviewCard, EllipsisAfterTwoLines)
{
    const QFont font = VomoType::sansStyle(13, 600).font();
    // 480 characters cannot fit in two lines of 200 px, so the second line must be cut. Text that
    // fits comes back unchanged, as the last check shows.
    const QStringList lines = elidedLines(QStringLiteral("very long title ").repeated(30), font, 200, 2);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    EXPECT_EQ(elidedLines(QStringLiteral("short"), font, 200, 2), QStringList{QStringLiteral("short")});
}

// ---- in the list, with real clicks ----

struct ListRig {
    explicit ListRig(QList<MessageRef> messages, QSize size = QSize(760, 560))
    {
        ChatPaneOps ops;
        // The callbacks capture this, so a rig is built in place and must not be copied or moved.
        ops.revealMessage = [this](const QString &id) { revealed << id; };
        ops.dispatch = [this](const ChatEvent &e) { events.append(e); };
        model = new ChatPaneModel(chatState(kPeer, std::move(messages)), ops, &window);
        view = new MessageListView(model, &scroll, &window);
        window.resize(size);
        view->setGeometry(window.rect());
        window.show();
        // Rows arrive through the event loop. After this wait and one paint, rowFor() and
        // rowRect() have something to return for the tests.
        waitUntil([&] { return view->controller()->rows().size() == model->state()->activeMessages.size(); }, 2s);
        spinFor(20ms);
        view->viewport()->repaint();
    }
    // The rig sets no delegate itself, so the cast relies on the view coming with a
    // VomoRowDelegate of its own.
    VomoRowDelegate *delegate() const { return static_cast<VomoRowDelegate *>(view->rowDelegate()); }
    VomoMessageRow *row(const QString &id) const { return delegate()->rowFor(id); }
    // Turns a place inside a block into viewport coordinates by adding the row's corner, the
    // block's place in the row and the offset. With a row at (0, 100), a block at (50, 20) and an
    // offset of (30, 8) the result is (80, 128). A negative x, the default, means the block's
    // centre.
    QPoint at(const QString &id, const VomoRowBlock *block, QPointF inBlock = {-1, -1}) const
    {
        const QRectF rowRect = view->rowRect(id);
        const QRectF b = row(id)->blockRect(block);
        const QPointF p = inBlock.x() < 0 ? b.center() : b.topLeft() + inBlock;
        return (rowRect.topLeft() + p).toPoint();
    }
    QStringList revealed;
    QList<ChatEvent> events;
    // Declared before window, so it is destroyed after it: the view, a child of window, was given
    // a pointer to this.
    MessageListScrollController scroll;
    QWidget window;
    ChatPaneModel *model;
    MessageListView *view;
};

// Newest first, as the list wants it, so the original is the last entry, index 3. The reply finds
// it by the stanza id, while lost points to an id that no message here is given.
QList<MessageRef> replyChat()
{
    auto original = std::const_pointer_cast<ChatMessage>(msg("orig", "Where do we meet?", at(13, 0)));
    original->stanzaId = QStringLiteral("st-orig");
    auto reply = std::const_pointer_cast<ChatMessage>(msg("reply", "At the station", at(13, 2), true));
    reply->replyToStanzaId = QStringLiteral("st-orig");
    auto lost = std::const_pointer_cast<ChatMessage>(msg("lost", "Answer to something old", at(13, 3), true));
    lost->replyToStanzaId = QStringLiteral("not-loaded");
    auto plain = msg("plain", "No reply here", at(13, 4));
    return {plain, lost, reply, original};
}

TEST(MessageRowInList, QuoteClickRevealsItsMessageOnce)
{
    ListRig rig(replyChat());
    VomoMessageRow *reply = rig.row(QStringLiteral("reply"));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->quote());
    EXPECT_EQ(reply->quote()->body(), QStringLiteral("Where do we meet?"));
    EXPECT_EQ(reply->quote()->label(), QStringLiteral("Alice Liddell"));
    const QPoint q = rig.at(QStringLiteral("reply"), reply->quote());
    QTest::mouseClick(rig.view->viewport(), Qt::LeftButton, {}, q);
    // The reply names a stanza id, but what is revealed is the local id of the message found by
    // it.
    EXPECT_EQ(rig.revealed, QStringList{QStringLiteral("orig")});
    // The row's own tap right after is ignored; later a click on the row reveals again.
    QTest::mouseClick(rig.view->viewport(), Qt::LeftButton, {}, rig.at(QStringLiteral("reply"), reply->body()));
    EXPECT_EQ(rig.revealed.size(), 1);
    // Longer than the time for which a tap is ignored after a quote click. Shorten this and the
    // next click may be swallowed too.
    spinFor(750ms);
    QTest::mouseClick(rig.view->viewport(), Qt::LeftButton, {}, rig.at(QStringLiteral("reply"), reply->body()));
    EXPECT_EQ(rig.revealed, (QStringList{QStringLiteral("orig"), QStringLiteral("orig")}));
}

TEST(MessageRowInList, QuotePressHeldOrDraggedDoesNotReveal)
{
    ListRig rig(replyChat());
    VomoMessageRow *reply = rig.row(QStringLiteral("reply"));
    ASSERT_TRUE(reply && reply->quote());
    const QPoint q = rig.at(QStringLiteral("reply"), reply->quote(), QPointF(30, 8));
    QTest::mousePress(rig.view->viewport(), Qt::LeftButton, {}, q);
    EXPECT_TRUE(reply->quote()->pressed());
    // A press held this long no longer counts as a click, so its release reveals nothing.
    spinFor(520ms);
    QTest::mouseRelease(rig.view->viewport(), Qt::LeftButton, {}, q);
    EXPECT_TRUE(rig.revealed.isEmpty());
    QTest::mousePress(rig.view->viewport(), Qt::LeftButton, {}, q);
    // A move has no button of its own, but the left one is listed as held, which makes it a drag.
    // 12 px is enough to give up the press, so pressed() is false even before the release.
    QMouseEvent move(QEvent::MouseMove, QPointF(q + QPoint(12, 0)), rig.view->viewport()->mapToGlobal(QPointF(q + QPoint(12, 0))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(rig.view->viewport(), &move);
    EXPECT_FALSE(reply->quote()->pressed());
    QTest::mouseRelease(rig.view->viewport(), Qt::LeftButton, {}, q + QPoint(12, 0));
    EXPECT_TRUE(rig.revealed.isEmpty());
}

TEST(MessageRowInList, ReplyToUnloadedOrRetractedShowsNoQuote)
{
    auto chat = replyChat();
    ListRig rig(chat);
    VomoMessageRow *lost = rig.row(QStringLiteral("lost"));
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->quote());
    QTest::mouseClick(rig.view->viewport(), Qt::LeftButton, {}, rig.at(QStringLiteral("lost"), lost->body()));
    EXPECT_TRUE(rig.revealed.isEmpty());
    // A plain message does nothing on a click.
    QTest::mouseClick(rig.view->viewport(), Qt::LeftButton, {},
                      rig.at(QStringLiteral("plain"), rig.row(QStringLiteral("plain"))->body()));
    EXPECT_TRUE(rig.revealed.isEmpty());

    // The replied-to message is retracted later: the quote goes.
    auto retracted = std::make_shared<ChatMessage>(*chat[3]);
    // The change is made on a copy, since the state in use still points to the old message;
    // editing that one would alter both states at once and leave no difference to notice.
    retracted->isRetracted = true;
    chat[3] = retracted;
    rig.model->setState(chatState(kPeer, chat));
    spinFor(20ms);
    rig.view->viewport()->repaint();
    ASSERT_TRUE(rig.row(QStringLiteral("reply")));
    EXPECT_FALSE(rig.row(QStringLiteral("reply"))->quote());
}

TEST(MessageRowInList, DragSelectAndCopy)
{
    ListRig rig({msg("t", "Copy this sentence please", at(12, 0))});
    VomoMessageRow *r = rig.row(QStringLiteral("t"));
    ASSERT_TRUE(r && r->body());
    // Both points lie 1 px inside the ends and 6 px down, on the first line, so the drag covers
    // the whole sentence as long as it fits on one line.
    const QPoint from = rig.at(QStringLiteral("t"), r->body(), QPointF(1, 6));
    const QPoint to = rig.at(QStringLiteral("t"), r->body(), QPointF(r->body()->size().width() - 1, 6));
    QTest::mousePress(rig.view->viewport(), Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), rig.view->viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(rig.view->viewport(), &move);
    QTest::mouseRelease(rig.view->viewport(), Qt::LeftButton, {}, to);
    EXPECT_TRUE(r->body()->hasSelection());
    // Cleared first, so text left by something else cannot make the check pass.
    QApplication::clipboard()->clear();
    QTest::keyClick(rig.view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Copy this sentence please"));
}

TEST(MessageRowInList, DoubleClickRepliesAndRetryResends)
{
    auto failed = std::const_pointer_cast<ChatMessage>(msg("f", "did not go", at(12, 1), true));
    failed->deliveryStatus = 3;
    ListRig rig({failed, msg("t", "Reply to me", at(12, 0))});
    VomoMessageRow *t = rig.row(QStringLiteral("t"));
    ASSERT_TRUE(t);
    QTest::mouseDClick(rig.view->viewport(), Qt::LeftButton, {}, rig.at(QStringLiteral("t"), t->header(), QPointF(5, 8)));
    ASSERT_FALSE(rig.events.isEmpty());
    ASSERT_TRUE(std::holds_alternative<ReplyMessage>(rig.events.last()));
    EXPECT_EQ(std::get<ReplyMessage>(rig.events.last()).message->localId, QStringLiteral("t"));

    VomoMessageRow *f = rig.row(QStringLiteral("f"));
    ASSERT_TRUE(f && f->header());
    const QRectF retry = f->header()->meta()->retryRect();
    ASSERT_FALSE(retry.isEmpty());
    const QRectF headerRect = f->blockRect(f->header());
    // retryRect() is relative to the header's meta part, so the row's corner, the header's place
    // in the row and the meta's origin are added up to reach the viewport. ListRig::at() goes no
    // deeper than a block, so the sum is written out here.
    const QPoint word = (rig.view->rowRect(QStringLiteral("f")).topLeft() + headerRect.topLeft()
                         + f->header()->metaOrigin() + retry.center())
                            .toPoint();
    QTest::mouseClick(rig.view->viewport(), Qt::LeftButton, {}, word);
    ASSERT_TRUE(std::holds_alternative<RetryMessage>(rig.events.last()));
    EXPECT_EQ(std::get<RetryMessage>(rig.events.last()).message->localId, QStringLiteral("f"));
}

TEST(MessageRowInList, LockTooltipThroughTheList)
{
    auto m = std::const_pointer_cast<ChatMessage>(msg("k", "secret plans", at(12, 0)));
    m->senderKeyPresent = true;
    ListRig rig({m});
    VomoMessageRow *r = rig.row(QStringLiteral("k"));
    ASSERT_TRUE(r && r->lockMarks());
    const QPoint p = rig.at(QStringLiteral("k"), r->lockMarks(), QPointF(4, r->lockMarks()->size().height() - 4));
    QHelpEvent help(QEvent::ToolTip, p, rig.view->viewport()->mapToGlobal(p));
    QApplication::sendEvent(rig.view->viewport(), &help);
    // The expected text comes from e2eLockTooltip() itself, so two empty strings would also match;
    // the next check rules that out.
    EXPECT_EQ(QToolTip::text(), e2eLockTooltip(AppLocalizations::of(), *m));
    EXPECT_FALSE(QToolTip::text().isEmpty());
}

TEST(MessageRow, LayerFollowsChanges)
{
    VomoMessageRow row(en());
    row.setInputs(inputsOf(make("t", "select me")));
    row.layout(500);
    auto shot = [&] {
        QImage img(500, int(row.height()), QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined pixels, and these pictures are compared as a whole, so each
        // starts from white.
        img.fill(Qt::white);
        QPainter p(&img);
        row.paint(p, QPointF());
        return img;
    };
    const QImage before = shot();
    EXPECT_TRUE(row.hasLayer());
    EXPECT_EQ(shot(), before); // from the layer, unchanged
    // A selection and a hover must show even though a layer exists, and clearing them must bring
    // back the very same pixels.
    row.body()->selectAll();
    EXPECT_NE(shot(), before); // the selection shows
    row.clearSelection();
    EXPECT_EQ(shot(), before);
    row.setHovered(true);
    EXPECT_NE(shot(), before); // hover background
    row.setHovered(false);
    // Without its layer the row has to be drawn afresh, and the result must match the earlier
    // picture pixel for pixel.
    row.dropLayer();
    EXPECT_FALSE(row.hasLayer());
    EXPECT_EQ(shot(), before);
}

TEST(MessageRowInList, PreviewFetchedWhenShownAndRowGrows)
{
    FakePreviews fake;
    const QString url = QStringLiteral("https://example.org/news");
    ListRig rig({msg("l", QStringLiteral("news: ") + url, at(12, 0))});
    // The rig has painted once already, before this source was set, so the new source must also
    // reach rows that exist. The next paint shows the row, and that asks for the preview.
    rig.delegate()->setPreviewSource(fake.source());
    rig.view->viewport()->repaint();
    ASSERT_EQ(fake.fetched, QStringList{url});
    fake.answer(0, preview(url, QStringLiteral("Big news")));
    spinFor(20ms);
    rig.view->viewport()->repaint();
    VomoMessageRow *r = rig.row(QStringLiteral("l"));
    ASSERT_TRUE(r && r->body() && r->body()->previewSlot());
    EXPECT_FALSE(r->body()->previewSlot()->awaiting());
    // The list must have measured the row again: the height it keeps for the row equals the row's
    // own height now that the card has replaced the skeleton.
    EXPECT_EQ(rig.view->rowRect(QStringLiteral("l")).height(), r->height());

    // An edit that changes the address brings a new fetch for the new address.
    auto edited = std::make_shared<ChatMessage>(*rig.model->state()->activeMessages[0]);
    edited->body = QStringLiteral("news: https://example.org/other");
    edited->isEdited = true;
    rig.model->setState(chatState(kPeer, {edited}));
    spinFor(20ms);
    rig.view->viewport()->repaint();
    spinFor(20ms);
    rig.view->viewport()->repaint();
    ASSERT_EQ(fake.fetched.size(), 2);
    EXPECT_EQ(fake.fetched[1], QStringLiteral("https://example.org/other"));
}

} // namespace
