// User directory search (XEP-0055) against the own server.
#include "data/network/presence/user_directory.h"

#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_client.h"

#include <QPointer>
#include <QUuid>

namespace ostrel {

namespace {

const QString kSearchNs = QStringLiteral("jabber:iq:search");

// Takes the first non-blank name in the order the item's children arrive; the three tags have no
// precedence among themselves. A blank nick followed by the fn "Ann" gives "Ann".
QString nameOf(const xmpp::XmlElement &item)
{
    for (const auto &child : item.children()) {
        const QString &n = child.name();
        if (n != u"fn" && n != u"nickname" && n != u"nick")
            continue;
        const QString text = child.innerText().trimmed();
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("");
}

} // namespace

UserDirectory::UserDirectory(std::function<xmpp::XmppClient *()> client, QString domain,
                             std::chrono::milliseconds timeout)
    : _client(std::move(client)), _domain(std::move(domain)), _timeout(timeout)
{
}

QCoro::Task<QList<SearchResult>> UserDirectory::searchUsers(QString query)
{
    QList<SearchResult> results;
    const QString text = query.trimmed();
    xmpp::XmppClient *client = _client ? _client() : nullptr;
    // The size counts UTF-16 units after trimming, so " a " is refused while a single emoji stored
    // as a surrogate pair passes.
    if (text.size() < 2 || !client)
        co_return results;
    xmpp::XmlElement search(QStringLiteral("query"), kSearchNs);
    search.appendTextChild(QStringLiteral("nick"), text);
    search.appendTextChild(QStringLiteral("email"), text);
    std::optional<xmpp::XmlElement> element =
        xmpp::iqStanza(QStringLiteral("set"), QUuid::createUuid().toString(QUuid::WithoutBraces), _domain,
                       std::move(search));
    QPointer<UserDirectory> self(this);
    std::optional<xmpp::XmlElement> reply;
    try {
        // An exception from the request becomes an empty list, so the caller cannot tell a failure
        // from a search without hits.
        reply = co_await client->sendIq(std::move(*element), _timeout);
    } catch (...) {
        co_return results;
    }
    // The directory may be destroyed during the wait; the search then ends empty, as it does for
    // an error reply.
    if (!self || !reply || reply->attribute(u"type") != u"result")
        co_return results;
    const xmpp::XmlElement *answer = reply->firstChild(u"query", kSearchNs);
    if (!answer)
        co_return results;
    for (const auto &item : answer->children()) {
        if (item.name() != u"item")
            continue;
        const QString jid = item.attribute(u"jid").trimmed();
        if (jid.isEmpty())
            continue;
        // Hits carry bare addresses. When parsing fails the text is cut at its first slash
        // instead, so x@y/z gives x@y and a text without a slash stays whole.
        const auto parsed = xmpp::Jid::parse(jid);
        const qsizetype slash = jid.indexOf(QLatin1Char('/'));
        results.append(SearchResult{parsed ? parsed->bareString() : (slash < 0 ? jid : jid.left(slash)), nameOf(item)});
    }
    co_return results;
}

} // namespace ostrel
