// A fake host end of "ostrel/push" on a real channel bus: records every call of the library and answers
// from a table, and sends host calls to the library the way the host program does.
#pragma once

#include "data/network/host/host_channels.h"
#include "data/network/host/ostrel_push.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "support/coro_helpers.h"

#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace ostrel::test {

struct HostCall {
    QString method;
    QVariant arguments;
};

class FakePushHost {
public:
    using Answer = std::function<void(const engine::MethodCall &, const engine::MethodReply &)>;

    FakePushHost() : channels(bus.app()), host(QString::fromLatin1(kPushChannelName), bus.host())
    {
        OstrelPush::resetForTesting();
        OstrelPush::setLogSink([this](xmpp::LogLevel, const QString &line) { log << line; });
        OstrelPush::attach(&channels.push());
        host.setMethodCallHandler([this](const engine::MethodCall &call, const engine::MethodReply &reply) {
            calls.push_back({call.method, call.arguments});
            const auto it = answers.find(call.method);
            if (it == answers.end()) {
                reply.notImplemented();
                return;
            }
            it->second(call, reply);
        });
    }
    ~FakePushHost() { OstrelPush::resetForTesting(); }

    // The host answers `method` with `value`.
    void answer(const QString &method, const QVariant &value = {})
    {
        answers[method] = [value](const engine::MethodCall &, const engine::MethodReply &reply) {
            reply.success(value);
        };
    }
    void fail(const QString &method, const QString &code, const QString &message)
    {
        answers[method] = [code, message](const engine::MethodCall &, const engine::MethodReply &reply) {
            reply.error(code, message);
        };
    }

    // Host to library; the answer arrives later through the event loop.
    struct Sent {
        std::optional<engine::MethodResult> result;
    };
    std::shared_ptr<Sent> send(const QString &method, const QVariant &arguments = {})
    {
        auto sent = std::make_shared<Sent>();
        host.invokeMethod(method, arguments, [sent](const engine::MethodResult &r) { sent->result = r; });
        return sent;
    }
    // Sends and waits for the library's answer.
    std::optional<engine::MethodResult> call(const QString &method, const QVariant &arguments = {})
    {
        auto sent = send(method, arguments);
        (void)waitUntil([&] { return sent->result.has_value(); }, std::chrono::seconds(5));
        return sent->result;
    }

    [[nodiscard]] std::vector<HostCall> callsOf(const QString &method) const
    {
        std::vector<HostCall> out;
        for (const HostCall &c : calls)
            if (c.method == method)
                out.push_back(c);
        return out;
    }
    [[nodiscard]] bool logged(const QString &fragment) const
    {
        return std::any_of(log.begin(), log.end(), [&](const QString &l) { return l.contains(fragment); });
    }

    engine::ChannelBus bus;
    HostChannels channels;
    engine::MethodChannel host;
    std::map<QString, Answer> answers;
    std::vector<HostCall> calls;
    QStringList log;
};

} // namespace ostrel::test
