// Incremental reader of one HTTP/1.1 response: status line, headers, then a body framed by
// Content-Length, chunked coding or the end of the connection, kept only up to a byte limit.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace ostrel {

class HttpResponseReader {
public:
    enum class State { Headers, Body, Done, Failed };

    explicit HttpResponseReader(qint64 bodyLimit) : _bodyLimit(bodyLimit) {}

    // Feeds received bytes; returns the new state. Bytes past the end of the response are ignored.
    State feed(const QByteArray &bytes);
    // The connection has ended: a body that runs to the end of the connection is complete now.
    State finishInput();

    [[nodiscard]] State state() const { return _state; }
    [[nodiscard]] bool headersDone() const { return _state != State::Headers && _status > 0; }
    [[nodiscard]] int status() const { return _status; }
    [[nodiscard]] const QByteArray &location() const { return _location; }
    [[nodiscard]] const QByteArray &body() const { return _body; }
    // True when the body was cut at the limit.
    [[nodiscard]] bool truncated() const { return _truncated; }
    [[nodiscard]] const QString &error() const { return _error; }

private:
    enum class Framing { Length, Chunked, UntilClose };
    enum class ChunkState { Size, Data, DataEnd, Trailer };

    State fail(const QString &error);
    bool parseHead(const QByteArray &head);
    void takeBody(QByteArray &bytes, qint64 count);
    State readBody();
    State readChunked();

    qint64 _bodyLimit;
    State _state = State::Headers;
    QByteArray _pending;
    int _status = 0;
    QByteArray _location;
    Framing _framing = Framing::UntilClose;
    qint64 _remaining = 0;
    ChunkState _chunkState = ChunkState::Size;
    QByteArray _body;
    bool _truncated = false;
    QString _error;
};

} // namespace ostrel
