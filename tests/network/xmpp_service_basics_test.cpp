// The service without a server: addresses, escaping, settings, back-off and watchdog on a manual clock.
#include "crypto/e2e/e2e_exception.h"
#include "data/network/connection/session_lifecycle.h"
#include "data/network/presence/user_directory.h"
#include "domain/feedback_target/feedback_target.h"
#include "xmpp/xml_element.h"
#include "network/service_harness.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// A port on loopback where nothing listens: every connect is refused at once.
quint16 closedPort()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port; closing the listener afterwards leaves that number
    // with nobody behind it.
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Accepts connections and never answers: a connect that neither succeeds nor fails.
class SilentListener : public QObject {
public:
    SilentListener()
    {
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost, 0));
        // Takes each connection off the queue and keeps the socket open under this object. TCP
        // connects, but the client's TLS handshake gets no reply, so the attempt hangs until a
        // timer ends it.
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = _server.nextPendingConnection())
                s->setParent(this);
        });
    }
    quint16 port() const { return _server.serverPort(); }

private:
    QTcpServer _server;
};

RigOptions offlineRig(quint16 port)
{
    RigOptions o;
    // A literal address needs no name lookup and matches the IPv4 loopback the helpers above
    // listen on. The account stays alice@localhost.
    o.host = QStringLiteral("127.0.0.1");
    o.port = port;
    return o;
}

} // namespace

TEST(XmppServiceAddresses, NormalizeJidAndIsSelf)
{
    ServiceRig rig(offlineRig(closedPort()));
    const auto &s = *rig.service;
    EXPECT_EQ(s.ownBareJid(), QStringLiteral("alice@localhost"));
    // Normalising trims, cuts the resource at the slash, lowers the case and adds the own domain
    // where none is given; blank input stays blank. The last row shows the order: "not valid/with
    // resource" is cut to "not valid", and only then does it get "@localhost".
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"bob", "bob@localhost"},
        {"  bob  ", "bob@localhost"},
        {"bob@example.org/phone", "bob@example.org"},
        {"Bob@Example.ORG", "bob@example.org"},
        {"room@conference.localhost/nick", "room@conference.localhost"},
        {"not valid/with resource", "not valid@localhost"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(s.normalizeJid(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    EXPECT_TRUE(s.isSelf(QStringLiteral("alice")));
    EXPECT_TRUE(s.isSelf(QStringLiteral("alice@localhost/other")));
    EXPECT_FALSE(s.isSelf(QStringLiteral("bob")));
    EXPECT_FALSE(s.isSelf(QString()));
}

TEST(XmppServiceAddresses, FeedbackInbox)
{
    // The local part decides, regardless of case, outer spaces and resource, and with either
    // domain shown. It has to match whole: "feedbacks" is no inbox, nor is "feedback" inside a
    // domain.
    const struct {
        const char *address;
        bool inbox;
    } cases[] = {
        {"feedback@localhost", true},
        {"  FeedBack@example.org/phone ", true},
        {"feedback", true},
        {"feedbacks@localhost", false},
        {"bob@feedback.localhost", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isFeedbackInboxJid(QString::fromUtf8(c.address)), c.inbox) << c.address;
        EXPECT_EQ(feedbackSendNeedsConversationRestore(QString::fromUtf8(c.address), false), c.inbox) << c.address;
        EXPECT_TRUE(feedbackSendNeedsConversationRestore(QString::fromUtf8(c.address), true)) << c.address;
    }
}

// Text keeps its quotes, while attribute values escape both kinds, because either may delimit
// them. The literal with \x01 is split in two since a hex escape runs on: "\x01b" would be the
// single character 0x1b.
TEST(XmppServiceAddresses, EscapesTextAndAttributes)
{
    EXPECT_EQ(xmpp::escapeXmlText(u"a & b < c > d \"e\" 'f'"), QStringLiteral("a &amp; b &lt; c &gt; d \"e\" 'f'"));
    EXPECT_EQ(xmpp::escapeXmlAttribute(u"a & \"b\" 'c' <d>"), QStringLiteral("a &amp; &quot;b&quot; &apos;c&apos; &lt;d&gt;"));
    // Already escaped text is escaped again, not passed through.
    EXPECT_EQ(xmpp::escapeXmlText(u"&amp;"), QStringLiteral("&amp;amp;"));
    // A character XML forbids would make the stanza unsendable; it is dropped.
    EXPECT_EQ(xmpp::escapeXmlText(QString::fromUtf8("a\x01" "b")), QStringLiteral("ab"));
}

TEST(XmppServiceSettings, KeepAliveFromEnvironment)
{
    // Only a positive number counts. Unset, empty, zero, negative and non-numeric values fall back
    // to 300 s.
    const struct {
        const char *value; // null: unset
        int seconds;
    } cases[] = {{nullptr, 300}, {"60", 60}, {"0", 300}, {"-5", 300}, {"soon", 300}, {"", 300}};
    for (const auto &c : cases) {
        if (c.value)
            qputenv("OSTREL_KEEPALIVE_SECONDS", c.value);
        else
            qunsetenv("OSTREL_KEEPALIVE_SECONDS");
        EXPECT_EQ(SessionLifecycle::keepAliveSeconds(), c.seconds) << (c.value ? c.value : "(unset)");
    }
    // The rig is built while the variable is set, which shows that the value reaches the client's
    // settings; the block ends that rig before the default is checked.
    qputenv("OSTREL_KEEPALIVE_SECONDS", "60");
    {
        ServiceRig rig(offlineRig(closedPort()));
        EXPECT_EQ(rig.service->client()->settings().keepAliveInterval, 60s);
    }
    // Also clears the variable for later tests in the same process, which share its environment.
    qunsetenv("OSTREL_KEEPALIVE_SECONDS");
    ServiceRig rig(offlineRig(closedPort()));
    const auto &settings = rig.service->client()->settings();
    EXPECT_EQ(settings.keepAliveInterval, 300s);
    EXPECT_TRUE(settings.tls);
    EXPECT_EQ(settings.path, QStringLiteral("/xmpp-websocket"));
    // Every service asks for a fresh eight-character resource.
    const QString resource = xmpp::Jid::fromString(settings.jid).resource();
    EXPECT_EQ(resource.size(), 8);
    ServiceRig other(offlineRig(closedPort()));
    EXPECT_NE(xmpp::Jid::fromString(other.service->client()->settings().jid).resource(), resource);
}

TEST(XmppServiceE2e, UnattachedOperationsFail)
{
    ServiceRig rig(offlineRig(closedPort()));
    // A null pointer takes away the recorder the rig installed. What is left differs by call:
    // sending throws, while the device sync and the device id give empty answers.
    rig.service->setE2eOperations(nullptr);
    try {
        (void)runTask(rig.service->e2e().sendE2eEnvelope(QStringLiteral("<envelope/>"), QStringLiteral("id"),
                                                         QStringLiteral("bob@localhost"), false));
        ADD_FAILURE() << "send did not fail";
    } catch (const E2eException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("E2E worker not attached"));
    }
    EXPECT_TRUE(runTask(rig.service->e2e().syncPeerDevices(QStringLiteral("bob@localhost")))->isEmpty());
    EXPECT_FALSE(rig.service->e2e().ownDeviceId().has_value());
    // Bootstrapping reports the failure in the log and does not throw.
    EXPECT_TRUE(runTask(rig.service->ensureE2eBootstrapped()));
}

TEST(XmppServiceBackoff, FailuresWithoutSessionFollowTheBackoff)
{
    ServiceRig rig(offlineRig(closedPort()));
    rig.service->connect();
    EXPECT_EQ(rig.attempts, 1);
    EXPECT_EQ(rig.count(XmppEventType::reconnecting), 1);

    // The first retry comes after 250 ms; from the second on the delay doubles from 4 s and stops
    // growing at 30 s, where doubling 16 s would give 32 s. The repeated 30000 shows that the cap
    // holds.
    const std::vector<qint64> delays = {250, 4000, 8000, 16000, 30000, 30000, 30000};
    // connect() itself publishes reconnecting once and each failed attempt adds one, so round i
    // waits for i + 2, which is 2 after the first refusal. Only then is the clock moved, first to
    // 1 ms before the delay and then onto it.
    for (size_t i = 0; i < delays.size(); ++i) {
        const int attemptsBefore = rig.attempts;
        // The refused attempt is reported, and reconnecting is published at once for it.
        ASSERT_TRUE(waitUntil([&] { return rig.count(XmppEventType::reconnecting) == int(i) + 2; }, 5s)) << i;
        EXPECT_EQ(rig.count(XmppEventType::disconnected), int(i) + 1);
        rig.clock.advance(std::chrono::milliseconds(delays[i] - 1));
        EXPECT_EQ(rig.attempts, attemptsBefore) << "early retry before " << delays[i] << " ms";
        rig.clock.advance(1ms);
        EXPECT_EQ(rig.attempts, attemptsBefore + 1) << "no retry after " << delays[i] << " ms";
    }
    EXPECT_TRUE(rig.logged(QStringLiteral("[reconnect] transport drop state=connectionFailure hadSession=false forced=false")));
}

TEST(XmppServiceBackoff, WatchdogEndsAHangingConnect)
{
    SilentListener silent;
    ServiceRig rig(offlineRig(silent.port()));
    rig.service->connect();
    EXPECT_EQ(rig.attempts, 1);
    // No refusal arrives from the silent listener, so without the watchdog the attempt would hang.
    // It fires at 12 s exactly: 11999 + 1 ms.
    rig.clock.advanceAndSettle(11999ms);
    EXPECT_EQ(rig.count(XmppEventType::reconnecting), 1);
    EXPECT_FALSE(rig.logged(QStringLiteral("connect watchdog fired")));
    rig.clock.advance(1ms);
    EXPECT_TRUE(rig.logged(
        QStringLiteral("[reconnect] connect watchdog fired — no session after 12s, forcing backoff reconnect")));
    EXPECT_EQ(rig.count(XmppEventType::reconnecting), 2);
    // First attempt without a session: 250 ms, and the next attempt is watched again.
    rig.clock.advance(249ms);
    EXPECT_EQ(rig.attempts, 1);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.attempts, 2);
    // The second attempt gets its own full 12 s, counted from its start, and the back-off has
    // moved on to 4 s (3999 + 1 ms).
    rig.clock.advance(12000ms);
    EXPECT_EQ(rig.count(XmppEventType::reconnecting), 3);
    rig.clock.advance(3999ms);
    EXPECT_EQ(rig.attempts, 2);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.attempts, 3);
}

TEST(XmppServiceLifecycle, StoppedServiceNeverConnectsAgain)
{
    SilentListener silent;
    ServiceRig rig(offlineRig(silent.port()));
    rig.service->connect();
    ASSERT_EQ(rig.attempts, 1);
    ASSERT_TRUE(runTask(rig.service->disconnect(), 5s));
    EXPECT_TRUE(rig.service->isStopped());
    const int attempts = rig.attempts;

    // After disconnect() neither a system event, a retry, a plain connect nor a background sync
    // may open a link again.
    rig.service->onSystemResume();
    rig.service->onNetworkChanged(true, QStringLiteral("eth0"));
    rig.service->retryConnect();
    rig.service->connect();
    bool synced = false;
    // The coroutine reaches its captures through the lambda object, so sync and task both have to
    // live until it has finished.
    auto sync = [&]() -> QCoro::Task<> {
        co_await rig.service->backgroundSync();
        synced = true;
    };
    auto task = sync();
    // Ten minutes is far past the 12 s watchdog and the 30 s back-off cap, so a timer left armed
    // would show up as another attempt.
    rig.clock.advanceAndSettle(10min);
    EXPECT_TRUE(waitUntil([&] { return synced; }, 2s));
    EXPECT_EQ(rig.attempts, attempts);
    EXPECT_TRUE(rig.logged(QStringLiteral("[reconnect] connect ignored: service stopped")));
    EXPECT_FALSE(rig.probe.trace.contains(QStringLiteral("pushInbox")));

    // The store is not the service's to close, and the streams stay usable after the stop.
    ChatSession chat;
    chat.remoteJid = QStringLiteral("bob@localhost");
    (void)runTask(rig.db->upsertSession(chat));
    EXPECT_TRUE(runTask(rig.db->getSession(QStringLiteral("bob@localhost")))->has_value());
    int seen = 0;
    QObject::connect(rig.service.get(), &XmppService::events, [&](const XmppEvent &) { ++seen; });
    Q_EMIT rig.service->events(PresenceEvent{});
    EXPECT_EQ(seen, 1);
}

TEST(XmppServiceIq, RawIqWithoutSessionSendsNothing)
{
    ServiceRig rig(offlineRig(closedPort()));
    const QString id = XmppService::newStanzaId();
    bool done = false;
    std::optional<xmpp::XmlElement> result;
    auto run = [&]() -> QCoro::Task<> {
        result = co_await rig.service->parts().iq().sendRawIq(
            QStringLiteral("<iq type=\"get\" id=\"%1\"><query xmlns=\"jabber:iq:version\"/></iq>").arg(id), id, 5s);
        done = true;
    };
    auto task = run();
    // The 5 s bound the wait for a session here: the call holds the request until they are over
    // and then gives no result.
    rig.clock.advanceAndSettle(4999ms);
    EXPECT_FALSE(done);
    rig.clock.advanceAndSettle(1ms);
    ASSERT_TRUE(waitUntil([&] { return done; }, 2s));
    EXPECT_FALSE(result.has_value());
    // Nothing was sent, so there is no reply to time out on.
    EXPECT_FALSE(rig.logged(QStringLiteral("[rawiq]")));
}

TEST(XmppServiceDirectory, ShortQueriesSendNothing)
{
    ServiceRig rig(offlineRig(closedPort()));
    // The length is judged after trimming: "  b  " has five characters and still counts as one. An
    // empty list has to come back without a session, within the 1 s limit.
    for (const char *q : {"", " ", "b", "  b  "}) {
        auto found = runTask(rig.service->searchUsers(QString::fromUtf8(q)), 1s);
        ASSERT_TRUE(found.has_value()) << q;
        EXPECT_TRUE(found->isEmpty()) << q;
    }
}

TEST(XmppServiceBackgroundSync, NoSessionWithinEightSecondsEndsInTheBackoff)
{
    SilentListener silent;
    ServiceRig rig(offlineRig(silent.port()));
    bool finished = false;
    auto sync = [&]() -> QCoro::Task<> {
        co_await rig.service->backgroundSync();
        finished = true;
    };
    auto task = sync();
    EXPECT_TRUE(rig.service->inBackgroundSync());
    EXPECT_EQ(rig.attempts, 1);
    // backgroundSync() starts the attempt itself and gives up at 8 s (7999 + 1 ms), before the 12
    // s watchdog could fire, so the single reconnecting event below is still the one from the
    // start.
    rig.clock.advanceAndSettle(7999ms);
    EXPECT_FALSE(finished);
    rig.clock.advanceAndSettle(1ms);
    ASSERT_TRUE(waitUntil([&] { return finished; }, 2s));
    EXPECT_TRUE(rig.logged(QStringLiteral("[bgSync] timed out")));
    EXPECT_FALSE(rig.service->inBackgroundSync());
    EXPECT_FALSE(rig.probe.trace.contains(QStringLiteral("deletionSync")));
    // Still no session: the normal back-off takes over.
    EXPECT_EQ(rig.count(XmppEventType::reconnecting), 1);
    rig.clock.advance(250ms);
    EXPECT_EQ(rig.attempts, 2);
}
