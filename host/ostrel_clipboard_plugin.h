// Host end of "ostrel/clipboard": whether the clipboard holds an image, and that image as PNG bytes.
#pragma once

#include "engine/method_channel.h"

#include <optional>

namespace ostrel::host {

inline const QString kClipboardChannel = QStringLiteral("ostrel/clipboard");

class OstrelClipboardPlugin {
public:
    OstrelClipboardPlugin() = delete;

    static void registerWith(engine::BinaryMessenger *messenger);
    static void reset();

    [[nodiscard]] static bool hasImage();
    // The clipboard image encoded as PNG, or nothing when there is none or it cannot be converted.
    [[nodiscard]] static std::optional<QByteArray> readImagePNG();
};

} // namespace ostrel::host
