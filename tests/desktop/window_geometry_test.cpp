// The start-up frame as a table over saved frames and screen areas, the restore into a real window, the
// debounced save into a real preferences file, and the reset to the default frame.
#include "presentation/desktop/window_geometry.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The default frame is 520 x 830 centred in the area, so here it is x = (1440 - 520) / 2 = 460 and
// y = (900 - 830) / 2 = 35. Where the tests below expect QRectF(460, 35, 520, 830) on this area,
// no saved frame was taken.
const QRectF kArea(0, 0, 1440, 900);

// The area is captured by value, so the getter stays valid after this call returns. An area of
// nullopt stands for a screen whose size cannot be told.
WindowGeometryEnvironment onArea(std::optional<QRectF> area, bool canPlace = true)
{
    return {[area] { return area; }, canPlace, {}};
}

// No scale is passed, so the record counts as saved at an unknown display scale and its numbers
// are taken as they are.
std::optional<WindowGeometryData> frame(double x, double y, double w, double h, bool maximized = false)
{
    return WindowGeometryData{x, y, w, h, maximized};
}

// A saved frame is kept while more than 48 points of it lie inside the area. At x = -472 a width
// of 520 leaves 48 and the default is taken; at x = -471 it leaves 49 and the frame moves to x =
// 0. A kept frame is grown to at least 520 x 660, limited to the area and pushed inside: x = 1000
// with width 600 would end at 1600, so x becomes 1440 - 600 = 840.
TEST(WindowGeometryResolve, Table)
{
    struct Case {
        const char *name;
        std::optional<WindowGeometryData> saved;
        QRectF area;
        // The maximised flag is expected separately from the bounds because it survives a refused
        // frame: the row off the left edge falls back to the default bounds and still wants true.
        _WindowTarget expected;
    };
    const Case cases[] = {
        {"first start", std::nullopt, kArea, {QRectF(460, 35, 520, 830), false}},
        {"small area: default limited to it", std::nullopt, QRectF(0, 0, 1000, 700), {QRectF(240, 0, 520, 700), false}},
        {"area beside a side panel", std::nullopt, QRectF(100, 30, 1340, 870), {QRectF(510, 50, 520, 830), false}},
        {"too small: grown to the minimum", frame(100, 100, 300, 300), kArea, {QRectF(100, 100, 520, 660), false}},
        {"as saved, maximised", frame(200, 50, 800, 700, true), kArea, {QRectF(200, 50, 800, 700), true}},
        {"off the left edge", frame(-500, 100, 540, 700, true), kArea, {QRectF(460, 35, 520, 830), true}},
        {"exactly the margin on the left", frame(-472, 100, 520, 700), kArea, {QRectF(460, 35, 520, 830), false}},
        {"one point more on the left", frame(-471, 100, 520, 700), kArea, {QRectF(0, 100, 520, 700), false}},
        {"off the right edge", frame(1400, 100, 600, 700), kArea, {QRectF(460, 35, 520, 830), false}},
        {"above the top", frame(100, -700, 600, 700), kArea, {QRectF(460, 35, 520, 830), false}},
        {"below the bottom", frame(100, 852, 600, 700), kArea, {QRectF(460, 35, 520, 830), false}},
        {"on a second display to the right", frame(1600, 100, 800, 700), kArea, {QRectF(460, 35, 520, 830), false}},
        {"partly out: pulled in", frame(1000, 500, 600, 700), kArea, {QRectF(840, 200, 600, 700), false}},
        {"larger than the area", frame(-20, -20, 3000, 2000), kArea, {QRectF(0, 0, 1440, 900), false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const _WindowTarget got = WindowGeometry::_resolve(c.saved, c.area);
        EXPECT_EQ(got.bounds, c.expected.bounds) << got.bounds.x() << "," << got.bounds.y() << " " << got.bounds.width()
                                                 << "x" << got.bounds.height();
        EXPECT_EQ(got.maximized, c.expected.maximized);
    }
}

// A frame saved at one display scale restored at another keeps its device pixels: the same share of the display.
TEST(WindowGeometryResolve, AFrameSavedAtAnotherScaleCoversTheSameShareOfTheDisplay)
{
    // Sizes are multiplied by the saved scale over the current one: 600 x 420 saved at 2 becomes
    // 1200 x 840 at 1. The position is scaled as an offset from the area's corner, so under a
    // 32-point top panel y = 82 becomes 32 + (82 - 32) * 2 = 132, not 164.
    const auto at = [](double x, double y, double w, double h, double scale, bool maximized = false) {
        return std::optional<WindowGeometryData>(WindowGeometryData{x, y, w, h, maximized, scale});
    };
    struct Case {
        const char *name;
        std::optional<WindowGeometryData> saved;
        QRectF area;
        // This is the scale in force at the restore; the one the frame was saved at travels inside
        // saved. If either is 0, that is unknown, the frame is used without conversion.
        double scale;
        _WindowTarget expected;
    };
    // One 2880 x 1800 display: 1440 x 900 logical at scale 2, 1920 x 1200 at 1.5, 2880 x 1800 at 1.
    const Case cases[] = {
        {"scale 2, now 1", at(100, 50, 600, 420, 2), QRectF(0, 0, 2880, 1800), 1, {QRectF(200, 100, 1200, 840), false}},
        {"scale 1, now 2", at(200, 100, 1200, 1400, 1), QRectF(0, 0, 1440, 900), 2, {QRectF(100, 50, 600, 700), false}},
        {"scale 1, now 1.5", at(300, 150, 1200, 990, 1), QRectF(0, 0, 1920, 1200), 1.5,
         {QRectF(200, 100, 800, 660), false}},
        {"maximised at 2, now 1", at(0, 0, 1440, 900, 2, true), QRectF(0, 0, 2880, 1800), 1,
         {QRectF(0, 0, 2880, 1800), true}},
        {"below a top panel", at(100, 82, 600, 420, 2), QRectF(0, 32, 2880, 1768), 1,
         {QRectF(200, 132, 1200, 840), false}},
        {"the same scale", at(100, 50, 600, 700, 2), QRectF(0, 0, 1440, 900), 2, {QRectF(100, 50, 600, 700), false}},
        {"saved before the scale was kept", at(100, 50, 600, 700, 0), QRectF(0, 0, 2880, 1800), 1,
         {QRectF(100, 50, 600, 700), false}},
        {"the scale now unknown", at(100, 50, 600, 700, 2), QRectF(0, 0, 2880, 1800), 0,
         {QRectF(100, 50, 600, 700), false}},
        {"grown past the minimum only after the conversion", at(10, 10, 300, 400, 1), QRectF(0, 0, 1440, 900), 2,
         {QRectF(5, 5, 520, 660), false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The minimum size has to be applied after the conversion. A height of 420 at scale 2 is
        // 840 at scale 1 and needs no growing, while 300 x 400 at scale 1 shrinks to 150 x 200 at
        // scale 2 and is then grown to 520 x 660.
        const _WindowTarget got = WindowGeometry::_resolve(c.saved, c.area, c.scale);
        // QRectF compares approximately, so rounding in the division by 1.5 does not fail a row.
        EXPECT_EQ(got.bounds, c.expected.bounds) << got.bounds.x() << "," << got.bounds.y() << " " << got.bounds.width()
                                                 << "x" << got.bounds.height();
        EXPECT_EQ(got.maximized, c.expected.maximized);
    }
    // The scale goes into the stored form, and a file without it (or with nonsense) reads as unknown.
    EXPECT_EQ((WindowGeometryData{1, 2, 3, 4, false, 2}.toJson().dump()),
              R"({"x":1.0,"y":2.0,"w":3.0,"h":4.0,"maximized":false,"scale":2.0})");
    // An unknown scale is left out of the stored form instead of being written as 0.
    EXPECT_EQ((WindowGeometryData{1, 2, 3, 4, false}.toJson().dump()),
              R"({"x":1.0,"y":2.0,"w":3.0,"h":4.0,"maximized":false})");
    // The records read here have no maximised key either and must still parse, since the result is
    // dereferenced at once. A negative scale becomes 0 and does not make the whole record invalid.
    EXPECT_EQ(WindowGeometryData::fromJson(nlohmann::ordered_json::parse(R"({"x":1,"y":2,"w":3,"h":4,"scale":-1})"))->scale,
              0);
    // A number in quotes is not converted; it counts as unknown too.
    EXPECT_EQ(WindowGeometryData::fromJson(nlohmann::ordered_json::parse(R"({"x":1,"y":2,"w":3,"h":4,"scale":"2"})"))
                  ->scale,
              0);
    EXPECT_EQ(WindowGeometryData::fromJson(nlohmann::ordered_json::parse(R"({"x":1,"y":2,"w":3,"h":4,"scale":1.25})"))
                  ->scale,
              1.25);
}

TEST(WindowGeometryResolve, AvailableAreaFallsBackWhenUnknownOrEmpty)
{
    EXPECT_EQ(WindowGeometry::_availableRect(onArea(QRectF(0, 25, 1920, 1055))), QRectF(0, 25, 1920, 1055));
    EXPECT_EQ(WindowGeometry::_availableRect(onArea(std::nullopt)), QRectF(0, 0, 1280, 800));
    // Full height does not help: with a width of 0 the area is empty and the fallback of 1280 x
    // 800 applies.
    EXPECT_EQ(WindowGeometry::_availableRect(onArea(QRectF(0, 0, 0, 900))), QRectF(0, 0, 1280, 800));
    // The exception has to be caught inside _availableRect; if it escaped, the test would fail
    // instead of seeing the fallback.
    WindowGeometryEnvironment throwing{[]() -> std::optional<QRectF> { throw std::runtime_error("no screen"); }, true, {}};
    EXPECT_EQ(WindowGeometry::_availableRect(throwing), QRectF(0, 0, 1280, 800));
    // An environment left at its defaults gives the same fallback, so a caller may omit the
    // getter.
    EXPECT_EQ(WindowGeometry::_availableRect({}), QRectF(0, 0, 1280, 800));
}

// Members are built in the order they are declared and destroyed in reverse: dir has to exist
// before prefs takes its path, and the window goes before the store does. The WindowGeometry
// itself is a local of the test, so it is gone before the fixture members its saved handler writes
// to.
class WindowGeometryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests destroy and replace windows; without this, closing the last one could make the
        // application quit in the middle of a run.
        QApplication::setQuitOnLastWindowClosed(false);
        window = std::make_unique<QWidget>();
    }

    // The outer dereference takes the load as successful; the optional inside tells whether a
    // frame is stored at all.
    std::optional<WindowGeometryData> stored() const { return *runTask(prefs.loadWindowGeometry()); }
    // A failed ASSERT here leaves this helper but not the calling test, which goes on with the
    // failure recorded.
    void store(const WindowGeometryData &g) const { ASSERT_TRUE(runTask(prefs.saveWindowGeometry(g))); }

    // The handler is connected after init() has finished, so saves lists what is written later,
    // through changes to the window. The geometry is also the context object of the connection,
    // which therefore ends with it.
    std::unique_ptr<WindowGeometry> start(WindowGeometryEnvironment env = onArea(kArea))
    {
        auto geometry = std::make_unique<WindowGeometry>(prefs, window.get(), std::move(env));
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(runTask(geometry->init()));
        QObject::connect(geometry.get(), &WindowGeometry::saved, geometry.get(), [this](const WindowGeometryData &g) {
            saves.append(g);
            savedAt.append(clock.elapsed());
        });
        return geometry;
    }

    void show()
    {
        window->show();
        // Moves and state changes made before the window system has exposed the window might be
        // lost or come back altered, so the tests wait for it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // For a top-level widget pos() includes the window decoration and size() does not. The saved
    // values are compared with x(), y(), width() and height(), which follow the same convention.
    QRect frameOf() const { return QRect(window->pos(), window->size()); }

    TempDir dir;
    UiPrefsStore prefs{dir.path()};
    std::unique_ptr<QWidget> window;
    QList<WindowGeometryData> saves;
    QList<qint64> savedAt;
    QElapsedTimer clock;
};

TEST_F(WindowGeometryTest, FirstStartTakesTheDefaultFrameAndTheMinimumSize)
{
    auto geometry = start(onArea(QRectF(0, 0, 1000, 700)));
    EXPECT_EQ(window->minimumSize(), QSize(520, 660));
    EXPECT_EQ(frameOf(), QRect(240, 0, 520, 700));
    EXPECT_FALSE(window->isMaximized());

    // A screen smaller than the minimum: the minimum is limited to it.
    QWidget other;
    WindowGeometry tiny(prefs, &other, onArea(QRectF(0, 0, 480, 600)));
    ASSERT_TRUE(runTask(tiny.init()));
    // 480 x 600 is below the usual 520 x 660 in both directions. An unlimited minimum would force
    // the window past the edges of the screen.
    EXPECT_EQ(other.minimumSize(), QSize(480, 600));
    EXPECT_EQ(QRect(other.pos(), other.size()), QRect(0, 0, 480, 600));
}

TEST_F(WindowGeometryTest, SavedFrameIsRestoredAndMaximised)
{
    store({100, 100, 300, 300, false});
    auto geometry = start();
    EXPECT_EQ(frameOf(), QRect(100, 100, 520, 660));

    store({200, 50, 800, 700, true});
    // The first geometry is still alive when its window is destroyed here, so it has to cope with
    // losing the window.
    window = std::make_unique<QWidget>();
    auto second = start();
    // The test has not shown the window, so it still has its normal frame while already carrying
    // the maximised state; that frame is what a later un-maximise can go back to.
    EXPECT_EQ(frameOf(), QRect(200, 50, 800, 700));
    EXPECT_TRUE(window->windowState() & Qt::WindowMaximized);
}

// The entries go from a zero width and a coordinate given as text to a wrong JSON type and a file
// that is no JSON. start() also expects init() to succeed for each, so damage counts as no saved
// frame and not as an error.
TEST_F(WindowGeometryTest, BrokenStoredFramesMeanTheDefaultFrame)
{
    const char *entries[] = {
        R"({"windowGeometry": {"x": 10, "y": 10, "w": 0, "h": 700, "maximized": false}})",
        R"({"windowGeometry": {"x": "10", "y": 10, "w": 600, "h": 700}})",
        R"({"windowGeometry": [1, 2, 3]})",
        R"(not json at all)",
    };
    for (const char *entry : entries) {
        SCOPED_TRACE(entry);
        // The text goes straight into the store's own file, because saveWindowGeometry() could not
        // produce such content. It is closed before start() so that the data has reached the file
        // when it is read.
        QFile file(prefs._file());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(entry);
        file.close();
        window = std::make_unique<QWidget>();
        auto geometry = start();
        EXPECT_EQ(frameOf(), QRect(460, 35, 520, 830));
    }
}

TEST_F(WindowGeometryTest, WithoutWindowPlacementOnlySizeAndMaximisedStateAreRestored)
{
    store({300, 200, 900, 700, true});
    // A position that matches neither the saved 300, 200 nor the default, so a restore that moved
    // the window would show.
    window->move(7, 9);
    auto geometry = start(onArea(kArea, false));
    EXPECT_EQ(window->pos(), QPoint(7, 9));
    EXPECT_EQ(window->size(), QSize(900, 700));
    EXPECT_TRUE(window->windowState() & Qt::WindowMaximized);
}

TEST_F(WindowGeometryTest, ABurstOfMovesIsSavedOnce400MsAfterTheLast)
{
    auto geometry = start();
    clock.start();
    show();
    // Showing the restored window is not a change of the user's.
    spinFor(700ms);
    EXPECT_TRUE(saves.isEmpty());
    EXPECT_FALSE(stored());

    const QPoint origin = window->pos();
    qint64 lastMove = 0;
    // Twenty steps of 50 ms take about a second, well over the 400 ms delay. A timer that was not
    // started afresh by each change would fire in the middle of the burst.
    for (int i = 1; i <= 20; ++i) {
        window->move(origin + QPoint(i * 3, i));
        if (i % 5 == 0)
            window->resize(window->size() + QSize(2, 2));
        // Read after the move and the resize, so the delay is measured from the last change of the
        // step.
        lastMove = clock.elapsed();
        QTest::qWait(50);
        // A save may only come when the wait overran the delay (a heavily loaded machine).
        const qint64 waited = clock.elapsed() - lastMove;
        ASSERT_TRUE(saves.isEmpty() || waited >= 370) << "saved during the burst, after move " << i;
        if (!saves.isEmpty())
            GTEST_SKIP() << "the machine was too busy to move the window every 50 ms";
    }
    ASSERT_TRUE(waitUntil([&] { return !saves.isEmpty(); }, 3s));
    const qint64 delay = savedAt.first() - lastMove;
    EXPECT_GE(delay, 370); // a coarse timer may fire up to 5 % early
    EXPECT_LT(delay, 1500);
    // Longer than the delay once more, so that a second save still pending would arrive before the
    // count is checked.
    spinFor(700ms);
    ASSERT_EQ(saves.size(), 1);

    const WindowGeometryData expected{double(window->x()), double(window->y()), double(window->width()),
                                      double(window->height()), false};
    EXPECT_EQ(saves.first(), expected);
    EXPECT_EQ(stored(), expected);
    // The last step moves by 20 * 3 = 60 and 20. This makes sure the window really followed the
    // moves, since the expected frame was read from the window itself.
    EXPECT_EQ(window->pos(), origin + QPoint(60, 20));
}

TEST_F(WindowGeometryTest, MaximisingAndRestoringAreSaved)
{
    auto geometry = start();
    clock.start();
    show();
    window->showMaximized();
    ASSERT_TRUE(waitUntil([&] { return !saves.isEmpty(); }, 3s));
    EXPECT_TRUE(saves.last().maximized);
    EXPECT_TRUE(stored()->maximized);

    window->showNormal();
    // Un-maximising has to bring one further save; the first entry in saves is from maximising.
    ASSERT_TRUE(waitUntil([&] { return saves.size() == 2; }, 3s));
    EXPECT_FALSE(stored()->maximized);
}

TEST_F(WindowGeometryTest, ResetForgetsTheFrameAndTheDefaultIsSavedAgain)
{
    store({100, 120, 900, 700, false});
    auto geometry = start();
    clock.start();
    show();
    window->showMaximized();
    ASSERT_TRUE(waitUntil([&] { return !saves.isEmpty(); }, 3s));
    // Cleared after the save from maximising has come, so that the next wait can end only with a
    // save made after the reset.
    saves.clear();

    ASSERT_TRUE(runTask(WindowGeometry::resetToDefault(prefs, window.get(), onArea(kArea))));
    EXPECT_FALSE(window->isMaximized());
    EXPECT_EQ(frameOf(), QRect(460, 35, 520, 830));
    // The stored frame is already gone here, while the save caused by the window's change is still
    // waiting for its delay.
    EXPECT_FALSE(stored());

    // The reset does not write the default itself. The geometry made by start() still watches the
    // window, sees it change and saves the new frame after the delay.
    ASSERT_TRUE(waitUntil([&] { return !saves.isEmpty(); }, 3s));
    EXPECT_EQ(stored(), (WindowGeometryData{460, 35, 520, 830, false}));

    // Without a window only the stored frame goes.
    ASSERT_TRUE(runTask(WindowGeometry::resetToDefault(prefs, nullptr, onArea(kArea))));
    EXPECT_FALSE(stored());
}

TEST_F(WindowGeometryTest, AFrameIsSavedWithItsScaleAndRestoredAtAnotherOne)
{
    const auto atScale = [](QRectF area, double scale) {
        WindowGeometryEnvironment env = onArea(area);
        // onArea() sets no scale, so the getter is added afterwards.
        env.scaleFactor = [scale] { return scale; };
        return env;
    };
    store(WindowGeometryData{100, 50, 600, 420, false, 2});
    auto geometry = start(atScale(QRectF(0, 0, 2880, 1800), 1));
    EXPECT_EQ(frameOf(), QRect(200, 100, 1200, 840));
    show();
    window->move(240, 120);
    ASSERT_TRUE(waitUntil([&] { return !saves.isEmpty(); }, 3s));
    // The record is replaced as a whole: the new position, the converted size and the scale now in
    // force, 1, in place of the 2 it was saved with.
    EXPECT_EQ(stored(), (WindowGeometryData{240, 120, 1200, 840, false, 1}));
}

TEST_F(WindowGeometryTest, WithoutAWindowInitDoesNothing)
{
    store({100, 100, 600, 700, false});
    WindowGeometry geometry(prefs, nullptr, onArea(kArea));
    EXPECT_TRUE(runTask(geometry.init()));
    EXPECT_TRUE(runTask(geometry.init())); // once only, and harmless again
    // Called directly, as there is no window to report a move. If it started a save, the 600 ms
    // that follow would be enough for it to overwrite the stored frame.
    geometry.onWindowMove();
    spinFor(600ms);
    EXPECT_EQ(stored(), (WindowGeometryData{100, 100, 600, 700, false}));
}

} // namespace
