// Receipts, read markers, corrections, retractions and reactions applied to the rows they name.
#include "data/network/xmpp_service.h"

#include "data/local/address_functions.h"
#include "data/local/chat_database.h"
#include "data/network/host/ostrel_push.h"

#include <algorithm>

namespace ostrel {

namespace {

// A peer may only touch messages of its own conversation; another device of the own account any of them.
template <class Event>
bool inSendersConversation(const ChatMessage &target, const Event &event)
{
    return event.outgoing || target.chatJid == bareJid(event.jid);
}

} // namespace

// The id is tried as a local id first and as a stanza id only when that misses. A null or empty
// id, or a service with no database, gives nullopt, so callers that stop on a missing target never
// use a null database pointer.
QCoro::Task<std::optional<ChatMessage>> XmppService::_findByReceiptId(std::optional<QString> id)
{
    if (!id || id->isEmpty() || !_database)
        co_return std::nullopt;
    ChatDatabase *db = _database;
    if (auto byLocal = co_await db->getByLocalId(*id))
        co_return byLocal;
    co_return co_await db->getByStanzaId(*id);
}

// True means that the row's status rose and the row was written. A receipt that raises nothing,
// such as a repeated one, ends without a write.
QCoro::Task<bool> XmppService::_applyDelivered(DeliveredEvent event)
{
    // The service may be destroyed while a lookup is awaited, so `self` is tested after the
    // suspension before anything else is touched.
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    auto target = co_await _findByReceiptId(event.messageId);
    if (!self || !target || !inSendersConversation(*target, event) || !target->raiseDeliveryStatus(1))
        co_return false;
    (void)co_await db->upsertMessage(*target);
    co_return true;
}

QCoro::Task<bool> XmppService::_applyDisplayed(DisplayedEvent event)
{
    // A marker from another device of the own account says that this account has read the chat. It
    // therefore marks incoming rows and leaves the delivery status of own messages alone.
    if (event.outgoing)
        co_return co_await _applyOwnRead(event.jid, event.serverStamp);
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    auto target = co_await _findByReceiptId(event.messageId);
    if (!self || !target || !inSendersConversation(*target, event))
        co_return false;
    // The result is kept rather than returned at once, because the sweep below has to run even
    // when this row already stood at 2.
    const bool rose = target->raiseDeliveryStatus(2);
    if (rose) {
        (void)co_await db->upsertMessage(*target);
        if (!self)
            co_return true;
    }
    // A marker covers more than the row it names: the target's timestamp is the limit for the
    // other outgoing rows of that chat. The result is true if either the target or one of those
    // changed.
    const int others = co_await db->markOutgoingReadThrough(target->chatJid, target->timestamp);
    co_return rose || others > 0;
}

QCoro::Task<bool> XmppService::_applyOwnRead(QString chat, std::optional<qint64> throughMs)
{
    if (!chat.contains(QLatin1Char('@')) || !_database)
        co_return false;
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    const QString key = normalizeJid(chat);
    // Without a server stamp the chat counts as read up to its latest stored message.
    std::optional<qint64> mark = throughMs;
    if (!mark)
        mark = co_await db->latestTimestamp(key);
    if (!self)
        co_return false;
    // The mark only moves forward. With 5000 on record, a late marker for 3000 leaves 5000 in
    // place. _prepareFromLookup reads the same map, so a message stored later but stamped at or
    // before the mark starts out as read.
    if (mark && *mark > _ownReadMarks.value(key, 0))
        _ownReadMarks.insert(key, *mark);
    // Read back from the map instead of using `mark`, so an older marker still applies the
    // furthest point known. It is nullopt only if no mark was ever recorded for this chat.
    const auto it = _ownReadMarks.constFind(key);
    const std::optional<qint64> through = it == _ownReadMarks.constEnd() ? std::nullopt : std::optional<qint64>(*it);
    co_await db->markIncomingRead(key, through);
    co_await db->refreshSessionUnread(key);
    if (self)
        co_await self->_clearChatNotifications(key);
    co_return true;
}

// Held actions live in two places: _heldActions groups them by target id, and _heldActionOrder
// lists id and ticket by arrival. _heldActionCount follows the first, so it must change with every
// insertion and removal there.
void XmppService::_holdAction(const XmppEvent &event, quint64 ticket)
{
    // Bounded: the oldest held actions go first.
    while (_heldActionCount >= kMaxHeldActions && !_heldActionOrder.isEmpty()) {
        // The entry may belong to an action that was taken already. Then nothing is removed, the
        // count stays as it is and the loop goes on to the next oldest.
        const auto [id, oldest] = _heldActionOrder.takeFirst();
        (void)_takeHeldAction(id, oldest);
    }
    // The order list keeps entries of actions applied since; it is trimmed when they dominate.
    if (_heldActionOrder.size() > 2 * std::max(_heldActionCount, 64)) {
        // With 10 held actions the list is rebuilt once it exceeds 128 entries, with 100 once it
        // exceeds 200. An entry survives if its ticket is still held under its id; the id alone is
        // not enough, as several actions can wait for one message.
        QList<std::pair<QString, quint64>> live;
        for (const auto &entry : std::as_const(_heldActionOrder)) {
            const auto it = _heldActions.constFind(entry.first);
            if (it != _heldActions.constEnd()
                && std::any_of(it->begin(), it->end(), [&](const HeldAction &h) { return h.ticket == entry.second; }))
                live.append(entry);
        }
        _heldActionOrder = std::move(live);
    }
    const QString id = targetIdOf(event).value_or(QString());
    _heldActions[id].append(HeldAction{ticket, event});
    _heldActionOrder.append({id, ticket});
    ++_heldActionCount;
}

// Works as a claim: true goes only to the caller that really removed the ticket, so one action
// cannot be applied by two coroutines.
bool XmppService::_takeHeldAction(const QString &id, quint64 ticket)
{
    const auto it = _heldActions.find(id);
    if (it == _heldActions.end())
        return false;
    const qsizetype removed = it->removeIf([ticket](const HeldAction &held) { return held.ticket == ticket; });
    if (it->isEmpty())
        _heldActions.erase(it);
    _heldActionCount -= int(removed);
    return removed > 0;
}

QCoro::Task<std::optional<ChatMessage>> XmppService::_findActionTarget(XmppEvent event)
{
    QPointer<XmppService> self(this);
    const QString id = targetIdOf(event).value_or(QString());
    auto target = co_await _findByReceiptId(id);
    if (!self || target || id.isEmpty() || !_database)
        co_return target;
    // Not stored yet: held until a write stores it. Looked up once more, as a write may have landed while the
    // first lookup was answered; whoever takes the held action applies it.
    const quint64 ticket = ++_heldActionTicket;
    _holdAction(event, ticket);
    target = co_await _findByReceiptId(id);
    // With no row found, the action stays held for a later write. With a row found but the ticket
    // gone, _applyHeldActions or the size limit has already taken the action, and returning
    // nothing keeps the caller from applying it again.
    if (!self || !target || !_takeHeldAction(id, ticket))
        co_return std::nullopt;
    co_return target;
}

// Called with the ids of rows just stored. Replay goes through the normal appliers, so their
// sender and conversation checks hold here too, and an action whose target is still not found is
// held again under a new ticket.
QCoro::Task<> XmppService::_applyHeldActions(QStringList ids)
{
    if (_heldActions.isEmpty())
        co_return;
    QPointer<XmppService> self(this);
    QList<HeldAction> ready;
    for (const QString &id : ids) {
        if (id.isEmpty())
            continue;
        const auto it = _heldActions.find(id);
        if (it == _heldActions.end())
            continue;
        // All matching actions leave the map before the first co_await, so an overlapping call
        // cannot replay them. Their order entries stay behind and are skipped or trimmed by
        // _holdAction.
        ready.append(*it);
        _heldActionCount -= int(it->size());
        _heldActions.erase(it);
    }
    if (ready.isEmpty())
        co_return;
    // Collecting by id loses the order of arrival, and the tickets restore it. A retraction with
    // ticket 3 under one id runs before a correction with ticket 4 under the other, which then
    // finds the row retracted and stops.
    std::sort(ready.begin(), ready.end(), [](const HeldAction &a, const HeldAction &b) { return a.ticket < b.ticket; });
    for (const HeldAction &held : ready) {
        if (const auto *edited = std::get_if<EditedEvent>(&held.event))
            co_await _applyEdit(*edited);
        else if (const auto *retracted = std::get_if<RetractedEvent>(&held.event))
            co_await _applyRetraction(*retracted);
        else if (const auto *reactions = std::get_if<ReactionsEvent>(&held.event))
            co_await _applyReactions(*reactions);
        if (!self)
            co_return;
    }
}

QCoro::Task<> XmppService::_applyEdit(EditedEvent event)
{
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    const QString sender = event.outgoing ? _ownBareJid : bareJid(event.jid);
    auto target = co_await _findActionTarget(event);
    // Being in the right conversation is not enough: only the author of a message may correct it,
    // and a retracted one stays retracted.
    if (!self || !target || target->fromJid != sender || !inSendersConversation(*target, event) || target->isRetracted)
        co_return;
    // An older correction (an archive pass after a newer one) leaves the newer text.
    if (event.serverStamp && target->isEdited && target->editedAt && *event.serverStamp < *target->editedAt)
        co_return;
    // A null body keeps the text and merely marks the row as edited, while an empty but non-null
    // body replaces the text.
    const QString body = event.body.isNull() ? target->body : event.body;
    if (target->isEdited && target->body == body)
        co_return;
    target->body = body;
    target->isEdited = true;
    // Without a server stamp the edit time never moves back: with 9000 stored and a clock at 8500
    // it stays 9000.
    target->editedAt = event.serverStamp ? event.serverStamp
        : target->editedAt             ? std::max(*target->editedAt, _clock->nowMs())
                                       : _clock->nowMs();
    (void)co_await db->upsertMessage(*target);
}

QCoro::Task<> XmppService::_applyRetraction(RetractedEvent event)
{
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    const QString sender = event.outgoing ? _ownBareJid : bareJid(event.jid);
    auto target = co_await _findActionTarget(event);
    if (!self || !target || target->fromJid != sender || !inSendersConversation(*target, event) || target->isRetracted)
        co_return;
    target->retract();
    (void)co_await db->upsertMessage(*target);
}

QCoro::Task<> XmppService::_applyReactions(ReactionsEvent event)
{
    if (event.messageId.isEmpty())
        co_return;
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    const QString reactor = event.outgoing ? ChatMessage::kMe : bareJid(event.jid);
    if (reactor.isEmpty())
        co_return;
    auto target = co_await _findActionTarget(event);
    // There is no author check as for corrections, since people react to messages written by
    // others.
    if (!self || !target || target->isRetracted || !inSendersConversation(*target, event))
        co_return;
    // A reactor's set is replaced only by a newer one (an archive pass after a live update leaves it).
    const QString key = target->localId + QChar(0) + reactor;
    const qint64 at = event.serverStamp.value_or(_clock->nowMs());
    if (const auto seen = _reactionStamps.constFind(key); seen != _reactionStamps.constEnd() && at < *seen)
        co_return;
    // Bounds the memory by emptying the whole map. Ordering for a reactor then starts again from
    // the next stamp recorded.
    if (_reactionStamps.size() >= kMaxHeldActions * 4)
        _reactionStamps.clear();
    _reactionStamps.insert(key, at);
    target->setReactorReactions(reactor, event.reactionEmojis);
    co_await db->updateMessageReactions(*target);
}

// The chat is taken by value because callers also hand this coroutine to _spawn without awaiting
// it, and a reference might outlive its string.
QCoro::Task<> XmppService::_clearChatNotifications(QString chat)
{
    try {
        co_await OstrelPush::clearChat(std::move(chat));
    } catch (const std::exception &) {
        // No host channel (tests, or a host without notifications): nothing to clear.
    }
}

} // namespace ostrel
