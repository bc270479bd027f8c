// The catch-up passes on a manual clock and a real store: which archive query the session start makes, the
// 24-hour full reconcile, the deferred all-chats pass, the read-marker resend and the one-time order repair;
// and the archive intake's thresholds, skip caches and syncing flag. Archive queries are recorded instead of
// sent (no server here); their paging is covered against Prosody.
#include "data/network/archive/archive_intake.h"
#include "data/network/archive/archive_sync.h"
#include "network/incoming/incoming_harness.h"
#include "data/network/xmpp_service_parts.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <stdexcept>
#include <vector>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// Kept in milliseconds like the store's timestamps, so ages can be written as products: 24 *
// kHourMs is 86'400'000, exactly one day.
constexpr qint64 kHourMs = 3'600'000;

// The catch-up with its archive queries recorded instead of sent, on a session the test turns on and off.
class RecordingSync : public ArchiveSync {
public:
    using ArchiveSync::ArchiveSync;

    // In call order. A query that fails is listed too, so the size counts attempts rather than
    // successes.
    std::vector<HistoryRequest> requests;
    bool queriesFail = false;

    // Replaces only the sending, so the choice of query and the handling of its outcome still run
    // in ArchiveSync. Since the body is a coroutine, the exception below is kept in the task and
    // comes out where the caller awaits it, as a failing query would.
    QCoro::Task<bool> requestHistory(HistoryRequest request) override
    {
        // Recorded before the failure check, so tests can count a query that then throws.
        requests.push_back(request);
        if (queriesFail)
            throw std::runtime_error("archive query failed or timed out");
        co_return true;
    }
};

// 2026-12-18T10:10:00.250Z: the newest confirmed message of the "since" cases.
constexpr qint64 kNewest = 1'797'588'600'250;

// One service on a store of its own, with two things under the test's control: time, through the
// manual clock, and the session, through a flag. Tests store rows first, start a pass on sync or
// feed intake, move the clock, and then read the recorded requests, the store or the signals noted
// here.
struct Rig : ServiceHome {
    // By default the clock starts one hour after kNewest, at 11:10:00.250Z, so rows stamped
    // kNewest or earlier lie in the past.
    explicit Rig(qint64 startMs = kNewest + kHourMs) : clock(startMs)
    {
        // A name of its own: two rigs may live side by side.
        openStore(ChatDatabase::dbNameForJid(XmppService::newStanzaId()));
        ServiceSetup setup;
        XmppServiceOptions &options = setup.options;
        // The service's timers run on this clock, so a 45-second delay passes only when a test
        // advances it.
        options.clock = &clock;
        options.logSink = [this](xmpp::LogLevel, const QString &line) { log << line; };
        // The factory swaps the link's session check for the rig's flag before the part takes the
        // link over. The service gets ownership of the part; the rig keeps a plain pointer to
        // reach the recorded requests.
        options.makeArchiveSync = [this](ArchiveSyncLink link) {
            link.sessionReady = [this] { return session; };
            auto part = std::make_unique<RecordingSync>(std::move(link));
            sync = part.get();
            return part;
        };
        // The setup is moved away here, and the options reference above points into it, so options
        // must be filled in before this call.
        buildService(std::move(setup));
        service->setE2eOperations(std::make_unique<OwnDeviceOps>());
        // The queue length is overwritten at each change of the flag. After a sync has ended it
        // therefore holds what was still unstored at the moment the flag turned false.
        QObject::connect(service.get(), &XmppService::archiveSyncing, service.get(), [this](bool on) {
            syncing.push_back(on);
            queuedAtSyncEnd = service->parts().archiveIntake().archivePersistQueued();
        });
        // Counts every commit of the store, including those made by the test's own writes, so a
        // test that writes rows itself has to compare against a count taken afterwards.
        QObject::connect(db.get(), &ChatDatabase::committed, service.get(), [this] { ++commits; });
        service->initialize();
        // Points into the service's parts and is valid only while the service lives.
        intake = &service->parts().archiveIntake();
    }
    // Never connected: the service goes without a disconnect.
    ~Rig() { closeStore(false); }

    // Builds a row that counts as confirmed: it has a server time, equal to its local time. The
    // body repeats the id, so an overwritten body is easy to notice.
    ChatMessage row(const QString &peer, const QString &id, qint64 at, bool outgoing = false, bool read = true)
    {
        ChatMessage m;
        m.chatJid = peer;
        m.localId = id;
        m.fromJid = outgoing ? QStringLiteral("alice@localhost") : peer;
        m.toJid = outgoing ? peer : QStringLiteral("alice@localhost");
        m.body = id;
        m.timestamp = at;
        m.serverTimestamp = at;
        m.isOutgoing = outgoing;
        m.isRead = read;
        m.deliveryStatus = 1;
        return m;
    }
    // Writes the message and its chat's session entry, with the message's time as last activity. A
    // failed ASSERT leaves only this helper, and the calling test goes on.
    void store(const ChatMessage &m)
    {
        ASSERT_TRUE(runTask(db->upsertMessage(m)).has_value());
        ChatSession s;
        s.remoteJid = m.chatJid;
        s.lastActivityAt = m.timestamp;
        ASSERT_TRUE(runTask(db->upsertSession(s)).has_value());
    }
    // A failed read and a store that was never fully synced both come back as nullopt.
    std::optional<qint64> lastFullSync() { return runTask(db->lastFullMamSyncAt()).value_or(std::nullopt); }
    // Waits until a pass has armed its timer on the manual clock.
    bool waitsFor(std::chrono::milliseconds delay)
    {
        // The limit of five seconds is real time. The manual clock stands still while this polls,
        // so the delay asked for is still the full one when it returns.
        return waitUntil([&] { return clock.hasTimerDueIn(delay.count()); }, 5s);
    }
    // Moves the manual clock and lets what the timers started run.
    void advance(std::chrono::milliseconds by)
    {
        // Settling the clock is followed by 30 ms of real event loop, because a fired timer may
        // only resume a task that still has store work to do.
        clock.advanceAndSettle(by);
        spinFor(30ms);
    }

    // The service is given this object's address. It is initialized before the constructor body
    // builds the service.
    ManualClock clock;
    RecordingSync *sync = nullptr;
    ArchiveIntake *intake = nullptr;
    // Read anew at each session check, so a test can drop the session while a pass is already
    // waiting on its timer.
    bool session = true;
    std::vector<bool> syncing;
    // Stays -1 until the flag first changes, which tells "never signalled" from an empty queue.
    int queuedAtSyncEnd = -1;
    int commits = 0;
    QStringList log;
};

// Lists only the fields that are set, in a fixed order, so one string comparison also proves that
// no other of these fields was set. A query for all chats with the default window gives an empty
// string.
QString describe(const HistoryRequest &r)
{
    QStringList parts;
    if (r.chatJid)
        parts << QStringLiteral("chat=") + *r.chatJid;
    if (r.since)
        parts << QStringLiteral("since=") + *r.since;
    if (r.until)
        parts << QStringLiteral("until=") + *r.until;
    if (r.maxPages)
        parts << QStringLiteral("pages=%1").arg(*r.maxPages);
    // An unset value and an explicit false differ: unset prints nothing, false prints unread=0.
    if (r.incrementsUnread)
        parts << QStringLiteral("unread=%1").arg(*r.incrementsUnread ? 1 : 0);
    return parts.join(QLatin1Char(' '));
}

QStringList described(const std::vector<HistoryRequest> &requests)
{
    QStringList out;
    for (const HistoryRequest &r : requests)
        out << describe(r);
    return out;
}

// Each case fills a fresh store, sets the focus if asked, and runs one catch-up. It then checks
// the single query sent and what was left for later: the full reconcile or the deferred pass over
// all chats.
TEST(SessionCatchUp, ChoosesItsQueryFromWhatTheStoreHolds)
{
    enum class Store { Empty, PushPreviewsOnly, Confirmed };
    struct Case {
        const char *name;
        Store store;
        bool focused;
        QString query;
        bool fullSyncStored; // an empty store's catch-up counts as the full one
        bool deferredAllChats;
    };
    // kNewest is 10:10:00.250, and ten minutes less gives 10:00:00.250; the milliseconds are kept.
    const QString since = QStringLiteral("since=2026-12-18T10:00:00.250Z");
    const Case cases[] = {
        {"empty store, no focus: all chats, default window", Store::Empty, false, QString(), true, false},
        {"empty store, focused: that chat only", Store::Empty, true, QStringLiteral("chat=bob@localhost"), true,
         false},
        {"push previews only: two pages, no bound", Store::PushPreviewsOnly, false, QStringLiteral("pages=2"), false,
         false},
        {"push previews only, focused", Store::PushPreviewsOnly, true, QStringLiteral("chat=bob@localhost pages=2"),
         false, false},
        {"confirmed message: ten minutes before it", Store::Confirmed, false, since, false, false},
        {"confirmed, focused: that chat first, the rest deferred", Store::Confirmed, true,
         QStringLiteral("chat=bob@localhost ") + since, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.store == Store::PushPreviewsOnly) {
            ChatMessage preview = rig.row(QStringLiteral("carol@localhost"), QStringLiteral("p1"), kNewest);
            preview.pushPreview = true;
            // With neither a server time nor a confirmed state, the row gives the catch-up no time
            // to start from, hence a page limit instead of a since bound.
            preview.serverTimestamp.reset();
            rig.store(preview);
        } else if (c.store == Store::Confirmed) {
            // The older row shows that the newest one sets the window: counted from this one, the
            // bound would be 09:00:00.250.
            rig.store(rig.row(QStringLiteral("carol@localhost"), QStringLiteral("old"), kNewest - kHourMs));
            rig.store(rig.row(QStringLiteral("carol@localhost"), QStringLiteral("newest"), kNewest));
            // One minute newer than the confirmed message and with a server time, so only the
            // preview flag keeps it out. If it counted, the bound would be 10:01:00.250.
            ChatMessage preview = rig.row(QStringLiteral("carol@localhost"), QStringLiteral("p1"), kNewest + 60'000);
            preview.pushPreview = true;
            rig.store(preview); // previews do not move the window
        }
        // Set before the catch-up, which looks at the focus when choosing its query. Bob has no
        // stored messages here, so the chat in the query can only come from the focus.
        if (c.focused)
            rig.service->setActiveConversation(QStringLiteral("bob@localhost"));
        ASSERT_TRUE(runTask(rig.sync->syncHistory()));
        // The expected list has one entry even when the query text is empty: one query without any
        // field set, not no query at all.
        EXPECT_EQ(described(rig.sync->requests), QStringList{c.query});
        EXPECT_EQ(rig.lastFullSync().has_value(), c.fullSyncStored);
        if (c.fullSyncStored) {
            // The time stored is the manual clock's, which has not moved since the rig was built.
            EXPECT_EQ(*rig.lastFullSync(), rig.clock.nowMs());
        }
        // Never reconciled: the 24-hour rule schedules the full pass, except after an empty store's catch-up.
        EXPECT_EQ(rig.sync->fullReconcilePending(), !c.fullSyncStored);
        // Only the focused case with a confirmed message leaves the other chats behind. A focused
        // chat on an empty store or on previews alone defers nothing.
        EXPECT_EQ(rig.sync->pendingGlobalSince().has_value(), c.deferredAllChats);
    }
}

// The first query is the normal catch-up. A second one may follow only from the 45-second timer,
// so the clock goes to 44 s, then 45 s, to fix the delay from both sides.
TEST(SessionCatchUp, FullReconcileRunsFortyFiveSecondsLaterWhenTheLastIsOlderThanADay)
{
    struct Case {
        const char *name;
        std::optional<qint64> lastFullAgo;
        bool reconcile;
    };
    // The limit is strict: an age of exactly 24 hours does not count as older than a day, and a
    // missing time counts as overdue.
    const Case cases[] = {
        {"never reconciled", std::nullopt, true},
        {"23 hours ago", 23 * kHourMs, false},
        {"exactly a day ago", 24 * kHourMs, false},
        {"25 hours ago", 25 * kHourMs, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.store(rig.row(QStringLiteral("carol@localhost"), QStringLiteral("m1"), kNewest));
        // Must be stored before the catch-up, which decides at its end whether to schedule the
        // full pass. For "25 hours ago" the value is the clock minus 90'000'000 ms.
        if (c.lastFullAgo)
            runTask(rig.db->setLastFullMamSyncAt(rig.clock.nowMs() - *c.lastFullAgo));
        ASSERT_TRUE(runTask(rig.sync->syncHistory()));
        ASSERT_EQ(rig.sync->requests.size(), 1u);
        EXPECT_EQ(rig.sync->fullReconcilePending(), c.reconcile);
        // The skip caches stay warm for the pending reconcile and are dropped otherwise.
        EXPECT_EQ(rig.intake->receiptSkipCachesWarm(), c.reconcile);
        rig.advance(44s);
        EXPECT_EQ(rig.sync->requests.size(), 1u);
        rig.advance(1s);
        if (!c.reconcile) {
            EXPECT_EQ(rig.sync->requests.size(), 1u);
            // The remaining checks are about the second query, which these cases must not have.
            continue;
        }
        // The timer only starts the pass. The pending state clears when it has finished, so this
        // is the point from which its results can be read.
        ASSERT_TRUE(waitUntil([&] { return !rig.sync->fullReconcilePending(); }, 5s));
        ASSERT_EQ(rig.sync->requests.size(), 2u);
        // All chats, the default window, unread counts untouched.
        EXPECT_EQ(describe(rig.sync->requests[1]), QStringLiteral("unread=0"));
        // The clock has stood still since the timer fired, so the stored time equals the current
        // reading exactly.
        EXPECT_EQ(rig.lastFullSync(), rig.clock.nowMs());
        EXPECT_FALSE(rig.intake->receiptSkipCachesWarm());
    }
}

// The pass is scheduled with a session and fires without one, so the check has to happen when the
// timer runs out and not just when it is set.
TEST(SessionCatchUp, FullReconcileFindingTheSessionGoneOnlyClearsItsState)
{
    Rig rig;
    rig.store(rig.row(QStringLiteral("carol@localhost"), QStringLiteral("m1"), kNewest));
    ASSERT_TRUE(runTask(rig.sync->syncHistory()));
    ASSERT_TRUE(rig.sync->fullReconcilePending());
    rig.session = false;
    rig.advance(45s);
    ASSERT_TRUE(waitUntil([&] { return !rig.sync->fullReconcilePending(); }, 5s));
    EXPECT_EQ(rig.sync->requests.size(), 1u);
    // Nothing was reconciled, so no time is stored; by the 24-hour rule the next catch-up then
    // schedules the full pass again.
    EXPECT_FALSE(rig.lastFullSync().has_value());
    EXPECT_FALSE(rig.intake->receiptSkipCachesWarm());
}

// The query's exception must not leave syncHistory: the task completes, the error goes to the log,
// and the clean-up still takes place.
TEST(SessionCatchUp, AFailedQueryIsLoggedAndTheCachesAreCleared)
{
    Rig rig;
    rig.store(rig.row(QStringLiteral("carol@localhost"), QStringLiteral("m1"), kNewest));
    // A full sync just now means no reconcile gets scheduled. A pending one would keep the caches
    // warm and hide whether the failure path clears them.
    runTask(rig.db->setLastFullMamSyncAt(rig.clock.nowMs()));
    rig.sync->queriesFail = true;
    ASSERT_TRUE(runTask(rig.sync->syncHistory()));
    EXPECT_TRUE(std::any_of(rig.log.begin(), rig.log.end(), [](const QString &l) {
        return l.startsWith(QStringLiteral("[syncHistory] archive query failed"));
    })) << rig.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(rig.intake->receiptSkipCachesWarm());
}

// The deferred pass looks at the focus each time its timer fires and waits another 30 s while a
// chat is open. Clearing the focus starts it without any movement of the clock.
TEST(DeferredCatchUp, AllChatsPassWaitsWhileAChatStaysFocusedAndRunsWhenTheFocusIsCleared)
{
    const QString since = QStringLiteral("2026-12-18T10:00:00.250Z");
    Rig rig;
    rig.service->setActiveConversation(QStringLiteral("bob@localhost"));
    rig.sync->scheduleDeferredGlobalMam(since);
    // Two separate steps, because the second wait is armed only once the first has fired.
    rig.advance(30s);
    rig.advance(30s);
    EXPECT_TRUE(rig.sync->requests.empty()); // held back in steps of 30 s
    EXPECT_EQ(rig.sync->pendingGlobalSince(), since);
    rig.service->setActiveConversation(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return !rig.sync->requests.empty(); }, 5s));
    EXPECT_EQ(described(rig.sync->requests), QStringList{QStringLiteral("since=") + since});
    EXPECT_FALSE(rig.sync->pendingGlobalSince());
    // Long enough for two more rounds of the timer, so one left running would show up as a second
    // query.
    rig.advance(60s);
    EXPECT_EQ(rig.sync->requests.size(), 1u); // the timer was cancelled
}

// Without a session the timer fires but sends nothing and keeps the since bound. Scheduling again
// with a session starts a new full delay of 30 s.
TEST(DeferredCatchUp, AllChatsPassRunsAfterThirtySecondsOnlyWithASession)
{
    const QString since = QStringLiteral("2026-12-18T10:00:00.250Z");
    Rig rig;
    rig.session = false;
    rig.sync->scheduleDeferredGlobalMam(since);
    rig.advance(30s);
    EXPECT_TRUE(rig.sync->requests.empty());
    EXPECT_EQ(rig.sync->pendingGlobalSince(), since); // kept for a later run
    rig.session = true;
    rig.sync->scheduleDeferredGlobalMam(since);
    // At 29 s nothing may be sent yet, which shows that the delay counts from the second
    // scheduling.
    rig.advance(29s);
    EXPECT_TRUE(rig.sync->requests.empty());
    rig.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return !rig.sync->requests.empty(); }, 5s));
    EXPECT_EQ(described(rig.sync->requests), QStringList{QStringLiteral("since=") + since});
}

// Each chat holds one message, so that message is its newest. The pass notes the time of each
// resent marker by chat, and both the list of chats and the ten-minute pause are read from those
// notes.
TEST(ReadMarkers, ResentForRecentChatsWhoseNewestMessageIsReadAndIncomingAtMostEveryTenMinutes)
{
    Rig rig;
    // Kept aside because the clock moves on below, and the notes of the first pass are compared
    // with it.
    const qint64 now = rig.clock.nowMs();
    struct Chat {
        const char *peer;
        qint64 ago;
        bool outgoing;
        bool read;
        bool resent;
    };
    // Each left-out row breaks one rule: unread, outgoing or too old, the limit lying between 47
    // and 49 hours. The feedback chat is incoming, read and recent like the first row, and is
    // still left out.
    const Chat chats[] = {
        {"read@localhost", kHourMs, false, true, true},
        {"unread@localhost", kHourMs, false, false, false},
        {"mine@localhost", kHourMs, true, false, false},
        {"feedback@localhost", kHourMs, false, true, false},
        {"edge@localhost", 47 * kHourMs, false, true, true},
        {"stale@localhost", 49 * kHourMs, false, true, false},
    };
    QStringList expected;
    for (const Chat &c : chats) {
        rig.store(rig.row(QString::fromLatin1(c.peer), QStringLiteral("id-") + QString::fromLatin1(c.peer),
                          now - c.ago, c.outgoing, c.read));
        if (c.resent)
            expected << QString::fromLatin1(c.peer);
    }
    ASSERT_TRUE(runTask(rig.sync->resendReadMarkersOnReconnect()));
    QStringList sent = rig.sync->markerResentAt().keys();
    sent.sort();
    // Both lists are sorted, so neither the order of the notes nor that of the table matters.
    expected.sort();
    EXPECT_EQ(sent, expected);

    // Within ten minutes nothing is sent again; after them it is.
    rig.advance(9min);
    ASSERT_TRUE(runTask(rig.sync->resendReadMarkersOnReconnect()));
    // Nine minutes after the first pass the note still carries the old time, so this chat was
    // skipped.
    EXPECT_EQ(rig.sync->markerResentAt().value(QStringLiteral("read@localhost")), now);
    // Nine and two make eleven minutes since the marker was sent. The skipped pass in between did
    // not restart the pause.
    rig.advance(2min);
    ASSERT_TRUE(runTask(rig.sync->resendReadMarkersOnReconnect()));
    EXPECT_EQ(rig.sync->markerResentAt().value(QStringLiteral("read@localhost")), rig.clock.nowMs());

    // Without a session nothing is sent.
    Rig offline;
    // An incoming, read message one second old would qualify, so only the missing session can hold
    // the marker back.
    offline.store(offline.row(QStringLiteral("read@localhost"), QStringLiteral("r1"), offline.clock.nowMs() - 1000));
    offline.session = false;
    ASSERT_TRUE(runTask(offline.sync->resendReadMarkersOnReconnect()));
    EXPECT_TRUE(offline.sync->markerResentAt().isEmpty());
}

// The repair waits 45 s, queries from the oldest stored message and then marks the store as done.
// The mark is set whether or not the query threw, and it stops every later call for that store.
TEST(OrderRepair, RunsOnceFortyFiveSecondsAfterAStartWithMessagesAndIsDoneEvenWhenItsQueryFailed)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "query fails" : "query succeeds");
        Rig rig;
        // The oldest row sets the bound as it stands: 10:10 less one hour is 09:10:00.250, without
        // the ten-minute margin of the session start.
        rig.store(rig.row(QStringLiteral("carol@localhost"), QStringLiteral("first"), kNewest - kHourMs));
        rig.store(rig.row(QStringLiteral("carol@localhost"), QStringLiteral("second"), kNewest));
        rig.sync->queriesFail = fails;
        QCoro::Task<> repair = rig.sync->repairOrderingOnce();
        // Wait for the timer before moving the clock. If the clock moved first, the 45 s would
        // count from the later time and the steps below would miss it.
        ASSERT_TRUE(rig.waitsFor(45s));
        rig.advance(44s);
        EXPECT_TRUE(rig.sync->requests.empty());
        rig.advance(1s);
        // Returns once the repair has finished, so its mark and its log line can be checked
        // directly.
        ASSERT_TRUE(runTask(std::move(repair)));
        // A failed read falls back to false, so it cannot pass for a finished repair.
        EXPECT_TRUE(runTask(rig.db->orderRepairDone()).value_or(false));
        // The whole stored range, from the oldest message, without unread counts.
        EXPECT_EQ(described(rig.sync->requests),
                  QStringList{QStringLiteral("since=2026-12-18T09:10:00.250Z unread=0")});
        EXPECT_EQ(rig.log.filter(QStringLiteral("[orderRepair] ")).size(), fails ? 1 : 0);
        // Never again for this store.
        QCoro::Task<> again = rig.sync->repairOrderingOnce();
        // Gives the second call real time to read the mark, and to arm a timer if it wrongly
        // wanted one.
        spinFor(50ms);
        EXPECT_FALSE(rig.clock.hasTimerDueIn(45'000));
        rig.advance(45s);
        ASSERT_TRUE(runTask(std::move(again)));
        EXPECT_EQ(rig.sync->requests.size(), 1u);
    }

    // An empty store has nothing to repair and stays unmarked.
    Rig empty;
    // The wait of 45 s comes before the look at the messages, so an empty store waits as well.
    QCoro::Task<> repair = empty.sync->repairOrderingOnce();
    ASSERT_TRUE(empty.waitsFor(45s));
    empty.advance(45s);
    ASSERT_TRUE(runTask(std::move(repair)));
    EXPECT_TRUE(empty.sync->requests.empty());
    // The fallback is true here, so that a failed read fails the check instead of looking like an
    // unmarked store.
    EXPECT_FALSE(runTask(empty.db->orderRepairDone()).value_or(true));
}

// An incoming message from bob as an archive result delivers it. The server's id differs from the
// sender's, and localId is the one the tests look rows up by.
MessageEvent archived(const QString &id, qint64 at)
{
    MessageEvent e;
    e.jid = QStringLiteral("bob@localhost");
    e.originId = id;
    e.localId = id;
    e.messageId = QStringLiteral("sid-") + id;
    e.body = id;
    e.serverStamp = at;
    e.fromArchive = true;
    return e;
}

// The limit of 1000 is far above the 84 rows the largest test stores, so nothing is cut off. A
// failed read counts as 0.
int storedCount(Rig &rig)
{
    return int(runTask(rig.db->getMessages(QStringLiteral("bob@localhost"), 1000)).value_or(QList<ChatMessage>()).size());
}

// Two ways to start a flush are checked, the timer and the full queue. The commit count shows how
// the rows were grouped, since each batch is one transaction.
TEST(ArchiveIntake, FlushesAtFortyQueuedOrSixteenMillisecondsAfterTheFirstInOneTransaction)
{
    Rig rig;
    int n = 0;
    // Below the threshold the queue waits for the timer.
    for (int i = 0; i < 39; ++i) {
        ++n;
        rig.intake->queueArchivePersist(archived(QStringLiteral("a%1").arg(n), kNewest + n));
    }
    EXPECT_EQ(rig.service->parts().archiveIntake().archivePersistQueued(), 39);
    ASSERT_TRUE(waitUntil([&] { return storedCount(rig) == 39; }, 5s));
    // 39 rows in one commit: the batch is written as a whole, not row by row.
    EXPECT_EQ(rig.commits, 1);

    // The 40th starts the flush at once.
    for (int i = 0; i < 40; ++i) {
        ++n;
        rig.intake->queueArchivePersist(archived(QStringLiteral("a%1").arg(n), kNewest + n));
    }
    // Read right after the 40th call, without running the event loop, so the flush took the queue
    // over within that call.
    EXPECT_EQ(rig.service->parts().archiveIntake().archivePersistQueued(), 0);
    // What arrives while that flush writes is stored by the same flush, as a further batch.
    for (int i = 0; i < 5; ++i) {
        ++n;
        rig.intake->queueArchivePersist(archived(QStringLiteral("a%1").arg(n), kNewest + n));
    }
    // Awaits the flush already running, including the five late rows, so the counts below are
    // final.
    ASSERT_TRUE(runTask(rig.intake->flushArchivePersist()));
    // 39 by the timer, 40 by the threshold and 5 during the write make 84.
    EXPECT_EQ(storedCount(rig), 84);
    EXPECT_EQ(rig.commits, 3);

    // A copy of a message stored complete changes nothing: its local correction stays.
    auto row = runTask(rig.db->getByLocalId(QStringLiteral("a1"))).value_or(std::nullopt);
    ASSERT_TRUE(row);
    // a1 was the first message queued, so it has been in the store since the first batch.
    row->body = QStringLiteral("corrected");
    row->isEdited = true;
    ASSERT_TRUE(runTask(rig.db->upsertMessage(*row)).has_value());
    // Taken after the correction, whose own write is a commit too.
    const int commitsBefore = rig.commits;
    rig.intake->queueArchivePersist(archived(QStringLiteral("a1"), kNewest + 1));
    ASSERT_TRUE(runTask(rig.intake->flushArchivePersist()));
    EXPECT_EQ(runTask(rig.db->getByLocalId(QStringLiteral("a1"))).value_or(std::nullopt)->body.toStdString(),
              "corrected");
    // The known copy is dropped before a transaction is opened, so not even an empty commit
    // follows.
    EXPECT_EQ(rig.commits, commitsBefore);
}

// The handler reads the queue during the publish itself. A length of 1 there means the message was
// already queued but not yet stored when listeners saw it.
TEST(ArchiveIntake, AnArchiveMessageIsPublishedWhenQueuedAndStoredAfterwards)
{
    Rig rig;
    std::vector<int> queuedAtPublish;
    QObject::connect(rig.service.get(), &XmppService::events, rig.service.get(), [&](const XmppEvent &e) {
        if (typeOf(e) == XmppEventType::message)
            queuedAtPublish.push_back(rig.service->parts().archiveIntake().archivePersistQueued());
    });
    ASSERT_TRUE(runTask(rig.service->parts().merge().handleIncoming(archived(QStringLiteral("p1"), kNewest))));
    EXPECT_EQ(queuedAtPublish, std::vector<int>{1});
    EXPECT_EQ(rig.service->archiveTailTsFor(QStringLiteral("bob@localhost")), kNewest);
    ASSERT_TRUE(waitUntil([&] { return storedCount(rig) == 1; }, 5s));
    // An older result does not move the newest server time back.
    ASSERT_TRUE(runTask(rig.service->parts().merge().handleIncoming(archived(QStringLiteral("p0"), kNewest - 5000))));
    EXPECT_EQ(rig.service->archiveTailTsFor(QStringLiteral("bob@localhost")), kNewest);
}

// Two outgoing messages are stored, one displayed (status 2) and one only delivered (status 1). A
// receipt is queued only if it would raise the stored status or if its message is unknown.
TEST(ArchiveIntake, LoadedSkipCachesDropReceiptsTheStoreAlreadyReflects)
{
    Rig rig;
    ChatMessage read = rig.row(QStringLiteral("bob@localhost"), QStringLiteral("o-read"), kNewest, true);
    read.deliveryStatus = 2;
    // Gives the row a second id, since a receipt may name a message by either one.
    read.stanzaId = QStringLiteral("s-read");
    ChatMessage delivered = rig.row(QStringLiteral("bob@localhost"), QStringLiteral("o-delivered"), kNewest, true);
    delivered.deliveryStatus = 1;
    rig.store(read);
    rig.store(delivered);

    struct Case {
        XmppEventType type;
        const char *id;
        bool queued;
    };
    // Displayed includes delivered: both receipts for o-read are dropped, while o-delivered still
    // takes the step from 1 to 2.
    const Case cases[] = {
        {XmppEventType::displayed, "o-read", false},
        {XmppEventType::delivered, "o-read", false},
        {XmppEventType::displayed, "s-read", false}, // known by its stanza id too
        {XmppEventType::displayed, "o-delivered", true},
        {XmppEventType::delivered, "o-delivered", false},
        {XmppEventType::delivered, "unknown", true},
        {XmppEventType::delivered, "", false}, // no id: nothing to apply
    };
    // Must follow the writes above, because the caches are filled from what the store holds at
    // this moment.
    ASSERT_TRUE(runTask(rig.intake->warmReceiptSkipCaches()));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(xmppEventTypeName(c.type)) + " " + c.id);
        // The queue is not emptied between cases, so each case is measured by its difference.
        // After the last one, two receipts are waiting.
        const auto before = rig.intake->archiveReceiptsQueued();
        const QString jid = QStringLiteral("bob@localhost");
        const QString id = QString::fromLatin1(c.id);
        const XmppEvent e = c.type == XmppEventType::displayed
            ? XmppEvent(DisplayedEvent{.jid = jid, .messageId = id, .fromArchive = true})
            : XmppEvent(DeliveredEvent{.jid = jid, .messageId = id, .fromArchive = true});
        rig.intake->queueArchiveReceipt(e);
        EXPECT_EQ(rig.intake->archiveReceiptsQueued() - before, c.queued ? 1 : 0);
    }
    // Applies the queued receipts and leaves the queue empty, which the absolute count at the end
    // relies on.
    ASSERT_TRUE(runTask(rig.intake->flushArchiveReceipts()));
    EXPECT_EQ(runTask(rig.db->getByLocalId(QStringLiteral("o-delivered"))).value_or(std::nullopt)->deliveryStatus, 2);

    // Outside a catch-up nothing is skipped by cache.
    rig.intake->clearReceiptSkipCaches();
    DisplayedEvent again;
    again.jid = QStringLiteral("bob@localhost");
    again.messageId = QStringLiteral("o-read");
    again.fromArchive = true;
    // The same receipt was dropped in the first case. With the caches cleared it is queued,
    // although the store already has it as displayed.
    rig.intake->queueArchiveReceipt(again);
    EXPECT_EQ(rig.intake->archiveReceiptsQueued(), 1);
}

// Overlapping queries are counted by depth. The flag goes up with the first begin and down with
// the last end, and that last end stores the queue before it signals.
TEST(ArchiveIntake, SyncingFlagTurnsFalseOnceAfterTheLastOverlappingQueryIsStored)
{
    Rig rig;
    // An end without a begin must neither signal nor take the depth below zero, or the next begin
    // would start from a wrong count.
    ASSERT_TRUE(runTask(rig.sync->endArchiveSync())); // never begun: nothing
    EXPECT_TRUE(rig.syncing.empty());
    EXPECT_EQ(rig.service->archiveSyncDepth(), 0);

    rig.sync->beginArchiveSync();
    rig.sync->beginArchiveSync();
    // Three messages stay far below the threshold of 40, so no flush starts from the queue's
    // length.
    for (int i = 1; i <= 3; ++i)
        rig.intake->queueArchivePersist(archived(QStringLiteral("f%1").arg(i), kNewest + i));
    // The depth falls from two to one: one query is still running, so the flag stays up and only
    // the first signal is on record.
    ASSERT_TRUE(runTask(rig.sync->endArchiveSync()));
    EXPECT_EQ(rig.syncing, std::vector<bool>{true});
    ASSERT_TRUE(runTask(rig.sync->endArchiveSync()));
    EXPECT_EQ(rig.syncing, (std::vector<bool>{true, false}));
    // Noted inside the signal's handler, so the queue was empty when listeners heard of the end,
    // not just some time later.
    EXPECT_EQ(rig.queuedAtSyncEnd, 0);
    EXPECT_EQ(storedCount(rig), 3); // stored before the flag fell
}

} // namespace
} // namespace ostrel::test
