#include "host/ostrel_host.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {
char arg0[] = "ostrel";
char *argv0[] = {arg0, nullptr};
} // namespace

TEST(HostStart, LoadsTheLibraryWhichShowsItsRootView)
{
    host::OstrelHost host(1, argv0);
    ASSERT_TRUE(host.start()) << host.error().toStdString();
    auto *window = host.mainWindow();
    // The library's start goes on in the event loop and shows the window there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }));
    QWidget *root = window->centralWidget();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->objectName(), QStringLiteral("OstrelRootView"));
    // Without a saved account the root view opens on sign-in; with no keyring on the bus that comes after the
    // wait for one to come up (5 s).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto *login = root->findChild<QWidget *>(QStringLiteral("loginPage"));
            return login && login->isVisible();
        },
        15000));
    EXPECT_NE(root->findChild<QLabel *>(QStringLiteral("loginTitle")), nullptr);

    QCoreApplication::processEvents();
    const QString shot = saveScreenshot(window, QStringLiteral("host_root_view"));
    ASSERT_FALSE(shot.isEmpty());
    const QImage image(shot);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), window->size() * window->devicePixelRatio());
    // The sign-in page paints an opaque background, not an empty frame.
    const QColor corner = image.pixelColor(5, 5);
    EXPECT_EQ(corner.alpha(), 255);
    EXPECT_NE(corner, QColor(Qt::black));
}

TEST(HostStart, ClosingTheWindowOnlyHidesIt)
{
    host::OstrelHost host(1, argv0);
    ASSERT_TRUE(host.start());
    QPointer<QMainWindow> window = host.mainWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }));
    // Both the window manager's close request and the library's close() arrive as a close event.
    // Without a tray (as here) the library's desktop integration minimises instead of hiding, so the program
    // stays reachable from the task bar; either way the window survives.
    window->close();
    QCoreApplication::processEvents();
    ASSERT_TRUE(window);
    EXPECT_TRUE(!window->isVisible() || window->isMinimized());
    window->showNormal();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

TEST(HostStart, CtrlQQuitsTheProgram)
{
    host::OstrelHost host(1, argv0);
    ASSERT_TRUE(host.start());
    QMainWindow *window = host.mainWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    bool aboutToQuit = false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { aboutToQuit = true; });
    QTimer::singleShot(0, window, [window] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    // The program's own event loop, ended by the quit or else by this bound.
    constexpr int kStillRunning = 3;
    QTimer::singleShot(15s, qApp, [] { QCoreApplication::exit(kStillRunning); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(aboutToQuit);
}

TEST(HostStart, LibrariesAreFoundOnlyBesideTheProgram)
{
    TempDir cwd;
    QFile decoy(cwd.file(QStringLiteral("libDecoy.so")));
    ASSERT_TRUE(decoy.open(QIODevice::WriteOnly));
    decoy.close();
    const QString previous = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    EXPECT_TRUE(engine::AppLoader::locate(QStringLiteral("libDecoy.so")).isEmpty());
    EXPECT_TRUE(engine::AppLoader::locate(QStringLiteral("./libDecoy.so")).isEmpty());
    EXPECT_TRUE(engine::AppLoader::locate(cwd.file(QStringLiteral("libDecoy.so"))).isEmpty());
    EXPECT_EQ(engine::AppLoader::locate(QStringLiteral("libApp.so")),
              QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("libApp.so")));
    QDir::setCurrent(previous);

    engine::AppLoader loader;
    OstrelHostApi api{};
    EXPECT_FALSE(loader.run(api, QStringLiteral("libDecoy.so")));
    EXPECT_FALSE(loader.error().isEmpty());
}

TEST(HostStart, LibraryRefusesAnUnknownInterfaceVersion)
{
    host::OstrelHost host(1, argv0);
    engine::AppLoader loader;
    OstrelHostApi api{};
    api.version = OSTREL_HOST_API_VERSION + 1;
    api.size = sizeof api;
    api.mainWindow = static_cast<QMainWindow *>(host.mainWindow());
    EXPECT_FALSE(loader.run(api));
    EXPECT_EQ(loader.entryResult(), 1);
    EXPECT_EQ(host.mainWindow()->centralWidget(), nullptr);
}
