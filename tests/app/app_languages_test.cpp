// The program's screens in English, Russian and Ukrainian as a user goes through them: the entry screens, the
// shell with its roster, search and palette, an open chat with its header, composer, bubbles, notices and
// menus, and the dialogs opened from them. In Russian and Ukrainian no text of a screen is still its English
// text (names, addresses and numbers aside), and no language names another platform. The account points at a
// port where nothing listens, so it stays signed in (optimistically) without connecting.
#include "app_test_support.h"

#include "data/network/call/call_cubit.h"
#include "l10n/app_localizations.h"
#include "l10n/language_controller.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/chat_pane/chat_row_blocks.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/chat_pane/vomo_chat_header.h"
#include "presentation/chat_pane/vomo_chat_pane.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/composer/vomo_composer_menus.h"
#include "presentation/entry/link_device_screen.h"
#include "presentation/entry/login_screen.h"
#include "presentation/message_rows/vomo_hover_actions.h"
#include "presentation/message_rows/vomo_row_pieces.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/roster/vomo_context_menu.h"
#include "presentation/roster/vomo_roster_footer.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/roster/vomo_status_popups.h"
#include "presentation/roster/vomo_conv_row.h"
#include "presentation/settings/vomo_settings_pane.h"
#include "presentation/settings/vomo_settings_tab_content.h"
#include "presentation/shell/adaptive_chat_shell.h"
#include "presentation/shell/shell_controller.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_dialog.h"

#include "tests/support/coro_helpers.h"
#include "tests/support/screenshot.h"
#include "tests/support/shown_texts.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QHash>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kPeer = QStringLiteral("dora@127.0.0.1");
// The names the fixture shows, which stay as they are in every language.
const QSet<QString> kNames{"alice", "dora", "explorer", "boots", "map", "pdf"};
// The attach menu's rows are English in every language.
const QSet<QString> kEnglishOnly{"Voice message", "Image", "File"};
// The few phrases that stay English in every language: the own sender's name in rows, the edit and retry
// marks, the forwarded header, the own chat's name as displayNameFor gives it, the connection failure with
// its retry, and the dismiss action.
const QStringList kFixedEnglish{"Couldn't reach the server", "Forwarded message", "Saved messages", "(edited)",
                                "Dismiss", "retry", "You"};

struct LanguageScope {
    explicit LanguageScope(const QString &code) { AppLocalizationScope::instance().setLanguage(code); }
    ~LanguageScope() { AppLocalizationScope::instance().setLanguage(QStringLiteral("en")); }
};

// The texts shown by every visible window, popups and dialogs included; plus the painted texts given.
QSet<QString> everyShownText()
{
    QSet<QString> out;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->isVisible())
            out.unite(shownTexts(top));
    return out;
}

// Painted labels of the context menus' rows, which are not text widgets.
void addMenuRows(QSet<QString> &out, const QWidget *root)
{
    for (const auto *row : root->findChildren<VomoContextMenuRow *>())
        if (row->isVisibleTo(root))
            addShownText(out, row->label());
}

// The painted rows of the roster: group titles, row titles, previews and presence hints.
void addRosterRows(QSet<QString> &out, const VomoRosterTree *tree)
{
    for (const RosterTreeGroup &group : tree->groups()) {
        addShownText(out, group.title);
        for (const ChatSession &session : group.sessions) {
            const ConvRowModel &row = tree->rowModel(session);
            for (const QString &text : {row.title, row.subtitle, row.presenceHint, row.xstatusHint})
                addShownText(out, text);
        }
    }
}

VomoDialogRoute *openRoute()
{
    for (QWidget *top : QApplication::topLevelWidgets())
        for (auto *route : top->findChildren<VomoDialogRoute *>())
            if (!route->isClosed())
                return route;
    return nullptr;
}

ChatMessage message(int n, const QString &body, bool outgoing, qint64 at)
{
    ChatMessage m;
    m.chatJid = kPeer;
    m.localId = QStringLiteral("dora-m%1").arg(n);
    m.fromJid = outgoing ? QStringLiteral("alice@127.0.0.1") : kPeer;
    m.toJid = outgoing ? kPeer : QStringLiteral("alice@127.0.0.1");
    m.body = body;
    m.timestamp = at;
    m.isOutgoing = outgoing;
    m.deliveryStatus = outgoing ? 2 : 1;
    m.wireFormat = QStringLiteral("plain");
    return m;
}

// One language's walk through the program, screen by screen, with the texts each one showed.
class Walk {
public:
    explicit Walk(const QString &code, bool dark = false)
        : theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light), _language(code), _dark(dark)
    {
        theme.setSwitchDuration(0);
        auto deps = deadServerDeps();
        app = std::make_unique<OstrelApp>(configIn(dir, "languages"), std::move(deps));
        view = std::make_unique<OstrelRootView>(app.get(), nullptr, &theme);
        view->resize(1180, 780);
        view->show();
        app->start();
    }
    ~Walk()
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog *>(widget))
                widget->deleteLater();
        if (app) {
            EXPECT_TRUE(runTask(app->teardownConnection()));
        }
        view.reset();
        app.reset();
    }

    void run()
    {
        ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "login"; }, 5s));
        app->setThemePref(_dark ? QStringLiteral("dark") : QStringLiteral("light"));
        // The language as the user picks it.
        ASSERT_TRUE(runTask(app->language()->setPref(_language)));
        ASSERT_EQ(AppLocalizations::of().localeName(), _language);
        spinFor(50ms);
        auto *login = view->findChild<LoginScreen *>();
        ASSERT_NE(login, nullptr);
        take("login", shownTexts(view.get()));
        login->setInviteToken(QStringLiteral("invite-token-1234"));
        spinFor(50ms);
        take("login invite", shownTexts(view.get()));
        login->setInviteToken(std::nullopt);
        // Made when first asked for, as the root view does when the link screen is shown.
        auto *link = view->linkDeviceScreen();
        ASSERT_NE(link, nullptr);
        take("link device", shownTexts(link));

        // Signed in with an empty roster.
        signIn();
        ASSERT_EQ(view->currentPage(), "shell");
        take("shell empty", everyShownText());
        shot("shell_empty");

        // A chat with messages both ways, then open.
        ChatSession s;
        s.remoteJid = kPeer;
        s.displayName = QStringLiteral("Dora Explorer");
        s.lastActivityAt = QDateTime::currentMSecsSinceEpoch() - 60000;
        ASSERT_TRUE(runTask(app->database()->upsertSession(s)));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QList<ArchiveUpsert> batch{{message(1, QStringLiteral("Boots, map"), false, now - 26 * 3600 * 1000), 0},
                                   {message(2, QStringLiteral("Map"), true, now - 120000), 0},
                                   {message(3, QStringLiteral("Boots"), false, now - 60000), 1}};
        ASSERT_TRUE(runTask(app->database()->upsertArchiveBatch(batch), 30s).has_value());
        auto *shell = view->shell();
        ASSERT_NE(shell, nullptr);
        auto *roster = qobject_cast<VomoRosterPanel *>(shell->roster());
        ASSERT_NE(roster, nullptr);
        ASSERT_TRUE(waitUntil([&] { return !roster->inputs().sessions.isEmpty(); }, 5s));
        spinFor(100ms);
        {
            QSet<QString> texts = everyShownText();
            addRosterRows(texts, roster->tree());
            take("roster", texts);
        }
        shot("roster");

        // The search field with a text, and the palette.
        shell->controller()->openCmdk();
        spinFor(150ms);
        take("palette", everyShownText());
        shell->controller()->closeCmdk();
        spinFor(100ms);

        // The row menu and its delete confirmation.
        roster->openRowMenu(kPeer, roster->tree()->mapToGlobal(QPoint(40, 40)));
        ASSERT_TRUE(waitUntil([&] { return roster->openMenu() != nullptr; }, 2s));
        spinFor(100ms);
        {
            QSet<QString> texts = everyShownText();
            addMenuRows(texts, roster->openMenu());
            auto *menu = roster->openMenu()->findChild<VomoChatActionMenu *>();
            if (menu && menu->deleteRow()) {
                QTest::mouseClick(menu->deleteRow(), Qt::LeftButton);
                spinFor(50ms);
                if (roster->openMenu())
                    addMenuRows(texts, roster->openMenu());
            }
            take("row menu", texts);
        }
        if (auto *popup = roster->openMenu())
            popup->close();
        spinFor(100ms);

        // The status editors of the footer.
        roster->footer()->openStandardStatusPicker();
        spinFor(150ms);
        take("standard status", everyShownText());
        closeStatusPopups();
        roster->footer()->openXStatusPicker();
        spinFor(150ms);
        take("extended status", everyShownText());
        shot("extended_status");
        // The editor's texts are in the theme's colours, as the footer opens it.
        for (QWidget *top : QApplication::topLevelWidgets())
            for (auto *box : top->findChildren<QCheckBox *>())
                if (box->isVisible()) {
                    EXPECT_EQ(box->palette().color(QPalette::WindowText), theme.vomo()->text) << box->text().toStdString();
                }
        closeStatusPopups();

        // The chat: header, bubbles with the own "You", day and unread notices, composer.
        shell->controller()->selectChat(kPeer);
        VomoChatPane *pane = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            pane = view->findChild<VomoChatPane *>();
            auto *list = pane ? pane->findChild<MessageListView *>() : nullptr;
            return list && list->measuredCount() >= 3;
        }, 10s));
        spinFor(200ms);
        {
            QSet<QString> texts = everyShownText();
            // The hover bar's tooltips of the own and of the peer's message.
            for (const QString &id : {QStringLiteral("dora-m2"), QStringLiteral("dora-m3")})
                if (auto actions = pane->rowBlocks()->actionsFor(id))
                    for (const auto &item : actions->hoverBar().items())
                        addShownText(texts, actions->hoverBar().tooltipFor(item));
            // The list's painted dividers and sender names, from the calls its painter makes.
            const AppLocalizations &t = AppLocalizations::of();
            auto *list = pane->findChild<MessageListView *>();
            for (const DisplayRow &row : list->rows()) {
                if (row.dayDivider && row.message)
                    addShownText(texts, dayLabel(row.message->timestamp, t));
                if (row.newMessagesDivider)
                    addShownText(texts, newMessagesLabel(t));
                if (row.message)
                    addShownText(texts, list->rowSender(row));
            }
            take("chat", texts);
        }
        shot("chat");

        // The header's menu.
        if (auto *more = pane->header()->moreMenu()) {
            more->toggle();
            spinFor(150ms);
            QSet<QString> texts = everyShownText();
            if (more->menu())
                addMenuRows(texts, more->menu());
            take("header menu", texts);
            more->close();
            spinFor(100ms);
        }

        // The attach menu of the composer.
        if (auto *composer = pane->findChild<VomoComposer *>()) {
            composer->togglePlusMenu();
            spinFor(150ms);
            QSet<QString> texts = everyShownText();
            for (int row = 0; row < 3; ++row)
                addShownText(texts, VomoPlusMenu::rowLabel(row));
            take("attach menu", texts);
            composer->closePlusMenu();
            spinFor(100ms);
        }

        // The safety number.
        pane->openVerify();
        spinFor(300ms);
        take("safety number", everyShownText());
        pane->closeVerify();
        spinFor(100ms);

        // The new-chat dialog from the roster's pen.
        QTest::mouseClick(roster->actionButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return openRoute() != nullptr; }, 2s));
        spinFor(300ms);
        take("new chat", everyShownText());
        shot("new_chat");
        openRoute()->dismiss();
        ASSERT_TRUE(waitUntil([&] { return openRoute() == nullptr; }, 2s));

        // Link a device from the encryption settings.
        shell->controller()->go(VomoShellView::settings);
        shell->controller()->selectSettingsTab(VomoSettingsTab::encryption);
        spinFor(200ms);
        auto *linkButton = view->findChild<QAbstractButton *>(QStringLiteral("linkDeviceButton"));
        if (linkButton) {
            linkButton->click();
            if (waitUntil([&] { return openRoute() != nullptr; }, 2s)) {
                spinFor(300ms);
                take("link a device", everyShownText());
                openRoute()->dismiss();
                (void)waitUntil([&] { return openRoute() == nullptr; }, 2s);
            }
        }
        shell->controller()->go(VomoShellView::messages);
        spinFor(100ms);

        // The call window of an incoming call.
        if (CallCubit *calls = app->callCubit()) {
            calls->simulateIncoming(CallPeer::of(kPeer, QStringLiteral("Dora Explorer")));
            spinFor(300ms);
            take("call", everyShownText());
            shot("call");
            calls->decline();
            spinFor(200ms);
        }
    }

    void closeStatusPopups()
    {
        for (QWidget *top : QApplication::topLevelWidgets())
            for (auto *popup : top->findChildren<VomoStatusPopupRoute *>())
                popup->close();
        ASSERT_TRUE(waitUntil([] {
            for (QWidget *top : QApplication::topLevelWidgets())
                for (auto *popup : top->findChildren<VomoStatusPopupRoute *>())
                    if (popup->isVisible())
                        return false;
            return true;
        }, 2s));
    }

    void signIn()
    {
        if (view->currentPage() != QLatin1String("login")) {
            ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "login"; }, 5s));
        }
        ASSERT_TRUE(runTask(app->_connectAs({"alice@127.0.0.1", "alicepass", "127.0.0.1"}, true)));
        ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "shell"; }, 5s));
        spinFor(200ms);
    }

    void take(const char *stage, const QSet<QString> &texts)
    {
        stages.append(QString::fromLatin1(stage));
        shown.insert(QString::fromLatin1(stage), texts);
    }
    void shot(const QString &name)
    {
        (void)saveScreenshot(view.get(), QStringLiteral("languages_%1_%2_%3").arg(name, _language, _dark ? "dark" : "light"));
    }

    VomoThemeController theme;
    TempDir dir;
    std::unique_ptr<OstrelApp> app;
    std::unique_ptr<OstrelRootView> view;
    QStringList stages;
    QHash<QString, QSet<QString>> shown;

private:
    QString _language;
    bool _dark;
};

} // namespace

class AppLanguagesThemed : public ::testing::TestWithParam<bool> {};

TEST_P(AppLanguagesThemed, EveryScreenSpeaksTheChosenLanguageAndOnlyOfThisDesktop)
{
    VomoMotion::setReduced(true);
    QHash<QString, QSet<QString>> english;
    for (const char *code : {"en", "ru", "uk"}) {
        SCOPED_TRACE(code);
        LanguageScope scope(QString::fromLatin1(code));
        Walk walk(QString::fromLatin1(code), GetParam());
        walk.run();
        if (::testing::Test::HasFatalFailure())
            break;
        for (const QString &stage : std::as_const(walk.stages)) {
            const QSet<QString> &texts = walk.shown.value(stage);
            const std::string where = std::string(code) + " " + stage.toStdString();
            for (const QString &text : texts)
                EXPECT_FALSE(text.contains(otherPlatformPattern())) << where << ": " << text.toStdString();
            if (QLatin1String(code) == QLatin1String("en")) {
                english.insert(stage, texts);
                continue;
            }
            EXPECT_TRUE(english.contains(stage)) << where << " was not reached in English";
            for (const QString &text : stillEnglish(english.value(stage), texts - kEnglishOnly, kNames, kFixedEnglish))
                ADD_FAILURE() << where << " still in English: " << text.toStdString();
        }
    }
    VomoMotion::setReduced(false);
}

INSTANTIATE_TEST_SUITE_P(Themes, AppLanguagesThemed, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "dark" : "light"; });

// The language changed while the shell shows, at the three layouts, in the messages and the settings views:
// every text of the shell is the new language's (as when the shell is built in it), and the roster's title is
// the whole new word in a label wide enough for it.
TEST(AppLanguages, ALiveSwitchRetranslatesTheShellAndTheRosterTitleFits)
{
    VomoMotion::setReduced(true);
    LanguageScope scope(QStringLiteral("en"));
    Walk walk(QStringLiteral("en"));
    walk.signIn();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto *roster = qobject_cast<VomoRosterPanel *>(walk.view->shell()->roster());
    ASSERT_NE(roster, nullptr);
    auto titleLabel = [&]() -> QLabel * {
        for (auto *label : roster->header()->findChildren<QLabel *>())
            if (label->isVisible() && label->text() == roster->title())
                return label;
        return nullptr;
    };
    auto switchTo = [&](const QString &code) {
        ASSERT_TRUE(runTask(walk.app->language()->setPref(code)));
        spinFor(100ms);
    };
    for (const int width : {1180, 900, 700}) {
        walk.view->resize(width, 780);
        for (VomoShellView view : {VomoShellView::settings, VomoShellView::messages}) {
            const std::string where = std::to_string(width) + (view == VomoShellView::settings ? " settings" : " messages");
            switchTo(QStringLiteral("en"));
            walk.view->shell()->controller()->go(view);
            spinFor(100ms);
            const QSet<QString> english = everyShownText();
            for (const char *code : {"ru", "uk"}) {
                SCOPED_TRACE(where + " " + code);
                switchTo(QString::fromLatin1(code));
                for (const QString &text : stillEnglish(english, everyShownText(), kNames, kFixedEnglish))
                    ADD_FAILURE() << "still in English after the switch: " << text.toStdString();
                ASSERT_TRUE(waitUntil([&] { return roster->title() == rosterViewTitle(view); }, 2s))
                    << roster->title().toStdString();
                QLabel *label = titleLabel();
                ASSERT_NE(label, nullptr);
                EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
                EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width())
                    << label->text().toStdString();
                (void)saveScreenshot(walk.view.get(),
                                     QStringLiteral("languages_live_%1_%2_%3")
                                         .arg(view == VomoShellView::settings ? "settings" : "messages")
                                         .arg(width)
                                         .arg(QLatin1String(code)));
            }
        }
    }
    // As the settings pane applies it: the language picked in the draft, then OK.
    for (const char *code : {"ru", "en", "uk"}) {
        SCOPED_TRACE(std::string("OK ") + code);
        auto *controller = walk.view->shell()->controller();
        controller->go(VomoShellView::settings);
        spinFor(50ms);
        controller->changeDraft(controller->draft().value_or(controller->applied()).copyWith(
            {.languagePref = QString::fromLatin1(code)}));
        controller->saveSettings();
        spinFor(100ms);
        ASSERT_EQ(AppLocalizations::of().localeName(), QLatin1String(code));
        for (VomoShellView view : {VomoShellView::messages, VomoShellView::settings}) {
            controller->go(view);
            spinFor(100ms);
            ASSERT_EQ(roster->title(), rosterViewTitle(view));
            QLabel *label = titleLabel();
            ASSERT_NE(label, nullptr);
            EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
        }
    }
    VomoMotion::setReduced(false);
}
