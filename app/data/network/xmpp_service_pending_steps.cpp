// Steps that the session start, the push wake and the stanza intake call, for features that are not part
// of the service yet. Each feature replaces its step with its own file.
#include "data/network/xmpp_service.h"

namespace ostrel {

QCoro::Task<> XmppService::_syncHistory()
{
    co_return;
}

QCoro::Task<> XmppService::_resendReadMarkersOnReconnect()
{
    co_return;
}

QCoro::Task<> XmppService::_repairOrderingOnce()
{
    co_return;
}

QCoro::Task<> XmppService::_flushPending()
{
    // The session-start flush skips one run after a push wake opened the session.
    _skipSessionFlush = false;
    co_return;
}

QCoro::Task<bool> XmppService::requestHistory(HistoryRequest)
{
    co_return true;
}

QCoro::Task<> XmppService::sendReceipt(QString, QString)
{
    co_return;
}

QCoro::Task<> XmppService::markRead(QString, QString)
{
    co_return;
}

QCoro::Task<> XmppService::flushPendingForPeer(QString, bool)
{
    co_return;
}

// Until the archive intake batches them, archive events are applied one by one.
void XmppService::_queueArchivePersist(XmppEvent event)
{
    _spawn(_persistIncomingBody(std::move(event)), QStringLiteral("[syncHistory] "));
}

void XmppService::_queueArchiveReceipt(XmppEvent event)
{
    auto apply = [](XmppService *self, XmppEvent e) -> QCoro::Task<> {
        if (e.type == XmppEventType::displayed)
            (void)co_await self->_applyDisplayed(std::move(e));
        else
            (void)co_await self->_applyDelivered(std::move(e));
    };
    _spawn(apply(this, std::move(event)), QStringLiteral("[syncHistory] "));
}

void XmppService::_queueArchiveReaction(XmppEvent event)
{
    auto apply = [](QPointer<XmppService> self, XmppEvent e) -> QCoro::Task<> {
        co_await self->_applyReactions(e);
        if (self)
            Q_EMIT self->events(e);
    };
    _spawn(apply(this, std::move(event)), QStringLiteral("[syncHistory] "));
}

} // namespace ostrel
