// The call controller on a clock that only moves when the test says so.
#include "data/network/call/call_cubit.h"
#include "../network/manual_clock.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Runs whole calls through the controller on a manual clock and checks the published state, the
// call log and the timers left behind. A test builds a Rig, starts a call, moves the clock with
// advance() and then reads state() or log(). Time stands still between advances, so step times can
// be pinned to the millisecond. The Rig also records each state the controller emits, which lets a
// test prove that a request published nothing. The last tests cover the helpers for time text,
// peers, state copies and preferences.
struct Rig {
    Rig()
    {
        QObject::connect(&cubit, &CallCubit::stateChanged, [this](const CallState &s) { states.push_back(s); });
    }
    // Must stay above cubit: members are built in declaration order and destroyed in reverse, and
    // the cubit is given this clock's address.
    ManualClock clock{1'700'000'000'000};
    CallCubit cubit{&clock};
    std::vector<CallState> states;
    const CallPeer bob = CallPeer::of(QStringLiteral("bob@localhost"), QStringLiteral(" bob "));
};

} // namespace

TEST(CallCubit, SimulatedOutgoingCallRunsToItsHistoryEntryAndBackToIdle)
{
    Rig r;
    r.cubit.startOutgoing(r.bob);
    EXPECT_TRUE(r.cubit.state().active);
    EXPECT_EQ(r.cubit.state().status, CallStatus::ringing);
    EXPECT_EQ(r.cubit.state().peer, (CallPeer{"bob@localhost", "bob", "B"}));
    // 1799 ms and then 1 ms pin the step from ringing to connecting at exactly 1800 ms.
    r.clock.advance(1799ms);
    EXPECT_EQ(r.cubit.state().status, CallStatus::ringing);
    r.clock.advance(1ms);
    EXPECT_EQ(r.cubit.state().status, CallStatus::connecting);
    r.clock.advance(2000ms);
    EXPECT_EQ(r.cubit.state().status, CallStatus::active);
    EXPECT_EQ(r.cubit.state().startedAt, QDateTime::fromMSecsSinceEpoch(r.clock.nowMs()));
    EXPECT_EQ(r.cubit.state().quality, 3);
    // Elapsed time counts whole seconds, so 5500 ms after the call became active reads 5, not 6.
    r.clock.advance(5500ms);
    EXPECT_EQ(r.cubit.state().elapsed, 5);
    EXPECT_EQ(formatCallTime(r.cubit.state().elapsed), QStringLiteral("0:05"));

    r.cubit.end();
    EXPECT_EQ(r.cubit.state().status, CallStatus::ended);
    EXPECT_EQ(r.cubit.state().endReason, CallEndReason::ended);
    ASSERT_EQ(r.cubit.log().size(), 1);
    const CallLogEntry entry = r.cubit.log().front();
    EXPECT_EQ(entry.outcome, CallOutcome::completed);
    EXPECT_EQ(entry.durationSeconds, 5);
    EXPECT_EQ(entry.direction, CallDirection::outgoing);
    // The id comes from the time of end(), in milliseconds times 1000. The clock has moved 1800 +
    // 2000 + 5500 = 9300 ms by then, giving call_1700000009300000.
    EXPECT_EQ(entry.id, QStringLiteral("call_%1").arg(r.clock.nowMs() * 1000));
    EXPECT_EQ(r.cubit.logValue(), r.cubit.log());

    // Ending again while ended does nothing: no second entry, no timer restart.
    r.clock.advance(600ms);
    r.cubit.end();
    EXPECT_EQ(r.cubit.log().size(), 1);
    // This is 1100 ms after the first end() but only 500 ms after the second, so the return to
    // idle is counted from the first.
    r.clock.advance(500ms);
    EXPECT_EQ(r.cubit.state(), CallState::idle);
    r.cubit.end();
    EXPECT_EQ(r.cubit.log().size(), 1);
    EXPECT_EQ(r.clock.msUntilNextTimer(), -1);
}

TEST(CallCubit, OutcomesAndDurations)
{
    // How far a call gets before end(); the activeFor duration in a row matters only for the path
    // of the same name.
    enum class Path { ringing, answeredNotActive, activeFor };
    const struct {
        const char *what;
        CallDirection direction;
        Path path;
        std::chrono::milliseconds activeFor;
        CallEndReason reason;
        CallOutcome outcome;
        int duration;
    } cases[] = {
        {"incoming declined", CallDirection::incoming, Path::ringing, 0ms, CallEndReason::declined, CallOutcome::declined, 0},
        {"incoming ended by caller", CallDirection::incoming, Path::ringing, 0ms, CallEndReason::ended, CallOutcome::missed, 0},
        {"incoming answered, never active", CallDirection::incoming, Path::answeredNotActive, 0ms, CallEndReason::ended, CallOutcome::missed, 0},
        {"outgoing ended while ringing", CallDirection::outgoing, Path::ringing, 0ms, CallEndReason::ended, CallOutcome::canceled, 0},
        {"outgoing busy", CallDirection::outgoing, Path::ringing, 0ms, CallEndReason::busy, CallOutcome::busy, 0},
        {"outgoing no answer", CallDirection::outgoing, Path::ringing, 0ms, CallEndReason::noAnswer, CallOutcome::noAnswer, 0},
        {"outgoing canceled", CallDirection::outgoing, Path::ringing, 0ms, CallEndReason::canceled, CallOutcome::canceled, 0},
        {"active under a second", CallDirection::outgoing, Path::activeFor, 400ms, CallEndReason::ended, CallOutcome::completed, 0},
        {"active 1.5 s, before a tick counts", CallDirection::incoming, Path::activeFor, 1500ms, CallEndReason::ended, CallOutcome::completed, 1},
        {"active 75 s", CallDirection::incoming, Path::activeFor, 75'000ms, CallEndReason::ended, CallOutcome::completed, 75},
        {"active then declined", CallDirection::incoming, Path::activeFor, 3000ms, CallEndReason::declined, CallOutcome::declined, 3},
    };
    // A fresh Rig for each row keeps the log at one entry, so front() is the call under test.
    for (const auto &c : cases) {
        Rig r;
        // Passing false leaves out the timed simulation, so the row alone decides when the call
        // connects and becomes active.
        if (c.direction == CallDirection::outgoing)
            r.cubit.startOutgoing(r.bob, false);
        else
            r.cubit.simulateIncoming(r.bob);
        if (c.path == Path::answeredNotActive) {
            r.cubit.answer(false);
        } else if (c.path == Path::activeFor) {
            if (c.direction == CallDirection::incoming)
                r.cubit.answer(false);
            else
                r.cubit.markConnecting();
            r.cubit.markActive();
            r.clock.advance(c.activeFor);
        }
        // The outcome depends on more than the reason: ended gives missed for an unanswered
        // incoming call, canceled for a ringing outgoing one and completed once active. A declined
        // reason stays declined even after 3 s of talk, and the duration is still kept.
        r.cubit.end(c.reason);
        ASSERT_EQ(r.cubit.log().size(), 1) << c.what;
        EXPECT_EQ(r.cubit.log().front().outcome, c.outcome) << c.what;
        EXPECT_EQ(r.cubit.log().front().durationSeconds, c.duration) << c.what;
        EXPECT_EQ(r.cubit.log().front().direction, c.direction) << c.what;
    }
}

TEST(CallCubit, ControlsActOnlyWhereTheyApply)
{
    Rig r;
    // Idle: nothing moves.
    r.cubit.toggleMute();
    r.cubit.toggleMinimize();
    r.cubit.setReconnecting(true);
    r.cubit.answer();
    // The recorder gets every emission, so an empty list shows that the idle calls published
    // nothing, not merely that the state looks the same.
    EXPECT_TRUE(r.states.empty());

    r.cubit.simulateIncoming(r.bob);
    r.cubit.toggleMinimize();
    EXPECT_FALSE(r.cubit.state().minimized) << "a ringing incoming call cannot be minimised";
    r.cubit.answer();
    r.clock.advance(700ms);
    EXPECT_EQ(r.cubit.state().status, CallStatus::active);
    r.cubit.toggleMinimize();
    EXPECT_TRUE(r.cubit.state().minimized);
    r.cubit.expand();
    EXPECT_FALSE(r.cubit.state().minimized);
    r.cubit.toggleMute();
    r.cubit.toggleSpeaker();
    EXPECT_TRUE(r.cubit.state().muted);
    EXPECT_TRUE(r.cubit.state().speaker);

    // A reconnection drops the quality to 1 for the rest of the call.
    r.cubit.setReconnecting(true);
    EXPECT_EQ(r.cubit.state().quality, 1);
    r.cubit.setReconnecting(false);
    EXPECT_FALSE(r.cubit.state().reconnecting);
    EXPECT_EQ(r.cubit.state().quality, 1);

    // Equal states are not published again.
    const auto before = r.states.size();
    r.cubit.setSafetyKey({"a", "b", "c", "d"}, false);
    r.cubit.setSafetyKey({"a", "b", "c", "d"}, false);
    // Two identical keys add one state; the next call differs only in its verified flag.
    EXPECT_EQ(r.states.size(), before + 1);
    r.cubit.setSafetyKey({"a", "b", "c", "d"}, true);
    EXPECT_TRUE(r.cubit.state().safetyVerified);

    r.cubit.end();
    r.cubit.toggleMinimize();
    EXPECT_FALSE(r.cubit.state().minimized);
    EXPECT_FALSE(r.cubit.state().canMinimize());
}

TEST(CallCubit, NewCallIsNotCutByThePendingReturnToIdle)
{
    Rig r;
    r.cubit.startOutgoing(r.bob, false);
    r.cubit.end();
    r.clock.advance(500ms);
    const CallPeer carol = CallPeer::of(QStringLiteral("carol@localhost"), QString());
    r.cubit.simulateIncoming(carol);
    // The return to idle was pending when carol's call came in. These 5000 ms run well past its
    // due time, so a timer left over from the first call would show here as an idle state.
    r.clock.advance(5000ms);
    EXPECT_TRUE(r.cubit.state().active);
    EXPECT_EQ(r.cubit.state().peer, carol);
    EXPECT_EQ(r.cubit.state().status, CallStatus::ringing);

    // A simulated call's steps do not run into a call that moved on.
    r.cubit.startOutgoing(r.bob);
    r.cubit.end();
    // Long enough for both simulated steps, 1800 + 2000 = 3800 ms, so a leftover step would have
    // fired before the idle check.
    r.clock.advance(4000ms);
    EXPECT_EQ(r.cubit.state(), CallState::idle);
    EXPECT_EQ(r.cubit.log().size(), 2);
    EXPECT_EQ(r.cubit.log().front().outcome, CallOutcome::canceled);

    r.cubit.close();
    r.cubit.simulateIncoming(carol);
    EXPECT_FALSE(r.cubit.state().active) << "nothing is published after close";
}

TEST(CallHelpers, FormatCallTimeAndPeers)
{
    // Minutes never roll over into hours: 4503 s is 75 * 60 + 3, shown as 75:03. Negative input is
    // shown as zero.
    const std::pair<qint64, const char *> times[] = {{-3, "0:00"}, {0, "0:00"}, {5, "0:05"}, {760, "12:40"},
                                                      {3600, "60:00"}, {4503, "75:03"}};
    for (const auto &[seconds, text] : times)
        EXPECT_EQ(formatCallTime(seconds), QLatin1String(text)) << seconds;

    // A blank name falls back to the address, but the initial becomes a question mark and is not
    // taken from the address.
    EXPECT_EQ(CallPeer::of("bob@x", "   "), (CallPeer{"bob@x", "bob@x", "?"}));
    // The name is trimmed before its first letter is taken, and upper-casing works beyond ASCII.
    EXPECT_EQ(CallPeer::of("bob@x", " émile "), (CallPeer{"bob@x", "émile", "É"}));
    EXPECT_EQ(CallState::idle.peer.initial, QStringLiteral("?"));

    CallState s = CallState::idle;
    s.startedAt = QDateTime::fromMSecsSinceEpoch(1000);
    s.endReason = CallEndReason::busy;
    // Only status is named here; fields left out of the initialiser must carry over from the
    // source state.
    const CallState copy = s.copyWith({.status = CallStatus::active});
    EXPECT_EQ(copy.startedAt, s.startedAt) << "copyWith keeps startedAt";
    EXPECT_EQ(copy.endReason, s.endReason) << "copyWith keeps endReason";
}

TEST(CallHelpers, PreferencesStartAtTheDefaultsAndNotifyChanges)
{
    // The preferences are one shared instance for the process, so this holds only while no earlier
    // test has left them changed.
    EXPECT_EQ(CallPrefs::value(), (CallPrefsData{false, true, true}));
    int changes = 0;
    const auto c = QObject::connect(&CallPrefs::instance(), &CallPrefs::valueChanged, [&](const CallPrefsData &) { ++changes; });
    CallPrefs::setValue({.lowData = true});
    CallPrefs::setValue({.lowData = true});
    EXPECT_TRUE(CallPrefs::value().lowData);
    // The second, equal setValue() must not notify.
    EXPECT_EQ(changes, 1);
    // Puts the defaults back for later tests in the same process.
    CallPrefs::setValue({});
    // The lambda holds a reference to the local counter while the shared instance lives on, so the
    // connection must be cut before this function returns.
    QObject::disconnect(c);
}
