/*
 * Drives the application object, and in several tests its root view, through sign-in, sign-out,
 * registration and wiping against a local Prosody server and a keychain service reserved for the
 * test process. A test builds an OstrelApp from the fixture's dependencies, starts it, launches a
 * login as a background coroutine and then polls with waitUntil, because the steps to be checked
 * happen on the event loop while the login is still running. The server is shared by the whole
 * suite, while the keychain items and the working directory belong to one test at a time. Invite
 * registration also reads process-wide settings, which small scope objects change and put back.
 */
#include "app_test_support.h"

#include "data/feedback/uncaught_errors.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/credentials/credential_store.h"
#include "data/network/credentials/keychain_secure_store.h"
#include "data/network/presence/presence_store.h"
#include "data/network/xmpp_service.h"
#include "data/network/xmpp_service_parts.h"
#include "xmpp/xml_element.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/chat_pane/chat_pane_slot.h"
#include "presentation/entry/recovery_phrase_dialogs.h"
#include "presentation/calls/call_surface.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/app_state/app_startup.h"
#include "presentation/entry/login_screen.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/settings/vomo_settings_pane.h"
#include "presentation/settings/vomo_settings_tab_content.h"
#include "presentation/shell/adaptive_chat_shell.h"
#include "presentation/shell/shell_controller.h"
#include "l10n/app_localizations.h"
#include "presentation/theme/vomo_theme_controller.h"

#include "tests/support/coro_helpers.h"
#include "tests/support/prosody_fixture.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QPushButton>
#include <QRegularExpression>
#include <QPlainTextEdit>
#include <QTest>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The app and view are locals of a test body, so they are destroyed before this fixture's
// directory, theme and keychain. The view receives a raw pointer to the theme and relies on that
// order.
class SignInTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. A failed start is reported with the server's
    // own error text, which says more than the connection timeouts that would follow.
    static void SetUpTestSuite()
    {
        auto &server = ProsodyServer::shared();
        // The server object is shared across the process, so another suite may have started it
        // already; it is then reused and not started twice.
        if (!server.running()) {
            ASSERT_TRUE(server.start()) << server.error().toStdString();
        }
    }

    // The process id in the service name keeps test processes running side by side apart: process
    // 4711 works in "ostrel-app-test-4711". Tests within one process use the same name, so they
    // depend on the emptying.
    void SetUp() override
    {
        // A keychain service of this test's own, emptied before and after.
        keychain = std::make_shared<KeychainSecureStore>(
            QStringLiteral("ostrel-app-test-%1").arg(QCoreApplication::applicationPid()));
        // Needed before the test as well as after it: a run that was killed leaves its items
        // behind, and the system may hand the same process id out again. A leftover credential
        // would start an automatic sign-in where a test expects the login page.
        runTask(keychain->removeAll(std::chrono::seconds(10)));
    }
    void TearDown() override { runTask(keychain->removeAll(std::chrono::seconds(10))); }

    // Starts from the quick test dependencies and changes only where the connection goes: the
    // fixture's port, and its CA file so that TLS accepts the fixture's certificate. Tests that
    // need the real chat state manager or encryption put those factories in afterwards.
    OstrelAppDeps deps() const
    {
        auto d = quickDeps(keychain);
        d.xmppOptions.port = quint16(ProsodyServer::shared().httpsPort());
        d.xmppOptions.caCertificateFiles = {ProsodyServer::shared().caFile()};
        return d;
    }

    // Reads the main profile's item, since no profile name is passed. A load that yields no result
    // and a load that finds nothing both become nullopt, so a wait for a certain value just keeps
    // polling.
    std::optional<StoredCredentials> stored() const
    {
        return runTask(CredentialStore(keychain).load()).value_or(std::nullopt);
    }

    // An empty password stands for the account's own one; passing another text builds a login the
    // server will refuse. The result is also what stored() is compared with, so the host must
    // match what the app saves.
    static StoredCredentials creds(const TestAccount &account, const QString &password = {})
    {
        return {account.jid(), password.isEmpty() ? account.password : password, QStringLiteral("localhost")};
    }

    std::shared_ptr<KeychainSecureStore> keychain;
    TempDir dir;
    VomoThemeController theme;
};

} // namespace

TEST_F(SignInTest, AutomaticSignInFromTheKeychainShowsTheShellAtOnce)
{
    const auto alice = creds(ProsodyServer::alice());
    // Saved before the app exists, because start() is what looks for stored credentials. No login
    // is called in this test, so the connection can only come from this item.
    ASSERT_TRUE(runTask(CredentialStore(keychain).save(alice)));
    OstrelApp app(configIn(dir), deps());
    OstrelRootView view(&app, nullptr, &theme);
    app.start();
    // A service object means that a connection attempt has begun, not that it succeeded. The shell
    // check has to follow directly, before the wait for everConnected, or it would not show that
    // the shell comes early.
    ASSERT_TRUE(waitUntil([&] { return app.xmpp() != nullptr; }, 10s));
    // Optimistic: the shell before any connected state.
    EXPECT_TRUE(app.showShell());
    EXPECT_TRUE(waitUntil([&] { return view.currentPage() == "shell"; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s));
    EXPECT_FALSE(app.connecting());
    EXPECT_EQ(app.xmpp()->ownBareJid(), ProsodyServer::alice().jid());
    // Awaited while the app and view still exist, so the connection is closed in an orderly way
    // before their destructors run.
    ASSERT_TRUE(runTask(app.teardownConnection()));
}

TEST_F(SignInTest, ManualSignInStaysOnLoginUntilConnectedThenSavesCredentials)
{
    OstrelApp app(configIn(dir), deps());
    OstrelRootView view(&app, nullptr, &theme);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
    EXPECT_EQ(stored(), std::nullopt);

    // Seeded with the page already showing, since the signal reports later changes only. The
    // handler skips a repeat of the last page, so login, login, shell is recorded as login, shell,
    // and a count of one for the shell means it was entered once.
    QStringList pages{view.currentPage()};
    QObject::connect(&view, &OstrelRootView::pageChanged, &view, [&] {
        if (pages.isEmpty() || pages.last() != view.currentPage())
            pages << view.currentPage();
    });
    const auto bob = creds(ProsodyServer::bob());
    // Started in the background and not awaited: the test has to look at the page and the
    // connecting flag while the login is still under way.
    spawn(app.onLogin(bob.jid, bob.password, bob.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.xmpp() != nullptr; }, 10s));
    EXPECT_EQ(view.currentPage(), "login");
    EXPECT_TRUE(app.connecting());
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s));
    EXPECT_TRUE(waitUntil([&] { return view.currentPage() == "shell"; }, 5s));
    // The login page held until "connected", then the shell; never the shell before.
    EXPECT_EQ(pages.first(), QString("login"));
    EXPECT_EQ(pages.last(), QString("shell"));
    EXPECT_EQ(pages.count("shell"), 1);
    // Polled because the credentials may reach the keychain a little after the shell appears.
    ASSERT_TRUE(waitUntil([&] { return stored() == bob; }, 10s));
    ASSERT_TRUE(runTask(app.teardownConnection()));
}

TEST_F(SignInTest, WrongPasswordShowsItsTextAndClearsStoredCredentials)
{
    // Stores a valid account first, so that the empty store at the end shows that something was
    // removed and not merely that nothing was ever saved.
    ASSERT_TRUE(runTask(CredentialStore(keychain).save(creds(ProsodyServer::carol()))));
    OstrelApp app(configIn(dir), deps());
    OstrelRootView view(&app, nullptr, &theme);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return app.xmpp() != nullptr; }, 10s));
    // Ends the automatic sign-in as carol before the manual one, so the error seen below belongs
    // to alice's wrong password.
    ASSERT_TRUE(runTask(app.teardownConnection()));

    const auto wrong = creds(ProsodyServer::alice(), "not-the-password");
    spawn(app.onLogin(wrong.jid, wrong.password, wrong.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.loginError().has_value(); }, 20s));
    EXPECT_EQ(*app.loginError(), QString("Incorrect username or password."));
    EXPECT_EQ(view.errorLine()->text(), QString("Incorrect username or password."));
    EXPECT_EQ(view.currentPage(), "login");
    EXPECT_TRUE(waitUntil([&] { return app.xmpp() == nullptr; }, 5s)); // torn down
    EXPECT_FALSE(app.connecting());
    EXPECT_EQ(stored(), std::nullopt);
    // A later disconnected state does not replace the text with the connection error.
    spinFor(500ms);
    EXPECT_EQ(view.errorLine()->text(), QString("Incorrect username or password."));
}

TEST_F(SignInTest, AuthFailureUnderAProfileKeepsTheMainCredentials)
{
    const auto main = creds(ProsodyServer::alice());
    ASSERT_TRUE(runTask(CredentialStore(keychain).save(main)));
    OstrelApp app(configIn(dir, "second"), deps());
    app.start();
    // The null check that follows means something only after start-up has finished; before that,
    // the service would be missing for any profile.
    ASSERT_TRUE(waitUntil([&] { return !app.booting(); }, 5s));
    EXPECT_EQ(app.xmpp(), nullptr); // the main profile's credentials are not this profile's
    const auto wrong = creds(ProsodyServer::bob(), "wrong-password");
    spawn(app.onLogin(wrong.jid, wrong.password, wrong.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.loginError().has_value(); }, 20s));
    EXPECT_EQ(*app.loginError(), QString(kIncorrectCredentialsText));
    // The failed login ran under the profile "second", so clearing after a refusal must touch that
    // profile's item and leave the main one as it was saved.
    EXPECT_EQ(stored(), main);

    // A successful sign-in under the profile saves into the profile's own item only.
    const auto bob = creds(ProsodyServer::bob());
    spawn(app.onLogin(bob.jid, bob.password, bob.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s));
    // The same keychain is read with the profile name, which selects a separate item. Bob has to
    // appear here while stored(), which reads without a name, still gives alice.
    ASSERT_TRUE(waitUntil([&] { return runTask(CredentialStore(keychain, "second").load()).value_or(std::nullopt) == bob; },
                          10s));
    EXPECT_EQ(stored(), main);
    ASSERT_TRUE(runTask(app.teardownConnection()));
}

TEST_F(SignInTest, InstanceProfilesSignBackInAfterARestartAndKeepTheirOwnStatus)
{
    // The status is read from the chat state manager, so the quick dependencies get the standard
    // factory for it. A fresh set is built on every call, one for each app.
    auto withBloc = [&] {
        auto d = deps();
        d.createChatBloc = OstrelAppDeps::standard().createChatBloc;
        return d;
    };
    // Tells two cases apart: nullopt while there is no manager or no presence yet, and an empty
    // string for a presence without a standard id. Waiting for has_value first keeps the later
    // "not away" checks from passing merely because nothing has loaded.
    auto ownStatus = [](OstrelApp &app) -> std::optional<QString> {
        auto *bloc = qobject_cast<ChatBloc *>(app.bloc());
        if (!bloc || !bloc->state()->ownPresence)
            return std::nullopt;
        return bloc->state()->ownPresence->standardId.value_or(QString());
    };
    // Declared outside the first run's block so that the directories outlive its apps; the second
    // run opens the same files, which makes it a restart and not a fresh install.
    TempDir mainRoot, secondRoot;
    const auto alice = creds(ProsodyServer::alice());
    const auto bob = creds(ProsodyServer::bob());

    // First run: each profile signs in by hand; the main one sets "away".
    {
        OstrelApp first(configIn(mainRoot), withBloc());
        OstrelApp second(configIn(secondRoot, "second"), withBloc());
        first.start();
        second.start();
        ASSERT_TRUE(waitUntil([&] { return !first.booting() && !second.booting(); }, 5s));
        spawn(first.onLogin(alice.jid, alice.password, alice.host), "[test]");
        spawn(second.onLogin(bob.jid, bob.password, bob.host), "[test]");
        ASSERT_TRUE(waitUntil([&] { return first.everConnected() && second.everConnected(); }, 20s));
        ASSERT_TRUE(waitUntil([&] { return ownStatus(first).has_value() && ownStatus(second).has_value(); }, 10s));
        // Sent only to the main profile, and only after both apps have loaded a status, so a later
        // "away" in the second profile could come only from shared storage.
        qobject_cast<ChatBloc *>(first.bloc())->dispatch(SetOwnPresence{QStringLiteral("away")});
        ASSERT_TRUE(waitUntil([&] { return stored() == alice; }, 10s));
        ASSERT_TRUE(waitUntil([&] { return runTask(CredentialStore(keychain, "second").load()).value_or(std::nullopt) == bob; },
                              10s));
        // Waits for the write itself and not for the state in memory, because the restarted app
        // gets its status from this store. Closing earlier could lose the change.
        ASSERT_TRUE(waitUntil(
            [&] {
                return runTask(PresenceStore(keychain).load()).value_or(StoredPresence{}).standardId
                       == QStringLiteral("away");
            },
            10s));
        // Both connections are closed before the block ends, so the second run does not compete
        // with the first for the same accounts and directories.
        ASSERT_TRUE(runTask(first.teardownConnection()));
        ASSERT_TRUE(runTask(second.teardownConnection()));
    }

    // Restart: both sign in by themselves, each as its own account, and only the main one is away.
    OstrelApp first(configIn(mainRoot), withBloc());
    OstrelApp second(configIn(secondRoot, "second"), withBloc());
    first.start();
    second.start();
    ASSERT_TRUE(waitUntil([&] { return first.everConnected() && second.everConnected(); }, 20s));
    EXPECT_EQ(first.xmpp()->ownBareJid(), ProsodyServer::alice().jid());
    EXPECT_EQ(second.xmpp()->ownBareJid(), ProsodyServer::bob().jid());
    ASSERT_TRUE(waitUntil([&] { return ownStatus(first).has_value() && ownStatus(second).has_value(); }, 10s));
    EXPECT_EQ(ownStatus(first), QStringLiteral("away"));
    EXPECT_NE(ownStatus(second), QStringLiteral("away"));
    // A reconnect reads the stored status again; the other profile's still does not come through.
    Q_EMIT second.xmpp()->state(ConnectedEvent{});
    spinFor(500ms);
    EXPECT_NE(ownStatus(second), QStringLiteral("away"));
    ASSERT_TRUE(runTask(first.teardownConnection()));
    ASSERT_TRUE(runTask(second.teardownConnection()));
}

TEST_F(SignInTest, ConnectionPageShowsTheEndpointInUseAndItsState)
{
    auto d = deps();
    // The standard chat state manager replaces the quick one, as the shell and its settings pages
    // are examined here with the program's own account object behind them.
    d.createChatBloc = OstrelAppDeps::standard().createChatBloc;
    OstrelApp app(configIn(dir), d);
    OstrelRootView view(&app, nullptr, &theme);
    view.resize(1200, 800);
    view.show();
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
    const auto alice = creds(ProsodyServer::alice());
    spawn(app.onLogin(alice.jid, alice.password, alice.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected() && view.shell() != nullptr; }, 20s));
    ShellController *shell = view.shell()->controller();
    shell->go(VomoShellView::settings);
    shell->selectSettingsTab(VomoSettingsTab::connection);

    // Where the program really connects: the fixture on loopback, not the service's public address.
    const QString port = QString::number(ProsodyServer::shared().httpsPort());
    const QString url = QStringLiteral("wss://localhost:%1/xmpp-websocket").arg(port);
    // The page edits a draft when one exists and otherwise shows the applied values; taking them
    // in the same order compares what the user would see.
    const VomoSettingsValues shown = shell->draft().value_or(shell->applied());
    EXPECT_EQ(shown.host, QStringLiteral("localhost"));
    EXPECT_EQ(shown.port, port);
    EXPECT_EQ(shown.wsUrl, url);
    // Polled while the tab is being rebuilt, so the pane, its content or the line may be absent
    // for a moment. Each step is checked and a gap gives an empty string, which matches none of
    // the expected texts.
    auto status = [&]() -> QString {
        auto *pane = qobject_cast<VomoSettingsPane *>(view.shell()->mainPane());
        auto *line = pane && pane->content() ? pane->content()->findChild<VomoSettingsHint *>("connectionStatus") : nullptr;
        return line ? line->text() : QString();
    };
    EXPECT_TRUE(waitUntil([&] { return status() == QStringLiteral("Connected to ") + url; }, 5s))
        << status().toStdString();
    for (const auto &[code, text] : {std::pair{"ru", "Подключено к "}, std::pair{"uk", "Під'єднано до "}}) {
        AppLocalizationScope::instance().setLanguage(QString::fromLatin1(code));
        // Going to another tab and back builds the connection tab anew, so its status line is made
        // in the language just chosen.
        shell->selectSettingsTab(VomoSettingsTab::appearance);
        shell->selectSettingsTab(VomoSettingsTab::connection);
        EXPECT_TRUE(waitUntil([&] { return status() == QString::fromUtf8(text) + url; }, 5s)) << status().toStdString();
        spinFor(300ms); // the rebuilt tab's layout settles before the picture
        saveScreenshot(&view, QStringLiteral("app_settings_connection_%1").arg(QLatin1String(code)));
    }
    // The language belongs to one process-wide object. Without this step, tests that run later
    // would compare their English texts with Ukrainian ones.
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    shell->selectSettingsTab(VomoSettingsTab::appearance);
    shell->selectSettingsTab(VomoSettingsTab::connection);
    spinFor(300ms);
    saveScreenshot(&view, QStringLiteral("app_settings_connection_en"));
    ASSERT_TRUE(runTask(app.teardownConnection()));
}

TEST_F(SignInTest, SignOutThenSignInAsAnotherAccount)
{
    OstrelApp app(configIn(dir), deps());
    OstrelRootView view(&app, nullptr, &theme);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
    const auto alice = creds(ProsodyServer::alice());
    spawn(app.onLogin(alice.jid, alice.password, alice.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return stored() == alice; }, 10s));
    // A QPointer turns null when its object is destroyed. It therefore shows after sign-out that
    // the service was really deleted, which app.xmpp() being null would not prove.
    QPointer<XmppService> first = app.xmpp();

    // Encryption asks for this device to be linked: the link-device page replaces the shell.
    app._onConnectionState(E2eNeedsLinkEvent{});
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "linkDevice"; }, 5s));
    EXPECT_TRUE(app.needsLink());

    ASSERT_TRUE(runTask(app.onSignOut()));
    EXPECT_EQ(view.currentPage(), "login");
    EXPECT_EQ(app.xmpp(), nullptr);
    EXPECT_EQ(app.database(), nullptr);
    EXPECT_TRUE(first.isNull()); // the service and its timers are gone
    EXPECT_FALSE(app.needsLink());
    EXPECT_FALSE(app.authFailed());
    EXPECT_EQ(stored(), std::nullopt);

    const auto bob = creds(ProsodyServer::bob());
    spawn(app.onLogin(bob.jid, bob.password, bob.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s));
    EXPECT_EQ(app.xmpp()->ownBareJid(), ProsodyServer::bob().jid());
    EXPECT_TRUE(waitUntil([&] { return view.currentPage() == "shell"; }, 5s)); // the earlier account's link request is gone
    ASSERT_TRUE(waitUntil([&] { return stored() == bob; }, 10s));
    ASSERT_TRUE(runTask(app.teardownConnection()));
}

TEST_F(SignInTest, ConcurrentTeardownsShareOneRun)
{
    OstrelApp app(configIn(dir, "td"), deps());
    app.start();
    ASSERT_TRUE(waitUntil([&] { return !app.booting(); }, 5s));
    const auto alice = creds(ProsodyServer::alice());
    spawn(app.onLogin(alice.jid, alice.password, alice.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s));
    // Taken after the login, so runs made on the way there do not count; the checks below use
    // differences only. Starting from 0, the three overlapping requests give 1 and the later
    // single call gives 2.
    const int before = app.teardownRuns();

    int finished = 0;
    // Kept as a named local because the coroutine reaches its captures through the closure object,
    // which must outlive both runs. Two finished callers with one counted run show that the second
    // waited for the first one's work; the lifecycle request adds nothing to this counter.
    auto one = [&]() -> QCoro::Task<> {
        co_await app.teardownConnection();
        ++finished;
    };
    spawn(one(), "[test]");
    spawn(one(), "[test]");
    app.onLifecycle(OstrelApp::Lifecycle::detached); // a third request while the run is in flight
    ASSERT_TRUE(waitUntil([&] { return finished == 2; }, 10s));
    EXPECT_EQ(app.teardownRuns(), before + 1);
    EXPECT_EQ(app.xmpp(), nullptr);
    // With nothing signed in a teardown only syncs the badge.
    ASSERT_TRUE(runTask(app.teardownConnection()));
    EXPECT_EQ(app.teardownRuns(), before + 2);
}

TEST_F(SignInTest, WipeLeavesNoFileOfTheAccountAndNoKeychainItem)
{
    TempDir temp;
    // Makes the parent folders as needed and reports success only when the one byte was written,
    // so a missing file after the wipe was certainly there before it.
    auto touch = [](const QString &path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
    };
    // Covers the kinds of path the wipe has to remove: folders with content, single files, and
    // names recognised by a pattern such as a voice recording.
    const QStringList own = {"media_playback/a.mp4", "video_thumbs/b.jpg", "instances/p/ui_prefs.json",
                             "e2e_plaintext/c.bin", "ostrel-keychain.log", "voice_1.m4a", "armed_images_v1.txt"};
    // Near misses that must survive: voice_1.txt shares the recording's name but not its
    // extension, and the file under photos has the database prefix but does not lie at the top
    // level.
    const QStringList others = {"notes.txt", "voice_1.txt", "photos/ostrel_v2_not_top_level"};
    for (const QString &name : own + others)
        ASSERT_TRUE(touch(dir.file(name)));
    ASSERT_TRUE(touch(temp.file("ostrel_images/cached.png")));
    ASSERT_TRUE(touch(temp.file("ostrel_up_1700000000_photo.png")));
    ASSERT_TRUE(touch(temp.file("unrelated.bin")));

    auto d = deps();
    bool nativeWiped = false;
    // Points the wipe at the test's own two folders; it deletes by name and pattern, so it must
    // not work on the user's real documents or temporary files.
    d.wipe.documentsDir = dir.path();
    d.wipe.tempDir = temp.path();
    // Stands for the platform's cleaning step and only records that it was awaited. The flag is
    // captured by reference and declared before the app, so it outlives every use.
    d.wipe.wipeNativeState = [&]() -> QCoro::Task<> {
        nativeWiped = true;
        co_return;
    };
    OstrelApp app(configIn(dir), d);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return !app.booting(); }, 5s));
    const auto alice = creds(ProsodyServer::alice());
    spawn(app.onLogin(alice.jid, alice.password, alice.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return stored() == alice; }, 10s));
    // Another keychain item of the program (encryption secrets live beside the credentials).
    ASSERT_TRUE(runTask(keychain->write("ostrel_e2e_pickle_v1_alice@localhost", "secret", 5s)).value().ok());
    // Makes sure the signed-in account has created its database files. Otherwise the empty listing
    // after the wipe would prove nothing.
    ASSERT_FALSE(QDir(dir.path()).entryList({"ostrel_v2*"}).isEmpty());

    const auto summary = runTask(app.onWipeAll(), 30s);
    ASSERT_TRUE(summary.has_value());
    // The text names the completed steps in order, so a step that is skipped or moved changes it.
    EXPECT_EQ(*summary, QString("native, vault, data, cache"));
    EXPECT_TRUE(nativeWiped);
    EXPECT_EQ(app.xmpp(), nullptr);
    EXPECT_FALSE(app.showShell());
    EXPECT_EQ(stored(), std::nullopt);
    // Two checks on purpose: the read must have finished, and then its value must be missing. A
    // read that gave no result is thus not taken for a removed item.
    const auto pickle = runTask(keychain->read("ostrel_e2e_pickle_v1_alice@localhost", 5s));
    ASSERT_TRUE(pickle.has_value());
    EXPECT_EQ(pickle->value, std::nullopt);

    EXPECT_TRUE(QDir(dir.path()).entryList({"ostrel_v2*", "ostrel_xmpp_sm*"}).isEmpty())
        << QDir(dir.path()).entryList().join(' ').toStdString();
    // Only the first part of the path is tested: "media_playback/a.mp4" becomes "media_playback",
    // so the folder itself has to be gone, not just the file in it. A top-level name has no slash
    // and is tested whole.
    for (const QString &name : own)
        EXPECT_FALSE(QFileInfo::exists(dir.file(name.section('/', 0, 0)))) << name.toStdString();
    for (const QString &name : others)
        EXPECT_TRUE(QFileInfo::exists(dir.file(name))) << name.toStdString();
    EXPECT_FALSE(QFileInfo::exists(temp.file("ostrel_images")));
    EXPECT_FALSE(QFileInfo::exists(temp.file("ostrel_up_1700000000_photo.png")));
    EXPECT_TRUE(QFileInfo::exists(temp.file("unrelated.bin")));
}

namespace {

// Searches depth first, starting with the element itself, and returns the first field whose var
// matches, or null. The pointer leads into the given tree, so the caller must keep that tree alive
// while using it.
const xmpp::XmlElement *findField(const xmpp::XmlElement &e, const QString &var)
{
    if (e.name() == u"field" && e.attribute(u"var") == var)
        return &e;
    for (const xmpp::XmlElement &child : e.children())
        if (const auto *found = findField(child, var))
            return found;
    return nullptr;
}

// Points invite registration at the fixture's web endpoint for one scope.
class InviteEndpoint {
public:
    // The copy is taken in the initialiser, before the body changes the shared settings, so the
    // destructor can put back exactly what was there.
    InviteEndpoint() : _saved(inviteSettings())
    {
        inviteSettings().webHost = QStringLiteral("localhost");
        inviteSettings().port = quint16(ProsodyServer::shared().httpsPort());
        inviteSettings().caCertificateFiles = {ProsodyServer::shared().caFile()};
    }
    ~InviteEndpoint() { inviteSettings() = _saved; }

private:
    InviteSettings _saved;
};

} // namespace

TEST_F(SignInTest, RegistrationWithAnInviteSignsTheNewAccountIn)
{
    auto d = deps();
    d.defaultHost = QStringLiteral("localhost");
    OstrelApp app(configIn(dir, "reg"), d);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return !app.booting(); }, 5s));

    // The administrator creates an invite (XEP-0401), handed out as its text.
    const auto admin = creds(ProsodyServer::admin());
    spawn(app.onLogin(admin.jid, admin.password, admin.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s));
    // The same id goes into the stanza text and into sendRawIq, which needs it to pair the
    // server's answer with this request.
    const QString id = XmppService::newStanzaId();
    const QString iq = QStringLiteral("<iq type=\"set\" to=\"localhost\" id=\"%1\"><command "
                                      "xmlns=\"http://jabber.org/protocol/commands\" "
                                      "node=\"urn:xmpp:invite#create-account\" action=\"execute\"/></iq>")
                           .arg(id);
    const auto reply = runTask(app.xmpp()->parts().iq().sendRawIq(iq, id)).value_or(std::nullopt);
    ASSERT_TRUE(reply);
    const auto *uri = findField(*reply, QStringLiteral("uri"));
    ASSERT_TRUE(uri && uri->firstChild(u"value"));
    const QString inviteText = uri->firstChild(u"value")->text();
    ASSERT_TRUE(runTask(app.onSignOut()));

    // Lives until the end of the test, since both registrations below have to reach the fixture's
    // web endpoint.
    InviteEndpoint endpoint;
    app._applyInviteLink(inviteText); // "xmpp:localhost?register;preauth=…"
    ASSERT_TRUE(app.inviteToken().has_value());
    // Copied out now, because a successful registration clears the app's token and the second
    // attempt needs it again.
    const QString token = *app.inviteToken();
    // The server keeps accounts it has registered, so the process id makes the name new for this
    // run.
    const QString user = QStringLiteral("reg%1").arg(QCoreApplication::applicationPid());
    spawn(app.onRegister(user, "long-enough-1", token), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 30s)) << app.loginError().value_or("").toStdString();
    EXPECT_EQ(app.xmpp()->ownBareJid(), user + "@localhost");
    EXPECT_EQ(app.inviteToken(), std::nullopt);
    ASSERT_TRUE(runTask(app.onSignOut()));

    // The token is spent: its fixed text, and the token stays for another try.
    app.onPasteInvite(token);
    // Uses a fresh name with the used token, so the refusal can only be about the invite and not
    // about a name already taken. The assertion covers only that the task finished; its outcome is
    // in loginError.
    ASSERT_TRUE(runTask(app.onRegister(user + "b", "long-enough-1", token), 30s));
    EXPECT_EQ(app.loginError(), QString("This invite has expired or was already used."));
    EXPECT_FALSE(app.connecting());
    EXPECT_EQ(app.inviteToken(), token);
}

namespace {

// The start-up's channel step and its dependencies, as the program runs them (no host messenger).
class StartupSettings : public AppStartup {
public:
    // Only the two members named below are called on this object, so the arguments can stay empty.
    // The using lines place both in the public part, where a test body can reach them.
    StartupSettings() : AppStartup({}, nullptr, nullptr) {}
    using AppStartup::appDeps;
    using AppStartup::attachChannels;
};

// Sets the service settings in the environment for one scope.
class ServiceEnvironment {
public:
    explicit ServiceEnvironment(const QByteArray &port)
    {
        // All old values are collected before the first one is overwritten. Objects of this class
        // may be nested: the inner one saves the outer one's port and puts it back when its scope
        // ends.
        for (const char *name : {kServiceDomainEnvVar, kServicePortEnvVar, kServiceCaFilesEnvVar})
            _saved.emplace_back(name, qgetenv(name));
        qputenv(kServiceDomainEnvVar, "localhost");
        qputenv(kServicePortEnvVar, port);
        qputenv(kServiceCaFilesEnvVar, ProsodyServer::shared().caFile().toUtf8());
    }
    ~ServiceEnvironment()
    {
        for (const auto &[name, value] : _saved)
            qputenv(name, value);
        // The invite settings are process-wide too, and the start-up step run under this
        // environment may have filled them from it, so they go back to their defaults for the
        // tests that follow.
        inviteSettings() = InviteSettings{};
    }

private:
    std::vector<std::pair<const char *, QByteArray>> _saved;
};

// Needs an app signed in as the administrator. A missing reply, a reply without the uri field and
// a field without a value all give an empty string, which the caller must check.
QString createInvite(OstrelApp &app)
{
    const QString id = XmppService::newStanzaId();
    const QString iq = QStringLiteral("<iq type=\"set\" to=\"localhost\" id=\"%1\"><command "
                                      "xmlns=\"http://jabber.org/protocol/commands\" "
                                      "node=\"urn:xmpp:invite#create-account\" action=\"execute\"/></iq>")
                           .arg(id);
    const auto reply = runTask(app.xmpp()->parts().iq().sendRawIq(iq, id)).value_or(std::nullopt);
    const auto *uri = reply ? findField(*reply, QStringLiteral("uri")) : nullptr;
    return uri && uri->firstChild(u"value") ? uri->firstChild(u"value")->text() : QString();
}

} // namespace

// Started with the service settings pointing at the fixture, registration goes there like the sign-in does;
// with the service away the page says it could not be reached.
TEST_F(SignInTest, InviteRegistrationUsesTheServiceSettingsTheProgramRunsWith)
{
    // Has to exist before the start-up object's steps run, as the port and CA file are meant to
    // come from these variables and not from deps().
    ServiceEnvironment environment(QByteArray::number(ProsodyServer::shared().httpsPort()));
    // Clears what an earlier test may have left, so a registration that reaches the fixture shows
    // that the start-up step supplied the address.
    inviteSettings() = InviteSettings{};
    StartupSettings startup;
    startup.attachChannels();
    OstrelAppDeps d = startup.appDeps();
    const OstrelAppDeps test = deps();
    // Only the keychain, its waiting time and the account object factories come from the test set.
    // The connection settings stay those of the start-up object, because they are what this test
    // is about.
    d.secureStore = test.secureStore;
    d.keychainReadyWait = test.keychainReadyWait;
    d.createChatBloc = test.createChatBloc;
    d.attachEncryption = test.attachEncryption;
    OstrelApp app(configIn(dir, "envreg"), d);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return !app.booting(); }, 5s));
    const auto admin = creds(ProsodyServer::admin());
    spawn(app.onLogin(admin.jid, admin.password, admin.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s));
    const QString invite = createInvite(app);
    ASSERT_FALSE(invite.isEmpty());
    ASSERT_TRUE(runTask(app.onSignOut()));

    app._applyInviteLink(invite);
    ASSERT_TRUE(app.inviteToken().has_value());
    const QString token = *app.inviteToken();
    const QString user = QStringLiteral("envreg%1").arg(QCoreApplication::applicationPid());
    spawn(app.onRegister(user, "long-enough-1", token), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 30s)) << app.loginError().value_or("").toStdString();
    EXPECT_EQ(app.xmpp()->ownBareJid(), user + "@localhost");
    EXPECT_EQ(app.loginError(), std::nullopt);
    ASSERT_TRUE(runTask(app.onSignOut()));

    // Nothing listens on the configured port any more: the page says so instead of a bare failure.
    {
        // Finds a port with no listener: the system picks a free one, and closing the server gives
        // it up again. The number must be read before close(), since a server that is not
        // listening reports port 0.
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        const QByteArray port = QByteArray::number(closed.serverPort());
        closed.close();
        ServiceEnvironment away(port);
        // Changing the variables alone does not reach settings already filled in, so the channel
        // step runs again to take over the closed port.
        startup.attachChannels();
        app.onPasteInvite(token);
        ASSERT_TRUE(runTask(app.onRegister(user + "b", "long-enough-1", token), 30s));
        const QString error = app.loginError().value_or(QString());
        // Only the start of the text is compared, which leaves room for a technical detail after
        // it.
        EXPECT_TRUE(error.startsWith(QStringLiteral("Could not reach localhost to create the account."))) << error.toStdString();
        EXPECT_FALSE(app.connecting());
    }
}

// The login form keeps no password after a sign-out, and no name either after a wipe.
TEST_F(SignInTest, SignOutAndWipeLeaveNoPasswordInTheLoginForm)
{
    auto d = deps();
    d.defaultHost = QStringLiteral("localhost");
    TempDir temp;
    d.wipe.documentsDir = dir.path();
    d.wipe.tempDir = temp.path();
    d.wipe.wipeNativeState = []() -> QCoro::Task<> { co_return; };
    OstrelApp app(configIn(dir), d);
    OstrelRootView view(&app, nullptr, &theme);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
    const auto alice = creds(ProsodyServer::alice());
    // Both passes use one app and one view, so the second also shows that signing in works after a
    // sign-out. The order matters for the name: the first pass must leave "alice" in its field,
    // the second must empty it.
    for (const bool wipe : {false, true}) {
        SCOPED_TRACE(wipe ? "wipe" : "sign-out");
        // Fetched while the login page is showing and used again after the shell has come and
        // gone, so the checks below look at the very fields that were filled in.
        LoginScreen *login = view.loginScreen();
        login->userField()->setText(QStringLiteral("alice"));
        login->passwordField()->setText(alice.password);
        // The eye shows the password in clear before signing in.
        QTest::mouseClick(login->eyeButton(), Qt::LeftButton);
        // Confirms that the password is now readable, so the later obscure check proves a reset
        // and not just an untouched default.
        ASSERT_FALSE(login->obscure());
        QTest::mouseClick(login->submitButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s)) << app.loginError().value_or("").toStdString();
        ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "shell"; }, 10s));
        if (wipe)
            ASSERT_TRUE(runTask(app.onWipeAll(), 30s));
        else
            ASSERT_TRUE(runTask(app.onSignOut()));
        ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
        EXPECT_EQ(login->passwordField()->text(), QString());
        EXPECT_EQ(login->confirmField()->text(), QString());
        EXPECT_TRUE(login->obscure());
        EXPECT_EQ(login->passwordField()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(login->userField()->text(), wipe ? QString() : QStringLiteral("alice"));
    }
}

// Follows one account through the real window: recovery code, conversation list, opened chat, a
// sent message, both themes and sign-out. The parts build on one another, so their order cannot be
// changed freely.
TEST_F(SignInTest, SignedInRootViewShowsTheConversationsThenTheOpenChat)
{
    // The product's account objects: the chat state manager and the encryption layer.
    auto d = deps();
    const OstrelAppDeps standard = OstrelAppDeps::standard();
    d.createChatBloc = standard.createChatBloc;
    d.attachEncryption = standard.attachEncryption;
    OstrelApp app(configIn(dir, "shell"), d);
    OstrelRootView view(&app, nullptr, &theme);
    view.resize(1200, 800);
    view.show();
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
    const auto carol = creds(ProsodyServer::carol());
    spawn(app.onLogin(carol.jid, carol.password, carol.host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected(); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "shell"; }, 5s));
    ASSERT_NE(view.shell(), nullptr);

    // A new account's encryption keys come with a recovery code, shown once over the shell.
    RecoveryPhraseBackupDialog *backup = nullptr;
    // The dialog is a window of its own and not a child to be found in the shell, so the top-level
    // widgets are searched until a visible one turns up.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *dlg = qobject_cast<RecoveryPhraseBackupDialog *>(w); dlg && dlg->isVisible())
                    backup = dlg;
            return backup != nullptr;
        },
        30s));
    // Five groups of four characters with a dash and a sixth without one, so the whole code is 29
    // characters long.
    EXPECT_TRUE(QRegularExpression("^([A-Z0-9]{4}-){5}[A-Z0-9]{4}$").match(backup->codeLabel()->text()).hasMatch())
        << backup->codeLabel()->text().toStdString();
    QTest::mouseClick(backup->savedButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !backup || !backup->isVisible(); }, 2s));

    // The conversation list follows the account's manager.
    ChatSession session;
    session.remoteJid = ProsodyServer::bob().jid();
    session.lastActivityAt = QDateTime::currentMSecsSinceEpoch();
    session.unreadCount = 2;
    // Written straight into the account's database, without a message from bob. The row and the
    // badge of 2 can therefore appear only if the list and the counter follow the database.
    ASSERT_TRUE(runTask(app.database()->upsertSession(session)));
    auto *roster = qobject_cast<VomoRosterPanel *>(view.shell()->roster());
    ASSERT_NE(roster, nullptr);
    ASSERT_TRUE(waitUntil([&] { return roster->tree()->rowRect(session.remoteJid).has_value(); }, 10s));
    EXPECT_TRUE(roster->isVisible());
    EXPECT_EQ(app.badge(), 2);
    // The call window covers the shell but stays hidden (and lets clicks through) while no call is shown.
    auto *surface = view.shell()->findChild<CallSurface *>(QStringLiteral("callSurface"));
    ASSERT_NE(surface, nullptr);
    EXPECT_FALSE(surface->isVisible());
    saveScreenshot(&view, "root_view_shell_roster");

    // The chat pane is made ahead, hidden, while no chat is open.
    VomoChatPaneShellSlot *slot = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            slot = view.shell()->findChild<VomoChatPaneShellSlot *>();
            return slot && slot->pane();
        },
        10s));
    // Remembered so that the pane shown after the click can be compared with it. Together with the
    // count of one slot, this shows that the prepared pane is used and no second one is built.
    VomoChatPane *ahead = slot->pane();
    EXPECT_FALSE(slot->isVisible());
    EXPECT_NE(view.shell()->mainPane(), slot);

    // Opening the conversation shows that pane.
    QTest::mouseClick(roster->tree(), Qt::LeftButton, {}, roster->tree()->rowRect(session.remoteJid)->center());
    ASSERT_TRUE(waitUntil([&] { return slot->isVisible(); }, 10s));
    EXPECT_EQ(slot->pane(), ahead);
    EXPECT_EQ(view.shell()->findChildren<VomoChatPaneShellSlot *>().size(), 1);
    auto *bloc = qobject_cast<ChatBloc *>(app.bloc());
    EXPECT_EQ(bloc->state()->activeChatJid, session.remoteJid);
    // The composer under the list sends what is typed with Enter; the row shows in the chat.
    auto *composer = slot->pane()->findChild<VomoComposer *>();
    ASSERT_NE(composer, nullptr);
    composer->field()->setFocus();
    QTest::keyClicks(composer->field(), QStringLiteral("hello from the composer"));
    QTest::keyClick(composer->field(), Qt::Key_Return);
    // The outgoing flag is checked with the text, so only the account's own row counts. The field
    // is checked separately afterwards, since it may be cleared later than the row appears.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const MessageRef &m : bloc->state()->activeMessages)
                if (m->body == QStringLiteral("hello from the composer") && m->isOutgoing)
                    return true;
            return false;
        },
        10s));
    EXPECT_TRUE(waitUntil([&] { return composer->field()->toPlainText().isEmpty(); }, 5s));
    QTest::qWait(300);
    saveScreenshot(&view, "root_view_shell_chat_light");
    // With no transition time the dark theme applies at once, so the picture does not catch
    // colours halfway between the two themes.
    theme.setSwitchDuration(0);
    app.setThemePref("dark");
    QTest::qWait(300);
    saveScreenshot(&view, "root_view_shell_chat_dark");

    // Sign-out drops the shell with the account.
    ASSERT_TRUE(runTask(app.onSignOut()));
    EXPECT_EQ(view.currentPage(), "login");
    EXPECT_EQ(view.shell(), nullptr);
}
