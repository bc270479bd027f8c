// File upload: the slot request, the streamed PUT, and the upload of a stored media message (encrypted unless
// it goes to the feedback inbox) before its delivery.
#include "crypto/e2e/e2e_background.h"
#include "crypto/e2e/e2e_media_crypto.h"
#include "data/local/chat_database.h"
#include "data/network/outgoing/media_upload.h"
#include "data/network/xmpp_service.h"
#include "data/services/service_tls.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <QUuid>

namespace ostrel {

namespace {

// Sent as the type of encrypted blobs, whose real type stays in the message row, and used by
// _reuploadMedia when a message has no type.
const QString kOctetStream = QStringLiteral("application/octet-stream");
// Encrypted blobs wait here, in the account's data root, while they are sent.
const QString kOutgoingMediaDir = QStringLiteral("outgoing_media");

// Takes over the device and hands it back opened, or gives null when it cannot be opened;
// _uploadFrom reads null as a failed upload.
std::unique_ptr<QIODevice> openReadable(std::unique_ptr<QIODevice> device)
{
    if (!device->open(QIODevice::ReadOnly))
        return nullptr;
    return device;
}

// An unreadable file and an empty one both give empty bytes. It touches no service state, so it
// can run on a background thread.
QByteArray readWhole(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool XmppService::isWireAttachmentUrl(const std::optional<QString> &address)
{
    return address && (address->startsWith(QLatin1String("http://")) || address->startsWith(QLatin1String("https://")));
}

// The configured service wins; otherwise the name is derived from the host, so example.org gives
// upload.example.org.
QString XmppService::uploadService() const
{
    return _options.uploadService.isEmpty() ? QStringLiteral("upload.") + _host : _options.uploadService;
}

// The size comes from a decoded frame and not from the header alone, so bytes that cannot be
// decoded give none. The reader works on the buffer, which therefore has to be declared first and
// live longer.
std::optional<QSize> XmppService::_imageSizeFromBytes(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
    const QImage frame = reader.read();
    if (frame.isNull() || frame.width() < 1 || frame.height() < 1)
        return std::nullopt;
    return frame.size();
}

void XmppService::_setUploadProgress(const QString &localId, double value) const
{
    if (_hooks.setUploadProgress)
        _hooks.setUploadProgress(localId, value);
}

void XmppService::_clearUploadProgress(const QString &localId) const
{
    if (_hooks.clearUploadProgress)
        _hooks.clearUploadProgress(localId);
}

// Created on first use and shared by the uploads that follow. After _retireUploadNetwork has
// dropped it, the next call makes a new one.
QNetworkAccessManager *XmppService::_uploadNetwork()
{
    if (!_uploadNam)
        _uploadNam = new QNetworkAccessManager(this);
    return _uploadNam;
}

// Takes a manager out of use without cutting off other uploads still running on it. A manager that
// is null or no longer the current one is left alone, so two stalled uploads on the same manager
// retire it once.
void XmppService::_retireUploadNetwork(QNetworkAccessManager *network)
{
    if (!network || network != _uploadNam)
        return;
    _uploadNam = nullptr;
    // Replies are the manager's children until they are deleted.
    const auto dropWhenIdle = [network] {
        // deleteLater is needed because this can run while the manager's own events are still
        // being handled.
        if (network->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly).isEmpty())
            network->deleteLater();
    };
    // Queued, so that the check runs from the event loop after the reply's destructor has
    // finished. With the manager as context, the connection goes away together with it.
    for (QNetworkReply *reply : network->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly))
        QObject::connect(reply, &QObject::destroyed, network, dropWhenIdle, Qt::QueuedConnection);
    // With no reply left, no destroyed signal would ever come, so the check also has to run once
    // directly.
    dropWhenIdle();
}

QCoro::Task<std::optional<QString>> XmppService::uploadFile(QByteArray bytes, QString fileName, QString contentType,
                                                            UploadProgressFn progress)
{
    const qint64 size = bytes.size();
    // The opener holds its own reference to the bytes, as it is called only after the slot has
    // been granted.
    UploadSourceOpener open = [bytes]() -> std::unique_ptr<QIODevice> {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(bytes);
        return openReadable(std::move(buffer));
    };
    auto task = _uploadFrom(std::move(open), size, fileName, contentType, std::move(progress));
    std::optional<QString> address = co_await std::move(task);
    co_return address;
}

QCoro::Task<std::optional<QString>> XmppService::uploadFileAt(QString path, QString fileName, QString contentType,
                                                              UploadProgressFn progress)
{
    // The size is taken before the slot request and used again for the PUT, so the file must not
    // change until the upload ends. A missing file has size 0 here and fails later, when it is
    // opened.
    const qint64 size = QFileInfo(path).size();
    UploadSourceOpener open = [path]() -> std::unique_ptr<QIODevice> {
        return openReadable(std::make_unique<QFile>(path));
    };
    auto task = _uploadFrom(std::move(open), size, fileName, contentType, std::move(progress));
    std::optional<QString> address = co_await std::move(task);
    co_return address;
}

// Asks for a slot, checks its addresses, opens the source and streams it to the PUT address. A
// step that is refused logs its reason and gives none, so callers only have to test the result.
QCoro::Task<std::optional<QString>> XmppService::_uploadFrom(UploadSourceOpener open, qint64 size, QString fileName,
                                                             QString contentType, UploadProgressFn progress)
{
    // The service can be deleted while this coroutine is suspended. Members may be used after a
    // co_await only once this pointer has been tested.
    QPointer<XmppService> self(this);
    const QString id = newStanzaId();
    const QString request = buildUploadSlotRequest(id, uploadService(), fileName, size, contentType);
    auto ask = _iq->sendRawIq(request, id, kUploadSlotTimeout);
    const std::optional<xmpp::XmlElement> reply = co_await std::move(ask);
    if (!self)
        co_return std::nullopt;
    if (!reply) {
        _log(xmpp::LogLevel::Debug, QStringLiteral("[upload] no slot: the request got no answer"));
        co_return std::nullopt;
    }
    const std::optional<UploadSlot> slot = parseUploadSlot(*reply);
    if (!slot) {
        _log(xmpp::LogLevel::Debug, QStringLiteral("[upload] no slot: %1").arg(reply->attribute(u"type")));
        co_return std::nullopt;
    }
    // Both addresses are checked before the source is opened: the PUT address receives the
    // content, and the GET address is the one handed on to the message.
    if (!isSecureUploadAddress(slot->putUrl) || !isSecureUploadAddress(slot->getUrl)) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[upload] refused: the slot's addresses are not https"));
        co_return std::nullopt;
    }
    std::unique_ptr<QIODevice> source = open();
    if (!source) {
        _log(xmpp::LogLevel::Debug, QStringLiteral("[upload] cannot read the file to upload"));
        co_return std::nullopt;
    }
    const QSslConfiguration ssl = ServiceTls::configurationWith(_options.caCertificateFiles);
    const QUrl putUrl(slot->putUrl);
    auto headers = uploadRequestHeaders(contentType, slot->headers);
    // Guarded, because another upload may retire this manager and have it deleted before this one
    // resumes; _retireUploadNetwork then gets null and does nothing.
    QPointer<QNetworkAccessManager> network = _uploadNetwork();
    auto put = streamedPut(network, putUrl, std::move(headers), std::move(source), size, std::move(progress), _clock,
                           kUploadStallLimit, ssl);
    const PutOutcome outcome = co_await std::move(put);
    if (!self)
        co_return std::nullopt;
    // A stalled transfer drops the shared manager, so the next upload starts on new connections
    // instead of the ones that hung.
    if (outcome.stalled)
        _retireUploadNetwork(network);
    if (putCompleted(outcome)) {
        // The caller gets the download address; the PUT address has no further use.
        std::optional<QString> address = slot->getUrl;
        co_return address;
    }
    // A status without an error text means that the server answered and refused, which is logged
    // as an error. Other failures go to the debug log with their text.
    if (outcome.status != 0 && outcome.error.isEmpty())
        _log(xmpp::LogLevel::Error, QStringLiteral("[upload] PUT failed: %1").arg(outcome.status));
    else
        _log(xmpp::LogLevel::Debug, QStringLiteral("[upload] %1").arg(outcome.error));
    co_return std::nullopt;
}

// Wraps _uploadThenDeliverBody so that one message has at most one upload running. A second call
// for the same localId returns at once, without waiting for the first or reporting its result.
QCoro::Task<> XmppService::_uploadThenDeliver(QString peer, QString localId, QByteArray bytes, bool deleteLocal,
                                              QString fileName, QString localPath, QString mime)
{
    if (_uploadsInFlight.contains(localId))
        co_return;
    _uploadsInFlight.insert(localId);
    QPointer<XmppService> self(this);
    // Kept so that the in-flight mark is removed on failure too; a mark left behind would block
    // later retries of this message. The exception is then passed on unchanged.
    std::exception_ptr error;
    try {
        auto body = _uploadThenDeliverBody(peer, localId, std::move(bytes), deleteLocal, fileName, localPath, mime);
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    if (self)
        self->_uploadsInFlight.remove(localId);
    if (error)
        std::rethrow_exception(error);
}

// Encrypts where needed, uploads, writes the address into the stored row and only then delivers
// that row. The in-flight mark set by _uploadThenDeliver also keeps two runs from writing the same
// blob file.
QCoro::Task<> XmppService::_uploadThenDeliverBody(QString peer, QString localId, QByteArray bytes, bool deleteLocal,
                                                  QString fileName, QString localPath, QString mime)
{
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    _setUploadProgress(localId, 0);
    const bool encrypted = !isFeedbackInboxJid(peer);
    // A file on disk is read chunk by chunk; bytes in memory only serve when there is none.
    const QFileInfo local(localPath);
    // The file is used when no bytes were given or when its size matches them. With 1000 bytes in
    // memory and a file of 900, the bytes are uploaded instead.
    const bool fromFile = !localPath.isEmpty() && local.isFile() && (bytes.isEmpty() || local.size() == bytes.size());
    if (fromFile)
        bytes = QByteArray();
    const UploadProgressFn progress = [self, localId](double value) {
        if (self)
            self->_setUploadProgress(localId, value);
    };

    std::optional<QString> address;
    std::optional<E2eEncryptedMedia> media;
    // Set only when a file is encrypted to disk, so a non-empty path means there is a blob to
    // delete on the way out.
    QString blobPath;
    try {
        if (!encrypted && fromFile) {
            auto up = uploadFileAt(localPath, fileName, mime, progress);
            address = co_await std::move(up);
        } else if (!encrypted) {
            auto up = uploadFile(bytes, fileName, mime, progress);
            address = co_await std::move(up);
        } else {
            // The upload service sees a random name; the real one is kept in the row.
            const QString blobName = QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".bin");
            if (fromFile) {
                // The directory is limited to its owner, and is made here if it does not exist
                // yet.
                const QString dir = QDir(_dataDirectory).filePath(kOutgoingMediaDir);
                (void)QDir().mkpath(dir);
                (void)QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
                blobPath = QDir(dir).filePath(localId + QStringLiteral(".bin"));
                auto seal = encryptMediaFile(localPath, blobPath);
                media = co_await std::move(seal);
                if (!self)
                    co_return;
                auto up = uploadFileAt(blobPath, blobName, kOctetStream, progress);
                address = co_await std::move(up);
            } else {
                auto seal = encryptMedia(bytes);
                media = co_await std::move(seal);
                if (!self)
                    co_return;
                auto up = uploadFile(media->ciphertext, blobName, kOctetStream, progress);
                address = co_await std::move(up);
            }
        }
    } catch (const std::exception &e) {
        // An exception is turned into a missing address, so it takes the same failure path as a
        // refused upload.
        address.reset();
        if (self)
            _log(xmpp::LogLevel::Debug, QStringLiteral("[upload] %1").arg(QString::fromUtf8(e.what())));
    }
    if (!self)
        co_return;

    // Read after the upload and not before, so changes made to the row in the meantime are kept
    // and a message deleted meanwhile is noticed.
    std::optional<ChatMessage> row = co_await db->getByLocalId(localId);
    if (!self)
        co_return;
    // Without a row there is nothing to deliver, even if the upload worked; without an address
    // only the status is saved. Both cases drop the blob and the progress.
    if (!row || !address) {
        if (!blobPath.isEmpty())
            QFile::remove(blobPath);
        if (row) {
            row->deliveryStatus = 3;
            (void)co_await db->upsertMessage(*row);
        }
        if (self)
            _clearUploadProgress(localId);
        co_return;
    }
    // Delivery works from the stored row, so what the encryption produced has to be in it first.
    // The size is that of the plain content, not of the blob.
    if (media) {
        row->attachmentKey = media->keyB64;
        row->attachmentNonce = media->nonceB64;
        row->attachmentSha256 = media->sha256B64;
        row->attachmentName = fileName;
        row->attachmentSize = media->plaintextSize;
    }
    if (mime.startsWith(QLatin1String("image/")) && _hooks.seedImageCache) {
        // The cache holds what the address serves: the blob of an encrypted upload.
        QByteArray served;
        // Ciphertext or plain bytes still in memory are used directly. Otherwise the blob is read
        // for an encrypted upload and the local file for a plain one.
        if (media && blobPath.isEmpty())
            served = media->ciphertext;
        else if (!media && !fromFile)
            served = bytes;
        else {
            // Read off this thread: a picture can be large.
            const QString servedPath = media ? blobPath : QString(localPath);
            auto read = runInBackground([servedPath] { return readWhole(servedPath); });
            served = co_await std::move(read);
            if (!self) {
                if (!blobPath.isEmpty())
                    QFile::remove(blobPath);
                co_return;
            }
        }
        _hooks.seedImageCache(*address, served, mime);
    } else if (mime.startsWith(QLatin1String("video/")) && _hooks.aliasVideoThumbnail) {
        _hooks.aliasVideoThumbnail(localPath, *address);
    }
    // The blob can go only now, as the cache step above may still have read it.
    if (!blobPath.isEmpty())
        QFile::remove(blobPath);
    // Frees what may be a large picture before the database and delivery steps suspend again.
    media.reset();
    bytes = QByteArray();

    _setUploadProgress(localId, 1);
    row->attachmentUrl = address;
    // The address is saved before delivery, so a failed delivery does not lose the finished
    // upload.
    const ChatMessage stored = co_await db->upsertMessage(*row);
    if (!self)
        co_return;
    // The local copy is removed only once the row holds the server address.
    if (deleteLocal && !localPath.isEmpty())
        (void)QFile::remove(localPath);
    // The progress is cleared on failure as well, then the exception goes on to
    // _uploadThenDeliver.
    try {
        auto deliver = _deliver(peer, stored);
        co_await std::move(deliver);
    } catch (...) {
        if (self)
            self->_clearUploadProgress(localId);
        throw;
    }
    if (self)
        _clearUploadProgress(localId);
}

QCoro::Task<> XmppService::_reuploadMedia(ChatMessage message, QString peer, QString address)
{
    const QString path = address.startsWith(QLatin1String("file://")) ? QUrl(address).toLocalFile() : address;
    const QFileInfo file(path);
    if (!file.isFile() || file.size() < 1) {
        auto fail = _markFailed(message.localId);
        co_await std::move(fail);
        co_return;
    }
    const QString name = file.fileName().isEmpty() ? QStringLiteral("attachment") : file.fileName();
    const QString mime = message.attachmentMime.value_or(kOctetStream);
    // The bytes are read from the file as they are sent, not held here.
    auto upload = _uploadThenDeliver(peer, message.localId, QByteArray(), false, name, path, mime);
    // The user's file stays in place, since deleteLocal is passed as false.
    co_await std::move(upload);
}

} // namespace ostrel
