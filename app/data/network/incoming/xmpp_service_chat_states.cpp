// Typing indicators from peers: stored on the conversation row, "composing" expires on its own.
#include "data/network/xmpp_service.h"

#include "data/local/chat_database.h"

#include <QTimer>

namespace ostrel {

QCoro::Task<> XmppService::_applyChatState(ChatStateEvent event)
{
    if (event.outgoing || inBackgroundSync() || !_database)
        co_return;
    // States replayed by the server right after a (re)connect are stale.
    if (sessionReadyAt() && _clock->nowMs() - *sessionReadyAt() < kChatStateMuteAfterSession.count())
        co_return;
    const QString peer = event.jid;
    const QString state = event.body;
    if (peer.isEmpty() || state.isEmpty() || peer == _ownBareJid)
        co_return;
    QPointer<XmppService> self(this);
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
    auto write = _database->setSessionState(peer, stored);
    co_await std::move(write);
    if (!self || !composing)
        co_return;
    auto timer = _clock->createTimer();
    ServiceTimer *raw = timer.get();
    timer->start(kComposingExpiry, false, [this, peer, raw] {
        // The timer is dropped after its own callback has returned.
        QTimer::singleShot(0, this, [this, peer, raw] {
            const auto it = _composingTimers.find(peer);
            if (it != _composingTimers.end() && it->second.get() == raw)
                _composingTimers.erase(it);
        });
        if (_database)
            _spawn(_database->setSessionState(peer, std::nullopt), QStringLiteral("[chatState]"));
    });
    // A newer state may have installed its own timer while the store was written.
    if (const auto it = _composingTimers.find(peer); it != _composingTimers.end() && it->second)
        it->second->stop();
    _composingTimers[peer] = std::move(timer);
}

void XmppService::_clearComposing(const QString &peer)
{
    const auto it = _composingTimers.find(peer);
    if (it != _composingTimers.end()) {
        if (it->second)
            it->second->stop();
        _composingTimers.erase(it);
    }
    if (_database)
        _spawn(_database->setSessionState(peer, std::nullopt), QStringLiteral("[chatState]"));
}

} // namespace ostrel
