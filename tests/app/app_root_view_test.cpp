/*
 * Runs the app object and its root view inside one process, with a temporary directory as data
 * root and an in-memory secure store in place of the system's. Page tests build the view on an app
 * that has not started, call start(), and then turn the event loop until the expected page, error
 * or service appears. Stored credentials decide whether start() ends at the login page or the
 * shell; a connection is never completed, since sign-ins go to a dead port or stop at the local
 * store. The remaining tests call the app's theme, invite and lifecycle methods directly and check
 * the state they leave.
 */
#include "app_test_support.h"

#include "data/local/ui_prefs_store.h"
#include "data/network/credentials/credential_store.h"
#include "l10n/language_controller.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/theme/vomo_theme_controller.h"

#include "tests/support/coro_helpers.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// OSTREL_BUILD_DIR has to be a string literal macro, because it is joined to "/screens" at compile
// time. The directory is created here since saving an image does not create missing parents;
// calling this again when it exists is harmless.
QString screensDir()
{
    const QString dir = QStringLiteral(OSTREL_BUILD_DIR "/screens");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

TEST(RootView, BusyUntilTheStoreAnswersThenLoginAfterOneRead)
{
    // Declared first so that it is destroyed last: locals go in reverse order, so the view and the
    // app are gone before their data directory and theme are.
    TempDir dir;
    VomoThemeController theme;
    theme.setSwitchDuration(0);
    auto store = std::make_shared<MemorySecureStore>();
    OstrelApp app(configIn(dir), quickDeps(store));
    OstrelRootView view(&app, nullptr, &theme);
    // Seeded with the page shown before start(), because the signal reports only later changes.
    // Without the seed "busy" would be missing from the list.
    QStringList pages{view.currentPage()};
    QObject::connect(&view, &OstrelRootView::pageChanged, &view, [&] {
        // Consecutive repeats are dropped, so the list holds real page switches and can be
        // compared exactly.
        if (pages.last() != view.currentPage())
            pages << view.currentPage();
    });
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
    // An absent item is an answer: one read and straight to the login page, nothing asked again.
    EXPECT_EQ(pages, QStringList({"busy", "login"}));
    EXPECT_EQ(store->reads(), 1);
    EXPECT_FALSE(app.booting());
    EXPECT_FALSE(view.errorLine()->isVisibleTo(&view));
}

// Only a store that could not be read is read again, and only once it says it can take calls.
TEST(AutomaticSignIn, StoreThatCannotBeReadIsAskedAgainOnlyWhenItComesUp)
{
    // The store's behaviour has two independent sides: whether it can take calls, and whether a
    // read then succeeds. upButFailing is the mix that is available yet answers with an error,
    // which is retried up to a fixed number of reads instead of waiting for availability.
    enum class Store { up, comesUp, downForGood, upButFailing };
    struct Case {
        const char *name;
        bool stored; // an account's credentials are in the store
        Store store;
        int reads;   // reads when the sign-in decided
        const char *page;
    };
    // Tracing the second row: the first read finds the store down, the store comes up, the second
    // read finds the account, so two reads and the shell. With the store down for good the wait
    // runs out after that first read, and the login page appears although an account is stored.
    const Case cases[] = {
        {"an account, store up", true, Store::up, 1, "shell"},
        {"an account, store comes up", true, Store::comesUp, 2, "shell"},
        {"no account, store comes up", false, Store::comesUp, 2, "login"},
        {"store down for good", true, Store::downForGood, 1, "login"},
        {"store up but failing", true, Store::upButFailing, OstrelApp::kAutologinReads, "login"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        VomoThemeController theme;
        auto store = std::make_shared<MemorySecureStore>();
        if (c.stored) {
            // Saved while the store is still in its initial state; the lines below may make it
            // unavailable or failing, and the setup must not depend on that.
            ASSERT_TRUE(runTask(CredentialStore(store).save({"alice@127.0.0.1", "alicepass", "127.0.0.1"})));
        }
        store->setAvailable(c.store == Store::up || c.store == Store::upButFailing);
        if (c.store == Store::upButFailing)
            store->setFailure(QStringLiteral("keychain locked"));
        auto deps = quickDeps(store);
        // The shell rows need no server: an automatic sign-in shows the shell as soon as the
        // service exists, before any connection.
        deps.xmppOptions.port = 1;
        deps.xmppOptions.tls = false;
        // Where the store comes up, long enough that only its coming up can end the wait.
        deps.keychainReadyWait = c.store == Store::downForGood ? 200ms : 30s;
        OstrelApp app(configIn(dir), deps);
        OstrelRootView view(&app, nullptr, &theme);
        app.start();
        if (c.store == Store::comesUp) {
            // Waiting for the first read fixes the order. If the store came up earlier, that read
            // could succeed and the count would be 1 instead of 2.
            ASSERT_TRUE(waitUntil([&] { return store->reads() == 1; }, 5s));
            // Something that must not happen cannot be waited for, so the loop turns for a while
            // to give a premature second read or page change time to show.
            spinFor(100ms);
            EXPECT_EQ(view.currentPage(), "busy") << "decided before the store came up";
            EXPECT_EQ(store->reads(), 1);
            store->setAvailable(true);
        }
        // Ten seconds lies between the two keychain waits: ample for the 200 ms of a store that
        // stays down, yet short of the 30 s, so an app that ignored the store coming up fails here
        // rather than passing late.
        ASSERT_TRUE(waitUntil([&] { return !app.booting(); }, 10s));
        EXPECT_EQ(store->reads(), c.reads);
        EXPECT_TRUE(waitUntil([&] { return view.currentPage() == QString(c.page); }, 5s)) << view.currentPage().toStdString();
        // Checked in both directions: the shell needs a service, and a row that ends at the login
        // page must not leave one behind.
        EXPECT_EQ(app.xmpp() != nullptr, QString(c.page) == "shell");
        if (app.xmpp()) {
            ASSERT_TRUE(runTask(app.teardownConnection()));
        }
    }
}

// Credentials are kept per profile. The store holds one entry saved without a profile and one for
// "other", while the app runs as "second", so neither may be used and the login page has to
// appear.
TEST(RootView, ProfileSkipsTheMainProfilesCredentialsAndPageFollowsTheFlags)
{
    TempDir dir;
    auto store = std::make_shared<MemorySecureStore>();
    ASSERT_TRUE(runTask(CredentialStore(store).save({"alice@localhost", "alicepass", "localhost"})));
    ASSERT_TRUE(runTask(CredentialStore(store, "other").save({"bob@localhost", "bobpass", "localhost"})));
    VomoThemeController theme;
    OstrelApp app(configIn(dir, "second"), quickDeps(store));
    OstrelRootView view(&app, nullptr, &theme);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 2s));
    EXPECT_EQ(app.xmpp(), nullptr); // never signed in from the stored credentials
}

TEST(RootView, LoginFormSubmitsAndShowsTheConnectionError)
{
    TempDir dir;
    VomoThemeController theme;
    auto deps = quickDeps();
    // Nothing listens on this port: the connection fails at once.
    deps.xmppOptions.port = 1;
    deps.xmppOptions.tls = false;
    deps.defaultHost = "127.0.0.1"; // the login screen signs in on the default domain
    OstrelApp app(configIn(dir, "form"), deps);
    OstrelRootView view(&app, nullptr, &theme);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 2s));

    QTest::keyClicks(view.addressField(), "nobody@127.0.0.1");
    QTest::keyClicks(view.passwordField(), "secret-password");
    QTest::mouseClick(view.submitButton(), Qt::LeftButton);
    // Checked straight after the click without turning the event loop: the app must be marked as
    // connecting synchronously, and the disabled button keeps a second click from submitting
    // again.
    EXPECT_TRUE(app.connecting());
    EXPECT_FALSE(view.submitButton()->isEnabled());
    // The error line after each change: the first disconnected state shows the connection error, the
    // reconnecting state that follows clears it again.
    QStringList errors;
    QObject::connect(&app, &OstrelApp::changed, &view, [&] {
        if (errors.isEmpty() || errors.last() != view.errorLine()->text())
            errors << view.errorLine()->text();
    });
    ASSERT_TRUE(waitUntil([&] { return app.xmpp() != nullptr; }, 5s));
    EXPECT_EQ(view.currentPage(), "login"); // a manual sign-in waits for "connected"
    ASSERT_TRUE(waitUntil([&] { return errors.contains("Couldn't reach the server"); }, 20s));
    EXPECT_EQ(view.currentPage(), "login");
    EXPECT_FALSE(app.showShell());
    // Signing out also ends the reconnecting that the failed connection started; the service must
    // be gone once the task has finished.
    ASSERT_TRUE(runTask(app.onSignOut()));
    EXPECT_EQ(app.xmpp(), nullptr);
}

TEST(RootView, LoginFieldsTakeTheTextEditingKeys)
{
    TempDir dir;
    VomoThemeController theme;
    OstrelApp app(configIn(dir, "keys"), quickDeps());
    OstrelRootView view(&app, nullptr, &theme);
    view.show();
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 2s));
    QTest::keyClicks(view.addressField(), "alice");
    // Typing leaves the cursor behind the five letters of "alice", so the 0 expected below can
    // only come from the key press.
    ASSERT_EQ(view.addressField()->cursorPosition(), 5);
    // Option-Up moves to the start of the line, as on the desktop the product comes from.
    QTest::keyClick(view.addressField(), Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(view.addressField()->cursorPosition(), 0);
}

// Completion trims the input and adds the default domain only where there is none. An empty input
// stays empty instead of turning into "@ostrel.chat", and the host is taken without the resource:
// "bob@localhost/desk" gives "localhost".
TEST(RootView, AddressCompletionAndHost)
{
    EXPECT_EQ(OstrelRootView::completeAddress(" alice ", "ostrel.chat"), "alice@ostrel.chat");
    EXPECT_EQ(OstrelRootView::completeAddress("bob@localhost", "ostrel.chat"), "bob@localhost");
    EXPECT_EQ(OstrelRootView::completeAddress("", "ostrel.chat"), "");
    EXPECT_EQ(OstrelRootView::hostOf("bob@localhost/desk"), "localhost");
    EXPECT_EQ(OstrelRootView::hostOf("bob@example.org"), "example.org");
}

TEST(RootView, StoreThatCannotOpenLeavesTheLoginUsable)
{
    TempDir dir;
    // The data root is a file: no store can be opened below it.
    const QString blocked = dir.file("blocked");
    QFile file(blocked);
    // Opening for writing creates the empty file, which then occupies the path where the app
    // expects a directory.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    OstrelAppConfig config;
    config.dataDir = blocked;
    config.instanceProfile = "x";
    VomoThemeController theme;
    OstrelApp app(config, quickDeps());
    OstrelRootView view(&app, nullptr, &theme);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 2s));
    // The sign-in task must finish normally even though the store cannot be opened; the failure is
    // reported through the error line, and the form is released for another try.
    ASSERT_TRUE(runTask(app.onLogin("alice@localhost", "alicepass", "localhost")));
    EXPECT_FALSE(app.connecting());
    EXPECT_EQ(app.xmpp(), nullptr);
    EXPECT_EQ(view.currentPage(), "login");
    // Only the beginning is compared, which leaves room for details after the fixed text.
    EXPECT_TRUE(view.errorLine()->text().startsWith(kStoreOpenFailedText)) << view.errorLine()->text().toStdString();
    EXPECT_TRUE(view.submitButton()->isEnabled());
}

TEST(ThemePreference, EffectiveDarknessAndToggle)
{
    TempDir dir;
    OstrelApp app(configIn(dir, "t"), quickDeps());
    struct Case {
        QString pref;
        bool systemDark;
        bool dark;
    };
    // An explicit "light" or "dark" overrides the system, "system" follows it, and an unknown
    // value such as "purple" counts as light even on a dark system.
    for (const Case &c : {Case{"light", true, false}, Case{"dark", false, true}, Case{"system", true, true},
                          Case{"system", false, false}, Case{"purple", true, false}}) {
        app.setSystemDark(c.systemDark);
        EXPECT_EQ(app.effectiveDarkFor(c.pref), c.dark) << c.pref.toStdString() << c.systemDark;
    }

    app.setSystemDark(true);
    app.setThemePref("system");
    EXPECT_TRUE(app.effectiveDark());
    app.toggleTheme(); // "system" while dark becomes an explicit "light"
    EXPECT_EQ(app.themePref(), QString("light"));
    // The preference changes at once but is written later, hence the polling. A separate store
    // object on the same directory does the reading, so the value does not come from the app's own
    // state.
    ASSERT_TRUE(waitUntil([&] { return runTask(UiPrefsStore(dir.path()).loadThemePref()) == QString("light"); }, 3s));
    app.toggleTheme();
    EXPECT_EQ(app.themePref(), QString("dark"));
    ASSERT_TRUE(waitUntil([&] { return runTask(UiPrefsStore(dir.path()).loadThemePref()) == QString("dark"); }, 3s));
}

TEST(ThemePreference, RootViewFollowsPreferenceAndSystemBrightness)
{
    TempDir dir;
    VomoThemeController theme;
    theme.setSwitchDuration(0);
    // Fixes the starting brightness, so the result does not depend on the desktop the test runs
    // on.
    theme.setSystemDark(false);
    auto config = configIn(dir, "t");
    config.themePref = "system";
    OstrelApp app(config, quickDeps());
    OstrelRootView view(&app, nullptr, &theme);
    EXPECT_FALSE(theme.isDark());
    // Only the theme controller is told. That app.effectiveDark() turns true as well shows the
    // view passing the brightness on to the app.
    theme.setSystemDark(true); // the desktop turns dark: no restart needed
    EXPECT_TRUE(theme.isDark());
    EXPECT_TRUE(app.effectiveDark());
    app.setThemePref("purple");
    EXPECT_FALSE(theme.isDark());
    app.setThemePref("dark");
    EXPECT_TRUE(theme.isDark());
}

TEST(RootView, LoginPageInBothThemes)
{
    for (const QString &pref : {QString("light"), QString("dark")}) {
        TempDir dir;
        VomoThemeController theme;
        theme.setSwitchDuration(0);
        auto config = configIn(dir, "shot");
        config.themePref = pref;
        OstrelApp app(config, quickDeps());
        OstrelRootView view(&app, nullptr, &theme);
        theme.styleApplication();
        view.resize(520, 830);
        view.show();
        app.start();
        ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 2s));
        view.addressField()->setText("alice");
        app.onPasteInvite("not a link at all"); // shows the error line
        QApplication::processEvents();
        const QImage shot = view.grab().toImage();
        const QString path = screensDir() + "/root_view_login_" + pref + ".png";
        ASSERT_TRUE(shot.save(path));
        // The window background follows the theme.
        const QColor corner = shot.pixelColor(5, 5);
        if (pref == "dark")
            EXPECT_LT(corner.lightness(), 100) << corner.name().toStdString();
        else
            EXPECT_GT(corner.lightness(), 180) << corner.name().toStdString();
        EXPECT_EQ(view.errorLine()->text(), QString("That invite link is not valid."));
    }
}

TEST(InviteLinks, CommandLineOpenedAndPastedTokens)
{
    TempDir dir;
    auto config = configIn(dir, "inv");
    config.inviteArg = "ostrel://join?token=fromArgs123";
    OstrelApp app(config, quickDeps());
    int changes = 0;
    QObject::connect(&app, &OstrelApp::changed, [&] { ++changes; });
    app.start();
    EXPECT_EQ(app.inviteToken(), QString("fromArgs123"));

    const int before = changes;
    app._applyInviteLink("abcdefgh12"); // a bare token in an opened link is not taken
    EXPECT_EQ(app.inviteToken(), QString("fromArgs123"));
    // The token may stand in the path of an https link or in the query of an ostrel link; the two
    // forms of "opened1234" count as the same token.
    app._applyInviteLink("https://ostrel.chat/join/opened1234");
    EXPECT_EQ(app.inviteToken(), QString("opened1234"));
    const int afterFirst = changes;
    app._applyInviteLink("ostrel://join?token=opened1234"); // the same token: no second change
    EXPECT_EQ(changes, afterFirst);
    EXPECT_GT(afterFirst, before);

    app.onPasteInvite("pasted_token-1"); // pasting accepts a bare token
    EXPECT_EQ(app.inviteToken(), QString("pasted_token-1"));
    app.onPasteInvite("no");
    EXPECT_EQ(app.loginError(), QString("That invite link is not valid."));
    // Cancelling clears the token and also the error left by the rejected paste.
    app.cancelInvite();
    EXPECT_EQ(app.inviteToken(), std::nullopt);
    EXPECT_EQ(app.loginError(), std::nullopt);
}

// An empty code gets the same general text as "failed", so the quoted form never shows empty
// quotes.
TEST(InviteLinks, RegistrationErrorTexts)
{
    EXPECT_EQ(OstrelApp::_inviteErrorText("invalid_token"), QString("This invite has expired or was already used."));
    EXPECT_EQ(OstrelApp::_inviteErrorText("username_taken"), QString("That username is taken."));
    EXPECT_EQ(OstrelApp::_inviteErrorText("weak_password"), QString("Password must be at least 8 characters."));
    EXPECT_EQ(OstrelApp::_inviteErrorText("invalid_username"), QString("Username: letters, digits, _ . -"));
    EXPECT_EQ(OstrelApp::_inviteErrorText("failed"), QString("Could not create the account."));
    EXPECT_EQ(OstrelApp::_inviteErrorText(""), QString("Could not create the account."));
    // Any other answer of the server is shown as it came.
    EXPECT_EQ(OstrelApp::_inviteErrorText("boom"), QString("Could not create the account: the server answered “boom”."));
}

TEST(Lifecycle, ResumeRetriesAutomaticSignInOnlyWhenNothingIsGoingOn)
{
    TempDir dir;
    auto store = std::make_shared<MemorySecureStore>();
    auto deps = quickDeps(store);
    deps.xmppOptions.port = 1;
    deps.xmppOptions.tls = false;
    OstrelApp app(configIn(dir), deps);
    app.start();
    // With an empty store the first automatic attempt has to be over before credentials are added;
    // otherwise start() itself might pick them up and the resume would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return !app.booting(); }, 5s));
    EXPECT_EQ(app.xmpp(), nullptr);

    // Credentials stored meanwhile (another copy signed in): resuming picks them up.
    ASSERT_TRUE(runTask(CredentialStore(store).save({"alice@127.0.0.1", "alicepass", "127.0.0.1"})));
    app.onLifecycle(OstrelApp::Lifecycle::hidden);
    spinFor(200ms);
    EXPECT_EQ(app.xmpp(), nullptr);
    app.onLifecycle(OstrelApp::Lifecycle::resumed);
    ASSERT_TRUE(waitUntil([&] { return app.xmpp() != nullptr; }, 5s));
    EXPECT_TRUE(app.showShell()); // automatic: the shell at once

    // Signed in: a resume starts nothing new; detaching tears down.
    XmppService *service = app.xmpp();
    app.onLifecycle(OstrelApp::Lifecycle::resumed);
    spinFor(100ms);
    EXPECT_EQ(app.xmpp(), service);
    app.onLifecycle(OstrelApp::Lifecycle::detached);
    // Tearing down runs on after onLifecycle() returns, so the loop has to turn until the service
    // is gone.
    ASSERT_TRUE(waitUntil([&] { return app.xmpp() == nullptr; }, 5s));
}

TEST(RootView, StoredLanguageIsLoadedBeforeTheLoginShows)
{
    TempDir dir;
    // Written before the app is built, so the very first login page must already be in Russian.
    ASSERT_TRUE(runTask(UiPrefsStore(dir.path()).saveLanguagePref("ru")));
    VomoThemeController theme;
    OstrelApp app(configIn(dir, "lang"), quickDeps());
    OstrelRootView view(&app, nullptr, &theme);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 2s));
    EXPECT_EQ(view.submitButton()->text(), QString("Войти"));
    ASSERT_TRUE(runTask(app.language()->setPref("en")));
    // No wait here: once the setPref() task has finished, the visible button must already carry
    // the new language.
    EXPECT_EQ(view.submitButton()->text(), QString("Sign in"));
}
