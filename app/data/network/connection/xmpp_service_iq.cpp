// Raw IQ exchange, waiting for the session, and answers to incoming IQ requests.
#include "data/network/xmpp_service.h"

namespace ostrel {

namespace {

const QString kStanzasNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");
const QString kClientNs = QStringLiteral("jabber:client");

// Namespace of the first child, or empty for an IQ without payload; it serves to name the request
// in the timeout log.
QString payloadNamespace(const xmpp::XmlElement &iq)
{
    return iq.children().empty() ? QString() : iq.children().front().namespaceUri();
}

} // namespace

// Returns the state found on waking, not the waiter's own result. The waiter is copied because
// _setSessionReady() may put a new one in _sessionWaiter during the wait.
QCoro::Task<bool> XmppService::_waitUntilSession(std::chrono::milliseconds limit)
{
    if (_sessionReady)
        co_return true;
    QPointer<XmppService> self(this);
    auto waiter = _sessionWaiter;
    (void)co_await waiter->wait(*_clock, limit);
    // `self` is tested first, as the service may be gone; the session may also have been lost
    // again before this coroutine resumed.
    co_return self && self->_sessionReady;
}

// Gives nullopt for no session, unusable XML, a bad address, a pending id, a refused send or a
// timeout. An answer is handed on without a look at its type, so callers must check for error
// replies. `id` has to equal the id inside `iq`, or the reply is not matched.
QCoro::Task<std::optional<xmpp::XmlElement>> XmppService::_sendRawIq(QString iq, QString id,
                                                                     std::chrono::milliseconds timeout)
{
    QPointer<XmppService> self(this);
    if (!_sessionReady) {
        // The limit counts separately for the session and for the reply: with 10 s, a call can
        // take close to 20 s.
        const bool ready = co_await _waitUntilSession(timeout);
        if (!self || !ready)
            co_return std::nullopt;
    }
    if (!_client)
        co_return std::nullopt;
    auto element = xmpp::XmlElement::parse(iq);
    if (!element || element->name() != u"iq")
        co_return std::nullopt;
    const QString toText = element->attribute(u"to");
    // A missing `to` is allowed and becomes an empty Jid; an address that is present but does not
    // parse ends the call.
    const auto to = toText.isEmpty() ? std::optional<xmpp::Jid>(xmpp::Jid()) : xmpp::Jid::parse(toText);
    if (!to)
        co_return std::nullopt;
    const QString ns = payloadNamespace(*element);

    auto reply = std::make_shared<ServiceWaiter<std::optional<xmpp::XmlElement>>>();
    // Registered before the send, so a fast reply finds its handler. The lambda shares ownership
    // of `reply`, which stays valid even if this coroutine has ended.
    if (!_client->addIqHandler(id, *to, [reply](const xmpp::XmlElement &answer) { reply->complete(answer); })) {
        // Another request with this id is still pending: sending would hand it our reply.
        _log(xmpp::LogLevel::Warning, QStringLiteral("[rawiq] id still pending id=%1").arg(id));
        co_return std::nullopt;
    }
    if (_client->send(*element) == xmpp::SendResult::Refused) {
        // Frees the id again; a handler left behind would block a later request with the same one.
        _client->removeIqHandler(id);
        co_return std::nullopt;
    }
    const auto got = co_await reply->wait(*_clock, timeout);
    if (!self)
        co_return std::nullopt;
    if (!got) {
        if (_client)
            _client->removeIqHandler(id);
        // The stanza text stays out of the log: it goes into feedback reports.
        _log(xmpp::LogLevel::Warning, QStringLiteral("[rawiq] TIMEOUT id=%1 ns=%2").arg(id, ns));
    }
    std::optional<xmpp::XmlElement> result = got ? *got : std::nullopt;
    if (!result)
        _log(xmpp::LogLevel::Warning, QStringLiteral("[rawiq] NULL result id=%1").arg(id));
    co_return result;
}

QCoro::Task<std::optional<xmpp::XmlElement>> XmppService::sendIqXml(QString iq, QString id)
{
    return _sendRawIq(std::move(iq), std::move(id), kRawIqTimeout);
}

// The returned function may outlive the service: it holds a QPointer and yields nullopt once the
// service is gone.
std::function<QCoro::Task<std::optional<xmpp::XmlElement>>(QString, QString)> XmppService::sendIqXmlFunction()
{
    return [self = QPointer<XmppService>(this)](QString iq, QString id) -> QCoro::Task<std::optional<xmpp::XmlElement>> {
        if (!self)
            co_return std::nullopt;
        co_return co_await self->sendIqXml(std::move(iq), std::move(id));
    };
}

void XmppService::_sendRawWhenSessionReady(QString stanza)
{
    if (!_initialized)
        return;
    _spawn(_sendWhenReady(std::move(stanza)), QStringLiteral("[send]"));
}

// Waits for a session at most kSendWhenReadyWait, then sends or drops the stanza without a log
// line. All conditions are tested again after the wait, since each may have changed meanwhile.
QCoro::Task<> XmppService::_sendWhenReady(QString stanza)
{
    QPointer<XmppService> self(this);
    if (!_sessionReady)
        (void)co_await _waitUntilSession(kSendWhenReadyWait);
    if (self && self->_initialized && self->_sessionReady && self->_client)
        (void)self->_client->sendRaw(stanza);
}

// Routes are tried in the order they were added and the first match wins, so a second handler for
// the same name and namespace is not reached.
void XmppService::addIqRequestHandler(const QString &name, const QString &ns, IqRequestHandler handler)
{
    _iqRoutes.push_back(IqRoute{name, ns, std::move(handler)});
}

// Picks the handler by the name and namespace of the first child. A matching handler takes over
// the answer entirely; nothing is sent here for it.
void XmppService::_onIqRequest(const xmpp::Stanza &stanza)
{
    // Replies are routed by the library; a result or error is never answered.
    if (stanza.type != u"get" && stanza.type != u"set")
        return;
    if (!stanza.element.children().empty()) {
        const xmpp::XmlElement &payload = stanza.element.children().front();
        for (const IqRoute &route : _iqRoutes) {
            if (route.name == payload.name() && route.ns == payload.namespaceUri()) {
                route.handler(stanza);
                return;
            }
        }
    }
    // RFC 6120 8.4: a request for something the entity does not provide is answered with an error.
    xmpp::XmlElement reply(QStringLiteral("iq"), kClientNs);
    reply.setAttribute(QStringLiteral("type"), QStringLiteral("error"));
    reply.setAttribute(QStringLiteral("id"), stanza.id);
    // A request without `from` gets a reply without `to`, rather than one with an empty address.
    if (stanza.element.hasAttribute(u"from"))
        reply.setAttribute(QStringLiteral("to"), stanza.element.attribute(u"from"));
    xmpp::XmlElement error(QStringLiteral("error"));
    error.setAttribute(QStringLiteral("type"), QStringLiteral("cancel"));
    error.appendChild(xmpp::XmlElement(QStringLiteral("service-unavailable"), kStanzasNs));
    reply.appendChild(std::move(error));
    if (_client)
        (void)_client->send(reply);
}

} // namespace ostrel
