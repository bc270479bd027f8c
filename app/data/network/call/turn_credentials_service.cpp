/*
 * Asks the account's server for relay credentials and turns its answer into the ICE server of a
 * call. fetch() builds a request with a fresh id, sends it through the injected sender and hands
 * the answer to fromReply, which returns nothing unless id, sender and type all fit. The caller
 * then gets its server entry from iceServer(). No credentials are kept between fetches, and the
 * log line carries only the number of URIs and the lifetime.
 */
#include "data/network/call/turn_credentials_service.h"
#include "xmpp/stanza_builders.h"

#include "data/network/call/call_state.h"

#include <QDateTime>
#include <QRandomGenerator>

namespace ostrel {

QString TurnCredentials::toString() const
{
    return QStringLiteral("TurnCredentials(uris: %1, ttl: %2s)").arg(urls.size()).arg(ttl);
}

std::optional<IceServer> TurnCredentials::iceServer() const
{
    if (urls.isEmpty())
        return std::nullopt;
    return IceServer{urls, username, credential};
}

TurnCredentialsService::TurnCredentialsService(QString ownBareJid, RawIqSender sendRawIq)
    : _ownBareJid(std::move(ownBareJid)), _sendRawIq(std::move(sendRawIq))
{
}

QString TurnCredentialsService::domain() const
{
    const auto at = _ownBareJid.lastIndexOf(QLatin1Char('@'));
    return at < 0 ? _ownBareJid : _ownBareJid.mid(at + 1);
}

QString TurnCredentialsService::requestXml(const QString &id, const QString &domain)
{
    return xmpp::iqStanza(QStringLiteral("get"), id, domain, xmpp::XmlElement(QStringLiteral("credentials"), kOstrelTurnNs))
        .toString();
}

std::optional<TurnCredentials> TurnCredentialsService::fromReply(const xmpp::XmlElement &reply, const QString &id,
                                                                 const QString &domain)
{
    // Only the server's own answer to this very request counts.
    if (reply.attribute(u"id") != id || reply.attribute(u"from").compare(domain, Qt::CaseInsensitive) != 0
        || reply.attribute(u"type") != QLatin1String("result"))
        return std::nullopt;
    // The element must be in the expected namespace; one of the same name from elsewhere is not
    // found.
    const xmpp::XmlElement *credentials = reply.firstChild(u"credentials", kOstrelTurnNs);
    if (!credentials)
        return std::nullopt;
    // A missing attribute rejects the reply, whereas one that is present but empty passes.
    const auto username = credentials->attributeIfPresent(u"username");
    const auto password = credentials->attributeIfPresent(u"password");
    if (!username || !password)
        return std::nullopt;
    TurnCredentials result;
    result.username = *username;
    result.credential = *password;
    bool ok = false;
    // A lifetime that is absent or not a number becomes 0 and does not reject the credentials:
    // "600" gives 600, "10m" gives 0.
    const int ttl = credentials->attribute(u"ttl").trimmed().toInt(&ok);
    result.ttl = ok ? ttl : 0;
    for (const xmpp::XmlElement *uri : credentials->childrenNamed(u"uri", kOstrelTurnNs)) {
        const QString text = uri->innerText().trimmed();
        if (!text.isEmpty())
            result.urls << text;
    }
    // The list may be empty here; the credentials are still returned, and iceServer() then yields
    // none.
    return result;
}

QCoro::Task<std::optional<TurnCredentials>> TurnCredentialsService::fetch()
{
    // The time stamp of the request id, with a random tail so that the id cannot be guessed.
    const QString id = QStringLiteral("turn-%1-%2")
                           .arg(QDateTime::currentMSecsSinceEpoch() * 1000)
                           .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    // Worked out once, so the address the request goes to is also the one the reply's sender is
    // compared with.
    const QString to = domain();
    const auto reply = co_await _sendRawIq(requestXml(id, to), id);
    if (!reply) {
        callLog(QStringLiteral("[call] turn credentials: no reply"));
        co_return std::nullopt;
    }
    auto credentials = fromReply(*reply, id, to);
    callLog(QStringLiteral("[call] turn credentials: ")
            + (credentials ? credentials->toString() : QStringLiteral("none in the reply")));
    co_return credentials;
}

} // namespace ostrel
