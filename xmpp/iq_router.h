// Pending IQ requests by id. A reply is delivered only when it comes from the address the request went to
// (for a request without `to`, or to the own bare address: no `from` or the own bare address).
#pragma once

#include "xmpp/jid.h"
#include "xmpp/xml_element.h"

#include <QHash>
#include <QString>

#include <functional>

namespace ostrel::xmpp {

class IqRouter {
public:
    using Handler = std::function<void(const XmlElement &reply)>;

    enum class Outcome { Delivered, WrongSender, UnknownId };

    void add(const QString &id, const Jid &requestTo, Handler handler);
    void remove(const QString &id);
    [[nodiscard]] bool contains(const QString &id) const { return _pending.contains(id); }

    // Hands a result or error reply to its one-shot handler. A reply from the wrong sender is dropped and the
    // request keeps waiting for the genuine one.
    Outcome route(const QString &id, const Jid &from, const Jid &ownBare, const XmlElement &reply);

    [[nodiscard]] static bool senderMatches(const Jid &requestTo, const Jid &from, const Jid &ownBare);

private:
    struct Pending {
        Jid requestTo;
        Handler handler;
    };
    QHash<QString, Pending> _pending;
};

} // namespace ostrel::xmpp
