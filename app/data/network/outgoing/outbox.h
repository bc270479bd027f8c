// The outbox and the send path: outgoing messages stored at status 0, their delivery one after the other per
// peer (plain to the feedback inbox, encrypted to everyone else), the ticks that follow, and the flushes of
// what waits (at session start, on the host's request with a budget, and per peer).
#pragma once

#include "data/local/chat_message.h"
#include "data/network/connection/service_clock.h"
#include "data/network/connection/service_waiter.h"
#include "data/network/outgoing/outgoing_options.h"
#include "data/network/task_spawner.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace ostrel {

namespace xmpp {
class XmppClient;
}

class ChatDatabase;
class E2eServiceOps;

// What the outbox uses of the services below it.
struct OutboxContext {
    ChatDatabase *database = nullptr;
    ServiceClock *clock = nullptr;
    QString ownBareJid;
    std::function<QString(const QString &address)> normalizeJid;
    // The connection, or none before the first connect.
    std::function<xmpp::XmppClient *()> client;
    std::function<E2eServiceOps &()> e2e;
    std::function<bool()> initialized;
    std::function<bool()> sessionReady;
    std::function<bool()> inBackgroundSync;
    // Changes whenever a session is lost: what was handed over belongs to one session.
    std::function<std::shared_ptr<const void>()> sessionTag;
    // True when the session is ready within the limit.
    std::function<QCoro::Task<bool>(std::chrono::milliseconds limit)> waitUntilSession;
    // Starts connecting unless a connection is under way.
    std::function<void()> connectNow;
    // The stamp of a new own message, and the wait for the store's newest time read at start.
    std::function<qint64()> nextOwnStampMs;
    std::shared_ptr<ServiceWaiter<bool>> ownStampSeed;
    TaskSpawner spawn;
    std::function<void(xmpp::LogLevel level, const QString &line)> log;
    // The user wrote in the peer's chat.
    std::function<void(const QString &peer)> userWroteTo;
    // A row whose attachment is still a local file: uploaded, then delivered.
    std::function<QCoro::Task<>(ChatMessage message, QString peer, QString address)> reuploadMedia;
    // A delivery attempt of the message ended (sent or not): what waited behind it may go.
    std::function<void(const QString &localId)> deliveryEnded;
    // The session-start flush has started the outbox's deliveries.
    std::function<void()> sessionFlushStarted;
};

class Outbox : public QObject {
public:
    static constexpr qint64 kOutboxWindowMs = 600000;
    static constexpr std::chrono::milliseconds kE2eSessionWait = std::chrono::seconds(8);
    // How long a send waits for the session-start outbox flush before it goes out anyway.
    static constexpr std::chrono::milliseconds kSessionFlushWait = std::chrono::seconds(20);
    // Encrypted sends of one chat message that failed for a passing reason: attempts, and the pause between.
    static constexpr int kE2eSendAttempts = 3;
    static constexpr std::chrono::milliseconds kE2eSendRetryPause = std::chrono::seconds(2);

    explicit Outbox(OutboxContext context, QObject *parent = nullptr);
    ~Outbox() override;

    QCoro::Task<ChatMessage> sendMessage(QString peer, QString body, OutgoingOptions options = {});
    QCoro::Task<> forwardMessage(QString target, ChatMessage message, QString fallbackBody, QString comment,
                                 std::optional<QString> forwardFromChat, std::optional<QString> forwardFromName);
    QCoro::Task<> resendMessage(ChatMessage message);
    // Delivers what waits, oldest first, within `timeout` (connecting first when needed); the count delivered.
    QCoro::Task<int> flushPendingOutbound(std::chrono::milliseconds timeout);
    // inStoreOrder: the caller walks the outbox oldest first, so it need not wait behind the session's flush.
    QCoro::Task<> deliver(QString peer, ChatMessage message, bool restoreConversation = false,
                          bool inStoreOrder = false);
    QCoro::Task<> markFailed(QString localId);

    // The session-start flush.
    virtual QCoro::Task<> flushPending();
    // Sends what waited for a peer's first device.
    virtual QCoro::Task<> flushPendingForPeer(QString peer, bool ignoreWindow);

    // A new session: its own flush comes; sends still waiting for an earlier one go on.
    void sessionStarted();
    // The next session-start flush is left out (a push-wake catch-up connects without sending).
    void setSkipSessionFlush(bool skip) { _skipSessionFlush = skip; }
    // The server acknowledged these stanzas: their rows show the single tick.
    QCoro::Task<> raiseAcknowledged(QStringList ids);
    // The message's stanza is with the connection (handed over in this session or awaiting the server's
    // acknowledgement).
    [[nodiscard]] bool handedOff(const QString &localId);

    enum class PlainSend { Sent, Refused, Failed };
    PlainSend sendPlain(const QString &stanza, QString *error);

    [[nodiscard]] static QString buildMessage(const QString &peer, const QString &body, const QString &id,
                                              const BuildOptions &options = {});
    [[nodiscard]] static QString mediaElement(const QString &url, const std::optional<QString> &mime,
                                              std::optional<qint64> width, std::optional<qint64> height);
    [[nodiscard]] static QString forwardPayload(const ChatMessage &message, const QString &target,
                                                const QString &comment);

private:
    QCoro::Task<> _deliverOnce(QString peer, ChatMessage message, bool restoreConversation);
    QCoro::Task<> _deliverE2eOnce(QString peer, ChatMessage message);
    QCoro::Task<> _deliverE2eMessage(QString peer, ChatMessage message);
    [[nodiscard]] ChatMessage _newOutgoingRow(const QString &peer, const QString &body) const;
    QCoro::Task<bool> _takeConversationRestore(QString peer);
    QCoro::Task<> _raiseToSent(QString localId);
    // The single tick comes with the server's acknowledgement; a link without acknowledgements raises it at
    // the hand-off.
    QCoro::Task<> _raiseWhenHandedOff(QString localId);
    [[nodiscard]] bool _awaitsServerAck(const QString &localId) const;
    QSet<QString> &_deliveredThisSession();
    void _log(xmpp::LogLevel level, const QString &line) const { _context.log(level, line); }

    OutboxContext _context;
    ChatDatabase *_database;
    ServiceClock *_clock;
    std::map<QString, std::shared_ptr<ServiceWaiter<bool>>> _deliveryChains;
    // The last delivery started per peer: deliveries to one peer run in the order they were started.
    std::map<QString, std::shared_ptr<ServiceWaiter<bool>>> _peerSendTails;
    // Completed when the session-start flush has started the outbox's deliveries; sends made before it wait
    // for it, so they go out behind what was written earlier.
    std::shared_ptr<ServiceWaiter<bool>> _sessionFlushed = std::make_shared<ServiceWaiter<bool>>();
    QSet<QString> _deliveredSet;
    std::shared_ptr<const void> _deliveredSessionTag;
    bool _skipSessionFlush = false;
};

} // namespace ostrel
