// The chat state manager's inputs: construction, the two store queries with their debounce and catch-up hold,
// the service's states, dispatch and close.
#include "chat_bloc_harness.h"

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kBob = QStringLiteral("bob@localhost");
const QString kCarol = QStringLiteral("carol@localhost");
const QString kDave = QStringLiteral("dave@localhost");

// Keeps the list's order, so a comparison with its result checks the sorting as well as the
// membership.
QStringList jids(const ChatState &s)
{
    QStringList out;
    for (const auto &session : s.sessions)
        out << session->remoteJid;
    return out;
}

// The activity values run against the expected order on purpose: the own conversation has the
// lowest, 100, yet comes first, and Dave has the highest, 400, yet is absent because he was marked
// deleted. Bob at 300 and Carol at 200 then follow by latest activity.
TEST(ChatBlocTest, ConstructionListsOwnConversationFirstAndHidesDeleted)
{
    BlocRig rig;
    runTask(rig.db->upsertSession(makeSession(kCarol, 200)));
    runTask(rig.db->upsertSession(makeSession(kOwn, 100)));
    runTask(rig.db->upsertSession(makeSession(kBob, 300)));
    runTask(rig.db->upsertSession(makeSession(kDave, 400)));
    runTask(rig.db->markConversationDeleted(kDave, 1000, std::nullopt));

    rig.start();
    EXPECT_EQ(rig.state().ownJid, kOwn);
    // The store's rows arrive only once the event loop runs, so the list is still empty right
    // after construction.
    EXPECT_TRUE(rig.state().sessions.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return rig.state().rosterEpoch >= 2; }));
    EXPECT_EQ(jids(rig.state()), (QStringList{kOwn, kBob, kCarol}));
    EXPECT_EQ(rig.state().connectionStatus, ConnectionStatus::disconnected);
}

TEST(ChatBlocTest, UnchangedConversationsKeepTheirObjects)
{
    BlocRig rig;
    runTask(rig.db->upsertSession(makeSession(kBob, 300)));
    runTask(rig.db->upsertSession(makeSession(kCarol, 200)));
    rig.start();
    ASSERT_TRUE(waitUntil([&] { return rig.state().sessions.size() == 2; }));
    // Keeps the pointers of the first result. The comparisons below are therefore about object
    // identity, not about equal content.
    const auto before = rig.state().sessions;

    // Only the unread count changes, from 0 to 3. Activity stays at 200, so Carol remains at index
    // 1 behind Bob and the indexes below still mean the same conversations.
    runTask(rig.db->upsertSession(makeSession(kCarol, 200, 3)));
    ASSERT_TRUE(waitUntil([&] { return rig.state().sessions.size() == 2 && rig.state().sessions[1] != before[1]; }));
    EXPECT_EQ(rig.state().sessions[0], before[0]);
    EXPECT_EQ(rig.state().sessions[1]->unreadCount, 3);
}

// Conversation rows that arrive during catch-up are held until either 120 ms pass on the manual
// clock or catch-up ends, whichever is first, and are applied once in total. With 50 ms the epoch
// stays at E until the end flush makes it E+1; with 130 ms the timer makes it E+1 and the end
// finds nothing left to apply.
TEST(ChatBlocTest, ConversationQueryDuringCatchUp)
{
    struct Case {
        const char *name;
        std::chrono::milliseconds quietBeforeEnd;
        qint64 appliedBeforeEnd; // applications of the held rows before catch-up ends
    };
    const Case cases[] = {
        {"catch-up ends 50 ms later: applied once by the end flush", 50ms, 0},
        {"120 ms of quiet during catch-up: applied by the timer", 130ms, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BlocRig rig;
        rig.start();
        ASSERT_TRUE(waitUntil([&] { return rig.state().rosterEpoch >= 2; }));
        // Start-up results must be in before the epoch is read, or a late one would be counted as
        // an application of the held rows.
        rig.settle();
        const qint64 epoch = rig.state().rosterEpoch;

        rig.beginCatchUp();
        runTask(rig.db->upsertSession(makeSession(kBob, 300)));
        ASSERT_TRUE(waitUntil([&] { return rig.bloc->holdsRosterRows(); }));
        // Real time passes here but the manual clock stands still, so the hold cannot run out and
        // the epoch must not move.
        rig.settle();
        EXPECT_EQ(rig.state().rosterEpoch, epoch);

        rig.clock.advance(c.quietBeforeEnd);
        rig.settle();
        EXPECT_EQ(rig.state().rosterEpoch, epoch + c.appliedBeforeEnd);

        rig.endCatchUp();
        rig.settle();
        EXPECT_EQ(rig.state().rosterEpoch, epoch + 1);
        EXPECT_EQ(jids(rig.state()), QStringList{kBob});

        // In the first case this brings the clock to 250 ms, well past the 120 ms at which the
        // hold would have run out, so a timer that survived the end flush would show up as a
        // second application.
        rig.clock.advance(200ms);
        rig.settle();
        EXPECT_EQ(rig.state().rosterEpoch, epoch + 1) << "the timer does nothing after the end flush";
    }
}

TEST(ChatBlocTest, OpenChatQueryIsDebouncedAndHeldDuringCatchUp)
{
    BlocRig rig;
    runTask(rig.db->upsertSession(makeSession(kBob, 300)));
    runTask(rig.db->upsertMessage(makeMessage(kBob, 1)));
    rig.start();
    rig.settle();
    rig.open(kBob);
    // `open` returns with the first rows still held, so the debounce has to run out before the
    // message is visible.
    rig.clock.advance(120ms);
    ASSERT_EQ(rig.state().activeMessages.size(), 1);

    // Two results 60 ms apart: only the second is applied, 120 ms after it arrived.
    const qint64 contentEpoch = rig.state().contentEpoch;
    runTask(rig.db->upsertMessage(makeMessage(kBob, 2)));
    // The query delivers the whole window each time, not just the new row: the held count of 2 is
    // messages 1 and 2. Waiting for it also ensures that the debounce has started before the clock
    // moves.
    ASSERT_TRUE(waitUntil([&] { return rig.bloc->heldMessageCount() == 2; }));
    rig.clock.advance(60ms);
    runTask(rig.db->upsertMessage(makeMessage(kBob, 3)));
    ASSERT_TRUE(waitUntil([&] { return rig.bloc->heldMessageCount() == 3; }));
    // The second result restarted the debounce at 60 ms, so it is due at 180 ms. This step reaches
    // 179 ms, past the 120 ms at which the first result alone would have been applied, and the
    // next millisecond completes it.
    rig.clock.advance(119ms);
    EXPECT_EQ(rig.state().activeMessages.size(), 1);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.state().activeMessages.size(), 3);
    EXPECT_EQ(rig.state().contentEpoch, contentEpoch + 1) << "one publication for the burst";

    // During catch-up the rows wait for its end, however long it runs.
    rig.beginCatchUp();
    runTask(rig.db->upsertMessage(makeMessage(kBob, 4)));
    ASSERT_TRUE(waitUntil([&] { return rig.bloc->heldMessageCount() == 4; }));
    rig.clock.advance(5s);
    EXPECT_EQ(rig.state().activeMessages.size(), 3);
    // No timer is pending. Unlike conversation rows, which a timer also releases during catch-up,
    // open chat rows depend on its end alone.
    EXPECT_LT(rig.clock.msUntilNextTimer(), 0);
    rig.endCatchUp();
    // Checked without settling or moving the clock: the held rows are applied by the time
    // `endCatchUp` returns.
    EXPECT_EQ(rig.state().activeMessages.size(), 4);
    EXPECT_EQ(rig.state().activeMessages.first()->localId, makeMessage(kBob, 4).localId);
}

// Rows go straight into `_onRosterWatch`, and the outcome is checked as soon as it returns. A list
// that has other conversations but not Bob closes his chat and raises `messagesEpoch` by one. An
// empty list is not taken as a removal: the chat stays open and the epoch is unchanged.
TEST(ChatBlocTest, OpenChatClosesWhenItsConversationLeavesTheList)
{
    struct Case {
        const char *name;
        QList<ChatSession> rows;
        bool staysOpen;
    };
    const Case cases[] = {
        {"conversation removed while others remain", {makeSession(kCarol, 1)}, false},
        {"no conversation at all", {}, true},
        {"conversation still listed", {makeSession(kCarol, 1), makeSession(kBob, 2)}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BlocRig rig;
        rig.start();
        rig.settle();
        rig.open(kBob);
        const qint64 messagesEpoch = rig.state().messagesEpoch;
        rig.bloc->_onRosterWatch(c.rows);
        EXPECT_EQ(rig.state().activeChatJid.has_value(), c.staysOpen);
        EXPECT_EQ(rig.state().messagesEpoch, messagesEpoch + (c.staysOpen ? 0 : 1));
    }
}

TEST(ChatBlocTest, ServiceStatesBecomeConnectionStatus)
{
    BlocRig rig;
    rig.start();
    struct Step {
        XmppEventType type;
        ConnectionStatus expected;
    };
    // The steps share one manager, so each starts from the status the previous one left. The key
    // backup and link events come while connected and must leave it so; the second reconnecting
    // makes the last disconnected an actual change.
    const Step steps[] = {
        {XmppEventType::reconnecting, ConnectionStatus::connecting},
        {XmppEventType::connected, ConnectionStatus::connected},
        {XmppEventType::keyBackupRequired, ConnectionStatus::connected},
        {XmppEventType::e2eNeedsLink, ConnectionStatus::connected},
        {XmppEventType::authFailed, ConnectionStatus::disconnected},
        {XmppEventType::reconnecting, ConnectionStatus::connecting},
        {XmppEventType::disconnected, ConnectionStatus::disconnected},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(xmppEventTypeName(step.type));
        Q_EMIT rig.service->state(emptyEventOf(step.type));
        EXPECT_EQ(rig.state().connectionStatus, step.expected);
    }
}

TEST(ChatBlocTest, DispatchEmitsOnlyChangedStates)
{
    BlocRig rig;
    rig.start();
    rig.settle();
    // Counted after settling, so that emissions from start-up do not blur the exact counts below.
    const auto base = rig.states.size();

    rig.bloc->dispatch(ConnectionChanged{ConnectionStatus::connecting});
    rig.bloc->dispatch(ConnectionChanged{ConnectionStatus::connecting});
    EXPECT_EQ(rig.states.size(), base + 1) << "an equal state is not emitted again";

    rig.bloc->dispatch(ClearComposerSeed{});
    rig.bloc->dispatch(ClearFeedbackLog{});
    EXPECT_EQ(rig.states.size(), base + 1) << "nothing to clear, nothing emitted";

    rig.open(kBob, QStringLiteral("draft"), QStringLiteral("/tmp/feedback.log"));
    EXPECT_EQ(rig.state().composerSeed, QStringLiteral("draft"));
    rig.bloc->dispatch(ClearComposerSeed{});
    rig.bloc->dispatch(ClearFeedbackLog{});
    EXPECT_FALSE(rig.state().composerSeed);
    EXPECT_FALSE(rig.state().feedbackLogPath);

    auto m = std::make_shared<const ChatMessage>(makeMessage(kBob, 1));
    rig.bloc->dispatch(ReplyMessage{m});
    // Compares pointers: the state holds the very message object that was dispatched.
    EXPECT_EQ(rig.state().replyingTo, m);
    rig.bloc->dispatch(StartEdit{m});
    EXPECT_EQ(rig.state().editingMessage, m);
    // One cancel covers both modes: it ends the edit just started, and no reply is left either.
    rig.bloc->dispatch(CancelReply{});
    EXPECT_FALSE(rig.state().replyingTo);
    EXPECT_FALSE(rig.state().editingMessage);

    rig.bloc->dispatch(CloseChat{});
    EXPECT_FALSE(rig.state().activeChatJid);
    EXPECT_EQ(rig.state().unreadBannerCount, 0);
}

// Closing happens while the open chat's first rows are still held, since the clock has not moved
// since `open`. Afterwards each kind of input is tried: a service event, writes to both queried
// tables, a clock advance beyond the debounce, and a dispatch. None may emit a state or alter the
// status, and no timer may remain.
TEST(ChatBlocTest, NothingReachesAClosedManager)
{
    BlocRig rig;
    runTask(rig.db->upsertSession(makeSession(kBob, 300)));
    rig.start();
    rig.settle();
    rig.open(kBob);
    EXPECT_TRUE(runTask(rig.bloc->close()));
    EXPECT_TRUE(rig.bloc->isClosed());
    // Taken after `close` has finished, so anything emitted while closing is not counted against
    // the closed manager.
    const auto emissions = rig.states.size();

    Q_EMIT rig.service->state(ConnectedEvent{});
    runTask(rig.db->upsertSession(makeSession(kCarol, 400)));
    runTask(rig.db->upsertMessage(makeMessage(kBob, 7)));
    rig.clock.advance(1s);
    rig.settle();
    rig.bloc->dispatch(ConnectionChanged{ConnectionStatus::connected});
    EXPECT_EQ(rig.states.size(), emissions);
    EXPECT_EQ(rig.state().connectionStatus, ConnectionStatus::disconnected);
    EXPECT_LT(rig.clock.msUntilNextTimer(), 0);
}

} // namespace
