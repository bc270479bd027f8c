// The whole path of a keyboard user on the real program against the Prosody fixture: sign in on the login
// screen, open the chat from the command palette, send, reply, react, edit and delete, with key events only;
// an application-wide filter proves that no mouse event reached any widget.
#include "app_shell_prosody_rig.h"

#include "l10n/app_localizations.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/composer/vomo_reply_bar.h"
#include "presentation/shell/palette/vomo_command_palette.h"

#include <QMenu>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Counts every mouse and wheel event delivered to any object of the application.
class MouseWatch : public QObject {
public:
    MouseWatch() { qApp->installEventFilter(this); }
    ~MouseWatch() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
            seen << QStringLiteral("%1 to %2").arg(int(event->type())).arg(QString::fromLatin1(watched->metaObject()->className()));
            break;
        default: break;
        }
        return false;
    }
    QStringList seen;
};

QWidget *focused() { return QApplication::focusWidget(); }

void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QWidget *to = focused();
    ASSERT_NE(to, nullptr) << "no widget has the keyboard focus";
    QTest::keyClick(to, Qt::Key(key), mods);
}

} // namespace

TEST(KeyboardOnly, SignInOpenFromThePaletteSendReplyReactEditAndDelete)
{
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    MouseWatch mouse;
    ShellProsodyRig rig(QStringLiteral("kbd"));
    rig.signInByKeys();
    rig.dismissRecoveryCodeByKeys();
    const QString theirs = QStringLiteral("Good morning from the peer");
    rig.peerWrites({theirs});
    ASSERT_TRUE(waitUntil([&] { return rig.rosterTree() && rig.rosterTree()->rowRect(rig.peerJid()); }, 20s));
    ASSERT_EQ(rig.openPane(), nullptr);

    // Ctrl+K, the peer's name, Enter: the chat opens and the composer has the focus.
    press(Qt::Key_K, Qt::ControlModifier);
    VomoCommandPalette *palette = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (palette = rig.view->shell()->palette()) != nullptr; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return palette->queryField()->hasFocus(); }, 5s));
    QTest::keyClicks(focused(), rig.peerUser);
    ASSERT_TRUE(waitUntil([&] {
        const auto &items = palette->flat();
        return palette->selected() >= 0 && palette->selected() < items.size()
               && items[palette->selected()].id.contains(rig.peerJid());
    }, 5s));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return rig.composer() && rig.state().activeChatJid == rig.peerJid(); }, 20s));
    EXPECT_EQ(rig.view->shell()->palette(), nullptr);
    auto *field = rig.composer()->field();
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, 5s)) << "focus is on "
        << (focused() ? focused()->metaObject()->className() : "nothing");

    // Send.
    const QString mine = QStringLiteral("Typed without a mouse");
    QTest::keyClicks(field, mine);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
        const MessageRef m = rig.message(mine);
        return m && m->deliveryStatus >= 1 && m->deliveryStatus < 3;
    }, 30s));
    ASSERT_TRUE(waitUntil([&] { return rig.composer()->field()->toPlainText().isEmpty(); }, 10s));

    // Ctrl+K works from the composer without typing a K into it; Escape closes the palette again.
    press(Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return rig.view->shell()->palette() != nullptr; }, 5s));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return rig.view->shell()->palette() == nullptr; }, 5s));
    EXPECT_TRUE(field->toPlainText().isEmpty()) << field->toPlainText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, 5s))
        << "focus is on " << (focused() ? focused()->metaObject()->className() : "nothing");

    // Shift+Tab to the list (its newest row), Up to the peer's message, R replies; the reply is sent.
    auto *list = rig.openPane()->findChild<MessageListView *>();
    ASSERT_NE(list, nullptr);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }, 5s));
    EXPECT_EQ(list->focusedRowId(), rig.message(mine)->localId);
    press(Qt::Key_Up);
    ASSERT_EQ(list->focusedRowId(), rig.message(theirs)->localId);
    press(Qt::Key_R);
    ASSERT_TRUE(waitUntil([&] { return rig.state().replyingTo && rig.state().replyingTo->body == theirs; }, 5s));
    auto *bar = rig.composer()->findChild<VomoContextBar *>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible() && bar->preview() == theirs; }, 5s));
    if (!field->hasFocus())
        press(Qt::Key_Tab);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, 5s));
    const QString reply = QStringLiteral("Answering that one");
    QTest::keyClicks(field, reply);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
        const MessageRef m = rig.message(reply);
        return m && m->deliveryStatus >= 1 && m->deliveryStatus < 3;
    }, 30s));
    // The reply bar goes with the send.
    EXPECT_FALSE(rig.state().replyingTo);
    EXPECT_TRUE(waitUntil([&] { return !bar->isVisible(); }, 5s));

    // React: to the list, up to the peer's message, Enter opens its actions, Down and Enter take the first.
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }, 5s));
    for (int i = 0; i < 6 && list->focusedRowId() != rig.message(theirs)->localId; ++i)
        press(Qt::Key_Up);
    ASSERT_EQ(list->focusedRowId(), rig.message(theirs)->localId);
    press(Qt::Key_Return);
    QMenu *menu = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; }, 5s));
    ASSERT_FALSE(menu->actions().isEmpty());
    const QString first = menu->actions().first()->text();
    ASSERT_TRUE(first.startsWith(QStringLiteral("React "))) << first.toStdString();
    const QString emoji = first.mid(6);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
        const MessageRef m = rig.message(theirs);
        return m && m->myReactions().contains(emoji);
    }, 20s));
    ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == nullptr; }, 5s));

    // Edit the own first message: E on its row, the field holds its text; a new text and Enter.
    rig.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.view.get()));
    if (!list->hasFocus()) {
        ASSERT_TRUE(ShellProsodyRig::tabTo(field));
        press(Qt::Key_Backtab, Qt::ShiftModifier);
    }
    ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }, 5s));
    for (int i = 0; i < 6 && list->focusedRowId() != rig.message(mine)->localId; ++i)
        press(list->indexOf(rig.message(mine)->localId) > list->indexOf(list->focusedRowId()) ? Qt::Key_Up : Qt::Key_Down);
    ASSERT_EQ(list->focusedRowId(), rig.message(mine)->localId);
    const QString mineId = rig.message(mine)->localId;
    press(Qt::Key_E);
    ASSERT_TRUE(waitUntil([&] { return rig.state().editingMessage && rig.state().editingMessage->localId == mineId; }, 5s));
    if (!field->hasFocus())
        press(Qt::Key_Tab);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, 5s));
    press(Qt::Key_A, Qt::ControlModifier);
    const QString edited = QStringLiteral("Typed and edited without a mouse");
    QTest::keyClicks(field, edited);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
        const auto m = runTask(rig.app->database()->getByLocalId(mineId)).value_or(std::nullopt);
        return m && m->body == edited && m->isEdited;
    }, 30s));

    // Delete it: Delete twice on its row.
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }, 5s));
    for (int i = 0; i < 6 && list->focusedRowId() != mineId; ++i)
        press(list->indexOf(mineId) > list->indexOf(list->focusedRowId()) ? Qt::Key_Up : Qt::Key_Down);
    ASSERT_EQ(list->focusedRowId(), mineId);
    press(Qt::Key_Delete);
    press(Qt::Key_Delete);
    ASSERT_TRUE(waitUntil([&] {
        const auto m = runTask(rig.app->database()->getByLocalId(mineId)).value_or(std::nullopt);
        return m && m->isRetracted;
    }, 30s));

    EXPECT_TRUE(mouse.seen.isEmpty()) << mouse.seen.join(QStringLiteral("; ")).toStdString();
}
