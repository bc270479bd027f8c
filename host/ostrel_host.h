// Everything the host program sets up around the library: window, channel bus, channels, loader.
#pragma once

#include "engine/app_loader.h"
#include "engine/binary_messenger.h"
#include "host/ostrel_host_channels.h"
#include "host/ostrel_main_window.h"

#include <QObject>

namespace ostrel::host {

class OstrelHost : public QObject {
    Q_OBJECT
public:
    OstrelHost(int argc, char **argv, QObject *parent = nullptr);
    ~OstrelHost() override;

    // Loads libApp.so and runs its entry; false with error() on failure.
    [[nodiscard]] bool start(const QString &libraryFile = QStringLiteral("libApp.so"));
    const QString &error() const { return _loader.error(); }

    OstrelMainWindow *mainWindow() const { return _window; }
    engine::ChannelBus *bus() { return &_bus; }
    OstrelHostChannels *channels() const { return _channels; }

private:
    int _argc;
    char **_argv;
    engine::ChannelBus _bus;
    OstrelMainWindow *_window;
    OstrelHostChannels *_channels;
    engine::AppLoader _loader;
};

} // namespace ostrel::host
