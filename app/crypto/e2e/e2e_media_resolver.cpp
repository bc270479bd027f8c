/*
 * Turns a media address into readable bytes or into the path of a readable local file. An http(s)
 * address is fetched through the injected caches and, when a key comes with it, decrypted; another
 * address is treated as a local path and must lie in an allowed folder or have been registered
 * beforehand. Decrypted files stay in one folder for reuse, with a companion file naming the
 * address they belong to, and callers wanting the same file at once share one decryption. The
 * coroutines hold a shared State, which therefore outlives the resolver while they run.
 */
#include "crypto/e2e/e2e_media_resolver.h"
#include "domain/text_hash.h"

#include "crypto/e2e/e2e_background.h"
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_media_crypto.h"
#include "data/local/chat_database.h"
#include "data/local/local_files.h"
#include "data/feedback/private_temp_dir.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/ostrel_image_cache.h"
#include "data/services/remote_media_cache.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QSet>
#include <QUrl>

namespace ostrel {

namespace {

constexpr qsizetype kMaxExtensionLength = 8;
constexpr auto kFallbackExtension = ".bin";

[[noreturn]] void fail(const QString &text)
{
    throw E2eException(text);
}

// One dot, then at least one character that can neither leave the folder nor start another suffix.
bool isSafeExtension(const QString &extension)
{
    if (extension.size() < 2 || extension.size() > kMaxExtensionLength || extension[0] != QLatin1Char('.'))
        return false;
    for (qsizetype i = 1; i < extension.size(); ++i) {
        const QChar c = extension[i];
        if (c == QLatin1Char('.') || c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20
            || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("E2E: cannot read media file: %1").arg(file.errorString()));
    QByteArray bytes = file.readAll();
    // readAll() returns what it got even after an error, so this check is what tells a partial
    // file from a whole one.
    if (file.error() != QFileDevice::NoError)
        fail(QStringLiteral("E2E: cannot read media file: %1").arg(file.errorString()));
    return bytes;
}

// Expects a canonical path. The added slash stops "/data/app2/x" from matching the root
// "/data/app". A root that does not exist resolves to empty and must be refused, since its prefix
// would be "/" and match every absolute path.
bool isInside(const QString &canonicalPath, const QString &root)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    return !canonicalRoot.isEmpty() && canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

QString addressFileOf(const QString &path)
{
    return path + QLatin1String(E2eMediaResolver::kAddressSuffix);
}

// A missing file has size 0 and fails the first test. Media without an address file, or with
// another address in it, also counts as absent and gets decrypted again.
bool holdsMediaOf(const QString &path, const QString &url)
{
    if (QFileInfo(path).size() <= 0)
        return false;
    QFile address(addressFileOf(path));
    return address.open(QIODevice::ReadOnly) && address.readAll() == url.toUtf8();
}

} // namespace

struct E2eMediaResolver::State {
    // One decryption in progress. `done` carries no exception: a failure is kept in `error`, where
    // waiting callers read it, and `url` lets them see whether the outcome concerns their address.
    struct Flight {
        QString url;
        QFuture<void> done;
        std::exception_ptr error;
    };

    E2eMediaSources sources;
    QString plaintextDirectory;
    bool plaintextDirectoryReady = false;
    QStringList localRoots;
    bool documentsRootAdded = false;
    QSet<QString> ownMedia;
    // Keyed by the output path, not the address, because two addresses can hash to the same file
    // name.
    QHash<QString, std::shared_ptr<Flight>> flights;
};

E2eMediaResolver::E2eMediaResolver(E2eMediaSources sources, QString plaintextDirectory, QStringList localRoots)
    : _state(std::make_shared<State>())
{
    _state->sources = std::move(sources);
    _state->plaintextDirectory = std::move(plaintextDirectory);
    _state->localRoots = std::move(localRoots);
}

QString E2eMediaResolver::_key(const QString &url)
{
    return fnv1a32Hex(url);
}

// The last segment is cut before percent-decoding, so an encoded slash cannot split it: "a.b%2Fc"
// decodes to "a.b/c", whose ".b/c" is then refused in favour of ".bin".
QString E2eMediaResolver::_extFromUrl(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    QString name;
    if (parsed.isValid()) {
        const QString path = parsed.path(QUrl::FullyEncoded);
        name = QUrl::fromPercentEncoding(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toUtf8());
    }
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return QString::fromLatin1(kFallbackExtension);
    const QString extension = name.mid(dot).toLower();
    return isSafeExtension(extension) ? extension : QString::fromLatin1(kFallbackExtension);
}

bool E2eMediaResolver::isLocalMediaPath(const QString &url)
{
    return !url.isEmpty() && !url.startsWith(QLatin1String("http://")) && !url.startsWith(QLatin1String("https://"));
}

// The file must exist at this moment: a missing one has no canonical path and is ignored.
void E2eMediaResolver::allowOwnMedia(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (!canonical.isEmpty())
        _state->ownMedia.insert(canonical);
}

QCoro::Task<QString> E2eMediaResolver::plaintextDirectory(std::shared_ptr<State> state)
{
    // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
    if (state->plaintextDirectoryReady)
        co_return QString(state->plaintextDirectory);
    if (state->plaintextDirectory.isEmpty()) {
        auto resolve = ChatDatabase::resolveAppDataDirectory();
        const QString documents = co_await std::move(resolve);
        state->plaintextDirectory = documents + QLatin1Char('/') + QLatin1String(kPlaintextFolder);
    }
    if (!makePrivateDirectory(state->plaintextDirectory))
        fail(QStringLiteral("E2E: cannot create the decrypted-media folder"));
    // Set once the folder exists, so a failed creation is tried again on the next call.
    state->plaintextDirectoryReady = true;
    co_return QString(state->plaintextDirectory);
}

QCoro::Task<QString> E2eMediaResolver::allowedLocalFile(std::shared_ptr<State> state, QString url)
{
    const QString path = url.startsWith(QLatin1String("file://")) ? QUrl(url).toLocalFile() : url;
    // A relative path would depend on the working directory; another scheme is not a file at all.
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        fail(QStringLiteral("E2E: media address is not http(s) or an absolute path"));
    if (!state->documentsRootAdded) {
        auto resolve = ChatDatabase::resolveAppDataDirectory();
        const QString documents = co_await std::move(resolve);
        state->localRoots << documents;
        state->documentsRootAdded = true;
    }
    // The checked path is the one handed out, so a link swapped in afterwards cannot redirect the caller.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        fail(QStringLiteral("E2E: local media file not found"));
    if (state->ownMedia.contains(canonical))
        co_return canonical;
    for (const QString &root : std::as_const(state->localRoots)) {
        if (isInside(canonical, root))
            co_return canonical;
    }
    fail(QStringLiteral("E2E: local media outside the application's folders"));
}

QCoro::Task<QString> E2eMediaResolver::rawFile(std::shared_ptr<State> state, QString url)
{
    if (state->sources.cachedImageFile) {
        try {
            const auto cached = state->sources.cachedImageFile(url);
            if (cached && QFileInfo(*cached).size() > 0)
                co_return *cached;
        } catch (...) {
            // The image cache is only a shortcut; the media cache below is the source.
        }
    }
    if (!state->sources.ensureLocal)
        fail(QStringLiteral("E2E: no media cache"));
    auto download = state->sources.ensureLocal(url);
    const QString path = co_await std::move(download);
    co_return path;
}

QCoro::Task<QByteArray> E2eMediaResolver::bytes(QString url, std::optional<QString> key, std::optional<QString> nonce)
{
    const auto state = _state;
    const bool local = isLocalMediaPath(url);
    // Every awaited task is made in a statement of its own: g++ 12 destroys the temporaries of a co_await
    // expression twice when the awaited task throws.
    auto find = local ? allowedLocalFile(state, url) : rawFile(state, url);
    const QString path = co_await std::move(find);
    auto read = runInBackground([path] { return readWholeFile(path); });
    QByteArray raw = co_await std::move(read);
    // A local file is returned as it is even when a key was given; a remote one without a key is
    // taken as plain.
    if (local || !key || key->isEmpty())
        co_return raw;
    if (!nonce || nonce->isEmpty())
        fail(QStringLiteral("E2E: media nonce missing"));
    auto decrypt = decryptMedia(std::move(raw), *key, *nonce);
    QByteArray plain = co_await std::move(decrypt);
    co_return plain;
}

QCoro::Task<QString> E2eMediaResolver::localPath(QString url, QString key, std::optional<QString> nonce,
                                                 std::optional<QString> extension)
{
    const auto state = _state;
    if (isLocalMediaPath(url)) {
        auto find = allowedLocalFile(state, url);
        const QString path = co_await std::move(find);
        co_return path;
    }
    if (key.isEmpty()) {
        if (!state->sources.ensureLocal)
            fail(QStringLiteral("E2E: no media cache"));
        auto download = state->sources.ensureLocal(url);
        const QString path = co_await std::move(download);
        co_return path;
    }

    auto prepare = plaintextDirectory(state);
    const QString directory = co_await std::move(prepare);
    // The caller's extension becomes part of a path, so it has to pass the check first; an unsafe
    // one gives way to the extension found in the address.
    const QString name = _key(url) + (extension && isSafeExtension(*extension) ? *extension : _extFromUrl(url));
    const QString path = directory + QLatin1Char('/') + name;
    // Waits out a running flight for this path, then looks at the disk. If that flight served
    // another address with the same name, the search starts over.
    for (;;) {
        if (const auto flight = state->flights.value(path)) {
            co_await flight->done;
            if (flight->url != url)
                continue; // another address that shares the name; look again
            if (flight->error)
                std::rethrow_exception(flight->error);
        }
        if (holdsMediaOf(path, url))
            co_return path;
        // Another waiter may have started a new flight on resuming. From this check to the insert
        // below nothing is awaited, so two flights for one path cannot overlap.
        if (!state->flights.contains(path))
            break;
    }
    if (!nonce || nonce->isEmpty())
        fail(QStringLiteral("E2E: media nonce missing"));

    auto flight = std::make_shared<State::Flight>();
    flight->url = url;
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    flight->done = promise->future();
    // Entered before the coroutine starts, because a QCoro task runs at once up to its first
    // suspension. One that finished there would otherwise remove the entry before it was added and
    // leave it behind for good.
    state->flights.insert(path, flight);
    // The decryption belongs to the resolver's state, not to this caller: it finishes even when the caller
    // goes away, and every joined caller sees its outcome.
    [](std::shared_ptr<State> state, std::shared_ptr<State::Flight> flight, std::shared_ptr<QPromise<void>> promise,
       QString path, QString key, QString nonce) -> QCoro::Task<> {
        // State and strings come as parameters, not captures: the lambda object dies with this
        // statement, while parameters live in the coroutine frame.
        try {
            auto work = decryptInto(state, path, flight->url, key, nonce);
            co_await std::move(work);
        } catch (...) {
            flight->error = std::current_exception();
        }
        // Removal comes before finish(): resumed waiters must not find this finished flight again,
        // and after a failure the next call can start afresh.
        state->flights.remove(path);
        promise->finish();
    }(state, flight, promise, path, key, *nonce);

    co_await flight->done;
    if (flight->error)
        std::rethrow_exception(flight->error);
    co_return path;
}

// The address file is dropped first and written last. A failure in between leaves no address, so
// holdsMediaOf() rejects whatever lies at the path.
QCoro::Task<> E2eMediaResolver::decryptInto(std::shared_ptr<State> state, QString path, QString url, QString key,
                                            QString nonce)
{
    // The file may hold another address's media: it stops counting as that address's before it changes.
    QFile::remove(addressFileOf(path));
    auto fetch = rawFile(state, url);
    const QString source = co_await std::move(fetch);
    auto decrypt = decryptMediaFile(source, key, nonce, path);
    (void)co_await std::move(decrypt);
    // Synced to disk like the media, off the interface thread.
    auto record = runInBackground([path, url] { return writeFileAtomically(addressFileOf(path), url.toUtf8()); });
    if (!co_await std::move(record))
        fail(QStringLiteral("E2E: cannot write the decrypted-media address"));
}

void E2eMediaResolver::installProcessWide()
{
    E2eMediaSources sources;
    // The manager is looked up on each call: tests and the wipe may replace it.
    sources.cachedImageFile = [](const QString &url) { return OstrelImageCache::manager().fileFromCache(url); };
    sources.ensureLocal = [](QString url) { return RemoteMediaCache::ensureLocal(std::move(url)); };
    QStringList roots;
    if (const QString temp = privateTempDir(); !temp.isEmpty())
        roots << temp;
    // The empty folder name makes plaintextDirectory() choose one under the application data on
    // first use.
    auto resolver = std::make_shared<E2eMediaResolver>(std::move(sources), QString(), std::move(roots));
    // The captured pointer keeps the resolver alive as long as the installed function exists.
    setEncryptedMediaResolver([resolver](QString url, QString key, std::optional<QString> nonce,
                                         std::optional<QString> extension) {
        return resolver->localPath(std::move(url), std::move(key), std::move(nonce), std::move(extension));
    });
}

} // namespace ostrel
