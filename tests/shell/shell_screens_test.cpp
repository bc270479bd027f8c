// The shell on screen: the four widths around the layout limits in both themes (written to <build>/screens/
// and compared with the committed references), the drawer's slide, the rail's contents, and the window keys
// reaching the shell while a text field has focus.
#include "shell_fakes.h"

#include "presentation/chat_pane/vomo_chat_motion.h"
#include "presentation/chat_pane/vomo_phone_chat_stack.h"
#include "presentation/settings/vomo_phone_settings_stack.h"
#include "presentation/shell/adaptive_chat_shell.h"
#include "presentation/shell/shell_placeholders.h"
#include "presentation/shell/vomo_empty_chat_hint.h"
#include "presentation/shell/vomo_rail.h"
#include "presentation/shell/vomo_rail_drawer_overlay.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_feedback_guide.h"
#include "presentation/widgets/vomo_search_field.h"
#include "support/coro_helpers.h"
#include "support/reference_shot.h"
#include "support/screenshot.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The macro has to expand to a string literal, as it is joined to the path at compile time; the
// references are then found in the source tree whatever directory the test runs from.
QString referenceDir() { return QStringLiteral(OSTREL_SOURCE_DIR "/tests/shell/references"); }

// Builds one shell over a fake chat source, with a theme and a data directory of its own. The
// order of the members matters: they are destroyed in reverse, so the shell goes before the theme
// controller attached to it, the directory it was given and the chat source it points to.
struct ShellRig {
    FakeChatSource chat;
    QTemporaryDir dir;
    std::unique_ptr<VomoThemeController> theme;
    std::unique_ptr<AdaptiveChatShell> shell;
    bool dark;

    explicit ShellRig(bool darkTheme, bool withChats = true) : dark(darkTheme)
    {
        theme = std::make_unique<VomoThemeController>(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        if (withChats) {
            // The 2 given here is what the rail badges are later checked against; the two other
            // sessions have 0. Changing it breaks the badge checks in OpenChatDrawerAndDemoRail.
            auto a = session("anna@example.org", 2, true, 300);
            a.displayName = QStringLiteral("Anna Kovalenko");
            a.lastMessage = QStringLiteral("See you at the station at nine");
            auto b = session("boris@example.org", 0, false, 200);
            b.displayName = QStringLiteral("Boris");
            b.lastMessage = QStringLiteral("Photo");
            auto own = session("me@example.org", 0, true, 100);
            chat.setSessions({own, a, b}, QStringLiteral("me@example.org"));
        }
        AdaptiveChatShellArgs args;
        // A fresh temporary directory for each rig keeps the preferences stored by one shell from
        // reaching the next.
        args.dataDir = dir.path();
        args.isDark = dark;
        args.onToggleTheme = [] {};
        ShellHooks hooks;
        hooks.defaultDomain = QStringLiteral("example.org");
        shell = std::make_unique<AdaptiveChatShell>(&chat, args, hooks);
        theme->attach(shell.get());
    }
    // Shows the shell at a given size and lets it settle, so that a test can check geometry right
    // after the call. ASSERT_TRUE needs a function returning void, which rules out doing this in
    // the constructor; on failure it leaves this function and not the calling test.
    void show(int width, int height = 640)
    {
        shell->resize(width, height);
        shell->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell.get()));
        spinFor(50ms); // the stored preferences arrive
        // Tests start with the focus on the shell itself and not on one of its children; a test
        // that needs a focused field sets it afterwards.
        shell->setFocus();
        QApplication::processEvents();
    }
    QString themeName() const { return dark ? QStringLiteral("dark") : QStringLiteral("light"); }
};

// Runs each test once per theme; the parameter is true for dark. Reduced motion makes slides end
// at once, so these tests can check end positions and take shots without waiting. The setting is
// global, hence the reset in TearDown; the plain TEST cases below set the mode they need
// themselves.
class ShellScreens : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        VomoMotion::setReduced(true);
        // Zero stops the text cursor from blinking; otherwise a shot could differ by the moment it
        // was taken.
        QApplication::setCursorFlashTime(0);
    }
    void TearDown() override { VomoMotion::setReduced(false); }
};

} // namespace

// Checks both sides of each limit. From 767 to 768 the single pane splits into a 261 px roster and
// a main pane, with the rail still in the drawer; from 1023 to 1024 the rail moves into the window
// and the roster grows to 281 px.
TEST_P(ShellScreens, FourWidthsAroundTheLayoutLimits)
{
    struct Case {
        int width;
        bool inlineRail;
        int rosterWidth; // 0: single pane, the roster fills the window
    };
    for (const Case &k : {Case{767, false, 0}, Case{768, false, 261}, Case{1023, false, 261}, Case{1024, true, 281}}) {
        // A new rig for each width lays the shell out from scratch, so no state is carried over
        // from the width before. Changing the width of a live shell is covered by the phone and
        // tablet tests.
        ShellRig rig(GetParam());
        rig.show(k.width);
        auto *shell = rig.shell.get();
        EXPECT_EQ(shell->inlineRail()->isVisible(), k.inlineRail) << k.width;
        // The window manager draws the title bar here: no band is kept free for one.
        EXPECT_EQ(shell->titleBand()->height(), 0);
        EXPECT_FALSE(shell->titleBand()->isVisible());
        if (k.rosterWidth) {
            EXPECT_EQ(shell->rosterBox()->width(), k.rosterWidth) << k.width;
            EXPECT_TRUE(shell->mainStack()->isVisible());
            // No chat has been opened, so the main pane shows the hint.
            EXPECT_EQ(shell->mainPane(), shell->emptyChatHint());
        } else {
            EXPECT_EQ(shell->rosterBox()->width(), k.width) << "single pane shows the roster alone";
            EXPECT_FALSE(shell->mainStack()->isVisible());
        }
        // The rig's hooks set nothing but the default domain, and the roster is then the
        // placeholder panel, which records the inputs it was given. static_cast does not check
        // this, so a rig with a roster of its own would need another cast.
        const auto *roster = static_cast<PlaceholderRosterPanel *>(shell->roster());
        // The callback that opens the drawer is set just where the rail is not inline: at 767, 768
        // and 1023, but not at 1024.
        EXPECT_EQ(bool(roster->inputs().onOpenDrawer), !k.inlineRail) << k.width;
        // Compact belongs to the middle layout alone: true at 768 and 1023, false at 767, where
        // the roster has the whole window, and at 1024.
        EXPECT_EQ(roster->inputs().compact, k.width >= 768 && k.width < 1024) << k.width;
        checkReferenceShot(shell, QStringLiteral("shell_%1_%2").arg(k.width).arg(rig.themeName()), referenceDir());
    }
}

TEST_P(ShellScreens, OpenChatDrawerAndDemoRail)
{
    ShellRig rig(GetParam());
    rig.show(900);
    auto *shell = rig.shell.get();
    // No wait is needed before the checks: with reduced motion the rail is at 0 as soon as the
    // call returns.
    shell->controller()->openRailDrawer();
    EXPECT_TRUE(shell->drawer()->scrim()->isVisible());
    EXPECT_EQ(shell->drawer()->railX(), 0);
    checkReferenceShot(shell, "shell_900_drawer_" + rig.themeName(), referenceDir());

    // A view button in the drawer switches the view and closes the drawer.
    QTest::mouseClick(shell->drawerRail()->button("rail-calls"), Qt::LeftButton);
    EXPECT_EQ(shell->controller()->view(), VomoShellView::calls);
    EXPECT_FALSE(shell->controller()->railOpen());
    // A tap on the scrim closes without switching.
    shell->controller()->openRailDrawer();
    // The point is in the scrim's own coordinates and well to the right of the rail, so the click
    // lands on the scrim. The view is still calls from the click before, which shows that this one
    // closed the drawer and switched nothing.
    QTest::mouseClick(shell->drawer()->scrim(), Qt::LeftButton, {}, QPoint(600, 300));
    EXPECT_FALSE(shell->controller()->railOpen());
    EXPECT_EQ(shell->controller()->view(), VomoShellView::calls);

    // The inline rail needs at least 1024 px, so its contents are checked on a second, wider rig.
    // The demo chrome is switched on before the order is read.
    ShellRig wide(GetParam());
    wide.show(1280, 760);
    wide.shell->controller()->setShowDemoChrome(true);
    wide.chat.setActive(QStringLiteral("anna@example.org"));
    EXPECT_EQ(wide.shell->inlineRail()->order(),
              (QStringList{"mark", "messages", "calls", "rooms", "line", "mail", "notes", "calendar", "reminders",
                           "line", "agentmail", "line", "search", "contacts", "simulate-call", "theme", "settings"}));
    // Both badges come from the rig's sessions with 2, 0 and 0 unread: the messages badge adds
    // them up to 2, while the contacts badge counts the one chat that has any.
    EXPECT_EQ(wide.shell->inlineRail()->button("rail-messages")->badge(), 2);
    EXPECT_EQ(wide.shell->inlineRail()->button("rail-contacts")->badge(), 1) << "chats with unread, not messages";
    checkReferenceShot(wide.shell.get(), "shell_1280_demo_chat_" + wide.themeName(), referenceDir());
}

TEST_P(ShellScreens, NarrowSettingsAndFeedbackInbox)
{
    ShellRig rig(GetParam());
    rig.show(600);
    auto *c = rig.shell->controller();
    // At 600 px the settings view opens on its tab list, and choosing a tab brings the pane over
    // it. The stack's value runs from 0, tab list, to 1, pane fully in, where the main stack's
    // left edge lies on the shell's.
    c->go(VomoShellView::settings);
    EXPECT_TRUE(rig.shell->rosterBox()->isVisible()) << "the tab list first";
    c->selectSettingsTab(VomoSettingsTab::appearance);
    EXPECT_TRUE(rig.shell->mainStack()->isVisible());
    ASSERT_NE(rig.shell->phoneSettingsStack(), nullptr);
    EXPECT_EQ(rig.shell->phoneSettingsStack()->value(), 1) << "reduced motion: at once";
    EXPECT_EQ(rig.shell->mainStack()->mapTo(rig.shell.get(), QPoint(0, 0)).x(), 0);
    saveScreenshot(rig.shell.get(), "shell_600_settings_pane_" + rig.themeName());
    const auto *pane = static_cast<PlaceholderSettingsPane *>(rig.shell->mainPane());
    EXPECT_TRUE(pane->inputs().compact);
    // The pane covers the tab list in this layout, so it gets a back action to return to it.
    EXPECT_TRUE(bool(pane->inputs().onBack));

    // Here the account's own address is the feedback address. The source is declared before the
    // shell that points to it, so it outlives it. At 1100 px the main pane stands beside the
    // roster, and with no chat open it holds the hint being checked.
    FakeChatSource inboxChat;
    inboxChat.setSessions({session("feedback@example.org")}, QStringLiteral("feedback@example.org"));
    AdaptiveChatShell inbox(&inboxChat, {}, {});
    inbox.resize(1100, 600);
    inbox.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&inbox));
    ASSERT_NE(inbox.emptyChatHint(), nullptr);
    EXPECT_EQ(inbox.emptyChatHint()->guide(), nullptr) << "the inbox itself gets no feedback button";
    EXPECT_EQ(inbox.emptyChatHint()->line()->text(), QStringLiteral("Select a conversation to start chatting"));
}

// The name function gives readable test names, ending in /dark or /light. googletest expands the
// suite when the tests are registered at run time, so the TEST_P that follows this line is
// instantiated as well.
INSTANTIATE_TEST_SUITE_P(Themes, ShellScreens, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "dark" : "light"; });

// Saves pictures of the three layouts, first with the roster alone and then with a chat open,
// without comparing them with references: 700 px is the single pane, 900 px has two panes and a
// drawer, 1280 px has the inline rail.
TEST_P(ShellScreens, ShellAtPhoneTabletAndDesktopWidths)
{
    for (int width : {700, 900, 1280}) {
        ShellRig rig(GetParam());
        rig.show(width, 700);
        saveScreenshot(rig.shell.get(), QStringLiteral("shell_roster_%1_%2").arg(width).arg(rig.themeName()));
        rig.chat.setActive(QStringLiteral("anna@example.org"));
        QApplication::processEvents();
        saveScreenshot(rig.shell.get(), QStringLiteral("shell_chat_%1_%2").arg(width).arg(rig.themeName()));
    }
}

// The single-pane chat slides in over the roster, goes back with a drag on the left edge strip and leaves
// with its animation when the pane closes; Escape closes through the stack too.
TEST(ShellPhoneStack, ChatSlidesInAndSwipesBack)
{
    // Real animations are needed here, as the test measures durations and looks at states on the
    // way.
    VomoMotion::setReduced(false);
    ShellRig rig(false);
    rig.show(700);
    auto *shell = rig.shell.get();
    VomoPhoneChatStack *stack = shell->phoneChatStack();
    ASSERT_NE(stack, nullptr);
    // The value is the chat's position: 0 means it is out and the roster is free, 1 means it
    // covers the roster. With nothing to close, the hook reports false.
    EXPECT_EQ(stack->value(), 0);
    EXPECT_FALSE(shell->controller()->hooks().phoneStackCanClose());

    QElapsedTimer clock;
    // Started before the chat is opened, so the measured time cannot be shorter than the slide.
    // The 10 ms taken off below allow for timer rounding.
    clock.start();
    rig.chat.setActive(QStringLiteral("anna@example.org"));
    EXPECT_TRUE(stack->animating());
    EXPECT_TRUE(waitUntil([&] { return stack->value() == 1 && !stack->animating(); }, 3s));
    EXPECT_GE(clock.elapsed(), VomoPhoneChatStack::kForwardMs - 10);
    EXPECT_TRUE(shell->mainStack()->isVisible());
    EXPECT_TRUE(shell->controller()->hooks().phoneStackCanClose());
    const QRect strip(stack->edgeStrip()->mapTo(shell, QPoint(0, 0)), stack->edgeStrip()->size());
    // The strip lies on the left edge, kEdgeWidth wide and as high as the stack. Its y is compared
    // with itself and so is not checked.
    EXPECT_EQ(strip, QRect(0, strip.y(), VomoPhoneChatStack::kEdgeWidth, stack->height()));

    // A slow drag from the edge past the middle: the chat follows the pointer, then slides out and closes.
    QWidget *edge = stack->edgeStrip();
    QTest::mousePress(edge, Qt::LeftButton, {}, QPoint(10, 300));
    QTest::mouseMove(edge, QPoint(400, 300));
    // The pointer went from x 10 to x 400, which is 390 of 700 px, so the value falls from 1 to
    // about 0.44. That is below the middle, so letting go closes the chat.
    EXPECT_NEAR(stack->value(), 1 - 390.0 / 700, 0.01);
    EXPECT_TRUE(rig.chat.state()->activeChatJid.has_value()) << "still open while dragging";
    // The pause before the release makes the drag a slow one, so the position decides and not the
    // speed of the last move.
    QTest::qWait(150);
    QTest::mouseRelease(edge, Qt::LeftButton, {}, QPoint(400, 300));
    EXPECT_TRUE(stack->animating());
    // The chat is closed at the end of the slide out, so once the active chat is gone the value
    // has already reached 0.
    EXPECT_TRUE(waitUntil([&] { return !rig.chat.state()->activeChatJid.has_value(); }, 3s));
    EXPECT_EQ(stack->value(), 0);
    EXPECT_FALSE(shell->mainStack()->isVisible());

    // The pane's close and Escape both animate away before the chat closes.
    for (int round = 0; round < 2; ++round) {
        rig.chat.setActive(QStringLiteral("anna@example.org"));
        ASSERT_TRUE(waitUntil([&] { return stack->value() == 1 && !stack->animating(); }, 3s));
        clock.restart();
        // Round 0 uses the close action given to the pane, round 1 the controller's close. No key
        // is sent here; Escape itself is pressed in the ShellKeysOnScreen test.
        if (round == 0)
            static_cast<PlaceholderChatPane *>(shell->mainPane())->inputs().onClose();
        else
            shell->controller()->closeActiveDetail();
        EXPECT_TRUE(rig.chat.state()->activeChatJid.has_value()) << "the chat stays during the slide out";
        EXPECT_TRUE(waitUntil([&] { return !rig.chat.state()->activeChatJid.has_value(); }, 3s)) << round;
        EXPECT_GE(clock.elapsed(), VomoPhoneChatStack::kReverseMs - 10) << round;
    }

    // Wider than the single pane: the roster and the pane stand side by side again.
    rig.chat.setActive(QStringLiteral("anna@example.org"));
    shell->resize(900, 640);
    QApplication::processEvents();
    // The stack exists in the single-pane layout alone. It is asked for again after narrowing, and
    // the pointer kept in `stack` must not be used from here on.
    EXPECT_EQ(shell->phoneChatStack(), nullptr);
    EXPECT_EQ(shell->rosterBox()->width(), 261);
    EXPECT_TRUE(shell->mainStack()->isVisible());
    EXPECT_FALSE(shell->controller()->hooks().phoneStackCanClose());
    shell->resize(700, 640);
    QApplication::processEvents();
    ASSERT_NE(shell->phoneChatStack(), nullptr);
    EXPECT_EQ(shell->phoneChatStack()->value(), 1) << "an open chat shows at once when the window narrows";
}

// Below 768 px the settings tab list fills the window and the chosen tab's pane slides in over it; the back
// action slides it out before the tab list is the page again.
TEST(ShellPhoneStack, SettingsPaneSlidesInOverTheTabList)
{
    VomoMotion::setReduced(false);
    ShellRig rig(false);
    rig.show(700);
    auto *shell = rig.shell.get();
    auto *c = shell->controller();
    c->go(VomoShellView::settings);
    // One stack exists at a time, chosen by the view: settings replaces the chat stack, and going
    // back to messages replaces the settings stack.
    EXPECT_EQ(shell->phoneChatStack(), nullptr);
    VomoPhoneSettingsStack *stack = shell->phoneSettingsStack();
    ASSERT_NE(stack, nullptr);
    EXPECT_FALSE(stack->detailOpen());
    EXPECT_FALSE(shell->mainStack()->isVisible());
    EXPECT_EQ(shell->rosterBox()->width(), 700);

    QElapsedTimer clock;
    clock.start();
    c->selectSettingsTab(VomoSettingsTab::appearance);
    EXPECT_TRUE(stack->animating());
    // Catches the slide on its way, where the pane's left edge is strictly between 0 and 700. The
    // range is wide because waitUntil has to find a frame inside it.
    ASSERT_TRUE(waitUntil([&] { return stack->value() > 0.2 && stack->value() < 0.9; }, 3s));
    const int paneX = shell->mainStack()->mapTo(shell, QPoint(0, 0)).x();
    EXPECT_GT(paneX, 0);
    EXPECT_LT(paneX, 700);
    EXPECT_LT(shell->rosterBox()->mapTo(shell, QPoint(0, 0)).x(), 0) << "the tab list moves aside";
    EXPECT_TRUE(stack->scrim()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return stack->value() == 1 && !stack->animating(); }, 3s));
    EXPECT_GE(clock.elapsed(), VomoPhoneSettingsStack::kForwardMs - 10);
    EXPECT_EQ(shell->mainStack()->mapTo(shell, QPoint(0, 0)).x(), 0);

    clock.restart();
    static_cast<PlaceholderSettingsPane *>(shell->mainPane())->inputs().onBack();
    // The order differs from the chat stack: there the chat stays active until the slide out ends,
    // while here the controller drops the detail at once and the pane is still seen leaving.
    EXPECT_FALSE(c->settingsDetailOpen());
    EXPECT_TRUE(shell->mainStack()->isVisible()) << "the pane slides out";
    EXPECT_TRUE(waitUntil([&] { return stack->value() == 0 && !stack->animating(); }, 3s));
    EXPECT_GE(clock.elapsed(), VomoPhoneSettingsStack::kReverseMs - 10);
    EXPECT_FALSE(shell->mainStack()->isVisible());
    EXPECT_EQ(shell->rosterBox()->mapTo(shell, QPoint(0, 0)).x(), 0);

    // A tap on the scrim while the pane is still coming in closes it.
    c->selectSettingsTab(VomoSettingsTab::appearance);
    // Below 0.5 the pane is still in the right part of the window, so a click at x 5 meets the
    // scrim and not the pane.
    ASSERT_TRUE(waitUntil([&] { return stack->value() > 0.05 && stack->value() < 0.5; }, 3s));
    QTest::mouseClick(stack->scrim(), Qt::LeftButton, {}, QPoint(5, 300));
    EXPECT_TRUE(waitUntil([&] { return !c->settingsDetailOpen() && stack->value() == 0; }, 3s));

    // Messages again: the chat stack takes over.
    c->go(VomoShellView::messages);
    EXPECT_EQ(shell->phoneSettingsStack(), nullptr);
    EXPECT_NE(shell->phoneChatStack(), nullptr);
}

// Between 768 and 1023 px an open chat dims the roster and lifts the main pane; the other layouts have neither.
TEST(ShellTabletMotion, OpenChatDimsTheRosterAndLiftsThePane)
{
    VomoMotion::setReduced(false);
    ShellRig rig(false);
    rig.show(900);
    auto *shell = rig.shell.get();
    ASSERT_NE(shell->rosterDim(), nullptr);
    ASSERT_NE(shell->chatElevation(), nullptr);
    EXPECT_EQ(shell->rosterDim()->dim(), 0);
    // The dimming effect is on the roster while a chat is open and is taken off again when the dim
    // is back at 0; both ends are checked.
    EXPECT_EQ(shell->rosterBox()->graphicsEffect(), nullptr);
    EXPECT_EQ(shell->rosterBox()->width(), 261);

    QElapsedTimer clock;
    clock.start();
    rig.chat.setActive(QStringLiteral("anna@example.org"));
    EXPECT_TRUE(waitUntil([&] { return shell->rosterDim()->dim() == 1 && shell->chatElevation()->elevation() == 1; },
                          3s));
    EXPECT_GE(clock.elapsed(), VomoActiveFollower::kDurationMs - 10);
    EXPECT_NE(shell->rosterBox()->graphicsEffect(), nullptr);
    saveScreenshot(shell, QStringLiteral("shell_900_chat_lifted_light"));

    rig.chat.setActive(std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return shell->rosterDim()->dim() == 0 && shell->chatElevation()->elevation() == 0; },
                          3s));
    EXPECT_EQ(shell->rosterBox()->graphicsEffect(), nullptr);

    // 767 and 1024 lie just outside the tablet range on either side. The same shell is resized, so
    // the dim and the elevation must be dropped on leaving the range and built again at 1023.
    for (int width : {767, 1024}) {
        shell->resize(width, 640);
        QApplication::processEvents();
        EXPECT_EQ(shell->rosterDim(), nullptr) << width;
        EXPECT_EQ(shell->chatElevation(), nullptr) << width;
    }
    shell->resize(1023, 640);
    QApplication::processEvents();
    EXPECT_NE(shell->rosterDim(), nullptr);
    EXPECT_EQ(shell->rosterBox()->width(), 261);
}

TEST(ShellDrawer, SlideIsSampledOverItsDuration)
{
    VomoMotion::setReduced(false);
    ShellRig rig(false);
    rig.show(900);
    auto *drawer = rig.shell->drawer();
    EXPECT_EQ(drawer->railX(), VomoRailDrawerOverlay::closedX());
    EXPECT_EQ(VomoRailDrawerOverlay::closedX(), -60);
    QList<std::pair<qint64, qreal>> samples;
    QElapsedTimer t;
    t.start();
    rig.shell->controller()->openRailDrawer();
    // Sampling runs for 400 ms with about 15 ms between samples, so around 26 are expected; asking
    // for 8 leaves room for a slow machine.
    while (t.elapsed() < 400) {
        samples.append({t.elapsed(), drawer->railX()});
        QTest::qWait(15);
    }
    ASSERT_GE(samples.size(), 8);
    for (qsizetype i = 1; i < samples.size(); ++i)
        EXPECT_GE(samples[i].second, samples[i - 1].second) << "the rail only moves right while opening";
    bool midway = false;
    for (const auto &[ms, x] : samples)
        midway = midway || (x > -60 && x < 0);
    EXPECT_TRUE(midway) << "frames between closed and open";
    EXPECT_EQ(samples.last().second, 0);
    // Holds the time of the first sample at 0, fully open. It stays -1 if the rail does not
    // arrive, which fails the lower limit. The upper limit of 380 lies within the 400 ms sampled.
    qint64 arrived = -1;
    for (const auto &[ms, x] : samples)
        if (x == 0 && arrived < 0)
            arrived = ms;
    EXPECT_GE(arrived, 150);
    EXPECT_LE(arrived, 380);
    // Closing goes back out past the window's edge.
    rig.shell->controller()->closeRailDrawer();
    ASSERT_TRUE(waitUntil([&] { return drawer->railX() == VomoRailDrawerOverlay::closedX(); }, 1s));
    EXPECT_FALSE(drawer->rail()->isVisible());
}

TEST(ShellKeysOnScreen, CtrlKReachesTheShellWhileAFieldHasFocusAndTheFieldGetsNoK)
{
    VomoMotion::setReduced(true);
    ShellRig rig(false);
    rig.show(1100);
    auto *roster = static_cast<PlaceholderRosterPanel *>(rig.shell->roster());
    QLineEdit *field = roster->searchField()->lineEdit();
    // A widget gets the keyboard focus only in the active window, so the window is activated
    // first.
    rig.shell->activateWindow();
    field->setFocus();
    QTest::keyClicks(field, "an");
    EXPECT_EQ(field->text(), QStringLiteral("an"));
    EXPECT_EQ(rig.shell->controller()->searchText(), QStringLiteral("an"));
    // The position is what gives the next check its force. QLineEdit itself may take Ctrl+K as
    // "delete to the end of the line"; from position 0 that would empty the field, while at the
    // end of the text it would change nothing. The same position makes the plain K typed last give
    // "kan".
    field->setCursorPosition(0);
    QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(rig.shell->controller()->paletteOpen());
    EXPECT_EQ(field->text(), QStringLiteral("an")) << "the field never saw the key";
    // A held key's repeats do not toggle again.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier, QString(), true);
    QApplication::sendEvent(field, &repeat);
    EXPECT_TRUE(rig.shell->controller()->paletteOpen());
    // With Shift added the shortcut still toggles, and this second press closes the palette.
    QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(rig.shell->controller()->paletteOpen());
    // Escape with a chat open closes the chat; plain letters still reach the field.
    rig.chat.setActive(QStringLiteral("anna@example.org"));
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(rig.chat.state()->activeChatJid);
    QTest::keyClick(field, Qt::Key_K);
    EXPECT_EQ(field->text(), QStringLiteral("kan"));
    VomoMotion::setReduced(false);
}
