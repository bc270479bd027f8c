// Media sends through Prosody's HTTP upload: plain to the feedback inbox, encrypted to anyone else, refused
// slots, one upload per message at a time, uploads again on resend and at session start.
#include "crypto/e2e/e2e_media_crypto.h"
#include "data/network/outgoing/media_upload.h"
#include "data/network/outgoing/media_uploader.h"
#include "network/outgoing/upload_rig.h"
#include "data/network/xmpp_service_parts.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QRandomGenerator>
#include <QRegularExpression>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Drives the service's media and voice sends against a live Prosody and checks the stanza the
// inbox recorded, the stored row and the bytes served at the uploaded address. A send returns a
// row at status 0 that points at a local file; the upload swaps in an https address, and the row
// then moves to 1 once the server has the stanza, or to 3 on failure. This goes on in the
// background, so the tests poll the row or the inbox before they read results. The last test
// leaves the service out and runs streamedPut against a small local HTTPS server.
QString kFeedbackInbox()
{
    return QStringLiteral("feedback@localhost");
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(out.data()), size / 4);
    return out;
}

// Reads the row anew on each poll until pred accepts it, and returns false at the timeout. A row
// that is not stored yet counts as no match, so pred is only called with a real message.
bool waitForRow(UploadRig &rig, const QString &localId, const std::function<bool(const ChatMessage &)> &pred,
                std::chrono::milliseconds timeout = 20s)
{
    return waitUntil(
        [&] {
            const auto row = rig.row(localId);
            return row && pred(*row);
        },
        timeout);
}

QString lastSegment(const QString &address)
{
    return QUrl(address).fileName();
}

} // namespace

TEST(UploadProsody, FeedbackImageGoesPlainAndArrivesWithItsAddress)
{
    UploadRig a(QStringLiteral("upa"));
    FeedbackInbox inbox;
    ASSERT_TRUE(a.connect());

    const QByteArray png = pngBytes(3, 2);
    const auto sent = runTask(a.service->sendMedia(QStringLiteral("feedback"), png, QStringLiteral("pic & co.png"),
                                                   std::nullopt, QStringLiteral("image/png"), QStringLiteral("  look  ")));
    ASSERT_TRUE(sent);
    // Stored at once with the local copy, the trimmed caption and the size of the first frame.
    const QString copy = sent->attachmentUrl.value_or(QString());
    // No path was given with the bytes, so the service wrote a copy of its own. That ownership is
    // what allows it to delete the file after the upload.
    EXPECT_TRUE(copy.startsWith(a.copies));
    EXPECT_EQ(sent->body, QStringLiteral("look"));
    EXPECT_EQ(sent->attachmentWidth, 3);
    EXPECT_EQ(sent->attachmentHeight, 2);
    EXPECT_EQ(sent->deliveryStatus, 0);

    ASSERT_TRUE(inbox.waitFor(u"image", 1, 20s));
    // with() returns a temporary vector, so the stanza is copied out first; the image pointer
    // below points into this copy and must not outlive it.
    const xmpp::Stanza got = inbox.with(u"image").front();
    const xmpp::XmlElement *image = got.element.firstChild(u"image", u"ostrel:media");
    ASSERT_NE(image, nullptr);
    const QString url = image->attribute(u"url");
    EXPECT_TRUE(url.startsWith(QStringLiteral("https://")));
    // The default decoding of fileName may leave some escapes in place; FullyDecoded gives back
    // the original characters for the comparison.
    EXPECT_EQ(QUrl(url).fileName(QUrl::FullyDecoded), QStringLiteral("pic & co.png"));
    EXPECT_EQ(image->attribute(u"mime"), QStringLiteral("image/png"));
    EXPECT_EQ(image->attribute(u"width"), QStringLiteral("3"));
    EXPECT_EQ(httpGet(url), png);

    // Arrival at the inbox does not prove that the sender has processed the acknowledgement, so
    // the row gets a wait of its own before its fields are read.
    ASSERT_TRUE(waitForRow(a, sent->localId, [](const ChatMessage &m) { return m.deliveryStatus == 1; }));
    const auto row = a.row(sent->localId);
    EXPECT_EQ(row->attachmentUrl, url);
    // A plain upload leaves no key in the row, and the cache entry under the address is the
    // picture itself.
    EXPECT_FALSE(row->attachmentKey);
    EXPECT_EQ(a.seeded.value(url), png);
    EXPECT_FALSE(QFile::exists(copy)); // the service's own copy goes once uploaded
    ASSERT_FALSE(a.progress[sent->localId].isEmpty());
    EXPECT_EQ(a.progress[sent->localId].last(), 1.0);
    EXPECT_FALSE(MediaUploadProgress::instance().of(sent->localId));

    // Bytes that do not decode go without a size.
    const auto broken = runTask(a.service->sendMedia(QStringLiteral("feedback"), QByteArray("not a picture"),
                                                     QStringLiteral("x.png"), std::nullopt, QStringLiteral("image/png")));
    // A failed decode does not fail the send: the declared image/png still gives an image element,
    // only without dimensions.
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->attachmentWidth);
    EXPECT_FALSE(broken->attachmentHeight);
    ASSERT_TRUE(inbox.waitFor(u"image", 2, 20s));
    const xmpp::Stanza secondGot = inbox.with(u"image").back();
    const xmpp::XmlElement *second = secondGot.element.firstChild(u"image");
    EXPECT_FALSE(second->hasAttribute(u"width"));
}

TEST(UploadProsody, OtherPeersGetAnEncryptedBlobThatDecryptsToTheOriginal)
{
    UploadRig a(QStringLiteral("upb"));
    ASSERT_TRUE(a.connect());

    // 204807 bytes, deliberately not a multiple of the 64 KiB chunk, so the last progress step
    // covers a partial chunk.
    const QByteArray plain = randomBytes(200 * 1024 + 7);
    const QString picked = a.writeFile(QStringLiteral("report.pdf"), plain);
    const auto sent = runTask(a.service->sendMedia(QStringLiteral("bob"), plain, QStringLiteral("report.pdf"), picked,
                                                   QStringLiteral("application/pdf")));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->attachmentUrl, picked);
    // The wire address in the row is the sign that the upload has ended. The status cannot serve
    // for that here, because it stays at 0.
    ASSERT_TRUE(waitForRow(a, sent->localId,
                           [](const ChatMessage &m) { return isWireAttachmentUrl(m.attachmentUrl); }));
    const auto row = a.row(sent->localId);
    const QString url = *row->attachmentUrl;
    // The address gives away neither name nor type: 32 hex digits and .bin stand in place of
    // report.pdf.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\\.bin$")).match(lastSegment(url)).hasMatch()) << url.toStdString();

    const auto blob = httpGet(url);
    ASSERT_TRUE(blob);
    // Encryption adds 16 bytes, so 204807 plain bytes become a blob of 204823.
    EXPECT_EQ(blob->size(), plain.size() + 16);
    EXPECT_NE(blob->left(64), plain.left(64));
    // The hash covers the encrypted blob, not the original file, so a download can be checked
    // before it is decrypted.
    EXPECT_EQ(row->attachmentSha256,
              QString::fromLatin1(QCryptographicHash::hash(*blob, QCryptographicHash::Sha256).toBase64()));
    EXPECT_EQ(decryptMediaNow(*blob, *row->attachmentKey, *row->attachmentNonce), plain);
    // The row describes the original file, while the blob has a hex name and is 16 bytes larger.
    EXPECT_EQ(row->attachmentName, QStringLiteral("report.pdf"));
    EXPECT_EQ(row->attachmentSize, plain.size());
    // The encryption layer is not attached here, so the message waits in the outbox.
    EXPECT_EQ(row->deliveryStatus, 0);
    EXPECT_TRUE(QFile::exists(picked)); // a file the user picked is never deleted
    // Absence cannot be waited for, so pending writes and queued work get time to finish; a late
    // seed would then show in the next check.
    a.settle();
    EXPECT_FALSE(a.seeded.contains(url)); // only images are seeded

    // Progress: 0, one step per 64 KiB chunk of the blob, ending at 1.0.
    const QList<double> steps = a.progress[sent->localId];
    ASSERT_GE(steps.size(), 2);
    EXPECT_EQ(steps.first(), 0.0);
    EXPECT_EQ(steps.last(), 1.0);
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
    // Counts the steps strictly between 0 and 1 and adds one for the closing 1.0. For 204823 bytes
    // these are the steps at 65536, 131072 and 196608 bytes plus the end, which makes 4; the
    // rounded-up division below gives (204823 + 65535) / 65536 = 4 too.
    const auto chunks = std::count_if(steps.begin(), steps.end(), [](double v) { return v > 0.0 && v < 1.0; }) + 1;
    EXPECT_EQ(chunks, (blob->size() + 65535) / 65536);

    // An image to another peer: the cache gets the blob the address serves.
    const QByteArray png = pngBytes(5, 4);
    const auto pic = runTask(a.service->sendMedia(QStringLiteral("bob"), png, QStringLiteral("p.png"), std::nullopt,
                                                  QStringLiteral("image/png")));
    ASSERT_TRUE(pic);
    ASSERT_TRUE(waitForRow(a, pic->localId,
                           [](const ChatMessage &m) { return isWireAttachmentUrl(m.attachmentUrl); }));
    const QString picUrl = *a.row(pic->localId)->attachmentUrl;
    EXPECT_EQ(a.seeded.value(picUrl), httpGet(picUrl));
    // The cached bytes are still encrypted, so whoever reads the cache needs the row's key and
    // nonce, just as after a download.
    EXPECT_EQ(decryptMediaNow(a.seeded.value(picUrl), *a.row(pic->localId)->attachmentKey,
                              *a.row(pic->localId)->attachmentNonce),
              png);
}

TEST(UploadProsody, ASlotRefusedForSizeFailsTheMessageAndKeepsTheFile)
{
    UploadRig a(QStringLiteral("upc"));
    FeedbackInbox inbox;
    ASSERT_TRUE(a.connect());

    // The fixture's component takes at most 16 MiB.
    const QByteArray big(16 * 1024 * 1024 + 1, 'x');
    const auto sent = runTask(a.service->sendMedia(QStringLiteral("feedback"), big, QStringLiteral("big.bin"),
                                                   std::nullopt, QStringLiteral("application/octet-stream")));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(waitForRow(a, sent->localId, [](const ChatMessage &m) { return m.deliveryStatus == 3; }));
    // The row must keep its local address, because a resend reads the bytes from there.
    EXPECT_EQ(a.row(sent->localId)->attachmentUrl, sent->attachmentUrl);
    EXPECT_TRUE(QFile::exists(*sent->attachmentUrl)); // kept for the retry
    EXPECT_FALSE(MediaUploadProgress::instance().of(sent->localId));
    EXPECT_TRUE(a.log.join(u'\n').contains(QStringLiteral("[upload] no slot")));
    // The in-flight mark has to go on failure as well. If it stayed, a later resend of this
    // message would return at once without uploading.
    EXPECT_FALSE(a.service->parts().mediaUploader().uploadInFlight(sent->localId));
    // Gives a message sent by mistake time to arrive before the inbox is checked for being empty.
    spinFor(300ms);
    EXPECT_TRUE(inbox.with(u"file").empty());
}

TEST(UploadProsody, OneUploadPerMessageAtATime)
{
    UploadRig a(QStringLiteral("upd"));
    FeedbackInbox inbox;
    // The server is shared by the whole test program and may already hold uploads from other
    // tests, so only the difference is compared.
    const int before = storedUploads();

    // Offline, the slot request waits for the session: the upload stays in flight.
    const QString picked = a.writeFile(QStringLiteral("notes.txt"), QByteArray("some notes"));
    const auto sent = runTask(a.service->sendMedia(QStringLiteral("feedback"), QByteArray("some notes"),
                                                   QStringLiteral("notes.txt"), picked, QStringLiteral("text/plain")));
    ASSERT_TRUE(sent);
    // The upload runs apart from sendMedia's result, so its start has to be awaited before a
    // second one can be tried against it.
    ASSERT_TRUE(waitUntil([&] { return a.service->parts().mediaUploader().uploadInFlight(sent->localId); }));
    // A second and third start for the same message return at once.
    for (int i = 0; i < 2; ++i) {
        // The 2 s limit is part of the check: a start that waited for the first upload would run
        // into it, since that upload cannot finish before connect() below.
        EXPECT_TRUE(runTask(a.service->parts().mediaUploader().uploadThenDeliver(
                                kFeedbackInbox(), sent->localId, QByteArray("some notes"), false,
                                QStringLiteral("notes.txt"), picked, QStringLiteral("text/plain")),
                            2s));
    }
    EXPECT_TRUE(a.service->parts().mediaUploader().uploadInFlight(sent->localId));

    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(inbox.waitFor(u"file", 1, 20s));
    ASSERT_TRUE(waitForRow(a, sent->localId, [](const ChatMessage &m) { return m.deliveryStatus == 1; }));
    // A duplicate would arrive after the first message, so the counts of stanzas and stored files
    // are read only after a pause.
    spinFor(500ms);
    EXPECT_EQ(inbox.with(u"file").size(), 1u);
    EXPECT_EQ(storedUploads(), before + 1);
    EXPECT_FALSE(a.service->parts().mediaUploader().uploadInFlight(sent->localId));
}

TEST(UploadProsody, ResendAndSessionStartUploadAgainFromTheLocalFile)
{
    UploadRig a(QStringLiteral("upe"));
    FeedbackInbox inbox;
    ChatDatabase *db = a.db.get();

    // Rows a previous run left behind: one at 0 waiting for its upload, given as a "file://" address.
    const QString waiting = a.writeFile(QStringLiteral("waiting.txt"), QByteArray("waited"));
    // This row goes straight into the store before connect() and never passes through sendMedia,
    // so the session start is what has to find it and upload its file.
    ChatMessage left;
    left.localId = XmppService::newStanzaId();
    left.chatJid = left.toJid = kFeedbackInbox();
    left.fromJid = a.jid;
    left.isOutgoing = true;
    left.timestamp = a.clock.nowMs();
    left.attachmentUrl = QUrl::fromLocalFile(waiting).toString();
    left.attachmentMime = QStringLiteral("text/plain");
    ASSERT_TRUE(runTask(db->upsertMessage(left)));
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(inbox.waitFor(u"file", 1, 20s));
    // The row has no attachmentName; the name in the stanza comes from the file's own name.
    EXPECT_EQ(inbox.with(u"file").front().element.firstChild(u"file")->attribute(u"name"), QStringLiteral("waiting.txt"));
    ASSERT_TRUE(waitForRow(a, left.localId, [](const ChatMessage &m) { return m.deliveryStatus == 1; }));
    EXPECT_TRUE(QFile::exists(waiting)); // a re-upload never deletes the file

    // A failed media message is retried from its file.
    ChatMessage failed = left;
    // The copy needs an id of its own, or it would stand for the message that has just been sent.
    failed.localId = XmppService::newStanzaId();
    failed.deliveryStatus = 3;
    failed.attachmentUrl = a.writeFile(QStringLiteral("retry.txt"), QByteArray("again"));
    ASSERT_TRUE(runTask(db->upsertMessage(failed)));
    runTask(a.service->resendMessage(failed));
    ASSERT_TRUE(inbox.waitFor(u"file", 2, 20s));
    // The inbox keeps messages in order of arrival, so the last one with a file is the retry.
    const QString retriedUrl = inbox.with(u"file").back().element.firstChild(u"file")->attribute(u"url");
    EXPECT_EQ(httpGet(retriedUrl), QByteArray("again"));
    ASSERT_TRUE(waitForRow(a, failed.localId, [](const ChatMessage &m) { return m.deliveryStatus == 1; }));

    // Its file gone, the retry fails again.
    ChatMessage gone = failed;
    gone.localId = XmppService::newStanzaId();
    gone.attachmentUrl = a.dir.path() + QStringLiteral("/deleted.txt");
    ASSERT_TRUE(runTask(db->upsertMessage(gone)));
    runTask(a.service->resendMessage(gone));
    ASSERT_TRUE(waitForRow(a, gone.localId, [](const ChatMessage &m) { return m.deliveryStatus == 3; }));
    spinFor(300ms);
    // The count stays at the two earlier messages: a retry without its file sends no stanza.
    EXPECT_EQ(inbox.with(u"file").size(), 2u);
}

TEST(UploadProsody, VoiceMessagesGoAsAudioAndTheirRecordingIsRemoved)
{
    UploadRig a(QStringLiteral("upf"));
    FeedbackInbox inbox;
    ASSERT_TRUE(a.connect());

    // runTask wraps the returned optional in another one, and value_or flattens the two. A missing
    // file and, below, an empty one both yield no message.
    EXPECT_FALSE(runTask(a.service->sendVoiceMessage(QStringLiteral("feedback"), a.dir.path() + QStringLiteral("/none.m4a")))
                     .value_or(std::nullopt));
    const QString empty = a.writeFile(QStringLiteral("empty.m4a"), QByteArray());
    EXPECT_FALSE(runTask(a.service->sendVoiceMessage(QStringLiteral("feedback"), empty)).value_or(std::nullopt));

    const QString recording = a.writeFile(QStringLiteral("voice_1.m4a"), randomBytes(70000));
    const auto sent = runTask(a.service->sendVoiceMessage(QStringLiteral("feedback"), recording)).value_or(std::nullopt);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->attachmentMime, QStringLiteral("audio/mp4"));
    // The recording is sent from where it lies, without a copy. Unlike a file the user picked, it
    // counts as the service's own and is gone after the upload.
    EXPECT_EQ(sent->attachmentUrl, recording);
    ASSERT_TRUE(inbox.waitFor(u"file", 1, 20s));
    const xmpp::Stanza got = inbox.with(u"file").front();
    const xmpp::XmlElement *file = got.element.firstChild(u"file");
    EXPECT_EQ(file->attribute(u"mime"), QStringLiteral("audio/mp4"));
    EXPECT_EQ(file->attribute(u"name"), QStringLiteral("voice_1.m4a"));
    ASSERT_TRUE(waitForRow(a, sent->localId, [](const ChatMessage &m) { return m.deliveryStatus == 1; }));
    EXPECT_FALSE(QFile::exists(recording));
}

namespace {

// An HTTPS endpoint that keeps the request it gets and answers with a chosen status.
class HttpsSink : public QObject {
public:
    // Listens on the loopback interface with the certificate and key from the Prosody fixture, so
    // a client that trusts the fixture's CA accepts the connection. Port 0 lets the system choose
    // a free port, which keeps parallel runs apart.
    explicit HttpsSink(int status) : _status(status)
    {
        const QString certs = outboxServer().runDir() + QStringLiteral("/certs/");
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        QFile cert(certs + QStringLiteral("localhost.crt"));
        QFile key(certs + QStringLiteral("localhost.key"));
        cert.open(QIODevice::ReadOnly);
        key.open(QIODevice::ReadOnly);
        ssl.setLocalCertificate(QSslCertificate(cert.readAll()));
        // The key is parsed as an elliptic-curve key; for another kind the algorithm has to change
        // too, or QSslKey comes out null.
        ssl.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
        _server.setSslConfiguration(ssl);
        // One signal may stand for several waiting connections, so the loop drains the queue until
        // nextPendingConnection returns null.
        QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection())
                QObject::connect(socket, &QIODevice::readyRead, this, [this, socket] { take(socket); });
        });
        _server.listen(QHostAddress::LocalHost, 0);
    }
    // Valid only after listen(), which sets the port. The host is the name localhost because TLS
    // compares it with the certificate.
    QString url() const { return QStringLiteral("https://localhost:%1/slot/f.bin").arg(_server.serverPort()); }

    QByteArray head;
    QByteArray body;
    bool answered = false;

private:
    // Head and body can be split anywhere across readyRead signals, so bytes gather in _buffer and
    // the request is parsed again from its start each time. The answer is written once, when the
    // body has reached the declared length; without a Content-Length the length is 0 and the
    // complete head is enough. The buffer is shared by all sockets, so one sink serves one
    // request.
    void take(QTcpSocket *socket)
    {
        _buffer += socket->readAll();
        const qsizetype end = _buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        head = _buffer.left(end);
        qint64 length = 0;
        for (const QByteArray &line : head.split('\n')) {
            // The prefix with its colon is 15 characters long, hence mid(15); trimmed() removes
            // the space and the carriage return that splitting at the line feed leaves behind.
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        body = _buffer.mid(end + 4);
        if (body.size() < length || answered)
            return;
        answered = true;
        socket->write(QByteArray("HTTP/1.1 ") + QByteArray::number(_status) + " X\r\nContent-Length: 0\r\n\r\n");
    }

    QSslServer _server;
    QByteArray _buffer;
    int _status;
};

} // namespace

TEST(UploadPut, TheRequestCarriesItsHeadersAndBodyAndTheStatusComesBack)
{
    const QByteArray plain = randomBytes(150000);
    // 403 is in the list because a refusal by the server is still a completed request: it comes
    // back as a status with an empty error, and judging it is left to the caller.
    for (const int status : {200, 201, 204, 403}) {
        HttpsSink sink(status);
        QNetworkAccessManager network;
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // The sink's certificate comes from the fixture, so without this CA the TLS handshake
        // would fail before any request is sent.
        ssl.addCaCertificates(outboxServer().caFile());
        auto source = std::make_unique<QBuffer>();
        // setData has no effect on an open QBuffer, so it must come before open(). The buffer is
        // moved into streamedPut, which is why each round makes a new one.
        source->setData(plain);
        source->open(QIODevice::ReadOnly);
        QList<double> steps;
        // A Content-Type among the given headers replaces the one from the mime argument, so
        // image/webp is sent and image/png must not appear at all.
        const auto headers = uploadRequestHeaders(
            QStringLiteral("image/png"),
            {{QStringLiteral("Content-Type"), QStringLiteral("image/webp")}, {QStringLiteral("Authorization"), QStringLiteral("Bearer t")}});
        auto put = streamedPut(&network, QUrl(sink.url()), headers, std::move(source), plain.size(),
                               [&](double v) { steps << v; }, &ServiceClock::system(), 60s, ssl);
        const auto outcome = runTask(std::move(put), 20s);
        ASSERT_TRUE(outcome) << status;
        EXPECT_EQ(outcome->status, status);
        EXPECT_TRUE(outcome->error.isEmpty()) << outcome->error.toStdString();
        EXPECT_TRUE(sink.head.startsWith("PUT /slot/f.bin HTTP/1.1\r\n")) << sink.head.toStdString();
        // Header names may be sent in any case, so the checks run on a lower-cased copy; that is
        // why the token is compared in lower case too.
        const QByteArray head = sink.head.toLower();
        EXPECT_TRUE(head.contains("\r\ncontent-type: image/webp")) << sink.head.toStdString();
        EXPECT_FALSE(head.contains("image/png"));
        EXPECT_TRUE(head.contains("\r\nauthorization: bearer t"));
        EXPECT_TRUE(head.contains("\r\ncontent-length: 150000"));
        EXPECT_EQ(sink.body, plain);
        // 150000 bytes go out as 65536, 65536 and 18928, and each step is the running total
        // divided by the size: about 0.437, 0.874 and 1. No leading 0 is reported at this level,
        // unlike in the service's progress.
        EXPECT_EQ(steps, (QList<double>{65536.0 / 150000, 131072.0 / 150000, 1.0}));
    }
}
