// Outgoing messages: storing them in the outbox, the per-message delivery chain, the ticks.
#include "data/network/outgoing/outbox.h"

#include "data/local/chat_database.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "data/network/e2e/xmpp_service_e2e.h"
#include "domain/feedback_target/feedback_target.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_client.h"

#include <QPointer>
#include <QCoroTimer>
#include <QUuid>

#include <algorithm>

namespace ostrel {


Outbox::Outbox(OutboxContext context, QObject *parent)
    : QObject(parent), _context(std::move(context)), _database(_context.database), _clock(_context.clock)
{
}

Outbox::~Outbox() = default;

void Outbox::sessionStarted()
{
    _sessionFlushed->complete(true);
    _sessionFlushed = std::make_shared<ServiceWaiter<bool>>();
}

bool Outbox::handedOff(const QString &localId)
{
    return _awaitsServerAck(localId) || _deliveredThisSession().contains(localId);
}

QSet<QString> &Outbox::_deliveredThisSession()
{
    // The set belongs to one XMPP session: the session's tag is replaced whenever a session is lost.
    const std::shared_ptr<const void> tag = _context.sessionTag();
    if (_deliveredSessionTag != tag) {
        _deliveredSet.clear();
        _deliveredSessionTag = tag;
    }
    return _deliveredSet;
}

Outbox::PlainSend Outbox::sendPlain(const QString &stanza, QString *error)
{
    xmpp::XmppClient *client = _context.client();
    if (!client || !_context.sessionReady()) {
        *error = QStringLiteral("no session");
        return PlainSend::Refused;
    }
    const auto element = xmpp::XmlElement::parse(stanza, error);
    if (!element)
        return PlainSend::Failed;
    switch (client->send(*element)) {
    case xmpp::SendResult::Sent:
    case xmpp::SendResult::Queued:
        return PlainSend::Sent;
    case xmpp::SendResult::Refused:
        break;
    }
    *error = QStringLiteral("refused by the connection");
    return PlainSend::Refused;
}

ChatMessage Outbox::_newOutgoingRow(const QString &peer, const QString &body) const
{
    ChatMessage row;
    row.localId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    row.chatJid = peer;
    row.toJid = peer;
    row.fromJid = _context.ownBareJid;
    row.body = body;
    row.timestamp = _context.nextOwnStampMs();
    row.isOutgoing = true;
    row.deliveryStatus = 0;
    return row;
}

QCoro::Task<bool> Outbox::_takeConversationRestore(QString peer)
{
    // A send restores a deleted conversation at the peer (always for the feedback inbox) and drops the
    // local tombstone.
    ChatDatabase *db = _database;
    const bool tombstoned = co_await db->isConversationDeleted(peer);
    co_await db->clearConversationDeleted(peer);
    co_return feedbackSendNeedsConversationRestore(peer, tombstoned);
}

QCoro::Task<ChatMessage> Outbox::sendMessage(QString peer, QString body, OutgoingOptions options)
{
    peer = _context.normalizeJid(peer);
    ChatDatabase *db = _database;
    QPointer<Outbox> self(this);
    // Built before the await: the service may be gone after it.
    ChatMessage row = _newOutgoingRow(peer, body);
    const std::shared_ptr<ServiceWaiter<bool>> seed = _context.ownStampSeed;
    const bool beforeSeed = !seed->done();
    ServiceClock *clock = _clock;
    const bool restore = co_await _takeConversationRestore(peer);
    if (beforeSeed) {
        co_await seed->wait(*clock, std::nullopt);
        if (self)
            row.timestamp = self->_context.nextOwnStampMs();
    }
    row.attachmentUrl = options.attachmentUrl;
    row.attachmentMime = options.attachmentMime;
    row.attachmentWidth = options.attachmentWidth;
    row.attachmentHeight = options.attachmentHeight;
    row.replyToStanzaId = options.replyToStanzaId;
    const ChatMessage stored = co_await db->upsertMessage(row);
    co_await db->bumpSessionActivity(peer, stored.timestamp);
    if (self)
        self->_context.userWroteTo(peer);
    if (options.deliver && self)
        co_await self->deliver(peer, stored, restore);
    co_return stored;
}

QCoro::Task<> Outbox::forwardMessage(QString target, ChatMessage message, QString fallbackBody, QString comment,
                                          std::optional<QString> forwardFromChat,
                                          std::optional<QString> forwardFromName)
{
    target = _context.normalizeJid(target);
    comment = comment.trimmed();
    ChatDatabase *db = _database;
    QPointer<Outbox> self(this);
    // Built before the await: the service may be gone after it.
    ChatMessage row = _newOutgoingRow(target, comment.isEmpty() ? fallbackBody : comment);
    const std::shared_ptr<ServiceWaiter<bool>> seed = _context.ownStampSeed;
    if (!seed->done()) {
        ServiceClock *clock = _clock;
        co_await seed->wait(*clock, std::nullopt);
        if (self)
            row.timestamp = self->_context.nextOwnStampMs();
    }
    const QString forwardedBody = message.body.trimmed();
    if (!comment.isEmpty() && !forwardedBody.isEmpty())
        row.forwardBody = forwardedBody;
    row.attachmentUrl = message.attachmentUrl;
    row.attachmentMime = message.attachmentMime;
    row.attachmentWidth = message.attachmentWidth;
    row.attachmentHeight = message.attachmentHeight;
    row.replyToStanzaId = message.replyToStanzaId;
    row.forwardFromName = forwardFromName;
    row.forwardFromChat = forwardFromChat;
    row.forwardPayloadXml = forwardPayload(message, target, comment);
    const bool restore = co_await _takeConversationRestore(target);
    const ChatMessage stored = co_await db->upsertMessage(row);
    co_await db->bumpSessionActivity(target, stored.timestamp);
    if (self)
        self->_context.spawn(self->deliver(target, stored, restore), QStringLiteral("[send]"));
}

QCoro::Task<> Outbox::deliver(QString peer, ChatMessage message, bool restoreConversation, bool inStoreOrder)
{
    const QString localId = message.localId;
    QPointer<Outbox> self(this);
    ServiceClock &clock = *_clock;
    // A send made after the session came but before its outbox flush started goes out behind the outbox.
    bool flushWaitedOut = inStoreOrder;
    if (!inStoreOrder && _context.sessionReady() && !_sessionFlushed->done()) {
        const auto flushed = _sessionFlushed;
        flushWaitedOut = !(co_await flushed->wait(clock, kSessionFlushWait));
        if (!self)
            co_return;
    }
    std::shared_ptr<ServiceWaiter<bool>> previous;
    if (const auto it = _deliveryChains.find(localId); it != _deliveryChains.end())
        previous = it->second;
    std::shared_ptr<ServiceWaiter<bool>> before;
    if (const auto it = _peerSendTails.find(peer); it != _peerSendTails.end() && it->second != previous)
        before = it->second;
    auto mine = std::make_shared<ServiceWaiter<bool>>();
    _deliveryChains[localId] = mine;
    _peerSendTails[peer] = mine;

    bool previousOk = true;
    if (previous) {
        const std::optional<bool> outcome = co_await previous->wait(clock, std::nullopt);
        previousOk = outcome.value_or(false);
    }
    // The message sent before this one to the same peer is on the wire (or has given up) first.
    if (before)
        (void)co_await before->wait(clock, std::nullopt);
    // Started while the link was down and the session came back meanwhile: the session-start flush starts
    // the outbox's older rows first; this one goes after it (or once the wait is over, should the flush be
    // held up by a long catch-up), never left for a flush that may not come.
    if (self && !flushWaitedOut && _context.sessionReady() && !_sessionFlushed->done()) {
        const auto flushed = _sessionFlushed;
        (void)co_await flushed->wait(clock, kSessionFlushWait);
    }
    std::exception_ptr error;
    if (self && previousOk) {
        try {
            co_await self->_deliverOnce(peer, message, restoreConversation);
        } catch (...) {
            error = std::current_exception();
        }
    }
    mine->complete(previousOk && !error);
    if (self) {
        const auto it = self->_deliveryChains.find(localId);
        if (it != self->_deliveryChains.end() && it->second == mine)
            self->_deliveryChains.erase(it);
        const auto tail = self->_peerSendTails.find(peer);
        if (tail != self->_peerSendTails.end() && tail->second == mine)
            self->_peerSendTails.erase(tail);
        self->_context.deliveryEnded(localId);
    }
    if (error)
        std::rethrow_exception(error);
    if (!previousOk)
        throw std::runtime_error("earlier delivery attempt failed");
}

QCoro::Task<> Outbox::_deliverOnce(QString peer, ChatMessage message, bool restoreConversation)
{
    const QString localId = message.localId;
    // Handed over already: the connection sends it again on a resumed or new session until the server has it.
    if (_deliveredThisSession().contains(localId) || _awaitsServerAck(localId))
        co_return;
    QPointer<Outbox> self(this);
    ChatDatabase *db = _database;
    const bool feedback = isFeedbackInboxJid(peer);
    if (feedback)
        restoreConversation = true;
    if (!feedback) {
        const bool tombstoned = co_await db->isConversationDeleted(peer);
        if (!self)
            co_return;
        if (tombstoned) {
            co_await markFailed(localId);
            co_return;
        }
    }
    if (message.attachmentUrl && !isWireAttachmentUrl(message.attachmentUrl))
        co_return;
    if (!feedback) {
        co_await _deliverE2eOnce(peer, message);
        co_return;
    }
    if (!_context.initialized() || !_context.sessionReady())
        co_return;

    BuildOptions build;
    QString body;
    if (message.forwardPayloadXml && !message.forwardPayloadXml->isEmpty()) {
        build.forwardedXml = message.forwardPayloadXml;
    } else {
        body = message.body;
        build.attachmentUrl = message.attachmentUrl;
        build.attachmentMime = message.attachmentMime;
        build.attachmentWidth = message.attachmentWidth;
        build.attachmentHeight = message.attachmentHeight;
        build.replyToStanzaId = message.replyToStanzaId;
    }
    build.restoreConversation = restoreConversation;
    // The stanza id and origin id are the local id on every attempt, so a resend merges at the peer.
    const QString stanza = buildMessage(peer, body, localId, build);
    _deliveredThisSession().insert(localId);
    QString error;
    const PlainSend sent = sendPlain(stanza, &error);
    if (sent == PlainSend::Sent) {
        co_await _raiseWhenHandedOff(localId);
        co_return;
    }
    _deliveredThisSession().remove(localId);
    if (sent == PlainSend::Refused) {
        // Nothing went out (queue full or session gone): the row stays in the outbox for the next flush.
        _log(xmpp::LogLevel::Warning, QStringLiteral("[send] %1 deferred: %2").arg(peer, error));
        co_return;
    }
    _log(xmpp::LogLevel::Warning, QStringLiteral("[send] %1 failed: %2").arg(peer, error));
    co_await markFailed(localId);
}

QCoro::Task<> Outbox::_deliverE2eOnce(QString peer, ChatMessage message)
{
    QPointer<Outbox> self(this);
    if (!_context.initialized() || !_context.sessionReady()) {
        (void)co_await _context.waitUntilSession(kE2eSessionWait);
        if (!self || !_context.initialized() || !_context.sessionReady())
            co_return;
        // The session came meanwhile: its outbox flush starts older rows first.
        if (!_sessionFlushed->done()) {
            const auto flushed = _sessionFlushed;
            (void)co_await flushed->wait(*_clock, kSessionFlushWait);
            if (!self || !_context.sessionReady())
                co_return;
        }
    }
    co_await _context.e2e().ensurePeerE2eDevices(peer, std::nullopt, false);
    if (!self)
        co_return;
    // Attempts overlap (flushes, device-list updates, opening the chat): only a row that still waits goes out.
    const std::optional<ChatMessage> current = co_await _database->getByLocalId(message.localId);
    if (!self || (current && current->deliveryStatus != 0))
        co_return;
    // Encrypted and sent by the encryption layer (xmpp_service_e2e_send.cpp); unattached, the row stays at 0.
    auto deliver = _deliverE2eMessage(peer, std::move(message));
    co_await std::move(deliver);
}

QCoro::Task<> Outbox::_raiseToSent(QString localId)
{
    ChatDatabase *db = _database;
    std::optional<ChatMessage> row = co_await db->getByLocalId(localId);
    if (row && row->isOutgoing && row->raiseDeliveryStatus(1))
        (void)co_await db->upsertMessage(*row);
}

bool Outbox::_awaitsServerAck(const QString &localId) const
{
    const xmpp::XmppClient *client = _context.client();
    return client && client->awaitsAcknowledgement(localId);
}

QCoro::Task<> Outbox::_raiseWhenHandedOff(QString localId)
{
    // With stream management the server's acknowledgement raises it (_raiseAcknowledged).
    if (const xmpp::XmppClient *client = _context.client(); client && client->streamManagementEnabled())
        co_return;
    co_await _raiseToSent(localId);
}

QCoro::Task<> Outbox::raiseAcknowledged(QStringList ids)
{
    QPointer<Outbox> self(this);
    for (const QString &id : ids) {
        if (!self)
            co_return;
        co_await _raiseToSent(id);
        if (self)
            _context.deliveryEnded(id);
    }
}

QCoro::Task<> Outbox::markFailed(QString localId)
{
    ChatDatabase *db = _database;
    std::optional<ChatMessage> row = co_await db->getByLocalId(localId);
    if (!row)
        co_return;
    row->deliveryStatus = 3;
    (void)co_await db->upsertMessage(*row);
}

QCoro::Task<> Outbox::resendMessage(ChatMessage message)
{
    if (!message.isOutgoing)
        co_return;
    const QString peer = _context.normalizeJid(message.chatJid);
    ChatDatabase *db = _database;
    QPointer<Outbox> self(this);
    const bool tombstoned = co_await db->isConversationDeleted(peer);
    if (tombstoned || !self)
        co_return;
    // Same local id, so the same stanza id and origin id as the first attempt.
    message.deliveryStatus = 0;
    const ChatMessage stored = co_await db->upsertMessage(message);
    if (!self)
        co_return;
    if (stored.attachmentUrl && !isWireAttachmentUrl(stored.attachmentUrl))
        _context.spawn(_context.reuploadMedia(stored, peer, *stored.attachmentUrl), QStringLiteral("[upload]"));
    else
        _context.spawn(deliver(peer, stored), QStringLiteral("[send]"));
}

QCoro::Task<> Outbox::_deliverE2eMessage(QString peer, ChatMessage message)
{
    QPointer<Outbox> self(this);
    const QString localId = message.localId;
    // The envelope carries the time the message was written, also when it goes out later (an outbox flush after a
    // restart): the receiving devices place it by that time.
    const QString envelope = buildEnvelope(e2eMessageContent(peer, message), _context.ownBareJid, localId,
                                           E2eKind::msg, peer, message.timestamp);
    QSet<qint64> reached;
    std::optional<QString> error;
    // A passing failure (a request that timed out on a busy server) is tried again in place, a few times, so
    // the messages behind it keep their order; a peer without a device is not.
    for (int attempt = 1;; ++attempt) {
        bool stateError = false;
        error.reset();
        try {
            auto send = _context.e2e().sendE2eEnvelopeWithResync(envelope, localId, peer, false);
            reached = co_await std::move(send);
        } catch (const E2eSendStateError &e) {
            error = QString::fromUtf8(e.what());
            stateError = true;
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self)
            co_return;
        if (!error || stateError || attempt >= kE2eSendAttempts || !_context.sessionReady()
            || _awaitsServerAck(localId))
            break;
        _log(xmpp::LogLevel::Warning, QStringLiteral("[e2e] send %1 for %2 failed (%3), trying again")
                                          .arg(localId, peer, *error));
        co_await QCoro::sleepFor(kE2eSendRetryPause);
        if (!self)
            co_return;
    }
    if (error) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[e2e] queued %1 for %2: %3").arg(localId, peer, *error));
        co_return;
    }
    auto *layer = dynamic_cast<XmppE2e *>(&_context.e2e());
    // A fetch that timed out (a server still working through a long resend) is not repeated for every message
    // behind it: each would wait out its own time-out before the next goes.
    if (layer && layer->peers()._peerDevicesStale(peer) && layer->peers()._staleSyncDue(peer)) {
        QList<PeerDevice> current;
        try {
            auto sync = _context.e2e().syncPeerDevices(peer);
            current = co_await std::move(sync);
        } catch (const std::exception &) {
        }
        if (!self)
            co_return;
        if (E2eSender::sendMissedCurrentDevices(reached, current)) {
            _log(xmpp::LogLevel::Warning,
                 QStringLiteral("[e2e] send %1 reached no current device of %2 — retrying").arg(localId, peer));
            try {
                auto again = _context.e2e().sendE2eEnvelope(envelope, localId, peer, false);
                (void)co_await std::move(again);
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            }
            if (!self)
                co_return;
            if (error) {
                _log(xmpp::LogLevel::Warning, QStringLiteral("[e2e] queued %1 for %2: %3").arg(localId, peer, *error));
                co_return;
            }
        }
    }
    _deliveredThisSession().insert(localId);
    auto raise = _raiseWhenHandedOff(localId);
    co_await std::move(raise);
}

} // namespace ostrel
