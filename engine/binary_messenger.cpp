#include "engine/binary_messenger.h"

#include "engine/standard_codec.h"

#include <QDebug>
#include <QMetaObject>

#include <memory>

namespace ostrel::engine {

namespace {
// One answer per message, delivered to the sender on the event loop, so a sender never sees its
// callback run inside send(). The last copy of a reply going away unanswered answers "not
// implemented"; an answer for a sender that no longer exists is dropped.
class ReplyState {
public:
    ReplyState(QObject *sender, BinaryMessenger::Reply callback) : _sender(sender), _callback(std::move(callback)) {}
    ReplyState(const ReplyState &) = delete;
    ReplyState &operator=(const ReplyState &) = delete;
    ~ReplyState() { answer({}); }

    void answer(const QByteArray &bytes)
    {
        if (_answered)
            return;
        _answered = true;
        if (!_sender)
            return;
        QMetaObject::invokeMethod(
            _sender.data(), [callback = std::move(_callback), bytes] { callback(bytes); }, Qt::QueuedConnection);
    }

private:
    QPointer<QObject> _sender;
    BinaryMessenger::Reply _callback;
    bool _answered = false;
};

BinaryMessenger::Reply queuedReply(QObject *sender, BinaryMessenger::Reply callback)
{
    if (!callback)
        return [](const QByteArray &) {};
    auto state = std::make_shared<ReplyState>(sender, std::move(callback));
    return [state](const QByteArray &bytes) { state->answer(bytes); };
}

QByteArray handlerFailedReply()
{
    return StandardCodec::encodeResult(
        MethodResult::error(QStringLiteral("handler-failed"), QStringLiteral("the handler raised an error")));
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
    // A handler may destroy this messenger; stop as soon as it is gone.
    QPointer<BinaryMessenger> self(this);
    while (self && _handlers.contains(channel)) {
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
    // The handler gets a copy: after a throw the call is answered with an error (unless the
    // handler answered first), and a reply it drops is answered "not implemented" by ReplyState.
    try {
        handler(message, reply);
    } catch (...) {
        qWarning().noquote() << "[channels] handler failed on" << channel;
        reply(handlerFailedReply());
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
