/*
 * Drives the settings screens through their real widgets, saves screenshots and checks what is
 * shown. Two tests use ScreenRig, a window holding only the navigation and the pane, to walk tabs,
 * dialogs and languages in both themes. The language test uses the same rig to collect the visible
 * texts of each tab and compare them with the English ones. The last test builds the whole chat
 * shell instead and checks that a click in the navigation reaches the shell's controller. Reduced
 * motion is process-wide state here, so whatever switches it on also switches it off.
 */
#include "settings_test_support.h"

#include "../shell/shell_fakes.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/shell/adaptive_chat_shell.h"

#include <QTemporaryDir>

#include "presentation/settings/vomo_account_content.h"
#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/settings/vomo_settings_nav.h"
#include "presentation/settings/vomo_settings_tab_content.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"
#include "support/shown_texts.h"
#include "presentation/theme/vomo_colors.h"

#include <QAbstractButton>
#include <QHash>
#include <QLabel>
#include <QRegularExpression>
#include <QSet>
#include <QHBoxLayout>
#include <QLineEdit>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The roster column's navigation beside the pane, as the wide shell shows them.
struct ScreenRig {
    // Declared before the window so that it is destroyed after it: members die in reverse order,
    // and the window was attached to this theme.
    std::unique_ptr<VomoThemeController> theme;
    QWidget window;
    // Both widgets are children of the window, which deletes them; the rig must not.
    VomoSettingsNav *nav;
    VomoSettingsPane *pane;
    // Kept between showTab calls. Only the tab changes there, so the account name and the proxy
    // values stay the same from one tab to the next.
    VomoSettingsPaneInputs in;

    ScreenRig(bool dark, bool admin)
    {
        theme = std::make_unique<VomoThemeController>(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        theme->attach(&window);
        // The bare window paints its own background only with this flag set, and takes the colour
        // from the palette's Window role. The theme must therefore be attached and its appBg
        // copied into the palette before the window is shown.
        window.setAutoFillBackground(true);
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, theme->vomo()->appBg);
        window.setPalette(pal);
        auto *row = new QHBoxLayout(&window);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        nav = new VomoSettingsNav(&window);
        // With no margins or spacing, the fixed navigation leaves the pane, the only stretching
        // item, the rest of the width: 1100 - 280 = 820 pixels.
        nav->setFixedWidth(280);
        pane = new VomoSettingsPane({}, &window);
        row->addWidget(nav);
        row->addWidget(pane, 1);
        in.ownLocal = QStringLiteral("alice");
        in.ownDomain = QStringLiteral("example.org");
        in.notificationStyle = QStringLiteral("custom");
        in.values = in.values.copyWith({.connectionMode = QStringLiteral("manual"), .proxyType = QStringLiteral("http"),
                                        .proxyHost = QStringLiteral("proxy.example.org"),
                                        .proxyPort = QStringLiteral("3128"), .proxyAuth = true,
                                        .proxyUser = QStringLiteral("alice"), .proxyPass = QStringLiteral("hunter2")});
        // The parameter hides the member of the same name, hence the explicit this.
        this->admin = admin;
        window.resize(1100, 760);
        window.show();
        (void)QTest::qWaitForWindowExposed(&window);
    }
    void showTab(VomoSettingsTab tab)
    {
        // The pane and the navigation are told the same tab separately, since nothing in the rig
        // links them. The short wait comes before the caller takes a screenshot or reads texts.
        in.tab = tab;
        pane->setInputs(in);
        nav->setNavInputs({tab, {}, admin});
        spinFor(30ms);
    }
    bool admin = false;
};

void click(QWidget *w)
{
    // The point is in the widget's own coordinates, so the press and release land in its middle
    // wherever it sits in the window.
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

} // namespace

// The parameter is true for the dark theme. TearDown runs even after a fatal assertion in a test
// body, so reduced motion does not leak into later tests.
class SettingsScreens : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { VomoMotion::setReduced(true); }
    void TearDown() override { VomoMotion::setReduced(false); }
};

TEST_P(SettingsScreens, EveryTab)
{
    const bool dark = GetParam();
    // Built as admin because the loop below also visits the admin tabs.
    ScreenRig rig(dark, true);
    for (VomoSettingsTab tab : VomoSettingsTabs::all()) {
        rig.showTab(tab);
        const QString name = QStringLiteral("settings_%1_%2").arg(VomoSettingsTabs::name(tab), dark ? "dark" : "light");
        EXPECT_FALSE(saveScreenshot(&rig.window, name).isEmpty()) << name.toStdString();
        // The footer is expected on each tab but the account one.
        EXPECT_EQ(rig.pane->footer()->isVisible(), tab != VomoSettingsTab::account);
    }
    // The link sheet of the encryption tab.
    rig.showTab(VomoSettingsTab::encryption);
    rig.pane->content()->findChild<QAbstractButton *>(QStringLiteral("linkDeviceButton"))->click();
    if (VomoDialogRoute *route = waitRoute()) {
        spinFor(300ms);
        EXPECT_FALSE(saveScreenshot(&rig.window, QStringLiteral("settings_link_sheet_%1").arg(dark ? "dark" : "light"))
                         .isEmpty());
        // Dismissed and given time to go while the rig's window still exists, as the rig is
        // destroyed on leaving the test.
        route->dismiss();
        spinFor(300ms);
    }
}

TEST_P(SettingsScreens, AccountTabInEachLanguage)
{
    const bool dark = GetParam();
    for (const char *code : {"en", "ru", "uk"}) {
        // Set before the rig so that the widgets are built in this language. Being declared first,
        // it also ends after the rig is destroyed.
        LanguageScope scope(QString::fromLatin1(code));
        ScreenRig rig(dark, false);
        rig.showTab(VomoSettingsTab::account);
        const QString name = QStringLiteral("settings_account_%1_%2").arg(QLatin1String(code), dark ? "dark" : "light");
        EXPECT_FALSE(saveScreenshot(&rig.window, name).isEmpty());
        // The wipe confirmation with the word typed.
        rig.pane->content()->findChild<QAbstractButton *>(QStringLiteral("wipeButton"))->click();
        if (VomoDialogRoute *route = waitRoute()) {
            // The word is typed but the wipe is never confirmed; the dialog is dismissed after the
            // screenshot.
            route->content()->findChild<QLineEdit *>(QStringLiteral("wipeWordField"))->setText(wipeConfirmWord());
            spinFor(300ms);
            EXPECT_FALSE(saveScreenshot(&rig.window, QStringLiteral("settings_wipe_%1_%2")
                                                         .arg(QLatin1String(code), dark ? "dark" : "light"))
                             .isEmpty());
            route->dismiss();
            spinFor(300ms);
        }
        rig.showTab(VomoSettingsTab::connection);
        EXPECT_FALSE(
            saveScreenshot(&rig.window, QStringLiteral("settings_connection_%1_%2").arg(QLatin1String(code), dark ? "dark" : "light"))
                .isEmpty());
    }
}

TEST(SettingsLanguages, EveryTabSpeaksTheChosenLanguageAndOnlyOfThisDesktop)
{
    // A plain TEST has no fixture, so motion is switched by hand here and restored on the last
    // line. The checks in between are non-fatal, so a failed one does not skip the restore.
    VomoMotion::setReduced(true);
    QList<VomoSettingsTab> tabs;
    for (VomoSettingsTab tab : VomoSettingsTabs::all())
        if (!VomoSettingsTabs::isAdminTab(tab))
            tabs << tab;
    const QRegularExpression &otherPlatform = otherPlatformPattern();
    QHash<int, QSet<QString>> english;
    // English must come first: its pass fills the table that the Russian and Ukrainian passes look
    // up. Without an entry, value() returns an empty set and there would be nothing to compare
    // with.
    for (const char *code : {"en", "ru", "uk"}) {
        LanguageScope scope(QString::fromLatin1(code));
        ScreenRig rig(false, false);
        for (VomoSettingsTab tab : tabs) {
            rig.showTab(tab);
            QSet<QString> texts = shownTexts(&rig.window);
            // Prefixed to each failure, as the same tab is visited once per language.
            const std::string where = std::string(code) + " " + VomoSettingsTabs::name(tab).toStdString();
            for (const QString &text : std::as_const(texts))
                EXPECT_FALSE(text.contains(otherPlatform)) << where << ": " << text.toStdString();
            // The English pass only records its texts under the tab's number; comparing them with
            // themselves would mean nothing.
            if (QLatin1String(code) == QLatin1String("en")) {
                english.insert(int(tab), texts);
                continue;
            }
            for (const QString &text : stillEnglish(english.value(int(tab)), texts))
                ADD_FAILURE() << where << " still in English: " << text.toStdString();
        }
    }
    VomoMotion::setReduced(false);
}

// Runs each TEST_P of the fixture twice, with names such as Themes/SettingsScreens.EveryTab/dark.
// GoogleTest expands the parameters at start-up, so the test defined below is included too.
INSTANTIATE_TEST_SUITE_P(Themes, SettingsScreens, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "dark" : "light"; });

TEST_P(SettingsScreens, InsideTheShell)
{
    const bool dark = GetParam();
    VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
    // The source, the theme and the temporary directory are declared before the shell that uses
    // them, so they outlive it.
    FakeChatSource chat;
    QTemporaryDir dir;
    AdaptiveChatShellArgs args;
    args.dataDir = dir.path();
    args.isDark = dark;
    args.onToggleTheme = [] {};
    ShellSlotFactories factories;
    auto panel = vomoRosterPanelFactory(nullptr, nullptr);
    // Wraps the stock roster factory to give each panel its navigation factory before the shell
    // receives it. The cast holds only while that stock factory makes a VomoRosterPanel; panel is
    // captured by value, so the wrapper does not depend on the local variable.
    factories.roster = [panel](QWidget *parent) -> VomoRosterSlot * {
        VomoRosterSlot *slot = panel(parent);
        static_cast<VomoRosterPanel *>(slot)->setSettingsNavFactory(vomoSettingsNavFactory());
        return slot;
    };
    factories.settingsPane = vomoSettingsPaneFactory({});
    ShellHooks hooks;
    hooks.defaultDomain = QStringLiteral("example.org");
    AdaptiveChatShell shell(&chat, args, hooks, factories);
    theme.attach(&shell);
    shell.resize(1280, 780);
    shell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell));
    spinFor(50ms);
    shell.controller()->go(VomoShellView::settings);
    spinFor(100ms);
    auto *roster = static_cast<VomoRosterPanel *>(shell.roster());
    // Fatal, because the lines below cast this pointer and call through it.
    ASSERT_NE(roster->settingsNav(), nullptr);
    EXPECT_EQ(roster->currentBody(), roster->settingsNav());
    auto *nav = static_cast<VomoSettingsNav *>(roster->settingsNav());
    // Nothing here sets the tab directly: one click has to change the controller's tab and also
    // mark the button as selected.
    click(nav->button(VomoSettingsTab::calls));
    spinFor(50ms);
    EXPECT_EQ(shell.controller()->settingsTab(), VomoSettingsTab::calls);
    EXPECT_TRUE(nav->button(VomoSettingsTab::calls)->selected());
    EXPECT_FALSE(saveScreenshot(&shell, QStringLiteral("settings_shell_%1").arg(dark ? "dark" : "light")).isEmpty());
}
