// Dragging media out: format sniffing, suggested names, finding the plain local file (own files, the image
// cache, downloads, decrypted copies against a loopback server) and the drag item's lazy bytes.
#include "crypto/e2e/e2e_media_crypto.h"
#include "crypto/e2e/e2e_media_resolver.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/ostrel_image_cache.h"
#include "data/services/remote_media_cache.h"
#include "presentation/media/media_drag_out.h"
#include "services/test_files.h"
#include "services/test_http_server.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QImage>
#include <QBuffer>
#include <QUrl>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Two tables check the pure steps, recognising a format from its first bytes and choosing a file
// name, and one long test then runs the whole path from address to drag item. That test builds the
// image cache, the download store and the decrypting resolver in one temporary directory and
// connects them through a process-wide resolver callback. Server hits show when a local copy was
// enough, and the item's read counter shows when bytes are really loaded. The callback refers to
// objects local to the test, so it is cleared at the end.
QByteArray png()
{
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::red);
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return out;
}

} // namespace

TEST(DragOut, SniffTable)
{
    // Unrecognised bytes give the extension "png" with an empty type, so the type, not the
    // extension, tells whether a format was found. WebP needs 12 bytes, RIFF, a four-byte size and
    // WEBP, which is why the 11-byte row fails.
    const struct {
        // Headers with zero bytes are built with an explicit length, because a plain C string
        // would end at the first zero.
        QByteArray header;
        const char *ext;
        const char *mime;
    } cases[] = {
        {QByteArray("\x89PNG\r\n\x1a\n", 8), "png", "image/png"},
        {QByteArray("\xFF\xD8\xFF\xE0", 4), "jpg", "image/jpeg"},
        {QByteArray("\xFF\xD8", 2), "png", ""}, // too short for JPEG
        {QByteArray("GIF89a"), "gif", "image/gif"},
        {QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp", "image/webp"},
        {QByteArray("RIFF\x10\0\0\0WAVE", 12), "png", ""},
        {QByteArray("RIFF\x10\0\0\0WEB", 11), "png", ""},
        {QByteArray("%PDF-1.7"), "png", ""},
        {QByteArray(), "png", ""},
    };
    // Headers are printed as hex in failures, since several contain unprintable bytes.
    for (const auto &c : cases) {
        const SniffedImage s = _sniffImage(c.header);
        EXPECT_EQ(s.extension, QString::fromLatin1(c.ext)) << c.header.toHex().constData();
        EXPECT_EQ(s.mime, QString::fromLatin1(c.mime)) << c.header.toHex().constData();
    }
}

TEST(DragOut, SuggestedNameTable)
{
    // 60 letters plus ".png" make 64 characters, the longest address segment still used as a name;
    // 61 letters make 65 and lead to the numbered fallback.
    const QString seg64 = QString(60, QLatin1Char('a')) + QStringLiteral(".png");
    const QString seg65 = QString(61, QLatin1Char('a')) + QStringLiteral(".png");
    const struct {
        QString url;
        // The extension is used only for the fallback name: "holiday.jpg" keeps its own ending
        // although "png" is passed.
        const char *ext;
        // A given name loses its folder and outer spaces, and a blank one counts as absent. The
        // address is tried next, with its query dropped and %20 decoded, but "x.bin" is not taken
        // because it has no image ending.
        std::optional<QString> name;
        QString expected;
    } cases[] = {
        {QStringLiteral("https://h/u/x.bin"), "png", QStringLiteral("photos/holiday.jpg "), QStringLiteral("holiday.jpg")},
        {QStringLiteral("https://h/u/x.bin"), "png", QStringLiteral("   "), QStringLiteral("ostrel_photo_42.png")},
        {QStringLiteral("https://h/u/x.bin"), "png", std::nullopt, QStringLiteral("ostrel_photo_42.png")},
        {QStringLiteral("https://h/u/") + seg64, "png", std::nullopt, seg64},
        {QStringLiteral("https://h/u/") + seg65, "jpg", std::nullopt, QStringLiteral("ostrel_photo_42.jpg")},
        {QStringLiteral("https://h/u/my%20cat.JPG?sig=1"), "jpg", std::nullopt, QStringLiteral("my cat.JPG")},
        {QStringLiteral("https://h/u/.hidden.png"), "png", std::nullopt, QStringLiteral("ostrel_photo_42.png")},
        {QStringLiteral("https://h/u/noext"), "gif", std::nullopt, QStringLiteral("ostrel_photo_42.gif")},
        {QStringLiteral("/home/me/Pictures/cat.png"), "png", std::nullopt, QStringLiteral("cat.png")},
        {QStringLiteral("file:///home/me/Pictures/cat%201.webp"), "webp", std::nullopt, QStringLiteral("cat 1.webp")},
        {QStringLiteral("/home/me/Pictures/noext"), "png", std::nullopt, QStringLiteral("ostrel_photo_42.png")},
    };
    // The number in the fallback name is passed in as 42, which makes the expected names fixed.
    for (const auto &c : cases)
        EXPECT_EQ(_suggestedName(c.url, QString::fromLatin1(c.ext), c.name, 42), c.expected) << c.url.toStdString();
}

TEST(DragOut, FindsThePlainFileAndOffersItsBytesLazily)
{
    // Locals are destroyed in reverse order, so the directory, declared first, outlasts the stores
    // that keep files in it.
    TempDir dir;
    TestHttpServer server;
    ASSERT_TRUE(server.ok());
    ImageCacheOptions o;
    o.directory = dir.file(QStringLiteral("ostrel_images"));
    OstrelImageCache::useManager(o);
    // The resolver's download callback captures this store by reference, so it has to be declared
    // before the resolver and outlive it.
    RemoteMediaCache downloads(dir.file(QStringLiteral("media_playback")));
    E2eMediaResolver resolver({[](const QString &u) { return OstrelImageCache::manager().fileFromCache(u); },
                               [&downloads](QString u) { return downloads.localFile(std::move(u)); }},
                              dir.file(QStringLiteral("e2e_plaintext")));
    // This callback is global and holds a reference to the local resolver. It must be in place
    // before any encrypted address is looked up.
    setEncryptedMediaResolver([&resolver](QString url, QString key, std::optional<QString> nonce,
                                          std::optional<QString> ext) { return resolver.localPath(url, key, nonce, ext); });

    const QByteArray picture = png();
    const E2eEncryptedMedia sealed = encryptMediaNow(picture);
    server.route("/e/blob.bin", {200, sealed.ciphertext, {}, 0, 0, 0, -1});
    server.route("/p/photo.bin", {200, picture, {}, 0, 0, 0, -1});
    const QString own = dir.file(QStringLiteral("own.png"));
    writeFile(own, picture);
    const QString empty = dir.file(QStringLiteral("empty.png"));
    writeFile(empty, QByteArray());
    // The server has no route for this address; only the seeded bytes can satisfy it.
    const QString seeded = server.url(QStringLiteral("/s/seeded.png"));
    OstrelImageCache::seed(seeded, picture, QStringLiteral("image/png"));

    // Own local file; a peer's local path and an empty file give nothing.
    EXPECT_EQ(runTask(_resolveLocalPath(own, std::nullopt, std::nullopt, true)).value(), own);
    // Same path and same readable file as above: only the last argument differs, and it alone
    // decides whether a local path is accepted.
    EXPECT_FALSE(runTask(_resolveLocalPath(own, std::nullopt, std::nullopt, false)).value());
    EXPECT_FALSE(runTask(_resolveLocalPath(empty, std::nullopt, std::nullopt, true)).value());
    // The image cache's file, without a download.
    EXPECT_EQ(runTask(_resolveLocalPath(seeded, std::nullopt, std::nullopt, false)).value(),
              OstrelImageCache::manager().fileFromCache(seeded));
    EXPECT_EQ(server.totalHits(), 0);
    // Encrypted: downloaded and decrypted first; a wrong key gives nothing.
    const QString blob = server.url(QStringLiteral("/e/blob.bin"));
    // The key is well formed but belongs to another encryption, while the nonce is the right one.
    // Trying it first also shows that a failed attempt leaves nothing behind that spoils the
    // correct one.
    const auto bad = runTask(_resolveLocalPath(blob, encryptMediaNow("x").keyB64, sealed.nonceB64, false)).value();
    EXPECT_FALSE(bad);
    const auto plain = runTask(_resolveLocalPath(blob, sealed.keyB64, sealed.nonceB64, false)).value();
    // This has to be fatal, because the next line dereferences the result.
    ASSERT_TRUE(plain);
    EXPECT_EQ(readFile(*plain), picture);

    // A PNG behind a ".bin" address with no name: typed image bytes under the fallback name.
    MediaDragMimeData *item =
        runTask(makeMediaDragItem(server.url(QStringLiteral("/p/photo.bin")), std::nullopt, std::nullopt, std::nullopt, false))
            .value();
    ASSERT_NE(item, nullptr);
    // No number is passed to makeMediaDragItem, so only the start and the end of the fallback name
    // can be checked.
    EXPECT_TRUE(item->suggestedName().startsWith(QStringLiteral("ostrel_photo_")));
    // The ending comes from the sniffed bytes, as the address itself ends in ".bin".
    EXPECT_TRUE(item->suggestedName().endsWith(QStringLiteral(".png")));
    EXPECT_TRUE(item->formats().contains(QStringLiteral("image/png")));
    EXPECT_EQ(item->reads(), 0); // nothing read until asked
    EXPECT_EQ(item->data(QStringLiteral("image/png")), picture);
    EXPECT_EQ(item->reads(), 1);
    // A receiver of the file URL gets the suggested name, not the cache's.
    const QString offered = item->urls().value(0).toLocalFile();
    EXPECT_EQ(QFileInfo(offered).fileName(), item->suggestedName());
    // The offered file is a second path with the same bytes, so path() still names the file that
    // was resolved.
    EXPECT_NE(offered, item->path());
    EXPECT_EQ(readFile(offered), picture);
    // The test owns each item. In a real drag QDrag would take ownership of the data, but none is
    // started here.
    delete item;

    // The encrypted picture under its stored name; a stored name that is no plain file name is not used as one.
    item = runTask(makeMediaDragItem(blob, sealed.keyB64, sealed.nonceB64, QStringLiteral("Holiday 2026.png"), false))
               .value();
    ASSERT_NE(item, nullptr);
    // The stored name is kept exactly, including its space and capital letter.
    EXPECT_EQ(item->urls().value(0).fileName(), QStringLiteral("Holiday 2026.png"));
    EXPECT_EQ(readFile(item->urls().value(0).toLocalFile()), picture);
    delete item;
    item = runTask(makeMediaDragItem(blob, sealed.keyB64, sealed.nonceB64, QStringLiteral("x/.."), false)).value();
    ASSERT_NE(item, nullptr);
    // Cutting the folder off "x/.." leaves "..", which names a directory, so the resolved file is
    // offered under its own name.
    EXPECT_EQ(item->urls().value(0).toLocalFile(), item->path());
    delete item;

    // Not an image format: the file URL only.
    const QString doc = dir.file(QStringLiteral("scan"));
    writeFile(doc, QByteArray("%PDF-1.7 ..."));
    item = runTask(makeMediaDragItem(doc, std::nullopt, std::nullopt, std::nullopt, true)).value();
    ASSERT_NE(item, nullptr);
    // Sniffing a PDF gives an empty type, so there is no image format to offer.
    EXPECT_FALSE(item->formats().contains(QStringLiteral("image/png")));
    EXPECT_TRUE(item->hasUrls());
    // "scan" has no image ending, so the fallback name is used, with the default "png" that
    // sniffing returns for unknown bytes.
    EXPECT_TRUE(item->suggestedName().endsWith(QStringLiteral(".png")));
    delete item;
    // An empty address resolves to no file, and the result is null instead of an empty item, so
    // callers have to check it.
    EXPECT_EQ(runTask(makeMediaDragItem(QString(), std::nullopt, std::nullopt, std::nullopt, true)).value(), nullptr);
    // Clearing the callback here keeps later tests in the process from reaching a resolver that no
    // longer exists.
    setEncryptedMediaResolver({});
}
