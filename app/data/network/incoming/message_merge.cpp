// The incoming merge: the chat order, dispatch of parsed events, the live message path with its per-message
// write chain, and the decision whether a message is new or a copy of a stored one.
#include "data/network/incoming/message_merge.h"

#include "data/local/address_functions.h"
#include "data/local/chat_database.h"
#include "data/network/archive/archive_intake.h"
#include "data/network/connection/spawn_logged.h"
#include "data/network/incoming/chat_states.h"

#include <QPointer>
#include <QUuid>

namespace ostrel {

namespace {

// The archive stamps whole seconds: a time within the second it names already agrees with it.
bool sameArchiveSecond(qint64 timeMs, qint64 stampMs)
{
    // With a stamp of 5000, times from 5000 to 5999 agree; 4999 and 6000 do not.
    return timeMs >= stampMs && timeMs - stampMs < 1000;
}

// Has to give the same address that prepareFromLookup writes to fromJid of a new row. If the two
// differed, a later copy would be taken for a foreign one and ignored.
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

MessageMerge::MessageMerge(Link link) : _link(std::move(link)) {}

void MessageMerge::spawn(QCoro::Task<> task, const QString &tag)
{
    spawnLogged(std::move(task), tag, _link.log);
}

namespace {

// A map entry holds only the newest waiter of its chain, and that one completes after those before
// it, so waiting on it covers the whole chain. The shared pointers keep the waiters alive after
// their entries are erased.
std::vector<std::shared_ptr<ServiceWaiter<bool>>> turnsOf(
    const std::map<QString, std::shared_ptr<ServiceWaiter<bool>>> &chains)
{
    std::vector<std::shared_ptr<ServiceWaiter<bool>>> out;
    for (const auto &[key, waiter] : chains)
        out.push_back(waiter);
    return out;
}

} // namespace

std::vector<std::shared_ptr<ServiceWaiter<bool>>> MessageMerge::incomingTurns() const
{
    return turnsOf(_incomingChains);
}

std::vector<std::shared_ptr<ServiceWaiter<bool>>> MessageMerge::persistTurns() const
{
    return turnsOf(_persistChains);
}

// Runs one event through the merge in its chat's turn. Each call waits for the waiter it found
// under the chat and leaves its own for the next: with A, B and C arriving in that order, B waits
// for A and C waits for B. Other chats are not held up.
QCoro::Task<> MessageMerge::mergeStanza(std::optional<QString> identity, XmppEvent event)
{
    QPointer<MessageMerge> self(this);
    // Merged in the order of arrival within the chat: a correction never overtakes its message.
    const QString chat = bareJid(jidOf(event).value_or(QString()));
    std::shared_ptr<ServiceWaiter<bool>> previous;
    if (const auto it = _incomingChains.find(chat); it != _incomingChains.end())
        previous = it->second;
    auto mine = std::make_shared<ServiceWaiter<bool>>();
    // Nothing suspends between reading the previous waiter and installing this one, so two events
    // cannot end up waiting for the same predecessor and then run side by side.
    _incomingChains[chat] = mine;
    ServiceClock &clock = *_link.clock;
    if (previous && !previous->done())
        (void)co_await previous->wait(clock, std::nullopt);
    std::exception_ptr error;
    if (self) {
        try {
            co_await self->mergeUnlessStored(std::move(identity), std::move(event));
        } catch (...) {
            error = std::current_exception();
        }
    }
    // Completed on failure and after the object's end as well, since a later event of the chat may
    // be waiting for it. That is why the exception is held back and rethrown only at the end.
    mine->complete(true);
    if (self) {
        const auto it = self->_incomingChains.find(chat);
        // If a later event has already put its own waiter here, the entry stays. Erasing it would
        // let the next arrival start without waiting for that event.
        if (it != self->_incomingChains.end() && it->second == mine)
            self->_incomingChains.erase(it);
    }
    if (error)
        std::rethrow_exception(error);
}

// Shortcut without a store read or a coroutine for an archived message whose identity is its
// origin id; the archive intake does the copy check for it. False means that nothing was done and
// the event has to go through mergeStanza. An archived message identified by its id attribute
// alone does not qualify.
bool MessageMerge::mergeNow(const std::optional<QString> &identity, const XmppEvent &event)
{
    const auto *message = std::get_if<MessageEvent>(&event);
    if (!message || !isFromArchive(event) || identity != message->originId)
        return false;
    const auto it = _incomingChains.find(bareJid(jidOf(event).value_or(QString())));
    // While an earlier event of this chat is still being merged, the shortcut would overtake it,
    // so the event has to join the chain.
    if (it != _incomingChains.end() && !it->second->done())
        return false;
    noteArchiveTail(event);
    _link.archiveIntake().queueArchivePersist(*message);
    Q_EMIT published(event);
    return true;
}

QCoro::Task<> MessageMerge::mergeUnlessStored(std::optional<QString> identity, XmppEvent event)
{
    QPointer<MessageMerge> self(this);
    const auto *message = std::get_if<MessageEvent>(&event);
    // An archived message with no origin id but id "s9" has identity "s9", which differs from its
    // empty origin id, so it is checked here. One with origin id "a1" has identity "a1" and is
    // left to the archive intake, as are archived events that are not messages.
    const bool checkedLater = isFromArchive(event) && (!message || identity == message->originId);
    if (identity && _link.database && !checkedLater) {
        const auto stored = co_await _link.database->getByLocalId(*identity);
        if (!self)
            co_return;
        // A row that is stored but incomplete lets the event through, so that the merge can add
        // what the row lacks.
        if (ArchiveIntake::storedComplete(stored))
            co_return;
    }
    co_await handleIncoming(std::move(event));
}

std::optional<qint64> MessageMerge::archiveTailTsFor(const QString &peer) const
{
    const auto it = _archiveTailTs.constFind(peer);
    return it == _archiveTailTs.constEnd() ? std::nullopt : std::optional<qint64>(*it);
}

// Keeps the newest server stamp seen per address. Archive pages may bring older events later:
// after 500, a stamp of 300 changes nothing. The address is kept as the event gives it, not cut to
// the bare one, and archiveTailTsFor looks it up in the same form.
void MessageMerge::noteArchiveTail(const XmppEvent &event)
{
    const auto stamp = serverStampOf(event);
    const QString jid = jidOf(event).value_or(QString());
    if (stamp && jid.contains(QLatin1Char('@'))) {
        const auto it = _archiveTailTs.find(jid);
        if (it == _archiveTailTs.end() || *stamp > *it)
            _archiveTailTs.insert(jid, *stamp);
    }
}

// Archived receipts, corrections, retractions and reactions are only queued and leave before the
// publish at the end; an archived message is queued and still published at once. Live events are
// applied first and published afterwards. The event stays in this coroutine's frame, so the
// pointers into it remain valid across the waits.
QCoro::Task<> MessageMerge::handleIncoming(XmppEvent event)
{
    QPointer<MessageMerge> self(this);
    noteArchiveTail(event);
    const bool fromArchive = isFromArchive(event);
    const bool receipt = std::holds_alternative<DisplayedEvent>(event) || std::holds_alternative<DeliveredEvent>(event);
    if (fromArchive && receipt) {
        _link.archiveIntake().queueArchiveReceipt(std::move(event));
        co_return;
    }
    if (auto *message = std::get_if<MessageEvent>(&event)) {
        if (!fromArchive) {
            co_await handleLiveMessage(std::move(*message)); // the live path publishes it
            co_return;
        }
        _link.archiveIntake().queueArchivePersist(*message);
    } else if (std::holds_alternative<EditedEvent>(event) || std::holds_alternative<RetractedEvent>(event)) {
        if (fromArchive) {
            _link.archiveIntake().queueArchiveAction(std::move(event));
            co_return;
        }
        if (const auto *edited = std::get_if<EditedEvent>(&event))
            co_await applyEdit(*edited);
        else
            co_await applyRetraction(std::get<RetractedEvent>(event));
    } else if (const auto *reactions = std::get_if<ReactionsEvent>(&event)) {
        if (fromArchive) {
            _link.archiveIntake().queueArchiveReaction(*reactions);
            co_return;
        }
        co_await applyReactions(*reactions);
    } else if (const auto *state = std::get_if<ChatStateEvent>(&event)) {
        co_await _link.chatStates->applyChatState(*state);
    } else if (const auto *delivered = std::get_if<DeliveredEvent>(&event)) {
        (void)co_await applyDelivered(*delivered);
    } else if (const auto *displayed = std::get_if<DisplayedEvent>(&event)) {
        (void)co_await applyDisplayed(*displayed);
    } else if (const auto *deleted = std::get_if<ConversationDeletedEvent>(&event)) {
        co_await _link.applyConversationDeleted(*deleted);
    }
    if (!self)
        co_return;
    Q_EMIT published(event);
}

QCoro::Task<> MessageMerge::handleLiveMessage(MessageEvent event)
{
    QPointer<MessageMerge> self(this);
    // Asked before the message is written: afterwards the lookup would find the row just stored
    // and every message would look like a copy.
    const bool already = co_await alreadyHaveMessage(event);
    if (!self)
        co_return;
    co_await persistIncoming(event);
    if (!self)
        co_return;
    // From here on a known copy is treated like an archived one, so it triggers no receipt or read
    // mark, and listeners see the flag. Set before persistIncoming, it would also change how the
    // message is stored and whether session activity moves.
    if (already)
        event.fromArchive = true;
    const QString id = event.originId.isEmpty() ? event.messageId : event.originId;
    if (!event.outgoing && !event.fromArchive && !id.isEmpty()) {
        if (event.receiptRequested)
            spawn(_link.sendReceipt(event.jid, id), QStringLiteral("[send]"));
        if (_activeConversation && *_activeConversation == event.jid) {
            spawn(_link.markRead(event.jid, id), QStringLiteral("[send]"));
            spawn(clearChatNotifications(event.jid), QStringLiteral("[push]"));
        }
    }
    Q_EMIT published(event);
}

// The origin id is compared with local ids because new rows take it as their local id. The stanza
// id catches copies that come without an origin id. With no database nothing counts as known.
QCoro::Task<bool> MessageMerge::alreadyHaveMessage(MessageEvent event)
{
    if (!_link.database)
        co_return false;
    ChatDatabase *db = _link.database;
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

QCoro::Task<> MessageMerge::persistIncoming(MessageEvent event)
{
    if (!event.jid.contains(QLatin1Char('@')))
        co_return;
    // Copies of one message with the same ids share a key, for example "bob@host|o1|s7", or
    // "bob@host||s7" without an origin id. They are stored one after the other, so the second
    // one's lookup finds the first one's row and does not create another.
    const QString key = bareJid(event.jid) + QLatin1Char('|') + event.originId + QLatin1Char('|') + event.messageId;
    std::shared_ptr<ServiceWaiter<bool>> previous;
    if (const auto it = _persistChains.find(key); it != _persistChains.end())
        previous = it->second;
    auto mine = std::make_shared<ServiceWaiter<bool>>();
    _persistChains[key] = mine;
    QPointer<MessageMerge> self(this);
    ServiceClock &clock = *_link.clock;
    if (previous && !previous->done())
        (void)co_await previous->wait(clock, std::nullopt);

    std::exception_ptr error;
    if (self) {
        try {
            co_await self->persistIncomingBody(event);
        } catch (...) {
            error = std::current_exception();
        }
    }
    // As in mergeStanza, the turn ends before a failure is passed on, or the next copy would be
    // left waiting.
    mine->complete(true);
    if (self) {
        const auto it = self->_persistChains.find(key);
        if (it != self->_persistChains.end() && it->second == mine)
            self->_persistChains.erase(it);
    }
    if (error)
        std::rethrow_exception(error);
}

// Stores one message and then runs what depends on the stored row: held actions, session activity,
// link preview and backup. Those steps use the row that upsertMessage returned, not the prepared
// one.
QCoro::Task<> MessageMerge::persistIncomingBody(MessageEvent event)
{
    if (!event.jid.contains(QLatin1Char('@')) || !_link.database)
        co_return;
    QPointer<MessageMerge> self(this);
    ChatDatabase *db = _link.database;
    // Only a live message from the peer ends its typing state; an archived or own one says nothing
    // about what the peer is doing now.
    if (!event.fromArchive && !event.outgoing)
        _link.chatStates->clearComposing(event.jid);
    const auto prepared = co_await prepareIncoming(event);
    // No prepared row also means that a copy brought nothing new, so a plain duplicate stops here
    // and moves neither session activity nor backup.
    if (!self || !prepared)
        co_return;
    const ChatMessage stored = co_await db->upsertMessage(prepared->message, event.fromArchive);
    if (!self)
        co_return;
    _link.noteMessageTime(stored.timestamp);
    QStringList storedIds{stored.localId, stored.stanzaId.value_or(QString())};
    co_await applyHeldActions(std::move(storedIds));
    if (!self)
        co_return;
    // A live message moves the conversation's activity even with a delta of 0, as for an own
    // message. An archived one does so only when it adds to the unread count.
    if (prepared->unreadDelta > 0 || !event.fromArchive) {
        co_await db->bumpSessionActivity(stored.chatJid, stored.timestamp, prepared->unreadDelta);
        if (!self)
            co_return;
    }
    prefetchLinkPreview(event);
    if (!event.fromArchive)
        _link.scheduleE2eBackupSoon();
}

QCoro::Task<std::optional<PreparedIncoming>> MessageMerge::prepareIncoming(MessageEvent event,
                                                                           std::optional<bool> incrementUnread,
                                                                           std::optional<bool> inBackgroundSync)
{
    if (!event.jid.contains(QLatin1Char('@')) || !_link.database)
        co_return std::nullopt;
    // Both flags are read before the lookup suspends, so the decision uses the state at the time
    // of the call even if a sync starts or ends meanwhile.
    const bool countsUnread = incrementUnread.value_or(_link.incrementsUnread());
    const bool backgroundRun = inBackgroundSync.value_or(_link.inBackgroundSync());
    QPointer<MessageMerge> self(this);
    QList<ArchiveLookup> lookups;
    lookups.append(lookupOf(event));
    const QList<ArchiveLookupResult> found = co_await _link.database->lookupArchivePage(std::move(lookups));
    if (!self || found.isEmpty())
        co_return std::nullopt;
    co_return prepareFromLookup(event, found.front(), countsUnread, backgroundRun);
}

ArchiveLookup MessageMerge::lookupOf(const MessageEvent &event) const
{
    ArchiveLookup lookup;
    lookup.chatJid = bareJid(event.jid);
    // The same fallback as for the time of a new row in prepareFromLookup, so that the lookup and
    // the row are placed by the same clock.
    lookup.time = event.serverStamp ? *event.serverStamp : _link.serverNowMs();
    lookup.originId = event.originId;
    lookup.stanzaId = event.messageId;
    lookup.outgoing = event.outgoing;
    lookup.body = event.body;
    return lookup;
}

QCoro::Task<QList<std::optional<PreparedIncoming>>> MessageMerge::prepareIncomingBatch(QList<MessageEvent> events)
{
    QList<std::optional<PreparedIncoming>> out(events.size());
    if (!_link.database)
        co_return out;
    const bool countsUnread = _link.incrementsUnread();
    const bool backgroundRun = _link.inBackgroundSync();
    QList<ArchiveLookup> lookups;
    // Maps each lookup back to its event. If the second of three events has no "@" in its address,
    // two lookups are made, this list holds 0 and 2, and out[1] stays empty.
    QList<qsizetype> at;
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (!events[i].jid.contains(QLatin1Char('@')))
            continue;
        lookups.append(lookupOf(events[i]));
        at.append(i);
    }
    if (lookups.isEmpty())
        co_return out;
    QPointer<MessageMerge> self(this);
    const QList<ArchiveLookupResult> found = co_await _link.database->lookupArchivePage(std::move(lookups));
    // The result keeps one entry per event even here, because callers match results to events by
    // position.
    if (!self)
        co_return QList<std::optional<PreparedIncoming>>(events.size());
    for (qsizetype k = 0; k < at.size() && k < found.size(); ++k)
        out[at[k]] = prepareFromLookup(events[at[k]], found[k], countsUnread, backgroundRun);
    co_return out;
}

// Decides what one event does to the store, without writing. Matches are tried in order: local id,
// then for own messages a pending row, then stanza id; with none of them a new row is built. An
// empty result means nothing to write. Updates of existing rows carry an unread delta of 0, so
// only a new row can raise the count.
std::optional<PreparedIncoming> MessageMerge::prepareFromLookup(const MessageEvent &event,
                                                                const ArchiveLookupResult &found,
                                                                bool countsUnread, bool backgroundRun) const
{
    if (!event.jid.contains(QLatin1Char('@')))
        return std::nullopt;
    const auto now = [this] { return _link.clock->nowMs(); };
    // A copy without the server's stamp is placed by the server-corrected clock, never by the device's alone.
    const qint64 ts = event.serverStamp ? *event.serverStamp : _link.serverNowMs();
    const QString body = event.body;
    const QString chat = bareJid(event.jid);
    const QString sender = senderOf(event, _link.ownBareJid);
    // A stored row answers only for its own sender and its own conversation.
    const auto foreign = [&](const ChatMessage &row) { return row.fromJid != sender || row.chatJid != chat; };

    if (found.dropForTombstone)
        return std::nullopt;

    if (auto row = found.byLocalId) {
        // The event is dropped, not stored under the same id, when the row belongs to another
        // sender or chat. A retracted row is left alone too, or a late copy would bring its
        // content back.
        if (foreign(*row) || row->isRetracted)
            return std::nullopt;
        // A row flagged as a preview is filled from the full message. Its text may differ from the
        // real body, but replacing it is no correction, so isEdited is not set. Fields the event
        // leaves empty keep the row's values.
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
        // A missing server time is filled in from any copy; an existing one gives way only to an
        // earlier archive stamp outside its second. With 12400 stored, an archive stamp of 12000
        // changes nothing, 9000 replaces it, and 15000 is ignored.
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
        // was written at, where every device lists it. Both times move, or the next store of the row puts it
        // back at the unreadable copy's.
        if (unread && event.serverStamp
            && (row->timestamp != *event.serverStamp || row->serverTimestamp != event.serverStamp)) {
            row->timestamp = *event.serverStamp;
            row->serverTimestamp = event.serverStamp;
            changed = true;
        }
        // A copy of the original never undoes a correction applied since.
        if (!body.isEmpty() && body != row->body && !row->isEdited) {
            // A readable row with body "helo" that meets a copy saying "hello" stamped 5000
            // becomes edited at 5000, unless it already has an edit time. Without a stamp the
            // clock's current time is used.
            if (!row->isEdited && !unread)
                markEdited(*row, row->editedAt ? row->editedAt : event.serverStamp ? event.serverStamp : now());
            row->body = body;
            if (!row->isOutgoing)
                markPlain(*row);
            replaced = true;
        }
        if (replaced || changed)
            return PreparedIncoming{*row, 0};
        // An identical copy costs no write.
        return std::nullopt;
    }

    if (event.outgoing) {
        // An own copy that matched no local id is joined to the pending row the lookup paired with
        // it. The row keeps its local id and its timestamp and gains the stanza id; without this
        // step the copy could end up as a second row.
        if (auto row = found.pendingOutgoing) {
            row->stanzaId = event.messageId.isEmpty() ? std::nullopt : std::optional<QString>(event.messageId);
            if (event.serverStamp && !row->serverTimestamp)
                row->serverTimestamp = event.serverStamp;
            row->raiseDeliveryStatus(1);
            if (!body.isEmpty() && body != row->body) {
                row->body = body;
                markEdited(*row, row->editedAt ? row->editedAt : event.serverStamp ? event.serverStamp : now());
            }
            return PreparedIncoming{*row, 0};
        }
    }

    if (auto row = found.byStanzaId) {
        if (foreign(*row) || row->isRetracted)
            return std::nullopt;
        if (body.isEmpty() || body == row->body || row->isEdited)
            return std::nullopt;
        row->body = body;
        // The order differs from the local id branch: here the event's stamp goes before an edit
        // time already on the row. With a stamp of 9000 and a stored 7000 the result is 9000,
        // where the other branch keeps 7000.
        markEdited(*row, event.serverStamp ? event.serverStamp : row->editedAt ? row->editedAt : now());
        if (!row->isOutgoing)
            markPlain(*row);
        return PreparedIncoming{*row, 0};
    }

    ChatMessage m;
    // The origin id comes first because getByLocalId is called with it when later copies are
    // checked. An event with only messageId "s9" is stored under "s9"; one with no id at all gets
    // a fresh UUID, so that the row still has a key.
    m.localId = !event.originId.isEmpty() ? event.originId
        : !event.localId.isEmpty()        ? event.localId
        : !event.messageId.isEmpty()      ? event.messageId
                                          : QUuid::createUuid().toString(QUuid::WithoutBraces);
    m.chatJid = chat;
    m.fromJid = event.outgoing ? _link.ownBareJid : chat;
    m.toJid = event.outgoing ? chat : _link.ownBareJid;
    m.body = body;
    m.timestamp = ts;
    m.serverTimestamp = event.serverStamp;
    m.stanzaId = event.messageId.isEmpty() ? std::nullopt : std::optional<QString>(event.messageId);
    m.isOutgoing = event.outgoing;
    markPlain(m);
    const auto opt = [](const QString &text) {
        // Tests for null, not for empty: an empty but non-null text is stored as a value, and only
        // a null one becomes "none".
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
    // The own read mark covers messages up to and including its time: with a mark of 8000, a
    // message at 8000 is stored as read and one at 8001 is not.
    const bool covered = !event.outgoing && mark != _ownReadMarks.constEnd() && *mark >= ts;
    const bool active = _activeConversation && *_activeConversation == event.jid;
    m.isRead = !event.outgoing && (active || covered);
    int unread = 0;
    if (!event.outgoing && !active && !covered)
        unread = (!event.fromArchive || countsUnread || backgroundRun) ? 1 : 0;
    return PreparedIncoming{m, unread};
}

void MessageMerge::prefetchLinkPreview(const MessageEvent &event)
{
    // Previews are fetched ahead only for the open conversation. Both addresses are cut to the
    // bare form, so a resource on either side does not prevent the match.
    if (event.body.isEmpty() || !_activeConversation || bareJid(*_activeConversation) != bareJid(event.jid))
        return;
    const XmppServiceHooks &hooks = _link.hooks();
    if (hooks.prefetchLinkPreview)
        hooks.prefetchLinkPreview(event.body, event.fromArchive);
}

} // namespace ostrel
