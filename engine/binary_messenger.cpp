#include "engine/binary_messenger.h"

#include <QDebug>
#include <QMetaObject>

namespace ostrel::engine {

namespace {
// Replies travel back on the event loop too, so a sender never sees its callback run inside send().
BinaryMessenger::Reply queuedReply(QObject *context, BinaryMessenger::Reply reply)
{
    if (!reply)
        return [](const QByteArray &) {};
    auto once = std::make_shared<bool>(false);
    QPointer<QObject> guard(context);
    return [guard, once, reply = std::move(reply)](const QByteArray &bytes) {
        if (*once || !guard)
            return;
        *once = true;
        QMetaObject::invokeMethod(
            guard.data(), [reply, bytes] { reply(bytes); }, Qt::QueuedConnection);
    };
}
} // namespace

BinaryMessenger::BinaryMessenger(QObject *parent) : QObject(parent) {}

BinaryMessenger::~BinaryMessenger() = default;

void BinaryMessenger::connectPeers(BinaryMessenger *a, BinaryMessenger *b)
{
    a->_peer = b;
    b->_peer = a;
}

void BinaryMessenger::send(const QString &channel, const QByteArray &message, Reply onReply)
{
    Reply reply = queuedReply(this, std::move(onReply));
    if (!_peer) {
        reply({});
        return;
    }
    QPointer<BinaryMessenger> peer = _peer;
    QMetaObject::invokeMethod(
        peer.data(), [peer, channel, message, reply] {
            if (peer)
                peer->receive(channel, message, reply);
        },
        Qt::QueuedConnection);
}

void BinaryMessenger::receive(const QString &channel, const QByteArray &message, Reply reply)
{
    auto it = _held.find(channel);
    const bool waiting = it != _held.end() && !it->empty();
    if (_handlers.contains(channel) && !waiting) {
        dispatch(channel, message, std::move(reply));
        return;
    }
    // Keep order: while older messages wait, newer ones queue behind them.
    auto &held = _held[channel];
    held.push_back({message, std::move(reply)});
    while (int(held.size()) > kMaxHeldPerChannel) {
        qWarning().noquote() << "[channels] dropping held message on" << channel;
        held.front().reply({});
        held.pop_front();
    }
    if (_handlers.contains(channel))
        scheduleDrain(channel);
}

void BinaryMessenger::scheduleDrain(const QString &channel)
{
    if (_drainScheduled.contains(channel))
        return;
    _drainScheduled.insert(channel);
    QPointer<BinaryMessenger> self(this);
    QMetaObject::invokeMethod(
        this, [self, channel] {
            if (self)
                self->drain(channel);
        },
        Qt::QueuedConnection);
}

void BinaryMessenger::drain(const QString &channel)
{
    _drainScheduled.remove(channel);
    while (_handlers.contains(channel)) {
        auto it = _held.find(channel);
        if (it == _held.end() || it->empty()) {
            _held.remove(channel);
            return;
        }
        Pending p = std::move(it->front());
        it->pop_front();
        dispatch(channel, p.message, std::move(p.reply));
    }
}

void BinaryMessenger::dispatch(const QString &channel, const QByteArray &message, Reply reply)
{
    const Handler handler = _handlers.value(channel);
    if (!handler) {
        reply({});
        return;
    }
    try {
        handler(message, std::move(reply));
    } catch (...) {
        qWarning().noquote() << "[channels] handler failed on" << channel;
    }
}

void BinaryMessenger::setHandler(const QString &channel, Handler handler)
{
    if (!handler) {
        _handlers.remove(channel);
        return;
    }
    _handlers.insert(channel, std::move(handler));
    // Held messages go out on the event loop, in the order received, never from inside setHandler.
    if (heldCount(channel) > 0)
        scheduleDrain(channel);
}

bool BinaryMessenger::hasHandler(const QString &channel) const
{
    return _handlers.contains(channel);
}

int BinaryMessenger::heldCount(const QString &channel) const
{
    const auto it = _held.constFind(channel);
    return it == _held.cend() ? 0 : int(it->size());
}

ChannelBus::ChannelBus(QObject *parent) : QObject(parent)
{
    BinaryMessenger::connectPeers(&_host, &_app);
}

} // namespace ostrel::engine
