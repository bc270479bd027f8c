// The call parts wired to the account's messaging service: the only place in the call code that knows it.

#include "data/network/call/call_session.h"
#include "data/network/call/call_signaling.h"
#include "data/network/call/turn_credentials_service.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/xmpp_service.h"
#include "data/network/xmpp_service_parts.h"

#include <QPointer>

namespace ostrel {

namespace {

// The service pointer and the address are taken by value, so both live in the coroutine's frame
// while the request is pending.
QCoro::Task<> refreshOnePage(QPointer<XmppService> service, QString peer)
{
    if (!service)
        co_return;
    HistoryRequest request;
    request.chatJid = peer;
    request.maxPages = 1;
    (void)co_await service->requestChatHistory(request);
}

// Every port holds a QPointer rather than the bare service, so once the service is gone they
// return an empty address or false, or do nothing. The service itself must not be null here,
// because it is dereferenced at once for the transport.
CallSessionPorts portsFor(TurnCredentialsService turn, XmppService *xmpp)
{
    QPointer<XmppService> service(xmpp);
    CallSessionPorts ports;
    ports.ownBareJid = [service] { return service ? service->ownBareJid() : QString(); };
    ports.transport = callSignalTransportFor(*xmpp);
    ports.refreshCallHistory = [service](const QString &peer) {
        if (!service)
            return;
        const QString jid = service->normalizeJid(peer);
        if (jid.isEmpty() || !jid.contains(QLatin1Char('@')))
            return;
        // Errors are swallowed; nothing waits for the page.
        (void)runLoggedCallTask(refreshOnePage(service, jid), QStringLiteral("history refresh"));
    };
    ports.isKnownPeer = [service](const QString &peer) { return service && service->knowsPeer(peer); };
    // Copies of the port share this one credentials service, which lives as long as the last of
    // them.
    auto shared = std::make_shared<TurnCredentialsService>(std::move(turn));
    ports.fetchTurnCredentials = [shared] { return shared->fetch(); };
    return ports;
}

} // namespace

CallSignalTransport callSignalTransportFor(XmppService &service,
                                           decltype(CallSignalTransport::sendCallFingerprint) fingerprint)
{
    // Both default senders turn into no-ops once the service is destroyed; a fingerprint function
    // passed by the caller is used as it is.
    QPointer<XmppService> target(&service);
    if (!fingerprint) {
        fingerprint = [target](const QString &peer, const QString &session, const QString &value) -> QCoro::Task<> {
            if (target)
                co_await target->sendCallFingerprint(peer, session, value);
        };
    }
    return {[target](const QString &stanza) {
                if (target)
                    target->sendSignal(stanza);
            },
            std::move(fingerprint)};
}

// The own address is copied at this moment, so it must already be known; a later change does not
// reach the returned object.
TurnCredentialsService TurnCredentialsService::forXmpp(XmppService &service)
{
    return TurnCredentialsService(service.ownBareJid(), service.parts().iq().sendIqXmlFunction());
}

// The delegated constructor finishes before the signal is connected, so onIncoming cannot run on a
// session whose ports are not yet in place.
CallSession::CallSession(TurnCredentialsService turn, CallCubit *cubit, XmppService *xmpp, QObject *parent)
    : CallSession(portsFor(std::move(turn), xmpp), cubit, webrtcCallMediaFactory(), &xmpp->clock(), parent)
{
    _subscriptions << connect(xmpp, &XmppService::callSignals, this, &CallSession::onIncoming);
}

} // namespace ostrel
