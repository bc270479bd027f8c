// The image view against a loopback HTTP server: lazy arming through the decode gate, seeded and shown URLs,
// encrypted images, local files, the held picture of a just-sent image and the decode size.
#include "crypto/e2e/e2e_media_crypto.h"
#include "data/services/armed_image_cache.h"
#include "data/services/ostrel_image_cache.h"
#include "presentation/media/vomo_cached_image.h"
#include "presentation/media/vomo_image_decode_gate.h"
#include "services/test_files.h"
#include "services/test_http_server.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Each test paints a view into a small off-screen canvas and reads its centre pixel, so a solid
// colour tells whether the picture, the background or the error painter is on top. Painting also
// drives the view: the first paint asks for the load and later ones show how far it has come. The
// fixture clears the process-wide armed set, decode gate and decoded pictures and gives the image
// cache a new directory, so tests do not feed each other. The server's hit counts then prove what
// was really downloaded. The size table and the gate test call static functions only and need no
// view.
QByteArray png(QColor color, QSize size = QSize(40, 30))
{
    // RGB32 has no transparency and PNG is lossless, so the colour filled in here can be compared
    // exactly after decoding.
    QImage img(size, QImage::Format_RGB32);
    img.fill(color);
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return out;
}

// Paints the view into a 60 x 60 canvas and returns the centre pixel.
QColor paintCentre(VomoCachedImage &view)
{
    // The layout has to come before the paint, and 60 matches the canvas and the default spec,
    // which puts (30, 30) in the middle of the view.
    view.layout(60);
    QImage canvas(60, 60, QImage::Format_RGB32);
    // Black is a colour no test expects, so a view that paints nothing cannot pass for its white
    // background.
    canvas.fill(Qt::black);
    QPainter p(&canvas);
    view.paint(p, QPointF(0, 0));
    p.end();
    return canvas.pixelColor(30, 30);
}

// The error painter made by spec() captures the fixture, so views must not outlive it. Views local
// to a test body meet this, since they are gone before TearDown runs.
class CachedImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // working server.
        ASSERT_TRUE(server.ok());
        VomoArmedImageCache::_reset();
        VomoImageDecodeGate::_reset();
        VomoCachedImage::clearDecodedCache();
        ImageCacheOptions o;
        o.directory = dir.path() + QStringLiteral("/ostrel_images");
        OstrelImageCache::useManager(o);
    }
    void TearDown() override
    {
        VomoImageDecodeGate::_reset();
        VomoArmedImageCache::_reset();
    }

    // Every outcome gets its own colour: white while waiting, magenta on failure, and the
    // picture's colour once loaded.
    VomoCachedImageSpec spec(const QString &url, bool lazy = false)
    {
        VomoCachedImageSpec s;
        s.url = url;
        s.width = 60;
        s.height = 60;
        s.lazy = lazy;
        s.background = QColor(Qt::white);
        s.errorPainter = [this](QPainter &p, const QRectF &r, const QString &) {
            ++errorsPainted;
            p.fillRect(r, Qt::magenta);
        };
        return s;
    }

    // Failure counts as settled too; otherwise a test that expects an error would wait until the
    // timeout.
    static bool settled(const VomoCachedImage &v)
    {
        return v.phase() == VomoCachedImage::Phase::loaded || v.phase() == VomoCachedImage::Phase::failed;
    }

    // Paints until the view settles, as the list would on each repaint request.
    void paintUntilSettled(VomoCachedImage &view)
    {
        // The wait condition paints as a side effect, because a lazy view makes no progress until
        // drawn. An ASSERT here leaves only this helper, so after a timeout the calling test still
        // runs its own checks.
        paintCentre(view);
        ASSERT_TRUE(waitUntil([&] {
            paintCentre(view);
            return settled(view);
        }));
    }

    TempDir dir;
    TestHttpServer server;
    int errorsPainted = 0;
};

} // namespace

TEST(CachedImageDecodeSize, Table)
{
    const qreal inf = std::numeric_limits<qreal>::infinity();
    const qreal nan = std::numeric_limits<qreal>::quiet_NaN();
    // A usable width is multiplied by the ratio, then the hint is tried, then 320. Absent,
    // infinite and NaN widths fall through, but zero and negative ones do not: they give no size
    // at all. So no width at ratio 1 gives 320, while width 0 gives nothing.
    const struct {
        std::optional<qreal> width, decodeWidth, dpr;
        // The upper bound is a parameter: 1000 x 3 = 3000 is cut to 2900 in one row, where the
        // usual 1280 would cut it much further. The lower bound of 32 is fixed, as 5 x 1 shows.
        int max;
        std::optional<int> px;
    } cases[] = {
        {100, std::nullopt, 2, 1280, 200},
        {100, 500, 1, 1280, 100},               // width wins over the hint
        {std::nullopt, 300, 1.5, 1280, 450},
        {std::nullopt, std::nullopt, 1, 1280, 320},
        {inf, std::nullopt, 2, 1280, 640},      // infinite width does not count: 320 x ratio
        {nan, std::nullopt, std::nullopt, 1280, 640}, // no ratio reported: 2
        {inf, inf, 2, 1280, std::nullopt},
        {0, std::nullopt, 2, 1280, std::nullopt},
        {-5, std::nullopt, 2, 1280, std::nullopt},
        {std::nullopt, 0, 2, 1280, std::nullopt},
        {5, std::nullopt, 1, 1280, 32},         // clamped up
        {2000, std::nullopt, 2, 1280, 1280},    // clamped down
        {1000, std::nullopt, 3, 2900, 2900},
        {100.3, std::nullopt, 1, 1280, 100},
    };
    // In the failure text -1 stands for an absent value; no row uses -1 as input.
    for (const auto &c : cases)
        EXPECT_EQ(VomoCachedImage::_cachePx(c.width, c.decodeWidth, c.dpr, c.max), c.px)
            << c.width.value_or(-1) << " " << c.decodeWidth.value_or(-1) << " " << c.dpr.value_or(-1);
}

TEST(DecodeGate, ReleasesTwoPerFrameAndNoneWhilePaused)
{
    // This test has no fixture, so it clears the shared gate itself before counting slots.
    VomoImageDecodeGate::_reset();
    std::vector<int> ran;
    // The index is captured by value so that the list records the order in which jobs ran. The
    // list is captured by reference, so every job must have run before the test returns.
    for (int i = 0; i < 5; ++i)
        VomoImageDecodeGate::schedule([&ran, i] { ran.push_back(i); });
    // Two slots are taken at scheduling time, before anything runs, which leaves 5 - 2 = 3 jobs
    // waiting.
    EXPECT_EQ(VomoImageDecodeGate::inFlight(), 2);
    EXPECT_EQ(VomoImageDecodeGate::queued(), 3);
    EXPECT_TRUE(ran.empty()); // released jobs wait for a frame
    VomoImageDecodeGate::frameDrawn();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // Finishing 0 and 1 frees both slots, and 2 and 3 take them at once. The pause below therefore
    // comes too late for those two and holds back only job 4.
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));

    VomoImageDecodeGate::pause();
    // Already released jobs still run; nothing new is released while paused.
    VomoImageDecodeGate::frameDrawn();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    // A released job runs even without a drawn frame, so only a real wait can show that job 4 is
    // still held.
    spinFor(std::chrono::milliseconds(60));
    EXPECT_EQ(ran.size(), 4u);
    EXPECT_EQ(VomoImageDecodeGate::inFlight(), 0);
    VomoImageDecodeGate::resume();
    // Resuming fills a slot directly, before any event is processed; one job is left, so the count
    // is 1 and not 2.
    EXPECT_EQ(VomoImageDecodeGate::inFlight(), 1);
    // Without a drawn frame the released job still runs after a frame interval.
    EXPECT_TRUE(waitUntil([&] { return ran.size() == 5; }, std::chrono::milliseconds(500)));
    EXPECT_EQ(ran.back(), 4);
    EXPECT_EQ(VomoImageDecodeGate::inFlight(), 0);
}

TEST_F(CachedImageTest, PlainRemoteImageLoadsOnceAndIsReusedDecoded)
{
    server.route("/p/red.png", {200, png(Qt::red), {{"Content-Type", "image/png"}}, 0, 0, 0, -1});
    const QString url = server.url(QStringLiteral("/p/red.png"));
    VomoCachedImage view(spec(url));
    EXPECT_TRUE(view.armed());
    paintUntilSettled(view);
    ASSERT_EQ(view.phase(), VomoCachedImage::Phase::loaded) << view.error().toStdString();
    EXPECT_EQ(paintCentre(view), QColor(Qt::red));
    EXPECT_EQ(server.hits("/p/red.png"), 1);

    // The counter runs on for the whole process, so the test compares it with a starting value
    // instead of zero.
    const int decodes = VomoCachedImage::decodeCount();
    VomoCachedImage again(spec(url));
    // One paint without waiting is deliberate: the second view must be loaded by the end of it.
    paintCentre(again);
    EXPECT_EQ(again.phase(), VomoCachedImage::Phase::loaded); // at once, from the decoded pictures
    EXPECT_EQ(VomoCachedImage::decodeCount(), decodes);
    EXPECT_EQ(server.hits("/p/red.png"), 1);
}

TEST_F(CachedImageTest, LazyImageWaitsForAStillListAndThenArms)
{
    server.route("/p/lazy.png", {200, png(Qt::green), {}, 0, 0, 0, -1});
    const QString url = server.url(QStringLiteral("/p/lazy.png"));
    VomoCachedImage view(spec(url, true));
    EXPECT_FALSE(view.armed());
    // The event loop gets time here so that a request started by mere construction would reach the
    // server and be counted.
    spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(server.totalHits(), 0); // not drawn yet: nothing loads

    // Pausing before the first paint makes the arming request wait in the gate, as it would during
    // scrolling.
    VomoImageDecodeGate::pause();
    int repaints = 0;
    view.onRepaint = [&] { ++repaints; };
    EXPECT_EQ(paintCentre(view), QColor(Qt::white)); // background only
    spinFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(view.armed());
    EXPECT_EQ(server.totalHits(), 0);
    EXPECT_EQ(repaints, 0);

    VomoImageDecodeGate::resume();
    // No paint happens between resuming and this wait, so the repaint request must come from the
    // arming that the earlier paint queued.
    EXPECT_TRUE(waitUntil([&] { return repaints > 0; }, std::chrono::milliseconds(1000)));
    paintUntilSettled(view);
    EXPECT_TRUE(view.armed());
    EXPECT_EQ(paintCentre(view), QColor(Qt::green));
    EXPECT_TRUE(VomoArmedImageCache::contains(url));

    // Shown once: a new lazy view of the URL is armed from the start.
    VomoCachedImage later(spec(url, true));
    EXPECT_TRUE(later.armed());
    // A local path is never lazy.
    VomoCachedImage local(spec(QStringLiteral("/tmp/x.png"), true));
    // The file need not exist: the view is never painted, and being armed follows from the address
    // alone.
    EXPECT_TRUE(local.armed());
}

TEST_F(CachedImageTest, SeededImageShowsWithoutDownloading)
{
    // No route is registered for this address, so the blue pixel can only come from the seeded
    // bytes.
    const QString url = server.url(QStringLiteral("/up/seeded"));
    // Seeding must precede the view, which is expected to be armed as soon as it is constructed,
    // although it is lazy.
    OstrelImageCache::seed(url, png(Qt::blue), QStringLiteral("image/png"));
    VomoCachedImage view(spec(url, true));
    EXPECT_TRUE(view.armed());
    paintUntilSettled(view);
    EXPECT_EQ(paintCentre(view), QColor(Qt::blue));
    EXPECT_EQ(server.totalHits(), 0);
}

TEST_F(CachedImageTest, EncryptedImagesDecryptAndAWrongKeyShowsTheErrorView)
{
    const E2eEncryptedMedia sealed = encryptMediaNow(png(Qt::darkGreen));
    // A second encryption supplies a well-formed key and nonce that do not fit the first blob, so
    // those cases fail in decryption and not in parsing.
    const E2eEncryptedMedia other = encryptMediaNow(QByteArray("other"));
    server.route("/e/sealed.bin", {200, sealed.ciphertext, {}, 0, 0, 0, -1});
    // Plain picture bytes behind a key: they must not be shown as the image.
    server.route("/e/plain.png", {200, png(Qt::red), {}, 0, 0, 0, -1});

    struct Case {
        const char *path;
        QString key, nonce;
        bool ok;
    } cases[] = {
        {"/e/sealed.bin", sealed.keyB64, sealed.nonceB64, true},
        {"/e/sealed.bin", other.keyB64, sealed.nonceB64, false},
        {"/e/sealed.bin", sealed.keyB64, other.nonceB64, false},
        {"/e/sealed.bin", QStringLiteral("not base64!"), sealed.nonceB64, false},
        {"/e/plain.png", sealed.keyB64, sealed.nonceB64, false},
    };
    for (const Case &c : cases) {
        // Without this, a wrong-key case could meet the picture decoded by the first case for the
        // same address. The downloaded blob stays in the image cache.
        VomoCachedImage::clearDecodedCache();
        errorsPainted = 0;
        VomoCachedImageSpec s = spec(server.url(QString::fromLatin1(c.path)));
        s.mediaKey = c.key;
        s.mediaNonce = c.nonce;
        VomoCachedImage view(s);
        paintUntilSettled(view);
        const QColor centre = paintCentre(view);
        if (c.ok) {
            EXPECT_EQ(view.phase(), VomoCachedImage::Phase::loaded) << c.path;
            EXPECT_EQ(centre, QColor(Qt::darkGreen));
        } else {
            EXPECT_EQ(view.phase(), VomoCachedImage::Phase::failed) << c.path;
            EXPECT_EQ(centre, QColor(Qt::magenta)) << c.path;
            // The error painter runs again on every repaint, so only a lower bound can be checked.
            EXPECT_GT(errorsPainted, 0);
        }
    }
    // Four cases use this address, three of them failing, and one download serves them all. A
    // failed decryption thus does not drop the cached blob.
    EXPECT_EQ(server.hits("/e/sealed.bin"), 1); // the cache holds the blob, not the picture
}

TEST_F(CachedImageTest, LocalFilesAndMissingOnes)
{
    const QString file = dir.file(QStringLiteral("local.png"));
    writeFile(file, png(Qt::cyan));
    // Unlike the missing file, this one can be read but not decoded, so both ways to fail are
    // covered.
    writeFile(dir.file(QStringLiteral("junk.png")), QByteArray("not a picture"));
    const struct {
        QString url;
        bool ok;
    } cases[] = {
        {file, true},
        {QStringLiteral("file://") + file, true},
        {QString(), false},
        {dir.file(QStringLiteral("missing.png")), false},
        {dir.file(QStringLiteral("junk.png")), false},
    };
    for (const auto &c : cases) {
        VomoCachedImageSpec s = spec(c.url);
        // The file holds plain PNG bytes, so any attempt to decrypt it would turn the expected
        // cyan into magenta.
        s.mediaKey = QStringLiteral("ignored for local files");
        VomoCachedImage view(s);
        paintUntilSettled(view);
        EXPECT_EQ(paintCentre(view), c.ok ? QColor(Qt::cyan) : QColor(Qt::magenta)) << c.url.toStdString();
    }
    // No error painter: only the background shows.
    VomoCachedImageSpec bare = spec(QString());
    bare.errorPainter = nullptr;
    VomoCachedImage view(bare);
    paintUntilSettled(view);
    EXPECT_EQ(paintCentre(view), QColor(Qt::white));
    EXPECT_EQ(server.totalHits(), 0);
}

TEST_F(CachedImageTest, JustSentImageStaysUntilItsUploadedVersionArrives)
{
    const QString file = dir.file(QStringLiteral("sent.png"));
    // Yellow marks the local copy and red the uploaded one, so the pixel tells which of the two is
    // shown.
    writeFile(file, png(Qt::yellow));
    server.route("/up/sent.png", {200, png(Qt::red), {}, 400, 0, 0, -1});
    server.route("/up/broken.png", {404, QByteArray(), {}, 0, 0, 0, -1});
    const QString url = server.url(QStringLiteral("/up/sent.png"));

    VomoCachedImage view(spec(file, true));
    paintUntilSettled(view);
    EXPECT_EQ(paintCentre(view), QColor(Qt::yellow));

    // The same view moves from path to address, because the held picture is the one it was already
    // showing.
    view.update(spec(url, true));
    EXPECT_EQ(view.holdPath(), file);
    EXPECT_TRUE(view.armed()); // armed views stay armed across address changes
    EXPECT_EQ(paintCentre(view), QColor(Qt::yellow));
    // This relies on update() leaving the loaded phase. If the old phase stayed, the wait would
    // end at once and the pixel would still be yellow.
    paintUntilSettled(view);
    EXPECT_EQ(paintCentre(view), QColor(Qt::red));
    EXPECT_TRUE(view.holdPath().isEmpty());

    // When the uploaded address cannot be had, the local picture stays.
    VomoCachedImage other(spec(file));
    paintUntilSettled(other);
    other.update(spec(server.url(QStringLiteral("/up/broken.png"))));
    paintUntilSettled(other);
    EXPECT_EQ(other.phase(), VomoCachedImage::Phase::failed);
    // The spec does have an error painter, so yellow instead of magenta shows that the held
    // picture wins over it even in the failed phase.
    EXPECT_EQ(paintCentre(other), QColor(Qt::yellow));
}

TEST_F(CachedImageTest, DecodesNoWiderThanShown)
{
    server.route("/p/big.png", {200, png(Qt::gray, QSize(2000, 1000)), {}, 0, 0, 0, -1});
    VomoCachedImageSpec s = spec(server.url(QStringLiteral("/p/big.png")));
    s.width = 100;
    VomoCachedImage view(s);
    // The ratio must be known before the first paint, since the decode width comes from it: 100 x
    // 2 = 200. The height follows the 2:1 source. The helper lays out at 60, which would give 120,
    // so the spec's width is what counts.
    view.setDevicePixelRatio(2);
    paintUntilSettled(view);
    EXPECT_EQ(view.image().size(), QSize(200, 100));

    VomoCachedImageSpec huge = s;
    huge.width = 5000;
    // The 200 pixel picture of the same address is dropped so that it cannot stand in for the
    // larger decode.
    VomoCachedImage::clearDecodedCache();
    VomoCachedImage capped(huge);
    capped.setDevicePixelRatio(2);
    paintUntilSettled(capped);
    // 5000 x 2 = 10000 is cut to 1280, which is also below the source's 2000.
    EXPECT_EQ(capped.image().width(), 1280);

    // A view that goes away before its load ends is left alone.
    VomoCachedImage::clearDecodedCache();
    server.route("/p/slow.png", {200, png(Qt::gray), {}, 300, 0, 0, -1});
    {
        VomoCachedImage gone(spec(server.url(QStringLiteral("/p/slow.png"))));
        // One paint starts the load, and the closing brace destroys the view without waiting for
        // it.
        paintCentre(gone);
    }
    // Nothing is asserted: the loop keeps running so that a late result touching the destroyed
    // view would show up as a crash.
    spinFor(std::chrono::milliseconds(500));
}
