/*
 * Answers image URLs with files on disk, backed by a table in memory that is saved as a JSON
 * index. A request first looks in the table; a missing or expired entry leads to a download shared
 * through the in-flight table, written to a temporary file and renamed into place before its entry
 * is recorded. The folder must be prepared before the table is used, because that step also loads
 * the index. Changes to the table only start a timer, which gathers them into one index write. A
 * static front owns the single process-wide manager.
 */
#include "data/services/ostrel_image_cache.h"

#include "data/feedback/private_temp_dir.h"
#include "data/local/local_files.h"
#include "data/services/armed_image_cache.h"
#include "data/services/media_address.h"
#include "data/services/service_tls.h"
#include "data/services/shared_task.h"

#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace ostrel {

namespace {

constexpr int kMaxRedirects = 5;
constexpr int kMaxIndexBytes = 8 << 20;

std::optional<qint64> maxAgeOf(const QByteArray &cacheControl)
{
    // The name must follow the start, a comma or white space, so "public, max-age=60" gives 60 and
    // "x-max-age=60" gives nothing. Ten digits at most keep the number within qint64.
    static const QRegularExpression re(QStringLiteral("(?:^|[,\\s])max-age\\s*=\\s*(\\d{1,10})"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(QString::fromLatin1(cacheControl));
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toLongLong();
}

} // namespace

ImageCacheManager::ImageCacheManager(ImageCacheOptions options)
    : _options(std::move(options)), _network(std::make_unique<QNetworkAccessManager>())
{
    _indexTimer.setSingleShot(true);
    connect(&_indexTimer, &QTimer::timeout, this, [this] { writeIndex(); });
}

ImageCacheManager::~ImageCacheManager()
{
    *_alive = false;
    // A write still waiting for the timer would be lost with it, so it is made now, while the
    // members still exist.
    if (_indexTimer.isActive())
        writeIndex();
}

QDateTime ImageCacheManager::now() const
{
    return _options.clock ? _options.clock() : QDateTime::currentDateTimeUtc();
}

bool ImageCacheManager::ensureDirectory()
{
    // Failures are not remembered, so the next call tries again; success is settled once.
    if (_ready)
        return true;
    if (_options.directory.isEmpty()) {
        const QString base = privateTempDir();
        if (base.isEmpty())
            return false;
        _dir = base + QLatin1Char('/') + _options.key;
    } else {
        _dir = _options.directory;
    }
    if (!makePrivateDirectory(_dir))
        return false;
    // Set before the index is loaded, because dropping stale entries schedules an index write and
    // writeIndex does nothing until this is true.
    _ready = true;
    loadIndex();
    dropStale();
    return true;
}

QString ImageCacheManager::pathOf(const Entry &e) const
{
    return _dir + QLatin1Char('/') + e.file;
}

QString ImageCacheManager::fileNameFor(const QString &url, const QString &extension) const
{
    // A digest of the whole URL, so two addresses never share a file.
    const QByteArray digest = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex();
    // The extension is part of the name, so one URL stored first as png and then as jpg has two
    // different files; callers remove the earlier one.
    return QString::fromLatin1(digest.left(40)) + QLatin1Char('.') + extension;
}

void ImageCacheManager::loadIndex()
{
    QFile f(_dir + QLatin1Char('/') + _options.key + QStringLiteral(".json"));
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxIndexBytes)
        return;
    const QByteArray raw = f.readAll();
    // The index is an array of flat objects, two levels deep, so the limit of 8 leaves room while
    // deeply nested input never reaches the parser. A rejected or unparsable index leaves the
    // table empty.
    if (!jsonNestingWithin(raw, 8))
        return;
    const QJsonArray rows = QJsonDocument::fromJson(raw).array();
    static const QRegularExpression safeName(QStringLiteral("^[0-9a-f]{40}\\.(png|jpg|gif|webp)$"));
    for (const QJsonValue &v : rows) {
        const QJsonObject o = v.toObject();
        const QString url = o.value(QStringLiteral("url")).toString();
        Entry e;
        e.file = o.value(QStringLiteral("file")).toString();
        e.validTill = QDateTime::fromMSecsSinceEpoch(qint64(o.value(QStringLiteral("validTill")).toDouble()), Qt::UTC);
        // A missing time reads as 0, that is 1970, so the stale sweep that follows loading drops
        // such an entry under the standard period.
        e.touched = QDateTime::fromMSecsSinceEpoch(qint64(o.value(QStringLiteral("touched")).toDouble()), Qt::UTC);
        // Only names this cache makes: an edited index cannot point outside the folder.
        if (!isRemoteMediaAddress(url) || !safeName.match(e.file).hasMatch() || e.file != fileNameFor(url, e.file.section(QLatin1Char('.'), 1)))
            continue;
        if (!QFileInfo(pathOf(e)).isFile())
            continue;
        _entries.insert(url, e);
    }
}

void ImageCacheManager::scheduleIndexWrite()
{
    // A running timer is not restarted: steady changes cannot keep pushing the write back.
    if (!_indexTimer.isActive())
        _indexTimer.start(_options.indexWriteDelay);
}

void ImageCacheManager::flushIndex()
{
    if (_indexTimer.isActive()) {
        _indexTimer.stop();
        writeIndex();
    }
}

void ImageCacheManager::writeIndex()
{
    if (!_ready)
        return;
    QJsonArray rows;
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
        QJsonObject o;
        o.insert(QStringLiteral("url"), it.key());
        o.insert(QStringLiteral("file"), it->file);
        o.insert(QStringLiteral("validTill"), double(it->validTill.toMSecsSinceEpoch()));
        o.insert(QStringLiteral("touched"), double(it->touched.toMSecsSinceEpoch()));
        rows.append(o);
    }
    ++_indexWrites;
    writeFileAtomically(_dir + QLatin1Char('/') + _options.key + QStringLiteral(".json"),
                        QJsonDocument(rows).toJson(QJsonDocument::Compact));
}

void ImageCacheManager::dropEntry(const QString &url)
{
    const auto it = _entries.find(url);
    if (it == _entries.end())
        return;
    // The path comes from the entry, so the file goes before the entry is erased.
    QFile::remove(pathOf(*it));
    _entries.erase(it);
    scheduleIndexWrite();
}

void ImageCacheManager::removeFile(const QString &url)
{
    // Loads the index first; otherwise an entry saved by an earlier run would not be found and its
    // file would stay.
    if (ensureDirectory())
        dropEntry(url);
}

void ImageCacheManager::dropStale()
{
    const QDateTime limit = now().addSecs(-qint64(_options.stalePeriod.count()));
    // Keys are collected first because dropEntry erases from the table being walked.
    QStringList stale;
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
        if (it->touched < limit)
            stale.append(it.key());
    }
    for (const QString &url : stale)
        dropEntry(url);
}

void ImageCacheManager::evictOverflow()
{
    // The least recently touched entries make up the excess: 803 entries with a bound of 800 drop
    // 3. Equal times are ordered by URL, and a negative bound counts as 0.
    const int over = int(_entries.size()) - std::max(0, _options.maxObjects);
    if (over <= 0)
        return;
    std::vector<std::pair<QDateTime, QString>> order;
    order.reserve(_entries.size());
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it)
        order.emplace_back(it->touched, it.key());
    std::sort(order.begin(), order.end());
    for (int i = 0; i < over; ++i)
        dropEntry(order[size_t(i)].second);
}

// Ignores validTill, so an expired file is still answered. A hit refreshes the touched time, which
// postpones both the stale sweep and eviction.
std::optional<QString> ImageCacheManager::fileFromCache(const QString &url)
{
    if (!ensureDirectory())
        return std::nullopt;
    dropStale();
    const auto it = _entries.find(url);
    if (it == _entries.end())
        return std::nullopt;
    const QString path = pathOf(*it);
    if (!QFileInfo(path).isFile()) {
        dropEntry(url);
        return std::nullopt;
    }
    it->touched = now();
    scheduleIndexWrite();
    return path;
}

bool ImageCacheManager::putFile(const QString &url, const QByteArray &bytes, const QString &extension,
                                std::chrono::seconds validity)
{
    if (!isRemoteMediaAddress(url) || !ensureDirectory())
        return false;
    static const QRegularExpression okExt(QStringLiteral("^(png|jpg|gif|webp)$"));
    // Anything else becomes "jpg", because loadIndex accepts only these four extensions and would
    // skip the entry on the next start.
    const QString ext = okExt.match(extension).hasMatch() ? extension : QStringLiteral("jpg");
    Entry e;
    e.file = fileNameFor(url, ext);
    if (const auto old = _entries.constFind(url); old != _entries.cend() && old->file != e.file)
        QFile::remove(pathOf(*old));
    if (!writeFileAtomically(pathOf(e), bytes))
        return false;
    e.touched = now();
    e.validTill = e.touched.addSecs(qint64(validity.count()));
    _entries.insert(url, e);
    evictOverflow();
    scheduleIndexWrite();
    return true;
}

// Takes the URL by value because the coroutine can outlive the caller's string. After the wait
// only locals are read, so resuming does not depend on the manager still existing.
QCoro::Task<QString> ImageCacheManager::getSingleFile(QString url)
{
    if (!isRemoteMediaAddress(url) || !QUrl(url, QUrl::StrictMode).isValid())
        throw ImageCacheError("image address is not an http(s) URL");
    if (!ensureDirectory())
        throw ImageCacheError("image cache folder cannot be created");
    dropStale();
    std::optional<QString> old;
    if (const auto it = _entries.find(url); it != _entries.end()) {
        const QString path = pathOf(*it);
        if (QFileInfo(path).isFile()) {
            // Touched even when expired, so the fallback file does not look long unused while its
            // replacement is fetched.
            it->touched = now();
            scheduleIndexWrite();
            if (it->validTill >= now())
                co_return path;
            old = path;
        } else {
            dropEntry(url);
        }
    }
    QFuture<QString> shared;
    if (const auto it = _inFlight.constFind(url); it != _inFlight.cend()) {
        shared = *it;
    } else {
        shared = shareTask(download(url));
        // A download that fails before its first suspension has already run its own removal from
        // the table. Inserting its finished future would leave it there and repeat the same
        // failure to later callers.
        if (!shared.isFinished())
            _inFlight.insert(url, shared);
    }
    try {
        co_return co_await shared;
    } catch (...) {
        if (!old)
            throw;
    }
    co_return *old;
}

QCoro::Task<QString> ImageCacheManager::download(QString url)
{
    // The manager may be destroyed while the download waits; this shared flag outlives it and
    // tells the coroutine whether its members may still be touched.
    auto alive = _alive;
    struct Leave {
        ImageCacheManager *self;
        std::shared_ptr<bool> alive;
        QString url;
        ~Leave()
        {
            if (*alive)
                self->_inFlight.remove(url);
        }
    } leave{this, alive, url};

    QNetworkRequest request{QUrl(url)};
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    // Redirects may not lead from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setSslConfiguration(ServiceTls::configuration());
    std::unique_ptr<QNetworkReply> reply(_network->get(request));
    // The network manager parents its replies; without this both it and the unique_ptr would
    // delete the same object.
    reply->setParent(nullptr);

    // Placed in the cache folder itself, so the final rename stays within one file system.
    const QString tempPath = _dir + QStringLiteral("/.part-")
        + QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex().left(16))
        + QLatin1Char('-') + QString::number(QDateTime::currentMSecsSinceEpoch());
    auto file = std::make_shared<QFile>(tempPath);
    // NewOnly makes the open fail on an existing file instead of writing into it.
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw ImageCacheError("image cache file cannot be created");
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Removes the partial file on every early exit. After the rename the QFile refers to the final
    // path, so without keep this would delete the finished image.
    struct Cleanup {
        std::shared_ptr<QFile> f;
        bool keep = false;
        ~Cleanup()
        {
            if (!keep)
                f->remove();
        }
    } cleanup{file};

    auto received = std::make_shared<qint64>(0);
    auto failed = std::make_shared<QString>();
    QNetworkReply *r = reply.get();
    const qint64 cap = _options.maxFileBytes;
    // Captures no manager, only the reply and shared state, so it can run after the manager is
    // gone.
    QObject::connect(r, &QNetworkReply::readyRead, r, [r, file, received, failed, cap] {
        if (!failed->isEmpty())
            return;
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Bodies of other statuses are discarded, so an error page never reaches the file.
        if (status != 200) {
            r->skip(r->bytesAvailable());
            return;
        }
        const QByteArray chunk = r->readAll();
        *received += chunk.size();
        // Checked before writing, so bytes beyond the cap are not stored. The abort ends the wait
        // below, and the failed text keeps the real reason.
        if (*received > cap) {
            *failed = QStringLiteral("image too large");
            r->abort();
            return;
        }
        if (file->write(chunk) != chunk.size()) {
            *failed = QStringLiteral("image cache write failed");
            r->abort();
        }
    });

    const bool done = co_await qCoro(r).waitForFinished(_options.timeout);
    if (!done) {
        r->abort();
        throw ImageCacheError("image download timed out");
    }
    // Comes before the status and network checks, since an abort would otherwise be reported as a
    // cancelled operation.
    if (!failed->isEmpty())
        throw ImageCacheError(failed->toStdString());
    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200)
        throw ImageCacheError(QStringLiteral("HTTP %1 for image GET").arg(status).toStdString());
    if (r->error() != QNetworkReply::NoError)
        throw ImageCacheError(r->errorString().toStdString());
    // Picks up what the handler has not read; these bytes count towards the cap too.
    const QByteArray rest = r->readAll();
    *received += rest.size();
    if (*received > cap)
        throw ImageCacheError("image too large");
    // The flush brings out write errors, such as a full disk, that buffering would hide until
    // after the rename.
    if (file->write(rest) != rest.size() || !file->flush())
        throw ImageCacheError("image cache write failed");
    const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
    // With a Content-Encoding the header counts encoded bytes while the received count may be of
    // decoded ones, so the two are compared only without it.
    if (length.isValid() && length.toLongLong() != *received && r->rawHeader("Content-Encoding").isEmpty())
        throw ImageCacheError("image download incomplete");
    file->close();
    // Everything below uses the manager's members. No further suspension follows, so one check is
    // enough.
    if (!*alive)
        throw ImageCacheError("image cache closed");

    const QString mime = r->header(QNetworkRequest::ContentTypeHeader).toString().section(QLatin1Char(';'), 0, 0).trimmed();
    const QString ext = OstrelImageCache::_extFor(url, mime);
    Entry e;
    e.file = fileNameFor(url, ext);
    const QString path = pathOf(e);
    if (const auto old = _entries.constFind(url); old != _entries.cend())
        QFile::remove(pathOf(*old));
    // QFile::rename refuses to replace an existing file, and one may be present even without an
    // entry.
    QFile::remove(path);
    if (!file->rename(path))
        throw ImageCacheError("image cache write failed");
    cleanup.keep = true;
    e.touched = now();
    // The response's max-age wins over the default, so "max-age=0" expires almost at once and the
    // next request downloads again, with this file as the fallback.
    const qint64 validity = maxAgeOf(r->rawHeader("Cache-Control")).value_or(qint64(_options.defaultValidity.count()));
    e.validTill = e.touched.addSecs(validity);
    _entries.insert(url, e);
    evictOverflow();
    scheduleIndexWrite();
    co_return path;
}

namespace {
std::unique_ptr<ImageCacheManager> &sharedManager()
{
    static std::unique_ptr<ImageCacheManager> m;
    return m;
}
} // namespace

// The reference holds only until the next useManager, so fetch it anew rather than keeping it.
ImageCacheManager &OstrelImageCache::manager()
{
    auto &m = sharedManager();
    if (!m)
        m = std::make_unique<ImageCacheManager>();
    return *m;
}

void OstrelImageCache::useManager(ImageCacheOptions options)
{
    // The old manager writes its pending index as it is destroyed here. The new one reads its
    // index only on first use, so with the same folder it sees those changes.
    sharedManager() = std::make_unique<ImageCacheManager>(std::move(options));
}

void OstrelImageCache::seed(const QString &url, const QByteArray &bytes, const QString &mime)
{
    if (url.isEmpty() || bytes.isEmpty())
        return;
    try {
        // The URL is marked only after its bytes are stored.
        if (manager().putFile(url, bytes, _extFor(url, mime), ImageCacheOptions::kStalePeriod))
            VomoArmedImageCache::add(url);
    } catch (...) {
    }
}

QString OstrelImageCache::_extFor(const QString &url, const QString &mime)
{
    if (mime == QLatin1String("image/png"))
        return QStringLiteral("png");
    if (mime == QLatin1String("image/gif"))
        return QStringLiteral("gif");
    if (mime == QLatin1String("image/webp"))
        return QStringLiteral("webp");
    if (mime == QLatin1String("image/jpeg") || mime == QLatin1String("image/jpg"))
        return QStringLiteral("jpg");
    // Reached for an empty or unlisted MIME type. The extension must end the URL or precede a
    // query: "a.JPEG?w=200" gives "jpg", while "a.png#x" does not match and falls back to "jpg".
    static const QRegularExpression re(QStringLiteral("\\.(png|jpe?g|gif|webp)(\\?|$)"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(url);
    if (!m.hasMatch())
        return QStringLiteral("jpg");
    const QString ext = m.captured(1).toLower();
    return ext == QLatin1String("jpeg") ? QStringLiteral("jpg") : ext;
}

} // namespace ostrel
