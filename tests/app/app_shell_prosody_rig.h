// A fresh account signed in through the product's root view (its login screen, typed into from the keyboard)
// against the Prosody fixture with real encryption, and a device of a second fresh account that writes to it.
#pragma once

#include "app_prosody_support.h"

#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/chat_pane/chat_pane_slot.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/entry/login_screen.h"
#include "presentation/entry/recovery_phrase_dialogs.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/shell/adaptive_chat_shell.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace ostrel::test {

struct ShellProsodyRig {
    explicit ShellProsodyRig(const QString &prefix)
        : suffix(XmppService::newStanzaId().left(6).toLower()), user(prefix + QStringLiteral("a") + suffix),
          peerUser(prefix + QStringLiteral("b") + suffix)
    {
        e2eAccount(user);
        e2eAccount(peerUser);
        theme.setSwitchDuration(0);
        app = std::make_unique<OstrelApp>(configIn(dir), prosodyAppDeps(secure));
        view = std::make_unique<OstrelRootView>(app.get(), nullptr, &theme);
        view->resize(1200, 820);
        view->show();
        view->activateWindow();
        app->start();
    }
    ~ShellProsodyRig()
    {
        if (app && app->xmpp())
            (void)runTask(app->teardownConnection(), std::chrono::seconds(10));
    }

    [[nodiscard]] QString jid() const { return user + QStringLiteral("@localhost"); }
    [[nodiscard]] QString peerJid() const { return peerUser + QStringLiteral("@localhost"); }
    [[nodiscard]] ChatBloc *bloc() const { return app ? qobject_cast<ChatBloc *>(app->bloc()) : nullptr; }
    [[nodiscard]] LoginScreen *login() const { return view->loginScreen(); }

    // Moves the keyboard focus with Tab (Shift+Tab when `back`) until `target` has it.
    static bool tabTo(QWidget *target, bool back = false, int most = 40)
    {
        for (int i = 0; i < most; ++i) {
            if (target->hasFocus())
                return true;
            QWidget *from = QApplication::focusWidget();
            if (!from)
                from = target->window();
            QTest::keyClick(from, back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
        }
        return target->hasFocus();
    }

    // The login screen: the address, Tab, the password, Enter; then the shell once connected.
    void signInByKeys()
    {
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        ASSERT_TRUE(waitUntil([&] { return view->currentPage() == QLatin1String("login"); }, std::chrono::seconds(10)));
        ASSERT_TRUE(tabTo(login()->userField()));
        QTest::keyClicks(login()->userField(), jid());
        ASSERT_TRUE(tabTo(login()->passwordField()));
        QTest::keyClicks(login()->passwordField(), user + QStringLiteral("pass"));
        QTest::keyClick(login()->passwordField(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return app->everConnected() && view->currentPage() == QLatin1String("shell"); },
                              std::chrono::seconds(40)))
            << login()->message().value_or(QString()).toStdString();
    }

    // The recovery code of the new keys is shown once; Tab to its button and Space closes it.
    void dismissRecoveryCodeByKeys()
    {
        RecoveryPhraseBackupDialog *dialog = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] {
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *d = qobject_cast<RecoveryPhraseBackupDialog *>(w); d && d->isVisible())
                        dialog = d;
                return dialog != nullptr;
            },
            std::chrono::seconds(40)));
        QPointer<RecoveryPhraseBackupDialog> alive(dialog);
        // A modal dialog asks for the keyboard when shown; the answer comes back from the window system later.
        // qWaitForWindowActive would not wait for it: a window counts as active while its transient parent (the
        // main window) still holds the keyboard.
        ASSERT_TRUE(
            waitUntil([&] { return !alive || QApplication::activeWindow() == alive; }, std::chrono::seconds(10)));
        ASSERT_TRUE(alive);
        ASSERT_TRUE(tabTo(dialog->savedButton()));
        QTest::keyClick(dialog->savedButton(), Qt::Key_Space);
        ASSERT_TRUE(waitUntil([&] { return !alive || !alive->isVisible(); }, std::chrono::seconds(10)));
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }

    // The peer's device, with its keys, writes `texts` to the account; each is stored on the account's side.
    void peerWrites(const QStringList &texts)
    {
        if (!peer) {
            peer = std::make_unique<E2eDevice>(peerUser);
            ASSERT_TRUE(peer->bootstrap());
        }
        for (const QString &text : texts) {
            const auto sent = runTask(peer->service->sendMessage(jid(), text), std::chrono::seconds(30));
            ASSERT_TRUE(sent.has_value()) << text.toStdString();
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                int found = 0;
                for (const ChatMessage &m :
                     runTask(app->database()->getMessages(peerJid(), 50)).value_or(QList<ChatMessage>()))
                    if (!m.isOutgoing && texts.contains(m.body) && m.decryptState == QLatin1String("ok"))
                        ++found;
                return found == texts.size();
            },
            std::chrono::seconds(40)))
            << peer->log.join(QLatin1Char('\n')).toStdString();
    }

    [[nodiscard]] VomoRosterTree *rosterTree() const
    {
        auto *roster = view->shell() ? qobject_cast<VomoRosterPanel *>(view->shell()->roster()) : nullptr;
        return roster ? roster->tree() : nullptr;
    }
    [[nodiscard]] VomoChatPane *openPane() const
    {
        auto *slot = view->shell() ? view->shell()->findChild<VomoChatPaneShellSlot *>() : nullptr;
        return slot && slot->isVisible() ? slot->pane() : nullptr;
    }
    [[nodiscard]] VomoComposer *composer() const
    {
        VomoChatPane *pane = openPane();
        return pane ? pane->findChild<VomoComposer *>() : nullptr;
    }
    [[nodiscard]] const ChatState &state() const { return *bloc()->state(); }
    // The open chat's message with this text, or null.
    [[nodiscard]] MessageRef message(const QString &body) const
    {
        for (const MessageRef &m : state().activeMessages)
            if (m->body == body)
                return m;
        return nullptr;
    }

    QString suffix;
    QString user;
    QString peerUser;
    TempDir dir;
    std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
    VomoThemeController theme;
    std::unique_ptr<OstrelApp> app;
    std::unique_ptr<OstrelRootView> view;
    std::unique_ptr<E2eDevice> peer;
};

} // namespace ostrel::test
