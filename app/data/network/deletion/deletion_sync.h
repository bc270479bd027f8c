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

// What the deletion sync works on. `wipeConversation` removes a conversation here and leaves its tombstone;
// `peerFromDeleted` reads the peer from a conversation id of the server's list.
struct DeletionSyncLink {
    ChatDatabase *database = nullptr;
    IqChannel *iq = nullptr;
    ServiceClock *clock = nullptr;
    std::function<bool()> active;
    std::function<QString(const QString &)> normalizeJid;
    QString ownBareJid;
    std::function<QString(const QString &conversationId, const QString &fallback)> peerFromDeleted;
    std::function<QCoro::Task<>(QString peer, qint64 at, std::optional<qint64> revision)> wipeConversation;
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
