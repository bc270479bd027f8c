/*
 * Answers the library's questions about an image on the clipboard. A getImage call goes through
 * hasImage, decodes the image and encodes it as PNG in memory; a missing image or a failed
 * conversion gives a null result, not an error. Registering puts a new channel in the shared
 * pointer and reset deletes it.
 */
#include "host/ostrel_clipboard_plugin.h"

#include "host/plugin_channel.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

namespace ostrel::host {

namespace {
QPointer<engine::MethodChannel> clipboardChannel;
} // namespace

bool OstrelClipboardPlugin::hasImage()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    return data && data->hasImage();
}

std::optional<QByteArray> OstrelClipboardPlugin::readImagePNG()
{
    if (!hasImage())
        return std::nullopt;
    // Whatever format the clipboard offers is decoded and written again as PNG.
    const QImage image = QGuiApplication::clipboard()->image();
    // The clipboard can announce an image that still fails to decode.
    if (image.isNull())
        return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || png.isEmpty())
        return std::nullopt;
    return png;
}

void OstrelClipboardPlugin::registerWith(engine::BinaryMessenger *messenger)
{
    replacePluginChannel(clipboardChannel, kClipboardChannel, messenger,
                         [](const engine::MethodCall &call, const engine::MethodReply &reply) {
        if (call.method == QLatin1String("hasImage")) {
            reply.success(hasImage());
        } else if (call.method == QLatin1String("getImage")) {
            const auto png = readImagePNG();
            reply.success(png ? QVariant(*png) : QVariant());
        } else {
            reply.notImplemented();
        }
    });
}

void OstrelClipboardPlugin::reset()
{
    // The QPointer turns null with the deletion, so a second reset does nothing.
    delete clipboardChannel.data();
}

} // namespace ostrel::host
