// Deleting a conversation for both sides, and the server's list of deleted conversations: requests the
// server has not confirmed are sent again at the next session start, the list read then is applied here.
#pragma once

#include "data/network/connection/service_clock.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel {

class ChatDatabase;
class IqChannel;
struct ConversationDeletedEvent;

// What the deletion sync works on. `serverNowMs` is the server's time as measured; `wiped` is told of each
// conversation wiped here.
struct DeletionSyncLink {
    ChatDatabase *database = nullptr;
    IqChannel *iq = nullptr;
    ServiceClock *clock = nullptr;
    std::function<bool()> active;
    std::function<QString(const QString &)> normalizeJid;
    QString ownBareJid;
    QString ownDomain;
    std::function<qint64()> serverNowMs;
    std::function<void(const QString &peer)> wiped;
    xmpp::LogSink log;
};

class DeletionSync : public QObject {
    Q_OBJECT
public:
    using Link = DeletionSyncLink;
    explicit DeletionSync(Link link);
    ~DeletionSync() override;

    // Session start: unconfirmed deletions go to the server first, then its list is read and applied.
    virtual QCoro::Task<> syncDeletedConversationsFromServer();
    // Wipes the conversation here and asks the server to delete it for both sides (when online).
    QCoro::Task<> deleteConversation(QString jid);
    // A conversation the user opens again: a confirmed tombstone the server's list no longer holds goes.
    QCoro::Task<> reconcileLocalDeletion(QString jid);
    // A deletion notice from the server or the conversation's peer; one from anyone else is ignored.
    QCoro::Task<> applyConversationDeleted(ConversationDeletedEvent event);
    // Removes the conversation here and leaves its tombstone.
    QCoro::Task<> wipeConversation(QString peer, qint64 at, std::optional<qint64> revision = std::nullopt);
    // The peer named by a conversation id of a deletion ("a|b", or an address), else `fallback`'s.
    [[nodiscard]] QString conversationPeerFromDeleted(const QString &conversationId, const QString &fallback) const;
    [[nodiscard]] bool serverDeletionsLoaded() const { return _serverDeletionsLoaded; }
    [[nodiscard]] const QSet<QString> &serverDeletedPeers() const { return _serverDeletedPeers; }

private:
    [[nodiscard]] QString _deleteConversationIq(const QString &id, const QString &peer) const;
    QCoro::Task<bool> _requestServerDeletion(QString peer, qint64 at);
    QCoro::Task<QSet<QString>> _unconfirmedDeletions();
    [[nodiscard]] bool _isSelf(const QString &address) const;
    [[nodiscard]] bool _online() const;
    void _log(xmpp::LogLevel level, const QString &line) const;

    Link _link;
    QSet<QString> _serverDeletedPeers;
    bool _serverDeletionsLoaded = false;
};

} // namespace ostrel
