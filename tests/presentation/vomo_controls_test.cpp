/*
 * Drives the custom widgets with synthetic mouse, key and wheel events and checks their state,
 * geometry and signals. Animations are either cut short through the shared reduced-motion flag or
 * stepped by hand with setCurrentTime, so the tests need not wait for real time to pass. Dialog
 * tests share a fixture that owns a shown window; the route opened over it reports its outcome
 * through a signal or an awaited task. Later tests cover layout, scrollbars, decoration and the
 * logo.
 */
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/ostrel_logo.h"
#include "presentation/widgets/vomo_dialog.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "presentation/widgets/vomo_lime_orb.h"
#include "presentation/widgets/vomo_orb_glyph.h"
#include "presentation/widgets/vomo_phone_floating.h"
#include "presentation/widgets/vomo_scrollbar.h"
#include "presentation/widgets/vomo_section.h"

#include "support/coro_helpers.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// Sets the global motion flag for one scope. The destructor writes false instead of the earlier
// value, so an inner instance would also end the reduced motion of an outer one.
struct ReducedMotion {
    explicit ReducedMotion(bool on) { VomoMotion::setReduced(on); }
    ~ReducedMotion() { VomoMotion::setReduced(false); }
};

QPoint centre(const QRectF &r) { return r.center().toPoint(); }

TEST(VomoGlossyButton, PressReleaseRunsOnceAndScalesBack)
{
    ReducedMotion reduced(true); // scale changes at once
    VomoGlossyButton button("Send");
    button.resize(button.sizeHint());
    button.show();
    QSignalSpy clicked(&button, &QAbstractButton::clicked);
    // Aims at the drawn box, not at the widget's full rectangle.
    const QPoint at = centre(button.boxRect());
    QTest::mousePress(&button, Qt::LeftButton, {}, at);
    EXPECT_TRUE(button.pressedFlag());
    EXPECT_DOUBLE_EQ(button.scale(), VomoGlossyButton::kPressedScale);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, at);
    EXPECT_FALSE(button.pressedFlag());
    EXPECT_DOUBLE_EQ(button.scale(), 1.0);
    EXPECT_EQ(clicked.count(), 1);

    // Pressed, then released outside: no action, back to 1.0.
    QTest::mousePress(&button, Qt::LeftButton, {}, at);
    // The pointer leaves before the release, so the press has to be cancelled: the scale returns
    // but the click count stays at 1.
    QTest::mouseMove(&button, QPoint(-40, -40));
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(-40, -40));
    EXPECT_FALSE(button.pressedFlag());
    EXPECT_DOUBLE_EQ(button.scale(), 1.0);
    EXPECT_EQ(clicked.count(), 1);
}

TEST(VomoGlossyButton, PressAnimatesWithOvershoot)
{
    ReducedMotion reduced(false);
    VomoGlossyButton button("Go");
    button.resize(button.sizeHint());
    button.show();
    QTest::mousePress(&button, Qt::LeftButton, {}, centre(button.boxRect()));
    auto *anim = button.findChild<QVariantAnimation *>();
    ASSERT_NE(anim, nullptr);
    EXPECT_EQ(anim->duration(), VomoGlossyButton::kPressMs);
    // The spring curve overshoots past the pressed scale before settling on it.
    qreal lowest = 1.0;
    // Steps the animation by hand and records the smallest scale on the way. The final check needs
    // the loop to land exactly on kPressMs, which holds only while that constant is a multiple of
    // 5.
    for (int ms = 0; ms <= VomoGlossyButton::kPressMs; ms += 5) {
        anim->setCurrentTime(ms);
        lowest = std::min(lowest, button.scale());
    }
    EXPECT_LT(lowest, VomoGlossyButton::kPressedScale);
    EXPECT_NEAR(button.scale(), VomoGlossyButton::kPressedScale, 1e-9);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, centre(button.boxRect()));
}

TEST(VomoOrbGlyph, OpticalOffsets)
{
    // At size 18 the send glyph moves by -0.08 and 0.06 of its size, and play by 0.1 to the right.
    // QPointF compares with a small tolerance, so rounding in the products does no harm.
    EXPECT_EQ(VomoOrbGlyph::opticalOffset("send", 18), QPointF(-1.44, 1.08));
    EXPECT_EQ(VomoOrbGlyph::opticalOffset("play", 18), QPointF(1.8, 0));
    EXPECT_EQ(VomoOrbGlyph::opticalOffset("pause", 18), QPointF(0, 0));
    EXPECT_EQ(VomoOrbGlyph::opticalOffset("check", 40), QPointF(0, 0));
}

TEST(VomoLimeOrb, DisabledOrbIgnoresTapsAndFades)
{
    auto *glyph = new VomoOrbGlyph("send", 18);
    VomoLimeOrb orb(glyph, 40);
    int taps = 0;
    orb.setTapAction([&] { ++taps; });
    orb.show();
    const QPoint at = centre(orb.circleRect());
    QTest::mouseClick(&orb, Qt::LeftButton, {}, at);
    EXPECT_EQ(taps, 1);
    EXPECT_DOUBLE_EQ(orb.drawOpacity(), 1.0);

    // The tap action stays set while the orb is disabled, which is why taps work again below
    // without another setTapAction. Both the orb and its glyph must carry the reduced opacity.
    orb.setOrbEnabled(false);
    QTest::mouseClick(&orb, Qt::LeftButton, {}, at);
    EXPECT_EQ(taps, 1);
    EXPECT_DOUBLE_EQ(orb.drawOpacity(), VomoLimeOrb::kDisabledOpacity);
    EXPECT_DOUBLE_EQ(glyph->opacity(), VomoLimeOrb::kDisabledOpacity);

    orb.setOrbEnabled(true);
    QTest::mouseClick(&orb, Qt::LeftButton, {}, QPoint(1, 1)); // in the glow, outside the hit square
    EXPECT_EQ(taps, 1);
    QTest::mouseClick(&orb, Qt::LeftButton, {}, at);
    EXPECT_EQ(taps, 2);
}

TEST(VomoLimeOrb, WithoutActionTakesNoTaps)
{
    // The third argument widens the hit square to 48 around a 36 circle, so the widget must be at
    // least that wide.
    VomoLimeOrb orb(new VomoOrbGlyph("play", 16), 36, 48.0);
    EXPECT_FALSE(orb.hasTapAction());
    EXPECT_GE(orb.width(), 48);
    EXPECT_EQ(orb.hitRect().size(), QSizeF(48, 48));
    orb.show();
    QTest::mouseClick(&orb, Qt::LeftButton, {}, centre(orb.circleRect())); // nothing to run, no crash
    EXPECT_EQ(orb.cursor().shape(), Qt::ArrowCursor);
}

TEST(VomoDialog, EntranceCurves)
{
    EXPECT_DOUBLE_EQ(VomoDialogRoute::fadeAt(0), 0);
    // The fade uses only the first 0.7 of the progress, so 0.35 is its midpoint. Progress outside
    // 0 to 1 is clamped, as the checks at -1 and 2 show.
    EXPECT_DOUBLE_EQ(VomoDialogRoute::fadeAt(0.7), 1);
    EXPECT_DOUBLE_EQ(VomoDialogRoute::fadeAt(0.9), 1);
    EXPECT_GT(VomoDialogRoute::fadeAt(0.35), 0.5); // ease-out: past half at half time
    EXPECT_DOUBLE_EQ(VomoDialogRoute::scaleAt(0), 0.92);
    EXPECT_NEAR(VomoDialogRoute::scaleAt(1), 1.0, 1e-9);
    qreal highest = 0;
    for (int i = 0; i <= 100; ++i)
        highest = std::max(highest, VomoDialogRoute::scaleAt(i / 100.0));
    EXPECT_GT(highest, 1.0); // the slight overshoot
    EXPECT_DOUBLE_EQ(VomoDialogRoute::fadeAt(-1), 0);
    EXPECT_NEAR(VomoDialogRoute::scaleAt(2), 1.0, 1e-9);
}

// Builds dialog content that closes the route with a fixed result when clicked. The lambda holds
// the route by reference, so the route is also the connection's context object: Qt drops the
// connection when the route dies. The result is captured by value and outlives the caller's
// argument.
QWidget *panel(VomoDialogRoute &route, const QVariant &result)
{
    auto *box = new QPushButton("OK");
    box->setFixedSize(200, 120);
    QObject::connect(box, &QPushButton::clicked, &route, [&route, result] { route.close(result); });
    return box;
}

// A shown window to open dialogs over; transitions complete at once unless a test says otherwise.
class DialogWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->show();
    }

    // Declared before the window so that it is destroyed after it; the window and any open route
    // are torn down while motion is still reduced.
    ReducedMotion reduced{true};
    std::unique_ptr<QWidget> window;
};

TEST_F(DialogWindow, BarrierClickGivesNoResult)
{
    // The outer optional tells whether finished was emitted at all, the inner one whether it
    // carried a result. A dismissed dialog must set the outer and leave the inner empty.
    std::optional<std::optional<QVariant>> outcome;
    VomoDialogRoute *route = openVomoDialog(window.get(), [](VomoDialogRoute &r) { return panel(r, 7); });
    QObject::connect(route, &VomoDialogRoute::finished, [&](std::optional<QVariant> r) { outcome = r; });
    EXPECT_EQ(route->geometry(), window->rect());
    EXPECT_DOUBLE_EQ(route->progress(), 1.0); // reduced motion: shown at once
    EXPECT_TRUE(route->content()->isVisible());
    QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
}

TEST_F(DialogWindow, ContentClosesWithItsResult)
{
    QPointer<QWidget> content;
    auto task = showVomoDialog(window.get(), [&](VomoDialogRoute &r) {
        content = panel(r, QStringLiteral("chosen"));
        return content.data();
    });
    // The builder has already run although nothing has awaited the task yet, so the panel can be
    // clicked first and the result collected afterwards.
    ASSERT_TRUE(content);
    QTest::mouseClick(content, Qt::LeftButton);
    const auto result = ostrel::test::runTask(std::move(task));
    ASSERT_TRUE(result.has_value()); // the task finished
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->toString(), "chosen");
}

TEST_F(DialogWindow, ClosingTheWindowCompletesWithNoResult)
{
    auto task = showVomoDialog(window.get(), [](VomoDialogRoute &r) { return panel(r, 3); });
    // Destroying the window deletes the route as its child. The task must still complete, with an
    // empty result, or the code awaiting it would hang; the time limit turns such a hang into a
    // failure.
    window.reset(); // takes the route down without a close
    const auto result = ostrel::test::runTask(std::move(task), std::chrono::milliseconds(2000));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

TEST_F(DialogWindow, TabStaysInThePanelAndFocusReturnsOnClose)
{
    auto *below = new QLineEdit(window.get());
    below->show();
    // Qt gives keyboard focus only to widgets in the active window, so without this the hasFocus
    // checks would fail.
    QApplication::setActiveWindow(window.get());
    below->setFocus();
    ASSERT_TRUE(below->hasFocus());
    QLineEdit *first = nullptr;
    QLineEdit *second = nullptr;
    VomoDialogRoute *route = openVomoDialog(window.get(), [&](VomoDialogRoute &) {
        auto *panelWidget = new QWidget;
        auto *layout = new QVBoxLayout(panelWidget);
        first = new QLineEdit;
        second = new QLineEdit;
        layout->addWidget(first);
        layout->addWidget(second);
        return panelWidget;
    });
    first->setFocus();
    // Each Tab goes to whichever widget has focus at that moment, so a focus that escaped to the
    // line edit below would be caught on the very step where it happened.
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(first->hasFocus() || second->hasFocus()) << i;
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    const bool wasFirst = first->hasFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_NE(first->hasFocus(), wasFirst); // it does move, between the two
    route->dismiss();
    EXPECT_TRUE(below->hasFocus());
}

TEST_F(DialogWindow, EscapeDismissesAndEntranceAnimates)
{
    // Overrides the fixture's reduced motion before opening, so that the route has an entrance to
    // step through.
    VomoMotion::setReduced(false);
    VomoDialogRoute *route = openVomoDialog(window.get(), [](VomoDialogRoute &r) { return panel(r, 1); });
    auto *anim = route->findChild<QVariantAnimation *>();
    ASSERT_NE(anim, nullptr);
    EXPECT_EQ(anim->duration(), VomoDialogRoute::kTransitionMs);
    EXPECT_FALSE(route->content()->isVisible()); // drawn from a snapshot while it grows in
    anim->setCurrentTime(VomoDialogRoute::kTransitionMs);
    EXPECT_TRUE(route->content()->isVisible());
    QSignalSpy finished(route, &VomoDialogRoute::finished);
    // The key is sent to the content, not the route, so Escape must work while focus is inside the
    // panel.
    QTest::keyClick(route->content(), Qt::Key_Escape);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(finished.first().first().value<std::optional<QVariant>>().has_value());
}

TEST(VomoSection, EmptySectionIsAFramedBoxOfItsInsets)
{
    VomoSection section(nullptr, {}, QMargins(12, 10, 12, 10), QMargins(4, 4, 4, 4));
    section.adjustSize();
    // Insets and outer margins both count: 12 + 12 + 8 across and 10 + 10 + 8 down, where 8 is
    // twice the margin of 4. The box itself leaves out just the margins.
    EXPECT_EQ(section.minimumSizeHint(), QSize(12 + 12 + 8, 10 + 10 + 8));
    EXPECT_EQ(section.boxRect(), QRectF(section.rect().marginsRemoved(QMargins(4, 4, 4, 4))));

    auto *a = new QLabel("a");
    auto *b = new QLabel("b");
    VomoSection full(new QLabel("Header"), {a, b}, QMargins(10, 10, 10, 10));
    full.resize(300, full.sizeHint().height());
    full.show();
    EXPECT_EQ(a->width(), 280); // children stretch to the column's width
    EXPECT_EQ(b->width(), 280);
}

TEST(VomoScrollBehavior, MouseDragDoesNotScrollWheelDoes)
{
    QListWidget list;
    for (int i = 0; i < 200; ++i)
        list.addItem(QStringLiteral("row %1").arg(i));
    list.resize(200, 200);
    vomoScrollArea(&list);
    list.show();
    auto *bar = qobject_cast<VomoScrollBar *>(list.verticalScrollBar());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->thickness(), 6);
    EXPECT_DOUBLE_EQ(bar->thumbRadius(), 3);
    ASSERT_GT(bar->maximum(), 0);

    QWidget *viewport = list.viewport();
    // Drags up by 130 pixels, which would move the list if dragging scrolled it.
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(50, 150));
    QTest::mouseMove(viewport, QPoint(50, 20));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(50, 20));
    EXPECT_EQ(bar->value(), 0);

    // An angle delta of -120 is one wheel notch towards the user, so the bar's value must rise
    // from 0.
    QWheelEvent wheel(QPointF(50, 100), viewport->mapToGlobal(QPointF(50, 100)), QPoint(0, -60), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    EXPECT_GT(bar->value(), 0);

    VomoScrollBar thin(Qt::Vertical, true);
    EXPECT_EQ(thin.thickness(), 4);
    EXPECT_DOUBLE_EQ(thin.thumbRadius(), 2);
}

TEST(VomoRawScrollbar, MirrorsAndDrivesItsController)
{
    QScrollBar controller(Qt::Vertical);
    controller.setRange(0, 500);
    controller.setPageStep(100);
    controller.setValue(40);
    VomoRawScrollbar bar(&controller);
    EXPECT_EQ(bar.maximum(), 500);
    EXPECT_EQ(bar.pageStep(), 100);
    EXPECT_EQ(bar.value(), 40);
    controller.setValue(200);
    EXPECT_EQ(bar.value(), 200);
    bar.setValue(320); // a thumb drag
    EXPECT_EQ(controller.value(), 320);
    // Shrinking the range clamps the controller from 320 to 100, and the mirror has to follow both
    // the new maximum and the new value.
    controller.setRange(0, 100);
    EXPECT_EQ(bar.maximum(), 100);
    EXPECT_EQ(bar.value(), 100);
}

TEST(VomoPhoneFloating, Decoration)
{
    const VomoBoxDecoration light = VomoPhoneFloating::decoration(*VomoColors::light(), false, 22);
    EXPECT_EQ(light.fill.color(), VomoColors::light()->fieldBg);
    EXPECT_EQ(light.borderColor, VomoColors::light()->inputBorder);
    EXPECT_EQ(light.radius, 22);
    ASSERT_EQ(light.shadows.size(), 1);
    // The shadow is much stronger on dark: 0.38 gives an alpha of 97, against 26 for 0.10 on
    // light.
    EXPECT_EQ(light.shadows[0].color.alpha(), qRound(0.10 * 255));
    EXPECT_EQ(light.shadows[0].offset, QPointF(0, 4));
    EXPECT_EQ(light.shadows[0].blurRadius, 18);
    const VomoBoxDecoration dark = VomoPhoneFloating::decoration(*VomoColors::dark(), true, 10);
    EXPECT_EQ(dark.shadows[0].color.alpha(), qRound(0.38 * 255));
}

// Every logo draws the one decoded asset, kept no larger than a logo draws it: a page with logos costs no
// decode of its own.
TEST(OstrelLogo, LogosShareOneDecodedAsset)
{
    OstrelLogo::preload();
    OstrelLogo first;
    OstrelLogo second(48, 12);
    ASSERT_FALSE(first.image().isNull()) << "the asset was not found";
    // QImage copies that share their pixel data have the same cache key, so equal keys mean one
    // decoded image despite the different constructor arguments.
    EXPECT_EQ(first.image().cacheKey(), second.image().cacheKey());
    EXPECT_LE(first.image().width(), 128);
    EXPECT_LE(first.image().height(), 128);
}

TEST(OstrelLogo, SizeLabelAndImage)
{
    OstrelLogo logo;
    EXPECT_EQ(logo.size(), QSize(34, 34));
    EXPECT_EQ(logo.accessibleName(), "Ostrel");
    // Twice as wide as high, unlike the square logo. Covering 34 by 34 scales it by 34/32 to 68 by
    // 34, and the sides are cropped.
    QImage img(64, 32, QImage::Format_ARGB32);
    img.fill(Qt::red);
    logo.setImage(img);
    const QImage shot = logo.grab().toImage();
    EXPECT_EQ(shot.pixelColor(17, 17), QColor(Qt::red)); // scaled to cover
    EXPECT_EQ(shot.pixelColor(33, 17), QColor(Qt::red));
    EXPECT_NE(shot.pixelColor(0, 0), QColor(Qt::red)); // the rounded corner is clipped
}

} // namespace
