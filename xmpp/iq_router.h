// Pending IQ requests by id. A reply is delivered only when it comes from the address the request went to
// (for a request without `to`, or to the own bare address: no `from` or the own bare address). An id that is
// still pending is not taken by a second request, so two requests never get each other's replies.
#pragma once

#include "xmpp/jid.h"
#include "xmpp/xml_element.h"

#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel::xmpp {

class IqRouter {
public:
    using Handler = std::function<void(const XmlElement &reply)>;

    enum class Outcome { Delivered, WrongSender, UnknownId };

    // Registers a request; none when `id` is already pending. The token names this request for remove().
    [[nodiscard]] std::optional<quint64> add(const QString &id, const Jid &requestTo, Handler handler);
    void remove(const QString &id);
    // Removes the request only while `id` still belongs to the one registered with `token`.
    void remove(const QString &id, quint64 token);
    [[nodiscard]] bool contains(const QString &id) const { return _pending.contains(id); }

    // Hands a result or error reply to its one-shot handler. A reply from the wrong sender is dropped and the
    // request keeps waiting for the genuine one.
    Outcome route(const QString &id, const Jid &from, const Jid &ownBare, const XmlElement &reply);

    [[nodiscard]] static bool senderMatches(const Jid &requestTo, const Jid &from, const Jid &ownBare);

private:
    struct Pending {
        Jid requestTo;
        Handler handler;
        quint64 token = 0;
    };
    QHash<QString, Pending> _pending;
    quint64 _lastToken = 0;
};

} // namespace ostrel::xmpp
