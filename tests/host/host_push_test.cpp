// The push channel's host end against fake desktop services on a private session bus: notifications with
// their actions and hints, clicks and inline replies, read pushes through a push distributor, the launcher
// badge, the token wait and the held calls. Long waits run on the host's test clock.
#include "fake_desktop_services.h"
#include "host/ostrel_focus_tracker.h"
#include "host/ostrel_host.h"
#include "host/ostrel_nse_store.h"
#include "host/ostrel_push_plugin.h"
#include "private_bus.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::host;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {
// Writable storage of static duration, so the pointers handed to each fixture's host stay valid
// for as long as that host lives.
char arg0[] = "ostrel";
// Ends in a null pointer as the argument vector of main does; the count passed beside it is 1.
char *argv0[] = {arg0, nullptr};

// The list decides what the host sends: "body-markup" makes it escape the text and "inline-reply"
// adds the reply action. Tests that need the plain behaviour pass a shorter list.
const QStringList kKdeCapabilities{QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup"),
                                   QStringLiteral("inline-reply"), QStringLiteral("persistence")};
const QString kAlice = QStringLiteral("alice@example.org");
const QString kBob = QStringLiteral("bob@example.org");

// Builds the argument map of "showLocal" with its four text fields. A test that needs another key,
// such as "fixedText", inserts it into the result.
QVariantMap localArgs(const QString &title, const QString &body, const QString &jid, const QString &id)
{
    return {{QStringLiteral("title"), title}, {QStringLiteral("body"), body}, {QStringLiteral("jid"), jid},
            {QStringLiteral("id"), id}};
}

// One host with its own private session bus and the library's end of "ostrel/push".
class HostPush : public ::testing::Test {
protected:
    // The order matters: the data directory is redirected first, then the bus has to be up, then
    // the host is built on it, and the library's end of the channel is attached to the host last.
    void SetUp() override
    {
        // Changed before the host exists, so that paths derived from the XDG data home, the store
        // file among them, point into this test's own directory and one test's records do not show
        // up in the next.
        _previousData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", _data.path().toUtf8());
        // A fatal failure here skips the test body, but TearDown still runs. It copes with that,
        // as resetting an empty unique_ptr does nothing.
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
        // The first bus argument is an unconnected QDBusConnection and the second a fresh
        // connection to the private bus, so the desktop's real notification server is out of
        // reach.
        host = std::make_unique<OstrelHost>(1, argv0, QDBusConnection(QString()), bus.connect());
        library = std::make_unique<engine::MethodChannel>(kPushChannel, host->bus()->app());
        // Records each call in arrival order and answers it with success at once. The outbox test
        // replaces this handler to keep one call unanswered.
        library->setMethodCallHandler([this](const engine::MethodCall &call, const engine::MethodReply &reply) {
            received << call;
            reply.success();
        });
        // The hook is a static member, so it is swapped for a recorder that keeps the token and
        // leaves the window alone. The function in place before is kept in hostActivate for the
        // test that wants the real window to come forward.
        hostActivate = OstrelPushPlugin::activateWindow;
        OstrelPushPlugin::activateWindow = [this](const QString &token) { activations << token; };
    }
    void TearDown() override
    {
        // The channel was built on the host's bus, so it goes before the host does.
        library.reset();
        host.reset();
        // The test clock is shared by the tests of this process. Without the reset, the seconds
        // one test skipped would carry over into the deadlines of the next.
        resetHostClock();
        qputenv("XDG_DATA_HOME", _previousData);
    }

    // Calls a host method from the library's end and waits for the answer.
    engine::MethodResult call(const QString &method, const QVariant &args = {})
    {
        // The channel answers through a callback, so the result starts empty and the event loop is
        // run until the callback fills it.
        std::optional<engine::MethodResult> result;
        library->invokeMethod(method, args, [&](const engine::MethodResult &r) { result = r; });
        // A host method that fails to answer within 5 s of real time turns into an error result,
        // so the caller's isSuccess() check fails instead of the test hanging.
        if (!waitUntil([&] { return result.has_value(); }, 5s))
            return engine::MethodResult::error(QStringLiteral("timeout"));
        return *result;
    }
    // Tells the host that the library can take calls, which releases those it held back. A failed
    // ASSERT in here leaves just this helper; the calling test goes on.
    void ready() { ASSERT_TRUE(call(QStringLiteral("ready")).isSuccess()); }

    // The caller owns the server. Destroying it takes its connection's service off the bus, which
    // is how the restart test stages a server that goes away.
    std::unique_ptr<FakeNotificationServer> startServer(const QStringList &capabilities = kKdeCapabilities)
    {
        auto server = std::make_unique<FakeNotificationServer>(bus.connect(), capabilities);
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function that
        // returns void.
        EXPECT_TRUE(server->registered());
        return server;
    }
    // Posts a notification and returns the server's id for it.
    uint post(FakeNotificationServer &server, const QString &title, const QString &jid, const QString &id)
    {
        // The answer is awaited before the lookup below, which relies on the host answering after
        // the server has taken the notification.
        const auto answer = call(QStringLiteral("showLocal"), localArgs(title, QStringLiteral("hello"), jid, id));
        EXPECT_TRUE(answer.isSuccess()) << answer.errorMessage.toStdString();
        // The id is found by title, so a test that posts several notifications for one chat
        // through this helper gives each its own title, such as "Alice 1" and "Alice 2".
        const auto *p = server.bySummary(title);
        // 0 stands for not found. The notification protocol does not hand out 0 as an id, so
        // callers can check for it.
        return p ? p->id : 0;
    }

    // What the library received, as "method argument" lines (maps as "jid|text" or "jid|badge").
    QStringList receivedLines() const
    {
        QStringList out;
        for (const engine::MethodCall &c : received) {
            QString arg = c.arguments.toString();
            if (c.arguments.typeId() == QMetaType::QVariantMap) {
                const QVariantMap m = c.arguments.toMap();
                arg = m.value(QStringLiteral("jid")).toString() + QLatin1Char('|')
                      + (m.contains(QStringLiteral("text")) ? m.value(QStringLiteral("text")).toString()
                                                            : m.value(QStringLiteral("badge")).toString());
            }
            out << c.method + QLatin1Char(' ') + arg;
        }
        return out;
    }
    // Lets queued D-Bus traffic and channel calls settle.
    static void settle(std::chrono::milliseconds d = 150ms) { QTest::qWait(int(d.count())); }

    // Reads the store's file anew each time, so a check made with it sees what the host has
    // written to disk and not what it holds in memory.
    static QJsonObject sharedStore()
    {
        QFile f(OstrelNseStore::storeFile());
        // Before the first write there is no file. The empty object then reads as 0 for a number,
        // so a waiting loop can poll this from the start.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    // Declared before the host, so it is destroyed after it and the host's connections keep their
    // daemon until the end.
    PrivateBus bus;
    std::unique_ptr<OstrelHost> host;
    std::unique_ptr<engine::MethodChannel> library;
    // Grows over the whole test. Tests clear it between steps when the next check is about new
    // calls alone.
    QList<engine::MethodCall> received;
    // One entry per activation, holding the token passed to it. An unchanged size therefore shows
    // that the window was left alone.
    QStringList activations;
    std::function<void(const QString &)> hostActivate;

private:
    // As a later member this would be destroyed before the host, but TearDown has reset the host
    // by then, so the directory outlives whatever the host still writes.
    TempDir _data;
    QByteArray _previousData;
};

// Posts one message to a server with markup and inline replies, then checks both sides of it: what
// went over the bus and what the host recorded for later removal and replies.
TEST_F(HostPush, NotifyCarriesTheActionsAndHintsAndEscapesMarkup)
{
    // The host is already running when the server appears, so it has to find the server when the
    // call comes rather than at its own start.
    auto server = startServer();
    const auto answer = call(QStringLiteral("showLocal"),
                             localArgs(QStringLiteral("Alice"), QStringLiteral("a <b>bold</b> & more"), kAlice,
                                       QStringLiteral("m1")));
    ASSERT_TRUE(answer.isSuccess()) << answer.errorMessage.toStdString();
    EXPECT_TRUE(answer.value.isNull());
    ASSERT_EQ(server->posted.size(), 1);
    const auto &n = server->posted.first();
    EXPECT_EQ(n.appName, QStringLiteral("Ostrel"));
    EXPECT_EQ(n.summary, QStringLiteral("Alice"));
    // The server announced "body-markup", so an unescaped <b> would be drawn as bold type and a
    // bare & would be malformed. Each special character is escaped once; escaping twice would show
    // as "&amp;lt;".
    EXPECT_EQ(n.body, QStringLiteral("a &lt;b&gt;bold&lt;/b&gt; &amp; more"));
    // The protocol carries actions as a flat list of pairs, key then label: "default" with "Open",
    // "inline-reply" with "Reply". The "default" key is the one a click on the notification itself
    // sends.
    EXPECT_EQ(n.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open"), QStringLiteral("inline-reply"),
                                      QStringLiteral("Reply")}));
    EXPECT_EQ(n.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("ostrel"));
    EXPECT_EQ(n.hints.value(QStringLiteral("category")).toString(), QStringLiteral("im.received"));
    EXPECT_EQ(n.hints.value(QStringLiteral("sound-name")).toString(), QStringLiteral("message-new-instant"));
    // The protocol wants the urgency as a single byte. A plain int would go out as a 32-bit value
    // and still compare equal to 1, so the type is checked besides the number.
    EXPECT_EQ(n.hints.value(QStringLiteral("urgency")).typeId(), QMetaType::UChar);
    EXPECT_EQ(n.hints.value(QStringLiteral("urgency")).toInt(), 1);
    EXPECT_EQ(n.hints.value(QStringLiteral("x-kde-reply-placeholder-text")).toString(), QStringLiteral("Type a reply"));
    EXPECT_EQ(n.hints.value(QStringLiteral("x-kde-reply-submit-button-text")).toString(), QStringLiteral("Send"));

    // The host's record of what is on screen, as the removal rules see it.
    const auto delivered = OstrelNseStore::delivered.list();
    ASSERT_EQ(delivered.size(), 1);
    // The request id is "ostrel-" followed by the message id given in the call.
    EXPECT_EQ(delivered.first().requestId, QStringLiteral("ostrel-m1"));
    EXPECT_EQ(delivered.first().threadId, kAlice);
    // The whole map is compared, so title and text must not slip into it. The "local" mark is what
    // presentsWhileInFront() later goes by.
    EXPECT_EQ(delivered.first().userInfo,
              (QVariantMap{{QStringLiteral("jid"), kAlice}, {QStringLiteral("local"), true}}));
    // Links the request to its chat while a reply is possible; the entry goes away once a reply
    // has been sent.
    EXPECT_EQ(OstrelPushPlugin::pendingJidByRequestId.value(QStringLiteral("ostrel-m1")), kAlice);
}

TEST_F(HostPush, PlainServerGetsNoReplyFieldAndMissingArgumentsTakeDefaults)
{
    // Neither "body-markup" nor "inline-reply" is announced, so the host has to drop the escaping
    // and the reply action.
    auto server = startServer({QStringLiteral("actions"), QStringLiteral("body")});
    // An argument that is no map counts as an empty one: the call still succeeds and shows the
    // default title and text, with no chat.
    ASSERT_TRUE(call(QStringLiteral("showLocal"), QStringLiteral("not a map")).isSuccess());
    // A title that is a number is replaced by the default "Ostrel" and not turned into "7".
    ASSERT_TRUE(call(QStringLiteral("showLocal"),
                     QVariantMap{{QStringLiteral("title"), 7}, {QStringLiteral("body"), QStringLiteral("x < y")}})
                    .isSuccess());
    ASSERT_EQ(server->posted.size(), 2);
    EXPECT_EQ(server->posted[0].summary, QStringLiteral("Ostrel"));
    EXPECT_EQ(server->posted[0].body, QStringLiteral("New message"));
    EXPECT_EQ(server->posted[0].actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
    EXPECT_EQ(server->posted[1].summary, QStringLiteral("Ostrel"));
    // No markup on this server: the text goes as it is.
    EXPECT_EQ(server->posted[1].body, QStringLiteral("x < y"));
    const auto delivered = OstrelNseStore::delivered.list();
    // Neither call names a chat. Notifications without one do not take each other's place, so both
    // stay in the record.
    ASSERT_EQ(delivered.size(), 2);
    // Skips the seven characters of "ostrel-". What remains was made up by the host, as the call
    // gave no id, and must be a UUID in upper case.
    const QString generated = delivered.first().requestId.mid(7);
    EXPECT_TRUE(delivered.first().requestId.startsWith(QStringLiteral("ostrel-")));
    EXPECT_FALSE(QUuid::fromString(generated).isNull()) << generated.toStdString();
    EXPECT_EQ(generated, generated.toUpper());
    EXPECT_TRUE(delivered.first().threadId.isEmpty());
}

// No server is started and none can be launched on the private bus, so the post has to fail with
// an error the library can tell apart by its code.
TEST_F(HostPush, NoNotificationServerAnswersTheLocalError)
{
    const auto answer = call(QStringLiteral("showLocal"),
                             localArgs(QStringLiteral("Alice"), QStringLiteral("hi"), kAlice, QStringLiteral("m1")));
    EXPECT_EQ(answer.kind, engine::MethodResult::Kind::Error);
    EXPECT_EQ(answer.errorCode, QStringLiteral("local"));
    EXPECT_FALSE(answer.errorMessage.isEmpty());
    // A post that failed leaves nothing behind in the record of what is on screen.
    EXPECT_TRUE(OstrelNseStore::delivered.list().isEmpty());
    // Nothing to ask for permission either.
    const auto permission = call(QStringLiteral("requestPermission"));
    ASSERT_TRUE(permission.isSuccess());
    // The missing server shows up as a successful answer with the value false, not as an error.
    EXPECT_FALSE(permission.value.toBool());
}

// A notification daemon that is installed but cannot start (as one without a display): the same as none.
TEST_F(HostPush, ANotificationServerThatFailsToStartIsNotPermission)
{
    // The two ways a launch by the bus can fail: the first program runs and exits without taking
    // the service name, the second cannot be run at all.
    for (const QString &exec : {QStringLiteral("/bin/false"), QStringLiteral("/nonexistent/notification-daemon")}) {
        // Adds the program's path to failure messages, as both rounds run the same checks.
        SCOPED_TRACE(exec.toStdString());
        ASSERT_TRUE(bus.addService(QStringLiteral("org.freedesktop.Notifications"), exec));
        const auto permission = call(QStringLiteral("requestPermission"));
        ASSERT_TRUE(permission.isSuccess()) << permission.errorCode.toStdString() << ": "
                                            << permission.errorMessage.toStdString();
        EXPECT_FALSE(permission.value.toBool());
        const auto answer = call(QStringLiteral("showLocal"), localArgs(QStringLiteral("Alice"), QStringLiteral("hi"),
                                                                        kAlice, QStringLiteral("m1")));
        EXPECT_EQ(answer.kind, engine::MethodResult::Kind::Error);
        EXPECT_EQ(answer.errorCode, QStringLiteral("local"));
        EXPECT_TRUE(OstrelNseStore::delivered.list().isEmpty());
    }
}

// Changes the preference file under a running host and follows three notifications: text hidden,
// fixed text kept, text shown again.
TEST_F(HostPush, WithPreviewsOffTheHostNeverShowsMessageText)
{
    TempDir root;
    QFile prefs(root.path() + QStringLiteral("/ui_prefs.json"));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(R"({"showPreview": false})");
    // Closed before the host looks at it, so the buffered text is really in the file.
    prefs.close();
    OstrelPushPlugin::Environment env;
    env.sessionBus = bus.connect();
    env.uiPrefsFile = prefs.fileName();
    // Registers the plugin a second time on the host's end, now with the preference file above.
    // The single post further down shows that one registration answers the call, not both.
    OstrelPushPlugin::registerWith(host->bus()->host(), env);
    auto server = startServer();

    ASSERT_TRUE(call(QStringLiteral("showLocal"), localArgs(QStringLiteral("Alice"), QStringLiteral("the secret plan"),
                                                            kAlice, QStringLiteral("m1")))
                    .isSuccess());
    ASSERT_EQ(server->posted.size(), 1);
    EXPECT_EQ(server->posted[0].body, QStringLiteral("New message"));
    // The record gets the replacement as well, so the hidden text is not kept there either.
    EXPECT_EQ(OstrelNseStore::delivered.list().first().body, QStringLiteral("New message"));
    // The program's own fixed text (a missed call) is no message text: it stays.
    QVariantMap missed = localArgs(QStringLiteral("Ostrel"), QStringLiteral("Missed call"), kAlice, QStringLiteral("c1"));
    // This mark exempts the text from the replacement. Without it "Missed call" would come out as
    // "New message" too.
    missed.insert(QStringLiteral("fixedText"), true);
    ASSERT_TRUE(call(QStringLiteral("showLocal"), missed).isSuccess());
    ASSERT_EQ(server->posted.size(), 2);
    EXPECT_EQ(server->posted[1].body, QStringLiteral("Missed call"));

    // Turned back on: the text is shown again.
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The plugin is not registered again after this rewrite, yet the next notification shows its
    // text, so the setting is not frozen at registration.
    prefs.write(R"({"showPreview": true})");
    prefs.close();
    ASSERT_TRUE(call(QStringLiteral("showLocal"), localArgs(QStringLiteral("Alice"), QStringLiteral("lunch?"), kAlice,
                                                            QStringLiteral("m2")))
                    .isSuccess());
    ASSERT_EQ(server->posted.size(), 3);
    EXPECT_EQ(server->posted[2].body, QStringLiteral("lunch?"));
}

// Walks the host clock through one click and several replies to pin down three rules: what is
// sent, when a repeated reply is dropped, and how long the guards after a reply last.
TEST_F(HostPush, AClickIsATapAndATypedReplyIsSentOnceToItsOwnChat)
{
    auto server = startServer();
    // Said up front so that taps and replies go to the library at once instead of being held.
    ready();
    const uint alice = post(*server, QStringLiteral("Alice"), kAlice, QStringLiteral("m1"));
    const uint bob = post(*server, QStringLiteral("Bob"), kBob, QStringLiteral("m2"));
    ASSERT_NE(alice, 0u);
    ASSERT_NE(bob, 0u);

    // The token arrives in a signal of its own ahead of the click, so the host has to keep it for
    // that id until the action comes.
    Q_EMIT server->ActivationToken(alice, QStringLiteral("token-1"));
    Q_EMIT server->ActionInvoked(alice, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(receivedLines(), QStringList{QStringLiteral("tapped ") + kAlice});
    EXPECT_EQ(activations, QStringList{QStringLiteral("token-1")});
    // A click keeps the window in front; only a typed reply keeps it back.
    EXPECT_FALSE(isBeforeDeadline(OstrelFocusTracker::suppressActivationUntil));
    received.clear();

    // The reply goes to the chat of the notification it was typed into, trimmed.
    Q_EMIT server->NotificationReplied(bob, QStringLiteral("  hi \n"));
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(receivedLines(), QStringList{QStringLiteral("replied ") + kBob + QStringLiteral("|hi")});
    // A typed reply sets two deadlines, one that ignores a reopen and one that holds back
    // activation, so that replying does not pull the window forward.
    EXPECT_TRUE(isBeforeDeadline(OstrelPushPlugin::ignoreReopenUntil));
    EXPECT_TRUE(isBeforeDeadline(OstrelFocusTracker::suppressActivationUntil));
    // Sending the reply uses up the entry for "ostrel-m2". Bob's other replies below still have to
    // find their chat, so they cannot depend on this map.
    EXPECT_FALSE(OstrelPushPlugin::pendingJidByRequestId.contains(QStringLiteral("ostrel-m2")));

    // The same reply again 0.5 s later is dropped; 2.0 s after the first it is sent again.
    advanceHostClock(500ms);
    // The first reply was "  hi \n" and this one is "hi". The raw strings differ, yet it counts as
    // the same reply.
    Q_EMIT server->NotificationReplied(bob, QStringLiteral("hi"));
    settle();
    EXPECT_EQ(received.size(), 1);
    // 500 ms plus 1500 ms makes 2.0 s since the first reply, and 1.5 s since the dropped one.
    advanceHostClock(1500ms);
    Q_EMIT server->NotificationReplied(bob, QStringLiteral("hi"));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    // The reopen guard is 2.5 s from the latest reply.
    advanceHostClock(2000ms);
    // The last accepted reply came at 2.0 s, so the guard runs to 4.5 s. It still holds here at
    // 4.0 s, and 500 ms later it is over. Counted from the first reply it would have ended at 2.5
    // s already.
    EXPECT_TRUE(isBeforeDeadline(OstrelPushPlugin::ignoreReopenUntil));
    advanceHostClock(500ms);
    EXPECT_FALSE(isBeforeDeadline(OstrelPushPlugin::ignoreReopenUntil));

    // A blank reply opens nothing and sends nothing; the reply button without text neither.
    Q_EMIT server->NotificationReplied(alice, QStringLiteral(" \n "));
    Q_EMIT server->ActionInvoked(alice, QStringLiteral("inline-reply"));
    settle();
    // Still the two accepted replies since the list was cleared, and below still the one
    // activation from the click on Alice's notification.
    EXPECT_EQ(received.size(), 2);
    EXPECT_EQ(activations.size(), 1);
}

// A busy chat keeps one notification, showing its newest message, until the chat is read.
TEST_F(HostPush, MessagesOfOneChatShareOneNotificationUntilTheChatIsRead)
{
    auto server = startServer();
    ready();
    const uint alice = post(*server, QStringLiteral("Alice"), kAlice, QStringLiteral("m1"));
    const uint bob = post(*server, QStringLiteral("Bob"), kBob, QStringLiteral("m2"));
    ASSERT_NE(alice, 0u);
    ASSERT_NE(alice, bob);
    ASSERT_TRUE(call(QStringLiteral("showLocal"), localArgs(QStringLiteral("Alice"), QStringLiteral("are you there?"),
                                                            kAlice, QStringLiteral("m3")))
                    .isSuccess());
    ASSERT_EQ(server->posted.size(), 3);
    // A replaces id of 0 asks the server for a new notification. Any other value names the one
    // whose place it takes, which then keeps its id.
    EXPECT_EQ(server->posted[0].replacesId, 0u);
    EXPECT_EQ(server->posted[1].replacesId, 0u);
    EXPECT_EQ(server->posted[2].replacesId, alice);
    // Three posts but two notifications: Alice's third message reused her first id and its place
    // in the list.
    EXPECT_EQ(server->onScreen, (QList<uint>{alice, bob}));

    // Two more at once, the second asked for before the first is shown: still the one notification.
    std::optional<engine::MethodResult> first, second;
    // Uses invokeMethod() directly, because call() would wait for the first answer and the two
    // requests would not overlap.
    library->invokeMethod(QStringLiteral("showLocal"),
                          localArgs(QStringLiteral("Alice"), QStringLiteral("hello?"), kAlice, QStringLiteral("m4")),
                          [&](const engine::MethodResult &r) { first = r; });
    library->invokeMethod(QStringLiteral("showLocal"),
                          localArgs(QStringLiteral("Alice"), QStringLiteral("lunch at one"), kAlice,
                                    QStringLiteral("m5")),
                          [&](const engine::MethodResult &r) { second = r; });
    ASSERT_TRUE(waitUntil([&] { return first && second; }));
    EXPECT_TRUE(first->isSuccess());
    EXPECT_TRUE(second->isSuccess());
    ASSERT_EQ(server->posted.size(), 5);
    EXPECT_EQ(server->posted[3].replacesId, alice);
    EXPECT_EQ(server->posted[4].replacesId, alice);
    EXPECT_EQ(server->onScreen, (QList<uint>{alice, bob}));

    // The record holds one per chat, with the newest text; a click on it opens the chat.
    const auto delivered = OstrelNseStore::delivered.list();
    ASSERT_EQ(delivered.size(), 2);
    // Bob comes first although Alice was posted first: a replaced entry moves to the end, so the
    // record is ordered by the latest post of each chat.
    EXPECT_EQ(delivered[0].threadId, kBob);
    EXPECT_EQ(delivered[1].threadId, kAlice);
    EXPECT_EQ(delivered[1].body, QStringLiteral("lunch at one"));
    Q_EMIT server->ActionInvoked(alice, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(receivedLines(), QStringList{QStringLiteral("tapped ") + kAlice});

    // Read: withdrawn; the next message starts a new notification.
    ASSERT_TRUE(call(QStringLiteral("clearChat"), kAlice).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return server->closedIds == QList<uint>{alice}; }));
    // Has a title of its own so that post() finds this notification and not an earlier "Alice" in
    // the server's list.
    const uint again = post(*server, QStringLiteral("Alice later"), kAlice, QStringLiteral("m6"));
    EXPECT_EQ(server->posted.last().replacesId, 0u);
    EXPECT_NE(again, alice);
    EXPECT_EQ(server->onScreen, (QList<uint>{bob, again}));

    // Asked for and withdrawn while it waits behind the chat's previous one: it never reaches the screen.
    std::optional<engine::MethodResult> waiting, cleared;
    // Goes out first and keeps the chat busy, so that the next request for Alice has to wait. Its
    // answer does not matter here.
    library->invokeMethod(QStringLiteral("showLocal"),
                          localArgs(QStringLiteral("Alice"), QStringLiteral("one"), kAlice, QStringLiteral("m7")),
                          [](const engine::MethodResult &) {});
    // Waits its turn behind "one". The clearChat that follows must drop it from the queue as well
    // as close what is on screen.
    library->invokeMethod(QStringLiteral("showLocal"),
                          localArgs(QStringLiteral("Alice"), QStringLiteral("two"), kAlice, QStringLiteral("m8")),
                          [&](const engine::MethodResult &r) { waiting = r; });
    library->invokeMethod(QStringLiteral("clearChat"), kAlice, [&](const engine::MethodResult &r) { cleared = r; });
    ASSERT_TRUE(waitUntil([&] { return waiting && cleared; }));
    // The withdrawn request is still answered, and with success, so the library is not left
    // waiting for it.
    EXPECT_TRUE(waiting->isSuccess());
    settle();
    EXPECT_EQ(server->onScreen, QList<uint>{bob});
    // Looks through all posts, since onScreen would not reveal one that was shown and then closed.
    // as_const keeps the loop from detaching the Qt list.
    for (const auto &p : std::as_const(server->posted))
        EXPECT_NE(p.body, QStringLiteral("two"));
    ASSERT_EQ(OstrelNseStore::delivered.list().size(), 1);
    EXPECT_EQ(OstrelNseStore::delivered.list().first().threadId, kBob);
}

// Signals on a bus can come from anyone and for any id, so the host has to check both the sender
// and the id before it acts.
TEST_F(HostPush, OnlyTheServersOwnSignalsForPostedNotificationsCount)
{
    auto server = startServer();
    ready();
    const uint alice = post(*server, QStringLiteral("Alice"), kAlice, QStringLiteral("m1"));
    ASSERT_NE(alice, 0u);

    // Another program on the bus sends the server's signals: ignored.
    QDBusConnection impostor = bus.connect();
    // Path, interface, member and id all match a real signal. Just the sending connection differs,
    // so the sender is the one thing the host can tell them apart by.
    for (const auto &[name, args] : {std::pair{QStringLiteral("ActionInvoked"),
                                               QVariantList{alice, QStringLiteral("default")}},
                                     std::pair{QStringLiteral("NotificationReplied"),
                                               QVariantList{alice, QStringLiteral("forged")}}}) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"), name);
        signal.setArguments(args);
        impostor.send(signal);
    }
    // The server itself, for an id this program never posted: ignored too.
    Q_EMIT server->NotificationReplied(alice + 50, QStringLiteral("to nowhere"));
    Q_EMIT server->ActionInvoked(alice + 50, QStringLiteral("default"));
    // Nothing signals that a message was ignored, so the test can only give it time to show up. It
    // waits longer than the usual 150 ms.
    settle(300ms);
    EXPECT_TRUE(received.isEmpty()) << receivedLines().join(QLatin1Char(',')).toStdString();

    // One that expired may still be in the server's history: it stays in the record.
    const uint bob = post(*server, QStringLiteral("Bob"), kBob, QStringLiteral("m2"));
    // In the notification protocol reason 1 means expired and reason 2, used below, means
    // dismissed by the user. The host keeps the first kind in its record and forgets the second.
    Q_EMIT server->NotificationClosed(bob, 1);
    settle();
    ASSERT_EQ(OstrelNseStore::delivered.list().size(), 2);
    // A notification the user dismissed is forgotten: a late signal for it does nothing.
    Q_EMIT server->NotificationClosed(alice, 2);
    // Messages from one connection arrive in the order sent, so the host has handled the dismissal
    // before it sees this reply.
    Q_EMIT server->NotificationReplied(alice, QStringLiteral("late"));
    settle();
    EXPECT_TRUE(received.isEmpty());
    ASSERT_EQ(OstrelNseStore::delivered.list().size(), 1);
    EXPECT_EQ(OstrelNseStore::delivered.list().first().threadId, kBob);
}

// Covers the gap between sending a notification and learning its id: during that time the host has
// nothing it could ask the server to close.
TEST_F(HostPush, ANotificationWithdrawnWhileTheServerIsStillPostingItIsClosedOnArrival)
{
    auto server = startServer();
    // The server's capabilities are known, so the notification goes out at once.
    ASSERT_TRUE(call(QStringLiteral("requestPermission")).value.toBool());
    std::optional<engine::MethodResult> shown, cleared;
    // Sent without waiting, so that the clearChat below reaches the host while the server's answer
    // with the id is still on its way.
    library->invokeMethod(QStringLiteral("showLocal"),
                          localArgs(QStringLiteral("Alice"), QStringLiteral("hi"), kAlice, QStringLiteral("m1")),
                          [&](const engine::MethodResult &r) { shown = r; });
    library->invokeMethod(QStringLiteral("clearChat"), kAlice, [&](const engine::MethodResult &r) { cleared = r; });
    ASSERT_TRUE(waitUntil([&] { return shown && cleared; }));
    ASSERT_TRUE(shown->isSuccess());
    // Unlike a request still waiting in the queue, this one had already left for the server, so it
    // does get posted and must be closed afterwards.
    ASSERT_EQ(server->posted.size(), 1);
    ASSERT_TRUE(waitUntil([&] { return server->closedIds.size() == 1; }));
    EXPECT_EQ(server->closedIds.first(), server->posted.first().id);
    EXPECT_TRUE(OstrelNseStore::delivered.list().isEmpty());
}

TEST_F(HostPush, ARestartedServerForgetsTheOldOnesNotifications)
{
    auto first = startServer();
    post(*first, QStringLiteral("Alice"), kAlice, QStringLiteral("m1"));
    ASSERT_EQ(OstrelNseStore::delivered.list().size(), 1);
    // Takes the service off the bus without any closing signal. The host has to notice the loss of
    // the service itself and empty its record.
    first.reset();
    ASSERT_TRUE(waitUntil([] { return OstrelNseStore::delivered.list().isEmpty(); }));

    // The new server hands out the same id again; a click on it is about the new notification.
    auto second = startServer({QStringLiteral("actions")});
    ready();
    const uint bob = post(*second, QStringLiteral("Bob"), kBob, QStringLiteral("m2"));
    // The new server does not announce "inline-reply". No reply action appears, so the
    // capabilities were asked for again and not carried over from the first server.
    EXPECT_EQ(second->posted.first().actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
    Q_EMIT second->ActionInvoked(bob, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    // Had the old server's entry survived, the reused id could have led to Alice's chat instead.
    EXPECT_EQ(receivedLines(), QStringList{QStringLiteral("tapped ") + kBob});
}

TEST_F(HostPush, AClickBringsTheMainWindowForwardWithTheServersActivationToken)
{
    auto server = startServer();
    // Puts back the function that SetUp replaced, so the click acts on the real window.
    OstrelPushPlugin::activateWindow = hostActivate;
    // No ready() in this test: the window comes forward although the library has not said that it
    // can take calls.
    const uint alice = post(*server, QStringLiteral("Alice"), kAlice, QStringLiteral("m1"));
    MainWindow *window = host->mainWindow();
    // Hidden first, so that its becoming visible proves the click did it.
    window->hide();
    // Cleared so that a token left in the environment cannot satisfy the check below.
    qunsetenv("XDG_ACTIVATION_TOKEN");
    Q_EMIT server->ActivationToken(alice, QStringLiteral("wayland-token"));
    Q_EMIT server->ActionInvoked(alice, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    // The compositor's token is handed to the window system for this activation.
    EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), QByteArray("wayland-token"));
    // The environment belongs to the whole process; without this the token would still be there
    // for later tests.
    qunsetenv("XDG_ACTIVATION_TOKEN");
}

// decision() needs no host or bus, so this is a plain test. A chat with text is a reply, a chat
// with blank text is a tap, and without a chat the input is ignored.
TEST(HostPushDecision, JidAndTextAreTrimmedBeforeTheyAreClassified)
{
    using D = OstrelPushPlugin::Decision;
    using K = D::Kind;
    struct Case {
        QString jid;
        QString text;
        D expected;
    };
    // " a@b \n" with "\t ok \n" must become a reply "ok" to "a@b". Trimming comes first: " \n "
    // would otherwise pass for text and turn a tap into an empty reply, and "  " would pass for a
    // chat.
    const Case cases[] = {
        {QStringLiteral(" a@b \n"), QStringLiteral("\t ok \n"), {K::Reply, QStringLiteral("a@b"), QStringLiteral("ok")}},
        {QStringLiteral("a@b"), QStringLiteral(" \n "), {K::Tap, QStringLiteral("a@b"), {}}},
        {QStringLiteral("  "), QStringLiteral("text"), {K::Ignore, {}, {}}},
        {{}, {}, {K::Ignore, {}, {}}},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(OstrelPushPlugin::decision(c.jid, c.text) == c.expected) << c.jid.toStdString();
}

TEST(HostDataRoot, ProfilesSitBelowInstancesAndPathLikeProfilesAreRefused)
{
    // Asked of Qt rather than written out, since it depends on the environment and the
    // application's name.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString ostrel = QStringLiteral("ostrel");
    EXPECT_EQ(OstrelHost::dataRoot({ostrel}), documents);
    EXPECT_EQ(OstrelHost::dataRoot({ostrel, QStringLiteral("--instance=work")}),
              documents + QStringLiteral("/instances/work"));
    // The argument is accepted without its leading dashes too.
    EXPECT_EQ(OstrelHost::dataRoot({ostrel, QStringLiteral("instance=b")}), documents + QStringLiteral("/instances/b"));
    // Names with a slash or ".." could point outside the instances folder or nest inside another
    // instance. They give an empty path rather than falling back to the default one.
    for (const char *bad : {"--instance=../x", "--instance=..", "--instance=a/b"})
        EXPECT_TRUE(OstrelHost::dataRoot({ostrel, QString::fromLatin1(bad)}).isEmpty()) << bad;
}

// While the library is not ready the host holds its calls by kind. On release the kinds come out
// in a fixed order, whatever order they arrived in.
TEST_F(HostPush, CallsBeforeReadyAreDeliveredKindAfterKind)
{
    auto server = startServer();
    FakeDistributor distributor(bus.connect());
    ASSERT_TRUE(distributor.registered());
    // Asking for permission also registers the host with the push distributor. The token from that
    // registration is needed below to address a push to it.
    ASSERT_TRUE(call(QStringLiteral("requestPermission")).value.toBool());
    ASSERT_TRUE(waitUntil([&] { return !distributor.token.isEmpty(); }));
    const uint alice = post(*server, QStringLiteral("Alice"), kAlice, QStringLiteral("m1"));
    const uint bob = post(*server, QStringLiteral("Bob"), kBob, QStringLiteral("m2"));

    // Reply, then tap, then a read push: all before the library is ready.
    Q_EMIT server->NotificationReplied(alice, QStringLiteral("first"));
    // Lets the host take in the reply before the tap is sent, so the order of arrival is certain.
    settle();
    Q_EMIT server->ActionInvoked(bob, QStringLiteral("default"));
    settle();
    const QByteArray read = R"({"cmd":"read","chat":"carol@example.org","badge":2})";
    distributor.call(QStringLiteral("Message"), {distributor.token, read, QStringLiteral("p1")});
    // The badge is stored while the library is still not ready: the host handles the push itself
    // at once and holds back just the call. This also proves that the push has arrived.
    ASSERT_TRUE(waitUntil([&] { return sharedStore().value(OstrelNseStore::kUnreadCount).toInt() == 2; }));
    settle();
    EXPECT_TRUE(received.isEmpty());

    ready();
    ASSERT_TRUE(waitUntil([&] { return received.size() == 3; }));
    // Arrived as reply, tap, read and delivered as tap, reply, read.
    EXPECT_EQ(receivedLines(),
              (QStringList{QStringLiteral("tapped ") + kBob,
                           QStringLiteral("replied ") + kAlice + QStringLiteral("|first"),
                           QStringLiteral("readSync carol@example.org|2")}));
    // Nothing is held any more: later calls go at once.
    Q_EMIT server->ActionInvoked(alice, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 4; }));
}

// Follows a read push through its effects: the call to the library, the closed notifications, the
// launcher count, the stored count and the list of remote reads.
TEST_F(HostPush, AReadPushClosesThatChatsNotificationsAndSetsTheBadge)
{
    auto server = startServer();
    FakeDistributor distributor(bus.connect());
    LauncherEntryListener launcher(bus.connect());
    ASSERT_TRUE(launcher.listening());
    ready();
    ASSERT_TRUE(call(QStringLiteral("requestPermission")).value.toBool());
    ASSERT_TRUE(waitUntil([&] { return !distributor.token.isEmpty(); }));
    const uint a1 = post(*server, QStringLiteral("Alice 1"), kAlice, QStringLiteral("m1"));
    const uint b1 = post(*server, QStringLiteral("Bob 1"), kBob, QStringLiteral("m3"));
    // From her phone: the same chat, so its notification takes the place of the first one.
    const uint a2 = post(*server, QStringLiteral("Alice 2"), kAlice + QStringLiteral("/phone"), QStringLiteral("m2"));
    // The part after the slash names a device, not another chat, so it is left out when the host
    // looks for a notification to replace.
    EXPECT_EQ(a2, a1);

    // The chat is in mixed case and the badge sits inside "aps". The library gets the chat as it
    // was sent, but it must still match Alice's notification, and the stored remote read is in
    // lower case.
    const QByteArray read = R"({"cmd":"read","chat":"Alice@Example.org","aps":{"badge":3}})";
    distributor.call(QStringLiteral("Message"), {distributor.token, read, QStringLiteral("p1")});
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(receivedLines(), QStringList{QStringLiteral("readSync Alice@Example.org|3")});
    ASSERT_TRUE(waitUntil([&] { return server->closedIds.size() == 1; }));
    // Three notifications were posted, but Alice's two shared one id, so one closing is enough and
    // Bob's stays.
    EXPECT_EQ(server->closedIds, (QList<uint>{a1}));
    ASSERT_TRUE(waitUntil([&] { return !launcher.updates.isEmpty(); }));
    EXPECT_EQ(launcher.updates.last().appUri, QStringLiteral("application://ostrel.desktop"));
    EXPECT_EQ(launcher.updates.last().properties.value(QStringLiteral("count")).toLongLong(), 3);
    // The launcher entry protocol carries the count as a 64-bit integer, so the type is checked
    // besides the value.
    EXPECT_EQ(launcher.updates.last().properties.value(QStringLiteral("count")).typeId(), QMetaType::LongLong);
    EXPECT_TRUE(launcher.updates.last().properties.value(QStringLiteral("count-visible")).toBool());
    EXPECT_EQ(sharedStore().value(OstrelNseStore::kUnreadCount).toInt(), 3);
    EXPECT_EQ(OstrelNseStore::takeRemoteReads(), QStringList{QStringLiteral("alice@example.org")});

    // A notification of that chat that shows up just after the read push goes with the 0.4 s sweep.
    const uint a3 = post(*server, QStringLiteral("Alice 3"), kAlice, QStringLiteral("m4"));
    // Runs the host clock up to the sweep. Alice's new notification has to go although the push
    // was handled before it was posted.
    advanceHostClock(400ms);
    ASSERT_TRUE(waitUntil([&] { return server->closedIds.size() == 2; }));
    EXPECT_EQ(server->closedIds.last(), a3);
    // Now 1.2 s past the push on the host clock, to show that no later sweep takes Bob's
    // notification along.
    advanceHostClock(800ms);
    settle();
    EXPECT_FALSE(server->closedIds.contains(b1));

    // No chat and a negative badge: only read-command and blank notifications would go; the badge is hidden.
    received.clear();
    distributor.call(QStringLiteral("Message"), {distributor.token, QByteArray(R"({"cmd":"read","badge":-2})"),
                                                 QStringLiteral("p2")});
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    // The library gets the raw -2, while the launcher and the store below get 0.
    EXPECT_EQ(receivedLines(), QStringList{QStringLiteral("readSync |-2")});
    // The list still holds the update with 3 from before, so waiting for a non-empty list would
    // not do; the wait is for the new value.
    ASSERT_TRUE(waitUntil([&] {
        return launcher.updates.last().properties.value(QStringLiteral("count")).toLongLong() == 0;
    }));
    EXPECT_FALSE(launcher.updates.last().properties.value(QStringLiteral("count-visible")).toBool());
    EXPECT_EQ(sharedStore().value(OstrelNseStore::kUnreadCount).toInt(), 0);
    EXPECT_FALSE(server->closedIds.contains(b1));

    // Pushes that are not read commands, or not from this registration, change nothing.
    received.clear();
    QDBusConnection stranger = bus.connect();
    // Each of these pushes fails one check: this one has the right token but the wrong sender, the
    // next the right sender but another token, then a command other than "read", then a body that
    // is not JSON.
    distributor.call(QStringLiteral("Message"), {distributor.token, read, QStringLiteral("p3")}, &stranger);
    distributor.call(QStringLiteral("Message"), {QStringLiteral("other-token"), read, QStringLiteral("p4")});
    distributor.call(QStringLiteral("Message"),
                     {distributor.token, QByteArray(R"({"cmd":"msg","chat":"x@y"})"), QStringLiteral("p5")});
    distributor.call(QStringLiteral("Message"), {distributor.token, QByteArray("not json"), QStringLiteral("p6")});
    settle(300ms);
    EXPECT_TRUE(received.isEmpty()) << receivedLines().join(QLatin1Char(',')).toStdString();
}

// Feeds the payloads in directly, without the bus. The return value says whether the payload was a
// read command and so dealt with.
TEST_F(HostPush, ReadPushFieldsAreReadWithTheirFallbacks)
{
    ready();
    struct Case {
        const char *name;
        QVariantMap info;
        bool handled;
        QString expected; // "jid|badge" as the library gets it
    };
    const QVariantMap apsBadge{{QStringLiteral("badge"), 4}};
    // The chat comes from "chat", then "jid", else it is empty. The badge comes from the top
    // level, then from "aps", else it is 0. A fraction is cut, so 3.9 gives 3, and the text "7" is
    // not read as a number.
    const Case cases[] = {
        {"not a read", {{QStringLiteral("cmd"), QStringLiteral("msg")}}, false, {}},
        {"cmd not text", {{QStringLiteral("cmd"), 1}}, false, {}},
        {"jid and no badge", {{QStringLiteral("cmd"), QStringLiteral("read")}, {QStringLiteral("jid"), kAlice}}, true,
         kAlice + QStringLiteral("|0")},
        {"chat wins over jid, fractional badge",
         {{QStringLiteral("cmd"), QStringLiteral("read")}, {QStringLiteral("chat"), kBob},
          {QStringLiteral("jid"), kAlice}, {QStringLiteral("badge"), 3.9}},
         true, kBob + QStringLiteral("|3")},
        {"badge in aps",
         {{QStringLiteral("cmd"), QStringLiteral("read")}, {QStringLiteral("aps"), apsBadge}}, true,
         QStringLiteral("|4")},
        {"badge that is text",
         {{QStringLiteral("cmd"), QStringLiteral("read")}, {QStringLiteral("badge"), QStringLiteral("7")},
          {QStringLiteral("aps"), QStringLiteral("x")}},
         true, QStringLiteral("|0")},
    };
    for (const Case &c : cases) {
        received.clear();
        EXPECT_EQ(OstrelPushPlugin::handleRemoteNotificationIfRead(c.info), c.handled) << c.name;
        if (c.handled) {
            ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); })) << c.name;
            EXPECT_EQ(receivedLines(), QStringList{QStringLiteral("readSync ") + c.expected}) << c.name;
        }
    }
    // While in front: local notifications are shown, remote pushes and read commands are not.
    const QVariantMap local{{QStringLiteral("jid"), kAlice}, {QStringLiteral("local"), true}};
    // The "local" mark wins even with the second argument true. Without the mark that argument
    // decides, as the next two checks show.
    EXPECT_TRUE(OstrelPushPlugin::presentsWhileInFront(local, true));
    EXPECT_TRUE(OstrelPushPlugin::presentsWhileInFront({}, false));
    EXPECT_FALSE(OstrelPushPlugin::presentsWhileInFront({{QStringLiteral("jid"), kAlice}}, true));
}

TEST_F(HostPush, GetTokenAnswersNoneAfterTwentySecondsToEveryWaiter)
{
    QStringList answers;
    // The label is captured by value because the answer comes long after this lambda has returned.
    auto getToken = [&](const QString &label) {
        library->invokeMethod(QStringLiteral("getToken"), {}, [&answers, label](const engine::MethodResult &r) {
            answers << label + QLatin1Char('=') + (r.value.isNull() ? QStringLiteral("null") : r.value.toString());
        });
    };
    getToken(QStringLiteral("first"));
    settle();
    // The first waiter starts at 0 s and the second at 15 s, so their own limits would fall at 20
    // s and 35 s.
    advanceHostClock(15s);
    getToken(QStringLiteral("second"));
    settle();
    EXPECT_TRUE(answers.isEmpty());
    // Real time passes too: stop well short of 20 s.
    advanceHostClock(3s);
    // At 18 s on the host clock neither has been answered. The 2 s below reach the first limit.
    settle();
    EXPECT_TRUE(answers.isEmpty());
    // The first call's task answers both; the second call's own task later finds nobody.
    advanceHostClock(2s);
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (QStringList{QStringLiteral("first=null"), QStringLiteral("second=null")}));
    // Makes 36 s, past the second call's own limit, to show that it is not answered twice.
    advanceHostClock(16s);
    settle();
    EXPECT_EQ(answers.size(), 2);
}

TEST_F(HostPush, ADistributorsEndpointBecomesTheTokenForWaitersAndLaterCalls)
{
    auto server = startServer();
    FakeDistributor distributor(bus.connect());
    ASSERT_TRUE(call(QStringLiteral("requestPermission")).value.toBool());
    ASSERT_TRUE(waitUntil([&] { return !distributor.token.isEmpty(); }));
    EXPECT_EQ(distributor.serviceName, QStringLiteral("im.ostrel.Ostrel"));

    std::optional<engine::MethodResult> waiting;
    // Asked before there is an endpoint. invokeMethod() is used as call() would block until its
    // timeout.
    library->invokeMethod(QStringLiteral("getToken"), {}, [&](const engine::MethodResult &r) { waiting = r; });
    settle();
    // Another program cannot hand the host an endpoint.
    QDBusConnection stranger = bus.connect();
    distributor.call(QStringLiteral("NewEndpoint"), {distributor.token, QStringLiteral("https://evil.example/x")},
                     &stranger);
    settle();
    EXPECT_FALSE(waiting.has_value());

    const QString endpoint = QStringLiteral("https://push.example/up?t=1");
    distributor.call(QStringLiteral("NewEndpoint"), {distributor.token, endpoint});
    ASSERT_TRUE(waitUntil([&] { return waiting.has_value(); }));
    // The token is the hex form of the address's UTF-8 bytes, so "https" at its start becomes
    // 6874747073.
    const QString hex = QString::fromLatin1(endpoint.toUtf8().toHex());
    EXPECT_EQ(waiting->value.toString(), hex);
    // With the endpoint known a later call is answered straight away instead of starting another
    // wait.
    EXPECT_EQ(call(QStringLiteral("getToken")).value.toString(), hex);

    // Bytes become lower-case hex, two digits each, in order.
    OstrelPushPlugin::store(QByteArray::fromHex("00ABff10"));
    EXPECT_EQ(call(QStringLiteral("getToken")).value.toString(), QStringLiteral("00abff10"));
}

TEST_F(HostPush, SetBadgeCountsAndTheLauncherEntrySignal)
{
    LauncherEntryListener launcher(bus.connect());
    // The host is not handed this icon. It is a child of qApp, and the host has to find it and
    // change its tooltip by itself.
    QSystemTrayIcon tray(qApp);
    tray.setToolTip(QStringLiteral("Ostrel.chat"));
    struct Case {
        const char *name;
        QVariant argument;
        qint64 count;
    };
    // Only real numbers count: a fraction is cut, a negative one becomes 0, and neither the text
    // "9" nor true is converted. A missing argument clears the badge.
    const Case cases[] = {
        {"twelve", 12, 12},
        {"negative", -5, 0},
        {"fraction", 3.9, 3},
        {"text", QStringLiteral("9"), 0},
        {"bool", true, 0},
        {"missing", QVariant(), 0},
    };
    for (const Case &c : cases) {
        // Emptied before each call so that the update waited for belongs to this case. The last
        // cases go from 0 to 0 and still expect one, so an unchanged count is announced too.
        launcher.updates.clear();
        const auto answer = call(QStringLiteral("setBadge"), c.argument);
        ASSERT_TRUE(answer.isSuccess()) << c.name;
        EXPECT_TRUE(answer.value.isNull()) << c.name;
        ASSERT_TRUE(waitUntil([&] { return !launcher.updates.isEmpty(); })) << c.name;
        const QVariantMap props = launcher.updates.last().properties;
        EXPECT_EQ(launcher.updates.last().appUri, QStringLiteral("application://ostrel.desktop")) << c.name;
        EXPECT_EQ(props.value(QStringLiteral("count")).toLongLong(), c.count) << c.name;
        EXPECT_EQ(props.value(QStringLiteral("count-visible")).toBool(), c.count > 0) << c.name;
        EXPECT_EQ(sharedStore().value(OstrelNseStore::kUnreadCount).toInteger(), c.count) << c.name;
        // Runs from "Ostrel.chat (12)" back to "Ostrel.chat" and on to "Ostrel.chat (3)", so the
        // old count has to be taken off before a new one is added.
        EXPECT_EQ(tray.toolTip(),
                  c.count > 0 ? QStringLiteral("Ostrel.chat (%1)").arg(c.count) : QStringLiteral("Ostrel.chat"))
            << c.name;
    }
}

TEST_F(HostPush, StoreCallsAndClearChat)
{
    auto server = startServer();
    post(*server, QStringLiteral("Alice"), kAlice, QStringLiteral("m1"));
    const uint bob = post(*server, QStringLiteral("Bob"), kBob, QStringLiteral("m2"));
    // Takes the place of Alice's first notification, so clearing her chat closes one id and leaves
    // Bob's as the single record.
    post(*server, QStringLiteral("Alice again"), kAlice, QStringLiteral("m3"));

    ASSERT_TRUE(call(QStringLiteral("clearChat"), kAlice).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return server->closedIds.size() == 1; }));
    ASSERT_EQ(OstrelNseStore::delivered.list().size(), 1);
    // The empty text (also for a non-text argument) clears every one.
    ASSERT_TRUE(call(QStringLiteral("clearChat"), 42).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return server->closedIds.size() == 2; }));
    EXPECT_EQ(server->closedIds.last(), bob);
    EXPECT_TRUE(OstrelNseStore::delivered.list().isEmpty());

    EXPECT_FALSE(call(QStringLiteral("apnsUsesSandbox")).value.toBool());
    ASSERT_TRUE(call(QStringLiteral("setAppActive"), true).isSuccess());
    EXPECT_EQ(sharedStore().value(OstrelNseStore::kAppActive), QJsonValue(true));
    // Only a real true counts as active. The text "yes" is stored as false.
    ASSERT_TRUE(call(QStringLiteral("setAppActive"), QStringLiteral("yes")).isSuccess());
    EXPECT_EQ(sharedStore().value(OstrelNseStore::kAppActive), QJsonValue(false));

    // Stored without the device part and in lower case, so that it compares equal to the plain
    // chat address.
    OstrelNseStore::addRemoteRead(QStringLiteral("Carol@example.org/laptop"));
    OstrelNseStore::setValue(OstrelNseStore::kPushInbox,
                             QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("p1")}}});
    EXPECT_EQ(call(QStringLiteral("takePendingRemoteReads")).value.toStringList(),
              QStringList{QStringLiteral("carol@example.org")});
    // Taking the list also empties it, so each read is handed over once. The inbox below works the
    // same way.
    EXPECT_TRUE(call(QStringLiteral("takePendingRemoteReads")).value.toList().isEmpty());
    const QVariantList inbox = call(QStringLiteral("takePushInbox")).value.toList();
    ASSERT_EQ(inbox.size(), 1);
    EXPECT_EQ(inbox.first().toMap().value(QStringLiteral("id")).toString(), QStringLiteral("p1"));
    EXPECT_TRUE(call(QStringLiteral("takePushInbox")).value.toList().isEmpty());

    OstrelNseStore::setValue(OstrelNseStore::kUnreadCount, 5);
    ASSERT_TRUE(call(QStringLiteral("clearNseKeys")).isSuccess());
    EXPECT_EQ(sharedStore().value(OstrelNseStore::kUnreadCount).toInt(), 0);
    // "wipeAll" is left to the store's own tests: it also empties the session keyring, which other tests share.

    EXPECT_EQ(call(QStringLiteral("noSuchMethod")).kind, engine::MethodResult::Kind::NotImplemented);
}

// A flush lasts until the library answers or 25 s pass. A second flush during that time takes over
// from the first, and its callback alone is run.
TEST_F(HostPush, OutboxFlushGivesUpAfterTwentyFiveSeconds)
{
    // Keeps the reply object so that the call stays open and can be answered late, after the limit
    // has passed.
    std::optional<engine::MethodReply> flush;
    library->setMethodCallHandler([&](const engine::MethodCall &call, const engine::MethodReply &reply) {
        if (call.method == QLatin1String("flushOutbox"))
            flush = reply; // never answered in time
        else
            reply.success();
    });
    ready();
    int first = 0, second = 0;
    OstrelPushPlugin::triggerOutboxFlush([&] { ++first; });
    ASSERT_TRUE(waitUntil([&] { return flush.has_value(); }));
    advanceHostClock(5s);
    OstrelPushPlugin::triggerOutboxFlush([&] { ++second; });
    // Now 29 s after the first flush and 24 s after the second. The first limit has passed without
    // running anything, as the second flush replaced it.
    advanceHostClock(24s);
    EXPECT_EQ(first + second, 0);
    advanceHostClock(1s);
    EXPECT_EQ(first, 0);
    // 25 s after the second flush its callback runs, once; the replaced one stays at 0.
    EXPECT_EQ(second, 1);
    // The late answers find nothing left to run.
    flush->success();
    settle();
    EXPECT_EQ(second, 1);
}

} // namespace

// An incoming call's notification: Answer and Decline besides the click, critical and without expiry, in the
// call category; Answer comes back to the library and brings the window forward, Decline only goes back;
// a withdrawn one is closed.
TEST_F(HostPush, ACallNotificationOffersAnswerAndDeclineAndHandsTheChoiceBack)
{
    auto server = startServer();
    ready();
    const QVariantMap args{{QStringLiteral("id"), QStringLiteral("call-1")},
                           {QStringLiteral("title"), QStringLiteral("Alice <3")},
                           {QStringLiteral("body"), QStringLiteral("Incoming call")},
                           {QStringLiteral("answer"), QStringLiteral("Ответить")},
                           {QStringLiteral("decline"), QStringLiteral("Отклонить")}};
    ASSERT_TRUE(call(QStringLiteral("showCall"), args).isSuccess());
    const auto *posted = server->bySummary(QStringLiteral("Alice <3"));
    ASSERT_NE(posted, nullptr);
    // Keys and labels alternate again. The keys are fixed and come back in the signal, while the
    // labels for answer and decline are shown as the library gave them. "default" has an empty
    // label here.
    EXPECT_EQ(posted->actions, (QStringList{"default", "", "answer", "Ответить", "decline", "Отклонить"}));
    EXPECT_EQ(posted->hints.value("category").toString(), QStringLiteral("call.incoming"));
    EXPECT_EQ(posted->hints.value("urgency").toInt(), 2);
    EXPECT_EQ(posted->timeout, 0);
    EXPECT_TRUE(received.isEmpty());

    Q_EMIT server->ActivationToken(posted->id, QStringLiteral("token-9"));
    Q_EMIT server->ActionInvoked(posted->id, QStringLiteral("answer"));
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    // Exactly one call: answering does not also send a "tapped" for the notification.
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].method, QStringLiteral("callAction"));
    EXPECT_EQ(received[0].arguments.toMap().value("id").toString(), QStringLiteral("call-1"));
    EXPECT_EQ(received[0].arguments.toMap().value("action").toString(), QStringLiteral("answer"));
    EXPECT_EQ(activations, QStringList{QStringLiteral("token-9")});
    // Answered once: a second press of a stale notification does nothing.
    Q_EMIT server->ActionInvoked(posted->id, QStringLiteral("answer"));
    settle();
    EXPECT_EQ(received.size(), 1);

    received.clear();
    // A copy with its own id and title, so the other fields stay those of the first call.
    QVariantMap second = args;
    second.insert(QStringLiteral("id"), QStringLiteral("call-2"));
    second.insert(QStringLiteral("title"), QStringLiteral("Bob"));
    ASSERT_TRUE(call(QStringLiteral("showCall"), second).isSuccess());
    const uint bobId = server->bySummary(QStringLiteral("Bob"))->id;
    Q_EMIT server->ActionInvoked(bobId, QStringLiteral("decline"));
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received[0].arguments.toMap().value("action").toString(), QStringLiteral("decline"));
    EXPECT_EQ(activations.size(), 1) << "declining leaves the window where it is";

    // The call stopped ringing: the library withdraws it and the server closes it.
    second.insert(QStringLiteral("id"), QStringLiteral("call-3"));
    second.insert(QStringLiteral("title"), QStringLiteral("Carol"));
    ASSERT_TRUE(call(QStringLiteral("showCall"), second).isSuccess());
    // The id is noted before the withdrawal, since the check is that the server is asked to close
    // this very notification.
    const uint carolId = server->bySummary(QStringLiteral("Carol"))->id;
    ASSERT_TRUE(call(QStringLiteral("withdrawCall"), QStringLiteral("call-3")).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return server->closedIds.contains(carolId); }));
    EXPECT_FALSE(call(QStringLiteral("showCall"), QVariantMap{}).isSuccess()) << "a call notification needs an id";
}
