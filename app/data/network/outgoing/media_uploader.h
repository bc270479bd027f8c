// Media sends and file upload: the stored media message, its upload (the slot request and the streamed PUT,
// encrypted unless it goes to the feedback inbox), the progress shown meanwhile, then its delivery.
#pragma once

#include "data/local/chat_message.h"
#include "data/network/connection/service_clock.h"
#include "data/network/outgoing/outgoing_options.h"
#include "data/network/task_spawner.h"
#include "data/network/xmpp_service_hooks.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_log.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QIODevice;
class QNetworkAccessManager;

namespace ostrel {

class ChatDatabase;

// What the uploader uses of the services below it.
struct MediaUploaderContext {
    ChatDatabase *database = nullptr;
    ServiceClock *clock = nullptr;
    // Where encrypted blobs wait while they are sent.
    QString dataDirectory;
    // Address of the server's HTTP upload component.
    QString uploadService;
    QStringList caCertificateFiles;
    std::function<QString(const QString &address)> normalizeJid;
    // Sends an IQ and waits at most `timeout` for its reply; none on a failure to send or time-out.
    std::function<QCoro::Task<std::optional<xmpp::XmlElement>>(QString iq, QString id,
                                                               std::chrono::milliseconds timeout)>
        sendIq;
    std::function<const XmppServiceHooks &()> hooks;
    // Stores an outgoing message (not delivered), delivers a stored one, marks one failed.
    std::function<QCoro::Task<ChatMessage>(QString peer, QString body, OutgoingOptions options)> storeMessage;
    std::function<QCoro::Task<>(QString peer, ChatMessage message)> deliver;
    std::function<QCoro::Task<>(QString localId)> markFailed;
    TaskSpawner spawn;
    std::function<void(xmpp::LogLevel level, const QString &line)> log;
};

class MediaUploader : public QObject {
public:
    static constexpr std::chrono::milliseconds kUploadSlotTimeout = std::chrono::seconds(8);
    static constexpr std::chrono::milliseconds kUploadStallLimit = std::chrono::seconds(60);
    using UploadProgressFn = std::function<void(double)>;

    explicit MediaUploader(MediaUploaderContext context, QObject *parent = nullptr);
    ~MediaUploader() override;

    QCoro::Task<ChatMessage> sendMedia(QString peer, QByteArray bytes, QString fileName,
                                       std::optional<QString> localPath, QString mime,
                                       std::optional<QString> body = std::nullopt, bool deleteLocalAfterUpload = false,
                                       std::optional<QString> replyToStanzaId = std::nullopt);
    QCoro::Task<std::optional<ChatMessage>> sendVoiceMessage(QString peer, QString filePath);
    // The download address, or none on any failure (logged).
    QCoro::Task<std::optional<QString>> uploadFile(QByteArray bytes, QString fileName, QString contentType,
                                                   UploadProgressFn progress);
    // The same from a file, read chunk by chunk.
    QCoro::Task<std::optional<QString>> uploadFileAt(QString path, QString fileName, QString contentType,
                                                     UploadProgressFn progress);
    // Uploads the stored media message's file, then delivers it; one run per message at a time.
    QCoro::Task<> uploadThenDeliver(QString peer, QString localId, QByteArray bytes, bool deleteLocal,
                                    QString fileName, QString localPath, QString mime);
    // A stored row whose attachment is still the local file at `address`.
    QCoro::Task<> reuploadMedia(ChatMessage message, QString peer, QString address);
    [[nodiscard]] static std::optional<QSize> imageSizeFromBytes(const QByteArray &bytes);
    [[nodiscard]] const QString &uploadService() const { return _context.uploadService; }
    [[nodiscard]] bool uploadInFlight(const QString &localId) const { return _uploadsInFlight.contains(localId); }

private:
    using UploadSourceOpener = std::function<std::unique_ptr<QIODevice>()>;
    QCoro::Task<> _uploadThenDeliverBody(QString peer, QString localId, QByteArray bytes, bool deleteLocal,
                                         QString fileName, QString localPath, QString mime);
    QCoro::Task<std::optional<QString>> _uploadFrom(UploadSourceOpener open, qint64 size, QString fileName,
                                                    QString contentType, UploadProgressFn progress);
    [[nodiscard]] QNetworkAccessManager *_uploadNetwork();
    // After a stalled PUT the manager still holds that transfer's dead connection and would queue the next
    // upload behind it: later uploads get a new manager, and this one goes once its own transfers are over.
    void _retireUploadNetwork(QNetworkAccessManager *network);
    void _setUploadProgress(const QString &localId, double value) const;
    void _clearUploadProgress(const QString &localId) const;
    void _log(xmpp::LogLevel level, const QString &line) const { _context.log(level, line); }

    MediaUploaderContext _context;
    QSet<QString> _uploadsInFlight;
    QNetworkAccessManager *_uploadNam = nullptr; // a child of the uploader
};

} // namespace ostrel
