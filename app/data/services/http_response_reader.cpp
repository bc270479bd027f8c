/*
 * Turns received bytes into a status, a location and a bounded body, however the bytes are split
 * between calls. feed collects them in _pending, parseHead chooses the framing from the headers,
 * and readBody or readChunked consumes what that framing allows. An incomplete head or chunk line
 * stays in _pending for the next call. Done and Failed are final; finishInput settles the other
 * states when the connection ends.
 */
#include "data/services/http_response_reader.h"

#include <QList>

namespace ostrel {

namespace {
// Both limits apply while the terminator is still missing, so a peer that never sends one does not
// make _pending grow without end.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
constexpr qsizetype kMaxChunkLine = 1024;
} // namespace

HttpResponseReader::State HttpResponseReader::fail(const QString &error)
{
    _error = error;
    _state = State::Failed;
    _pending.clear();
    return _state;
}

bool HttpResponseReader::parseHead(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> statusParts = lines.value(0).trimmed().split(' ');
    // "HTTP/1.1 200 OK" splits into the version, a three-character code and the reason, which may
    // be absent.
    if (statusParts.size() < 2 || !statusParts[0].startsWith("HTTP/1.") || statusParts[1].size() != 3)
        return false;
    bool ok = false;
    _status = statusParts[1].toInt(&ok);
    if (!ok || _status < 100)
        return false;

    // Framing and location start afresh for each head, so nothing from an interim response carries
    // over to the real one.
    _framing = Framing::UntilClose;
    _location.clear();
    std::optional<qint64> length;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon, or with nothing before it, are skipped and do not fail the
        // response.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            const qint64 n = value.toLongLong(&ok);
            // Repeated lengths must agree: 10 and 10 is accepted, 10 and 12 makes the head
            // malformed.
            if (!ok || n < 0 || (length && *length != n))
                return false;
            length = n;
        } else if (name == "transfer-encoding") {
            chunked = value.toLower().contains("chunked");
        } else if (name == "location") {
            _location = value;
        }
    }
    // Chunked coding takes precedence over a length, as HTTP/1.1 requires. _remaining is then set
    // by each chunk's size line.
    if (chunked) {
        _framing = Framing::Chunked;
        _chunkState = ChunkState::Size;
    } else if (length) {
        _framing = Framing::Length;
        _remaining = *length;
    }
    return true;
}

HttpResponseReader::State HttpResponseReader::feed(const QByteArray &bytes)
{
    if (_state == State::Done || _state == State::Failed)
        return _state;
    _pending.append(bytes);
    // Loops because one buffer can hold a "100 Continue" head followed by the final one.
    while (_state == State::Headers) {
        const qsizetype end = _pending.indexOf("\r\n\r\n");
        if (end < 0) {
            if (_pending.size() > kMaxHeadBytes)
                return fail(QStringLiteral("response headers too large"));
            return _state;
        }
        const QByteArray head = _pending.left(end);
        _pending.remove(0, end + 4);
        if (!parseHead(head))
            return fail(QStringLiteral("malformed response head"));
        if (_status >= 200)
            _state = State::Body;
        // An interim 1xx response is followed by the real one.
    }
    // These responses have no body to wait for, so they finish now and not when the connection
    // closes.
    if (_status == 204 || _status == 304 || (_framing == Framing::Length && _remaining == 0)) {
        _state = State::Done;
        return _state;
    }
    return readBody();
}

// Moves up to count bytes into the body and ends the response once the limit is filled. With a
// limit of 10 and 8 bytes kept, a count of 5 adds 2, marks the body truncated and sets Done.
void HttpResponseReader::takeBody(QByteArray &bytes, qint64 count)
{
    const qint64 room = _bodyLimit - _body.size();
    if (count > room) {
        _truncated = true;
        count = room;
    }
    _body.append(bytes.constData(), count);
    bytes.remove(0, count);
    if (_body.size() >= _bodyLimit)
        _state = State::Done;
}

HttpResponseReader::State HttpResponseReader::readBody()
{
    switch (_framing) {
    case Framing::UntilClose:
        takeBody(_pending, _pending.size());
        break;
    case Framing::Length: {
        // Bytes beyond the declared length are not taken; they are discarded with _pending once
        // the body is complete.
        const qint64 n = qMin<qint64>(_remaining, _pending.size());
        _remaining -= n;
        takeBody(_pending, n);
        if (_remaining == 0)
            _state = State::Done;
        break;
    }
    case Framing::Chunked:
        return readChunked();
    }
    if (_state == State::Done)
        _pending.clear();
    return _state;
}

// Steps through size, data, line end and trailer until more input is needed.
// "4\r\nabcd\r\n0\r\n\r\n" reads size 4, takes "abcd", drops the line end, and the zero size leads
// to the trailer, whose empty line finishes the body.
HttpResponseReader::State HttpResponseReader::readChunked()
{
    while (_state == State::Body) {
        switch (_chunkState) {
        case ChunkState::Size:
        case ChunkState::Trailer: {
            const qsizetype eol = _pending.indexOf("\r\n");
            if (eol < 0) {
                if (_pending.size() > kMaxChunkLine)
                    return fail(QStringLiteral("malformed chunk"));
                return _state;
            }
            const QByteArray line = _pending.left(eol);
            _pending.remove(0, eol + 2);
            if (_chunkState == ChunkState::Trailer) {
                if (line.isEmpty())
                    _state = State::Done;
                break;
            }
            // A chunk extension is cut off: "1a;x=y" leaves "1a", a size of 26.
            const QByteArray hex = line.left(line.indexOf(';') < 0 ? line.size() : line.indexOf(';')).trimmed();
            bool ok = false;
            // Fifteen hex digits always fit in a signed 64-bit number; longer sizes are refused.
            // An empty size fails in the conversion.
            const qint64 size = hex.size() <= 15 ? hex.toLongLong(&ok, 16) : -1;
            if (!ok || size < 0)
                return fail(QStringLiteral("malformed chunk"));
            _remaining = size;
            _chunkState = size == 0 ? ChunkState::Trailer : ChunkState::Data;
            break;
        }
        case ChunkState::Data: {
            if (_pending.isEmpty())
                return _state;
            const qint64 n = qMin<qint64>(_remaining, _pending.size());
            _remaining -= n;
            takeBody(_pending, n);
            if (_remaining == 0)
                _chunkState = ChunkState::DataEnd;
            break;
        }
        case ChunkState::DataEnd:
            // The line end may itself be split between two reads, so both bytes are awaited before
            // it is checked.
            if (_pending.size() < 2)
                return _state;
            if (!_pending.startsWith("\r\n"))
                return fail(QStringLiteral("malformed chunk"));
            _pending.remove(0, 2);
            _chunkState = ChunkState::Size;
            break;
        }
    }
    _pending.clear();
    return _state;
}

HttpResponseReader::State HttpResponseReader::finishInput()
{
    if (_state == State::Headers)
        return fail(QStringLiteral("connection closed before the response"));
    // Still being in Body means that a declared length or the last chunk was not reached; only a
    // body framed by the close counts as whole.
    if (_state == State::Body) {
        // A body cut short by the peer is kept as far as it came.
        _truncated = _truncated || _framing != Framing::UntilClose;
        _state = State::Done;
    }
    return _state;
}

} // namespace ostrel
