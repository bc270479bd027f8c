/*
 * Tests application start-up, from the functions that turn arguments, environment values and
 * settings into a profile, data folder, service endpoint or invite link, up to complete runs of
 * AppStartup. The functions are checked through inputs and expected results. The complete runs go
 * through RecordingStartup, which logs steps by name and then either hands them to the base class
 * or leaves them out, so a test can compare the order and inspect the resulting state. The later
 * tests switch on the real root view or media services. Environment variables, the pixmap cache
 * and the media resolver are process-wide, so tests must put back what they change.
 */
#include "presentation/app_state/app_startup.h"

#include "crypto/e2e/e2e_media_crypto.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/service_tls.h"
#include "data/network/credentials/credential_store.h"
#include "data/network/credentials/keychain_secure_store.h"
#include "data/network/xmpp_service.h"
#include "presentation/app_state/ostrel_app.h"
#include "presentation/ostrel_root_view.h"

#include "tests/support/coro_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/core/tls_test_server.h"

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QPixmapCache>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Sets or unsets OSTREL_INSTANCE for one scope.
class InstanceEnv {
public:
    explicit InstanceEnv(const std::optional<QByteArray> &value)
    {
        // Presence is saved apart from the value because qgetenv() gives an empty array both for
        // an unset variable and for one set to nothing.
        _had = qEnvironmentVariableIsSet(kInstanceEnvVar);
        _old = qgetenv(kInstanceEnvVar);
        if (value)
            qputenv(kInstanceEnvVar, *value);
        else
            qunsetenv(kInstanceEnvVar);
    }
    // A variable that was unset before is unset again rather than left empty, since the two states
    // are different inputs to the profile rules.
    ~InstanceEnv()
    {
        if (_had)
            qputenv(kInstanceEnvVar, _old);
        else
            qunsetenv(kInstanceEnvVar);
    }

private:
    bool _had;
    QByteArray _old;
};

// The real keychain, counting what the application asks of it.
class CountingKeychain final : public SecureStore {
public:
    explicit CountingKeychain(QString service) : inner(std::move(service)) {}
    QCoro::Task<SecureStoreRead> read(QString key, std::chrono::milliseconds timeout) override
    {
        // Counted before the inner call is awaited, so a read that fails or times out counts too.
        ++reads;
        co_return co_await inner.read(std::move(key), timeout);
    }
    // Writes and removals pass through uncounted; only reads and readiness waits are of interest
    // to the start-up test.
    QCoro::Task<SecureStoreStatus> write(QString key, QString value, std::chrono::milliseconds timeout) override
    {
        co_return co_await inner.write(std::move(key), std::move(value), timeout);
    }
    QCoro::Task<SecureStoreStatus> remove(QString key, std::chrono::milliseconds timeout) override
    {
        co_return co_await inner.remove(std::move(key), timeout);
    }
    QCoro::Task<SecureStoreStatus> removeAll(std::chrono::milliseconds timeout) override
    {
        co_return co_await inner.removeAll(timeout);
    }
    QCoro::Task<bool> waitUntilAvailable(std::chrono::milliseconds timeout) override
    {
        ++readinessWaits;
        co_return co_await inner.waitUntilAvailable(timeout);
    }
    // Public so that a test can clear the underlying keychain itself, while start-up is given the
    // counting wrapper.
    KeychainSecureStore inner;
    // The counters are not reset during the object's life, so a test that wants the numbers of one
    // start needs a new object for it.
    int reads = 0;
    int readinessWaits = 0;
};

// Start-up with the platform steps recorded instead of run; profile, data root and theme steps are real.
class RecordingStartup : public AppStartup {
public:
    // In documents(std::move(documents)) the outer name is the member and the inner one the
    // parameter, which hides the member there.
    RecordingStartup(QStringList args, QString documents, QMainWindow *window = nullptr)
        : AppStartup(std::move(args), nullptr, window), documents(std::move(documents))
    {
    }
    // Filled in call order. Each override appends its name before doing anything else, so a step
    // that throws is still the last entry.
    QStringList steps;
    // Handed out by documentsDirectory(), which puts the data root inside the test's temporary
    // folder.
    QString documents;
    // Both switches are off by default and must be set before run(), since the overrides look at
    // them when their step comes up.
    bool realRootView = false;
    bool realMediaServices = false;
    // In place of the product's keychain service, with the account's server where nothing listens.
    std::shared_ptr<SecureStore> secureStore;

protected:
    void installFeedbackLog() override { steps << "feedbackLog"; }
    void limitImageCache() override
    {
        steps << "imageCache";
        // Really applied, because the cache limit is one of the results checked after a run.
        AppStartup::limitImageCache();
    }
    void installMediaServices() override
    {
        steps << "mediaServices";
        if (realMediaServices)
            AppStartup::installMediaServices();
    }
    void initMediaPlayer() override { steps << "mediaPlayer"; }
    void attachChannels() override { steps << "channels"; }
    // The co_return makes this body a coroutine, so the caller can await a step that has nothing
    // to do.
    QCoro::Task<> initDesktop() override
    {
        steps << "desktop";
        co_return;
    }
    QCoro::Task<> initUpdater() override
    {
        steps << "updater";
        co_return;
    }
    void readProfileAndInvite() override
    {
        steps << "profile";
        AppStartup::readProfileAndInvite();
    }
    // Supplies an input and adds nothing to steps, so the expected order has no entry for it.
    QCoro::Task<QString> documentsDirectory() override { co_return documents; }
    QCoro::Task<> createDataRoot() override
    {
        steps << "dataRoot";
        // Awaiting the base keeps the step open until its work is done and lets its exceptions
        // travel on to the caller.
        co_await AppStartup::createDataRoot();
    }
    QCoro::Task<> restoreWindowGeometry() override
    {
        steps << "geometry";
        co_await AppStartup::restoreWindowGeometry();
    }
    QCoro::Task<> loadThemePref() override
    {
        steps << "theme";
        co_await AppStartup::loadThemePref();
    }
    QCoro::Task<> loadShownImages() override
    {
        steps << "shownImages";
        co_return;
    }
    OstrelAppDeps appDeps() override
    {
        OstrelAppDeps deps = AppStartup::appDeps();
        // Without a store the base dependencies are returned unchanged. With one, the connection
        // is pointed at port 1 without TLS, so reaching the shell cannot depend on a server
        // answering.
        if (secureStore) {
            deps.secureStore = secureStore;
            deps.xmppOptions.port = 1;
            deps.xmppOptions.tls = false;
        }
        return deps;
    }
    void startRootView() override
    {
        steps << "rootView";
        if (realRootView)
            AppStartup::startRootView();
    }
    void hideSplashAfterFirstFrame() override
    {
        steps << "splash";
        // Runs the base step even when startRootView() was only recorded, so that step has to cope
        // with there being no root view.
        AppStartup::hideSplashAfterFirstFrame();
    }
};

} // namespace

// The first argument starting with either "instance=" or "--instance=" decides, and the
// environment counts only when none does. The value is kept as written, including outer spaces:
// "instance= two words " gives " two words ".
TEST(InstanceProfile, ArgumentsAndEnvironmentTable)
{
    struct Case {
        QStringList args;
        // No value stands for an unset variable, an empty string for one set to nothing; both lead
        // to the empty profile.
        std::optional<QString> env;
        QString expected;
    };
    const QList<Case> cases = {
        {{}, std::nullopt, ""},
        {{"x", "instance=work", "--instance=home"}, std::nullopt, "work"},
        {{"--instance=home", "instance=work"}, std::nullopt, "home"},
        {{"--instance="}, QString("test"), ""}, // an empty first match wins over the environment
        {{"x"}, QString("test"), "test"},
        {{}, QString(""), ""},
        {{"--instance", "instance"}, QString("env"), "env"}, // without "=" neither form matches
        {{"-instance=a"}, std::nullopt, ""},
        {{"ostrel://join?token=abcdefgh12", "instance= two words "}, std::nullopt, " two words "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(instanceProfileFrom(c.args, c.env), c.expected) << c.args.join(' ').toStdString();
}

// The first block closes before the second opens, so the second InstanceEnv saves the original
// state and not "test".
TEST(InstanceProfile, EnvironmentVariableIsRead)
{
    {
        InstanceEnv env(QByteArray("test"));
        EXPECT_EQ(instanceProfileEnvironment(), QString("test"));
    }
    {
        InstanceEnv env(std::nullopt);
        EXPECT_EQ(instanceProfileEnvironment(), std::nullopt);
    }
}

// An empty profile uses the documents folder itself; others get a folder below "instances". Names
// that are "." or ".." or that hold a slash, backslash or line break are refused, while "..hidden"
// is an ordinary folder name and passes.
TEST(InstanceProfile, ProfilesThatWouldLeaveInstancesAreRefused)
{
    const QString docs = "/data/docs";
    EXPECT_EQ(dataRootFor(docs, ""), docs);
    EXPECT_EQ(dataRootFor(docs, "work"), "/data/docs/instances/work");
    EXPECT_EQ(dataRootFor(docs, "two words"), "/data/docs/instances/two words");
    EXPECT_EQ(dataRootFor(docs, "..hidden"), "/data/docs/instances/..hidden");
    for (const QString &bad : {QString(".."), QString("."), QString("../x"), QString("a/b"), QString("/etc"),
                               QString("a/"), QString("a\\b"), QString("x\ny"), QString("a//b")}) {
        // The check that returns a problem and the function that throws must agree, so every
        // refused name is put to both.
        EXPECT_TRUE(instanceProfileProblem(bad).has_value()) << bad.toStdString();
        try {
            (void)dataRootFor(docs, bad);
            // Reached only when no exception was thrown; it records the failure and lets the loop
            // go on to the remaining names.
            ADD_FAILURE() << "accepted " << bad.toStdString();
        } catch (const InstanceProfileError &e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("The instance profile")) << e.what();
        }
    }
}

// Outer spaces are dropped and letters lowered. Anything that is not a plain host name gives the
// default as a whole, never a usable part of the input: "evil.org/path" does not become
// "evil.org".
TEST(ServiceDomain, PlainHostNamesAreTakenElseTheDefault)
{
    const std::pair<std::optional<QString>, QString> cases[] = {
        {std::nullopt, "ostrel.chat"},
        {QString("example.org"), "example.org"},
        {QString("  Chat.Example.ORG "), "chat.example.org"},
        {QString("localhost"), "localhost"},
        {QString(""), "ostrel.chat"},
        {QString("   "), "ostrel.chat"},
        {QString("evil.org/path"), "ostrel.chat"},
        {QString("user@example.org"), "ostrel.chat"},
        {QString("exa mple.org"), "ostrel.chat"},
        {QString("-bad.org"), "ostrel.chat"},
        {QString("example..org"), "ostrel.chat"},
    };
    for (const auto &[configured, expected] : cases)
        EXPECT_EQ(serviceDomainFrom(configured), expected) << configured.value_or("(unset)").toStdString();
}

// A port counts only as a whole number from 1 to 65535, otherwise 443 is used. So 65536, one more
// than 16 bits can hold, falls back, and "12ab" is not cut down to 12.
TEST(ServiceEndpoint, PortAndTrustedAuthoritiesFromSettings)
{
    TempDir dir;
    const QString ca = dir.path() + "/ca.crt";
    QFile file(ca);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Just the opening line of a certificate, which is enough here because the file is listed for
    // being there, not for parsing.
    file.write("-----BEGIN CERTIFICATE-----\n");
    file.close();
    const QString folder = dir.path();
    const QString missing = dir.path() + "/none.crt";

    struct Case {
        std::optional<QString> port;
        std::optional<QString> caFiles;
        ServiceEndpoint expected;
    };
    // In the last row the colons split the text into a missing file, the certificate, an empty
    // entry and a folder; only the certificate is expected back.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {443, {}}},
        {QString("5281"), std::nullopt, {5281, {}}},
        {QString(" 443 "), QString(""), {443, {}}},
        {QString("0"), std::nullopt, {443, {}}},
        {QString("65536"), std::nullopt, {443, {}}},
        {QString("12ab"), std::nullopt, {443, {}}},
        {QString("-1"), std::nullopt, {443, {}}},
        {std::nullopt, ca, {443, {ca}}},
        // A missing file or a folder is left out; what remains is still trusted.
        {std::nullopt, missing + ":" + ca + "::" + folder, {443, {ca}}},
    };
    for (const auto &c : cases) {
        const ServiceEndpoint got = serviceEndpointFrom(c.port, c.caFiles);
        EXPECT_EQ(got.port, c.expected.port) << c.port.value_or("(unset)").toStdString();
        EXPECT_EQ(got.caFiles, c.expected.caFiles) << c.caFiles.value_or("(unset)").toStdString();
    }
}

// Arguments that do not qualify are skipped, so a link is found in any position. The one that
// qualifies is returned whole, with surrounding text, rather than reduced to its token.
TEST(InviteArgument, OnlyLinksAreTaken)
{
    EXPECT_EQ(inviteArgumentFrom({}), std::nullopt);
    EXPECT_EQ(inviteArgumentFrom({"abcdefgh12"}), std::nullopt); // a bare token is not a link
    EXPECT_EQ(inviteArgumentFrom({"--instance=a", "ostrel://join?token=abcdefgh12"}),
              QString("ostrel://join?token=abcdefgh12"));
    EXPECT_EQ(inviteArgumentFrom({"https://ostrel.chat/join/abcdefgh12"}), QString("https://ostrel.chat/join/abcdefgh12"));
    EXPECT_EQ(inviteArgumentFrom({"see preauth=abcdefgh12"}), QString("see preauth=abcdefgh12"));
    // The form is right but a token of five characters is too short; the accepted ones above have
    // ten.
    EXPECT_EQ(inviteArgumentFrom({"ostrel://join?token=short"}), std::nullopt);
    EXPECT_EQ(inviteArgumentFrom({"join", "ostrel://join?token=second1234"}), QString("ostrel://join?token=second1234"));
}

TEST(AppStartupTest, StepsRunInOrderAndBuildTheDataRoot)
{
    TempDir docs;
    // Clears the variable so that a profile set in the shell running the tests cannot move the
    // data root.
    InstanceEnv env(std::nullopt);
    RecordingStartup startup({"ostrel://join?token=abcdefgh12"}, docs.path());
    ASSERT_TRUE(runTask(startup.run()));
    // The profile has to be known before the data root, because the folder is derived from it. A
    // new step in AppStartup needs its place in this list.
    EXPECT_EQ(startup.steps, (QStringList{"feedbackLog", "imageCache", "mediaServices", "mediaPlayer", "channels", "desktop", "updater",
                                          "profile", "dataRoot", "geometry", "theme", "shownImages", "rootView",
                                          "splash"}));
    EXPECT_EQ(startup.dataRoot(), docs.path());
    EXPECT_EQ(startup.instanceProfile(), QString());
    EXPECT_EQ(startup.inviteArgument(), QString("ostrel://join?token=abcdefgh12"));
    // Nothing is stored in the fresh folder, so this is the default.
    EXPECT_EQ(startup.themePref(), QString("light"));
    // QPixmapCache counts in kilobytes, so 200 * 1024 is 200 MB.
    EXPECT_EQ(QPixmapCache::cacheLimit(), 200 * 1024);
}

TEST(AppStartupTest, EnvironmentProfileGetsItsOwnFolder)
{
    TempDir docs;
    InstanceEnv env(QByteArray("test"));
    RecordingStartup startup({}, docs.path());
    ASSERT_TRUE(runTask(startup.run()));
    EXPECT_EQ(startup.instanceProfile(), QString("test"));
    EXPECT_EQ(startup.dataRoot(), docs.file("instances/test"));
    // Shows that the folder was made on disk and its path not merely computed.
    EXPECT_TRUE(QDir(docs.file("instances/test")).exists());
}

TEST(AppStartupTest, RefusedProfileStopsBeforeTheDataRootAndTheRootView)
{
    TempDir docs;
    InstanceEnv env(std::nullopt);
    RecordingStartup startup({"--instance=../../escape"}, docs.path());
    std::optional<QString> error;
    // The coroutine catches the exception itself and passes the text out by reference, so the test
    // does not rely on how runTask() treats exceptions. Both referenced objects outlive the call.
    runTask([](RecordingStartup &s, std::optional<QString> &out) -> QCoro::Task<> {
        try {
            co_await s.run();
        } catch (const InstanceProfileError &e) {
            out = QString::fromUtf8(e.what());
        }
    }(startup, error));
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->contains("../../escape")) << error->toStdString();
    // The step is recorded before the base refuses the profile, and no dataRoot entry follows it.
    EXPECT_EQ(startup.steps.last(), QString("profile"));
    // Joined unchecked, the path would be instances/../../escape below the documents folder. The
    // first ".." cancels "instances" and the second leaves the documents folder, which gives the
    // place looked at here.
    EXPECT_FALSE(QDir(docs.path() + "/../escape").exists());
    EXPECT_EQ(startup.rootView(), nullptr);
}

TEST(AppStartupTest, SplashIsHiddenOnlyAfterTheRootViewsFirstFrame)
{
    TempDir docs;
    InstanceEnv env(std::nullopt);
    // Declared before the startup object, so the window is destroyed after it.
    QMainWindow window;
    RecordingStartup startup({"--instance=splash"}, docs.path(), &window);
    startup.realRootView = true;
    ASSERT_TRUE(runTask(startup.run()));
    ASSERT_NE(startup.rootView(), nullptr);
    EXPECT_EQ(window.centralWidget(), startup.rootView());
    EXPECT_FALSE(startup.splashHidden()); // nothing painted yet
    // Waiting lets events be handled, and with them the first paint that hides the splash.
    EXPECT_TRUE(waitUntil([&] { return startup.splashHidden(); }, 5s));
    // The profile has no credentials of its own stored: the login page after the reads.
    EXPECT_TRUE(waitUntil([&] { return startup.rootView()->currentPage() == "login"; }, 10s));
    EXPECT_EQ(startup.dataRoot(), docs.file("instances/splash"));
}

// The product's start with the real keychain: an empty one is one read and then the login page with nothing
// waited for; a stored account signs in by itself and shows the shell.
TEST(AppStartupTest, LoginPageAfterOneReadOfAnEmptyKeychainAndAStoredAccountSignsInByItself)
{
    // Each pass builds its own folder, keychain wrapper, window and startup, so nothing counted or
    // shown in the first carries over.
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored account" : "empty keychain");
        TempDir docs;
        InstanceEnv env(std::nullopt);
        // The process id in the service name keeps test processes running side by side out of each
        // other's entries.
        auto keychain = std::make_shared<CountingKeychain>(
            QStringLiteral("ostrel-startup-test-%1").arg(QCoreApplication::applicationPid()));
        // Cleared before as well as after, because a failed assertion leaves the loop without
        // reaching the clean-up at its end.
        ASSERT_TRUE(runTask(keychain->inner.removeAll(std::chrono::seconds(10))));
        const StoredCredentials alice{"alice@127.0.0.1", "alicepass", "127.0.0.1"};
        if (stored) {
            // Saved through CredentialStore, so start-up has to read back exactly what the product
            // writes.
            ASSERT_TRUE(runTask(CredentialStore(keychain).save(alice)));
        }
        QMainWindow window;
        RecordingStartup startup({}, docs.path(), &window);
        startup.realRootView = true;
        startup.secureStore = keychain;
        ASSERT_TRUE(runTask(startup.run()));
        OstrelRootView *view = startup.rootView();
        ASSERT_NE(view, nullptr);
        // The signal reports only later changes, so the list is seeded with the page shown now.
        QStringList pages{view->currentPage()};
        QObject::connect(view, &OstrelRootView::pageChanged, view, [&] {
            // A signal that repeats the current page adds no entry, which keeps the exact
            // comparison below meaningful.
            if (pages.last() != view->currentPage())
                pages << view->currentPage();
        });
        const QString expected = stored ? "shell" : "login";
        ASSERT_TRUE(waitUntil([&] { return view->currentPage() == expected; }, 10s)) << pages.join(' ').toStdString();
        // Comparing the whole list also rules out a login page flashing up before the shell of a
        // stored account.
        EXPECT_EQ(pages, QStringList({"busy", expected}));
        // The count covers the wrapper's whole life, so saving the account above must not read
        // either.
        EXPECT_EQ(keychain->reads, 1);
        EXPECT_EQ(keychain->readinessWaits, 0);
        if (stored) {
            // An assertion, because the next line goes through the pointer.
            ASSERT_NE(startup.app()->xmpp(), nullptr);
            EXPECT_EQ(startup.app()->xmpp()->ownBareJid(), alice.jid);
            ASSERT_TRUE(runTask(startup.app()->teardownConnection()));
        }
        ASSERT_TRUE(runTask(keychain->inner.removeAll(std::chrono::seconds(10))));
    }
}

// Started as the demo starts it (the service's CA given through OSTREL_SERVICE_CA_FILES): media of an encrypted
// chat is downloaded from the service over its TLS and opened by the resolver installed at start-up.
TEST(AppStartupTest, MediaOfAnEncryptedChatIsFetchedOverTheServicesTlsAndDecrypted)
{
    TlsTestServer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    const QByteArray plain = QByteArray("a voice note, sealed for this chat ").repeated(200);
    const E2eEncryptedMedia sealed = encryptMediaNow(plain);
    // The server holds only the ciphertext; key and nonce are handed to encryptedMediaLocalPath()
    // directly.
    server.route(QStringLiteral("/upload/voice-blob.bin"), {200, sealed.ciphertext});
    const QString url = server.url(QStringLiteral("/upload/voice-blob.bin")).toString();

    TempDir docs;
    InstanceEnv env(std::nullopt);
    const QByteArray oldCa = qgetenv(kServiceCaFilesEnvVar);
    // Has to be in place before run(), where the media services are installed.
    qputenv(kServiceCaFilesEnvVar, server.caFile().toUtf8());
    // The TLS settings and the resolver are process-wide. A destructor clears them even when an
    // assertion returns early, so later tests do not inherit this server's CA.
    struct Restore {
        QByteArray old;
        ~Restore()
        {
            qputenv(kServiceCaFilesEnvVar, old);
            ServiceTls::configure({});
            setEncryptedMediaResolver({});
        }
    } restore{oldCa};
    // Starting without a resolver means that a successful fetch below can only come from the one
    // run() installs.
    setEncryptedMediaResolver({});
    RecordingStartup startup({}, docs.path());
    startup.realMediaServices = true;
    ASSERT_TRUE(runTask(startup.run()));

    const auto path = runTask(encryptedMediaLocalPath(url, sealed.keyB64, sealed.nonceB64, QStringLiteral(".m4a")));
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->endsWith(QStringLiteral(".m4a"))) << path->toStdString();
    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The text is 35 bytes repeated 200 times, so all 7000 bytes must come back unchanged.
    EXPECT_EQ(file.readAll(), plain);
    // One request shows that the bytes came from the service and were not fetched twice.
    EXPECT_EQ(server.requestCount(QStringLiteral("/upload/voice-blob.bin")), 1);
}
