/*
 * Exercises update checks, signed package downloads and the AppUpdater front end against a local
 * HTTPS server. The fixture starts a server for each test, then fills the settings with its CA,
 * the public half of a new signing key and a download folder. Feeds and packages are published as
 * server routes, and runTask() drives the asynchronous calls to their result. Tests that need
 * another configuration change a copy of the settings and build their own framework from it.
 * Outcomes are read from return values, signal spies and the files found in the download folder.
 */
#include "data/feedback/private_temp_dir.h"
#include "services/app_updater.h"
#include "services/update_framework.h"
#include "support/coro_helpers.h"
#include "tls_test_server.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

using namespace ostrel;
using ostrel::test::runTask;

namespace {

// A new Ed25519 key pair for each object, so two instances stand for two unrelated signers. Keys
// and signatures leave it as base64 text, the form in which the settings and the appcast item take
// them.
struct SigningKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    SigningKey() { crypto_sign_keypair(pk, sk); }
    // The size is passed explicitly because key bytes may contain zeros, which would end a C
    // string early.
    QString publicBase64() const { return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(pk), sizeof pk).toBase64()); }
    QString sign(const QByteArray &data) const
    {
        unsigned char sig[crypto_sign_BYTES];
        // The length output can be null: a detached signature is crypto_sign_BYTES long.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(data.constData()), quint64(data.size()), sk);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(sig), sizeof sig).toBase64());
    }
};

// Builds an appcast with one item for each pair of version and package address. The strings go in
// without XML escaping, so callers must not pass characters such as & or <. The enclosure length
// is a fixed 10 and says nothing about a real package.
QByteArray feedWith(const QList<std::pair<QString, QString>> &versionAndPackage)
{
    QByteArray xml = R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><title>Ostrel</title>)";
    for (const auto &[version, url] : versionAndPackage) {
        xml += "<item><title>Ostrel " + version.toUtf8() + "</title><sparkle:version>" + version.toUtf8()
             + "</sparkle:version><enclosure url=\"" + url.toUtf8() + "\" length=\"10\"/></item>";
    }
    return xml + "</channel></rss>";
}

class UpdaterTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running at all.
    void SetUp() override
    {
        // sodium_init() returns 1 when the library is already initialized, which is the normal
        // case from the second test on; only a negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        // The baseline for the version comparisons: 1.4.0 is older than this, 1.5.0 is newer.
        settings.currentVersion = QStringLiteral("1.4.2");
        settings.caCertificates = server.caCertificates();
        settings.publicEdKey = key.publicBase64();
        settings.downloadDirectory = privateTempDirUnder(downloads.path());
        settings.transferTimeout = std::chrono::milliseconds(5000);
    }

    // Sets the feed and runs one user-initiated check. A task that yields no value is reported as
    // Failed.
    UpdateCheckOutcome check(UpdateFramework &fw, const QString &path)
    {
        fw.setFeedUrl(server.url(path));
        return runTask(fw.checkForUpdates(true)).value_or(UpdateCheckOutcome::Failed);
    }

    // Publishes the package and returns an item that describes it truthfully apart from the given
    // signature. Tests then change a single field to provoke one refusal. The path is fixed, so
    // each call replaces the package served before.
    AppcastItem packageItem(const QByteArray &package, const QString &signature)
    {
        server.route(QStringLiteral("/ostrel-1.5.0.tar.gz"), {200, package});
        AppcastItem item;
        item.version = QStringLiteral("1.5.0");
        item.packageUrl = server.url(QStringLiteral("/ostrel-1.5.0.tar.gz"));
        item.length = package.size();
        item.edSignature = signature;
        return item;
    }

    // Hidden files are listed too, so a partial download under a dot name would also be noticed.
    QStringList downloadedFiles() const
    {
        return QDir(settings.downloadDirectory).entryList(QDir::Files | QDir::Hidden);
    }

    ostrel::test::TlsTestServer server;
    ostrel::test::TempDir downloads;
    SigningKey key;
    UpdateFrameworkSettings settings;
};

} // namespace

// One framework goes through four feeds in a row, so the signal counts below add up from step to
// step.
TEST_F(UpdaterTest, NewerSameAndMalformedFeeds)
{
    // With 1.4.2 installed, 1.4.0 must be passed over and 1.5.0 announced, although the older item
    // comes first.
    server.route(QStringLiteral("/newer.xml"), {200, feedWith({{QStringLiteral("1.4.0"), QStringLiteral("https://localhost/a.tgz")},
                                                               {QStringLiteral("1.5.0"), QStringLiteral("https://localhost/b.tgz")}})});
    server.route(QStringLiteral("/same.xml"), {200, feedWith({{QStringLiteral("1.4.2"), QStringLiteral("https://localhost/c.tgz")}})});
    // The document breaks off inside the title element, so it is not well-formed XML.
    server.route(QStringLiteral("/broken.xml"), {200, QByteArrayLiteral("<rss><channel><item><title>cut")});
    server.route(QStringLiteral("/gone.xml"), {500, QByteArrayLiteral("oops")});

    UpdateFramework fw(settings);
    QSignalSpy checking(&fw, &UpdateFramework::checkingForUpdate);
    QSignalSpy available(&fw, &UpdateFramework::updateAvailable);
    QSignalSpy notAvailable(&fw, &UpdateFramework::updateNotAvailable);
    QSignalSpy errors(&fw, &UpdateFramework::updateError);

    EXPECT_EQ(check(fw, QStringLiteral("/newer.xml")), UpdateCheckOutcome::Available);
    ASSERT_EQ(available.count(), 1);
    EXPECT_EQ(available.at(0).at(0).value<AppcastItem>().version, u"1.5.0");
    ASSERT_TRUE(fw.lastFound().has_value());

    EXPECT_EQ(check(fw, QStringLiteral("/same.xml")), UpdateCheckOutcome::NotAvailable);
    EXPECT_EQ(notAvailable.count(), 1);
    // A check without a result also clears the item found by the check before it.
    EXPECT_FALSE(fw.lastFound().has_value());

    EXPECT_EQ(check(fw, QStringLiteral("/broken.xml")), UpdateCheckOutcome::Failed);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), u"malformed appcast");

    EXPECT_EQ(check(fw, QStringLiteral("/gone.xml")), UpdateCheckOutcome::Failed);
    // An HTTP error status raises the same signal as a malformed feed; this is the second one.
    EXPECT_EQ(errors.count(), 2);
    // The start of a check is signalled once for each of the four, including the two that fail.
    EXPECT_EQ(checking.count(), 4);
    EXPECT_EQ(available.count(), 1);
}

TEST_F(UpdaterTest, FeedNeedsHttpsAndAVerifiedServer)
{
    UpdateFramework fw(settings);
    EXPECT_THROW(fw.setFeedUrl(QUrl(QStringLiteral("http://localhost/appcast.xml"))), std::invalid_argument);
    EXPECT_THROW(fw.setFeedUrl(QUrl(QStringLiteral("file:///tmp/appcast.xml"))), std::invalid_argument);
    // Both rejected addresses above must leave the feed unset, otherwise this check would run
    // instead of throwing.
    EXPECT_THROW(runTask(fw.checkForUpdates(true)), std::logic_error); // no feed yet

    // Without the test CA the server's certificate is not trusted: the check fails, nothing is announced.
    server.route(QStringLiteral("/newer.xml"), {200, feedWith({{QStringLiteral("2.0"), QStringLiteral("https://localhost/x.tgz")}})});
    UpdateFrameworkSettings untrusting = settings;
    untrusting.caCertificates.clear();
    UpdateFramework strict(untrusting);
    QSignalSpy available(&strict, &UpdateFramework::updateAvailable);
    EXPECT_EQ(check(strict, QStringLiteral("/newer.xml")), UpdateCheckOutcome::Failed);
    EXPECT_EQ(available.count(), 0);

    // A feed larger than the bound is dropped.
    UpdateFrameworkSettings small = settings;
    // The XML header and the rss tag alone are longer than 64 bytes. The CA is trusted here, so
    // the certificate is not what stops this check.
    small.maxFeedBytes = 64;
    UpdateFramework bounded(small);
    EXPECT_EQ(check(bounded, QStringLiteral("/newer.xml")), UpdateCheckOutcome::Failed);
}

// Goes through the ways a signature can be bad, then a framework without a key, and last the one
// download that must succeed.
TEST_F(UpdaterTest, OnlyAPackageWithAGoodSignatureIsOffered)
{
    const QByteArray package = QByteArray("#!/bin/sh\necho new release\n").repeated(100);
    UpdateFramework fw(settings);
    QSignalSpy ready(&fw, &UpdateFramework::updateReady);
    QSignalSpy refused(&fw, &UpdateFramework::updateRefused);

    SigningKey otherKey;
    // A missing signature has a reason of its own; a foreign key, altered data and a malformed
    // signature share another.
    const struct {
        const char *name;
        QString signature;
        QString reason;
    } bad[] = {
        {"unsigned", QString(), QStringLiteral("package is not signed")},
        {"other key", otherKey.sign(package), QStringLiteral("package signature does not match")},
        {"other data", key.sign(package + "x"), QStringLiteral("package signature does not match")},
        {"garbage", QStringLiteral("bm90IGEgc2lnbmF0dXJl"), QStringLiteral("package signature does not match")},
    };
    for (const auto &c : bad) {
        // The fallback is not empty on purpose: a task that yields no value then fails the
        // isEmpty() check below instead of passing as a refusal.
        const QString path = runTask(fw.downloadUpdate(packageItem(package, c.signature))).value_or(QStringLiteral("timeout"));
        EXPECT_TRUE(path.isEmpty()) << c.name;
        ASSERT_FALSE(refused.isEmpty()) << c.name;
        // takeLast() removes the signal from the spy, so the next round cannot pass on an old one.
        // Argument 1 is the reason.
        EXPECT_EQ(refused.takeLast().at(1).toString(), c.reason) << c.name;
        EXPECT_TRUE(downloadedFiles().isEmpty()) << c.name << ": " << downloadedFiles().join(u' ').toStdString();
    }
    EXPECT_EQ(ready.count(), 0);

    // No public key configured: nothing is offered, however it is signed.
    UpdateFrameworkSettings keyless = settings;
    // The package below is correctly signed, so the missing key is the only thing that can stop
    // it.
    keyless.publicEdKey.clear();
    UpdateFramework noKey(keyless);
    EXPECT_TRUE(runTask(noKey.downloadUpdate(packageItem(package, key.sign(package)))).value_or(QStringLiteral("x")).isEmpty());

    // The fallback is empty here because this download has to succeed; a task without a value
    // fails the next line.
    const QString path = runTask(fw.downloadUpdate(packageItem(package, key.sign(package)))).value_or(QString());
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(ready.count(), 1);
    EXPECT_EQ(QFileInfo(path).fileName(), u"ostrel-update-1.5.0.tar.gz");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), package);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u); // never made executable
    // The finished package is the only file, so no partial download stays behind.
    EXPECT_EQ(downloadedFiles(), QStringList{QStringLiteral("ostrel-update-1.5.0.tar.gz")});
}

TEST_F(UpdaterTest, PackageLargerThanTheBoundIsRefused)
{
    const QByteArray package(4096, 'z');
    UpdateFrameworkSettings small = settings;
    small.maxPackageBytes = 1000;
    UpdateFramework fw(small);
    AppcastItem item = packageItem(package, key.sign(package));
    // An announced length of 10 is under the bound of 1000, while the server sends 4096 bytes. The
    // bound must therefore hold for the data received and not just for what the feed claims.
    item.length = 10; // the feed understates the size
    EXPECT_TRUE(runTask(fw.downloadUpdate(item)).value_or(QStringLiteral("x")).isEmpty());
    EXPECT_TRUE(downloadedFiles().isEmpty());
}

TEST_F(UpdaterTest, PlainHttpOversizedAndPathLikeVersionsAreRefusedOrKeptInside)
{
    // 64 bytes is well under the bound of 1000 and each item is signed correctly, so every refusal
    // below comes from the one field that was changed.
    const QByteArray package(64, 'p');
    UpdateFrameworkSettings small = settings;
    small.maxPackageBytes = 1000;
    UpdateFramework fw(small);
    QSignalSpy refused(&fw, &UpdateFramework::updateRefused);

    AppcastItem plain = packageItem(package, key.sign(package));
    plain.packageUrl.setScheme(QStringLiteral("http"));
    EXPECT_TRUE(runTask(fw.downloadUpdate(plain)).value_or(QStringLiteral("x")).isEmpty());
    ASSERT_FALSE(refused.isEmpty());
    EXPECT_EQ(refused.takeLast().at(1).toString(), QStringLiteral("package address is not https"));

    AppcastItem announced = packageItem(package, key.sign(package));
    // Announces 1001 bytes for a package of 64: the claim alone is enough for a refusal.
    announced.length = small.maxPackageBytes + 1;
    EXPECT_TRUE(runTask(fw.downloadUpdate(announced)).value_or(QStringLiteral("x")).isEmpty());
    ASSERT_FALSE(refused.isEmpty());
    EXPECT_EQ(refused.takeLast().at(1).toString(), QStringLiteral("package too large"));
    EXPECT_TRUE(downloadedFiles().isEmpty());

    // A version with path characters names no place outside the download folder.
    AppcastItem pathy = packageItem(package, key.sign(package));
    // The version becomes part of the file name. This download is meant to succeed, with the
    // separators and dots kept from steering the path.
    pathy.version = QStringLiteral("../../evil/1.5\\x");
    const QString path = runTask(fw.downloadUpdate(pathy)).value_or(QString());
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(small.downloadDirectory).absoluteFilePath());
    EXPECT_FALSE(QFileInfo(path).fileName().contains(QLatin1Char('/')));
    EXPECT_FALSE(QFileInfo(path).fileName().contains(QLatin1Char('\\')));
    EXPECT_FALSE(QFileInfo(path).fileName().contains(QStringLiteral("..")));
}

namespace {

// A Qt message handler is a plain function without a context argument, so its state has to live at
// file level.
QStringList *s_captured = nullptr;
QtMessageHandler s_previous = nullptr;

// Stores the message while a list is set and passes it on, so the output still appears as usual.
void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (s_captured)
        *s_captured << message;
    s_previous(type, context, message);
}

} // namespace

TEST_F(UpdaterTest, AppUpdaterStartsQuietlyWithoutAFrameworkAndChecksWithOne)
{
    QStringList lines;
    s_captured = &lines;
    s_previous = qInstallMessageHandler(capture);

    AppUpdater::setFramework(nullptr);
    AppUpdater::setFeedAddress(server.url(QStringLiteral("/appcast.xml")));
    // Without a framework init() writes one log line and finishes normally, whereas checkNow()
    // throws.
    EXPECT_TRUE(runTask(AppUpdater::init()));
    EXPECT_EQ(lines.filter(QStringLiteral("[updater] init failed: update framework not available")).size(), 1)
        << lines.join(u'\n').toStdString();
    EXPECT_THROW(runTask(AppUpdater::checkNow()), std::runtime_error);

    server.route(QStringLiteral("/appcast.xml"), {200, feedWith({{QStringLiteral("1.5.0"), QStringLiteral("https://localhost/b.tgz")}})});
    UpdateFramework fw(settings);
    AppUpdater::setFramework(&fw);
    QSignalSpy available(&fw, &UpdateFramework::updateAvailable);
    QSignalSpy checking(&fw, &UpdateFramework::checkingForUpdate);
    EXPECT_TRUE(runTask(AppUpdater::init()));
    // 28800 seconds are 8 hours.
    EXPECT_EQ(fw.scheduledCheckInterval(), std::chrono::seconds(28800));
    EXPECT_EQ(fw.feedUrl(), server.url(QStringLiteral("/appcast.xml")));
    // The check started by init() may end after init() itself has returned, so the test waits for
    // its signal.
    EXPECT_TRUE(ostrel::test::waitUntil([&] { return available.count() == 1; }));
    ASSERT_EQ(checking.count(), 1);
    EXPECT_FALSE(checking.at(0).at(0).toBool()); // a background check

    // A user-initiated check hands the feed address to the framework again first.
    fw.setFeedUrl(server.url(QStringLiteral("/elsewhere.xml")));
    EXPECT_TRUE(runTask(AppUpdater::checkNow()));
    EXPECT_EQ(fw.feedUrl(), server.url(QStringLiteral("/appcast.xml")));
    EXPECT_EQ(available.count(), 2);
    EXPECT_TRUE(checking.at(1).at(0).toBool());
    // The address set directly on the framework was replaced before the check, so it was never
    // requested.
    EXPECT_EQ(server.requestCount(QStringLiteral("/elsewhere.xml")), 0);

    // The framework and the list of lines are locals of this test, so the pointers to both are
    // dropped before they go out of scope.
    AppUpdater::setFramework(nullptr);
    qInstallMessageHandler(s_previous);
    s_captured = nullptr;
}
