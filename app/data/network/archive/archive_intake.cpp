// Archive intake: archive messages and reactions stored in batches (one store transaction per batch), archive
// receipts and markers applied in debounced batches with skip caches.
#include "data/network/archive/archive_intake.h"

#include "data/local/address_functions.h"
#include "data/local/chat_database.h"
#include "data/network/archive/archive_intake_yield.h"
#include "data/network/connection/spawn_logged.h"
#include "data/network/incoming/incoming_appliers.h"
#include "data/network/incoming/stanza_parser.h"

#include <QPointer>

namespace ostrel {

// Collects messages and actions from the archive in memory and writes them to the store in groups.
// Messages and actions (corrections, retractions, reactions) sit in two queues that share one
// flush, started at once by a full batch or otherwise by a short timer; whoever asks for a flush
// while one runs waits for that run. Each round stores the messages first and applies the actions
// after them. Receipts and markers take a separate path with their own timer and two id caches
// that spare needless store work. After a suspension the coroutines check a QPointer, as the
// object may be gone by then.
ArchiveIntake::ArchiveIntake(Link link) : _link(std::move(link))
{
    // Later code dereferences the clock unchecked, so a link without one gets the system clock
    // here.
    if (!_link.clock)
        _link.clock = &ServiceClock::system();
}

ArchiveIntake::~ArchiveIntake() = default;

void ArchiveIntake::_spawn(QCoro::Task<> task, const QString &tag)
{
    spawnLogged(std::move(task), tag, _link.log);
}

void ArchiveIntake::_log(xmpp::LogLevel level, const QString &line) const
{
    if (_link.log)
        _link.log(level, line);
}

// A row with a stanza id but no server time, or the reverse, counts as incomplete, so the flush
// still hands its archived copy to prepareFromLookup.
bool ArchiveIntake::storedComplete(const std::optional<ChatMessage> &row)
{
    return row && row->stanzaId && !row->stanzaId->isEmpty() && row->serverTimestamp;
}

const xmpp::XmlElement *ArchiveIntake::mamResult(const xmpp::Stanza &stanza)
{
    return StanzaParser::_findChild(&stanza.element, u"result", ns::kMam);
}

void ArchiveIntake::queueArchivePersist(MessageEvent event)
{
    // Both flags are sampled now and travel with the entry: the flush runs later, when the
    // catch-up that queued the message may be over and the callbacks would answer differently. A
    // missing callback counts as false.
    _archivePersistQueue.append(QueuedArchive{std::move(event), _link.incrementsUnread && _link.incrementsUnread(),
                                           _link.inBackgroundSync && _link.inBackgroundSync()});
    _armArchiveFlush(_archivePersistQueue.size());
}

void ArchiveIntake::queueArchiveReaction(ReactionsEvent event)
{
    _archiveReactionQueue.append(std::move(event));
    _armArchiveFlush(_archiveReactionQueue.size());
}

void ArchiveIntake::queueArchiveAction(XmppEvent event)
{
    // Sharing the queue with reactions keeps corrections, retractions and reactions in the order
    // they arrived.
    _archiveReactionQueue.append(std::move(event));
    _armArchiveFlush(_archiveReactionQueue.size());
}

// Takes the length of one queue, not the sum of both: 40 queued messages start a flush at once,
// while 39 messages and 39 actions wait for the timer.
void ArchiveIntake::_armArchiveFlush(qsizetype queued)
{
    // A running flush takes what is queued before it ends.
    if (_archiveFlushInFlight)
        return;
    if (queued >= kArchiveBatch) {
        // The pending timer is stopped so that it does not fire for entries this flush already
        // takes.
        if (_archiveFlushTimer)
            _archiveFlushTimer->stop();
        _spawn(flushArchivePersist(), QStringLiteral("[archiveFlush] "));
        return;
    }
    // The batching timers pace the event loop, not the service's notion of time.
    if (!_archiveFlushTimer)
        _archiveFlushTimer = ServiceClock::system().createTimer();
    if (_archiveFlushTimer->isActive())
        return; // a burst is flushed at most 16 ms after its first entry
    QPointer<ArchiveIntake> self(this);
    _archiveFlushTimer->start(kArchiveFlushDelay, false, [self] {
        if (self)
            self->_spawn(self->flushArchivePersist(), QStringLiteral("[archiveFlush] "));
    });
}

// Joins the run in flight or starts one, then waits for it without a time limit. A store error is
// logged inside the run and its result is dropped here, so the caller resumes normally either way.
QCoro::Task<> ArchiveIntake::flushArchivePersist()
{
    // The local shared pointer keeps the waiter alive after the run has reset the member.
    auto running = _archiveFlushInFlight;
    if (!running) {
        running = std::make_shared<ServiceWaiter<bool>>();
        // Set before the run is created, because a QCoro task starts executing right away and
        // anything that asks for a flush meanwhile must find it in flight.
        _archiveFlushInFlight = running;
        // The object and the waiter are parameters, not captures: parameters are copied into the
        // coroutine frame, while captures would die with the lambda at the end of this block, when
        // the run may still be suspended.
        auto run = [](QPointer<ArchiveIntake> self, std::shared_ptr<ServiceWaiter<bool>> mine) -> QCoro::Task<> {
            bool ok = true;
            try {
                co_await self->_flushArchivePersistBody();
            } catch (const std::exception &e) {
                ok = false;
                if (self)
                    self->_log(xmpp::LogLevel::Error,
                               QStringLiteral("[archiveFlush] %1").arg(QString::fromUtf8(e.what())));
            }
            // The member is reset before the waiters are completed, so a woken drainPersistQueue
            // does not mistake the finished run for one still going on.
            if (self && self->_archiveFlushInFlight == mine) {
                self->_archiveFlushInFlight.reset();
                // A failed run leaves what came meanwhile to a later one.
                if (!self->_archivePersistQueue.isEmpty() || !self->_archiveReactionQueue.isEmpty())
                    self->_armArchiveFlush(std::max(self->_archivePersistQueue.size(), self->_archiveReactionQueue.size()));
            }
            mine->complete(ok);
        };
        _spawn(run(this, running), QStringLiteral("[archiveFlush] "));
    }
    (void)co_await running->wait(*_link.clock, std::nullopt);
}

// Loops until both queues are empty, because _armArchiveFlush starts nothing during a run and
// relies on this loop for entries that arrive while it is suspended. Messages go before actions in
// each round, so a correction can find a target that was queued with it.
QCoro::Task<> ArchiveIntake::_flushArchivePersistBody()
{
    QPointer<ArchiveIntake> self(this);
    if (_archiveFlushTimer)
        _archiveFlushTimer->stop();
    while (self && (!_archivePersistQueue.isEmpty() || !_archiveReactionQueue.isEmpty())) {
        if (!_archivePersistQueue.isEmpty() && _link.database) {
            // The queue is swapped for an empty one before the first suspension; messages arriving
            // during the store work land in the new list and are taken by the next round.
            const QList<QueuedArchive> batch = std::exchange(_archivePersistQueue, {});
            ChatDatabase *db = _link.database;
            QList<ArchiveLookup> lookups;
            lookups.reserve(batch.size());
            for (const QueuedArchive &entry : batch) {
                ArchiveLookup lookup;
                lookup.chatJid = bareJid(entry.event.jid);
                // A message without a server stamp is looked up under the current time.
                lookup.time = entry.event.serverStamp ? *entry.event.serverStamp : _link.clock->nowMs();
                lookup.originId = entry.event.originId;
                lookup.stanzaId = entry.event.messageId;
                lookup.outgoing = entry.event.outgoing;
                lookup.body = entry.event.body;
                lookups.append(std::move(lookup));
            }
            // One store job answers the lookups of the whole batch.
            const QList<ArchiveLookupResult> found = co_await db->lookupArchivePage(std::move(lookups));
            if (!self)
                co_return;
            QList<ArchiveUpsert> rows;
            rows.reserve(batch.size());
            // Collects two ids per stored message, local and stanza id, since a held action may
            // name either; 40 messages give up to 80 entries.
            QStringList storedIds;
            storedIds.reserve(2 * batch.size());
            // Answers are matched to messages by position, so the loop stops at the shorter of the
            // two lists.
            for (qsizetype i = 0; i < batch.size() && i < found.size(); ++i) {
                const QueuedArchive &entry = batch.at(i);
                // A copy of a message already stored complete is dropped (the message handler leaves that
                // check of archived messages to this lookup).
                const bool known = storedComplete(found.at(i).byLocalId);
                if (auto prepared = known ? std::nullopt
                                          : _link.prepareFromLookup(entry.event, found.at(i), entry.incrementUnread,
                                                                    entry.inBackgroundSync)) {
                    storedIds << prepared->message.localId << prepared->message.stanzaId.value_or(QString());
                    ArchiveUpsert row{std::move(prepared->message), prepared->unreadDelta};
                    // The lookup's answer holds for the row only if the row carries the ids it looked up.
                    const QString &origin = entry.event.originId, &stanza = entry.event.messageId;
                    // An id was covered by the lookup if it is empty or equals the event's origin
                    // or message id. With origin a and message id b, a prepared row carrying a and
                    // b keeps the lookup's idsUnknownAt, but a row whose local id became c does
                    // not, because c was never asked for.
                    const auto lookedUp = [&](const QString &id) {
                        return id.isEmpty() || id == origin || id == stanza;
                    };
                    if (lookedUp(row.message.localId) && lookedUp(row.message.stanzaId.value_or(QString())))
                        row.idsUnknownAt = found.at(i).idsUnknownAt;
                    rows.append(std::move(row));
                }
                // Index 0 is excluded because 0 % 40 is 0 too; a batch of 100 yields after the
                // entries at index 40 and 80.
                if (i > 0 && i % kArchiveBatch == 0) {
                    co_await yieldToEventLoop();
                    if (!self)
                        co_return;
                }
            }
            if (!rows.isEmpty()) {
                (void)co_await db->upsertArchiveBatch(std::move(rows));
                if (!self)
                    co_return;
                // Runs only once the upsert has returned, since the held actions need their target
                // rows in the store. Copies dropped as already complete add no ids here.
                co_await _link.applyHeldActions(std::move(storedIds));
                if (!self)
                    co_return;
            }
            // Covers the whole batch, including messages that were dropped as already stored.
            for (const QueuedArchive &entry : batch)
                _link.prefetchLinkPreview(entry.event);
        } else if (!_archivePersistQueue.isEmpty()) {
            // Without a store the messages are discarded; left in the queue they would keep the
            // loop condition true forever.
            _archivePersistQueue.clear();
        }
        if (!_archiveReactionQueue.isEmpty()) {
            // Collapsing first means a burst of reaction changes by one person on one message
            // costs a single store update.
            const QList<XmppEvent> actions = collapseArchiveReactions(std::exchange(_archiveReactionQueue, {}));
            for (const XmppEvent &event : actions) {
                if (const auto *edited = std::get_if<EditedEvent>(&event))
                    co_await _link.appliers->applyEdit(*edited);
                else if (const auto *retracted = std::get_if<RetractedEvent>(&event))
                    co_await _link.applyRetraction(*retracted);
                else if (const auto *reactions = std::get_if<ReactionsEvent>(&event))
                    co_await _link.appliers->applyReactions(*reactions);
                if (!self)
                    co_return;
                Q_EMIT published(event);
            }
        }
    }
}

// Keeps a map from message and reactor to the position in the result. Positions stay valid because
// entries are only appended or overwritten in place, never removed.
QList<XmppEvent> ArchiveIntake::collapseArchiveReactions(const QList<XmppEvent> &events)
{
    QHash<QString, qsizetype> slot;
    QList<XmppEvent> out;
    for (const XmppEvent &any : events) {
        const auto *event = std::get_if<ReactionsEvent>(&any);
        if (!event) {
            out.append(any);
            continue;
        }
        // Own reactions share one key whatever address they were sent from.
        const QString reactor = event->outgoing ? QStringLiteral("me") : event->jid;
        // The null character keeps the two parts apart; without it, id ab with reactor c and id a
        // with reactor bc would give the same key.
        const QString key = event->messageId + QChar(0) + reactor;
        const auto it = slot.constFind(key);
        if (it == slot.constEnd()) {
            slot.insert(key, out.size());
            out.append(any);
            continue;
        }
        auto &held = std::get<ReactionsEvent>(out[*it]);
        // Only a set that is provably older loses. After a stamp of 100, one of 90 is ignored,
        // while a second 100 or a set without a stamp replaces the held one, so arrival order
        // decides.
        if (held.serverStamp && event->serverStamp && *event->serverStamp < *held.serverStamp)
            continue;
        held = *event;
    }
    return out;
}

// --- receipts and markers

void ArchiveIntake::queueArchiveReceipt(XmppEvent event)
{
    // Checked on entry to keep known receipts out of the queue, and again in the flush, because
    // the caches can grow in between.
    if (_shouldSkipArchiveReceipt(event))
        return;
    _archiveReceiptQueue.append(std::move(event));
    if (!_archiveReceiptTimer)
        _archiveReceiptTimer = ServiceClock::system().createTimer();
    QPointer<ArchiveIntake> self(this);
    // Started for each receipt, without the isActive check the message flush makes, so a steady
    // stream keeps pushing the flush back until it pauses.
    _archiveReceiptTimer->start(kArchiveReceiptDelay, false, [self] {
        if (self)
            self->_spawn(self->flushArchiveReceipts(), QStringLiteral("[archiveReceipts] "));
    });
}

bool ArchiveIntake::_shouldSkipArchiveReceipt(const XmppEvent &event) const
{
    const QString id = targetIdOf(event).value_or(QString());
    if (id.isEmpty())
        return true;
    // Displayed markers are checked against their own cache, so a message known only as delivered
    // still gets its marker applied. A cache that was never warmed skips nothing.
    const auto &cache = std::holds_alternative<DisplayedEvent>(event) ? _displayedReceiptIds : _deliveredReceiptIds;
    return cache && cache->contains(id);
}

// A displayed message also counts as delivered, so its id goes into both caches, in line with the
// levels warmReceiptSkipCaches loads. With cold caches nothing is remembered.
void ArchiveIntake::_rememberReceiptId(const QString &id, XmppEventType type)
{
    if (type == XmppEventType::displayed && _displayedReceiptIds)
        _displayedReceiptIds->insert(id);
    if (_deliveredReceiptIds)
        _deliveredReceiptIds->insert(id);
}

QCoro::Task<> ArchiveIntake::flushArchiveReceipts()
{
    if (_archiveReceiptTimer)
        _archiveReceiptTimer->stop();
    if (_archiveReceiptQueue.isEmpty())
        co_return;
    QPointer<ArchiveIntake> self(this);
    // Receipts that arrive while this batch is applied go into the fresh queue and start the timer
    // again.
    const QList<XmppEvent> batch = std::exchange(_archiveReceiptQueue, {});
    // Deduplicated per type and id: a receipt and a marker for one message are both applied.
    QSet<QString> seen;
    for (qsizetype i = 0; i < batch.size(); ++i) {
        const XmppEvent &event = batch.at(i);
        const QString id = targetIdOf(event).value_or(QString());
        const QString key = QString::number(int(typeOf(event))) + QLatin1Char('|') + id;
        // The cache is asked again because earlier entries of this batch may have filled it: with
        // warm caches, a marker for m1 that changed its row makes a later receipt for m1
        // unnecessary.
        if (!id.isEmpty() && !seen.contains(key) && !_shouldSkipArchiveReceipt(event)) {
            seen.insert(key);
            bool changed = false;
            if (const auto *displayed = std::get_if<DisplayedEvent>(&event))
                changed = co_await _link.appliers->applyDisplayed(*displayed);
            else if (const auto *delivered = std::get_if<DeliveredEvent>(&event))
                changed = co_await _link.appliers->applyDelivered(*delivered);
            if (!self)
                co_return;
            // An id is remembered only if the store changed; otherwise a later batch may try the
            // same receipt again.
            if (changed)
                _rememberReceiptId(id, typeOf(event));
        }
        if (i > 0 && i % kArchiveBatch == 0) {
            co_await yieldToEventLoop();
            if (!self)
                co_return;
        }
    }
}

QCoro::Task<> ArchiveIntake::warmReceiptSkipCaches()
{
    if (!_link.database)
        co_return;
    QPointer<ArchiveIntake> self(this);
    ChatDatabase *db = _link.database;
    // Both sets are read before either is assigned, so the two caches turn warm together. The
    // local database pointer lets the second read run without touching this object.
    QSet<QString> delivered = co_await db->outgoingReceiptIdsAtOrAbove(1);
    QSet<QString> displayed = co_await db->outgoingReceiptIdsAtOrAbove(2);
    if (!self)
        co_return;
    _deliveredReceiptIds = std::move(delivered);
    _displayedReceiptIds = std::move(displayed);
}

void ArchiveIntake::clearReceiptSkipCaches()
{
    _deliveredReceiptIds.reset();
    _displayedReceiptIds.reset();
}

// Alternates between waiting for the merge's turns and flushing, since a finished turn may queue
// more. Archive receipts are not part of the idle test; callers flush them separately.
QCoro::Task<> ArchiveIntake::drainPersistQueue()
{
    QPointer<ArchiveIntake> self(this);
    ServiceClock &clock = *_link.clock;
    // Reads members through this, so it may be called only after self was checked, as the
    // conditions below do.
    const auto idle = [&] {
        return _link.incomingTurns().empty() && _link.persistTurns().empty() && _archivePersistQueue.isEmpty()
            && _archiveReactionQueue.isEmpty() && !_archiveFlushInFlight;
    };
    for (int pass = 0; pass < kDrainPasses && self; ++pass) {
        // Stanzas still waiting for their turn in their chat are queued first.
        const std::vector<std::shared_ptr<ServiceWaiter<bool>>> waiting = _link.incomingTurns();
        for (const auto &waiter : waiting)
            (void)co_await waiter->wait(clock, std::nullopt);
        if (!self)
            co_return;
        co_await flushArchivePersist();
        if (!self || idle())
            co_return;
        // The returned list holds shared pointers, so the waiters stay valid during the loop even
        // if the merge drops its own.
        const std::vector<std::shared_ptr<ServiceWaiter<bool>>> live = _link.persistTurns();
        for (const auto &waiter : live)
            (void)co_await waiter->wait(clock, std::nullopt);
        if (!self || idle())
            co_return;
        // Gives other pending work a chance to run before the turns and queues are examined again.
        co_await yieldToEventLoop();
    }
}

} // namespace ostrel
