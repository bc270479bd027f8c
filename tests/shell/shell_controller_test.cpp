// The shell controller driven by tables: views and widths, the title band, demo content, the settings
// hand-off, the window keys and the Escape order, palette actions, the call log and the administrator signals.
#include "shell_fakes.h"

#include "data/workspace/demo_workspace_repository.h"
#include "presentation/shell/archive_alert_signal.h"
#include "presentation/shell/escape_stack.h"
#include "presentation/shell/invite_requests_signal.h"
#include "presentation/shell/shadow_cache.h"
#include "presentation/shell/shell_layout.h"
#include "presentation/shell/state_slice.h"
#include "support/coro_helpers.h"

#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Holds a controller together with its fakes and records what its hooks do. Most of the hooks
// capture `this`, so a Rig has to stay where it was built. Tests change the plain fields to steer
// later answers, because the hooks read them when they are called and not at construction.
struct Rig {
    FakeChatSource chat;
    // Shared with every FakeShellAdmin the hook makes, so a test can alter the answers after the
    // controller has already obtained its admin object.
    std::shared_ptr<FakeAdminAnswers> answers = std::make_shared<FakeAdminAnswers>();
    QList<ShellNotice> inApp, system;
    std::optional<QString> storedLevel;
    int storeWrites = 0;
    bool custom = false;
    // Three states: shown, hidden, or empty when the platform can't tell. The route table expects
    // an empty answer to behave like a visible window.
    std::optional<bool> visible = true;
    bool dialogOpen = false;
    int pops = 0;
    QStringList languageSaved, themeSaved;
    QTemporaryDir dir;
    // Declared last so that it is destroyed first: the hooks inside the controller point at the
    // members above, which must still exist while it shuts down.
    std::unique_ptr<ShellController> c;

    // Passing no account leaves the fake chat without sessions. The width is applied after
    // construction because the arguments carry no width, and it decides which of the three layouts
    // the test runs in.
    explicit Rig(double width = 1280, std::optional<QString> own = QStringLiteral("me@example.org"))
    {
        // The account is in place before the controller is built, so the controller starts out
        // with a known own address.
        if (own)
            chat.setSessions({session(*own)}, own);
        AdaptiveChatShellArgs args;
        args.dataDir = dir.path();
        // Deliberately unlike the default values: the settings test relies on the difference to
        // tell whether start() has taken the preferences over yet.
        args.languagePref = QStringLiteral("uk");
        args.themePref = QStringLiteral("dark");
        args.onLanguagePref = [this](const QString &v) { languageSaved.append(v); };
        args.onThemePref = [this](const QString &v) { themeSaved.append(v); };
        ShellHooks hooks;
        hooks.defaultDomain = QStringLiteral("example.org");
        // Captures the shared pointer by value, so the answers stay alive for as long as either
        // the hook or an admin object made by it needs them.
        hooks.makeAdmin = [a = answers]() -> std::unique_ptr<ShellAdmin> { return std::make_unique<FakeShellAdmin>(a); };
        hooks.loadAlertLevel = [this]() -> QCoro::Task<std::optional<QString>> {
            std::optional<QString> level = storedLevel;
            co_return level;
        };
        // The level is taken by value because a coroutine keeps its parameters in its own frame; a
        // reference could outlive the caller's string once the task is suspended.
        hooks.storeAlertLevel = [this](QString level) -> QCoro::Task<> {
            storedLevel = level;
            ++storeWrites;
            co_return;
        };
        hooks.wantsInApp = [this] { return custom; };
        hooks.isWindowVisible = [this]() -> QCoro::Task<std::optional<bool>> {
            std::optional<bool> v = visible;
            co_return v;
        };
        hooks.showInApp = [this](const ShellNotice &n) { inApp.append(n); };
        hooks.showSystem = [this](const ShellNotice &n) { system.append(n); };
        hooks.dialogOpen = [this] { return dialogOpen; };
        hooks.popDialog = [this] { ++pops; };
        c = std::make_unique<ShellController>(&chat, args, hooks);
        c->setWindowWidth(width);
    }
    // Becomes an administrator with a small archive, then restores the archive size and forgets what the
    // check stored or showed.
    void makeAdmin()
    {
        // An archive of 0 bytes rates as "ok", so the health check that comes with gaining the
        // rights raises no notice. std::exchange keeps the wanted size for later. The ASSERT
        // macros leave just this helper, not the calling test, and after such a failure the size
        // stays at 0.
        answers->ping = FakeAdminAnswers::Ping::admin;
        const qint64 bytes = std::exchange(answers->archiveBytes, 0);
        // Saved because that check may overwrite it: with "warning" stored and 0 bytes measured,
        // the level would fall to "ok" and the test would lose its starting point.
        const auto stored = storedLevel;
        ASSERT_TRUE(runTask(c->ensureAdminChecked()));
        ASSERT_TRUE(c->isAdmin());
        // From here a test can call checkArchiveHealth() itself and count its notices and writes
        // from zero.
        answers->archiveBytes = bytes;
        storedLevel = stored;
        storeWrites = 0;
        inApp.clear();
        system.clear();
    }
    // Returns whether the controller took the key. Tests rely on this as much as on the effect,
    // since a key that isn't taken is left to whatever has the focus.
    bool key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false)
    {
        return c->onHardwareKey(ShellKey{k, mods, repeat});
    }
};

} // namespace

// The values sit on both sides of each limit. A limit belongs to the wider layout: 767 is still a
// single pane while 768 is compact, and 1023 is compact while 1024 is wide.
TEST(ShellLayoutRules, WidthsAndTitleBand)
{
    struct Case {
        double width;
        ShellLayout layout;
    };
    for (const Case &k : {Case{500, ShellLayout::singlePane}, Case{767, ShellLayout::singlePane},
                          Case{768, ShellLayout::compact}, Case{1023, ShellLayout::compact},
                          Case{1024, ShellLayout::wide}, Case{1600, ShellLayout::wide}}) {
        EXPECT_EQ(shellLayoutFor(k.width), k.layout) << k.width;
        // The separate single-pane helper must agree with the layout function at every width, or
        // parts of the shell would disagree about which layout is showing.
        EXPECT_EQ(isSinglePaneLayout(k.width), k.layout == ShellLayout::singlePane) << k.width;
    }
    struct Band {
        double native, padding, inset;
    };
    // A positive native height wins over the padding and is held between 28 and 40: 22 becomes 28,
    // 52 becomes 40, and 31 stays 31 although the padding is 50. Without a native height the
    // padding counts, so 0 with 34 gives 34, and 0 or -3 with no padding falls back to 28.
    for (const Band &b : {Band{0, 0, 28}, Band{22, 0, 28}, Band{52, 0, 40}, Band{0, 34, 34}, Band{31, 50, 31},
                          Band{-3, 0, 28}})
        EXPECT_EQ(macTitleBarInset(b.native, b.padding), b.inset) << b.native << " " << b.padding;
}

TEST(ShellViews, DemoViewsAndTheirWorkspaceKinds)
{
    using V = VomoShellView;
    // Messages, calls and settings are missing on purpose: they are the views in this table that
    // work without demo content.
    const QList<V> demo{V::rooms, V::mail, V::notes, V::calendar, V::reminders, V::agentmail, V::search, V::contacts};
    for (V v : {V::messages, V::calls, V::rooms, V::mail, V::notes, V::calendar, V::reminders, V::agentmail, V::search,
                V::contacts, V::settings}) {
        EXPECT_EQ(VomoShellViewWorkspace::isDemoChrome(v), demo.contains(v)) << shellViewName(v).toStdString();
        // Names have to survive the round trip because palette entries such as "v:mail" carry a
        // view by its name.
        EXPECT_EQ(shellViewFromName(shellViewName(v)), v);
        // Views without a workspace kind give an empty result and are skipped; for the others the
        // mapping must lead back to the same view.
        if (const auto kind = VomoShellViewWorkspace::workspaceKind(v)) {
            EXPECT_EQ(VomoShellViewWorkspace::viewOf(*kind), v);
        }
    }
    // Search needs demo content but has no workspace behind it, so being a demo view does not
    // imply being a workspace.
    EXPECT_FALSE(VomoShellViewWorkspace::isWorkspace(V::search));
}

// Tries both ways into a view, the direct call and the palette entry, because a guard on one of
// them alone would leave the other open.
TEST(ShellNavigation, DemoViewsAreRefusedWithoutDemoContentFromRailAndPalette)
{
    Rig rig;
    for (const char *name : {"rooms", "mail", "notes", "calendar", "reminders", "agentmail", "contacts", "search"}) {
        rig.c->go(*shellViewFromName(QLatin1String(name)));
        EXPECT_EQ(rig.c->view(), VomoShellView::messages) << name;
        // Opened first so that the next expectation means something: a refused entry must still
        // close the palette.
        rig.c->openCmdk();
        rig.c->onCmdkActivate(QStringLiteral("v:") + QLatin1String(name));
        EXPECT_FALSE(rig.c->paletteOpen());
        EXPECT_EQ(rig.c->view(), VomoShellView::messages) << name;
    }
}

TEST(ShellNavigation, EnteringAWorkspacePreselectsTheFirstUnreadOnlyInTheWideLayouts)
{
    // One width per layout: 1280 is wide, 900 is compact and 600 is a single pane.
    for (double width : {1280.0, 900.0, 600.0}) {
        Rig rig(width);
        rig.c->setShowDemoChrome(true);
        // A second repository for the same domain supplies the expected id. It has to be read
        // before go(), which marks the chosen item read in the controller's own repository; the
        // comparison depends on both repositories holding the same demo items.
        DemoWorkspaceRepository fresh(QStringLiteral("example.org"));
        const auto items = fresh.itemsFor(WorkspaceKind::mail);
        ASSERT_FALSE(items.isEmpty());
        // The first item is the fallback when nothing is unread; the loop replaces it with the
        // first unread one in list order.
        QString expected = items.first()->id();
        for (const auto &item : items)
            if (item->unread()) {
                expected = item->id();
                break;
            }
        rig.c->go(VomoShellView::mail);
        EXPECT_EQ(rig.c->view(), VomoShellView::mail);
        // In a single pane a selection would put the detail in front of the list the user has just
        // asked for, so nothing is preselected.
        if (width < 768) {
            EXPECT_FALSE(rig.c->workspaceSelection()) << width;
            continue;
        }
        ASSERT_TRUE(rig.c->workspaceSelection()) << width;
        EXPECT_EQ(rig.c->workspaceSelection()->id, expected);
        // Reads the controller's own repository, as `fresh` is a separate object and can't show
        // the change.
        EXPECT_FALSE(rig.c->workspace().item(WorkspaceKind::mail, expected)->unread()) << "marked read";
        EXPECT_EQ(rig.c->mainPane(), ShellMainPane::workspaceDetail);

        // Demo content off while a demo view shows: back to messages; the selection stays.
        rig.c->setShowDemoChrome(false);
        EXPECT_EQ(rig.c->view(), VomoShellView::messages);
        EXPECT_TRUE(rig.c->workspaceSelection());
    }
}

TEST(ShellNavigation, MainPaneAndChatClosingByView)
{
    Rig rig;
    rig.chat.setActive(QStringLiteral("bob@example.org"));
    EXPECT_EQ(rig.c->mainPane(), ShellMainPane::chat);
    // Search text is set while the messages view is already showing, to prove that going to the
    // current view again is not a no-op.
    rig.c->setSearchText(QStringLiteral("bo"));
    rig.c->go(VomoShellView::messages);
    EXPECT_EQ(rig.c->searchText(), QString()) << "Messages again clears the search";
    EXPECT_EQ(rig.c->activeJid(), QStringLiteral("bob@example.org")) << "and keeps the chat";

    rig.c->go(VomoShellView::calls);
    // The closed chat matters further down: after the settings are saved the messages view has no
    // chat to show, so its main pane becomes the empty hint.
    EXPECT_FALSE(rig.c->activeJid()) << "other views close the chat";
    EXPECT_EQ(rig.c->mainPane(), ShellMainPane::callDetail);
    rig.c->go(VomoShellView::settings);
    EXPECT_EQ(rig.c->mainPane(), ShellMainPane::settings);
    rig.c->saveSettings();
    EXPECT_EQ(rig.c->view(), VomoShellView::messages);
    EXPECT_EQ(rig.c->mainPane(), ShellMainPane::emptyHint);
    // Needed before the next step, because the search view is refused while demo content is off.
    rig.c->setShowDemoChrome(true);
    rig.c->go(VomoShellView::search);
    EXPECT_EQ(rig.c->mainPane(), ShellMainPane::landing);
}

TEST(ShellNavigation, FeedbackButtonAbsentForTheFeedbackInbox)
{
    struct Case {
        const char *own;
        bool offered;
    };
    // The whole address is compared without regard to case: "FeedBack" counts as the inbox itself,
    // while "feedbacks" merely shares a beginning and keeps the button.
    for (const Case &k : {Case{"alice@example.org", true}, Case{"feedback@example.org", false},
                          Case{"FeedBack@example.org", false}, Case{"feedbacks@example.org", true}}) {
        Rig rig(1280, QString::fromLatin1(k.own));
        EXPECT_EQ(rig.c->feedbackOffered(), k.offered) << k.own;
    }
}

TEST(ShellNavigation, FeedbackChatIsCreatedOrSelectedWithTheDraftAndLog)
{
    // Runs without and with an existing feedback conversation. Without one the chat is created and
    // gets the title "Feedback"; with one it is selected and no title is passed. The draft text
    // and the log path travel along in both cases.
    for (bool exists : {false, true}) {
        Rig rig;
        if (exists)
            rig.chat.setSessions({session("me@example.org"), session("feedback@example.org")},
                                 QStringLiteral("me@example.org"));
        // Replaced on the finished controller, which works because the hook is looked up when the
        // feedback chat is opened. It must be set before that call.
        rig.c->hooks().prepareFeedback = []() -> QCoro::Task<FeedbackPreparation> {
            co_return FeedbackPreparation{QStringLiteral("draft"), QStringLiteral("/tmp/log.txt")};
        };
        rig.c->go(VomoShellView::settings);
        rig.c->openFeedbackChat();
        // The preparation is a coroutine, so the result may come after openFeedbackChat() has
        // returned. The switch to messages is the sign that it is done; reading the events earlier
        // could find none.
        ASSERT_TRUE(waitUntil([&] { return rig.c->view() == VomoShellView::messages; }));
        // Moving to the feedback chat also drops the settings draft, unlike a plain change of
        // view.
        EXPECT_FALSE(rig.c->draft());
        const ChatEvent last = rig.chat.events.last();
        if (exists)
            EXPECT_EQ(last, ChatEvent(SelectChat{"feedback@example.org", "draft", "/tmp/log.txt"}));
        else
            EXPECT_EQ(last, ChatEvent(CreateChat{"feedback@example.org", "draft", "Feedback", "/tmp/log.txt"}));
    }
}

TEST(ShellSettings, DraftSurvivesLeavingAndCancelDropsIt)
{
    Rig rig;
    // The controller was given "uk" and "dark" at construction, yet still reports the defaults
    // here: the arguments are taken over in start().
    EXPECT_EQ(rig.c->applied(), (VomoSettingsValues{}.copyWith(std::nullopt, std::nullopt)))
        << "defaults until start-up seeds the preferences";
    rig.c->start();
    EXPECT_EQ(rig.c->applied().languagePref, QStringLiteral("uk"));
    rig.c->go(VomoShellView::settings);
    rig.c->changeDraft(rig.c->draft()->copyWith(QStringLiteral("ru"), std::nullopt));
    // Leaving by navigation is neither save nor cancel. Coming back must find "ru" still in the
    // draft and not seed it again from the applied values.
    rig.c->go(VomoShellView::messages);
    rig.c->go(VomoShellView::settings);
    EXPECT_EQ(rig.c->draft()->languagePref, QStringLiteral("ru"));
    rig.c->cancelSettings();
    EXPECT_FALSE(rig.c->draft());
    EXPECT_EQ(rig.c->view(), VomoShellView::messages);
    // The edit was cancelled, so the preference callback must not have been called even once.
    EXPECT_TRUE(rig.languageSaved.isEmpty());

    // Save without an edit still hands both preferences to the root.
    rig.c->go(VomoShellView::settings);
    rig.c->saveSettings();
    // The value is "uk" and not "ru": a new draft was seeded from the applied settings after the
    // cancel, with nothing left of the dropped edit.
    EXPECT_EQ(rig.languageSaved, QStringList{"uk"});
    EXPECT_EQ(rig.themeSaved, QStringList{"dark"});
    rig.c->go(VomoShellView::settings);
    rig.c->changeDraft(rig.c->draft()->copyWith(QStringLiteral("en"), QStringLiteral("light")));
    rig.c->saveSettings();
    EXPECT_EQ(rig.languageSaved.last(), QStringLiteral("en"));
    EXPECT_EQ(rig.themeSaved.last(), QStringLiteral("light"));
    // Saving updates the controller's own applied values as well as calling the root, so the next
    // draft starts from "en".
    EXPECT_EQ(rig.c->applied().languagePref, QStringLiteral("en"));
}

TEST(ShellSettings, AdministrationTabsNeedRights)
{
    Rig rig;
    rig.answers->ping = FakeAdminAnswers::Ping::notAdmin;
    rig.c->go(VomoShellView::settings);
    rig.c->selectSettingsTab(VomoSettingsTab::adminUsers);
    // A refused tab leaves the selection where it was, on the connection tab, and an ordinary tab
    // can still be chosen afterwards.
    EXPECT_EQ(rig.c->settingsTab(), VomoSettingsTab::connection);
    rig.c->selectSettingsTab(VomoSettingsTab::appearance);
    EXPECT_EQ(rig.c->settingsTab(), VomoSettingsTab::appearance);
    // Switches the fake answer to admin and asks, with the settings still open; the same request
    // that was refused above is then accepted.
    rig.makeAdmin();
    rig.c->selectSettingsTab(VomoSettingsTab::adminUsers);
    EXPECT_EQ(rig.c->settingsTab(), VomoSettingsTab::adminUsers);
}

TEST(ShellPrefs, CollapseAndDemoFlagAreStoredAndReadBack)
{
    // Lives outside both rigs, since each Rig has a temporary directory of its own that disappears
    // with it.
    QTemporaryDir dir;
    {
        Rig rig;
        // The directory must be swapped before start(), which is what reads the stored preferences
        // from it.
        rig.c->setArgs([&] {
            auto a = rig.c->args();
            a.dataDir = dir.path();
            return a;
        }());
        rig.c->start();
        // Stored values arrive some time after start(), as the wait in the second half shows. The
        // pause puts the changes after that, so a late read can't compete with them.
        spinFor(100ms);
        rig.c->toggleTreeGroup(QStringLiteral("groups"));
        rig.c->setShowDemoChrome(true);
        // Gives the writes time to reach the disk before the rig goes out of scope.
        spinFor(200ms);
    }
    Rig again;
    auto a = again.c->args();
    a.dataDir = dir.path();
    again.c->setArgs(a);
    again.c->start();
    ASSERT_TRUE(waitUntil([&] { return again.c->showDemoChrome(); }));
    // The fallback passed to value() is the opposite of the expected result here and in the next
    // line, so a missing entry fails the test and can't pass for a stored one.
    EXPECT_FALSE(again.c->treeCollapse().value(QStringLiteral("groups"), true));
    EXPECT_TRUE(again.c->treeCollapse().value(QStringLiteral("contact-beta"), false));
}

TEST(ShellKeys, PaletteToggleTable)
{
    struct Case {
        const char *name;
        Qt::KeyboardModifiers mods;
        bool repeat;
        bool toggles;
    };
    // Ctrl or Meta opens the palette, with or without Shift, while Alt in the combination rules it
    // out. A held key must not count, or the palette would flicker open and shut with the
    // automatic repeats.
    const Case cases[] = {
        {"Ctrl+K", Qt::ControlModifier, false, true},
        {"Ctrl+Shift+K", Qt::ControlModifier | Qt::ShiftModifier, false, true},
        {"Meta+K", Qt::MetaModifier, false, true},
        {"Meta+Shift+K", Qt::MetaModifier | Qt::ShiftModifier, false, true},
        {"Meta+Alt+K", Qt::MetaModifier | Qt::AltModifier, false, false},
        {"K", Qt::NoModifier, false, false},
        {"Ctrl+K held (repeat)", Qt::ControlModifier, true, false},
    };
    for (const Case &k : cases) {
        Rig rig;
        const bool handled = rig.key(Qt::Key_K, k.mods, k.repeat);
        // Handled and toggled are checked apart: a key that changes nothing must also be reported
        // as not taken.
        EXPECT_EQ(handled, k.toggles) << k.name;
        EXPECT_EQ(rig.c->paletteOpen(), k.toggles) << k.name;
        if (k.toggles) {
            rig.key(Qt::Key_K, k.mods);
            EXPECT_FALSE(rig.c->paletteOpen()) << k.name << " toggles back";
        }
    }
}

// Ctrl+Tab and Ctrl+Page Down open the next conversation in the roster's order, with Shift or Page Up the
// previous one, wrapping round; only in the messages view, never behind the palette or a dialog.
TEST(ShellKeys, NextAndPreviousChatKeysStepThroughTheRosterOrder)
{
    const QStringList order{QStringLiteral("a@example.org"), QStringLiteral("b@example.org"),
                            QStringLiteral("c@example.org")};
    struct Case {
        const char *name;
        int key;
        Qt::KeyboardModifiers mods;
        std::optional<QString> from;
        std::optional<QString> opens; // none: the key is not taken
    };
    const auto ctrl = Qt::ControlModifier;
    const auto ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
    // Qt reports Shift+Tab as Key_Backtab, so the backward cases use that key together with the
    // Shift modifier. Without an open chat the next-chat key starts at the first entry, and
    // stepping past either end wraps: from the third entry forward to the first, from the first
    // back to the third.
    const Case cases[] = {
        {"Ctrl+Tab", Qt::Key_Tab, ctrl, order[0], order[1]},
        {"Ctrl+Tab wraps", Qt::Key_Tab, ctrl, order[2], order[0]},
        {"Ctrl+Tab without an open chat", Qt::Key_Tab, ctrl, std::nullopt, order[0]},
        {"Ctrl+Shift+Tab (Backtab)", Qt::Key_Backtab, ctrlShift, order[1], order[0]},
        {"Ctrl+Shift+Tab wraps", Qt::Key_Backtab, ctrlShift, order[0], order[2]},
        {"Ctrl+Page Down", Qt::Key_PageDown, ctrl, order[1], order[2]},
        {"Ctrl+Page Up", Qt::Key_PageUp, ctrl, order[1], order[0]},
        {"Tab alone", Qt::Key_Tab, Qt::NoModifier, order[0], std::nullopt},
        {"Page Down alone", Qt::Key_PageDown, Qt::NoModifier, order[0], std::nullopt},
        {"Ctrl+Alt+Tab", Qt::Key_Tab, ctrl | Qt::AltModifier, order[0], std::nullopt},
    };
    for (const Case &k : cases) {
        Rig rig;
        rig.c->go(VomoShellView::messages);
        rig.c->hooks().chatOrder = [&order] { return order; };
        if (k.from)
            rig.chat.setActive(*k.from);
        // Counted after the chat was made active, so whatever the preparation added is left out
        // and exactly one new event may be blamed on the key.
        const qsizetype before = rig.chat.events.size();
        EXPECT_EQ(rig.key(k.key, k.mods), bool(k.opens)) << k.name;
        if (k.opens) {
            ASSERT_EQ(rig.chat.events.size(), before + 1) << k.name;
            EXPECT_EQ(rig.chat.events.last(), ChatEvent(SelectChat{*k.opens})) << k.name;
        } else {
            EXPECT_EQ(rig.chat.events.size(), before) << k.name;
        }
    }
    // Not taken in the settings, behind the palette or a dialog.
    Rig rig;
    rig.c->hooks().chatOrder = [&order] { return order; };
    rig.c->go(VomoShellView::settings);
    EXPECT_FALSE(rig.key(Qt::Key_Tab, ctrl));
    rig.c->go(VomoShellView::messages);
    rig.c->openCmdk();
    EXPECT_FALSE(rig.key(Qt::Key_Tab, ctrl));
    rig.c->closeCmdk();
    rig.dialogOpen = true;
    EXPECT_FALSE(rig.key(Qt::Key_Tab, ctrl));
    // Covers the three refused presses together: none of them may have selected a chat.
    EXPECT_EQ(rig.chat.count<SelectChat>(), 0);
    // The palette's actions do the same.
    rig.dialogOpen = false;
    rig.c->onCmdkActivate(QStringLiteral("a:previous-chat"));
    // No chat is open at this point, so "previous" starts from the end of the list and opens the
    // third entry, the mirror image of "next" opening the first.
    EXPECT_EQ(rig.chat.events.last(), ChatEvent(SelectChat{order[2]}));
}

TEST(ShellKeys, EscapeOrderTable)
{
    // Each case arranges the shell, presses Escape once or more, and checks what happened.
    struct Case {
        const char *name;
        std::function<void(Rig &)> arrange;
        int presses;
        std::function<void(Rig &)> check;
    };
    // An open chat is the last thing Escape closes, so cases use it as a witness: if it is still
    // open afterwards, the key stopped at something in front of it.
    auto chatOpen = [](Rig &r) { r.chat.setActive(QStringLiteral("bob@example.org")); };
    // Shared by the overlay handlers through a reference; it records which overlays have closed
    // and in what order.
    QStringList closed;
    const QList<Case> cases{
        {"dialog open: only the dialog closes",
         [&](Rig &r) {
             chatOpen(r);
             r.c->openRailDrawer();
             // The drawer and the chat are open as well, so the single press has three candidates
             // and must stop at the dialog.
             r.dialogOpen = true;
         },
         1,
         [](Rig &r) {
             EXPECT_EQ(r.pops, 1);
             EXPECT_TRUE(r.c->railOpen());
             EXPECT_TRUE(r.c->activeJid());
         }},
        {"narrow settings: tab content, then tab list, then messages",
         [](Rig &r) {
             r.c->setWindowWidth(600);
             r.c->go(VomoShellView::settings);
             r.c->selectSettingsTab(VomoSettingsTab::appearance);
             EXPECT_TRUE(r.c->settingsDetailOpen());
             // The first of the two steps is pressed and checked here, because `check` runs only
             // after the counted presses. That one then leads from the tab list to messages.
             r.key(Qt::Key_Escape);
             EXPECT_FALSE(r.c->settingsDetailOpen());
             EXPECT_EQ(r.c->view(), VomoShellView::settings);
         },
         1, [](Rig &r) { EXPECT_EQ(r.c->view(), VomoShellView::messages); }},
        {"drawer open: closes the drawer and nothing else",
         [&](Rig &r) {
             chatOpen(r);
             r.c->setWindowWidth(900);
             r.c->openRailDrawer();
         },
         1,
         [](Rig &r) {
             EXPECT_FALSE(r.c->railOpen());
             EXPECT_TRUE(r.c->activeJid());
         }},
        {"palette open: the palette's own handler goes first",
         [](Rig &r) {
             r.c->openCmdk();
             // Returning false hands the key back to the controller, and true ends its handling.
             // The chat is opened too, to show that one Escape doesn't close both the palette and
             // the chat.
             r.c->paletteKeyHandler = [&r](const ShellKey &k) {
                 if (k.key != Qt::Key_Escape)
                     return false;
                 r.c->closeCmdk();
                 return true;
             };
             r.chat.setActive(QStringLiteral("bob@example.org"));
         },
         1,
         [](Rig &r) {
             EXPECT_FALSE(r.c->paletteOpen());
             EXPECT_TRUE(r.c->activeJid());
         }},
        {"composer popup then search: search, popup, then the chat",
         [&](Rig &r) {
             chatOpen(r);
             // An overlay that is already closed returns false and lets the key pass on. The
             // search is registered later and is asked first: press one closes it, press two
             // passes it and closes the popup, and press three passes both and closes the chat.
             r.c->registerEscOverlay([&closed] {
                 if (closed.contains("popup"))
                     return false;
                 closed.append("popup");
                 return true;
             });
             const EscToken search = r.c->registerEscOverlay([&closed] {
                 if (closed.contains("search"))
                     return false;
                 closed.append("search");
                 return true;
             });
             (void)search;
         },
         3,
         [&](Rig &r) {
             EXPECT_EQ(closed, (QStringList{"search", "popup"}));
             EXPECT_FALSE(r.c->activeJid());
             EXPECT_EQ(r.chat.count<CloseChat>(), 1);
         }},
        {"calls view with a selected call: nothing",
         [](Rig &r) {
             r.c->go(VomoShellView::calls);
             // The loop below still expects the key to be taken; what must not happen is that the
             // selected call is lost.
             r.c->onSelectCall(QStringLiteral("c1"));
         },
         1, [](Rig &r) { EXPECT_EQ(r.c->selectedCallId(), QStringLiteral("c1")); }},
    };
    for (const Case &k : cases) {
        Rig rig;
        // Must come before arrange: the overlay handlers look into this list, and an old entry
        // would make them think they had closed already.
        closed.clear();
        k.arrange(rig);
        for (int i = 0; i < k.presses; ++i)
            EXPECT_TRUE(rig.key(Qt::Key_Escape)) << k.name;
        // The expectations inside the check lambdas don't print the case, so the trace adds its
        // name to their failures.
        SCOPED_TRACE(k.name);
        k.check(rig);
    }
}

TEST(ShellKeys, EscapeStackRemovesByTokenAndRunsNewestFirst)
{
    EscapeStack stack;
    QStringList calls;
    // Returning false means "not mine": dispatch goes on to the next older handler. The first one
    // to return true ends the round, which is why the first dispatch records "c" alone.
    const EscToken a = stack.registerEscOverlay([&] { calls.append("a"); return false; });
    const EscToken b = stack.registerEscOverlay([&] { calls.append("b"); return false; });
    stack.registerEscOverlay([&] { calls.append("c"); return true; });
    EXPECT_TRUE(stack.dispatch());
    EXPECT_EQ(calls, QStringList{"c"});
    stack.unregisterEscOverlay(b);
    stack.unregisterEscOverlay(b); // twice: nothing more happens
    // A token that was never handed out is ignored, just like one that has already been removed;
    // the size of 2 counts the handlers for "a" and "c".
    stack.unregisterEscOverlay(4242);
    EXPECT_EQ(stack.size(), 2);
    calls.clear();
    // The third registration's token was not kept, so the test relies on tokens counting up from 1
    // in order of registration: a is 1, b is 2 and c is 3.
    stack.unregisterEscOverlay(3);
    // With "c" gone the remaining handler declines, and dispatch reports that nobody took the key.
    EXPECT_FALSE(stack.dispatch());
    EXPECT_EQ(calls, QStringList{"a"});
    (void)a;
}

TEST(ShellPalette, ActivationTable)
{
    struct Case {
        const char *id;
        std::function<void(Rig &)> check;
    };
    // The part before the colon picks the action: "p" creates a conversation, "c" and "r" select
    // one, "a" runs an action and "v" changes the view. Entries that aren't accepted do nothing
    // beyond closing the palette.
    const QList<Case> cases{
        {"p:new@example.org",
         [](Rig &r) { EXPECT_EQ(r.chat.events.last(), ChatEvent(CreateChat{"new@example.org"})); }},
        {"c:bob@example.org",
         [](Rig &r) {
             EXPECT_EQ(r.chat.events.last(), ChatEvent(SelectChat{"bob@example.org"}));
             EXPECT_EQ(r.chat.count<CreateChat>(), 0);
             EXPECT_EQ(r.c->view(), VomoShellView::messages);
             EXPECT_FALSE(r.c->draft()) << "opening a chat from the palette drops the draft";
         }},
        {"r:lobby@conference.example.org",
         [](Rig &r) { EXPECT_EQ(r.chat.events.last(), ChatEvent(SelectChat{"lobby@conference.example.org"})); }},
        {"a:find",
         [](Rig &r) {
             // A counter and not a flag, so that asking for the search twice can be noticed as two
             // requests.
             EXPECT_EQ(r.c->findRequests().value(), 1);
             EXPECT_EQ(r.c->view(), VomoShellView::settings) << "nothing else happens";
         }},
        {"a:settings", [](Rig &r) { EXPECT_EQ(r.c->view(), VomoShellView::settings); }},
        {"v:messages", [](Rig &r) { EXPECT_EQ(r.c->view(), VomoShellView::messages); }},
        {"v:calls", [](Rig &r) { EXPECT_EQ(r.c->view(), VomoShellView::settings) << "not a palette view"; }},
        {"v:rooms", [](Rig &r) { EXPECT_EQ(r.c->view(), VomoShellView::settings); }},
        {"x:anything", [](Rig &r) { EXPECT_EQ(r.c->view(), VomoShellView::settings); }},
        {"a:invite",
         [](Rig &r) {
             EXPECT_EQ(r.c->view(), VomoShellView::settings);
             EXPECT_EQ(r.c->settingsTab(), VomoSettingsTab::adminUsers);
             // The detail must be open as well, otherwise a single pane would show the tab list in
             // place of the users page where the invite dialog belongs.
             EXPECT_TRUE(r.c->settingsDetailOpen());
             EXPECT_EQ(r.c->inviteDialogRequests(), 1);
         }},
    };
    for (const Case &k : cases) {
        Rig rig;
        // Starting in the settings makes a refused entry visible: the view stays there, whereas an
        // accepted one such as "v:messages" moves away.
        rig.c->go(VomoShellView::settings); // a draft exists from here on
        rig.c->openCmdk();
        rig.c->onCmdkActivate(QString::fromLatin1(k.id));
        EXPECT_FALSE(rig.c->paletteOpen()) << k.id;
        SCOPED_TRACE(k.id);
        k.check(rig);
    }
}

TEST(ShellPalette, DirectoryContactsOnlyWithDemoContentAndWithoutAConversation)
{
    Rig rig;
    EXPECT_TRUE(rig.c->paletteContacts().isEmpty());
    rig.c->setShowDemoChrome(true);
    const auto all = rig.c->paletteContacts();
    ASSERT_FALSE(all.isEmpty());
    // Giving the first directory contact a conversation must remove exactly that one from the
    // palette's contacts, since it is then reachable as a chat.
    rig.chat.setSessions({session("me@example.org"), session(all.first().address)}, QStringLiteral("me@example.org"));
    EXPECT_EQ(rig.c->paletteContacts().size(), all.size() - 1);
    EXPECT_FALSE(rig.c->paletteContacts().contains(all.first()));
}

TEST(ShellCallLog, OnlyEntriesAddedWhileShownBecomeEventsNewestFirst)
{
    Rig rig;
    auto entry = [](const char *id) {
        CallLogEntry e;
        e.id = QString::fromLatin1(id);
        e.peer = CallPeer::of(QStringLiteral("bob@example.org"), QStringLiteral("Bob"));
        return e;
    };
    rig.c->start(1); // one call finished before the shell appeared
    // New entries are found by count: 3 in the list minus 1 already known makes 2, taken from the
    // front because the newest come first. "old" is therefore not logged.
    rig.c->onCallLog({entry("c3"), entry("c2"), entry("old")});
    ASSERT_EQ(rig.chat.count<LogCall>(), 2);
    EXPECT_EQ(std::get<LogCall>(rig.chat.events[rig.chat.events.size() - 2]).entry.id, QStringLiteral("c3"));
    EXPECT_EQ(std::get<LogCall>(rig.chat.events.last()).entry.id, QStringLiteral("c2"));
    rig.c->onCallLog({entry("c2")}); // a shrinking history only lowers the count
    // The shorter list before this set the known count to 1, so 2 minus 1 leaves "c4" as the one
    // new entry and the total rises from 2 to 3. Had the count stayed at 3, "c4" would be missed.
    rig.c->onCallLog({entry("c4"), entry("c2")});
    EXPECT_EQ(rig.chat.count<LogCall>(), 3);
}

TEST(ShellAdmin, ArchiveLevels)
{
    struct Case {
        qint64 bytes;
        const char *level;
    };
    // Limits belong to the higher level: 2147483648 bytes are exactly 2 GiB and already a warning,
    // one byte less is "ok", and 5 GiB is critical. Sizes pass the signed 32-bit range, hence the
    // qint64.
    for (const Case &k : {Case{0, "ok"}, Case{2147483647, "ok"}, Case{2147483648, "warning"},
                          Case{5 * kGiB - 1, "warning"}, Case{5 * kGiB, "critical"}})
        EXPECT_EQ(archiveAlertLevel(k.bytes), QLatin1String(k.level)) << k.bytes;
}

TEST(ShellAdmin, ArchiveHealthNotifiesOnEveryRiseAndStoresFallsSilently)
{
    struct Case {
        std::optional<QString> stored;
        qint64 bytes;
        const char *title;         // empty: nothing shown
        std::optional<QString> storedAfter;
    };
    // The measured level is compared with the stored one. A notice appears when they differ and
    // the new level is warning or critical, so going from critical down to warning is announced
    // too. A fall to "ok" is stored without a notice, and an "ok" with nothing stored writes
    // nothing.
    const QList<Case> cases{
        {std::nullopt, 1000, "", std::nullopt},
        {QStringLiteral("warning"), 1000, "", QStringLiteral("ok")},
        {QStringLiteral("ok"), 2 * kGiB, "Server storage warning", QStringLiteral("warning")},
        {QStringLiteral("warning"), 3 * kGiB, "", QStringLiteral("warning")},
        {QStringLiteral("critical"), 3 * kGiB, "Server storage warning", QStringLiteral("warning")},
        {QStringLiteral("warning"), 6 * kGiB, "Server storage critical", QStringLiteral("critical")},
    };
    for (const Case &k : cases) {
        Rig rig;
        // Set before makeAdmin(), which saves and restores it around the check that runs when the
        // rights are gained.
        rig.storedLevel = k.stored;
        rig.answers->archiveBytes = k.bytes;
        rig.makeAdmin();
        rig.storedLevel = k.stored;
        ASSERT_TRUE(runTask(rig.c->checkArchiveHealth()));
        const QString title = QString::fromLatin1(k.title);
        if (title.isEmpty()) {
            // Looking at the system list is enough, because in-app notices are not asked for in
            // this rig.
            EXPECT_TRUE(rig.system.isEmpty()) << k.bytes;
        } else {
            ASSERT_EQ(rig.system.size(), 1) << k.bytes;
            EXPECT_EQ(rig.system.first().title, title);
            EXPECT_EQ(rig.system.first().key, QLatin1String(kArchiveAlertKey));
            EXPECT_TRUE(rig.system.first().body.startsWith(QLatin1String("MAM archive is now ")));
        }
        EXPECT_EQ(rig.storedLevel, k.storedAfter) << k.bytes;
    }
}

TEST(ShellAdmin, AlertLevelIsStoredOnlyAfterItsNoticeWasShown)
{
    Rig rig;
    rig.answers->archiveBytes = 6 * kGiB;
    rig.makeAdmin();
    rig.storedLevel = QStringLiteral("ok");
    rig.storeWrites = 0;
    // Without in-app notices the window's visibility wouldn't decide the route, and the hook that
    // disposes of the shell is the heart of this test.
    rig.custom = true;
    // The window-visibility answer arrives after the shell went away: nothing is shown, nothing stored.
    rig.c->hooks().isWindowVisible = [&rig]() -> QCoro::Task<std::optional<bool>> {
        rig.c->dispose();
        co_return true;
    };
    ASSERT_TRUE(runTask(rig.c->checkArchiveHealth()));
    EXPECT_TRUE(rig.inApp.isEmpty());
    // The stored level must stay "ok": had it become "critical" without a notice, the next check
    // would see no change and the user would not be told.
    EXPECT_EQ(rig.storedLevel, QStringLiteral("ok"));
    EXPECT_EQ(rig.storeWrites, 0);
}

TEST(ShellAdmin, NotificationRouteTable)
{
    struct Case {
        bool custom;
        std::optional<bool> visible;
        bool inApp;
    };
    // In-app notices need both the wish for them and a window that isn't known to be hidden.
    // Without the wish the system route is used even for a visible window.
    for (const Case &k : {Case{false, true, false}, Case{true, true, true}, Case{true, false, false},
                          Case{true, std::nullopt, true}}) {
        Rig rig;
        rig.custom = k.custom;
        rig.visible = k.visible;
        // Exactly at the warning limit with nothing stored yet, which is enough for one notice.
        rig.answers->archiveBytes = 2 * kGiB;
        rig.makeAdmin();
        ASSERT_TRUE(runTask(rig.c->checkArchiveHealth()));
        EXPECT_EQ(rig.inApp.size(), k.inApp ? 1 : 0);
        EXPECT_EQ(rig.system.size(), k.inApp ? 0 : 1);
    }
}

TEST(ShellAdmin, InviteRequestEventsAndSignals)
{
    Rig rig;
    InviteRequestEvent request;
    // The surrounding blanks are intentional; the notice expected further down contains the
    // trimmed address.
    request.body = QStringLiteral("  carol@mail.test ");
    request.inviteCount = 3;
    // Before the check has answered true the events are ignored, and so are taps.
    rig.c->onInviteRequestEvent(request);
    // Raised once before start() and once after it, so both a shell that isn't started and one
    // without rights are shown to ignore the tap.
    openArchiveAlertSignal().raise();
    rig.c->start();
    openArchiveAlertSignal().raise();
    EXPECT_EQ(rig.c->inviteRequestCount(), 0);
    EXPECT_EQ(rig.c->view(), VomoShellView::messages);

    // The count comes with the answers when the rights are gained, before any event has arrived,
    // and feeds the badge on the settings entry.
    rig.answers->inviteCount = 2;
    rig.makeAdmin();
    EXPECT_EQ(rig.c->inviteRequestCount(), 2);
    EXPECT_EQ(rig.c->settingsBadge(), 2);
    rig.chat.emitServiceEvent(request);
    // The event's own count replaces the earlier 2 and is not added to it. It is in place as soon
    // as the event has been delivered, whereas the notice has to be waited for.
    EXPECT_EQ(rig.c->inviteRequestCount(), 3);
    ASSERT_TRUE(waitUntil([&] { return rig.system.size() == 1; }));
    EXPECT_EQ(rig.system.first(), (ShellNotice{QLatin1String(kInviteRequestsKey), QStringLiteral("New invite request"),
                                              QStringLiteral("carol@mail.test wants an invite.")}));
    // A count without e-mail text updates the badge and shows nothing.
    InviteRequestEvent countOnly;
    countOnly.inviteCount = 5;
    rig.chat.emitServiceEvent(countOnly);
    // Proving that nothing is shown takes a little time in the event loop; an immediate look would
    // miss a notice still on its way.
    spinFor(20ms);
    EXPECT_EQ(rig.c->inviteRequestCount(), 5);
    EXPECT_EQ(rig.system.size(), 1);

    openInviteRequestsSignal().raise();
    EXPECT_EQ(rig.c->view(), VomoShellView::settings);
    EXPECT_EQ(rig.c->settingsTab(), VomoSettingsTab::adminRequests);
    // The settings are already open on another tab here, so the signal must change the tab as well
    // as the view.
    openArchiveAlertSignal().raise();
    EXPECT_EQ(rig.c->settingsTab(), VomoSettingsTab::adminHost);

    // A later false answer takes the rights away; the badge is then empty.
    rig.answers->ping = FakeAdminAnswers::Ping::notAdmin;
    // Asks the server again although an answer is known; otherwise withdrawn rights would go
    // unnoticed.
    ASSERT_TRUE(runTask(rig.c->ensureAdminChecked()));
    EXPECT_FALSE(rig.c->isAdmin());
    EXPECT_EQ(rig.c->settingsBadge(), 0);
    // Any other failure leaves the answer as it was.
    rig.makeAdmin();
    rig.answers->ping = FakeAdminAnswers::Ping::otherFailure;
    ASSERT_TRUE(runTask(rig.c->ensureAdminChecked()));
    EXPECT_TRUE(rig.c->isAdmin());
}

// An answer given while the server was away does not hide the administration pages for good: they come
// back by themselves once the connection does.
TEST(ShellAdmin, RightsAreAskedAgainWhenTheConnectionComesBack)
{
    Rig rig;
    rig.makeAdmin();
    ChatState state;
    state.ownJid = QStringLiteral("me@example.org");
    state.connectionStatus = ConnectionStatus::connected;
    // The connected state is set first, so that the later change from connecting to connected is a
    // real transition.
    rig.chat.setState(state);
    rig.answers->ping = FakeAdminAnswers::Ping::notAdmin;
    ASSERT_TRUE(runTask(rig.c->ensureAdminChecked()));
    ASSERT_FALSE(rig.c->isAdmin());

    state.connectionStatus = ConnectionStatus::connecting;
    rig.chat.setState(state);
    // Changed while the connection is away, so the rights can come back only through a new
    // question.
    rig.answers->ping = FakeAdminAnswers::Ping::admin;
    const int pings = rig.answers->pings;
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.answers->pings, pings) << "no question while the connection is away";
    state.connectionStatus = ConnectionStatus::connected;
    rig.chat.setState(state);
    EXPECT_TRUE(waitUntil([&] { return rig.c->isAdmin(); }, std::chrono::seconds(2)));
    // Exactly one more question than before: returning to the connected state asks once and
    // doesn't keep on polling.
    EXPECT_EQ(rig.answers->pings, pings + 1);
}

TEST(ShellHelpers, StateSliceActsOnlyOnChange)
{
    FakeChatSource chat;
    QObject context;
    QList<qint64> seen;
    selectSlice(&chat, &ShellChatSource::stateChanged, &context,
                [](const ChatStatePtr &s) { return s->rosterEpoch; }, [&](const qint64 &v) { seen.append(v); });
    ChatState s;
    s.rosterEpoch = 1;
    chat.setState(s);
    s.activeChatJid = QStringLiteral("x@y"); // another slice changed
    chat.setState(s);
    s.rosterEpoch = 2;
    chat.setState(s);
    // Three states were set but the epoch changed twice, so two values arrive. The value held
    // before the first change isn't reported either.
    EXPECT_EQ(seen, (QList<qint64>{1, 2}));
}

TEST(ShellHelpers, ShadowPixmapsAreMadeOncePerShape)
{
    // Pixmaps left by other tests would turn the expected misses into hits. The counter is
    // compared with a reading taken here, so its absolute value doesn't matter.
    VomoShadowCache::clear();
    const VomoShadow soft{QColor(0, 0, 0, 46), QPointF(0, 4), 14, 0};
    const int before = VomoShadowCache::misses();
    const QPixmap a = VomoShadowCache::pixmap(QSizeF(340, 72), 10, soft);
    const QPixmap b = VomoShadowCache::pixmap(QSizeF(340, 72), 10, soft);
    EXPECT_EQ(VomoShadowCache::misses(), before + 1);
    // Equal cache keys mean that both pixmaps share the same data, which is stronger than looking
    // the same.
    EXPECT_EQ(a.cacheKey(), b.cacheKey());
    (void)VomoShadowCache::pixmap(QSizeF(340, 80), 10, soft);
    EXPECT_EQ(VomoShadowCache::misses(), before + 2);
    // The blur leaves the edge soft: the centre is darker than a point near the outer margin.
    const QImage img = a.toImage();
    // The pixmap is larger than the box by this margin, so the box starts at (m, m) and m + 170, m
    // + 36 is the centre of 340 by 72. The other point lies halfway out in the left margin, where
    // some shadow must remain.
    const int m = int(VomoShadowCache::margin(soft));
    EXPECT_GT(qAlpha(img.pixel(m + 170, m + 36)), qAlpha(img.pixel(m / 2, m + 36)));
    EXPECT_GT(qAlpha(img.pixel(m / 2, m + 36)), 0);

    // Painting a large box in nine pieces gives the same pixels as its own blurred pixmap, and boxes of
    // other heights reuse the one small pixmap.
    for (const QSize box : {QSize(340, 72), QSize(560, 300), QSize(30, 500)}) {
        const QPixmap whole = VomoShadowCache::pixmap(QSizeF(box), 10, soft);
        // A QImage made from a size has undefined pixels, so both are filled before painting. The
        // copy shares its data until the first fill separates the two.
        QImage direct(whole.size(), QImage::Format_ARGB32_Premultiplied), sliced = direct;
        direct.fill(Qt::transparent);
        sliced.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the image's pixels are read.
            QPainter p(&direct);
            p.drawPixmap(QPointF(0, 0), whole);
        }
        {
            QPainter p(&sliced);
            // Painting adds the shadow's offset itself. Subtracting it from the box, here (m, m -
            // 4), makes the shadow land at (m, m), just where the whole pixmap has it.
            VomoShadowCache::paint(p, QRectF(QPointF(m, m) - soft.offset, QSizeF(box)), 10, {soft});
        }
        // Comparing alpha is enough because the shadow is pure black. A difference of 1 is allowed
        // for rounding when the pieces are stretched.
        int worst = 0;
        for (int y = 0; y < direct.height(); ++y)
            for (int x = 0; x < direct.width(); ++x)
                worst = std::max(worst, std::abs(qAlpha(direct.pixel(x, y)) - qAlpha(sliced.pixel(x, y))));
        EXPECT_LE(worst, 1) << box.width() << "x" << box.height();
    }
    // Read after the loop above, which has already caused the small pixmap for this shadow to be
    // made.
    const int sliceMisses = VomoShadowCache::misses();
    QImage frame(700, 700, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&frame);
    // Sixteen heights from 200 to 500, as a popup passes through while it grows. A pixmap for each
    // size would show up as new misses; the frame's pixels are not looked at.
    for (int h = 200; h < 520; h += 20)
        VomoShadowCache::paint(p, QRectF(40, 40, 560, h), 10, {soft});
    EXPECT_EQ(VomoShadowCache::misses(), sliceMisses) << "a growing popup makes no new shadow";
}
