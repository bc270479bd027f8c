// Stands in for libApp.so in the end-to-end host test: shows a plain view, sends a dark theme, and after
// $OSTREL_TEST_LISTEN_DELAY_MS starts listening for invite links, appending what arrives to $OSTREL_TEST_EVENTS.
#include "engine/binary_messenger.h"
#include "engine/host_api.h"
#include "engine/method_channel.h"

#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

namespace {
// Plays the application's part towards the host: it fills the main window, sends one theme and,
// after a delay, takes invite links. What arrives is appended line by line to a file, where
// another process can read it. The channels and the timer are tied to the host's window and end
// with it.
void record(const QString &line)
{
    QFile file(qEnvironmentVariable("OSTREL_TEST_EVENTS"));
    if (file.open(QIODevice::Append | QIODevice::Text))
        file.write((line + QLatin1Char('\n')).toUtf8());
}
} // namespace

extern "C" Q_DECL_EXPORT int ostrel_app_main(const OstrelHostApi *api)
{
    using namespace ostrel::engine;
    // Checked before the other members are used, since their layout depends on the version.
    if (!api || api->version != OSTREL_HOST_API_VERSION)
        return 1;
    auto *window = static_cast<QMainWindow *>(api->mainWindow);
    auto *messenger = static_cast<BinaryMessenger *>(api->messenger);
    window->setCentralWidget(new QLabel(QStringLiteral("fake library"), window));
    window->show();

    auto *theme = new MethodChannel(QStringLiteral("ostrel/window"), messenger, window);
    QVariantMap dark;
    dark.insert(QStringLiteral("dark"), true);
    dark.insert(QStringLiteral("r"), 20);
    dark.insert(QStringLiteral("g"), 20);
    dark.insert(QStringLiteral("b"), 20);
    theme->invokeMethod(QStringLiteral("setTheme"), dark);

    const int delay = qEnvironmentVariableIntValue("OSTREL_TEST_LISTEN_DELAY_MS");
    // The window is the timer's context, so the lambda is dropped if the window goes first. An
    // unset delay counts as zero and runs from the event loop.
    QTimer::singleShot(delay, window, [window, messenger] {
        auto *invite = new MethodChannel(QStringLiteral("ostrel/invite"), messenger, window);
        invite->setMethodCallHandler([](const MethodCall &call, const MethodReply &reply) {
            record(call.method + QLatin1Char(' ') + call.arguments.toString());
            reply.success();
        });
        invite->invokeMethod(QStringLiteral("getInitialLink"), {}, [](const MethodResult &r) {
            record(QStringLiteral("initial ") + (r.value.isNull() ? QStringLiteral("null") : r.value.toString()));
        });
        record(QStringLiteral("listening"));
    });
    // Returns at once; the timer and handlers run later, from the host's event loop.
    return 0;
}
