// HTTP file upload (XEP-0363): the slot request and reply, and the streamed PUT of the file.
#pragma once

#include "data/network/connection/service_clock.h"
#include "xmpp/xml_element.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace ostrel {

inline constexpr qint64 kUploadChunkBytes = 65536;

struct UploadSlot {
    QString putUrl;
    QString getUrl;
    // Header name and value, in the order the slot gave them.
    QList<QPair<QString, QString>> headers;
};

// The slot request IQ, one line.
[[nodiscard]] QString buildUploadSlotRequest(const QString &id, const QString &uploadService, const QString &fileName,
                                             qint64 size, const QString &contentType);
// None unless the reply is a result holding a slot with both a put and a get address.
[[nodiscard]] std::optional<UploadSlot> parseUploadSlot(const xmpp::XmlElement &reply);
// Content-Type first, then the slot's headers; a slot header replaces one of the same name (any case).
[[nodiscard]] QList<QPair<QByteArray, QByteArray>> uploadRequestHeaders(const QString &contentType,
                                                                       const QList<QPair<QString, QString>> &slot);
// Only https addresses with a host are taken from a slot: the file would otherwise travel readable.
[[nodiscard]] bool isSecureUploadAddress(const QString &address);

// A sequential request body that reads its source one chunk of 64 KiB at a time, reporting after each
// chunk taken (end of the chunk / total) so the last report is 1.0. Never holds more than one chunk.
class ChunkedUploadBody : public QIODevice {
public:
    using Progress = std::function<void(double)>;
    ChunkedUploadBody(std::unique_ptr<QIODevice> source, qint64 total, Progress progress, QObject *parent = nullptr);

    [[nodiscard]] bool isSequential() const override { return true; }
    [[nodiscard]] qint64 bytesAvailable() const override;
    [[nodiscard]] bool atEnd() const override;
    [[nodiscard]] qint64 taken() const { return _taken; }
    // Every announced byte was handed out and the source did not end early.
    [[nodiscard]] bool complete() const { return !_short && _taken >= _total && _chunkPos >= _chunk.size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    bool fillChunk();

    std::unique_ptr<QIODevice> _source;
    qint64 _total;
    qint64 _taken = 0;
    QByteArray _chunk;
    qint64 _chunkPos = 0;
    bool _short = false;
    Progress _progress;
};

struct PutOutcome {
    int status = 0;    // the HTTP status, 0 when none came
    QString error;     // empty on an answered request whose body went out whole
    bool stalled = false;
};

// The file is on the server: 200 or 201, and the whole body was sent without a transfer error. A server may
// answer before it has read the body; that answer alone does not make an upload.
[[nodiscard]] bool putCompleted(const PutOutcome &outcome);

// PUTs `total` bytes from `source` with the given headers and content length. Time-out: none while the
// transfer moves; `stallLimit` without any progress (body taken, bytes sent, answer bytes) aborts it.
[[nodiscard]] QCoro::Task<PutOutcome> streamedPut(QNetworkAccessManager *network, QUrl url,
                                                  QList<QPair<QByteArray, QByteArray>> headers,
                                                  std::unique_ptr<QIODevice> source, qint64 total,
                                                  ChunkedUploadBody::Progress progress, ServiceClock *clock,
                                                  std::chrono::milliseconds stallLimit, QSslConfiguration ssl);

} // namespace ostrel
