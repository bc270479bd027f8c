/*
 * Checks how the controller turns a mode and the desktop's dark flag into a colour set, how it
 * blends from one set to the next, and how widgets find the controller that applies to them.
 * Switches are made instant or stepped by hand through the switch animation, so no check waits for
 * real time. The reduced-motion flag and the application's style sheet are shared by the whole
 * process, so the tests that set them reset them before they end.
 */
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QVariantAnimation>
#include <QWidget>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

TEST(VomoThemeController, ModesPickTheSets)
{
    VomoThemeController c(VomoThemeMode::Light);
    // With no duration a mode change is complete when setMode returns, so the colours can be
    // compared on the next line. The comparisons are of pointers: a finished switch hands out the
    // shared set.
    c.setSwitchDuration(0);
    EXPECT_FALSE(c.isDark());
    EXPECT_EQ(c.vomo(), VomoColors::light());
    c.setMode(VomoThemeMode::Dark);
    EXPECT_TRUE(c.isDark());
    EXPECT_EQ(c.vomo(), VomoColors::dark());
    EXPECT_TRUE(c.theme().dark);

    // Set while the mode is still Dark, so the desktop's value is known before System starts to
    // follow it.
    c.setSystemDark(false);
    c.setMode(VomoThemeMode::System);
    EXPECT_FALSE(c.isDark());
    c.setSystemDark(true);
    EXPECT_TRUE(c.isDark());
    EXPECT_EQ(c.vomo(), VomoColors::dark());
    c.setSystemDark(false);
    EXPECT_EQ(c.vomo(), VomoColors::light());
    // An explicit mode ignores the desktop.
    c.setMode(VomoThemeMode::Dark);
    c.setSystemDark(false);
    EXPECT_TRUE(c.isDark());
}

TEST(VomoThemeController, SwitchInterpolatesAndEndsOnTheSet)
{
    VomoThemeController c(VomoThemeMode::Light);
    QSignalSpy tokens(&c, &VomoThemeController::tokensChanged);
    QSignalSpy dark(&c, &VomoThemeController::darkChanged);
    c.setMode(VomoThemeMode::Dark);
    ASSERT_TRUE(c.isSwitching());
    EXPECT_EQ(dark.count(), 1);
    EXPECT_TRUE(c.isDark()); // the target is dark from the start

    // Moving the animation by hand updates the colours within the call, with no event loop.
    c.switchAnimation()->setCurrentTime(VomoThemeController::kSwitchMs / 2);
    EXPECT_EQ(*c.vomo(), lerpColors(*VomoColors::light(), *VomoColors::dark(), 0.5));

    // Reversing mid-way starts from the colours on screen.
    const VomoColors halfway = *c.vomo();
    // For a channel that is 0 in light and 200 in dark, the colour on screen is 100 here. Half of
    // the way back then gives 50, where a restart from the full dark set would give 100 and show
    // as a jump.
    c.setMode(VomoThemeMode::Light);
    c.switchAnimation()->setCurrentTime(VomoThemeController::kSwitchMs / 2);
    EXPECT_EQ(*c.vomo(), lerpColors(halfway, *VomoColors::light(), 0.5));

    c.switchAnimation()->setCurrentTime(VomoThemeController::kSwitchMs);
    EXPECT_FALSE(c.isSwitching());
    EXPECT_EQ(c.vomo(), VomoColors::light()); // the shared set itself, not a copy
    // One signal for each of the three steps is the minimum; the exact count is left open.
    EXPECT_GE(tokens.count(), 3);
}

TEST(VomoThemeController, ReducedMotionSwitchesAtOnce)
{
    VomoMotion::setReduced(true);
    VomoThemeController c(VomoThemeMode::Light);
    c.setMode(VomoThemeMode::Dark);
    EXPECT_FALSE(c.isSwitching());
    EXPECT_EQ(c.vomo(), VomoColors::dark());
    VomoMotion::setReduced(false);
}

TEST(VomoThemeController, AttachedRootsAndContext)
{
    VomoThemeController c(VomoThemeMode::Dark);
    c.setSwitchDuration(0);
    QWidget root;
    auto *child = new QWidget(&root);
    QWidget stray;
    c.attach(&root);
    // The child was not attached itself: the lookup reaches the controller through its parent. The
    // stray widget has no attached ancestor and gets the application's controller instead.
    EXPECT_EQ(VomoThemeController::of(child), &c);
    EXPECT_EQ(VomoContext::vomo(child), VomoColors::dark());
    EXPECT_TRUE(VomoContext::isDark(child));
    EXPECT_EQ(VomoThemeController::of(&stray), VomoThemeController::application());
    EXPECT_TRUE(qApp->styleSheet().isEmpty()); // tokens only, until it styles the application

    c.styleApplication();
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), VomoColors::dark()->appBg);
    EXPECT_TRUE(qApp->styleSheet().contains("QScrollBar"));
    EXPECT_EQ(QApplication::font().families().front(), "Tahoma");

    auto *label = new QLabel("text", &root);
    root.show();
    EXPECT_EQ(label->palette().color(QPalette::WindowText), VomoColors::dark()->text);
    // The label is already on screen and must take the new text colour without a call on the label
    // itself.
    c.setMode(VomoThemeMode::Light);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), VomoColors::light()->appBg);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), VomoColors::light()->text);
    // The sheet belongs to the whole process. If it stayed, the check above for an empty sheet
    // would fail on a repeated run.
    qApp->setStyleSheet({});
}

TEST(VomoThemeController, RootsForgetAControllerThatGoesAway)
{
    QWidget root;
    auto *child = new QWidget(&root);
    {
        // The inner scope destroys the controller while the root lives on, so a root that kept its
        // pointer would hand out a dangling one below.
        VomoThemeController c(VomoThemeMode::Dark);
        c.attach(&root);
        EXPECT_EQ(VomoThemeController::of(child), &c);
    }
    EXPECT_EQ(VomoThemeController::of(child), VomoThemeController::application());
}

TEST(VomoThemeLink, FollowsTheControllerOfItsPlace)
{
    VomoThemeController a(VomoThemeMode::Light);
    VomoThemeController b(VomoThemeMode::Dark);
    QWidget rootA;
    QWidget rootB;
    a.attach(&rootA);
    b.attach(&rootB);
    auto *w = new QWidget(&rootA);
    int changes = 0;
    // Creating the link does not call back: the count is still only 1 after the re-parenting
    // below. An owner has to do its first styling itself.
    auto *link = new VomoThemeLink(w, [&] { ++changes; });
    EXPECT_EQ(link->controller(), &a);
    EXPECT_FALSE(link->dark());

    w->setParent(&rootB); // re-parenting rebinds and restyles once
    EXPECT_EQ(link->controller(), &b);
    EXPECT_TRUE(link->dark());
    EXPECT_EQ(changes, 1);

    a.setSwitchDuration(0);
    a.setMode(VomoThemeMode::Dark); // the old controller no longer reaches it
    EXPECT_EQ(changes, 1);
    // Without a duration one mode change gives exactly one callback; an animated switch would
    // report its steps as well.
    b.setSwitchDuration(0);
    b.setMode(VomoThemeMode::Light);
    EXPECT_EQ(changes, 2);
}

} // namespace
