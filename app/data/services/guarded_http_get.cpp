/*
 * Runs one GET as a self-owned job: the host is resolved, its addresses are filtered by the
 * policy, the allowed ones are tried in turn, and the answer goes through an HttpResponseReader. A
 * redirect re-enters request(), so its target passes the same checks as the first address. Socket
 * and reader are replaced together for each attempt, while the deadline and the redirect count
 * span the whole job. The result or error leaves through the job's future.
 */
#include "data/services/guarded_http_get.h"

#include "data/services/http_response_reader.h"
#include "data/services/promise_job.h"

#include <QCoro/QCoroFuture>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>

namespace ostrel {

namespace {

// Qt stops reading from the network while this much is waiting, so a fast peer is slowed to the
// pace of the reader.
constexpr qint64 kSocketReadBuffer = 64 * 1024;

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request with its redirects. Lives until it has fulfilled its promise, then deletes itself.
class GuardedGetJob : public PromiseJob<GuardedGetResult, GuardedGetError> {
public:
    explicit GuardedGetJob(GuardedGetOptions options) : _options(std::move(options)) {}

    ~GuardedGetJob() override
    {
        // The id is -1 unless a lookup is pending, so only an unanswered one is aborted.
        if (_lookupId >= 0)
            QHostInfo::abortHostLookup(_lookupId);
    }

    void start(const QUrl &url)
    {
        // Started once and not renewed by request(), so the redirects share the time of the first
        // address.
        startDeadline(_options.timeout, QStringLiteral("timed out"));
        request(url);
    }

private:
    void request(const QUrl &url)
    {
        // Redirect targets come through here as well, so one that leads to another scheme, such as
        // ftp, ends the job.
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            || url.host().isEmpty())
            return fail(QStringLiteral("unsupported address"));
        _url = url;
        _tls = scheme == QLatin1String("https");
        QHostAddress literal;
        // A literal address needs no lookup but still goes through the policy filter in connectTo.
        if (literal.setAddress(url.host()))
            return connectTo({literal});
        _lookupId = QHostInfo::lookupHost(url.host(), this, [this](const QHostInfo &info) {
            _lookupId = -1;
            if (info.error() != QHostInfo::NoError)
                return fail(QStringLiteral("name not resolved"));
            connectTo(info.addresses());
        });
    }

    void connectTo(const QList<QHostAddress> &addresses)
    {
        // Only addresses the policy allows are ever connected to; the others of a name are skipped.
        _targets.clear();
        for (const QHostAddress &a : addresses) {
            // Without a policy function no address passes, and the job fails as refused.
            if (_options.allowAddress && _options.allowAddress(a))
                _targets.append(a);
        }
        if (_targets.isEmpty())
            return fail(QStringLiteral("address refused"));
        connectNext();
    }

    // Tries the allowed addresses in turn until one accepts the connection.
    void connectNext()
    {
        if (_targets.isEmpty())
            return fail(QStringLiteral("connection failed"));
        const QHostAddress target = _targets.takeFirst();
        // The previous attempt's socket is cut off before the state is reset, so its late signals
        // cannot count against the new one.
        dropSocket();
        _connected = false;
        _reader = std::make_unique<HttpResponseReader>(_options.maxBodyBytes);
        _socket = new QSslSocket(this);
        // With a proxy the socket would connect to the proxy and not to the checked address.
        _socket->setProxy(QNetworkProxy::NoProxy);
        _socket->setReadBufferSize(kSocketReadBuffer);
        if (!_options.extraCaCertificates.isEmpty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.addCaCertificates(_options.extraCaCertificates);
            _socket->setSslConfiguration(tls);
        }
        // This flag decides what an error means: before the connection stands the next address is
        // tried, afterwards the job fails, even if other addresses remain.
        connect(_socket, &QAbstractSocket::connected, this, [this] { _connected = true; });
        connect(_socket, &QAbstractSocket::readyRead, this, &GuardedGetJob::onReadyRead);
        connect(_socket, &QAbstractSocket::disconnected, this, &GuardedGetJob::onClosed);
        connect(_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            // The peer closing is a regular end for a body without a length, so the reader decides
            // whether the response is complete.
            if (e == QAbstractSocket::RemoteHostClosedError)
                return onClosed();
            if (!_connected)
                return connectNext();
            fail(QStringLiteral("connection failed"));
        });
        connect(_socket, &QSslSocket::sslErrors, this, [this] { fail(QStringLiteral("TLS verification failed")); });
        const quint16 port = quint16(_url.port(_tls ? 443 : 80));
        if (_tls) {
            connect(_socket, &QSslSocket::encrypted, this, &GuardedGetJob::sendRequest);
            // Connect to the checked address; the certificate is still verified against the host name.
            _socket->connectToHostEncrypted(target.toString(), port, _url.host());
        } else {
            connect(_socket, &QAbstractSocket::connected, this, &GuardedGetJob::sendRequest);
            _socket->connectToHost(target, port);
        }
    }

    void sendRequest()
    {
        QByteArray target = _url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (target.isEmpty() || !target.startsWith('/'))
            target.prepend('/');
        QByteArray host = QUrl::toAce(_url.host());
        if (host.isEmpty())
            host = _url.host().toLatin1();
        // A colon here means an IPv6 literal, which needs brackets in the Host header to keep the
        // port apart, as in "[::1]:8080".
        if (host.contains(':'))
            host = '[' + host + ']';
        if (_url.port() >= 0)
            host += ':' + QByteArray::number(_url.port());
        QByteArray head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!_options.userAgent.isEmpty())
            head += "User-Agent: " + _options.userAgent + "\r\n";
        // The reader does not decompress, so an unencoded body is requested. Closing afterwards
        // also marks the end of a body that has no length.
        head += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
        _socket->write(head);
    }

    void onReadyRead()
    {
        if (!_socket || !_reader)
            return;
        _reader->feed(_socket->readAll());
        checkReader();
    }

    void onClosed()
    {
        if (!_socket || !_reader)
            return;
        // Bytes can still be buffered when the close is reported, so they are read before the
        // reader is told that the input has ended.
        _reader->feed(_socket->readAll());
        if (_reader->state() == HttpResponseReader::State::Headers
            || _reader->state() == HttpResponseReader::State::Body)
            _reader->finishInput();
        checkReader();
    }

    void checkReader()
    {
        switch (_reader->state()) {
        case HttpResponseReader::State::Failed:
            return fail(_reader->error());
        case HttpResponseReader::State::Headers:
            return;
        case HttpResponseReader::State::Body:
        case HttpResponseReader::State::Done:
            break;
        }
        const int status = _reader->status();
        // A redirect is followed as soon as its head is parsed, without waiting for its body. With
        // a limit of 5, the sixth redirect is treated as an ordinary answer.
        if (isRedirect(status) && !_reader->location().isEmpty() && _redirects < _options.maxRedirects) {
            const QUrl next = _url.resolved(QUrl::fromEncoded(_reader->location()));
            ++_redirects;
            dropSocket();
            return request(next);
        }
        // Only a page's body is of use; other answers end as soon as their status is known.
        if (_reader->state() == HttpResponseReader::State::Done || status < 200 || status > 399)
            succeed();
    }

    void dropSocket()
    {
        if (_socket) {
            // Signals are disconnected before abort, which would otherwise call back into
            // onClosed. Deletion is deferred because this can run inside one of the socket's own
            // signals.
            _socket->disconnect(this);
            _socket->abort();
            _socket->deleteLater();
            _socket = nullptr;
        }
        _reader.reset();
    }

    void release() override { dropSocket(); }

    void succeed() { PromiseJob::succeed(GuardedGetResult{_reader->status(), _reader->body(), _url}); }

    GuardedGetOptions _options;
    QUrl _url;
    bool _tls = false;
    int _redirects = 0;
    int _lookupId = -1;
    QList<QHostAddress> _targets;
    bool _connected = false;
    QSslSocket *_socket = nullptr;
    std::unique_ptr<HttpResponseReader> _reader;
};

} // namespace

QCoro::Task<GuardedGetResult> guardedGet(QUrl url, GuardedGetOptions options)
{
    auto *job = new GuardedGetJob(std::move(options));
    // The future is taken before start, which can already fail on a bad address and so end the
    // job.
    const QFuture<GuardedGetResult> future = job->future();
    job->start(url);
    co_return co_await future;
}

} // namespace ostrel
