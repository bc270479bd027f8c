// Archive catch-up (XEP-0313 paged with XEP-0059): the paged query, the session-start catch-up, the deferred
// full reconcile and all-chats catch-up, the re-sending of read markers, the one-time order repair and the
// archive-syncing flag.
#pragma once

#include "data/network/archive/history_request.h"
#include "data/network/connection/service_clock.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

namespace xmpp {
class XmppClient;
}

class ArchiveIntake;
class ChatDatabase;

using namespace std::chrono_literals;

// What the catch-up works on. `sessionTag` names the current session: a catch-up cut in one session goes on
// only in that session. `sendSignal` sends a stanza's content as the encryption layer sends signals.
struct ArchiveSyncLink {
    ChatDatabase *database = nullptr;
    ServiceClock *clock = nullptr;
    ArchiveIntake *intake = nullptr;
    std::function<xmpp::XmppClient *()> client;
    std::function<bool()> active;
    std::function<bool()> sessionReady;
    std::function<std::shared_ptr<const void>()> sessionTag;
    std::function<QString(const QString &)> normalizeJid;
    std::function<std::optional<QString>()> activeConversation;
    std::function<void(const QString &peer, const QString &content, const QString &kind)> sendSignal;
    // Results asked for per page; 0 takes kArchivePageSize.
    int pageSize = 0;
    xmpp::LogSink log;
};

class ArchiveSync : public QObject {
    Q_OBJECT
public:
    using Link = ArchiveSyncLink;
    // The server caps a page at its own maximum (Prosody: max_archive_query_results); results are stored in
    // batches as they arrive, so a page's size bounds no buffer of its own.
    static constexpr int kArchivePageSize = 250;
    static constexpr std::chrono::milliseconds kArchivePageTimeout = 8s;
    static constexpr std::chrono::milliseconds kDeferredPassDelay = 45s;
    static constexpr std::chrono::milliseconds kDeferredGlobalDelay = 30s;

    explicit ArchiveSync(Link link);
    ~ArchiveSync() override;

    // One paged query; true when the archive reported the range complete.
    virtual QCoro::Task<bool> requestHistory(HistoryRequest request);
    // The session-start catch-up: a cut catch-up first, then the query chosen from what the store holds.
    virtual QCoro::Task<> syncHistory();
    virtual QCoro::Task<> resendReadMarkersOnReconnect();
    // Once per store, a while after a session start: the whole stored range again, in the archive's order.
    virtual QCoro::Task<> repairOrderingOnce();
    QCoro::Task<bool> repairOrdering();
    // A resumed stream: an all-chats catch-up the lost link cut goes on.
    QCoro::Task<> goOnWithInterruptedCatchUp();
    // The all-chats catch-up held back while a chat was focused.
    void scheduleDeferredGlobalMam(QString since);
    // Leaving the focused chat runs an all-chats catch-up that waited for it.
    void focusCleared();

    // The archive-syncing flag: raised by the first of overlapping queries, lowered once the last one's
    // results are stored.
    void beginArchiveSync();
    QCoro::Task<> endArchiveSync();
    [[nodiscard]] int archiveSyncDepth() const { return _archiveSyncDepth; }
    // Whether the query under way counts its messages as unread.
    [[nodiscard]] bool incrementsUnread() const { return _incrementsUnread; }
    [[nodiscard]] bool fullReconcilePending() const { return _fullMamReconcilePending; }
    [[nodiscard]] const std::optional<QString> &pendingGlobalSince() const { return _pendingGlobalMamSince; }
    [[nodiscard]] const QHash<QString, qint64> &markerResentAt() const { return _markerResentAt; }

Q_SIGNALS:
    void syncing(bool syncing);

private:
    [[nodiscard]] QCoro::Task<std::optional<QString>> _focusedChatForSync();
    QCoro::Task<> _deferredFullMamReconcile();
    QCoro::Task<> _runDeferredGlobalMam();
    QCoro::Task<> _sleepFor(std::chrono::milliseconds delay);
    QCoro::Task<bool> _requestHistoryPages(HistoryRequest request, std::optional<QString> lower);
    // Goes on with a catch-up cut by a time-out while the session lasts.
    QCoro::Task<> _goOnWithCutCatchUp();
    [[nodiscard]] bool _online() const;
    void _spawn(QCoro::Task<> task, const QString &tag);
    void _log(xmpp::LogLevel level, const QString &line) const;

    Link _link;
    int _archiveSyncDepth = 0;
    bool _incrementsUnread = false;
    bool _fullMamReconcilePending = false;
    std::optional<QString> _pendingGlobalMamSince;
    std::unique_ptr<ServiceTimer> _deferredGlobalMamTimer;
    QHash<QString, qint64> _markerResentAt;
    // An all-chats catch-up cut by a lost session or a time-out: its filter and the cursor after its last
    // answered page.
    std::optional<HistoryRequest> _interruptedCatchUp;
    bool _cutCatchUpPending = false;
};

} // namespace ostrel
