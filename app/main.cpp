// The library's entry: called once by the host with its channel bus end and main window.
#include "engine/binary_messenger.h"
#include "engine/host_api.h"
#include "presentation/ostrel_root_view.h"

#include <QDebug>
#include <QMainWindow>

extern "C" Q_DECL_EXPORT int ostrel_app_main(const OstrelHostApi *api)
{
    if (!api || api->version != OSTREL_HOST_API_VERSION || api->size < sizeof(OstrelHostApi)) {
        qWarning().noquote() << "[bootstrap] host interface version mismatch";
        return 1;
    }
    auto *window = static_cast<QMainWindow *>(api->mainWindow);
    if (!window)
        return 2;
    try {
        auto *root = new ostrel::OstrelRootView(window);
        window->setCentralWidget(root);
        window->show();
    } catch (...) {
        qWarning().noquote() << "[bootstrap] start-up failed";
        return 3;
    }
    return 0;
}
