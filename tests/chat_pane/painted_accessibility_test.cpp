// The painted lists seen through the accessibility interfaces (roster rows, messages, palette rows, with their
// names, roles, states and actions) and the message list used from the keyboard alone, on the real chat state
// manager and store.
#include "chat_bloc/chat_bloc_harness.h"
#include "l10n/app_localizations.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_row_blocks.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/chat_pane/message_row_delegate.h"
#include "presentation/chat_pane/vomo_chat_pane.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/composer/composer_pane_host.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/shell/palette/vomo_command_palette.h"
#include "presentation/settings/settings_alert.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "support/screenshot.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QMenu>
#include <QPlainTextEdit>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Drives the app's own list widgets from two sides, with key presses and through Qt's
// accessibility interfaces, and compares what each side reports with the widget, the chat state or
// the stored message. Message tests build a PaneRig, which fills a store, starts the chat logic,
// opens bob's chat and shows a pane on it. An action on a row goes to the chat logic and comes
// back later as changed state, so those results are awaited with waitUntil, while focus, selection
// and scrolling are often checked right after the call. The roster and palette tests need no
// store: they feed the widget directly and record its callbacks.
const QString kBob = QStringLiteral("bob@localhost");

// Takes the message makeMessage gives for bob and number n and turns it round: outgoing, from kOwn
// to bob. The localId comes from the number and not from the body, so a test can call
// ownMessage(4, {}) just to learn the id of message 4. Own and incoming messages share one
// numbering, so a number used for both would name the same message twice.
ChatMessage ownMessage(int n, const QString &body)
{
    ChatMessage m = makeMessage(kBob, n);
    m.isOutgoing = true;
    m.fromJid = kOwn;
    m.toJid = kBob;
    m.body = body;
    return m;
}

// Brings up a whole chat pane in its constructor, in an order that matters: messages are stored
// before the chat logic starts, the chat is open before the model is made, and the window is
// active before a test sends keys. The checks are EXPECT because gtest's ASSERT macros return from
// the function and cannot be used in a constructor.
struct PaneRig {
    // `incoming` messages of bob (1..incoming), then the own ones (numbered after them).
    explicit PaneRig(int incoming = 3, const QList<ChatMessage> &own = {ownMessage(4, QStringLiteral("mine"))},
                     std::optional<VomoThemeMode> mode = std::nullopt)
    {
        // The theme is attached before the pane exists, so the pane is built in a window that
        // already has it. Without a mode no controller is made and the pane runs on its defaults.
        if (mode) {
            theme = std::make_unique<VomoThemeController>(*mode);
            theme->attach(&window);
        }
        rig.seed(kBob, 1, incoming);
        QList<ArchiveUpsert> mine;
        for (const ChatMessage &m : own)
            mine << ArchiveUpsert{m, 0};
        // The own messages are written straight to the store and waited for here, so they are
        // already in it when the chat is opened below.
        EXPECT_TRUE(runTask(rig.db->upsertArchiveBatch(mine), 30s).has_value());
        rig.start();
        rig.settle();
        rig.open(kBob);
        model = ChatPaneModel::forBloc(*rig.bloc, {}, &window);
        VomoChatPaneOptions o;
        o.skipEnterAnimation = true;
        o.composerFactory = vomoComposerFactory(rig.bloc.get());
        ChatBloc *bloc = rig.bloc.get();
        // The callback keeps a plain pointer to the chat logic. That holds because rig owns it and
        // is destroyed after the window that carries the pane.
        o.rowCallbacks = [bloc](const MessageRef &m) { return chatBlocRowCallbacks(*bloc, m); };
        pane = new VomoChatPane(model, o, &window);
        window.resize(900, 640);
        pane->setGeometry(window.rect());
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        // A widget has keyboard focus in Qt's sense only while its window is the active one, so
        // without this wait the hasFocus() checks in the tests could time out.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        // The chat fills after the window is shown. With the defaults this waits for 3 + 1 = 4
        // rows, so a test can index rows as soon as the constructor returns.
        EXPECT_TRUE(waitUntil([&] { return list()->rows().size() == incoming + own.size(); }, 5s));
        if (!own.isEmpty()) {
            // A row in the data may not have been laid out yet. The last own message has the
            // highest number and so sits at the bottom, where the list opens; once its row exists,
            // its hover bar and actions can be used.
            EXPECT_TRUE(waitUntil([&] { return rows()->rowFor(own.last().localId) != nullptr; }, 5s));
        }
    }
    [[nodiscard]] MessageListView *list() const { return pane->findChild<MessageListView *>(); }
    [[nodiscard]] VomoRowDelegate *rows() const { return dynamic_cast<VomoRowDelegate *>(list()->rowDelegate()); }
    [[nodiscard]] QPlainTextEdit *field() const { return pane->findChild<QPlainTextEdit *>(); }
    [[nodiscard]] QWidget *focused() const { return QApplication::focusWidget(); }

    // The order of these members is a rule: they are destroyed from the bottom up. The window goes
    // first and takes the model and pane, its children, with it; then the theme attached to it,
    // and last the rig with the chat logic they point to.
    BlocRig rig;
    std::unique_ptr<VomoThemeController> theme;
    QWidget window;
    ChatPaneModel *model = nullptr;
    VomoChatPane *pane = nullptr;
};

// Passes a null row on as a null result. The returned interface is part of the row's own object,
// so it is valid only as long as the row is.
QAccessibleActionInterface *actionsOf(QAccessibleInterface *row)
{
    return row ? row->actionInterface() : nullptr;
}

} // namespace

// One long session in which each step starts from what the step before left behind: the focused
// row, the open reply, the edit. When inserting a step, restore the focus and the reply or edit
// state that the next one expects.
TEST(MessageListKeyboard, EveryRowActionWithoutTheMouse)
{
    PaneRig p;
    const QString mine = ownMessage(4, {}).localId;
    const QString third = makeMessage(kBob, 3).localId;
    p.field()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return p.field()->hasFocus(); }, 2s));

    // Shift+Tab from the composer focuses the list on its newest message, which shows its bar.
    QTest::keyClick(p.field(), Qt::Key_Backtab, Qt::ShiftModifier);
    // Qt delivers Shift+Tab as Key_Backtab, which is why the test sends that key. The focus change
    // is awaited before the next key, since keyClick sends its event to the widget it is given,
    // focused or not.
    ASSERT_TRUE(waitUntil([&] { return p.list()->hasFocus(); }, 2s));
    EXPECT_EQ(p.list()->focusedRowId(), mine);
    EXPECT_TRUE(p.pane->rowBlocks()->actionsFor(mine)->hovered());

    // Up moves to the older message, Down back; R replies to the focused one.
    QTest::keyClick(p.list(), Qt::Key_Up);
    EXPECT_EQ(p.list()->focusedRowId(), third);
    QTest::keyClick(p.list(), Qt::Key_R);
    ASSERT_TRUE(waitUntil([&] { return p.rig.state().replyingTo && p.rig.state().replyingTo->localId == third; }));

    // Enter opens the row's actions: those of the hover bar, each with its key.
    QTest::keyClick(p.list(), Qt::Key_Return);
    QMenu *menu = nullptr;
    // The menu is found as the application's active popup, because the list hands out no pointer
    // to it. The lambda leaves the pointer in menu for the steps below.
    ASSERT_TRUE(waitUntil([&] {
        menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        return menu != nullptr;
    }, 2s));
    QStringList labels;
    for (QAction *a : menu->actions())
        labels << a->text();
    // Compares just the first seven entries, in order. Entries after them may change without
    // failing this line; they are checked only for the absence of Edit.
    EXPECT_EQ(labels.mid(0, 7), (QStringList{QStringLiteral("React 👍"), QStringLiteral("React ") + kReactionHeart,
                                             QStringLiteral("React 😂"), "More reactions", "Reply", "Forward", "Copy"}));
    EXPECT_FALSE(labels.contains("Edit")) << "an incoming message is not edited";
    // Down to the heart and Enter reacts with it.
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    // Reads the stored message and not the painted row, so the reaction must have gone all the way
    // through the chat logic. The list is compared as a whole: a second reaction would fail too.
    ASSERT_TRUE(waitUntil([&] { return p.rig.stored(third)->myReactions() == QStringList{kReactionHeart}; }));

    // Escape returns to the composer; Up in the empty composer edits the own newest message.
    // The offscreen platform gives neither the window nor its focus back by itself once the menu closed.
    ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == nullptr; }, 2s));
    p.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&p.window));
    p.list()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return p.list()->hasFocus(); }, 2s));
    QTest::keyClick(p.list(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return p.field()->hasFocus(); }, 2s));
    // The reply begun with R is still open, as reacting did not end it. It is dropped, and the
    // field emptied, so that Up meets a composer with nothing in it. The message then edited is
    // number 4, although the list last had number 3 focused.
    p.rig.bloc->dispatch(CancelReply{});
    ASSERT_TRUE(waitUntil([&] { return !p.rig.state().replyingTo; }));
    p.field()->clear();
    QTest::keyClick(p.field(), Qt::Key_Up);
    ASSERT_TRUE(waitUntil([&] {
        return p.rig.state().editingMessage && p.rig.state().editingMessage->localId == mine;
    }));
    // CancelReply ends an edit as well as a reply. The field is then cleared so that nothing of
    // the edited text is left for the next step.
    p.rig.bloc->dispatch(CancelReply{});
    ASSERT_TRUE(waitUntil([&] { return !p.rig.state().editingMessage; }));
    p.field()->clear();

    // Delete on the own message needs a second press, as on the bar.
    QTest::keyClick(p.field(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return p.list()->hasFocus(); }, 2s));
    QTest::keyClick(p.list(), Qt::Key_End);
    // Stops the test if another row is focused, because the two Delete presses below act on
    // whichever row that is.
    ASSERT_EQ(p.list()->focusedRowId(), mine);
    QTest::keyClick(p.list(), Qt::Key_Delete);
    EXPECT_TRUE(p.pane->rowBlocks()->actionsFor(mine)->deleteArmed());
    // Read straight after the first press: that press arms the button and changes nothing in the
    // store. The retraction after the second press is awaited, since it passes through the chat
    // logic.
    EXPECT_FALSE(p.rig.stored(mine)->isRetracted);
    QTest::keyClick(p.list(), Qt::Key_Delete);
    ASSERT_TRUE(waitUntil([&] { return p.rig.stored(mine)->isRetracted; }));
}

TEST(MessageListAccessibility, RowsReadWithSenderTextStateAndActions)
{
    PaneRig p;
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(p.list());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 4);

    EXPECT_EQ(list->text(QAccessible::Name), QStringLiteral("Messages"));
    // The header's painted title is named as it reads.
    bool titled = false;
    // The title is painted, so there is no label whose text could be read. Instead the loop looks
    // through all widgets of the pane for a visible one with the accessible name "bob", and one
    // match is enough.
    for (QWidget *w : p.pane->findChildren<QWidget *>())
        titled = titled || (w->accessibleName() == QStringLiteral("bob") && w->isVisible());
    EXPECT_TRUE(titled) << "the chat header's title";

    // Oldest first, as the screen shows them; the oldest row carries the day of its divider.
    QAccessibleInterface *own = list->child(3);
    QAccessibleInterface *incoming = list->child(2);
    EXPECT_EQ(list->child(0)->text(QAccessible::Name), QStringLiteral("bob: message 1"));
    // The expected day is worked out from the message's timestamp and the active language's texts,
    // so the check does not depend on which date makeMessage gives. The comma after it shows that
    // more parts follow the day.
    EXPECT_TRUE(list->child(0)->text(QAccessible::Description)
                    .startsWith(dayLabel(makeMessage(kBob, 1).timestamp, AppLocalizationScope::instance().texts())
                                + QStringLiteral(", ")))
        << list->child(0)->text(QAccessible::Description).toStdString();
    EXPECT_EQ(own->role(), QAccessible::ListItem);
    EXPECT_EQ(own->text(QAccessible::Name), QStringLiteral("You: mine"));
    EXPECT_TRUE(own->text(QAccessible::Description).contains(QStringLiteral("sent")));
    EXPECT_EQ(incoming->text(QAccessible::Name), QStringLiteral("bob: message 3"));
    EXPECT_EQ(list->indexOfChild(incoming), 2);
    EXPECT_EQ(incoming->parent(), list);
    EXPECT_FALSE(incoming->rect().isEmpty());

    const QStringList ownActions = actionsOf(own)->actionNames();
    EXPECT_TRUE(ownActions.contains("Edit") && ownActions.contains("Delete"));
    const QStringList actions = actionsOf(incoming)->actionNames();
    EXPECT_TRUE(actions.contains("Reply") && actions.contains("Copy") && !actions.contains("Edit"));
    // The key offered to assistive tools must be the one the list really answers to; the keyboard
    // test above replies with R.
    EXPECT_EQ(actionsOf(incoming)->keyBindingsForAction("Reply"), QStringList{"R"});

    // Reply through the accessible action.
    actionsOf(incoming)->doAction("Reply");
    ASSERT_TRUE(waitUntil([&] {
        return p.rig.state().replyingTo && p.rig.state().replyingTo->localId == makeMessage(kBob, 3).localId;
    }));

    // The keyboard's row is the focused and selected one.
    p.list()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return p.list()->hasFocus(); }, 2s));
    // Focus starts on the newest message, child 3, so one Up reaches child 2, the incoming one.
    // The interfaces fetched at the start are asked again here: they work out their state when
    // queried and stay the same objects, which the focusChild comparison relies on.
    QTest::keyClick(p.list(), Qt::Key_Up);
    EXPECT_TRUE(incoming->state().focused && incoming->state().selected);
    EXPECT_FALSE(own->state().selected);
    EXPECT_EQ(list->focusChild(), incoming);

    // Reactions are part of the description once stored, with who reacted.
    p.rig.bloc->dispatch(ToggleReaction{p.rig.state().activeMessages[1], kReactionHeart});
    ASSERT_TRUE(waitUntil([&] {
        return incoming->text(QAccessible::Description).contains(kReactionHeart + QStringLiteral(" You"));
    })) << incoming->text(QAccessible::Description).toStdString();
}

// What a reader cannot see happen is spoken through the window's status object: a message arriving in the
// open chat, the reply bar appearing, the first Delete arming.
TEST(MessageListAccessibility, ArrivalsTheReplyBarAndTheDeleteArmingAreAnnounced)
{
    PaneRig p;
    // Looks the status object up on each call, because it may not exist before the first
    // announcement. A missing object and an empty name both give an empty string, so the first
    // check accepts either.
    const auto announced = [&]() -> QString {
        auto *status = p.window.findChild<QWidget *>(QStringLiteral("vomoAnnouncer"));
        return status ? status->accessibleName() : QString();
    };
    EXPECT_TRUE(announced().isEmpty());
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(p.list());
    ASSERT_EQ(list->childCount(), 4);

    actionsOf(list->child(2))->doAction("Reply");
    ASSERT_TRUE(waitUntil([&] { return !announced().isEmpty(); }));
    EXPECT_EQ(announced(), QStringLiteral("Replying to bob: message 3"));
    // The composer carries the same sentence as its description, so a reader arriving there later
    // still learns about the reply. Cancelling the reply must clear it again, which is checked
    // below.
    EXPECT_EQ(p.field()->accessibleDescription(), announced());
    QAccessibleInterface *status =
        QAccessible::queryAccessibleInterface(p.window.findChild<QWidget *>(QStringLiteral("vomoAnnouncer")));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role(), QAccessible::Notification);
    EXPECT_EQ(status->text(QAccessible::Name), announced());
    EXPECT_FALSE(status->state().invisible);
    p.rig.bloc->dispatch(CancelReply{});
    ASSERT_TRUE(waitUntil([&] { return !p.rig.state().replyingTo; }));
    EXPECT_TRUE(p.field()->accessibleDescription().isEmpty());

    p.list()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return p.list()->hasFocus(); }, 2s));
    QTest::keyClick(p.list(), Qt::Key_End);
    QTest::keyClick(p.list(), Qt::Key_Delete);
    // There is no wait here: the announcement has to be made while the key press is being handled.
    EXPECT_EQ(announced(), QStringLiteral("Press Delete again to delete"));

    ASSERT_TRUE(runTask(p.rig.db->upsertMessage(makeMessage(kBob, 5)), 10s).has_value());
    // The fifth message is counted by the chat logic before the list shows it, and the release
    // depends on the rig's clock, which moves only by hand. Waiting for the count first makes sure
    // the 200 ms pass while the message is held, not before it has arrived.
    ASSERT_TRUE(waitUntil([&] { return p.rig.bloc->heldMessageCount() == 5; }));
    p.rig.clock.advance(200ms);
    ASSERT_TRUE(waitUntil([&] { return p.list()->rows().size() == 5; }, 5s)) << p.list()->rows().size();
    ASSERT_TRUE(waitUntil([&] { return announced() == QStringLiteral("bob: message 5"); }, 5s)) << announced().toStdString();
}

// The keyboard's message and a dialog's buttons show the theme's focus ring in both themes (PNGs under
// <build>/screens/).
TEST(FocusRings, MessageAndDialogButtonsInBothThemes)
{
    for (bool dark : {false, true}) {
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        PaneRig p(3, {ownMessage(4, QStringLiteral("mine"))}, dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        // The dialog gets a window and a controller of its own. The controller is declared before
        // that window so that it outlives it.
        VomoThemeController colours(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        p.field()->setFocus();
        ASSERT_TRUE(waitUntil([&] { return p.field()->hasFocus(); }, 2s));
        QTest::keyClick(p.field(), Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_TRUE(waitUntil([&] { return p.list()->hasFocus(); }, 2s));
        // Moves the ring from the newest message to message 3, so the picture shows it on an
        // incoming row.
        QTest::keyClick(p.list(), Qt::Key_Up);
        spinFor(100ms);
        EXPECT_FALSE(saveScreenshot(&p.window, QStringLiteral("message_focus_") + theme).isEmpty());

        QWidget window;
        colours.attach(&window);
        window.resize(480, 220);
        auto *alert = new VomoSettingsAlert(QStringLiteral("Rebuild the message store?"),
                                            vomoSettingsAlertText(QStringLiteral("The store cannot be read.")), 440,
                                            &window);
        QPushButton *notNow = alert->addTextAction(QStringLiteral("Not now"), QStringLiteral("notNow"));
        VomoGlossyButton *rebuild = alert->addFilledAction(QStringLiteral("Rebuild"), QStringLiteral("rebuild"));
        alert->move(20, 20);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        // The focus reason is given because a plain setFocus() reports OtherFocusReason, while Tab
        // tells the button that the focus came from the keyboard.
        notNow->setFocus(Qt::TabFocusReason);
        spinFor(50ms);
        EXPECT_FALSE(saveScreenshot(&window, QStringLiteral("dialog_focus_text_") + theme).isEmpty());
        rebuild->setFocus(Qt::TabFocusReason);
        spinFor(50ms);
        EXPECT_FALSE(saveScreenshot(&window, QStringLiteral("dialog_focus_filled_") + theme).isEmpty());
    }
}

// The tree is fed by hand, without a store. Its open chat is the second argument of
// setChatContext, and the selected state must follow that argument and not the last row pressed.
TEST(RosterAccessibility, RowsAreButtonsWhoseSelectedStateFollowsTheOpenChat)
{
    VomoRosterTree tree;
    tree.resize(320, 600);
    ChatSession bob = makeSession(QStringLiteral("bob@example.org"), 2000);
    bob.displayName = QStringLiteral("Bob");
    ChatSession carol = makeSession(QStringLiteral("carol@example.org"), 1000);
    carol.displayName = QStringLiteral("Carol");
    tree.setSessions({bob, carol});
    tree.setChatContext(kOwn, QStringLiteral("bob@example.org"), 0, std::nullopt);
    QStringList tapped;
    tree.onTapRow = [&](const QString &jid) { tapped << jid; };
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&tree);
    ASSERT_EQ(list->childCount(), 2);
    QAccessibleInterface *first = list->child(0);
    QAccessibleInterface *second = list->child(1);
    EXPECT_EQ(first->role(), QAccessible::Button);
    EXPECT_EQ(first->text(QAccessible::Name), QStringLiteral("Bob"));
    EXPECT_EQ(second->text(QAccessible::Name), QStringLiteral("Carol"));
    EXPECT_TRUE(first->state().selected);
    EXPECT_FALSE(second->state().selected);

    // Changes the open chat while both row interfaces are held, so the new state must show through
    // the same objects, with the old row losing its selection as the new one gains it.
    tree.setChatContext(kOwn, QStringLiteral("carol@example.org"), 0, std::nullopt);
    EXPECT_FALSE(first->state().selected);
    EXPECT_TRUE(second->state().selected);

    // Pressing hands over the address of the pressed row, Bob, although Carol's chat is the open
    // one. The handler here just records it, so nothing is opened.
    actionsOf(first)->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(tapped, QStringList{"bob@example.org"});
}

TEST(PaletteAccessibility, RowsAreButtonsWithTheirSelectedState)
{
    QWidget window;
    VomoCommandPaletteProps props;
    ChatSession bob = makeSession(QStringLiteral("bob@example.org"), 2000);
    bob.displayName = QStringLiteral("Bob");
    props.conversations = {bob};
    props.ownJid = kOwn;
    QStringList activated;
    props.onActivate = [&](const CmdkItem &item) { activated << item.id; };
    props.onClose = [] {};
    auto *palette = new VomoCommandPalette(props, &window);
    palette->setGeometry(0, 0, 900, 640);
    window.resize(900, 640);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The palette is a dialog named with its query hint.
    QAccessibleInterface *dialog = QAccessible::queryAccessibleInterface(palette);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    EXPECT_EQ(dialog->text(QAccessible::Name), QStringLiteral("Jump to a chat, room, or command…"));

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(palette->listWidget());
    ASSERT_NE(list, nullptr);
    // The accessible children match palette->flat() one to one and in the same order, which is
    // what lets the checks below use one index for both. At least two rows are needed for the
    // selection to move.
    ASSERT_EQ(list->childCount(), palette->flat().size());
    ASSERT_GE(list->childCount(), 2);
    for (int i = 0; i < list->childCount(); ++i) {
        EXPECT_EQ(list->child(i)->role(), QAccessible::Button);
        EXPECT_EQ(list->child(i)->text(QAccessible::Name), palette->flat()[i].title);
    }
    EXPECT_TRUE(list->child(0)->state().selected);
    // Moves the selection from row 0 to row 1; this is the palette's own one-argument move, not
    // QWidget's, which takes a position. The list's focus child must follow the selection.
    palette->move(1);
    EXPECT_FALSE(list->child(0)->state().selected);
    EXPECT_TRUE(list->child(1)->state().selected);
    EXPECT_EQ(list->focusChild(), list->child(1));

    actionsOf(list->child(1))->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(activated, QStringList{palette->flat()[1].id});
}

TEST(MessageListAccessibility, DescriptionsSpeakTheActiveLanguage)
{
    QList<ChatMessage> own;
    // Status s goes into message number 2 + s, so the four own messages are 2 to 5, after bob's
    // message 1. The index in own is then the status itself, which the loops below use.
    for (int status = 0; status <= 3; ++status) {
        ChatMessage m = ownMessage(2 + status, QStringLiteral("status %1").arg(status));
        m.deliveryStatus = status;
        own << m;
    }
    own[1].isEdited = true;
    // The one incoming message is there for a reason: as the oldest row it takes the day at the
    // front of its description. The own rows then have no day part, and their delivery word stays
    // at index 1.
    PaneRig p(1, own);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(p.list());
    ASSERT_EQ(list->childCount(), 5);
    // Finds a row by the end of its name, such as ": status 2", so the words for the sender may
    // differ between languages. If no row matches, it reports all names and returns an empty
    // string, which has too few parts for the size check below and so ends the test.
    const auto descriptionOf = [&](const ChatMessage &m) {
        for (int i = 0; i < list->childCount(); ++i)
            if (list->child(i)->text(QAccessible::Name).endsWith(QStringLiteral(": ") + m.body))
                return list->child(i)->text(QAccessible::Description);
        QStringList names;
        for (int i = 0; i < list->childCount(); ++i)
            names << list->child(i)->text(QAccessible::Name) + " | " + list->child(i)->text(QAccessible::Description);
        ADD_FAILURE() << "no row named after " << m.body.toStdString() << " among " << names.join("; ").toStdString();
        return QString();
    };

    struct Case {
        const char *language;
        QStringList delivery; // by status 0..3
        QString edited;
    };
    const Case cases[] = {
        {"ru", {"отправляется", "отправлено", "прочитано", "не отправлено"}, "изменено"},
        {"uk", {"надсилається", "надіслано", "прочитано", "не надіслано"}, "змінено"},
        {"en", {"sending", "sent", "read", "failed"}, "edited"},
    };
    // The language is shared by the whole process, and an ASSERT in the loop leaves the function
    // early. Resetting it in a destructor covers that path too, so later tests still find the
    // English texts they expect.
    struct English {
        ~English() { AppLocalizationScope::instance().setLanguage(QStringLiteral("en")); }
    } restore;
    for (const Case &c : cases) {
        // The pane stays open while the language changes, so descriptions must be put together
        // anew when asked for; one kept from the previous language would fail here.
        AppLocalizationScope::instance().setLanguage(QString::fromLatin1(c.language));
        for (int status = 0; status <= 3; ++status) {
            const QStringList parts = descriptionOf(own[status]).split(QStringLiteral(", "));
            ASSERT_GE(parts.size(), 2) << c.language << " status " << status << ": "
                                       << descriptionOf(own[status]).toStdString();
            EXPECT_EQ(parts[1], c.delivery[status]) << c.language << " status " << status;
            // Only own[1] is marked as edited, so the word must appear for status 1 and be missing
            // from the other three.
            EXPECT_EQ(parts.contains(c.edited), status == 1) << c.language << " status " << status;
        }
    }
}

TEST(MessageListAccessibility, RowsFarOffScreenOfferTheirActionsAndComeIntoViewToRunThem)
{
    PaneRig p(49, {ownMessage(50, QStringLiteral("mine"))});
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(p.list());
    ASSERT_EQ(list->childCount(), 50);
    // The oldest message lies far above the screen and was never laid out.
    const QString oldest = makeMessage(kBob, 1).localId;
    QAccessibleInterface *far = list->child(0);
    ASSERT_EQ(far->text(QAccessible::Name), QStringLiteral("bob: message 1"));
    ASSERT_EQ(p.rows()->rowFor(oldest), nullptr);
    // For a row out of view revealOnScreen gives false and does not scroll to it: the next line
    // still finds the row off screen. With no laid-out row either, the action names below must
    // come from the message itself.
    EXPECT_FALSE(p.list()->revealOnScreen(oldest));
    EXPECT_TRUE(far->state().offscreen);
    EXPECT_FALSE(list->child(49)->state().offscreen);

    const QStringList names = actionsOf(far)->actionNames();
    EXPECT_TRUE(names.contains("Reply") && names.contains("Copy") && names.contains("More reactions")) << names.join(", ").toStdString();
    EXPECT_EQ(actionsOf(far)->keyBindingsForAction("Reply"), QStringList{"R"});

    // Running one brings the row on screen first.
    actionsOf(far)->doAction("Reply");
    // Checked without waiting, so the scroll happens inside doAction. The reply itself arrives
    // later and is awaited.
    EXPECT_TRUE(p.list()->revealOnScreen(oldest));
    EXPECT_FALSE(far->state().offscreen);
    ASSERT_TRUE(waitUntil([&] { return p.rig.state().replyingTo && p.rig.state().replyingTo->localId == oldest; }));

    // A row far below the screen as well: a reaction lands on it, and it is shown.
    const QString newest = ownMessage(50, {}).localId;
    QAccessibleInterface *own = list->child(49);
    ASSERT_EQ(own->text(QAccessible::Name), QStringLiteral("You: mine"));
    // The newest row was on screen at the start; going to the oldest one pushed it out. This
    // second half therefore depends on the scroll made by the first.
    EXPECT_TRUE(own->state().offscreen);
    actionsOf(own)->doAction(QStringLiteral("React ") + kReactionHeart);
    EXPECT_TRUE(p.list()->revealOnScreen(newest));
    ASSERT_TRUE(waitUntil([&] { return p.rig.stored(newest)->myReactions() == QStringList{kReactionHeart}; }));
}

TEST(RosterAccessibility, ARowScrolledOutOfItsGroupIsPressedIntoView)
{
    VomoRosterTree tree;
    tree.resize(320, 360);
    QList<ChatSession> sessions;
    for (int i = 0; i < 30; ++i) {
        // The values fall from 5000 for peer0 to 4971 for peer29, so the order of the list and the
        // falling order of the values agree, and Peer 29 is last.
        ChatSession s = makeSession(QStringLiteral("peer%1@example.org").arg(i), 5000 - i);
        s.displayName = QStringLiteral("Peer %1").arg(i);
        sessions << s;
    }
    tree.setSessions(sessions);
    tree.setChatContext(kOwn, std::nullopt, 0, std::nullopt);
    QStringList tapped;
    tree.onTapRow = [&](const QString &jid) { tapped << jid; };
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&tree);
    ASSERT_EQ(list->childCount(), 30);
    QAccessibleInterface *last = list->child(29);
    ASSERT_EQ(last->text(QAccessible::Name), QStringLiteral("Peer 29"));
    const QString jid = QStringLiteral("peer29@example.org");
    // rowRect is empty while the row lies outside the visible part of its group; 30 rows do not
    // fit into a tree 360 pixels high.
    ASSERT_FALSE(tree.rowRect(jid)) << "the row starts below its group's visible part";
    EXPECT_TRUE(last->state().offscreen);
    ASSERT_EQ(actionsOf(last)->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});

    actionsOf(last)->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(tapped, QStringList{jid});
    ASSERT_TRUE(tree.rowRect(jid));
    EXPECT_EQ(tree.rowRect(jid)->height(), int(ConvRowMetrics::kHeight)) << "the whole row is in view";
    EXPECT_FALSE(last->state().offscreen);
    EXPECT_FALSE(last->rect().isEmpty());
    // A row already in view does not move the group.
    const qreal scrolled = tree.groupScroll(tree.groupBoxes().first().id);
    ASSERT_TRUE(tree.rowRect(QStringLiteral("peer28@example.org")));
    actionsOf(list->child(28))->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(tree.groupScroll(tree.groupBoxes().first().id), scrolled);
}

TEST(MessageListAccessibility, MediaRowsSayWhatTheyAre)
{
    // Builds an own message whose body is the caption. An empty caption leaves the row nothing but
    // its kind to say, as in "You: video", while "our cat" is added after the kind: "You: picture,
    // our cat".
    const auto media = [](int n, const char *url, const char *mime, const char *caption) {
        ChatMessage m = ownMessage(n, QString::fromUtf8(caption));
        m.attachmentUrl = QString::fromUtf8(url);
        m.attachmentMime = QString::fromUtf8(mime);
        return m;
    };
    ChatMessage file = media(4, "https://up.example/a/report.pdf", "application/pdf", "");
    // The PDF is the one case with an attachment name, and that name is read out after the word
    // "file".
    file.attachmentName = QStringLiteral("report.pdf");
    // With no incoming messages all four rows are own ones. Their numbers rise from 4 to 7, so the
    // accessible order, oldest first, is the order written here and the names can be compared as
    // one list.
    PaneRig p(0, {file, media(5, "https://up.example/a/voice.m4a", "audio/mp4", ""),
                  media(6, "https://up.example/a/clip.mp4", "video/mp4", ""),
                  media(7, "https://up.example/a/cat.jpg", "image/jpeg", "our cat")});
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(p.list());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->childCount(), 4);
    QStringList names;
    for (int i = 0; i < list->childCount(); ++i)
        names << list->child(i)->text(QAccessible::Name);
    EXPECT_EQ(names, (QStringList{QStringLiteral("You: file report.pdf"), QStringLiteral("You: voice message"),
                                  QStringLiteral("You: video"), QStringLiteral("You: picture, our cat")}));
}
