// Archive intake and catch-up against the real Prosody: offline bursts stored once each in batches, paging
// towards older history, a catch-up cut by a lost link, a page answered without <fin/>, and receipts and
// markers of one batch.
#include "data/local/chat_database.h"
#include "data/network/archive/archive_intake.h"
#include "data/network/archive/archive_sync.h"
#include "data/network/connection/server_time.h"
#include "data/network/credentials/memory_secure_store.h"
#include "data/network/incoming/message_merge.h"
#include "data/network/xmpp_service_parts.h"
#include "network/manual_clock.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "support/service_home.h"
#include "xmpp/client_harness.h"
#include "xmpp/tcp_relay.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QDateTime>
#include <QRandomGenerator>

#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// Runs the messaging service against a local Prosody and checks what its store holds after it has
// read the server's archive. A Device is one service with its own store; it records events,
// catch-up flags, log lines and commits, and the tests wait on those counters. The usual path is
// to create the accounts, let a phone take the live copies so that messages reach the archive
// alone, and connect a second device of the same account to catch up. Accounts must exist before a
// device connects. Two intake tests call the batching code directly, without a connection.
ProsodyServer &server()
{
    auto &s = ProsodyServer::shared();
    EXPECT_TRUE(s.running()) << s.error().toStdString();
    return s;
}

// The password follows the pattern a Device builds for itself, so the two have to change together.
QString account(const QString &user)
{
    EXPECT_TRUE(server().addUser(user, user + QStringLiteral("pass")));
    return user + QStringLiteral("@localhost");
}

// One device of an account on the system clock and a store of its own; optionally through a relay.
struct Device : ServiceHome {
    explicit Device(const QString &user, bool withServer = true, bool relayed = false, ProsodyServer *host = nullptr,
                    int pageSize = 0, ServiceClock *clock = nullptr)
    {
        // Null means the shared server. A device on another host needs its user added there,
        // because account() works on the shared one alone.
        ProsodyServer &srv = host ? *host : server();
        // The store is named after a fresh id, not the account, so a phone and a desk of one
        // account do not share rows.
        openStore(ChatDatabase::dbNameForJid(XmppService::newStanzaId()));
        ServiceSetup setup{user + QStringLiteral("@localhost"), user + QStringLiteral("pass"), QStringLiteral("localhost"),
                           secure};
        XmppServiceOptions &options = setup.options;
        if (withServer) {
            options.port = quint16(srv.httpsPort());
            if (relayed) {
                relay = std::make_unique<TcpRelay>(quint16(srv.httpsPort()));
                EXPECT_TRUE(relay->listen());
                // The service is pointed at the relay, which a test can cut while the server and
                // other devices stay connected.
                options.port = relay->port();
            }
            options.caCertificateFiles = {srv.caFile()};
        }
        options.logSink = [this](xmpp::LogLevel, const QString &line) { log << line; };
        options.archivePageSize = pageSize;
        options.clock = clock;
        // The setup is moved away here, so `options`, a reference into it, must not be used below.
        buildService(std::move(setup));
        // Connected before initialize(), so that no event from the start-up is missed. `messages`
        // counts live and archived ones alike, while `liveMessages` leaves out those from the
        // archive.
        QObject::connect(service.get(), &XmppService::events, service.get(), [this](const XmppEvent &e) {
            if (typeOf(e) == XmppEventType::message)
                ++messages;
            if (const auto *m = std::get_if<MessageEvent>(&e); m && !m->fromArchive)
                ++liveMessages;
        });
        QObject::connect(service.get(), &XmppService::state, service.get(), [this](const XmppEvent &e) {
            if (typeOf(e) == XmppEventType::connected)
                ++connected;
        });
        QObject::connect(service.get(), &XmppService::archiveSyncing, service.get(),
                         [this](bool on) { syncing.push_back(on); });
        QObject::connect(db.get(), &ChatDatabase::committed, service.get(), [this] { ++commits; });
        service->initialize();
    }
    // Runs while the log and counters the callbacks write to still exist; they are destroyed after
    // this body, before the ServiceHome base.
    ~Device() { closeStore(); }
    bool connect()
    {
        service->connect();
        return waitUntil([&] { return connected > 0; }, 15s);
    }
    // Waits until the archive-syncing flag went back to false `runs` times.
    bool caughtUp(int runs, std::chrono::milliseconds limit = 60s)
    {
        // Counts from the creation of the device, so a test that waits for a second catch-up asks
        // for 2.
        return waitUntil([&] { return std::count(syncing.begin(), syncing.end(), false) >= runs; }, limit);
    }
    QList<ChatMessage> stored(const QString &chat) { return runTask(db->getMessages(chat, 5000)).value_or(QList<ChatMessage>()); }
    std::optional<ChatSession> session(const QString &chat)
    {
        return runTask(db->getSession(chat)).value_or(std::nullopt);
    }
    // The body goes into the XML as it is, so it must not hold markup characters.
    void send(const QString &to, const QString &body)
    {
        (void)service->client()->sendRaw(QStringLiteral("<message to=\"%1\" type=\"chat\" id=\"%2\"><body>%3</body></message>")
                                             .arg(to, XmppService::newStanzaId(), body));
    }
    // A stored conversation with one old message, so that catch-up takes the "since" path.
    void seed(const QString &peer, qint64 at)
    {
        ChatMessage m;
        m.chatJid = peer;
        m.localId = XmppService::newStanzaId();
        m.fromJid = peer;
        m.toJid = service->ownBareJid();
        m.body = QStringLiteral("seed");
        m.timestamp = at;
        m.serverTimestamp = at;
        m.isRead = true;
        // A failed ASSERT returns from this method, not from the test that called it.
        ASSERT_TRUE(runTask(db->upsertMessage(m)).has_value());
        ChatSession s;
        s.remoteJid = peer;
        s.lastActivityAt = at;
        ASSERT_TRUE(runTask(db->upsertSession(s)).has_value());
    }

    std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
    std::unique_ptr<TcpRelay> relay;
    std::vector<bool> syncing;
    QStringList log;
    int connected = 0;
    int messages = 0;
    int liveMessages = 0;
    int commits = 0;
};

// `count` messages "<prefix>1".."<prefix>count" from `from` to `to`, received by `sink` (another device of `to`
// that keeps them out of the server's offline store), so that they reach the archive only.
void burst(Device &from, const QString &to, const QString &prefix, int count, Device &sink, int sinkTotal)
{
    // `sinkTotal` is what the sink has received overall, earlier bursts included: a second burst
    // of 500 waits for 1000. The last message is held back until the others have arrived.
    for (int i = 1; i < count; ++i)
        from.send(to, prefix + QString::number(i));
    // The archive stamps whole seconds: the last one is the newest on its own.
    ASSERT_TRUE(waitUntil([&] { return sink.messages >= sinkTotal - 1; }, 60s)) << sink.messages;
    spinFor(1100ms);
    from.send(to, prefix + QString::number(count));
    ASSERT_TRUE(waitUntil([&] { return sink.messages >= sinkTotal; }, 60s)) << sink.messages;
}

// Accounts "<tag>_alice" and "<tag>_bob"; bob has sent `count` messages to alice, received by her phone.
struct BobWroteToAlice {
    // The phone is online before bob sends, so the server hands it the copies live and none is
    // left to be delivered offline to the device under test.
    BobWroteToAlice(const QString &tag, const QString &prefix, int count)
        : alice(account(tag + QStringLiteral("_alice"))), bob(account(tag + QStringLiteral("_bob"))),
          phone(tag + QStringLiteral("_alice")), b(tag + QStringLiteral("_bob"))
    {
        EXPECT_TRUE(phone.connect());
        EXPECT_TRUE(b.connect());
        burst(b, alice, prefix, count, phone, count);
    }
    // The order of the members matters: both accounts are created by the first two, before the
    // devices that log in with them are built.
    QString alice;
    QString bob;
    Device phone;
    Device b;
};

// Equal bodies collapse, so a set as large as the row list proves there are no duplicates.
QSet<QString> bodies(const QList<ChatMessage> &rows)
{
    QSet<QString> out;
    for (const ChatMessage &m : rows)
        out.insert(m.body);
    return out;
}

// A plain client's mixed stream to alice: bodies, receipts, XEP-0308 corrections, XEP-0424 retractions in
// the standard form, XEP-0444 reactions and chat states, with the end state it must leave.
struct MixedStream {
    // Builds the stanzas and, beside them, the state the store should reach. The seed fixes the
    // sequence, so a failing run can be repeated with the same stanzas. An action refers to a
    // message that was sent earlier and is not yet retracted; `bodies`, `edited`, `retracted` and
    // `reactions` are keyed by the id of that message, not by the id of the action.
    MixedStream(const QString &to, const QString &tag, int count, quint32 seed)
    {
        QRandomGenerator random(seed);
        const QStringList emojis{QStringLiteral("👍"), QStringLiteral("❤"), QStringLiteral("😂")};
        QStringList alive;
        const auto open = [&](const QString &id, const QString &type) {
            return QStringLiteral("<message to=\"%1\" %2id=\"%3\">").arg(to, type, id);
        };
        const QString chatType = QStringLiteral("type=\"chat\" ");
        const QString originOf = QStringLiteral("<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%1\"/>");
        // Asks the server to keep a stanza it might otherwise leave out of the archive for lack of
        // a conversation body.
        const QString store = QStringLiteral("<store xmlns=\"urn:xmpp:hints\"/>");
        // Actions mostly follow their target closely.
        const auto pickTarget = [&]() -> QString {
            if (random.bounded(2) == 0)
                return alive.last();
            // The half that does not hit the newest message picks from the last 30: with 100
            // living messages, 0..29 plus 70 gives an index from 70 to 99; with 10 the offset is 0
            // and the index runs from 0 to 9.
            return alive.at(qsizetype(random.bounded(quint32(std::min<qsizetype>(alive.size(), 30)))) + std::max<qsizetype>(alive.size() - 30, 0));
        };
        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("%1-%2").arg(tag).arg(i);
            // With nothing alive a body is forced, because pickTarget() needs an entry. Otherwise
            // the draw gives 40 percent new messages, 15 corrections, 7 retractions, 15 reactions,
            // 10 receipts and 13 chat states.
            const quint32 kind = alive.isEmpty() ? 0 : random.bounded(100);
            if (kind < 40) {
                const QString body = QStringLiteral("%1 body %2").arg(tag).arg(i);
                stanzas << open(id, chatType) + QStringLiteral("<body>%1</body>").arg(body) + originOf.arg(id)
                        + QStringLiteral("<request xmlns=\"urn:xmpp:receipts\"/></message>");
                order << id;
                alive << id;
                bodies.insert(id, body);
            } else if (kind < 55) {
                // A later correction names the original again and replaces the earlier text, so
                // the last one wins. The correction's own id is not added to `order`: a row of its
                // own would be reported as a difference.
                const QString target = pickTarget();
                const QString body = QStringLiteral("%1 corrected by %2").arg(target).arg(i);
                stanzas << open(id, chatType) + QStringLiteral("<body>%1</body>").arg(body)
                        + QStringLiteral("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"%1\"/>").arg(target)
                        + originOf.arg(id) + QStringLiteral("</message>");
                bodies.insert(target, body);
                edited.insert(target);
            } else if (kind < 62) {
                const QString target = pickTarget();
                stanzas << open(id, chatType)
                        + QStringLiteral("<retract id=\"%1\" xmlns=\"urn:xmpp:message-retract:1\"/>").arg(target)
                        + QStringLiteral("<fallback xmlns=\"urn:xmpp:fallback:0\" for=\"urn:xmpp:message-retract:1\"/>"
                                         "<body>This person attempted to retract a previous message, but it's "
                                         "unsupported by your client.</body>")
                        + store + originOf.arg(id) + QStringLiteral("</message>");
                // A retracted message can no longer be picked, so no action follows a retraction.
                // `bodies` keeps its text, which differences() does not look at for a retracted
                // id.
                alive.removeAll(target);
                retracted.insert(target);
            } else if (kind < 77) {
                const QString target = pickTarget();
                // Each emoji is in the set with even odds, so the set can be empty, which clears
                // what stood there.
                QStringList set;
                for (const QString &emoji : emojis) {
                    if (random.bounded(2) == 0)
                        set << emoji;
                }
                QString children;
                for (const QString &emoji : set)
                    children += QStringLiteral("<reaction>%1</reaction>").arg(emoji);
                stanzas << open(id, chatType)
                        + QStringLiteral("<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"%1\">%2</reactions>").arg(target, children)
                        + store + QStringLiteral("</message>");
                // Replaces the earlier set instead of adding to it: two emojis followed by a set
                // of one leave that one alone.
                reactions.insert(target, set);
            } else if (kind < 87) {
                // Receipts and chat states add nothing to the expected state. They are noise that
                // must not become rows.
                stanzas << open(id, QString())
                        + QStringLiteral("<received xmlns=\"urn:xmpp:receipts\" id=\"%1\"/>").arg(pickTarget()) + store
                        + QStringLiteral("</message>");
            } else {
                const char *states[] = {"composing", "paused", "active"};
                stanzas << open(id, chatType)
                        + QStringLiteral("<%1 xmlns=\"http://jabber.org/protocol/chatstates\"/></message>")
                              .arg(QLatin1String(states[random.bounded(3)]));
            }
        }
        // A last message on its own second marks the end.
        last = QStringLiteral("%1-end").arg(tag);
        order << last;
        bodies.insert(last, QStringLiteral("end"));
        endStanza = open(last, chatType) + QStringLiteral("<body>end</body>") + originOf.arg(last) + QStringLiteral("</message>");
    }

    // Sends several stanzas per second, then the end marker a second later.
    void send(xmpp::XmppClient &from) const
    {
        for (qsizetype i = 0; i < stanzas.size(); ++i) {
            EXPECT_EQ(from.sendRaw(stanzas.at(i)), xmpp::SendResult::Sent) << stanzas.at(i).toStdString();
            // For 2000 stanzas, 80 pauses of 40 ms add up to 3.2 s, so the stream spans several of
            // the archive's whole-second stamps while many messages share each one.
            if (i % 25 == 24)
                spinFor(40ms);
        }
        spinFor(1100ms);
        EXPECT_EQ(from.sendRaw(endStanza), xmpp::SendResult::Sent);
    }

    // Every difference between the store and the end state, one line each.
    QStringList differences(Device &device, const QString &peer) const
    {
        QStringList out;
        QStringList listed;
        const QList<ChatMessage> rows = device.stored(peer);
        // Walked from back to front, because the store lists the newest row first and `order` is
        // in sending order.
        for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
            // Retracted rows stay in the store and are left out on both sides; they are checked by
            // id below.
            if (!it->isRetracted)
                listed << it->localId;
        }
        QStringList expected;
        for (const QString &id : order) {
            if (!retracted.contains(id))
                expected << id;
        }
        if (listed != expected) {
            qsizetype at = 0;
            // Stops at the first mismatch or at the end of the shorter list. In the second case
            // value() yields an empty string for the list that has run out.
            while (at < std::min(listed.size(), expected.size()) && listed.at(at) == expected.at(at))
                ++at;
            out << QStringLiteral("order: %1 listed, %2 expected, first difference at %3 (%4 / %5)")
                       .arg(listed.size())
                       .arg(expected.size())
                       .arg(at)
                       .arg(listed.value(at), expected.value(at));
        }
        for (const QString &id : order) {
            const auto row = runTask(device.db->getByLocalId(id)).value_or(std::nullopt);
            if (!row) {
                out << id + QStringLiteral(": missing");
                continue;
            }
            if (retracted.contains(id)) {
                if (!row->isRetracted || !row->body.isEmpty())
                    out << id + QStringLiteral(": not retracted");
                continue;
            }
            if (row->isRetracted) {
                out << id + QStringLiteral(": retracted");
                continue;
            }
            if (row->body != bodies.value(id))
                out << QStringLiteral("%1: body '%2', expected '%3'").arg(id, row->body, bodies.value(id));
            if (row->isEdited != edited.contains(id))
                out << QStringLiteral("%1: edited %2").arg(id).arg(row->isEdited);
            QStringList mine;
            for (const auto &[emoji, reactors] : row->reactions()) {
                if (reactors.contains(peer))
                    mine << emoji;
            }
            QStringList want = reactions.value(id);
            // Both lists are sorted because the order of emojis carries no meaning: a set sent as
            // A, B may be read back as B, A.
            mine.sort();
            want.sort();
            if (mine != want)
                out << QStringLiteral("%1: reactions [%2], expected [%3]").arg(id, mine.join(u','), want.join(u','));
        }
        return out;
    }

    QStringList stanzas;
    QString endStanza;
    QString last;
    QStringList order;
    QHash<QString, QString> bodies;
    QSet<QString> edited;
    QSet<QString> retracted;
    QHash<QString, QStringList> reactions;
};

// Waits until the end marker is stored and nothing is left to write.
bool settled(Device &device, const QString &last)
{
    // The marker is sent last, but its row alone does not prove that corrections and reactions
    // have been written too, hence the quiet rounds that follow.
    if (!waitUntil([&] { return runTask(device.db->getByLocalId(last)).value_or(std::nullopt).has_value(); }, 120s))
        return false;
    // Three quiet checks 200 ms apart, because finishing one write can queue the next: a queue
    // that is empty once may fill again.
    for (int i = 0; i < 3; ++i) {
        if (!waitUntil(
                [&] {
                    return device.db->writesInFlight() == 0
                        && device.service->parts().archiveIntake().archivePersistQueued() == 0;
                },
                30s))
            return false;
        spinFor(200ms);
    }
    return true;
}

xmpp::XmppClientSettings plainClient(const QString &user, const QString &resource)
{
    auto settings = prosodySettings(server(), user, user + QStringLiteral("pass"));
    settings.jid += QLatin1Char('/') + resource;
    return settings;
}

// Sends the same kind of mixed stream in two ways: first to the archive, read by a device that
// connects afterwards, then live to a connected device. Both must end in the state the stream
// computed for itself, and a second reading of the archive must leave that state alone.
TEST(ArchiveCatchUp, AMixedBacklogFromAPlainClientEndsInItsExactStateOfflineAndLive)
{
    for (const bool live : {false, true}) {
        const QString tag = live ? QStringLiteral("mbl") : QStringLiteral("mbo");
        const QString alice = account(tag + QStringLiteral("_alice"));
        const QString bob = account(tag + QStringLiteral("_bob"));
        const MixedStream stream(alice, tag, 2000, live ? 7 : 3);
        RecordedClient b(plainClient(tag + QStringLiteral("_bob"), QStringLiteral("plain")));
        ASSERT_TRUE(b.connectAndWait());
        std::unique_ptr<Device> desk;
        if (live) {
            desk = std::make_unique<Device>(tag + QStringLiteral("_alice"));
            ASSERT_TRUE(desk->connect());
            ASSERT_TRUE(desk->caughtUp(1));
            stream.send(*b.client);
        } else {
            // Another device of alice takes the live copies; the desk reads the archive only.
            RecordedClient phone(plainClient(tag + QStringLiteral("_alice"), QStringLiteral("phone")));
            ASSERT_TRUE(phone.connectAndWait());
            (void)phone.client->sendRaw(QStringLiteral("<presence/>"));
            // Gives the server time to take up the presence. Until the phone is available,
            // messages to alice would be kept as offline messages and given to the desk later as
            // live ones.
            spinFor(200ms);
            stream.send(*b.client);
            ASSERT_TRUE(waitUntil([&] { return phone.messages.size() >= size_t(stream.stanzas.size() + 1); }, 120s))
                << phone.messages.size();
            (void)runTask(phone.client->disconnect(), 5s);
            desk = std::make_unique<Device>(tag + QStringLiteral("_alice"));
            ASSERT_TRUE(desk->connect());
            ASSERT_TRUE(desk->caughtUp(1, 120s));
            EXPECT_EQ(desk->liveMessages, 0);
        }
        ASSERT_TRUE(settled(*desk, stream.last)) << live;
        const QStringList after = stream.differences(*desk, bob);
        EXPECT_TRUE(after.isEmpty()) << (live ? "live: " : "catch-up: ") << after.size() << " differences\n"
                                     << after.mid(0, 20).join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(desk->service->parts().merge().heldActionCount(), 0);

        // Reading the archive again (the deferred full pass) undoes nothing.
        HistoryRequest again;
        // No chat, bounds or page limit are set, so the request covers the whole archive, and the
        // messages are not counted as unread a second time.
        again.incrementsUnread = false;
        EXPECT_TRUE(runTask(desk->service->parts().archiveSync().requestHistory(again), 120s).value_or(false));
        ASSERT_TRUE(settled(*desk, stream.last));
        const QStringList reread = stream.differences(*desk, bob);
        EXPECT_TRUE(reread.isEmpty()) << (live ? "live, " : "catch-up, ") << "archive read again: " << reread.size()
                                      << " differences\n" << reread.mid(0, 20).join(QLatin1Char('\n')).toStdString();
        (void)runTask(b.client->disconnect(), 5s);
    }
}

TEST(ArchiveCatchUp, OfflineBurstIsStoredOnceEachInBatchesWithUnreadAndPreview)
{
    const QString alice = account(QStringLiteral("acu_alice"));
    const QString bob = account(QStringLiteral("acu_bob"));
    const QString carol = account(QStringLiteral("acu_carol"));
    Device phone(QStringLiteral("acu_alice"));
    Device b(QStringLiteral("acu_bob"));
    Device c(QStringLiteral("acu_carol"));
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(b.connect());
    ASSERT_TRUE(c.connect());
    burst(b, alice, QStringLiteral("b"), 500, phone, 500);
    burst(c, alice, QStringLiteral("c"), 500, phone, 1000);

    Device desk(QStringLiteral("acu_alice"));
    // Dated two minutes back, so that the starting point taken from the store lies before both
    // bursts.
    desk.seed(QStringLiteral("acu_dave@localhost"), QDateTime::currentMSecsSinceEpoch() - 120'000);
    const int commitsBefore = desk.commits;
    ASSERT_TRUE(desk.connect());
    ASSERT_TRUE(desk.caughtUp(1));
    spinFor(300ms);
    // The flag went true then false once for the one catch-up.
    EXPECT_EQ(desk.syncing, (std::vector<bool>{true, false}));
    EXPECT_EQ(desk.service->parts().archiveIntake().archivePersistQueued(), 0);
    EXPECT_EQ(desk.liveMessages, 0); // everything came through the archive

    for (const auto &[peer, prefix] : {std::pair{bob, QStringLiteral("b")}, std::pair{carol, QStringLiteral("c")}}) {
        const QList<ChatMessage> rows = desk.stored(peer);
        EXPECT_EQ(rows.size(), 500) << peer.toStdString();
        EXPECT_EQ(bodies(rows).size(), 500) << peer.toStdString();
        const auto s = desk.session(peer);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->unreadCount, 500) << peer.toStdString();
        EXPECT_EQ(s->lastMessage.value_or(QString()), prefix + QStringLiteral("500"));
    }
    // One store transaction per batch of about 40 (a page of 250 arrives as six batches of 40 and one of 10).
    const int commits = desk.commits - commitsBefore;
    RecordProperty("store_commits", commits);
    std::cout << "catch-up of 1000 messages: " << commits << " store transactions\n";
    // 25 batches of 40, twice that and 10 more make a limit of 60. A page of 250 takes 7 batches,
    // so 4 pages make 28; one transaction per message would take 1000.
    EXPECT_LE(commits, 1000 / 40 * 2 + 10);
}

TEST(ArchiveCatchUp, PagingTowardsOlderHistoryReturnsThePageJustBeforeTheBound)
{
    const BobWroteToAlice scene(QStringLiteral("apo"), QStringLiteral("m"), 120);
    const QString &bob = scene.bob;

    // Pages of 50, so that 120 messages take three.
    Device desk(QStringLiteral("apo_alice"), true, false, nullptr, 50);
    desk.service->connect();
    ASSERT_TRUE(desk.caughtUp(1)); // the session-start catch-up of an empty store
    // Two seconds ahead, so the newest message lies inside the bound.
    const QString until = xmpp::archiveTimestamp(QDateTime::currentDateTimeUtc().addSecs(2));
    // Compare what one older page adds on a store that holds nothing of bob yet.
    runTask(desk.db->deleteChat(bob));
    HistoryRequest older;
    older.chatJid = bob;
    older.until = until;
    older.maxPages = 1;
    // False means the range was not finished. A request that fails or times out becomes true here,
    // so it fails the check and is not mistaken for an unfinished run.
    EXPECT_FALSE(runTask(desk.service->parts().archiveSync().requestHistory(older)).value_or(true));
    QSet<QString> expected;
    for (int i = 71; i <= 120; ++i)
        expected.insert(QStringLiteral("m") + QString::number(i));
    EXPECT_EQ(bodies(desk.stored(bob)), expected);
    // Two pages reach m21..m120; the whole range completes.
    older.maxPages = 2;
    EXPECT_FALSE(runTask(desk.service->parts().archiveSync().requestHistory(older)).value_or(true));
    // The first page is read a second time, and its 50 rows are not stored twice.
    EXPECT_EQ(desk.stored(bob).size(), 100);
    // No limit: the third page, m1 to m20, ends the range and the run reports true.
    older.maxPages = std::nullopt;
    EXPECT_TRUE(runTask(desk.service->parts().archiveSync().requestHistory(older)).value_or(false));
    EXPECT_EQ(desk.stored(bob).size(), 120);

    // Reading the same archive again writes nothing: a row stored complete keeps its local correction.
    QList<ChatMessage> rows = desk.stored(bob);
    ChatMessage corrected = rows.front();
    // A row with both the archive id and the server's time is complete, so nothing is left for the
    // archive's copy to add. The comparison of commits below depends on that.
    ASSERT_TRUE(corrected.stanzaId && corrected.serverTimestamp);
    corrected.body = QStringLiteral("corrected");
    corrected.isEdited = true;
    ASSERT_TRUE(runTask(desk.db->upsertMessage(corrected)).has_value());
    const int commitsBefore = desk.commits;
    HistoryRequest again;
    again.chatJid = bob;
    EXPECT_TRUE(runTask(desk.service->parts().archiveSync().requestHistory(again)).value_or(false));
    EXPECT_EQ(desk.commits, commitsBefore);
    EXPECT_EQ(runTask(desk.db->getByLocalId(corrected.localId)).value_or(std::nullopt)->body.toStdString(),
              "corrected");
    EXPECT_EQ(desk.stored(bob).size(), 120);
}

TEST(ArchiveCatchUp, CatchUpCutByALostLinkResumesWithoutGapOrDuplicate)
{
    const BobWroteToAlice scene(QStringLiteral("acx"), QStringLiteral("x"), 600);
    const QString &bob = scene.bob;

    Device desk(QStringLiteral("acx_alice"), true, true);
    desk.service->connect();
    // Cut the link once part of the archive has arrived.
    ASSERT_TRUE(waitUntil([&] { return desk.messages >= 150; }, 30s));
    // With 150 or more of the 600 messages in, up to 450 are still to come when the link drops.
    desk.relay->cut();
    // The resumed session brings the rest. The cut run may go on over the resumed stream and overlap the next
    // session's catch-up, so the flag may come down only once: wait for a second session, the flag down and
    // the whole archive stored.
    ASSERT_TRUE(waitUntil(
        [&] {
            // The row count is part of the condition because the flag may be down between two runs
            // while messages are still to come.
            return desk.connected >= 2 && !desk.syncing.empty() && !desk.syncing.back() &&
                   desk.stored(bob).size() >= 600;
        },
        90s))
        << desk.log.join(QLatin1Char('\n')).toStdString();
    spinFor(300ms);
    const QList<ChatMessage> rows = desk.stored(bob);
    EXPECT_EQ(rows.size(), 600);
    EXPECT_EQ(bodies(rows).size(), 600);
    EXPECT_GE(desk.connected, 2);
}

TEST(ArchiveCatchUp, AResumedStreamBringsWhatCameMeanwhileWithoutAnotherCatchUp)
{
    BobWroteToAlice scene(QStringLiteral("ars"), QStringLiteral("r"), 3);
    Device desk(QStringLiteral("ars_alice"), true, true);
    ASSERT_TRUE(desk.connect());
    ASSERT_TRUE(desk.caughtUp(1));
    // Counts both edges of the flag, so even a run that merely starts would change it.
    const auto runs = desk.syncing.size();
    desk.relay->cut();
    // Bob's device is connected directly, not through the relay, so his message reaches the server
    // while the desk is cut off.
    scene.b.send(scene.alice, QStringLiteral("while cut"));
    ASSERT_TRUE(waitUntil(
        [&] {
            // The resumed session is recognised by its log line, so the wording of that line is
            // part of this test.
            return desk.log.join(QLatin1Char('\n')).contains(QStringLiteral("session ready (resumed)")) &&
                   bodies(desk.stored(scene.bob)).contains(QStringLiteral("while cut"));
        },
        60s))
        << desk.log.join(QLatin1Char('\n')).toStdString();
    spinFor(1s);
    EXPECT_EQ(desk.syncing.size(), runs) << "the resumed stream queried the archive again";
    EXPECT_EQ(desk.stored(scene.bob).size(), 4);
}

TEST(ArchiveCatchUp, ARunResumedAfterAPageTheServerNoLongerHasStartsOverFromItsBound)
{
    const BobWroteToAlice scene(QStringLiteral("atr"), QStringLiteral("t"), 5);
    const QString &bob = scene.bob;
    Device desk(QStringLiteral("atr_alice"));
    ASSERT_TRUE(desk.connect());
    ASSERT_TRUE(desk.caughtUp(1));
    // The first catch-up has stored the five messages already; with them gone, what is found below
    // comes from the resumed run.
    runTask(desk.db->deleteChat(bob));
    // A cut run goes on after the last page it was answered; the server has since trimmed that page.
    HistoryRequest resumed;
    resumed.chatJid = bob;
    resumed.since = xmpp::archiveTimestamp(QDateTime::currentDateTimeUtc().addSecs(-600));
    // An id the archive does not know. The run has to fall back to `since`, ten minutes ago, and
    // read the five messages from there.
    resumed.resumeAfter = QStringLiteral("trimmed-page");
    EXPECT_TRUE(runTask(desk.service->requestChatHistory(resumed)).value_or(false));
    EXPECT_EQ(bodies(desk.stored(bob)),
              (QSet<QString>{QStringLiteral("t1"), QStringLiteral("t2"), QStringLiteral("t3"), QStringLiteral("t4"),
                             QStringLiteral("t5")}));
}

TEST(ArchiveCatchUp, APageAnsweredWithoutFinEndsTheRunInsteadOfAskingForItAgain)
{
    // A server of its own whose archive answers the second page of a "nofin…" query without <fin/>.
    ProsodyServer broken;
    ASSERT_TRUE(broken.start({QStringLiteral("ostrel_mam_probe")})) << broken.error().toStdString();
    ASSERT_TRUE(broken.addUser(QStringLiteral("nf_alice"), QStringLiteral("nf_alicepass")));
    Device desk(QStringLiteral("nf_alice"), true, false, &broken);
    ASSERT_TRUE(desk.connect());
    ASSERT_TRUE(desk.caughtUp(1));
    HistoryRequest request;
    request.chatJid = QStringLiteral("nofin@localhost");
    // An empty optional means no answer within 20 s, as with a run that loops; false means the run
    // ended without completing the range.
    const std::optional<bool> complete = runTask(desk.service->parts().archiveSync().requestHistory(request), 20s);
    ASSERT_TRUE(complete.has_value()) << "the run kept asking for the same page";
    EXPECT_FALSE(*complete);
    EXPECT_EQ(desk.syncing.back(), false);
}

// Messages are placed by their senders' server-corrected clocks, checked against the server's: a clock set
// off by a slow answer puts them out of order.
TEST(ServerClock, ATimeRequestTheServerTookUpLateIsMeasuredAgain)
{
    ProsodyServer busy;
    ASSERT_TRUE(busy.start({QStringLiteral("ostrel_stall")})) << busy.error().toStdString();
    ASSERT_TRUE(busy.addUser(QStringLiteral("stc_alice"), QStringLiteral("stc_alicepass")));
    // The file name carries the user, and its content is the delay in seconds that the server
    // applies while the file exists.
    QFile slow(busy.runDir() + QStringLiteral("/time-slow-stc_alice"));
    ASSERT_TRUE(slow.open(QIODevice::WriteOnly));
    slow.write("6");
    slow.close();
    Device desk(QStringLiteral("stc_alice"), true, false, &busy);
    ASSERT_TRUE(desk.connect());
    // The first request is held for 6 s before the server reads its clock; the server is quick after that.
    spinFor(3s);
    // Removed while the first request is still held, 3 s into its 6, so that a repeated request is
    // answered quickly.
    ASSERT_TRUE(QFile::remove(slow.fileName()));
    ASSERT_TRUE(waitUntil([&] { return desk.service->parts().serverTime().measured(); }, 30s));
    // Past the end of the 6 s hold, so the late answer has come in and could have spoiled the
    // offset. Halving the round trip would read it as about 3 s ahead, far over the 1.2 s allowed
    // below.
    spinFor(8s);
    // The server runs on this machine's clock; its stamps are whole seconds.
    EXPECT_NEAR(double(desk.service->serverNowMs()), double(QDateTime::currentMSecsSinceEpoch()), 1200.0)
        << desk.log.join(QLatin1Char('\n')).toStdString();
}

TEST(ArchiveIntake, ReceiptAndMarkerForOneMessageInOneBatchAreBothApplied)
{
    account(QStringLiteral("arc_alice"));
    Device desk(QStringLiteral("arc_alice"), false);
    const QString bob = QStringLiteral("arc_bob@localhost");
    ChatMessage m;
    m.chatJid = bob;
    m.localId = QStringLiteral("out-1");
    m.fromJid = desk.service->ownBareJid();
    m.toJid = bob;
    m.body = QStringLiteral("hello");
    m.timestamp = QDateTime::currentMSecsSinceEpoch() - 10'000;
    m.isOutgoing = true;
    m.deliveryStatus = 0;
    ASSERT_TRUE(runTask(desk.db->upsertMessage(m)).has_value());

    auto receipt = [&](XmppEventType type, const QString &id) {
        return type == XmppEventType::displayed
            ? XmppEvent(DisplayedEvent{.jid = bob, .messageId = id, .fromArchive = true})
            : XmppEvent(DeliveredEvent{.jid = bob, .messageId = id, .fromArchive = true});
    };
    ArchiveIntake &intake = desk.service->parts().archiveIntake();
    intake.queueArchiveReceipt(receipt(XmppEventType::delivered, QStringLiteral("out-1")));
    // A repeated receipt, and further down a marker with an empty id, must not disturb the batch.
    intake.queueArchiveReceipt(receipt(XmppEventType::delivered, QStringLiteral("out-1")));
    intake.queueArchiveReceipt(receipt(XmppEventType::displayed, QStringLiteral("out-1")));
    intake.queueArchiveReceipt(receipt(XmppEventType::displayed, QString()));
    ASSERT_TRUE(runTask(intake.flushArchiveReceipts()));
    const auto row = runTask(desk.db->getByLocalId(QStringLiteral("out-1"))).value_or(std::nullopt);
    ASSERT_TRUE(row);
    // Displayed is the higher state and has to win over delivered in the same batch: 0 becomes 2,
    // not 1.
    EXPECT_EQ(row->deliveryStatus, 2);
}

TEST(ArchiveIntake, ReactionsCollapseToTheNewestPerMessageAndReactor)
{
    auto reaction = [](const QString &target, const QString &jid, bool outgoing, std::optional<qint64> stamp,
                       const QString &emoji) {
        return XmppEvent(ReactionsEvent{
            .jid = jid, .messageId = target, .reactionEmojis = {emoji}, .outgoing = outgoing, .serverStamp = stamp});
    };
    const QString bob = QStringLiteral("bob@localhost");
    const QString carol = QStringLiteral("carol@localhost");
    const QList<XmppEvent> in = {
        reaction(QStringLiteral("m1"), bob, false, 200, QStringLiteral("newer")),
        reaction(QStringLiteral("m1"), bob, false, 100, QStringLiteral("older")),  // older: kept one stays
        reaction(QStringLiteral("m1"), carol, false, 50, QStringLiteral("carol")),
        reaction(QStringLiteral("m1"), bob, true, 10, QStringLiteral("mine")),     // own reaction: reactor "me"
        reaction(QStringLiteral("m2"), bob, false, 300, QStringLiteral("m2-first")),
        reaction(QStringLiteral("m2"), bob, false, std::nullopt, QStringLiteral("m2-unstamped")),
    };
    // Entries are grouped by message and reactor, and the groups keep the order in which they
    // first appeared. For bob on m1 the stamp 200 beats 100 although 100 comes later. An entry
    // without a stamp counts as newest here: it replaces the one stamped 300. The outgoing entry
    // has bob's address but forms a group of its own.
    const QList<XmppEvent> out = ArchiveIntake::collapseArchiveReactions(in);
    QStringList got;
    for (const XmppEvent &e : out)
        got << std::get<ReactionsEvent>(e).reactionEmojis;
    EXPECT_EQ(got, (QStringList{QStringLiteral("newer"), QStringLiteral("carol"), QStringLiteral("mine"),
                                QStringLiteral("m2-unstamped")}));
}

} // namespace
} // namespace ostrel::test

namespace ostrel::test {
namespace {

// The archive's copy may add the server's id and time to an own message, but must leave its send
// time and the conversation's last activity alone.
TEST(ArchiveCatchUp, OwnMessagesKeepTheirSendTimeWhenTheLinkDropsAndTheCatchUpMergesThem)
{
    // A server of its own, restarted below.
    ProsodyServer own;
    ASSERT_TRUE(own.start()) << own.error().toStdString();
    ASSERT_TRUE(own.addUser(QStringLiteral("otp_alice"), QStringLiteral("otp_alicepass")));
    ASSERT_TRUE(own.addUser(QStringLiteral("feedback"), QStringLiteral("feedbackpass")));
    const QString inbox = QStringLiteral("feedback@localhost");
    // Three minutes behind the server: a server time put in place of the send time would show.
    SkewedClock behind(-3 * 60 * 1000);
    Device desk(QStringLiteral("otp_alice"), true, true, &own, 0, &behind);
    ASSERT_TRUE(desk.connect());
    ASSERT_TRUE(desk.caughtUp(1));

    const ChatMessage sent = runTask(desk.service->sendMessage(inbox, QStringLiteral("kept at my time"))).value();
    const auto row = [&] { return runTask(desk.db->getByLocalId(sent.localId)).value_or(std::nullopt); };
    // The server has to have the message before the link is cut; otherwise the archive would hold
    // no copy to merge.
    ASSERT_TRUE(waitUntil([&] { return row() && row()->deliveryStatus >= 1; }, 15s));
    const qint64 sentAt = sent.timestamp;

    // The server goes down with the session (a resumed one would not query the archive); the next session's
    // catch-up finds the archive's copy of the message.
    desk.relay->cut();
    ASSERT_TRUE(own.crashAndRelaunch());
    // Both counts include the first session: the second connection and the end of its own
    // catch-up.
    ASSERT_TRUE(waitUntil([&] { return desk.connected >= 2 && std::count(desk.syncing.begin(), desk.syncing.end(), false) >= 2; }, 60s))
        << desk.log.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(waitUntil([&] { return row() && row()->serverTimestamp.has_value(); }, 30s))
        << "the archive copy was never merged\n"
        << desk.log.join(QLatin1Char('\n')).toStdString();

    const auto after = row();
    EXPECT_EQ(after->timestamp, sentAt) << "the own message took the server's time";
    // Stamped by the server-corrected clock, not the device's three minutes behind.
    EXPECT_NEAR(double(*after->serverTimestamp), double(sentAt), 2500.0);
    EXPECT_TRUE(after->stanzaId && !after->stanzaId->isEmpty());
    // One row: the archive's copy was matched to the sent message and not added beside it.
    EXPECT_EQ(desk.stored(inbox).size(), 1);
    const auto session = desk.session(inbox);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->lastActivityAt, sentAt);
}

} // namespace
} // namespace ostrel::test
