// A received top-level stanza with its parsed addressing.
#pragma once

#include "xmpp/jid.h"
#include "xmpp/xml_element.h"

namespace ostrel::xmpp {

enum class StanzaKind { Message, Presence, Iq };

struct Stanza {
    StanzaKind kind = StanzaKind::Message;
    // The whole stanza; its children are the raw payload elements in document order.
    XmlElement element;
    Jid from;
    Jid to;
    QString id;
    QString type;
    // Archive results (XEP-0313) from the own account's archive: the query id of the `result` element.
    bool isArchiveResult = false;
    QString archiveQueryId;
};

} // namespace ostrel::xmpp
