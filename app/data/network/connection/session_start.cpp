// What runs when a stream is negotiated, in its fixed order.
#include "data/network/connection/session_start.h"

#include <QPointer>

#include <exception>

namespace ostrel {

SessionStart::SessionStart(Link link) : _link(std::move(link)) {}

SessionStart::~SessionStart() = default;

void SessionStart::onStreamNegotiated(bool resumed)
{
    QPointer<SessionStart> self(this);
    _link.sessionStarted();
    _link.setSessionReady();
    _link.resetBackoff();

    _link.startServerTime();
    _link.sendInitialPresence();
    _link.enableCarbons();
    _link.spawn(_link.bootstrapSubscriptions(), QStringLiteral("[presence]"));
    _link.announceConnected();
    if (!self)
        return;
    _link.spawn(_link.ensureE2eBootstrapped(), QStringLiteral("[e2e]"));
    _link.spawn(resumed ? runResumedChain() : runCatchUpChain(), QStringLiteral("[syncHistory] "));
}

QCoro::Task<> SessionStart::_step(QCoro::Task<> task, const char *tag)
{
    const xmpp::LogSink sink = _link.log;
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        if (sink)
            sink(xmpp::LogLevel::Warning,
                 QStringLiteral("%1failed: %2").arg(QLatin1String(tag), QString::fromUtf8(e.what())));
    }
}

QCoro::Task<> SessionStart::runCatchUpChain()
{
    QPointer<SessionStart> self(this);
    co_await _step(_link.syncDeletions(), "[syncDeletedConversations] ");
    if (!self)
        co_return;
    if (_link.prune)
        co_await _step(_link.prune(), "[syncDeletedConversations] ");
    if (!self)
        co_return;
    co_await _step(_link.syncHistory(), "[syncHistory] ");
    if (!self)
        co_return;
    _link.spawn(_link.resendReadMarkers(), QStringLiteral("[syncHistory] "));
    _link.spawn(_link.repairOrdering(), QStringLiteral("[orderRepair] "));
    _link.spawn(_link.flushOutbox(), QStringLiteral("[send]"));
}

QCoro::Task<> SessionStart::runResumedChain()
{
    // The server kept the session and sends again what it had not seen acknowledged: nothing new waits in the
    // archive, only a catch-up the lost link cut goes on.
    QPointer<SessionStart> self(this);
    co_await _link.resumeCutCatchUp();
    if (!self)
        co_return;
    _link.spawn(_link.flushOutbox(), QStringLiteral("[send]"));
}

} // namespace ostrel
