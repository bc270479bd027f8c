// The incoming merge: dispatch of parsed events, the live message path with its per-message write chain,
// and the decision whether a message is new or a copy of a stored one.
#include "data/network/xmpp_service.h"

#include "data/local/address_functions.h"
#include "data/local/chat_database.h"
#include "data/network/archive/archive_intake.h"
#include "data/network/archive/archive_sync.h"
#include "data/network/deletion/deletion_sync.h"
#include "data/network/incoming/chat_states.h"

#include <QUuid>

namespace ostrel {

namespace {

// The archive stamps whole seconds: a time within the second it names already agrees with it.
bool sameArchiveSecond(qint64 timeMs, qint64 stampMs)
{
    // For a stamp of 12000, times from 12000 to 12999 agree, while 11999 and 13000 do not.
    return timeMs >= stampMs && timeMs - stampMs < 1000;
}

QString senderOf(const MessageEvent &event, const QString &own)
{
    return event.outgoing ? own : bareJid(event.jid);
}

void markEdited(ChatMessage &row, std::optional<qint64> editedAt)
{
    row.isEdited = true;
    row.editedAt = editedAt;
}

// Content taken from a stanza in the clear; the encrypted path marks its own rows "e2e" afterwards.
void markPlain(ChatMessage &row)
{
    row.wireFormat = QStringLiteral("plain");
    row.decryptState = QStringLiteral("ok");
    row.senderKeyPresent = false;
}

} // namespace

// The callbacks capture `this` directly, so the link may only be used while the service is alive.
ArchiveIntakeLink XmppService::_archiveIntakeLink()
{
    // Copies the shared pointers, so whoever waits on a turn keeps its waiter even after
    // _persistIncoming has erased the map entry.
    const auto turns = [](const std::map<QString, std::shared_ptr<ServiceWaiter<bool>>> &chains) {
        std::vector<std::shared_ptr<ServiceWaiter<bool>>> out;
        for (const auto &[key, waiter] : chains)
            out.push_back(waiter);
        return out;
    };
    return ArchiveIntakeLink{
        .database = _database,
        .clock = _clock,
        .appliers = _incomingAppliers.get(),
        .applyRetraction = [this](RetractedEvent event) { return _applyRetraction(std::move(event)); },
        .applyHeldActions = [this](QStringList ids) { return _applyHeldActions(std::move(ids)); },
        .prepareFromLookup =
            [this](const MessageEvent &event, const ArchiveLookupResult &found, bool countsUnread, bool backgroundRun) {
                return _prepareFromLookup(event, found, countsUnread, backgroundRun);
            },
        .prefetchLinkPreview = [this](const MessageEvent &event) { _prefetchLinkPreview(event); },
        .incrementsUnread = [this] { return _archiveSync->incrementsUnread(); },
        .inBackgroundSync = [this] { return inBackgroundSync(); },
        .incomingTurns = [this, turns] { return turns(_incomingChains); },
        .persistTurns = [this, turns] { return turns(_persistChains); },
        .log = _options.logSink,
    };
}

// Gives the highest server stamp _handleIncoming has seen for this address. The key is the event's
// address as it came, so `peer` must be spelled the same way.
std::optional<qint64> XmppService::archiveTailTsFor(const QString &peer) const
{
    const auto it = _archiveTailTs.constFind(peer);
    return it == _archiveTailTs.constEnd() ? std::nullopt : std::optional<qint64>(*it);
}

// Live events are applied first and emitted afterwards, so listeners find the store already
// updated. Archived receipts, corrections, retractions and reactions are only queued for the
// archive intake and not emitted here, while an archived message is both queued and emitted.
QCoro::Task<> XmppService::_handleIncoming(XmppEvent event)
{
    QPointer<XmppService> self(this);
    const auto stamp = serverStampOf(event);
    const QString jid = jidOf(event).value_or(QString());
    // The stamp is noted before the event is sorted by kind, so every stamped event with a full
    // address can advance it, not just messages.
    if (stamp && jid.contains(QLatin1Char('@'))) {
        const auto it = _archiveTailTs.find(jid);
        if (it == _archiveTailTs.end() || *stamp > *it)
            _archiveTailTs.insert(jid, *stamp);
    }
    const bool fromArchive = isFromArchive(event);
    const bool receipt = std::holds_alternative<DisplayedEvent>(event) || std::holds_alternative<DeliveredEvent>(event);
    if (fromArchive && receipt) {
        _archiveIntake->queueArchiveReceipt(std::move(event));
        co_return;
    }
    if (auto *message = std::get_if<MessageEvent>(&event)) {
        if (!fromArchive) {
            co_await _handleLiveMessage(std::move(*message)); // the live path publishes it
            co_return;
        }
        // Not moved, unlike in the branches that return at once, because the same event is emitted
        // at the end.
        _archiveIntake->queueArchivePersist(*message);
    } else if (std::holds_alternative<EditedEvent>(event) || std::holds_alternative<RetractedEvent>(event)) {
        if (fromArchive) {
            _archiveIntake->queueArchiveAction(std::move(event));
            co_return;
        }
        if (const auto *edited = std::get_if<EditedEvent>(&event))
            co_await _applyEdit(*edited);
        else
            co_await _applyRetraction(std::get<RetractedEvent>(event));
    } else if (const auto *reactions = std::get_if<ReactionsEvent>(&event)) {
        if (fromArchive) {
            _archiveIntake->queueArchiveReaction(*reactions);
            co_return;
        }
        co_await _applyReactions(*reactions);
    } else if (const auto *state = std::get_if<ChatStateEvent>(&event)) {
        co_await _chatStates->applyChatState(*state);
    } else if (const auto *delivered = std::get_if<DeliveredEvent>(&event)) {
        (void)co_await _applyDelivered(*delivered);
    } else if (const auto *displayed = std::get_if<DisplayedEvent>(&event)) {
        (void)co_await _applyDisplayed(*displayed);
    } else if (const auto *deleted = std::get_if<ConversationDeletedEvent>(&event)) {
        co_await _deletionSync->applyConversationDeleted(*deleted);
    }
    if (!self)
        co_return;
    Q_EMIT events(event);
}

QCoro::Task<> XmppService::_handleLiveMessage(MessageEvent event)
{
    QPointer<XmppService> self(this);
    // Has to be asked before the write; afterwards the message would find its own row and look
    // like a copy.
    const bool already = co_await _alreadyHaveMessage(event);
    if (!self)
        co_return;
    // If the write throws, the exception leaves this coroutine here, so a message that could not
    // be stored is neither acknowledged nor published.
    co_await _persistIncoming(event);
    if (!self)
        co_return;
    // A message that was already stored is published as an archived one, which also keeps the
    // block below from sending a second receipt or read marker.
    if (already)
        event.fromArchive = true;
    const QString id = event.originId.isEmpty() ? event.messageId : event.originId;
    if (!event.outgoing && !event.fromArchive && !id.isEmpty()) {
        // The sends are spawned rather than awaited, so that publishing the message does not wait
        // for the network.
        if (event.receiptRequested)
            _spawn(sendReceipt(event.jid, id), QStringLiteral("[send]"));
        if (_activeConversation && *_activeConversation == event.jid) {
            _spawn(markRead(event.jid, id), QStringLiteral("[send]"));
            _spawn(_clearChatNotifications(event.jid), QStringLiteral("[push]"));
        }
    }
    Q_EMIT events(event);
}

// The origin id is compared with local ids and the message id with stanza ids. Empty ids are
// skipped, and without a database every message counts as new.
QCoro::Task<bool> XmppService::_alreadyHaveMessage(MessageEvent event)
{
    if (!_database)
        co_return false;
    ChatDatabase *db = _database;
    if (!event.originId.isEmpty()) {
        const auto byLocal = co_await db->getByLocalId(event.originId);
        if (byLocal)
            co_return true;
    }
    if (!event.messageId.isEmpty()) {
        const auto byStanza = co_await db->getByStanzaId(event.messageId);
        if (byStanza)
            co_return true;
    }
    co_return false;
}

// Copies of one message can arrive close together, and each has to see the row the previous one
// wrote, or both would be stored as new. Writes with the same key therefore form a queue: while A
// writes, B waits for A, and a third copy C waits for B.
QCoro::Task<> XmppService::_persistIncoming(MessageEvent event)
{
    if (!event.jid.contains(QLatin1Char('@')))
        co_return;
    const QString key = bareJid(event.jid) + QLatin1Char('|') + event.originId + QLatin1Char('|') + event.messageId;
    std::shared_ptr<ServiceWaiter<bool>> previous;
    if (const auto it = _persistChains.find(key); it != _persistChains.end())
        previous = it->second;
    auto mine = std::make_shared<ServiceWaiter<bool>>();
    // Registered before the first suspension, so a copy arriving during the wait queues behind
    // this one and not beside it.
    _persistChains[key] = mine;
    QPointer<XmppService> self(this);
    ServiceClock &clock = *_clock;
    if (previous && !previous->done())
        (void)co_await previous->wait(clock, std::nullopt);

    // The exception is kept until the turn has been passed on. If it escaped from here, the copies
    // waiting behind this one would never be released.
    std::exception_ptr error;
    if (self) {
        try {
            co_await self->_persistIncomingBody(event);
        } catch (...) {
            error = std::current_exception();
        }
    }
    // Reached whether the write succeeded, threw or was skipped because the service is gone.
    mine->complete(true);
    if (self) {
        // A later copy may have put its own waiter under this key. Only the last in the queue
        // removes the entry; otherwise a new arrival would miss the copy still writing.
        const auto it = self->_persistChains.find(key);
        if (it != self->_persistChains.end() && it->second == mine)
            self->_persistChains.erase(it);
    }
    if (error)
        std::rethrow_exception(error);
}

QCoro::Task<> XmppService::_persistIncomingBody(MessageEvent event)
{
    if (!event.jid.contains(QLatin1Char('@')) || !_database)
        co_return;
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    // A live message from the peer ends its typing indicator at once, without waiting for the
    // timer.
    if (!event.fromArchive && !event.outgoing)
        _chatStates->clearComposing(event.jid);
    const auto prepared = co_await _prepareIncoming(event);
    if (!self || !prepared)
        co_return;
    // The steps below use the row the database returns, not the prepared one, for ids, chat and
    // time.
    const ChatMessage stored = co_await db->upsertMessage(prepared->message, event.fromArchive);
    if (!self)
        co_return;
    _noteMessageTime(stored.timestamp);
    // A held action may name the message by either id. This runs after the write because the
    // appliers look up their target in the store; an empty stanza id is skipped there.
    QStringList storedIds{stored.localId, stored.stanzaId.value_or(QString())};
    co_await _applyHeldActions(std::move(storedIds));
    if (!self)
        co_return;
    // A live message moves the conversation's activity even when it adds nothing to the unread
    // count. An archived one does so only if it counts as unread.
    if (prepared->unreadDelta > 0 || !event.fromArchive) {
        co_await db->bumpSessionActivity(stored.chatJid, stored.timestamp, prepared->unreadDelta);
        if (!self)
            co_return;
    }
    _prefetchLinkPreview(event);
    if (!event.fromArchive)
        _e2eIntake->scheduleE2eBackupSoon();
}

QCoro::Task<std::optional<PreparedIncoming>> XmppService::_prepareIncoming(MessageEvent event,
                                                                           std::optional<bool> incrementUnread,
                                                                           std::optional<bool> inBackgroundSync)
{
    if (!event.jid.contains(QLatin1Char('@')) || !_database)
        co_return std::nullopt;
    // Both flags are settled before the lookup suspends, so a sync that starts or ends meanwhile
    // does not change how this message counts.
    const bool countsUnread = incrementUnread.value_or(_archiveSync->incrementsUnread());
    const bool backgroundRun = inBackgroundSync.value_or(this->inBackgroundSync());
    QPointer<XmppService> self(this);
    QList<ArchiveLookup> lookups;
    lookups.append(_lookupOf(event));
    const QList<ArchiveLookupResult> found = co_await _database->lookupArchivePage(std::move(lookups));
    if (!self || found.isEmpty())
        co_return std::nullopt;
    co_return _prepareFromLookup(event, found.front(), countsUnread, backgroundRun);
}

ArchiveLookup XmppService::_lookupOf(const MessageEvent &event) const
{
    ArchiveLookup lookup;
    lookup.chatJid = bareJid(event.jid);
    lookup.time = event.serverStamp.value_or(serverNowMs());
    lookup.originId = event.originId;
    lookup.stanzaId = event.messageId;
    lookup.outgoing = event.outgoing;
    lookup.body = event.body;
    return lookup;
}

// The result has one slot for each event, in the same order; nullopt means there is nothing to
// write. One database call answers the whole batch.
QCoro::Task<QList<std::optional<PreparedIncoming>>> XmppService::_prepareIncomingBatch(QList<MessageEvent> events)
{
    QList<std::optional<PreparedIncoming>> out(events.size());
    if (!_database)
        co_return out;
    const bool countsUnread = _archiveSync->incrementsUnread();
    const bool backgroundRun = inBackgroundSync();
    QList<ArchiveLookup> lookups;
    // Maps each lookup back to its event. If the second of three events has no full address, `at`
    // is {0, 2}: the second answer fills slot 2 and slot 1 stays empty.
    QList<qsizetype> at;
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (!events[i].jid.contains(QLatin1Char('@')))
            continue;
        lookups.append(_lookupOf(events[i]));
        at.append(i);
    }
    if (lookups.isEmpty())
        co_return out;
    QPointer<XmppService> self(this);
    const QList<ArchiveLookupResult> found = co_await _database->lookupArchivePage(std::move(lookups));
    if (!self)
        co_return QList<std::optional<PreparedIncoming>>(events.size());
    // Bounded by both sizes, so an answer shorter than the request leaves the remaining slots
    // empty.
    for (qsizetype k = 0; k < at.size() && k < found.size(); ++k)
        out[at[k]] = _prepareFromLookup(events[at[k]], found[k], countsUnread, backgroundRun);
    co_return out;
}

// Decides without suspending or writing, in a fixed order: tombstone, row with the same local id,
// own pending row, row with the same stanza id, new row. The first match settles it. Nullopt means
// nothing to write, and updates to an existing row carry an unread delta of 0, so a copy is not
// counted twice.
std::optional<PreparedIncoming> XmppService::_prepareFromLookup(const MessageEvent &event,
                                                                const ArchiveLookupResult &found,
                                                                bool countsUnread, bool backgroundRun) const
{
    if (!event.jid.contains(QLatin1Char('@')))
        return std::nullopt;
    const qint64 now = _clock->nowMs();
    // A copy without the server's stamp is placed by the server-corrected clock, never by the device's alone.
    const qint64 ts = event.serverStamp.value_or(serverNowMs());
    const QString body = event.body;
    const QString chat = bareJid(event.jid);
    const QString sender = senderOf(event, _ownBareJid);
    // A stored row answers only for its own sender and its own conversation.
    const auto foreign = [&](const ChatMessage &row) { return row.fromJid != sender || row.chatJid != chat; };

    if (found.dropForTombstone)
        return std::nullopt;

    if (auto row = found.byLocalId) {
        // A conflicting or retracted row ends the matter: the event is dropped and does not go on
        // to become a new row.
        if (foreign(*row) || row->isRetracted)
            return std::nullopt;
        // A preview row is completed from the real message. Its text is overwritten without an
        // edit mark, since the difference is not a correction.
        if (row->pushPreview) {
            row->pushPreview = false;
            if (!event.messageId.isEmpty())
                row->stanzaId = event.messageId;
            if (event.serverStamp) {
                row->serverTimestamp = event.serverStamp;
                row->timestamp = *event.serverStamp;
            }
            if (!body.isEmpty())
                row->body = body;
            markPlain(*row);
            // The attachment fields are replaced as a group, and only when the event has an
            // address for the media, so a copy without media does not wipe them.
            if (!event.mediaUrl.isEmpty()) {
                row->attachmentUrl = event.mediaUrl;
                row->attachmentMime = event.mediaMime;
                row->attachmentWidth = event.mediaWidth;
                row->attachmentHeight = event.mediaHeight;
                row->attachmentKey = event.mediaKey;
                row->attachmentNonce = event.mediaNonce;
                row->attachmentSha256 = event.mediaSha256;
                row->attachmentName = event.mediaName;
                row->attachmentSize = event.mediaSize;
            }
            return PreparedIncoming{*row, 0};
        }
        bool changed = false;
        if (!event.messageId.isEmpty() && row->stanzaId != event.messageId) {
            row->stanzaId = event.messageId;
            changed = true;
        }
        // A missing server time is filled from any copy; an existing one gives way only to an
        // earlier archive stamp from another second. With 12400 stored, an archive stamp of 12000
        // changes nothing, 9000 replaces it and 15000 is ignored.
        if (event.serverStamp
            && (!row->serverTimestamp
                || (event.fromArchive && !sameArchiveSecond(*row->serverTimestamp, *event.serverStamp)
                    && *event.serverStamp < *row->serverTimestamp))) {
            row->serverTimestamp = event.serverStamp;
            // An own message keeps the time it was sent at; the server's time is kept beside it.
            if (!row->isOutgoing)
                row->timestamp = *event.serverStamp;
            changed = true;
        }
        if (event.outgoing && row->raiseDeliveryStatus(1))
            changed = true;
        bool replaced = false;
        // A row that never had readable content (a message this device could not decrypt) is filled, not
        // edited, by the first readable copy.
        const bool unread = row->decryptState != QLatin1String("ok");
        // Its place was only the server's time of the unreadable copy; the readable one names the time it
        // was written at, where every device lists it.
        if (unread && event.serverStamp && row->timestamp != *event.serverStamp) {
            row->timestamp = *event.serverStamp;
            changed = true;
        }
        // A copy of the original never undoes a correction applied since.
        if (!body.isEmpty() && body != row->body && !row->isEdited) {
            if (!row->isEdited && !unread)
                markEdited(*row, row->editedAt ? row->editedAt : event.serverStamp ? event.serverStamp : now);
            row->body = body;
            if (!row->isOutgoing)
                markPlain(*row);
            replaced = true;
        }
        // A copy that brings nothing new causes no write.
        if (replaced || changed)
            return PreparedIncoming{*row, 0};
        return std::nullopt;
    }

    // An own message can come back without matching a local id, in which case the lookup's pending
    // row takes its stanza id. A server time already on the row is kept.
    if (event.outgoing) {
        if (auto row = found.pendingOutgoing) {
            row->stanzaId = event.messageId.isEmpty() ? std::nullopt : std::optional<QString>(event.messageId);
            if (event.serverStamp && !row->serverTimestamp)
                row->serverTimestamp = event.serverStamp;
            row->raiseDeliveryStatus(1);
            if (!body.isEmpty() && body != row->body) {
                row->body = body;
                markEdited(*row, row->editedAt ? row->editedAt : event.serverStamp ? event.serverStamp : now);
            }
            return PreparedIncoming{*row, 0};
        }
    }

    if (auto row = found.byStanzaId) {
        if (foreign(*row) || row->isRetracted)
            return std::nullopt;
        // For a match by stanza id only new text matters: stamps and delivery status stay
        // untouched, and a row that was corrected keeps its text.
        if (body.isEmpty() || body == row->body || row->isEdited)
            return std::nullopt;
        row->body = body;
        markEdited(*row, event.serverStamp ? event.serverStamp : row->editedAt ? row->editedAt : now);
        if (!row->isOutgoing)
            markPlain(*row);
        return PreparedIncoming{*row, 0};
    }

    ChatMessage m;
    // The origin id comes first because later copies and receipts are looked up by it as a local
    // id. The generated UUID ensures that the row has an id even when the event carries none.
    m.localId = !event.originId.isEmpty() ? event.originId
        : !event.localId.isEmpty()        ? event.localId
        : !event.messageId.isEmpty()      ? event.messageId
                                          : QUuid::createUuid().toString(QUuid::WithoutBraces);
    m.chatJid = chat;
    m.fromJid = event.outgoing ? _ownBareJid : chat;
    m.toJid = event.outgoing ? chat : _ownBareJid;
    m.body = body;
    m.timestamp = ts;
    m.serverTimestamp = event.serverStamp;
    m.stanzaId = event.messageId.isEmpty() ? std::nullopt : std::optional<QString>(event.messageId);
    m.isOutgoing = event.outgoing;
    markPlain(m);
    // Only a null string becomes an absent value; an empty but non-null one is stored as empty.
    const auto opt = [](const QString &text) {
        return text.isNull() ? std::nullopt : std::optional<QString>(text);
    };
    m.attachmentUrl = opt(event.mediaUrl);
    m.attachmentMime = opt(event.mediaMime);
    if (event.mediaWidth)
        m.attachmentWidth = *event.mediaWidth;
    if (event.mediaHeight)
        m.attachmentHeight = *event.mediaHeight;
    m.attachmentKey = opt(event.mediaKey);
    m.attachmentNonce = opt(event.mediaNonce);
    m.attachmentSha256 = opt(event.mediaSha256);
    m.attachmentName = opt(event.mediaName);
    m.attachmentSize = event.mediaSize;
    m.mamId = opt(event.archiveId);
    m.replyToStanzaId = opt(event.replyToId);
    m.forwardFromName = opt(event.forwardFromName);
    m.forwardFromChat = opt(event.forwardFromChat);
    m.forwardBody = opt(event.forwardBody);
    m.deliveryStatus = 1;
    const auto mark = _ownReadMarks.constFind(chat);
    // Another own device may have read past this message before it arrived here. With a mark of
    // 5000, a message at 4800 is stored as read and adds nothing, while one at 5200 is still
    // unread.
    const bool covered = !event.outgoing && mark != _ownReadMarks.constEnd() && *mark >= ts;
    const bool active = _activeConversation && *_activeConversation == event.jid;
    m.isRead = !event.outgoing && (active || covered);
    int unread = 0;
    // A live message counts unless its chat is open or the mark covers it. An archived one must
    // also fall in a pass that counts unread messages or in a background sync.
    if (!event.outgoing && !active && !covered)
        unread = (!event.fromArchive || countsUnread || backgroundRun) ? 1 : 0;
    return PreparedIncoming{m, unread};
}

void XmppService::_prefetchLinkPreview(const MessageEvent &event)
{
    // Bare addresses are compared, so a differing resource does not matter. Messages for
    // conversations that are not open fetch no preview.
    if (event.body.isEmpty() || !_activeConversation || bareJid(*_activeConversation) != bareJid(event.jid))
        return;
    if (_hooks.prefetchLinkPreview)
        _hooks.prefetchLinkPreview(event.body, event.fromArchive);
}

} // namespace ostrel
