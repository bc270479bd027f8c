/*
 * Checks the release feed and fetches packages in coroutines that suspend on a network reply and
 * report through signals. A check downloads the appcast under a size cap, parses it, stores the
 * newest release above the running version and announces it; the schedule timer starts the same
 * check. A download streams the package to a temporary file, verifies its signature and only then
 * renames it into place. Both coroutines test after the wait that the framework still exists
 * before touching its members. A check needs a feed address set beforehand, whereas a download
 * works from the item it is given.
 */
#include "services/update_framework.h"

#include "data/feedback/private_temp_dir.h"
#include "data/feedback/uncaught_errors.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryFile>

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

namespace ostrel {

namespace {

// Part of a file name taken from feed text: letters, digits, '.', '-' and '_' only.
QString safeFileNamePart(const QString &text, int maxLength)
{
    QString out;
    for (const QChar c : text) {
        if (out.size() >= maxLength)
            break;
        if ((c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char('_'))
            out += c;
    }
    // Runs after the filter, since dropped characters can leave dots in front: "/../1.2" is first
    // cut to "..1.2" and then to "1.2".
    while (out.startsWith(QLatin1Char('.')))
        out.remove(0, 1);
    return out;
}

QString packageSuffix(const QUrl &url)
{
    static const QRegularExpression suffix(QStringLiteral("((\\.[A-Za-z0-9]{1,8}){1,2})$"));
    const auto m = suffix.match(url.fileName());
    return m.hasMatch() ? m.captured(1) : QString();
}

// Replies belong to the network manager; this only lets go of one when the request is over.
struct ReplyGuard {
    QPointer<QNetworkReply> reply;
    ~ReplyGuard()
    {
        if (reply) {
            // The handlers capture locals of the waiting coroutine by reference, so they are cut
            // off before its frame goes away.
            reply->disconnect();
            reply->deleteLater();
        }
    }
    QNetworkReply *operator->() const { return reply.data(); }
    QNetworkReply *get() const { return reply.data(); }
};

} // namespace

UpdateFrameworkSettings defaultUpdateFrameworkSettings()
{
    UpdateFrameworkSettings s;
    s.currentVersion = QCoreApplication::applicationVersion();
#ifdef OSTREL_UPDATE_PUBLIC_KEY
    s.publicEdKey = QStringLiteral(OSTREL_UPDATE_PUBLIC_KEY);
#endif
    return s;
}

bool verifyEd25519(const QByteArray &data, const QString &signatureBase64, const QString &publicKeyBase64)
{
    // sodium_init() returns 1 when the library is already set up, so repeated calls are fine and
    // only a negative result is a failure.
    if (sodium_init() < 0)
        return false;
    const auto sig = QByteArray::fromBase64Encoding(signatureBase64.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto key = QByteArray::fromBase64Encoding(publicKeyBase64.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // libsodium reads a fixed 64 bytes of signature and 32 of key, so the decoded sizes must match
    // before the pointers are handed over.
    if (!sig || !key || sig.decoded.size() != crypto_sign_BYTES || key.decoded.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(sig.decoded.constData()),
                                       reinterpret_cast<const unsigned char *>(data.constData()),
                                       quint64(data.size()),
                                       reinterpret_cast<const unsigned char *>(key.decoded.constData()))
        == 0;
}

UpdateFramework::UpdateFramework(UpdateFrameworkSettings settings, QObject *parent)
    : QObject(parent)
    , _settings(std::move(settings))
{
    _network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    connect(&_schedule, &QTimer::timeout, this, [this] { spawn(checkForUpdates(false), QStringLiteral("[updater]")); });
}

void UpdateFramework::setFeedUrl(const QUrl &url)
{
    // The check comes before the assignment, so a refused address leaves the previous feed in
    // place.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        throw std::invalid_argument("the appcast feed must be an https address");
    _feedUrl = url;
}

void UpdateFramework::setScheduledCheckInterval(std::chrono::seconds interval)
{
    _interval = interval;
    // Restarting begins a full new period: the first scheduled check comes one interval later, not
    // at once. Stopping first also covers an interval of 0 or less.
    _schedule.stop();
    if (interval.count() > 0) {
        _schedule.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
        _schedule.start();
    }
}

QNetworkRequest UpdateFramework::request(const QUrl &url) const
{
    QNetworkRequest req(url);
    auto ssl = QSslConfiguration::defaultConfiguration();
    if (!_settings.caCertificates.isEmpty())
        ssl.addCaCertificates(_settings.caCertificates);
    req.setSslConfiguration(ssl);
    req.setTransferTimeout(int(_settings.transferTimeout.count()));
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    return req;
}

QCoro::Task<UpdateCheckOutcome> UpdateFramework::checkForUpdates(bool userInitiated)
{
    if (_feedUrl.isEmpty())
        throw std::logic_error("no appcast feed address set");
    // The framework may be destroyed while the coroutine waits; this pointer lives in the
    // coroutine frame and shows it.
    QPointer<UpdateFramework> self(this);
    Q_EMIT checkingForUpdate(userInitiated);

    const qint64 limit = _settings.maxFeedBytes;
    ReplyGuard reply{_network.get(request(_feedUrl))};
    bool tooLarge = false;
    connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(), [&tooLarge, limit, r = reply.get()](qint64 received, qint64) {
        if (received > limit && !tooLarge) {
            tooLarge = true;
            r->abort();
        }
    });
    co_await reply.get();
    if (!self || !reply.get())
        co_return UpdateCheckOutcome::Failed;

    QString error;
    std::optional<std::vector<AppcastItem>> items;
    // The size flag is tested first because abort() also leaves an error on the reply, which would
    // otherwise be reported as a failed download.
    if (tooLarge)
        error = QStringLiteral("appcast too large");
    else if (reply->error() != QNetworkReply::NoError)
        error = QStringLiteral("appcast download failed: ") + reply->errorString();
    else if (!(items = parseAppcast(reply->readAll())))
        error = QStringLiteral("malformed appcast");
    if (!error.isEmpty()) {
        qWarning().noquote() << "[updater]" << error;
        Q_EMIT updateError(error);
        co_return UpdateCheckOutcome::Failed;
    }
    // A failed check returns above and keeps the previous find; a good feed with nothing newer
    // clears it.
    _lastFound = newestUpdate(*items, _settings.currentVersion);
    if (_lastFound) {
        qInfo().noquote() << "[updater] update available:" << _lastFound->displayVersion;
        Q_EMIT updateAvailable(*_lastFound);
        co_return UpdateCheckOutcome::Available;
    }
    Q_EMIT updateNotAvailable();
    co_return UpdateCheckOutcome::NotAvailable;
}

QString UpdateFramework::refuse(const AppcastItem &item, const QString &reason)
{
    qWarning().noquote() << "[updater] package refused:" << reason;
    Q_EMIT updateRefused(item, reason);
    return {};
}

// Takes the item by value, so the coroutine frame owns it while the download is suspended and the
// caller's copy may go.
QCoro::Task<QString> UpdateFramework::downloadUpdate(AppcastItem item)
{
    if (item.packageUrl.scheme() != QLatin1String("https"))
        co_return refuse(item, QStringLiteral("package address is not https"));
    if (item.edSignature.isEmpty())
        co_return refuse(item, QStringLiteral("package is not signed"));
    if (_settings.publicEdKey.trimmed().isEmpty())
        co_return refuse(item, QStringLiteral("no update signing key configured"));
    // Only the length the feed claims, to refuse early; the bytes that really arrive are counted
    // again below.
    if (item.length > _settings.maxPackageBytes)
        co_return refuse(item, QStringLiteral("package too large"));

    const QString dir = _settings.downloadDirectory.isEmpty() ? privateTempDir() : _settings.downloadDirectory;
    if (dir.isEmpty())
        co_return refuse(item, QStringLiteral("no private download directory"));
    // Created in the target's own directory so that the final rename stays within one file system.
    // Until auto-removal is switched off, each early return deletes the file.
    auto part = std::make_unique<QTemporaryFile>(dir + QStringLiteral("/ostrel-update-XXXXXX.part"));
    if (!part->open())
        co_return refuse(item, QStringLiteral("cannot create the download file"));

    QPointer<UpdateFramework> self(this);
    const qint64 limit = _settings.maxPackageBytes;
    ReplyGuard reply{_network.get(request(item.packageUrl))};
    bool failedWrite = false;
    bool tooLarge = false;
    QTemporaryFile *file = part.get();
    connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&, r = reply.get()] {
        const QByteArray chunk = r->readAll();
        // Tested before writing, so a chunk that would pass the limit is never stored; reaching it
        // exactly is allowed.
        if (file->size() + chunk.size() > limit) {
            tooLarge = true;
            r->abort();
            return;
        }
        if (file->write(chunk) != chunk.size()) {
            failedWrite = true;
            r->abort();
        }
    });
    co_await reply.get();
    if (!self || !reply.get())
        co_return QString();
    if (!tooLarge && !failedWrite && reply->error() == QNetworkReply::NoError) {
        const QByteArray rest = reply->readAll();
        if (file->size() + rest.size() > limit)
            tooLarge = true;
        else if (file->write(rest) != rest.size())
            failedWrite = true;
    }
    if (tooLarge)
        co_return refuse(item, QStringLiteral("package too large"));
    // Flushing puts buffered bytes into the file before it is mapped and verified.
    if (failedWrite || reply->error() != QNetworkReply::NoError || !file->flush())
        co_return refuse(item, QStringLiteral("package download failed"));

    const qint64 size = file->size();
    // An empty file cannot be mapped, so it is verified as an empty array.
    const uchar *mapped = size > 0 ? file->map(0, size) : nullptr;
    // fromRawData() wraps the mapping without a copy, so the array must not be read after unmap().
    const QByteArray data = mapped ? QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), size) : QByteArray();
    const bool valid = (size == 0 || mapped) && verifyEd25519(data, item.edSignature, _settings.publicEdKey);
    if (mapped)
        file->unmap(const_cast<uchar *>(mapped));
    if (!valid)
        co_return refuse(item, QStringLiteral("package signature does not match"));

    // Version "1.2.3" and an address ending in "app.tar.gz" give "ostrel-update-1.2.3.tar.gz".
    // Filtering the version keeps slashes from the feed out of the path.
    const QString name = QStringLiteral("ostrel-update-") + safeFileNamePart(item.version, 64) + packageSuffix(item.packageUrl);
    const QString target = dir + QLatin1Char('/') + name;
    // On Linux this replaces an existing file of that name in one step, so a version can be
    // downloaded again.
    if (std::rename(QFile::encodeName(file->fileName()).constData(), QFile::encodeName(target).constData()) != 0)
        co_return refuse(item, QStringLiteral("cannot keep the package"));
    file->setAutoRemove(false);
    qInfo().noquote() << "[updater] verified package ready:" << name;
    Q_EMIT updateReady(item, target);
    co_return target;
}

} // namespace ostrel
