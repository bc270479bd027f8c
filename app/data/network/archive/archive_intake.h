// Archive intake: archive messages and reactions stored in batches (one store transaction per batch), archive
// receipts and markers applied in debounced batches with skip caches.
#pragma once

#include "data/network/connection/service_clock.h"
#include "data/network/connection/service_waiter.h"
#include "data/network/incoming/incoming_merge.h"
#include "data/network/xmpp_event.h"
#include "xmpp/stanza.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class ChatDatabase;
class IncomingAppliers;
struct ArchiveLookupResult;

using namespace std::chrono_literals;

// What the archive intake works on: the store, the incoming merge's appliers and its state.
struct ArchiveIntakeLink {
    ChatDatabase *database = nullptr;
    ServiceClock *clock = nullptr;
    // Corrections, reactions, receipts and markers as the merge applies them.
    IncomingAppliers *appliers = nullptr;
    std::function<QCoro::Task<>(RetractedEvent event)> applyRetraction;
    // Applies the held actions that name one of the ids (messages just stored).
    std::function<QCoro::Task<>(QStringList ids)> applyHeldActions;
    // The merge's decision for one message from the store's answers for it.
    std::function<std::optional<PreparedIncoming>(const MessageEvent &event, const ArchiveLookupResult &found,
                                                  bool countsUnread, bool backgroundRun)>
        prepareFromLookup;
    std::function<void(const MessageEvent &event)> prefetchLinkPreview;
    // Whether the catch-up under way counts unread messages, and whether a push wake's catch-up runs.
    std::function<bool()> incrementsUnread;
    std::function<bool()> inBackgroundSync;
    // The merge's turns still running: stanzas waiting in their chat, and the stores of live messages.
    std::function<std::vector<std::shared_ptr<ServiceWaiter<bool>>>()> incomingTurns;
    std::function<std::vector<std::shared_ptr<ServiceWaiter<bool>>>()> persistTurns;
    xmpp::LogSink log;
};

class ArchiveIntake : public QObject {
    Q_OBJECT
public:
    using Link = ArchiveIntakeLink;
    static constexpr int kArchiveBatch = 40;
    static constexpr std::chrono::milliseconds kArchiveFlushDelay = 16ms;
    static constexpr std::chrono::milliseconds kArchiveReceiptDelay = 120ms;
    static constexpr int kDrainPasses = 30;

    explicit ArchiveIntake(Link link);
    ~ArchiveIntake() override;

    // Archive events of the incoming merge.
    void queueArchivePersist(MessageEvent event);
    void queueArchiveReceipt(XmppEvent event);
    void queueArchiveReaction(ReactionsEvent event);
    // Archived corrections and retractions, applied in order after the messages queued before them.
    void queueArchiveAction(XmppEvent event);
    QCoro::Task<> flushArchivePersist();
    QCoro::Task<> flushArchiveReceipts();
    // Until the merge's turns and the queues are empty (at most kDrainPasses rounds).
    QCoro::Task<> drainPersistQueue();
    // The skip caches: ids of own messages whose receipt or marker the store already reflects.
    QCoro::Task<> warmReceiptSkipCaches();
    void clearReceiptSkipCaches();
    [[nodiscard]] bool receiptSkipCachesWarm() const { return _deliveredReceiptIds.has_value(); }
    [[nodiscard]] int archivePersistQueued() const { return int(_archivePersistQueue.size()); }
    [[nodiscard]] int archiveReceiptsQueued() const { return int(_archiveReceiptQueue.size()); }

    // One reaction set per target message and reactor: the newest by server time, in first-seen order; other
    // actions pass through in place.
    [[nodiscard]] static QList<XmppEvent> collapseArchiveReactions(const QList<XmppEvent> &events);
    // A stored row that already carries its stanza id and server time: an archived copy adds nothing.
    [[nodiscard]] static bool storedComplete(const std::optional<ChatMessage> &row);
    // The archive "result" element of a received message, or none.
    [[nodiscard]] static const xmpp::XmlElement *mamResult(const xmpp::Stanza &stanza);

Q_SIGNALS:
    // An archived correction, retraction or reaction once applied.
    void published(const ostrel::XmppEvent &event);

private:
    struct QueuedArchive {
        MessageEvent event;
        bool incrementUnread = false;
        bool inBackgroundSync = false;
    };
    QCoro::Task<> _flushArchivePersistBody();
    void _armArchiveFlush(qsizetype queued);
    [[nodiscard]] bool _shouldSkipArchiveReceipt(const XmppEvent &event) const;
    void _rememberReceiptId(const QString &id, XmppEventType type);
    void _spawn(QCoro::Task<> task, const QString &tag);
    void _log(xmpp::LogLevel level, const QString &line) const;

    Link _link;
    QList<QueuedArchive> _archivePersistQueue;
    // Archived corrections, retractions and reactions in the order they came.
    QList<XmppEvent> _archiveReactionQueue;
    std::unique_ptr<ServiceTimer> _archiveFlushTimer;
    std::shared_ptr<ServiceWaiter<bool>> _archiveFlushInFlight;
    QList<XmppEvent> _archiveReceiptQueue;
    std::unique_ptr<ServiceTimer> _archiveReceiptTimer;
    std::optional<QSet<QString>> _deliveredReceiptIds;
    std::optional<QSet<QString>> _displayedReceiptIds;
};

} // namespace ostrel
