// The image disk cache against a loopback HTTP server, and the set of already shown images.
#include "data/services/armed_image_cache.h"
#include "data/services/ostrel_image_cache.h"
#include "services/test_files.h"
#include "services/test_http_server.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The tasks are all started before the first is awaited, so requests for the same URL overlap.
// Awaiting each in turn would let the second call find a finished file, and the sharing of a
// running download would go untested.
QCoro::Task<QList<QString>> fetchAll(ImageCacheManager *cache, QStringList urls)
{
    return startAllThenAwait<QString>(std::move(urls), [cache](const QString &u) { return cache->getSingleFile(u); });
}

// Each test gets its own folder, server and clock. A cache made as a local in a test body is
// destroyed before these members, which it depends on through its options.
class ImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
        // server that did not start.
        ASSERT_TRUE(server.ok());
        // The armed set is static and would otherwise carry URLs over from an earlier test in the
        // same process.
        VomoArmedImageCache::_reset();
    }

    // The directory is the same on every call within one test, so a second manager built from
    // these options opens the folder the first one filled. The restart test depends on that.
    ImageCacheOptions options(int maxObjects = 800)
    {
        ImageCacheOptions o;
        o.directory = dir.path() + QStringLiteral("/ostrel_images");
        o.maxObjects = maxObjects;
        // The clock reads the member on every call and copies nothing, so moving now forward ages
        // the entries of a cache that already exists.
        o.clock = [this] { return now; };
        // Long enough for a burst of changes to fall into one write, short enough for a test to
        // wait out.
        o.indexWriteDelay = std::chrono::milliseconds(100);
        return o;
    }

    // An empty string means the task gave no value. A refused or failed download does not end up
    // here as an empty string: its ImageCacheError passes through runTask to the test.
    QString fetch(ImageCacheManager &cache, const QString &url)
    {
        const auto path = runTask(cache.getSingleFile(url));
        return path.value_or(QString());
    }

    TempDir dir;
    TestHttpServer server;
    // A fixed start keeps expiry and eviction independent of the real time; it moves only when a
    // test adds seconds.
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
};

} // namespace

TEST(ImageCacheExtension, Table)
{
    // A MIME type that matches exactly wins over the URL, so a.png sent as image/jpeg gives jpg.
    // With no match the URL's ending decides, in any case and with the query cut off: a.JPEG?x=1
    // gives jpg. A fragment is not cut off, so a.gif#frag matches nothing and falls back to jpg,
    // as does a.png.exe.
    const struct {
        const char *url;
        const char *mime;
        const char *ext;
    } cases[] = {
        {"https://h.example/a.JPEG?x=1", "", "jpg"},
        {"https://h.example/a.Png", "", "png"},
        {"https://h.example/a.webp?", "", "webp"},
        {"https://h.example/blob", "image/gif", "gif"},
        {"https://h.example/blob", "", "jpg"},
        {"https://h.example/a.png", "image/jpeg", "jpg"},
        {"https://h.example/a.png", "image/jpg", "jpg"},
        {"https://h.example/a.gif", "IMAGE/PNG", "gif"}, // MIME compared exactly
        {"https://h.example/a.png.exe", "", "jpg"},
        {"https://h.example/a.gif#frag", "", "jpg"},
        {"https://h.example/a.pngx?q", "", "jpg"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(OstrelImageCache::_extFor(QString::fromLatin1(c.url), QString::fromLatin1(c.mime)),
                  QString::fromLatin1(c.ext))
            << c.url << " " << c.mime;
}

TEST_F(ImageCacheTest, DownloadsOnceSharesConcurrentRequestsAndUsesAPrivateFolder)
{
    server.route("/img/a.png", {200, QByteArray(200000, 'a'), {{"Content-Type", "image/png"}}, 150, 0, 0, -1});
    ImageCacheManager cache(options());
    const QString url = server.url(QStringLiteral("/img/a.png"));
    const auto paths = runTask(fetchAll(&cache, {url, url, url}));
    ASSERT_TRUE(paths.has_value());
    ASSERT_EQ(paths->size(), 3);
    EXPECT_EQ((*paths)[0], (*paths)[1]);
    EXPECT_EQ((*paths)[0], (*paths)[2]);
    EXPECT_TRUE((*paths)[0].endsWith(QStringLiteral(".png")));
    EXPECT_EQ(readFile((*paths)[0]), QByteArray(200000, 'a'));
    // Neither the later fetch nor the plain lookup may reach the server, so the hit count below is
    // still 1 after five requests for the same URL.
    EXPECT_EQ(fetch(cache, url), (*paths)[0]);
    EXPECT_EQ(cache.fileFromCache(url), (*paths)[0]);
    EXPECT_EQ(server.hits("/img/a.png"), 1);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(cache.directory()).constData(), &st), 0);
    // The mask removes the file type bits from st_mode and leaves only the permissions: full
    // access for the owner, none for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No partial file is left behind.
    cache.flushIndex();
    // The flush has to come first. With the delayed index write the file might not exist yet, and
    // the count would be 1 instead of 2. Hidden files are included so that a leftover with a
    // leading dot would show up too.
    EXPECT_EQ(QDir(cache.directory()).entryList(QDir::Files | QDir::Hidden).size(), 2); // file + index
}

TEST_F(ImageCacheTest, SeededUrlIsServedWithoutARequestAndIsArmed)
{
    OstrelImageCache::useManager(options());
    const QString url = server.url(QStringLiteral("/up/photo"));
    // The URL has no extension, so the .webp ending checked below can only come from the MIME type
    // given here.
    OstrelImageCache::seed(url, QByteArray("seeded"), QStringLiteral("image/webp"));
    EXPECT_TRUE(VomoArmedImageCache::contains(url));
    const QString path = fetch(OstrelImageCache::manager(), url);
    EXPECT_TRUE(path.endsWith(QStringLiteral(".webp")));
    EXPECT_EQ(readFile(path), QByteArray("seeded"));
    EXPECT_EQ(server.totalHits(), 0);

    // Empty URL or bytes: nothing at all.
    OstrelImageCache::seed(QString(), QByteArray("x"), QString());
    OstrelImageCache::seed(server.url(QStringLiteral("/up/empty")), QByteArray(), QString());
    EXPECT_FALSE(VomoArmedImageCache::contains(server.url(QStringLiteral("/up/empty"))));
    // Still the one entry from the first seed; neither of the empty seeds added anything.
    EXPECT_EQ(OstrelImageCache::manager().entryCount(), 1);
    // A local path is not a cache key.
    OstrelImageCache::seed(QStringLiteral("/etc/passwd"), QByteArray("x"), QStringLiteral("image/png"));
    EXPECT_EQ(OstrelImageCache::manager().entryCount(), 1);
    OstrelImageCache::useManager(options());
}

TEST_F(ImageCacheTest, EntryBoundEvictsLeastRecentlyUsed)
{
    for (const char *p : {"/1.png", "/2.png", "/3.png", "/4.png"})
        server.route(p, {200, QByteArray(p), {}, 0, 0, 0, -1});
    // With room for three, the uses fall at seconds 0 (1), 1 (2), 2 (3) and 3 (1 again). When 4
    // arrives at second 4, the oldest use is that of 2, so 2 has to go although 1 was downloaded
    // earlier.
    ImageCacheManager cache(options(3));
    const QString u1 = server.url(QStringLiteral("/1.png")), u2 = server.url(QStringLiteral("/2.png")),
                  u3 = server.url(QStringLiteral("/3.png")), u4 = server.url(QStringLiteral("/4.png"));
    const QString f1 = fetch(cache, u1);
    // The steps of one second give every use its own time. With equal times the least recently
    // used entry would not be defined.
    now = now.addSecs(1);
    const QString f2 = fetch(cache, u2);
    now = now.addSecs(1);
    fetch(cache, u3);
    now = now.addSecs(1);
    EXPECT_TRUE(cache.fileFromCache(u1).has_value()); // 1 is now newer than 2
    now = now.addSecs(1);
    fetch(cache, u4);
    EXPECT_EQ(cache.entryCount(), 3);
    EXPECT_FALSE(cache.fileFromCache(u2).has_value());
    // Eviction removes the file as well as the entry; otherwise the folder would grow past the
    // bound.
    EXPECT_FALSE(QFileInfo::exists(f2));
    EXPECT_TRUE(cache.fileFromCache(u1).has_value());
    fetch(cache, u2);
    // The evicted image had to be downloaded a second time, while 1 was answered from disk
    // throughout.
    EXPECT_EQ(server.hits("/2.png"), 2);
    EXPECT_EQ(server.hits("/1.png"), 1);
}

TEST_F(ImageCacheTest, StaleEntriesAreDroppedAndExpiredOnesFetchedAgain)
{
    server.route("/old.png", {200, QByteArray("old"), {}, 0, 0, 0, -1});
    server.route("/fresh.png", {200, QByteArray("fresh"), {{"Cache-Control", "public, max-age=60"}}, 0, 0, 0, -1});
    ImageCacheManager cache(options());
    const QString oldUrl = server.url(QStringLiteral("/old.png"));
    const QString freshUrl = server.url(QStringLiteral("/fresh.png"));
    const QString oldFile = fetch(cache, oldUrl);
    fetch(cache, freshUrl);

    // Past max-age: fetched again on the next get, but still answered from disk without downloading.
    now = now.addSecs(61);
    // Only getSingleFile looks at the expiry. fileFromCache answers an expired entry as it is,
    // which is why the hit count does not move until the fetch that follows.
    EXPECT_TRUE(cache.fileFromCache(freshUrl).has_value());
    EXPECT_EQ(server.hits("/fresh.png"), 1);
    fetch(cache, freshUrl);
    EXPECT_EQ(server.hits("/fresh.png"), 2);
    // A failing refetch still answers the old file.
    server.route("/fresh.png", {500, QByteArray(), {}, 0, 0, 0, -1});
    // The refetch at second 61 opened a new window of 60 seconds, up to second 121. Another 61
    // seconds bring the clock to 122, so the next fetch has to ask the server again and meets the
    // 500.
    now = now.addSecs(61);
    EXPECT_FALSE(fetch(cache, freshUrl).isEmpty());

    // 182 days without use: gone, file included.
    now = now.addSecs(ImageCacheOptions::kStalePeriod.count() + 1);
    // The old image was last used at the very start, so its unused time is now longer than the
    // stale period.
    EXPECT_FALSE(cache.fileFromCache(oldUrl).has_value());
    EXPECT_FALSE(QFileInfo::exists(oldFile));
}

TEST_F(ImageCacheTest, IndexSurvivesARestartAndWritesAreCoalesced)
{
    server.route("/a.gif", {200, QByteArray("gif"), {{"Content-Type", "image/gif"}}, 0, 0, 0, -1});
    server.route("/b.gif", {200, QByteArray("gif2"), {}, 0, 0, 0, -1});
    QString path;
    {
        ImageCacheManager cache(options());
        path = fetch(cache, server.url(QStringLiteral("/a.gif")));
        fetch(cache, server.url(QStringLiteral("/b.gif")));
        for (int i = 0; i < 20; ++i)
            (void)cache.fileFromCache(server.url(QStringLiteral("/a.gif")));
        // Two downloads and twenty lookups have changed the index by now, but they all fall within
        // the delay, so nothing has been written.
        EXPECT_EQ(cache.indexWrites(), 0);
        // Waiting 250 ms lets the 100 ms timer fire once, and the single write covers all the
        // changes before it.
        spinFor(std::chrono::milliseconds(250));
        EXPECT_EQ(cache.indexWrites(), 1);
    }
    // The first manager was destroyed at the end of the block above, so this one knows only what
    // the index on disk tells it. The total of two hits confirms that it downloaded nothing.
    ImageCacheManager again(options());
    EXPECT_EQ(again.fileFromCache(server.url(QStringLiteral("/a.gif"))), path);
    EXPECT_EQ(again.entryCount(), 2);
    EXPECT_EQ(server.totalHits(), 2);
}

TEST_F(ImageCacheTest, AnEditedIndexCannotPointOutsideTheFolder)
{
    const QString folder = dir.path() + QStringLiteral("/ostrel_images");
    QDir().mkpath(folder);
    // The target really exists, so the miss below cannot be explained by a missing file.
    writeFile(dir.path() + QStringLiteral("/secret.png"), "secret");
    const QString url = server.url(QStringLiteral("/x.png"));
    // The other fields are made acceptable on purpose: touched is 1.8e12 ms, exactly the fixture's
    // start of 1,800,000,000 s, and validTill lies far beyond it. That leaves the path with ../ as
    // the reason to reject the entry. The index must be in place before the manager is built.
    writeFile(folder + QStringLiteral("/ostrel_images.json"),
              QStringLiteral("[{\"url\":\"%1\",\"file\":\"../secret.png\",\"validTill\":9e15,\"touched\":1.8e12}]")
                  .arg(url)
                  .toUtf8());
    ImageCacheManager cache(options());
    EXPECT_FALSE(cache.fileFromCache(url).has_value());
    EXPECT_EQ(cache.entryCount(), 0);
}

TEST_F(ImageCacheTest, FailuresReachTheCallerAndLeaveNoEntry)
{
    server.route("/missing.png", {404, QByteArray("nope"), {}, 0, 0, 0, -1});
    server.route("/short.png", {200, QByteArray("abc"), {}, 0, 0, 0, 100});
    server.route("/huge.png", {200, QByteArray(), {}, 0, 4 << 20, 0, -1});
    ImageCacheOptions o = options();
    // The limit of 1 << 20 bytes is a quarter of the 4 << 20 set up for the huge image.
    o.maxFileBytes = 1 << 20;
    ImageCacheManager cache(o);
    for (const char *p : {"/missing.png", "/short.png", "/huge.png"}) {
        EXPECT_THROW(runTask(cache.getSingleFile(server.url(QString::fromLatin1(p)))), ImageCacheError) << p;
        EXPECT_FALSE(cache.fileFromCache(server.url(QString::fromLatin1(p))).has_value()) << p;
    }
    // A file URL, a bare path, another scheme and an empty string all fail with the same error
    // type as a failed download, so callers need only one handler.
    for (const char *u : {"file:///etc/passwd", "/etc/passwd", "ftp://h.example/a.png", ""})
        EXPECT_THROW(runTask(cache.getSingleFile(QString::fromLatin1(u))), ImageCacheError) << u;
    EXPECT_EQ(cache.entryCount(), 0);
    EXPECT_EQ(QDir(cache.directory()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".part")).size(), 0);
}

TEST(ArmedImageCache, LoadTakesLinesVerbatimAndSkipsEmptyOnes)
{
    VomoArmedImageCache::_reset();
    TempDir dir;
    writeFile(dir.file(QStringLiteral("armed_images_v1.txt")), QByteArray("https://a\n\n  https://b  \nhttps://a\nhttps://c"));
    VomoArmedImageCache::load(dir.path());
    EXPECT_EQ(VomoArmedImageCache::urls(),
              (QStringList{QStringLiteral("https://a"), QStringLiteral("  https://b  "), QStringLiteral("https://c")}));
    // Only the first load counts.
    TempDir other;
    writeFile(other.file(QStringLiteral("armed_images_v1.txt")), QByteArray("https://z"));
    // There is no reset between the two loads, so this one is ignored even though its folder holds
    // a valid file.
    VomoArmedImageCache::load(other.path());
    EXPECT_FALSE(VomoArmedImageCache::contains(QStringLiteral("https://z")));
    // A missing file leaves the set empty.
    VomoArmedImageCache::_reset();
    VomoArmedImageCache::load(dir.path() + QStringLiteral("/nowhere"));
    EXPECT_TRUE(VomoArmedImageCache::urls().isEmpty());
    VomoArmedImageCache::_reset();
}

TEST(ArmedImageCache, BoundEvictsOldestAndSavesOncePerBurst)
{
    VomoArmedImageCache::_reset();
    TempDir dir;
    const QString file = dir.file(QStringLiteral("armed_images_v1.txt"));
    QByteArray lines;
    // The file holds exactly as many lines as the set may keep, without a newline at the end, so
    // the next new URL must push one out.
    for (int i = 0; i < VomoArmedImageCache::kCapacity; ++i)
        lines += "https://h/" + QByteArray::number(i) + (i + 1 < VomoArmedImageCache::kCapacity ? "\n" : "");
    writeFile(file, lines);
    VomoArmedImageCache::load(dir.path());
    ASSERT_EQ(VomoArmedImageCache::urls().size(), VomoArmedImageCache::kCapacity);

    // Present URL: no change, no save.
    VomoArmedImageCache::add(QStringLiteral("https://h/0"));
    EXPECT_FALSE(VomoArmedImageCache::savePending());
    // Adding a URL again does not move it to the end: the order is by first insertion, not by last
    // use.
    EXPECT_EQ(VomoArmedImageCache::urls().first(), QStringLiteral("https://h/0"));

    // With the loaded file gone, its reappearance proves that a new save took place.
    QFile::remove(file);
    VomoArmedImageCache::add(QStringLiteral("https://new/1"));
    spinFor(std::chrono::milliseconds(500));
    VomoArmedImageCache::add(QStringLiteral("https://new/2")); // restarts the 800 ms timer
    spinFor(std::chrono::milliseconds(500));
    // A full second has passed since the first add, more than 800 ms, but only half a second since
    // the second one. A timer that was not restarted would have written the file already.
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(file); }, std::chrono::milliseconds(2000)));
    const QList<QByteArray> saved = readFile(file).split('\n');
    ASSERT_EQ(saved.size(), VomoArmedImageCache::kCapacity);
    // The two additions pushed out entries 0 and 1, so the file now begins with 2.
    EXPECT_EQ(saved.first(), QByteArray("https://h/2"));
    EXPECT_EQ(saved.last(), QByteArray("https://new/2"));
    EXPECT_FALSE(readFile(file).endsWith('\n'));
    EXPECT_FALSE(VomoArmedImageCache::contains(QStringLiteral("https://h/0")));
    VomoArmedImageCache::_reset();
}

TEST(ArmedImageCache, NothingIsWrittenWithoutLoad)
{
    VomoArmedImageCache::_reset();
    VomoArmedImageCache::add(QStringLiteral("https://h/x"));
    EXPECT_TRUE(VomoArmedImageCache::contains(QStringLiteral("https://h/x")));
    // Longer than the 800 ms save delay, so a timer started by the add would have fired by now.
    // Without a load there is no folder to save into.
    spinFor(std::chrono::milliseconds(900));
    EXPECT_FALSE(VomoArmedImageCache::savePending());
    VomoArmedImageCache::_reset();
}
