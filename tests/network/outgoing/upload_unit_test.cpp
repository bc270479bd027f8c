// The slot request and reply, the request headers, the address rules, the chunked body and the image size.
#include "data/network/outgoing/media_upload.h"
#include "data/network/outgoing/media_uploader.h"
#include "data/network/xmpp_service.h"

#include "data/network/connection/service_clock.h"

#include <QBuffer>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// XML that does not parse is reported with its text, and the caller goes on with an empty element
// instead of reading an empty optional.
xmpp::XmlElement parsed(const QString &xml)
{
    auto element = xmpp::XmlElement::parse(xml);
    EXPECT_TRUE(element) << xml.toStdString();
    return element.value_or(xmpp::XmlElement());
}

// The data is set before the buffer is opened, because QBuffer ignores setData on an open device.
// The buffer keeps its own QByteArray, so callers may pass a temporary, and it is handed over
// already open for reading.
std::unique_ptr<QIODevice> sourceOf(const QByteArray &bytes)
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

} // namespace

TEST(UploadSlot, RequestEscapesTheFileName)
{
    // Expected text is written out in full, so the attribute order is checked too. In the name,
    // the ampersand, the quotes and both angle brackets are escaped; the size is written as plain
    // decimal.
    EXPECT_EQ(buildUploadSlotRequest(QStringLiteral("i1"), QStringLiteral("upload.example"),
                                     QStringLiteral("a&b \"c\" <d>.png"), 1234, QStringLiteral("image/png")),
              QStringLiteral("<iq type=\"get\" id=\"i1\" to=\"upload.example\"><request xmlns=\"urn:xmpp:http:upload:0\" "
                             "filename=\"a&amp;b &quot;c&quot; &lt;d&gt;.png\" size=\"1234\" content-type=\"image/png\"/></iq>"));
    // The request parses as XML whatever the name holds.
    const auto iq = parsed(buildUploadSlotRequest(QStringLiteral("i2"), QStringLiteral("u"), QStringLiteral("&<\"'>"), 0,
                                                  QStringLiteral("text/plain")));
    // Escaping and parsing have to cancel out: the attribute read back equals the raw name, with
    // the single quote included. The size of 0 is accepted here as well.
    EXPECT_EQ(iq.firstChild(u"request")->attribute(u"filename"), QStringLiteral("&<\"'>"));
}

TEST(UploadSlot, ReplyTable)
{
    // Starts with a space so that it can be put straight after the word slot inside the tag.
    const QString ns = QStringLiteral(" xmlns=\"urn:xmpp:http:upload:0\"");
    struct Case {
        const char *what;
        QString xml;
        bool ok;
    };
    // Each row that must be refused differs from the complete one in one respect. The error reply
    // carries a whole slot, so its refusal rests on the iq type alone; the foreign slot lacks just
    // the :0 at the end of its namespace.
    const Case cases[] = {
        {"complete", QStringLiteral("<iq type='result'><slot%1><put url='https://h/p'/><get url='https://h/g'/></slot></iq>").arg(ns), true},
        {"error reply", QStringLiteral("<iq type='error'><slot%1><put url='https://h/p'/><get url='https://h/g'/></slot></iq>").arg(ns), false},
        {"put without get", QStringLiteral("<iq type='result'><slot%1><put url='https://h/p'/></slot></iq>").arg(ns), false},
        {"get without url", QStringLiteral("<iq type='result'><slot%1><put url='https://h/p'/><get/></slot></iq>").arg(ns), false},
        {"slot in another namespace", QStringLiteral("<iq type='result'><slot xmlns='urn:xmpp:http:upload'><put url='https://h/p'/><get url='https://h/g'/></slot></iq>"), false},
        {"no slot", QStringLiteral("<iq type='result'/>"), false},
    };
    for (const Case &c : cases) {
        const auto slot = parseUploadSlot(parsed(c.xml));
        EXPECT_EQ(slot.has_value(), c.ok) << c.what;
        // The check above does not stop the test when it fails, so the optional is tested again
        // before it is read.
        if (slot) {
            EXPECT_EQ(slot->putUrl, QStringLiteral("https://h/p"));
            EXPECT_EQ(slot->getUrl, QStringLiteral("https://h/g"));
        }
    }
}

TEST(UploadSlot, OnlyTheAllowedHeadersAreForwardedAfterTheContentType)
{
    // Authorization has its text split around a child element, and two Cookie headers in different
    // case carry a line break inside the value. A line break that got through would start another
    // header line in the PUT request.
    const auto slot = parseUploadSlot(parsed(QStringLiteral(
        "<iq type='result'><slot xmlns='urn:xmpp:http:upload:0'><put url='https://h/p'>"
        "<header name='Authorization'>Bearer <b>x</b>y</header>"
        "<header>nameless</header><header name='Empty'></header>"
        "<header name='Cookie'>a=1\r\nX-Injected: 1</header>"
        "<header name='cookie'>b=2\nX: 1</header>"
        "<header name='content-type'>image/webp</header>"
        "<header name='Host'>evil.example</header>"
        "<header name='X-Forwarded-For'>1.2.3.4</header>"
        "<header name='Expires'>Tue</header>"
        "</put><get url='https://h/g'/></slot></iq>")));
    ASSERT_TRUE(slot);
    // Text of every descendant joined; nameless, empty, line-breaking and other headers dropped.
    const QList<QPair<QString, QString>> expectedSlot{{QStringLiteral("Authorization"), QStringLiteral("Bearer xy")},
                                                      {QStringLiteral("Expires"), QStringLiteral("Tue")}};
    EXPECT_EQ(slot->headers, expectedSlot);

    // Content-Type is the image/png passed by the caller, not the image/webp the slot tried to
    // set. Lists compare in order, so it also has to come first, with the slot's headers after it
    // in their own order.
    const QList<QPair<QByteArray, QByteArray>> expected{{"Content-Type", "image/png"},
                                                        {"Authorization", "Bearer xy"},
                                                        {"Expires", "Tue"}};
    EXPECT_EQ(uploadRequestHeaders(QStringLiteral("image/png"), slot->headers), expected);
    // Without slot headers the content type is still sent.
    const QList<QPair<QByteArray, QByteArray>> plainOnly{{"Content-Type", "text/plain"}};
    EXPECT_EQ(uploadRequestHeaders(QStringLiteral("text/plain"), {}), plainOnly);
}

TEST(UploadAddress, OnlyHttpsIsTakenFromASlotAndWireAddressesAreHttpOrHttps)
{
    // The column secure is the answer expected from isSecureUploadAddress, and wire the one from
    // isWireAttachmentUrl.
    struct Case {
        QString address;
        bool secure;
        bool wire;
    };
    // Neither rule contains the other. Plain http passes on the wire but not for a slot, an
    // upper-case scheme passes for a slot but not on the wire, and https without a host fails only
    // the slot rule.
    const Case cases[] = {
        {QStringLiteral("https://upload.example/f/a.png"), true, true},
        {QStringLiteral("https://127.0.0.1:5281/f"), true, true},
        {QStringLiteral("http://upload.example/f/a.png"), false, true},
        {QStringLiteral("HTTPS://upload.example/f"), true, false}, // wire addresses are compared as written
        {QStringLiteral("https:///no-host"), false, true},
        {QStringLiteral("ftp://upload.example/f"), false, false},
        {QStringLiteral("/home/me/a.png"), false, false},
        {QStringLiteral("file:///home/me/a.png"), false, false},
        {QString(), false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isSecureUploadAddress(c.address), c.secure) << c.address.toStdString();
        EXPECT_EQ(isWireAttachmentUrl(c.address), c.wire) << c.address.toStdString();
    }
    EXPECT_FALSE(isWireAttachmentUrl(std::nullopt));
}

TEST(UploadBody, ReadsOneChunkAtATimeAndReportsEachChunkTaken)
{
    struct Case {
        qsizetype size;
        qint64 readSize; // what the HTTP client asks for per read
        QList<double> progress;
    };
    // Progress moves per 65536-byte chunk and does not depend on the read size. 150000 bytes are
    // two full chunks and a rest of 18928, which gives three reports, about 0.437, 0.874 and 1.0.
    // Exactly 65536 bytes give one report with no empty chunk after it, and an empty body gives
    // none.
    const Case cases[] = {
        {150000, 16384, {65536.0 / 150000, 131072.0 / 150000, 1.0}},
        {150000, 1 << 20, {65536.0 / 150000, 131072.0 / 150000, 1.0}},
        {65536, 4096, {1.0}},
        {1, 4096, {1.0}},
        {0, 4096, {}},
    };
    for (const Case &c : cases) {
        // The array starts uninitialized and is filled at once. Stepping by 7 makes neighbouring
        // bytes differ, so data shifted by a byte shows in the comparison.
        QByteArray plain(c.size, Qt::Uninitialized);
        for (qsizetype i = 0; i < plain.size(); ++i)
            plain[i] = char(i * 7);
        QList<double> seen;
        // The body takes over the source and is told the total separately; the progress fractions
        // are measured against that total.
        ChunkedUploadBody body(sourceOf(plain), plain.size(), [&](double v) { seen << v; });
        ASSERT_TRUE(body.open(QIODevice::ReadOnly));
        // A sequential device cannot be asked for its size or moved back, so whoever sends it has
        // to know the length from elsewhere.
        EXPECT_TRUE(body.isSequential());
        QByteArray out;
        QByteArray buffer(c.readSize, Qt::Uninitialized);
        while (true) {
            const qint64 n = body.read(buffer.data(), c.readSize);
            if (n <= 0)
                break;
            // Holds for the 1 MiB reads too: a large request is cut to one chunk instead of
            // pulling the whole source into memory.
            EXPECT_LE(n, 65536);
            out.append(buffer.constData(), n);
            // Never more than one chunk ahead of what was read.
            EXPECT_LE(body.taken() - out.size(), 65536);
        }
        EXPECT_EQ(out, plain) << c.size;
        EXPECT_EQ(seen, c.progress) << c.size;
        EXPECT_TRUE(body.atEnd());
    }
}

TEST(UploadBody, ASourceShorterThanAnnouncedEndsWithAnError)
{
    // 70000 bytes are there and 100000 are announced. After the first 65536 the next chunk should
    // hold 34464 bytes, but the source has just 4464 left.
    ChunkedUploadBody body(sourceOf(QByteArray(70000, 'a')), 100000, {});
    ASSERT_TRUE(body.open(QIODevice::ReadOnly));
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    qint64 n = 0;
    while ((n = body.read(buffer.data(), buffer.size())) > 0)
        total += n;
    // The full first chunk goes; the short second one is never handed out.
    EXPECT_EQ(total, 65536);
    // The loop stops on 0 as well as on -1. It has to be -1 here, since 0 would look like an
    // ordinary end and the short body would pass as complete.
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(body.errorString().contains(QStringLiteral("ended after 70000 of 100000")));
}

// A server that says 201 as soon as it has the request head, before any of the body: the answer alone must
// not make the upload a success when the body could not be sent whole.
TEST(UploadPut, AnEarlyAnswerDoesNotMakeAnIncompleteBodyAnUpload)
{
    // A bare TCP server that reads the request by hand, because an ordinary HTTP server would not
    // let the test choose when the answer goes out.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    bool answerEarly = false;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, &answerEarly] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // Both are shared pointers because the readyRead handler outlives this turn of the
            // loop. They belong to one connection and go away with its handler.
            auto seen = std::make_shared<QByteArray>();
            auto answered = std::make_shared<bool>(false);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, seen, answered, &answerEarly] {
                seen->append(socket->readAll());
                const qsizetype end = seen->indexOf("\r\n\r\n");
                if (*answered || end < 0)
                    return;
                // The value lies between the 15 characters of the header name with its colon and
                // the next carriage return: "Content-Length: 300000" gives 300000. A request
                // without the header counts as length 0.
                const qsizetype lengthAt = seen->toLower().indexOf("content-length:");
                const qint64 length = lengthAt < 0 ? 0 : seen->mid(lengthAt + 15, seen->indexOf('\r', lengthAt) - lengthAt - 15).trimmed().toLongLong();
                // The body starts 4 bytes after the position of the blank line. Unless the early
                // answer is wanted, nothing is sent until the whole announced body is in.
                if (!answerEarly && seen->size() - (end + 4) < length)
                    return;
                *answered = true;
                socket->write("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/upload/x.bin").arg(server.serverPort()));
    QNetworkAccessManager network;
    struct Case {
        qint64 have;
        qint64 announced;
        bool completed;
    };
    // In the second case the server answers 201 on the head alone while the source ends at 70000
    // of 300000 bytes, so the status looks good and the body is what decides.
    for (const Case c : {Case{300000, 300000, true}, Case{70000, 300000, false}}) {
        answerEarly = !c.completed;
        std::optional<PutOutcome> outcome;
        // The lambda takes everything as parameters and captures nothing. The lambda object is
        // gone after this statement while the coroutine may still be suspended, and parameters
        // live on in its frame. The result is a reference, so outcome has to stay alive until it
        // is filled.
        [](QNetworkAccessManager *n, QUrl u, std::unique_ptr<QIODevice> src, qint64 total,
           std::optional<PutOutcome> &out) -> QCoro::Task<> {
            out = co_await streamedPut(n, u, {}, std::move(src), total, {}, &ServiceClock::system(),
                                       std::chrono::seconds(20), QSslConfiguration::defaultConfiguration());
        }(&network, url, sourceOf(QByteArray(int(c.have), 'u')), c.announced, outcome);
        QElapsedTimer waited;
        waited.start();
        // The client, the server and the coroutine share this thread, so events are pumped by
        // hand; a blocking wait would stop all three. The 30 s limit is longer than the 20 s
        // handed to streamedPut.
        while (!outcome && waited.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(outcome.has_value()) << c.have;
        EXPECT_EQ(putCompleted(*outcome), c.completed) << c.have << " status " << outcome->status << " "
                                                       << outcome->error.toStdString();
    }
}

TEST(UploadImageSize, FirstFrameOfTheBytesOrNone)
{
    const auto encoded = [](int w, int h, const char *format) {
        QImage image(w, h, QImage::Format_ARGB32);
        image.fill(Qt::red);
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, format);
        return out;
    };
    EXPECT_EQ(MediaUploader::imageSizeFromBytes(encoded(7, 3, "PNG")), QSize(7, 3));
    EXPECT_EQ(MediaUploader::imageSizeFromBytes(encoded(2, 9, "JPEG")), QSize(2, 9));
    EXPECT_EQ(MediaUploader::imageSizeFromBytes(QByteArray("GIF89a not really")), std::nullopt);
    // The first 40 bytes still hold the PNG signature and the header chunk with 7 by 3 in it (8 +
    // 25 = 33 bytes), but no complete image data. A size that can be read from the header is not
    // enough; the frame has to decode.
    EXPECT_EQ(MediaUploader::imageSizeFromBytes(encoded(7, 3, "PNG").left(40)), std::nullopt);
    EXPECT_EQ(MediaUploader::imageSizeFromBytes(QByteArray()), std::nullopt);
}
