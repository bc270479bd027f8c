// Signals that refer to a message or a conversation: corrections, retractions, reactions, receipts, displayed
// markers, read sync and chat states. Corrections, retractions and reactions made without a session wait in
// queues mirrored on disk and go out at the next session start; a retraction goes only behind its message.
#pragma once

#include "data/local/chat_message.h"
#include "data/network/connection/service_clock.h"
#include "data/network/task_spawner.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

namespace ostrel {

namespace xmpp {
class XmppClient;
}

class ChatDatabase;
class E2eServiceOps;

// What the message actions use of the services below them.
struct MessageActionsContext {
    ChatDatabase *database = nullptr;
    ServiceClock *clock = nullptr;
    QString ownBareJid;
    // Where the queues are kept on disk; none kept when empty.
    QString dataDirectory;
    std::function<QString(const QString &address)> normalizeJid;
    std::function<xmpp::XmppClient *()> client;
    std::function<E2eServiceOps &()> e2e;
    std::function<bool()> initialized;
    std::function<bool()> sessionReady;
    // Sends a plain stanza; false, with the reason, when it did not go out.
    std::function<bool(const QString &stanza, QString *error)> sendPlain;
    // The message's own stanza is with the connection already.
    std::function<bool(const QString &localId)> handedOff;
    TaskSpawner spawn;
    std::function<void(xmpp::LogLevel level, const QString &line)> log;
};

class MessageActions : public QObject {
public:
    explicit MessageActions(MessageActionsContext context, QObject *parent = nullptr);
    ~MessageActions() override;

    QCoro::Task<> editMessage(QString peer, QString newBody, QString wireId, QString localId);
    QCoro::Task<> deleteMessage(QString peer, ChatMessage message);
    void sendReaction(QString peer, QString wireId, QStringList emojis);
    QCoro::Task<> fanoutRead(QString peer);
    QCoro::Task<> sendChatState(QString peer, QString state);
    // Replies the incoming merge starts without waiting.
    virtual QCoro::Task<> sendReceipt(QString peer, QString id);
    virtual QCoro::Task<> markRead(QString peer, QString id);

    // The queues as the file left them (at start).
    void loadPendingActions();
    // A delivery attempt of the message ended: its queued retraction may go.
    void dispatchRetract(const QString &localId);
    // The session-start flush ran: what waited goes now.
    void workOffSignalQueues();

    [[nodiscard]] int pendingRetractCount() const { return int(_pendingRetracts.size()); }
    [[nodiscard]] int pendingReactionCount() const { return int(_pendingReactions.size()); }
    [[nodiscard]] int pendingEditCount() const { return int(_pendingEdits.size()); }

private:
    struct PendingRetract {
        QString peer;
        QString targetId;
    };
    struct PendingReaction {
        QString peer;
        QString targetId;
        QStringList emojis;
    };
    struct PendingEdit {
        QString peer;
        QString targetId;
        QString body;
    };
    QCoro::Task<> _dispatchRetractTask(QString localId);
    void _sendRetract(const QString &peer, const QString &localId, const QString &wireId);
    void _sendReactionNow(const QString &peer, const QString &wireId, const QStringList &emojis);
    void _sendEditNow(const QString &peer, const QString &wireId, const QString &body);
    void _sendE2eSignal(const QString &peer, const QString &content, const QString &kind);
    [[nodiscard]] QString _pendingActionsPath() const;
    void _savePendingActions();
    void _log(xmpp::LogLevel level, const QString &line) const { _context.log(level, line); }

    MessageActionsContext _context;
    std::map<QString, PendingRetract> _pendingRetracts;
    std::map<QString, PendingReaction> _pendingReactions;
    std::map<QString, PendingEdit> _pendingEdits;
};

} // namespace ostrel
