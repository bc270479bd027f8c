/*
 * Turns a remote media address into the path of a local file, and gives outgoing attachment bytes
 * a file of their own. A request reaches localFile(), which answers from the folder, joins a
 * running download or starts a new one. A download is one job on the event loop that streams the
 * body to disk and answers through a future. The map of running downloads has no lock, so a cache
 * object belongs to one thread.
 */
#include "data/services/remote_media_cache.h"

#include "data/feedback/private_temp_dir.h"
#include "data/local/chat_database.h"
#include "data/local/local_files.h"
#include "data/services/media_address.h"
#include "data/services/promise_job.h"
#include "data/services/service_tls.h"
#include "data/services/shared_task.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <chrono>
#include <memory>

namespace ostrel {

namespace {

constexpr int kMaxRedirects = 5;

// One GET streamed into a temporary file beside the cache file, renamed over it when complete. Owns its
// network client, which ends with it.
class MediaDownloadJob : public PromiseJob<QString, MediaDownloadError> {
public:
    MediaDownloadJob(const QString &address, const QString &path, std::chrono::milliseconds timeout,
                     qint64 maxBytes)
        : _path(path), _maxBytes(maxBytes), _file(path)
    {
        QNetworkRequest request{QUrl(address)};
        request.setMaximumRedirectsAllowed(kMaxRedirects);
        request.setSslConfiguration(ServiceTls::configuration());
        _reply = _network.get(request);
        connect(_reply, &QNetworkReply::readyRead, this, &MediaDownloadJob::onReadyRead);
        connect(_reply, &QNetworkReply::finished, this, &MediaDownloadJob::onFinished);
        startDeadline(timeout, QStringLiteral("media GET timed out"));
    }

private:
    int status() const { return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

    void onReadyRead()
    {
        if (finished())
            return;
        // The body of an error page must not reach the cache file; onFinished() reports the
        // status.
        if (status() != 200) {
            _reply->skip(_reply->bytesAvailable());
            return;
        }
        const QByteArray chunk = _reply->readAll();
        // Counted before writing, so the chunk that crosses the limit is not written. A body of
        // exactly _maxBytes still passes.
        _received += chunk.size();
        if (_received > _maxBytes)
            return fail(QStringLiteral("media download too large"));
        _file.write(chunk.constData(), chunk.size());
        if (!_file.ok())
            fail(QStringLiteral("media cache write failed"));
    }

    void onFinished()
    {
        if (finished())
            return;
        // Code 0 means that no HTTP status arrived, as when the host is not found; the network
        // error below then gives the reason. A 404 is reported as HTTP 404.
        const int code = status();
        if (code != 200 && code != 0)
            return fail(QStringLiteral("HTTP %1 for media GET").arg(code));
        if (_reply->error() != QNetworkReply::NoError)
            return fail(_reply->errorString());
        // Takes the bytes still buffered. This can fail the job too, hence the second finished()
        // check.
        onReadyRead();
        if (finished())
            return;
        // The connection can end early without an error being reported: an announced length must be met.
        const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
        // Qt unpacks a compressed body itself, so _received counts unpacked bytes while the header
        // counts packed ones. Only a plain body is compared: 5000 announced and 4200 received
        // fails.
        const QByteArray coding = _reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (length.isValid() && (coding.isEmpty() || coding == "identity") && length.toLongLong() != _received)
            return fail(QStringLiteral("media download incomplete"));
        if (!_file.commit())
            return fail(QStringLiteral("media cache write failed"));
        succeed(_path);
    }

    void release() override
    {
        // abort() emits finished() at once, so the signals are cut first to keep the job from
        // being entered again.
        _reply->disconnect(this);
        _reply->abort();
    }

    QString _path;
    qint64 _maxBytes;
    qint64 _received = 0;
    AtomicFileWriter _file;
    QNetworkAccessManager _network;
    QNetworkReply *_reply = nullptr;
};

} // namespace

RemoteMediaCache::RemoteMediaCache(QString directory, std::chrono::milliseconds timeout, qint64 maxBytes)
    : _directory(std::move(directory)), _timeout(timeout), _maxBytes(maxBytes)
{
}

QString RemoteMediaCache::cacheFileName(const QString &address)
{
    // A digest of the whole address: two addresses never share a file.
    const QByteArray digest = QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest) + mediaExtensionFromUrl(address);
}

QCoro::Task<QString> RemoteMediaCache::ensureLocal(QString address)
{
    if (!isRemoteMediaAddress(address))
        co_return address;
    static std::unique_ptr<RemoteMediaCache> shared;
    if (!shared) {
        const QString root = co_await ChatDatabase::resolveAppDataDirectory();
        // Another caller may have made the cache during the wait above. Replacing it would destroy
        // an object whose downloads still refer to it.
        if (!shared)
            shared = std::make_unique<RemoteMediaCache>(root + QStringLiteral("/media_playback"));
    }
    co_return co_await shared->localFile(std::move(address));
}

QCoro::Task<QString> RemoteMediaCache::localFile(QString address)
{
    if (!isRemoteMediaAddress(address))
        co_return address;
    if (!_directoryReady) {
        if (!makePrivateDirectory(_directory))
            throw MediaDownloadError("media cache folder cannot be created");
        _directoryReady = true;
    }
    const QString path = _directory + QLatin1Char('/') + cacheFileName(address);
    // An empty file does not count as cached and is downloaded again.
    if (const QFileInfo info(path); info.isFile() && info.size() > 0)
        co_return path;

    // Requests for one address share one download.
    if (const auto it = _inFlight.constFind(path); it != _inFlight.cend()) {
        // A copy of the future, since the map entry is removed while this caller waits.
        QFuture<QString> shared = *it;
        co_return co_await shared;
    }
    // The task runs up to its first wait before shareTask() returns. If it has failed by then, its
    // entry is already removed, and inserting the finished future would hand that failure to later
    // requests. Nothing suspends between the lookup and the insert, so two callers cannot both
    // start a download.
    QFuture<QString> download = shareTask(_download(address, path));
    if (!download.isFinished())
        _inFlight.insert(path, download);
    co_return co_await download;
}

QCoro::Task<QString> RemoteMediaCache::_download(QString address, QString path)
{
    // Removes the entry on return and on an exception alike, so a request after a failure starts
    // afresh. It refers to the map, so the cache must outlive its downloads.
    struct Leave {
        QHash<QString, QFuture<QString>> &map;
        QString path;
        ~Leave() { map.remove(path); }
    } leave{_inFlight, path};
    if (!QUrl(address, QUrl::StrictMode).isValid())
        throw MediaDownloadError("media address cannot be parsed");
    auto *job = new MediaDownloadJob(address, path, _timeout, _maxBytes);
    const QFuture<QString> done = job->future();
    co_return co_await done;
}

QString sanitizeUploadFileName(const QString &fileName)
{
    // Works on UTF-16 units: "my plan.pdf" becomes "my_plan.pdf", and a character of two units
    // becomes two underscores. Slashes are replaced as well.
    QString out = fileName;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.'
            || u == '_' || u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return out.isEmpty() ? QStringLiteral("attach.bin") : out;
}

QCoro::Task<QString> ensureLocalMediaPath(QByteArray bytes, QString fileName, std::optional<QString> localPath)
{
    if (localPath && !localPath->isEmpty() && QFileInfo(*localPath).isFile())
        co_return *localPath;
    const QString dir = privateTempDir();
    if (dir.isEmpty())
        throw std::runtime_error("no private temporary folder");
    const QString safeName = sanitizeUploadFileName(fileName);
    qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    QString name;
    // Two copies made within one microsecond must not replace each other.
    do {
        name = QStringLiteral("ostrel_up_%1_%2").arg(micros++).arg(safeName);
    } while (QFileInfo::exists(dir + QLatin1Char('/') + name));
    if (!replaceFileExclusively(dir, name, bytes))
        throw std::runtime_error("outgoing copy cannot be written");
    co_return dir + QLatin1Char('/') + name;
}

} // namespace ostrel
