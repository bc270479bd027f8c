// Opening, creating and closing chats, local history pages, revealing messages and the history window, on a
// real store with a service that is never connected.
#include "chat_bloc_harness.h"

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kBob = QStringLiteral("bob@localhost");
const QString kCarol = QStringLiteral("carol@localhost");

// Builds the message afresh and takes its local id. This works because makeMessage gives the same
// id for the same chat and number, so a test can name a seeded message without keeping it.
QString idOf(const QString &chat, int n)
{
    return makeMessage(chat, n).localId;
}

// An empty window counts as belonging to the chat, since all_of is true for an empty range. States
// emitted before the first page has loaded therefore pass.
bool windowIsOf(const ChatState &s, const QString &chat)
{
    return std::all_of(s.activeMessages.begin(), s.activeMessages.end(),
                       [&](const MessageRef &m) { return m->chatJid == chat; });
}

// Waits until every started history step has finished and the store has no write in flight.
void quiet(BlocRig &rig)
{
    // A failed ASSERT here returns from this helper only. The calling test is marked as failed but
    // runs on with its next line.
    ASSERT_TRUE(waitUntil([&] { return !rig.bloc->busyWithHistory() && rig.db->writesInFlight() == 0; }));
    rig.settle();
}

// Searches the current state afresh on each call and returns a null reference when the message is
// not in the window. Callers inside waitUntil use that null as "not shown yet", and must check it
// before reading a field.
MessageRef shownMessage(const BlocRig &rig, const QString &localId)
{
    for (const MessageRef &m : rig.state().activeMessages) {
        if (m->localId == localId)
            return m;
    }
    return {};
}

// One scroll to the top: a single LoadOlderMessages and the wait until its effects are over.
// Without the wait, the next call or check could meet a page that is still being read.
void loadOlder(BlocRig &rig)
{
    rig.bloc->dispatch(LoadOlderMessages{});
    quiet(rig);
}

TEST(ChatOpenTest, OpeningShowsTheBannerMarksReadAndLoadsTheNewestFifty)
{
    BlocRig rig;
    runTask(rig.db->upsertSession(makeSession(kBob, 300, 3)));
    rig.seed(kBob, 1, 60);
    rig.start();
    rig.settle();
    // A copy, not a reference, so that the epochs from before the open can still be compared
    // afterwards.
    const ChatState before = rig.state();
    rig.open(kBob);

    EXPECT_EQ(rig.state().unreadBannerCount, 3);
    EXPECT_TRUE(rig.state().peerHasNoDevice) << "the store holds no device of the peer";
    ASSERT_EQ(rig.state().activeMessages.size(), 50);
    EXPECT_EQ(rig.state().activeMessages.first()->localId, idOf(kBob, 60));
    EXPECT_EQ(rig.state().activeMessages.last()->localId, idOf(kBob, 11));
    // Messages 1 to 10 are still in the store: 60 seeded, 50 shown. While such local pages remain,
    // the archive is not offered as a source.
    EXPECT_FALSE(rig.bloc->localExhausted());
    EXPECT_TRUE(rig.bloc->canLoadOlderHistory());
    EXPECT_FALSE(rig.bloc->canFetchOlderFromServer());
    // The open (empty remembered window) and the first window each raise both epochs.
    EXPECT_EQ(rig.state().messagesEpoch, before.messagesEpoch + 2);
    EXPECT_EQ(rig.state().contentEpoch, before.contentEpoch + 2);

    // The conversation's count and the messages' own read flags change at different moments. The
    // count is awaited first, before the manual clock moves, so the flag check that follows still
    // falls inside the delay.
    EXPECT_TRUE(waitUntil([&] { return rig.session(kBob) && rig.session(kBob)->unreadCount == 0; }))
        << "the conversation's unread count is cleared at once";
    EXPECT_FALSE(rig.stored(idOf(kBob, 60))->isRead) << "messages are marked read only after 400 ms";
    rig.clock.advance(400ms);
    // Message 1 lies outside the window, which ends at 11. Checking it as well shows that read
    // marking covers the stored chat and not just the messages on screen.
    EXPECT_TRUE(waitUntil([&] { return rig.stored(idOf(kBob, 60))->isRead && rig.stored(idOf(kBob, 1))->isRead; }));
}

// Messages the catch-up after a reconnect stores as unread in the open chat are read at once while the window
// has the focus: no badge on the chat being read; with the window in the background they stay unread.
TEST(ChatOpenTest, CatchUpArrivalsInTheOpenFocusedChatAreRead)
{
    for (const bool focused : {true, false}) {
        SCOPED_TRACE(focused);
        BlocRig rig;
        // The captured value lives in the closure, not in the coroutine frame, so the closure kept
        // in rig.host must outlive a running call. Do not replace the callback while one is
        // pending.
        rig.host.isWindowFocused = [focused]() -> QCoro::Task<std::optional<bool>> { co_return focused; };
        rig.seed(kBob, 1, 3);
        rig.start();
        rig.settle();
        rig.open(kBob);
        rig.settle();
        rig.clock.advance(ChatBloc::kWatchDebounce);
        rig.clock.advance(400ms);
        // This must hold in both passes, so reading on open does not depend on the focus. It also
        // gives a clean baseline: the unread messages seen later can only come from the batch
        // below.
        ASSERT_TRUE(waitUntil([&] { return rig.stored(idOf(kBob, 3))->isRead; }));

        QList<ArchiveUpsert> batch;
        // Two messages, each adding 1 to the unread count, give the 2 that the background pass
        // expects.
        for (int n = 4; n <= 5; ++n)
            batch.append(ArchiveUpsert{makeMessage(kBob, n), 1});
        ASSERT_TRUE(runTask(rig.db->upsertArchiveBatch(batch), 30s).has_value());
        // With the focus they may be read before the count of two is ever seen.
        if (!focused) {
            ASSERT_TRUE(waitUntil([&] { return rig.session(kBob) && rig.session(kBob)->unreadCount == 2; }));
        }
        // The clock moves on every poll because the store's change may arrive after an earlier
        // advance. A single advance before the wait could run out before the debounce had even
        // started.
        ASSERT_TRUE(waitUntil([&] {
            rig.clock.advance(ChatBloc::kWatchDebounce);
            return shownMessage(rig, idOf(kBob, 5)) != nullptr;
        }));
        if (focused) {
            // The read marking runs on the chat's own timers: the manual clock moves while waiting.
            EXPECT_TRUE(waitUntil([&] {
                rig.clock.advance(100ms);
                return rig.session(kBob)->unreadCount == 0;
            })) << "the open chat keeps a badge";
            EXPECT_TRUE(waitUntil([&] { return rig.stored(idOf(kBob, 5))->isRead && rig.stored(idOf(kBob, 4))->isRead; }));
        } else {
            // That nothing happens cannot be waited for, so some real time passes first to let a
            // wrong read marking reach the store.
            spinFor(200ms);
            EXPECT_EQ(rig.session(kBob)->unreadCount, 2);
            EXPECT_FALSE(rig.stored(idOf(kBob, 5))->isRead);
        }
    }
}

TEST(ChatOpenTest, LeavingWithinTheReadDelayMarksNothingAndClosingClearsTheComposerHandOver)
{
    BlocRig rig;
    runTask(rig.db->upsertSession(makeSession(kBob, 300, 1)));
    rig.seed(kBob, 1, 5);
    rig.start();
    rig.settle();
    rig.open(kBob, QStringLiteral("draft"), QStringLiteral("/tmp/report.log"));
    EXPECT_EQ(rig.state().composerSeed, QStringLiteral("draft"));
    EXPECT_EQ(rig.state().feedbackLogPath, QStringLiteral("/tmp/report.log"));
    EXPECT_TRUE(rig.bloc->localExhausted()) << "fewer than 50 stored messages";

    // One millisecond short of the 400 ms delay. The 10 ms after closing bring the clock to 409
    // ms, past the point where the marking would have run, so the message stays unread only if
    // closing the chat called it off.
    rig.clock.advance(399ms);
    const ChatState open = rig.state();
    rig.bloc->dispatch(CloseChat{});
    rig.clock.advance(10ms);
    rig.settle();
    EXPECT_FALSE(rig.stored(idOf(kBob, 5))->isRead);

    const ChatState &closed = rig.state();
    EXPECT_FALSE(closed.activeChatJid);
    EXPECT_TRUE(closed.activeMessages.isEmpty());
    EXPECT_EQ(closed.unreadBannerCount, 0);
    EXPECT_FALSE(closed.composerSeed);
    EXPECT_FALSE(closed.feedbackLogPath);
    // Closing empties the window in one step, so both epochs rise by exactly one, against two for
    // an open.
    EXPECT_EQ(closed.messagesEpoch, open.messagesEpoch + 1);
    EXPECT_EQ(closed.contentEpoch, open.contentEpoch + 1);
}

TEST(ChatOpenTest, SelectingTheOpenChatAgainOnlyHandsOverTheDraft)
{
    BlocRig rig;
    rig.seed(kBob, 1, 10);
    rig.start();
    rig.settle();
    rig.open(kBob);
    const ChatState open = rig.state();
    // The generation must stay the same along with the epochs: selecting the open chat again must
    // not start a new load or drop the pages already shown.
    const qint64 generation = rig.bloc->generation();

    rig.bloc->dispatch(SelectChat{kBob, QStringLiteral("hello"), QString()});
    ASSERT_TRUE(waitUntil([&] { return rig.state().composerSeed == QStringLiteral("hello"); }));
    EXPECT_EQ(rig.bloc->generation(), generation);
    EXPECT_EQ(rig.state().messagesEpoch, open.messagesEpoch);
    EXPECT_EQ(rig.state().contentEpoch, open.contentEpoch);
    // The lists hold references, so equality here means the very same message objects, not just
    // equal contents.
    EXPECT_EQ(rig.state().activeMessages, open.activeMessages);
    EXPECT_FALSE(rig.state().feedbackLogPath) << "an empty log path counts as none";
}

TEST(ChatOpenTest, ResultsForAChatTheUserLeftNeverReachTheState)
{
    BlocRig rig;
    rig.seed(kBob, 1, 120);
    rig.seed(kCarol, 1, 5);
    rig.start();
    rig.settle();

    // Bob's first window is still being read when Carol's chat opens.
    rig.bloc->dispatch(SelectChat{kBob});
    // Sent straight after the first selection, with no wait between them, so Bob's load has no
    // chance to finish first. The second half of the test does the same with an older page.
    rig.bloc->dispatch(SelectChat{kCarol});
    ASSERT_TRUE(waitUntil([&] { return rig.state().activeChatJid == kCarol && rig.bloc->localHydrated(); }));
    quiet(rig);

    // Bob's older page is being read when Carol's chat opens again.
    rig.open(kBob);
    ASSERT_EQ(rig.state().activeMessages.size(), 50);
    rig.bloc->dispatch(LoadOlderMessages{});
    rig.bloc->dispatch(SelectChat{kCarol});
    // Both conditions are needed: the hydrated flag is already true from Bob's chat, and the
    // address alone does not say that Carol's messages have been read.
    ASSERT_TRUE(waitUntil([&] { return rig.state().activeChatJid == kCarol && rig.bloc->localHydrated(); }));
    quiet(rig);

    // Looks through every recorded state instead of just the last one, because a late page from
    // Bob could appear for a moment and then be overwritten.
    for (const ChatStatePtr &s : rig.states) {
        if (s->activeChatJid == kCarol) {
            EXPECT_TRUE(windowIsOf(*s, kCarol)) << "Bob's messages reached Carol's chat";
        }
    }
    EXPECT_EQ(rig.state().activeMessages.size(), 5);
}

TEST(ChatOpenTest, OwnChatNeverWarnsAboutMissingDevices)
{
    BlocRig rig;
    rig.start();
    rig.settle();
    rig.open(kOwn);
    // The test stores no device for either address, so the different answers for the two chats
    // come from the address being the account's own.
    EXPECT_FALSE(rig.state().peerHasNoDevice);
    rig.open(kBob);
    EXPECT_TRUE(rig.state().peerHasNoDevice);
}

TEST(ChatOpenTest, CreatingAChat)
{
    BlocRig rig;
    ChatSession existing = makeSession(kCarol, 100, 4);
    existing.displayName = QStringLiteral("Caroline");
    existing.lastMessage = QStringLiteral("see you");
    runTask(rig.db->upsertSession(existing));
    runTask(rig.db->markConversationDeleted(QStringLiteral("erin@localhost"), 50, std::nullopt));
    runTask(rig.db->upsertSession(makeSession(QStringLiteral("erin@localhost"), 40)));
    rig.start();
    rig.settle();

    // One request to create a chat and what must follow from it. The banner and the last message
    // tell a new conversation (0 and none) from one that was kept (Carol's 4 and "see you").
    struct Case {
        const char *name;
        CreateChat event;
        QString address;
        QString storedName;
        qint64 banner;
        std::optional<QString> lastMessage;
    };
    // The cases share one rig and run in order, so from the second on, a chat is created while the
    // previous one is still open. The spaces around "dave" and "Carol B" must be trimmed.
    const Case cases[] = {
        {"a bare user name gets the own domain and its local part as name", {QStringLiteral(" dave "), {}, QString(), {}},
         QStringLiteral("dave@localhost"), QStringLiteral("dave"), 0, std::nullopt},
        {"a conversation with a deletion mark becomes visible again", {QStringLiteral("erin@localhost")},
         QStringLiteral("erin@localhost"), QStringLiteral("erin"), 0, std::nullopt},
        {"an existing conversation keeps its preview and unread count",
         {kCarol, {}, QStringLiteral(" Carol B "), {}}, kCarol, QStringLiteral("Carol B"), 4,
         QStringLiteral("see you")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig.bloc->dispatch(c.event);
        ASSERT_TRUE(waitUntil([&] { return rig.state().activeChatJid == c.address && rig.bloc->localHydrated(); }));
        EXPECT_EQ(rig.state().unreadBannerCount, c.banner);
        const auto stored = rig.session(c.address);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->displayName, c.storedName);
        EXPECT_EQ(stored->lastMessage, c.lastMessage);
        // A failed read counts as deleted here, so a store error fails the check instead of
        // passing unnoticed.
        EXPECT_FALSE(runTask(rig.db->isConversationDeleted(c.address)).value_or(true));
        EXPECT_TRUE(waitUntil([&] {
            return std::any_of(rig.state().sessions.begin(), rig.state().sessions.end(),
                               [&](const SessionRef &s) { return s->remoteJid == c.address; });
        }));
    }
}

TEST(ChatHistoryTest, LocalPagesGrowTheWindowUntilTheStoreIsExhausted)
{
    BlocRig rig;
    rig.seed(kBob, 11, 130);
    rig.start();
    rig.settle();
    rig.open(kBob);

    // 120 messages are stored, 11 to 130. The open shows 50, the first older page adds 40, and the
    // next finds just 30, which ends the local history.
    for (const qsizetype expected : {50, 90, 120}) {
        SCOPED_TRACE(expected);
        if (expected > 50)
            loadOlder(rig);
        const auto &window = rig.state().activeMessages;
        ASSERT_EQ(window.size(), expected);
        // The window is a run without gaps ending at 130, so its oldest number follows from its
        // size: 131 - 50 = 81, 131 - 90 = 41 and 131 - 120 = 11.
        EXPECT_EQ(window.last()->localId, idOf(kBob, 131 - int(expected)));
        EXPECT_TRUE(std::is_sorted(window.begin(), window.end(), [](const MessageRef &a, const MessageRef &b) {
            return a->timestamp > b->timestamp;
        }));
    }
    EXPECT_TRUE(rig.bloc->localExhausted());
    EXPECT_FALSE(rig.bloc->canLoadOlderHistory());
    EXPECT_TRUE(rig.bloc->canFetchOlderFromServer());

    // Offline the archive can't be asked: it stays open for the next scroll to the top.
    const auto emissions = rig.states.size();
    loadOlder(rig);
    // No state at all may be emitted, so a scroll that can fetch nothing does not make the screens
    // redraw.
    EXPECT_EQ(rig.states.size(), emissions);
    EXPECT_FALSE(rig.bloc->archiveComplete());
    EXPECT_TRUE(rig.bloc->canFetchOlderFromServer());
    EXPECT_FALSE(runTask(rig.db->getMamCursor(kBob)).value_or(MamCursor{}).archiveComplete);

    // Older messages stored meanwhile (by a catch-up) are shown by the next scroll to the top.
    rig.seed(kBob, 1, 10);
    loadOlder(rig);
    // The exhausted flag is not final: the scroll reads the store again and finds the ten new
    // rows, 120 + 10 = 130.
    ASSERT_EQ(rig.state().activeMessages.size(), 130);
    EXPECT_EQ(rig.state().activeMessages.last()->localId, idOf(kBob, 1));
    EXPECT_TRUE(rig.bloc->localExhausted());
}

TEST(ChatHistoryTest, CorrectedTimesKeepTheWindowInOrderAndPagingComplete)
{
    BlocRig rig;
    rig.seed(kBob, 1, 100);
    rig.start();
    rig.settle();
    rig.open(kBob);
    loadOlder(rig);
    ASSERT_EQ(rig.state().activeMessages.size(), 90);

    // A catch-up corrects the newest ten to server times a minute earlier, among the older messages.
    for (int n = 91; n <= 100; ++n) {
        // Starts from the stored row, so the upsert changes that message instead of adding a
        // second one.
        ChatMessage m = *rig.stored(idOf(kBob, n));
        m.timestamp -= 60'000;
        runTask(rig.db->upsertMessage(m));
    }
    ASSERT_TRUE(waitUntil([&] {
        rig.clock.advance(120ms);
        return shownMessage(rig, idOf(kBob, 100)) &&
               shownMessage(rig, idOf(kBob, 100))->timestamp == makeMessage(kBob, 100).timestamp - 60'000;
    }));
    const auto newestFirst = [](const MessageRef &a, const MessageRef &b) {
        return ChatMessageCanonicalOrder::lessDesc(*a, *b);
    };
    const auto &window = rig.state().activeMessages;
    EXPECT_TRUE(std::is_sorted(window.begin(), window.end(), newestFirst));

    // The limit of ten makes a paging fault end in a failed check instead of an endless loop.
    for (int i = 0; i < 10 && rig.bloc->canLoadOlderHistory(); ++i)
        loadOlder(rig);
    EXPECT_EQ(rig.state().activeMessages.size(), 100);
    EXPECT_TRUE(std::is_sorted(rig.state().activeMessages.begin(), rig.state().activeMessages.end(), newestFirst));
    EXPECT_TRUE(rig.bloc->localExhausted());
}

TEST(ChatHistoryTest, AMessageMovedIntoTheShownStretchIsFilledInWhenPagingRunsDry)
{
    BlocRig rig;
    rig.seed(kBob, 1, 100);
    rig.start();
    rig.settle();
    rig.open(kBob);
    loadOlder(rig);
    ASSERT_EQ(rig.state().activeMessages.size(), 90);

    // An older message's time is corrected to sit between two shown ones, below the query's newest 40.
    ChatMessage moved = *rig.stored(idOf(kBob, 5));
    moved.timestamp = makeMessage(kBob, 30).timestamp + 500;
    runTask(rig.db->upsertMessage(moved));
    quiet(rig);

    for (int i = 0; i < 5 && rig.bloc->canLoadOlderHistory(); ++i)
        loadOlder(rig);
    const auto &window = rig.state().activeMessages;
    // The window held 11 to 100. Pages older than 11 bring nine messages, 1 to 4 and 6 to 10,
    // which makes 99. The hundredth is message 5, now between 30 and 31, and has to be filled in
    // inside the shown stretch.
    EXPECT_EQ(window.size(), 100);
    ASSERT_TRUE(shownMessage(rig, idOf(kBob, 5)));
    EXPECT_EQ(shownMessage(rig, idOf(kBob, 5))->timestamp, moved.timestamp);
    EXPECT_TRUE(std::is_sorted(window.begin(), window.end(), [](const MessageRef &a, const MessageRef &b) {
        return ChatMessageCanonicalOrder::lessDesc(*a, *b);
    }));
    EXPECT_TRUE(rig.bloc->localExhausted());
}

TEST(ChatHistoryTest, AMessageRetractedAmongTheNewestLeavesTheWindow)
{
    BlocRig rig;
    rig.seed(kBob, 1, 60);
    rig.start();
    rig.settle();
    rig.open(kBob);
    ASSERT_EQ(rig.state().activeMessages.size(), 50);
    ASSERT_TRUE(shownMessage(rig, idOf(kBob, 55)));
    // The copy also keeps the old message objects alive, so a new object cannot take over an old
    // address and make the identity check below pass by chance.
    const QList<MessageRef> before = rig.state().activeMessages;

    ChatMessage gone = *rig.stored(idOf(kBob, 55));
    gone.retract();
    runTask(rig.db->upsertMessage(gone));
    ASSERT_TRUE(waitUntil([&] {
        rig.clock.advance(120ms);
        return !shownMessage(rig, idOf(kBob, 55));
    }));
    const auto &window = rig.state().activeMessages;
    // The window shrinks to 49: the place is not filled from the ten older messages still in the
    // store.
    EXPECT_EQ(window.size(), 49);
    // Every other message keeps the object the screens hold.
    for (const MessageRef &m : window) {
        EXPECT_TRUE(std::find(before.begin(), before.end(), m) != before.end()) << m->localId.toStdString();
    }
}

TEST(ChatHistoryTest, RevealMergesNearMessagesAndOpensAHistoryWindowForFarOnes)
{
    BlocRig rig;
    rig.seed(kBob, 1, 400);
    rig.start();
    rig.settle();
    rig.open(kBob);
    ASSERT_EQ(rig.state().activeMessages.last()->localId, idOf(kBob, 351));

    // Already shown: only a scroll request.
    ChatState before = rig.state();
    runTask(rig.bloc->revealMessage(idOf(kBob, 380)));
    EXPECT_EQ(rig.state().scrollToEpoch, before.scrollToEpoch + 1);
    EXPECT_EQ(rig.state().scrollToLocalId, idOf(kBob, 380));
    EXPECT_EQ(rig.state().activeMessages, before.activeMessages);

    // 31 messages older than the window: merged, then scrolled to.
    before = rig.state();
    runTask(rig.bloc->revealMessage(idOf(kBob, 320)));
    // The window reached back to 351. Merging 320 to 350 adds 31 messages, 50 + 31 = 81, and
    // leaves no gap before the target.
    EXPECT_EQ(rig.state().activeMessages.size(), 81);
    EXPECT_EQ(rig.state().activeMessages.last()->localId, idOf(kBob, 320));
    EXPECT_EQ(rig.state().scrollToLocalId, idOf(kBob, 320));
    EXPECT_EQ(rig.state().scrollToEpoch, before.scrollToEpoch + 1);
    EXPECT_FALSE(rig.bloc->browsingHistory());

    // 300 back: a history window around it.
    runTask(rig.bloc->revealMessage(idOf(kBob, 20)));
    EXPECT_TRUE(rig.bloc->browsingHistory());
    const QList<MessageRef> history = rig.state().activeMessages;
    ASSERT_FALSE(history.isEmpty());
    // Merging back to message 20 would have given at least 381 messages. A smaller list shows that
    // the history window replaced the live one.
    EXPECT_LT(history.size(), 81);
    EXPECT_TRUE(std::any_of(history.begin(), history.end(),
                            [&](const MessageRef &m) { return m->localId == idOf(kBob, 20); }));
    EXPECT_EQ(rig.state().scrollToLocalId, idOf(kBob, 20));

    // Two arrivals are counted, not shown.
    rig.seed(kBob, 401, 402);
    ASSERT_TRUE(waitUntil([&] {
        rig.clock.advance(120ms);
        return rig.state().anchoredNewCount == 2;
    }));
    EXPECT_EQ(rig.state().activeMessages, history);

    runTask(rig.bloc->returnToLatest());
    EXPECT_FALSE(rig.bloc->browsingHistory());
    EXPECT_EQ(rig.state().anchoredNewCount, 0);
    // Returning loads the newest fifty again, 353 to 402. The messages merged by the earlier
    // reveal are not kept.
    ASSERT_EQ(rig.state().activeMessages.size(), 50);
    EXPECT_EQ(rig.state().activeMessages.first()->localId, idOf(kBob, 402));

    // Unknown, retracted and other chats' messages are not revealed.
    rig.seed(kCarol, 1, 1);
    ChatMessage gone = makeMessage(kBob, 403);
    gone.retract();
    runTask(rig.db->upsertMessage(gone));
    quiet(rig);
    before = rig.state();
    for (const QString &id : {QStringLiteral("nope"), idOf(kCarol, 1), gone.localId, QString()})
        runTask(rig.bloc->revealMessage(id));
    // The epoch rises by one with each reveal that succeeds, so an unchanged value covers all four
    // ids at once.
    EXPECT_EQ(rig.state().scrollToEpoch, before.scrollToEpoch);
}

} // namespace
