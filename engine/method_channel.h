// A named channel carrying method calls in the standard codec over a BinaryMessenger.
#pragma once

#include "engine/binary_messenger.h"
#include "engine/standard_codec.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace ostrel::engine {

// The answer side of one incoming call. Copies share one answer; the first answer wins.
// A call dropped without an answer is answered "not implemented".
class MethodReply {
public:
    explicit MethodReply(BinaryMessenger::Reply reply);
    void success(const QVariant &value = {}) const;
    void error(const QString &code, const QString &message = {}, const QVariant &details = {}) const;
    void notImplemented() const;
    void send(const MethodResult &result) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

class MethodChannel : public QObject {
    Q_OBJECT
public:
    using CallHandler = std::function<void(const MethodCall &call, const MethodReply &reply)>;

    MethodChannel(QString name, BinaryMessenger *messenger, QObject *parent = nullptr);
    ~MethodChannel() override;

    const QString &name() const { return _name; }

    // Sends a call; the callback gets the decoded result (an undecodable reply becomes an error result).
    void invokeMethod(const QString &method, const QVariant &arguments = {},
                      std::function<void(const MethodResult &)> onResult = {});
    [[nodiscard]] QCoro::Task<MethodResult> call(QString method, QVariant arguments = {});

    // Installs (or with a null handler removes) the handler of incoming calls.
    void setMethodCallHandler(CallHandler handler);

private:
    QString _name;
    QPointer<BinaryMessenger> _messenger;
    bool _handlerInstalled = false;
};

} // namespace ostrel::engine
