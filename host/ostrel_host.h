// Everything the host program sets up around the library: main window, channel bus and the host's channel
// plugins, the application delegate, and the loader that runs libApp.so.
#pragma once

#include "engine/app_loader.h"
#include "engine/binary_messenger.h"
#include "host/app_delegate.h"
#include "host/main_window.h"

#include <QDBusConnection>
#include <QObject>

namespace ostrel::host {

class OstrelHost : public QObject {
    Q_OBJECT
public:
    // `systemBus` is where logind announces sleep and wake; `sessionBus` is where the desktop's notification
    // server, launcher badge and push distributor live.
    OstrelHost(int argc, char **argv, QDBusConnection systemBus = QDBusConnection::systemBus(),
               QDBusConnection sessionBus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~OstrelHost() override;

    // Runs the launch: splash and focus tracker, the library's entry, then the delegate's finishing steps.
    // False with error() when the library could not be started.
    [[nodiscard]] bool start(const QString &libraryFile = QStringLiteral("libApp.so"));
    const QString &error() const { return _loader.error(); }

    MainWindow *mainWindow() const { return _window; }
    // The library's data root for the instance profile of `arguments`.
    [[nodiscard]] static QString dataRoot(const QStringList &arguments);
    AppDelegate *delegate() const { return _delegate; }
    engine::ChannelBus *bus() { return &_bus; }

private:
    int _argc;
    char **_argv;
    engine::ChannelBus _bus;
    MainWindow *_window;
    AppDelegate *_delegate;
    engine::AppLoader _loader;
};

} // namespace ostrel::host
