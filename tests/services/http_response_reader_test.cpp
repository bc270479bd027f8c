/*
 * Feeds raw HTTP responses to HttpResponseReader in pieces of various sizes and checks where its
 * state machine ends up. The reader moves through Headers and Body to Done or Failed, and the
 * tests cover body framing, the size limit, redirects, early closing and malformed input. A
 * response without framing needs finishInput() to tell the reader that the peer has closed.
 */
#include "data/services/http_response_reader.h"

#include <gtest/gtest.h>

using namespace ostrel;
using State = HttpResponseReader::State;

namespace {

// Feeds the text in pieces of `step` bytes, as a socket may deliver it.
HttpResponseReader readInSteps(const QByteArray &wire, qint64 limit, int step, bool close = false)
{
    HttpResponseReader r(limit);
    // Feeding goes on even after the reader is Done or Failed, so later bytes must not disturb the
    // result. The last piece may be shorter, since mid() stops at the end.
    for (qsizetype at = 0; at < wire.size(); at += step)
        r.feed(wire.mid(at, step));
    if (close)
        r.finishInput();
    return r;
}

} // namespace

TEST(HttpResponseReader, FramingsInAnySplit)
{
    const QByteArray body = "<title>Hello</title>";
    // The body is 7 + 5 + 8 = 20 bytes long, so what follows lies past the declared length.
    const QByteArray length = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + body + "IGNORED";
    // Chunk sizes are hexadecimal: 7 covers "<title>" and d, 13, covers "Hello</title>". The
    // extension and the trailer must not reach the body.
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "7;ext=1\r\n<title>\r\n"
                               "d\r\nHello</title>\r\n0\r\nX-Trailer: 1\r\n\r\n";
    const QByteArray untilClose = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + body;
    // A step of 1 splits each line ending and number; 1000 delivers the whole response at once.
    for (const int step : {1, 3, 7, 1000}) {
        HttpResponseReader a = readInSteps(length, 1000, step);
        EXPECT_EQ(a.state(), State::Done) << step;
        EXPECT_EQ(a.body(), body);
        HttpResponseReader b = readInSteps(chunked, 1000, step);
        EXPECT_EQ(b.state(), State::Done) << step;
        EXPECT_EQ(b.body(), body);
        HttpResponseReader c = readInSteps(untilClose, 1000, step);
        // With neither a length nor chunks, only the close marks the end, so the reader must still
        // be waiting here.
        EXPECT_EQ(c.state(), State::Body);
        EXPECT_EQ(c.finishInput(), State::Done);
        EXPECT_EQ(c.body(), body);
        EXPECT_FALSE(c.truncated());
    }
}

TEST(HttpResponseReader, StopsAtTheLimit)
{
    const QByteArray big(5000, 'x');
    HttpResponseReader r = readInSteps("HTTP/1.1 200 OK\r\n\r\n" + big, 1024, 300);
    // Reaching the limit ends the reading without waiting for the close.
    EXPECT_EQ(r.state(), State::Done);
    EXPECT_EQ(r.body().size(), 1024);
    EXPECT_TRUE(r.truncated());

    QByteArray chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Hexadecimal 200 is 512 bytes. The limit of 1500 falls inside the third chunk: 2 * 512 =
    // 1024, plus 476.
    for (int i = 0; i < 10; ++i)
        chunks += "200\r\n" + QByteArray(512, 'y') + "\r\n";
    HttpResponseReader c = readInSteps(chunks, 1500, 100);
    EXPECT_EQ(c.state(), State::Done);
    EXPECT_EQ(c.body().size(), 1500);
}

TEST(HttpResponseReader, StatusRedirectAndInterimResponses)
{
    // The interim 100 response is skipped and the next status line counts. The lower-case header
    // name must be recognised too.
    HttpResponseReader r = readInSteps("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\n"
                                       "location: /next\r\nContent-Length: 0\r\n\r\n",
                                       100, 5);
    EXPECT_EQ(r.state(), State::Done);
    EXPECT_EQ(r.status(), 302);
    EXPECT_EQ(r.location(), "/next");

    HttpResponseReader cut = readInSteps("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 1000, 4, true);
    // A close after 5 of 100 promised bytes is not a failure: the part received is kept and marked
    // as truncated.
    EXPECT_EQ(cut.state(), State::Done);
    EXPECT_EQ(cut.body(), "short");
    EXPECT_TRUE(cut.truncated());
}

TEST(HttpResponseReader, RefusesMalformedResponses)
{
    // In order: another protocol, a four-digit status, a negative length, conflicting lengths, a
    // chunk size that is not hexadecimal, chunk data without its line ending, and a size of 18
    // hexadecimal digits, too large for 64 bits.
    const char *bad[] = {
        "SSH-2.0-OpenSSH\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
    };
    for (const char *wire : bad)
        EXPECT_EQ(readInSteps(wire, 100, 4).state(), State::Failed) << wire;

    HttpResponseReader endless(100);
    // No blank line ever ends the headers, so the reader has to give up by itself; the bound only
    // keeps the test finite.
    for (int i = 0; i < 2000 && endless.state() == State::Headers; ++i)
        endless.feed("X-Filler: " + QByteArray(100, 'a') + "\r\n");
    EXPECT_EQ(endless.state(), State::Failed);
    // Closing before the headers are complete is a failure, unlike closing within a body.
    EXPECT_EQ(HttpResponseReader(100).finishInput(), State::Failed);
}
