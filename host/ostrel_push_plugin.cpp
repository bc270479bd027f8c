#include "host/ostrel_push_plugin.h"

#include "host/plugin_channel.h"

#include <QTimer>

namespace ostrel::host {

namespace {
QPointer<engine::MethodChannel> pushChannel;
bool ready = false;
std::function<void()> outboxCompletion;
QPointer<QTimer> outboxTimeoutItem;

void finishOutboxFlush()
{
    auto completion = std::exchange(outboxCompletion, {});
    if (completion)
        completion();
}
} // namespace

HostDeadline OstrelPushPlugin::ignoreReopenUntil;

void OstrelPushPlugin::registerWith(engine::BinaryMessenger *messenger)
{
    replacePluginChannel(pushChannel, kPushChannel, messenger,
                         [](const engine::MethodCall &call, const engine::MethodReply &reply) {
        if (call.method == QLatin1String("ready")) {
            ready = true;
            reply.success();
            return;
        }
        reply.notImplemented();
    });
}

void OstrelPushPlugin::reset()
{
    delete outboxTimeoutItem.data();
    delete pushChannel.data();
    ready = false;
    outboxCompletion = {};
    ignoreReopenUntil.reset();
}

engine::MethodChannel *OstrelPushPlugin::channel()
{
    return pushChannel.data();
}

bool OstrelPushPlugin::libraryReady()
{
    return ready;
}

void OstrelPushPlugin::triggerOutboxFlush(std::function<void()> completion)
{
    delete outboxTimeoutItem.data();
    outboxCompletion = std::move(completion);
    if (!ready || !pushChannel) {
        finishOutboxFlush();
        return;
    }
    auto *finish = new QTimer(pushChannel.data());
    finish->setSingleShot(true);
    QObject::connect(finish, &QTimer::timeout, finish, [finish] {
        finish->deleteLater();
        finishOutboxFlush();
    });
    finish->start(kOutboxFlushBudget);
    outboxTimeoutItem = finish;
    QPointer<QTimer> mine = finish;
    pushChannel->invokeMethod(QStringLiteral("flushOutbox"), {}, [mine](const engine::MethodResult &) {
        delete mine.data();
        finishOutboxFlush();
    });
}

} // namespace ostrel::host
