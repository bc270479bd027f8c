// The painted lists seen through the accessibility interfaces (roster rows, messages, palette rows, with their
// names, roles, states and actions) and the message list used from the keyboard alone, on the real chat state
// manager and store.
#include "chat_bloc/chat_bloc_harness.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_row_blocks.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/chat_pane/message_row_delegate.h"
#include "presentation/chat_pane/vomo_chat_pane.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/composer/composer_pane_host.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/shell/palette/vomo_command_palette.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kBob = QStringLiteral("bob@localhost");

ChatMessage ownMessage(int n, const QString &body)
{
    ChatMessage m = makeMessage(kBob, n);
    m.isOutgoing = true;
    m.fromJid = kOwn;
    m.toJid = kBob;
    m.body = body;
    return m;
}

struct PaneRig {
    PaneRig()
    {
        rig.seed(kBob, 1, 3);
        EXPECT_TRUE(runTask(rig.db->upsertArchiveBatch({ArchiveUpsert{ownMessage(4, QStringLiteral("mine")), 0}}),
                            30s).has_value());
        rig.start();
        rig.settle();
        rig.open(kBob);
        model = ChatPaneModel::forBloc(*rig.bloc, {}, &window);
        VomoChatPaneOptions o;
        o.skipEnterAnimation = true;
        o.composerFactory = vomoComposerFactory(rig.bloc.get());
        ChatBloc *bloc = rig.bloc.get();
        o.rowCallbacks = [bloc](const MessageRef &m) { return chatBlocRowCallbacks(*bloc, m); };
        pane = new VomoChatPane(model, o, &window);
        window.resize(900, 640);
        pane->setGeometry(window.rect());
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        EXPECT_TRUE(waitUntil([&] { return list()->rows().size() == 4; }, 5s));
        EXPECT_TRUE(waitUntil([&] { return rows()->rowFor(ownMessage(4, {}).localId) != nullptr; }, 5s));
    }
    [[nodiscard]] MessageListView *list() const { return pane->findChild<MessageListView *>(); }
    [[nodiscard]] VomoRowDelegate *rows() const { return dynamic_cast<VomoRowDelegate *>(list()->rowDelegate()); }
    [[nodiscard]] QPlainTextEdit *field() const { return pane->findChild<QPlainTextEdit *>(); }
    [[nodiscard]] QWidget *focused() const { return QApplication::focusWidget(); }

    BlocRig rig;
    QWidget window;
    ChatPaneModel *model = nullptr;
    VomoChatPane *pane = nullptr;
};

QAccessibleActionInterface *actionsOf(QAccessibleInterface *row)
{
    return row ? row->actionInterface() : nullptr;
}

} // namespace

TEST(MessageListKeyboard, EveryRowActionWithoutTheMouse)
{
    PaneRig p;
    const QString mine = ownMessage(4, {}).localId;
    const QString third = makeMessage(kBob, 3).localId;
    p.field()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return p.field()->hasFocus(); }, 2s));

    // Shift+Tab from the composer focuses the list on its newest message, which shows its bar.
    QTest::keyClick(p.field(), Qt::Key_Backtab, Qt::ShiftModifier);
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
    ASSERT_TRUE(waitUntil([&] {
        menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        return menu != nullptr;
    }, 2s));
    QStringList labels;
    for (QAction *a : menu->actions())
        labels << a->text();
    EXPECT_EQ(labels.mid(0, 7), (QStringList{QStringLiteral("React 👍"), QStringLiteral("React ") + kReactionHeart,
                                             QStringLiteral("React 😂"), "More reactions", "Reply", "Forward", "Copy"}));
    EXPECT_FALSE(labels.contains("Edit")) << "an incoming message is not edited";
    // Down to the heart and Enter reacts with it.
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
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
    p.rig.bloc->dispatch(CancelReply{});
    ASSERT_TRUE(waitUntil([&] { return !p.rig.state().replyingTo; }));
    p.field()->clear();
    QTest::keyClick(p.field(), Qt::Key_Up);
    ASSERT_TRUE(waitUntil([&] {
        return p.rig.state().editingMessage && p.rig.state().editingMessage->localId == mine;
    }));
    p.rig.bloc->dispatch(CancelReply{});
    ASSERT_TRUE(waitUntil([&] { return !p.rig.state().editingMessage; }));
    p.field()->clear();

    // Delete on the own message needs a second press, as on the bar.
    QTest::keyClick(p.field(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return p.list()->hasFocus(); }, 2s));
    QTest::keyClick(p.list(), Qt::Key_End);
    ASSERT_EQ(p.list()->focusedRowId(), mine);
    QTest::keyClick(p.list(), Qt::Key_Delete);
    EXPECT_TRUE(p.pane->rowBlocks()->actionsFor(mine)->deleteArmed());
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

    // Newest first, as the list holds them.
    QAccessibleInterface *own = list->child(0);
    QAccessibleInterface *incoming = list->child(1);
    EXPECT_EQ(own->role(), QAccessible::ListItem);
    EXPECT_EQ(own->text(QAccessible::Name), QStringLiteral("You: mine"));
    EXPECT_TRUE(own->text(QAccessible::Description).contains(QStringLiteral("sent")));
    EXPECT_EQ(incoming->text(QAccessible::Name), QStringLiteral("bob: message 3"));
    EXPECT_EQ(list->indexOfChild(incoming), 1);
    EXPECT_EQ(incoming->parent(), list);
    EXPECT_FALSE(incoming->rect().isEmpty());

    const QStringList ownActions = actionsOf(own)->actionNames();
    EXPECT_TRUE(ownActions.contains("Edit") && ownActions.contains("Delete"));
    const QStringList actions = actionsOf(incoming)->actionNames();
    EXPECT_TRUE(actions.contains("Reply") && actions.contains("Copy") && !actions.contains("Edit"));
    EXPECT_EQ(actionsOf(incoming)->keyBindingsForAction("Reply"), QStringList{"R"});

    // Reply through the accessible action.
    actionsOf(incoming)->doAction("Reply");
    ASSERT_TRUE(waitUntil([&] {
        return p.rig.state().replyingTo && p.rig.state().replyingTo->localId == makeMessage(kBob, 3).localId;
    }));

    // The keyboard's row is the focused and selected one.
    p.list()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return p.list()->hasFocus(); }, 2s));
    QTest::keyClick(p.list(), Qt::Key_Up);
    EXPECT_TRUE(incoming->state().focused && incoming->state().selected);
    EXPECT_FALSE(own->state().selected);
    EXPECT_EQ(list->focusChild(), incoming);

    // Reactions are part of the description once stored.
    p.rig.bloc->dispatch(ToggleReaction{p.rig.state().activeMessages[1], kReactionHeart});
    ASSERT_TRUE(waitUntil([&] {
        return incoming->text(QAccessible::Description).contains(kReactionHeart + QStringLiteral(" 1"));
    }));
}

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

    tree.setChatContext(kOwn, QStringLiteral("carol@example.org"), 0, std::nullopt);
    EXPECT_FALSE(first->state().selected);
    EXPECT_TRUE(second->state().selected);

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

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(palette->listWidget());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->childCount(), palette->flat().size());
    ASSERT_GE(list->childCount(), 2);
    for (int i = 0; i < list->childCount(); ++i) {
        EXPECT_EQ(list->child(i)->role(), QAccessible::Button);
        EXPECT_EQ(list->child(i)->text(QAccessible::Name), palette->flat()[i].title);
    }
    EXPECT_TRUE(list->child(0)->state().selected);
    palette->move(1);
    EXPECT_FALSE(list->child(0)->state().selected);
    EXPECT_TRUE(list->child(1)->state().selected);
    EXPECT_EQ(list->focusChild(), list->child(1));

    actionsOf(list->child(1))->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(activated, QStringList{palette->flat()[1].id});
}
