// Stanzas on a negotiated stream: inbound dispatch (messages, presence, IQ requests and replies, server pings)
// and outbound sends, IQ requests with time-outs, archive pages.
#include "xmpp_client.h"

#include "xmpp/one_shot.h"
#include "xmpp/stream_management.h"
#include "xmpp/xmpp_namespaces.h"

#include <QPointer>

namespace ostrel::xmpp {

// Carries stanzas both ways once the client is authenticated. handleStanza turns an element into a
// Stanza, counts it for stream management, then hands IQ replies to the router, answers pings
// itself and emits the rest as signals. Outbound, send() decides by phase whether to write, queue
// or refuse, and sendIq adds a router entry and a one-shot waiter that ends with the reply or the
// timeout. Binding and session replies come through the same router, so dispatch has to work
// before the phase is Ready.
void XmppClient::handleStanza(XmlElement element)
{
    if (!_authenticated)
        return;
    Stanza stanza;
    // Any name other than message or presence is taken for an IQ, so callers must pass in nothing
    // but stanzas.
    stanza.kind = element.name() == u"message" ? StanzaKind::Message
        : element.name() == u"presence"        ? StanzaKind::Presence
                                               : StanzaKind::Iq;
    stanza.from = Jid::fromString(element.attribute(u"from"));
    stanza.to = Jid::fromString(element.attribute(u"to"));
    stanza.id = element.attribute(u"id");
    stanza.type = element.attribute(u"type");
    // Moved only after the attributes are read; from here on the content is reached through
    // stanza.element.
    stanza.element = std::move(element);
    // Counted before dispatch, so the number acknowledged to the server does not depend on what a
    // slot does. Pings and replies with unknown ids count too.
    if (_sm && _sm->active())
        countInbound();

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
            // Only the user's own account may deliver archive results: no from at all, or the bare
            // account address. A result child from another sender is still emitted as a message,
            // but unflagged, so it cannot pass for archived history.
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
    // Stays UnknownId when the from is malformed and nobody waits for the id. If the id is
    // pending, the reply is ignored and the request goes on waiting for a proper one.
    IqRouter::Outcome outcome = IqRouter::Outcome::UnknownId;
    if (!badFrom)
        outcome = _iqRouter.route(stanza.id, stanza.from, _accountJid.bare(), stanza.element);
    else if (_iqRouter.contains(stanza.id))
        outcome = IqRouter::Outcome::WrongSender;
    switch (outcome) {
    case IqRouter::Outcome::Delivered: return true;
    // True although nothing was delivered: the id is known and the warning is logged here, so
    // handleStanza must not report it as unknown as well.
    case IqRouter::Outcome::WrongSender:
        log(LogLevel::Warning, QStringLiteral("[xmpp] ignored iq reply id=%1 from an unexpected sender").arg(stanza.id));
        return true;
    case IqRouter::Outcome::UnknownId: return false;
    }
    return false;
}

// Goes through send(), so the reply is tracked like other stanzas when stream management is
// active. A ping without a from gets a reply without a to.
void XmppClient::answerPing(const Stanza &stanza)
{
    XmlElement reply(QStringLiteral("iq"), kClientNs);
    reply.setAttribute(QStringLiteral("type"), QStringLiteral("result"));
    reply.setAttribute(QStringLiteral("id"), stanza.id);
    if (!stanza.from.isEmpty())
        reply.setAttribute(QStringLiteral("to"), stanza.from.toString());
    (void)send(reply);
}

// The router's token is dropped, so removeIqHandler goes by id alone, whereas sendIq removes only
// its own entry.
bool XmppClient::addIqHandler(const QString &id, const Jid &requestTo, std::function<void(const XmlElement &)> handler)
{
    return _iqRouter.add(id, requestTo, std::move(handler)).has_value();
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

// Completes a copy of the input, then chooses by phase. In Ready, a stanza under stream management
// goes through the queue and anything else is written directly. In other phases a stanza is Queued
// only while a session can still be resumed. Refused means it was neither written nor kept.
SendResult XmppClient::send(const XmlElement &input)
{
    const QString &name = input.name();
    const bool isStanza = name == u"message" || name == u"presence" || name == u"iq";
    XmlElement stanza = input;
    // Each WebSocket frame is parsed on its own and inherits no default namespace from a stream
    // header, so the stanza has to declare it.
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
    // Serialized only after the ids are in place: the queue keeps this text, so a resend carries
    // the same ids.
    const QString text = stanza.toString();
    if (_phase == Phase::Ready) {
        if (isStanza && _sm && _sm->active()) {
            if (!trackOutbound(name, text))
                return SendResult::Refused;
            // Written at once unless a resend is draining or the window is full: then in its turn.
            pumpQueue();
            return SendResult::Sent;
        }
        sendFrame(text);
        return SendResult::Sent;
    }
    if (isStanza && _sm && _sm->canResume())
        return trackOutbound(name, text) ? SendResult::Queued : SendResult::Refused;
    return SendResult::Refused;
}

// Gives nullopt for an invalid address, an id already pending, a refused send or a timeout. An
// error reply is routed like a result and returned, so callers must look at its type.
QCoro::Task<std::optional<XmlElement>> XmppClient::sendIq(XmlElement iq, std::chrono::milliseconds timeout)
{
    // Zero or less selects the default: with the initial settings, 0 ms becomes 8 s.
    if (timeout.count() <= 0)
        timeout = _settings.defaultIqTimeout;
    if (iq.attribute(u"id").isEmpty())
        iq.setAttribute(QStringLiteral("id"), newId());
    const QString id = iq.attribute(u"id");
    const QString toText = iq.attribute(u"to");
    // A missing to becomes an empty Jid, which is valid; only an address that fails to parse gives
    // nullopt.
    const auto to = toText.isEmpty() ? std::optional<Jid>(Jid()) : Jid::parse(toText);
    if (!to) {
        log(LogLevel::Warning, QStringLiteral("[xmpp] iq to an invalid address not sent"));
        co_return std::nullopt;
    }
    auto waiter = std::make_shared<OneShot<std::optional<XmlElement>>>();
    waiter->expireAfter(timeout);
    // Only this request's handler is removed later, never one that reuses the id after it.
    const auto token = _iqRouter.add(id, *to, [waiter](const XmlElement &reply) { waiter->complete(reply); });
    if (!token) {
        log(LogLevel::Warning, QStringLiteral("[xmpp] iq id=%1 is already pending; not sent").arg(id));
        co_return std::nullopt;
    }
    // Queued is good enough to go on: the request may yet go out on a resumed session. The timeout
    // set above is already running, so time in the queue counts against it.
    if (send(iq) == SendResult::Refused) {
        _iqRouter.remove(id, *token);
        co_return std::nullopt;
    }
    // The client may be destroyed during the wait. The waiter is shared with the handler and
    // survives that, but members may be touched only through self afterwards.
    QPointer<XmppClient> self(this);
    auto result = co_await *waiter;
    if (self) {
        self->_iqRouter.remove(id, *token);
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

} // namespace ostrel::xmpp
