#include "iq_router.h"

namespace ostrel::xmpp {

void IqRouter::add(const QString &id, const Jid &requestTo, Handler handler)
{
    _pending.insert(id, Pending{requestTo, std::move(handler)});
}

void IqRouter::remove(const QString &id)
{
    _pending.remove(id);
}

bool IqRouter::senderMatches(const Jid &requestTo, const Jid &from, const Jid &ownBare)
{
    if (requestTo.isEmpty() || requestTo == ownBare)
        return from.isEmpty() || from == ownBare;
    return from == requestTo;
}

IqRouter::Outcome IqRouter::route(const QString &id, const Jid &from, const Jid &ownBare, const XmlElement &reply)
{
    auto it = _pending.find(id);
    if (it == _pending.end())
        return Outcome::UnknownId;
    if (!senderMatches(it->requestTo, from, ownBare))
        return Outcome::WrongSender;
    Handler handler = std::move(it->handler);
    _pending.erase(it);
    if (handler)
        handler(reply);
    return Outcome::Delivered;
}

} // namespace ostrel::xmpp
