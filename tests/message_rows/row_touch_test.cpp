// Touch mode of a row: the swipe-to-reply thresholds, the long press that opens the action panel, choosing
// by tap and by drag, Escape, the heart on double tap, the panel's layout table; screenshots in both themes.
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/row_touch.h"
#include "presentation/message_rows/vomo_message_action_panel.h"
#include "row_test_host.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"

#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Drives the touch side of a message row with real windows and global pointer positions, and
// checks its layout and threshold arithmetic with tables. The panel tests open a TouchWindow,
// start a long press with a picture of the bubble and follow the panel until it is dismissed;
// results are read from the host's `toggled` and `ran` lists and the window's toasts. Reduced
// motion and touch mode are set through static calls and outlast a test, so a test that switches
// one on switches it off again.
QStringList ids(const QList<VomoMessageAction> &actions)
{
    QStringList out;
    for (const auto &a : actions)
        out << a.id;
    return out;
}

// A window with a row host, a composer stand-in and the row's touch side.
struct TouchWindow {
    QWidget top;
    RowHost *row;
    QLineEdit *composer;
    // Declared after `top`, so it is destroyed first, while the row it refers to still exists;
    // `top` then deletes the row as its child.
    std::unique_ptr<VomoRowTouch> touch;
    QStringList toasts;

    explicit TouchWindow(const ChatMessage &m, QSize size = {420, 640}, QPoint rowAt = {0, 200})
    {
        top.resize(size);
        row = new RowHost(m, false);
        row->setParent(&top);
        row->setGeometry(QRect(rowAt, QSize(size.width(), 150)));
        composer = new QLineEdit(&top);
        composer->setGeometry(0, size.height() - 30, size.width(), 30);
        top.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&top));
        // Runs again because the constructor laid the pills out for 560 px; at 420 px they get 420
        // - 56 - 60 = 304.
        row->setMessage(m);
        touch = std::make_unique<VomoRowTouch>(row, row->actions, texts());
        touch->showToast = [this](const QString &t) { toasts << t; };
    }

    [[nodiscard]] VomoRowTouch::Content content() const
    {
        QPixmap lifted = row->grab(row->bubbleRect().toAlignedRect());
        return {QRectF(row->mapToGlobal(row->bubbleRect().topLeft()), row->bubbleRect().size()), lifted};
    }
    [[nodiscard]] VomoMessageActionPanel *panel() const
    {
        return touch->panel() ? touch->panel()->panel() : nullptr;
    }
    [[nodiscard]] QPointF global(const QRectF &panelRect) const { return QPointF(panel()->mapToGlobal(panelRect.center())); }
};

} // namespace

TEST(RowTouch, OffOnTheDesktopSwitchableInTheTheme)
{
    EXPECT_FALSE(rowTouchMode());
    VomoTargetPlatform::setTouch(true);
    EXPECT_TRUE(rowTouchMode());
    VomoTargetPlatform::setTouch(false);

    ChatMessage text = reactedMessage(false, {});
    ChatMessage video = text;
    video.attachmentUrl = QStringLiteral("https://files.example.org/clip.mp4");
    video.attachmentMime = QStringLiteral("video/mp4");
    ChatMessage gone = text;
    gone.retract();
    // A swipe needs the first flag set, the second clear, and a message that is neither retracted
    // nor a video.
    EXPECT_TRUE(canSwipeReply(true, false, text));
    EXPECT_FALSE(canSwipeReply(false, false, text));
    EXPECT_FALSE(canSwipeReply(true, true, text));
    EXPECT_FALSE(canSwipeReply(true, false, video));
    EXPECT_FALSE(canSwipeReply(true, false, gone));
}

TEST(RowTouch, SwipeThresholds)
{
    struct Case {
        const char *name;
        // Steps relative to the previous position, which add up: -4, -6 and -50 make 60 px to the
        // left.
        QList<QPointF> moves;
        bool replies;
        qreal reveal; // before release
    };
    // 72 px is a full reveal, and the reply threshold lies between 50 and 60. 90 px would give
    // 1.25 and is capped at 1. The reveal and the reply are decided separately: a start of 9 px
    // down keeps the reveal at 0, yet a final offset of 70 left and 9 down still replies. 57 left
    // and 70 down does not.
    const Case cases[] = {
        {"60 px left", {{-4, 0}, {-6, 1}, {-50, 0}}, true, 60.0 / 72},
        {"50 px left", {{-10, 0}, {-40, 0}}, false, 50.0 / 72},
        {"90 px left caps the reveal", {{-30, 0}, {-60, 0}}, true, 1.0},
        {"right never reveals", {{20, 0}, {60, 0}}, false, 0},
        {"starts vertical, then far left", {{0, 9}, {-70, 0}}, true, 0},
        {"mostly vertical", {{0, 20}, {-57, 50}}, false, 0},
    };
    // Reduced motion makes up() drop the reveal to 0 at once, which the last check of each case
    // needs.
    VomoMotion::setReduced(true);
    for (const Case &c : cases) {
        VomoRowSwipe s;
        s.down();
        for (const QPointF &d : c.moves)
            s.move(d);
        EXPECT_NEAR(s.reveal(), c.reveal, 1e-9) << c.name;
        EXPECT_EQ(s.up(), c.replies) << c.name;
        EXPECT_EQ(s.reveal(), 0.0) << c.name;
    }
    // Under 8 px nothing is decided; an open panel stops the swipe.
    VomoRowSwipe s;
    s.down();
    s.move({-7, 0});
    EXPECT_FALSE(s.decided());
    EXPECT_EQ(s.reveal(), 0.0);
    // The total is now 67 px to the left, enough for a reply, but the flag for the open panel
    // suppresses both the reveal here and the reply in up().
    s.move({-60, 0}, true);
    EXPECT_EQ(s.reveal(), 0.0);
    EXPECT_FALSE(s.up(true));
    VomoMotion::setReduced(false);

    // With motion, the reveal springs back to 0 after the release.
    VomoRowSwipe spring;
    spring.down();
    spring.move({-40, 0});
    EXPECT_FALSE(spring.up());
    EXPECT_GT(spring.reveal(), 0.0);
    EXPECT_TRUE(waitUntil([&] { return spring.reveal() == 0.0 && !spring.settling(); }, 2s));

    // The reveal button: nothing at 0, the accent circle at the row's right edge once revealed.
    for (qreal reveal : {0.0, 1.0}) {
        QImage img(300, 60, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        paintReplyReveal(p, QRectF(0, 0, 300, 60), reveal, QColor(0, 160, 0));
        p.end();
        // The point 28 + 15 px from the right edge, x = 257, lies inside the circle, and x = 200
        // is well to the left of it. On a transparent image the alpha tells whether anything was
        // painted.
        EXPECT_EQ(img.pixelColor(300 - 28 - 15, 30), reveal > 0 ? QColor(0, 160, 0) : QColor(Qt::transparent)) << reveal;
        EXPECT_EQ(img.pixelColor(200, 30).alpha(), 0);
    }
    EXPECT_NEAR(replyRevealScale(0), 0.7, 1e-9);
    EXPECT_NEAR(replyRevealScale(56.0 / 72), 0.7 + 0.3 * 56 / 72, 1e-9);
    EXPECT_NEAR(replyRevealScale(1), 1.15, 1e-9);
}

TEST(ActionPanel, EntriesAndRunningThem)
{
    ChatMessage in = reactedMessage(false, {});
    ChatMessage out = reactedMessage(true, {});
    ChatMessage outGone = out;
    outGone.retract();
    ChatMessage media = reactedMessage(false, {}, QString());
    media.attachmentUrl = QStringLiteral("https://files.example.org/a.jpg");
    EXPECT_EQ(ids(vomoPanelActions(in, texts())), (QStringList{"reply", "copy", "forward", "select"}));
    // Edit and delete appear for an outgoing message, copy needs a body, and a retracted message
    // keeps reply and select alone. Entry order matters too, since the indexes 4 and 5 below stand
    // for delete and select.
    EXPECT_EQ(ids(vomoPanelActions(out, texts())), (QStringList{"reply", "copy", "forward", "edit", "delete", "select"}));
    EXPECT_EQ(ids(vomoPanelActions(outGone, texts())), (QStringList{"reply", "select"}));
    EXPECT_EQ(ids(vomoPanelActions(media, texts())), (QStringList{"reply", "forward", "select"}));
    const auto ru = vomoPanelActions(out, texts("ru"));
    EXPECT_EQ(ru[4].label, QStringLiteral("Удалить"));
    EXPECT_TRUE(ru[4].destructive);
    EXPECT_EQ(vomoPanelActions(out, texts("uk"))[5].label, QStringLiteral("Вибрати"));
    EXPECT_EQ(panelFooterName(out, false, QStringLiteral("Ann"), texts("uk")), QStringLiteral("Ви"));
    EXPECT_EQ(panelFooterName(in, false, QStringLiteral("Ann"), texts()), QStringLiteral("Ann"));

    TouchWindow w(out);
    for (const auto &a : vomoPanelActions(out, texts()))
        w.touch->runPanelAction(a);
    EXPECT_EQ(w.row->ran, (QStringList{"reply", "copy", "forward", "edit", "delete"}));
    EXPECT_EQ(w.toasts, QStringList{"Selection is coming soon"});
    // Remove on an incoming message retracts nothing.
    TouchWindow wi(in);
    // Built by hand because the panel does not offer these for an incoming message. A known id
    // that does not apply and an unknown id both do nothing.
    wi.touch->runPanelAction({QStringLiteral("delete"), {}, {}, true});
    wi.touch->runPanelAction({QStringLiteral("pin"), {}, {}, false});
    EXPECT_TRUE(wi.row->ran.isEmpty());
    EXPECT_TRUE(wi.toasts.isEmpty());
}

TEST(ActionPanel, GeometryTable)
{
    struct Case {
        const char *name;
        QSizeF window;
        QRectF bubble;
        QSizeF strip;
        qreal bh, mw, mh;
        QRectF strip_, bubble_, menu_;
        qreal limit;
    };
    // The strip stands above the bubble and the menu below it, with gaps of 10 and a margin of 12
    // to the window. First case: 300 - 10 - 70 = 220 for the strip, 300 + 50 + 10 = 360 for the
    // menu, and centring the strip gives x = 10, which is clamped to 12. In the second the stack
    // needs 340 px, so it starts at 600 - 12 - 340 = 248 and the bubble moves from 500 to 328.
    const Case cases[] = {
        {"fits: bubble stays", {420, 800}, {60, 300, 200, 50}, {300, 70}, 50, 238, 200,
         {12 + 0, 220, 300, 70}, {60, 300, 200, 50}, {60, 360, 238, 200}, 800 - 24 - 70 - 50 - 20},
        {"near the bottom: moves up, menu 12 px above the bottom", {420, 600}, {60, 500, 200, 50}, {300, 70}, 50, 238, 200,
         {12, 600 - 12 - (70 + 10 + 50 + 10 + 200), 300, 70}, {60, 600 - 12 - (50 + 10 + 200), 200, 50},
         {60, 600 - 12 - 200, 238, 200}, 600 - 24 - 70 - 50 - 20},
        {"short window: strip at 12, menu limit 140", {420, 300}, {60, 200, 200, 50}, {300, 70}, 50, 238, 400,
         {12, 12, 300, 70}, {60, 92, 200, 50}, {60, 152, 238, 140}, 140},
        {"wide bubble at the right: menu pulled in", {420, 800}, {300, 300, 110, 50}, {300, 70}, 50, 238, 200,
         {420 - 300 - 12, 220, 300, 70}, {300, 300, 110, 50}, {420 - 238 - 12, 360, 238, 200}, 800 - 24 - 70 - 50 - 20},
    };
    // In the short window the menu's share is 300 - 24 - 70 - 50 - 20 = 136, raised to a minimum
    // of 140, so it ends at 292 and reaches 4 px into the bottom margin. In the last case the menu
    // is shifted left from 300 to 420 - 238 - 12 = 170.
    for (const Case &c : cases) {
        const VomoActionPanelGeometry g = vomoActionPanelGeometry(c.window, c.bubble, c.strip, c.bh, c.mw, c.mh);
        EXPECT_EQ(g.strip, c.strip_) << c.name;
        EXPECT_EQ(g.bubble, c.bubble_) << c.name;
        EXPECT_EQ(g.menu, c.menu_) << c.name;
        EXPECT_DOUBLE_EQ(g.menuLimit, c.limit) << c.name;
        EXPECT_GE(g.strip.top(), 12) << c.name;
    }
    // The first case centres the strip over the bubble.
    const auto g = vomoActionPanelGeometry({800, 800}, {300, 300, 200, 50}, {300, 70}, 50, 238, 200);
    EXPECT_DOUBLE_EQ(g.strip.center().x(), 400);
    // The dot hangs from the strip: centred on x = 400 with a width of 14, and starting at 285, 5
    // px above the strip's bottom edge at 290.
    EXPECT_EQ(g.tailDot, QRectF(393, 300 - 10 - 5, 14, 14));

    // The widths here fit the larger of the first argument plus 66 and the second plus 36, held
    // between 238 and 320: 200 and 50 give 266, 200 and 250 give 286, 400 would give 466. The
    // minimum holds even when the third argument is 200.
    EXPECT_DOUBLE_EQ(vomoActionPanelMenuWidth(100, 50, 800), 238);
    EXPECT_DOUBLE_EQ(vomoActionPanelMenuWidth(200, 50, 800), 266);
    EXPECT_DOUBLE_EQ(vomoActionPanelMenuWidth(200, 250, 800), 286);
    EXPECT_DOUBLE_EQ(vomoActionPanelMenuWidth(400, 50, 800), 320);
    EXPECT_DOUBLE_EQ(vomoActionPanelMenuWidth(400, 50, 200), 238);
}

TEST(ActionPanel, LongPressDragAndRelease)
{
    TouchWindow w(reactedMessage(true, {{kReactionHeart, {QStringLiteral("ann@example.org")}}}));
    int changes = 0;
    w.touch->onPanelChanged = [&] { ++changes; };
    const QPointF start = w.row->mapToGlobal(w.row->bubbleRect().center());
    w.touch->longPressStart(start, w.content());
    ASSERT_TRUE(w.touch->panelOpen());
    EXPECT_EQ(changes, 1);
    VomoMessageActionPanel *panel = w.panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(ids(panel->menuActions()), (QStringList{"reply", "copy", "forward", "edit", "delete", "select"}));
    EXPECT_TRUE(waitUntil([&] { return panel->progress() == 1.0; }, 2s));

    // Releasing without moving keeps it open with nothing highlighted.
    w.touch->longPressMove(start + QPointF(10, 0));
    // 10 px is still within the tolerance for a held finger, so lifting it does not choose.
    EXPECT_FALSE(w.touch->dragged());
    w.touch->longPressEnd(start + QPointF(10, 0));
    EXPECT_FALSE(panel->dismissing());
    EXPECT_FALSE(panel->hotAction());

    // Second long press: drag onto Reply and let go.
    w.touch->longPressStart(start, w.content()); // already open: nothing new
    const QPointF reply = w.global(panel->actionRect(QStringLiteral("reply")));
    w.touch->longPressMove(reply);
    EXPECT_TRUE(w.touch->dragged());
    EXPECT_EQ(panel->hotAction(), QStringLiteral("reply"));
    // Releasing over the scrim chooses nothing.
    w.touch->longPressEnd(QPointF(w.top.mapToGlobal(QPoint(2, 2))));
    EXPECT_FALSE(panel->dismissing());
    EXPECT_FALSE(panel->hotAction());
    w.touch->longPressMove(reply);
    w.touch->longPressEnd(reply);
    EXPECT_TRUE(panel->dismissing());
    EXPECT_EQ(w.row->ran, QStringList{"reply"});
    // The widget is deleted some time after its dismissal, so the raw pointer must not be used
    // past this point; `panel` is assigned again from the next long press.
    QPointer<VomoMessageActionPanel> gone(panel);
    EXPECT_TRUE(waitUntil([&] { return gone.isNull(); }, 2s));
    EXPECT_FALSE(w.touch->panelOpen());
    EXPECT_EQ(changes, 2);

    // Dragging onto an emoji reacts at the release point; the burst plays only when adding.
    w.touch->longPressStart(start, w.content());
    panel = w.panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->emojiRect(6).isEmpty()); // hidden while collapsed
    const QPointF thumbs = w.global(panel->emojiRect(0));
    w.touch->longPressMove(thumbs);
    EXPECT_EQ(panel->hotReaction(), vomoReactionSet()[0]);
    w.touch->longPressEnd(thumbs);
    EXPECT_EQ(w.row->toggled, QStringList{vomoReactionSet()[0]});
    EXPECT_TRUE(panel->dismissing());
}

TEST(ActionPanel, TapsExpandAndEscape)
{
    TouchWindow w(reactedMessage(false, {}));
    const QPointF start = w.row->mapToGlobal(w.row->bubbleRect().center());
    w.touch->longPressStart(start, w.content());
    VomoMessageActionPanel *panel = w.panel();
    ASSERT_NE(panel, nullptr);
    spinFor(360ms);
    // More expands to all 36, twice collapses again.
    QTest::mouseClick(panel, Qt::LeftButton, {}, panel->moreRect().center().toPoint());
    EXPECT_TRUE(panel->expanded());
    EXPECT_FALSE(panel->emojiRect(20).isEmpty());
    // Kept from the expanded state, since the same call returns an empty rect once collapsed; the
    // spot must no longer highlight anything.
    const QRectF hidden = panel->emojiRect(20);
    QTest::mouseClick(panel, Qt::LeftButton, {}, panel->moreRect().center().toPoint());
    EXPECT_FALSE(panel->expanded());
    panel->dragTo(panel->mapToGlobal(hidden.center()));
    EXPECT_FALSE(panel->hotReaction());

    // Escape closes the panel and does not reach the focused field.
    w.top.activateWindow();
    w.composer->setFocus();
    // Keys are sent to the field, not to the panel. The letter has to arrive, which shows that the
    // panel filters Escape and lets ordinary keys through.
    QTest::keyClick(w.composer, Qt::Key_A);
    QTest::keyClick(w.composer, Qt::Key_Escape);
    EXPECT_TRUE(panel->dismissing());
    EXPECT_EQ(w.composer->text(), QStringLiteral("a"));
    QPointer<VomoMessageActionPanel> gone(panel);
    EXPECT_TRUE(waitUntil([&] { return gone.isNull(); }, 2s));

    // A tap on an emoji reacts and closes; under reduced motion the panel shows and goes at once.
    VomoMotion::setReduced(true);
    w.touch->longPressStart(start, w.content());
    panel = w.panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_DOUBLE_EQ(panel->progress(), 1.0);
    QTest::mouseClick(panel, Qt::LeftButton, {}, panel->emojiRect(2).center().toPoint());
    EXPECT_EQ(w.row->toggled.last(), vomoReactionSet()[2]);
    EXPECT_FALSE(w.touch->panelOpen());
    spinFor(10ms);
    VomoMotion::setReduced(false);

    // A tap on the scrim closes without a choice; handle calls after that are ignored.
    w.touch->longPressStart(start, w.content());
    auto handle = w.touch->panel();
    ASSERT_TRUE(handle);
    spinFor(360ms);
    QTest::mouseClick(handle->panel(), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(waitUntil([&] { return handle->panel() == nullptr; }, 2s));
    // One reaction came from the earlier tap on an emoji. A release that still had an effect would
    // raise that count or fill `ran`.
    handle->dragTo(start);
    handle->release(start, true);
    handle->close();
    EXPECT_EQ(w.row->toggled.size(), 1);
    EXPECT_TRUE(w.row->ran.isEmpty());
}

TEST(RowTouch, HeartOnDoubleTapPopsOnlyWhenAdding)
{
    TouchWindow w(reactedMessage(false, {}));
    auto layers = [&] {
        int n = 0;
        // Effect layers are recognised as visible direct children of the window that let the mouse
        // through.
        for (QWidget *c : w.top.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (c->testAttribute(Qt::WA_TransparentForMouseEvents) && c->isVisible())
                ++n;
        return n;
    };
    const QPointF centre = w.row->mapToGlobal(w.row->bubbleRect().center());
    w.touch->heartReaction(centre);
    EXPECT_EQ(w.row->toggled, QStringList{kReactionHeart});
    EXPECT_EQ(layers(), 2); // the pop and the burst
    // The host's zero timer has to put the heart into the message first; otherwise the second
    // double tap would be taken as adding again.
    spinFor(20ms);
    ASSERT_TRUE(w.row->actions.message().myReactions().contains(kReactionHeart));
    EXPECT_TRUE(waitUntil([&] { return layers() == 0; }, 2s));
    w.touch->heartReaction(centre);
    EXPECT_EQ(w.row->toggled.size(), 2);
    EXPECT_EQ(layers(), 0);
    // Nothing for a retracted message or an exiting row.
    ChatMessage gone = reactedMessage(false, {});
    gone.retract();
    w.row->setMessage(gone);
    w.touch->heartReaction(centre);
    EXPECT_EQ(w.row->toggled.size(), 2);
}

TEST(ActionPanel, ScreensInBothThemes)
{
    auto *theme = VomoThemeController::application();
    theme->setSwitchDuration(0);
    for (bool dark : {false, true}) {
        theme->setMode(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        TouchWindow w(reactedMessage(true, {{vomoReactionSet()[0], {QStringLiteral("me")}}}), {420, 640}, {0, 260});
        // The row keeps its place but is not painted while the panel is open.
        w.touch->onPanelChanged = [&] { w.row->setVisible(!w.touch->panelOpen()); };
        const QPointF start = w.row->mapToGlobal(w.row->bubbleRect().center());
        // The arguments are evaluated first, so the bubble is grabbed before onPanelChanged hides
        // the row.
        w.touch->longPressStart(start, w.content());
        spinFor(400ms);
        const QString suffix = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
        EXPECT_FALSE(saveScreenshot(&w.top, QStringLiteral("action_panel") + suffix).isEmpty());
        QTest::mouseClick(w.panel(), Qt::LeftButton, {}, w.panel()->moreRect().center().toPoint());
        spinFor(200ms);
        EXPECT_FALSE(saveScreenshot(&w.top, QStringLiteral("action_panel_expanded") + suffix).isEmpty());
        w.touch->closePanel();
        spinFor(200ms);
    }
    theme->setMode(VomoThemeMode::Light);
}
