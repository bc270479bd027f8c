// The library's entry: called once by the host with its channel bus end and main window.
#include "data/feedback/uncaught_errors.h"
#include "engine/binary_messenger.h"
#include "engine/host_api.h"
#include "presentation/app_state/app_startup.h"

#include <QDebug>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>

namespace {

QCoro::Task<> startUp(ostrel::AppStartup *startup, QPointer<QMainWindow> window)
{
    try {
        co_await startup->run();
    } catch (const std::exception &e) {
        // The root view is not started; the window says why instead of staying empty.
        if (window) {
            auto *message = new QLabel(QString::fromUtf8(e.what()), window);
            message->setObjectName(QStringLiteral("startupError"));
            message->setWordWrap(true);
            message->setAlignment(Qt::AlignCenter);
            message->setMargin(24);
            window->setCentralWidget(message);
            window->show();
        }
        throw;
    }
}

} // namespace

extern "C" Q_DECL_EXPORT int ostrel_app_main(const OstrelHostApi *api)
{
    if (!api || api->version != OSTREL_HOST_API_VERSION || api->size < sizeof(OstrelHostApi)) {
        qWarning().noquote() << "[bootstrap] host interface version mismatch";
        return 1;
    }
    auto *window = static_cast<QMainWindow *>(api->mainWindow);
    if (!window)
        return 2;
    QStringList arguments;
    for (int i = 1; i < api->argc && api->argv; ++i)
        arguments << QString::fromLocal8Bit(api->argv[i]);
    auto *messenger = static_cast<ostrel::engine::BinaryMessenger *>(api->messenger);
    // Lives as long as the window: it owns the desktop integration, the geometry and the application state.
    auto *startup = new ostrel::AppStartup(arguments, messenger, window, window);
    ostrel::spawn(startUp(startup, window), QStringLiteral("[bootstrap]"));
    return 0;
}
