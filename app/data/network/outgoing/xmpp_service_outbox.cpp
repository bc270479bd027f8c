// The outbox: the store's outgoing rows at status 0, flushed at session start, on the host's request (with a
// budget) and per peer.
#include "data/local/chat_database.h"
#include "data/network/connection/reconnect_policy.h"
#include "data/network/xmpp_service.h"

#include <QPointer>

namespace ostrel {

// Sends waiting rows within one time budget and returns how many deliveries ended well, its own or
// ones already running. It awaits each row in turn, where _flushPending and flushPendingForPeer
// start theirs together. Without a session it first asks for one and waits on the same budget.
QCoro::Task<int> XmppService::flushPendingOutbound(std::chrono::milliseconds timeout)
{
    if (!_initialized || inBackgroundSync())
        co_return 0;
    QPointer<XmppService> self(this);
    ServiceClock &clock = *_clock;
    ChatDatabase *db = _database;
    const qint64 deadline = clock.nowMs() + timeout.count();
    // Time left, clamped at zero: with a 20000 ms timeout and 15000 ms spent waiting for the
    // session, 5000 ms remain for the rows.
    const auto left = [&clock, deadline] { return std::chrono::milliseconds(std::max<qint64>(0, deadline - clock.nowMs())); };
    if (!_sessionReady) {
        _reconnect->startWatched();
        if (left().count() > 0)
            (void)co_await _iq->waitUntilSession(left());
        if (!self)
            co_return 0;
    }
    if (!_sessionReady)
        co_return 0;

    int count = 0;
    const QList<ChatMessage> rows = co_await db->getSendingMessages();
    for (const ChatMessage &row : rows) {
        if (!self || clock.nowMs() >= deadline)
            break;
        const QString peer = normalizeJid(row.chatJid);
        const bool tombstoned = co_await db->isConversationDeleted(peer);
        if (!self)
            break;
        if (tombstoned) {
            co_await _markFailed(row.localId);
            continue;
        }
        // Rows past the window are only passed over and stay at status 0; marking them failed is
        // left to _flushPending. Messages to the own address have no age limit.
        if (peer != _ownBareJid && clock.nowMs() - row.timestamp > kOutboxWindowMs)
            continue;
        // An attempt for this row is already running, so its result is awaited instead of starting
        // a second one. The copied pointer keeps the waiter alive after _deliver drops its map
        // entry.
        if (const auto it = _deliveryChains.find(row.localId); it != _deliveryChains.end()) {
            const auto chain = it->second;
            const std::optional<bool> outcome = co_await chain->wait(clock, left());
            if (outcome && *outcome)
                ++count;
            continue;
        }
        // A row handed over under stream management stays at status 0 until the server
        // acknowledges it, so the status alone does not show that it still has to go.
        if (_deliveredThisSession().contains(row.localId))
            continue;
        if (clock.nowMs() >= deadline)
            break;
        // _deliver rethrows a failed attempt; caught here, it costs one row and not the rest of
        // the run.
        try {
            // Oldest first, as the session's flush would: no wait for that flush, which a long catch-up holds.
            co_await _deliver(peer, row, false, true);
            ++count;
        } catch (const std::exception &e) {
            if (self)
                _log(xmpp::LogLevel::Warning,
                     QStringLiteral("[send] %1 failed: %2").arg(peer, QString::fromUtf8(e.what())));
        }
    }
    co_return count;
}

// Sorts the waiting rows first and starts them only afterwards. Each return comes after the waiter
// is completed, since _deliver holds newer sends back until then.
QCoro::Task<> XmppService::_flushPending()
{
    // Held locally, so this session's waiter can still be completed after the service is gone.
    const auto flushed = _sessionFlushed;
    if (inBackgroundSync() || _skipSessionFlush) {
        // The skip holds for one session start only.
        _skipSessionFlush = false;
        flushed->complete(true);
        co_return;
    }
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    const QList<ChatMessage> rows = co_await db->getSendingMessages();
    std::vector<std::pair<QString, ChatMessage>> toDeliver;
    for (const ChatMessage &row : rows) {
        if (!self) {
            flushed->complete(true);
            co_return;
        }
        if (_deliveredThisSession().contains(row.localId) || _awaitsServerAck(row.localId))
            continue;
        const QString peer = normalizeJid(row.chatJid);
        const bool tombstoned = co_await db->isConversationDeleted(peer);
        if (!self) {
            flushed->complete(true);
            co_return;
        }
        if (tombstoned) {
            co_await _markFailed(row.localId);
            continue;
        }
        if (peer != _ownBareJid && _clock->nowMs() - row.timestamp > kOutboxWindowMs) {
            // Never reported as sent: it shows as failed and the retry action brings it back.
            _log(xmpp::LogLevel::Warning,
                 QStringLiteral("[send] %1 not sent for more than 10 minutes, marked failed").arg(peer));
            co_await _markFailed(row.localId);
            continue;
        }
        toDeliver.emplace_back(peer, row);
    }
    flushed->complete(true);
    if (!self)
        co_return;
    // Started in one go, in the order written: sends that waited for this flush start behind them, and
    // deliveries to one peer run one after the other. A row whose send is under way joins its chain.
    for (const auto &[peer, row] : toDeliver) {
        // An attachment that still points to a local file has to be uploaded first; _deliverOnce
        // would return without sending it.
        if (row.attachmentUrl && !isWireAttachmentUrl(row.attachmentUrl))
            _spawn(_reuploadMedia(row, peer, *row.attachmentUrl), QStringLiteral("[upload]"));
        else
            _spawn(_deliver(peer, row), QStringLiteral("[send]"));
    }
    _workOffSignalQueues();
}

// Starts what waits for one peer, then retries what had failed. It does not wait for the
// deliveries, and ignoreWindow lifts the age limit for the waiting rows.
QCoro::Task<> XmppService::flushPendingForPeer(QString peer, bool ignoreWindow)
{
    if (!_initialized || !_sessionReady)
        co_return;
    peer = normalizeJid(peer);
    if (peer.isEmpty() || isSelf(peer))
        co_return;
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    const bool tombstoned = co_await db->isConversationDeleted(peer);
    if (tombstoned || !self)
        co_return;
    const QList<ChatMessage> rows = co_await db->getSendingMessages();
    if (!self)
        co_return;
    for (const ChatMessage &row : rows) {
        if (normalizeJid(row.chatJid) != peer || _deliveredThisSession().contains(row.localId))
            continue;
        if (!ignoreWindow && _clock->nowMs() - row.timestamp > kOutboxWindowMs)
            continue;
        // Already being delivered; another _deliver would only queue behind that attempt.
        if (_deliveryChains.contains(row.localId))
            continue;
        _spawn(_deliver(peer, row), QStringLiteral("[send]"));
    }
    const QList<ChatMessage> failed = co_await db->getFailedOutgoingForPeer(peer);
    if (!self)
        co_return;
    // No age limit here: resendMessage puts each failed row back to status 0 before delivering it.
    for (const ChatMessage &row : failed)
        _spawn(resendMessage(row), QStringLiteral("[send]"));
}

} // namespace ostrel
