// What runs when a stream is negotiated, in its fixed order.
#include "data/network/xmpp_service.h"
#include "data/network/archive/archive_sync.h"
#include "data/network/outgoing/outbox.h"
#include "xmpp/xml_element.h"

#include "data/local/chat_database.h"
#include "data/network/connection/message_carbons.h"
#include "data/network/connection/reconnect_policy.h"
#include "data/network/connection/server_time.h"
#include "data/network/deletion/deletion_sync.h"
#include "data/network/presence/presence_service.h"

namespace ostrel {

void XmppService::_onStreamNegotiated(bool resumed)
{
    QPointer<XmppService> self(this);
    _reconnect->sessionStarted();
    _setSessionReady(true);
    _reconnect->resetBackoff();

    _serverTime->start();
    _presence->sendInitialPresence();
    _carbons->enable();
    _spawn(_presence->bootstrapSubscriptions(), QStringLiteral("[presence]"));
    _publishState(XmppEventType::connected);
    if (!self)
        return;
    _spawn(ensureE2eBootstrapped(), QStringLiteral("[e2e]"));
    _spawn(resumed ? _runResumedChain() : _runCatchUpChain(), QStringLiteral("[syncHistory] "));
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
    co_await step(_deletionSync->syncDeletedConversationsFromServer(), "[syncDeletedConversations] ");
    if (!self)
        co_return;
    if (_database)
        co_await step(_database->pruneTombstonedSessions(), "[syncDeletedConversations] ");
    if (!self)
        co_return;
    co_await step(_archiveSync->syncHistory(), "[syncHistory] ");
    if (!self)
        co_return;
    _spawn(_archiveSync->resendReadMarkersOnReconnect(), QStringLiteral("[syncHistory] "));
    _spawn(_archiveSync->repairOrderingOnce(), QStringLiteral("[orderRepair] "));
    _spawn(_outbox->flushPending(), QStringLiteral("[send]"));
}

QCoro::Task<> XmppService::_runResumedChain()
{
    // The server kept the session and sends again what it had not seen acknowledged: nothing new waits in the
    // archive, only a catch-up the lost link cut goes on.
    QPointer<XmppService> self(this);
    co_await _archiveSync->goOnWithInterruptedCatchUp();
    if (!self)
        co_return;
    _spawn(_outbox->flushPending(), QStringLiteral("[send]"));
}

} // namespace ostrel
