// Receipts, read markers, corrections, retractions and reactions applied to the rows they name.
#include "data/network/xmpp_service.h"

#include "data/local/address_functions.h"
#include "data/local/chat_database.h"
#include "data/network/host/ostrel_push.h"

namespace ostrel {

namespace {

// A peer may only touch messages of its own conversation; another device of the own account any of them.
bool inSendersConversation(const ChatMessage &target, const XmppEvent &event)
{
    return event.outgoing || target.chatJid == bareJid(event.jid);
}

} // namespace

QCoro::Task<std::optional<ChatMessage>> XmppService::_findByReceiptId(std::optional<QString> id)
{
    if (!id || id->isEmpty() || !_database)
        co_return std::nullopt;
    ChatDatabase *db = _database;
    if (auto byLocal = co_await db->getByLocalId(*id))
        co_return byLocal;
    co_return co_await db->getByStanzaId(*id);
}

QCoro::Task<bool> XmppService::_applyDelivered(XmppEvent event)
{
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    auto target = co_await _findByReceiptId(event.messageId);
    if (!self || !target || !inSendersConversation(*target, event) || !target->raiseDeliveryStatus(1))
        co_return false;
    (void)co_await db->upsertMessage(*target);
    co_return true;
}

QCoro::Task<bool> XmppService::_applyDisplayed(XmppEvent event)
{
    if (event.outgoing)
        co_return co_await _applyOwnRead(event.jid, event.serverStamp);
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    auto target = co_await _findByReceiptId(event.messageId);
    if (!self || !target || !inSendersConversation(*target, event))
        co_return false;
    const bool rose = target->raiseDeliveryStatus(2);
    if (rose) {
        (void)co_await db->upsertMessage(*target);
        if (!self)
            co_return true;
    }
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
    std::optional<qint64> mark = throughMs;
    if (!mark)
        mark = co_await db->latestTimestamp(key);
    if (!self)
        co_return false;
    if (mark && *mark > _ownReadMarks.value(key, 0))
        _ownReadMarks.insert(key, *mark);
    const auto it = _ownReadMarks.constFind(key);
    const std::optional<qint64> through = it == _ownReadMarks.constEnd() ? std::nullopt : std::optional<qint64>(*it);
    co_await db->markIncomingRead(key, through);
    co_await db->refreshSessionUnread(key);
    if (self)
        co_await self->_clearChatNotifications(key);
    co_return true;
}

QCoro::Task<> XmppService::_applyEdit(XmppEvent event)
{
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    auto target = co_await _findByReceiptId(event.messageId);
    const QString sender = event.outgoing ? _ownBareJid : bareJid(event.jid);
    if (!self || !target || target->fromJid != sender || !inSendersConversation(*target, event) || target->isRetracted)
        co_return;
    const QString body = event.body.isNull() ? target->body : event.body;
    if (target->isEdited && target->body == body)
        co_return;
    target->body = body;
    target->isEdited = true;
    target->editedAt = event.serverStamp ? event.serverStamp
        : target->editedAt             ? target->editedAt
                                       : std::optional<qint64>(_clock->nowMs());
    (void)co_await db->upsertMessage(*target);
}

QCoro::Task<> XmppService::_applyRetraction(XmppEvent event)
{
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    auto target = co_await _findByReceiptId(event.messageId);
    const QString sender = event.outgoing ? _ownBareJid : bareJid(event.jid);
    if (!self || !target || target->fromJid != sender || !inSendersConversation(*target, event))
        co_return;
    target->retract();
    (void)co_await db->upsertMessage(*target);
}

QCoro::Task<> XmppService::_applyReactions(XmppEvent event)
{
    if (event.messageId.isEmpty())
        co_return;
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    auto target = co_await _findByReceiptId(event.messageId);
    if (!self || !target || target->isRetracted || !inSendersConversation(*target, event))
        co_return;
    const QString reactor = event.outgoing ? ChatMessage::kMe : bareJid(event.jid);
    if (reactor.isEmpty())
        co_return;
    target->setReactorReactions(reactor, event.reactionEmojis.value_or(QStringList()));
    co_await db->updateMessageReactions(*target);
}

QCoro::Task<> XmppService::_clearChatNotifications(QString chat)
{
    try {
        co_await OstrelPush::clearChat(std::move(chat));
    } catch (const std::exception &) {
        // No host channel (tests, or a host without notifications): nothing to clear.
    }
}

} // namespace ostrel
