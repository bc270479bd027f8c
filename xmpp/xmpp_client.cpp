#include "xmpp_client.h"

#include "xmpp/one_shot.h"
#include "xmpp/sm_store.h"
#include "xmpp/stream_management.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>
#include <QXmlStreamReader>

#include <algorithm>

namespace ostrel::xmpp {

namespace {

const QString kFramingNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-framing");
const QString kStreamsNs = QStringLiteral("http://etherx.jabber.org/streams");
const QString kStreamErrorNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-streams");
const QString kSaslNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-sasl");
const QString kBindNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-bind");
const QString kSessionNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-session");
const QString kClientNs = QStringLiteral("jabber:client");
const QString kPingNs = QStringLiteral("urn:xmpp:ping");
const QString kSidNs = QStringLiteral("urn:xmpp:sid:0");
const QString kSmNs = QString::fromLatin1(StreamManagement::kNamespace);

constexpr auto kAckRequestDelay = std::chrono::milliseconds(200);
constexpr auto kCloseTimeout = std::chrono::milliseconds(2000);
constexpr auto kFinalAckWait = std::chrono::milliseconds(1000);
constexpr auto kMaxSilenceCheckPeriod = std::chrono::milliseconds(5000);
constexpr auto kMinTimerPeriod = std::chrono::milliseconds(100);
// Far above any stanza a server relays; a larger frame ends the connection instead of being buffered.
constexpr qint64 kMaxFrameBytes = 16 * 1024 * 1024;

QString base64(const QByteArray &data)
{
    return data.isEmpty() ? QStringLiteral("=") : QString::fromLatin1(data.toBase64());
}

QByteArray fromBase64Text(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed == u"=")
        return {};
    return QByteArray::fromBase64(trimmed.toLatin1());
}

// Name of the first child element in `ns` (a stream or SASL condition), or empty.
QString conditionOf(const XmlElement &element, const QString &ns)
{
    for (const auto &child : element.children()) {
        if (child.namespaceUri() == ns && child.name() != u"text")
            return child.name();
    }
    return {};
}

std::optional<quint32> parseH(const XmlElement &element)
{
    bool ok = false;
    const qulonglong h = element.attribute(u"h").toULongLong(&ok);
    if (!ok || h > 0xFFFFFFFFull)
        return std::nullopt;
    return quint32(h);
}

// Whether the frame's top element is a message, presence or iq.
bool isStanzaFrame(const QString &frame)
{
    QXmlStreamReader reader(frame);
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement)
            return reader.name() == u"message" || reader.name() == u"presence" || reader.name() == u"iq";
    }
    return false;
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
    _clock.start();
    _keepAliveTimer.callOnTimeout(this, &XmppClient::onKeepAlive);
    _silenceTimer.callOnTimeout(this, &XmppClient::onSilenceCheck);
    _ackRequestTimer.setSingleShot(true);
    _ackRequestTimer.callOnTimeout(this, [this] {
        if (_phase == Phase::Ready && _sm && _sm->active())
            sendFrame(QStringLiteral("<r xmlns=\"urn:xmpp:sm:3\"/>"));
    });
    _closeFallbackTimer.setSingleShot(true);
    _closeFallbackTimer.callOnTimeout(this, [this] {
        if (_socket)
            _socket->abort();
    });
}

XmppClient::~XmppClient()
{
    dropSocket();
}

void XmppClient::setSettings(XmppClientSettings settings)
{
    _settings = std::move(settings);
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

void XmppClient::setTransportState(TransportState state)
{
    if (_transportState == state)
        return;
    _transportState = state;
    log(LogLevel::Info, QStringLiteral("[xmpp] transport %1").arg(QLatin1String(stateName(state))));
    Q_EMIT transportStateChanged(state);
}

void XmppClient::dropSocket()
{
    _keepAliveTimer.stop();
    _silenceTimer.stop();
    _ackRequestTimer.stop();
    _closeFallbackTimer.stop();
    if (_socket) {
        QWebSocket *socket = _socket;
        _socket = nullptr;
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        // Not a child any more, so deleting the client from inside a socket signal leaves the socket alive
        // until the event loop runs again.
        socket->setParent(nullptr);
        socket->deleteLater();
    }
    if (_sm)
        _sm->suspend();
    _phase = Phase::Idle;
    if (_closedWaiter)
        std::exchange(_closedWaiter, nullptr)->complete(true);
}

void XmppClient::connect()
{
    dropSocket();
    for (const QString &id : std::as_const(_internalIqIds))
        _iqRouter.remove(id);
    _internalIqIds.clear();
    ++_generation;
    _authenticated = false;
    _scram.reset();
    _scramFinalSent = false;
    _scramVerified = false;
    _boundJid = Jid();
    _finalState.reset();

    const auto account = Jid::parse(_settings.jid);
    if (!account || account->local().isEmpty()) {
        log(LogLevel::Error, QStringLiteral("[xmpp] invalid account address"));
        _transportState = TransportState::Connecting;
        setTransportState(TransportState::Failure);
        return;
    }
    _accountJid = *account;
    _domain = _accountJid.domain();
    if (_settings.streamManagement && (!_sm || _smAccount != _accountJid.bareString() || _smRoot != _settings.dataRoot)) {
        _sm.reset();
        _smStore = std::make_unique<SmStore>(_settings.dataRoot);
        if (!_smStore->movedAside().isEmpty())
            log(LogLevel::Warning, QStringLiteral("[xmpp] unreadable stream-management database moved to %1")
                                       .arg(_smStore->movedAside()));
        if (!_smStore->isOpen())
            log(LogLevel::Warning, QStringLiteral("[xmpp] stream-management database unavailable; state kept in memory"));
        _smAccount = _accountJid.bareString();
        _smRoot = _settings.dataRoot;
        _sm = std::make_unique<StreamManagement>(_smStore.get(), _smAccount);
    } else if (!_settings.streamManagement) {
        _sm.reset();
    }

    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    _socket = socket;
    socket->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    for (const QString &file : _settings.caCertificateFiles) {
        if (!ssl.addCaCertificates(file))
            log(LogLevel::Warning, QStringLiteral("[xmpp] could not read CA file %1").arg(file));
    }
    if (!_settings.caCertificates.isEmpty())
        ssl.addCaCertificates(_settings.caCertificates);
    socket->setSslConfiguration(ssl);

    const quint64 gen = _generation;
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
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, current](const QByteArray &) {
        if (current())
            failStream(QStringLiteral("unsupported-encoding"), QStringLiteral("binary frame"));
    });
    QObject::connect(socket, &QWebSocket::pong, this, [this, current](quint64, const QByteArray &) {
        if (current())
            noteInbound();
    });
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
        if (_phase == Phase::Opening)
            _finalState = TransportState::Failure;
        if (socket->state() == QAbstractSocket::UnconnectedState)
            QTimer::singleShot(0, this, [this, current] {
                if (current())
                    onSocketDisconnected();
            });
    });

    QUrl url;
    url.setScheme(_settings.tls ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(_settings.host.isEmpty() ? _domain : _settings.host);
    url.setPort(_settings.port);
    url.setPath(_settings.path);
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({QStringLiteral("xmpp")});
    _phase = Phase::Opening;
    log(LogLevel::Info, QStringLiteral("[xmpp] connecting to %1:%2").arg(url.host()).arg(_settings.port));
    _transportState = TransportState::Disconnected;
    setTransportState(TransportState::Connecting);
    socket->open(QNetworkRequest(url), options);
}

void XmppClient::onSocketConnected()
{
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
    if (!_socket)
        return;
    const bool wasReady = _phase == Phase::Ready;
    TransportState state = _finalState.value_or(
        _transportState == TransportState::Connecting ? TransportState::Failure : TransportState::Disconnected);
    log(LogLevel::Info, QStringLiteral("[xmpp] transport closed (session %1)").arg(wasReady ? u"up" : u"down"));
    dropSocket();
    _finalState.reset();
    if (_transportState == TransportState::Disconnected && state == TransportState::Disconnected)
        return;
    setTransportState(state);
}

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

void XmppClient::failStream(const QString &condition, const QString &text)
{
    log(LogLevel::Warning, QStringLiteral("[xmpp] closing stream: %1").arg(condition));
    XmlElement error(QStringLiteral("stream:error"), kStreamsNs);
    error.appendChild(XmlElement(condition, kStreamErrorNs));
    sendFrame(error.toString());
    sendFrame(XmlElement(QStringLiteral("close"), kFramingNs).toString());
    // A slot may delete the client or start a new attempt, which is not ours to close.
    QPointer<XmppClient> self(this);
    const quint64 gen = _generation;
    Q_EMIT streamError(condition, text);
    if (self && gen == _generation)
        closeTransport(TransportState::Failure);
}

void XmppClient::noteInbound()
{
    _lastInboundMono = _clock.elapsed();
    _lastInboundWallMs = QDateTime::currentMSecsSinceEpoch();
}

void XmppClient::onFrame(const QString &frame)
{
    noteInbound();
    QString parseError;
    auto parsed = XmlElement::parse(frame, &parseError);
    if (!parsed && parseError == XmlElement::nestingError() && isStanzaFrame(frame)) {
        // Any peer can have such a stanza relayed; dropping it (handled, for the count) keeps the stream up.
        log(LogLevel::Warning, QStringLiteral("[xmpp] dropped a stanza nested too deeply (%1 characters)").arg(frame.size()));
        if (_authenticated && _sm && _sm->active())
            _sm->countInbound();
        return;
    }
    if (!parsed) {
        // The parser's message can quote the frame, so it stays out of the log.
        log(LogLevel::Warning, QStringLiteral("[xmpp] malformed frame (%1 characters)").arg(frame.size()));
        failStream(QStringLiteral("not-well-formed"), QStringLiteral("frame is not well-formed XML"));
        return;
    }
    XmlElement element = std::move(*parsed);
    const QString &ns = element.namespaceUri();
    const QString &name = element.name();

    if (ns == kFramingNs) {
        if (name == u"open") {
            if (_phase == Phase::AwaitOpen)
                _phase = Phase::AwaitFeatures;
        } else if (name == u"close") {
            if (_phase != Phase::Closing)
                sendFrame(XmlElement(QStringLiteral("close"), kFramingNs).toString());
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
        handleStanza(std::move(element));
        return;
    }
    log(LogLevel::Debug, QStringLiteral("[xmpp] ignored top-level element %1").arg(name));
}

void XmppClient::handleFeatures(const XmlElement &features)
{
    if (_phase != Phase::AwaitFeatures)
        return;
    if (!_authenticated) {
        const XmlElement *mechanisms = features.firstChild(u"mechanisms", kSaslNs);
        if (!mechanisms) {
            failStream(QStringLiteral("policy-violation"), QStringLiteral("no SASL offered"));
            return;
        }
        startSasl(*mechanisms);
        return;
    }
    _smOffered = _sm && features.firstChild(u"sm", kSmNs);
    const XmlElement *session = features.firstChild(u"session", kSessionNs);
    _sessionRequired = session && !session->firstChild(u"optional");
    if (_sm && _sm->canResume()) {
        if (_smOffered) {
            _phase = Phase::Resuming;
            XmlElement resume(QStringLiteral("resume"), kSmNs);
            resume.setAttribute(QStringLiteral("h"), QString::number(_sm->inbound()));
            resume.setAttribute(QStringLiteral("previd"), _sm->resumeId());
            log(LogLevel::Info, QStringLiteral("[xmpp] resuming the previous session"));
            sendFrame(resume.toString());
            return;
        }
        _sm->resumeFailed(std::nullopt);
    }
    bindResource();
}

void XmppClient::startSasl(const XmlElement &mechanisms)
{
    QStringList offered;
    for (const XmlElement *m : mechanisms.childrenNamed(u"mechanism"))
        offered << m->text().trimmed();
    XmlElement auth(QStringLiteral("auth"), kSaslNs);
    QByteArray initial;
    if (offered.contains(u"SCRAM-SHA-256") || offered.contains(u"SCRAM-SHA-1")) {
        const auto hash = offered.contains(u"SCRAM-SHA-256") ? ScramClient::Hash::Sha256 : ScramClient::Hash::Sha1;
        _scram = std::make_unique<ScramClient>(hash, _accountJid.local(), _settings.password);
        auth.setAttribute(QStringLiteral("mechanism"), ScramClient::mechanismName(hash));
        initial = _scram->clientFirstMessage();
    } else if (offered.contains(u"PLAIN") && _settings.tls) {
        auth.setAttribute(QStringLiteral("mechanism"), QStringLiteral("PLAIN"));
        initial = QByteArray(1, '\0') + _accountJid.local().toUtf8() + QByteArray(1, '\0') + _settings.password.toUtf8();
    } else {
        log(LogLevel::Error, QStringLiteral("[xmpp] no acceptable SASL mechanism among: %1").arg(offered.join(u' ')));
        QPointer<XmppClient> self(this);
        const quint64 gen = _generation;
        Q_EMIT authenticationFailed(QStringLiteral("invalid-mechanism"));
        if (self && gen == _generation)
            closeTransport(TransportState::Failure);
        return;
    }
    log(LogLevel::Info, QStringLiteral("[xmpp] authenticating with %1").arg(auth.attribute(u"mechanism")));
    auth.setText(base64(initial));
    _phase = Phase::Sasl;
    sendFrame(auth.toString());
}

void XmppClient::handleSasl(const XmlElement &element)
{
    if (_phase != Phase::Sasl)
        return;
    const QString &name = element.name();
    if (name == u"challenge") {
        if (!_scram) {
            failStream(QStringLiteral("policy-violation"), QStringLiteral("unexpected SASL challenge"));
            return;
        }
        const QByteArray data = fromBase64Text(element.text());
        XmlElement response(QStringLiteral("response"), kSaslNs);
        if (!_scramFinalSent) {
            const auto final = _scram->clientFinalMessage(data);
            if (!final) {
                log(LogLevel::Error, QStringLiteral("[xmpp] unacceptable SCRAM challenge"));
                sendFrame(XmlElement(QStringLiteral("abort"), kSaslNs).toString());
                failStream(QStringLiteral("policy-violation"), QStringLiteral("bad SCRAM challenge"));
                return;
            }
            _scramFinalSent = true;
            response.setText(base64(*final));
        } else {
            // Some servers send the server-final message as a challenge.
            if (!_scram->verifyServerFinal(data)) {
                log(LogLevel::Error, QStringLiteral("[xmpp] server signature mismatch"));
                failStream(QStringLiteral("policy-violation"), QStringLiteral("server signature mismatch"));
                return;
            }
            _scramVerified = true;
        }
        sendFrame(response.toString());
        return;
    }
    if (name == u"success") {
        if (_scram) {
            const QByteArray data = fromBase64Text(element.text());
            const bool verified = data.isEmpty() ? _scramVerified : _scram->verifyServerFinal(data);
            if (!verified) {
                log(LogLevel::Error, QStringLiteral("[xmpp] server signature mismatch"));
                failStream(QStringLiteral("policy-violation"), QStringLiteral("server signature mismatch"));
                return;
            }
        }
        _scram.reset();
        _authenticated = true;
        log(LogLevel::Info, QStringLiteral("[xmpp] authenticated"));
        _phase = Phase::AwaitOpen;
        sendOpen();
        return;
    }
    if (name == u"failure") {
        QString condition = conditionOf(element, kSaslNs);
        if (condition.isEmpty())
            condition = QStringLiteral("not-authorized");
        log(LogLevel::Warning, QStringLiteral("[xmpp] authentication failed: %1").arg(condition));
        _scram.reset();
        QPointer<XmppClient> self(this);
        const quint64 gen = _generation;
        Q_EMIT authenticationFailed(condition);
        if (self && gen == _generation) {
            sendFrame(XmlElement(QStringLiteral("close"), kFramingNs).toString());
            closeTransport(TransportState::Disconnected);
        }
    }
}

void XmppClient::bindResource()
{
    _phase = Phase::Binding;
    XmlElement iq(QStringLiteral("iq"), kClientNs);
    const QString id = newId();
    iq.setAttribute(QStringLiteral("type"), QStringLiteral("set"));
    iq.setAttribute(QStringLiteral("id"), id);
    XmlElement bind(QStringLiteral("bind"), kBindNs);
    if (!_accountJid.resource().isEmpty())
        bind.appendTextChild(QStringLiteral("resource"), _accountJid.resource());
    iq.appendChild(std::move(bind));
    const quint64 gen = _generation;
    _internalIqIds << id;
    addIqHandler(id, Jid(), [this, gen](const XmlElement &reply) {
        if (gen == _generation && _phase == Phase::Binding)
            onBound(reply);
    });
    sendFrame(iq.toString());
}

void XmppClient::onBound(const XmlElement &reply)
{
    const XmlElement *bind = reply.firstChild(u"bind", kBindNs);
    const XmlElement *jidElement = bind ? bind->firstChild(u"jid") : nullptr;
    const auto bound = jidElement ? Jid::parse(jidElement->text().trimmed()) : std::nullopt;
    if (reply.attribute(u"type") != u"result" || !bound || bound->bare() != _accountJid.bare()) {
        log(LogLevel::Error, QStringLiteral("[xmpp] resource binding failed"));
        failStream(QStringLiteral("undefined-condition"), QStringLiteral("resource binding failed"));
        return;
    }
    _boundJid = *bound;
    log(LogLevel::Info, QStringLiteral("[xmpp] bound resource"));
    if (_sessionRequired) {
        _phase = Phase::StartingSession;
        XmlElement iq(QStringLiteral("iq"), kClientNs);
        const QString id = newId();
        iq.setAttribute(QStringLiteral("type"), QStringLiteral("set"));
        iq.setAttribute(QStringLiteral("id"), id);
        iq.appendChild(XmlElement(QStringLiteral("session"), kSessionNs));
        const quint64 gen = _generation;
        _internalIqIds << id;
        addIqHandler(id, Jid(), [this, gen](const XmlElement &) {
            if (gen == _generation && _phase == Phase::StartingSession)
                finishSession();
        });
        sendFrame(iq.toString());
        return;
    }
    finishSession();
}

void XmppClient::finishSession()
{
    if (_smOffered) {
        _phase = Phase::Enabling;
        XmlElement enable(QStringLiteral("enable"), kSmNs);
        enable.setAttribute(QStringLiteral("resume"), QStringLiteral("true"));
        sendFrame(enable.toString());
        return;
    }
    std::vector<SmQueuedStanza> leftover;
    if (_sm)
        leftover = _sm->takeLeftoverWithoutSm();
    for (const auto &item : leftover)
        sendFrame(item.xml);
    becomeReady(false);
}

void XmppClient::handleStreamManagement(const XmlElement &element)
{
    const QString &name = element.name();
    if (!_sm)
        return;
    if (name == u"r") {
        if (_sm->active()) {
            XmlElement ack(QStringLiteral("a"), kSmNs);
            ack.setAttribute(QStringLiteral("h"), QString::number(_sm->inbound()));
            sendFrame(ack.toString());
        }
        return;
    }
    if (name == u"a") {
        const auto h = parseH(element);
        if (_sm->active() && h && !_sm->acknowledge(*h))
            log(LogLevel::Warning, QStringLiteral("[xmpp] server acknowledged more than was sent"));
        return;
    }
    if (name == u"enabled" && _phase == Phase::Enabling) {
        const QString resume = element.attribute(u"resume");
        const bool resumable = resume == u"true" || resume == u"1";
        const auto carried = _sm->enabled(element.attribute(u"id"), resumable, _boundJid.toString());
        log(LogLevel::Info, QStringLiteral("[xmpp] stream management enabled (resumable %1, resending %2)")
                                .arg(resumable ? u"yes" : u"no")
                                .arg(carried.size()));
        for (const auto &item : carried)
            sendFrame(item.xml);
        if (!carried.empty())
            _ackRequestTimer.start(kAckRequestDelay);
        becomeReady(false);
        return;
    }
    if (name == u"resumed" && _phase == Phase::Resuming) {
        const auto h = parseH(element);
        if (element.attribute(u"previd") != _sm->resumeId() || !h) {
            failStream(QStringLiteral("undefined-condition"), QStringLiteral("bad resumed answer"));
            return;
        }
        const auto resend = _sm->resumed(*h);
        _boundJid = Jid::fromString(_sm->sessionJid());
        log(LogLevel::Info, QStringLiteral("[xmpp] session resumed (resending %1)").arg(resend.size()));
        for (const auto &item : resend)
            sendFrame(item.xml);
        if (!resend.empty())
            _ackRequestTimer.start(kAckRequestDelay);
        becomeReady(true);
        return;
    }
    if (name == u"failed") {
        if (_phase == Phase::Resuming) {
            log(LogLevel::Info, QStringLiteral("[xmpp] previous session is gone; starting a new one"));
            _sm->resumeFailed(parseH(element));
            bindResource();
        } else if (_phase == Phase::Enabling) {
            log(LogLevel::Warning, QStringLiteral("[xmpp] stream management refused"));
            _smOffered = false;
            finishSession();
        }
    }
}

void XmppClient::becomeReady(bool resumed)
{
    _phase = Phase::Ready;
    _lastProbeMono = -1;
    _keepAliveTimer.start(std::max(_settings.keepAliveInterval, kMinTimerPeriod));
    const auto period = std::clamp(_settings.silenceProbeAfter / 3, kMinTimerPeriod, kMaxSilenceCheckPeriod);
    _silenceTimer.start(period);
    log(LogLevel::Info, QStringLiteral("[xmpp] session ready (%1)").arg(resumed ? u"resumed" : u"new"));
    Q_EMIT streamNegotiated(resumed);
}

void XmppClient::handleStanza(XmlElement element)
{
    if (!_authenticated)
        return;
    Stanza stanza;
    stanza.kind = element.name() == u"message" ? StanzaKind::Message
        : element.name() == u"presence"        ? StanzaKind::Presence
                                               : StanzaKind::Iq;
    stanza.from = Jid::fromString(element.attribute(u"from"));
    stanza.to = Jid::fromString(element.attribute(u"to"));
    stanza.id = element.attribute(u"id");
    stanza.type = element.attribute(u"type");
    stanza.element = std::move(element);
    if (_sm && _sm->active())
        _sm->countInbound();

    QPointer<XmppClient> self(this);
    switch (stanza.kind) {
    case StanzaKind::Iq:
        if (stanza.type == u"result" || stanza.type == u"error") {
            if (!routeIqReply(stanza))
                log(LogLevel::Debug, QStringLiteral("[xmpp] dropped iq reply with unknown id"));
            return;
        }
        if (stanza.type == u"get" && stanza.element.firstChild(u"ping", kPingNs)) {
            answerPing(stanza);
            return;
        }
        Q_EMIT iqReceived(stanza);
        return;
    case StanzaKind::Message:
        if (const XmlElement *result = stanza.element.firstChild(u"result", QString::fromLatin1(kMamNamespace))) {
            if (!stanza.element.hasAttribute(u"from") || stanza.from == _accountJid.bare()) {
                stanza.isArchiveResult = true;
                stanza.archiveQueryId = result->attribute(u"queryid");
            }
        }
        Q_EMIT messageReceived(stanza);
        return;
    case StanzaKind::Presence:
        Q_EMIT presenceReceived(stanza);
        return;
    }
}

bool XmppClient::routeIqReply(const Stanza &stanza)
{
    // A `from` that is present but not an address must not pass for a reply without one.
    const bool badFrom = stanza.from.isEmpty() && stanza.element.hasAttribute(u"from");
    IqRouter::Outcome outcome = IqRouter::Outcome::UnknownId;
    if (!badFrom)
        outcome = _iqRouter.route(stanza.id, stanza.from, _accountJid.bare(), stanza.element);
    else if (_iqRouter.contains(stanza.id))
        outcome = IqRouter::Outcome::WrongSender;
    switch (outcome) {
    case IqRouter::Outcome::Delivered: return true;
    case IqRouter::Outcome::WrongSender:
        log(LogLevel::Warning, QStringLiteral("[xmpp] ignored iq reply id=%1 from an unexpected sender").arg(stanza.id));
        return true;
    case IqRouter::Outcome::UnknownId: return false;
    }
    return false;
}

void XmppClient::answerPing(const Stanza &stanza)
{
    XmlElement reply(QStringLiteral("iq"), kClientNs);
    reply.setAttribute(QStringLiteral("type"), QStringLiteral("result"));
    reply.setAttribute(QStringLiteral("id"), stanza.id);
    if (!stanza.from.isEmpty())
        reply.setAttribute(QStringLiteral("to"), stanza.from.toString());
    (void)send(reply);
}

void XmppClient::addIqHandler(const QString &id, const Jid &requestTo, std::function<void(const XmlElement &)> handler)
{
    _iqRouter.add(id, requestTo, std::move(handler));
}

void XmppClient::removeIqHandler(const QString &id)
{
    _iqRouter.remove(id);
}

SendResult XmppClient::sendRaw(const QString &xml)
{
    const auto element = XmlElement::parse(xml);
    if (!element) {
        log(LogLevel::Warning, QStringLiteral("[xmpp] refused to send XML that does not parse"));
        return SendResult::Refused;
    }
    return send(*element);
}

SendResult XmppClient::send(const XmlElement &input)
{
    const QString &name = input.name();
    const bool isStanza = name == u"message" || name == u"presence" || name == u"iq";
    XmlElement stanza = input;
    if (isStanza && stanza.namespaceUri().isEmpty())
        stanza.setAttribute(QStringLiteral("xmlns"), kClientNs);
    if (name == u"message") {
        // Message stanzas carry an id and an origin id, so a resend can be recognised by the receiver.
        if (stanza.attribute(u"id").isEmpty())
            stanza.setAttribute(QStringLiteral("id"), newId());
        if (!stanza.firstChild(u"origin-id", kSidNs)) {
            XmlElement origin(QStringLiteral("origin-id"), kSidNs);
            origin.setAttribute(QStringLiteral("id"), stanza.attribute(u"id"));
            stanza.appendChild(std::move(origin));
        }
    }
    const QString text = stanza.toString();
    if (_phase == Phase::Ready) {
        if (isStanza && _sm && _sm->active()) {
            _sm->track(name, text);
            if (!_ackRequestTimer.isActive())
                _ackRequestTimer.start(kAckRequestDelay);
        }
        sendFrame(text);
        return SendResult::Sent;
    }
    if (isStanza && _sm && _sm->canResume()) {
        _sm->track(name, text);
        return SendResult::Queued;
    }
    return SendResult::Refused;
}

QCoro::Task<std::optional<XmlElement>> XmppClient::sendIq(XmlElement iq, std::chrono::milliseconds timeout)
{
    if (timeout.count() <= 0)
        timeout = _settings.defaultIqTimeout;
    if (iq.attribute(u"id").isEmpty())
        iq.setAttribute(QStringLiteral("id"), newId());
    const QString id = iq.attribute(u"id");
    const QString toText = iq.attribute(u"to");
    const auto to = toText.isEmpty() ? std::optional<Jid>(Jid()) : Jid::parse(toText);
    if (!to) {
        log(LogLevel::Warning, QStringLiteral("[xmpp] iq to an invalid address not sent"));
        co_return std::nullopt;
    }
    auto waiter = std::make_shared<OneShot<std::optional<XmlElement>>>();
    waiter->expireAfter(timeout);
    addIqHandler(id, *to, [waiter](const XmlElement &reply) { waiter->complete(reply); });
    if (send(iq) == SendResult::Refused) {
        removeIqHandler(id);
        co_return std::nullopt;
    }
    QPointer<XmppClient> self(this);
    auto result = co_await *waiter;
    if (self) {
        self->removeIqHandler(id);
        if (!result)
            self->log(LogLevel::Warning, QStringLiteral("[xmpp] iq timed out id=%1").arg(id));
    }
    co_return result;
}

QCoro::Task<std::optional<XmlElement>> XmppClient::sendRawIq(QString xml, std::chrono::milliseconds timeout)
{
    auto element = XmlElement::parse(xml);
    if (!element || element->name() != u"iq") {
        log(LogLevel::Warning, QStringLiteral("[xmpp] refused to send an iq that does not parse"));
        co_return std::nullopt;
    }
    auto reply = co_await sendIq(std::move(*element), timeout);
    co_return reply;
}

QCoro::Task<std::optional<ArchivePage>> XmppClient::queryArchive(ArchiveQuery query)
{
    XmlElement iq = buildArchiveQuery(query);
    auto reply = co_await sendIq(std::move(iq), query.timeout);
    if (!reply)
        co_return std::nullopt;
    co_return parseArchiveReply(*reply);
}

void XmppClient::sendProbe()
{
    if (_phase != Phase::Ready)
        return;
    if (_sm && _sm->active()) {
        sendFrame(QStringLiteral("<r xmlns=\"urn:xmpp:sm:3\"/>"));
    } else {
        XmlElement iq(QStringLiteral("iq"), kClientNs);
        const QString id = newId();
        iq.setAttribute(QStringLiteral("type"), QStringLiteral("get"));
        iq.setAttribute(QStringLiteral("id"), id);
        iq.setAttribute(QStringLiteral("to"), _domain);
        iq.appendChild(XmlElement(QStringLiteral("ping"), kPingNs));
        addIqHandler(id, Jid::fromString(_domain), {});
        QTimer::singleShot(_settings.defaultIqTimeout, this, [this, id] { removeIqHandler(id); });
        sendFrame(iq.toString());
    }
    if (_socket)
        _socket->ping();
}

void XmppClient::onKeepAlive()
{
    sendProbe();
}

void XmppClient::onSilenceCheck()
{
    if (_phase != Phase::Ready)
        return;
    const qint64 now = _clock.elapsed();
    const qint64 silence = _settings.silenceProbeAfter.count();
    const qint64 sinceInbound = _lastInboundMono < 0 ? now : now - _lastInboundMono;
    if (sinceInbound < silence)
        return;
    // One probe per silence period.
    if (_lastProbeMono >= 0 && _lastProbeMono >= _lastInboundMono && now - _lastProbeMono < silence)
        return;
    _lastProbeMono = now;
    log(LogLevel::Debug, QStringLiteral("[xmpp] inbound silence; probing the link"));
    sendProbe();
}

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
    if (_sm)
        _sm->sessionClosed();
    if (!_socket) {
        dropSocket();
        co_return;
    }
    auto closed = std::make_shared<OneShot<bool>>();
    closed->expireAfter(kCloseTimeout + std::chrono::milliseconds(500));
    _closedWaiter = closed;
    if (_phase != Phase::Closing)
        sendFrame(XmlElement(QStringLiteral("close"), kFramingNs).toString());
    closeTransport(TransportState::Disconnected);
    co_await *closed;
    if (!self)
        co_return;
    if (_socket && _closedWaiter == closed) {
        _closedWaiter.reset();
        onSocketDisconnected();
    }
}

} // namespace ostrel::xmpp
