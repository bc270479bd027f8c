// Launch behaviour: one instance per user and profile, what a later launch hands over, the reopen decision
// and the focus tracker's suppression window.
#include "host/launch_arguments.h"
#include "host/ostrel_focus_tracker.h"
#include "host/ostrel_host.h"
#include "host/ostrel_invite_plugin.h"
#include "host/ostrel_launch_splash.h"
#include "host/ostrel_push_plugin.h"
#include "host/platform/single_instance.h"
#include "host/platform/x11_startup_notification.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::host;
using namespace ostrel::test;
using platform::SingleInstance;

namespace {
// A char array rather than a string literal, because the argument list must hold writable `char *`
// entries. Both objects are static, so they outlive each host built from them, and the closing
// null follows the one entry that the tests' count of 1 promises.
char arg0[] = "ostrel";
char *argv0[] = {arg0, nullptr};

// Runs the helper's "forward" in another process while this one keeps its event loop turning; `environment`
// is added to the helper's.
int forwardFromAnotherProcess(const QString &socket, const QStringList &arguments,
                              const QList<std::pair<QString, QString>> &environment = {})
{
    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both variables are taken out before the caller's values go in, so a token or id from the
    // desktop session running the tests cannot leak into the later launch. The case of a launch
    // without either depends on this.
    env.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
    env.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
    for (const auto &[name, value] : environment)
        env.insert(name, value);
    helper.setProcessEnvironment(env);
    helper.start(QStringLiteral(OSTREL_HOST_HELPER), QStringList{QStringLiteral("forward"), socket} + arguments);
    if (!helper.waitForStarted(5000))
        return -1;
    // The listening instance lives on this thread. A blocking waitForFinished() would stop its
    // event loop while the helper still waits to be served.
    waitUntil([&] { return helper.state() == QProcess::NotRunning; }, 10s);
    // The negative results cannot be mistaken for the helper's own exit code, which is 0 to 255:
    // -1 means it did not start, -2 that it crashed.
    return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -2;
}
} // namespace

TEST(HostLaunch, ArgumentsGiveTheProfileAndTheLinks)
{
    const QStringList args{QStringLiteral("ostrel"), QStringLiteral("--instance=alice"),
                           QStringLiteral("ostrel://join?token=abcdefgh"), QStringLiteral("--verbose"),
                           QStringLiteral("https://example.org")};
    // The profile is accepted with the leading dashes and, in the next check, without them.
    EXPECT_EQ(instanceProfile(args), QStringLiteral("alice"));
    EXPECT_EQ(instanceProfile({QStringLiteral("ostrel"), QStringLiteral("instance=bob")}), QStringLiteral("bob"));
    // The links keep their order. The program name, the profile argument and `--verbose` are left
    // out, while an https address counts as a link as well.
    EXPECT_EQ(linkArguments(args),
              (QStringList{QStringLiteral("ostrel://join?token=abcdefgh"), QStringLiteral("https://example.org")}));
    // The environment is consulted here because the arguments name no profile. The variable
    // belongs to the whole process, so it is removed again, which also sets up the last check:
    // with neither source the profile is empty.
    qputenv("OSTREL_INSTANCE", "carol");
    EXPECT_EQ(instanceProfile({QStringLiteral("ostrel")}), QStringLiteral("carol"));
    qunsetenv("OSTREL_INSTANCE");
    EXPECT_EQ(instanceProfile({QStringLiteral("ostrel")}), QString());
}

TEST(HostSingleInstance, SocketsArePerProfileInTheUsersPrivateFolder)
{
    const QString plain = SingleInstance::socketPath({});
    const QString alice = SingleInstance::socketPath(QStringLiteral("alice"));
    // Pasted unchanged into a path, this profile name would climb out of the private folder. The
    // loop below checks that its socket still lies directly in that folder.
    const QString escape = SingleInstance::socketPath(QStringLiteral("../../etc/x"));
    ASSERT_FALSE(plain.isEmpty());
    EXPECT_NE(plain, alice);
    const QString dir = SingleInstance::privateRuntimeDir();
    for (const QString &path : {plain, alice, escape})
        EXPECT_EQ(QFileInfo(path).absolutePath(), dir) << path.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    // The mask keeps the permission bits of group and others: 0700 gives 0 and passes, while 0750
    // would give 050 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(HostSingleInstance, ALaterLaunchHandsOverItsArgumentsAndTheFirstOpensTheLink)
{
    TempDir dir;
    const QString socket = dir.file(QStringLiteral("ostrel.sock"));
    OstrelHost host(1, argv0);
    // Declared after the host and so destroyed before it: the sender of the signal goes away while
    // the delegate that receives it still exists.
    SingleInstance first(socket);
    ASSERT_EQ(first.claimOrForward({QStringLiteral("ostrel")}), SingleInstance::Outcome::Primary);
    ASSERT_TRUE(first.isListening());
    QObject::connect(&first, &SingleInstance::argumentsReceived, host.delegate(), &AppDelegate::handleForwardedLaunch);
    QSignalSpy received(&first, &SingleInstance::argumentsReceived);

    // The test takes the receiving end of the invite channel on the host's bus and records each
    // link that arrives, so the check covers the whole way from the socket through the delegate to
    // the channel.
    engine::MethodChannel library(kInviteChannel, host.bus()->app());
    QStringList links;
    library.setMethodCallHandler([&](const engine::MethodCall &call, const engine::MethodReply &reply) {
        links << call.arguments.toString();
        reply.success();
    });

    // Both links travel in the argument list, and the signal must carry that list unchanged. Only
    // the lower-case one may come out at the invite channel.
    const QStringList second{QStringLiteral("ostrel"), QStringLiteral("ostrel://join?token=forwarded-01"),
                             QStringLiteral("OSTREL://join?token=upper-case-02")};
    EXPECT_EQ(forwardFromAnotherProcess(socket, second), 0);
    ASSERT_TRUE(waitUntil([&] { return !links.isEmpty(); }));
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.first().first().toStringList(), second);
    EXPECT_EQ(links, QStringList{QStringLiteral("ostrel://join?token=forwarded-01")});
    // The later launch also brings the window forward.
    EXPECT_TRUE(host.mainWindow()->isVisible());
}

// The launcher's activation token and startup id of the later launch reach the running program, which hands the
// token to the window system for its activation.
TEST(HostSingleInstance, ALaterLaunchHandsOverItsActivationTokenAndStartupId)
{
    TempDir dir;
    const QString socket = dir.file(QStringLiteral("ostrel.sock"));
    OstrelHost host(1, argv0);
    SingleInstance first(socket);
    ASSERT_EQ(first.claimOrForward({QStringLiteral("ostrel")}), SingleInstance::Outcome::Primary);
    QObject::connect(&first, &SingleInstance::argumentsReceived, host.delegate(), &AppDelegate::handleForwardedLaunch);
    // Connected after the delegate on purpose. Qt calls slots in the order of connection, so once
    // the spy has counted a launch, the delegate's handler has already run and its effects can be
    // checked at once.
    QSignalSpy received(&first, &SingleInstance::argumentsReceived);
    // The window starts hidden and the variable unset, so that a visible window and a set token
    // afterwards can only come from the forwarded launch.
    host.mainWindow()->hide();
    qunsetenv("XDG_ACTIVATION_TOKEN");

    const QString startupId = QStringLiteral("launcher-4242-desk_TIME98765");
    EXPECT_EQ(forwardFromAnotherProcess(socket, {QStringLiteral("ostrel")},
                                        {{QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("wayland-token-7")},
                                         {QStringLiteral("DESKTOP_STARTUP_ID"), startupId}}),
              0);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    // The signal's arguments are the argument list at 0, the activation token at 1 and the startup
    // id at 2.
    EXPECT_EQ(received[0][1].toString(), QStringLiteral("wayland-token-7"));
    EXPECT_EQ(received[0][2].toString(), startupId);
    EXPECT_TRUE(host.mainWindow()->isVisible());
    // The token is handed on through this process's own environment. It is still there at this
    // point, so the test clears it before the next launch, which must leave the variable empty.
    EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), QByteArray("wayland-token-7"));
    qunsetenv("XDG_ACTIVATION_TOKEN");

    // A launch without either: nothing is handed to the window system.
    EXPECT_EQ(forwardFromAnotherProcess(socket, {QStringLiteral("ostrel")}), 0);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_TRUE(received[1][1].toString().isEmpty());
    EXPECT_TRUE(received[1][2].toString().isEmpty());
    EXPECT_TRUE(qEnvironmentVariableIsEmpty("XDG_ACTIVATION_TOKEN"));

    // Kept back (a reply was just typed into a notification): the token is not left for a later activation.
    OstrelPushPlugin::ignoreReopenUntil = hostNow() + 2s;
    EXPECT_EQ(forwardFromAnotherProcess(socket, {QStringLiteral("ostrel")},
                                        {{QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("wayland-token-8")}}),
              0);
    // The signal is still emitted for a launch that is kept back; the holding back happens in the
    // delegate's handler.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 3; }));
    EXPECT_TRUE(qEnvironmentVariableIsEmpty("XDG_ACTIVATION_TOKEN"));
    // The deadline is static and outlives this host, so it is cleared lest it hold back a reopen
    // in a later test.
    OstrelPushPlugin::ignoreReopenUntil.reset();
}

// The startup-notification "remove" message, split into client-message pieces as the protocol has it.
TEST(HostStartupNotification, TheRemoveMessageQuotesTheIdAndEndsWithItsNul)
{
    EXPECT_EQ(platform::startupRemoveMessage("kde-launch_TIME1"), QByteArray("remove: ID=kde-launch_TIME1"));
    EXPECT_EQ(platform::startupRemoveMessage("a b\\c\"d"), QByteArray("remove: ID=a\\ b\\\\c\\\"d"));
    const QByteArray message = "remove: ID=launcher-4242-desk_TIME98765"; // 38 bytes and the NUL: two pieces
    // Counted out, `remove: ID=` has 11 bytes and the id 28. With the NUL that makes 40, which
    // fills two pieces of 20 exactly.
    const QList<QByteArray> pieces = platform::startupInfoPieces(message);
    ASSERT_EQ(pieces.size(), 2);
    // An X client message holds 20 bytes of data, so each piece must have that full size, the last
    // one included.
    for (const QByteArray &piece : pieces)
        EXPECT_EQ(piece.size(), 20);
    EXPECT_EQ(pieces.join().left(message.size() + 1), message + '\0');
    // Exactly 20 bytes of text: the NUL needs a piece of its own.
    EXPECT_EQ(platform::startupInfoPieces(QByteArray(20, 'x')).size(), 2);
    // 19 bytes and the NUL make 20, the longest text that still fits one piece; one byte more
    // gives 21 and a second piece.
    EXPECT_EQ(platform::startupInfoPieces(QByteArray(19, 'x')).size(), 1);
}

TEST(HostSingleInstance, AStaleSocketFromACrashedRunIsTakenOver)
{
    TempDir dir;
    const QString socket = dir.file(QStringLiteral("ostrel.sock"));
    {
        // A bound socket nobody listens on any more, as a killed process leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        qstrncpy(addr.sun_path, QFile::encodeName(socket).constData(), sizeof addr.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // Closing the descriptor does not remove the socket file, so the path is taken although a
    // connection to it is refused. Binding there again fails until the old file is gone, hence the
    // check that the instance really listens and does not merely report Primary.
    SingleInstance instance(socket);
    EXPECT_EQ(instance.claimOrForward({QStringLiteral("ostrel")}), SingleInstance::Outcome::Primary);
    EXPECT_TRUE(instance.isListening());
}

TEST(HostSingleInstance, MalformedOrOversizedMessagesAreRefused)
{
    TempDir dir;
    const QString socket = dir.file(QStringLiteral("ostrel.sock"));
    SingleInstance instance(socket);
    ASSERT_TRUE(instance.listen());
    QSignalSpy received(&instance, &SingleInstance::argumentsReceived);
    // In turn: text that is not JSON, arguments that are not strings, 70 KiB without a line end, a
    // token that is a number, a startup id with a line break, and a token of 2000 characters. The
    // doubled backslash keeps the line break as a JSON escape, so that message is still a single
    // line and the break appears only after parsing.
    for (const QByteArray &message :
         {QByteArray("not json\n"), QByteArray("{\"args\":[1,2]}\n"), QByteArray(70 * 1024, 'x'),
          QByteArray("{\"args\":[],\"activationToken\":7}\n"),
          QByteArray("{\"args\":[],\"startupId\":\"id\\nwith a line break\"}\n"),
          QByteArray("{\"args\":[],\"activationToken\":\"") + QByteArray(2000, 't') + "\"}\n"}) {
        QLocalSocket client;
        client.connectToServer(socket);
        ASSERT_TRUE(client.waitForConnected(2000));
        client.write(message);
        client.flush();
        // The client never disconnects by itself, so reaching this state means the instance closed
        // the connection. What it sent before closing can still be read afterwards; an answer
        // starting with `ok` would mean the message was accepted.
        EXPECT_TRUE(waitUntil([&] { return client.state() == QLocalSocket::UnconnectedState; }, 5s));
        EXPECT_FALSE(client.readAll().startsWith("ok"));
    }
    EXPECT_EQ(received.size(), 0);
}

TEST(HostSingleInstance, AMessageFromAnotherUsersProcessIsRefused)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // The folder and the socket are both opened to everyone, so that file permissions do not stop
    // the other user first. The refusal then has to come from the instance itself.
    TempDir dir;
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    const QString socket = dir.file(QStringLiteral("ostrel.sock"));
    SingleInstance instance(socket);
    ASSERT_TRUE(instance.listen());
    ::chmod(QFile::encodeName(socket).constData(), 0777);
    QSignalSpy received(&instance, &SingleInstance::argumentsReceived);

    // Encoded before the fork, because the child should not allocate memory: another thread may
    // have held the allocator's lock at that moment.
    const QByteArray path = QFile::encodeName(socket);
    const pid_t child = ::fork();
    // The exit codes tell the parent what happened: 3 the user could not be changed, 7 permission
    // to connect denied, 4 another connection error, 5 the write failed, 6 an answer came, 0 none
    // came. The group is changed before the user, since the right to do so is lost with root.
    // `_exit` skips the exit handlers inherited from the parent.
    if (child == 0) {
        // Only system calls here: become "nobody", connect, send an invite link, wait for the answer.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ::_exit(errno == EACCES ? 7 : 4);
        const char message[] = "{\"args\":[\"ostrel\",\"ostrel://join?token=from-nobody-1\"]}\n";
        // The string's NUL is not sent; the line break before it ends the message.
        if (::write(fd, message, sizeof message - 1) < 0)
            ::_exit(5);
        char answer[8] = {};
        const ssize_t n = ::read(fd, answer, sizeof answer);
        ::_exit(n > 0 ? 6 : 0);
    }
    int status = -1;
    // Polled with WNOHANG so the event loop keeps turning. A blocking wait would leave the
    // connection unserved and the child stuck in its read.
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 7)
        GTEST_SKIP() << "the other user cannot reach the temporary folder here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's process got an answer or could not connect";
    // Leaves time for a signal that might be emitted late, so the zero below is not merely checked
    // too early.
    QTest::qWait(100);
    EXPECT_EQ(received.size(), 0);
}

TEST(HostReopen, ALaterLaunchShowsTheHiddenWindowUnlessAReplyJustKeptItBack)
{
    OstrelHost host(1, argv0);
    MainWindow *window = host.mainWindow();
    window->show();
    // Closing hides the main window without destroying it, so the same pointer can be used for the
    // reopen checks.
    window->close();
    ASSERT_FALSE(window->isVisible());

    OstrelPushPlugin::ignoreReopenUntil = HostClock::now() + 2500ms;
    EXPECT_FALSE(host.delegate()->applicationShouldHandleReopen());
    EXPECT_FALSE(window->isVisible());
    // A deadline that has passed counts like none at all: the same call that was refused a moment
    // ago now shows the window.
    OstrelPushPlugin::ignoreReopenUntil = HostClock::now() - 1ms;
    EXPECT_TRUE(host.delegate()->applicationShouldHandleReopen());
    EXPECT_TRUE(window->isVisible());

    // Qt reports a minimised window as visible, so isVisible() would prove nothing here and the
    // minimised state is checked instead.
    window->showMinimized();
    EXPECT_TRUE(host.delegate()->applicationShouldHandleReopen());
    EXPECT_FALSE(window->isMinimized());
}

TEST(HostFocusTracker, AReplyHoldsBackOnlyTheShowItCauses)
{
    // The splash depends on this hook, so it is replaced before the launch step runs. It is static
    // and is set to give false at the end, so that later tests do not get a splash as well.
    OstrelLaunchSplash::slowMachine = [] { return true; };
    OstrelHost host(1, argv0);
    host.delegate()->applicationWillFinishLaunching();
    MainWindow *window = host.mainWindow();
    ASSERT_NE(OstrelLaunchSplash::window(), nullptr);

    // Arming sets a deadline in the near future. The first show() uses it up, which is why the
    // second one succeeds without any waiting.
    OstrelFocusTracker::armReplyFocusRestore(QStringLiteral("ostrel-1"));
    ASSERT_TRUE(isBeforeDeadline(OstrelFocusTracker::suppressActivationUntil));
    // The show the reply itself brings is refused; the splash stays.
    window->show();
    EXPECT_FALSE(window->isVisible());
    EXPECT_NE(OstrelLaunchSplash::window(), nullptr);
    // The next one (an incoming call, well within the 3 s) is not.
    EXPECT_FALSE(isBeforeDeadline(OstrelFocusTracker::suppressActivationUntil));
    window->show();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(OstrelLaunchSplash::window(), nullptr) << "showing the main window closes the splash";
    OstrelLaunchSplash::slowMachine = [] { return false; };
}

TEST(HostFocusTracker, ANotificationClickRightAfterAReplyBringsTheWindowUp)
{
    OstrelHost host(1, argv0);
    host.delegate()->applicationWillFinishLaunching();
    MainWindow *window = host.mainWindow();
    window->hide();
    OstrelFocusTracker::armReplyFocusRestore(QStringLiteral("ostrel-2"));
    // The click comes while the suppression is still armed. It must bring the window up regardless
    // and also end the suppression, as the last check shows.
    host.delegate()->activateForNotification(QString());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_FALSE(isBeforeDeadline(OstrelFocusTracker::suppressActivationUntil));
}

TEST(HostFocusTracker, AReplyTypedWhileTheWindowHasTheFocusLeavesItAlone)
{
    OstrelHost host(1, argv0);
    host.delegate()->applicationWillFinishLaunching();
    MainWindow *window = host.mainWindow();
    window->show();
    window->activateWindow();
    if (!waitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 2s))
        GTEST_SKIP() << "this platform does not activate windows";

    // The reply did not bring the program forward: nothing steps back.
    OstrelFocusTracker::armReplyFocusRestore(QStringLiteral("ostrel-7"));
    spinFor(500ms); // past the last scheduled yield (0.35 s)
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

TEST(HostFocusTracker, AProgramThatTookTheFocusAfterAReplyStepsBackOnce)
{
    OstrelHost host(1, argv0);
    host.delegate()->applicationWillFinishLaunching();
    MainWindow *window = host.mainWindow();
    window->hide();
    if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        GTEST_SKIP() << "the program holds the focus without a window";
    OstrelFocusTracker::armReplyFocusRestore(QStringLiteral("ostrel-8"));
    // The notification server brings a window of the program forward with the reply.
    QWidget other;
    // A plain widget, not the main window: stepping back has to work for whichever window of the
    // program received the focus.
    other.show();
    other.activateWindow();
    if (!waitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 2s))
        GTEST_SKIP() << "this platform does not activate windows";
    EXPECT_TRUE(waitUntil([&] { return other.isMinimized(); }, 1s));
    // A minimised window stays visible in Qt's terms, whereas a hidden one would fail here.
    EXPECT_TRUE(other.isVisible()) << "minimised, still reachable from the task bar";
    // Once only: a later activation stays.
    EXPECT_FALSE(isBeforeDeadline(OstrelFocusTracker::suppressActivationUntil));
    other.showNormal();
    other.activateWindow();
    // Long enough for a yield still scheduled from the first activation to show itself, as the
    // last one is due after 0.35 s.
    spinFor(500ms);
    EXPECT_FALSE(other.isMinimized());
}
