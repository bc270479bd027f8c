// Wake and network-path reports reaching the messaging service: logind's signal on a private bus, and the
// network readings.
#include "data/network/connection/connection_triggers.h"
#include "data/network/host/host_channels.h"
#include "network/service_harness.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

using Reach = QNetworkInformation::Reachability;
using Medium = QNetworkInformation::TransportMedium;

// Sends the signal with its single argument: true before sleep, false after waking. Path,
// interface and name come from the watcher's own constants, so the two sides cannot drift apart.
// The result only says that the message was queued for sending, so callers still have to wait for
// its arrival.
bool emitPrepareForSleep(QDBusConnection &bus, bool goingToSleep)
{
    auto signal = QDBusMessage::createSignal(QLatin1String(SystemSleepWatcher::kPath),
                                             QLatin1String(SystemSleepWatcher::kInterface),
                                             QLatin1String(SystemSleepWatcher::kSignal));
    signal << goingToSleep;
    return bus.send(signal);
}

// The triggers' link to the rig's service, as the signed-in account hands it.
ConnectionTriggers::Link serviceLink(XmppService *service)
{
    // Both callbacks hold a guarded pointer, which turns null when the service is destroyed. A
    // report arriving after that is dropped.
    QPointer<XmppService> s(service);
    return {[s] {
                if (s)
                    s->onSystemResume();
            },
            [s](bool satisfied, const QString &interfaceName) {
                if (s)
                    s->onNetworkChanged(satisfied, interfaceName);
            }};
}

// Options for a service whose connection attempts find no server. The listener picks a free port
// and closes when the function returns, so the port number is real but nobody listens on it.
RigOptions refusedRig()
{
    QTcpServer probe;
    // Port 0 lets the system choose, which avoids a clash with a fixed number.
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    RigOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = probe.serverPort();
    return o;
}

} // namespace

// The path runs from the bus signal through the watcher and the triggers' link to the service,
// where one wake shows as one pushInbox call. The second half empties the link and checks that the
// watcher still reports while the service hears nothing.
TEST(SystemSleepWatcher, ResumeFromLogindReachesTheService)
{
    QDBusConnection session = QDBusConnection::sessionBus();
    ASSERT_TRUE(session.isConnected()) << "needs the private session bus of scripts/keyring-session";
    // A stand-in for logind: its own connection owning logind's name on the private bus.
    QDBusConnection logind = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-logind"));
    // Signals sent on this connection now come from the owner of logind's name.
    ASSERT_TRUE(logind.registerService(QLatin1String(SystemSleepWatcher::kService)));

    auto *watcher = new SystemSleepWatcher(session);
    ASSERT_TRUE(watcher->isListening());
    QSignalSpy resumed(watcher, &SystemSleepWatcher::resumed);
    ConnectionTriggers triggers(watcher, nullptr);
    ServiceRig rig(refusedRig());
    triggers.setLink(serviceLink(rig.service.get()));
    rig.service->connect();

    ASSERT_TRUE(emitPrepareForSleep(logind, true));
    ASSERT_TRUE(emitPrepareForSleep(logind, false));
    // Messages from one sender arrive in order, so by the time the wake is seen the sleep signal
    // has been handled too.
    ASSERT_TRUE(waitUntil([&] { return resumed.count() == 1; }, 5s));
    // Leaves time for a surplus report, which the wait above would not notice.
    spinFor(100ms);
    EXPECT_EQ(resumed.count(), 1); // going to sleep is not a wake
    EXPECT_TRUE(rig.logged(QStringLiteral("[reconnect] system resume — reconnect now")));
    EXPECT_EQ(rig.probe.trace.count(QStringLiteral("pushInbox")), 1);

    // After sign-out the reports go nowhere.
    triggers.setLink({});
    // Moves past the two-second window in which wakes count once. Otherwise the unchanged count
    // below could come from that rule instead of the empty link.
    rig.clock.advance(5s);
    ASSERT_TRUE(emitPrepareForSleep(logind, false));
    ASSERT_TRUE(waitUntil([&] { return resumed.count() == 2; }, 5s));
    EXPECT_EQ(rig.probe.trace.count(QStringLiteral("pushInbox")), 1);
    logind.unregisterService(QLatin1String(SystemSleepWatcher::kService));
    // Named connections last for the whole process, so the name has to be released for a later
    // use.
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
}

// At 1999 ms the second wake is ignored; at 2000 ms the third counts. The window runs from the
// last wake that counted: had the ignored one restarted it, the third would come only 1 ms later
// and be dropped too.
TEST(SystemSleepWatcher, WakesWithinTwoSecondsCountOnce)
{
    ServiceRig rig(refusedRig());
    rig.service->connect();
    rig.service->onSystemResume();
    rig.clock.advance(1999ms);
    rig.service->onSystemResume();
    EXPECT_EQ(rig.probe.trace.count(QStringLiteral("pushInbox")), 1);
    rig.clock.advance(1ms);
    rig.service->onSystemResume();
    EXPECT_EQ(rig.probe.trace.count(QStringLiteral("pushInbox")), 2);
}

// Feeds readings by hand and compares the running number of reports after each one.
TEST(NetworkPathWatcher, ReportsChangesAfterTheFirstReading)
{
    NetworkPathWatcher watcher(false);
    QSignalSpy changes(&watcher, &NetworkPathWatcher::pathChanged);
    // Only Disconnected counts as down; Site and Local are up like Online. A report needs a change
    // of up or down or of the medium, so Site to Online on WiFi is silent. Unknown is skipped and
    // leaves the last state as it was. In unreported rows the last two columns are not checked.
    const struct {
        Reach reach;
        Medium medium;
        bool reported;
        bool satisfied;
        const char *iface;
    } steps[] = {
        {Reach::Online, Medium::Ethernet, false, true, "ethernet"}, // the baseline
        {Reach::Online, Medium::Ethernet, false, true, "ethernet"},
        {Reach::Unknown, Medium::Unknown, false, false, "unknown"},
        {Reach::Disconnected, Medium::Ethernet, true, false, "ethernet"},
        {Reach::Disconnected, Medium::Ethernet, false, false, "ethernet"},
        {Reach::Site, Medium::WiFi, true, true, "wifi"},
        {Reach::Online, Medium::WiFi, false, true, "wifi"},
        {Reach::Local, Medium::Cellular, true, true, "cellular"},
    };
    int expected = 0;
    for (const auto &s : steps) {
        watcher.update(s.reach, s.medium);
        if (s.reported)
            ++expected;
        // An ASSERT, because the count is cumulative and one miss would make all later steps fail
        // as well.
        ASSERT_EQ(changes.count(), expected) << s.iface;
        if (s.reported) {
            EXPECT_EQ(changes.last().at(0).toBool(), s.satisfied);
            EXPECT_EQ(changes.last().at(1).toString(), QString::fromLatin1(s.iface));
        }
    }
}

// The first reading is only the baseline, so the service hears of two changes, down and then up.
// The log line belongs to the second.
TEST(NetworkPathWatcher, ReportsReachTheService)
{
    auto *network = new NetworkPathWatcher(false);
    ConnectionTriggers triggers(nullptr, network);
    ServiceRig rig(refusedRig());
    triggers.setLink(serviceLink(rig.service.get()));
    rig.service->connect();
    network->update(Reach::Online, Medium::WiFi);
    network->update(Reach::Disconnected, Medium::WiFi);
    network->update(Reach::Online, Medium::WiFi);
    EXPECT_TRUE(rig.logged(QStringLiteral("[reconnect] network path up (wifi) — reconnect now")));
}

// The host's call travels over the channel bus to a handler that wakes the service, and the answer
// comes back the same way.
TEST(HostChannels, WakeFromTheHostReachesTheService)
{
    engine::ChannelBus bus;
    HostChannels channels(bus.app());
    ServiceRig rig(refusedRig());
    rig.service->connect();
    channels.push().setMethodCallHandler([&](const engine::MethodCall &call, const engine::MethodReply &reply) {
        if (call.method == u"systemResume") {
            rig.service->onSystemResume();
            reply.success();
            // Without this return the call would be answered twice, first as a success and then as
            // not implemented.
            return;
        }
        reply.notImplemented();
    });
    // The host end has to use the same channel name as the push channel, since the name is what
    // joins the two.
    engine::MethodChannel host(QString::fromLatin1(kPushChannelName), bus.host());
    // Filled by the reply callback, so having a value is the sign that the handler has run.
    std::optional<engine::MethodResult> answer;
    host.invokeMethod(QStringLiteral("systemResume"), {}, [&](const engine::MethodResult &r) { answer = r; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 5s));
    EXPECT_TRUE(rig.logged(QStringLiteral("[reconnect] system resume — reconnect now")));
    EXPECT_EQ(channels.invite().name(), QStringLiteral("ostrel/invite"));
}
