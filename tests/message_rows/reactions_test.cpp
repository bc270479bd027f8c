// Reactions under a bubble, the hover bar with its quick reactions and two-click delete, the reaction picker
// and the details sheet, driven by real mouse and key events on a stand-in row; screenshots in both themes.
#include "presentation/message_rows/reactions/reaction_effects.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/reactions/vomo_reaction_details_sheet.h"
#include "presentation/message_rows/reactions/vomo_reaction_picker.h"
#include "presentation/message_rows/reactions/vomo_reaction_picker_overlay.h"
#include "row_test_host.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollBar>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kThumbs = QString::fromUtf8("\U0001F44D");
const QString kJoy = QString::fromUtf8("\U0001F602");
const QString kFire = QString::fromUtf8("\U0001F525");
const QString kParty = QString::fromUtf8("\U0001F389");

// A window holding a row host and a text field standing in for the composer.
struct Window {
    // The window owns both raw pointers: adding them to its layout makes them its children, so
    // they stay valid as long as the Window does. Effects, picker and sheet are looked up as
    // children of the same widget.
    QWidget top;
    RowHost *row;
    QLineEdit *composer;

    // The stretch pushes the row and the field to the bottom edge, which leaves free space above
    // the row for the picker to open into.
    explicit Window(const ChatMessage &m, bool room = false, QSize size = {640, 420})
    {
        top.resize(size);
        auto *layout = new QVBoxLayout(&top);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch();
        row = new RowHost(m, room);
        row->setFixedHeight(150);
        layout->addWidget(row);
        composer = new QLineEdit(&top);
        layout->addWidget(composer);
        top.show();
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&top));
        // RowHost already got this message when it was built; it is set again once the window is
        // exposed and the layout has given the row its real size.
        row->setMessage(m);
    }

    // Looks at direct children only and matches by class name, so the name passed must be that of
    // a widget class for the cast to hold.
    [[nodiscard]] int layers(const char *className) const
    {
        int n = 0;
        for (QObject *o : top.children())
            if (o->inherits(className) && static_cast<QWidget *>(o)->isVisible())
                ++n;
        return n;
    }
    // Recognises a playing effect by its traits, since it has no class to search for here: a
    // visible direct child that lets the mouse through. The picker and the sheet are excluded, so
    // an open or closing one never counts as a burst.
    [[nodiscard]] int effectLayers() const
    {
        int n = 0;
        for (QWidget *w : top.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (w->testAttribute(Qt::WA_TransparentForMouseEvents) && w->isVisible() &&
                !qobject_cast<VomoReactionPickerOverlay *>(w) && !qobject_cast<VomoReactionDetailsSheet *>(w))
                ++n;
        return n;
    }
    // A closed overlay can still hang in the widget tree for a while, so those are skipped and
    // nullptr means that no picker is open.
    [[nodiscard]] VomoReactionPickerOverlay *picker() const
    {
        for (auto *p : top.findChildren<VomoReactionPickerOverlay *>())
            if (!p->isClosed())
                return p;
        return nullptr;
    }
};

// The press and the release go straight to the given widget, in its own coordinates. Nothing lying
// over that point can intercept them.
void click(QWidget *w, QPoint at, Qt::MouseButton b = Qt::LeftButton)
{
    QTest::mouseClick(w, b, Qt::NoModifier, at);
}

} // namespace

TEST(ReactionGlyphs, PresentationSetAndReactorNames)
{
    const QString heartPlain = QString::fromUtf8("\u2764");
    // A heart joined to a fire by a zero width joiner. The table below expects it to fold into the
    // plain heart, although it draws as a different emoji.
    const QString heartOnFire = QString::fromUtf8("\u2764\u200D\U0001F525");
    struct Case {
        QString in, out;
        bool heart;
    };
    // The heart comes out the same from three spellings: bare, already carrying its selector, and
    // as the start of a joined sequence. Anything else passes through unchanged, the empty string
    // included.
    const Case cases[] = {{heartPlain, kReactionHeart, true},
                          {kReactionHeart, kReactionHeart, true},
                          {heartOnFire, kReactionHeart, true},
                          {kThumbs, kThumbs, false},
                          {QString(), QString(), false}};
    for (const Case &c : cases) {
        EXPECT_EQ(emojiPresentation(c.in), c.out) << c.in.toStdString();
        EXPECT_EQ(reactionIsHeart(c.in), c.heart) << c.in.toStdString();
    }

    const QStringList &set = vomoReactionSet();
    // 36 reactions fill the picker's six columns with six full rows. The later tests address cells
    // by these same indexes, so reordering the set breaks them as well.
    ASSERT_EQ(set.size(), 36);
    EXPECT_EQ(set[0], kThumbs);
    EXPECT_EQ(set[1], kReactionHeart);
    // Compared as code points because U+FE0F is invisible: a heart with and without it could look
    // alike in a failure message yet be a different string.
    EXPECT_EQ(set[1].toUcs4(), (QList<uint>{0x2764, 0xFE0F}));
    EXPECT_EQ(set[7].toUcs4(), QList<uint>{0x2705});
    EXPECT_EQ(set[32].toUcs4(), QList<uint>{0x26A1});
    EXPECT_EQ(set[35].toUcs4(), QList<uint>{0x1F634});
    // Index 1, the heart, is the one entry allowed to carry the selector.
    for (int i = 0; i < set.size(); ++i) {
        if (i != 1) {
            EXPECT_FALSE(set[i].contains(QChar(0xFE0F))) << i;
        }
    }
    EXPECT_EQ(vomoQuickReactions(), (QStringList{kThumbs, kReactionHeart, kJoy}));

    struct Name {
        QString reactor;
        bool room;
        const char *lang;
        QString label;
    };
    // "me" is translated in both kinds of chat. Any other reactor gets the chat's title in a
    // one-to-one chat and the address with a capital first letter in a room, also when that letter
    // is not ASCII. An empty reactor stays empty, which lets callers skip it.
    const Name names[] = {
        {QStringLiteral("me"), false, "en", QStringLiteral("You")},
        {QStringLiteral("me"), true, "ru", QStringLiteral("Вы")},
        {QStringLiteral("me"), true, "uk", QStringLiteral("Ви")},
        {QStringLiteral("bob@example.org"), false, "en", QStringLiteral("Ann")},
        {QStringLiteral("bob@example.org"), true, "en", QStringLiteral("Bob@example.org")},
        {QStringLiteral("élan@example.org"), true, "en", QStringLiteral("Élan@example.org")},
        {QString(), true, "en", QString()},
    };
    for (const Name &n : names)
        EXPECT_EQ(reactionReactorName(n.reactor, n.room, texts(n.lang), QStringLiteral("Ann")), n.label)
            << n.reactor.toStdString();
}

TEST(ReactionsRow, PillOrderCountsTooltipsAndEmptyRow)
{
    const QString a = kThumbs, b = kJoy, c = kFire;
    // Given in the order a, b, c with 3, 1 and 3 reactors. Pills sort by falling count and equal
    // counts keep the message's order, so the row shows a, c, b.
    ChatMessage m = reactedMessage(false, {{a, {QStringLiteral("x@h"), QStringLiteral("y@h"), QStringLiteral("me")}},
                                           {b, {QStringLiteral("x@h")}},
                                           {c, {QStringLiteral("z@h"), QStringLiteral("me"), QStringLiteral("x@h")}}});
    VomoMessageReactionsRow row(m, true, QStringLiteral("Room"), texts(), {});
    // Pill rects depend on the width given here, so the row is laid out before any of them is
    // read.
    row.layout(400);
    ASSERT_EQ(row.pills().size(), 3u);
    EXPECT_EQ(row.pills()[0]->emoji(), a);
    EXPECT_EQ(row.pills()[1]->emoji(), c);
    EXPECT_EQ(row.pills()[2]->emoji(), b);
    EXPECT_EQ(row.pills()[0]->count(), 3);
    EXPECT_TRUE(row.pills()[0]->mine());
    EXPECT_FALSE(row.pills()[2]->mine());
    // Names follow the order of the message's reactor list; the own one is last only because it is
    // last in that list.
    EXPECT_EQ(row.pills()[0]->tooltip(), QStringLiteral("X@h, Y@h, You"));
    EXPECT_EQ(row.pills()[2]->accessibleLabel(), b + QStringLiteral(" 1"));
    // Pills flow left to right 4 px apart, 5 px under the bubble, all 24 px high.
    EXPECT_DOUBLE_EQ(row.pillRect(0).top(), 5);
    EXPECT_DOUBLE_EQ(row.pillRect(1).left(), row.pillRect(0).right() + 4);
    EXPECT_DOUBLE_EQ(row.pillRect(0).height(), 24);
    EXPECT_DOUBLE_EQ(row.addButtonRect().left(), row.pillRect(2).right() + 4);
    // Narrow: wraps onto a second line 4 px lower.
    row.layout(row.pillRect(1).right() + 1);
    // The width ends 1 px after the second pill, too little for the 4 px gap and a third one. The
    // first line spans 5 to 29, so the second starts at 33.
    EXPECT_DOUBLE_EQ(row.pillRect(2).top(), row.pillRect(0).bottom() + 4);

    // One emoji has only a blank reactor and the other has none. Neither counts as a reaction, so
    // no pill is built and the row takes no space at all.
    ChatMessage none = reactedMessage(false, {{a, {QString()}}, {b, {}}});
    VomoMessageReactionsRow empty(none, false, QStringLiteral("Ann"), texts(), {});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.layout(400), QSizeF(0, 0));
    // Even when asked to show its add button, a row without pills offers nothing to point at.
    empty.setAddButtonVisible(true);
    EXPECT_TRUE(empty.tooltipAt(QPointF(2, 2)).isEmpty());
}

TEST(ReactionsRow, MinePillColoursFollowTheme)
{
    for (bool dark : {false, true}) {
        const VomoColors &c = dark ? *VomoColors::dark() : *VomoColors::light();
        VomoReactionPill mine(kThumbs, 2, true, {});
        VomoReactionPill other(kThumbs, 2, false, {});
        EXPECT_EQ(mine.border(c), c.accent);
        EXPECT_EQ(mine.countColor(c, dark), dark ? c.accent : c.accentDeep);
        // The own pill is a translucent accent flattened onto what lies behind it: the card colour
        // in the dark theme, the surface colour in the light one, with slightly different
        // strengths.
        EXPECT_EQ(mine.fill(c, dark), dark ? alphaBlend(withAlpha(c.accent, 0.2), c.cardBg)
                                           : alphaBlend(withAlpha(c.accent, 0.22), c.surface));
        EXPECT_EQ(other.fill(c, dark), c.chipBg);
        EXPECT_EQ(other.border(c), c.border);
        // Reduced motion makes the hover colours apply at once instead of fading, so they can be
        // compared exactly. The switch is static, so it is turned off again straight away to keep
        // animations running elsewhere.
        VomoMotion::setReduced(true);
        other.setHovered(true);
        VomoMotion::setReduced(false);
        EXPECT_EQ(other.fill(c, dark), c.tintBg);
        EXPECT_EQ(other.border(c), c.accentLight);
        // Hover never changes an own pill.
        mine.setHovered(true);
        EXPECT_EQ(mine.border(c), c.accent);
    }
}

TEST(HoverBar, ShowsAfterHoverWithTheDirectionsButtons)
{
    using K = VomoHoverActions::Kind;
    auto kinds = [](const VomoHoverActions &bar) {
        QList<K> out;
        for (const auto &item : bar.items())
            out << item.kind;
        return out;
    };
    Window in(reactedMessage(false, {}));
    EXPECT_EQ(in.row->actions.hoverBar().opacity(), 0.0);
    QElapsedTimer clock;
    // Started before the hover, so the measured time can only be longer than the fade itself.
    clock.start();
    in.row->hoverIn();
    // Fades in over 120 ms: not at once, fully there once the fade has run.
    EXPECT_EQ(in.row->actions.hoverBar().opacity(), 0.0);
    // shown() is the state the bar is heading for and opacity() is how far the fade has got, so
    // the two differ right after a hover.
    EXPECT_TRUE(in.row->actions.hoverBar().shown());
    ASSERT_TRUE(waitUntil([&] { return in.row->actions.hoverBar().opacity() == 1.0; }, 2s));
    // Leaves 10 ms of slack below the 120 ms fade for timer granularity.
    EXPECT_GE(clock.elapsed(), 110);
    // An incoming message gets no Edit and no Delete. The three React items are the quick
    // reactions.
    EXPECT_EQ(kinds(in.row->actions.hoverBar()),
              (QList<K>{K::React, K::React, K::React, K::More, K::Separator, K::Reply, K::Forward, K::Copy}));
    in.row->hoverOut();
    // Longer than the fade, so the bar has fully gone before the click below.
    spinFor(150ms);
    EXPECT_EQ(in.row->actions.hoverBar().opacity(), 0.0);
    // A hidden bar takes no press: the press reaches the row.
    click(in.row, in.row->barPoint(K::Reply));
    EXPECT_TRUE(in.row->ran.isEmpty());
    // The tap count proves that the press was not swallowed by the invisible bar.
    EXPECT_EQ(in.row->rowTaps, 1);

    Window out(reactedMessage(true, {}));
    out.row->hoverIn();
    spinFor(140ms);
    EXPECT_EQ(kinds(out.row->actions.hoverBar()), (QList<K>{K::React, K::React, K::React, K::More, K::Separator,
                                                            K::Reply, K::Forward, K::Copy, K::Edit, K::Delete}));
    click(out.row, out.row->barPoint(K::Reply));
    click(out.row, out.row->barPoint(K::Edit));
    click(out.row, out.row->barPoint(K::Copy));
    click(out.row, out.row->barPoint(K::Forward));
    // Each action ran once, in click order, without the message having to change in between.
    EXPECT_EQ(out.row->ran, (QStringList{"reply", "edit", "copy", "forward"}));

    // Copy only for messages with copyable text; no bar at all for a retracted one.
    ChatMessage nudge = reactedMessage(false, {}, QStringLiteral("*nudge*"));
    ChatMessage media = reactedMessage(false, {}, QString());
    media.attachmentUrl = QStringLiteral("https://files.example.org/a.jpg");
    media.attachmentMime = QStringLiteral("image/jpeg");
    for (const ChatMessage &m : {nudge, media}) {
        VomoMessageRowActions a(nullptr, texts());
        // The copy callback is supplied on purpose: canCopy being false must then come from the
        // message and not from a missing handler.
        a.setCallbacks({.onCopy = [] {}});
        a.setMessage(m, false, QStringLiteral("Ann"));
        EXPECT_FALSE(a.hoverBar().options().canCopy) << m.body.toStdString();
    }
    // Outgoing, so it would normally have the full bar; retraction alone takes the bar away.
    ChatMessage gone = reactedMessage(true, {});
    gone.retract();
    VomoMessageRowActions a(nullptr, texts());
    a.setMessage(gone, false, QStringLiteral("Ann"));
    a.setHovered(true);
    EXPECT_FALSE(a.hoverBar().shown());
    EXPECT_FALSE(a.hoverBar().options().canCopy);
    // An exiting row shows no bar either.
    VomoMessageRowActions ex(nullptr, texts());
    ex.setMessage(reactedMessage(true, {}), false, QStringLiteral("Ann"));
    // Called before the hover: once a row is exiting, a later hover must not bring the bar up.
    ex.startExiting();
    ex.setHovered(true);
    EXPECT_FALSE(ex.hoverBar().shown());
}

// A row whose message changed builds a new bar block over the same actions and then drops the old one: the bar
// still repaints its row, so it fades in on every later hover, not only the first.
TEST(HoverBar, ABlockBuiltAgainKeepsRepaintingTheRow)
{
    auto actions = std::make_shared<VomoMessageRowActions>(nullptr, texts());
    actions->setMessage(reactedMessage(false, {}), false, QStringLiteral("Ann"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Both blocks exist at once, as they do when a row is rebuilt. The old one is destroyed
        // after the new one has taken over, so its teardown must not cut the link from the actions
        // to the new block.
        std::unique_ptr<VomoRowBlock> previous = makeHoverBarBlock(actions);
        std::unique_ptr<VomoRowBlock> current = makeHoverBarBlock(actions);
        int repaints = 0;
        current->onRepaint = [&] { ++repaints; };
        previous.reset();
        actions->setHovered(true);
        ASSERT_TRUE(waitUntil([&] { return actions->hoverBar().opacity() == 1.0; }, 2s));
        EXPECT_GT(repaints, 0) << "the fade-in never reaches the row";
        // Each round fades fully out again. Otherwise the next one would start with a visible bar,
        // nothing would need repainting and the check would say nothing about the new block.
        actions->setHovered(false);
        ASSERT_TRUE(waitUntil([&] { return actions->hoverBar().opacity() == 0.0; }, 2s));
    }

    // The first click of the two-click delete shows its armed state on a rebuilt block too.
    actions->setMessage(reactedMessage(true, {}), false, QStringLiteral("Ann"));
    std::unique_ptr<VomoRowBlock> previous = makeHoverBarBlock(actions);
    std::unique_ptr<VomoRowBlock> current = makeHoverBarBlock(actions);
    int repaints = 0;
    current->onRepaint = [&] { ++repaints; };
    previous.reset();
    actions->setHovered(true);
    ASSERT_TRUE(waitUntil([&] { return actions->hoverBar().opacity() == 1.0; }, 2s));
    // Forgets the repaints of the fade-in, so that only the ones caused by arming are counted.
    repaints = 0;
    actions->deletePressed();
    EXPECT_TRUE(actions->hoverBar().options().deleteArmed);
    // The repaint may come from a later turn of the event loop, hence the wait; the option itself
    // is already set when deletePressed() returns.
    EXPECT_TRUE(waitUntil([&] { return repaints > 0; }, 2s)) << "the armed state is never painted";
}

TEST(HoverBar, DeleteNeedsASecondClickAndLeavingDropsIt)
{
    using K = VomoHoverActions::Kind;
    Window w(reactedMessage(true, {}));
    RowHost &row = *w.row;
    row.hoverIn();
    spinFor(140ms);
    // Read once before arming and used again afterwards, so the button must still cover this point
    // when its tooltip changes to the confirmation.
    const QRectF del = row.actions.hoverBar().itemRect(K::Delete);
    EXPECT_EQ(row.actions.hoverBar().tooltipAt(del.center()), QStringLiteral("Delete"));
    click(&row, row.barPoint(K::Delete));
    EXPECT_TRUE(row.actions.deleteArmed());
    EXPECT_TRUE(row.ran.isEmpty());
    EXPECT_EQ(row.actions.hoverBar().tooltipAt(del.center()), QStringLiteral("Click again to delete"));

    // Leaving the row drops the confirmation; the next click arms again.
    row.hoverOut();
    // Checked without waiting: the confirmation is dropped on leaving, not when the fade-out ends.
    EXPECT_FALSE(row.actions.deleteArmed());
    row.hoverIn();
    spinFor(140ms);
    click(&row, row.barPoint(K::Delete));
    // Still empty, which shows that the click before leaving was not remembered as the first of
    // the two.
    EXPECT_TRUE(row.ran.isEmpty());
    // Any other action drops it too.
    click(&row, row.barPoint(K::Reply));
    EXPECT_FALSE(row.actions.deleteArmed());
    click(&row, row.barPoint(K::Delete));
    // A tap outside drops it, unless a press inside the bar is down.
    QTest::mousePress(&row, Qt::LeftButton, {}, row.barPoint(K::Copy));
    // Stands for a tap reported while the button is still held on the bar. It must not disarm
    // here, or the bar would react to its own press.
    row.actions.tapOutside();
    EXPECT_TRUE(row.actions.deleteArmed());
    QTest::mouseRelease(&row, Qt::LeftButton, {}, row.barPoint(K::Copy));
    EXPECT_FALSE(row.actions.deleteArmed()); // Copy ran
    click(&row, row.barPoint(K::Delete));
    row.actions.tapOutside();
    EXPECT_FALSE(row.actions.deleteArmed());
    // Clears the reply and copy runs from above, so that the list below holds the delete alone.
    row.ran.clear();
    click(&row, row.barPoint(K::Delete));
    click(&row, row.barPoint(K::Delete));
    // Two clicks run the action once and disarm it, so a further click would arm again and not
    // delete twice.
    EXPECT_EQ(row.ran, QStringList{"delete"});
    EXPECT_FALSE(row.actions.deleteArmed());

    VomoMessageRowActions r(nullptr, texts("uk"));
    r.setMessage(reactedMessage(true, {}), false, {});
    // Arms without any hover or host widget, since the tooltip text depends only on the state and
    // the language. Delete is the last item and a quick reaction the first.
    r.deletePressed();
    const auto &items = r.hoverBar().items();
    EXPECT_EQ(r.hoverBar().tooltipFor(items.back()), QStringLiteral("Натисніть ще раз, щоб видалити"));
    EXPECT_EQ(r.hoverBar().tooltipFor(items.front()), QStringLiteral("Реакція"));

    // Incoming and retracted messages can never be retracted from the row.
    for (bool retracted : {false, true}) {
        // The loop flag does two jobs: false builds an incoming message, true an outgoing one that
        // is then retracted. Each case thus breaks just one of the conditions for deleting.
        ChatMessage m = reactedMessage(retracted, {});
        if (retracted)
            m.retract();
        VomoMessageRowActions x(nullptr, texts());
        bool deleted = false;
        x.setCallbacks({.onDelete = [&] { deleted = true; }});
        x.setMessage(m, false, {});
        // Two presses, which would delete an ordinary outgoing message. Here the first must not
        // even arm.
        x.deletePressed();
        x.deletePressed();
        EXPECT_FALSE(deleted);
        EXPECT_FALSE(x.deleteArmed());
    }
}

TEST(HoverBar, QuickReactionTogglesAndBurstsOnlyWhenAdding)
{
    using K = VomoHoverActions::Kind;
    Window w(reactedMessage(false, {{kThumbs, {QStringLiteral("ann@example.org")}}}));
    RowHost &row = *w.row;
    row.hoverIn();
    spinFor(140ms);
    EXPECT_EQ(w.effectLayers(), 0);
    click(&row, row.barPoint(K::React, kReactionHeart));
    EXPECT_EQ(row.toggled, QStringList{kReactionHeart});
    // Checked before the event loop runs again: the burst starts with the click and does not wait
    // for the message to be updated.
    EXPECT_EQ(w.effectLayers(), 1);
    // Gives the host a turn of the event loop to put the reaction into the message.
    spinFor(20ms);
    EXPECT_TRUE(row.actions.message().myReactions().contains(kReactionHeart));
    // The bar keeps its own copy of the own reactions, and it has to follow the message so that
    // the next click on the heart counts as taking it back.
    EXPECT_TRUE(row.actions.hoverBar().options().myReactions.contains(kReactionHeart));
    // The burst removes itself after 700 ms.
    EXPECT_TRUE(waitUntil([&] { return w.effectLayers() == 0; }, 2s));

    // Taking it back: toggled, no burst.
    click(&row, row.barPoint(K::React, kReactionHeart));
    // Adding and removing report the same emoji through the same callback. Which of the two it was
    // depends on the message's state at the time of the click.
    EXPECT_EQ(row.toggled.size(), 2);
    spinFor(20ms);
    EXPECT_EQ(w.effectLayers(), 0);
    EXPECT_FALSE(row.actions.message().myReactions().contains(kReactionHeart));

    // A pill that is someone else's adds the own reaction with a burst; the own pill removes it without one.
    ASSERT_EQ(row.reactions->pills().size(), 1u);
    click(&row, row.pillPoint(0));
    EXPECT_EQ(row.toggled.last(), kThumbs);
    EXPECT_EQ(w.effectLayers(), 1);
    spinFor(20ms);
    ASSERT_TRUE(row.reactions->pills()[0]->mine());
    // One reactor became two, and the pill is now the own one, so the next tap on it removes.
    EXPECT_EQ(row.reactions->pills()[0]->count(), 2);
    EXPECT_TRUE(waitUntil([&] { return w.effectLayers() == 0; }, 2s));
    click(&row, row.pillPoint(0));
    // Heart on, heart off, thumbs on, thumbs off.
    EXPECT_EQ(row.toggled.size(), 4);
    spinFor(20ms);
    EXPECT_EQ(w.effectLayers(), 0);

    // With reduced motion nothing plays.
    VomoMotion::setReduced(true);
    click(&row, row.barPoint(K::React, kJoy));
    EXPECT_EQ(row.toggled.last(), kJoy);
    EXPECT_EQ(w.effectLayers(), 0);
    // Returns null when no animation is to play, so a caller cannot rely on getting a widget back.
    EXPECT_EQ(showHeartPop(&w.top, QPointF(10, 10)), nullptr);
    // Restored because the switch is static and would silence the effects in later tests too.
    VomoMotion::setReduced(false);
}

TEST(ReactionEffects, BurstAndHeartFrames)
{
    // Dot 0 flies right, dot 2 down-right (clockwise), later dots start 15 ms apart.
    EXPECT_FALSE(reactionBurstDot(0, 0, 20).visible);
    // Dot 3 starts at 3 × 15 = 45 ms and is still hidden at exactly that moment.
    EXPECT_FALSE(reactionBurstDot(3, 45, 20).visible);
    // The last argument is the distance flown: with 20, dot 0 ends at x = 20, faded out and shrunk
    // to 0.4.
    const ReactionBurstDot end = reactionBurstDot(0, 450, 20);
    EXPECT_NEAR(end.offset.x(), 20, 1e-9);
    EXPECT_NEAR(end.offset.y(), 0, 1e-9);
    EXPECT_NEAR(end.opacity, 0, 1e-9);
    EXPECT_NEAR(end.scale, 0.4, 1e-9);
    // Dot 2 starts at 30 ms, so at 240 ms it is 210 ms into its flight. A positive y is downwards
    // in widget coordinates.
    const ReactionBurstDot mid = reactionBurstDot(2, 240, 30);
    EXPECT_TRUE(mid.visible);
    EXPECT_GT(mid.offset.y(), 0);
    EXPECT_GT(mid.opacity, 0);

    // The argument is progress from 0 to 1, not milliseconds. The heart is fully opaque by 0.4 and
    // gone at 1, while it grows from 0.4 to 1.05 of its size.
    EXPECT_NEAR(heartPopFrame(0).opacity, 0, 1e-9);
    EXPECT_NEAR(heartPopFrame(0).scale, 0.4, 1e-9);
    EXPECT_NEAR(heartPopFrame(0.4).opacity, 1, 1e-9);
    EXPECT_NEAR(heartPopFrame(1).opacity, 0, 1e-9);
    EXPECT_NEAR(heartPopFrame(1).scale, 1.05, 1e-9);
    EXPECT_NEAR(heartPopFrame(1).rise, -0.22, 1e-9);
}

TEST(ReactionPicker, PlacementTable)
{
    // The full card is 232 px square, so 116 is half its width, and it keeps 8 px from the anchor
    // and from the window's edges.
    const QSizeF screen(800, 600);
    struct Case {
        QRectF anchor;
        QSizeF screen;
        QRectF card;
    };
    // In the first case the card's top lands at 400 − 8 − 232 = 160, which fits. With the anchor
    // at 40 it would be −200, so the card goes below, at 74. In the window 300 px high neither
    // side fits: −90 above, and 184 + 232 = 416 below. It is pushed up to 60 and covers the
    // anchor. In the narrow window the left margin wins over the right one, so the card runs out
    // of the window on the right.
    const Case cases[] = {
        // Room above: centred over the anchor, 8 px above it.
        {{400, 400, 26, 26}, screen, {413 - 116, 400 - 8 - 232, 232, 232}},
        // Near the top: below the anchor.
        {{400, 40, 26, 26}, screen, {413 - 116, 66 + 8, 232, 232}},
        // Near the right edge: 8 px inside it.
        {{780, 400, 16, 16}, screen, {800 - 232 - 8, 400 - 8 - 232, 232, 232}},
        // Near the left edge.
        {{0, 400, 10, 10}, screen, {8, 160, 232, 232}},
        // Near the bottom of a short window: clamped inside.
        {{300, 150, 26, 26}, QSizeF(800, 300), {313 - 116, 300 - 232 - 8, 232, 232}},
        // A window 200 px high: 184 px card, 8 px from the top.
        {{300, 100, 26, 26}, QSizeF(800, 200), {313 - 116, 8, 232, 184}},
        // A window narrower than the card: stuck at the left margin.
        {{100, 300, 20, 20}, QSizeF(200, 600), {8, 300 - 8 - 232, 232, 232}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vomoReactionPickerRect(c.anchor, c.screen), c.card) << c.anchor.x() << "," << c.anchor.y();
}

TEST(ReactionPicker, OpensFromAddButtonPicksAndTogglesClosed)
{
    Window w(reactedMessage(false, {{kThumbs, {QStringLiteral("ann@example.org")}}}));
    RowHost &row = *w.row;
    row.hoverIn();
    spinFor(140ms);
    EXPECT_EQ(row.reactions->tooltipAt(row.reactions->addButtonRect().center()), QStringLiteral("Add reaction"));
    click(&row, row.addPoint());
    VomoReactionPickerOverlay *picker = w.picker();
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(row.actions.pickerOpen());
    // Anchored above the add button (kept 8 px inside the window's left edge).
    const QRectF anchor(row.mapTo(&w.top, row.reactionsOrigin() + row.reactions->addButtonRect().topLeft()),
                        row.reactions->addButtonRect().size());
    // The expected rect comes from the same placement function, fed with the add button mapped
    // into window coordinates. This checks the mapping, while the table above checks the
    // arithmetic.
    EXPECT_EQ(picker->cardRect(), vomoReactionPickerRect(anchor, w.top.size()));
    // Pins down that this window has room above, so the card was neither flipped below nor
    // clamped.
    EXPECT_DOUBLE_EQ(picker->cardRect().bottom(), anchor.top() - 8);
    EXPECT_FALSE(picker->gridScrolls());

    // Picking the heart sends it with its variation selector and closes the picker.
    QTest::mouseClick(picker, Qt::LeftButton, {}, picker->cellRect(1).center().toPoint());
    EXPECT_EQ(row.toggled, QStringList{kReactionHeart});
    EXPECT_FALSE(row.actions.pickerOpen());
    // The pick closes the overlay within the same click, without waiting for a fade.
    EXPECT_EQ(w.picker(), nullptr);
    spinFor(20ms);

    // The lightning cell sends U+26A1 alone; a press outside closes without a pick.
    click(&row, row.addPoint());
    // Fetched anew after each opening, as the earlier pointer belongs to an overlay that has
    // closed.
    picker = w.picker();
    ASSERT_NE(picker, nullptr);
    QTest::mouseClick(picker, Qt::LeftButton, {}, picker->cellRect(32).center().toPoint());
    EXPECT_EQ(row.toggled.last().toUcs4(), QList<uint>{0x26A1});
    spinFor(20ms);
    click(&row, row.addPoint());
    picker = w.picker();
    ASSERT_NE(picker, nullptr);
    // The overlay takes presses beyond its card, and the card stays 8 px inside the window, so
    // this point near the corner is outside it wherever the picker opened.
    QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(w.picker(), nullptr);
    // Still the two picks from before: the heart and the lightning.
    EXPECT_EQ(row.toggled.size(), 2);

    // The More button of the bar toggles the picker.
    click(&row, row.barPoint(VomoHoverActions::Kind::More));
    EXPECT_TRUE(row.actions.pickerOpen());
    // Opening while open closes instead, which makes the same call usable for both clicks of the
    // button. The anchor is given in global coordinates.
    row.actions.openReactionPicker(QRectF(row.mapToGlobal(row.barPoint(VomoHoverActions::Kind::More)), QSizeF(26, 26)));
    EXPECT_FALSE(row.actions.pickerOpen());
    EXPECT_EQ(w.picker(), nullptr);

    // Scrolling the list closes it.
    QScrollBar scroll(Qt::Vertical);
    scroll.setRange(0, 100);
    // The actions hand over a callback to run on scrolling and get the connection back, with which
    // they can end the subscription. The row itself never needs to know the scroll bar.
    row.actions.setScrollSubscription([&](std::function<void()> f) {
        return QObject::connect(&scroll, &QScrollBar::valueChanged, std::move(f));
    });
    click(&row, row.addPoint());
    ASSERT_TRUE(row.actions.pickerOpen());
    scroll.setValue(30);
    EXPECT_FALSE(row.actions.pickerOpen());
    EXPECT_EQ(w.picker(), nullptr);
}

TEST(ReactionPicker, EscapeClosesWithoutReachingTheComposer)
{
    Window w(reactedMessage(false, {{kThumbs, {QStringLiteral("ann@example.org")}}}));
    // Counts the Escape presses that get as far as the composer.
    int composerEscapes = 0;
    // Only watches: returning false lets every event continue to the field. Key presses alone are
    // counted, as one key stroke can also produce shortcut override and release events.
    struct Counter : QObject {
        int *n;
        explicit Counter(int *n) : n(n) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->key() == Qt::Key_Escape)
                ++*n;
            return false;
        }
    } counter(&composerEscapes);
    w.composer->installEventFilter(&counter);
    w.top.activateWindow();
    // The field keeps the focus while the picker is open, so the picker has to catch its keys
    // without taking the focus away from the text being written.
    w.composer->setFocus();
    int closed = 0;
    // The arguments are the owner widget, the own reactions, the close callback, the pick callback
    // and the anchor in global coordinates. Either callback may be left empty.
    auto handle = showVomoReactionPicker(w.row, {}, [&] { ++closed; }, {},
                                         QRectF(w.row->mapToGlobal(QPointF(300, 60)), QSizeF(24, 24)));
    ASSERT_TRUE(handle);
    // Other keys still reach the field.
    QTest::keyClick(w.composer, Qt::Key_A);
    EXPECT_EQ(w.composer->text(), QStringLiteral("a"));
    EXPECT_TRUE(handle->isOpen());
    QTest::keyClick(w.composer, Qt::Key_Escape);
    EXPECT_FALSE(handle->isOpen());
    // The close callback ran once, although nothing was picked.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(composerEscapes, 0);
    // Closing again does nothing; the next Escape reaches the field again.
    handle->close();
    EXPECT_EQ(closed, 1);
    QTest::keyClick(w.composer, Qt::Key_Escape);
    // The picker lets go of the keyboard when it closes; if it did not, Escape would stay dead in
    // the composer.
    EXPECT_EQ(composerEscapes, 1);

    // An anchor that is not laid out opens nothing.
    EXPECT_EQ(showVomoReactionPicker(w.row, {}, {}, {}, QRectF(10, 10, 0, 0)), nullptr);
    // Never shown, so even an anchor with a proper size has no place on screen. Callers must be
    // ready for a null handle.
    QWidget hidden;
    EXPECT_EQ(showVomoReactionPicker(&hidden, {}, {}, {}, QRectF(10, 10, 24, 24)), nullptr);
}

TEST(ReactionPicker, ShortWindowScrollsTheGrid)
{
    QWidget top;
    top.resize(400, 200);
    top.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
    auto handle = showVomoReactionPicker(&top, {}, {}, {}, QRectF(top.mapToGlobal(QPointF(200, 100)), QSizeF(24, 24)));
    ASSERT_TRUE(handle);
    VomoReactionPickerOverlay *o = handle->overlay();
    // 200 px less an 8 px margin at the top and the bottom.
    EXPECT_DOUBLE_EQ(o->cardRect().height(), 184);
    EXPECT_TRUE(o->gridScrolls());
    const QPoint inCard = o->cardRect().center().toPoint();
    // An angle delta of −240 is two wheel notches towards the end of the grid. The position lies
    // on the card, since that is where the grid scrolls.
    QWheelEvent wheel(inCard, o->mapToGlobal(inCard), {}, QPoint(0, -240), Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(o, &wheel);
    EXPECT_GT(o->scrollOffset(), 0);
    // The last row is reachable.
    EXPECT_LE(o->cellRect(35).bottom(), o->cardRect().bottom() - 8 + 0.5);
    handle->close();
}

TEST(ReactionPicker, ArrowsMoveThroughTheGridAndEnterChooses)
{
    QWidget top;
    top.resize(400, 200); // the grid scrolls
    top.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
    top.activateWindow();
    // The keys below are sent to the window and not to the overlay, so this also covers the case
    // where no child has the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&top));
    QString picked;
    auto handle = showVomoReactionPicker(&top, {}, {}, [&](const QString &e, const QPointF &) { picked = e; },
                                         QRectF(top.mapToGlobal(QPointF(200, 100)), QSizeF(24, 24)));
    ASSERT_TRUE(handle);
    VomoReactionPickerOverlay *o = handle->overlay();
    // −1 means that no cell is chosen yet, which is what makes Enter pass through below.
    EXPECT_EQ(o->hoveredCell(), -1);
    QTest::keyClick(&top, Qt::Key_Return);
    EXPECT_TRUE(handle->isOpen()) << "Enter before any arrow is left to the focused control";
    QTest::keyClick(&top, Qt::Key_Right);
    EXPECT_EQ(o->hoveredCell(), 0) << "the first arrow lands on the first reaction";
    QTest::keyClick(&top, Qt::Key_Right);
    QTest::keyClick(&top, Qt::Key_Down);
    // Right moves from 0 to 1, then Down adds six.
    EXPECT_EQ(o->hoveredCell(), 7) << "down moves a row of six";
    QTest::keyClick(&top, Qt::Key_End);
    EXPECT_EQ(o->hoveredCell(), int(vomoReactionSet().size()) - 1);
    EXPECT_GT(o->scrollOffset(), 0) << "the chosen cell is scrolled into the card";
    EXPECT_LE(o->cellRect(o->hoveredCell()).bottom(), o->cardRect().bottom() + 0.5);
    QTest::keyClick(&top, Qt::Key_Home);
    QTest::keyClick(&top, Qt::Key_Left);
    // Left on the first cell stays there and does not wrap round to the last.
    EXPECT_EQ(o->hoveredCell(), 0);
    EXPECT_EQ(o->scrollOffset(), 0);
    QTest::keyClick(&top, Qt::Key_Right);
    QTest::keyClick(&top, Qt::Key_Return);
    // One step right of the first cell is index 1, the heart.
    EXPECT_EQ(picked, vomoReactionSet()[1]);
    EXPECT_FALSE(handle->isOpen()) << "choosing closes the picker";
}

// A screen reader finds the picker as a named list of emoji buttons: the own reaction checked, the keyboard's
// cell focused, a press through the accessible action choosing as a click does.
TEST(ReactionPicker, IsAListOfButtonsForScreenReaders)
{
    QWidget top;
    top.resize(400, 400);
    top.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
    top.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&top));
    const QStringList set = vomoReactionSet();
    QString picked;
    // The third reaction is passed as an own one, so exactly that cell has to report itself as
    // checked.
    auto handle = showVomoReactionPicker(&top, {set[2]}, {}, [&](const QString &e, const QPointF &) { picked = e; },
                                         QRectF(top.mapToGlobal(QPointF(200, 300)), QSizeF(24, 24)));
    ASSERT_TRUE(handle);
    // Qt keeps accessible interfaces in its own cache and owns them, so this pointer must not be
    // deleted here.
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(handle->overlay());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(list->text(QAccessible::Name), QStringLiteral("Reactions"));
    ASSERT_EQ(list->childCount(), set.size());
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *cell = list->child(i);
        EXPECT_EQ(cell->role(), QAccessible::Button) << i;
        EXPECT_EQ(cell->text(QAccessible::Name), set[i]) << i;
        EXPECT_EQ(cell->state().checked, i == 2) << i;
        // Checks that looking a cell up by its interface gives back the index it was fetched by,
        // which screen readers rely on when they move between siblings.
        EXPECT_EQ(list->indexOfChild(cell), i);
    }
    EXPECT_FALSE(list->child(0)->rect().isEmpty());
    QTest::keyClick(&top, Qt::Key_Right);
    QTest::keyClick(&top, Qt::Key_Down);
    // The first arrow lands on cell 0 and Down moves to 6. The pointers are compared, so a cell
    // must return the same interface each time it is asked for.
    EXPECT_EQ(list->focusChild(), list->child(6));
    EXPECT_TRUE(list->child(6)->state().focused && list->child(6)->state().selected);
    // Presses cell 3 while the keyboard is on 6: the action chooses its own cell and not the
    // focused one.
    list->child(3)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(picked, set[3]);
    EXPECT_FALSE(handle->isOpen());
}

TEST(ReactionDetails, OwnRowRemovesTheReactionOthersDoNothing)
{
    // Fire has two reactors and thumbs one, so the fire pill comes first and is the one at index 0
    // below.
    ChatMessage m = reactedMessage(false, {{kFire, {QStringLiteral("ann@example.org"), QStringLiteral("me")}},
                                           {kThumbs, {QStringLiteral("ann@example.org")}}});
    Window w(m);
    RowHost &row = *w.row;
    // Right click on a pill opens the sheet and does not toggle.
    click(&row, row.pillPoint(0), Qt::RightButton);
    EXPECT_TRUE(row.toggled.isEmpty());
    VomoReactionDetailsSheet *sheet = row.actions.detailsSheet();
    ASSERT_NE(sheet, nullptr);
    // Lets the sheet finish opening before its rects are used as click targets.
    spinFor(250ms);
    ASSERT_EQ(sheet->reactors().size(), 2);
    EXPECT_EQ(sheet->reactors()[0].label, QStringLiteral("Ann"));
    EXPECT_EQ(sheet->reactors()[1].label, QStringLiteral("You"));
    // A row that is not the own one has no cross, which shows as an empty rect.
    EXPECT_TRUE(sheet->removeRect(0).isEmpty());
    EXPECT_FALSE(sheet->removeRect(1).isEmpty());
    // Another reactor's row does nothing.
    QTest::mouseClick(sheet, Qt::LeftButton, {}, sheet->rowRect(0).center().toPoint());
    EXPECT_FALSE(sheet->isClosing());
    EXPECT_TRUE(row.toggled.isEmpty());
    // The own row's cross closes the sheet, then removes the own reaction, without a burst.
    QTest::mouseClick(sheet, Qt::LeftButton, {}, sheet->removeRect(1).center().toPoint());
    EXPECT_TRUE(sheet->isClosing());
    // The removal is reported already while the sheet is still closing.
    EXPECT_EQ(row.toggled, QStringList{kFire});
    EXPECT_EQ(w.effectLayers(), 0);
    // The sheet deletes itself once it has closed, so its end is watched through a guarded
    // pointer; the raw one must not be used after this.
    QPointer<VomoReactionDetailsSheet> gone(sheet);
    EXPECT_TRUE(waitUntil([&] { return gone.isNull(); }, 2s));
    spinFor(20ms);
    EXPECT_FALSE(row.actions.message().myReactions().contains(kFire));

    // A held press opens the sheet as well; the sheet of a room lists addresses; Escape closes it.
    row.setMessage(reactedMessage(false, {{kParty, {QStringLiteral("bob@example.org")}}}), true);
    QTest::mousePress(&row, Qt::LeftButton, {}, row.pillPoint(0));
    // Holds the button long enough to count as a long press.
    spinFor(600ms);
    QTest::mouseRelease(&row, Qt::LeftButton, {}, row.pillPoint(0));
    // Still the one removal from above: the release that ends a long press is not taken as a tap
    // on the pill.
    EXPECT_EQ(row.toggled.size(), 1);
    sheet = row.actions.detailsSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->reactors()[0].label, QStringLiteral("Bob@example.org"));
    // Sent to the composer, yet the sheet takes it, just as the picker does.
    QTest::keyClick(w.composer, Qt::Key_Escape);
    EXPECT_TRUE(sheet->isClosing());

    // A missing emoji gives an empty list.
    auto *empty = showVomoReactionDetailsSheet(&w.top, kJoy, false, m, {}, QStringLiteral("Ann"), texts());
    ASSERT_NE(empty, nullptr);
    // This message has fire and thumbs but no joy, so there is nobody to list; the sheet still
    // opens.
    EXPECT_TRUE(empty->reactors().isEmpty());
    empty->dismiss();
}

TEST(ReactionScreens, BarPillsPickerAndSheetInBothThemes)
{
    auto *theme = VomoThemeController::application();
    // Without this, a screenshot could catch the colours halfway between the two themes.
    theme->setSwitchDuration(0);
    for (bool dark : {false, true}) {
        theme->setMode(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        const QString suffix = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
        Window w(reactedMessage(true, {{kThumbs, {QStringLiteral("ann@example.org"), QStringLiteral("me")}},
                                       {kReactionHeart, {QStringLiteral("ann@example.org")}},
                                       {kParty, {QStringLiteral("bob@example.org"), QStringLiteral("ann@example.org"),
                                                 QStringLiteral("cy@example.org")}}}),
                 true, QSize(640, 460));
        w.row->hoverIn();
        // Arms the delete so that the picture of the bar includes its confirmation state.
        w.row->actions.deletePressed();
        spinFor(260ms);
        // An empty path means that the image could not be saved. Nothing compares the pixels; the
        // pictures are there to be looked at.
        EXPECT_FALSE(saveScreenshot(&w.top, QStringLiteral("reactions_bar") + suffix).isEmpty());
        click(w.row, w.row->addPoint());
        spinFor(200ms);
        ASSERT_NE(w.picker(), nullptr);
        EXPECT_FALSE(saveScreenshot(&w.top, QStringLiteral("reactions_picker") + suffix).isEmpty());
        // Closed by hand so that the picker does not cover the sheet in the next picture.
        w.picker()->closePicker();
        w.row->actions.showReactionDetails(kThumbs);
        spinFor(260ms);
        EXPECT_FALSE(saveScreenshot(&w.top, QStringLiteral("reactions_sheet") + suffix).isEmpty());
        w.row->actions.detailsSheet()->dismiss();
        // Lets the sheet finish closing before the window is destroyed at the end of the round.
        spinFor(250ms);
    }
    // The controller belongs to the whole application, so later tests would otherwise run in the
    // dark theme.
    theme->setMode(VomoThemeMode::Light);
}

TEST(RowBlocks, SharedActionsDriveTheBarAndReactionsBlocks)
{
    QWidget top;
    top.resize(560, 400);
    top.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
    auto actions = std::make_shared<VomoMessageRowActions>(nullptr, texts());
    QStringList toggled;
    actions->setCallbacks({.onToggleReaction = [&](const QString &e) { toggled << e; }});
    actions->setMessage(reactedMessage(false, {{kThumbs, {QStringLiteral("ann@example.org")}}}), false,
                        QStringLiteral("Ann"));
    auto bar = makeHoverBarBlock(actions);
    auto reactions = makeReactionsBlock(actions, VomoColors::light(), false);
    // Observes the lifetime without extending it. Each lock() below is a temporary that ends with
    // its statement, so the blocks stay the only owners.
    const std::weak_ptr<VomoMessageRowActions> weak = actions;
    actions.reset();
    // The blocks keep the row's actions alive.
    ASSERT_FALSE(weak.expired());
    const QPointF barAt(300, 260), reactionsAt(50, 300);
    EXPECT_EQ(bar->layout(500), weak.lock()->hoverBar().size());
    // A block is not a widget and cannot map its own coordinates. It has to be laid out first and
    // then told where it stands, or effects and the picker would have no position in the window.
    bar->placeInViewport(&top, QRectF(barAt, bar->size()));
    reactions->layout(300);
    reactions->placeInViewport(&top, QRectF(reactionsAt, reactions->size()));
    // The bar takes no press while it is hidden, so it is faded in before More is pressed further
    // down.
    weak.lock()->setHovered(true);
    spinFor(140ms);

    // A pill tap bursts in the viewport's window, at the pill.
    auto *row = static_cast<VomoMessageReactionsRow *>(reactions.get());
    const QPointF pill = row->pillRect(0).center();
    // Block events use the block's own coordinates, so the pill's centre is passed without adding
    // the place of the block.
    reactions->mousePress(pill, Qt::LeftButton, {});
    reactions->mouseRelease(pill, Qt::LeftButton);
    EXPECT_EQ(toggled, QStringList{kThumbs});
    int layers = 0;
    for (QWidget *w : top.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        layers += w->testAttribute(Qt::WA_TransparentForMouseEvents) ? 1 : 0;
    EXPECT_EQ(layers, 1);

    // More on the bar opens the picker anchored where the bar stands.
    const QRectF more = weak.lock()->hoverBar().itemRect(VomoHoverActions::Kind::More);
    ASSERT_TRUE(bar->mousePress(more.center(), Qt::LeftButton, {}));
    bar->mouseRelease(more.center(), Qt::LeftButton);
    ASSERT_TRUE(weak.lock()->pickerOpen());
    VomoReactionPickerOverlay *picker = top.findChild<VomoReactionPickerOverlay *>();
    ASSERT_NE(picker, nullptr);
    // The block's item rect moved by its place in the viewport gives window coordinates directly,
    // because here the viewport is the window itself.
    EXPECT_EQ(picker->cardRect(), vomoReactionPickerRect(more.translated(barAt), top.size()));

    bar.reset();
    // Either block is enough to keep the actions; the order in which a row drops them does not
    // matter.
    EXPECT_FALSE(weak.expired());
    reactions.reset();
    // The last block gone: the actions go too and take the picker with them.
    EXPECT_TRUE(weak.expired());
    // The overlay is a child of the window and not of the actions, so it can still be asked here
    // after they are gone.
    EXPECT_TRUE(picker->isClosed());
}
