// The chat pane as a user meets it: header per kind of chat, find keys, Escape, panels across chat switches,
// the viewport's layout and the typing line.
#include "pane_fixtures.h"

#include "presentation/chat_pane/chat_icon_button.h"
#include "presentation/chat_pane/chat_pane_slot.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/chat_pane/send_handoff.h"
#include "presentation/chat_pane/vomo_chat_header.h"
#include "presentation/chat_pane/vomo_chat_motion.h"
#include "presentation/chat_pane/vomo_chat_pane.h"
#include "presentation/chat_pane/vomo_chat_search.h"
#include "presentation/chat_pane/vomo_msg_viewport.h"
#include "presentation/chat_pane/vomo_plain_composer.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/shell/escape_stack.h"
#include "presentation/shell/observable_counter.h"
#include "presentation/widgets/vomo_dialog.h"
#include "support/coro_helpers.h"
#include "support/reference_shot.h"

#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Puts a chat pane in a shown window, drives it with clicks, keys and state changes, and checks
// what it shows and what it asks of its surroundings. PaneHarness carries much of this: a test
// hands it a chat state, the model passes that to the pane, and the pane's requests come back as
// entries in the harness's lists. The shell slot tests wire window, model and Escape stack by
// hand, because there the pane is made over several event loop turns. Effects may land in a later
// turn, so tests pump events or wait before reading them. The screenshot tests compare against the
// images in this folder.
const QString kRefs = QStringLiteral(OSTREL_SOURCE_DIR "/tests/chat_pane/references");

// The shell's Escape stack: handlers are tried newest first.
struct EscStack {
    // Registration appends, so the newest handler is last. Entries are pointer-like handles to the
    // callables, which lets PaneHarness find one again by equality when the pane unregisters it.
    QList<VomoEscHandler> handlers;
    // Returns true as soon as one handler takes the key; false means the key would go on to the
    // rest of the shell. With verify opened before search, search is asked first. The loop returns
    // right after a handler that acts, so the iterator is not used again once closing a panel has
    // shortened the list.
    bool escape()
    {
        for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
            if ((**it)())
                return true;
        }
        return false;
    }
};

// Hosts one pane and records what it asks for. The callbacks capture this, so a harness has to
// stay where it was built and must not be copied or moved.
struct PaneHarness {
    explicit PaneHarness(ChatStatePtr state, int width = 1100, VomoThemeController *theme = nullptr)
    {
        // Attached before the pane is made, so its widgets are built under this theme. The
        // controller belongs to the caller and has to outlive the harness.
        if (theme)
            theme->attach(&window);
        ChatPaneOps ops;
        ops.dispatch = [this](const ChatEvent &e) { events << e; };
        ops.startCall = [this](const QString &jid, const QString &title) { calls << (jid + QLatin1Char('|') + title); };
        // Reads the flag at the moment of the call, not when the harness is built. A test can
        // therefore start with no chat, set keyChanged, and only then switch to the chat that
        // should get the banner.
        ops.peerKeyChanged = [this](QString) -> QCoro::Task<bool> { co_return keyChanged; };
        // Parented to the window, as is the pane, so both go with it and the harness deletes
        // neither.
        model = new ChatPaneModel(std::move(state), ops, &window);
        VomoChatPaneOptions o;
        o.registerEscOverlay = [this](const VomoEscHandler &h) { esc.handlers << h; };
        o.unregisterEscOverlay = [this](const VomoEscHandler &h) { esc.handlers.removeAll(h); };
        o.findRequests = &find;
        // A plain label is enough here: the tests only look at whether a panel exists, where it
        // sits and when it goes. The minimum height makes it take up real room in the viewport.
        o.safetyPanelFactory = [](const QString &jid, std::function<void()>) {
            auto *l = new QLabel(QStringLiteral("safety ") + jid);
            l->setObjectName(QStringLiteral("safety"));
            l->setMinimumHeight(120);
            return l;
        };
        // The object name is how the banner test tells this panel from the search panel when
        // either may be the viewport's top panel.
        o.keyChangeBannerFactory = [](const QString &title, std::function<void()>) {
            auto *l = new QLabel(title + QStringLiteral(" changed keys"));
            l->setObjectName(QStringLiteral("banner"));
            return l;
        };
        // Path and mime type are joined with no separator, so a staged text file reads like
        // "/tmp/feedback.txttext/plain".
        o.replaceNamedAttachment = [this](const QString &path, const QString &mime) { staged << path + mime; };
        pane = new VomoChatPane(model, o, &window);
        // No layout ties the pane to the window. A test that resizes the window later has to set
        // the pane's geometry again itself.
        window.resize(width, 720);
        pane->setGeometry(window.rect());
        window.show();
        QCoreApplication::processEvents();
    }
    // Swaps the state and runs the event loop once, which is enough for effects applied directly
    // or in the next turn. Anything slower, such as the key change banner, still needs waitUntil.
    void setState(ChatStatePtr s)
    {
        model->setState(std::move(s));
        QCoreApplication::processEvents();
    }
    VomoCounter find;
    EscStack esc;
    QList<ChatEvent> events;
    QStringList calls;
    QStringList staged;
    bool keyChanged = false;
    QWidget window; // destroyed first: the pane unregisters its handlers from the stack above
    // Owned by the window. A test may delete the pane early, since a destroyed child takes itself
    // off its parent, but this pointer must not be used after that.
    ChatPaneModel *model;
    VomoChatPane *pane;
};

// One row of the header table: the chat and window width going in, and the header expected out.
// The button list is compared in order, so a swapped pair fails as well as a missing button.
struct HeaderCase {
    const char *name;
    QString jid;
    int windowWidth;
    QStringList buttons;
    QString title;
    QString subtitle;
};

TEST(ChatHeader, ButtonsTitleAndSubtitleFollowTheKindOfChat)
{
    // The two messages are what the room's subtitle counts: "Release planning · 2 msgs".
    const QList<MessageRef> roomMsgs{msg("r1", "hi", at(9, 0), false, kRoom), msg("r2", "hey", at(9, 1), true, kRoom)};
    // The 1024 and 1023 rows pin the width limit from both sides: at 1024 there is no close
    // button, one pixel less puts "cross" in front of the others. The last row has no roster
    // entry, so the title falls back to the part of the address before the @ and the subtitle
    // stays empty.
    const HeaderCase cases[] = {
        {"one-to-one", kPeer, 1100, {"bell", "magnifier", "phone", "dots"}, "Alice Liddell", "Down the rabbit hole"},
        {"room", kRoom, 1100, {"bell", "users", "magnifier", "dots"}, "# Team", "Release planning · 2 msgs"},
        {"saved messages", kOwn, 1100, {"magnifier"}, "Saved messages", ""},
        {"exactly 1024 wide", kPeer, 1024, {"bell", "magnifier", "phone", "dots"}, "Alice Liddell", "Down the rabbit hole"},
        {"1023 wide has close", kPeer, 1023, {"cross", "bell", "magnifier", "phone", "dots"}, "Alice Liddell",
         "Down the rabbit hole"},
        {"not in the roster", QStringLiteral("bob@example.org"), 1100, {"bell", "magnifier", "phone", "dots"}, "bob", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness per row, so no row can pass on what an earlier one left behind. Only the
        // room is given messages.
        PaneHarness h(chatState(c.jid, c.jid == kRoom ? roomMsgs : QList<MessageRef>{}), c.windowWidth);
        EXPECT_EQ(h.pane->header()->visibleButtons(), c.buttons);
        EXPECT_EQ(h.pane->header()->shownTitle(), c.title);
        EXPECT_EQ(h.pane->header()->subtitle(), c.subtitle);
    }
}

TEST(ChatHeader, ActionsReachTheManagerAndTheCallEngine)
{
    PaneHarness h(chatState(kPeer));
    auto *header = h.pane->header();
    QTest::mouseClick(header->button(QStringLiteral("bell")), Qt::LeftButton);
    // Fatal on purpose: first() on an empty list below would be undefined.
    ASSERT_EQ(h.events.size(), 1);
    const auto *send = std::get_if<SendMessage>(&h.events.first());
    ASSERT_TRUE(send);
    EXPECT_EQ(send->text, QStringLiteral("*nudge*"));
    // The nudge leaves the chat unnamed, unlike the delete in the menu tests, which must carry its
    // jid.
    EXPECT_FALSE(send->jid);
    QTest::mouseClick(header->button(QStringLiteral("phone")), Qt::LeftButton);
    EXPECT_EQ(h.calls, QStringList{kPeer + QStringLiteral("|Alice Liddell")});

    // The search button turns accent while the panel is open.
    const auto &c = *VomoContext::vomo(header);
    auto *search = header->button(QStringLiteral("magnifier"));
    // The colour is checked before, during and after, so a button that is permanently accent, or
    // that never turns back, fails.
    EXPECT_NE(search->currentGlyphColor(), c.accent);
    QTest::mouseClick(search, Qt::LeftButton);
    EXPECT_TRUE(h.pane->searchOpen());
    EXPECT_EQ(search->currentGlyphColor(), c.accent);
    QTest::mouseClick(search, Qt::LeftButton);
    EXPECT_FALSE(h.pane->searchOpen());
    EXPECT_NE(search->currentGlyphColor(), c.accent);
}

TEST(ChatHeader, MoreMenuOpensClosesAndDeletesOnSecondClick)
{
    PaneHarness h(chatState(kPeer));
    auto *more = h.pane->header()->moreMenu();
    QTest::mouseClick(more->button(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return more->menu() != nullptr; }, 1s));
    // A second click on More closes it.
    QTest::mouseClick(more->button(), Qt::LeftButton);
    // isOpen() turns false with the click itself, while the menu widget may live on for a moment.
    // That is why its removal is waited for separately.
    EXPECT_FALSE(more->isOpen());
    EXPECT_TRUE(waitUntil([&] { return more->menu() == nullptr; }, 1s));

    // A click outside closes it and does nothing else.
    QTest::mouseClick(more->button(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return more->menu() != nullptr; }, 1s));
    // The click goes straight to the barrier widget, at a point away from the menu. The empty
    // event list then shows that the click was not also passed to something in the pane.
    QTest::mouseClick(more->barrier(), Qt::LeftButton, {}, QPoint(20, 400));
    EXPECT_FALSE(more->isOpen());
    EXPECT_TRUE(h.events.isEmpty());

    QTest::mouseClick(more->button(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return more->menu() != nullptr; }, 1s));
    // Found in child order, which the indexes below rely on. The size check has to stay fatal, or
    // entries[2] could read past the end.
    QList<QPushButton *> entries = more->menu()->findChildren<QPushButton *>();
    ASSERT_EQ(entries.size(), 3); // Call, Verify key, Delete chat
    EXPECT_EQ(entries[0]->text(), QStringLiteral("Call"));
    EXPECT_EQ(entries[1]->text(), QStringLiteral("Verify key"));
    QPushButton *del = entries[2];
    QTest::mouseClick(del, Qt::LeftButton);
    EXPECT_TRUE(h.events.isEmpty()); // first click only arms
    QTest::mouseClick(del, Qt::LeftButton);
    ASSERT_EQ(h.events.size(), 1);
    // Fatal because std::get on the next line throws if the event is of another type.
    ASSERT_TRUE(std::holds_alternative<DeleteConversation>(h.events.first()));
    EXPECT_EQ(std::get<DeleteConversation>(h.events.first()).jid, kPeer) << "the delete names its chat";
    EXPECT_FALSE(more->isOpen());

    // Removing the header while the menu is open removes the menu.
    QTest::mouseClick(more->button(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return more->menu() != nullptr; }, 1s));
    // A QPointer becomes null when its widget is destroyed, so it can be polled after the pane and
    // its header are gone. A raw pointer would dangle here.
    QPointer<QWidget> menu = more->menu();
    delete h.pane;
    EXPECT_TRUE(waitUntil([&] { return menu.isNull(); }, 1s));
}

// The open chat changes under an armed delete (the palette or a notification card switched it): the menu closes,
// and a delete it had already sent names the chat it was opened for.
TEST(ChatHeader, ChatSwitchClosesTheMoreMenuAndNeverDeletesTheNewChat)
{
    PaneHarness h(chatState(kPeer));
    auto *more = h.pane->header()->moreMenu();
    QTest::mouseClick(more->button(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return more->menu() != nullptr; }, 1s));
    // Delete is the last entry. It is held in a QPointer because the chat switch may destroy the
    // button before it is looked at again.
    QPointer<QPushButton> del = more->menu()->findChildren<QPushButton *>().last();
    QTest::mouseClick(del, Qt::LeftButton); // armed
    h.setState(chatState(kRoom));
    EXPECT_TRUE(waitUntil([&] { return !more->isOpen(); }, 1s));
    // Accepts a destroyed or a merely hidden button: what matters is that the armed entry can no
    // longer be clicked.
    EXPECT_TRUE(del.isNull() || !del->isVisible()) << "the armed entry is gone with its menu";
    EXPECT_EQ(more->menu(), nullptr);
    EXPECT_TRUE(h.events.isEmpty());

    // Opened again for the new chat, the delete names the new chat.
    QTest::mouseClick(more->button(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return more->menu() != nullptr; }, 1s));
    QPushButton *again = more->menu()->findChildren<QPushButton *>().last();
    QTest::mouseClick(again, Qt::LeftButton);
    // One click arms and one sends, as in the first menu. Exactly one event must follow, and it
    // must name the room.
    QTest::mouseClick(again, Qt::LeftButton);
    ASSERT_EQ(h.events.size(), 1);
    EXPECT_EQ(std::get<DeleteConversation>(h.events.first()).jid, kRoom);
}

// A room has no Call and no Verify key entry, so Delete chat is at index 0 here instead of 2.
TEST(ChatHeader, RoomMenuOffersOnlyDelete)
{
    PaneHarness h(chatState(kRoom));
    auto *more = h.pane->header()->moreMenu();
    QTest::mouseClick(more->button(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return more->menu() != nullptr; }, 1s));
    const auto entries = more->menu()->findChildren<QPushButton *>();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("Delete chat"));
}

// Sends the key directly to the given widget, whether or not it has the focus.
void pressFind(QWidget *target, Qt::KeyboardModifiers mods = Qt::ControlModifier)
{
    QTest::keyClick(target, Qt::Key_F, mods);
}

TEST(ChatPane, FindKeyOpensSearchThenFocusesIt)
{
    PaneHarness h(chatState(kPeer));
    QWidget *field = h.pane->findChild<QPlainTextEdit *>();
    ASSERT_TRUE(field);
    // Ctrl+Alt+F is not the find key: an extra Alt has to keep search closed.
    pressFind(field, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(h.pane->searchOpen());

    pressFind(field);
    ASSERT_TRUE(h.pane->searchOpen());
    ASSERT_TRUE(h.pane->searchPanel());
    QLineEdit *query = h.pane->searchPanel()->field();
    QTest::keyClicks(query, QStringLiteral("rabbit"));
    // Focus is moved back to the composer, so the second find key has something to do: it must
    // bring focus to the open panel, not make a new one. This press uses Meta instead of Ctrl, so
    // both modifiers are covered.
    h.pane->searchPanel()->field()->clearFocus();
    field->setFocus();
    pressFind(field, Qt::MetaModifier);
    EXPECT_TRUE(h.pane->searchOpen());
    EXPECT_EQ(h.pane->searchPanel()->field(), query); // the same panel, focused
    EXPECT_TRUE(query->hasFocus() || QApplication::focusWidget() == query);
    // The old query is kept but selected, so typing replaces it.
    EXPECT_EQ(query->selectedText(), QStringLiteral("rabbit"));
    // Still one handler after two find keys. A second registration would make Escape need two
    // presses to get past a single panel.
    EXPECT_EQ(h.esc.handlers.size(), 1);

    // The palette's find requests open it the same way.
    h.pane->closeSearch();
    h.find.increment();
    EXPECT_TRUE(h.pane->searchOpen());
}

TEST(ChatPane, FindKeyDoesNothingUnderADialog)
{
    PaneHarness h(chatState(kPeer));
    auto *route = openVomoDialog(h.pane, [](VomoDialogRoute &) { return new QLabel(QStringLiteral("dialog")); });
    QCoreApplication::processEvents();
    // The key is delivered to the composer field even though a dialog lies over the pane, so
    // losing the focus is not enough to pass: the find key itself has to be refused.
    pressFind(h.pane->findChild<QPlainTextEdit *>());
    EXPECT_FALSE(h.pane->searchOpen());
    route->dismiss();
    EXPECT_TRUE(waitUntil([&] { return !route->isVisible() || route->isClosed(); }, 2s));
}

TEST(ChatPane, EscapeClosesPanelsNewestFirstThenPassesOn)
{
    PaneHarness h(chatState(kPeer));
    // Verify is opened first and search second, so search is the newer one. The three escapes
    // below then close search, close verify, and find nothing left to take the key.
    h.pane->openVerify();
    h.pane->openSearch();
    QCoreApplication::processEvents();
    ASSERT_TRUE(h.pane->viewport()->safetyPanel());
    ASSERT_EQ(h.pane->viewport()->topPanel(), h.pane->searchPanel());
    // Both float; the search panel is drawn above the safety panel.
    const auto kids = h.pane->viewport()->topPanel()->parentWidget()->children();
    EXPECT_GT(kids.indexOf(h.pane->viewport()->topPanel()), kids.indexOf(h.pane->viewport()->safetyPanel()));

    EXPECT_TRUE(h.esc.escape());
    EXPECT_FALSE(h.pane->searchOpen());
    EXPECT_TRUE(h.pane->verifyOpen());
    EXPECT_TRUE(h.esc.escape());
    EXPECT_FALSE(h.pane->verifyOpen());
    EXPECT_FALSE(h.esc.escape()); // on to the next handler of the shell
    EXPECT_TRUE(h.esc.handlers.isEmpty());
}

TEST(ChatPane, ChatSwitchClosesPanelsAndDropsTheirEscapeHandlers)
{
    PaneHarness h(chatState(kPeer));
    h.pane->openSearch();
    h.pane->openVerify();
    // One handler per open panel. Both must go with the chat switch, or Escape would be taken by a
    // panel that is no longer there.
    ASSERT_EQ(h.esc.handlers.size(), 2);
    h.setState(chatState(kRoom));
    EXPECT_FALSE(h.pane->searchOpen());
    EXPECT_FALSE(h.pane->verifyOpen());
    EXPECT_TRUE(h.esc.handlers.isEmpty());
    EXPECT_EQ(h.pane->viewport()->topPanel(), nullptr);
    EXPECT_EQ(h.pane->viewport()->safetyPanel(), nullptr);
    // Saved messages have no verify view.
    h.setState(chatState(kOwn));
    // The call is made on purpose where it should have no effect: no safety panel may appear for
    // the user's own chat.
    h.pane->openVerify();
    QCoreApplication::processEvents();
    EXPECT_EQ(h.pane->viewport()->safetyPanel(), nullptr);
}

TEST(ChatPane, ShellSlotCarriesTheShellsInputs)
{
    EscapeStack stack;
    ObservableCounter find;
    int closes = 0;
    QWidget window;
    auto *model = new ChatPaneModel(chatState(kPeer), {}, &window);
    const auto factory = makeChatPaneSlotFactory(model);
    // The factory returns a general widget type; the cast gives null if it made anything but a
    // slot, which the next line catches.
    auto *slot = qobject_cast<VomoChatPaneShellSlot *>(factory(&window));
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->pane(), nullptr); // made on the first inputs
    ChatPaneInputs in;
    in.onClose = [&] { ++closes; };
    // The shell's stack hands out a token for each handler and removes by token, whereas the
    // harness's list removes by the handler itself.
    in.registerEscOverlay = [&](EscHandler h) { return stack.registerEscOverlay(std::move(h)); };
    in.unregisterEscOverlay = [&](EscToken t) { stack.unregisterEscOverlay(t); };
    in.skipEnterAnimation = true;
    in.findRequests = &find;
    slot->setInputs(in);
    ASSERT_TRUE(waitUntil([&] { return slot->pane() != nullptr; }, 5s)); // made over a few turns
    VomoChatPane *pane = slot->pane();
    // The slot gets its size only after the pane exists, so this also checks that the slot passes
    // a resize on to its pane.
    window.resize(1000, 700);
    slot->setGeometry(window.rect());
    window.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(pane->geometry(), slot->rect());

    // The palette's find action opens search; the shell's stack closes it and then passes Escape on.
    find.raise();
    ASSERT_TRUE(pane->searchOpen());
    EXPECT_EQ(stack.size(), 1);
    // Opened in the opposite order to the Escape test above: here verify is the newer panel and
    // closes first. Closing order follows opening order, not the kind of panel.
    pane->openVerify();
    EXPECT_EQ(stack.size(), 2);
    EXPECT_TRUE(stack.dispatch()); // the newest panel first
    EXPECT_FALSE(pane->verifyOpen());
    EXPECT_TRUE(pane->searchOpen());
    EXPECT_TRUE(stack.dispatch());
    EXPECT_FALSE(pane->searchOpen());
    EXPECT_FALSE(stack.dispatch());
    EXPECT_EQ(stack.size(), 0);

    // Later inputs keep the pane and replace what it calls.
    int laterCloses = 0;
    // The same inputs are sent again with only the close callback and the find counter replaced.
    // Both the old and the new target are checked, so a pane that kept the old one or called both
    // would fail.
    in.onClose = [&] { ++laterCloses; };
    ObservableCounter otherFind;
    in.findRequests = &otherFind;
    slot->setInputs(in);
    EXPECT_EQ(slot->pane(), pane);
    find.raise();
    EXPECT_FALSE(pane->searchOpen()); // the old counter no longer reaches the pane
    otherFind.raise();
    EXPECT_TRUE(pane->searchOpen());
    // The close button is there because the window is 1000 wide, below the 1024 limit.
    auto *close = pane->header()->button(QStringLiteral("cross"));
    ASSERT_TRUE(close);
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(laterCloses, 1);

    // A slot that goes while a panel is open leaves nothing on the shell's stack.
    ASSERT_EQ(stack.size(), 1);
    delete slot;
    EXPECT_EQ(stack.size(), 0);
}

// The slot as the shell uses it: the pane made ahead in idle turns while no chat is open and the slot is hidden
// behind another main pane; the first open shows that pane at once, complete, in the chat's state.
TEST(ChatPane, PaneMadeAheadIsTheOneTheFirstOpenShows)
{
    EscapeStack stack;
    ObservableCounter find;
    QWidget window;
    window.resize(1000, 700);
    window.show();
    auto *model = new ChatPaneModel(chatState(std::nullopt), {}, &window);
    auto *slot = qobject_cast<VomoChatPaneShellSlot *>(makeChatPaneSlotFactory(model)(&window));
    ASSERT_TRUE(slot);
    slot->setGeometry(window.rect());
    slot->hide();
    // The slot is hidden and has had no inputs, so nothing but this call can have started the
    // pane.
    slot->buildAhead();
    ASSERT_TRUE(waitUntil([&] { return slot->pane() != nullptr; }, 5s));
    VomoChatPane *ahead = slot->pane();
    EXPECT_FALSE(slot->isVisible());
    ASSERT_NE(ahead->header(), nullptr);
    ASSERT_NE(ahead->findChild<MessageListView *>(), nullptr);
    ASSERT_NE(ahead->findChild<QPlainTextEdit *>(), nullptr);

    // The open: the state names the chat, the shell gives its inputs and shows the slot, in one turn.
    model->setState(chatState(kPeer, {msg(QStringLiteral("m1"), QStringLiteral("Hello"), at(12, 0))}));
    ChatPaneInputs in;
    in.registerEscOverlay = [&](EscHandler h) { return stack.registerEscOverlay(std::move(h)); };
    in.unregisterEscOverlay = [&](EscToken t) { stack.unregisterEscOverlay(t); };
    in.skipEnterAnimation = true;
    in.showDemoChrome = true;
    in.findRequests = &find;
    slot->setInputs(in);
    slot->show();
    EXPECT_EQ(slot->pane(), ahead);
    EXPECT_TRUE(ahead->isVisible());
    EXPECT_EQ(ahead->geometry(), slot->rect());
    EXPECT_EQ(ahead->header()->inputs().title, QStringLiteral("Alice Liddell"));
    EXPECT_EQ(ahead->composerInputs().jid, kPeer);
    EXPECT_TRUE(ahead->composerInputs().showDemoChrome); // the first inputs' flag reaches the composer
    ASSERT_TRUE(waitUntil([&] { return ahead->enterMotion()->value() == 1; }, 5s));

    // The shell's inputs reach the pane made before them.
    find.raise();
    EXPECT_TRUE(ahead->searchOpen());
    EXPECT_EQ(stack.size(), 1);
    EXPECT_TRUE(stack.dispatch());
    EXPECT_FALSE(ahead->searchOpen());
}

// A chat opened before the pane is complete: the slot shows only the pane's background until then, never a
// part of it, and then the pane of the open chat.
TEST(ChatPane, OpenWhileThePaneIsMadeShowsItOnlyComplete)
{
    for (const bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "made ahead" : "made on the open");
        VomoThemeController theme;
        QWidget window;
        theme.attach(&window);
        window.resize(1000, 700);
        window.show();
        auto *model = new ChatPaneModel(chatState(std::nullopt), {}, &window);
        auto *slot = qobject_cast<VomoChatPaneShellSlot *>(makeChatPaneSlotFactory(model)(&window));
        slot->setGeometry(window.rect());
        // Only starts the work. With no events processed before the chat opens, the pane is still
        // incomplete at that point in this case too.
        if (ahead)
            slot->buildAhead();
        model->setState(chatState(kPeer, {msg(QStringLiteral("m1"), QStringLiteral("Hello"), at(12, 0))}));
        ChatPaneInputs in;
        in.skipEnterAnimation = true;
        slot->setInputs(in);
        slot->show();
        // The unfinished pane can already be found as a child of the slot, while slot->pane()
        // stays null until it is complete. The loop below watches that gap.
        auto *made = slot->findChild<VomoChatPane *>();
        ASSERT_NE(made, nullptr);
        const QColor background = VomoContext::vomo(slot)->headerBg;
        int turns = 0;
        // The limit of 50 turns makes a pane that never gets finished fail at the check after the
        // loop, not hang the test.
        while (!slot->pane() && turns < 50) {
            EXPECT_FALSE(made->isVisible()) << "turn " << turns;
            // What the slot paints meanwhile is the pane's background alone.
            const QImage shot = slot->grab().toImage();
            // Samples the middle column 20 pixels from the top and from the bottom, where a header
            // or composer shown too early would change the colour.
            EXPECT_EQ(shot.pixelColor(shot.width() / 2, 20), background);
            EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() - 20), background);
            QCoreApplication::processEvents();
            ++turns;
        }
        ASSERT_EQ(slot->pane(), made);
        EXPECT_GE(turns, 1); // it took more than the open's own turn
        EXPECT_TRUE(made->isVisible());
        EXPECT_EQ(made->header()->inputs().title, QStringLiteral("Alice Liddell"));
        EXPECT_EQ(made->composerInputs().jid, kPeer);
        auto *field = made->findChild<QPlainTextEdit *>();
        ASSERT_NE(field, nullptr);
        EXPECT_TRUE(field->isVisible());
    }
}

TEST(ChatPane, KeyChangeBannerGivesWayToSearch)
{
    // Starts with no chat, so keyChanged can be set before the first peer is opened and asked
    // about.
    PaneHarness h(chatState(std::nullopt));
    h.keyChanged = true;
    h.setState(chatState(kPeer));
    ASSERT_TRUE(waitUntil([&] { return h.pane->viewport()->topPanel() != nullptr; }, 1s));
    EXPECT_EQ(h.pane->viewport()->topPanel()->objectName(), QStringLiteral("banner"));
    h.pane->openSearch();
    EXPECT_EQ(h.pane->viewport()->topPanel(), h.pane->searchPanel());
    // Leaves time for a late banner to push search aside; the check is repeated because the first
    // one alone would miss that.
    spinFor(20ms);
    EXPECT_EQ(h.pane->viewport()->topPanel(), h.pane->searchPanel());
    h.pane->closeSearch();
    ASSERT_TRUE(waitUntil([&] { return h.pane->viewport()->topPanel() != nullptr; }, 1s));
    EXPECT_EQ(h.pane->viewport()->topPanel()->objectName(), QStringLiteral("banner"));
    // Saved messages never ask.
    h.setState(chatState(kOwn));
    // An absence cannot be waited for, so the test gives a wrong banner 20 ms to turn up before
    // checking that there is none.
    spinFor(20ms);
    EXPECT_EQ(h.pane->viewport()->topPanel(), nullptr);
}

TEST(ChatPane, TypingLineFollowsTheChatState)
{
    // The chat state is given to all three sessions in each case, so the expected line depends on
    // which chat is open. No value means no typing line, which the composer reports as an empty
    // string.
    struct Case {
        const char *name;
        QString jid;
        QString chatState;
        std::optional<QString> typing;
    };
    const Case cases[] = {
        {"peer composing", kPeer, QStringLiteral("composing"), QStringLiteral("Alice Liddell typing")},
        {"peer paused", kPeer, QStringLiteral("paused"), std::nullopt},
        {"room composing", kRoom, QStringLiteral("composing"), QStringLiteral("Someone is typing")},
        {"saved messages", kOwn, QStringLiteral("composing"), std::nullopt},
    };
    // One harness runs through the cases in order, so the paused case also checks that the line
    // from the composing case before it is taken away.
    PaneHarness h(chatState(kPeer));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.setState(chatState(c.jid, {},
                             {session(kOwn, "Me", {}, c.chatState), session(kPeer, "Alice Liddell", {}, c.chatState),
                              session(kRoom, "Team", {}, c.chatState)}));
        EXPECT_EQ(h.pane->composerInputs().typingText, c.typing);
        auto *composer = h.pane->findChild<VomoPlainComposer *>();
        EXPECT_EQ(composer->typingText(), c.typing.value_or(QString()));
    }
}

TEST(ChatPane, GrowingComposerShortensTheListByTheSameHeight)
{
    PaneHarness h(chatState(kPeer));
    auto *overlay = h.pane->viewport()->overlay();
    QWidget *list = overlay->list();
    QWidget *composer = overlay->composer();
    auto *field = h.pane->findChild<QPlainTextEdit *>();
    const int list0 = list->height(), comp0 = composer->height();
    // QRect::bottom() is y + height - 1, so the + 1 gives the first row below the list. Equality
    // means neither gap nor overlap.
    EXPECT_EQ(list->geometry().bottom() + 1, composer->y());
    EXPECT_EQ(SendHandoffScope::maybeOf(composer)->composerHeight, comp0);

    field->setPlainText(QStringLiteral("one\ntwo"));
    QCoreApplication::processEvents();
    const int grown = composer->height() - comp0;
    // Asks for clearly more than a rounding pixel, without tying the test to the line height of a
    // font. If the composer grows by 18, the list has to lose exactly 18.
    EXPECT_GT(grown, 10);
    EXPECT_EQ(list->height(), list0 - grown);
    EXPECT_EQ(list->geometry().bottom() + 1, composer->y());
    EXPECT_EQ(composer->geometry().bottom() + 1, overlay->height());

    // A composer taller than the panel leaves the list no height.
    h.window.resize(1100, 150);
    h.pane->setGeometry(h.window.rect());
    field->setPlainText(QStringLiteral("1\n2\n3\n4\n5\n6\n7"));
    QCoreApplication::processEvents();
    // The list stops at zero height when seven lines of text need more than the 150 pixels there
    // are.
    EXPECT_EQ(list->height(), 0);
}

TEST(ChatPane, SendClearsTheFieldThroughTheHandoff)
{
    PaneHarness h(chatState(kPeer));
    auto *composer = h.pane->findChild<VomoPlainComposer *>();
    composer->field()->setPlainText(QStringLiteral("hello"));
    QTest::keyClick(composer->field(), Qt::Key_Return);
    ASSERT_EQ(h.events.size(), 1);
    EXPECT_EQ(std::get<SendMessage>(h.events.first()).text, QStringLiteral("hello"));
    EXPECT_EQ(composer->field()->toPlainText(), QStringLiteral("hello")); // held for the new row
    EXPECT_TRUE(h.pane->handoff()->pendingHeight);
    // The harness only records the send and never sets a state with the new message, so no row
    // arrives to take over the text. The handoff has to give up by itself, clear the field and
    // drop the pending height.
    EXPECT_TRUE(waitUntil([&] { return composer->field()->toPlainText().isEmpty(); }, 2s)); // fallback
    EXPECT_FALSE(h.pane->handoff()->pendingHeight);
}

TEST(ChatPane, FeedbackLogIsStagedAfterTheFirstFrame)
{
    // The log path is already in the state the pane is built with, so staging must not depend on a
    // later state change.
    PaneHarness h(withChange(chatState(kPeer), {.feedbackLogPath = QStringLiteral("/tmp/feedback.txt")}));
    EXPECT_TRUE(waitUntil([&] { return !h.staged.isEmpty(); }, 1s));
    EXPECT_EQ(h.staged, QStringList{QStringLiteral("/tmp/feedback.txttext/plain")});
    ASSERT_FALSE(h.events.isEmpty());
    // The clear event comes last, after the file was staged, and asks for the log to be dropped
    // from the state.
    EXPECT_TRUE(std::holds_alternative<ClearFeedbackLog>(h.events.last()));
}

TEST(ChatPane, DropsAreTakenOnlyWithAnOpenChat)
{
    PaneHarness h(chatState(std::nullopt));
    EXPECT_FALSE(h.pane->viewport()->dropEnabled());
    h.setState(chatState(kPeer));
    EXPECT_TRUE(h.pane->viewport()->dropEnabled());
    QMimeData mime;
    // One local file that exists in the source tree and one web address. Only the local file may
    // come out, named without its folder.
    mime.setUrls({QUrl::fromLocalFile(QStringLiteral(OSTREL_SOURCE_DIR "/CMakeLists.txt")),
                  QUrl(QStringLiteral("https://example.org/x.png"))});
    const auto files = VomoMsgViewport::filesOf(&mime);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].name, QStringLiteral("CMakeLists.txt"));
}

// Header screenshots: a one-to-one chat, a room and saved messages, in both themes.
TEST(ChatPaneScreens, Headers)
{
    const QList<MessageRef> roomMsgs{msg("r1", "hi", at(9, 0), false, kRoom), msg("r2", "hey", at(9, 1), true, kRoom)};
    struct Shot {
        const char *name;
        QString jid;
    };
    const Shot shots[] = {{"header_direct", kPeer}, {"header_room", kRoom}, {"header_saved", kOwn}};
    for (const bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        // No transition between themes, so a shot cannot catch colours halfway.
        theme.setSwitchDuration(0);
        for (const auto &s : shots) {
            PaneHarness h(chatState(s.jid, s.jid == kRoom ? roomMsgs : QList<MessageRef>{}), 1100, &theme);
            QWidget *wrap = h.pane->header()->parentWidget();
            // A fixed width with the height the header asks for keeps the image size independent
            // of the window.
            wrap->resize(720, wrap->sizeHint().height());
            QCoreApplication::processEvents();
            // The names are built from chat and theme, such as "header_direct_dark", so each of
            // the six shots has its own reference.
            checkReferenceShot(wrap, QString::fromLatin1(s.name) + (dark ? "_dark" : "_light"), kRefs);
        }
    }
}

TEST(ChatPaneScreens, PaneWithSearchOpen)
{
    for (const bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        theme.setSwitchDuration(0);
        PaneHarness h(chatState(kPeer, {},
                                {session(kOwn, "Me"), session(kPeer, "Alice Liddell", "Down the rabbit hole", "composing")}),
                      1100, &theme);
        h.window.resize(900, 560);
        h.pane->setGeometry(h.window.rect());
        h.pane->openSearch();
        QCoreApplication::processEvents();
        checkReferenceShot(h.pane, QStringLiteral("pane_search_") + (dark ? "dark" : "light"), kRefs);
    }
}

} // namespace
