// Relay credentials from the account's own server ("urn:ostrel:turn:0"), fetched again for every call.
#pragma once

#include "data/network/call/call_media.h"
#include "xmpp/xml_element.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace ostrel {

class XmppService;

inline const QString kOstrelTurnNs = QStringLiteral("urn:ostrel:turn:0");

struct TurnCredentials {
    QString username;
    QString credential;
    int ttl = 0;
    QStringList urls;

    // Diagnostics only: never the user name or the password.
    [[nodiscard]] QString toString() const;
    // The one ICE server of a call; none without URIs.
    [[nodiscard]] std::optional<IceServer> iceServer() const;
};

class TurnCredentialsService {
public:
    using RawIqSender = std::function<QCoro::Task<std::optional<xmpp::XmlElement>>(QString iq, QString id)>;

    TurnCredentialsService(QString ownBareJid, RawIqSender sendRawIq);
    [[nodiscard]] static TurnCredentialsService forXmpp(XmppService &service);

    // None on time-out, on an error reply, or on a reply that is not the server's answer to this request.
    QCoro::Task<std::optional<TurnCredentials>> fetch();

    // The server's domain: the text after the last "@", or the whole address.
    [[nodiscard]] QString domain() const;
    [[nodiscard]] static QString requestXml(const QString &id, const QString &domain);
    [[nodiscard]] static std::optional<TurnCredentials> fromReply(const xmpp::XmlElement &reply, const QString &id,
                                                                  const QString &domain);

private:
    QString _ownBareJid;
    RawIqSender _sendRawIq;
};

} // namespace ostrel
