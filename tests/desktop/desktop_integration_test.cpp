// Close-to-hide (and to minimise without a tray), the tray menu, the window queries, the launcher count seen on
// the session bus, and the theme pushed over "ostrel/window" to the real host end and to a scripted one.
#include "host/app_delegate.h"
#include "host/main_window.h"
#include "host/ostrel_window_plugin.h"
#include "presentation/desktop/desktop_integration.h"
#include "presentation/desktop/mac_native_title_bar_height.h"
#include "presentation/desktop/ostrel_window_mac.h"
#include "presentation/theme/vomo_colors.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "support/coro_helpers.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Checks the desktop behaviour with real Qt windows, while the environment around them is
// injected. The base fixture's make() builds a DesktopIntegration whose tray availability, quit
// action and bus come from the test, so a tray can vanish and a quit is merely counted.
// WindowChannelTest adds an in-process ChannelBus with the app at one end and either the host's
// own plugin or a scripted handler at the other. The launcher test sends real signals between two
// session bus connections and is skipped without a bus. Application-wide and static state is put
// back in TearDown, so the tests do not depend on their order.
QIcon drawnIcon()
{
    QPixmap pixmap(64, 64);
    pixmap.fill(QColor(0x2E, 0x7D, 0x5B));
    return QIcon(pixmap);
}

class DesktopIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without this, Qt could ask the application to quit when a test hides or closes its last
        // window.
        QApplication::setQuitOnLastWindowClosed(false);
        // A tray icon is drawn from the application icon, and a single flat colour makes any badge
        // on it easy to detect.
        QApplication::setWindowIcon(drawnIcon());
        window = std::make_unique<host::MainWindow>();
        window->resize(600, 700);
    }

    void TearDown() override
    {
        // The integration was given a raw pointer to the window, so it goes first.
        integration.reset();
        window.reset();
        QApplication::setWindowIcon(QIcon());
    }

    // Replaces any earlier integration and runs init(), so the tray, if there is one, exists on
    // return. Tests that need availability to start false and change later build their own
    // settings instead.
    DesktopIntegration &make(bool tray, QDBusConnection bus = QDBusConnection::sessionBus())
    {
        DesktopIntegrationSettings settings;
        // Evaluated on each call, not once: `tray` is fixed for the integration, while
        // trayStillThere can be cleared by a test after init() to make the tray disappear.
        settings.trayAvailable = [this, tray] { return tray && trayStillThere; };
        // Counting instead of quitting lets a test go on after a quit and check how often it was
        // asked for.
        settings.quitApplication = [this] { ++quits; };
        settings.bus = bus;
        settings.brandText = DesktopIntegration::brandText(QStringLiteral("ostrel.chat"));
        integration = std::make_unique<DesktopIntegration>(window.get(), settings);
        integration->init();
        return *integration;
    }

    void showWindow()
    {
        window->show();
        // A failed assertion here leaves this helper but not the calling test, which then carries
        // on with the failure recorded.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // Finds an entry by the key stored in its data, so that the lookup does not depend on the
    // visible text. The tray menu must exist; an unknown key gives null.
    QAction *menuAction(const char *key) const
    {
        for (QAction *a : integration->trayMenu()->actions())
            if (a->data().toString() == QLatin1String(key))
                return a;
        return nullptr;
    }

    std::unique_ptr<host::MainWindow> window;
    std::unique_ptr<DesktopIntegration> integration;
    bool trayStillThere = true;
    int quits = 0;
};

TEST_F(DesktopIntegrationTest, CloseHidesWithATrayAndMinimisesWithoutOne)
{
    struct Case {
        bool tray;
        bool trayGoneBeforeClose;
        bool hidden;
    };
    // The three cases are a tray that stays, no tray, and a tray that vanishes after start. The
    // last must behave like the second: a window hidden without a tray could not be reached again.
    for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
        SCOPED_TRACE(testing::Message() << "tray " << c.tray << " gone " << c.trayGoneBeforeClose);
        integration.reset();
        window = std::make_unique<host::MainWindow>();
        // Set before make(), because init() asks for the tray through this flag and the previous
        // case may have cleared it.
        trayStillThere = true;
        make(c.tray);
        showWindow();
        EXPECT_EQ(integration->tray() != nullptr, c.tray);
        // The integration still holds its tray object here, so this case passes only if
        // availability is asked again at the time of the close.
        trayStillThere = !c.trayGoneBeforeClose;

        EXPECT_FALSE(window->close()); // the close is refused either way
        QCoreApplication::processEvents();
        if (c.hidden) {
            EXPECT_FALSE(window->isVisible());
        } else {
            // Still on the task bar, so it can be brought back.
            EXPECT_TRUE(window->isVisible());
            EXPECT_TRUE(window->isMinimized());
        }
        // QWidget::isVisible() stays true for a minimised window, but the integration's query
        // treats hidden and minimised alike: the user sees nothing in either case.
        EXPECT_FALSE(integration->isWindowVisible());
        EXPECT_FALSE(integration->isWindowFocused());
        EXPECT_EQ(quits, 0);
    }
}

TEST_F(DesktopIntegrationTest, ATrayThatAppearsLaterIsTakenUpAtTheNextClose)
{
    bool trayNow = false;
    DesktopIntegrationSettings settings;
    // Captures the local by reference, so the change from false to true further down is seen by
    // the same integration without another init().
    settings.trayAvailable = [&] { return trayNow; };
    settings.quitApplication = [this] { ++quits; };
    integration = std::make_unique<DesktopIntegration>(window.get(), settings);
    integration->init();
    showWindow();
    EXPECT_EQ(integration->tray(), nullptr);

    trayNow = true;
    // The close finds a tray available now, creates the icon that init() could not and hides the
    // window instead of minimising it.
    window->close();
    ASSERT_NE(integration->tray(), nullptr);
    EXPECT_FALSE(window->isVisible());
    // The signal is emitted by hand, which stands for a click on the icon and needs no desktop
    // panel.
    Q_EMIT integration->tray()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(DesktopIntegrationTest, ASecondLaunchBringsBackTheMinimisedWindow)
{
    make(false);
    showWindow();
    window->close();
    QCoreApplication::processEvents();
    ASSERT_TRUE(window->isMinimized());

    // No connection called "none" was ever opened, so this is an unconnected bus and the delegate
    // stays off the session bus. The forwarded launch is then delivered by a direct call, in place
    // of a second process.
    host::AppDelegate delegate(window.get(), QDBusConnection(QStringLiteral("none")));
    delegate.handleForwardedLaunch({QStringLiteral("ostrel")});
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(integration->isWindowVisible());
}

TEST_F(DesktopIntegrationTest, TrayMenuShowsAndQuitsOnce)
{
    make(true);
    ASSERT_NE(integration->trayMenu(), nullptr);
    const QList<QAction *> actions = integration->trayMenu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Show Ostrel"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_FALSE(actions[1]->isEnabled());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Quit Ostrel"));
    EXPECT_EQ(integration->tray()->toolTip(), QStringLiteral("Ostrel.chat"));
    EXPECT_EQ(integration->tray()->contextMenu(), integration->trayMenu());

    showWindow();
    // Minimised first and then hidden by the close, so that Show has to undo both: making the
    // window visible alone would leave it minimised.
    window->setWindowState(Qt::WindowMinimized);
    window->close();
    QCoreApplication::processEvents();
    ASSERT_FALSE(window->isVisible());

    menuAction(DesktopIntegration::kShowKey)->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(integration->isWindowVisible());

    // A QPointer shows when the icon is deleted. That may happen only after the menu action has
    // returned, hence the wait further down with the event loop running.
    QPointer<QSystemTrayIcon> tray = integration->tray();
    QAction *quit = menuAction(DesktopIntegration::kQuitKey);
    // Two triggers and one direct call ask for three quits, yet the counter must stay at 1. The
    // first one also lifts the close guard.
    quit->trigger();
    quit->trigger();
    integration->onTrayMenuItemClick(QStringLiteral("quit"));
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(integration->preventClose());
    waitUntil([&] { return tray.isNull(); }, 2s);
    EXPECT_TRUE(tray.isNull());

    // Closing now ends the program instead of hiding the window.
    window->close();
    // The counter goes from 1 to 2 because the close, no longer refused, asks for the quit itself.
    EXPECT_EQ(quits, 2);
}

TEST_F(DesktopIntegrationTest, TrayClicksShowTheWindowExceptTheOneAfterTheMenu)
{
    make(true);
    showWindow();
    window->close();
    ASSERT_FALSE(window->isVisible());
    QSystemTrayIcon *tray = integration->tray();

    Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());

    window->close();
    // A Context activation opens the menu, and the Trigger right after it is swallowed. That holds
    // for one click: the next Trigger shows the window again.
    Q_EMIT tray->activated(QSystemTrayIcon::Context);
    Q_EMIT tray->activated(QSystemTrayIcon::Trigger); // only closes the menu
    EXPECT_FALSE(window->isVisible());
    Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(DesktopIntegrationTest, WindowQueries)
{
    make(true);
    EXPECT_FALSE(integration->isWindowVisible()); // never shown
    EXPECT_FALSE(integration->isWindowFocused());

    integration->showWindow();
    // The window system hands out focus asynchronously, so the test waits for it before asking.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_TRUE(integration->isWindowVisible());
    EXPECT_TRUE(integration->isWindowFocused());

    // A second window of the same program takes the focus away. The first is still on screen, so
    // the two queries must now give different answers.
    host::MainWindow other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_TRUE(integration->isWindowVisible());
    EXPECT_FALSE(integration->isWindowFocused());

    window->showMinimized();
    EXPECT_FALSE(integration->isWindowVisible());
    EXPECT_FALSE(integration->isWindowFocused());

    // A window that is gone cannot be asked: the answers must not hold anything back.
    window.reset();
    EXPECT_TRUE(integration->isWindowVisible());
    EXPECT_TRUE(integration->isWindowFocused());
}

TEST_F(DesktopIntegrationTest, WithoutAWindowNothingIsPreventedButTheCountStillGoesOut)
{
    DesktopIntegrationSettings settings;
    settings.trayAvailable = [] { return true; };
    settings.quitApplication = [this] { ++quits; };
    // There is no window to guard or bring back, so no tray is made although trayAvailable says
    // yes. The count is still kept, and the theme sync must finish instead of waiting for a
    // window.
    DesktopIntegration bare(nullptr, settings);
    bare.init();
    EXPECT_TRUE(bare.initialized());
    EXPECT_FALSE(bare.preventClose());
    EXPECT_EQ(bare.tray(), nullptr);
    bare.setUnreadCount(3);
    EXPECT_EQ(bare.unreadCount(), 3);
    EXPECT_TRUE(bare.isWindowVisible());
    EXPECT_TRUE(runTask(bare.syncMacWindowTheme(true), 5s));
}

TEST_F(DesktopIntegrationTest, BrandText)
{
    // The brand takes the part after the last dot: " im.example.co.uk " is trimmed and gives "uk".
    // Without a dot, or with nothing after it as in "broken.", the plain name is used.
    EXPECT_EQ(DesktopIntegration::brandText(QStringLiteral("ostrel.chat")), QStringLiteral("Ostrel.chat"));
    EXPECT_EQ(DesktopIntegration::brandText(QStringLiteral(" im.example.co.uk ")), QStringLiteral("Ostrel.uk"));
    EXPECT_EQ(DesktopIntegration::brandText(QString()), QStringLiteral("Ostrel"));
    EXPECT_EQ(DesktopIntegration::brandText(QStringLiteral("localhost")), QStringLiteral("Ostrel"));
    EXPECT_EQ(DesktopIntegration::brandText(QStringLiteral("broken.")), QStringLiteral("Ostrel"));
}

// Records the launcher "Update" signals seen by a second connection to the session bus.
class LauncherListener : public QObject {
    Q_OBJECT
public:
    struct Update {
        QString path;
        QString appUri;
        QVariantMap properties;
    };

    explicit LauncherListener(QDBusConnection bus) : _bus(std::move(bus))
    {
        // Empty service and path match any sender and any object, so the test can check the path
        // itself. The string-based SLOT needs the moc output included at the end of the file.
        connected = _bus.connect(QString(), QString(), QString::fromLatin1(LauncherBadge::kInterface),
                                 QStringLiteral("Update"), this, SLOT(onUpdate(QDBusMessage)));
    }

    bool connected = false;
    QList<Update> updates;

public Q_SLOTS:
    void onUpdate(const QDBusMessage &message)
    {
        const QList<QVariant> args = message.arguments();
        // Updates without exactly two arguments are ignored, so the indexing below stays in range.
        if (args.size() != 2)
            return;
        // A nested map arrives over D-Bus as a QDBusArgument and has to be unpacked with
        // qdbus_cast before it can be read as a QVariantMap.
        updates.append({message.path(), args[0].toString(), qdbus_cast<QVariantMap>(args[1])});
    }

private:
    QDBusConnection _bus;
};

TEST_F(DesktopIntegrationTest, UnreadCountReachesTheLauncherAndTheTray)
{
    QDBusConnection sender = QDBusConnection::sessionBus();
    if (!sender.isConnected())
        GTEST_SKIP() << "no session bus (run inside scripts/keyring-session)";
    // A named connection of its own makes the listener a separate client, so the signals travel
    // over the bus as they would to a real launcher.
    QDBusConnection listenerBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("launcher-listener"));
    LauncherListener listener(listenerBus);
    ASSERT_TRUE(listener.connected);

    make(true, sender);
    // The icon without a count, kept for comparison with the badged one and with the icon after
    // the count returns to 0.
    const QImage plainIcon = integration->tray()->icon().pixmap(64, 64).toImage();

    // Before init nothing is sent; 0 right after start is no change.
    DesktopIntegration early(nullptr);
    // init() was not called on this one, so the count is dropped and stays 0 instead of being
    // stored for later.
    early.setUnreadCount(4);
    EXPECT_EQ(early.unreadCount(), 0);
    integration->setUnreadCount(0);

    struct Step {
        int count;
        std::optional<int> sent; // what the launcher receives, none when nothing is sent
        QString title;
    };
    // Counts are held to 0 to 99 before they are compared with the last one. So 250 is sent as 99,
    // 150 becomes 99 again and sends nothing, and -3 becomes 0. Of the six steps, four send: 5, 0,
    // 99 and 0.
    const Step steps[] = {
        {5, 5, QStringLiteral("5")},  {5, std::nullopt, QStringLiteral("5")},
        {0, 0, QString()},            {250, 99, QStringLiteral("99")},
        {150, std::nullopt, QStringLiteral("99")}, {-3, 0, QString()},
    };
    int expected = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.count);
        integration->setUnreadCount(step.count);
        EXPECT_EQ(integration->trayTitle(), step.title);
        if (step.sent) {
            ++expected;
            // Signals arrive through the event loop, so the test waits for the running total.
            // Steps that should send nothing are not waited for here; the total after the loop
            // covers them.
            ASSERT_TRUE(waitUntil([&] { return listener.updates.size() >= expected; }, 3s));
            const auto &u = listener.updates.last();
            EXPECT_EQ(u.appUri, QStringLiteral("application://ostrel.desktop"));
            EXPECT_EQ(u.path, QString::fromLatin1(LauncherBadge::kObjectPath));
            EXPECT_EQ(u.properties.value(QStringLiteral("count")).toLongLong(), *step.sent);
            // The type is checked apart from the value, since toLongLong() would also accept a
            // narrower integer. Qt maps LongLong to the 64-bit signed type of D-Bus.
            EXPECT_EQ(u.properties.value(QStringLiteral("count")).typeId(), QMetaType::LongLong);
            EXPECT_EQ(u.properties.value(QStringLiteral("count-visible")).toBool(), *step.sent > 0);
        }
        if (step.count == 5) {
            EXPECT_NE(integration->tray()->icon().pixmap(64, 64).toImage(), plainIcon);
        }
    }
    // Gives a stray signal time to arrive, because the exact total below would otherwise be
    // compared too early to notice one.
    spinFor(200ms);
    EXPECT_EQ(listener.updates.size(), expected); // unchanged counts sent nothing
    EXPECT_EQ(integration->tray()->icon().pixmap(64, 64).toImage(), plainIcon);
    QDBusConnection::disconnectFromBus(QStringLiteral("launcher-listener"));
}

TEST(TrayIcon, CountBadgeIsDrawnOnTheIcon)
{
    const QIcon base = drawnIcon();
    // An empty count text gives the icon without a badge, which is the reference for the pixel
    // checks.
    const QImage plain = DesktopIntegration::trayIconPixmap(base, QString()).toImage();
    const QImage one = DesktopIntegration::trayIconPixmap(base, QStringLiteral("7")).toImage();
    const QImage two = DesktopIntegration::trayIconPixmap(base, QStringLiteral("42")).toImage();
    ASSERT_EQ(one.size(), QSize(64, 64));
    // On the 64 by 64 picture, (60, 8) lies near the top right corner and (8, 56) near the bottom
    // left. The first must change with a badge, the second must not.
    EXPECT_EQ(plain.pixelColor(60, 8), QColor(0x2E, 0x7D, 0x5B));
    EXPECT_NE(one.pixelColor(60, 8), QColor(0x2E, 0x7D, 0x5B)); // the badge sits top right
    EXPECT_EQ(one.pixelColor(8, 56), QColor(0x2E, 0x7D, 0x5B)); // the rest of the icon stays
    EXPECT_NE(one, two);
    // The pictures are kept for viewing. The result of save() is not checked, so a missing
    // directory does not fail the test.
    one.save(QStringLiteral(OSTREL_BUILD_DIR "/screens/tray_icon_count_7.png"));
    two.save(QStringLiteral(OSTREL_BUILD_DIR "/screens/tray_icon_count_42.png"));
}

// The window channel against the host's real end of it.
class WindowChannelTest : public DesktopIntegrationTest {
protected:
    void SetUp() override
    {
        DesktopIntegrationTest::SetUp();
        bus = std::make_unique<engine::ChannelBus>();
        // The messenger is static, so from here on every OstrelWindowMac call in the process uses
        // this bus, including those made by the integration.
        OstrelWindowMac::setMessenger(bus->app());
    }
    void TearDown() override
    {
        // Cleared before the bus is destroyed, since the static pointer would otherwise outlive
        // it. The scripted channel was made on the bus as well and also goes first.
        OstrelWindowMac::setMessenger(nullptr);
        host::OstrelWindowPlugin::reset();
        scripted.reset();
        bus.reset();
        // The height is shared by the whole process and a sync does not lower it to 0, so it is
        // reset here for the next test.
        macNativeTitleBarHeight().setValue(0);
        DesktopIntegrationTest::TearDown();
    }

    // A host end that counts "setTheme", refuses it while `refuseTheme` holds and answers a set height.
    void scriptHost()
    {
        scripted = std::make_unique<engine::MethodChannel>(kOstrelWindowChannel, bus->host());
        scripted->setMethodCallHandler([this](const engine::MethodCall &call, const engine::MethodReply &reply) {
            if (call.method == QLatin1String("setTheme")) {
                ++themeCalls;
                // Kept for refused calls too, so a test can look at what was sent whatever the
                // answer was.
                lastPayload = call.arguments.toMap();
                if (refuseTheme)
                    reply.error(QStringLiteral("refused"));
                else
                    reply.success();
            } else if (call.method == QLatin1String("titleBarHeight")) {
                ++heightReads;
                reply.success(height);
            } else {
                reply.notImplemented();
            }
        });
    }

    std::unique_ptr<engine::ChannelBus> bus;
    std::unique_ptr<engine::MethodChannel> scripted;
    int themeCalls = 0;
    int heightReads = 0;
    bool refuseTheme = false;
    // A QVariant rather than a double, so that a test can also answer with nothing or with text.
    QVariant height = 0.0;
    QVariantMap lastPayload;
};

TEST_F(WindowChannelTest, ThemeReachesTheHostWindow)
{
    host::OstrelWindowPlugin::registerWith(bus->host());
    make(false);
    // Any other title will do: the check below that it reads "Ostrel" then shows that the sync has
    // set it.
    window->setWindowTitle(QStringLiteral("something else"));
    ASSERT_TRUE(runTask(integration->syncMacWindowTheme(true), 5s));
    const auto saved = host::OstrelWindowPlugin::saved();
    EXPECT_TRUE(saved.dark);
    // Colours are compared as 8-bit values, because they crossed the channel as bytes. QColor's
    // own comparison also looks at how a colour is stored.
    EXPECT_EQ(saved.color.rgba(), VomoColors::dark()->macWindowChrome().rgba());
    EXPECT_EQ(saved.border.rgba(), VomoColors::dark()->border.rgba());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ostrel"));
    // The host draws no title bar over the content: its height of 0 leaves the inset alone.
    EXPECT_EQ(macNativeTitleBarHeight().value(), 0.0);

    ASSERT_TRUE(runTask(integration->syncMacWindowTheme(false), 5s));
    EXPECT_FALSE(host::OstrelWindowPlugin::saved().dark);
    EXPECT_EQ(host::OstrelWindowPlugin::saved().color.rgba(), VomoColors::light()->macWindowChrome().rgba());
}

TEST_F(WindowChannelTest, IntegrationGoneWhileThePushIsAnsweredIsLeftAlone)
{
    host::OstrelWindowPlugin::registerWith(bus->host());
    make(false);
    // The coroutine has run up to its first wait. Destroying the integration now means that it
    // resumes without its owner, so it must notice this before touching any member, and it must
    // still finish.
    QCoro::Task<> sync = integration->syncMacWindowTheme(true); // sent; the answer is queued
    integration.reset();
    EXPECT_TRUE(runTask(std::move(sync), 5s));
    EXPECT_TRUE(host::OstrelWindowPlugin::saved().dark);
}

TEST_F(WindowChannelTest, ThemeIsPushedOnlyWhenChangedAndRetriedAfterARefusal)
{
    scriptHost();
    make(true);
    refuseTheme = true;
    // The sync completes normally although the host refuses the theme. The refusal shows only in
    // that the same theme is sent again next time.
    ASSERT_TRUE(runTask(integration->syncMacWindowTheme(true), 5s));
    EXPECT_EQ(themeCalls, 1);
    refuseTheme = false;
    ASSERT_TRUE(runTask(integration->syncMacWindowTheme(true), 5s));
    EXPECT_EQ(themeCalls, 2); // the refused push is tried again
    ASSERT_TRUE(runTask(integration->syncMacWindowTheme(true), 5s));
    EXPECT_EQ(themeCalls, 2); // accepted and unchanged: not sent again
    ASSERT_TRUE(runTask(integration->syncMacWindowTheme(false), 5s));
    EXPECT_EQ(themeCalls, 3);
    EXPECT_EQ(lastPayload.value(QStringLiteral("dark")).toBool(), false);
    // Every sync follows the title-bar height with four reads.
    EXPECT_EQ(heightReads, 16);
}

TEST_F(WindowChannelTest, TitleBarHeightTakesOnlyPositiveAnswers)
{
    scriptHost();
    make(true);
    int notified = 0;
    const auto counting =
        QObject::connect(&macNativeTitleBarHeight(), &ObservableHeight::changed, integration.get(), [&] { ++notified; });

    height = 28.0;
    ASSERT_TRUE(runTask(integration->syncMacWindowTheme(false), 5s));
    EXPECT_EQ(macNativeTitleBarHeight().value(), 28.0);
    EXPECT_EQ(notified, 1); // four equal reads notify once

    // Zero, a negative number, no value and text: none of them yields a number above 0, so the 28
    // from before must stay.
    for (const QVariant &answer : {QVariant(0.0), QVariant(-5.0), QVariant(), QVariant(QStringLiteral("tall"))}) {
        height = answer;
        ASSERT_TRUE(runTask(integration->syncMacWindowTheme(false), 5s));
        EXPECT_EQ(macNativeTitleBarHeight().value(), 28.0) << answer.toString().toStdString();
    }
    // From here the calls find no messenger. The value stays at 28 because a failed read counts as
    // no positive answer, not as a height of 0.
    OstrelWindowMac::setMessenger(nullptr); // no channel at all: the calls fail, the value stays
    ASSERT_TRUE(runTask(integration->syncMacWindowTheme(true), 5s));
    EXPECT_EQ(macNativeTitleBarHeight().value(), 28.0);
    // The lambda writes to a local variable, and TearDown sets the height back to 0 while the
    // integration, the connection's context object, is still alive. Without the disconnect that
    // change would reach a variable that no longer exists.
    QObject::disconnect(counting);
}

TEST(WindowChannelPayload, ChannelsAreRoundedBytes)
{
    const QColor chrome = QColor::fromRgbF(0.5f, 0.0f, 1.0f, 0.2f);
    const QColor border(168, 212, 204, 255);
    // The border comes first and the window colour second, but in the payload the short keys r, g,
    // b and a belong to the window colour.
    const auto payload = OstrelWindowMac::themePayload(border, chrome, true);
    ASSERT_TRUE(payload);
    // Fractions are scaled by 255 and rounded: 0.5 gives 127.5 and becomes 128, and the alpha of
    // 0.2 gives 51. Cutting off instead would give 127.
    const QVariantMap expected{
        {QStringLiteral("dark"), true},      {QStringLiteral("r"), qint64(128)},
        {QStringLiteral("g"), qint64(0)},    {QStringLiteral("b"), qint64(255)},
        {QStringLiteral("a"), qint64(51)},   {QStringLiteral("borderR"), qint64(168)},
        {QStringLiteral("borderG"), qint64(212)}, {QStringLiteral("borderB"), qint64(204)},
        {QStringLiteral("borderA"), qint64(255)},
    };
    EXPECT_EQ(*payload, expected);
    // The host reads back the same colours.
    const auto theme = host::OstrelWindowPlugin::themeFromArgument(*payload);
    EXPECT_EQ(theme.border.rgba(), border.rgba());
    EXPECT_TRUE(theme.dark);
}

TEST(WindowChannelPayload, CallsWithoutAHostFailQuietly)
{
    OstrelWindowMac::setMessenger(nullptr);
    // The outer optional tells whether the task finished in time, the inner value what it
    // returned. So 0.0 and false are the answers of calls that failed but did finish, while an
    // empty optional would mean a timeout.
    EXPECT_EQ(runTask(OstrelWindowMac::titleBarHeight(), 2s), std::optional<double>(0.0));
    EXPECT_EQ(runTask(OstrelWindowMac::setTheme(Qt::white, Qt::black, false), 2s), std::optional<bool>(false));
    EXPECT_TRUE(runTask(OstrelWindowMac::hideLaunchSplash(), 2s));
}

} // namespace

#include "desktop_integration_test.moc"
