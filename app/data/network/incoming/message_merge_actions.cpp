// Receipts, read markers, corrections, retractions and reactions applied to the rows they name.
#include "data/network/incoming/message_merge.h"

#include "data/local/address_functions.h"
#include "data/local/chat_database.h"
#include "data/network/host/ostrel_push.h"

#include <QPointer>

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

// The local id is tried before the stanza id, so when both lookups could match, the row with that
// local id wins. A missing or empty id, or a missing database, gives none; callers rely on this,
// as they use the database only once a target was found. The database pointer is copied before the
// first wait, so the second lookup does not read it through `this`.
QCoro::Task<std::optional<ChatMessage>> MessageMerge::findByReceiptId(std::optional<QString> id)
{
    if (!id || id->isEmpty() || !_link.database)
        co_return std::nullopt;
    ChatDatabase *db = _link.database;
    if (auto byLocal = co_await db->getByLocalId(*id))
        co_return byLocal;
    co_return co_await db->getByStanzaId(*id);
}

// The row is written only when `raiseDeliveryStatus(1)` reports a rise, so a receipt that raises
// nothing ends here with false. The merge may be destroyed during a wait; `self` turns null then
// and the coroutine stops.
QCoro::Task<bool> MessageMerge::applyDelivered(DeliveredEvent event)
{
    QPointer<MessageMerge> self(this);
    ChatDatabase *db = _link.database;
    auto target = co_await findByReceiptId(event.messageId);
    if (!self || !target || !inSendersConversation(*target, event) || !target->raiseDeliveryStatus(1))
        co_return false;
    (void)co_await db->upsertMessage(*target);
    co_return true;
}

// An outgoing marker means the account itself read the chat and goes to `applyOwnRead`. An
// incoming one raises the named message to status 2, one above the 1 of `applyDelivered`, and then
// covers the outgoing messages of that chat through its timestamp.
QCoro::Task<bool> MessageMerge::applyDisplayed(DisplayedEvent event)
{
    if (event.outgoing)
        co_return co_await applyOwnRead(event.jid, event.serverStamp);
    QPointer<MessageMerge> self(this);
    ChatDatabase *db = _link.database;
    auto target = co_await findByReceiptId(event.messageId);
    if (!self || !target || !inSendersConversation(*target, event))
        co_return false;
    const bool rose = target->raiseDeliveryStatus(2);
    if (rose) {
        (void)co_await db->upsertMessage(*target);
        // The row is already changed at this point, so the answer is true even though the merge is
        // gone.
        if (!self)
            co_return true;
    }
    const int others = co_await db->markOutgoingReadThrough(target->chatJid, target->timestamp);
    // True also when only other rows moved: with the named message already at 2 and three others
    // marked, `rose` is false and `others` is 3.
    co_return rose || others > 0;
}

// The read mark of a chat only moves forward, and the store is given the kept mark, not the one
// just received. An address without `@` is refused.
QCoro::Task<bool> MessageMerge::applyOwnRead(QString chat, std::optional<qint64> throughMs)
{
    if (!chat.contains(QLatin1Char('@')) || !_link.database)
        co_return false;
    QPointer<MessageMerge> self(this);
    ChatDatabase *db = _link.database;
    const QString key = _link.normalizeJid(chat);
    std::optional<qint64> mark = throughMs;
    if (!mark)
        mark = co_await db->latestTimestamp(key);
    if (!self)
        co_return false;
    // With 900 kept, a marker for 700 leaves 900 and the rows are marked through 900; one for 1200
    // replaces it. The comparison runs after the wait above, so it sees a mark that another call
    // set meanwhile.
    if (mark && *mark > _ownReadMarks.value(key, 0))
        _ownReadMarks.insert(key, *mark);
    const auto it = _ownReadMarks.constFind(key);
    // None when the chat has no mark at all, for example when no time was given and the store had
    // no newest message to take one from.
    const std::optional<qint64> through = it == _ownReadMarks.constEnd() ? std::nullopt : std::optional<qint64>(*it);
    co_await db->markIncomingRead(key, through);
    co_await db->refreshSessionUnread(key);
    if (self)
        co_await clearChatNotifications(key);
    co_return true;
}

void MessageMerge::holdAction(const XmppEvent &event, quint64 ticket)
{
    // Bounded: the oldest held actions go first.
    while (_heldActionCount >= kMaxHeldActions && !_heldActionOrder.isEmpty()) {
        // An order entry may name an action that was taken long ago. `takeHeldAction` then removes
        // nothing and the count stays, so the loop goes on until a live action is dropped.
        const auto [id, oldest] = _heldActionOrder.takeFirst();
        (void)takeHeldAction(id, oldest);
    }
    // The order list keeps entries of actions applied since; it is trimmed when they dominate.
    if (_heldActionOrder.size() > 2 * std::max(_heldActionCount, 64)) {
        // The floor of 64 keeps short lists from being rebuilt often: with 10 actions held, the
        // list is rebuilt once it has more than 128 entries, and comes out with the 10 that are
        // still held, in their old order.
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

// Removing the action is what claims it: the caller that gets true is the one to apply it, and a
// later caller with the same ticket gets false. An id with no actions left loses its entry, which
// keeps the `isEmpty` test in `applyHeldActions` meaningful.
bool MessageMerge::takeHeldAction(const QString &id, quint64 ticket)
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

QCoro::Task<std::optional<ChatMessage>> MessageMerge::findActionTarget(XmppEvent event)
{
    QPointer<MessageMerge> self(this);
    const QString id = targetIdOf(event).value_or(QString());
    auto target = co_await findByReceiptId(id);
    if (!self || target || id.isEmpty() || !_link.database)
        co_return target;
    // Not stored yet: held until a write stores it. Looked up once more, as a write may have landed while the
    // first lookup was answered; whoever takes the held action applies it.
    const quint64 ticket = ++_heldActionTicket;
    // Holding comes before the second lookup. The other way round, a write landing between the two
    // would find nothing held, and the action would wait for a message already stored.
    holdAction(event, ticket);
    target = co_await findByReceiptId(id);
    // Without a target the action stays held. If `applyHeldActions` took it during the lookup, the
    // claim fails and none is returned, so the action is not applied twice.
    if (!self || !target || !takeHeldAction(id, ticket))
        co_return std::nullopt;
    co_return target;
}

// An action whose target is still not found goes back to being held under a new ticket, because
// each apply method goes through `findActionTarget` again.
QCoro::Task<> MessageMerge::applyHeldActions(QStringList ids)
{
    if (_heldActions.isEmpty())
        co_return;
    QPointer<MessageMerge> self(this);
    QList<HeldAction> ready;
    for (const QString &id : ids) {
        if (id.isEmpty())
            continue;
        const auto it = _heldActions.find(id);
        if (it == _heldActions.end())
            continue;
        // The actions leave the table before the first wait below, so a second run for the same
        // ids, or an id listed twice, does not pick them up again.
        ready.append(*it);
        _heldActionCount -= int(it->size());
        _heldActions.erase(it);
    }
    if (ready.isEmpty())
        co_return;
    // Actions for one message can be held under different ids of it. Tickets restore their order
    // of arrival: ticket 4 under one id is applied before ticket 7 under another, whichever id was
    // listed first.
    std::sort(ready.begin(), ready.end(), [](const HeldAction &a, const HeldAction &b) { return a.ticket < b.ticket; });
    for (const HeldAction &held : ready) {
        if (const auto *edited = std::get_if<EditedEvent>(&held.event))
            co_await applyEdit(*edited);
        else if (const auto *retracted = std::get_if<RetractedEvent>(&held.event))
            co_await applyRetraction(*retracted);
        else if (const auto *reactions = std::get_if<ReactionsEvent>(&held.event))
            co_await applyReactions(*reactions);
        if (!self)
            co_return;
    }
}

// Only the author's own correction counts: `fromJid` must equal the sender, and the chat must
// match too. A retracted message takes no more corrections.
QCoro::Task<> MessageMerge::applyEdit(EditedEvent event)
{
    QPointer<MessageMerge> self(this);
    ChatDatabase *db = _link.database;
    const QString sender = event.outgoing ? _link.ownBareJid : bareJid(event.jid);
    auto target = co_await findActionTarget(event);
    if (!self || !target || target->fromJid != sender || !inSendersConversation(*target, event) || target->isRetracted)
        co_return;
    // An older correction (an archive pass after a newer one) leaves the newer text.
    if (event.serverStamp && target->isEdited && target->editedAt && *event.serverStamp < *target->editedAt)
        co_return;
    // A null body, as the parser leaves it when the correction has no `body` element, keeps the
    // stored text. Repeating the text of an edited message writes nothing, while a first
    // correction with unchanged text still marks it as edited.
    const QString body = event.body.isNull() ? target->body : event.body;
    if (target->isEdited && target->body == body)
        co_return;
    target->body = body;
    target->isEdited = true;
    // Without a server stamp the clock is used but never moves the edit time back: with 5000
    // stored and the clock at 4000, it stays 5000.
    target->editedAt = event.serverStamp ? event.serverStamp
        : target->editedAt             ? std::max(*target->editedAt, _link.clock->nowMs())
                                       : _link.clock->nowMs();
    (void)co_await db->upsertMessage(*target);
}

QCoro::Task<> MessageMerge::applyRetraction(RetractedEvent event)
{
    QPointer<MessageMerge> self(this);
    ChatDatabase *db = _link.database;
    const QString sender = event.outgoing ? _link.ownBareJid : bareJid(event.jid);
    auto target = co_await findActionTarget(event);
    if (!self || !target || target->fromJid != sender || !inSendersConversation(*target, event) || target->isRetracted)
        co_return;
    // No stamps are compared, as a retraction is final: `isRetracted` makes later corrections,
    // reactions and repeated retractions of this row stop early.
    target->retract();
    (void)co_await db->upsertMessage(*target);
}

QCoro::Task<> MessageMerge::applyReactions(ReactionsEvent event)
{
    if (event.messageId.isEmpty())
        co_return;
    QPointer<MessageMerge> self(this);
    ChatDatabase *db = _link.database;
    const QString reactor = event.outgoing ? ChatMessage::kMe : bareJid(event.jid);
    if (reactor.isEmpty())
        co_return;
    auto target = co_await findActionTarget(event);
    if (!self || !target || target->isRetracted || !inSendersConversation(*target, event))
        co_return;
    // A reactor's set is replaced only by a newer one (an archive pass after a live update leaves it).
    const QString key = target->localId + QChar(0) + reactor;
    // The zero character in the key separates its parts, so `ab` with `c` and `a` with `bc` do not
    // share an entry. A set without a server stamp counts as arriving now; one with a time equal
    // to the last still replaces it.
    const qint64 at = event.serverStamp.value_or(_link.clock->nowMs());
    if (const auto seen = _reactionStamps.constFind(key); seen != _reactionStamps.constEnd() && at < *seen)
        co_return;
    // Bounds the map at 20,000 entries by dropping them all. The next set for a key then counts as
    // its first, whatever its time.
    if (_reactionStamps.size() >= kMaxHeldActions * 4)
        _reactionStamps.clear();
    // Recorded before the write is awaited, so another set of the same reactor handled meanwhile
    // is already compared with this one.
    _reactionStamps.insert(key, at);
    target->setReactorReactions(reactor, event.reactionEmojis);
    co_await db->updateMessageReactions(*target);
}

// Static, so it needs no live merge. A standard exception from the host call ends here, which lets
// `applyOwnRead` finish normally.
QCoro::Task<> MessageMerge::clearChatNotifications(QString chat)
{
    try {
        co_await OstrelPush::clearChat(std::move(chat));
    } catch (const std::exception &) {
        // No host channel (tests, or a host without notifications): nothing to clear.
    }
}

} // namespace ostrel
