// The host ends of "ostrel/window", "ostrel/invite", "ostrel/clipboard" and the push channel's outbox flush
// and wake call, driven from the library's end of a real channel bus.
#include "host/ostrel_clipboard_plugin.h"
#include "host/ostrel_host.h"
#include "host/ostrel_invite_plugin.h"
#include "host/ostrel_launch_splash.h"
#include "host/ostrel_push_plugin.h"
#include "host/ostrel_window_plugin.h"
#include "private_bus.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDBusMessage>
#include <QIcon>
#include <QImage>
#include <QMimeData>
#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::host;
using namespace ostrel::test;

namespace {
// Drives a real OstrelHost from the library's side of its channel bus. call sends one request and
// waits for the answer, while LibraryListener receives what the host sends and can hold its
// answers back. The wake tests hand the host a private bus and play logind on it. Messages may
// arrive later from the event loop, so the tests use waitUntil for what should come and a fixed
// wait where nothing should. Some plugin state is static and outlives a host, so a few tests reset
// or restore it.
char arg0[] = "ostrel";
char *argv0[] = {arg0, nullptr};

// Takes method and arguments by value, because a coroutine can be suspended and a reference could
// outlive what it points to. The channel is a plain pointer and has to live until the task is
// done.
QCoro::Task<engine::MethodResult> callOn(engine::MethodChannel *channel, QString method, QVariant arguments)
{
    co_return co_await channel->call(std::move(method), std::move(arguments));
}

// Calls a host method from the library's end and waits for the answer.
engine::MethodResult call(OstrelHost &host, const QString &channel, const QString &method, const QVariant &args = {})
{
    // This end of the channel lives for one call only. If no answer comes, runTask gives nothing
    // and the caller gets an error result, so a check of isSuccess fails and the test does not
    // hang.
    engine::MethodChannel library(channel, host.bus()->app());
    auto result = runTask(callOn(&library, method, args));
    return result ? *result : engine::MethodResult::error(QStringLiteral("timeout"));
}

// A key that is left out is really absent from the map, which the tests of default values depend
// on.
QVariantMap themeMap(std::initializer_list<std::pair<const char *, QVariant>> entries)
{
    QVariantMap map;
    for (const auto &[key, value] : entries)
        map.insert(QLatin1String(key), value);
    return map;
}

// What logind sends around sleep, from the connection `from`.
void sendPrepareForSleep(QDBusConnection &from, bool sleeping)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    // PrepareForSleep carries true before the machine sleeps and false after it has woken.
    signal << sleeping;
    from.send(signal);
}

// The library's end of a channel that records every host call it receives and answers it at once.
struct LibraryListener {
    // The handler keeps a pointer to this object, so the listener has to stay where it was made.
    // Setting the handler also lets through messages that were held for the channel.
    LibraryListener(OstrelHost &host, const QString &name) : channel(name, host.bus()->app())
    {
        channel.setMethodCallHandler([this](const engine::MethodCall &call, const engine::MethodReply &reply) {
            // The space is added even when there is no argument, so a bare call is recorded as
            // "flushOutbox " with a blank at its end.
            calls << call.method + QLatin1Char(' ') + call.arguments.toString();
            if (answer)
                reply.success();
            else
                pendingReplies << reply;
        });
    }
    engine::MethodChannel channel;
    QStringList calls;
    // Set to false, it keeps the replies in pendingReplies, and the test answers them when and in
    // the order it wants.
    bool answer = true;
    QList<engine::MethodReply> pendingReplies;
};
} // namespace

// Each key falls back on its own. In the mistyped case only b is an integer, so the colour is 0,
// 0, 7 with full alpha: 1.5 is not rounded, "9" is not converted and true is not taken as an alpha
// of 1.
TEST(HostWindowChannel, SetThemeTakesDefaultsForMissingOrMistypedKeys)
{
    struct Case {
        const char *name;
        QVariant argument;
        OstrelWindowPlugin::Theme expected;
    };
    const QColor defaultBorder(168, 212, 204, 255);
    const Case cases[] = {
        {"dark theme",
         themeMap({{"dark", true}, {"r", 20}, {"g", 20}, {"b", 20}, {"a", 255},
                   {"borderR", 255}, {"borderG", 255}, {"borderB", 255}, {"borderA", 20}}),
         {true, QColor(20, 20, 20, 255), QColor(255, 255, 255, 20)}},
        {"no argument", QVariant(), {false, QColor(0, 0, 0, 255), defaultBorder}},
        {"not a map", QVariant(QStringLiteral("dark")), {false, QColor(0, 0, 0, 255), defaultBorder}},
        {"mistyped keys",
         themeMap({{"dark", QStringLiteral("yes")}, {"r", 1.5}, {"g", QStringLiteral("9")}, {"b", 7}, {"a", true}}),
         {false, QColor(0, 0, 7, 255), defaultBorder}},
        {"translucent light", themeMap({{"dark", false}, {"r", 228}, {"g", 238}, {"b", 232}, {"a", 128}}),
         {false, QColor(228, 238, 232, 128), defaultBorder}},
    };
    for (const Case &c : cases) {
        const auto theme = OstrelWindowPlugin::themeFromArgument(c.argument);
        EXPECT_EQ(theme.dark, c.expected.dark) << c.name;
        // Compared through rgba, which looks at the 8-bit channels; comparing QColor objects would
        // also look at how the colour is stored.
        EXPECT_EQ(theme.color.rgba(), c.expected.color.rgba()) << c.name;
        EXPECT_EQ(theme.border.rgba(), c.expected.border.rgba()) << c.name;
    }
}

// Looks at a grabbed pixel as well as the saved theme, so a theme that is stored but not painted
// would fail.
TEST(HostWindowChannel, SetThemePaintsTheMainWindowAndIsKeptForLaterShows)
{
    OstrelHost host(1, argv0);
    MainWindow *window = host.mainWindow();
    // Taken before the theme changes, to compare with afterwards.
    const QPalette libraryPalette = window->palette();
    // Before the library's first theme the window already has the light one.
    EXPECT_EQ(OstrelWindowPlugin::saved(), OstrelWindowPlugin::initialTheme());
    EXPECT_EQ(window->grab().toImage().pixelColor(10, 10), QColor(228, 238, 232));

    const auto answer = call(host, kWindowChannel, QStringLiteral("setTheme"),
                             themeMap({{"dark", true}, {"r", 20}, {"g", 20}, {"b", 20}}));
    ASSERT_TRUE(answer.isSuccess());
    EXPECT_TRUE(answer.value.isNull());
    EXPECT_TRUE(OstrelWindowPlugin::saved().dark);
    EXPECT_EQ(window->grab().toImage().pixelColor(10, 10), QColor(20, 20, 20));
    // The library's widgets keep their own palette: only the window's background changes.
    EXPECT_EQ(window->palette(), libraryPalette);

    // Something else repaints the window; showing it again restores the saved theme.
    window->setBackgroundColor(Qt::red);
    // Only the show stands between the red background and the check, so the colour has to come
    // from the saved theme.
    window->show();
    EXPECT_EQ(window->backgroundColor(), QColor(20, 20, 20));
}

TEST(HostWindowChannel, TitleBarHeightIsZeroAndUnknownMethodsAreNotImplemented)
{
    OstrelHost host(1, argv0);
    const auto height = call(host, kWindowChannel, QStringLiteral("titleBarHeight"));
    ASSERT_TRUE(height.isSuccess());
    // The type is checked apart from the value, because an integer zero would also convert to 0.0.
    EXPECT_EQ(height.value.typeId(), QMetaType::Double);
    EXPECT_EQ(height.value.toDouble(), 0.0);

    // A timeout comes back as an error and not as NotImplemented, so this also shows that each of
    // the four channels has a handler that answers.
    for (const QString &channel : {kWindowChannel, kInviteChannel, kClipboardChannel, kPushChannel})
        EXPECT_EQ(call(host, channel, QStringLiteral("noSuchMethod")).kind, engine::MethodResult::Kind::NotImplemented)
            << channel.toStdString();
}

TEST(HostWindowChannel, HideLaunchSplashClosesTheSplashOnce)
{
    // Has to be replaced before the launch step below, which decides whether to show the splash.
    OstrelLaunchSplash::slowMachine = [] { return true; };
    const QIcon previousIcon = QApplication::windowIcon();
    QApplication::setWindowIcon(QIcon(QStringLiteral(OSTREL_SOURCE_DIR "/packaging/ostrel.svg")));
    OstrelHost host(1, argv0);
    host.delegate()->applicationWillFinishLaunching();
    // The window icon belongs to the whole application, so the earlier one is put back once the
    // splash exists.
    QApplication::setWindowIcon(previousIcon);
    QWidget *splash = OstrelLaunchSplash::window();
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_EQ(splash->size(), QSize(360, 220));
    QCoreApplication::processEvents();
    EXPECT_FALSE(saveScreenshot(splash, QStringLiteral("host_launch_splash")).isEmpty());

    EXPECT_TRUE(call(host, kWindowChannel, QStringLiteral("hideLaunchSplash")).isSuccess());
    EXPECT_EQ(OstrelLaunchSplash::window(), nullptr);
    // With no splash left the call still succeeds, so the library may send it more than once.
    EXPECT_TRUE(call(host, kWindowChannel, QStringLiteral("hideLaunchSplash")).isSuccess());
    // Shown once per process: a second launch step does not bring it back.
    OstrelLaunchSplash::show();
    EXPECT_EQ(OstrelLaunchSplash::window(), nullptr);
    // The function is static and would otherwise make later tests run as on a slow machine.
    OstrelLaunchSplash::slowMachine = [] { return false; };
}

TEST(HostWindowChannel, NoSplashOnAnOrdinaryMachine)
{
    OstrelHost host(1, argv0);
    host.delegate()->applicationWillFinishLaunching();
    EXPECT_EQ(OstrelLaunchSplash::window(), nullptr);
}

// A waiting link is handed out once: reading it takes it away, and the next request gets null.
TEST(HostInviteChannel, GetInitialLinkAnswersTheWaitingLinkOnceThenNull)
{
    OstrelHost host(1, argv0);
    // A link opened before the invite channel existed waits; the last of several wins.
    OstrelInvitePlugin::reset();
    // The host has set up its invite channel already, so the reset above is what makes these links
    // wait. Without it they would go out as onLink.
    host.delegate()->openURLs({QStringLiteral("ostrel://join?token=earlier-token-1"),
                               QStringLiteral("ostrel://join?token=later_token-2")});
    // Brings the channel back, with the waiting link still kept, so that getInitialLink has a
    // handler again.
    OstrelInvitePlugin::registerWith(host.bus()->host());

    const auto first = call(host, kInviteChannel, QStringLiteral("getInitialLink"));
    ASSERT_TRUE(first.isSuccess());
    EXPECT_EQ(first.value.toString(), QStringLiteral("ostrel://join?token=later_token-2"));
    const auto second = call(host, kInviteChannel, QStringLiteral("getInitialLink"));
    ASSERT_TRUE(second.isSuccess());
    EXPECT_TRUE(second.value.isNull());
}

TEST(HostInviteChannel, LinkBeforeTheLibraryListensIsHeldAndDelivered)
{
    OstrelHost host(1, argv0);
    host.delegate()->openURLs({QStringLiteral("ostrel://join?token=held-link-123")});
    QCoreApplication::processEvents();
    // The link is held at the library's end of the bus, because no handler is set there yet.
    EXPECT_EQ(host.bus()->app()->heldCount(kInviteChannel), 1);

    // Making the listener sets a handler, which releases the held link.
    LibraryListener library(host, kInviteChannel);
    ASSERT_TRUE(waitUntil([&] { return !library.calls.isEmpty(); }));
    EXPECT_EQ(library.calls, QStringList{QStringLiteral("onLink ostrel://join?token=held-link-123")});
    // It went as onLink, so nothing waits for getInitialLink.
    EXPECT_TRUE(call(host, kInviteChannel, QStringLiteral("getInitialLink")).value.isNull());
}

// The scheme has to match in lower case, which must be checked on the text itself, since QUrl
// turns schemes into lower case. Other parameters may stand beside the token, but a second token,
// a user, a port or a longer path is refused.
TEST(HostInviteChannel, OnlyExactOstrelInviteLinksAreAccepted)
{
    struct Case {
        const char *link;
        bool accepted;
    };
    const Case cases[] = {
        {"ostrel://join?token=abcdEFGH_1-2", true},
        {"ostrel://join/?token=abcdefgh", true},
        {"ostrel://join?token=abcdefgh&lang=en", true},
        {"OSTREL://join?token=abcdefgh", false},
        {"Ostrel://join?token=abcdefgh", false},
        {"https://example.org/join?token=abcdefgh", false},
        {"ostrel://join?token=short", false},
        {"ostrel://join?token=has%20space1", false},
        {"ostrel://join?token=abcdefgh&token=ijklmnop", false},
        {"ostrel://join", false},
        {"ostrel://evil?token=abcdefgh", false},
        {"ostrel://user@join?token=abcdefgh", false},
        {"ostrel://join:99?token=abcdefgh", false},
        {"ostrel://join/other?token=abcdefgh", false},
        {"ostrel:", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OstrelInvitePlugin::isInviteLink(QString::fromLatin1(c.link)), c.accepted) << c.link;
    // The upper limit on both sides: a token of 128 characters passes and one of 129 does not. At
    // the short end the table has eight accepted and five refused.
    EXPECT_TRUE(OstrelInvitePlugin::isInviteLink(QStringLiteral("ostrel://join?token=") + QString(128, u'a')));
    EXPECT_FALSE(OstrelInvitePlugin::isInviteLink(QStringLiteral("ostrel://join?token=") + QString(129, u'a')));
}

TEST(HostInviteChannel, OtherLinksAreIgnoredAndNotLogged)
{
    OstrelHost host(1, argv0);
    LibraryListener library(host, kInviteChannel);
    // Static because a message handler is a plain function pointer: the lambda can't capture, but
    // it can reach a static. It is cleared first in case the test runs again in the same process.
    static QStringList logged;
    logged.clear();
    const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        if (text.contains(QLatin1String("[invite]")))
            logged << text;
    });
    // The good link comes last, so once it arrives the two before it have been dealt with.
    host.delegate()->openURLs({QStringLiteral("OSTREL://join?token=secret-upper-1"),
                               QStringLiteral("https://example.org/join/secret-web-2"),
                               QStringLiteral("ostrel://join?token=good-link-3")});
    waitUntil([&] { return !library.calls.isEmpty(); });
    // Leaves time for a refused link to show up after all.
    QTest::qWait(50);
    // Put back before the checks, so their own output takes the usual way.
    qInstallMessageHandler(previous);
    EXPECT_EQ(library.calls, QStringList{QStringLiteral("onLink ostrel://join?token=good-link-3")});
    // One line for each refused link; the loop then checks that neither shows the token, which is
    // why both tokens contain "secret".
    EXPECT_EQ(logged.size(), 2);
    for (const QString &line : std::as_const(logged))
        EXPECT_FALSE(line.contains(QLatin1String("secret"))) << line.toStdString();
}

TEST(HostClipboardChannel, ImageComesBackAsPngAndTextAsNothing)
{
    OstrelHost host(1, argv0);
    QImage image(40, 30, QImage::Format_ARGB32);
    image.fill(QColor(10, 120, 200));
    // A single pixel off the diagonal shows that position survives the way through PNG, not just
    // the fill colour.
    image.setPixelColor(3, 4, Qt::yellow);
    QGuiApplication::clipboard()->setImage(image);

    const auto has = call(host, kClipboardChannel, QStringLiteral("hasImage"));
    ASSERT_TRUE(has.isSuccess());
    EXPECT_TRUE(has.value.toBool());
    const auto got = call(host, kClipboardChannel, QStringLiteral("getImage"));
    ASSERT_TRUE(got.isSuccess());
    // The channel has to carry encoded bytes, not a QImage, so the type is checked before the
    // content.
    ASSERT_EQ(got.value.typeId(), QMetaType::QByteArray);
    const QByteArray png = got.value.toByteArray();
    EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage decoded = QImage::fromData(png, "PNG");
    ASSERT_EQ(decoded.size(), image.size());
    EXPECT_EQ(decoded.pixelColor(3, 4), QColor(Qt::yellow));
    EXPECT_EQ(decoded.pixelColor(20, 20), QColor(10, 120, 200));

    // Replaces the image, so the clipboard now holds text alone.
    QGuiApplication::clipboard()->setText(QStringLiteral("just text"));
    EXPECT_FALSE(call(host, kClipboardChannel, QStringLiteral("hasImage")).value.toBool());
    const auto none = call(host, kClipboardChannel, QStringLiteral("getImage"));
    // Having no image is a success with a null value, not an error.
    ASSERT_TRUE(none.isSuccess());
    EXPECT_TRUE(none.value.isNull());
}

// Only one request is waited for at a time. A second one takes the place of the first, whose
// callback is then not run.
TEST(HostPushChannel, OutboxFlushRunsOnceAndANewerRequestSupersedesAnOlder)
{
    OstrelHost host(1, argv0);
    int first = 0, second = 0;
    // Not ready: finished at once, nothing sent.
    OstrelPushPlugin::triggerOutboxFlush([&] { ++first; });
    // The callback has run by the time the call returns, so a caller does not wait for a library
    // that isn't ready.
    EXPECT_EQ(first, 1);

    LibraryListener library(host, kPushChannel);
    // Holding the answers back keeps the first request open while the second is made.
    library.answer = false;
    ASSERT_TRUE(call(host, kPushChannel, QStringLiteral("ready")).isSuccess());
    ASSERT_TRUE(OstrelPushPlugin::libraryReady());

    first = 0;
    OstrelPushPlugin::triggerOutboxFlush([&] { ++first; });
    OstrelPushPlugin::triggerOutboxFlush([&] { ++second; });
    // Both calls go out to the library even though only the newer callback is kept.
    ASSERT_TRUE(waitUntil([&] { return library.pendingReplies.size() == 2; }));
    // The older call's answer finishes the newer request; the newer answer then finds nothing.
    library.pendingReplies[0].success();
    ASSERT_TRUE(waitUntil([&] { return second == 1; }));
    library.pendingReplies[1].success();
    QTest::qWait(50);
    // Checked after the wait: the second answer neither revives the old callback nor runs the new
    // one twice.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(library.calls, (QStringList{QStringLiteral("flushOutbox "), QStringLiteral("flushOutbox ")}));
}

// Closing a visible window is enough to ask for a flush, provided that the library has reported
// ready.
TEST(HostPushChannel, HidingTheWindowAsksForAnOutboxFlush)
{
    OstrelHost host(1, argv0);
    host.delegate()->applicationDidFinishLaunching();
    LibraryListener library(host, kPushChannel);
    ASSERT_TRUE(call(host, kPushChannel, QStringLiteral("ready")).isSuccess());
    host.mainWindow()->show();
    host.mainWindow()->close();
    ASSERT_TRUE(waitUntil([&] { return !library.calls.isEmpty(); }));
    // Looks at the first call only, so further ones do no harm.
    EXPECT_EQ(library.calls.first(), QStringLiteral("flushOutbox "));
}

// A wake is passed on whether or not the library is ready, but only if the signal says false and
// comes from the owner of logind's name.
TEST(HostWake, LogindPrepareForSleepFalseSendsSystemResume)
{
    PrivateBus system;
    ASSERT_FALSE(system.address().isEmpty()) << "dbus-daemon did not start";
    QDBusConnection logind = system.connect();
    ASSERT_TRUE(logind.isConnected());
    // The name is taken before the host starts, so the host finds an owner to listen to.
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    auto prepareForSleep = [](bool sleeping, QDBusConnection &from) { sendPrepareForSleep(from, sleeping); };

    OstrelHost host(1, argv0, system.connect());
    host.delegate()->applicationDidFinishLaunching();
    LibraryListener library(host, kPushChannel);
    // Once the host's subscription is in place, a wake reaches the library (before "ready": never held).
    ASSERT_TRUE(waitUntil([&] {
        // A signal sent before the host has subscribed is lost, so it is sent again every 50 ms
        // until one gets through.
        prepareForSleep(false, logind);
        QTest::qWait(50);
        return !library.calls.isEmpty();
    }, 5s));
    EXPECT_FALSE(OstrelPushPlugin::libraryReady());
    EXPECT_EQ(library.calls.first(), QStringLiteral("systemResume "));
    // The loop may have sent several signals; late ones arrive here and are cleared, so that the
    // counts below start from nothing.
    QTest::qWait(200);
    library.calls.clear();

    // Going to sleep must not send anything to the library.
    prepareForSleep(true, logind);
    // Only the owner of logind's name is believed.
    QDBusConnection impostor = system.connect();
    prepareForSleep(false, impostor);
    // Covers both signals above, the one for sleep and the one from the wrong sender.
    QTest::qWait(300);
    EXPECT_TRUE(library.calls.isEmpty()) << library.calls.join(QLatin1Char(',')).toStdString();

    // A last genuine wake shows that the subscription still works, so the silence before it was a
    // refusal and not a dead connection.
    prepareForSleep(false, logind);
    ASSERT_TRUE(waitUntil([&] { return !library.calls.isEmpty(); }, 5s));
    QTest::qWait(100);
    EXPECT_EQ(library.calls, QStringList{QStringLiteral("systemResume ")});
}

// A wake is about the present moment, so one that finds no channel is lost and is not delivered
// late to a library that comes afterwards.
TEST(HostWake, AWakeWithoutPushChannelIsDroppedNotQueued)
{
    PrivateBus system;
    QDBusConnection logind = system.connect();
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    auto wake = [&] { sendPrepareForSleep(logind, false); };
    OstrelHost host(1, argv0, system.connect());
    host.delegate()->applicationDidFinishLaunching();
    {
        // The probe shows that the host's subscription works, so the silence later on can't come
        // from a missing one. Its block ends before the reset, which takes its handler away.
        LibraryListener probe(host, kPushChannel);
        ASSERT_TRUE(waitUntil([&] {
            wake();
            QTest::qWait(50);
            return !probe.calls.isEmpty();
        }, 5s));
        // Lets the remaining signals of the loop reach the probe and not the later listener.
        QTest::qWait(200);
    }
    OstrelPushPlugin::reset();
    wake();
    // Gives the host time to handle the wake while there is still no channel; registering sooner
    // could let it through.
    QTest::qWait(300);

    OstrelPushPlugin::registerWith(host.bus()->host());
    LibraryListener library(host, kPushChannel);
    // A queued wake would arrive in this time, now that the channel and a handler are both back.
    QTest::qWait(200);
    EXPECT_TRUE(library.calls.isEmpty()) << "the wake without a channel came back";
    // Shows that the new channel passes wakes on, and the exact list below that only this one
    // arrived.
    wake();
    ASSERT_TRUE(waitUntil([&] { return !library.calls.isEmpty(); }, 5s));
    QTest::qWait(100);
    EXPECT_EQ(library.calls, QStringList{QStringLiteral("systemResume ")});
}
