// Deleting a conversation for both sides, and the server's list of deleted conversations.
#include "data/network/deletion/deletion_sync.h"

#include "data/local/chat_database.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/incoming/stanza_parser.h"
#include "data/network/xmpp_event.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"

#include <QPointer>
#include <QUuid>

#include <algorithm>

namespace ostrel {

namespace {

constexpr qint64 kDeletionClockSkewMs = 60'000;

// "42" gives 42; an absent attribute, "12x" or a number beyond 64 bits gives none.
std::optional<qint64> decimal(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

DeletionSync::DeletionSync(Link link) : _link(std::move(link))
{
    if (!_link.clock)
        _link.clock = &ServiceClock::system();
}

DeletionSync::~DeletionSync() = default;

void DeletionSync::_log(xmpp::LogLevel level, const QString &line) const
{
    if (_link.log)
        _link.log(level, line);
}

bool DeletionSync::_isSelf(const QString &address) const
{
    return _link.normalizeJid(address) == _link.ownBareJid;
}

bool DeletionSync::_online() const
{
    // A missing `active` callback counts as active, but a missing IQ channel as offline, so
    // callers may use `_link.iq` after a true result.
    return (!_link.active || _link.active()) && _link.iq && _link.iq->sessionReady();
}

QString DeletionSync::_deleteConversationIq(const QString &id, const QString &peer) const
{
    xmpp::XmlElement request(QStringLiteral("delete-conversation"), ns::kConversationDelete);
    request.setAttribute(QStringLiteral("conversation-id"), peer);
    request.setAttribute(QStringLiteral("scope"), QStringLiteral("both"));
    return xmpp::iqStanza(QStringLiteral("set"), id, _link.ownBareJid, std::move(request)).toString();
}

// Needs a non-null `_link.iq`, which the callers establish through _online. An error reply or a
// time-out is logged and gives false without touching the tombstone, so the deletion stays without
// a revision and the next sync sends it again.
QCoro::Task<bool> DeletionSync::_requestServerDeletion(QString peer, qint64 at)
{
    QPointer<DeletionSync> self(this);
    const QString tag = QStringLiteral("[deleteConversation] ");
    try {
        const QString id = newId();
        const std::optional<xmpp::XmlElement> reply = co_await _link.iq->sendRawIq(_deleteConversationIq(id, peer), id);
        // The object may be destroyed while the coroutine is suspended, so `self` is tested before
        // a member is used again.
        if (!self)
            co_return false;
        if (!reply) {
            _log(xmpp::LogLevel::Warning, tag + peer + QStringLiteral(" IQ timeout"));
            co_return false;
        }
        if (reply->attribute(u"type") == QLatin1String("error")) {
            _log(xmpp::LogLevel::Warning, tag + peer + QStringLiteral(" IQ error"));
            co_return false;
        }
        // The tombstone keeps the deletion's own time and takes the server's revision.
        if (const auto *deleted = reply->firstChild(u"conversation-deleted", ns::kConversationDelete)) {
            const std::optional<qint64> revision = decimal(deleted->attributeIfPresent(u"revision"));
            if (_link.database)
                co_await _link.database->markConversationDeleted(peer, at, revision);
        }
        co_return true;
    } catch (const std::exception &e) {
        if (self)
            _log(xmpp::LogLevel::Warning, tag + peer + QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
    }
    co_return false;
}

QCoro::Task<> DeletionSync::deleteConversation(QString jid)
{
    const QString peer = _link.normalizeJid(jid);
    if (peer.isEmpty())
        co_return;
    // Taken once, so that the local tombstone and the server request carry the same time.
    const qint64 at = _link.clock->nowMs();
    QPointer<DeletionSync> self(this);
    co_await wipeConversation(peer, at, std::nullopt);
    // The saved-messages chat, and a deletion made while offline, stay local for now; the latter is sent at
    // the next session start (a tombstone without revision).
    if (!self || _isSelf(peer) || !_online())
        co_return;
    (void)co_await _requestServerDeletion(peer, at);
}

QCoro::Task<QSet<QString>> DeletionSync::_unconfirmedDeletions()
{
    QSet<QString> pending;
    if (!_link.database)
        co_return pending;
    QPointer<DeletionSync> self(this);
    // Held in a local, because `_link` goes away with this object while the loop is suspended; the
    // database itself has to outlive the coroutine.
    ChatDatabase *db = _link.database;
    const QSet<QString> peers = co_await db->deletedConversationPeers();
    for (const QString &peer : peers) {
        if (!self)
            co_return pending;
        if (_isSelf(peer))
            continue;
        // A tombstone without a revision is one the server has not confirmed. The own chat was
        // skipped above because its deletion is not sent.
        const auto marker = co_await db->getConversationDeleted(peer);
        if (marker && !marker->revision)
            pending.insert(peer);
    }
    co_return pending;
}

QCoro::Task<> DeletionSync::syncDeletedConversationsFromServer()
{
    if (!_online() || !_link.database)
        co_return;
    QPointer<DeletionSync> self(this);
    ChatDatabase *db = _link.database;
    const QString tag = QStringLiteral("[syncDeletedConversations] ");
    try {
        // Deletions the server never confirmed (made offline, or whose request failed) go first, so that the
        // list read next holds them.
        const QSet<QString> unconfirmed = co_await _unconfirmedDeletions();
        // One failed request does not stop the others, but a lost session ends the whole sync
        // before the list is read.
        for (const QString &peer : unconfirmed) {
            if (!self || !self->_link.iq->sessionReady())
                co_return;
            // Read again, since the tombstone may have been confirmed or cleared during the
            // earlier requests; the request then repeats the time of the original deletion.
            const auto marker = co_await db->getConversationDeleted(peer);
            if (self && marker && !marker->revision)
                (void)co_await self->_requestServerDeletion(peer, marker->at);
        }
        if (!self)
            co_return;

        const QString id = newId();
        const QString iq = xmpp::iqStanza(QStringLiteral("get"), id, _link.ownBareJid,
                                          xmpp::XmlElement(QStringLiteral("deleted-conversations-sync"),
                                                           ns::kConversationDelete))
                               .toString();
        const std::optional<xmpp::XmlElement> reply = co_await _link.iq->sendRawIq(iq, id);
        // Leaving here keeps the peers from the last complete list, so a failed sync does not look
        // like an empty one.
        if (!self || !reply || reply->attribute(u"type") == QLatin1String("error"))
            co_return;
        const auto *list = reply->firstChild(u"deleted-conversations-sync", ns::kConversationDelete);
        if (!list)
            co_return;

        // Collected aside and published only after the whole list has been worked through.
        QSet<QString> seen;
        for (const xmpp::XmlElement &item : list->children()) {
            if (item.name() != QLatin1String("deleted-conversation"))
                continue;
            const QString conversationId = item.attribute(u"conversation-id");
            if (conversationId.isEmpty())
                continue;
            const QString peer = conversationPeerFromDeleted(conversationId, _link.ownBareJid);
            // Recorded even when the deletion is not applied below: being on the list is what
            // keeps the tombstone later.
            seen.insert(_link.normalizeJid(peer));
            // Without a usable revision 0 is compared, and without a usable time the present one.
            const qint64 revision = decimal(item.attributeIfPresent(u"revision")).value_or(0);
            const qint64 at = decimal(item.attributeIfPresent(u"deleted-at")).value_or(_link.clock->nowMs());
            if (co_await db->shouldApplyServerDeletion(peer, at, revision)) {
                if (!self)
                    co_return;
                co_await wipeConversation(peer, at, revision);
            }
            if (!self)
                co_return;
        }
        _serverDeletedPeers = seen;
        // From here on an absent peer means that the server listed no deletion for it, not that
        // the list is unknown; reconcileLocalDeletion does nothing before that.
        _serverDeletionsLoaded = true;
        // A deletion still waiting for the server's confirmation keeps its tombstone.
        QSet<QString> keep = seen;
        // Asked anew, as deletions may have been made or confirmed while the list was applied.
        // Without them in `keep`, the call below would clear the tombstone of a deletion made
        // offline.
        keep.unite(co_await _unconfirmedDeletions());
        if (!self)
            co_return;
        co_await db->clearLocalDeletionsExcept(keep);
    } catch (const std::exception &e) {
        if (self)
            _log(xmpp::LogLevel::Warning, tag + QString::fromUtf8(e.what()));
    }
}

// Removes a tombstone when the last complete server list does not name the peer. The own chat is
// exempt from the revision test, because its deletion is not sent and so gains no revision from a
// reply.
QCoro::Task<> DeletionSync::reconcileLocalDeletion(QString jid)
{
    const QString peer = _link.normalizeJid(jid);
    if (!_serverDeletionsLoaded || !_link.database || peer.isEmpty() || _serverDeletedPeers.contains(peer))
        co_return;
    QPointer<DeletionSync> self(this);
    ChatDatabase *db = _link.database;
    const auto marker = co_await db->getConversationDeleted(peer);
    // A deletion the server has not confirmed yet is not the server's to undo.
    if (!self || !marker || (!marker->revision && !_isSelf(peer)))
        co_return;
    co_await db->clearConversationDeleted(peer);
}

QString DeletionSync::conversationPeerFromDeleted(const QString &conversationId, const QString &fallback) const
{
    const QString &own = _link.ownBareJid;
    // With the own address "me@x", "me@x|bob@x" gives "bob@x", and "me@x|me@x" falls through to
    // its first part, the own chat.
    if (conversationId.contains(QLatin1Char('|'))) {
        const QStringList parts = conversationId.split(QLatin1Char('|'));
        for (const QString &part : parts) {
            if (part != own)
                return part;
        }
        return parts.first();
    }
    if (conversationId.contains(QLatin1Char('@')) && _link.normalizeJid(conversationId) != own)
        return _link.normalizeJid(conversationId);
    // An id that is the own address says nothing about the other side, so the fallback, such as a
    // notice's sender, is tried next; failing that, the id is returned unchanged.
    if (fallback.contains(QLatin1Char('@')) && _link.normalizeJid(fallback) != own)
        return _link.normalizeJid(fallback);
    return conversationId;
}

QCoro::Task<> DeletionSync::applyConversationDeleted(ConversationDeletedEvent event)
{
    if (!_link.database)
        co_return;
    const QString sender = event.originId;
    const QString conversation = conversationPeerFromDeleted(event.jid, sender);
    // Only the own server, the own account or the conversation's peer may wipe a conversation.
    const bool trusted = !sender.isEmpty()
        && (sender == _link.ownDomain || sender == _link.ownBareJid
            || (sender.contains(QLatin1Char('@')) && _link.normalizeJid(sender) == conversation));
    if (!trusted) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[deleteConversation] notice from a third party ignored"));
        co_return;
    }
    QPointer<DeletionSync> self(this);
    // A time ahead of the server's would drop the conversation's next messages too.
    const qint64 now = _link.serverNowMs ? _link.serverNowMs() : _link.clock->nowMs();
    // With now at 1,000,000, a notice time of 1,200,000 is cut to 1,060,000, one of 900,000 stays,
    // and a missing one becomes 1,000,000.
    const qint64 at = std::min(event.deletedAt.value_or(now), now + kDeletionClockSkewMs);
    // A missing revision is compared as 0 but handed on as missing.
    if (!co_await _link.database->shouldApplyServerDeletion(conversation, at, event.revision.value_or(0)))
        co_return;
    if (self)
        co_await self->wipeConversation(conversation, at, event.revision);
}

QCoro::Task<> DeletionSync::wipeConversation(QString peer, qint64 at, std::optional<qint64> revision)
{
    if (!_link.database)
        co_return;
    QPointer<DeletionSync> self(this);
    ChatDatabase *db = _link.database;
    // The tombstone is written before the messages go, so a failure in between leaves the deletion
    // recorded rather than a chat that vanished without a trace. An exception from either step
    // skips the `wiped` callback.
    co_await db->markConversationDeleted(peer, at, revision);
    co_await db->deleteChat(peer);
    if (self && self->_link.wiped)
        self->_link.wiped(peer);
}

} // namespace ostrel
