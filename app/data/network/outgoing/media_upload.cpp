/*
 * Carries out a file upload by HTTP PUT, from the slot request and its reply to the streamed body
 * and the verdict. ChunkedUploadBody is the device the network code reads from, loading one chunk
 * at a time from the source. streamedPut ties it to a stall timer that is started again whenever a
 * chunk is loaded or the reply reports progress. It reports failures in a PutOutcome, which
 * putCompleted then judges.
 */
#include "data/network/outgoing/media_upload.h"
#include "xmpp/http_upload.h"
#include "xmpp/xml_element.h"

#include "data/network/connection/service_waiter.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <algorithm>
#include <cstring>

namespace ostrel {

namespace {

// A header with a line break or another control character could split the request.
bool isPlainHeaderText(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// The headers XEP-0363 lets a slot set; anything else (Host, Content-Type, ...) is the client's to say.
bool isAllowedSlotHeader(const QString &name)
{
    for (const char *allowed : {"Authorization", "Cookie", "Expires"}) {
        if (name.compare(QLatin1String(allowed), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

QString buildUploadSlotRequest(const QString &id, const QString &uploadService, const QString &fileName, qint64 size,
                               const QString &contentType)
{
    return xmpp::httpupload::slotRequestIq(id, uploadService, fileName, size, contentType).toString();
}

std::optional<UploadSlot> parseUploadSlot(const xmpp::XmlElement &reply)
{
    const std::optional<xmpp::httpupload::Slot> slot = xmpp::httpupload::readSlot(reply);
    if (!slot)
        return std::nullopt;
    UploadSlot out;
    out.putUrl = slot->putUrl;
    out.getUrl = slot->getUrl;
    // An unsuitable header is dropped by itself; the slot stays usable with the rest.
    for (const auto &[name, value] : slot->headers) {
        if (!value.isEmpty() && isAllowedSlotHeader(name) && isPlainHeaderText(value))
            out.headers.append({name, value});
    }
    return out;
}

QList<QPair<QByteArray, QByteArray>> uploadRequestHeaders(const QString &contentType,
                                                         const QList<QPair<QString, QString>> &slot)
{
    QList<QPair<QByteArray, QByteArray>> out{{QByteArrayLiteral("Content-Type"), contentType.toUtf8()}};
    for (const auto &[name, value] : slot) {
        const QByteArray key = name.toUtf8();
        // Names compare without case, so a slot header replaces an entry of the same name instead
        // of sending it twice; the first spelling and position stay.
        const auto same = std::find_if(out.begin(), out.end(),
                                       [&](const auto &h) { return h.first.compare(key, Qt::CaseInsensitive) == 0; });
        if (same != out.end())
            same->second = value.toUtf8();
        else
            out.append({key, value.toUtf8()});
    }
    return out;
}

bool putCompleted(const PutOutcome &outcome)
{
    // A good status is not enough: a 201 with an error text or a stall still counts as failed.
    return (outcome.status == 200 || outcome.status == 201) && outcome.error.isEmpty() && !outcome.stalled;
}

bool isSecureUploadAddress(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

ChunkedUploadBody::ChunkedUploadBody(std::unique_ptr<QIODevice> source, qint64 total, Progress progress,
                                     QObject *parent)
    : QIODevice(parent), _source(std::move(source)), _total(total), _progress(std::move(progress))
{
}

// Makes sure _chunk holds unread bytes, loading the next chunk once the last is used up. False
// means the end or a source that ran short.
bool ChunkedUploadBody::fillChunk()
{
    if (_chunkPos < _chunk.size())
        return true;
    if (_taken >= _total || !_source)
        return false;
    // The last chunk may be smaller: with a chunk size of 100 and a total of 250, the loads are
    // 100, 100 and 50, and progress reports 0.4, 0.8 and 1.0.
    const qint64 want = std::min(kUploadChunkBytes, _total - _taken);
    _chunk.resize(want);
    qint64 got = 0;
    // A device may return fewer bytes than asked for, so reading goes on until the chunk is full
    // or the source gives nothing more.
    while (got < want) {
        const qint64 n = _source->read(_chunk.data() + got, want - got);
        if (n <= 0)
            break;
        got += n;
    }
    if (got < want) {
        // The source ended early: the request must not go out with fewer bytes than announced.
        setErrorString(QStringLiteral("upload source ended after %1 of %2 bytes").arg(_taken + got).arg(_total));
        _short = true;
        _chunk.clear();
        _chunkPos = 0;
        // Counts the rest as taken, so atEnd turns true and the source is not read again.
        _taken = _total;
        return false;
    }
    _chunkPos = 0;
    _taken += got;
    // Reports bytes loaded from the source, which run ahead of those sent. A total of zero returns
    // earlier, so the division is sound.
    if (_progress)
        _progress(double(_taken) / double(_total));
    return true;
}

qint64 ChunkedUploadBody::bytesAvailable() const
{
    // Unread bytes of the chunk plus those still in the source: with 100 of 250 loaded and 30
    // handed out, 70 + 150 = 220, plus what the base class has buffered.
    return (_chunk.size() - _chunkPos) + (_total - _taken) + QIODevice::bytesAvailable();
}

bool ChunkedUploadBody::atEnd() const
{
    return _chunkPos >= _chunk.size() && _taken >= _total;
}

qint64 ChunkedUploadBody::readData(char *data, qint64 maxSize)
{
    if (!fillChunk())
        return -1; // the end, or a short source
    // Gives out at most the rest of the current chunk, so a read may return less than asked; the
    // next call loads more.
    const qint64 n = std::min(maxSize, qint64(_chunk.size()) - _chunkPos);
    std::memcpy(data, _chunk.constData() + _chunkPos, size_t(n));
    _chunkPos += n;
    return n;
}

QCoro::Task<PutOutcome> streamedPut(QNetworkAccessManager *network, QUrl url,
                                    QList<QPair<QByteArray, QByteArray>> headers, std::unique_ptr<QIODevice> source,
                                    qint64 total, ChunkedUploadBody::Progress progress, ServiceClock *clock,
                                    std::chrono::milliseconds stallLimit, QSslConfiguration ssl)
{
    auto outcome = std::make_shared<PutOutcome>();
    std::shared_ptr<ServiceTimer> stall = clock->createTimer();
    // Filled after put() returns, since the timer callback is built before there is a reply. The
    // inner QPointer turns null if the reply is destroyed.
    auto reply = std::make_shared<QPointer<QNetworkReply>>();
    const auto kick = [stall, stallLimit, reply, outcome] {
        stall->start(stallLimit, false, [reply, outcome] {
            outcome->stalled = true;
            if (*reply)
                (*reply)->abort();
        });
    };

    // The body calls kick for every chunk it loads, so reading the source counts as activity even
    // when the caller gave no progress function.
    QPointer<ChunkedUploadBody> body = new ChunkedUploadBody(
        std::move(source), total,
        [kick, progress](double fraction) {
            kick();
            if (progress)
                progress(fraction);
        });
    body->open(QIODevice::ReadOnly);

    QNetworkRequest request(url);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    // The length is announced up front because the body is not buffered to be counted; the source
    // must deliver exactly this many bytes.
    request.setHeader(QNetworkRequest::ContentLengthHeader, total);
    // Streamed, never buffered whole; a redirect could not replay the stream.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Zero turns off Qt's own transfer timeout, leaving stall detection to the timer above.
    request.setTransferTimeout(0);
    request.setSslConfiguration(ssl);

    auto done = std::make_shared<ServiceWaiter<bool>>();
    QNetworkReply *put = network->put(request, body);
    *reply = put;
    // From here the reply owns the body, so it lives as long as the request may read from it and
    // is deleted along with it.
    body->setParent(put);
    QObject::connect(put, &QNetworkReply::uploadProgress, put, [kick](qint64, qint64) { kick(); });
    QObject::connect(put, &QNetworkReply::downloadProgress, put, [kick](qint64, qint64) { kick(); });
    QObject::connect(put, &QNetworkReply::finished, put, [done] { done->complete(true); });
    // Wakes the wait if the reply is destroyed before it finishes, for example together with its
    // network manager.
    QObject::connect(put, &QObject::destroyed, [done] { done->complete(false); });
    // Starts the stall limit before any byte moves, so a connection that never opens is caught
    // too.
    kick();

    (void)co_await done->wait(*clock, std::nullopt);
    stall->stop();
    // A null pointer means the reply was destroyed during the wait, so there is no status to read.
    if (!*reply) {
        outcome->error = QStringLiteral("upload cancelled");
        co_return *outcome;
    }
    QNetworkReply *finished = *reply;
    // Without an HTTP answer this becomes 0. The stall is checked first below, since its abort
    // also leaves an error on the reply. A 403 after a whole body leaves the error empty, and
    // putCompleted rejects it by status.
    outcome->status = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (outcome->stalled)
        outcome->error = QStringLiteral("no upload progress for %1 s").arg(stallLimit.count() / 1000);
    else if (outcome->status == 0)
        outcome->error = finished->errorString();
    else if ((outcome->status == 200 || outcome->status == 201) && finished->error() != QNetworkReply::NoError)
        outcome->error = finished->errorString();
    else if (!body || !body->complete())
        outcome->error = body && !body->errorString().isEmpty() ? body->errorString()
                                                                 : QStringLiteral("upload body not sent whole");
    // Takes the body along, so its error text has to be read before this.
    finished->deleteLater();
    PutOutcome result = *outcome;
    co_return result;
}

} // namespace ostrel
