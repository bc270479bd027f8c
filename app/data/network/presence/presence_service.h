// Presence of the account: incoming presence (subscriptions, peers' statuses, the own status set on another
// device), subscription requests held until the user turns to the peer, and the own presence.
#pragma once

#include "data/network/xmpp_event.h"
#include "xmpp/stanza.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel {

class ChatDatabase;

namespace xmpp {
class XmppClient;
}

// What presence works on: the store (none in some tests), the connection's client (none before it is made),
// whether the connection is in use, the account's address rules and where its lines go.
struct PresenceLink {
    ChatDatabase *database = nullptr;
    std::function<xmpp::XmppClient *()> client;
    std::function<bool()> active;
    std::function<QString(const QString &)> normalizeJid;
    QString ownBareJid;
    xmpp::LogSink log;
};

class PresenceService : public QObject {
    Q_OBJECT
public:
    using Link = PresenceLink;
    explicit PresenceService(Link link);
    ~PresenceService() override;

    // A presence stanza from the connection.
    void onPresenceStanza(const xmpp::Stanza &stanza);
    // Session start: the own availability, and the subscriptions of every stored conversation.
    virtual void sendInitialPresence();
    virtual QCoro::Task<> bootstrapSubscriptions();

    // The user's own ask for a peer's presence (a new chat); it also answers that peer's held request.
    void subscribePresence(const QString &address);
    // The user answered in that chat: the peer is known, and its held request is approved.
    void userWroteTo(const QString &bareJid);
    // Whether the user turned to that address in this run: asked for its presence or wrote in its chat.
    [[nodiscard]] bool knowsPeer(const QString &bareJid) const { return _knownPeers.contains(bareJid); }
    void broadcastStatus(std::optional<QString> show, std::optional<QString> standardId,
                         std::optional<QString> statusText, std::optional<qint64> ts, bool birthday,
                         std::optional<QString> description, std::optional<QString> xstatusId);

Q_SIGNALS:
    // Peers' presence, the own status from another device, granted subscriptions.
    void published(const ostrel::XmppEvent &event);

private:
    QCoro::Task<> _handlePresence(xmpp::Stanza stanza);
    // A peer the user has a conversation with: asked for its presence, or wrote in its chat.
    QCoro::Task<bool> _acquainted(QString bareJid);
    void _approveSubscription(const QString &bareJid);
    [[nodiscard]] xmpp::XmppClient *_client() const;
    [[nodiscard]] bool _active() const;

    Link _link;
    QSet<QString> _knownPeers;
    // Subscription requests of strangers, answered once the user turns to them.
    QSet<QString> _heldSubscriptions;
};

} // namespace ostrel
