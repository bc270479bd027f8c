// The service against a real Prosody: session start, IQ plumbing, directory search, server clock, drops,
// black holes and server restarts, with the service's timers on a manual clock.
#include "data/network/presence/user_directory.h"
#include "network/service_harness.h"
#include "xmpp/client_harness.h"
#include "xmpp/tcp_relay.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

ProsodyServer &server()
{
    auto &s = ProsodyServer::shared();
    EXPECT_TRUE(s.running()) << s.error().toStdString();
    return s;
}

// A plain library client for the other side of a conversation; it never answers IQ requests.
struct Peer {
    explicit Peer(const QString &user)
        : rec(prosodySettings(server(), user, user + QStringLiteral("pass")))
    {
        // The handlers are attached before connecting, so a stanza that arrives right after the
        // session opens is not missed.
        QObject::connect(rec.client.get(), &xmpp::XmppClient::iqReceived, rec.client.get(),
                         [this](const xmpp::Stanza &s) { iqs.push_back(s); });
        QObject::connect(rec.client.get(), &xmpp::XmppClient::presenceReceived, rec.client.get(),
                         [this](const xmpp::Stanza &s) { presences.push_back(s); });
        EXPECT_TRUE(rec.connectAndWait());
        // Available presence: without it the server would not deliver a subscription request to
        // this client, which StartRunsItsStepsInOrder waits for.
        EXPECT_EQ(rec.client->sendRaw(QStringLiteral("<presence/>")), xmpp::SendResult::Sent);
    }
    // Members are destroyed in reverse order, iqs and presences before rec, so the session is
    // ended here, while the vectors the handlers write to still exist.
    ~Peer() { (void)runTask(rec.client->disconnect(), 5s); }
    xmpp::XmppClient &client() { return *rec.client; }

    RecordedClient rec;
    std::vector<xmpp::Stanza> iqs;
    std::vector<xmpp::Stanza> presences;
};

// Gives bob a legacy vCard, which is what the user directory reads.
bool seedBobVcard(const ProsodyServer &s)
{
    // Prosody's file storage keeps one file per user under host and store. Its content is a Lua
    // table: named fields for the element, numbered entries for its children.
    const QString dir = s.runDir() + QStringLiteral("/data/localhost/vcard");
    if (!QDir().mkpath(dir))
        return false;
    QFile f(dir + QStringLiteral("/bob.dat"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write("return {\n"
            "  [\"name\"] = \"vCard\"; [\"attr\"] = { [\"xmlns\"] = \"vcard-temp\"; };\n"
            "  [1] = { [\"name\"] = \"FN\"; [\"attr\"] = {}; [1] = \"Bob Builder\"; };\n"
            "  [2] = { [\"name\"] = \"NICKNAME\"; [\"attr\"] = {}; [1] = \"bobby\"; };\n"
            "};\n");
    return true;
}

// A service whose link runs through a relay the test can cut or black-hole, connected once.
struct RelayedRig {
    // The service dials the relay's port while the relay forwards to the server's HTTPS port. TLS
    // runs through it end to end, so the shared server's CA file still fits.
    RelayedRig() : relay(quint16(server().httpsPort()))
    {
        EXPECT_TRUE(relay.listen());
        RigOptions o = prosodyRig(server());
        o.port = relay.port();
        rig = std::make_unique<ServiceRig>(o);
        rig->service->connect();
        // The result is kept because gtest's ASSERT macros return from the function and cannot be
        // used in a constructor; each test that uses this rig asserts it first.
        connected = rig->connectedCount(1);
    }
    // Lets the link through again; the first no-session retry (250 ms) must bring the session back.
    bool clearsAndReconnects(int expectedAttempts)
    {
        // Call this right after the watchdog has fired, when the 250 ms retry is pending and there
        // has been one session so far; the final wait is for the second.
        relay.setBlackHole(false);
        rig->clock.advance(250ms);
        EXPECT_EQ(rig->attempts, expectedAttempts);
        return rig->connectedCount(2);
    }

    // Declared before rig and so destroyed after it: the relay outlives the service that dials it.
    TcpRelay relay;
    std::unique_ptr<ServiceRig> rig;
    bool connected = false;
};

} // namespace

TEST(XmppServiceSession, StartRunsItsStepsInOrder)
{
    Peer bob(QStringLiteral("bob"));
    ServiceRig rig(prosodyRig(server()));
    // The raw pointer is kept only to set the flag; the service owns the object from
    // setE2eOperations() on. It replaces the rig's recorder and writes to the same trace.
    auto *e2e = new RecordingE2eOps(&rig.probe.trace);
    e2e->pendingResends = true;
    rig.service->setE2eOperations(std::unique_ptr<E2eServiceOps>(e2e));
    // Three stored chats for three cases: bob gets a subscription request, the own address must
    // not, and carol, marked deleted, must be gone after the start.
    ChatSession bobChat;
    bobChat.remoteJid = QStringLiteral("bob@localhost");
    (void)runTask(rig.db->upsertSession(bobChat));
    ChatSession self;
    self.remoteJid = QStringLiteral("alice@localhost");
    (void)runTask(rig.db->upsertSession(self));
    ChatSession gone;
    gone.remoteJid = QStringLiteral("carol@localhost");
    (void)runTask(rig.db->upsertSession(gone));
    ASSERT_TRUE(runTask(rig.db->markConversationDeleted(QStringLiteral("carol@localhost"), 1000, std::nullopt)));
    // Holds the deletion sync open on the service clock, so that a history sync that does not wait
    // for it would show up in the trace before the clock is moved.
    rig.probe.deletionSyncTakes = 5s;

    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    ASSERT_TRUE(waitUntil([&] { return rig.probe.trace.contains(QStringLiteral("deletionSync")); }, 2s));
    spinFor(100ms);
    // The catch-up chain waits for the deletion sync before the history sync.
    EXPECT_FALSE(rig.probe.trace.contains(QStringLiteral("syncHistory")));
    rig.clock.advanceAndSettle(5s);
    ASSERT_TRUE(waitUntil([&] { return rig.probe.trace.contains(QStringLiteral("flushPending")); }, 5s));

    // The whole list is compared, so a step that is missing, repeated, added or moved fails. The
    // first three entries come before there is a session; "resendFlush:1000" is there because
    // pendingResends is set.
    const QStringList expected = {
        QStringLiteral("sessionNotReady"), QStringLiteral("e2eSessionLost"), QStringLiteral("state:reconnecting"),
        QStringLiteral("sessionReady"), QStringLiteral("e2eDrain"), QStringLiteral("resendFlush:1000"),
        QStringLiteral("retryUndecrypted"), QStringLiteral("serverTime"), QStringLiteral("initialPresence"),
        QStringLiteral("carbons"), QStringLiteral("subscriptions"), QStringLiteral("state:connected"),
        QStringLiteral("e2eBootstrap"), QStringLiteral("deletionSync"), QStringLiteral("deletionSyncDone"),
        QStringLiteral("syncHistory"), QStringLiteral("readMarkers"), QStringLiteral("orderRepair"),
        QStringLiteral("flushPending"),
    };
    EXPECT_EQ(rig.probe.trace, expected) << rig.probe.trace.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(rig.states, (std::vector{XmppEventType::reconnecting, XmppEventType::connected}));

    // The tombstoned conversation was pruned; the subscription went to the peer only, never to the own address.
    EXPECT_FALSE(runTask(rig.db->getSession(QStringLiteral("carol@localhost")))->has_value());
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(bob.presences.begin(), bob.presences.end(), [](const xmpp::Stanza &p) {
            return p.type == u"subscribe" && p.from.bareString() == u"alice@localhost";
        });
    }));
    EXPECT_FALSE(rig.logged(QStringLiteral("[rawiq]")));
}

TEST(XmppServiceSession, ServerClockOffsetIsMeasured)
{
    // 3600 s in milliseconds, 3,600,000: the clock starts that far behind, so the measured offset
    // must come out positive and of about that size.
    constexpr qint64 kBehindMs = 3600 * 1000;
    RigOptions o = prosodyRig(server());
    o.clockStartMs = QDateTime::currentMSecsSinceEpoch() - kBehindMs;
    ServiceRig rig(o);
    EXPECT_EQ(rig.service->parts().serverTime().offsetMs(), 0);
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    ASSERT_TRUE(waitUntil([&] { return rig.service->parts().serverTime().offsetMs() != 0; }, 5s));
    // The local clock is an hour behind; the server's seconds-resolution stamp leaves up to a second either way.
    EXPECT_NEAR(double(rig.service->parts().serverTime().offsetMs()), double(kBehindMs), 2500.0);
    // The result must land near the wall clock although the service's own clock is an hour behind.
    // Real time spent on connecting counts into the tolerance too.
    EXPECT_NEAR(double(rig.service->serverNowMs()), double(QDateTime::currentMSecsSinceEpoch()), 2500.0);
}

TEST(XmppServiceSession, IdleSessionWithDefaultKeepAliveStaysUp)
{
    qunsetenv("OSTREL_KEEPALIVE_SECONDS");
    ServiceRig rig(prosodyRig(server()));
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    EXPECT_EQ(rig.service->client()->settings().keepAliveInterval, 300s);
    // Ten minutes of liveness checks on the link's real silence, with real idle time between them.
    for (int i = 0; i < 6; ++i) {
        rig.clock.advanceAndSettle(100s);
        spinFor(200ms);
    }
    EXPECT_TRUE(rig.service->sessionReady());
    EXPECT_EQ(rig.count(XmppEventType::disconnected), 0);
    EXPECT_EQ(rig.attempts, 1);
}

TEST(XmppServiceIq, UnknownRequestsGetServiceUnavailableAndErrorsReachTheCaller)
{
    ServiceRig alice(prosodyRig(server()));
    ServiceRig bob(prosodyRig(server(), QStringLiteral("bob")));
    int echoes = 0;
    // The handler is registered for a payload's element name and namespace, and before connecting,
    // so no request can arrive ahead of it.
    alice.service->parts().iq().addIqRequestHandler(QStringLiteral("echo"), QStringLiteral("urn:test:echo"),
                                       [&](const xmpp::Stanza &) { ++echoes; });
    alice.service->connect();
    bob.service->connect();
    ASSERT_TRUE(alice.connectedCount(1));
    ASSERT_TRUE(bob.connectedCount(1));
    // The full address with its resource: a request to the bare address would be answered by the
    // server on the account's behalf and not reach the service.
    const QString aliceFull = alice.service->client()->boundJid().toString();

    const QString id = XmppService::newStanzaId();
    const auto reply = runTask(bob.service->parts().iq().sendRawIq(
        QStringLiteral("<iq type=\"get\" id=\"%1\" to=\"%2\"><query xmlns=\"urn:test:unknown\"/></iq>").arg(id, aliceFull),
        id));
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    const xmpp::XmlElement &answer = **reply;
    EXPECT_EQ(answer.attribute(u"type"), QStringLiteral("error"));
    EXPECT_EQ(answer.attribute(u"id"), id);
    const xmpp::XmlElement *error = answer.firstChild(u"error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->attribute(u"type"), QStringLiteral("cancel"));
    EXPECT_NE(error->firstChild(u"service-unavailable", u"urn:ietf:params:xml:ns:xmpp-stanzas"), nullptr);

    // A handled request reaches its handler and is not answered with an error.
    const QString echoId = XmppService::newStanzaId();
    bob.service->parts().iq().sendRawWhenSessionReady(
        QStringLiteral("<iq type=\"set\" id=\"%1\" to=\"%2\"><echo xmlns=\"urn:test:echo\"/></iq>").arg(echoId, aliceFull));
    EXPECT_TRUE(waitUntil([&] { return echoes == 1; }, 5s));
}

TEST(XmppServiceIq, ResultsAndErrorsAreNeverAnswered)
{
    Peer bob(QStringLiteral("bob"));
    ServiceRig rig(prosodyRig(server()));
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    const QString aliceFull = rig.service->client()->boundJid().toString();
    for (const char *type : {"result", "error"}) {
        // %1 fills both the type and the id, giving stray-result and stray-error. In XMPP only get
        // and set requests are answered, so both must be met with silence.
        EXPECT_EQ(bob.client().sendRaw(QStringLiteral("<iq type=\"%1\" id=\"stray-%1\" to=\"%2\"><query "
                                                      "xmlns=\"urn:test:stray\"/></iq>")
                                           .arg(QLatin1String(type), aliceFull)),
                  xmpp::SendResult::Sent);
    }
    // A request sent after them: its answer comes back after any answer to them would have.
    xmpp::XmlElement marker(QStringLiteral("iq"), QStringLiteral("jabber:client"));
    marker.setAttribute(QStringLiteral("type"), QStringLiteral("get"));
    marker.setAttribute(QStringLiteral("to"), aliceFull);
    marker.appendChild(xmpp::XmlElement(QStringLiteral("query"), QStringLiteral("urn:test:marker")));
    const auto reply = runTask(bob.client().sendIq(marker, 5s));
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    EXPECT_EQ((*reply)->attribute(u"type"), QStringLiteral("error"));
    // An answer to a stray result or error would reach bob as a reply nobody waits for.
    for (const QString &line : bob.rec.logLines)
        EXPECT_FALSE(line.contains(QStringLiteral("unknown id"))) << line.toStdString();
}

TEST(XmppServiceIq, TimeoutLogsIdAndNamespaceButNoStanzaText)
{
    Peer bob(QStringLiteral("bob"));
    ServiceRig rig(prosodyRig(server()));
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    const QString id = XmppService::newStanzaId();
    const QString iq = QStringLiteral("<iq type=\"get\" id=\"%1\" to=\"%2\"><query xmlns=\"urn:test:quiet\" "
                                      "token=\"s3cr3t-token\"/></iq>")
                           .arg(id, bob.client().boundJid().toString());
    // The outer optional stays empty until the coroutine is done; the inner one is the request's
    // own result, empty on a timeout.
    std::optional<std::optional<xmpp::XmlElement>> result;
    auto run = [&]() -> QCoro::Task<> { result = co_await rig.service->parts().iq().sendRawIq(iq, id, 8s); };
    auto task = run();
    // The request must really have gone out before the clock moves; bob never answers, so only the
    // 8 s limit (7999 + 1 ms) can end it.
    ASSERT_TRUE(waitUntil([&] { return !bob.iqs.empty(); }, 5s));
    rig.clock.advanceAndSettle(7999ms);
    EXPECT_FALSE(result.has_value());
    rig.clock.advanceAndSettle(1ms);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 2s));
    EXPECT_FALSE(result->has_value());
    // contains() on the list compares whole lines, so the text must match exactly, unlike
    // logged(), which takes a fragment.
    EXPECT_TRUE(rig.log.contains(QStringLiteral("[rawiq] TIMEOUT id=%1 ns=urn:test:quiet").arg(id))) << rig.log.join('\n').toStdString();
    EXPECT_TRUE(rig.log.contains(QStringLiteral("[rawiq] NULL result id=%1").arg(id)));
    for (const QString &line : rig.log)
        EXPECT_FALSE(line.contains(QStringLiteral("s3cr3t")) || line.contains(QStringLiteral("<iq"))) << line.toStdString();
}

// A second request reusing an id that is still pending is not sent: it would take the first one's reply.
TEST(XmppServiceIq, SecondRequestWithAPendingIdIsNotSent)
{
    Peer bob(QStringLiteral("bob"));
    ServiceRig rig(prosodyRig(server()));
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    const QString id = XmppService::newStanzaId();
    const QString iq = QStringLiteral("<iq type=\"get\" id=\"%1\" to=\"%2\"><query xmlns=\"urn:test:quiet\"/></iq>")
                           .arg(id, bob.client().boundJid().toString());
    std::optional<std::optional<xmpp::XmlElement>> first;
    std::optional<std::optional<xmpp::XmlElement>> second;
    auto runFirst = [&]() -> QCoro::Task<> { first = co_await rig.service->parts().iq().sendRawIq(iq, id, 8s); };
    auto runSecond = [&]() -> QCoro::Task<> { second = co_await rig.service->parts().iq().sendRawIq(iq, id, 8s); };
    auto firstTask = runFirst();
    // The second request is started only once bob has the first, so the id is certainly pending by
    // then.
    ASSERT_TRUE(waitUntil([&] { return bob.iqs.size() == 1; }, 5s));
    auto secondTask = runSecond();
    // The second call ends without the clock being moved: it is turned down rather than timed out,
    // while the first goes on waiting.
    ASSERT_TRUE(waitUntil([&] { return second.has_value(); }, 2s));
    EXPECT_FALSE(second->has_value());
    EXPECT_FALSE(first.has_value());
    // Real time for a wrongly sent duplicate to reach bob before his stanzas are counted.
    QTest::qWait(200);
    EXPECT_EQ(bob.iqs.size(), 1u);
    // Lets the first request run into its 8 s limit, so its coroutine is done before the variables
    // it writes to go out of scope.
    rig.clock.advanceAndSettle(8s);
    ASSERT_TRUE(waitUntil([&] { return first.has_value(); }, 2s));
}

TEST(XmppServiceIq, RawIqSentBeforeTheSessionIsSentWhenItComes)
{
    ServiceRig rig(prosodyRig(server()));
    const QString id = XmppService::newStanzaId();
    std::optional<std::optional<xmpp::XmlElement>> result;
    auto run = [&]() -> QCoro::Task<> {
        result = co_await rig.service->parts().iq().sendRawIq(
            QStringLiteral("<iq type=\"get\" id=\"%1\" to=\"localhost\"><time xmlns=\"urn:xmpp:time\"/></iq>").arg(id), id);
    };
    // Started before connect(): the request waits inside sendRawIq() and goes out when the session
    // is there. The server answers it itself, as it is addressed to localhost.
    auto task = run();
    rig.service->connect();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 10s));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->attribute(u"type"), QStringLiteral("result"));
    EXPECT_NE((*result)->firstChild(u"time", u"urn:xmpp:time"), nullptr);
}

TEST(XmppServiceDirectory, SearchFindsBob)
{
    // The card has to be on disk before the search. The nickname "bobby", not the full name "Bob
    // Builder", is expected as the name in the result.
    ASSERT_TRUE(seedBobVcard(server()));
    ServiceRig rig(prosodyRig(server()));
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    const auto found = runTask(rig.service->searchUsers(QStringLiteral("  bob ")));
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->contains(SearchResult{QStringLiteral("bob@localhost"), QStringLiteral("bobby")}))
        << found->size();
    // Markup in the query travels escaped: the server answers and the stream stays up.
    const auto odd = runTask(rig.service->searchUsers(QStringLiteral("<&\"'>")));
    ASSERT_TRUE(odd.has_value());
    EXPECT_TRUE(odd->isEmpty());
    // Unescaped markup would make the stream ill-formed and the server would close it; a session
    // still up shows that this did not happen.
    EXPECT_TRUE(rig.service->sessionReady());
    EXPECT_EQ(rig.count(XmppEventType::disconnected), 0);
}

TEST(XmppServiceDirectory, ExistingAccountsAreFoundByUserNameWithoutAVcard)
{
    ServiceRig rig(prosodyRig(server()));
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    // Carol never stored a vCard; her user name, in any case and as a part or a whole address, finds her.
    for (const char *q : {"carol", "CAR", "carol@localhost"}) {
        const auto found = runTask(rig.service->searchUsers(QString::fromLatin1(q)));
        ASSERT_TRUE(found.has_value()) << q;
        EXPECT_TRUE(found->contains(SearchResult{QStringLiteral("carol@localhost"), QStringLiteral("carol")})) << q;
    }
    // Pattern characters are plain text; nobody is called that.
    const auto none = runTask(rig.service->searchUsers(QStringLiteral("%a.")));
    // Read as a Lua pattern, "%a." is a letter followed by any character and would match carol;
    // read as a plain string it matches no account.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
}

TEST(XmppServiceLifecycle, WrongPasswordPublishesAuthFailed)
{
    ServiceRig rig(prosodyRig(server(), QStringLiteral("carol"), QStringLiteral("wrong")));
    rig.service->connect();
    EXPECT_TRUE(waitUntil([&] { return rig.count(XmppEventType::authFailed) == 1; }, 10s));
    EXPECT_EQ(rig.count(XmppEventType::connected), 0);
}

TEST(XmppServiceLifecycle, CutLinkIsRetriedAfterTwoSecondsWithoutNotice)
{
    RelayedRig link;
    ASSERT_TRUE(link.connected);
    auto &relay = link.relay;
    auto &rig = *link.rig;

    relay.cut();
    ASSERT_TRUE(waitUntil([&] { return rig.count(XmppEventType::disconnected) == 1; }, 5s));
    EXPECT_FALSE(rig.service->sessionReady());
    EXPECT_TRUE(rig.logged(QStringLiteral("transport drop state=disconnected hadSession=true forced=false")));
    // A lost session is first retried after 2 s (1999 + 1 ms), not after the 250 ms that follow an
    // attempt that never had one.
    rig.clock.advance(1999ms);
    EXPECT_EQ(rig.attempts, 1);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.attempts, 2);
    ASSERT_TRUE(rig.connectedCount(2));
    // Back before the 3 s notice: reconnecting is not published for the drop.
    rig.clock.advanceAndSettle(5s);
    EXPECT_EQ(rig.count(XmppEventType::reconnecting), 1);
}

TEST(XmppServiceLifecycle, DropSoonAfterAForcedReconnectCountsAsPartOfIt)
{
    // The window is 3 s and its end is outside: a drop 2999 ms after the forced reconnect is still
    // part of it, with a 250 ms retry and the notice at once; at 3000 ms it is a drop of its own,
    // retried after 2 s.
    const struct {
        std::chrono::milliseconds after;
        qint64 retryMs;
        bool noticeAtOnce;
    } rows[] = {{1000ms, 250, true}, {2999ms, 250, true}, {3000ms, 2000, false}};
    for (const auto &row : rows) {
        ServiceRig rig(prosodyRig(server()));
        rig.service->connect();
        ASSERT_TRUE(rig.connectedCount(1));
        rig.service->onSystemResume();
        ASSERT_EQ(rig.attempts, 2);
        // The library's report of the old session's transport going away, before the new attempt is done.
        rig.clock.advance(row.after);
        // Counted after the clock has moved, so that a notice due in the meantime is not taken for
        // one caused by the drop.
        const int reconnecting = rig.count(XmppEventType::reconnecting);
        // Emitted by hand to place the report at an exact time on the service clock, which a real
        // socket could not do.
        Q_EMIT rig.service->client()->transportStateChanged(xmpp::TransportState::Disconnected);
        EXPECT_EQ(rig.count(XmppEventType::reconnecting), reconnecting + (row.noticeAtOnce ? 1 : 0)) << row.after.count();
        rig.clock.advance(std::chrono::milliseconds(row.retryMs - 1));
        EXPECT_EQ(rig.attempts, 2) << row.after.count();
        rig.clock.advance(1ms);
        EXPECT_EQ(rig.attempts, 3) << row.after.count();
    }
}

TEST(XmppServiceLifecycle, NetworkPathChanges)
{
    ServiceRig rig(prosodyRig(server()));
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    rig.service->onNetworkChanged(false, QStringLiteral("wlan0"));
    EXPECT_TRUE(rig.logged(QStringLiteral("[reconnect] network path down (wlan0) — session down")));
    // A path reported down ends the session without waiting for the socket: disconnected and the
    // second reconnecting (the first is from connect()) are there as soon as the call returns.
    EXPECT_EQ(rig.count(XmppEventType::disconnected), 1);
    EXPECT_EQ(rig.count(XmppEventType::reconnecting), 2);
    // No session: a second down report does nothing.
    rig.service->onNetworkChanged(false, QStringLiteral("wlan0"));
    EXPECT_EQ(rig.count(XmppEventType::disconnected), 1);
    rig.clock.advance(249ms);
    EXPECT_EQ(rig.attempts, 1);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.attempts, 2);
    ASSERT_TRUE(rig.connectedCount(2));
    // Path up: a forced reconnect at once, on a live session too.
    rig.service->onNetworkChanged(true, QStringLiteral("eth0"));
    EXPECT_TRUE(rig.logged(QStringLiteral("[reconnect] network path up (eth0) — reconnect now")));
    EXPECT_EQ(rig.attempts, 3);
    ASSERT_TRUE(rig.connectedCount(3));
}

TEST(XmppServiceLifecycle, BlackHoledLinkTripsLivenessThenWatchdogAndRecovers)
{
    RelayedRig link;
    ASSERT_TRUE(link.connected);
    auto &relay = link.relay;
    auto &rig = *link.rig;

    relay.setBlackHole(true);
    // One second under the limit. The clock moves 10 s so that a liveness check runs and lets the
    // session be.
    rig.probe.fakeSilenceMs = 74'000;
    rig.clock.advanceAndSettle(10s);
    EXPECT_TRUE(rig.service->sessionReady());
    EXPECT_EQ(rig.count(XmppEventType::disconnected), 0);

    rig.probe.fakeSilenceMs = 75'000;
    rig.clock.advanceAndSettle(10s);
    EXPECT_TRUE(rig.logged(QStringLiteral("[reconnect] no inbound for 75s — session down")));
    EXPECT_EQ(rig.count(XmppEventType::disconnected), 1);
    EXPECT_EQ(rig.attempts, 2); // forced at once, into the black hole
    // Otherwise later checks would still see the faked silence, the recovered session's included.
    rig.probe.fakeSilenceMs.reset();

    rig.clock.advanceAndSettle(3s);
    EXPECT_EQ(rig.count(XmppEventType::reconnecting), 2); // the 3 s notice
    // 3 + 9 s make the 12 s after which the watchdog ends the forced attempt, which hangs in the
    // black hole.
    rig.clock.advanceAndSettle(9s);
    EXPECT_TRUE(rig.logged(QStringLiteral("connect watchdog fired")));
    EXPECT_EQ(rig.count(XmppEventType::reconnecting), 3);

    ASSERT_TRUE(link.clearsAndReconnects(3));
}

TEST(XmppServiceLifecycle, HangingForcedReconnectIsStillWatched)
{
    RelayedRig link;
    ASSERT_TRUE(link.connected);
    auto &relay = link.relay;
    auto &rig = *link.rig;

    // A path-up report while the link is a black hole: the forced attempt hangs while the service still
    // counts the old session as ready, so its watchdog lets it be.
    relay.setBlackHole(true);
    rig.service->onNetworkChanged(true, QStringLiteral("eth0"));
    EXPECT_EQ(rig.attempts, 2);
    rig.clock.advanceAndSettle(12s);
    EXPECT_FALSE(rig.logged(QStringLiteral("connect watchdog fired")));

    // The liveness check (every 10 s since the start) then declares the session down; the attempt in
    // flight goes on under a new watchdog instead of hanging for good.
    rig.probe.fakeSilenceMs = 80'000;
    // 12 + 8 s reach the check at 20 s. The earlier one at 10 s passed, as it saw the link's real,
    // short silence.
    rig.clock.advanceAndSettle(8s);
    EXPECT_EQ(rig.count(XmppEventType::disconnected), 1);
    EXPECT_EQ(rig.attempts, 2);
    rig.probe.fakeSilenceMs.reset();
    // The new watchdog counts from the session-down report at 20 s, not from the attempt's start,
    // and so fires at 32 s.
    rig.clock.advanceAndSettle(11999ms);
    EXPECT_FALSE(rig.logged(QStringLiteral("connect watchdog fired")));
    rig.clock.advance(1ms);
    EXPECT_TRUE(rig.logged(QStringLiteral("connect watchdog fired")));

    ASSERT_TRUE(link.clearsAndReconnects(3));
}

TEST(XmppServiceLifecycle, StoppedServerGivesDisconnectedAndBackoffUntilItIsBack)
{
    // A server of its own: stopping the shared one would take it away from the other tests.
    ProsodyServer own;
    ASSERT_TRUE(own.start()) << own.error().toStdString();
    TempDir caDir;
    // The service is given this path once; the file behind it is replaced when the server restarts
    // with another authority.
    const QString ca = caDir.file(QStringLiteral("ca.pem"));
    ASSERT_TRUE(QFile::copy(own.caFile(), ca));
    RigOptions o;
    o.port = quint16(own.httpsPort());
    o.caFiles = {ca};
    ServiceRig rig(o);
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    // Noted while the server runs, so the restart can ask for the same ports and the rig's fixed
    // port still leads to it.
    const int c2s = own.c2sPort(), http = own.httpPort(), https = own.httpsPort();

    own.stop();
    ASSERT_TRUE(waitUntil([&] { return rig.count(XmppEventType::disconnected) == 1; }, 10s));
    EXPECT_EQ(rig.count(XmppEventType::reconnecting), 1);
    // 2 s after a lost session; each refused attempt publishes reconnecting and backs off further.
    const std::vector<qint64> delays = {2000, 4000, 8000};
    // Round i makes attempt i + 2, which is refused: after the first round there are 2
    // disconnected and 2 reconnecting events. The refusal is awaited before the clock moves on, as
    // the next delay starts there.
    for (size_t i = 0; i < delays.size(); ++i) {
        const int before = rig.attempts;
        rig.clock.advance(std::chrono::milliseconds(delays[i] - 1));
        EXPECT_EQ(rig.attempts, before) << i;
        rig.clock.advance(1ms);
        EXPECT_EQ(rig.attempts, before + 1) << i;
        ASSERT_TRUE(waitUntil([&] { return rig.count(XmppEventType::disconnected) == int(i) + 2; }, 10s)) << i;
        EXPECT_EQ(rig.count(XmppEventType::reconnecting), int(i) + 2);
    }

    // The server comes back on the same ports (with a new certificate authority).
    qputenv("PROSODY_C2S_PORT", QByteArray::number(c2s));
    qputenv("PROSODY_HTTP_PORT", QByteArray::number(http));
    qputenv("PROSODY_HTTPS_PORT", QByteArray::number(https));
    // Kept in a variable so that the environment is cleared before the assertion, which would
    // leave the test early on a failure.
    const bool restarted = own.start();
    qunsetenv("PROSODY_C2S_PORT");
    qunsetenv("PROSODY_HTTP_PORT");
    qunsetenv("PROSODY_HTTPS_PORT");
    ASSERT_TRUE(restarted) << own.error().toStdString();
    // QFile::copy() does not overwrite an existing file, so the old authority has to go first.
    QFile::remove(ca);
    ASSERT_TRUE(QFile::copy(own.caFile(), ca));

    const int before = rig.attempts;
    // The series goes on where it stopped: 2, 4, 8, then 16 s (15999 + 1 ms). The session can only
    // return if the CA file is read again for this attempt.
    rig.clock.advance(15999ms);
    EXPECT_EQ(rig.attempts, before);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.attempts, before + 1);
    ASSERT_TRUE(rig.connectedCount(2, 15s));
    (void)runTask(rig.service->disconnect(), 5s);
}

TEST(XmppServiceLifecycle, BackgroundSyncOpensASessionThatStaysOpen)
{
    ServiceRig rig(prosodyRig(server()));
    bool finished = false;
    auto sync = [&]() -> QCoro::Task<> {
        co_await rig.service->backgroundSync();
        finished = true;
    };
    auto task = sync();
    // There is no connect() in this test: backgroundSync() opens the session itself, finishes
    // without the clock being moved, and leaves the session open.
    ASSERT_TRUE(waitUntil([&] { return finished; }, 10s));
    EXPECT_FALSE(rig.service->inBackgroundSync());
    EXPECT_TRUE(rig.service->sessionReady());
    EXPECT_EQ(rig.count(XmppEventType::connected), 1);
    EXPECT_FALSE(rig.logged(QStringLiteral("[bgSync]")));
    // The catch-up's own deletion sync, besides the session start's.
    ASSERT_TRUE(waitUntil([&] { return rig.probe.trace.count(QStringLiteral("deletionSync")) == 2; }, 5s));
}
