/*
 * Turns an image address into drag data and runs the drag. startMediaDragOut asks
 * makeMediaDragItem, which finds a plain local file, detects its type, picks a name and places the
 * file under that name in a private folder; the resulting MediaDragMimeData then answers the
 * receiver's requests. When no file is found the drag quietly does not start, while a failure to
 * place the named file merely falls back to the file's own path. One drag folder is remembered
 * between calls and removed by a later one.
 */
#include "presentation/media/media_drag_out.h"

#include "crypto/e2e/e2e_background.h"
#include "data/feedback/private_temp_dir.h"
#include "data/local/local_files.h"
#include "data/services/attachment_opener.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/media_address.h"
#include "data/services/ostrel_image_cache.h"
#include "data/services/remote_media_cache.h"
#include "presentation/chat_pane/vomo_chat_drop_zone.h"

#include <QDateTime>
#include <QDir>
#include <QRandomGenerator>
#include <QDrag>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QWidget>

#include <unistd.h>

namespace ostrel {

namespace {
// 256 MiB, or 268435456 bytes; a larger file is still offered by its URL but yields no image
// bytes.
constexpr qint64 kMaxDragBytes = qint64(256) << 20;
} // namespace

SniffedImage _sniffImage(const QByteArray &h)
{
    // Reads past the end give 0, and the cast keeps bytes such as 0x89 from turning negative where
    // char is signed.
    auto at = [&h](int i) { return i < h.size() ? quint8(h[i]) : 0; };
    if (h.size() >= 4 && at(0) == 0x89 && h.mid(1, 3) == "PNG")
        return {QStringLiteral("png"), QStringLiteral("image/png")};
    if (h.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF)
        return {QStringLiteral("jpg"), QStringLiteral("image/jpeg")};
    if (h.size() >= 4 && h.left(4) == "GIF8")
        return {QStringLiteral("gif"), QStringLiteral("image/gif")};
    // A RIFF file names its kind in bytes 8 to 11, after a four-byte size, so this test needs all
    // 12 bytes that _readHeader takes.
    if (h.size() >= 12 && h.left(4) == "RIFF" && h.mid(8, 4) == "WEBP")
        return {QStringLiteral("webp"), QStringLiteral("image/webp")};
    // Unknown content still gets an extension for the suggested name, but the empty type limits
    // the drag to the file URL.
    return {QStringLiteral("png"), QString()};
}

QByteArray _readHeader(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(12);
}

bool _nonEmptyFile(const QString &path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.isFile() && info.size() > 0;
}

// Tries the given name, then the file name in the address, then a made-up one. A given
// "trip/cat.jpg" becomes "cat.jpg", while a name ending in a slash leaves nothing and moves on to
// the address.
QString _suggestedName(const QString &url, const QString &extension, const std::optional<QString> &name, qint64 nowMs)
{
    if (name) {
        const QString trimmed = name->trimmed();
        if (!trimmed.isEmpty()) {
            const QString last = trimmed.section(QLatin1Char('/'), -1);
            if (!last.isEmpty())
                return last;
        }
    }
    if (isLocalMediaPath(url)) {
        const QString last = QFileInfo(localMediaFilePath(url)).fileName();
        if (!last.isEmpty() && !QFileInfo(last).suffix().isEmpty())
            return last;
    } else {
        const QUrl parsed(url);
        if (parsed.isValid()) {
            // The path leaves out the query, so an address ending in "/p/cat.jpg?s=1" yields
            // "cat.jpg". A segment that is over 64 characters, starts with a dot, has no dot or
            // ends in ".bin" is passed over in favour of the name with the time in it.
            const QString segment = parsed.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
            if (!segment.isEmpty() && segment.size() <= 64 && segment.contains(QLatin1Char('.'))
                && !segment.startsWith(QLatin1Char('.')) && !segment.toLower().endsWith(QLatin1String(".bin"))
                && !segment.contains(QLatin1Char('\\')))
                return segment;
        }
    }
    return QStringLiteral("ostrel_photo_") + QString::number(nowMs) + QLatin1Char('.') + extension;
}

QCoro::Task<std::optional<QString>> _resolveLocalPath(QString url, std::optional<QString> key,
                                                      std::optional<QString> nonce, bool ownMedia)
{
    if (isLocalMediaPath(url)) {
        const QString path = localMediaFilePath(url);
        if (!attachmentLocalPathAllowed(path, ownMedia) || !_nonEmptyFile(path))
            co_return std::nullopt;
        co_return path;
    }
    if (!isRemoteMediaAddress(url))
        co_return std::nullopt;
    if (key && !key->isEmpty()) {
        try {
            const QString path = co_await encryptedMediaLocalPath(url, *key, nonce, std::nullopt);
            if (_nonEmptyFile(path))
                co_return path;
        } catch (...) {
        }
        // An encrypted image stops here on failure; the lookups below are not given the key.
        co_return std::nullopt;
    }
    try {
        // The image cache is asked first, because a hit there can spare a download.
        if (const auto cached = OstrelImageCache::manager().fileFromCache(url); cached && _nonEmptyFile(*cached))
            co_return *cached;
    } catch (...) {
    }
    try {
        const QString path = co_await RemoteMediaCache::ensureLocal(url);
        if (_nonEmptyFile(path))
            co_return path;
    } catch (...) {
    }
    co_return std::nullopt;
}

MediaDragMimeData::MediaDragMimeData(QString path, QString imageMime, QString suggestedName, QString offeredFile)
    : _path(std::move(path)), _imageMime(std::move(imageMime)), _name(std::move(suggestedName))
{
    setUrls({QUrl::fromLocalFile(offeredFile.isEmpty() ? _path : offeredFile)});
}

QCoro::Task<std::optional<QString>> _namedDragFile(QString path, QString name)
{
    // _suggestedName can hand back a given name such as ".."; a name like that gets no file here,
    // and the drag then offers the original path.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)))
        co_return std::nullopt;
    const QString base = privateTempDir();
    if (base.isEmpty())
        co_return std::nullopt;
    static QString previous;
    if (!previous.isEmpty())
        QDir(previous).removeRecursively();
    previous.clear();
    const QString folder = base + QStringLiteral("/drag_") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('_')
        + QString::number(QRandomGenerator::global()->generate(), 16);
    if (!makePrivateDirectory(folder))
        co_return std::nullopt;
    // Remembered before the file is placed, so that a folder left by a failed placement is removed
    // later too.
    previous = folder;
    const QString target = QDir(folder).filePath(name);
    if (QFileInfo(target).absolutePath() != QFileInfo(folder).absoluteFilePath())
        co_return std::nullopt;
    auto place = runInBackground([path, target] {
        // A hard link needs no copying but works only within one file system; when it fails, the
        // copy takes over.
        if (::link(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) == 0)
            return true;
        return QFile::copy(path, target);
    });
    const bool placed = co_await std::move(place);
    if (!placed)
        co_return std::nullopt;
    co_return target;
}

QStringList MediaDragMimeData::formats() const
{
    QStringList f = QMimeData::formats();
    // Put first, so a receiver that takes the first format it knows gets the image bytes rather
    // than the URL.
    if (!_imageMime.isEmpty() && !f.contains(_imageMime))
        f.prepend(_imageMime);
    return f;
}

bool MediaDragMimeData::hasFormat(const QString &mime) const
{
    return (!_imageMime.isEmpty() && mime == _imageMime) || QMimeData::hasFormat(mime);
}

QVariant MediaDragMimeData::retrieveData(const QString &mime, QMetaType type) const
{
    if (!_imageMime.isEmpty() && mime == _imageMime) {
        // Counts requests, including those that end with no data.
        ++_reads;
        QFile f(_path);
        if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxDragBytes)
            return QByteArray();
        return f.readAll();
    }
    return QMimeData::retrieveData(mime, type);
}

QCoro::Task<MediaDragMimeData *> makeMediaDragItem(QString url, std::optional<QString> key,
                                                   std::optional<QString> nonce, std::optional<QString> name,
                                                   bool ownMedia)
{
    if (url.isEmpty())
        co_return nullptr;
    const std::optional<QString> path = co_await _resolveLocalPath(url, key, nonce, ownMedia);
    if (!path || QFileInfo(*path).size() < 1)
        co_return nullptr;
    const SniffedImage kind = _sniffImage(_readHeader(*path));
    const QString suggested = _suggestedName(url, kind.extension, name, QDateTime::currentMSecsSinceEpoch());
    const std::optional<QString> offered = co_await _namedDragFile(*path, suggested);
    // The caller owns the item until a QDrag takes it over.
    co_return new MediaDragMimeData(*path, kind.mime, suggested, offered.value_or(QString()));
}

QCoro::Task<> startMediaDragOut(QPointer<QWidget> source, QString url, std::optional<QString> key,
                                std::optional<QString> nonce, std::optional<QString> name, bool ownMedia)
{
    MediaDragMimeData *item = co_await makeMediaDragItem(url, key, nonce, name, ownMedia);
    if (!item)
        co_return;
    // The widget may have gone while the file was being fetched. No QDrag owns the item yet, so it
    // is deleted here.
    if (!source) {
        delete item;
        co_return;
    }
    auto *drag = new QDrag(source.data());
    drag->setMimeData(item);
    setMediaDragOutActive(true);
    // exec returns only when the drag is over, so the active flag spans its whole run.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
    setMediaDragOutActive(false);
}

} // namespace ostrel
