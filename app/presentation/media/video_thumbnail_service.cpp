/*
 * Turns a video's address into the path of a JPEG still. A request first looks for a task already
 * started for its address, then for a file on disk, and then has a hidden player take a screenshot
 * that is written to the cache folder. Folder, task map and capture count sit in one static object
 * without a lock, so calls belong on one thread. Trouble with the folder or the capture ends as an
 * empty result, not as an exception.
 */
#include "presentation/media/video_thumbnail_service.h"

#include "data/local/chat_database.h"
#include "data/local/local_files.h"
#include "data/services/attachment_opener.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/media_address.h"
#include "data/services/remote_media_cache.h"
#include "data/services/shared_task.h"
#include "presentation/media/lazy_media_player.h"
#include "presentation/media/mpv_media_player.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTimer>

namespace ostrel {

namespace {

struct ThumbState {
    QString dir;
    QHash<QString, QFuture<std::optional<QString>>> inflight;
    int captures = 0;
};

ThumbState &thumbs()
{
    static ThumbState s;
    return s;
}

// Suspends the calling coroutine while the event loop keeps running; the timer lives in the
// coroutine frame, so it lasts until the wait ends.
QCoro::Task<> sleepFor(std::chrono::milliseconds d)
{
    QTimer t;
    t.setSingleShot(true);
    t.start(d);
    co_await qCoro(&t, &QTimer::timeout);
}

// A file of zero length counts as missing, so it is captured again instead of being shown.
bool nonEmptyFile(const QString &path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.isFile() && info.size() > 0;
}

} // namespace

QString VideoThumbnailService::_key(const QString &url)
{
    return mediaNameKey(url);
}

void VideoThumbnailService::setCacheDirectory(const QString &directory)
{
    thumbs().dir = directory;
}

QString VideoThumbnailService::thumbnailFile(const QString &url)
{
    const QString &dir = thumbs().dir;
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + _key(url) + QStringLiteral(".jpg");
}

int VideoThumbnailService::captures()
{
    return thumbs().captures;
}

void VideoThumbnailService::_reset()
{
    thumbs() = ThumbState();
}

QCoro::Task<QString> VideoThumbnailService::cacheDir()
{
    if (thumbs().dir.isEmpty()) {
        const QString root = co_await ChatDatabase::resolveAppDataDirectory();
        // Asked again because setCacheDirectory or another request may have set the folder while
        // this one was suspended.
        if (thumbs().dir.isEmpty())
            thumbs().dir = root + QStringLiteral("/video_thumbs");
    }
    makePrivateDirectory(thumbs().dir);
    // A copy: the task's promise moves from what it is given.
    co_return QString(thumbs().dir);
}

QCoro::Task<std::optional<QString>> VideoThumbnailService::get(QString url, std::optional<QString> key,
                                                               std::optional<QString> nonce, bool ownMedia)
{
    auto &s = thumbs();
    QFuture<std::optional<QString>> f;
    if (const auto it = s.inflight.constFind(url); it != s.inflight.cend()) {
        f = *it;
    } else {
        // No await separates the lookup from the insert, so a second request on this thread finds
        // the entry.
        f = shareTask(_load(url, std::move(key), std::move(nonce), ownMedia));
        s.inflight.insert(url, f);
    }
    co_return co_await f;
}

QCoro::Task<std::optional<QString>> VideoThumbnailService::_load(QString url, std::optional<QString> key,
                                                                 std::optional<QString> nonce, bool ownMedia)
{
    // Locals at function scope, awaits outside blocks that own objects (a g++ 12 coroutine fault).
    QString dir;
    QString file;
    QByteArray jpeg;
    bool failed = false;
    try {
        dir = co_await cacheDir();
    } catch (...) {
        failed = true;
    }
    if (failed)
        co_return std::nullopt;
    file = thumbnailFile(url);
    if (nonEmptyFile(file))
        co_return file;
    try {
        jpeg = co_await _capture(url, key, nonce, ownMedia);
    } catch (...) {
        jpeg.clear();
    }
    // Empty bytes mean a refused path, a timeout or an exception, and nothing is written for them.
    // The write has to be atomic because nonEmptyFile would take a partial file for a finished
    // one.
    if (jpeg.isEmpty() || !writeFileAtomically(file, jpeg))
        co_return std::nullopt;
    co_return file;
}

QCoro::Task<QByteArray> VideoThumbnailService::_capture(QString url, std::optional<QString> key,
                                                        std::optional<QString> nonce, bool ownMedia)
{
    QElapsedTimer total;
    // Started before decrypting or downloading, so that time counts against kCaptureLimit as well.
    total.start();
    QString source = url;
    if (key && !key->isEmpty()) {
        source = co_await encryptedMediaLocalPath(url, *key, nonce, mediaExtensionFromUrl(url));
    } else if (!isRemoteMediaAddress(url)) {
        source = localMediaFilePath(url);
        if (!attachmentLocalPathAllowed(source, ownMedia))
            co_return QByteArray();
    }
    ++thumbs().captures;
    MpvMediaPlayer::Options options;
    options.withVideo = true;
    options.muted = true;
    auto player = std::make_unique<MpvMediaPlayer>(options);
    bool opened = false;
    // The second attempt waits until after the handler because co_await is not allowed inside one.
    // Other exception types go on to _load, which treats them as no picture.
    try {
        co_await player->open(LazyMediaPlayer::playerSource(source));
        opened = true;
    } catch (const MediaPlayerError &) {
    }
    if (!opened) {
        if (!isRemoteMediaAddress(source))
            co_return QByteArray();
        const QString local = co_await RemoteMediaCache::ensureLocal(source);
        co_await player->open(LazyMediaPlayer::playerSource(local));
    }
    const auto left = [&total] { return kCaptureLimit.count() - total.elapsed(); };
    QElapsedTimer widthWait;
    widthWait.start();
    while (player->videoWidth() < 1 && widthWait.elapsed() < kWidthWait.count() && left() > 0)
        co_await sleepFor(std::chrono::milliseconds(20));
    co_await sleepFor(kFrameSettle);
    // The software renderer may still be on its first frame.
    while (player->frame().isNull() && left() > 0)
        co_await sleepFor(std::chrono::milliseconds(20));
    // The loop above ends with a frame or with no time left, so past this check a frame exists.
    if (left() <= 0)
        co_return QByteArray();
    co_return player->screenshotJpeg();
}

QCoro::Task<> VideoThumbnailService::alias(QString source, QString target)
{
    if (source.isEmpty() || target.isEmpty() || source == target)
        co_return;
    QString dir;
    try {
        dir = co_await cacheDir();
        const QString from = thumbnailFile(source);
        const QString to = thumbnailFile(target);
        if (!nonEmptyFile(from) || nonEmptyFile(to))
            co_return;
        // Clears away an empty leftover, because QFile::copy does not overwrite.
        QFile::remove(to);
        if (!QFile::copy(from, to))
            co_return;
        auto &s = thumbs();
        // Later requests for the target then get the source's result, which is the path of the
        // source's file; an earlier entry for the target is replaced.
        if (const auto it = s.inflight.constFind(source); it != s.inflight.cend())
            s.inflight.insert(target, *it);
    } catch (...) {
    }
}

} // namespace ostrel
