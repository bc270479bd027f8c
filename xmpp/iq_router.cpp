/*
 * Matches replies to waiting requests through one table keyed by id. add() stores the handler,
 * route() checks id and then sender before handing over the reply, and remove() gives up on a
 * request.
 */
#include "iq_router.h"

namespace ostrel::xmpp {

std::optional<quint64> IqRouter::add(const QString &id, const Jid &requestTo, Handler handler)
{
    if (_pending.contains(id))
        return std::nullopt;
    const quint64 token = ++_lastToken;
    _pending.insert(id, Pending{requestTo, std::move(handler), token});
    return token;
}

void IqRouter::remove(const QString &id)
{
    _pending.remove(id);
}

void IqRouter::remove(const QString &id, quint64 token)
{
    const auto it = _pending.find(id);
    // The id may have been reused since; a stale token then leaves the newer request alone.
    if (it != _pending.end() && it->token == token)
        _pending.erase(it);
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
    // Moved out and erased before the call, so the handler can add or remove requests, even under
    // the same id, without touching a live iterator.
    Handler handler = std::move(it->handler);
    _pending.erase(it);
    if (handler)
        handler(reply);
    return Outcome::Delivered;
}

} // namespace ostrel::xmpp
