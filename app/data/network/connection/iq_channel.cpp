// Raw IQ exchange, waiting for the session, and answers to incoming IQ requests.
#include "data/network/connection/iq_channel.h"

#include "data/network/connection/spawn_logged.h"
#include "xmpp/xmpp_client.h"

#include <QPointer>

namespace ostrel {

namespace {

const QString kStanzasNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");
const QString kClientNs = QStringLiteral("jabber:client");

QString payloadNamespace(const xmpp::XmlElement &iq)
{
    return iq.children().empty() ? QString() : iq.children().front().namespaceUri();
}

} // namespace

IqChannel::IqChannel(Link link) : _link(std::move(link))
{
    if (!_link.clock)
        _link.clock = &ServiceClock::system();
}

IqChannel::~IqChannel() = default;

void IqChannel::_log(xmpp::LogLevel level, const QString &line) const
{
    if (_link.log)
        _link.log(level, line);
}

void IqChannel::setSessionReady(bool ready)
{
    _sessionReady = ready;
    if (ready)
        _sessionWaiter->complete(true);
    else if (_sessionWaiter->done())
        _sessionWaiter = std::make_shared<ServiceWaiter<bool>>();
    Q_EMIT sessionReported(ready);
}

QCoro::Task<bool> IqChannel::waitUntilSession(std::chrono::milliseconds limit)
{
    if (_sessionReady)
        co_return true;
    QPointer<IqChannel> self(this);
    auto waiter = _sessionWaiter;
    (void)co_await waiter->wait(*_link.clock, limit);
    co_return self && self->_sessionReady;
}

QCoro::Task<std::optional<xmpp::XmlElement>> IqChannel::sendRawIq(QString iq, QString id,
                                                                  std::chrono::milliseconds timeout)
{
    QPointer<IqChannel> self(this);
    if (!_sessionReady) {
        const bool ready = co_await waitUntilSession(timeout);
        if (!self || !ready)
            co_return std::nullopt;
    }
    xmpp::XmppClient *client = _link.client ? _link.client() : nullptr;
    if (!client)
        co_return std::nullopt;
    auto element = xmpp::XmlElement::parse(iq);
    if (!element || element->name() != u"iq")
        co_return std::nullopt;
    const QString toText = element->attribute(u"to");
    const auto to = toText.isEmpty() ? std::optional<xmpp::Jid>(xmpp::Jid()) : xmpp::Jid::parse(toText);
    if (!to)
        co_return std::nullopt;
    const QString ns = payloadNamespace(*element);

    auto reply = std::make_shared<ServiceWaiter<std::optional<xmpp::XmlElement>>>();
    if (!client->addIqHandler(id, *to, [reply](const xmpp::XmlElement &answer) { reply->complete(answer); })) {
        // Another request with this id is still pending: sending would hand it our reply.
        _log(xmpp::LogLevel::Warning, QStringLiteral("[rawiq] id still pending id=%1").arg(id));
        co_return std::nullopt;
    }
    if (client->send(*element) == xmpp::SendResult::Refused) {
        client->removeIqHandler(id);
        co_return std::nullopt;
    }
    const auto got = co_await reply->wait(*_link.clock, timeout);
    if (!self)
        co_return std::nullopt;
    if (!got) {
        if (xmpp::XmppClient *now = _link.client ? _link.client() : nullptr)
            now->removeIqHandler(id);
        // The stanza text stays out of the log: it goes into feedback reports.
        _log(xmpp::LogLevel::Warning, QStringLiteral("[rawiq] TIMEOUT id=%1 ns=%2").arg(id, ns));
    }
    std::optional<xmpp::XmlElement> result = got ? *got : std::nullopt;
    if (!result)
        _log(xmpp::LogLevel::Warning, QStringLiteral("[rawiq] NULL result id=%1").arg(id));
    co_return result;
}

QCoro::Task<std::optional<xmpp::XmlElement>> IqChannel::sendIqXml(QString iq, QString id)
{
    return sendRawIq(std::move(iq), std::move(id), kRawIqTimeout);
}

IqChannel::IqSend IqChannel::sendIqXmlFunction()
{
    return [self = QPointer<IqChannel>(this)](QString iq, QString id) -> QCoro::Task<std::optional<xmpp::XmlElement>> {
        if (!self)
            co_return std::nullopt;
        co_return co_await self->sendIqXml(std::move(iq), std::move(id));
    };
}

void IqChannel::sendRawWhenSessionReady(QString stanza)
{
    if (_link.active && !_link.active())
        return;
    spawnLogged(_sendWhenReady(std::move(stanza)), QStringLiteral("[send]"), _link.log);
}

QCoro::Task<> IqChannel::_sendWhenReady(QString stanza)
{
    QPointer<IqChannel> self(this);
    if (!_sessionReady)
        (void)co_await waitUntilSession(kSendWhenReadyWait);
    if (!self || !self->_sessionReady || (self->_link.active && !self->_link.active()))
        co_return;
    if (xmpp::XmppClient *client = self->_link.client ? self->_link.client() : nullptr)
        (void)client->sendRaw(stanza);
}

void IqChannel::addIqRequestHandler(const QString &name, const QString &ns, IqRequestHandler handler)
{
    _iqRoutes.push_back(IqRoute{name, ns, std::move(handler)});
}

void IqChannel::onIqRequest(const xmpp::Stanza &stanza)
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
    if (stanza.element.hasAttribute(u"from"))
        reply.setAttribute(QStringLiteral("to"), stanza.element.attribute(u"from"));
    xmpp::XmlElement error(QStringLiteral("error"));
    error.setAttribute(QStringLiteral("type"), QStringLiteral("cancel"));
    error.appendChild(xmpp::XmlElement(QStringLiteral("service-unavailable"), kStanzasNs));
    reply.appendChild(std::move(error));
    if (xmpp::XmppClient *client = _link.client ? _link.client() : nullptr)
        (void)client->send(reply);
}

} // namespace ostrel
