/*
 * Joins the shell's interfaces to the live chat state manager and messaging service. State changes
 * and service events are relayed outward as signals, while events to dispatch go inward. The
 * manager is held weakly, so once it is destroyed the calls return empty values instead of
 * reaching it. The administration part reduces the service's replies to the single values the
 * shell needs.
 */
#include "presentation/shell/shell_ports.h"

#include "data/network/admin/admin_exception.h"
#include "data/network/admin/xmpp_admin_service.h"
#include "data/network/xmpp_service.h"
#include "data/network/xmpp_service_parts.h"
#include "presentation/chat_bloc/chat_bloc.h"

namespace ostrel {

ChatBlocShellSource::ChatBlocShellSource(ChatBloc *bloc, QObject *parent) : ShellChatSource(parent), _bloc(bloc)
{
    // Without a manager there is nothing to connect to, and bloc->xmpp() below would dereference
    // null.
    if (!bloc)
        return;
    connect(bloc, &ChatBloc::stateChanged, this, &ShellChatSource::stateChanged);
    connect(&bloc->xmpp(), &XmppService::events, this, &ShellChatSource::serviceEvent);
}

ChatStatePtr ChatBlocShellSource::state() const
{
    // Callers get one shared empty state when there is no manager, so they need not handle a null
    // pointer.
    static const ChatStatePtr empty = std::make_shared<const ChatState>();
    return _bloc ? _bloc->state() : empty;
}

void ChatBlocShellSource::dispatch(const ChatEvent &event)
{
    if (_bloc && !_bloc->isClosed())
        _bloc->dispatch(event);
}

ChatDatabase *ChatBlocShellSource::database() const { return _bloc ? &_bloc->database() : nullptr; }

QString ChatBlocShellSource::ownBareJid() const { return _bloc ? _bloc->xmpp().ownBareJid() : QString(); }

// xmpp must not be null. The own address is read once, here.
XmppShellAdmin::XmppShellAdmin(XmppService *xmpp)
    : _service(std::make_unique<XmppAdminService>(&xmpp->parts().iq(), xmpp->ownBareJid()))
{
}

XmppShellAdmin::~XmppShellAdmin() = default;

std::function<std::unique_ptr<ShellAdmin>()> XmppShellAdmin::maker(XmppService *xmpp)
{
    // The returned function may be called long after this one, so it tracks the service weakly and
    // checks it on each call.
    QPointer<XmppService> service(xmpp);
    return [service]() -> std::unique_ptr<ShellAdmin> {
        if (!service)
            return nullptr;
        return std::make_unique<XmppShellAdmin>(service.data());
    };
}

QCoro::Task<bool> XmppShellAdmin::checkIsAdmin()
{
    const bool admin = co_await _service->checkIsAdmin();
    co_return admin;
}

QCoro::Task<int> XmppShellAdmin::inviteRequestCount()
{
    const auto requests = co_await _service->listInviteRequests();
    co_return int(requests.size());
}

QCoro::Task<qint64> XmppShellAdmin::archiveTotalBytes()
{
    const auto stats = co_await _service->archiveStats();
    co_return stats.totalBytes;
}

} // namespace ostrel
