// The real program against the Prosody fixture, with a peer account of two devices: a reply started from the
// hover bar, the row menu, the R key or the row's accessible "Reply" action, to the peer's message and to an
// own one, names the original by the id both sides know, so the quote shows on the replier's side, on the
// peer's device and on a second device of the peer that got the originals from the archive. And the keys: one
// Escape ends a reply or an edit and leaves the chat open, a reaction chosen from the row menu closes the picker
// opened with "+", and Enter on "I saved it" closes the recovery-code dialog.
#include "app_shell_prosody_rig.h"

#include "l10n/app_localizations.h"
#include "presentation/chat_pane/chat_row_blocks.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/chat_pane/message_row_delegate.h"
#include "presentation/message_rows/reactions/vomo_reaction_picker_overlay.h"
#include "presentation/message_rows/vomo_hover_actions.h"
#include "presentation/message_rows/vomo_message_row.h"
#include "presentation/message_rows/vomo_row_pieces.h"

#include <QAccessible>
#include <QClipboard>
#include <QMenu>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

QWidget *focused() { return QApplication::focusWidget(); }

std::unique_ptr<E2eDevice> secondDeviceOf(E2eDevice &first)
{
    auto other = std::make_unique<E2eDevice>(first.user);
    const auto phrase = runTask(first.keystore().recoveryPhrase(first.jid())).value_or(std::nullopt);
    EXPECT_TRUE(phrase);
    runTask(other->keystore().setRecoveryPhrase(other->jid(), phrase.value_or(QString())));
    return other;
}

// The stored message that a reply's reference names on that device, as the list's quote finds it.
std::optional<ChatMessage> referenced(E2eDevice &d, const QString &chat, const QString &ref)
{
    for (const ChatMessage &m : runTask(d.db->getMessages(chat, 100)).value_or(QList<ChatMessage>()))
        if (m.localId == ref || m.stanzaId == ref)
            return m;
    return std::nullopt;
}

std::optional<ChatMessage> withBody(E2eDevice &d, const QString &chat, const QString &body)
{
    for (const ChatMessage &m : runTask(d.db->getMessages(chat, 100)).value_or(QList<ChatMessage>()))
        if (m.body == body)
            return m;
    return std::nullopt;
}

enum class Way { hoverBar, rowMenu, rKey, accessible };

const char *nameOf(Way w)
{
    switch (w) {
    case Way::hoverBar: return "hover bar";
    case Way::rowMenu: return "row menu";
    case Way::rKey: return "R key";
    case Way::accessible: return "accessible action";
    }
    return "";
}

struct Chat {
    ShellProsodyRig &rig;
    [[nodiscard]] MessageListView *list() const
    {
        return rig.openPane() ? rig.openPane()->findChild<MessageListView *>() : nullptr;
    }
    [[nodiscard]] VomoRowDelegate *rows() const { return dynamic_cast<VomoRowDelegate *>(list()->rowDelegate()); }

    // Puts the keyboard on the list, at the row of `id`.
    void focusRow(const QString &id)
    {
        MessageListView *l = list();
        ASSERT_NE(l, nullptr);
        rig.view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(rig.view.get()));
        l->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitUntil([&] { return l->hasFocus(); }, 5s));
        ASSERT_TRUE(l->revealNow(id));
        l->focusRow(l->indexOf(id));
        ASSERT_EQ(l->focusedRowId(), id);
    }

    void startReply(Way way, const QString &id)
    {
        MessageListView *l = list();
        ASSERT_NE(l, nullptr);
        switch (way) {
        case Way::hoverBar: {
            ASSERT_TRUE(l->revealNow(id));
            QWidget *vp = l->viewport();
            const QRectF rowRect = l->rowRect(id);
            ASSERT_FALSE(rowRect.isEmpty());
            QTest::mouseMove(vp, rowRect.center().toPoint());
            ASSERT_TRUE(waitUntil([&] { return rows()->rowFor(id) && rows()->rowFor(id)->hovered(); }, 3s));
            const auto actions = rig.openPane()->rowBlocks()->actionsFor(id);
            ASSERT_TRUE(actions);
            QTest::qWait(250);
            VomoMessageRow *r = rows()->rowFor(id);
            const QPointF at = l->rowRect(id).topLeft() + r->blockRect(r->hoverBarBlock()).topLeft()
                               + actions->hoverBar().itemRect(VomoHoverActions::Kind::Reply).center();
            QTest::mouseMove(vp, at.toPoint());
            QTest::mouseClick(vp, Qt::LeftButton, {}, at.toPoint());
            QTest::mouseMove(vp, QPoint(1, 1));
            break;
        }
        case Way::rowMenu: {
            focusRow(id);
            QTest::keyClick(l, Qt::Key_Return);
            QMenu *menu = nullptr;
            ASSERT_TRUE(waitUntil(
                [&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; }, 5s));
            QAction *reply = nullptr;
            for (QAction *a : menu->actions())
                if (a->text().remove(QLatin1Char('&')).startsWith(QStringLiteral("Reply")))
                    reply = a;
            ASSERT_NE(reply, nullptr);
            menu->setActiveAction(reply);
            QTest::keyClick(menu, Qt::Key_Return);
            break;
        }
        case Way::rKey:
            focusRow(id);
            QTest::keyClick(l, Qt::Key_R);
            break;
        case Way::accessible: {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(l);
            ASSERT_NE(iface, nullptr);
            ASSERT_TRUE(l->revealNow(id));
            // The row's accessible child: the one with a "Reply" action whose name holds the message's text.
            QAccessibleInterface *row = nullptr;
            QString action;
            for (int i = 0; i < iface->childCount() && !row; ++i) {
                QAccessibleInterface *c = iface->child(i);
                if (!c || !c->actionInterface() || !c->text(QAccessible::Name).contains(bodyOf(id)))
                    continue;
                for (const QString &name : c->actionInterface()->actionNames())
                    if (name.startsWith(QStringLiteral("Reply"))) {
                        row = c;
                        action = name;
                    }
            }
            ASSERT_NE(row, nullptr);
            row->actionInterface()->doAction(action);
            break;
        }
        }
        ASSERT_TRUE(waitUntil([&] { return rig.state().replyingTo && rig.state().replyingTo->localId == id; }, 5s))
            << nameOf(way);
    }

    [[nodiscard]] QString bodyOf(const QString &id) const
    {
        for (const MessageRef &m : rig.state().activeMessages)
            if (m->localId == id)
                return m->body;
        return {};
    }

    // Types into the composer and sends; the own row once the server has it.
    MessageRef send(const QString &text)
    {
        VomoComposer *c = rig.composer();
        EXPECT_NE(c, nullptr);
        if (!c)
            return nullptr;
        auto *field = c->field();
        field->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(waitUntil([&] { return field->hasFocus(); }, 5s));
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_TRUE(waitUntil(
            [&] {
                const MessageRef m = rig.message(text);
                return m && m->deliveryStatus >= 1 && m->deliveryStatus < 3;
            },
            30s))
            << text.toStdString();
        EXPECT_TRUE(waitUntil([&] { return rig.composer()->field()->toPlainText().isEmpty(); }, 10s));
        return rig.message(text);
    }
};

void openChat(ShellProsodyRig &rig)
{
    ASSERT_TRUE(waitUntil([&] { return rig.rosterTree() && rig.rosterTree()->rowRect(rig.peerJid()); }, 20s));
    rig.bloc()->dispatch(SelectChat{rig.peerJid()});
    ASSERT_TRUE(waitUntil([&] { return rig.composer() && rig.state().activeChatJid == rig.peerJid(); }, 20s));
}

} // namespace

TEST(BothSidesShell, EveryWayOfStartingAReplyKeepsTheQuoteOnEverySide)
{
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    ShellProsodyRig rig(QStringLiteral("rq"));
    rig.signInByKeys();
    rig.dismissRecoveryCodeByKeys();
    // The peer has two devices; the second is offline until the end and then takes everything from the archive.
    rig.peer = std::make_unique<E2eDevice>(rig.peerUser);
    ASSERT_TRUE(rig.peer->bootstrap());
    auto peer2 = secondDeviceOf(*rig.peer);
    ASSERT_TRUE(peer2->bootstrap());
    ASSERT_TRUE(peer2->logged(QStringLiteral("[e2e] bootstrap done"))) << dump(*peer2);
    peer2->stop();
    const QString theirs = QStringLiteral("A question from the peer");
    rig.peerWrites({theirs});
    openChat(rig);
    Chat chat{rig};
    const MessageRef mine = chat.send(QStringLiteral("A remark of my own"));
    ASSERT_TRUE(mine);
    E2eDevice &peer = *rig.peer;
    ASSERT_TRUE(waitUntil([&] { return withBody(peer, rig.jid(), mine->body).has_value(); }, 30s)) << dump(peer);
    const MessageRef peerOriginal = rig.message(theirs);
    ASSERT_TRUE(peerOriginal);

    struct Sent {
        QString text;
        QString originalBody;
    };
    QList<Sent> replies;
    for (const Way way : {Way::hoverBar, Way::rowMenu, Way::rKey, Way::accessible}) {
        for (const MessageRef &original : {peerOriginal, mine}) {
            const QString text = QStringLiteral("Reply by %1 to %2")
                                     .arg(QLatin1String(nameOf(way)),
                                          original->isOutgoing ? QStringLiteral("mine") : QStringLiteral("theirs"));
            chat.startReply(way, original->localId);
            if (HasFatalFailure())
                return;
            const MessageRef reply = chat.send(text);
            ASSERT_TRUE(reply) << text.toStdString();
            // On the replier's side the reference names the original and its row shows the quote.
            ASSERT_TRUE(reply->replyToStanzaId.has_value()) << text.toStdString();
            EXPECT_EQ(*reply->replyToStanzaId, original->localId) << text.toStdString();
            ASSERT_TRUE(chat.list()->revealNow(reply->localId));
            ASSERT_TRUE(waitUntil([&] { return chat.rows()->rowFor(reply->localId) != nullptr; }, 5s));
            ASSERT_TRUE(waitUntil([&] {
                VomoMessageRow *r = chat.rows()->rowFor(reply->localId);
                return r && r->quote() && r->quote()->body() == original->body;
            }, 5s)) << text.toStdString();
            replies << Sent{text, original->body};
        }
    }

    // The peer's device finds every quoted message under the reference it received.
    for (const Sent &s : replies) {
        ASSERT_TRUE(waitUntil([&] { return withBody(peer, rig.jid(), s.text).has_value(); }, 30s)) << dump(peer);
        const ChatMessage got = *withBody(peer, rig.jid(), s.text);
        ASSERT_TRUE(got.replyToStanzaId.has_value()) << s.text.toStdString();
        const auto quoted = referenced(peer, rig.jid(), *got.replyToStanzaId);
        ASSERT_TRUE(quoted) << s.text.toStdString();
        EXPECT_EQ(quoted->body, s.originalBody);
    }

    // The peer's second device comes back, takes the chat from the archive and matches the quotes too.
    peer2->start(true);
    ASSERT_TRUE(peer2->connect());
    for (const Sent &s : replies) {
        ASSERT_TRUE(waitUntil([&] {
            const auto got = withBody(*peer2, rig.jid(), s.text);
            return got && got->replyToStanzaId && referenced(*peer2, rig.jid(), *got->replyToStanzaId);
        }, 40s)) << s.text.toStdString() << dump(*peer2);
        const ChatMessage got = *withBody(*peer2, rig.jid(), s.text);
        EXPECT_EQ(referenced(*peer2, rig.jid(), *got.replyToStanzaId)->body, s.originalBody);
    }

    // A reply of the peer to a message of the account's own, from the archive, shows its quote here.
    const auto ownAtPeer2 = withBody(*peer2, rig.jid(), mine->body);
    ASSERT_TRUE(ownAtPeer2);
    OutgoingOptions options;
    options.replyToStanzaId = ownAtPeer2->wireTargetId();
    const QString back = QStringLiteral("The peer's second device answers");
    ASSERT_TRUE(runTask(peer2->service->sendMessage(rig.jid(), back, options), 30s));
    ASSERT_TRUE(waitUntil([&] { return rig.message(back) != nullptr; }, 30s));
    ASSERT_TRUE(chat.list()->revealNow(rig.message(back)->localId));
    ASSERT_TRUE(waitUntil([&] {
        VomoMessageRow *r = chat.rows()->rowFor(rig.message(back)->localId);
        return r && r->quote() && r->quote()->body() == mine->body;
    }, 10s));
}

TEST(BothSidesShell, EscapeEndsAReplyOrAnEditTheReactionMenuClosesThePickerAndEnterSavesTheCode)
{
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    ShellProsodyRig rig(QStringLiteral("ky"));
    rig.signInByKeys();

    // The recovery code: Tab to "I saved it", Enter presses it (not Copy) and the dialog goes.
    RecoveryPhraseBackupDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<RecoveryPhraseBackupDialog *>(w); d && d->isVisible())
                    dialog = d;
            return dialog != nullptr;
        },
        40s));
    QPointer<RecoveryPhraseBackupDialog> alive(dialog);
    ASSERT_TRUE(waitUntil([&] { return !alive || QApplication::activeWindow() == alive; }, 10s));
    ASSERT_TRUE(ShellProsodyRig::tabTo(dialog->savedButton()));
    QApplication::clipboard()->clear();
    QTest::keyClick(dialog->savedButton(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !alive || !alive->isVisible(); }, 5s)) << "Enter did not press I saved it";
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty()) << "Enter pressed Copy";
    if (alive && alive->isVisible())
        QTest::keyClick(dialog->savedButton(), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !alive || !alive->isVisible(); }, 5s));
    rig.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.view.get()));

    const QString theirs = QStringLiteral("Something to answer");
    rig.peerWrites({theirs});
    openChat(rig);
    Chat chat{rig};
    const MessageRef mine = chat.send(QStringLiteral("Something to edit"));
    ASSERT_TRUE(mine);

    // Replying, then one Escape: the reply ends, the chat stays open, the typed text stays.
    chat.startReply(Way::rKey, rig.message(theirs)->localId);
    auto *field = rig.composer()->field();
    field->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, 5s));
    QTest::keyClicks(field, QStringLiteral("half a thought"));
    QTest::keyClick(focused(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !rig.state().replyingTo; }, 5s));
    EXPECT_EQ(rig.state().activeChatJid, rig.peerJid()) << "Escape closed the chat";
    if (rig.state().activeChatJid != rig.peerJid())
        openChat(rig);
    ASSERT_NE(rig.openPane(), nullptr);
    EXPECT_EQ(rig.composer()->field()->toPlainText(), QStringLiteral("half a thought"));
    rig.composer()->field()->clear();

    // Editing, then one Escape: the edit ends and the field empties; the chat stays open.
    chat.focusRow(mine->localId);
    QTest::keyClick(chat.list(), Qt::Key_E);
    ASSERT_TRUE(waitUntil([&] { return rig.state().editingMessage != nullptr; }, 5s));
    QTest::keyClick(focused(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !rig.state().editingMessage; }, 5s));
    EXPECT_EQ(rig.state().activeChatJid, rig.peerJid()) << "Escape closed the chat";
    if (rig.state().activeChatJid != rig.peerJid())
        openChat(rig);
    ASSERT_NE(rig.openPane(), nullptr);
    EXPECT_TRUE(rig.composer()->field()->toPlainText().isEmpty());

    // "+" opens the picker; a reaction taken from the row menu closes it.
    const QString theirsId = rig.message(theirs)->localId;
    chat.focusRow(theirsId);
    QTest::keyClick(chat.list(), Qt::Key_Plus);
    QWidget *window = rig.view->window();
    const auto pickers = [&] {
        int open = 0;
        for (auto *o : window->findChildren<VomoReactionPickerOverlay *>())
            if (!o->isClosed() && o->isVisible())
                ++open;
        return open;
    };
    ASSERT_TRUE(waitUntil([&] { return pickers() == 1; }, 5s));
    chat.focusRow(theirsId);
    QTest::keyClick(chat.list(), Qt::Key_Return);
    QMenu *menu = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; }, 5s));
    const QString first = menu->actions().first()->text();
    ASSERT_TRUE(first.startsWith(QStringLiteral("React "))) << first.toStdString();
    const QString emoji = first.mid(6);
    menu->setActiveAction(menu->actions().first());
    QTest::keyClick(menu, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return rig.message(theirs) && rig.message(theirs)->myReactions().contains(emoji); },
                          20s));
    EXPECT_TRUE(waitUntil([&] { return pickers() == 0; }, 3s)) << "the picker stayed open";
}
