/*
 * Drives the roster widgets (tree, menus, popups, panel and status editor) with synthetic mouse
 * and key events and checks what they report back. The widget tests build a tree or menu directly,
 * hang counting lambdas on its callbacks and feed it sessions and chat context. The panel tests
 * share a fixture that holds a window, a panel and a log of dispatched events; they push inputs or
 * a chat state into the panel, act on its child widgets and read the log. Effects that come from
 * timers, paints or queued events are waited for before they are checked. Language, theme and
 * motion settings reach beyond one test, so their order and restoration matter.
 */
#include "roster_fixture.h"

#include "l10n/app_localizations.h"
#include "presentation/roster/vomo_context_menu.h"
#include "presentation/roster/vomo_roster_footer.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/roster/vomo_status_popups.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_search_field.h"
#include "support/coro_helpers.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <QLabel>
#include <gtest/gtest.h>

namespace ostrel {
namespace {

using test::kOwnJid;
using test::makeSession;

// Builds n sessions with distinct JIDs, names, messages and rising times. The unread count is 0
// throughout, and the flag after it alternates, true for even i: user0 has it set with time 1000,
// user1 has it clear with time 1001.
QList<ChatSession> manyFriends(int n)
{
    QList<ChatSession> out;
    for (int i = 0; i < n; ++i)
        out << makeSession({QStringLiteral("user%1@example.org").arg(i), QStringLiteral("User %1").arg(i), 0, i % 2 == 0,
                            QStringLiteral("hello %1").arg(i), 1000 + i});
    return out;
}

// Sends the press and the release straight to w, with the point in w's own coordinates. The caller
// therefore picks the receiving widget; nothing is looked up by screen position.
void click(QWidget *w, QPoint at, Qt::MouseButton button = Qt::LeftButton)
{
    QTest::mousePress(w, button, {}, at);
    QTest::mouseRelease(w, button, {}, at);
}

// Bob is an ordinary contact, the own JID is the notes row, and the team room carries two unread
// messages. The three right clicks must yield one menu, for bob.
TEST(RosterTreeView, ClicksSelectToggleAndOpenMenusOnlyForPeople)
{
    VomoRosterTree tree;
    tree.resize(280, 600);
    QStringList taps, toggles, menus;
    tree.onTapRow = [&](const QString &jid) { taps << jid; };
    tree.onToggleGroup = [&](const QString &id) { toggles << id; };
    tree.onRowMenu = [&](const QString &jid, const QPoint &, const QRect &) { menus << jid; };
    tree.setChatContext(kOwnJid, std::nullopt, 0, std::nullopt);
    tree.setSessions({makeSession({kOwnJid}), makeSession({QStringLiteral("bob@example.org")}),
                      makeSession({QStringLiteral("team@conference.example.org"), {}, 2})});
    tree.setCollapse({{QStringLiteral("groups"), false}});
    tree.show();

    // rowRect returns an optional that is empty for a row that isn't laid out in view, so the
    // three results are asserted before they are dereferenced.
    const auto bob = tree.rowRect(QStringLiteral("bob@example.org"));
    const auto own = tree.rowRect(kOwnJid);
    const auto room = tree.rowRect(QStringLiteral("team@conference.example.org"));
    ASSERT_TRUE(bob && own && room);
    click(&tree, bob->center());
    click(&tree, bob->center(), Qt::RightButton);
    click(&tree, own->center(), Qt::RightButton);
    click(&tree, room->center(), Qt::RightButton);
    // One left click and three right clicks went in; a single tap comes out, so a right click must
    // not also select the row.
    EXPECT_EQ(taps, QStringList{QStringLiteral("bob@example.org")});
    EXPECT_EQ(menus, QStringList{QStringLiteral("bob@example.org")});

    // The team's two unread messages put the group with id "unread" first, so box 0 is that
    // group's head and its id is what the toggle callback receives.
    const QRectF head = tree.groupBoxes().at(0).head;
    click(&tree, head.center().toPoint());
    EXPECT_EQ(toggles, QStringList{QStringLiteral("unread")});
}

// A language change rebuilds the row texts already made.
TEST(RosterTreeView, RowsFollowALanguageChange)
{
    VomoRosterTree tree;
    tree.resize(280, 600);
    tree.setChatContext(kOwnJid, std::nullopt, 0, std::nullopt);
    const ChatSession own = makeSession({kOwnJid});
    tree.setSessions({own});
    tree.show();
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    // Asking for the model here makes the English text first, so the Russian check below would
    // fail if that earlier text were simply reused.
    EXPECT_EQ(tree.rowModel(own).subtitle, QStringLiteral("Write a note…"));
    AppLocalizationScope::instance().setLanguage(QStringLiteral("ru"));
    EXPECT_EQ(tree.rowModel(own).subtitle, QStringLiteral("Напишите заметку…"));
    // Going back to English checks the rebuild in the other direction. It also leaves the shared
    // localization scope in the language that the later label checks in these tests expect.
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    EXPECT_EQ(tree.rowModel(own).subtitle, QStringLiteral("Write a note…"));
}

// With 2000 rows in a view 700 pixels high, grab() forces a paint at once, and lastPaintedRows
// then tells how many rows that paint touched. The bound of 20 must hold both at the top and at
// the end of the list.
TEST(RosterTreeView, PaintsOnlyTheRowsOnScreenAndScrollsEachGroup)
{
    VomoRosterTree tree;
    tree.resize(280, 700);
    tree.setSessions(manyFriends(2000));
    tree.show();
    (void)tree.grab();
    EXPECT_GT(tree.lastPaintedRows(), 0);
    EXPECT_LT(tree.lastPaintedRows(), 20);
    // A copy of the id, not a reference: it is used again at the end, after the group itself is
    // gone.
    const QString id = tree.groups().at(0).id;
    tree.setGroupScroll(id, 1e9); // clamped to the end
    const auto &box = tree.groupBoxes().at(0);
    // The furthest scroll is the content height less the visible body height, which puts the last
    // row at the bottom edge.
    EXPECT_DOUBLE_EQ(tree.groupScroll(id), box.contentHeight - box.body.height());
    (void)tree.grab();
    EXPECT_GT(tree.lastPaintedRows(), 0);
    EXPECT_LT(tree.lastPaintedRows(), 20);
    // At the end of the scroll the last row has a rectangle and the first has none: rowRect
    // answers for rows in view, not for every row in the group.
    EXPECT_TRUE(tree.rowRect(tree.groups().at(0).sessions.last().remoteJid).has_value());
    EXPECT_FALSE(tree.rowRect(tree.groups().at(0).sessions.first().remoteJid).has_value());
    // A group that empties forgets its scroll position.
    tree.setSessions({});
    EXPECT_EQ(tree.groupScroll(id), 0);
}

// The third argument of setChatContext is a running nudge count and the fourth names the
// conversation nudged last. The tree compares the count with the one it saw before, so the calls
// below must come in this order.
TEST(RosterTreeView, NudgeShakesAnotherConversationOnce)
{
    VomoRosterTree tree;
    tree.resize(280, 600);
    int sounds = 0;
    tree.onNudgeSound = [&] { ++sounds; };
    tree.setSessions({makeSession({QStringLiteral("bob@example.org")}), makeSession({QStringLiteral("carol@example.org")})});
    const QString bob = QStringLiteral("bob@example.org");
    const QString carol = QStringLiteral("carol@example.org");
    // A count that exists when the view starts never shakes.
    tree.setChatContext(kOwnJid, carol, 5, bob);
    EXPECT_FALSE(tree.isShaking(bob));
    // The count rises from 5 to 6 and names bob while carol is the open chat, so bob's row shakes
    // and the sound plays once.
    tree.setChatContext(kOwnJid, carol, 6, bob);
    EXPECT_TRUE(tree.isShaking(bob));
    EXPECT_EQ(sounds, 1);
    // A nudge in the open conversation is the viewport's, not the row's.
    tree.setChatContext(kOwnJid, carol, 7, carol);
    EXPECT_FALSE(tree.isShaking(carol));
    EXPECT_EQ(sounds, 1);
    // The same state again does nothing.
    tree.setChatContext(kOwnJid, carol, 7, carol);
    EXPECT_EQ(sounds, 1);
    // The shake must also end without further input; the wait gives it up to two seconds.
    ASSERT_TRUE(test::waitUntil([&] { return !tree.isShaking(bob); }, std::chrono::milliseconds(2000)));
}

// Selecting a row tweens its title to the lit form over 180 ms; the first paint of a row takes its form at once.
TEST(RosterTreeView, TitleStyleTweensWhenTheRowIsSelected)
{
    // The test measures a running tween, so reduced motion is turned off before the tree is made.
    VomoMotion::setReduced(false);
    VomoRosterTree tree;
    tree.resize(280, 600);
    const QString bob = QStringLiteral("bob@example.org");
    tree.setSessions({makeSession({bob, QStringLiteral("Bob"), 3}), makeSession({QStringLiteral("carol@example.org")})});
    tree.setChatContext(kOwnJid, std::nullopt, 0, std::nullopt);
    tree.show();
    // A row gets its title style when it is first painted, and painting needs an exposed window.
    // That is why the test waits for exposure and then for a style to appear.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    ASSERT_TRUE(test::waitUntil([&] { return tree.titleStyle(bob).has_value(); }));
    // The pair holds how lit the title is, then how bold it is, each from 0 to 1. Bob has three
    // unread messages, hence (0, 1).
    EXPECT_EQ(*tree.titleStyle(bob), std::make_pair(0.0, 1.0)) << "unread: bold at once, not lit";

    QElapsedTimer clock;
    // The clock starts before the selection changes, so the measured time can't come out shorter
    // than the tween for that reason.
    clock.start();
    tree.setChatContext(kOwnJid, bob, 0, std::nullopt);
    ASSERT_TRUE(test::waitUntil([&] {
        const auto st = tree.titleStyle(bob);
        return st && st->first > 0;
    }));
    const qreal early = tree.titleStyle(bob)->first;
    // On a slow machine the tween may be over before the first sample. The mid-tween check is
    // therefore made only while less than half of the duration, 90 of 180 ms, has passed; the
    // sample was taken before the clock is read, so it is older still.
    if (clock.elapsed() < VomoRosterTree::kTitleTweenMs / 2) {
        EXPECT_LT(early, 1) << "mid-tween";
    }
    EXPECT_TRUE(test::waitUntil([&] { return tree.titleStyle(bob)->first == 1; }));
    // Ten milliseconds of slack allow for coarse timers, so 170 ms already passes.
    EXPECT_GE(clock.elapsed(), VomoRosterTree::kTitleTweenMs - 10);
    // Selection changes the lit part alone; the title was bold before and stays so.
    EXPECT_EQ(tree.titleStyle(bob)->second, 1);
}

// The first click arms the delete row and changes its label in place; a second click before the
// arm runs out performs the delete. The same row pointer is used throughout because the row is
// relabelled, not replaced.
TEST(ChatActionMenu, DeleteNeedsASecondClickWithinThreeSeconds)
{
    int deletes = 0;
    int closes = 0;
    VomoChatActionMenu::Options o;
    o.showCall = true; // without an action: no row
    o.onDelete = [&] { ++deletes; };
    o.onClose = [&] { ++closes; };
    VomoChatActionMenu menu(o);
    menu.resize(212, 60);
    menu.show();
    // Rows are made for what the options provide: showCall is set but has no callback, and nothing
    // was given for verifying, so both accessors return null.
    EXPECT_EQ(menu.callRow(), nullptr);
    EXPECT_EQ(menu.verifyRow(), nullptr);
    auto *row = menu.deleteRow();
    EXPECT_EQ(row->label(), QStringLiteral("Delete chat"));
    click(row, row->rect().center());
    EXPECT_EQ(row->label(), QStringLiteral("Click again"));
    EXPECT_TRUE(row->emphasized());
    EXPECT_EQ(deletes, 0);
    // Left alone, the arm runs out.
    test::spinFor(std::chrono::milliseconds(VomoChatActionMenu::kArmMs + 400));
    EXPECT_EQ(row->label(), QStringLiteral("Delete chat"));
    EXPECT_FALSE(row->emphasized());
    // The earlier click has expired and must not count. This click arms the row afresh and the
    // next one deletes, so three clicks in all give one delete and one close.
    click(row, row->rect().center());
    click(row, row->rect().center());
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(closes, 1);
}

// A single linked popup is active at a time, and showing another removes the first without calling
// its close callback. After that, three kinds of press are tried on the second popup: secondary
// outside, primary inside, primary outside.
TEST(LinkedPopup, OneAtATimeAndOnlyAPrimaryPressOutsideCloses)
{
    QWidget window;
    window.resize(600, 400);
    auto *anchor = new QWidget(&window);
    anchor->setGeometry(10, 10, 100, 100);
    auto *elsewhere = new QWidget(&window);
    elsewhere->setGeometry(400, 300, 100, 50);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    int firstClosed = 0, secondClosed = 0;
    // The builder is handed a function for closing the popup from its content and ignores it, so
    // in this test a close can only come from the presses below.
    auto build = [](std::function<void()>) -> QWidget * {
        auto *w = new QWidget;
        w->setMinimumHeight(40);
        return w;
    };
    // QPointer turns null when the popup is destroyed, which lets the test ask about the first
    // popup after the second has replaced it.
    QPointer<VomoLinkedPopup> first = showVomoLinkedPopup(anchor, build, QPoint(5, 5), [&] { ++firstClosed; });
    EXPECT_EQ(first->width(), VomoLinkedPopup::kWidth);
    // The anchor sits at (10, 10) in the window and the offset is (5, 5), so the popup lands at
    // (15, 15) in window coordinates.
    EXPECT_EQ(first->pos(), QPoint(15, 15));
    QPointer<VomoLinkedPopup> second = showVomoLinkedPopup(anchor, build, QPoint(0, 0), [&] { ++secondClosed; });
    QCoreApplication::processEvents();
    // Either outcome is accepted, as the object may live on for a while after it has been taken
    // down.
    EXPECT_TRUE(first.isNull() || first->isClosed());
    EXPECT_EQ(firstClosed, 0); // removed, not closed
    EXPECT_EQ(activeLinkedPopup(), second.data());

    click(elsewhere, QPoint(5, 5), Qt::RightButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(second->isClosed());
    click(second, QPoint(5, 5));
    QCoreApplication::processEvents();
    EXPECT_FALSE(second->isClosed());
    // A primary press outside is the one that closes. The callback is waited for because it need
    // not have run when click returns.
    click(elsewhere, QPoint(5, 5));
    ASSERT_TRUE(test::waitUntil([&] { return secondClosed == 1; }, std::chrono::milliseconds(1000)));
    EXPECT_EQ(activeLinkedPopup(), nullptr);
}

// Each test gets a fresh instance, so the event log and the counters start empty. A typical test
// calls inputs(), changes the copy, hands it to setInputs and then clicks; handing over a changed
// copy again stands for the shell updating the panel.
class RosterPanelTest : public ::testing::Test {
protected:
    RosterPanelTest()
    {
        window.resize(1024, 720);
        panel = new VomoRosterPanel(&window);
        panel->setGeometry(0, 0, 281, 720);
        panel->setDispatch([this](const ChatEvent &e) { events.push_back(e); });
        window.show();
    }
    // Returns a new value on each call with two people, bob and carol, and no open chat.
    // onSelectChat is left unset, so a test that wants the shell's callback must add it; otherwise
    // a row tap ends up in the event log.
    RosterPanelInputs inputs(VomoShellView view = VomoShellView::messages)
    {
        RosterPanelInputs in;
        in.view = view;
        in.sessions = {makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob")}),
                       makeSession({QStringLiteral("carol@example.org"), QStringLiteral("Carol")})};
        in.ownJid = kOwnJid;
        in.onToggleTheme = [] {};
        in.onNewChat = [this] { ++newChats; };
        in.onOpenPalette = [this] { ++palettes; };
        return in;
    }
    // Copies out the logged events of one type in the order they were dispatched and skips the
    // others. The log is never cleared, so sizes are totals since the start of the test.
    template<typename T>
    std::vector<T> eventsOf() const
    {
        std::vector<T> out;
        for (const auto &e : events)
            if (auto *v = std::get_if<T>(&e))
                out.push_back(*v);
        return out;
    }
    QWidget window;
    // A child of window, which deletes it, so the fixture doesn't.
    VomoRosterPanel *panel;
    std::vector<ChatEvent> events;
    int newChats = 0;
    int palettes = 0;
};

TEST_F(RosterPanelTest, HeaderFollowsTheView)
{
    // One row per view, with demo content on or off. The action field stands for two buttons,
    // since the new-chat and theme buttons must show and hide together. The two mail rows differ
    // in demo alone, and that decides whether the buttons appear.
    struct Case {
        VomoShellView view;
        bool demo;
        QString title;
        bool action;
        bool search;
        QString hint;
    } cases[] = {
        {VomoShellView::messages, false, QStringLiteral("Messages"), true, true, QStringLiteral("Search chats…")},
        {VomoShellView::calls, true, QStringLiteral("Calls"), false, true, QStringLiteral("Search calls…")},
        {VomoShellView::settings, true, QStringLiteral("Settings"), false, false, QStringLiteral("Search chats…")},
        {VomoShellView::mail, false, QStringLiteral("Mail"), false, true, QStringLiteral("Search mail…")},
        {VomoShellView::mail, true, QStringLiteral("Mail"), true, true, QStringLiteral("Search mail…")},
        {VomoShellView::search, true, QStringLiteral("Search"), true, true, QStringLiteral("Search everything…")},
    };
    // The same panel goes through the cases in turn, so whatever one view hid must come back for
    // the next: settings hides the search field and mail shows it again.
    for (const auto &c : cases) {
        auto in = inputs(c.view);
        in.showDemoContent = c.demo;
        panel->setInputs(in);
        EXPECT_EQ(panel->title(), c.title);
        // isVisibleTo asks whether the button would show within the panel, so the answer doesn't
        // depend on the window being on screen.
        EXPECT_EQ(panel->actionButton()->isVisibleTo(panel), c.action) << c.title.toStdString();
        EXPECT_EQ(panel->themeButton()->isVisibleTo(panel), c.action) << c.title.toStdString();
        EXPECT_EQ(panel->searchField()->isVisibleTo(panel), c.search) << c.title.toStdString();
        // The field paints one hint: the view's, with no second placeholder under it.
        EXPECT_EQ(panel->searchField()->hint(), c.hint);
        EXPECT_TRUE(panel->searchField()->lineEdit()->placeholderText().isEmpty());
    }
    // The search view shows the placeholder; a demo view's action does nothing.
    auto in = inputs(VomoShellView::search);
    in.showDemoContent = true;
    panel->setInputs(in);
    EXPECT_TRUE(panel->placeholderBody()->isVisibleTo(panel));
    click(panel->actionButton(), QPoint(5, 5));
    EXPECT_EQ(newChats, 0);
    // Back in the messages view, the same click on the same button now reaches onNewChat, which
    // shows that the zero above came from the view and not from the click.
    panel->setInputs(inputs());
    click(panel->actionButton(), QPoint(5, 5));
    EXPECT_EQ(newChats, 1);
    auto *chip = panel->findChild<QWidget *>(QStringLiteral("paletteChip"));
    ASSERT_NE(chip, nullptr);
    click(chip, QPoint(5, 5));
    EXPECT_EQ(palettes, 1);

    // Width: fixed 281 (261 compact) with its border, free when embedded.
    EXPECT_EQ(panel->maximumWidth(), 281);
    in = inputs();
    in.compact = true;
    panel->setInputs(in);
    EXPECT_EQ(panel->maximumWidth(), 261);
    // Compact is still set in these inputs, so this also shows that embedded wins over it: the
    // width limit goes from 261 to none.
    in.embedded = true;
    panel->setInputs(in);
    EXPECT_EQ(panel->maximumWidth(), QWIDGETSIZE_MAX);
}

TEST_F(RosterPanelTest, TitleColourFollowsAThemeSwitch)
{
    // The panel sits under no attached root: it follows the application's controller.
    VomoThemeController &theme = *VomoThemeController::application();
    // The controller is shared by the application, so the mode is put back at the end. The
    // assertion on the label comes before the first mode change, so leaving early there changes no
    // mode.
    const VomoThemeMode before = theme.mode();
    // With no transition time the new colours are final at once, and handling the pending events
    // is enough before the check.
    theme.setSwitchDuration(0);
    panel->setInputs(inputs());
    QLabel *title = nullptr;
    for (auto *label : panel->findChildren<QLabel *>())
        if (label->text() == panel->title())
            title = label;
    ASSERT_NE(title, nullptr);
    // Whatever the starting mode, at least one of these two steps is a real switch. The expected
    // colour is read from the controller after each step.
    for (VomoThemeMode mode : {VomoThemeMode::Dark, VomoThemeMode::Light}) {
        theme.setMode(mode);
        QCoreApplication::processEvents();
        EXPECT_TRUE(title->styleSheet().contains(theme.vomo()->heading.name())) << title->styleSheet().toStdString();
    }
    theme.setMode(before);
}

TEST_F(RosterPanelTest, MenuActsOnItsConversationAndClosesWhenTheOpenChatChanges)
{
    auto in = inputs();
    // Carol is open while the menu belongs to bob, so the test can tell a delete aimed at the
    // menu's row from one aimed at the open chat.
    in.activeJid = QStringLiteral("carol@example.org");
    panel->setInputs(in);
    QCoreApplication::processEvents();
    const auto bob = panel->tree()->rowRect(QStringLiteral("bob@example.org"));
    ASSERT_TRUE(bob);
    click(panel->tree(), bob->center(), Qt::RightButton);
    ASSERT_NE(panel->openMenu(), nullptr);
    EXPECT_EQ(panel->menuJid(), QStringLiteral("bob@example.org"));

    // Deleting acts on bob, the row the menu was opened for, not on the open chat.
    auto *menu = qobject_cast<VomoChatActionMenu *>(panel->openMenu()->content());
    ASSERT_NE(menu, nullptr);
    // The first click arms the row and the second confirms, as in the menu's own test.
    click(menu->deleteRow(), QPoint(10, 10));
    click(menu->deleteRow(), QPoint(10, 10));
    const auto deletes = eventsOf<DeleteConversation>();
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].jid, QStringLiteral("bob@example.org"));
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->openMenu(), nullptr);

    // A menu left open closes when another chat opens, so a late click cannot delete anything.
    click(panel->tree(), bob->center(), Qt::RightButton);
    ASSERT_NE(panel->openMenu(), nullptr);
    QPointer<VomoChatActionMenu> second = qobject_cast<VomoChatActionMenu *>(panel->openMenu()->content());
    // One click leaves the delete armed. The open chat then moves from carol to bob, and the menu
    // must close even though bob is the very row it was opened for; the event total stays at 1.
    click(second->deleteRow(), QPoint(10, 10));
    in.activeJid = QStringLiteral("bob@example.org");
    panel->setInputs(in);
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->openMenu(), nullptr);
    EXPECT_TRUE(second.isNull() || !second->isVisible());
    EXPECT_EQ(eventsOf<DeleteConversation>().size(), 1u);

    // The same when only the chat state tells: a panel fed by the state alone closes the menu once the
    // state's open chat moves, and not on state changes that leave it where it was.
    in.activeJid.reset();
    panel->setInputs(in);
    auto state = std::make_shared<ChatState>();
    state->activeChatJid = QStringLiteral("carol@example.org");
    panel->setChatState(state);
    click(panel->tree(), bob->center(), Qt::RightButton);
    ASSERT_NE(panel->openMenu(), nullptr);
    // Each state is a new object copied from the old one. This one has a new address and a higher
    // epoch but the same open chat, so the panel must compare the open chat and not the pointer.
    auto unchanged = std::make_shared<ChatState>(*state);
    unchanged->rosterEpoch += 1;
    panel->setChatState(unchanged);
    EXPECT_NE(panel->openMenu(), nullptr);
    auto moved = std::make_shared<ChatState>(*state);
    moved->activeChatJid = QStringLiteral("bob@example.org");
    panel->setChatState(moved);
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->openMenu(), nullptr);
}

// The row's menu stays pinned to its row: it follows the row when the list scrolls or the window resizes, and
// hides while the row is scrolled out of sight.
TEST_F(RosterPanelTest, RowMenuFollowsItsRowWhenTheListScrollsOrResizes)
{
    auto in = inputs();
    in.sessions.clear();
    for (int i = 0; i < 60; ++i)
        in.sessions << makeSession({QStringLiteral("user%1@example.org").arg(i), QStringLiteral("User %1").arg(i), 0,
                                    false, QStringLiteral("hello %1").arg(i), 1000 + i});
    panel->setInputs(in);
    QCoreApplication::processEvents();
    VomoRosterTree *tree = panel->tree();
    const QString group = tree->groups().at(0).id;
    // Row 8 is low enough to stay in view after a scroll by three rows, and far enough from the
    // end of 60 rows to vanish when the list is scrolled right down.
    const QString jid = tree->groups().at(0).sessions.at(8).remoteJid;
    const auto row = tree->rowRect(jid);
    ASSERT_TRUE(row);
    click(tree, row->center(), Qt::RightButton);
    QPointer<VomoLinkedPopup> menu = panel->openMenu();
    ASSERT_NE(menu, nullptr);
    // Both positions are in window coordinates, so the difference stays the same however the panel
    // or the list moves. It is taken once and compared after each move.
    const QPoint offset = menu->pos() - tree->mapTo(&window, row->topLeft());

    // True when the popup still exists, its row is in view, and the popup is shown at the original
    // offset from that row. It reads the row's rectangle afresh on each call.
    auto pinned = [&] {
        const auto now = tree->rowRect(jid);
        return menu && now && menu->isVisible() && menu->pos() - tree->mapTo(&window, now->topLeft()) == offset;
    };
    tree->setGroupScroll(group, 3 * ConvRowMetrics::kHeight);
    tree->update();
    EXPECT_TRUE(test::waitUntil(pinned, std::chrono::milliseconds(1000))) << "the menu stays where the row was";

    // Resizing the window moves the panel and the row with it.
    panel->setGeometry(40, 30, 281, 690);
    EXPECT_TRUE(test::waitUntil(pinned, std::chrono::milliseconds(1000)));

    // Scrolled out of sight, the menu hides; back on screen, it shows again at the row.
    tree->setGroupScroll(group, 1e9);
    tree->update();
    EXPECT_TRUE(test::waitUntil([&] { return menu && !menu->isVisible(); }, std::chrono::milliseconds(1000)));
    // The same popup object is checked again, so it must have been hidden rather than closed while
    // its row was away.
    tree->setGroupScroll(group, 0);
    tree->update();
    EXPECT_TRUE(test::waitUntil(pinned, std::chrono::milliseconds(1000)));
}

TEST_F(RosterPanelTest, RowTapSelectsAndEmptyListSaysSo)
{
    auto in = inputs();
    QStringList selected;
    in.onSelectChat = [&](const QString &jid) { selected << jid; };
    panel->setInputs(in);
    const auto carol = panel->tree()->rowRect(QStringLiteral("carol@example.org"));
    ASSERT_TRUE(carol);
    click(panel->tree(), carol->center());
    EXPECT_EQ(selected, QStringList{QStringLiteral("carol@example.org")});
    // Without the shell's action the panel dispatches the selection itself.
    in.onSelectChat = nullptr;
    panel->setInputs(in);
    // The sessions and the scroll position haven't changed, so carol's rectangle from before still
    // fits.
    click(panel->tree(), carol->center());
    ASSERT_EQ(eventsOf<SelectChat>().size(), 1u);
    EXPECT_EQ(eventsOf<SelectChat>()[0].jid, QStringLiteral("carol@example.org"));
    in.sessions.clear();
    panel->setInputs(in);
    EXPECT_TRUE(panel->tree()->groups().isEmpty());
}

// A keyboard user reaches the conversations from the search field, walks them with the arrows and opens one
// with Enter; a screen reader is told which row has the focus.
TEST_F(RosterPanelTest, RowsAreReachedFromTheSearchFieldWithDownAndTab)
{
    auto in = inputs();
    QStringList selected;
    in.onSelectChat = [&](const QString &jid) { selected << jid; };
    in.activeJid = QStringLiteral("carol@example.org");
    panel->setInputs(in);
    // Keyboard focus needs an active window, so activation is awaited before focus is set.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QLineEdit *search = panel->searchField()->lineEdit();
    VomoRosterTree *tree = panel->tree();
    // The keyboard steps below are checked against this order; bob comes first, as the accessible
    // name read after Home and Up confirms.
    const QStringList rows = tree->rowJids();
    ASSERT_EQ(rows.size(), 2);

    // Tab: the list takes the focus on the open chat's row.
    search->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(search, Qt::Key_Tab);
    ASSERT_TRUE(tree->hasFocus()) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    EXPECT_EQ(tree->focusedJid(), in.activeJid);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(tree);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->childCount(), 2);
    QAccessibleInterface *focused = list->focusChild();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->text(QAccessible::Name), QStringLiteral("Carol"));
    // Carol is both the focused row and the open chat, so she is reported as focused and selected.
    EXPECT_TRUE(focused->state().focusable && focused->state().focused && focused->state().selected);

    // Down from the search field: the same; then the arrows move the focus and Enter opens the chat.
    search->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(search, Qt::Key_Down);
    ASSERT_TRUE(tree->hasFocus());
    QTest::keyClick(tree, Qt::Key_Home);
    EXPECT_EQ(tree->focusedJid(), rows.first());
    QTest::keyClick(tree, Qt::Key_Down);
    EXPECT_EQ(tree->focusedJid(), rows[1]);
    QTest::keyClick(tree, Qt::Key_Down); // stays on the last row
    EXPECT_EQ(tree->focusedJid(), rows[1]);
    QTest::keyClick(tree, Qt::Key_Up);
    EXPECT_EQ(tree->focusedJid(), rows.first());
    // Asked for again because the focus has moved since the earlier answer.
    focused = list->focusChild();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->text(QAccessible::Name), QStringLiteral("Bob"));
    // Moving the focus doesn't open anything: bob has the focus while carol is still the open
    // chat.
    EXPECT_FALSE(focused->state().selected);
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_EQ(selected, QStringList{rows.first()});
    // End goes to carol's row and Space opens it, so Space and Return both count as opening.
    QTest::keyClick(tree, Qt::Key_End);
    QTest::keyClick(tree, Qt::Key_Space);
    EXPECT_EQ(selected, (QStringList{rows.first(), rows[1]}));
}

TEST_F(RosterPanelTest, FooterStatusPickKeepsTheExtendedStatus)
{
    auto state = std::make_shared<ChatState>();
    // The extended fields are all filled with telling values, so any that is lost when the basic
    // status changes shows up in the comparison below.
    auto presence = std::make_shared<StoredPresence>();
    presence->standardId = QStringLiteral("online");
    presence->xStatus = QStringLiteral("Coding");
    presence->birthday = true;
    presence->xstatusId = QStringLiteral("status_020");
    presence->xstatusDesc = QStringLiteral("deep work");
    state->ownPresence = presence;
    state->ownJid = kOwnJid;
    panel->setInputs(inputs());
    panel->setChatState(state);
    auto *footer = panel->footer();
    EXPECT_EQ(footer->ownName(), QStringLiteral("alice"));
    EXPECT_EQ(footer->statusCaption(), QStringLiteral("Online"));
    click(footer->statusCard(), QPoint(20, 20));
    auto *popup = window.findChild<VomoStdStatusPopup *>();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->isVisible());
    ASSERT_EQ(popup->rows().size(), 11);
    // Index 3 in the picker's eleven rows is "dnd"; reordering the rows means changing this index.
    QWidget *dnd = popup->rows().at(3);
    click(dnd, QPoint(10, 10));
    const auto sets = eventsOf<SetOwnPresence>();
    ASSERT_EQ(sets.size(), 1u);
    // Only the first field differs from the stored presence, going from "online" to "dnd". The
    // text, the birthday flag, the icon id and the description must be sent along unchanged.
    EXPECT_EQ(sets[0], (SetOwnPresence{QStringLiteral("dnd"), QStringLiteral("Coding"), true, QStringLiteral("status_020"),
                                       QStringLiteral("deep work")}));
    QCoreApplication::processEvents();
    EXPECT_FALSE(popup->isVisible());
}

// The header's icon buttons and the footer's status cards are named push buttons in the Tab order; Space on
// the status card opens its picker.
TEST_F(RosterPanelTest, HeaderButtonsAndStatusCardsAreNamedTabStops)
{
    auto state = std::make_shared<ChatState>();
    auto presence = std::make_shared<StoredPresence>();
    // No extended status is filled in, which is why the second card's name below reads "not set".
    presence->standardId = QStringLiteral("online");
    state->ownPresence = presence;
    state->ownJid = kOwnJid;
    auto in = inputs();
    in.onOpenDrawer = [] {};
    panel->setInputs(in);
    panel->setChatState(state);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    struct Case {
        QWidget *widget;
        QString name;
    };
    auto *footer = panel->footer();
    const Case cases[] = {
        {panel->drawerButton(), QStringLiteral("Open the sidebar")},
        {panel->themeButton(), QStringLiteral("Dark theme")},
        {panel->actionButton(), QStringLiteral("New chat")},
        {footer->statusCard(), QStringLiteral("alice, Status: Online")},
        {footer->xStatusCard(), QStringLiteral("X-status: not set")},
    };
    for (const Case &c : cases) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(a, nullptr) << c.name.toStdString();
        EXPECT_EQ(a->role(), QAccessible::Button) << c.name.toStdString();
        EXPECT_EQ(a->text(QAccessible::Name), c.name);
        // Qt's focus policies are bit sets, so the mask also accepts a policy that takes focus by
        // click as well as by Tab.
        EXPECT_TRUE(c.widget->focusPolicy() & Qt::TabFocus) << c.name.toStdString();
        EXPECT_TRUE(a->actionInterface() && a->actionInterface()->actionNames().contains(
                                                QAccessibleActionInterface::pressAction()))
            << c.name.toStdString();
    }
    // Tab from the conversations reaches the status card; Space opens the status picker.
    ASSERT_TRUE([&] {
        panel->tree()->setFocus(Qt::TabFocusReason);
        // Each Tab goes to whatever has the focus at that moment, and the loop stops on arrival.
        // Six presses is the limit, so up to five other stops may lie between the list and the
        // card.
        for (int i = 0; i < 6 && !footer->statusCard()->hasFocus(); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        return footer->statusCard()->hasFocus();
    }()) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    QTest::keyClick(footer->statusCard(), Qt::Key_Space);
    auto *popup = window.findChild<VomoStdStatusPopup *>();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
}

TEST_F(RosterPanelTest, FooterChipAndPromo)
{
    auto *footer = panel->footer();
    auto in = inputs();
    panel->setInputs(in);
    EXPECT_FALSE(footer->connectionChip()->isVisibleTo(footer));
    in.connecting = true;
    panel->setInputs(in);
    EXPECT_TRUE(footer->connectionChip()->isVisibleTo(footer));
    // While connecting without an error the chip is shown with no text.
    EXPECT_EQ(footer->chipText(), QString());
    int retries = 0;
    // Connecting is still true here, so the error text takes precedence over the plain connecting
    // state, and the chip becomes the retry button.
    in.connectionError = QStringLiteral("socket closed");
    in.onRetryConnect = [&] { ++retries; };
    panel->setInputs(in);
    EXPECT_EQ(footer->chipText(), QStringLiteral("Couldn't reach the server — retry"));
    click(footer->connectionChip(), QPoint(10, 10));
    EXPECT_EQ(retries, 1);

    // Automatic promo only with demo content, from 768 px of window width.
    in.showDemoContent = true;
    // The window's width decides, not the panel's, which stays at 281. The inputs are handed over
    // again after each resize so that the footer is worked out anew: 767 gives no promo, 768 does.
    window.resize(767, 700);
    panel->setInputs(in);
    EXPECT_FALSE(footer->promoShown());
    window.resize(768, 700);
    panel->setInputs(in);
    EXPECT_TRUE(footer->promoShown());
    in.showDemoContent = false;
    panel->setInputs(in);
    EXPECT_FALSE(footer->promoShown());
}

TEST(XStatusEditor, CommitTrimsAndNeedsAnIconForATitle)
{
    // Records the arguments of one commit callback, so that each commit can be checked on its own
    // afterwards.
    struct Commit {
        std::optional<XStatusAsset> icon;
        QString title;
        bool birthday;
        QString description;
    };
    std::vector<Commit> commits;
    int resets = 0, closes = 0;
    VomoXStatusPopup editor(
        xStatusAssetById(QStringLiteral("status_014")), false, QStringLiteral("  Tea  "), QStringLiteral(" green "),
        [&](const std::optional<XStatusAsset> &a, const QString &t, bool b, const QString &d) {
            commits.push_back({a, t, b, d});
        },
        [&] { ++resets; }, [&] { ++closes; }, 496);
    // The spaces around "Tea" and "green" go away on commit, not when the editor is filled.
    editor.commit();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].title, QStringLiteral("Tea"));
    EXPECT_EQ(commits[0].description, QStringLiteral("green"));
    // No icon: the title field is off and no title is handed back; the balloon can be set alone.
    editor.choose(std::nullopt);
    EXPECT_FALSE(editor.titleField()->isEnabled());
    editor.setBirthday(true);
    editor.commit();
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_FALSE(commits[1].icon.has_value());
    // In Qt a null QString equals an empty one, so this accepts either form.
    EXPECT_EQ(commits[1].title, QString());
    EXPECT_TRUE(commits[1].birthday);
    editor.choose(xStatusAssetById(QStringLiteral("status_015")));
    // With an icon chosen a title is allowed again, but three spaces trim to nothing and count as
    // no title.
    editor.titleField()->setText(QStringLiteral("   "));
    editor.commit();
    EXPECT_EQ(commits[2].title, QString());
    // Reset has its own callback and adds no commit, so the commit count stays at 3.
    editor.reset();
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(commits.size(), 3u);
    // Three commits and one reset each asked for a close. The editor stays usable in between
    // because closing is left to the callback.
    EXPECT_EQ(closes, 4);
}

} // namespace
} // namespace ostrel
