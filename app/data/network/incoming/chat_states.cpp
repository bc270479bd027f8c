/*
 * Keeps each peer's typing state in the store and lets it lapse. An accepted state first stops and
 * drops the peer's running timer, then is written; "composing" is stored as such and gets a new
 * timer, while any other state clears the stored one. Timer expiry and clearComposing clear it
 * with the same write, started without waiting for it.
 */
#include "data/network/incoming/chat_states.h"

#include "data/local/chat_database.h"
#include "data/network/connection/spawn_logged.h"

#include <QPointer>
#include <QTimer>

namespace ostrel {

ChatStates::ChatStates(ChatStatesLink link) : _link(std::move(link)) {}

QCoro::Task<> ChatStates::applyChatState(ChatStateEvent event)
{
    if (event.outgoing || _link.inBackgroundSync() || !_link.database)
        co_return;
    // States replayed by the server right after a (re)connect are stale.
    const std::optional<qint64> readyAt = _link.sessionReadyAt();
    // With the 8 s window and a session ready at 100000 ms, a state handled at 107999 is ignored
    // and one at 108000 is applied.
    if (readyAt && _link.clock->nowMs() - *readyAt < kChatStateMuteAfterSession.count())
        co_return;
    const QString peer = event.jid;
    const QString state = event.body;
    if (peer.isEmpty() || state.isEmpty() || peer == _link.ownBareJid)
        co_return;
    QPointer<ChatStates> self(this);
    if (const auto it = _composingTimers.find(peer); it != _composingTimers.end()) {
        if (it->second)
            it->second->stop();
        _composingTimers.erase(it);
    }
    const bool composing = state == u"composing";
    // Built in its own statement: g++ 12 destroys temporaries inside co_await expressions twice.
    std::optional<QString> stored;
    if (composing)
        stored = state;
    auto write = _link.database->setSessionState(peer, stored);
    co_await std::move(write);
    // The object may be gone after the write, so self is tested before any member is touched
    // again.
    if (!self || !composing)
        co_return;
    auto timer = _link.clock->createTimer();
    ServiceTimer *raw = timer.get();
    timer->start(kComposingExpiry, false, [this, peer, raw] {
        // The timer is dropped after its own callback has returned.
        QTimer::singleShot(0, this, [this, peer, raw] {
            const auto it = _composingTimers.find(peer);
            // By the time this queued call runs, a newer "composing" may have put another timer
            // under the same peer. Comparing with raw removes this timer alone and leaves the
            // newer one running.
            if (it != _composingTimers.end() && it->second.get() == raw)
                _composingTimers.erase(it);
        });
        if (_link.database)
            spawnLogged(_link.database->setSessionState(peer, std::nullopt), QStringLiteral("[chatState]"), _link.log);
    });
    // A newer state may have installed its own timer while the store was written.
    if (const auto it = _composingTimers.find(peer); it != _composingTimers.end() && it->second)
        it->second->stop();
    _composingTimers[peer] = std::move(timer);
}

void ChatStates::clearComposing(const QString &peer)
{
    const auto it = _composingTimers.find(peer);
    if (it != _composingTimers.end()) {
        if (it->second)
            it->second->stop();
        _composingTimers.erase(it);
    }
    if (_link.database)
        spawnLogged(_link.database->setSessionState(peer, std::nullopt), QStringLiteral("[chatState]"), _link.log);
}

void ChatStates::cancelComposingTimers()
{
    for (auto &[peer, timer] : _composingTimers) {
        if (timer)
            timer->stop();
    }
    _composingTimers.clear();
}

} // namespace ostrel
