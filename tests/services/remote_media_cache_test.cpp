/*
 * Checks how media addresses and in-memory bytes end up as files on disk. The cache tests download
 * from a loopback server, run each coroutine to its end with runTask, and compare the returned
 * path, the stored bytes and the server's hit count, which shows whether a request was really
 * made. The TLS test fetches through both the media cache and the image cache, first without and
 * then with the server's authority configured. The last test covers copies written to the private
 * temporary folder.
 */
#include "data/feedback/private_temp_dir.h"
#include "data/services/media_address.h"
#include "data/services/ostrel_image_cache.h"
#include "data/services/remote_media_cache.h"
#include "data/services/service_tls.h"
#include "core/tls_test_server.h"
#include "services/test_files.h"
#include "services/test_http_server.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Not a coroutine itself: the addresses and the lambda go by value into the helper's coroutine
// frame, which keeps them alive until the last await. The cache is held only as a pointer and must
// outlive the returned task.
QCoro::Task<QList<QString>> fetchAll(RemoteMediaCache *cache, QStringList addresses)
{
    return startAllThenAwait<QString>(std::move(addresses), [cache](const QString &a) { return cache->localFile(a); });
}

class RemoteMediaCacheTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, which could not build working server addresses
    // without a listening port.
    void SetUp() override { ASSERT_TRUE(server.ok()); }

    // Hidden files are listed too, so a leftover temporary file with a leading dot would also show
    // up.
    QStringList cacheEntries() const { return QDir(cache.directory()).entryList(QDir::Files | QDir::Hidden); }

    // The order of these members matters: `cache` builds its directory from `dir`, so `dir` has to
    // be constructed first. Destruction runs in reverse, so the cache goes before the server and
    // the folder it uses.
    TempDir dir;
    TestHttpServer server;
    RemoteMediaCache cache{dir.path() + QStringLiteral("/media_playback")};
};

} // namespace

TEST(MediaAddress, NameKeyAndExtensionTable)
{
    EXPECT_EQ(mediaNameKey(QString()), QStringLiteral("811c9dc5"));
    EXPECT_EQ(mediaNameKey(QStringLiteral("a")), QStringLiteral("e40c292c"));
    // The extension comes from the last path segment, without query or fragment, and in lower
    // case. A bare host, a leading dot, a trailing dot or a percent escape gives .bin, so an
    // escaped slash cannot reach the file name. The length limit lies between seven characters
    // (mkv7890 is kept) and eight (matroska is not).
    const struct {
        const char *address;
        const char *ext;
    } cases[] = {
        {"https://h.example/v/clip.MP4?sig=1#t=2", ".mp4"},
        {"https://h.example/archive.tar.gz", ".gz"},
        {"https://h.example/README", ".bin"},
        {"https://h.example/file.", ".bin"},
        {"https://h.example/.hidden", ".bin"},
        {"https://h.example/movie.matroska", ".bin"},
        {"https://h.example/movie.mkv7890", ".mkv7890"},
        {"https://h.example", ".bin"},
        {"https://h.example/dir/", ".bin"},
        {"https://h.example/a.%2F..%2Fx", ".bin"},
        {"https://h.example/a.p%20g", ".bin"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mediaExtensionFromUrl(QString::fromLatin1(c.address)), QString::fromLatin1(c.ext)) << c.address;
    // The whole name is pinned because entries are found by it: with a different derivation, files
    // already on disk would no longer be matched.
    EXPECT_EQ(RemoteMediaCache::cacheFileName(QStringLiteral("https://h.example/v/clip.MP4?x=1")),
              QStringLiteral("91839a7e7b3d255e4b6fe1481e102fa90d47666a0466b52ad22337daf0482de5.mp4"));
}

TEST_F(RemoteMediaCacheTest, DownloadsOnceAndAnswersFromTheFile)
{
    // The route has no query because the server cuts the path at '?', so the request with ?token=1
    // is still answered and counted here. The values after the body are headers, delay in
    // milliseconds, endless bytes, chunk size and announced length, where -1 announces the body's
    // real size.
    server.route("/v/clip.MP4", {200, QByteArray(300000, 'v'), {}, 0, 0, 0, -1});
    const QString address = server.url(QStringLiteral("/v/clip.MP4?token=1"));
    const auto path = runTask(cache.localFile(address));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, cache.directory() + QLatin1Char('/') + RemoteMediaCache::cacheFileName(address));
    EXPECT_EQ(readFile(*path), QByteArray(300000, 'v'));
    EXPECT_EQ(runTask(cache.localFile(address)), path);
    EXPECT_EQ(server.hits("/v/clip.MP4"), 1);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(cache.directory()).constData(), &st), 0);
    // The mask drops the file type bits; what remains must give the owner full access and nobody
    // else any.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An empty file is not an entry: the address is downloaded again.
    QFile(*path).resize(0);
    EXPECT_EQ(runTask(cache.localFile(address)), path);
    EXPECT_EQ(server.hits("/v/clip.MP4"), 2);
    EXPECT_EQ(QFileInfo(*path).size(), 300000);

    // No request headers of our own.
    EXPECT_FALSE(server.served().first().head.contains("Ostrel"));

    // A local path is returned unchanged, whether or not it exists.
    EXPECT_EQ(runTask(cache.localFile(QStringLiteral("/no/such/file.png"))), QStringLiteral("/no/such/file.png"));
}

// Two addresses with the same 32-bit name key each keep their own media.
TEST_F(RemoteMediaCacheTest, AddressesWhoseShortKeysCollideKeepTheirOwnFiles)
{
    QHash<QString, QString> seen;
    QString first, second;
    // The port is part of each address and changes between runs, so a colliding pair has to be
    // searched for, not written down. With evenly spread 32-bit keys a repeat is expected after
    // roughly eighty thousand paths, far fewer than the 2^32 possible keys.
    for (int i = 0; first.isEmpty(); ++i) {
        const QString path = QStringLiteral("/c/%1.bin").arg(i);
        const QString key = mediaNameKey(server.url(path));
        if (seen.contains(key)) {
            first = seen.value(key);
            second = path;
        }
        seen.insert(key, path);
    }
    server.route(first.toLatin1(), {200, QByteArray("first media"), {}, 0, 0, 0, -1});
    server.route(second.toLatin1(), {200, QByteArray("second media"), {}, 0, 0, 0, -1});
    const auto a = runTask(cache.localFile(server.url(first)));
    const auto b = runTask(cache.localFile(server.url(second)));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(readFile(*a), QByteArray("first media"));
    EXPECT_EQ(readFile(*b), QByteArray("second media"));
}

TEST_F(RemoteMediaCacheTest, ConcurrentRequestsShareOneTransfer)
{
    // The 200 ms delay holds back the answer while the other two calls start, so all three
    // overlap. A single hit then shows that they shared a transfer.
    server.route("/big.bin", {200, QByteArray(2'000'000, 'b'), {}, 200, 0, 0, -1});
    const QString address = server.url(QStringLiteral("/big.bin"));
    const auto paths = runTask(fetchAll(&cache, {address, address, address}));
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->size(), 3);
    EXPECT_EQ(paths->at(0), paths->at(1));
    EXPECT_EQ(paths->at(1), paths->at(2));
    EXPECT_EQ(server.hits("/big.bin"), 1);
    EXPECT_EQ(QFileInfo(paths->at(0)).size(), 2'000'000);
}

TEST_F(RemoteMediaCacheTest, FailuresLeaveNoEntry)
{
    // No route is set for this path, so the server gives its default 404 with the body "missing",
    // which must not be stored as media.
    const QString missing = server.url(QStringLiteral("/gone.pdf"));
    // A plain try block is used because the message is compared as well as the type; ADD_FAILURE
    // records the case where nothing was thrown.
    try {
        (void)runTask(cache.localFile(missing));
        ADD_FAILURE() << "a 404 must fail";
    } catch (const MediaDownloadError &e) {
        EXPECT_STREQ(e.what(), "HTTP 404 for media GET");
    }
    EXPECT_EQ(cacheEntries(), QStringList());
    EXPECT_THROW((void)runTask(cache.localFile(missing)), MediaDownloadError);
    EXPECT_EQ(server.hits("/gone.pdf"), 2); // tried again

    // The server announces a megabyte and hangs up after a few kilobytes: no entry, no temporary file.
    server.route("/cut.mp4", {200, QByteArray(4000, 'c'), {}, 0, 0, 0, 1'000'000});
    const QString cut = server.url(QStringLiteral("/cut.mp4"));
    EXPECT_THROW((void)runTask(cache.localFile(cut)), MediaDownloadError);
    EXPECT_EQ(cacheEntries(), QStringList());

    // A larger download than the cache accepts stops at the bound.
    TempDir small;
    // The third argument is the bound: the 50'000 byte body is five times as large, and the
    // cache's own folder must end up empty.
    RemoteMediaCache bounded(small.path(), RemoteMediaCache::kTimeout, 10'000);
    server.route("/huge.bin", {200, QByteArray(50'000, 'h'), {}, 0, 0, 0, -1});
    EXPECT_THROW((void)runTask(bounded.localFile(server.url(QStringLiteral("/huge.bin")))), MediaDownloadError);
    EXPECT_EQ(QDir(small.path()).entryList(QDir::Files | QDir::Hidden), QStringList());

    // A temporary file left by a killed process is never served as the entry.
    server.route("/left.png", {200, QByteArray("PNGDATA"), {}, 0, 0, 0, -1});
    const QString left = server.url(QStringLiteral("/left.png"));
    const QString entry = cache.directory() + QLatin1Char('/') + RemoteMediaCache::cacheFileName(left);
    // The partial file sits beside the entry, under the entry's name plus a suffix. QFile does not
    // create directories, so this relies on the cache folder existing by now.
    QFile stale(entry + QStringLiteral(".a1b2c3"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("half");
    stale.close();
    EXPECT_EQ(readFile(*runTask(cache.localFile(left))), QByteArray("PNGDATA"));
}

// The service's media is fetched with the authorities the program is configured with, as its upload is;
// without them the same server is not trusted.
TEST(ServiceTlsDownloads, TheServicesMediaIsTrustedThroughTheConfiguredAuthorities)
{
    TlsTestServer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    const QByteArray voice(5000, 'a');
    server.route(QStringLiteral("/m/voice.m4a"), {200, voice});
    server.route(QStringLiteral("/m/photo.png"), {200, QByteArray("PNGBYTES")});
    const QString voiceUrl = server.url(QStringLiteral("/m/voice.m4a")).toString();
    const QString photoUrl = server.url(QStringLiteral("/m/photo.png")).toString();
    TempDir dir;
    // The configured authorities are not tied to an object in this test, so they would carry over
    // into later tests. The destructor empties them on every way out, including the early return
    // of a failed ASSERT.
    struct Reset {
        ~Reset() { ServiceTls::configure({}); }
    } reset;

    // Starting from an empty list keeps the result independent of earlier tests. Both caches must
    // refuse the server, each with its own error type.
    ServiceTls::configure({});
    RemoteMediaCache untrusted(dir.file(QStringLiteral("untrusted")));
    EXPECT_THROW((void)runTask(untrusted.localFile(voiceUrl)), MediaDownloadError);
    ImageCacheOptions untrustedImages;
    untrustedImages.directory = dir.file(QStringLiteral("untrusted_images"));
    ImageCacheManager noImages(untrustedImages);
    EXPECT_THROW((void)runTask(noImages.getSingleFile(photoUrl)), ImageCacheError);

    // New caches with new folders are used from here on, so a success cannot come from anything
    // the refused attempts left behind.
    ServiceTls::configure({server.caFile()});
    RemoteMediaCache cache(dir.file(QStringLiteral("media_playback")));
    const auto path = runTask(cache.localFile(voiceUrl));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(readFile(*path), voice);
    ImageCacheOptions options;
    options.directory = dir.file(QStringLiteral("images"));
    ImageCacheManager images(options);
    const auto photo = runTask(images.getSingleFile(photoUrl));
    ASSERT_TRUE(photo.has_value());
    EXPECT_EQ(readFile(*photo), QByteArray("PNGBYTES"));
}

TEST(LocalMediaCopy, CopiesIntoThePrivateFolderUnlessTheFileExists)
{
    TempDir dir;
    const QString own = dir.file(QStringLiteral("picked.jpg"));
    QFile f(own);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("own");
    f.close();
    // The given path exists, so it comes back as it is and no copy's path is returned.
    EXPECT_EQ(runTask(ensureLocalMediaPath("bytes", QStringLiteral("picked.jpg"), own)), own);

    // Here the given path does not exist, so the bytes are written to a new file. The space and
    // the parentheses become underscores: "my photo (1).jpg" ends as "my_photo__1_.jpg", with two
    // in a row for the space and the '('.
    const auto copy = runTask(ensureLocalMediaPath("photo-bytes", QStringLiteral("my photo (1).jpg"),
                                                   dir.file(QStringLiteral("gone.jpg"))));
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(copy->endsWith(QStringLiteral("_my_photo__1_.jpg")));
    EXPECT_TRUE(QFileInfo(*copy).fileName().startsWith(QStringLiteral("ostrel_up_")));
    EXPECT_EQ(QFileInfo(*copy).absolutePath(), privateTempDir());
    EXPECT_EQ(readFile(*copy), QByteArray("photo-bytes"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(*copy).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Two copies of one name at once stay two files.
    const auto a = runTask(ensureLocalMediaPath("A", QString(), std::nullopt));
    const auto b = runTask(ensureLocalMediaPath("B", QString(), std::nullopt));
    ASSERT_TRUE(a && b);
    // An empty name falls back to attach.bin, so only the part before this ending can keep the two
    // paths apart.
    EXPECT_TRUE(a->endsWith(QStringLiteral("_attach.bin")));
    EXPECT_NE(*a, *b);
    EXPECT_EQ(readFile(*a), QByteArray("A"));
    EXPECT_EQ(readFile(*b), QByteArray("B"));
    // The copies are made in the private folder, not under `dir`, so the test removes them itself.
    for (const QString &p : {*copy, *a, *b})
        QFile::remove(p);
}
