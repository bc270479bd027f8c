/*
 * Carries clipboard images between the host and the application over two method channels. Queries
 * go out through callHost, which turns a missing messenger or an exception into a method result,
 * so the callers only check success and type. Pastes come the other way: the installed handler
 * re-emits them as a signal of one shared object. Both directions use the same messenger, so it
 * has to be set first.
 */
#include "data/services/clipboard_image.h"

#include "engine/method_channel.h"

#include <QPointer>

namespace ostrel {

namespace {

const QString kClipboardChannel = QStringLiteral("ostrel/clipboard");
const QString kPasteChannel = QStringLiteral("ostrel/paste_control");

// The QPointer turns null when the messenger is destroyed, so later calls take the "not
// implemented" path instead of using a dead object.
QPointer<engine::BinaryMessenger> &messenger()
{
    static QPointer<engine::BinaryMessenger> m;
    return m;
}

bool &listening()
{
    static bool installed = false;
    return installed;
}

QCoro::Task<engine::MethodResult> callHost(QString method)
{
    if (!messenger())
        co_return engine::MethodResult::notImplemented();
    try {
        engine::MethodChannel channel(kClipboardChannel, messenger());
        co_return co_await channel.call(method);
    } catch (...) {
        co_return engine::MethodResult::error(QStringLiteral("failed"));
    }
}

} // namespace

void ClipboardImage::setMessenger(engine::BinaryMessenger *m)
{
    messenger() = m;
}

QCoro::Task<bool> ClipboardImage::hasImage()
{
    const engine::MethodResult result = co_await callHost(QStringLiteral("hasImage"));
    // The type is checked before toBool, because QVariant would also convert a number or a string
    // to true.
    co_return result.isSuccess() && result.value.typeId() == QMetaType::Bool && result.value.toBool();
}

QCoro::Task<std::optional<QByteArray>> ClipboardImage::read()
{
    const engine::MethodResult result = co_await callHost(QStringLiteral("getImage"));
    if (!result.isSuccess() || result.value.typeId() != QMetaType::QByteArray)
        co_return std::nullopt;
    QByteArray bytes = result.value.toByteArray();
    if (bytes.isEmpty())
        co_return std::nullopt;
    co_return bytes;
}

void ClipboardImage::ensureListening()
{
    if (listening() || !messenger())
        return;
    // Set only once a messenger exists, so a call that came too early can be repeated later.
    listening() = true;
    // Owned by the messenger, so it lives as long as the bus it listens on.
    auto *channel = new engine::MethodChannel(kPasteChannel, messenger(), messenger());
    channel->setMethodCallHandler([](const engine::MethodCall &call, const engine::MethodReply &reply) {
        if (call.method == QLatin1String("onPasteImage") && call.arguments.typeId() == QMetaType::QByteArray)
            emit pasted()->pasted(call.arguments.toByteArray());
        // Methods other than onPasteImage are acknowledged too, without any effect.
        reply.success();
    });
}

PastedImages *ClipboardImage::pasted()
{
    static auto *images = new PastedImages();
    return images;
}

} // namespace ostrel
