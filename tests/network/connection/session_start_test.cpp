// The session start on recorded steps: which step follows which for a new and a resumed stream, that each
// chain step waits for the one before and survives its failure, and that a start stops when its owner goes.
#include "data/network/connection/service_waiter.h"
#include "data/network/connection/session_start.h"
#include "network/manual_clock.h"
#include "support/coro_helpers.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <memory>
#include <stdexcept>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// Replaces every step of the session start with one that writes its name to the trace, so a test
// compares plain lists. Plain steps return at once; task steps can also be held at a gate or made
// to fail. Set held, failing or dropOnConnected before calling onStreamNegotiated, because steps
// read them as they run.
struct Rig {
    explicit Rig(bool noStore = false)
    {
        auto note = [this](const char *name) {
            return [this, name] { trace << QString::fromUtf8(name); };
        };
        auto task = [this](const char *name) {
            // The lambda only passes on the task and is no coroutine itself, so a suspended step
            // does not depend on its captures. run takes the name by value, which keeps it alive
            // in the coroutine's own frame.
            return [this, name]() -> QCoro::Task<> { return run(QString::fromUtf8(name)); };
        };
        SessionStartLink link{
            .sessionStarted = note("sessionStarted"),
            .setSessionReady = note("sessionReady"),
            .resetBackoff = note("resetBackoff"),
            .startServerTime = note("serverTime"),
            .sendInitialPresence = note("initialPresence"),
            .enableCarbons = note("carbons"),
            .bootstrapSubscriptions = task("subscriptions"),
            .announceConnected =
                [this] {
                    trace << QStringLiteral("connected");
                    // Destroys the start from inside one of its own steps, as a listener that ends
                    // the service would.
                    if (dropOnConnected)
                        start.reset();
                },
            .ensureE2eBootstrapped = task("e2eBootstrap"),
            .syncDeletions = task("deletions"),
            .prune = task("prune"),
            .syncHistory = task("history"),
            .resendReadMarkers = task("readMarkers"),
            .repairOrdering = task("orderRepair"),
            .flushOutbox = task("flushOutbox"),
            .resumeCutCatchUp = task("resumeCutCatchUp"),
            .spawn = [this](QCoro::Task<> t, const QString &tag) { spawned.push_back({std::move(t), tag}); },
            .log = [this](xmpp::LogLevel, const QString &line) { log << line; },
        };
        // An empty function stands for "no store": the start has to leave the step out rather than
        // call it.
        if (noStore)
            link.prune = {};
        start = std::make_unique<SessionStart>(std::move(link));
    }

    // A step records itself, waits while it is held and throws when told to.
    QCoro::Task<> run(QString name)
    {
        // Written before any wait or failure, so the trace shows that a step began even if it
        // never finished.
        trace << name;
        if (held == name) {
            gate = std::make_shared<ServiceWaiter<bool>>();
            // The local copy keeps the waiter alive while the step is suspended on it, whatever
            // happens to the member meanwhile.
            auto waiting = gate;
            (void)co_await waiting->wait(clock, std::nullopt);
            // Appears only for a held step, and marks where it went on after the gate opened.
            trace << name + QStringLiteral("Done");
        }
        if (failing == name)
            throw std::runtime_error("boom");
    }

    bool dropOnConnected = false;
    QString held;
    QString failing;
    // Null until the held step has been reached, so complete may be called only after that.
    std::shared_ptr<ServiceWaiter<bool>> gate;
    ManualClock clock{0};
    QStringList trace;
    QStringList log;
    // Keeps the spawned tasks with their tags, so a test can check which log tag each kind of work
    // runs under.
    std::vector<std::pair<QCoro::Task<>, QString>> spawned;
    // Declared last and so destroyed first, while the trace, log and clock its steps use still
    // exist.
    std::unique_ptr<SessionStart> start;
};

// The nine steps that new and resumed streams share, up to and including the e2e bootstrap. What
// follows them differs by case.
const QStringList kAnnounced = {
    QStringLiteral("sessionStarted"), QStringLiteral("sessionReady"), QStringLiteral("resetBackoff"),
    QStringLiteral("serverTime"),     QStringLiteral("initialPresence"), QStringLiteral("carbons"),
    QStringLiteral("subscriptions"),  QStringLiteral("connected"),    QStringLiteral("e2eBootstrap"),
};

// No step waits here, so the whole chain has run when onStreamNegotiated returns, and the trace
// can be compared at once and in full.
TEST(SessionStart, NewAndResumedStreamsRunTheirStepsInOrder)
{
    struct Case {
        const char *name;
        bool resumed;
        bool noStore;
        QStringList chain;
    };
    const std::vector<Case> cases = {
        {"new session", false, false,
         {QStringLiteral("deletions"), QStringLiteral("prune"), QStringLiteral("history"), QStringLiteral("readMarkers"),
          QStringLiteral("orderRepair"), QStringLiteral("flushOutbox")}},
        {"new session without a store", false, true,
         {QStringLiteral("deletions"), QStringLiteral("history"), QStringLiteral("readMarkers"),
          QStringLiteral("orderRepair"), QStringLiteral("flushOutbox")}},
        {"resumed stream", true, false, {QStringLiteral("resumeCutCatchUp"), QStringLiteral("flushOutbox")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.noStore);
        rig.start->onStreamNegotiated(c.resumed);
        EXPECT_EQ(rig.trace, kAnnounced + c.chain) << rig.trace.join(u' ').toStdString();
        QStringList tags;
        for (const auto &spawned : rig.spawned)
            tags << spawned.second;
        // Both lists are sorted because only the set of tags matters, not the order of spawning.
        // Repeats still count: a new session needs [syncHistory] twice.
        tags.sort();
        QStringList expected = {QStringLiteral("[e2e]"), QStringLiteral("[presence]"), QStringLiteral("[send]"),
                                QStringLiteral("[syncHistory] ")};
        if (!c.resumed)
            expected << QStringLiteral("[orderRepair] ") << QStringLiteral("[syncHistory] ");
        expected.sort();
        EXPECT_EQ(tags, expected);
        EXPECT_TRUE(rig.log.isEmpty());
    }
}

// Holds one step at a time and checks that the trace stops there, then opens the gate and expects
// the chain to reach its end.
TEST(SessionStart, EachCatchUpStepWaitsForTheOneBefore)
{
    for (const char *step : {"deletions", "prune", "history"}) {
        SCOPED_TRACE(step);
        Rig rig;
        rig.held = QString::fromUtf8(step);
        rig.start->onStreamNegotiated(false);
        EXPECT_EQ(rig.trace.last(), rig.held);
        // Real time for a following step to slip in, so the second check is more than a repeat of
        // the first.
        spinFor(50ms);
        EXPECT_EQ(rig.trace.last(), rig.held);
        EXPECT_FALSE(rig.trace.contains(QStringLiteral("flushOutbox")));
        rig.gate->complete(true);
        ASSERT_TRUE(waitUntil([&] { return rig.trace.contains(QStringLiteral("flushOutbox")); }, 2s));
        // Nothing may stand between a step and its end. With deletions held, for example, its name
        // is entry 9 and deletionsDone entry 10.
        EXPECT_EQ(rig.trace.indexOf(rig.held + QStringLiteral("Done")), rig.trace.indexOf(rig.held) + 1);
    }
}

// The step throws inside its task; the chain catches it, writes one log line and goes on.
TEST(SessionStart, AFailingCatchUpStepIsLoggedAndTheNextStillRuns)
{
    // A failing prune is logged under the same tag as the deletions, not under one of its own.
    const struct {
        const char *step, *tag;
    } cases[] = {
        {"deletions", "[syncDeletedConversations] "},
        {"prune", "[syncDeletedConversations] "},
        {"history", "[syncHistory] "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        Rig rig;
        rig.failing = QString::fromUtf8(c.step);
        rig.start->onStreamNegotiated(false);
        EXPECT_EQ(rig.trace.last(), QStringLiteral("flushOutbox"));
        // Nine shared steps and six of the chain make 15. The failing step is among them, since it
        // records its name before it throws.
        EXPECT_EQ(rig.trace.size(), kAnnounced.size() + 6);
        EXPECT_EQ(rig.log, QStringList{QString::fromUtf8(c.tag) + QStringLiteral("failed: boom")});
    }
}

// Two ways for the start to disappear: during a plain step, and while a chain step is suspended.
// In both, the code that resumes has to notice and stop.
TEST(SessionStart, NothingFollowsOnceTheStartIsGone)
{
    {
        // The connected announcement's listener ends the service.
        Rig rig;
        rig.dropOnConnected = true;
        rig.start->onStreamNegotiated(false);
        // The next shared step would be e2eBootstrap, so its absence shows that the rest was
        // dropped at once.
        EXPECT_EQ(rig.trace.last(), QStringLiteral("connected"));
    }
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed);
        Rig rig;
        // The first chain step of each kind of stream, so that everything after it is still to
        // come when the start goes.
        rig.held = resumed ? QStringLiteral("resumeCutCatchUp") : QStringLiteral("deletions");
        rig.start->onStreamNegotiated(resumed);
        // Only the start goes. The gate, the trace and the spawned tasks belong to the rig, so the
        // held step can still be released.
        rig.start.reset();
        rig.gate->complete(true);
        spinFor(50ms);
        // The step itself runs to its end, but no further step is called after it.
        EXPECT_EQ(rig.trace.last(), rig.held + QStringLiteral("Done"));
        EXPECT_FALSE(rig.trace.contains(QStringLiteral("flushOutbox")));
    }
}

} // namespace
} // namespace ostrel::test
