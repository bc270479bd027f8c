// Steps that the session start, the push wake and the stanza intake call, for features that are not part
// of the service yet. Each feature replaces its step with its own file.
#include "data/network/xmpp_service.h"

namespace ostrel {

QCoro::Task<> XmppService::syncDeletedConversationsFromServer()
{
    co_return;
}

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

QCoro::Task<> XmppService::ingestPushInbox()
{
    co_return;
}

QCoro::Task<bool> XmppService::requestHistory(HistoryRequest)
{
    co_return true;
}

void XmppService::_onMessageStanza(const xmpp::Stanza &)
{
}

void XmppService::_onPresenceStanza(const xmpp::Stanza &)
{
}

} // namespace ostrel
