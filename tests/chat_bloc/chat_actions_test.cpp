// Sending and message actions, own and peer presence, and the notices and nudges of incoming messages, on a
// real store, a service that is never connected, a memory secure store and a fake host end of "ostrel/push".
#include "chat_bloc_harness.h"
#include "network/host/push_host_fake.h"

#include "data/network/outgoing/message_actions.h"
#include "data/network/presence/presence_store.h"

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Drives the chat bloc with dispatched actions and emitted service events, then checks the state
// it publishes, the rows in the store and the calls that reach the host. A test typically fills
// the store, starts the rig, lets it settle and opens a chat before it acts. Timers run on the
// rig's own clock, so debounces and delivery timeouts pass when a test advances it. Epoch counters
// in the state are compared with values saved before the action, which shows how often something
// was repainted and not just that it changed.
const QString kBob = QStringLiteral("bob@localhost");
const QString kCarol = QStringLiteral("carol@localhost");

// The id depends on nothing but the chat and the number, so a test can name a seeded row without
// keeping the message.
QString idOf(const QString &chat, int n)
{
    return makeMessage(chat, n).localId;
}

// Hands out the very object the state holds, so comparing two results compares identity and shows
// whether a message was replaced. The result is null when the id is outside the shown window, and
// callers dereference it unchecked, so they must pass ids that are on display.
MessageRef shownMessage(const BlocRig &rig, const QString &localId)
{
    for (const MessageRef &m : rig.state().activeMessages) {
        if (m->localId == localId)
            return m;
    }
    return {};
}

// Looks at the store and not at the shown window, so it also works for chats that are not open. It
// reads at most 100 rows, and a read that yields no result counts as an empty list.
QList<ChatMessage> outgoingIn(BlocRig &rig, const QString &chat)
{
    QList<ChatMessage> out;
    for (const ChatMessage &m : runTask(rig.db->getMessages(chat, 100)).value_or(QList<ChatMessage>())) {
        if (m.isOutgoing)
            out << m;
    }
    return out;
}

// Lets queued query results arrive and applies them past the debounce.
void applyQuery(BlocRig &rig)
{
    rig.settle();
    // The results have to be in before the clock moves, since advancing it can end only a debounce
    // that has already begun. The settle after it delivers what the timer released.
    rig.clock.advance(ChatBloc::kWatchDebounce);
    rig.settle();
}

// Runs a step whose delivery waits on the service clock for a session that never comes.
void finish(BlocRig &rig, QCoro::Task<> task)
{
    // Shared ownership, because the coroutine can outlive this function when the wait below gives
    // up; references to locals would then dangle.
    auto done = std::make_shared<bool>(false);
    auto error = std::make_shared<std::exception_ptr>();
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary lambda, which is gone after this
    // statement while the coroutine may still be suspended.
    [](QCoro::Task<> t, std::shared_ptr<bool> d, std::shared_ptr<std::exception_ptr> e) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            *e = std::current_exception();
        }
        *d = true;
    }(std::move(task), done, error);
    // Each poll moves the service clock by one second, so a delivery waiting for a session runs
    // into its timeout without real waiting. The flag is also set after an exception, so a failing
    // step ends the wait and is caught by the check below.
    ASSERT_TRUE(waitUntil([&] {
        if (!*done)
            rig.clock.advance(1s);
        return *done;
    }));
    ASSERT_FALSE(*error);
}

// The origin id is the same for each event built here, and the notice tests expect it back as the
// notification id.
MessageEvent incoming(const QString &from, const QString &body)
{
    MessageEvent e;
    e.jid = from;
    e.body = body;
    e.originId = QStringLiteral("origin-1");
    return e;
}

// --- sending

TEST(ChatSendTest, SendingFromAHistoryWindowReturnsToTheNewestMessages)
{
    BlocRig rig;
    // With 400 messages, number 20 lies far enough back that revealing it has to move the window
    // into history.
    rig.seed(kBob, 1, 400);
    rig.start();
    rig.settle();
    rig.open(kBob);
    runTask(rig.bloc->revealMessage(idOf(kBob, 20)));
    ASSERT_TRUE(rig.bloc->browsingHistory());
    // A message that arrives while history is shown must be counted as new and must not pull the
    // window down.
    rig.seed(kBob, 401, 401);
    ASSERT_TRUE(waitUntil([&] {
        rig.clock.advance(120ms);
        return rig.state().anchoredNewCount == 1;
    }));
    // Taken while the history window is still up, because message 20 leaves the shown list once
    // sending returns to the newest messages.
    const auto quoted = shownMessage(rig, idOf(kBob, 20));
    rig.bloc->dispatch(ReplyMessage{quoted});
    const ChatState before = rig.state();

    finish(rig, rig.bloc->submitMessage(QStringLiteral("back to now"), quoted->stanzaId));
    EXPECT_FALSE(rig.bloc->browsingHistory());
    // Exactly one step: a second scroll request for the same send would fail here.
    EXPECT_EQ(rig.state().scrollToBottomEpoch, before.scrollToBottomEpoch + 1);
    EXPECT_EQ(rig.state().anchoredNewCount, 0);
    EXPECT_FALSE(rig.state().replyingTo);
    ASSERT_EQ(outgoingIn(rig, kBob).size(), 1);

    // The newest messages come back, then the sent one joins them.
    ASSERT_TRUE(waitUntil([&] {
        // The window is refilled by queries that pass through the debounce, and the sent message
        // may come in a later round than the old ones, so each poll applies another round.
        applyQuery(rig);
        const auto &w = rig.state().activeMessages;
        return !w.isEmpty() && w.first()->body == QStringLiteral("back to now");
    }));
    EXPECT_GT(rig.state().messagesEpoch, before.messagesEpoch);
    EXPECT_GT(rig.state().contentEpoch, before.contentEpoch);
    // The list runs from newest to oldest, so the sent message is at 0 and number 401, which
    // arrived during browsing, directly follows it at 1.
    EXPECT_EQ(rig.state().activeMessages[1]->localId, idOf(kBob, 401));
}

TEST(ChatSendTest, QuickRepliesAndBlankTexts)
{
    BlocRig rig;
    rig.seed(kBob, 1, 3);
    rig.start();
    rig.settle();
    rig.open(kBob);
    const auto quoted = shownMessage(rig, idOf(kBob, 3));
    // Reply and edit are both set, so that a quick reply which resets either of them is noticed.
    rig.bloc->dispatch(ReplyMessage{quoted});
    rig.bloc->dispatch(StartEdit{quoted});
    const ChatState before = rig.state();

    // A quick reply to another chat leaves the open chat's composer alone.
    rig.bloc->dispatch(SendMessage{QStringLiteral("on my way"), kCarol});
    // Only the stored row is awaited; the delivery itself is still waiting on the clock at this
    // point.
    ASSERT_TRUE(waitUntil([&] { return outgoingIn(rig, kCarol).size() == 1; }));
    rig.clock.advance(10s); // the delivery gives up waiting for a session
    rig.settle();
    EXPECT_EQ(rig.state().replyingTo, quoted);
    EXPECT_EQ(rig.state().editingMessage, quoted);
    EXPECT_EQ(rig.state().scrollToBottomEpoch, before.scrollToBottomEpoch);

    // Only blanks: nothing is sent, nothing changes.
    for (const QString &blank : {QStringLiteral("   "), QStringLiteral("\n\t"), QString()}) {
        // Blank text is tried through the dispatched action and through the direct call, since
        // both are ways into sending. Without a target address the message would go to the open
        // chat, which is why Bob's rows are checked below.
        rig.bloc->dispatch(SendMessage{blank});
        runTask(rig.bloc->submitMessage(blank, std::nullopt));
    }
    rig.settle();
    EXPECT_TRUE(outgoingIn(rig, kBob).isEmpty());
    EXPECT_EQ(rig.state().scrollToBottomEpoch, before.scrollToBottomEpoch);
    EXPECT_EQ(rig.state().replyingTo, quoted);
}

// --- reactions

TEST(ChatReactionTest, TogglingTwiceAddsThenRemovesTheOwnReaction)
{
    BlocRig rig;
    rig.seed(kBob, 1, 5);
    rig.start();
    rig.settle();
    rig.open(kBob);
    // The copied list keeps the old objects alive, so an equal pointer later really means the same
    // object and not a reused address.
    const QList<MessageRef> shown = rig.state().activeMessages;

    // The same toggle runs twice: the first pass must leave the set {+1}, the second the empty
    // set.
    for (const QStringList &expected : {QStringList{QStringLiteral("+1")}, QStringList{}}) {
        SCOPED_TRACE(expected.join(',').toStdString());
        const qint64 contentEpoch = rig.state().contentEpoch;
        rig.bloc->dispatch(ToggleReaction{shownMessage(rig, idOf(kBob, 4)), QStringLiteral("+1")});
        // Counted from a value saved in this pass, so each toggle has to bring its own repaint.
        ASSERT_TRUE(waitUntil([&] { return rig.state().contentEpoch == contentEpoch + 1; }));
        EXPECT_EQ(shownMessage(rig, idOf(kBob, 4))->myReactions(), expected);
        EXPECT_EQ(rig.stored(idOf(kBob, 4))->myReactions(), expected);
        // Only the changed message is a new object.
        for (qsizetype i = 0; i < shown.size(); ++i) {
            // Comparing by index works because a reaction does not reorder the list.
            if (shown[i]->localId != idOf(kBob, 4)) {
                EXPECT_EQ(rig.state().activeMessages[i], shown[i]);
            }
        }
    }
    // Two toggles leave one pending entry, not two: the later set replaces the earlier one. It
    // still has to be sent although it is empty, since it carries the removal.
    EXPECT_EQ(rig.service->parts().messageActions().pendingReactionCount(), 1)
        << "the newest own set waits for the session";

    // A retracted message takes no reaction.
    ChatMessage gone = *shownMessage(rig, idOf(kBob, 5));
    // Only this copy is retracted while the stored row is not, so the refusal has to come from the
    // message carried by the action.
    gone.retract();
    const qint64 contentEpoch = rig.state().contentEpoch;
    rig.bloc->dispatch(ToggleReaction{std::make_shared<const ChatMessage>(gone), QStringLiteral("+1")});
    rig.settle();
    EXPECT_EQ(rig.state().contentEpoch, contentEpoch);
}

TEST(ChatReactionTest, PeerReactionsRepaintAtOnceOrOnceWhenCatchUpEnds)
{
    BlocRig rig;
    rig.seed(kBob, 1, 5);
    rig.start();
    rig.settle();
    rig.open(kBob);
    // Applies query results left over from opening the chat, so that no late repaint disturbs the
    // exact counts below.
    applyQuery(rig);
    auto reaction = [](const QString &target, QStringList emojis) {
        ReactionsEvent e;
        e.jid = kBob;
        e.messageId = target;
        e.reactionEmojis = std::move(emojis);
        return e;
    };

    qint64 contentEpoch = rig.state().contentEpoch;
    Q_EMIT rig.service->events(reaction(idOf(kBob, 2), {QStringLiteral("x")}));
    // Checked without waiting: the state has to be updated by the time the emit returns.
    EXPECT_EQ(rig.state().contentEpoch, contentEpoch + 1);
    EXPECT_EQ(shownMessage(rig, idOf(kBob, 2))->reactions().size(), 1u);

    rig.beginCatchUp();
    const auto emissions = rig.states.size();
    contentEpoch = rig.state().contentEpoch;
    Q_EMIT rig.service->events(reaction(idOf(kBob, 3), {QStringLiteral("a")}));
    // An event carries the peer's whole set and replaces the previous one, so {a} followed by {a,
    // b} must end as a and b with Bob once under each.
    Q_EMIT rig.service->events(reaction(idOf(kBob, 3), {QStringLiteral("a"), QStringLiteral("b")}));
    Q_EMIT rig.service->events(reaction(QStringLiteral("not-shown"), {QStringLiteral("c")}));
    EXPECT_EQ(rig.states.size(), emissions) << "no repaint during catch-up";
    rig.endCatchUp();
    // Three events were held back, one of them for a message that is not shown, and together they
    // cause a single emission and a single content step.
    EXPECT_EQ(rig.states.size(), emissions + 1);
    EXPECT_EQ(rig.state().contentEpoch, contentEpoch + 1);
    const ReactionMap expected{{QStringLiteral("a"), {kBob}}, {QStringLiteral("b"), {kBob}}};
    EXPECT_EQ(shownMessage(rig, idOf(kBob, 3))->reactions(), expected);
}

// --- retry, deletion, forward, call log

TEST(ChatActionTest, RetryResendsOnlyFailedOwnMessages)
{
    BlocRig rig;
    struct Case {
        int n;
        bool outgoing;
        qint64 status;
        qint64 after;
    };
    // Only number 4 is both outgoing and at status 3, so it alone goes back to 0. Number 3 has the
    // same status but is incoming and must stay at 3.
    const Case cases[] = {{1, true, 0, 0}, {2, true, 2, 2}, {3, false, 3, 3}, {4, true, 3, 0}};
    for (const auto &c : cases) {
        ChatMessage m = makeMessage(kBob, c.n);
        m.isOutgoing = c.outgoing;
        m.deliveryStatus = c.status;
        runTask(rig.db->upsertMessage(m));
    }
    rig.start();
    rig.settle();
    for (const auto &c : cases)
        rig.bloc->dispatch(RetryMessage{std::make_shared<const ChatMessage>(*rig.stored(idOf(kBob, c.n)))});
    // Waits for the one row that changes, then settles, so that a wrong change to the other rows
    // has time to show. The clock stands still, so the retry cannot time out and leave 0 again.
    ASSERT_TRUE(waitUntil([&] { return rig.stored(idOf(kBob, 4))->deliveryStatus == 0; }));
    rig.settle();
    for (const auto &c : cases)
        EXPECT_EQ(rig.stored(idOf(kBob, c.n))->deliveryStatus, c.after) << c.n;
}

TEST(ChatActionTest, DeletingAConversation)
{
    BlocRig rig;
    runTask(rig.db->upsertSession(makeSession(kBob, 300)));
    runTask(rig.db->upsertSession(makeSession(kCarol, 200)));
    rig.seed(kBob, 1, 3);
    rig.start();
    rig.settle();

    // Without an address and without an open chat: nothing.
    const auto emissions = rig.states.size();
    rig.bloc->dispatch(DeleteConversation{});
    rig.settle();
    EXPECT_EQ(rig.states.size(), emissions);
    // The fallback is the value that fails the check, so a query without a result cannot pass as
    // "not deleted". The later check uses false for the same reason.
    EXPECT_FALSE(runTask(rig.db->isConversationDeleted(kBob)).value_or(true));

    // The open chat: wiped under a deletion mark, the chat closes and the list drops it.
    rig.open(kBob);
    // Sets a reply so that closing the chat has something to clear.
    rig.bloc->dispatch(ReplyMessage{rig.state().activeMessages.first()});
    rig.bloc->dispatch(DeleteConversation{});
    ASSERT_TRUE(waitUntil([&] { return !rig.state().activeChatJid; }));
    EXPECT_TRUE(rig.state().activeMessages.isEmpty());
    EXPECT_FALSE(rig.state().replyingTo);
    EXPECT_TRUE(runTask(rig.db->isConversationDeleted(kBob)).value_or(false));
    // The session list is refreshed separately from closing the chat, so it gets a wait of its
    // own.
    EXPECT_TRUE(waitUntil([&] {
        return std::none_of(rig.state().sessions.begin(), rig.state().sessions.end(),
                            [](const SessionRef &s) { return s->remoteJid == kBob; });
    }));
}

TEST(ChatActionTest, ForwardingPicksTheBodyAndOpensTheTarget)
{
    struct Case {
        const char *name;
        QString body;
        std::optional<QString> mime;
        QString comment;
        QString expectedBody;
    };
    const QString url = QStringLiteral("https://files.example/a.jpg");
    const Case cases[] = {
        {"an image without body or comment forwards its address", QString(), QStringLiteral("image/jpeg"), QString(), url},
        {"a voice note without body forwards an empty body", QString(), QStringLiteral("audio/mp4"), QString(), QString()},
        {"a comment goes as the body", QStringLiteral("look"), QStringLiteral("image/jpeg"), QStringLiteral(" see this "),
         QStringLiteral("see this")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps Carol's chat empty, so exactly one outgoing row is
        // expected each time.
        BlocRig rig;
        ChatMessage source = makeMessage(kBob, 1);
        source.body = c.body;
        source.attachmentUrl = url;
        source.attachmentMime = c.mime;
        runTask(rig.db->upsertMessage(source));
        rig.start();
        rig.settle();
        rig.open(kBob);
        // The target is given without a domain and must be completed to carol@localhost. The
        // comment " see this " is trimmed and takes the place of the original body "look".
        rig.bloc->dispatch(ForwardMessage{rig.state().activeMessages.first(), QStringLiteral("carol"), c.comment});
        // The active chat changes before its local messages are necessarily loaded, so both
        // conditions are awaited before the store is read.
        ASSERT_TRUE(waitUntil([&] { return rig.state().activeChatJid == kCarol && rig.bloc->localHydrated(); }));
        const auto sent = outgoingIn(rig, kCarol);
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent.first().body, c.expectedBody);
        EXPECT_EQ(sent.first().attachmentUrl, url);
    }
}

TEST(ChatActionTest, FinishedCallsAreLoggedIntoThePeersChat)
{
    BlocRig rig;
    runTask(rig.db->upsertSession(makeSession(kBob, 300)));
    rig.start();
    rig.settle();
    CallLogEntry entry;
    // The stored message id is "call_" plus the entry id, so "call_42" becomes "call_call_42".
    entry.id = QStringLiteral("call_42");
    entry.peer.jid = kBob;
    entry.direction = CallDirection::incoming;
    entry.outcome = CallOutcome::noAnswer;
    entry.durationSeconds = 0;
    entry.time = QDateTime::fromMSecsSinceEpoch(1'700'000'500'000);
    const qint64 rosterEpoch = rig.state().rosterEpoch;
    rig.bloc->dispatch(LogCall{entry});
    ASSERT_TRUE(waitUntil([&] { return rig.stored(QStringLiteral("call_call_42")).has_value(); }));
    const ChatMessage logged = *rig.stored(QStringLiteral("call_call_42"));
    // For an incoming call the peer is the sender and this account the recipient. The row is
    // marked read, even for a call nobody answered.
    EXPECT_EQ(logged.chatJid, kBob);
    EXPECT_EQ(logged.fromJid, kBob);
    EXPECT_EQ(logged.toJid, kOwn);
    EXPECT_FALSE(logged.isOutgoing);
    EXPECT_TRUE(logged.isRead);
    EXPECT_EQ(logged.deliveryStatus, 2);
    EXPECT_EQ(logged.callOutcome, QStringLiteral("noAnswer"));
    EXPECT_EQ(logged.callDirection, QStringLiteral("incoming"));
    EXPECT_EQ(logged.timestamp, 1'700'000'500'000);
    EXPECT_TRUE(waitUntil([&] { return rig.state().rosterEpoch > rosterEpoch; }));

    // No peer, no entry.
    entry.id = QStringLiteral("call_43");
    // The rest of the entry stays valid, so the missing peer is the one reason why nothing may be
    // stored.
    entry.peer.jid.clear();
    rig.bloc->dispatch(LogCall{entry});
    rig.settle();
    EXPECT_FALSE(rig.stored(QStringLiteral("call_call_43")));
}

// --- own and peer presence

TEST(ChatPresenceTest, OwnStatusIsStoredAndRestoredAtTheNextConnect)
{
    BlocRig rig;
    rig.start();
    rig.settle();
    // Nothing stored: the empty value is shown.
    Q_EMIT rig.service->state(ConnectedEvent{});
    // A null pointer means that no status has been loaded yet, while an empty StoredPresence means
    // that loading found nothing. The two must stay distinct.
    ASSERT_TRUE(waitUntil([&] { return rig.state().ownPresence != nullptr; }));
    EXPECT_EQ(*rig.state().ownPresence, StoredPresence{});

    rig.bloc->dispatch(SetOwnPresence{QStringLiteral("away"), QStringLiteral("lunch"), false,
                                      QStringLiteral("coffee"), QStringLiteral("espresso")});
    const StoredPresence set = *rig.state().ownPresence;
    EXPECT_EQ(set.standardId, QStringLiteral("away"));
    EXPECT_EQ(set.xStatus, QStringLiteral("lunch"));
    EXPECT_EQ(set.updatedAt, rig.service->serverNowMs());
    // The state changes at once but the write finishes later; closing before it is done could
    // leave the restart with nothing to restore.
    ASSERT_TRUE(waitUntil([&] { return rig.secure->items().contains(kOwnPresenceKey); }));

    // A restart: a new manager on the same secure store adopts the status at connect.
    runTask(rig.bloc->close());
    rig.start();
    rig.settle();
    // Starting alone must not show the stored status; it is adopted at the connect that follows.
    EXPECT_FALSE(rig.state().ownPresence);
    Q_EMIT rig.service->state(ConnectedEvent{});
    ASSERT_TRUE(waitUntil([&] { return rig.state().ownPresence != nullptr; }));
    EXPECT_EQ(*rig.state().ownPresence, set);

    // A status set here is newer than the stored one and survives a later connect.
    rig.clock.advance(1s);
    rig.bloc->dispatch(SetOwnPresence{QStringLiteral("dnd")});
    const StoredPresence newer = *rig.state().ownPresence;
    // Makes the secure store fail, so the status can survive the connect only if the value in
    // memory is kept.
    rig.secure->setFailure(QStringLiteral("locked"));
    Q_EMIT rig.service->state(ConnectedEvent{});
    rig.settle();
    EXPECT_EQ(*rig.state().ownPresence, newer);
}

TEST(ChatPresenceTest, OtherDevicesStatusIsAdoptedOnlyWhenNewer)
{
    BlocRig rig;
    rig.start();
    rig.settle();
    rig.bloc->dispatch(SetOwnPresence{QStringLiteral("away"), QStringLiteral("here")});
    const qint64 setAt = rig.state().ownPresence->updatedAt;
    auto fromOtherDevice = [](std::optional<qint64> at, bool clear = false) {
        OwnPresenceEvent e;
        e.jid = kOwn;
        e.show = QStringLiteral("dnd");
        e.statusText = QStringLiteral("meeting");
        e.presenceAt = at;
        e.presenceClear = clear;
        return e;
    };

    // Older, equal and missing timestamps are all ignored: an event must be strictly newer than
    // the current status to replace it.
    for (const std::optional<qint64> at : {std::optional<qint64>(setAt - 1), std::optional<qint64>(setAt),
                                           std::optional<qint64>()}) {
        Q_EMIT rig.service->events(fromOtherDevice(at));
        rig.settle();
        EXPECT_EQ(rig.state().ownPresence->standardId, QStringLiteral("away"));
    }

    Q_EMIT rig.service->events(fromOtherDevice(setAt + 10));
    ASSERT_TRUE(waitUntil([&] { return rig.state().ownPresence->standardId == QStringLiteral("dnd"); }));
    EXPECT_EQ(rig.state().ownPresence->xStatus, QStringLiteral("meeting"));
    EXPECT_EQ(rig.state().ownPresence->updatedAt, setAt + 10);
    // Read through a separate store object on the same secure storage, which shows that an adopted
    // status is saved and not just displayed.
    EXPECT_EQ(runTask(PresenceStore(rig.secure).load()).value_or(StoredPresence{}).standardId, QStringLiteral("dnd"));

    // The event still carries dnd and "meeting", yet the clear flag wins and everything but the
    // timestamp is emptied. The kept timestamp lets later events still be compared by age.
    Q_EMIT rig.service->events(fromOtherDevice(setAt + 20, true));
    StoredPresence cleared;
    cleared.updatedAt = setAt + 20;
    ASSERT_TRUE(waitUntil([&] { return *rig.state().ownPresence == cleared; }));
}

TEST(ChatPresenceTest, EveryPeerPresenceListsTheConversationsAgain)
{
    BlocRig rig;
    runTask(rig.db->upsertSession(makeSession(kBob, 300)));
    rig.start();
    rig.settle();
    for (const bool available : {true, false}) {
        const qint64 rosterEpoch = rig.state().rosterEpoch;
        PresenceEvent e;
        // The presence comes from a full address with a resource, while the session is stored
        // under the bare one, so the resource must not get in the way.
        e.jid = kBob + QStringLiteral("/laptop");
        e.available = available;
        Q_EMIT rig.service->events(e);
        EXPECT_TRUE(waitUntil([&] { return rig.state().rosterEpoch == rosterEpoch + 1; }));
    }
}

// Every contact's presence at once, as at sign-in: the roster epoch rises by at least 1 for each presence
// (the store's own changes add to it), and the last list shows every presence stored before its event came.
TEST(ChatPresenceTest, ABurstOfPresencesRaisesTheRosterEpochForEachAndShowsThemAll)
{
    constexpr int kPeers = 40;
    BlocRig rig;
    QStringList peers;
    for (int i = 0; i < kPeers; ++i) {
        peers << QStringLiteral("peer%1@localhost").arg(i);
        runTask(rig.db->upsertSession(makeSession(peers.last(), 100 + i)));
    }
    rig.start();
    rig.settle();
    // Connected: the presence shown is the one stored.
    Q_EMIT rig.service->state(XmppEvent(ConnectedEvent{}));
    // Work caused by the connect has to finish before the epoch is saved, or it would count
    // towards the burst.
    rig.settle();
    const qint64 rosterEpoch = rig.state().rosterEpoch;
    for (const QString &peer : std::as_const(peers)) {
        // The test writes the row itself and waits for it before emitting, so each event finds its
        // presence already in the store.
        runTask(rig.db->setSessionPresence(peer, true, false, std::nullopt, std::nullopt, std::nullopt, false,
                                           std::nullopt, std::nullopt));
        PresenceEvent e;
        e.jid = peer + QStringLiteral("/laptop");
        e.available = true;
        Q_EMIT rig.service->events(e);
    }
    ASSERT_TRUE(waitUntil([&] { return rig.state().rosterEpoch >= rosterEpoch + kPeers; }));
    rig.settle();
    int online = 0;
    for (const SessionRef &s : rig.state().sessions)
        online += s->isOnline ? 1 : 0;
    EXPECT_EQ(online, kPeers);
}

// --- notices and nudges

struct NoticeCase {
    const char *name;
    std::optional<bool> focused; // none: no answer
    bool focusFails;
    // An empty value stands for a host that gives no answer, which must be handled differently
    // from a definite false.
    std::optional<bool> visible;
    bool custom;
    bool showInFocus;
    QString from;
    QString body;
    enum Kind { none, system, inApp } expected;
};

// Turns one table row into a running bloc. The host callbacks have to be in place before start(),
// and Bob's chat is open in each case. Carol has a session with a display name, so her notices can
// show it, while other senders fall back to the local part of their address.
struct NoticeRig : BlocRig {
    explicit NoticeRig(const NoticeCase &c, bool preview)
    {
        push.answer(QStringLiteral("showLocal"));
        push.answer(QStringLiteral("clearChat"));
        host.isWindowFocused = [c]() -> QCoro::Task<std::optional<bool>> {
            // The lambda is a coroutine because of its co_return, so the exception reaches the
            // caller when the task is awaited, not when the callback is called.
            if (c.focusFails)
                throw std::runtime_error("no window");
            co_return c.focused;
        };
        host.isWindowVisible = [c]() -> QCoro::Task<std::optional<bool>> { co_return c.visible; };
        host.wantsInAppNotifications = [c] { return c.custom; };
        host.showInFocus = [c] { return c.showInFocus; };
        host.showPreview = [preview] { return preview; };
        // Records text, id, chat and title in that order, which differs from the order used by
        // shown(), so the two expected lists cannot be shared.
        host.showInAppNotification = [this](const QString &text, const QString &id, const QString &chat,
                                            const QString &title) { inApp << QStringList{text, id, chat, title}; };
        ChatSession carol = makeSession(kCarol, 100);
        carol.displayName = QStringLiteral("Caroline");
        runTask(db->upsertSession(carol));
        start();
        settle();
        open(kBob);
    }
    // title, body, jid, id of every system notification
    QList<QStringList> shown() const
    {
        QList<QStringList> out;
        for (const HostCall &call : push.callsOf(QStringLiteral("showLocal"))) {
            const QVariantMap m = call.arguments.toMap();
            out << QStringList{m.value(QStringLiteral("title")).toString(), m.value(QStringLiteral("body")).toString(),
                               m.value(QStringLiteral("jid")).toString(), m.value(QStringLiteral("id")).toString()};
        }
        return out;
    }
    FakePushHost push;
    QList<QStringList> inApp;
};

TEST(ChatNoticeTest, NoticeDecisionTable)
{
    const QString dave = QStringLiteral("dave@localhost");
    const QString hi = QStringLiteral("hi there");
    // A focused window with show-in-focus off gets nothing; with it on, only the open chat stays
    // quiet. An unfocused window, a failing query or a missing answer counts as not focused, so
    // even the open chat gets a notice. With custom notices the in-app form is used unless the
    // window is definitely not visible: false gives a system notice, no answer gives in-app. The
    // nudge row also shows that spaces and case are ignored.
    const NoticeCase cases[] = {
        {"focused, show-in-focus, other chat", true, false, true, false, true, kCarol, hi, NoticeCase::system},
        {"focused, show-in-focus, open chat", true, false, true, false, true, kBob, hi, NoticeCase::none},
        {"focused, show-in-focus off", true, false, true, false, false, kCarol, hi, NoticeCase::none},
        {"background, open chat", false, false, true, false, false, kBob, hi, NoticeCase::system},
        {"custom, visible but not focused", false, false, true, true, false, kCarol, hi, NoticeCase::inApp},
        {"custom, minimised", false, false, false, true, false, kCarol, hi, NoticeCase::system},
        {"custom, no visibility answer", false, false, std::nullopt, true, false, kCarol, hi, NoticeCase::inApp},
        {"custom, focused, show-in-focus, other chat", true, false, true, true, true, kCarol, hi, NoticeCase::inApp},
        {"focus query fails", true, true, true, false, false, kBob, hi, NoticeCase::system},
        {"no focus answer", std::nullopt, false, true, false, false, kBob, hi, NoticeCase::system},
        {"a nudge", false, false, false, false, false, kCarol, QStringLiteral(" *NUDGE* "), NoticeCase::none},
        {"peer without conversation", false, false, false, false, false, dave, hi, NoticeCase::system},
    };
    for (const bool preview : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (preview ? "" : ", previews off"));
            NoticeRig rig(c, preview);
            Q_EMIT rig.service->events(incoming(c.from + QStringLiteral("/phone"), c.body));
            // Only a system notice is awaited. For the other outcomes settling has to be enough,
            // since there may be nothing to wait for.
            if (c.expected == NoticeCase::system) {
                ASSERT_TRUE(waitUntil([&] { return !rig.shown().isEmpty(); }));
            }
            rig.settle();
            // With previews off the real text must not appear in either kind of notice.
            const QString text = preview ? hi : QStringLiteral("New message");
            const QString title = c.from == kCarol ? QStringLiteral("Caroline") : localpart(c.from);
            // The address is expected without "/phone", although the event came from the full one.
            const QStringList expected{title, text, c.from, QStringLiteral("origin-1")};
            const QList<QStringList> system{expected};
            // Both lists are compared in full for each case, so a notice shown twice or through
            // both routes fails.
            EXPECT_EQ(rig.shown(), c.expected == NoticeCase::system ? system : QList<QStringList>{});
            const QList<QStringList> inApp{QStringList{text, QStringLiteral("origin-1"), c.from, title}};
            EXPECT_EQ(rig.inApp, c.expected == NoticeCase::inApp ? inApp : QList<QStringList>{});
        }
    }
}

TEST(ChatNoticeTest, NoNoticeForOwnArchivedOrCorrectedMessages)
{
    // An unfocused window and a chat that is not open would normally give a system notice, so
    // silence here is due to the kind of message. The photo at the end proves that this rig can
    // notify.
    const NoticeCase background{"background", false, false, false, false, false, kCarol, QString(), NoticeCase::none};
    NoticeRig rig(background, true);
    MessageEvent own = incoming(kCarol, QStringLiteral("a"));
    own.outgoing = true;
    MessageEvent archived = incoming(kCarol, QStringLiteral("b"));
    archived.fromArchive = true;
    const EditedEvent corrected{.jid = kCarol, .body = QStringLiteral("c"), .messageId = QStringLiteral("origin-1")};
    MessageEvent noPeer = incoming(QString(), QStringLiteral("d"));
    for (const XmppEvent &e : {XmppEvent(own), XmppEvent(archived), XmppEvent(corrected), XmppEvent(noPeer)})
        Q_EMIT rig.service->events(e);
    rig.settle();
    EXPECT_TRUE(rig.shown().isEmpty());
    EXPECT_TRUE(rig.inApp.isEmpty());

    // A photo says so instead of its empty body.
    MessageEvent photo = incoming(kCarol, QString());
    photo.mediaMime = QStringLiteral("image/png");
    Q_EMIT rig.service->events(photo);
    ASSERT_TRUE(waitUntil([&] { return !rig.shown().isEmpty(); }));
    EXPECT_EQ(rig.shown().first().at(1), QStringLiteral("Photo"));
}

TEST(ChatNudgeTest, LiveNudgesRaiseTheSignalAndShakeTheOpenChat)
{
    BlocRig rig;
    rig.start();
    rig.settle();
    rig.open(kBob);
    struct Step {
        MessageEvent event;
        qint64 signalStep;
        qint64 viewportStep;
        std::optional<QString> jid;
    };
    // The archived and own nudges belong to the open chat, where a wrongly accepted one would
    // raise both counters.
    MessageEvent archived = incoming(kBob, QStringLiteral("*nudge*"));
    archived.fromArchive = true;
    MessageEvent own = incoming(kBob, QStringLiteral("*nudge*"));
    own.outgoing = true;
    // The steps share one rig and run in order. Bob's nudge raises both counters because his chat
    // is open, Carol's raises the signal alone. The last three change nothing, so the signal
    // address stays at Carol from the second step, and "nudge" without asterisks is ordinary text.
    const Step steps[] = {
        {incoming(kBob + QStringLiteral("/phone"), QStringLiteral("*Nudge* ")), 1, 1, kBob},
        {incoming(kCarol, QStringLiteral("*nudge*")), 1, 0, kCarol},
        {incoming(kCarol, QStringLiteral("nudge")), 0, 0, kCarol},
        {archived, 0, 0, kCarol},
        {own, 0, 0, kCarol},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.event.body.toStdString() + (step.event.fromArchive ? " archived" : ""));
        const ChatState before = rig.state();
        Q_EMIT rig.service->events(step.event);
        // Compared with the state saved just before this event, so each row gives the step and not
        // the running total.
        EXPECT_EQ(rig.state().nudgeSignalEpoch, before.nudgeSignalEpoch + step.signalStep);
        EXPECT_EQ(rig.state().safeNudgeViewportEpoch(), before.nudgeViewportEpoch + step.viewportStep);
        EXPECT_EQ(rig.state().nudgeSignalJid, step.jid);
    }
}

} // namespace
