/*
 * Opens chat attachments or saves them to a place the user picks. Unencrypted remote images, video
 * and audio go to the desktop's handler; the others are resolved to a local path, given a
 * suggested name, offered in a save panel and copied on a worker thread. The download entry point
 * takes that same path without a view and reports a result value instead of showing a toast.
 * Panels, toasts and URL opening go through the AttachmentDesktop passed in, which is held by
 * reference and has to outlive the running task.
 */
#include "data/services/attachment_opener.h"

#include "data/feedback/private_temp_dir.h"
#include "data/feedback/uncaught_errors.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/media_address.h"
#include "data/services/remote_media_cache.h"

#include <QCoro/QCoroFuture>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPromise>
#include <QSaveFile>
#include <QStandardPaths>
#include <QToolTip>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <stdexcept>

namespace ostrel {

namespace {

using namespace std::chrono_literals;

const QString kTag = QStringLiteral("[attachment]");
constexpr auto kFailureToast = 4000ms;
constexpr auto kDefaultToast = 2500ms;
constexpr qint64 kCopyChunk = 1 << 20;

// Thrown by the helpers below with a short text that ends up in the log; the user sees only a
// general toast or a result value.
class AttachmentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SystemAttachmentDesktop : public AttachmentDesktop {
public:
    bool openUrl(const QUrl &url) override { return QDesktopServices::openUrl(url); }

    // Empty when the platform names no such folder or it does not exist; the save panel then gets
    // no start folder.
    QString downloadsFolder() override
    {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        return !dir.isEmpty() && QFileInfo(dir).isDir() ? dir : QString();
    }

    QCoro::Task<std::optional<QString>> chooseSavePath(QPointer<QWidget> view, QString suggestedName,
                                                       QString startFolder) override
    {
        // Shared because both signal handlers below hold it and either may be the one to answer
        // the waiting coroutine.
        auto promise = std::make_shared<QPromise<std::optional<QString>>>();
        promise->start();
        const QFuture<std::optional<QString>> chosen = promise->future();
        auto *dialog = new QFileDialog(view.data());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        if (!startFolder.isEmpty())
            dialog->setDirectory(startFolder);
        dialog->selectFile(suggestedName);
        // The first answer counts. With WA_DeleteOnClose a closed dialog emits finished and is
        // later destroyed, so the second call has to do nothing, or it would try to answer a
        // finished promise.
        auto answer = [promise](std::optional<QString> path) {
            if (promise->future().isFinished())
                return;
            promise->addResult(std::move(path));
            promise->finish();
        };
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int code) {
            const QStringList files = dialog->selectedFiles();
            answer(code == QDialog::Accepted && !files.isEmpty() ? std::optional<QString>(files.first())
                                                                  : std::nullopt);
        });
        // A dialog destroyed with its view counts as cancelled.
        QObject::connect(dialog, &QObject::destroyed, [answer] { answer(std::nullopt); });
        // Returns at once; the coroutine is then suspended on the future while the event loop
        // keeps running, so the view can disappear in the meantime.
        dialog->open();
        co_return co_await chosen;
    }

    void showToast(QWidget *view, const QString &text, std::chrono::milliseconds duration) override
    {
        if (!view)
            return;
        const QPoint centre = view->mapToGlobal(view->rect().center());
        QToolTip::showText(centre, text, view, {}, int(duration.count()));
    }
};

// Cuts at both kinds of slash on every platform, since a name may come from another system:
// "a/b\c.pdf/" gives "c.pdf". "." and ".." give an empty string, which makes the caller try its
// next source for a name.
QString lastComponent(QString path)
{
    while (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')))
        path.chop(1);
    const qsizetype cut = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    path = path.mid(cut + 1);
    return path == QLatin1String(".") || path == QLatin1String("..") ? QString() : path;
}

bool insideFolder(const QString &canonicalFile, const QString &folder)
{
    if (folder.isEmpty())
        return false;
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    // The added slash keeps a sibling with the same prefix out: "/data/app2/x" is not inside
    // "/data/app". A folder that does not exist has an empty canonical path and contains nothing.
    return !canonicalFolder.isEmpty() && canonicalFile.startsWith(canonicalFolder + QLatin1Char('/'));
}

// The attachment as a local file: a checked local path, the decrypted copy, or the media cache's copy.
QCoro::Task<QString> resolveLocalPath(const ChatAttachment &a, bool preferLocal)
{
    // Checked before the key, so a local path has to pass the folder rule even when the attachment
    // carries a key.
    if (isLocalMediaPath(a.url) || a.url.isEmpty()) {
        const QString path = localMediaFilePath(a.url);
        if (!attachmentLocalPathAllowed(path, a.ownMedia))
            throw AttachmentError("local attachment path outside the application's folders");
        co_return path;
    }
    // A key decides before preferLocal does: encrypted content is of use only once decrypted,
    // whatever its media type.
    if (!a.key.isEmpty()) {
        // An empty nonce is handed on as absent, not as an empty value.
        std::optional<QString> nonce;
        if (!a.nonce.isEmpty())
            nonce = a.nonce;
        co_return co_await encryptedMediaLocalPath(a.url, a.key, nonce, attachmentExtensionForMime(a.mimeType));
    }
    if (preferLocal)
        co_return co_await RemoteMediaCache::ensureLocal(a.url);
    co_return a.url;
}

// Copies in pieces of 1 MiB, so memory use does not grow with the file: 2.5 MiB takes three reads
// with data and a fourth, empty one that ends the loop. Any throw before commit() discards the
// temporary file and leaves an existing destination as it was.
void copyFile(const QString &from, const QString &to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        throw AttachmentError("attachment cannot be read");
    // Written beside the destination and renamed over it once complete.
    QSaveFile target(to);
    if (!target.open(QIODevice::WriteOnly))
        throw AttachmentError("destination cannot be written");
    QByteArray chunk;
    while (!(chunk = source.read(kCopyChunk)).isEmpty()) {
        if (target.write(chunk) != chunk.size())
            throw AttachmentError("destination cannot be written");
    }
    // An empty read means either the end or an error, so the error is tested first; commit() is
    // not reached after a failed read, and a shortened copy never replaces the destination.
    if (source.error() != QFileDevice::NoError || !target.commit())
        throw AttachmentError("destination cannot be written");
}

// The save panel and the copy: the destination, or none when the user cancelled.
QCoro::Task<std::optional<QString>> offerForSaving(QPointer<QWidget> view, QString localPath, QString suggested,
                                                   AttachmentDesktop &desktop)
{
    QString start;
    // The start folder is only a convenience, so a failure to find it must not stop the save.
    try {
        start = desktop.downloadsFolder();
    } catch (...) {
        start.clear();
    }
    const std::optional<QString> destination = co_await desktop.chooseSavePath(view, suggested, start);
    if (!destination)
        co_return std::nullopt;
    const QFileInfo target(*destination);
    // mkpath() also succeeds when the folder already exists.
    if (!QDir().mkpath(target.absolutePath()))
        throw AttachmentError("destination folder cannot be created");
    // Both paths are made absolute and cleaned before comparing, so "/a/./f.pdf" equals
    // "/a/f.pdf". Choosing the source itself counts as saved without copying a file onto itself.
    const QString from = QDir::cleanPath(QFileInfo(localPath).absoluteFilePath());
    if (from != QDir::cleanPath(target.absoluteFilePath())) {
        // A large file is copied off the interface thread; a failure comes back here.
        const QString source = localPath;
        const QString to = *destination;
        // The worker owns copies of both paths and returns the failure text, empty for success.
        // The text is thrown again after the await, so the callers handle it like any other
        // failure.
        auto copy = QtConcurrent::run([source, to]() -> QString {
            try {
                copyFile(source, to);
            } catch (const std::exception &e) {
                return QString::fromUtf8(e.what());
            }
            return QString();
        });
        const QString failure = co_await std::move(copy);
        if (!failure.isEmpty())
            throw AttachmentError(failure.toStdString());
    }
    co_return destination;
}

} // namespace

// The real desktop, created on first use and kept until the process ends.
AttachmentDesktop &AttachmentDesktop::system()
{
    static SystemAttachmentDesktop desktop;
    return desktop;
}

// False only for remote images, video and audio, which the desktop can show from their address. A
// remote "application/pdf" gives true, "audio/ogg" gives false; local paths and addresses that are
// not remote media give true.
bool chatAttachmentPreferLocalOpen(const QString &url, const std::optional<QString> &mimeType)
{
    if (isLocalMediaPath(url) || !isRemoteMediaAddress(url))
        return true;
    if (isImageAttachment(url, mimeType) || isVideoAttachment(url, mimeType)
        || (mimeType && mimeType->startsWith(QLatin1String("audio/"))))
        return false;
    return true;
}

// Looks for a fragment anywhere in the lowercased type and takes the first row that matches, so
// row order matters when a type contains several. "Image/JPEG" gives ".jpg" and "audio/ogg;
// codecs=opus" stops at "ogg". An unknown or absent type gives no extension.
std::optional<QString> attachmentExtensionForMime(const std::optional<QString> &mimeType)
{
    static const std::pair<const char *, const char *> kTable[] = {
        {"jpeg", ".jpg"}, {"jpg", ".jpg"},   {"png", ".png"},   {"gif", ".gif"},       {"webp", ".webp"},
        {"heic", ".heic"}, {"mp4", ".mp4"},  {"quicktime", ".mov"}, {"mov", ".mov"},  {"webm", ".webm"},
        {"mpeg", ".mp3"}, {"mp3", ".mp3"},   {"m4a", ".m4a"},   {"aac", ".aac"},       {"ogg", ".ogg"},
        {"opus", ".ogg"}, {"wav", ".wav"},   {"flac", ".flac"}, {"pdf", ".pdf"},
    };
    if (!mimeType)
        return std::nullopt;
    const QString type = mimeType->toLower();
    for (const auto &[fragment, ext] : kTable) {
        if (type.contains(QLatin1String(fragment)))
            return QString::fromLatin1(ext);
    }
    return std::nullopt;
}

// Tries the sender's file name, then the local file's name, then the last part of the URL's path,
// and ends with a fixed word, so the result is never empty. Each candidate is reduced to its last
// component, so the name cannot carry a folder into the save panel.
QString suggestedAttachmentName(const std::optional<QString> &fileName, const QString &localPath, const QString &url)
{
    if (fileName) {
        if (QString name = lastComponent(fileName->trimmed()); !name.isEmpty())
            return name;
    }
    // A file called just ".bin" is an extension without a name, so the URL gets its turn.
    if (QString name = lastComponent(localPath); !name.isEmpty() && name != QLatin1String(".bin"))
        return name;
    // path() leaves out the query, so "/x/a.pdf?t=1" suggests "a.pdf".
    if (QString name = lastComponent(QUrl(url).path()); !name.isEmpty())
        return name;
    return QStringLiteral("download");
}

// The user's own media may be any existing regular file. Other attachments have to lie in the
// application's data folder or its private temporary folder.
bool attachmentLocalPathAllowed(const QString &path, bool ownMedia)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
        return false;
    if (ownMedia)
        return true;
    // The canonical path has links resolved, so a link inside an allowed folder that points
    // elsewhere is refused.
    const QString canonical = info.canonicalFilePath();
    return insideFolder(canonical, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        || insideFolder(canonical, privateTempDir());
}

QCoro::Task<> openChatAttachmentUrl(QPointer<QWidget> view, ChatAttachment attachment, AttachmentDesktop &desktop)
{
    // An encrypted attachment skips the desktop's handler even if it is an image, because the
    // address alone would yield undecrypted data. Errors thrown in this branch reach the awaiting
    // caller; those of the file branch are handled there.
    if (attachment.key.isEmpty() && !chatAttachmentPreferLocalOpen(attachment.url, attachment.mimeType)) {
        // Only web addresses reach the desktop's handler; it shows them, nothing is run.
        const QUrl url(attachment.url, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            throw AttachmentError("attachment address is not a web address");
        if (!desktop.openUrl(url))
            throw AttachmentError("no application opens the address");
        co_return;
    }
    co_await openChatFileAttachment(view, std::move(attachment), desktop);
}

// Failures to resolve, choose or copy end here as a log line and a toast. Cancelling the save
// panel shows nothing.
QCoro::Task<> openChatFileAttachment(QPointer<QWidget> view, ChatAttachment attachment, AttachmentDesktop &desktop)
{
    try {
        const bool preferLocal = chatAttachmentPreferLocalOpen(attachment.url, attachment.mimeType);
        const QString local = co_await resolveLocalPath(attachment, preferLocal);
        // Fetching may take long enough for the view to be closed; no panel is opened then.
        if (!view)
            co_return;
        const QString suggested = suggestedAttachmentName(attachment.fileName, local, attachment.url);
        const std::optional<QString> saved = co_await offerForSaving(view, local, suggested, desktop);
        // Checked again because the view can also go away while the panel is open or the copy
        // runs.
        if (saved && view)
            desktop.showToast(view, QStringLiteral("Saved ") + QFileInfo(*saved).fileName(), kDefaultToast);
    } catch (...) {
        qInfo().noquote() << kTag << "open failed:" << describeException(std::current_exception());
        if (view)
            desktop.showToast(view, QStringLiteral("Could not download file"), kFailureToast);
    }
}

QCoro::Task<ChatDownloadResult> downloadChatAttachment(ChatAttachment attachment, AttachmentDesktop &desktop)
{
    try {
        // Passing true makes remote images, video and audio go through the media cache as well,
        // since saving needs a file and not an address.
        const QString local = co_await resolveLocalPath(attachment, true);
        const QString suggested = suggestedAttachmentName(attachment.fileName, local, attachment.url);
        // Without a view the save panel has no parent window.
        const std::optional<QString> saved = co_await offerForSaving({}, local, suggested, desktop);
        co_return saved ? ChatDownloadResult::savedFile : ChatDownloadResult::cancelled;
    } catch (...) {
        qInfo().noquote() << kTag << "download failed:" << describeException(std::current_exception());
        co_return ChatDownloadResult::failed;
    }
}

} // namespace ostrel
