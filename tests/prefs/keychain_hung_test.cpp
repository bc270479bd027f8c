// A Secret Service that takes every call and never answers, on a private bus started here: the secure
// store's calls must end at their time-out and the credential store must degrade as documented.
#include "data/network/credentials/credential_store.h"
#include "data/network/connection/durable_diag.h"
#include "data/network/credentials/keychain_secure_store.h"

#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::test::runTask;

namespace {

// Plain ASCII without quotes or backslashes, so JSON escaping would leave it unchanged and a
// simple search of the log finds it.
const QString kPassword = QStringLiteral("never-logged-pw-7731");

// Accepts every method call on the secrets paths and never replies.
class SilentSecretService : public QDBusVirtualObject {
public:
    // Describes no interfaces; calls are still delivered to handleMessage.
    QString introspect(const QString &) const override { return {}; }
    // Returning true tells Qt the message was dealt with, so it sends no error reply of its own.
    // With false the caller would get an immediate error and no time-out would be tested.
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override
    {
        ++calls;
        return true;
    }
    std::atomic<int> calls{0};
};

// Shares one private bus daemon and one silent service among all tests of the suite. An empty
// _address is the sign that the setup did not succeed, and SetUp turns it into a skip.
class HungSecretServiceTest : public ::testing::Test {
protected:
    // Each early return leaves _address empty, so a machine without dbus-daemon skips these tests
    // instead of failing them.
    static void SetUpTestSuite()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;
        _dir = new ostrel::test::TempDir;
        const QString config = _dir->file(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        // The socket lives in the temporary directory, and the policy lets any client own any
        // name, which the fake needs to claim org.freedesktop.secrets.
        file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                       .arg(_dir->file(QStringLiteral("bus")))
                       .toUtf8());
        // Closing flushes the configuration to disk before the daemon is started and reads it.
        file.close();

        _daemon = new QProcess;
        // Staying in the foreground keeps the daemon a direct child that kill can reach, and the
        // address is printed on standard output, where readLine picks it up.
        _daemon->start(daemon, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                QStringLiteral("--print-address=1")});
        if (!_daemon->waitForStarted(5000) || !_daemon->waitForReadyRead(5000))
            return;
        _address = QString::fromUtf8(_daemon->readLine()).trimmed();
        // Everything that looks for the session bus from here on (libsecret included) finds the private one.
        qputenv("DBUS_SESSION_BUS_ADDRESS", _address.toUtf8());

        QDBusConnection fake = QDBusConnection::connectToBus(_address, QStringLiteral("fake-secrets"));
        _service = new SilentSecretService;
        // SubPath routes calls for every object below the root path to the same silent handler. If
        // any of these steps fails, the address is cleared again so that the tests skip.
        if (!fake.isConnected() || !fake.registerService(QStringLiteral("org.freedesktop.secrets"))
            || !fake.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), _service,
                                           QDBusConnection::SubPath)) {
            _address.clear();
        }
    }

    static void TearDownTestSuite()
    {
        // The connection goes first, as the service object is registered on it; the daemon must
        // then have ended before the directory holding its socket is deleted.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-secrets"));
        delete _service;
        _service = nullptr;
        // Stays null when setup returned before creating the process.
        if (_daemon) {
            _daemon->kill();
            _daemon->waitForFinished(5000);
            delete _daemon;
            _daemon = nullptr;
        }
        delete _dir;
        _dir = nullptr;
    }

    void SetUp() override
    {
        if (_address.isEmpty())
            GTEST_SKIP() << "could not start a private D-Bus daemon";
        QFile::remove(durableDiagLogPath());
    }

    static QString readLog()
    {
        QFile file(durableDiagLogPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Static because the suite-level setup and teardown are static and the values must last from
    // one test to the next.
    static inline ostrel::test::TempDir *_dir = nullptr;
    static inline QProcess *_daemon = nullptr;
    static inline SilentSecretService *_service = nullptr;
    static inline QString _address;
};

} // namespace

TEST_F(HungSecretServiceTest, LoadGivesNoneAfterItsTimeOut)
{
    // No time-out is passed, so the default applies; the bounds below accept a wait of about five
    // seconds.
    CredentialStore store(std::make_shared<KeychainSecureStore>());
    QElapsedTimer timer;
    timer.start();
    const auto loaded = runTask(store.load(), 20s);
    const qint64 elapsed = timer.elapsed();

    ASSERT_TRUE(loaded.has_value()) << "load did not end";
    EXPECT_EQ(*loaded, std::nullopt);
    EXPECT_GE(elapsed, 4900);
    EXPECT_LT(elapsed, 9000);
    // Tells a real unanswered call from a wait that never got as far as the bus.
    EXPECT_GT(_service->calls.load(), 0) << "the request never reached the fake service";
    const QString log = readLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[CredentialStore] canonical read failed: no answer from the secure store")))
        << log.toStdString();
    EXPECT_TRUE(log.endsWith(QStringLiteral("[CredentialStore] load: no item\n")));
}

TEST_F(HungSecretServiceTest, SaveAndClearFailAfterTheirTimeOut)
{
    CredentialStore store(std::make_shared<KeychainSecureStore>());
    const StoredCredentials credentials{QStringLiteral("alice@localhost"), kPassword, QStringLiteral("localhost")};

    QElapsedTimer timer;
    timer.start();
    try {
        runTask(store.save(credentials), 20s);
        ADD_FAILURE() << "save did not throw";
    } catch (const SecureStoreError &e) {
        EXPECT_TRUE(e.timedOut());
    }
    EXPECT_GE(timer.elapsed(), 4900);
    // A second full wait: clear has to run into its own time-out, since the service is still
    // silent.
    EXPECT_THROW(runTask(store.clear(), 20s), SecureStoreError);

    const QString log = readLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[CredentialStore] save FAILED: no answer from the secure store")));
    // Checked here because this fixture has no log check on teardown.
    EXPECT_FALSE(log.contains(kPassword)) << log.toStdString();
}

TEST_F(HungSecretServiceTest, WipeEndsAtItsTimeOut)
{
    KeychainSecureStore secure;
    QElapsedTimer timer;
    timer.start();
    // Unlike the credential store's save and clear, removeAll reports failure in its result, so
    // the outer optional only says that the task ended.
    const auto wiped = runTask(secure.removeAll(1s), 20s);
    ASSERT_TRUE(wiped.has_value());
    EXPECT_FALSE(wiped->ok());
    // Well under the five-second default, so the one-second argument must be what ended the wait.
    EXPECT_LT(timer.elapsed(), 4000);
}

TEST_F(HungSecretServiceTest, ReadinessFollowsTheSecretServicesNameOnTheBus)
{
    KeychainSecureStore secure;
    // Looks up the connection opened in the suite setup by its name; it does not open a new one.
    QDBusConnection fake(QStringLiteral("fake-secrets"));
    const QString name = QStringLiteral("org.freedesktop.secrets");
    // The name is owned (whether or not the service answers): ready at once.
    EXPECT_EQ(runTask(secure.waitUntilAvailable(30s), 5s), std::optional<bool>(true));

    ASSERT_TRUE(fake.unregisterService(name));
    // False is the store's own answer after 200 ms; an empty optional would mean that runTask gave
    // up first.
    EXPECT_EQ(runTask(secure.waitUntilAvailable(200ms), 5s), std::optional<bool>(false));

    // Taken while waiting: the wait ends on the registration, long before its bound.
    QTimer::singleShot(100ms, [&] { fake.registerService(name); });
    // The store may wait 30 s but runTask only 10 s, so true can only come from the registration
    // at about 100 ms. It also leaves the name owned again, as the other tests need.
    EXPECT_EQ(runTask(secure.waitUntilAvailable(30s), 10s), std::optional<bool>(true));
}
