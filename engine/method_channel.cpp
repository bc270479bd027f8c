/*
 * Carries method calls and their results as codec bytes over a named messenger channel. An
 * outgoing call is encoded and sent, and its reply bytes are decoded before the callback sees
 * them; the coroutine form waits on that same path. An incoming message is decoded and passed to
 * the installed handler with a MethodReply, whose copies share one State so that a single answer
 * goes back.
 */
#include "engine/method_channel.h"

#include <QCoro/QCoroSignal>
#include <QDebug>

namespace ostrel::engine {

struct MethodReply::State {
    BinaryMessenger::Reply reply;
    bool answered = false;
    ~State()
    {
        // Runs when the last copy of the reply goes away. Empty bytes read as "not implemented",
        // so a handler that forgets to answer doesn't leave the caller waiting.
        if (!answered && reply)
            reply({});
    }
};

MethodReply::MethodReply(BinaryMessenger::Reply reply) : _state(std::make_shared<State>())
{
    _state->reply = std::move(reply);
}

void MethodReply::send(const MethodResult &result) const
{
    if (_state->answered)
        return;
    // Set before the callback runs, so a second answer given from inside it is ignored too.
    _state->answered = true;
    if (_state->reply)
        _state->reply(StandardCodec::encodeResult(result));
}

void MethodReply::success(const QVariant &value) const
{
    send(MethodResult::success(value));
}

void MethodReply::error(const QString &code, const QString &message, const QVariant &details) const
{
    send(MethodResult::error(code, message, details));
}

void MethodReply::notImplemented() const
{
    send(MethodResult::notImplemented());
}

bool MethodReply::answered() const
{
    return _state->answered;
}

MethodChannel::MethodChannel(QString name, BinaryMessenger *messenger, QObject *parent)
    : QObject(parent), _name(std::move(name)), _messenger(messenger)
{
}

MethodChannel::~MethodChannel()
{
    // Only a channel that installed a handler removes one; destroying a channel used just for
    // sending leaves another object's handler under the same name in place.
    if (_handlerInstalled && _messenger)
        _messenger->setHandler(_name, {});
}

void MethodChannel::invokeMethod(const QString &method, const QVariant &arguments,
                                 std::function<void(const MethodResult &)> onResult)
{
    const auto encoded = StandardCodec::encodeMethodCall({method, arguments});
    if (!encoded.ok()) {
        // This failure and the missing messenger below call back before invokeMethod returns,
        // unlike a reply, which arrives queued.
        if (onResult)
            onResult(MethodResult::error(QStringLiteral("encoding-error"), encoded.error));
        return;
    }
    if (!_messenger) {
        if (onResult)
            onResult(MethodResult::notImplemented());
        return;
    }
    _messenger->send(_name, *encoded.value, [onResult = std::move(onResult)](const QByteArray &bytes) {
        if (!onResult)
            return;
        const auto decoded = StandardCodec::decodeResult(bytes);
        onResult(decoded.ok() ? *decoded.value : MethodResult::error(QStringLiteral("decoding-error"), decoded.error));
    });
}

namespace {
// Carries one result from a callback to an awaiting coroutine.
class ResultSlot : public QObject {
    Q_OBJECT
public:
    MethodResult result;
    bool done = false;
Q_SIGNALS:
    void finished();
};
} // namespace

QCoro::Task<MethodResult> MethodChannel::call(QString method, QVariant arguments)
{
    auto slot = std::make_shared<ResultSlot>();
    invokeMethod(method, arguments, [slot](const MethodResult &r) {
        slot->result = r;
        slot->done = true;
        Q_EMIT slot->finished();
    });
    // A call that could not be encoded or has no messenger is already done here; awaiting it would
    // miss the signal and never resume.
    if (!slot->done)
        co_await qCoro(slot.get(), &ResultSlot::finished);
    co_return slot->result;
}

void MethodChannel::setMethodCallHandler(CallHandler handler)
{
    if (!_messenger)
        return;
    if (!handler) {
        _messenger->setHandler(_name, {});
        _handlerInstalled = false;
        return;
    }
    _handlerInstalled = true;
    const QString channel = _name;
    _messenger->setHandler(_name, [handler = std::move(handler), channel](const QByteArray &bytes,
                                                                         BinaryMessenger::Reply reply) {
        MethodReply answer(std::move(reply));
        const auto decoded = StandardCodec::decodeMethodCall(bytes);
        if (!decoded.ok()) {
            qWarning().noquote() << "[channels] malformed call on" << channel << ":" << decoded.error;
            answer.error(QStringLiteral("malformed-call"), decoded.error);
            return;
        }
        try {
            handler(*decoded.value, answer);
        } catch (...) {
            // Has no effect if the handler answered before it threw.
            answer.error(QStringLiteral("handler-failed"), QStringLiteral("the handler raised an error"));
        }
    });
}

} // namespace ostrel::engine

#include "method_channel.moc"
