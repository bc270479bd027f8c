// Signing in through the login screen against the Prosody fixture.
#include "tests/app/app_test_support.h"

#include "data/network/credentials/keychain_secure_store.h"
#include "data/network/xmpp_service.h"
#include "presentation/entry/login_screen.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/theme/vomo_theme_controller.h"

#include "tests/support/coro_helpers.h"
#include "tests/support/prosody_fixture.h"
#include "tests/support/temp_dir.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

// The order matters: the secure store is emptied before the app starts, the rejected attempt comes
// before the good one, and sign-out runs while the connection is still up.
TEST(LoginScreenWithProsody, BareUserNameSignsInOnTheDefaultDomainAndTheShellFollows)
{
    auto &server = ProsodyServer::shared();
    // The server is shared, so it is started only when it is not running yet; a failed start ends
    // the test with the server's own error text.
    if (!server.running()) {
        ASSERT_TRUE(server.start()) << server.error().toStdString();
    }
    // The process id in the name keeps test processes running at the same time out of each other's
    // entries.
    auto keychain = std::make_shared<KeychainSecureStore>(
        QStringLiteral("ostrel-entry-test-%1").arg(QCoreApplication::applicationPid()));
    runTask(keychain->removeAll(std::chrono::seconds(10)));
    TempDir dir;
    auto deps = quickDeps(keychain);
    deps.xmppOptions.port = quint16(server.httpsPort());
    deps.xmppOptions.caCertificateFiles = {server.caFile()};
    deps.defaultHost = QStringLiteral("localhost");
    VomoThemeController theme;
    OstrelApp app(configIn(dir, "entry"), deps);
    OstrelRootView view(&app, nullptr, &theme);
    view.resize(900, 860);
    view.show();
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));

    // A wrong password first: the error line, the login stays.
    const TestAccount bob = ProsodyServer::bob();
    LoginScreen *screen = view.loginScreen();
    // Only the part before '@' is typed; the domain has to come from defaultHost, which the
    // ownBareJid check below confirms.
    screen->userField()->setText(bob.jid().section('@', 0, 0));
    screen->passwordField()->setText("not-the-password");
    QTest::keyClick(screen->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return app.loginError().has_value(); }, 20s));
    EXPECT_EQ(screen->messageLine()->text(), QString("Incorrect username or password."));
    // The error can be set before the attempt has wound down, and a click on a disabled button
    // would be lost.
    ASSERT_TRUE(waitUntil([&] { return !app.connecting() && screen->submitButton()->isEnabled(); }, 10s));

    screen->passwordField()->setText(bob.password);
    QTest::mouseClick(screen->submitButton(), Qt::LeftButton);
    // Checked with no wait after the click, so the button must be disabled within the click
    // itself.
    EXPECT_FALSE(screen->submitButton()->isEnabled()); // busy until connected
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "shell"; }, 20s));
    ASSERT_NE(app.xmpp(), nullptr);
    EXPECT_EQ(app.xmpp()->ownBareJid(), bob.jid());
    ASSERT_TRUE(runTask(app.onSignOut()));
    EXPECT_EQ(view.currentPage(), "login");
    runTask(keychain->removeAll(std::chrono::seconds(10)));
}
