#include "host/ostrel_host.h"

namespace ostrel::host {

OstrelHost::OstrelHost(int argc, char **argv, QObject *parent)
    : QObject(parent), _argc(argc), _argv(argv), _window(new OstrelMainWindow),
      _channels(new OstrelHostChannels(_bus.host(), this))
{
}

OstrelHost::~OstrelHost()
{
    delete _window;
}

bool OstrelHost::start(const QString &libraryFile)
{
    OstrelHostApi api{};
    api.version = OSTREL_HOST_API_VERSION;
    api.size = sizeof(OstrelHostApi);
    api.argc = _argc;
    api.argv = _argv;
    api.messenger = _bus.app();
    api.mainWindow = static_cast<QMainWindow *>(_window);
    return _loader.run(api, libraryFile);
}

} // namespace ostrel::host
