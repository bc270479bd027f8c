// The encrypted-media resolver over a stand-in for the media caches (the image cache and the remote media
// cache are other services; the stand-in serves sealed blobs from memory and counts its downloads).
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_media_crypto.h"
#include "crypto/e2e/e2e_media_resolver.h"

#include "error_and_file_helpers.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace ostrel;
using ostrel::test::errorOf;
using ostrel::test::readFile;
using ostrel::test::runTask;
using ostrel::test::writeFile;

namespace {

// Two addresses whose name keys are both "3f5439fe".
const QString kCollidingA = QStringLiteral("https://media.example.org/f/522789.jpg");
const QString kCollidingB = QStringLiteral("https://media.example.org/f/739192.jpg");
const QString kPhoto = QStringLiteral("https://media.example.org/u/1.jpg");

// What a test needs to check a result: the original bytes, and the sealed form with the key and
// nonce that open it.
struct Sealed {
    QByteArray plain;
    E2eEncryptedMedia media;
};

// Serves blobs by address into a download folder, after a short delay, as the remote media cache would.
class FakeMediaCaches {
public:
    // A folder apart from the fixture's data folder, so a path tells whether the resolver handed
    // out the cache's own copy or a decrypted file.
    test::TempDir downloads;
    QHash<QString, QString> imageCache; // address -> file the image cache holds
    bool imageCacheThrows = false;
    // Counts download attempts, failed ones included. The tests read it to tell a reused file from
    // a new fetch.
    int downloadCount = 0;

    // Seals the bytes under a fresh key and publishes only the ciphertext at the address. A second
    // call for the same address replaces the blob, and the key returned by the first call no
    // longer opens it.
    Sealed serve(const QString &url, const QByteArray &plain)
    {
        Sealed sealed{plain, *runTask(encryptMedia(plain))};
        _blobs[url] = sealed.media.ciphertext;
        return sealed;
    }
    // Publishes bytes exactly as given, for plain media and for blobs that a test has cut short.
    void serveRaw(const QString &url, const QByteArray &bytes) { _blobs[url] = bytes; }

    // Both callbacks capture this, so the object must outlive any resolver built from them and
    // must not be moved.
    E2eMediaSources sources()
    {
        E2eMediaSources s;
        s.cachedImageFile = [this](const QString &url) -> std::optional<QString> {
            if (imageCacheThrows)
                throw std::runtime_error("image cache broken");
            return imageCache.contains(url) ? std::make_optional(imageCache[url]) : std::nullopt;
        };
        s.ensureLocal = [this](QString url) { return ensureLocal(std::move(url)); };
        return s;
    }

private:
    // Takes the address by value: the coroutine is suspended while the timer runs, and a reference
    // could dangle by then.
    QCoro::Task<QString> ensureLocal(QString url)
    {
        ++downloadCount;
        QTimer timer;
        timer.setSingleShot(true);
        // The 5 ms make each download suspend for real. That gives a second request for the same
        // file time to arrive while the first is still running.
        timer.start(5);
        co_await timer;
        // The exception travels through the task and is raised where the resolver awaits it, like
        // a failed request.
        if (!_blobs.contains(url))
            throw std::runtime_error("HTTP 404 for media GET");
        const QString path = downloads.file(QString::number(downloadCount));
        writeFile(path, _blobs[url]);
        co_return path;
    }

    QHash<QString, QByteArray> _blobs;
};

// The order of the members matters: the resolver is built last, from the two folders and the
// caches, and is destroyed first, while what its callbacks use still exists.
class MediaResolverTest : public ::testing::Test {
protected:
    test::TempDir data;
    FakeMediaCaches caches;
    // Only a path; the folder is not created here. One test relies on it still being absent after
    // plain media was served.
    QString plaintextDir = data.file(QStringLiteral("e2e_plaintext"));
    // The last argument lists the folders from which local media may be read, here only the
    // fixture's data folder.
    E2eMediaResolver resolver{caches.sources(), plaintextDir, {data.path()}};

    QString localPath(const QString &url, const Sealed &sealed, std::optional<QString> extension = std::nullopt)
    {
        return *runTask(resolver.localPath(url, sealed.media.keyB64, sealed.media.nonceB64, std::move(extension)));
    }
    // Hidden files are included so that leftover temporaries show up. A folder that does not exist
    // gives an empty list.
    QStringList plaintextFiles() const { return QDir(plaintextDir).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
};

} // namespace

TEST(MediaNames, KeyAndExtension)
{
    // Known hashes of addresses: those for "a" and "foobar" are the published results of 32-bit
    // FNV-1a. The key names the decrypted file, so a different hash would orphan the files already
    // written.
    const struct {
        QString url;
        const char *key;
    } keys[] = {
        {QString(), "811c9dc5"},
        {QStringLiteral("a"), "e40c292c"},
        {QStringLiteral("foobar"), "bf9cf968"},
        {QStringLiteral("é"), "6c0b6c44"}, // one UTF-16 unit, not its two UTF-8 bytes
        {kPhoto, "362bfbcb"},
        {kCollidingA, "3f5439fe"},
        {kCollidingB, "3f5439fe"},
    };
    for (const auto &c : keys)
        EXPECT_EQ(E2eMediaResolver::_key(c.url), QLatin1String(c.key)) << c.url.toStdString();

    // The last suffix of the path, in lower case, is taken when it has one to seven characters:
    // ".1234567" passes and ".12345678" becomes ".bin". Query and fragment are ignored, percent
    // codes are decoded first ("p%6Eg" gives "png"), and a name that only starts with a dot has no
    // suffix.
    const struct {
        const char *url;
        const char *extension;
    } extensions[] = {
        {"https://h.example/photo.JPEG", ".jpeg"},
        {"https://h.example/a/archive.tar.gz", ".gz"},
        {"https://h.example/file.", ".bin"},
        {"https://h.example/.profile", ".bin"},
        {"https://h.example/x.verylongext", ".bin"},
        {"https://h.example/x.1234567", ".1234567"},
        {"https://h.example/x.12345678", ".bin"},
        {"https://h.example/clip.MP4?name=a.txt#b.png", ".mp4"},
        {"https://h.example/README", ".bin"},
        {"https://h.example/dir/", ".bin"},
        {"https://h.example", ".bin"},
        {"https://h.example/caf%C3%A9.p%6Eg", ".png"},
        {"https://h.example/a.b%2Fc", ".bin"}, // a decoded separator never reaches a file name
        {"http://[bad/x.png", ".bin"},
        {"", ".bin"},
    };
    for (const auto &c : extensions)
        EXPECT_EQ(E2eMediaResolver::_extFromUrl(QString::fromUtf8(c.url)), QLatin1String(c.extension)) << c.url;
}

TEST_F(MediaResolverTest, DecryptsOnceIntoTheNamedFileAndReusesIt)
{
    const Sealed sealed = caches.serve(kPhoto, QByteArray(300000, 'p'));
    // A file cut short by a crash of an earlier writer, with no address beside it, is not served.
    QDir().mkpath(plaintextDir);
    // A 1000-byte stump under the very name that the resolver will choose. Serving a file merely
    // because it exists would return this instead of the 300000 bytes.
    writeFile(plaintextDir + QStringLiteral("/362bfbcb.jpg"), QByteArray(1000, 'p'));
    const QString path = localPath(kPhoto, sealed);
    EXPECT_EQ(path, plaintextDir + QStringLiteral("/362bfbcb.jpg"));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
    EXPECT_EQ(readFile(path), sealed.plain);
    // The address is kept in a ".url" file beside the media. It marks the media file as complete
    // and says whose it is, which the short hash in the name cannot do alone.
    EXPECT_EQ(readFile(path + QStringLiteral(".url")), kPhoto.toUtf8());
    EXPECT_EQ(caches.downloadCount, 1);

    // The second call finds the file, whatever key it brings.
    const QString again = *runTask(resolver.localPath(kPhoto, QStringLiteral("d3Jvbmc="), QStringLiteral("eA==")));
    EXPECT_EQ(again, path);
    // The key given to the second call does not fit, yet the call succeeds without another
    // download, so the file on disk was used and nothing was decrypted again.
    EXPECT_EQ(caches.downloadCount, 1);

    // A caller's extension is used when it is a plain suffix, else the address's.
    const Sealed video = caches.serve(QStringLiteral("https://media.example.org/v/clip"), "video");
    // This address has no suffix of its own, so ".mp4" can only come from the caller.
    EXPECT_TRUE(localPath(QStringLiteral("https://media.example.org/v/clip"), video, QStringLiteral(".mp4")).endsWith(u".mp4"));
    const Sealed other = caches.serve(QStringLiteral("https://media.example.org/v/other.mov"), "other");
    const QString guarded = localPath(QStringLiteral("https://media.example.org/v/other.mov"), other,
                                      QStringLiteral("/../../x"));
    // A suffix of "/../../x" pasted onto the name would lead out of the folder. It is dropped and
    // ".mov" is taken from the address instead.
    EXPECT_EQ(QFileInfo(guarded).path(), plaintextDir);
    EXPECT_TRUE(guarded.endsWith(u".mov"));
}

TEST_F(MediaResolverTest, JoinsOneDecryptionPerFile)
{
    const Sealed sealed = caches.serve(kPhoto, QByteArray(1 << 20, 'j'));
    std::optional<QString> first;
    std::optional<QString> second;
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame. It
    // therefore has to be a named local that outlives both tasks; calling a temporary here would
    // leave dangling references.
    auto run = [&](std::optional<QString> &out) -> QCoro::Task<> {
        out = co_await resolver.localPath(kPhoto, sealed.media.keyB64, sealed.media.nonceB64);
    };
    // The task runs at once up to its first suspension, so both calls are under way before the
    // event loop turns. The task objects are kept so that the two coroutines stay alive while they
    // are waited for.
    auto a = run(first);
    auto b = run(second);
    ASSERT_TRUE(test::waitUntil([&] { return first && second; }));
    EXPECT_EQ(*first, *second);
    // One download for two callers: the second call waited for the work of the first and received
    // the same path.
    EXPECT_EQ(caches.downloadCount, 1);
    EXPECT_EQ(readFile(*first), sealed.plain);
}

TEST_F(MediaResolverTest, CollidingAddressesNeverShowEachOthersMedia)
{
    const Sealed a = caches.serve(kCollidingA, "media of A");
    // Both addresses hash to 3f5439fe and end in .jpg, so they compete for one file name.
    const Sealed b = caches.serve(kCollidingB, "media of B");
    const QString pathA = localPath(kCollidingA, a);
    EXPECT_EQ(readFile(pathA), a.plain);
    const QString pathB = localPath(kCollidingB, b);
    EXPECT_EQ(pathB, pathA); // the name stays the specified one
    // The file at this path held A's media a moment ago. The address stored beside it did not
    // match B, so it was fetched anew and overwritten.
    EXPECT_EQ(readFile(pathB), b.plain);
    EXPECT_EQ(readFile(localPath(kCollidingA, a)), a.plain);
    // A, B and A again: each switch replaces the shared file, so the third call has to download
    // once more. The cost of a collision is a repeated fetch, never the wrong picture.
    EXPECT_EQ(caches.downloadCount, 3);
}

TEST_F(MediaResolverTest, FailedDecryptionShowsNothing)
{
    const Sealed sealed = caches.serve(kPhoto, QByteArray(200000, 's'));
    // The right length for a key but the wrong bytes, so the failure comes from authentication and
    // not from a check of the key's form.
    const QString wrongKey = QString::fromLatin1(QByteArray(32, 'w').toBase64());

    EXPECT_EQ(errorOf([&] { (void)runTask(resolver.localPath(kPhoto, wrongKey, sealed.media.nonceB64)); }),
              QString::fromLatin1(kMediaAuthFailed));
    // Decryption failed after a complete download, so this is where a partial plaintext, a
    // temporary or a stray ".url" file would be visible.
    EXPECT_EQ(plaintextFiles(), QStringList()); // no file, no temporary left behind
    EXPECT_EQ(errorOf([&] { (void)runTask(resolver.bytes(kPhoto, wrongKey, sealed.media.nonceB64)); }),
              QString::fromLatin1(kMediaAuthFailed));
    // A key without a nonce is an error and is not treated as unsealed media; otherwise ciphertext
    // would be passed on as if it were the content. An empty nonce counts as a missing one.
    EXPECT_EQ(errorOf([&] { (void)runTask(resolver.bytes(kPhoto, sealed.media.keyB64, std::nullopt)); }),
              QStringLiteral("E2E: media nonce missing"));
    EXPECT_EQ(errorOf([&] { (void)runTask(resolver.localPath(kPhoto, sealed.media.keyB64, QString())); }),
              QStringLiteral("E2E: media nonce missing"));

    // A download cut short is refused, and the whole one afterwards is served.
    caches.serveRaw(kPhoto, sealed.media.ciphertext.left(150000));
    // The cut blob has 150000 of its 200016 bytes. That is enough to contain something in the
    // place of a tag, so it is refused by authentication.
    EXPECT_EQ(errorOf([&] { (void)localPath(kPhoto, sealed); }), QString::fromLatin1(kMediaAuthFailed));
    EXPECT_EQ(plaintextFiles(), QStringList());
    caches.serveRaw(kPhoto, sealed.media.ciphertext);
    // The failures before this are not remembered: the same address works as soon as its blob is
    // whole.
    EXPECT_EQ(readFile(localPath(kPhoto, sealed)), sealed.plain);

    // Download failures reach the caller; the next call tries again.
    const QString missing = QStringLiteral("https://media.example.org/gone.png");
    EXPECT_EQ(errorOf([&] { (void)localPath(missing, sealed); }), QStringLiteral("HTTP 404 for media GET"));
    const int before = caches.downloadCount;
    EXPECT_FALSE(errorOf([&] { (void)localPath(missing, sealed); }).isEmpty());
    // One more attempt, so a failed download is not kept as the answer for later calls.
    EXPECT_EQ(caches.downloadCount, before + 1);
}

TEST_F(MediaResolverTest, PlainMediaAndTheImageCache)
{
    caches.serveRaw(kPhoto, "raw bytes");
    // Without a key the media counts as plain and its bytes are returned as they are. An empty key
    // means the same, and a nonce given with it is ignored.
    EXPECT_EQ(runTask(resolver.bytes(kPhoto, std::nullopt, std::nullopt)), std::make_optional(QByteArray("raw bytes")));
    EXPECT_EQ(runTask(resolver.bytes(kPhoto, QString(), QStringLiteral("eA=="))), std::make_optional(QByteArray("raw bytes")));

    // An empty key gives the media cache's own copy and leaves the decrypted-media folder alone.
    const QString copy = *runTask(resolver.localPath(kPhoto, QString(), std::nullopt));
    EXPECT_TRUE(copy.startsWith(caches.downloads.path()));
    EXPECT_FALSE(QFileInfo::exists(plaintextDir));

    // The image cache's copy is preferred; an empty one or a failing cache falls back to a download.
    const Sealed sealed = caches.serve(kPhoto, "image");
    // The image cache holds the sealed bytes, not the picture, so its copy still goes through
    // decryption.
    writeFile(data.file(QStringLiteral("cached")), sealed.media.ciphertext);
    caches.imageCache[kPhoto] = data.file(QStringLiteral("cached"));
    const int before = caches.downloadCount;
    EXPECT_EQ(runTask(resolver.bytes(kPhoto, sealed.media.keyB64, sealed.media.nonceB64)), std::make_optional(sealed.plain));
    EXPECT_EQ(caches.downloadCount, before);
    // The file still exists but is now empty. The resolver has to look at its content, and not
    // just at the cache's answer, to know that a download is needed.
    writeFile(data.file(QStringLiteral("cached")), QByteArray());
    EXPECT_EQ(runTask(resolver.bytes(kPhoto, sealed.media.keyB64, sealed.media.nonceB64)), std::make_optional(sealed.plain));
    EXPECT_EQ(caches.downloadCount, before + 1);
    // An exception from the image cache is treated like a miss, so it must not reach the caller as
    // long as the download works.
    caches.imageCacheThrows = true;
    EXPECT_EQ(runTask(resolver.bytes(kPhoto, sealed.media.keyB64, sealed.media.nonceB64)), std::make_optional(sealed.plain));
}

TEST_F(MediaResolverTest, LocalPathsOnlyInsideOwnFoldersOrRegistered)
{
    QDir(data.path()).mkdir(QStringLiteral("sent"));
    const QString inside = data.file(QStringLiteral("sent/own.png"));
    writeFile(inside, "own image");
    // Results are compared with the canonical path, since the temporary folder may itself be
    // reached through a symbolic link.
    const QString canonicalInside = QFileInfo(inside).canonicalFilePath();
    test::TempDir elsewhere;
    const QString outside = elsewhere.file(QStringLiteral("secret.txt"));
    writeFile(outside, "not media");

    EXPECT_EQ(runTask(resolver.bytes(inside, std::nullopt, std::nullopt)), std::make_optional(QByteArray("own image")));
    EXPECT_EQ(runTask(resolver.localPath(inside, QString(), std::nullopt)), std::make_optional(canonicalInside));
    const QString asUrl = QUrl::fromLocalFile(inside).toString();
    // For a local file the key and nonce are not used: the file is returned in place, and the file
    // URL form leads to the same path as the plain one.
    EXPECT_EQ(runTask(resolver.localPath(asUrl, QStringLiteral("a2V5"), QStringLiteral("bm9uY2U="))),
              std::make_optional(canonicalInside));

    const QString notAllowed = QStringLiteral("E2E: local media outside the application's folders");
    const QString notAbsolute = QStringLiteral("E2E: media address is not http(s) or an absolute path");
    // A link that lies in an allowed folder but points out of it. It has to be judged by its
    // target and not by its own location.
    QFile::link(outside, data.file(QStringLiteral("link.png")));
    // The first four reach the same outside file in different ways: directly, as a file URL, by
    // climbing with "..", and through the link. The next three are neither absolute paths nor
    // lower-case http(s) addresses. The last lies in an allowed folder but does not exist, so it
    // gets its own error.
    const struct {
        QString address;
        QString error;
    } refused[] = {
        {outside, notAllowed},
        {QUrl::fromLocalFile(outside).toString(), notAllowed},
        {data.path() + QStringLiteral("/../") + QFileInfo(elsewhere.path()).fileName() + QStringLiteral("/secret.txt"),
         notAllowed},
        {data.file(QStringLiteral("link.png")), notAllowed},
        {QStringLiteral("sent/own.png"), notAbsolute},
        {QStringLiteral("ftp://media.example.org/x.png"), notAbsolute},
        {QStringLiteral("HTTPS://media.example.org/x.png"), notAbsolute},
        {data.file(QStringLiteral("missing.png")), QStringLiteral("E2E: local media file not found")},
    };
    // Each address goes through both entry points, so bytes() and localPath() cannot drift apart
    // in what they refuse.
    for (const auto &c : refused) {
        EXPECT_EQ(errorOf([&] { (void)runTask(resolver.bytes(c.address, std::nullopt, std::nullopt)); }), c.error)
            << c.address.toStdString();
        EXPECT_EQ(errorOf([&] { (void)runTask(resolver.localPath(c.address, QString(), std::nullopt)); }), c.error)
            << c.address.toStdString();
    }
    // No refused address was handed on to the media cache, not even those that look like web
    // addresses.
    EXPECT_EQ(caches.downloadCount, 0);

    // The user's own outgoing file, registered by the send path, may live anywhere.
    resolver.allowOwnMedia(outside);
    // The same path that was refused above is now readable, so the permission comes from the
    // registration alone and not from the folder.
    EXPECT_EQ(runTask(resolver.bytes(outside, std::nullopt, std::nullopt)), std::make_optional(QByteArray("not media")));
}
