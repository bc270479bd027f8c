// Delivery through a bad network and a faulty server: two devices exchange encrypted messages both ways
// while their links are cut (once in the middle of a frame), refused, and the server is killed and brought
// back. Every message arrives once, in the sender's order, and no sender shows a tick the server has not
// acknowledged.
#include "e2e_rig.h"
#include "xmpp/tcp_relay.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <map>
#include <set>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// One sender: what it sent in order, which stanzas the server acknowledged, and every tick it showed
// before the acknowledgement.
struct SendLog {
    SendLog(E2eDevice &device, const QString &peer, E2eDevice &peerDevice) : device(device)
    {
        // A delivery receipt may raise the tick before the server's ack: the peer's copy counts as well.
        peerWatch = peerDevice.db->watchMessages(device.jid());
        QObject::connect(peerWatch.get(), &MessagesWatch::messagesChanged, peerWatch.get(),
                         [this](const QList<ChatMessage> &rows) {
                             for (const ChatMessage &m : rows)
                                 if (!m.isOutgoing && m.decryptState == QLatin1String("ok"))
                                     peerHas.insert(m.localId);
                         });
        acked = std::make_shared<std::set<QString>>();
        QObject::connect(device.service->client(), &xmpp::XmppClient::messagesAcknowledged, device.service.get(),
                         [acked = acked](const QStringList &ids) { acked->insert(ids.begin(), ids.end()); });
        watch = device.db->watchMessages(peer);
        QObject::connect(watch.get(), &MessagesWatch::messagesChanged, watch.get(),
                         [this](const QList<ChatMessage> &rows) { check(rows); });
    }
    void check(const QList<ChatMessage> &rows)
    {
        for (const ChatMessage &m : rows) {
            // A delivery receipt says the peer has it; the single tick alone must rest on the server's ack.
            if (!m.isOutgoing || m.deliveryStatus != 1 || ticked.count(m.localId) || !sentBodies.contains(m.body))
                continue;
            ticked.insert(m.localId);
            const bool ack = acked->count(m.localId) > 0;
            const bool waiting = device.service->client()->awaitsAcknowledgement(m.localId);
            if ((!ack || waiting) && !peerHas.contains(m.localId))
                falseTicks << QStringLiteral("%1(ack %2 waiting %3)").arg(m.body.left(8)).arg(ack).arg(waiting);
        }
    }
    void send(const QString &peer, const QString &body)
    {
        order << body;
        sentBodies.insert(body);
        inFlight.push_back(device.service->sendMessage(peer, body, {}));
    }

    E2eDevice &device;
    std::shared_ptr<std::set<QString>> acked;
    std::unique_ptr<MessagesWatch> watch;
    std::unique_ptr<MessagesWatch> peerWatch;
    QSet<QString> peerHas;
    std::set<QString> ticked;
    QStringList order;
    QSet<QString> sentBodies;
    QStringList falseTicks;
    std::vector<QCoro::Task<ChatMessage>> inFlight;
};

// The bodies of the readable incoming messages of `peer` at `d`, in the order the chat shows them.
QStringList received(E2eDevice &d, const QString &peer)
{
    QStringList out;
    const QList<ChatMessage> rows = runTask(d.db->getMessages(peer, 5000)).value_or(QList<ChatMessage>());
    // Newest first.
    for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
        if (!it->isOutgoing && it->decryptState == QLatin1String("ok"))
            out << it->body;
    }
    return out;
}

QString shortOf(const QString &body)
{
    return body.size() > 12 ? body.left(8) + QStringLiteral("…") : body;
}

std::string describe(const QStringList &sent, const QStringList &got)
{
    QStringList missing;
    QStringList twice;
    for (const QString &b : sent) {
        const auto n = got.count(b);
        if (n == 0)
            missing << shortOf(b);
        if (n > 1)
            twice << shortOf(b);
    }
    QStringList shown;
    for (const QString &b : got)
        shown << shortOf(b);
    return QStringLiteral("missing [%1] twice [%2] order [%3]")
        .arg(missing.join(u' '), twice.join(u' '), shown.join(u' '))
        .toStdString();
}

TEST(DeliveryFaults, EveryMessageArrivesOnceInOrderThroughCutsRefusalsAndServerCrashes)
{
    ProsodyServer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    TcpRelay relayA(quint16(server.httpsPort()));
    TcpRelay relayB(quint16(server.httpsPort()));
    ASSERT_TRUE(relayA.listen());
    ASSERT_TRUE(relayB.listen());
    E2eDevice alice(QStringLiteral("alice"), {}, false, {}, E2eLink{relayA.port(), server.caFile()});
    E2eDevice bob(QStringLiteral("bob"), {}, false, {}, E2eLink{relayB.port(), server.caFile()});
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();

    // Sessions in both directions before the faults start.
    const ChatMessage hi = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hi"))).value();
    ASSERT_TRUE(arrives(bob, hi.localId)) << dump(alice) << dump(bob);
    const ChatMessage back = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("hi back"))).value();
    ASSERT_TRUE(arrives(alice, back.localId)) << dump(alice) << dump(bob);

    ASSERT_TRUE(waitUntil([&] { return stored(bob, back.localId)->deliveryStatus >= 1; }));
    SendLog fromAlice(alice, bobJid, bob);
    SendLog fromBob(bob, aliceJid, alice);
    auto cutBoth = [&](std::chrono::milliseconds refuse) {
        relayA.refuseFor(refuse);
        relayB.refuseFor(refuse);
        relayA.cut();
        relayB.cut();
    };

    // 4 messages a second each way for 60 s; the faults at fixed times.
    constexpr int kSendSeconds = 60;
    constexpr int kPeriodMs = 250;
    QElapsedTimer clock;
    clock.start();
    int n = 0;
    bool midFrameArmed = false;
    std::vector<std::pair<qint64, std::function<void()>>> faults{
        {8000, [&] { cutBoth(3s); }},
        {18000, [&] { ASSERT_TRUE(server.crashAndRelaunch(1500)) << server.error().toStdString(); }},
        {30000, [&] {
             // The next long frame from alice is cut after its first TLS record; the link comes back at once.
             relayA.cutInNextLongFrame();
             midFrameArmed = true;
         }},
        {40000, [&] { ASSERT_TRUE(server.crashAndRelaunch(1500)) << server.error().toStdString(); }},
        {52000, [&] { cutBoth(2s); }},
    };
    std::size_t nextFault = 0;
    while (clock.elapsed() < kSendSeconds * 1000) {
        if (nextFault < faults.size() && clock.elapsed() >= faults[nextFault].first)
            faults[nextFault++].second();
        ++n;
        QString aliceBody = QStringLiteral("a-%1").arg(n, 3, 10, QLatin1Char('0'));
        // Long enough to span several TLS records: the frame the mid-frame cut splits.
        if (midFrameArmed && !relayA.midFrameCutDone())
            aliceBody += QLatin1Char(' ') + QString(40000, QLatin1Char('x'));
        fromAlice.send(bobJid, aliceBody);
        fromBob.send(aliceJid, QStringLiteral("b-%1").arg(n, 3, 10, QLatin1Char('0')));
        spinFor(std::chrono::milliseconds(kPeriodMs));
    }
    EXPECT_TRUE(relayA.midFrameCutDone());

    const auto complete = [&] {
        return received(bob, aliceJid).size() >= fromAlice.order.size() + 1 &&
               received(alice, bobJid).size() >= fromBob.order.size() + 1;
    };
    const bool allArrived = waitUntil(complete, 60s);
    spinFor(2s); // late duplicates would show up now
    QStringList atBob = received(bob, aliceJid);
    QStringList atAlice = received(alice, bobJid);
    atBob.removeAll(QStringLiteral("hi"));
    atAlice.removeAll(QStringLiteral("hi back"));
    EXPECT_TRUE(allArrived);
    EXPECT_EQ(atBob, fromAlice.order) << describe(fromAlice.order, atBob);
    EXPECT_EQ(atAlice, fromBob.order) << describe(fromBob.order, atAlice);
    EXPECT_TRUE(fromAlice.falseTicks.isEmpty()) << fromAlice.falseTicks.join(u' ').toStdString();
    EXPECT_TRUE(fromBob.falseTicks.isEmpty()) << fromBob.falseTicks.join(u' ').toStdString();
    // Every message ends with at least the single tick.
    EXPECT_TRUE(waitUntil([&] {
        for (E2eDevice *d : {&alice, &bob}) {
            const QString peer = d == &alice ? bobJid : aliceJid;
            for (const ChatMessage &m : runTask(d->db->getMessages(peer, 5000)).value_or(QList<ChatMessage>()))
                if (m.isOutgoing && (m.deliveryStatus < 1 || m.deliveryStatus > 2))
                    return false;
        }
        return true;
    }, 20s));
    // What the server did after the mid-frame cut, for the record.
    const bool wellFormedError = alice.logged(QStringLiteral("stream error from server: not-well-formed"));
    std::fprintf(stderr, "mid-frame cut: server answered not-well-formed: %s; alice resumed %d, new sessions %d\n",
                 wellFormedError ? "yes" : "no", loggedTimes(alice, QStringLiteral("session ready (resumed)")),
                 loggedTimes(alice, QStringLiteral("session ready (new)")));
    // Where the order differs: the receiver's times of the messages around each step back.
    for (auto [d, peer, sender] : {std::tuple{&bob, aliceJid, &alice}, std::tuple{&alice, bobJid, &bob}}) {
        const QList<ChatMessage> rows = runTask(d->db->getMessages(peer, 5000)).value_or(QList<ChatMessage>());
        QList<ChatMessage> in;
        for (auto it = rows.crbegin(); it != rows.crend(); ++it)
            if (!it->isOutgoing)
                in << *it;
        for (qsizetype i = 1; i < in.size(); ++i) {
            if (in[i].body.left(5) >= in[i - 1].body.left(5))
                continue;
            for (qsizetype j = std::max<qsizetype>(0, i - 2); j <= i; ++j) {
                const auto sent = stored(*sender, in[j].localId);
                std::fprintf(stderr, "  out of order at %s: %s ts=%lld server=%lld sentTs=%lld\n",
                             qUtf8Printable(d->jid()), qUtf8Printable(in[j].body.left(5)), in[j].timestamp,
                             in[j].serverTimestamp.value_or(-1), sent ? sent->timestamp : -1);
            }
        }
    }
    if (HasFailure()) {
        alice.printLog(QStringLiteral("faults test failed"));
        bob.printLog(QStringLiteral("faults test failed"));
    }
    alice.stop();
    bob.stop();
}

// The messages are stored readable at `d` within `within`; the store is polled twice a second, as a tight poll
// over a long wait starves the event loop.
bool allArriveWithin(E2eDevice &d, const QStringList &ids, std::chrono::milliseconds within)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const bool all = std::all_of(ids.begin(), ids.end(), [&](const QString &id) {
            const auto m = stored(d, id);
            return m && m->decryptState == QLatin1String("ok");
        });
        if (all)
            return true;
        if (waited.elapsed() >= within.count())
            return false;
        spinFor(500ms);
    }
}

void archiveOnlyMessagesArrive(const QString &stallFile, const char *stallContent, std::chrono::seconds within)
{
    ProsodyServer server;
    ASSERT_TRUE(server.start({QStringLiteral("ostrel_stall")})) << server.error().toStdString();
    TcpRelay relayB(quint16(server.httpsPort()));
    ASSERT_TRUE(relayB.listen());
    E2eDevice alice(QStringLiteral("alice"), {}, false, {}, E2eLink{quint16(server.httpsPort()), server.caFile()});
    // Small pages: the catch-up takes several, each of which must come.
    E2eDevice bob(QStringLiteral("bob"), {}, false, {}, E2eLink{relayB.port(), server.caFile(), 3});
    // A device past its first sessions: the one-time archive pass that repairs the order has run long ago.
    ASSERT_TRUE(runTask(bob.db->setOrderRepairDone()));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const ChatMessage hi = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hi"))).value();
    ASSERT_TRUE(arrives(bob, hi.localId)) << dump(alice) << dump(bob);
    const ChatMessage back = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("hi back"))).value();
    ASSERT_TRUE(arrives(alice, back.localId)) << dump(alice) << dump(bob);

    // Bob's link drops and stays refused: the server keeps his session hibernated and queues into it.
    relayB.refuseFor(10min);
    relayB.cut();
    ASSERT_TRUE(waitUntil([&] { return !bob.service->sessionReady(); }));
    QStringList sent;
    QStringList expected{QStringLiteral("hi")};
    for (int i = 1; i <= 6; ++i) {
        const QString body = QStringLiteral("while away %1").arg(i);
        expected << body;
        const ChatMessage m = runTask(alice.service->sendMessage(bobJid, body)).value();
        sent << m.localId;
    }
    // The server has them (its acknowledgement), then goes down with the hibernated session.
    for (const QString &id : sent)
        ASSERT_TRUE(waitUntil([&] { return stored(alice, id)->deliveryStatus >= 1; })) << dump(alice);
    ASSERT_TRUE(server.crashAndRelaunch(500)) << server.error().toStdString();
    // The server is busy with bob's archive queries after that.
    QFile stall(server.runDir() + stallFile);
    ASSERT_TRUE(stall.open(QIODevice::WriteOnly));
    stall.write(stallContent);
    stall.close();
    const int newSessions = loggedTimes(bob, QStringLiteral("session ready (new)"));
    relayB.refuseFor(0ms);
    ASSERT_TRUE(waitUntil([&] { return loggedTimes(bob, QStringLiteral("session ready (new)")) > newSessions; }, 90s))
        << dump(bob);
    ASSERT_TRUE(waitUntil([&] { return bob.logged(QStringLiteral("archive query failed or timed out")); }, 30s))
        << dump(bob);
    // Within that session: no reconnect brings them.
    EXPECT_TRUE(allArriveWithin(bob, sent, within)) << dump(bob);
    EXPECT_EQ(loggedTimes(bob, QStringLiteral("session ready (new)")), newSessions + 1) << dump(bob);
    EXPECT_EQ(received(bob, aliceJid), expected);
}

// Messages that only the archive holds (delivered into the peer's hibernated session, then the server went
// down) reach it within the same session even when the catch-up query goes unanswered by a busy server, or
// every query is answered later than a page may take.
TEST(DeliveryFaults, MessagesOnlyTheArchiveHoldsArriveWhenTheServerIsTooBusyForTheCatchUp)
{
    const struct {
        const char *name;
        const char *file; // in the server's run dir, read by the stall module
        const char *content;
        std::chrono::seconds within; // for the archive's messages, once the catch-up failed
    } cases[] = {
        {"the first query goes unanswered", "/mam-stall-bob", "1", 60s},
        // A few pages, each 10 s, after the first try's pause.
        {"every query is answered 10 s late", "/mam-slow-bob", "10", 150s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        archiveOnlyMessagesArrive(QLatin1String(c.file), c.content, c.within);
    }
}

// Device-list fetches the server leaves unanswered (as one still working through a long resend) cost the
// messages after a reconnect one time-out, not one each: the queue behind them keeps moving.
TEST(DeliveryFaults, UnansweredDeviceListFetchesDoNotHoldUpEveryMessageBehindThem)
{
    ProsodyServer server;
    ASSERT_TRUE(server.start({QStringLiteral("ostrel_stall")})) << server.error().toStdString();
    TcpRelay relayA(quint16(server.httpsPort()));
    ASSERT_TRUE(relayA.listen());
    E2eDevice alice(QStringLiteral("alice"), {}, false, {}, E2eLink{relayA.port(), server.caFile()});
    E2eDevice bob(QStringLiteral("bob"), {}, false, {}, E2eLink{quint16(server.httpsPort()), server.caFile()});
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const ChatMessage hi = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hi"))).value();
    ASSERT_TRUE(arrives(bob, hi.localId)) << dump(alice) << dump(bob);

    // Alice's link drops and comes back: what she knows of bob's devices is checked again in the new session,
    // and the server answers none of those fetches.
    QFile stall(server.runDir() + QStringLiteral("/devices-stall-alice"));
    ASSERT_TRUE(stall.open(QIODevice::WriteOnly));
    stall.close();
    const int ready = loggedTimes(alice, QStringLiteral("session ready"));
    relayA.cut();
    ASSERT_TRUE(waitUntil([&] { return loggedTimes(alice, QStringLiteral("session ready")) > ready; }, 30s))
        << dump(alice);
    std::vector<QCoro::Task<ChatMessage>> sends;
    QStringList ids;
    for (int i = 1; i <= 8; ++i) {
        sends.push_back(alice.service->sendMessage(bobJid, QStringLiteral("m%1").arg(i), {}));
        spinFor(100ms);
    }
    ASSERT_TRUE(waitUntil([&] {
        const auto rows = runTask(alice.db->getMessages(bobJid, 50)).value_or(QList<ChatMessage>());
        ids.clear();
        for (const ChatMessage &m : rows)
            if (m.isOutgoing && m.body.startsWith(u'm'))
                ids << m.localId;
        return ids.size() == 8;
    }));
    QElapsedTimer took;
    took.start();
    // One fetch's time-out for the first, and one for the check after it; not one per message (about 70 s).
    EXPECT_TRUE(allArriveWithin(bob, ids, 40s)) << dump(alice);
    const int timedOut = loggedTimes(alice, QStringLiteral("ns=http://jabber.org/protocol/pubsub"));
    std::fprintf(stderr, "8 messages behind unanswered device-list fetches arrived after %lld ms; %d fetches "
                 "timed out\n", took.elapsed(), timedOut);
    QFile::remove(stall.fileName());
}

// Written offline, sent after a restart: the peer gets them in the order written, and the sender keeps the
// times they were written.
TEST(DeliveryFaults, MessagesWrittenOfflineArriveInTheOrderWrittenAfterARestart)
{
    e2eAccount(QStringLiteral("ow_alice"));
    e2eAccount(QStringLiteral("ow_bob"));
    E2eDevice alice(QStringLiteral("ow_alice"));
    E2eDevice bob(QStringLiteral("ow_bob"));
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const ChatMessage hi = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hi"))).value();
    ASSERT_TRUE(arrives(bob, hi.localId)) << dump(alice) << dump(bob);

    // Offline: the program runs without a connection, the three are written a moment apart.
    alice.restart();
    std::vector<QCoro::Task<ChatMessage>> writes;
    const QStringList texts{QStringLiteral("O1"), QStringLiteral("O2"), QStringLiteral("O3")};
    for (const QString &t : texts) {
        writes.push_back(alice.service->sendMessage(bobJid, t, {}));
        spinFor(150ms);
    }
    QList<ChatMessage> written;
    ASSERT_TRUE(waitUntil([&] {
        written = runTask(alice.db->getSendingMessages()).value_or(QList<ChatMessage>());
        return written.size() == 3;
    }));
    writes.clear();

    // Restarted, then online: the outbox goes out.
    alice.restart();
    ASSERT_TRUE(alice.connect());
    ASSERT_TRUE(waitUntil([&] { return received(bob, aliceJid).size() == 4; }, 30s)) << dump(alice) << dump(bob);
    EXPECT_EQ(received(bob, aliceJid), (QStringList{QStringLiteral("hi")} + texts));
    for (const ChatMessage &w : written) {
        ASSERT_TRUE(waitUntil([&] { return stored(alice, w.localId)->deliveryStatus >= 1; })) << dump(alice);
        EXPECT_EQ(stored(alice, w.localId)->timestamp, w.timestamp) << "the sender shows the time it was written";
    }
}

qint64 residentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

struct Tally {
    int sent = 0;
    int lost = 0;
    int duplicated = 0;
    int reordered = 0;
};

Tally tally(const QStringList &sent, const QStringList &got)
{
    Tally t;
    t.sent = int(sent.size());
    QHash<QString, int> rank;
    for (int i = 0; i < sent.size(); ++i)
        rank.insert(sent[i], i);
    QHash<QString, int> seen;
    int last = -1;
    for (const QString &b : got) {
        if (!rank.contains(b))
            continue;
        if (++seen[b] > 1) {
            ++t.duplicated;
            continue;
        }
        const int r = rank.value(b);
        if (r < last)
            ++t.reordered;
        last = std::max(last, r);
    }
    for (const QString &b : sent)
        t.lost += seen.contains(b) ? 0 : 1;
    return t;
}

// The long-running check (bench/network/delivery_soak.sh): OSTREL_DELIVERY_SOAK_SECONDS of traffic, 5 messages
// a second each way, the links cut every 3 minutes (refused for 5 s), the server killed every 4 minutes, a
// mid-frame cut every 5 minutes. Prints what was lost, duplicated and reordered, and the resident memory.
TEST(DeliverySoak, FaultyTrafficForAWhile)
{
    const int seconds = qEnvironmentVariableIntValue("OSTREL_DELIVERY_SOAK_SECONDS");
    if (seconds <= 0)
        GTEST_SKIP() << "set OSTREL_DELIVERY_SOAK_SECONDS to run it";
    ProsodyServer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    TcpRelay relayA(quint16(server.httpsPort()));
    TcpRelay relayB(quint16(server.httpsPort()));
    ASSERT_TRUE(relayA.listen());
    ASSERT_TRUE(relayB.listen());
    E2eDevice alice(QStringLiteral("alice"), {}, false, {}, E2eLink{relayA.port(), server.caFile()});
    E2eDevice bob(QStringLiteral("bob"), {}, false, {}, E2eLink{relayB.port(), server.caFile()});
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString aliceJid = alice.jid();
    const QString bobJid = bob.jid();
    const ChatMessage hi = runTask(alice.service->sendMessage(bobJid, QStringLiteral("hi"))).value();
    ASSERT_TRUE(arrives(bob, hi.localId));
    const ChatMessage back = runTask(bob.service->sendMessage(aliceJid, QStringLiteral("hi back"))).value();
    ASSERT_TRUE(arrives(alice, back.localId));

    // With OSTREL_DELIVERY_SOAK_LOG_DIR set, both devices' logs (with the check's clock), the missing messages
    // and the server's run dir are kept there.
    const QString logDir = qEnvironmentVariable("OSTREL_DELIVERY_SOAK_LOG_DIR");
    QElapsedTimer clock;
    const auto keepLogs = [&] {
        if (logDir.isEmpty())
            return;
        for (E2eDevice *d : {&alice, &bob}) {
            QFile f(logDir + QLatin1Char('/') + d->user + QStringLiteral(".log"));
            if (!f.open(QIODevice::Append))
                continue;
            const QByteArray at = QByteArray::number(clock.isValid() ? clock.elapsed() : 0) + ' ';
            for (const QString &line : d->log)
                f.write(at + line.toUtf8() + '\n');
        }
    };
    const qint64 rssStart = residentKib();
    QStringList fromAlice;
    QStringList fromBob;
    std::vector<QCoro::Task<ChatMessage>> inFlight;
    clock.start();
    qint64 nextCut = 180000;
    qint64 nextCrash = 240000;
    qint64 nextMidFrame = 300000;
    int cuts = 0;
    int crashes = 0;
    int n = 0;
    int notWellFormed = 0;
    int gaveUp = 0;
    bool longFrame = false;
    while (clock.elapsed() < qint64(seconds) * 1000) {
        const qint64 now = clock.elapsed();
        if (now >= nextCut) {
            nextCut += 180000;
            ++cuts;
            relayA.refuseFor(5s);
            relayB.refuseFor(5s);
            relayA.cut();
            relayB.cut();
        }
        if (now >= nextCrash) {
            nextCrash += 240000;
            ++crashes;
            EXPECT_TRUE(server.crashAndRelaunch(2000)) << server.error().toStdString();
        }
        if (now >= nextMidFrame) {
            nextMidFrame += 300000;
            relayA.cutInNextLongFrame();
            longFrame = true;
        }
        ++n;
        QString aliceBody = QStringLiteral("a-%1").arg(n, 5, 10, QLatin1Char('0'));
        if (longFrame) {
            aliceBody += QLatin1Char(' ') + QString(40000, QLatin1Char('x'));
            longFrame = false;
        }
        fromAlice << aliceBody;
        fromBob << QStringLiteral("b-%1").arg(n, 5, 10, QLatin1Char('0'));
        inFlight.push_back(alice.service->sendMessage(bobJid, fromAlice.last(), {}));
        inFlight.push_back(bob.service->sendMessage(aliceJid, fromBob.last(), {}));
        // Finished sends and the devices' log lines are let go, so the check itself does not grow.
        if (inFlight.size() > 400)
            inFlight.erase(inFlight.begin(), inFlight.begin() + 200);
        if (n % 50 == 0 || !logDir.isEmpty()) {
            notWellFormed += loggedTimes(alice, QStringLiteral("stream error from server: not-well-formed"));
            gaveUp += loggedTimes(alice, QStringLiteral("[e2e] queued ")) + loggedTimes(bob, QStringLiteral("[e2e] queued "));
            keepLogs();
            alice.log.clear();
            bob.log.clear();
            for (E2eDevice *d : {&alice, &bob}) {
                d->states.clear();
                d->events.clear();
            }
        }
        spinFor(200ms);
    }
    const auto all = [&](E2eDevice &d, const QString &peer) {
        QStringList out;
        const QList<ChatMessage> rows = runTask(d.db->getMessages(peer, 100000), 60s).value_or(QList<ChatMessage>());
        for (auto it = rows.crbegin(); it != rows.crend(); ++it)
            if (!it->isOutgoing && it->decryptState == QLatin1String("ok"))
                out << it->body;
        return out;
    };
    // Behind a saturated server the receivers' catch-up runs for minutes after the traffic stops (each archive
    // page makes Prosody's internal store read the whole archive file): the wait is generous, and how long it
    // took is printed, so a slow catch-up shows as a figure and only a gap that never closes as a loss.
    QElapsedTimer endWait;
    endWait.start();
    const bool closed = waitUntil([&] {
        keepLogs();
        alice.log.clear();
        bob.log.clear();
        return all(bob, aliceJid).size() > fromAlice.size() && all(alice, bobJid).size() > fromBob.size();
    }, 600s);
    const qint64 endWaitMs = endWait.elapsed();
    spinFor(5s);
    const qint64 rssEnd = residentKib();
    // The received rows in the receiver's order, with their times and the sender's rank: where the order broke.
    if (!logDir.isEmpty())
        for (auto [receiver, peer, sent] : {std::tuple{&bob, aliceJid, &fromAlice}, std::tuple{&alice, bobJid, &fromBob}}) {
            QHash<QString, int> rank;
            for (int i = 0; i < sent->size(); ++i)
                rank.insert(sent->at(i), i);
            QFile order(logDir + QLatin1Char('/') + receiver->user + QStringLiteral(".order"));
            if (!order.open(QIODevice::WriteOnly))
                continue;
            const QList<ChatMessage> rows = runTask(receiver->db->getMessages(peer, 100000), 60s).value_or(QList<ChatMessage>());
            for (auto it = rows.crbegin(); it != rows.crend(); ++it)
                if (!it->isOutgoing)
                    order.write(QStringLiteral("%1 %2 %3 %4\n")
                                    .arg(rank.value(it->body, -1))
                                    .arg(it->timestamp)
                                    .arg(it->serverTimestamp.value_or(0))
                                    .arg(it->stanzaId.value_or(QString()))
                                    .toUtf8());
        }
    const QStringList atBob = all(bob, aliceJid);
    const QStringList atAlice = all(alice, bobJid);
    const Tally ab = tally(fromAlice, atBob);
    const Tally ba = tally(fromBob, atAlice);
    // What the sender shows for the messages that did not arrive.
    for (auto [sender, peer, sent, got] : {std::tuple{&alice, bobJid, &fromAlice, &atBob},
                                           std::tuple{&bob, aliceJid, &fromBob, &atAlice}}) {
        const QSet<QString> arrived(got->begin(), got->end());
        QHash<qint64, int> byStatus;
        const QList<ChatMessage> rows = runTask(sender->db->getMessages(peer, 100000), 60s).value_or(QList<ChatMessage>());
        QFile missing(logDir + QLatin1Char('/') + sender->user + QStringLiteral(".missing"));
        if (!logDir.isEmpty())
            (void)missing.open(QIODevice::WriteOnly);
        for (const ChatMessage &m : rows)
            if (m.isOutgoing && !arrived.contains(m.body)) {
                ++byStatus[m.deliveryStatus];
                if (missing.isOpen())
                    missing.write(QStringLiteral("%1 %2 %3 %4\n")
                                      .arg(m.body.left(7), m.localId)
                                      .arg(m.deliveryStatus)
                                      .arg(m.timestamp)
                                      .toUtf8());
            }
        std::fprintf(stderr, "soak: %s not arrived by status: 0=%d 1=%d 2=%d 3=%d\n", qUtf8Printable(sender->jid()),
                     byStatus.value(0), byStatus.value(1), byStatus.value(2), byStatus.value(3));
    }
    gaveUp += loggedTimes(alice, QStringLiteral("[e2e] queued ")) + loggedTimes(bob, QStringLiteral("[e2e] queued "));
    std::fprintf(stderr, "soak: encrypted sends given up for a later flush: %d\n", gaveUp);
    std::fprintf(stderr,
                 "soak: %d s, %d cuts, %d server crashes, %d mid-frame cuts (not-well-formed answers: %d)\n"
                 "soak: alice->bob sent %d lost %d duplicated %d reordered %d\n"
                 "soak: bob->alice sent %d lost %d duplicated %d reordered %d\n"
                 "soak: resident memory start %lld KiB end %lld KiB\n"
                 "soak: %s %lld s after the traffic stopped\n",
                 seconds, cuts, crashes, relayA.midFrameCuts(),
                 notWellFormed + loggedTimes(alice, QStringLiteral("stream error from server: not-well-formed")),
                 ab.sent, ab.lost,
                 ab.duplicated, ab.reordered, ba.sent, ba.lost, ba.duplicated, ba.reordered, rssStart, rssEnd,
                 closed ? "everything had arrived" : "still missing messages", endWaitMs / 1000);
    keepLogs();
    if (!logDir.isEmpty())
        QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), server.runDir(), logDir + QStringLiteral("/prosody")});
    EXPECT_EQ(ab.lost + ab.duplicated + ab.reordered + ba.lost + ba.duplicated + ba.reordered, 0);
}

} // namespace
