// User directory search (XEP-0055) against the own server.
#pragma once

#include "xmpp/xml_element.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

namespace ostrel {

namespace xmpp {
class XmppClient;
}

// One hit of the user directory search.
struct SearchResult {
    QString jid;
    QString name;
    friend bool operator==(const SearchResult &, const SearchResult &) = default;
};

class UserDirectory : public QObject {
    Q_OBJECT
public:
    UserDirectory(std::function<xmpp::XmppClient *()> client, QString domain, std::chrono::milliseconds timeout);

    // Accounts whose nickname or address matches; empty for a query under two characters and on any failure.
    QCoro::Task<QList<SearchResult>> searchUsers(QString query);

private:
    std::function<xmpp::XmppClient *()> _client;
    QString _domain;
    std::chrono::milliseconds _timeout;
};

} // namespace ostrel
