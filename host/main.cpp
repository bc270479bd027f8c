// The ostrel program: creates the application and main window, serves the host channels and runs libApp.so.
#include "host/ostrel_host.h"

#include <QApplication>
#include <QDebug>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("ostrel"));
    QApplication::setApplicationName(QStringLiteral("ostrel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ostrel"));
    QApplication::setDesktopFileName(QStringLiteral("ostrel"));
    // Closing the window hides it; the program ends on Quit.
    QApplication::setQuitOnLastWindowClosed(false);

    ostrel::host::OstrelHost host(argc, argv);
    if (!host.start()) {
        qCritical().noquote() << "[host] could not start the application library:" << host.error();
        return 1;
    }
    return app.exec();
}
