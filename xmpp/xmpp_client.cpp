// The transport and its frames: the WebSocket and its bounds, stream open and close, stream errors, frame
// dispatch to negotiation, stream management and stanza handling, and the polite disconnect.
#include "xmpp_client.h"

#include "xmpp/one_shot.h"
#include "xmpp/sm_store.h"
#include "xmpp/stream_management.h"
#include "xmpp/xmpp_namespaces.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

#include <algorithm>

namespace ostrel::xmpp {

namespace {

// Bounds the wait between closeTransport() and the abort by _closeFallbackTimer. disconnect()
// waits 500 ms longer, 2500 ms in all, so the abort comes first.
constexpr auto kCloseTimeout = std::chrono::milliseconds(2000);
constexpr auto kFinalAckWait = std::chrono::milliseconds(1000);

// Name of the first child element in `ns` (a stream or SASL condition), or empty.
QString conditionOf(const XmlElement &element, const QString &ns)
{
    // A stream error carries its condition and an optional human-readable <text> in the same
    // namespace, so "text" is skipped wherever it stands among the children.
    for (const auto &child : element.children()) {
        if (child.namespaceUri() == ns && child.name() != u"text")
            return child.name();
    }
    return {};
}

// Compares the local name only: "c:message" has its colon at 1, so mid(2) leaves "message".
// Without a colon indexOf() gives -1 and mid(0) keeps the whole name. The namespace is not
// checked, because the callers hold a frame that did not parse.
bool isStanzaName(QStringView qualifiedName)
{
    const QStringView name = qualifiedName.mid(qualifiedName.indexOf(QLatin1Char(':')) + 1);
    return name == u"message" || name == u"presence" || name == u"iq";
}

// The qualified name of a frame's first element, read without parsing the frame.
QStringView leadingElementName(const QString &frame)
{
    qsizetype i = 0;
    const qsizetype n = frame.size();
    while (i < n && frame.at(i).isSpace())
        ++i;
    if (i >= n || frame.at(i) != QLatin1Char('<'))
        return {};
    const qsizetype start = ++i;
    // The name is cut at 64 characters, so the scan stays short however large the refused frame
    // is.
    while (i < n && i - start < 64) {
        const QChar c = frame.at(i);
        if (c.isSpace() || c == QLatin1Char('>') || c == QLatin1Char('/'))
            break;
        ++i;
    }
    return QStringView(frame).mid(start, i - start);
}

const char *stateName(TransportState state)
{
    switch (state) {
    case TransportState::Disconnected: return "disconnected";
    case TransportState::Connecting: return "connecting";
    case TransportState::Connected: return "connected";
    case TransportState::Failure: return "failure";
    }
    return "?";
}

} // namespace

XmppClient::XmppClient(XmppClientSettings settings, QObject *parent) : QObject(parent), _settings(std::move(settings))
{
    _accountJid = Jid::fromString(_settings.jid);
    // _lastInboundMono holds offsets from this start. Restarting the clock while such an offset is
    // stored would make msSinceLastInbound() negative.
    _clock.start();
    _keepAliveTimer.callOnTimeout(this, &XmppClient::onKeepAlive);
    _silenceTimer.callOnTimeout(this, &XmppClient::onSilenceCheck);
    _ackRequestTimer.setSingleShot(true);
    // The counter starts again even when no request goes out, since the session may have ended
    // between the start of the timer and its firing.
    _ackRequestTimer.callOnTimeout(this, [this] {
        _writtenSinceAckRequest = 0;
        if (_phase == Phase::Ready && _sm && _sm->active())
            sendFrame(XmlElement(QStringLiteral("r"), kSmNs).toString());
    });
    _closeFallbackTimer.setSingleShot(true);
    // Reached when the closing handshake does not finish within kCloseTimeout. abort() drops the
    // connection without waiting for the peer.
    _closeFallbackTimer.callOnTimeout(this, [this] {
        if (_socket)
            _socket->abort();
    });
    _smSaveTimer.setSingleShot(true);
    _smSaveTimer.callOnTimeout(this, [this] {
        if (_sm)
            _sm->saveInbound();
    });
    _smFlushTimer.setSingleShot(true);
    _smFlushTimer.setInterval(0);
    _smFlushTimer.callOnTimeout(this, [this] {
        if (_smStore)
            _smStore->flush();
    });
    _smCheckpointTimer.setSingleShot(true);
    _smCheckpointTimer.setInterval(kSmCheckpointDelay);
    _smCheckpointTimer.callOnTimeout(this, [this] {
        if (_smStore)
            _smStore->checkpoint();
    });
}

XmppClient::~XmppClient()
{
    // Cuts the socket's signals to this object while the members still exist, so no handler runs
    // on a half-destroyed client.
    dropSocket();
}

void XmppClient::setSettings(XmppClientSettings settings)
{
    _settings = std::move(settings);
    // During an attempt or session the address stays the one in use, so ownBareJid() keeps
    // matching the stream; connect() then reads the new one.
    if (_phase == Phase::Idle)
        _accountJid = Jid::fromString(_settings.jid);
}

QString XmppClient::newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void XmppClient::log(LogLevel level, const QString &line) const
{
    if (_log)
        _log(level, line);
}

qint64 XmppClient::msSinceLastInbound() const
{
    // -1 means nothing has arrived yet, which callers must tell apart from 0, traffic just now.
    // With the clock at 12000 and the last inbound at 9500 the result is 2500.
    if (_lastInboundMono < 0)
        return -1;
    return _clock.elapsed() - _lastInboundMono;
}

bool XmppClient::streamManagementEnabled() const
{
    return _sm && _sm->active();
}

int XmppClient::unacknowledgedCount() const
{
    return _sm ? _sm->unacknowledged() : 0;
}

// Signals changes only, so a caller that needs a signal for a repeated state must first set
// _transportState to another value, as connect() does. A slot may delete the client, so the emit
// comes last and callers should not touch members afterwards.
void XmppClient::setTransportState(TransportState state)
{
    if (_transportState == state)
        return;
    _transportState = state;
    log(LogLevel::Info, QStringLiteral("[xmpp] transport %1").arg(QLatin1String(stateName(state))));
    Q_EMIT transportStateChanged(state);
}

// Quiet teardown: it emits no signal and leaves _transportState, _finalState and _generation to
// the caller. It may be called without a socket, and then still resets the timers, the phase and a
// pending waiter.
void XmppClient::dropSocket()
{
    _keepAliveTimer.stop();
    _silenceTimer.stop();
    _ackRequestTimer.stop();
    _closeFallbackTimer.stop();
    if (_socket) {
        QWebSocket *socket = _socket;
        // Cleared and disconnected before abort(), so signals raised by the abort cannot re-enter
        // onSocketDisconnected().
        _socket = nullptr;
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        // Not a child any more, so deleting the client from inside a socket signal leaves the socket alive
        // until the event loop runs again.
        socket->setParent(nullptr);
        socket->deleteLater();
    }
    // suspend() rather than sessionClosed(): losing the link does not by itself give up the
    // session, and the callers decide afterwards whether it may still be resumed.
    if (_sm)
        _sm->suspend();
    _phase = Phase::Idle;
    // The member is emptied before the waiter completes, so code that runs on completion does not
    // find it still set. This is what wakes a disconnect() waiting for the close.
    if (_closedWaiter)
        std::exchange(_closedWaiter, nullptr)->complete(true);
}

void XmppClient::connect()
{
    dropSocket();
    // Replies to the old stream's bind and session requests can no longer arrive, and their
    // handlers must not act on the new stream.
    for (const QString &id : std::as_const(_internalIqIds))
        _iqRouter.remove(id);
    _internalIqIds.clear();
    // Marks everything begun earlier as stale: the socket lambdas, a suspended disconnect() and
    // the code after each streamError signal compare their saved value with this one.
    ++_generation;
    _authenticated = false;
    _boundJid = Jid();
    _finalState.reset();

    const auto account = Jid::parse(_settings.jid);
    if (!account || account->local().isEmpty()) {
        log(LogLevel::Error, QStringLiteral("[xmpp] invalid account address"));
        // Set directly, without a signal, so that the next call counts as a change. Otherwise a
        // second attempt with a bad address would go from Failure to Failure and the owner would
        // hear nothing.
        _transportState = TransportState::Connecting;
        setTransportState(TransportState::Failure);
        return;
    }
    _accountJid = *account;
    _domain = _accountJid.domain();
    openStreamManagement();

    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    _socket = socket;
    // Larger frames are refused by the socket as their header arrives, before any of them is buffered.
    socket->setMaxAllowedIncomingFrameSize(quint64(kMaxTransportFrameBytes));
    // The frame limit alone would let a message split into many small frames grow without bound,
    // so the assembled message has the same limit.
    socket->setMaxAllowedIncomingMessageSize(quint64(kMaxTransportFrameBytes));
    // Starts from the default configuration, so the certificates from the settings are added to
    // the default CAs and do not replace them.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    for (const QString &file : _settings.caCertificateFiles) {
        if (!ssl.addCaCertificates(file))
            log(LogLevel::Warning, QStringLiteral("[xmpp] could not read CA file %1").arg(file));
    }
    if (!_settings.caCertificates.isEmpty())
        ssl.addCaCertificates(_settings.caCertificates);
    socket->setSslConfiguration(ssl);

    const quint64 gen = _generation;
    // Guards each handler against a socket that has been replaced or dropped. The captured pointer
    // is only compared here, so it does no harm if that socket is already gone; handlers that use
    // it do so after this check.
    auto current = [this, gen, socket] { return gen == _generation && _socket == socket; };
    QObject::connect(socket, &QWebSocket::connected, this, [this, current] {
        if (current())
            onSocketConnected();
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, current] {
        if (current())
            onSocketDisconnected();
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, current](const QString &frame) {
        if (current())
            onFrame(frame);
    });
    // XMPP over WebSocket allows text messages only, so a binary one ends the stream.
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, current](const QByteArray &) {
        if (current())
            failStream(QStringLiteral("unsupported-encoding"), QStringLiteral("binary frame"));
    });
    // sendProbe() pings the socket as well, so a pong alone is enough to end a period of silence
    // on a live link.
    QObject::connect(socket, &QWebSocket::pong, this, [this, current](quint64, const QByteArray &) {
        if (current())
            noteInbound();
    });
    // The errors are logged and not ignored, so Qt gives up the handshake; the stored state makes
    // the close that follows count as a failure.
    QObject::connect(socket, &QWebSocket::sslErrors, this, [this, current](const QList<QSslError> &errors) {
        if (!current())
            return;
        for (const QSslError &error : errors)
            log(LogLevel::Error, QStringLiteral("[xmpp] TLS error: %1").arg(error.errorString()));
        _finalState = TransportState::Failure;
    });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, current, socket](QAbstractSocket::SocketError) {
        if (!current())
            return;
        log(LogLevel::Warning, QStringLiteral("[xmpp] socket error: %1").arg(socket->errorString()));
        // An error while connecting means the attempt failed. Later errors leave _finalState
        // alone, so a session that loses its link ends as Disconnected unless another reason was
        // stored.
        if (_phase == Phase::Opening)
            _finalState = TransportState::Failure;
        // A connection that never came up may end without a disconnected() signal, so the handler
        // is called here. It is posted because it drops the socket, which is still emitting this
        // signal. If disconnected() arrives too, the first of the two clears _socket and current()
        // stops the second.
        if (socket->state() == QAbstractSocket::UnconnectedState)
            QTimer::singleShot(0, this, [this, current] {
                if (current())
                    onSocketDisconnected();
            });
    });

    QUrl url;
    url.setScheme(_settings.tls ? QStringLiteral("wss") : QStringLiteral("ws"));
    // The configured host changes only where the socket connects; sendOpen() still addresses the
    // account's domain.
    url.setHost(_settings.host.isEmpty() ? _domain : _settings.host);
    url.setPort(_settings.port);
    url.setPath(_settings.path);
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({QStringLiteral("xmpp")});
    _phase = Phase::Opening;
    log(LogLevel::Info, QStringLiteral("[xmpp] connecting to %1:%2").arg(url.host()).arg(_settings.port));
    // Same step as for a bad address: from Disconnected, the call below always emits Connecting,
    // even when the last attempt ended in that state.
    _transportState = TransportState::Disconnected;
    setTransportState(TransportState::Connecting);
    socket->open(QNetworkRequest(url), options);
}

void XmppClient::onSocketConnected()
{
    // The handshake can succeed with a server that does not speak XMPP on this path, so the chosen
    // subprotocol is checked before the stream is opened. The state is stored first, since abort()
    // leads to onSocketDisconnected().
    if (_socket->subprotocol() != u"xmpp") {
        log(LogLevel::Error, QStringLiteral("[xmpp] server did not accept the xmpp subprotocol"));
        _finalState = TransportState::Failure;
        _socket->abort();
        return;
    }
    _phase = Phase::AwaitOpen;
    sendOpen();
    // Last: a slot may delete the client.
    setTransportState(TransportState::Connected);
}

void XmppClient::onSocketDisconnected()
{
    // Reached from the socket's signal, the posted error handler and disconnect(); whichever comes
    // first clears _socket and the others stop here.
    if (!_socket)
        return;
    // The phase, the close code and the final state must be read before dropSocket(), which resets
    // the phase and lets go of the socket.
    const bool wasReady = _phase == Phase::Ready;
    // The socket itself refuses a frame above the bound and closes with "message too big".
    const bool tooLarge = _phase != Phase::Closing && _socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData;
    if (tooLarge)
        _finalState = TransportState::Failure;
    // A reason stored earlier wins. Without one, a close while still Connecting is a failure, and
    // a close after Connected is an ordinary Disconnected.
    TransportState state = _finalState.value_or(
        _transportState == TransportState::Connecting ? TransportState::Failure : TransportState::Disconnected);
    log(LogLevel::Info, QStringLiteral("[xmpp] transport closed (session %1)").arg(wasReady ? u"up" : u"down"));
    dropSocket();
    _finalState.reset();
    QPointer<XmppClient> self(this);
    const quint64 gen = _generation;
    if (tooLarge) {
        // A resume would have the server send the same frame again, and again: the next login starts afresh.
        if (_sm && _sm->canResume()) {
            _sm->sessionClosed();
            log(LogLevel::Warning, QStringLiteral("[xmpp] frame above %1 bytes refused; the session is not resumed, so "
                                                  "the server does not send it again")
                                       .arg(kMaxTransportFrameBytes));
        } else {
            log(LogLevel::Warning, QStringLiteral("[xmpp] frame above %1 bytes refused").arg(kMaxTransportFrameBytes));
        }
        Q_EMIT streamError(QStringLiteral("policy-violation"), QStringLiteral("frame too large"));
        // A slot may have deleted the client or called connect(); `state` then belongs to the old
        // attempt and must not be reported over the new one.
        if (!self || gen != _generation)
            return;
    }
    if (_transportState == TransportState::Disconnected && state == TransportState::Disconnected)
        return;
    setTransportState(state);
}

// Without a valid socket the text is dropped and the caller is not told, so anything that must
// survive a lost link has to be kept elsewhere before this call.
void XmppClient::sendFrame(const QString &text)
{
    if (_socket && _socket->isValid())
        _socket->sendTextMessage(text);
}

void XmppClient::sendOpen()
{
    XmlElement open(QStringLiteral("open"), kFramingNs);
    open.setAttribute(QStringLiteral("to"), _domain);
    open.setAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    sendFrame(open.toString());
}

// Begins the close and returns; `finalState` is reported by onSocketDisconnected() once the socket
// is down. The phase changes before close(), so a close code that arrives now is not taken for the
// server refusing an oversized frame. A later call replaces the stored state and restarts the
// fallback timer.
void XmppClient::closeTransport(TransportState finalState)
{
    if (!_socket)
        return;
    _finalState = finalState;
    _phase = Phase::Closing;
    _keepAliveTimer.stop();
    _silenceTimer.stop();
    _socket->close();
    _closeFallbackTimer.start(kCloseTimeout);
}

// Sends the error and the closing element before the signal, because a slot may drop the socket
// and the server would then not learn the reason. The application condition is a sibling that
// follows the defined one.
void XmppClient::failStream(const QString &condition, const QString &text, const XmlElement &appCondition)
{
    log(LogLevel::Warning, QStringLiteral("[xmpp] closing stream: %1").arg(condition));
    XmlElement error(QStringLiteral("stream:error"), kStreamsNs);
    error.appendChild(XmlElement(condition, kStreamErrorNs));
    if (!appCondition.isNull())
        error.appendChild(appCondition);
    sendFrame(error.toString());
    sendFrame(XmlElement(QStringLiteral("close"), kFramingNs).toString());
    // A slot may delete the client or start a new attempt, which is not ours to close.
    QPointer<XmppClient> self(this);
    const quint64 gen = _generation;
    Q_EMIT streamError(condition, text);
    if (self && gen == _generation)
        closeTransport(TransportState::Failure);
}

// Needs _sm, so callers check it first. The timer is not restarted while it runs, so steady
// traffic cannot put the save off: 30 stanzas within 500 ms cost one save.
void XmppClient::countInbound()
{
    _sm->countInbound();
    // A count saved late only makes a resumed server send a few handled stanzas again, which the reader
    // recognises; a write per stanza would cost a store commit each.
    if (!_smSaveTimer.isActive())
        _smSaveTimer.start(kSmInboundSaveDelay);
}

// Two clocks: the monotonic one measures silence and does not jump when the system time is
// changed, the wall clock gives the owner a real time of day.
void XmppClient::noteInbound()
{
    _lastInboundMono = _clock.elapsed();
    _lastInboundWallMs = QDateTime::currentMSecsSinceEpoch();
}

// A stanza beyond the parser's bounds is dropped and the stream goes on; any other frame that did
// not parse ends the stream with a condition that matches the cause.
void XmppClient::handleUnparsedFrame(const XmlParseResult &result, const QString &frame)
{
    const qsizetype frameSize = frame.size();
    // The parser's message can quote the frame, so it stays out of the log.
    switch (result.error) {
    case XmlParseError::TooDeep:
    case XmlParseError::TooManyAttributes:
        if (isStanzaName(result.topLevelName)) {
            // Any peer can have such a stanza relayed, and it would come back with every resume or archive
            // page; dropping it (handled, for the count) keeps the account usable.
            log(LogLevel::Warning, QStringLiteral("[xmpp] dropped a stanza beyond the parser's bounds: %1 (%2 characters)")
                                       .arg(result.message)
                                       .arg(frameSize));
            // The server counts dropped stanzas as sent, so leaving one out would put the two
            // counts apart. Outside an active session there is no count to keep.
            if (_authenticated && _sm && _sm->active())
                countInbound();
            return;
        }
        // A frame too deep or with too many attributes that is not known to be a stanza gets the
        // check on its raw text below, and then ends the stream as a policy violation.
        [[fallthrough]];
    case XmlParseError::TooLarge:
        if (isStanzaName(leadingElementName(frame))) {
            // Refusing it would end the stream, and a resume would bring it back: handled and dropped.
            log(LogLevel::Warning, QStringLiteral("[xmpp] dropped a %1 stanza above %2 bytes (%3 characters)")
                                       .arg(leadingElementName(frame).toString())
                                       .arg(kMaxXmlFrameBytes)
                                       .arg(frameSize));
            if (_authenticated && _sm && _sm->active())
                countInbound();
            return;
        }
        log(LogLevel::Warning, QStringLiteral("[xmpp] frame beyond the parser's bounds: %1 (%2 characters)")
                                   .arg(result.message)
                                   .arg(frameSize));
        failStream(QStringLiteral("policy-violation"), result.message);
        return;
    case XmlParseError::Restricted:
        log(LogLevel::Warning, QStringLiteral("[xmpp] frame with restricted XML (%1 characters)").arg(frameSize));
        failStream(QStringLiteral("restricted-xml"), QStringLiteral("frame uses restricted XML"));
        return;
    // None without an element is treated like malformed input, so every frame that gave no element
    // is either dropped or ends the stream.
    case XmlParseError::None:
    case XmlParseError::Malformed:
        break;
    }
    log(LogLevel::Warning, QStringLiteral("[xmpp] malformed frame (%1 characters)").arg(frameSize));
    failStream(QStringLiteral("not-well-formed"), QStringLiteral("frame is not well-formed XML"));
}

void XmppClient::onFrame(const QString &frame)
{
    // Noted before parsing: even a frame that is refused shows that the link is alive.
    noteInbound();
    XmlParseResult parsed = XmlElement::parseDetailed(frame);
    if (!parsed.element) {
        handleUnparsedFrame(parsed, frame);
        return;
    }
    XmlElement element = std::move(*parsed.element);
    const QString &ns = element.namespaceUri();
    const QString &name = element.name();

    if (ns == kFramingNs) {
        if (name == u"open") {
            // An <open> in another phase is ignored, so a repeated one cannot set negotiation
            // back.
            if (_phase == Phase::AwaitOpen)
                _phase = Phase::AwaitFeatures;
        } else if (name == u"close") {
            // A client that is already closing sends no further <close> in reply.
            if (_phase != Phase::Closing)
                sendFrame(XmlElement(QStringLiteral("close"), kFramingNs).toString());
            // Keeps a reason stored earlier. After failStream() the server's answering <close>
            // arrives with Failure stored, and the close is still reported as Failure, not
            // Disconnected.
            closeTransport(_finalState.value_or(TransportState::Disconnected));
        }
        return;
    }
    if (ns == kStreamsNs && name == u"features") {
        handleFeatures(element);
        return;
    }
    if (ns == kStreamsNs && name == u"error") {
        const QString condition = conditionOf(element, kStreamErrorNs);
        const XmlElement *text = element.firstChild(u"text", kStreamErrorNs);
        log(LogLevel::Warning, QStringLiteral("[xmpp] stream error from server: %1").arg(condition));
        // The server ended the session with the stream (it may even keep a broken copy, as one that joined a
        // dead link's half frame to the new one): the next login starts a new session and sends every
        // unacknowledged message again, once.
        if (_sm && _sm->canResume()) {
            _sm->sessionClosed();
            log(LogLevel::Info, QStringLiteral("[xmpp] the next login starts a new session (%1 unacknowledged)")
                                    .arg(_sm->unacknowledged()));
        }
        QPointer<XmppClient> self(this);
        const quint64 gen = _generation;
        Q_EMIT streamError(condition, text ? text->text() : QString());
        if (self && gen == _generation)
            closeTransport(TransportState::Failure);
        return;
    }
    if (ns == kSaslNs) {
        handleSasl(element);
        return;
    }
    if (ns == kSmNs) {
        handleStreamManagement(element);
        return;
    }
    if (name == u"message" || name == u"presence" || name == u"iq") {
        // `ns` and `name` may refer into `element`, so neither is used after the move.
        handleStanza(std::move(element));
        return;
    }
    // An unknown element is skipped, not treated as a stream error, so a server extension does not
    // end the session.
    log(LogLevel::Debug, QStringLiteral("[xmpp] ignored top-level element %1").arg(name));
}

// Runs in steps: wait for outstanding acknowledgements, acknowledge what arrived, give up the
// session, close, wait for the socket. The client may be deleted or reconnected during either
// wait, so `self` and the state are checked again after each.
QCoro::Task<> XmppClient::disconnect()
{
    QPointer<XmppClient> self(this);
    if (!_socket) {
        dropSocket();
        co_return;
    }
    const quint64 gen = _generation;
    if (_phase == Phase::Ready && _sm && _sm->active() && _sm->unacknowledged() > 0) {
        sendFrame(QStringLiteral("<r xmlns=\"urn:xmpp:sm:3\"/>"));
        // Ends as soon as nothing is outstanding or the socket is gone, and after kFinalAckWait at
        // the latest: about 50 polls of 20 ms. The wait is shared with the lambda, and with `this`
        // as context the polling stops if the client is deleted, leaving the expiry to end it.
        auto ackWait = std::make_shared<OneShot<bool>>();
        ackWait->expireAfter(kFinalAckWait);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, this, [this, ackWait] {
            if (!_sm || _sm->unacknowledged() == 0 || !_socket)
                ackWait->complete(true);
        });
        poll.start(20);
        co_await *ackWait;
        // Gone, or a connect() during the wait started an attempt that is not ours to close.
        if (!self || _generation != gen)
            co_return;
    }
    // What arrived is acknowledged before the close; the server would otherwise store it offline again.
    if (_socket && _phase == Phase::Ready && _sm && _sm->active()) {
        // Sent before sessionClosed(), while the inbound count still belongs to this session.
        XmlElement ack(QStringLiteral("a"), kSmNs);
        ack.setAttribute(QStringLiteral("h"), QString::number(_sm->inbound()));
        sendFrame(ack.toString());
    }
    if (_sm)
        _sm->sessionClosed();
    // The link may have dropped during the wait above; there is then nothing left to close.
    if (!_socket) {
        dropSocket();
        co_return;
    }
    auto closed = std::make_shared<OneShot<bool>>();
    closed->expireAfter(kCloseTimeout + std::chrono::milliseconds(500));
    // dropSocket() completes this waiter, whichever way the socket goes down. It is set before
    // closeTransport() so that a quick close is not missed.
    _closedWaiter = closed;
    if (_phase != Phase::Closing)
        sendFrame(XmlElement(QStringLiteral("close"), kFramingNs).toString());
    closeTransport(TransportState::Disconnected);
    co_await *closed;
    if (!self)
        co_return;
    // Only the time limit leads here with the waiter still in place: neither the close nor the
    // abort was signalled, so the teardown is done by hand. A connect() in the meantime would have
    // emptied the waiter through dropSocket(), and the new attempt's socket is left alone.
    if (_socket && _closedWaiter == closed) {
        _closedWaiter.reset();
        onSocketDisconnected();
    }
}

} // namespace ostrel::xmpp
