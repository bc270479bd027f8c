// Deletion notices from the server or the conversation's peer, and the local wipe they lead to.
#include "data/network/xmpp_service.h"

#include "data/local/chat_database.h"

#include <algorithm>

namespace ostrel {

namespace {

constexpr qint64 kDeletionClockSkewMs = 60'000;

} // namespace

QString XmppService::conversationPeerFromDeleted(const QString &conversationId, const QString &fallback) const
{
    if (conversationId.contains(QLatin1Char('|'))) {
        const QStringList parts = conversationId.split(QLatin1Char('|'));
        for (const QString &part : parts) {
            if (part != _ownBareJid)
                return part;
        }
        return parts.first();
    }
    if (conversationId.contains(QLatin1Char('@')) && normalizeJid(conversationId) != _ownBareJid)
        return normalizeJid(conversationId);
    if (fallback.contains(QLatin1Char('@')) && normalizeJid(fallback) != _ownBareJid)
        return normalizeJid(fallback);
    return conversationId;
}

QCoro::Task<> XmppService::_applyConversationDeleted(ConversationDeletedEvent event)
{
    if (!_database)
        co_return;
    const QString sender = event.originId;
    const QString conversation = conversationPeerFromDeleted(event.jid, sender);
    // Only the own server, the own account or the conversation's peer may wipe a conversation.
    const bool trusted = !sender.isEmpty()
        && (sender == _ownDomain || sender == _ownBareJid
            || (sender.contains(QLatin1Char('@')) && normalizeJid(sender) == conversation));
    if (!trusted) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[deleteConversation] notice from a third party ignored"));
        co_return;
    }
    QPointer<XmppService> self(this);
    // A time ahead of the server's would drop the conversation's next messages too.
    const qint64 now = serverNowMs();
    const qint64 at = std::min(event.deletedAt.value_or(now), now + kDeletionClockSkewMs);
    if (!co_await _database->shouldApplyServerDeletion(conversation, at, event.revision.value_or(0)))
        co_return;
    if (self)
        co_await self->_wipeConversation(conversation, at, event.revision);
}

QCoro::Task<> XmppService::_wipeConversation(QString peer, qint64 at, std::optional<qint64> revision)
{
    if (!_database)
        co_return;
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    co_await db->markConversationDeleted(peer, at, revision);
    co_await db->deleteChat(peer);
    if (self && self->_activeConversation == peer)
        self->_activeConversation.reset();
}

} // namespace ostrel
