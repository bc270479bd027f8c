/*
 * Drives the settings pane, its controls, its navigation and its dialogs with simulated mouse,
 * keyboard and accessibility input, and checks what is shown and what the callbacks receive. The
 * tab tests change a PaneRig's inputs, push them with update() and then look the widgets up again,
 * because the page may have been rebuilt. ShellRig puts the pane into the chat shell over a
 * temporary preferences directory to see what OK, Cancel and Escape keep. The encryption tests
 * swap the operations for coroutines that record their calls. Language, reduced motion and call
 * preferences are shared by the process, so they are put back after use.
 */
#include "settings_test_support.h"

#include "../shell/shell_fakes.h"
#include "data/feedback/uncaught_errors.h"
#include "data/local/ui_prefs_store.h"
#include "data/network/call/call_state.h"
#include "l10n/language_controller.h"
#include "presentation/entry/vomo_device_link_panel.h"
#include "presentation/entry/vomo_device_link_scanner.h"
#include "presentation/settings/settings_alert.h"
#include "presentation/settings/vomo_account_content.h"
#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/settings/vomo_settings_nav.h"
#include "presentation/settings/vomo_settings_tab_content.h"
#include "presentation/shell/adaptive_chat_shell.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QVBoxLayout>
#include <QScrollArea>
#include <QCoro/QCoroFuture>
#include <QLabel>
#include <QPromise>
#include <QToolButton>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Sends the click straight to the widget without asking what lies at that point of the window.
// QPoint::isNull is true for (0, 0), so a click asked for at the origin lands in the centre as
// well.
void click(QWidget *w, QPoint at = {})
{
    QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
}

// Clicks where the widget is, as the window sees it: blocked widgets let the click through to nothing.
void clickInWindow(QWidget *w)
{
    QWidget *top = w->window();
    const QPoint at = w->mapTo(top, w->rect().center());
    // childAt passes over widgets that are transparent for mouse events and returns null where
    // only the window itself lies, so the click goes to whichever widget would really receive it,
    // perhaps a parent of w or nothing.
    QWidget *target = top->childAt(at);
    if (!target)
        return;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(top, at));
}

// A named widget; in a pane, of the tab now shown (a replaced tab lingers until its deferred deletion).
template<typename T>
T *child(QWidget *root, const char *name)
{
    // Searching the whole pane could return a widget of the same name from the replaced tab. Any
    // other root, such as a dialog's content, is searched in full.
    if (auto *pane = qobject_cast<VomoSettingsPane *>(root); pane && pane->content())
        return pane->content()->findChild<T *>(QString::fromLatin1(name));
    return root->findChild<T *>(QString::fromLatin1(name));
}

} // namespace

// Runs each test with reduced motion. The switch is static, so TearDown turns it off again for
// tests outside the fixture; it writes false without remembering what was set before.
class SettingsControls : public ::testing::Test {
protected:
    void SetUp() override { VomoMotion::setReduced(true); }
    void TearDown() override { VomoMotion::setReduced(false); }
};

TEST_F(SettingsControls, CheckTickRadioAndGroupBox)
{
    QWidget window;
    window.resize(400, 300);
    QList<bool> reports;
    // The flag after the callback says whether the row is enabled, so `off` is a ticked row that
    // is disabled. Both rows append to the same list, which makes a stray report from either one
    // visible.
    auto *on = new VomoSettingsCheck(QStringLiteral("On"), false, [&](bool v) { reports.append(v); }, true, &window);
    auto *off = new VomoSettingsCheck(QStringLiteral("Off"), true, [&](bool v) { reports.append(v); }, false, &window);
    on->setGeometry(0, 0, 300, 30);
    off->setGeometry(0, 40, 300, 30);
    QString radioValue;
    auto *radio = new VomoSettingsRadio(QStringLiteral("Manual"), QStringLiteral("auto"), QStringLiteral("manual"),
                                        [&](const QString &v) { radioValue = v; }, &window);
    radio->setGeometry(0, 80, 300, 20);
    // This row is itself enabled, so whatever blocks it later must come from the switched-off
    // group box around it.
    auto *inside = new VomoSettingsCheck(QStringLiteral("Inside"), false, [&](bool v) { reports.append(v); });
    auto *box = new VomoSettingsGroupBox(QStringLiteral("Group"), inside, false, false, &window);
    box->setGeometry(0, 110, 300, 90);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    click(on->label() ? on : on, QPoint(200, 15)); // on the label's side
    click(on->tick(), QPoint(7, 7));
    // Each click reports the opposite of the value the row was given, here true for false. A row
    // that kept its own state would have reported true and then false; the owner has to feed the
    // new value back.
    EXPECT_EQ(reports, (QList<bool>{true, true})) << "the row never changes its own value";
    EXPECT_FALSE(on->value());
    // Sent through the window's hit test, since a click delivered directly to the label would not
    // show whether the mouse can reach it.
    clickInWindow(off->label());
    clickInWindow(off->tick());
    EXPECT_EQ(reports.size(), 2) << "a disabled row ignores the label and the tick";
    // A radio button is selected when the group's value equals its own; here the group has "auto"
    // and the button stands for "manual". A click reports the button's own value.
    EXPECT_FALSE(radio->selected());
    click(radio);
    EXPECT_EQ(radioValue, "manual");
    clickInWindow(inside->tick());
    clickInWindow(inside->label());
    EXPECT_EQ(reports.size(), 2) << "a disabled group box blocks its enabled controls";
    // The row is enabled but sits in a disabled box, so the answer must take the surrounding
    // widgets into account. The row directly in the window is not blocked.
    EXPECT_TRUE(vomoSettingsBlocked(inside));
    EXPECT_FALSE(vomoSettingsBlocked(on));
}

TEST_F(SettingsControls, DropDownLabelsMenuAndDisabledState)
{
    QWidget window;
    window.resize(400, 200);
    // Each option pairs the stored value with the label shown for it; the callback receives the
    // value, so choosing "Never" reports "never".
    const QList<VomoSettingsSelect::Option> options{{"never", "Never"}, {"wifi", "On Wi-Fi only"}};
    QStringList chosen;
    auto *select = new VomoSettingsSelect("wifi", options, [&](const QString &v) { chosen.append(v); }, true, &window);
    select->setGeometry(0, 0, 284, 32);
    auto *unknown = new VomoSettingsSelect("weekly", options, {}, true, &window);
    unknown->setGeometry(0, 40, 284, 32);
    // Shares the list with the first drop-down, so the final count of one also proves that this
    // one reported nothing.
    auto *disabled = new VomoSettingsSelect("never", options, [&](const QString &v) { chosen.append(v); }, false, &window);
    disabled->setGeometry(0, 80, 284, 32);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_EQ(select->shownLabel(), "On Wi-Fi only");
    EXPECT_EQ(unknown->shownLabel(), "weekly") << "a value outside the options shows itself";
    EXPECT_EQ(VomoSettingsSelect::_labelFor("x", {}), "x");
    click(select);
    ASSERT_TRUE(select->menuOpen());
    EXPECT_EQ(select->menu()->actions().size(), 2);
    // Triggers the first option while the second is the current one, so the report cannot be
    // mistaken for the value already set.
    select->menu()->actions()[0]->trigger();
    EXPECT_EQ(chosen, QStringList{"never"});
    EXPECT_FALSE(select->menuOpen());
    select->toggleMenu();
    EXPECT_TRUE(select->menuOpen());
    select->toggleMenu();
    EXPECT_FALSE(select->menuOpen()) << "a tap while open closes it";
    click(disabled);
    // Tried by click and by direct call, because the call does not depend on mouse events being
    // blocked. The null menu below shows that none was even created.
    disabled->toggleMenu();
    EXPECT_FALSE(disabled->menuOpen());
    EXPECT_EQ(disabled->menu(), nullptr) << "a disabled drop-down never opens";
    EXPECT_EQ(chosen.size(), 1);
}

TEST_F(SettingsControls, TextFieldEditsCaretAndPasswordRules)
{
    QWidget window;
    window.resize(400, 200);
    QStringList edits;
    // The two flags after the callback are enabled and obscured. `field` is editable, `locked` is
    // read-only in clear text, and `secret` is read-only and masked.
    auto *field = new VomoSettingsTextInput("host", [&](const QString &t) { edits.append(t); }, true, false, 200, &window);
    field->setGeometry(0, 0, 204, 32);
    auto *locked = new VomoSettingsTextInput("ro", [&](const QString &t) { edits.append(t); }, false, false, 200, &window);
    locked->setGeometry(0, 40, 204, 32);
    auto *secret = new VomoSettingsTextInput("pw", {}, false, true, 200, &window);
    secret->setGeometry(0, 80, 204, 32);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    field->lineEdit()->setFocus();
    // With the caret after "ho", typing x gives "hoxst" and y gives "hoxyst", which leaves the
    // caret at 4.
    field->lineEdit()->setCursorPosition(2);
    QTest::keyClicks(field->lineEdit(), "xy");
    EXPECT_EQ(edits, (QStringList{"hoxst", "hoxyst"})) << "every edit reports the whole text";
    // Stands for the owner handing the edited text back after a report. Setting the text again
    // without comparing it first would move the caret to the end, position 6, after every key
    // typed in the middle.
    field->setValue("hoxyst");
    EXPECT_EQ(field->lineEdit()->cursorPosition(), 4) << "the same value leaves the caret where the user left it";
    field->setValue("example.org");
    EXPECT_EQ(field->lineEdit()->text(), "example.org");
    // "example.org" has 11 characters, so 11 is the position behind the last one.
    EXPECT_EQ(field->lineEdit()->cursorPosition(), 11) << "a new value puts the caret at the end";

    locked->lineEdit()->setFocus();
    // The key goes directly to the line edit, so the read-only state has to stop it, not merely
    // the lack of focus. The unchanged edit count further down shows that no callback ran either.
    QTest::keyClicks(locked->lineEdit(), "z");
    EXPECT_EQ(locked->lineEdit()->text(), "ro");
    EXPECT_TRUE(locked->lineEdit()->isReadOnly());
    EXPECT_EQ(locked->lineEdit()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(edits.size(), 2);

    EXPECT_EQ(secret->lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(secret->lineEdit()->testAttribute(Qt::WA_TransparentForMouseEvents))
        << "a read-only password field allows no selection";
    EXPECT_FALSE(locked->lineEdit()->testAttribute(Qt::WA_TransparentForMouseEvents)) << "other fields can be copied";
}

class SettingsTabs : public SettingsControls {};

TEST_F(SettingsTabs, InertTabsIgnoreClicksAndShowTheRecord)
{
    for (auto tab : {VomoSettingsTab::general, VomoSettingsTab::messages, VomoSettingsTab::privacy,
                     VomoSettingsTab::history, VomoSettingsTab::connection}) {
        PaneRig rig(tab);
        int changes = 0;
        // Replaces the rig's handler with a counter, so a control that does react is counted and
        // its change is not applied.
        rig.in.onChanged = [&](const VomoSettingsValues &) { ++changes; };
        rig.update();
        // Each kind of control is clicked where it stands in the window. That way a control that
        // is merely covered or blocked by its surroundings counts as inert, just as one that is
        // disabled itself.
        for (auto *check : rig.pane->content()->findChildren<VomoSettingsCheck *>())
            clickInWindow(check->tick());
        for (auto *select : rig.pane->content()->findChildren<VomoSettingsSelect *>())
            clickInWindow(select);
        for (auto *radio : rig.pane->content()->findChildren<VomoSettingsRadio *>())
            clickInWindow(radio);
        for (auto *link : rig.pane->content()->findChildren<VomoSettingsLink *>())
            clickInWindow(link);
        EXPECT_EQ(changes, 0) << VomoSettingsTabs::name(tab).toStdString();
        // A drop-down that opened without a choice would leave the change count at 0, so the menus
        // are checked separately.
        for (auto *select : rig.pane->content()->findChildren<VomoSettingsSelect *>())
            EXPECT_FALSE(select->menuOpen());
    }
}

TEST_F(SettingsTabs, ConnectionGroupsFollowTheModeAndRestoreReachesTheDraft)
{
    PaneRig rig(VomoSettingsTab::connection);
    auto boxes = rig.pane->content()->findChildren<VomoSettingsGroupBox *>();
    ASSERT_EQ(boxes.size(), 2);
    // The default mode is "auto", and both groups are off in it.
    EXPECT_FALSE(boxes[0]->isOn());
    EXPECT_FALSE(boxes[1]->isOn());
    // proxyAuth is left false although a user name is given, so the fields for the credentials
    // have a value but must remain disabled.
    rig.in.values = rig.in.values.copyWith({.connectionMode = QStringLiteral("manual"),
                                            .proxyType = QStringLiteral("socks5"),
                                            .proxyUser = QStringLiteral("bob")});
    rig.update();
    // Fetched again after update(), because the earlier pointers may belong to the replaced page.
    boxes = rig.pane->content()->findChildren<VomoSettingsGroupBox *>();
    EXPECT_TRUE(boxes[0]->isOn());
    EXPECT_TRUE(boxes[1]->isOn());
    // The password field shows bullets; user and password stay disabled without authentication.
    QList<VomoSettingsTextInput *> fields = rig.pane->content()->findChildren<VomoSettingsTextInput *>();
    // findChildren lists the fields in the order of the widget tree, and the password field is
    // expected last. Its group is on by now, so its being off comes from the missing
    // authentication.
    ASSERT_EQ(fields.size(), 7);
    EXPECT_TRUE(fields.last()->obscured());
    EXPECT_FALSE(fields.last()->isOn());
    // The link applies the connection defaults to the draft (as the shell would when the tab is operable).
    child<VomoSettingsLink>(rig.pane, "restoreConnectionDefaults")->click();
    // The link's click() is called directly, which works even though the tab ignores the mouse.
    // The changed fields, mode, proxy type and proxy user, are all connection fields, so the whole
    // record is back at its defaults.
    EXPECT_EQ(rig.in.values, VomoSettingsValues{});
}

TEST_F(SettingsTabs, LiveTabsEditTheDraftOrActAtOnce)
{
    // The check boxes below write to the shared call preferences, so the present values are kept
    // and set again before the next part.
    const CallPrefsData before = CallPrefs::value();
    PaneRig calls(VomoSettingsTab::calls);
    click(child<VomoSettingsCheck>(calls.pane, "callsP2pCheck")->tick(), QPoint(7, 7));
    EXPECT_FALSE(calls.in.values.callsP2p);
    EXPECT_FALSE(CallPrefs::value().allowP2p) << "mirrored into the call preferences at once";
    // Each box is looked up by name again, because the change made by the previous click may have
    // rebuilt the page.
    click(child<VomoSettingsCheck>(calls.pane, "callsLowDataCheck")->tick(), QPoint(7, 7));
    click(child<VomoSettingsCheck>(calls.pane, "callsNativeCheck")->tick(), QPoint(7, 7));
    EXPECT_TRUE(CallPrefs::value().lowData);
    EXPECT_FALSE(CallPrefs::value().native);
    EXPECT_TRUE(calls.in.values.callsLowData);
    CallPrefs::setValue(before);

    PaneRig notes(VomoSettingsTab::notifications);
    QString style;
    // Starts as true so that the false delivered by the callback can be told from no call at all.
    bool inFocus = true;
    notes.in.onNotificationStyle = [&](const QString &v) { style = v; };
    notes.in.onShowInFocus = [&](bool v) { inFocus = v; };
    notes.update();
    auto *select = child<VomoSettingsSelect>(notes.pane, "notificationStyleSelect");
    EXPECT_EQ(select->shownLabel(), "In-app banners");
    // Picks the first option, "native", while the second style is the one shown. The value goes to
    // onNotificationStyle and not into the settings record, as the comparison with a default
    // record shows below.
    select->choose(0);
    EXPECT_EQ(style, "native");
    click(child<VomoSettingsCheck>(notes.pane, "showInFocusCheck")->tick(), QPoint(7, 7));
    EXPECT_FALSE(inFocus);
    EXPECT_EQ(notes.in.values, VomoSettingsValues{}) << "immediate settings leave the draft alone";

    PaneRig advanced(VomoSettingsTab::advanced);
    bool demo = false;
    int resets = 0;
    advanced.in.onShowDemoChrome = [&](bool v) { demo = v; };
    advanced.in.onResetWindowGeometry = [&] { ++resets; };
    advanced.update();
    click(child<VomoSettingsCheck>(advanced.pane, "demoCheck")->tick(), QPoint(7, 7));
    click(child<VomoSettingsLink>(advanced.pane, "resetWindowLink"));
    EXPECT_TRUE(demo);
    EXPECT_EQ(resets, 1);
    const auto disabled = advanced.pane->content()->findChildren<VomoSettingsCheck *>();
    // The demo box has just worked; the two that follow it in the list must be off. The size is
    // asserted first because they are read by index.
    ASSERT_EQ(disabled.size(), 3);
    EXPECT_FALSE(disabled[1]->tick()->isOn());
    EXPECT_FALSE(disabled[2]->tick()->isOn());
}

TEST_F(SettingsTabs, UpdatesAdminAndFooter)
{
    EXPECT_EQ(VomoSettingsTabContent::versionText(""), "v…");
    EXPECT_EQ(VomoSettingsTabContent::versionText("1.4.2"), "v1.4.2");
    PaneRig updates(VomoSettingsTab::updates);
    int feedback = 0;
    updates.in.onOpenFeedback = [&] { ++feedback; };
    updates.update();
    ASSERT_NE(child<VomoSettingsLink>(updates.pane, "sendFeedbackLink"), nullptr);
    click(child<VomoSettingsLink>(updates.pane, "sendFeedbackLink"));
    EXPECT_EQ(feedback, 1);
    // The hint is found by its text among all the hints of the page, so its position may change
    // but its wording may not.
    bool hintFound = false;
    for (auto *hint : updates.pane->content()->findChildren<VomoSettingsHint *>())
        hintFound |= hint->text() == "Opens a chat with feedback@example.org.";
    EXPECT_TRUE(hintFound);
    // The mixed case shows that the user's own name is compared with the inbox name without regard
    // to case.
    updates.in.ownLocal = QStringLiteral("FeedBack");
    updates.update();
    EXPECT_EQ(child<VomoSettingsLink>(updates.pane, "sendFeedbackLink"), nullptr) << "the inbox itself sends none";
    // The version field is still there, so the missing link is a choice of the page and not the
    // sign of a page that failed to build.
    EXPECT_NE(child<VomoSettingsTextInput>(updates.pane, "versionField"), nullptr);

    PaneRig admin(VomoSettingsTab::adminUsers);
    // The rig supplies no administration service, so the tab shows this message in place of a user
    // list. The footer buttons still have to work, or there would be no way to confirm or cancel
    // from here.
    auto *unavailable = child<QLabel>(admin.pane, "adminUnavailable");
    ASSERT_NE(unavailable, nullptr);
    EXPECT_EQ(unavailable->text(), "Admin service unavailable.");
    EXPECT_TRUE(admin.pane->footer()->isVisible()) << "OK closes the settings on an administration tab too";
    click(admin.pane->okButton());
    EXPECT_EQ(admin.saves, 1);
    click(admin.pane->cancelButton());
    EXPECT_EQ(admin.cancels, 1);
    EXPECT_EQ(admin.pane->paneTitle(), "User Management");

    PaneRig account(VomoSettingsTab::account);
    EXPECT_FALSE(account.pane->footer()->isVisible()) << "the account tab has no footer";
    EXPECT_EQ(account.pane->backButton()->isVisible(), false);
    // An empty handler is enough: the back button depends on whether a handler is set, not on what
    // it does.
    account.in.onBack = [] {};
    account.update();
    EXPECT_TRUE(account.pane->backButton()->isVisible());
}

TEST_F(SettingsTabs, AppearanceLanguageNamesStayInTheirOwnLanguage)
{
    // Set before the rig is created, because the page takes its strings from the language active
    // when it is built.
    LanguageScope russian(QStringLiteral("ru"));
    PaneRig rig(VomoSettingsTab::appearance);
    auto *language = child<VomoSettingsSelect>(rig.pane, "languageSelect");
    // menu() can be null for a drop-down that has not been opened, so it is opened before its
    // actions are read.
    language->toggleMenu();
    QStringList labels;
    for (auto *a : language->menu()->actions())
        labels.append(a->text());
    language->toggleMenu();
    // Only the entry for the system language is translated. The three language names remain in
    // their own script so that a user can find them whatever language is active.
    EXPECT_EQ(labels, (QStringList{"Как в системе", "English", "Русский", "Українська"}));
    EXPECT_EQ(child<VomoSettingsSelect>(rig.pane, "themeSelect")->shownLabel(), "Светлая (VOMO Glint)");
    EXPECT_EQ(rig.pane->paneTitle(), "Внешний вид");
}

TEST_F(SettingsTabs, NavigationShowsGroupsSelectionAndAdminTabs)
{
    // Declared before the navigation and therefore destroyed after it, since locals go in reverse
    // order; the navigation has the theme attached for its whole life.
    VomoThemeController theme(VomoThemeMode::Light);
    VomoSettingsNav nav;
    theme.attach(&nav);
    nav.resize(280, 900);
    QList<VomoSettingsTab> selected;
    // The inputs are the current tab, the selection callback and whether administration tabs are
    // listed. The callback only records here, so a click does not move the selection by itself.
    nav.setNavInputs({VomoSettingsTab::connection, [&](VomoSettingsTab t) { selected.append(t); }, false});
    nav.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&nav));
    // The headers are the group titles in capitals; "Customization" from the group becomes
    // "CUSTOMIZATION" here.
    EXPECT_EQ(nav.headers(), (QStringList{"CUSTOMIZATION", "PRIVACY & SECURITY", "ADVANCED", "ACCOUNT"}));
    EXPECT_EQ(nav.buttons().size(), 12);
    EXPECT_TRUE(nav.button(VomoSettingsTab::connection)->selected());
    EXPECT_EQ(nav.button(VomoSettingsTab::adminUsers), nullptr);
    click(nav.button(VomoSettingsTab::encryption));
    EXPECT_EQ(selected, QList<VomoSettingsTab>{VomoSettingsTab::encryption});
    // Switching the flag on adds the five administration tabs to the twelve ordinary ones, giving
    // 17 buttons. The buttons are asked for anew afterwards and no earlier pointer is reused.
    nav.setNavInputs({VomoSettingsTab::adminHost, {}, true});
    EXPECT_EQ(nav.buttons().size(), 17);
    EXPECT_EQ(nav.headers().last(), "ADMINISTRATION");
    EXPECT_TRUE(nav.button(VomoSettingsTab::adminHost)->selected());
    // The button carries the short label, while the pane's title for the same tab is the longer
    // "Host & Infrastructure".
    EXPECT_EQ(nav.button(VomoSettingsTab::adminHost)->text(), "Host");
}

// --- the pane inside the shell: what is stored, and when

namespace {

// Puts the settings pane into the chat shell over a fake chat source and preferences in a
// temporary directory. The shell is declared after the chat source, the preferences and the
// language controller it works with, so it is destroyed before them, and the directory is removed
// after the objects that store into it.
struct ShellRig {
    FakeChatSource chat;
    QTemporaryDir dir;
    std::unique_ptr<VomoThemeController> theme = std::make_unique<VomoThemeController>(VomoThemeMode::Light);
    std::unique_ptr<UiPrefsStore> prefs;
    std::unique_ptr<LanguageController> language;
    std::unique_ptr<AdaptiveChatShell> shell;
    QStringList themeCalls;

    explicit ShellRig(int width = 1200)
    {
        prefs = std::make_unique<UiPrefsStore>(dir.path());
        language = std::make_unique<LanguageController>(*prefs);
        AdaptiveChatShellArgs args;
        args.dataDir = dir.path();
        args.onToggleTheme = [] {};
        // Storing is a task started here and not awaited, so a test has to run the event loop
        // before it reads the stored language. The same holds for the theme below.
        args.onLanguagePref = [this](const QString &p) { spawn(language->setPref(p), QStringLiteral("[test]")); };
        args.onThemePref = [this](const QString &p) {
            // Recorded before the save starts, so a test can tell how often the shell applied a
            // theme apart from what reached the store.
            themeCalls.append(p);
            spawn(prefs->saveThemePref(p), QStringLiteral("[test]"));
        };
        ShellSlotFactories factories;
        factories.settingsPane = vomoSettingsPaneFactory({});
        ShellHooks hooks;
        hooks.defaultDomain = QStringLiteral("example.org");
        shell = std::make_unique<AdaptiveChatShell>(&chat, args, hooks, factories);
        theme->attach(shell.get());
        shell->resize(width, 700);
        shell->show();
        (void)QTest::qWaitForWindowExposed(shell.get());
        // Runs the event loop for a moment so that work queued while the shell opened can finish
        // before a test touches the pane.
        spinFor(50ms);
    }
    // A test may have left Russian active in the shared instance; later tests compare English
    // text.
    ~ShellRig() { AppLocalizationScope::instance().setLanguage(QStringLiteral("en")); }
    ShellController *c() { return shell->controller(); }
    // The cast gives null when the shell's main pane is something other than the settings, for
    // instance after OK or Cancel has returned to the messages.
    VomoSettingsPane *pane() { return qobject_cast<VomoSettingsPane *>(shell->mainPane()); }
    // Runs the load to its end and reads from the store, not from the shell, so it shows what was
    // really saved. A preference that was never saved comes back as an empty string.
    QString storedLanguage() { return runTask(prefs->loadLanguagePref()).value_or(QString()); }
    QString storedTheme() { return runTask(prefs->loadThemePref()).value_or(QString()); }
    void pickDarkAndRussian()
    {
        c()->go(VomoShellView::settings);
        c()->selectSettingsTab(VomoSettingsTab::appearance);
        // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
        ASSERT_NE(pane(), nullptr);
        // Option 1 of the theme list is "dark". The pause that follows lets the page take in the
        // changed draft before the next widget is looked up.
        child<VomoSettingsSelect>(pane(), "themeSelect")->choose(1);
        spinFor(20ms);
        // Option 0 follows the system and 1 is English, so 2 is Russian.
        child<VomoSettingsSelect>(pane(), "languageSelect")->choose(2);
        spinFor(30ms);
    }
};

} // namespace

TEST_F(SettingsTabs, ThemeAndLanguageAreStoredOnlyOnOk)
{
    // A fresh shell tells which language preference a new directory reports, so the expectation
    // does not depend on a fixed default. The probe is gone before the first case starts.
    const QString initialLanguage = [] {
        ShellRig probe;
        return probe.storedLanguage();
    }();
    struct Case {
        const char *how;
        bool stored;
    } cases[] = {{"cancel", false}, {"escape", false}, {"ok", true}};
    for (const auto &k : cases) {
        ShellRig rig;
        rig.pickDarkAndRussian();
        // The picks live in the draft alone at this point; the checks below make sure that neither
        // a callback nor the store has seen them.
        EXPECT_EQ(rig.c()->draft()->themePref, "dark") << k.how;
        EXPECT_EQ(rig.c()->draft()->languagePref, "ru") << k.how;
        EXPECT_EQ(child<VomoSettingsSelect>(rig.pane(), "themeSelect")->shownLabel(), "Dark (Neon)");
        EXPECT_TRUE(rig.themeCalls.isEmpty()) << "nothing applies before OK";
        EXPECT_EQ(rig.storedLanguage(), initialLanguage);
        if (QLatin1String(k.how) == QLatin1String("ok"))
            click(rig.pane()->okButton());
        else if (QLatin1String(k.how) == QLatin1String("cancel"))
            click(rig.pane()->cancelButton());
        else
            rig.c()->onEsc();
        // Gives the save tasks started by OK time to finish. For Cancel and Escape it leaves room
        // for a wrong save to show up.
        spinFor(100ms);
        EXPECT_EQ(rig.c()->view(), VomoShellView::messages) << k.how;
        // Closing also resets the selected tab to connection, whichever way it happened, so the
        // next opening does not start on the appearance page.
        EXPECT_EQ(rig.c()->settingsTab(), VomoSettingsTab::connection) << k.how;
        // The list comparison also fails if OK applied the theme twice.
        EXPECT_EQ(rig.themeCalls, k.stored ? QStringList{"dark"} : QStringList{}) << k.how;
        // A fresh directory reads as "light", so a discarded draft must leave exactly that.
        EXPECT_EQ(rig.storedTheme(), k.stored ? QStringLiteral("dark") : QStringLiteral("light")) << k.how;
        EXPECT_EQ(rig.storedLanguage(), k.stored ? QStringLiteral("ru") : initialLanguage) << k.how;
        // The next opening shows the applied record.
        rig.c()->go(VomoShellView::settings);
        // The title is computed in the language now active, because after the OK case the pane is
        // in Russian.
        EXPECT_EQ(rig.pane()->paneTitle(),
                  VomoSettingsTabs::paneTitle(AppLocalizations::of(), VomoSettingsTab::connection));
        rig.c()->selectSettingsTab(VomoSettingsTab::appearance);
        // A new draft starts from the applied record. If a cancelled draft were kept, it would
        // show "dark" here.
        EXPECT_EQ(rig.c()->draft()->themePref, k.stored ? "dark" : "light") << k.how;
    }
}

TEST_F(SettingsTabs, ThemeSelectFollowsTheRailsButtonUnlessTheDraftChoseOne)
{
    ShellRig rig;
    // The rail's sun and moon button changes the preference outside the pane.
    AdaptiveChatShellArgs args = rig.c()->args();
    // The arguments are copied, one field is changed and the whole set is handed back, so the
    // other callbacks and paths remain as they were.
    args.themePref = QStringLiteral("dark");
    rig.shell->setArgs(args);
    rig.c()->go(VomoShellView::settings);
    rig.c()->selectSettingsTab(VomoSettingsTab::appearance);
    ASSERT_NE(rig.pane(), nullptr);
    EXPECT_EQ(child<VomoSettingsSelect>(rig.pane(), "themeSelect")->shownLabel(), "Dark (Neon)");

    // A theme picked in the open draft stays what the draft shows.
    child<VomoSettingsSelect>(rig.pane(), "themeSelect")->choose(2);
    spinFor(20ms);
    // The outside change arrives after the draft has chosen option 2, "system". The applied record
    // takes over "light" while the draft keeps its own choice, so the two must be stored apart.
    args.themePref = QStringLiteral("light");
    rig.shell->setArgs(args);
    EXPECT_EQ(rig.c()->draft()->themePref, "system");
    EXPECT_EQ(rig.c()->applied().themePref, "light");
}

TEST_F(SettingsTabs, CallOptionsSurviveCancel)
{
    // The click below changes the shared call preferences and Cancel does not undo it, so the test
    // has to put them back itself.
    const CallPrefsData before = CallPrefs::value();
    ShellRig rig;
    rig.c()->go(VomoShellView::settings);
    rig.c()->selectSettingsTab(VomoSettingsTab::calls);
    click(child<VomoSettingsCheck>(rig.pane(), "callsP2pCheck")->tick(), QPoint(7, 7));
    EXPECT_FALSE(CallPrefs::value().allowP2p);
    click(rig.pane()->cancelButton());
    EXPECT_FALSE(CallPrefs::value().allowP2p) << "Cancel does not undo the call preferences";
    rig.c()->go(VomoShellView::settings);
    rig.c()->selectSettingsTab(VomoSettingsTab::calls);
    // The two stores now differ: the shared preference says false, while the record dropped its
    // change with the draft and still says true. The check box reads the record.
    EXPECT_TRUE(child<VomoSettingsCheck>(rig.pane(), "callsP2pCheck")->value()) << "the record shows the old value";
    CallPrefs::setValue(before);
}

// --- account tab

TEST_F(SettingsTabs, AccountCardAndSignOutConfirmation)
{
    // An empty name is replaced by "user", whose first letter also gives the initial U. With an
    // empty server the address is the bare name, without an @ sign.
    EXPECT_EQ(VomoAccountContent::fullAddress("", "example.org"), "user@example.org");
    EXPECT_EQ(VomoAccountContent::initial(""), "U");
    EXPECT_EQ(VomoAccountContent::fullAddress("bob", ""), "bob");
    // The initial is a letter put into upper case, including letters beyond ASCII: é becomes É.
    EXPECT_EQ(VomoAccountContent::initial("émile"), "É");

    PaneRig rig(VomoSettingsTab::account);
    auto *resource = child<VomoSettingsTextInput>(rig.pane, "resourceField");
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(resource->lineEdit()->text(), "ostrel-desktop");
    EXPECT_FALSE(resource->isOn()) << "the resource cannot be edited";

    auto *signOut = child<QAbstractButton>(rig.pane, "signOutButton");
    // Covers the three ways to dismiss the dialog: its cancel button, the Escape key, and a click
    // at (3, 3), the corner of the route outside the dialog's content.
    for (const char *how : {"cancel", "escape", "barrier"}) {
        click(signOut);
        VomoDialogRoute *route = waitRoute();
        ASSERT_NE(route, nullptr);
        if (QLatin1String(how) == QLatin1String("cancel"))
            click(route->content()->findChild<QPushButton *>("cancel"));
        else if (QLatin1String(how) == QLatin1String("escape"))
            QTest::keyClick(route, Qt::Key_Escape);
        else
            QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
        // There is no event to wait for when nothing should happen, so the loop runs for a while
        // before the counter is read.
        spinFor(30ms);
        EXPECT_EQ(rig.signOuts, 0) << how;
    }
    click(signOut);
    VomoDialogRoute *route = waitRoute();
    click(route->content()->findChild<VomoGlossyButton *>("confirm"));
    // The dialog's answer reaches the pane through the event loop, so the check is repeated until
    // the sign-out has been counted. Nothing may have been wiped along the way.
    QTRY_COMPARE(rig.signOuts, 1);
    EXPECT_EQ(rig.wipes, 0);
}

TEST_F(SettingsTabs, WipeWordOfTheActiveLanguageOnly)
{
    // The typed word is compared without regard to case or surrounding spaces, so " Delete "
    // passes, but it must be complete: "DELET" fails. The words of the other languages fail too,
    // even the similar Russian and Ukrainian ones.
    struct Case {
        const char *language;
        const char *typed;
        bool enabled;
    } cases[] = {
        {"en", "DELETE", true},   {"en", "delete", true},   {"en", " Delete ", true}, {"en", "УДАЛИТЬ", false},
        {"en", "DELET", false},   {"ru", "удалить", true},  {"ru", "DELETE", false},  {"ru", "ВИДАЛИТИ", false},
        {"uk", "видалити", true}, {"uk", "УДАЛИТЬ", false}, {"uk", "delete", false},
    };
    for (const auto &k : cases) {
        LanguageScope scope(QString::fromLatin1(k.language));
        EXPECT_EQ(wipeWordMatches(QString::fromUtf8(k.typed), wipeConfirmWord()), k.enabled)
            << k.language << " " << k.typed;
    }
    // On screen: the field drives the button; clearing disables it again; only the confirm wipes.
    for (const char *language : {"en", "ru", "uk"}) {
        LanguageScope scope(QString::fromLatin1(language));
        // Created inside the language scope so that the dialog asks for the word of that language,
        // and anew for each language so that its counters start at zero.
        PaneRig rig(VomoSettingsTab::account);
        click(child<QAbstractButton>(rig.pane, "wipeButton"));
        VomoDialogRoute *route = waitRoute();
        ASSERT_NE(route, nullptr);
        auto *field = route->content()->findChild<QLineEdit *>("wipeWordField");
        auto *confirm = route->content()->findChild<VomoGlossyButton *>("confirm");
        EXPECT_EQ(field->placeholderText(), wipeConfirmWord());
        EXPECT_FALSE(confirm->isEnabled());
        // Lower-case input must enable the button and be rewritten in capitals. The rewrite is
        // itself a change of the text, so it must not switch the button off again.
        field->setText(wipeConfirmWord().toLower());
        EXPECT_TRUE(confirm->isEnabled()) << language;
        EXPECT_EQ(field->text(), wipeConfirmWord()) << "typed in capitals";
        field->clear();
        EXPECT_FALSE(confirm->isEnabled());
        field->setText(wipeConfirmWord());
        click(confirm);
        // One wipe for each new rig, and no separate sign-out report beside it.
        QTRY_COMPARE(rig.wipes, 1);
        EXPECT_EQ(rig.signOuts, 0);
    }
}

// --- encryption flows over stand-in operations

namespace {

struct LinkCalls {
    QStringList completed;
    QStringList requested;
    int offers = 0;
    int watchers = 0;
    int stopped = 0;
    // The reporter handed over by the pane; the test calls it to play the part of a running link.
    VomoEncryptionOps::Progress progress;
};

// Builds operations that answer at once. The phrase and the offer may be nullopt, to play a device
// without a recovery code or a link that cannot start yet, and `provisioned` decides which of the
// two link directions is taken.
VomoEncryptionOps standIns(const std::shared_ptr<LinkCalls> &calls, std::optional<QString> phrase, bool provisioned,
                           std::optional<QString> offer = QStringLiteral("ostrel-link:offer"))
{
    VomoEncryptionOps ops;
    // Without a camera the scanner is driven through its paste field, which works on a machine
    // that has none.
    ops.scannerUsesCamera = false;
    // A coroutine lambda reads its captures from the closure object, not from the coroutine frame,
    // so the operations must live as long as any task started from them.
    ops.recoveryPhrase = [phrase]() -> QCoro::Task<std::optional<QString>> { co_return phrase; };
    ops.startDeviceLink = [calls, offer]() -> QCoro::Task<std::optional<QString>> {
        ++calls->offers;
        co_return offer;
    };
    ops.watchLinkProgress = [calls](VomoEncryptionOps::Progress report) {
        ++calls->watchers;
        calls->progress = report;
        // The returned function ends the watch. Counting its calls lets a test see that cancelling
        // releases the watcher exactly once.
        return std::function<void()>([calls] { ++calls->stopped; });
    };
    // Only the prefix decides: "ostrel-link:abc" is accepted and "hello there" is not.
    ops.isLinkOffer = [](const QString &text) { return text.startsWith(QLatin1String("ostrel-link:")); };
    ops.isProvisioned = [provisioned]() -> QCoro::Task<bool> { co_return provisioned; };
    ops.completeDeviceLink = [calls](QString qr, VomoEncryptionOps::Progress report) -> QCoro::Task<> {
        calls->completed.append(qr);
        // This operation reports `done` and the request below reports `restoring` at 1 of 3, so
        // the progress dialog's phase shows which of the two has run.
        report(DeviceLinkProgress{DeviceLinkProgress::Phase::done});
        co_return;
    };
    ops.requestDeviceLink = [calls](QString qr, VomoEncryptionOps::Progress report) -> QCoro::Task<> {
        calls->requested.append(qr);
        report(DeviceLinkProgress{DeviceLinkProgress::Phase::restoring, 1, 3});
        co_return;
    };
    return ops;
}

// Goes through child(), so with a pane as root it finds only buttons of the current tab, and with
// a dialog's content any button inside it.
QAbstractButton *button(QWidget *root, const char *name)
{
    return child<QAbstractButton>(root, name);
}

void closeProgressDialogs()
{
    // Progress dialogs are top-level widgets of their own and do not close with a rig.
    // topLevelWidgets() returns a list by value, so deleting a dialog does not disturb the
    // iteration over it.
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<VomoDeviceLinkProgressDialog *>(top)) {
            d->done(0);
            delete d;
        }
}

VomoDeviceLinkProgressDialog *progressDialog()
{
    // Only a visible dialog counts; one that is closed but not yet deleted is passed over, and
    // null means that none is open.
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<VomoDeviceLinkProgressDialog *>(top); d && d->isVisible())
            return d;
    return nullptr;
}

} // namespace

TEST_F(SettingsTabs, RecoveryCodeShownOrExplained)
{
    // The first round has a stored phrase and must show it; the second gets nullopt and must
    // explain why there is none.
    for (const bool stored : {true, false}) {
        auto calls = std::make_shared<LinkCalls>();
        PaneRig rig(VomoSettingsTab::encryption,
                    standIns(calls, stored ? std::optional<QString>("ABCD-EFGH-IJKL") : std::nullopt, true));
        click(button(rig.pane, "manageRecoveryButton"));
        VomoDialogRoute *route = waitRoute();
        ASSERT_NE(route, nullptr);
        auto *code = route->content()->findChild<QLabel *>("recoveryCode");
        auto *none = route->content()->findChild<QLabel *>("noRecoveryCode");
        if (stored) {
            ASSERT_NE(code, nullptr);
            EXPECT_EQ(code->text(), "ABCD-EFGH-IJKL");
            // Selection by mouse must be allowed so that the user can copy the code.
            EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
        } else {
            ASSERT_NE(none, nullptr);
            EXPECT_TRUE(none->text().startsWith("This device was linked from another device"));
        }
        click(button(route->content(), "ok"));
        // Waits until the dialog is gone, because otherwise the next round's waitRoute() could
        // return the one that is closing.
        QTRY_VERIFY(openRoute() == nullptr);
    }
}

TEST_F(SettingsTabs, LinkByShowingTheCode)
{
    auto calls = std::make_shared<LinkCalls>();
    PaneRig rig(VomoSettingsTab::encryption, standIns(calls, std::nullopt, true));
    // Dismissing the sheet changes nothing.
    click(button(rig.pane, "linkDeviceButton"));
    // The button opens a sheet with two ways to link. Escape leaves it before either is chosen, so
    // no offer may be requested.
    QTest::keyClick(waitRoute(), Qt::Key_Escape);
    QTRY_VERIFY(openRoute() == nullptr);
    EXPECT_EQ(calls->offers, 0);

    click(button(rig.pane, "linkDeviceButton"));
    click(button(waitRoute()->content(), "linkShow"));
    VomoDialogRoute *route = nullptr;
    // The choice sheet may still be closing when this is first evaluated, so the condition fetches
    // the open route on each try and waits for the one whose content is the link panel.
    QTRY_VERIFY((route = openRoute()) != nullptr && route->content()->objectName() == "deviceLinkPanel");
    auto *panel = qobject_cast<VomoDeviceLinkPanel *>(route->content());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(calls->offers, 1);
    // Stops the test if nobody is watching, because calls->progress would then be empty and
    // calling an empty std::function throws.
    ASSERT_EQ(calls->watchers, 1);
    // The code is for the other device to scan; this is no key verification.
    EXPECT_EQ(panel->title()->text(), QStringLiteral("Scan this code on your other device"));
    EXPECT_TRUE(panel->cancelButton()->isVisibleTo(panel));
    // Plays the worker: step 2 of 5 is reported through the function the pane registered, and the
    // panel must show it.
    calls->progress(DeviceLinkProgress{DeviceLinkProgress::Phase::preparing, 2, 5});
    EXPECT_EQ(panel->progressBody()->progress().done, 2) << "the panel follows the link's progress";
    EXPECT_TRUE(panel->cancelButton()->isVisibleTo(panel)) << "a link under way can still be cancelled";
    // Cancelling has two effects to wait for: the dialog closes, and the stop function returned by
    // the watch is called.
    click(panel->cancelButton());
    QTRY_VERIFY(openRoute() == nullptr);
    QTRY_COMPARE(calls->stopped, 1);

    // No offer yet (no worker): no dialog at all.
    auto none = std::make_shared<LinkCalls>();
    PaneRig early(VomoSettingsTab::encryption, standIns(none, std::nullopt, true, std::nullopt));
    click(button(early.pane, "linkDeviceButton"));
    click(button(waitRoute()->content(), "linkShow"));
    // First waits until the offer has been asked for, then lets the loop run on, so a dialog
    // opened in reply would be visible by the final check.
    QTRY_COMPARE(none->offers, 1);
    spinFor(50ms);
    EXPECT_EQ(openRoute(), nullptr);
}

TEST_F(SettingsTabs, LinkByScanningProvisionedOrNot)
{
    // A valid code goes to completeDeviceLink on a provisioned device and to requestDeviceLink on
    // one that is not. A text that is no link offer reaches neither.
    struct Case {
        bool provisioned;
        const char *code;
        bool valid;
    } cases[] = {{true, "ostrel-link:abc", true}, {false, "ostrel-link:xyz", true}, {true, "hello there", false}};
    for (const auto &k : cases) {
        auto calls = std::make_shared<LinkCalls>();
        PaneRig rig(VomoSettingsTab::encryption, standIns(calls, std::nullopt, k.provisioned));
        click(button(rig.pane, "linkDeviceButton"));
        click(button(waitRoute()->content(), "linkScan"));
        VomoDialogRoute *route = nullptr;
        QTRY_VERIFY((route = openRoute()) != nullptr && route->content()->objectName() == "deviceLinkScanner");
        auto *scanner = qobject_cast<VomoDeviceLinkScanner *>(route->content());
        ASSERT_NE(scanner, nullptr);
        scanner->pasteField()->setText(QString::fromLatin1(k.code));
        click(scanner->useCodeButton());
        if (!k.valid) {
            VomoDialogRoute *error = nullptr;
            // The scanner itself may still be the open route at first, so the wait is for the
            // error dialog's own name.
            QTRY_VERIFY((error = openRoute()) != nullptr && error->content()->objectName() == "invalidLinkCodeDialog");
            EXPECT_EQ(progressDialog(), nullptr) << "an invalid code stops before the progress dialog";
            click(button(error->content(), "ok"));
            QTRY_VERIFY(openRoute() == nullptr);
            EXPECT_TRUE(calls->completed.isEmpty() && calls->requested.isEmpty());
            continue;
        }
        QTRY_VERIFY(progressDialog() != nullptr);
        // The sum must reach one, so it does not matter here which operation ran; the two
        // comparisons below tell which, and that the other was left alone.
        QTRY_COMPARE(calls->completed.size() + calls->requested.size(), 1);
        EXPECT_EQ(calls->completed, k.provisioned ? QStringList{k.code} : QStringList{});
        EXPECT_EQ(calls->requested, k.provisioned ? QStringList{} : QStringList{k.code});
        EXPECT_EQ(progressDialog()->body()->progress().phase,
                  k.provisioned ? DeviceLinkProgress::Phase::done : DeviceLinkProgress::Phase::restoring);
        // A dialog left over from this round would be found by progressDialog() in the next one
        // and hide a failure to open a new one.
        closeProgressDialogs();
    }
    // Closing the scanner without a code changes nothing.
    auto calls = std::make_shared<LinkCalls>();
    PaneRig rig(VomoSettingsTab::encryption, standIns(calls, std::nullopt, true));
    click(button(rig.pane, "linkDeviceButton"));
    click(button(waitRoute()->content(), "linkScan"));
    VomoDialogRoute *route = nullptr;
    QTRY_VERIFY((route = openRoute()) != nullptr && route->content()->objectName() == "deviceLinkScanner");
    qobject_cast<VomoDeviceLinkScanner *>(route->content())->closeButton()->click();
    QTRY_VERIFY(openRoute() == nullptr);
    // Leaves time for a progress dialog that should not come.
    spinFor(30ms);
    EXPECT_EQ(progressDialog(), nullptr);
    EXPECT_TRUE(calls->completed.isEmpty() && calls->requested.isEmpty());
}

TEST_F(SettingsTabs, RestoreHistoryReportsTheOutcome)
{
    // The result pairs the failure kind with the number of restored messages. Success and failure
    // use different dialogs, while the two failures share a dialog and differ in their text.
    struct Case {
        const char *typed;
        VomoHistoryRestore result;
        const char *dialog; // none: nothing happens
        const char *text;
    } cases[] = {
        {"  ABCD-EFGH-IJKL  ", {VomoHistoryRestore::Failure::none, 42}, "restoreDoneDialog",
         "Restored 42 messages from the server backup."},
        {"WRONG-CODE", {VomoHistoryRestore::Failure::wrongCode, 0}, "restoreFailedDialog",
         "This recovery code doesn't open the backup. Check the code and try again."},
        {"ABCD", {VomoHistoryRestore::Failure::noBackup, 0}, "restoreFailedDialog",
         "The server holds no history backup for this account."},
        {"   ", {}, nullptr, nullptr},
    };
    for (const auto &k : cases) {
        // Captured by reference in the operation below; it is declared before the rig, so it is
        // still there while the pane is destroyed.
        QStringList codes;
        VomoEncryptionOps ops;
        const VomoHistoryRestore result = k.result;
        ops.restoreHistory = [&codes, result](QString code) -> QCoro::Task<VomoHistoryRestore> {
            codes.append(code);
            co_return result;
        };
        PaneRig rig(VomoSettingsTab::encryption, ops);
        click(button(rig.pane, "restoreHistoryButton"));
        VomoDialogRoute *route = waitRoute();
        auto *field = route->content()->findChild<QLineEdit *>("restoreCodeField");
        EXPECT_EQ(field->placeholderText(), "ABCD-EFGH-…");
        field->setText(QString::fromLatin1(k.typed));
        click(button(route->content(), "ok"));
        if (!k.dialog) {
            QTRY_VERIFY(openRoute() == nullptr);
            // The first wait sees the input dialog close; the pause then gives an unwanted outcome
            // dialog the chance to appear.
            spinFor(30ms);
            EXPECT_EQ(openRoute(), nullptr);
            EXPECT_TRUE(codes.isEmpty()) << "a code of spaces does nothing";
            continue;
        }
        VomoDialogRoute *outcome = nullptr;
        QTRY_VERIFY((outcome = openRoute()) != nullptr && outcome->content()->objectName() == k.dialog);
        // The operation gets the code without its outer spaces: "  ABCD-EFGH-IJKL  " arrives as
        // "ABCD-EFGH-IJKL", and it is called just once.
        EXPECT_EQ(codes, QStringList{QString::fromLatin1(k.typed).trimmed()});
        bool shown = false;
        // Looks through all labels of the dialog, so the test depends on the message and not on
        // which label carries it.
        for (auto *label : outcome->content()->findChildren<QLabel *>())
            shown |= label->text() == QString::fromUtf8(k.text);
        EXPECT_TRUE(shown) << k.text;
        click(button(outcome->content(), "ok"));
        QTRY_VERIFY(openRoute() == nullptr);
    }
    // A restore that throws (the server did not answer) says so.
    VomoEncryptionOps failing;
    failing.restoreHistory = [](QString) -> QCoro::Task<VomoHistoryRestore> {
        throw std::runtime_error("timeout");
        // Never reached, but the co_return is what makes this lambda a coroutine. Without it the
        // exception would leave the call itself instead of being delivered through the task.
        co_return VomoHistoryRestore{};
    };
    PaneRig rig(VomoSettingsTab::encryption, failing);
    click(button(rig.pane, "restoreHistoryButton"));
    VomoDialogRoute *route = waitRoute();
    route->content()->findChild<QLineEdit *>("restoreCodeField")->setText("CODE");
    click(button(route->content(), "ok"));
    VomoDialogRoute *outcome = nullptr;
    QTRY_VERIFY((outcome = openRoute()) != nullptr && outcome->content()->objectName() == "restoreFailedDialog");
    click(button(outcome->content(), "ok"));
    QTRY_VERIFY(openRoute() == nullptr);
}

TEST_F(SettingsTabs, LeavingWhileAFlowWaitsEndsIt)
{
    // A started promise that is not finished keeps the coroutine below suspended, so the test
    // decides when the flow goes on.
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    VomoEncryptionOps ops;
    ops.recoveryPhrase = [gate]() -> QCoro::Task<std::optional<QString>> {
        co_await gate->future();
        co_return QStringLiteral("ABCD");
    };
    PaneRig rig(VomoSettingsTab::encryption, ops);
    click(button(rig.pane, "manageRecoveryButton"));
    // Lets the click's flow run up to the point where it waits for the gate.
    spinFor(20ms);
    rig.in.tab = VomoSettingsTab::general; // the user moves to another tab
    rig.update();
    // The order matters: the tab has been replaced before the phrase arrives. The flow then
    // resumes for a page that is gone and must end without opening its dialog.
    gate->finish();
    spinFor(80ms);
    EXPECT_EQ(openRoute(), nullptr);
}

// The page's own controls by keyboard and as a screen reader sees them.
class SettingsKeyboard : public ::testing::Test {
protected:
    void SetUp() override { VomoMotion::setReduced(true); }
    void TearDown() override { VomoMotion::setReduced(false); }

    // A text input passes the focus on to its inner line edit, so that is the widget to look for
    // in a walk; the other controls take the focus themselves.
    static QWidget *focusTargetOf(QWidget *control)
    {
        if (auto *input = qobject_cast<VomoSettingsTextInput *>(control))
            return input->lineEdit();
        return control;
    }
    // The enabled controls of the shown tab, in the order they stand on the page.
    static QList<QWidget *> pageControls(VomoSettingsPane *pane)
    {
        QList<QWidget *> out;
        for (QWidget *w : pane->content()->findChildren<QWidget *>()) {
            // Links and tab buttons are not counted, only these four kinds of control.
            const bool control = qobject_cast<VomoSettingsCheck *>(w) || qobject_cast<VomoSettingsRadio *>(w)
                || qobject_cast<VomoSettingsSelect *>(w) || qobject_cast<VomoSettingsTextInput *>(w);
            if (!control || !w->isVisibleTo(pane) || vomoSettingsBlocked(w))
                continue;
            // A row, a drop-down or a field can be switched off on its own, apart from any box
            // that blocks it, so each kind is asked separately. For a check row the tick carries
            // that state.
            if (auto *c = qobject_cast<VomoSettingsCheck *>(w); c && !c->tick()->isOn())
                continue;
            if (auto *s = qobject_cast<VomoSettingsSelect *>(w); s && !s->isOn())
                continue;
            if (auto *t = qobject_cast<VomoSettingsTextInput *>(w); t && !t->isOn())
                continue;
            out << w;
        }
        return out;
    }
    // Tabs from the first tab button through the window until focus comes back; the widgets that took it.
    static QList<QWidget *> tabWalk(PaneRig &rig)
    {
        QList<QWidget *> seen;
        // The caller must have placed the focus already. This widget ends the walk and is not part
        // of the result.
        QWidget *start = QApplication::focusWidget();
        // The limit ends the test if the focus circles without ever coming back to the start.
        for (int i = 0; i < 200; ++i) {
            // Sent to whichever widget has the focus at that moment, as the keyboard would do.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget *now = QApplication::focusWidget();
            if (!now || now == start)
                break;
            seen << now;
        }
        (void)rig;
        return seen;
    }
};

TEST_F(SettingsKeyboard, TabReachesEveryControlOfEachPageBeforeTheFooter)
{
    int pagesWithControls = 0;
    for (VomoSettingsTab tab : {VomoSettingsTab::appearance, VomoSettingsTab::notifications, VomoSettingsTab::calls,
                                VomoSettingsTab::messages, VomoSettingsTab::connection}) {
        SCOPED_TRACE(VomoSettingsTabs::name(tab).toStdString());
        PaneRig rig(tab);
        rig.window->activateWindow();
        // An inactive window has no focus widget, and both the walk and the setFocus calls rely on
        // one.
        ASSERT_TRUE(QTest::qWaitForWindowActive(rig.window.get()));
        const QList<QWidget *> controls = pageControls(rig.pane);
        if (controls.isEmpty())
            continue; // a page whose options are all fixed here
        // Counts the pages really tested, so the final check fails if too many were skipped for
        // having no enabled control.
        ++pagesWithControls;
        auto *cancel = rig.find<QWidget>(QStringLiteral("settingsCancel"));
        ASSERT_TRUE(cancel);
        focusTargetOf(controls.first())->setFocus(Qt::OtherFocusReason);
        // One step back from the first control, so the walk starts just before it and has that
        // control in its result.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        const QList<QWidget *> walk = tabWalk(rig);
        qsizetype last = -1;
        for (QWidget *control : controls) {
            // indexOf gives -1 for a control that was never reached. As `last` starts at -1 and
            // the comparison is strict, that case fails even for the first control.
            const qsizetype at = walk.indexOf(focusTargetOf(control));
            EXPECT_GT(at, last) << "a control out of order or never reached: " << control->metaObject()->className();
            // Keeps the highest position seen, so one control out of order does not lower the bar
            // for those after it.
            last = std::max(last, at);
        }
        // This also fails if Cancel was never reached, since its position is then -1.
        EXPECT_LT(last, walk.indexOf(cancel)) << "the footer comes after the page";
        for (QWidget *w : walk)
            EXPECT_NE(w, static_cast<QWidget *>(rig.pane->scrollArea())) << "the scroll area is no stop of its own";
    }
    EXPECT_GE(pagesWithControls, 3);
}

TEST_F(SettingsKeyboard, ControlsShowTheirRoleNameStateAndAction)
{
    QWidget window;
    window.resize(400, 300);
    auto *column = new QVBoxLayout(&window);
    bool ticked = true;
    auto *check = new VomoSettingsCheck(QStringLiteral("Send read receipts"), ticked, [&](bool v) { ticked = v; });
    // Both buttons get the group value "auto", so the first is selected and the second is not.
    auto *radios = new VomoSettingsRadioRow({
        new VomoSettingsRadio(QStringLiteral("Automatic"), QStringLiteral("auto"), QStringLiteral("auto"), {}),
        new VomoSettingsRadio(QStringLiteral("Manual"), QStringLiteral("auto"), QStringLiteral("manual"), {}),
    });
    auto *select = new VomoSettingsSelect(QStringLiteral("wifi"), {{"never", "Never"}, {"wifi", "On Wi-Fi only"}}, {});
    auto *input = new VomoSettingsTextInput(QStringLiteral("example.org"), {});
    column->addWidget(check);
    column->addWidget(radios);
    // The field puts the label text above the control; the checks below expect the same text as
    // the control's accessible name, which the bare drop-down has no source for.
    column->addWidget(new VomoSettingsField(QStringLiteral("Auto-download media"), select));
    column->addWidget(new VomoSettingsField(QStringLiteral("Host"), input));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QAccessibleInterface *box = QAccessible::queryAccessibleInterface(check);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->role(), QAccessible::CheckBox);
    EXPECT_EQ(box->text(QAccessible::Name), QStringLiteral("Send read receipts"));
    EXPECT_TRUE(box->state().checkable);
    EXPECT_TRUE(box->state().checked);
    EXPECT_TRUE(box->state().focusable);
    ASSERT_TRUE(box->actionInterface());
    // The row was built ticked, so toggling it reports false, and the callback stores that in
    // `ticked`.
    box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(ticked) << "the toggle action works as a click";

    const auto radioList = radios->findChildren<VomoSettingsRadio *>();
    ASSERT_EQ(radioList.size(), 2);
    for (VomoSettingsRadio *r : radioList) {
        QAccessibleInterface *radio = QAccessible::queryAccessibleInterface(r);
        EXPECT_EQ(radio->role(), QAccessible::RadioButton);
        EXPECT_EQ(radio->text(QAccessible::Name), r->label()->text());
        EXPECT_TRUE(radio->state().checkable);
        // The state flags are bit-fields, so they are converted to bool to be compared with the
        // bool on the other side.
        EXPECT_EQ(bool(radio->state().checked), r->selected());
    }
    // One Tab stop stands for the whole group; the other button is reached with the arrow keys.
    EXPECT_TRUE(radioList[0]->focusPolicy() & Qt::TabFocus) << "Tab stops at the chosen button of the group";
    EXPECT_FALSE(radioList[1]->focusPolicy() & Qt::TabFocus);

    QAccessibleInterface *combo = QAccessible::queryAccessibleInterface(select);
    ASSERT_TRUE(combo);
    EXPECT_EQ(combo->role(), QAccessible::ComboBox);
    EXPECT_EQ(combo->text(QAccessible::Name), QStringLiteral("Auto-download media")) << "named by the label above it";
    EXPECT_EQ(combo->text(QAccessible::Value), QStringLiteral("On Wi-Fi only"));
    EXPECT_TRUE(combo->state().hasPopup);
    EXPECT_TRUE(combo->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));

    // Asked of the inner line edit, because that is the widget that takes the focus; the label's
    // text has to reach it and not stop at the wrapper.
    QAccessibleInterface *edit = QAccessible::queryAccessibleInterface(input->lineEdit());
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->text(QAccessible::Name), QStringLiteral("Host"));
}

// A bare tick box (the administration tables' rows and header) is a check box of its own: a Tab stop,
// toggled with Space and through its action, its checked state read; a disabled one is neither a stop nor
// toggled; the tick inside a labelled row leaves both to the row.
TEST_F(SettingsKeyboard, BareTickBoxIsACheckBoxStopThatSpaceToggles)
{
    QWidget window;
    window.resize(300, 200);
    auto *column = new QVBoxLayout(&window);
    int onTaps = 0, offTaps = 0;
    auto *on = new VomoSettingsTick(true, [&](bool) { ++onTaps; });
    on->setAccessibleName(QStringLiteral("Select ben"));
    // The last argument disables this box; the one above leaves it out and is a working box.
    auto *off = new VomoSettingsTick(false, [&](bool) { ++offTaps; }, false);
    auto *row = new VomoSettingsCheck(QStringLiteral("Send read receipts"), false, {});
    column->addWidget(on);
    column->addWidget(off);
    column->addWidget(row);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    struct Case {
        VomoSettingsTick *tick;
        QAccessible::Role role;
        bool stop;
        bool checked;
        bool toggles;
        int *taps;
    };
    // The tick inside the row has no counter of its own, so it gets one that nothing increments,
    // and the same checks can run for all three.
    int none = 0;
    // A disabled bare box keeps the check box role but loses the Tab stop and the toggle action.
    // The tick in a row has the neutral Client role, so a screen reader does not meet the same
    // check box twice.
    for (const Case &c : {Case{on, QAccessible::CheckBox, true, true, true, &onTaps},
                          Case{off, QAccessible::CheckBox, false, false, false, &offTaps},
                          Case{row->tick(), QAccessible::Client, false, false, false, &none}}) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(c.tick);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->role(), c.role);
        EXPECT_EQ(bool(c.tick->focusPolicy() & Qt::TabFocus), c.stop);
        EXPECT_EQ(bool(a->state().checkable), c.role == QAccessible::CheckBox);
        EXPECT_EQ(bool(a->state().checked), c.checked);
        // An interface without actions is read as an empty list, so the check below needs no case
        // of its own for it.
        const QStringList actions = a->actionInterface() ? a->actionInterface()->actionNames() : QStringList();
        EXPECT_EQ(actions.contains(QAccessibleActionInterface::toggleAction()), c.toggles);
        // Only the difference is compared: Space must add one for the working box, and the toggle
        // action then a second one.
        const int before = *c.taps;
        c.tick->setFocus(Qt::TabFocusReason);
        QTest::keyClick(c.tick, Qt::Key_Space);
        EXPECT_EQ(*c.taps - before, c.toggles ? 1 : 0) << "Space toggles only a working bare box";
        if (c.toggles) {
            a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            EXPECT_EQ(*c.taps - before, 2) << "the toggle action works as a click";
        }
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(on)->text(QAccessible::Name), QStringLiteral("Select ben"));
    EXPECT_TRUE(row->focusPolicy() & Qt::TabFocus) << "the labelled row stays the stop";

    // Tab reaches the working box; the disabled one and the row's own tick are skipped.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    on->setFocus(Qt::TabFocusReason);
    // From the working box a single Tab must land on the labelled row, past the disabled box and
    // without a stop at the row's own tick.
    QTest::keyClick(on, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), row);
}

TEST_F(SettingsKeyboard, SpaceAndArrowsChangeTheDraftAndFocusStaysOnTheControl)
{
    PaneRig rig(VomoSettingsTab::calls);
    rig.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.window.get()));
    auto *p2p = rig.find<VomoSettingsCheck>(QStringLiteral("callsP2pCheck"));
    ASSERT_TRUE(p2p);
    const bool before = p2p->value();
    // Toggling this box also changes the shared call preferences, so they are saved first and set
    // again below.
    const CallPrefsData prefs = CallPrefs::value();
    p2p->setFocus(Qt::TabFocusReason);
    QTest::keyClick(p2p, Qt::Key_Space);
    // The change rebuilds the page, so the old pointer must not be used any more. The new box is
    // found by the same name, and the focus must have moved over to it.
    p2p = child<VomoSettingsCheck>(rig.pane, "callsP2pCheck");
    EXPECT_NE(p2p->value(), before) << "Space toggles the check box";
    EXPECT_EQ(QApplication::focusWidget(), p2p) << "the rebuilt page keeps the focus on the same control";
    CallPrefs::setValue(prefs);

    PaneRig look(VomoSettingsTab::appearance);
    look.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(look.window.get()));
    auto *theme = child<VomoSettingsSelect>(look.pane, "themeSelect");
    ASSERT_TRUE(theme);
    const QString shown = theme->shownLabel();
    theme->setFocus(Qt::TabFocusReason);
    QTest::keyClick(theme, Qt::Key_Down);
    theme = child<VomoSettingsSelect>(look.pane, "themeSelect");
    if (theme->shownLabel() == shown) { // the last option: Up goes back one
        QTest::keyClick(theme, Qt::Key_Up);
        theme = child<VomoSettingsSelect>(look.pane, "themeSelect");
    }
    EXPECT_NE(theme->shownLabel(), shown) << "the arrows pick the next or previous option, as in a combo box";
    EXPECT_EQ(QApplication::focusWidget(), theme);
    QTest::keyClick(theme, Qt::Key_Space);
    EXPECT_TRUE(theme->menuOpen()) << "Space opens the options";
    // Closed so that the open popup does not take the keys meant for the window that follows.
    theme->menu()->close();

    QWidget window;
    // The radio buttons get the value as it is now; the callbacks write the new choice into this
    // variable, which is not handed back to them.
    QString mode = QStringLiteral("auto");
    auto *radios = new VomoSettingsRadioRow(
        {new VomoSettingsRadio(QStringLiteral("Automatic"), mode, QStringLiteral("auto"), [&](const QString &v) { mode = v; }),
         new VomoSettingsRadio(QStringLiteral("Manual"), mode, QStringLiteral("manual"), [&](const QString &v) { mode = v; })},
        &window);
    window.resize(300, 100);
    radios->setGeometry(0, 0, 300, 80);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto list = radios->findChildren<VomoSettingsRadio *>();
    list[0]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list[0], Qt::Key_Down);
    EXPECT_EQ(mode, QStringLiteral("manual")) << "an arrow chooses the next radio button of the group";
    EXPECT_EQ(QApplication::focusWidget(), list[1]);
}

TEST_F(SettingsKeyboard, TabButtonsShowTheCurrentSectionAndTakeNoMnemonic)
{
    PaneRig rig(VomoSettingsTab::messages);
    VomoSettingsNav nav;
    VomoSettingsNavInputs in;
    in.current = VomoSettingsTab::messages;
    // The other inputs stay at their defaults, so this navigation has no callback to report to.
    nav.setNavInputs(in);
    _SettingsTabBtn *messages = nav.button(VomoSettingsTab::messages);
    _SettingsTabBtn *general = nav.button(VomoSettingsTab::general);
    ASSERT_TRUE(messages && general);
    // Button text in Qt treats an ampersand as the mark of a keyboard shortcut, and this label is
    // "Messages & Media". The accessible name checked at the end must hold the label unchanged.
    EXPECT_TRUE(messages->shortcut().isEmpty()) << "an ampersand in the label is text";
    QAccessibleInterface *current = QAccessible::queryAccessibleInterface(messages);
    QAccessibleInterface *other = QAccessible::queryAccessibleInterface(general);
    EXPECT_EQ(current->role(), QAccessible::PageTab);
    EXPECT_TRUE(current->state().selected);
    EXPECT_FALSE(other->state().selected);
    EXPECT_EQ(current->text(QAccessible::Name), VomoSettingsTabs::label(AppLocalizations::of(&nav), VomoSettingsTab::messages));
}

TEST_F(SettingsKeyboard, FocusRingShots)
{
    for (bool dark : {false, true}) {
        PaneRig rig(VomoSettingsTab::calls, {}, dark);
        rig.window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(rig.window.get()));
        auto *p2p = rig.find<VomoSettingsCheck>(QStringLiteral("callsP2pCheck"));
        ASSERT_TRUE(p2p);
        // Focus is given with the Tab reason, as if it had come from the keyboard.
        p2p->setFocus(Qt::TabFocusReason);
        // Only checks that an image was saved, which a non-empty result shows; the picture itself
        // is not compared with anything.
        EXPECT_FALSE(saveScreenshot(rig.window.get(), QStringLiteral("settings_focus_check_%1").arg(dark ? "dark" : "light"))
                         .isEmpty());
        // A child of the rig's window, which therefore deletes it at the end of the round.
        auto *nav = new VomoSettingsNav(rig.window.get());
        VomoSettingsNavInputs in;
        in.current = VomoSettingsTab::calls;
        nav->setNavInputs(in);
        // The navigation takes x from 0 to 220 and the pane the next 540, so the two stand side by
        // side in 760 by 640 without covering each other.
        nav->setGeometry(0, 0, 220, 640);
        rig.pane->setGeometry(220, 0, 540, 640);
        nav->show();
        nav->button(VomoSettingsTab::privacy)->setFocus(Qt::TabFocusReason);
        EXPECT_FALSE(saveScreenshot(rig.window.get(), QStringLiteral("settings_focus_tab_%1").arg(dark ? "dark" : "light"))
                         .isEmpty());
    }
}
