// What runs when a stream is negotiated, in its fixed order.
#include "data/network/xmpp_service.h"
#include "xmpp/carbons.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"

#include "data/local/chat_database.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>

namespace ostrel {

namespace {

// The subscriptions of a large roster go out in turns of the event loop this long at most.
constexpr qint64 kSubscribeSliceMs = 4;

QCoro::Task<> discardReply(QCoro::Task<std::optional<xmpp::XmlElement>> task)
{
    (void)co_await std::move(task);
}

} // namespace

void XmppService::_onStreamNegotiated()
{
    QPointer<XmppService> self(this);
    _reconnectNoticeTimer->stop();
    _connecting = false;
    _cancelConnectWatchdog();
    _reconnectTimer->stop();
    _forcedReconnectAt.reset();
    _setSessionReady(true);
    _reconnectAttempt = 0;

    _spawn(syncServerTime(), QStringLiteral("[serverTime]"));
    if (!_serverTimeTimer->isActive())
        _serverTimeTimer->start(kServerTimePeriod, true,
                                [this] { _spawn(syncServerTime(), QStringLiteral("[serverTime]")); });
    _sendInitialPresence();
    _enableCarbons();
    _spawn(_bootstrapSubscriptions(), QStringLiteral("[presence]"));
    _publishState(XmppEventType::connected);
    if (!self)
        return;
    _spawn(ensureE2eBootstrapped(), QStringLiteral("[e2e]"));
    _spawn(_runCatchUpChain(), QStringLiteral("[syncHistory] "));
}

void XmppService::_sendInitialPresence()
{
    if (_client)
        (void)_client->send(xmpp::presenceStanza());
}

void XmppService::_enableCarbons()
{
    const QString id = newStanzaId();
    const QString iq = xmpp::carbons::enableIq(id).toString();
    _spawn(discardReply(_iq->sendRawIq(iq, id)), QStringLiteral("[carbons]"));
}

QCoro::Task<> XmppService::_bootstrapSubscriptions()
{
    if (!_database)
        co_return;
    QPointer<XmppService> self(this);
    const QList<ChatSession> sessions = co_await _database->getAllSessions();
    QElapsedTimer slice;
    slice.start();
    for (const ChatSession &session : sessions) {
        if (slice.elapsed() >= kSubscribeSliceMs) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            slice.restart();
        }
        if (!self || !self->_initialized || !self->_client)
            co_return;
        const QString to = normalizeJid(session.remoteJid);
        if (to.isEmpty() || to == _ownBareJid)
            continue;
        (void)_client->send(xmpp::presenceStanza(to, QStringLiteral("subscribe")));
    }
    // Who the user wrote to counts as known from the start (call signals of strangers are held apart).
    for (const ChatSession &session : sessions) {
        if (!self || !self->_database)
            co_return;
        const QString peer = self->normalizeJid(session.remoteJid);
        if (peer.isEmpty())
            continue;
        const bool wrote = co_await self->_database->hasOutgoingMessage(peer);
        if (self && wrote)
            self->_knownPeers.insert(peer);
    }
}

QCoro::Task<> XmppService::_runCatchUpChain()
{
    QPointer<XmppService> self(this);
    const auto sink = _options.logSink;
    // Each step reports its own failures; one failing step does not hold back the next.
    auto step = [sink](QCoro::Task<> task, const char *tag) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const std::exception &e) {
            sink(xmpp::LogLevel::Warning,
                 QStringLiteral("%1failed: %2").arg(QLatin1String(tag), QString::fromUtf8(e.what())));
        }
    };
    co_await step(syncDeletedConversationsFromServer(), "[syncDeletedConversations] ");
    if (!self)
        co_return;
    if (_database)
        co_await step(_database->pruneTombstonedSessions(), "[syncDeletedConversations] ");
    if (!self)
        co_return;
    co_await step(_syncHistory(), "[syncHistory] ");
    if (!self)
        co_return;
    _spawn(_resendReadMarkersOnReconnect(), QStringLiteral("[syncHistory] "));
    _spawn(_repairOrderingOnce(), QStringLiteral("[orderRepair] "));
    _spawn(_flushPending(), QStringLiteral("[send]"));
}

} // namespace ostrel
