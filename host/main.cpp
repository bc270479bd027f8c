// The ostrel program: one running process per user and profile; creates the application and main window,
// serves the host channels and runs libApp.so.
#include "host/launch_arguments.h"
#include "host/ostrel_host.h"
#include "host/platform/single_instance.h"

#include <QApplication>
#include <QDebug>
#include <QIcon>

int main(int argc, char **argv)
{
    using namespace ostrel::host;

    // File dialogs are the desktop's own, through the portal where one runs (it falls back to the desktop's
    // usual theme otherwise); a theme the user chose stays.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME"))
        qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");

    // The window system takes the launcher's startup id out of the environment when the application starts.
    const auto launchActivation = platform::LaunchActivation::fromEnvironment();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("ostrel"));
    QApplication::setApplicationName(QStringLiteral("ostrel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ostrel"));
    QApplication::setDesktopFileName(QStringLiteral("ostrel"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ostrel/ostrel.svg")));
    // Closing the window hides it; the program ends on Quit.
    QApplication::setQuitOnLastWindowClosed(false);

    const QStringList arguments = QCoreApplication::arguments();
    platform::SingleInstance instance(platform::SingleInstance::socketPath(instanceProfile(arguments)));
    switch (instance.claimOrForward(arguments, launchActivation)) {
    case platform::SingleInstance::Outcome::Forwarded:
        return 0;
    case platform::SingleInstance::Outcome::Failed:
        qCritical().noquote() << "[host] another Ostrel is running but could not be reached";
        return 1;
    case platform::SingleInstance::Outcome::Primary:
        break;
    }

    OstrelHost host(argc, argv);
    QObject::connect(&instance, &platform::SingleInstance::argumentsReceived, host.delegate(),
                     &AppDelegate::handleForwardedLaunch);
    if (!host.start()) {
        qCritical().noquote() << "[host] could not start the application library:" << host.error();
        return 1;
    }
    host.delegate()->openURLs(linkArguments(arguments));
    return app.exec();
}
