// The library's side of the clipboard channels: asks the host whether the clipboard holds an image and
// fetches it as PNG ("ostrel/clipboard"), and relays images the host reports as pasted
// ("ostrel/paste_control").
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>

#include <optional>

namespace ostrel {

namespace engine {
class BinaryMessenger;
}

// The broadcast of pasted images; subscribers see only images pasted after they connected.
class PastedImages : public QObject {
    Q_OBJECT
signals:
    void pasted(const QByteArray &png);
};

class ClipboardImage {
public:
    ClipboardImage() = delete;

    // The library's end of the channel bus; set once by the library entry.
    static void setMessenger(engine::BinaryMessenger *messenger);

    // Never fail: a missing host, a channel error or an unknown method gives false / none.
    [[nodiscard]] static QCoro::Task<bool> hasImage();
    [[nodiscard]] static QCoro::Task<std::optional<QByteArray>> read();
    // Installs the "ostrel/paste_control" handler once per process.
    static void ensureListening();
    static PastedImages *pasted();
};

} // namespace ostrel
