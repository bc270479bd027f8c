// Tail reveal geometry, the nudge shake, the send hand-off and the phone stack's swipe.
#include "presentation/chat_pane/send_handoff.h"
#include "presentation/chat_pane/vomo_chat_motion.h"
#include "presentation/chat_pane/vomo_nudge_shake.h"
#include "presentation/chat_pane/vomo_nudge_sound.h"
#include "presentation/chat_pane/vomo_phone_chat_stack.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "support/coro_helpers.h"

#include <QAnimationDriver>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

struct RevealCase {
    const char *name;
    MsgTailReveal reveal;
    qreal childHeight;
    qreal height;
    qreal offsetY;
    qreal opacity;
    bool takesPointer;
};

TEST(TailReveal, GeometryTable)
{
    const RevealCase cases[] = {
        {"enter at 0.5", wrapMsgTailEnter(nullptr, 0.5), 60, 30, 7, 0.5, false},
        {"enter done", wrapMsgTailEnter(nullptr, 1), 60, 60, 0, 1, true},
        {"enter start", wrapMsgTailEnter(nullptr, 0), 60, 0, 14, 0, false},
        {"enter overshoot clamps", wrapMsgTailEnter(nullptr, 1.3), 60, 60, 0, 1, true},
        {"exit at 0.5", wrapMsgTailExit(0.5), 60, 30, 0, 0.25, false},
        {"exit at 0.01 collapses", wrapMsgTailExit(0.01), 60, 0, 0, 0.0001, false},
        {"exit at 0.02 keeps height", wrapMsgTailExit(0.02), 100, 2, 0, 0.0004, false},
        {"at 0.98 no pointer", wrapMsgTailEnter(nullptr, 0.98), 50, 49, 0.28, 0.98, false},
        {"at 0.99 pointer", wrapMsgTailEnter(nullptr, 0.99), 50, 49.5, 0.14, 0.99, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.reveal.height(c.childHeight), c.height, 1e-9);
        EXPECT_NEAR(c.reveal.childOffsetY(), c.offsetY, 1e-9);
        EXPECT_NEAR(c.reveal.opacity(), c.opacity, 1e-9);
        EXPECT_EQ(c.reveal.takesPointer(), c.takesPointer);
    }
    EXPECT_EQ(wrapMsgTailExit(0.5).alpha(), 64);
    EXPECT_EQ(wrapMsgTailEnter(nullptr, 1).alpha(), 255);
    EXPECT_FALSE(wrapMsgTailExit(0).paints());
}

TEST(TailReveal, HandoffFloorKeepsTheComposersSpace)
{
    SendHandoff handoff;
    handoff.composerHeight = 100;
    handoff.begin([] {});
    handoff.composerHeight = 60; // the composer shrank by 40 after the clearing
    const auto enter = wrapMsgTailEnter(&handoff, 0.1);
    EXPECT_DOUBLE_EQ(enter.height(50), 40);   // 5 px by progress, raised to the floor
    EXPECT_DOUBLE_EQ(enter.height(200), 40);  // 20 px by progress
    handoff.composerHeight = 99.6;            // within 0.5 px: no floor
    EXPECT_NEAR(enter.height(50), 5, 1e-9);
    handoff.composerHeight = 60;
    handoff.end();
    EXPECT_NEAR(enter.height(50), 5, 1e-9);   // the floor goes with the hand-off
    EXPECT_DOUBLE_EQ(wrapMsgTailExit(0.1).height(50), 5); // exits never take a hand-off
}

TEST(TailReveal, ExitPaintsClippedToItsHeight)
{
    QImage img(40, 60, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        wrapMsgTailExit(0.5).paint(p, 40, 60, [](QPainter &q) { q.fillRect(0, 0, 40, 60, Qt::red); });
    }
    EXPECT_GT(qAlpha(img.pixel(20, 10)), 0);
    EXPECT_NEAR(qAlpha(img.pixel(20, 10)), 64, 1); // a quarter opacity
    EXPECT_EQ(qAlpha(img.pixel(20, 45)), 0);       // below the collapsed height
}

TEST(ChatMotion, SaturationMatrixKeepsGreyAndDesaturates)
{
    const auto m = saturationMatrix(0.92);
    const auto apply = [&](qreal r, qreal g, qreal b, int row) { return m[row * 5] * r + m[row * 5 + 1] * g + m[row * 5 + 2] * b; };
    for (int row = 0; row < 3; ++row)
        EXPECT_NEAR(apply(0.5, 0.5, 0.5, row), 0.5, 1e-12); // grey stays grey
    EXPECT_LT(apply(1, 0, 0, 0), 1);                          // pure red loses some red
    EXPECT_GT(apply(1, 0, 0, 1), 0);                          // and gains some green
    const auto id = saturationMatrix(1);
    for (const int i : {0, 6, 12, 18})
        EXPECT_EQ(id[i], 1);
}

TEST(ChatMotion, DimAndElevationFollowTheFlagAtOnceWithReducedMotion)
{
    VomoMotion::setReduced(true);
    QWidget host;
    host.resize(600, 400);
    auto *dim = new VomoTabletRosterDim(false, new QWidget, &host);
    auto *lift = new VomoTabletChatElevation(false, new QWidget, &host);
    lift->setGeometry(200, 0, 400, 400);
    host.show();
    EXPECT_EQ(dim->dim(), 0);
    dim->setActive(true);
    lift->setActive(true);
    EXPECT_EQ(dim->dim(), 1);
    EXPECT_EQ(lift->elevation(), 1);
    VomoMotion::setReduced(false);
    dim->setActive(false);
    EXPECT_TRUE(waitUntil([&] { return dim->dim() == 0; }, 2s)); // animated over 280 ms
}

class NudgeShakeTest : public ::testing::Test {
protected:
    void SetUp() override { VomoNudgeSound::setPlayHook([this] { ++plays; }); }
    void TearDown() override { VomoNudgeSound::setPlayHook({}); }
    int plays = 0;
};

TEST_F(NudgeShakeTest, OffsetTraceVisitsTheFiveStops)
{
    EXPECT_DOUBLE_EQ(nudgeShakeOffset(0), 0);
    EXPECT_NEAR(nudgeShakeOffset(1), 0, 1e-9);
    EXPECT_NEAR(nudgeShakeOffset(0.5), 0.5, 1e-6); // the curve is symmetric: halfway between 4 and -3
    // Walk the trace and collect its turning points: -4, 4, -3, 3 in that order.
    QList<qreal> turns;
    qreal prev = nudgeShakeOffset(0), prevDelta = 0;
    for (int i = 1; i <= 1000; ++i) {
        const qreal v = nudgeShakeOffset(i / 1000.0);
        const qreal d = v - prev;
        if (prevDelta != 0 && d != 0 && (d > 0) != (prevDelta > 0))
            turns << std::round(prev);
        if (d != 0)
            prevDelta = d;
        prev = v;
    }
    EXPECT_EQ(turns, (QList<qreal>{-4, 4, -3, 3}));
}

TEST_F(NudgeShakeTest, ShakesOncePerRiseAndNeverForTheStartingCount)
{
    auto *content = new QWidget;
    VomoNudgeShake shake(5, content);
    shake.resize(300, 200);
    QSignalSpy shook(&shake, &VomoNudgeShake::shook);
    spinFor(20ms);
    EXPECT_EQ(shook.count(), 0);

    shake.setEpoch(6);
    EXPECT_TRUE(waitUntil([&] { return shook.count() == 1; }, 1s));
    EXPECT_EQ(plays, 1);
    EXPECT_TRUE(shake.shaking());

    // Two rises in one frame shake once, for the last.
    shake.setEpoch(7);
    shake.setEpoch(8);
    spinFor(30ms);
    ASSERT_EQ(shook.count(), 2);
    EXPECT_EQ(shook.at(1).at(0).toLongLong(), 8);
    EXPECT_EQ(plays, 2);

    // A rise that is no longer current by the next frame does nothing; a lower epoch never shakes.
    shake.setEpoch(9);
    shake.setEpoch(8);
    spinFor(30ms);
    EXPECT_EQ(shook.count(), 2);

    EXPECT_TRUE(waitUntil([&] { return !shake.shaking(); }, 2s));
    EXPECT_EQ(content->x(), 0); // back in place
}

// Animation time advanced by the test, so every step of the shake is seen however busy the machine is.
class SteppedAnimationDriver : public QAnimationDriver {
public:
    qint64 elapsed() const override { return _now; }
    void step(int ms)
    {
        _now += ms;
        advance();
    }

private:
    qint64 _now = 0;
};

TEST_F(NudgeShakeTest, ContentMovesSidewaysWhileShaking)
{
    SteppedAnimationDriver driver;
    driver.install();
    auto *content = new QWidget;
    VomoNudgeShake shake(0, content);
    shake.resize(300, 200);
    int minX = 0, maxX = 0;
    shake.setEpoch(1);
    ASSERT_TRUE(waitUntil([&] { return shake.shaking(); }, 2s));
    for (int t = 0; t < 2 * VomoNudgeShake::kDurationMs && shake.shaking(); t += 8) {
        driver.step(8);
        minX = std::min(minX, content->x());
        maxX = std::max(maxX, content->x());
        EXPECT_EQ(content->y(), 0);
    }
    driver.uninstall();
    EXPECT_FALSE(shake.shaking());
    EXPECT_EQ(content->x(), 0);
    EXPECT_LE(minX, -3);
    EXPECT_GE(maxX, 3);
    EXPECT_GE(minX, -4);
    EXPECT_LE(maxX, 4);
}

TEST(SendHandoffTest, HoldRunsOnceAtReleaseOrFallback)
{
    SendHandoff h;
    int cleared = 0;
    h.end(); // without begin: nothing
    h.releaseHold();
    EXPECT_EQ(cleared, 0);

    h.composerHeight = 72;
    h.begin([&] { ++cleared; });
    EXPECT_EQ(h.pendingHeight, 72);
    EXPECT_TRUE(h.fallbackArmed());
    h.releaseHold();
    h.releaseHold();
    EXPECT_EQ(cleared, 1);
    h.end();
    EXPECT_FALSE(h.pendingHeight);
    EXPECT_FALSE(h.fallbackArmed());

    // A second begin drops the earlier action without running it.
    int first = 0, second = 0;
    h.begin([&] { ++first; });
    h.begin([&] { ++second; });
    // No row starts: the fallback runs the hold and ends the hand-off 500 ms after the last arming.
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(waitUntil([&] { return second == 1; }, 2s));
    EXPECT_GE(t.elapsed(), 450);
    EXPECT_EQ(first, 0);
    EXPECT_FALSE(h.pendingHeight);
}

TEST(SendHandoffTest, ScopeIsFoundFromBelow)
{
    QWidget outer;
    auto *scope = new QWidget(&outer);
    auto *leaf = new QWidget(new QWidget(scope));
    SendHandoff h;
    EXPECT_EQ(SendHandoffScope::maybeOf(leaf), nullptr);
    SendHandoffScope::install(scope, &h);
    EXPECT_EQ(SendHandoffScope::maybeOf(leaf), &h);
    EXPECT_EQ(SendHandoffScope::maybeOf(&outer), nullptr);
}

struct SwipeCase {
    qreal value;
    qreal velocity;
    bool closes;
};

TEST(PhoneChatStack, SwipeThresholds)
{
    const SwipeCase cases[] = {{0.56, 0, false}, {0.56, 300, false}, {0.56, 701, true}, {0.54, 0, true},
                               {0.55, 0, false}, {1.0, 700, false},  {0.9, 1200, true}};
    for (const auto &c : cases)
        EXPECT_EQ(VomoPhoneChatStack::swipeCloses(c.value, c.velocity), c.closes) << c.value << " " << c.velocity;
}

TEST(PhoneChatStack, SlowReleaseSettlesOpenFlingCloses)
{
    int closed = 0;
    VomoPhoneChatStack stack(true, new QWidget, new QWidget, [&] { ++closed; });
    stack.resize(500, 700);
    stack.show();
    EXPECT_EQ(stack.value(), 1);

    stack.swipeStart();
    stack.swipeUpdate(220); // 500 px wide: 1 - 0.44 = 0.56
    EXPECT_NEAR(stack.value(), 0.56, 1e-9);
    stack.swipeEnd(0);
    EXPECT_TRUE(waitUntil([&] { return stack.value() == 1 && !stack.animating(); }, 2s));
    EXPECT_EQ(closed, 0);

    stack.swipeStart();
    stack.swipeUpdate(220);
    stack.swipeEnd(800);
    EXPECT_TRUE(waitUntil([&] { return closed == 1; }, 2s));
    EXPECT_EQ(stack.value(), 0);
}

TEST(PhoneChatStack, EdgeDragAndDimTapClose)
{
    int closed = 0;
    VomoPhoneChatStack stack(true, new QWidget, new QWidget, [&] { ++closed; });
    stack.resize(500, 700);
    stack.show();
    // A real drag on the left edge strip, released after a pause (no fling) at 0.3: closes.
    QWidget *edge = stack.edgeStrip();
    QTest::mousePress(edge, Qt::LeftButton, {}, QPoint(10, 300));
    QTest::mouseMove(edge, QPoint(360, 300));
    QTest::qWait(150);
    QTest::mouseRelease(edge, Qt::LeftButton, {}, QPoint(360, 300));
    EXPECT_TRUE(waitUntil([&] { return closed == 1; }, 2s));

    stack.setOpen(false);
    stack.setOpen(true);
    EXPECT_TRUE(waitUntil([&] { return stack.value() == 1; }, 2s));
    stack.swipeStart(); // while open a drag can start; a stack that is not open ignores it
    stack.swipeEnd(0);
    QTest::mouseClick(stack.dimLayer(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(waitUntil([&] { return closed == 2; }, 2s));
}

} // namespace
