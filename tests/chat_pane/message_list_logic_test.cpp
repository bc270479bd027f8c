// The list's logic driven by sequences of chat states, the scroll controller's rules, and the row-extent pieces,
// all without painting.
#include "pane_fixtures.h"

#include "presentation/chat_pane/chat_row_extent.h"
#include "presentation/chat_pane/message_list_controller.h"
#include "presentation/chat_pane/message_list_scroll.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/common/smiley_sets.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/chat_pane/vomo_scroll_to_bottom_button.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "support/coro_helpers.h"

#include <QThread>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// A scroll position of plain numbers.
class FakePosition : public ListScrollPosition {
public:
    bool laidOut = true;
    qreal px = 0;
    qreal max = 2000;
    qreal viewport = 600;
    bool scrolling = false;
    // Targets of jumpTo and animateTo, in order. setPixels adds nothing here, so tests can tell
    // the controller's moves from a simulated user scroll.
    QList<qreal> jumps;
    bool hasPosition() const override { return laidOut; }
    qreal pixels() const override { return px; }
    qreal maxScrollExtent() const override { return max; }
    qreal viewportDimension() const override { return viewport; }
    bool isScrolling() const override { return scrolling; }
    void jumpTo(qreal p) override
    {
        jumps << p;
        setPixels(p);
    }
    // Arrives at once and ignores duration and curve, so an animated move shows up in jumps like a
    // direct one.
    void animateTo(qreal p, int, const QEasingCurve &) override { jumpTo(p); }
    void setPixels(qreal p)
    {
        // The value is stored before the signal, so listeners read the new position. Tests that
        // assign px directly move the list without telling the controller.
        px = p;
        Q_EMIT positionChanged();
    }
};

struct ScrollHarness {
    ScrollHarness() { scroll.bind(&pos); }
    // Declared before the controller, so the position is still alive when the controller bound to
    // it is destroyed.
    FakePosition pos;
    MessageListScrollController scroll;
};

TEST(ScrollController, StickThresholdIsEightyPixels)
{
    struct Case {
        qreal px;
        bool stuck;
    };
    // The limit is inclusive: 80 sticks and 80.5 does not. Comparisons with NaN are false, so the
    // rule has to be a positive test such as px <= 80; its negated form would let NaN stick.
    for (const Case c : {Case{0, true}, Case{80, true}, Case{80.5, false}, Case{500, false}, Case{std::nan(""), false}}) {
        ScrollHarness h;
        h.scroll.setNewCount(3);
        h.pos.setPixels(c.px);
        EXPECT_EQ(h.scroll.stickToBottom, c.stuck) << c.px;
        EXPECT_EQ(h.scroll.showJump(), !c.stuck) << c.px;
        // Coming to the bottom clears the count of 3, while staying above it keeps the count.
        EXPECT_EQ(h.scroll.newCount(), c.stuck ? 0 : 3) << c.px;
    }
}

TEST(ScrollController, HistoryWindowNeverSticks)
{
    ScrollHarness h;
    h.scroll.setHistoryAnchored(true);
    EXPECT_TRUE(h.scroll.showJump());
    // Position 0 would stick in a live chat. In a history window the lowest row is not the chat's
    // newest, so the anchor wins over the distance.
    h.pos.setPixels(0);
    EXPECT_FALSE(h.scroll.stickToBottom);
    EXPECT_TRUE(h.scroll.showJump());
}

TEST(ScrollController, NewMessagesFollowTheBottomOrGrowTheBadge)
{
    ScrollHarness h;
    h.pos.px = 30; // stuck
    h.scroll.onMessagesChanged(1, true);
    // The follow-up jump is put off until the event loop runs, so the test spins before it looks
    // at jumps.
    spinFor(5ms);
    EXPECT_EQ(h.pos.jumps, QList<qreal>{0});

    h.pos.px = 30;
    h.pos.jumps.clear();
    h.pos.scrolling = true; // the user is dragging: left alone
    h.scroll.onMessagesChanged(1, true);
    spinFor(5ms);
    EXPECT_TRUE(h.pos.jumps.isEmpty());

    h.pos.scrolling = false;
    h.pos.setPixels(900);
    // Of the three calls just the first counts: the second brings no new newest message and the
    // third adds zero, which leaves 2.
    h.scroll.onMessagesChanged(2, true);
    h.scroll.onMessagesChanged(5, false); // the newest did not change: not new
    h.scroll.onMessagesChanged(0, true);
    EXPECT_EQ(h.scroll.newCount(), 2);
    spinFor(5ms);
    EXPECT_TRUE(h.pos.jumps.isEmpty());
}

TEST(ScrollController, PaginationCompensationTable)
{
    // A jump is expected when the list has moved by more than half a pixel, stands away from the
    // bottom, is not being scrolled and has grown. Its target is the old position plus the growth,
    // 500 + (3000 - 2000) = 1500, whatever the position after layout. Near the oldest end it is
    // 1900 + (2100 - 2000) = 2000.
    struct Case {
        const char *name;
        qreal oldPx;
        qreal pxAfterLayout; // where the list stands after the new rows were laid out
        qreal newMax;
        bool stuck;
        bool scrolling;
        std::optional<qreal> jump;
    };
    const Case cases[] = {
        {"position kept", 500, 500, 3000, false, false, std::nullopt},
        {"moved by 30", 500, 470, 3000, false, false, 1500},
        {"moved by 0.5", 500, 500.5, 3000, false, false, std::nullopt},
        {"near the bottom", 80, 50, 3000, false, false, std::nullopt},
        {"stuck", 500, 470, 3000, true, false, std::nullopt},
        {"user scrolling", 500, 470, 3000, false, true, std::nullopt},
        {"extent did not grow", 500, 470, 2000, false, false, std::nullopt},
        {"moved near the oldest end", 1900, 1800, 2100, false, false, 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScrollHarness h;
        h.pos.setPixels(c.oldPx);
        // Takes the extent and position from before the new rows. The comparison happens later, so
        // the fields changed below play the part of the layout that comes in between.
        h.scroll.compensatePaginationInsert(2000.0, c.oldPx);
        h.pos.max = c.newMax;
        h.pos.px = c.pxAfterLayout;
        h.pos.scrolling = c.scrolling;
        // Set after the last setPixels, because a position change works out stickToBottom anew and
        // would overwrite it.
        h.scroll.stickToBottom = c.stuck;
        h.pos.jumps.clear();
        spinFor(5ms);
        EXPECT_EQ(h.pos.jumps, c.jump ? QList<qreal>{*c.jump} : QList<qreal>{});
    }
    ScrollHarness h; // an unknown old position does nothing
    // Without the old extent there is no growth to add, so no jump can be worked out.
    h.scroll.compensatePaginationInsert(std::nullopt, 500.0);
    spinFor(5ms);
    EXPECT_TRUE(h.pos.jumps.isEmpty());
}

TEST(ScrollController, BlockResizeAndEarlyCalls)
{
    ScrollHarness h;
    // Away from the bottom the position moves by the block's growth, 400 + 120 = 520. The two
    // ignored calls add neither a jump nor an offset.
    h.pos.setPixels(400);
    h.scroll.onBlockResize(120, true);
    h.scroll.onBlockResize(50, false); // above the visible rows: nothing
    h.scroll.onBlockResize(-30, true); // shrinking is not reported
    spinFor(5ms);
    EXPECT_EQ(h.pos.jumps, QList<qreal>{520});
    h.pos.jumps.clear();
    // At 40 px the list sticks again, so the same growth now leads to the bottom and not to 160.
    h.pos.setPixels(40);
    h.scroll.onBlockResize(120, true);
    spinFor(5ms);
    EXPECT_EQ(h.pos.jumps, QList<qreal>{0});

    ScrollHarness early;
    early.pos.laidOut = false;
    // Cleared by hand so that the check below can tell whether scrollToBottom changed it. Before
    // the first layout the call has to leave both the flag and the position alone.
    early.scroll.stickToBottom = false;
    early.scroll.scrollToBottom();
    EXPECT_FALSE(early.scroll.stickToBottom);
    EXPECT_TRUE(early.pos.jumps.isEmpty());
}

TEST(JumpButton, BadgeText)
{
    // Zero and negative counts give no text, and 99 is the last number written out in full.
    const std::pair<qint64, QString> cases[] = {{0, ""}, {-2, ""}, {1, "1"}, {7, "7"}, {99, "99"}, {100, "99+"}, {120, "99+"}};
    for (const auto &[n, text] : cases)
        EXPECT_EQ(jumpBadgeText(n), text) << n;
    ScrollHarness h;
    VomoScrollToBottomButton button(&h.scroll, {});
    h.pos.setPixels(500);
    h.scroll.setNewCount(7);
    EXPECT_TRUE(button.shown());
    EXPECT_EQ(button.badgeText(), QStringLiteral("7"));
    // 60 px is within the 80 px limit, so the controller sticks and clears its count. The button
    // follows both changes without being told directly.
    h.pos.setPixels(60);
    EXPECT_FALSE(button.shown());
    EXPECT_EQ(button.badgeText(), QString());
}

TEST(WhenVisible, MarginDecides)
{
    // A row whose top is 150 px below the screen's bottom edge.
    EXPECT_TRUE(VomoWhenVisible::intersectsScreen(950, 40, 800, 160));
    // The arguments are top, height, screen height and margin. With a margin of 160 the reach is
    // 800 + 160 = 960, which includes a top of 950; with 96 it ends at 896.
    EXPECT_FALSE(VomoWhenVisible::intersectsScreen(950, 40, 800, 96));
    // The margin applies above the screen too: this row ends at -100 + 40 = -60, within 96 px of
    // the top edge, while the next ends at -260.
    EXPECT_TRUE(VomoWhenVisible::intersectsScreen(-100, 40, 800, 96));
    EXPECT_FALSE(VomoWhenVisible::intersectsScreen(-300, 40, 800, 96));
}

TEST(ScrollToMessage, DurationsByDistance)
{
    // (distance px, scroll to a laid-out row ms, glide towards an unbuilt one ms)
    const QList<std::tuple<qreal, int, int>> cases{
        {0, 110, 200}, {100, 140, 214}, {500, 260, 270}, {1000, 300, 340}, {2000, 300, 460}, {50000, 300, 460},
    };
    // The table fits two capped lines: 110 ms plus 0.3 ms per pixel up to 300, and 200 ms plus
    // 0.14 ms per pixel up to 460. For 500 px that gives 110 + 150 = 260 and 200 + 70 = 270.
    for (const auto &[distance, row, glide] : cases) {
        EXPECT_EQ(MessageListView::scrollToRowMs(distance), row) << distance;
        EXPECT_EQ(MessageListView::glideMs(distance), glide) << distance;
    }
}

TEST(RowExtentTree, OffsetsAndLookups)
{
    RowExtentTree t;
    // Row 2 has no height, like a fully collapsed row. The offset of row 3 is 10 + 20 + 0 = 30,
    // the same as that of row 2.
    t.reset({10, 20, 0, 30, 40});
    EXPECT_EQ(t.total(), 100);
    EXPECT_EQ(t.offsetOf(3), 30);
    // A row owns its top edge but not its bottom edge, so 30 belongs to row 3 and the empty row 2
    // is never found. A negative y gives the first row. A y at the total gives 5, one past the
    // last index, which callers must not use as a row.
    const std::pair<qreal, qsizetype> cases[] = {{0, 0}, {9.9, 0}, {10, 1}, {29.9, 1}, {30, 3}, {59.9, 3}, {60, 4}, {99, 4}, {100, 5}, {-5, 0}};
    for (const auto &[y, i] : cases)
        EXPECT_EQ(t.indexAt(y), i) << y;
    // Row 1 now spans 10 to 60, and the rows after it move down by 30 without a new reset.
    t.set(1, 50);
    EXPECT_EQ(t.total(), 130);
    EXPECT_EQ(t.indexAt(59), 1);
    EXPECT_EQ(t.indexAt(60), 3);
}

TEST(RowExtent, EstimateOfAOneLineIncomingText)
{
    const auto m = msg("a", "Hello there", at(10, 0));
    // Measured with the installed font, so the expected sum holds on machines with different
    // fonts. The text is measured at 400 px although the row is 800 px wide.
    const qreal line = chatTextHeight(QStringLiteral("Hello there"), 400);
    EXPECT_DOUBLE_EQ(estimateChatRowExtent(std::nullopt, true, false, {}, *m, true, 800),
                     std::ceil((40 + 18 + 2) + 2 + (24 + line + 14) + 12));
    // A continued group without a day break.
    EXPECT_DOUBLE_EQ(estimateChatRowExtent(std::nullopt, false, true, {}, *m, false, 800), std::ceil(4 + 2 + (24 + line + 14) + 12));
    // The blanks around the token show that the body is trimmed before it is compared.
    auto nudge = msg("n", " *NUDGE* ", at(10, 0));
    EXPECT_FALSE(MessageRowChrome::forMessage(false, true, *nudge, false).bubble);
    auto gone = msg("g", "x", at(10, 0));
    std::const_pointer_cast<ChatMessage>(gone)->isRetracted = true;
    EXPECT_FALSE(MessageRowChrome::forMessage(false, false, *gone, false).bubble);
    EXPECT_TRUE(MessageRowChrome::forMessage(true, false, *m, false).bubble);
}

// A lone known smiley has no bubble and a fixed 72 px body; an inline smiley token adds 28 to the text; an album
// attachment's addresses are read from its list.
TEST(RowExtent, SmileysAndAlbumAttachments)
{
    // Built from the smiley table itself, so the test does not depend on a particular name.
    const QString token = QLatin1Char(':') + smileyEntry(1).name + QLatin1Char(':');
    const auto lone = msg("s", " " + token + " ", at(10, 0));
    EXPECT_DOUBLE_EQ(estimateChatRowExtent(std::nullopt, false, true, {}, *lone, false, 800), std::ceil(4 + (22 + 72) + 12))
        << "no bubble: 22 + 72";

    const QString text = QStringLiteral("Hello ") + token;
    const auto inlineSmiley = msg("i", text, at(10, 0));
    // The height covers the whole text including the written token, and the 28 px for the smiley
    // come on top of it.
    const qreal line = chatTextHeight(text, 400);
    EXPECT_DOUBLE_EQ(estimateChatRowExtent(std::nullopt, false, true, {}, *inlineSmiley, false, 800),
                     std::ceil(4 + 2 + (24 + line + 28 + 14) + 12));
    // Colons alone do not make a smiley: a name the table lacks is measured as ordinary text,
    // without the extra 28.
    const auto plain = msg("p", QStringLiteral("Hello :NotAToken:"), at(10, 0));
    EXPECT_DOUBLE_EQ(estimateChatRowExtent(std::nullopt, false, true, {}, *plain, false, 800),
                     std::ceil(4 + 2 + (24 + chatTextHeight(plain->body, 400) + 14) + 12));

    auto album = msg("a", QString(), at(10, 0));
    auto *a = const_cast<ChatMessage *>(album.get());
    // With the album type this field holds a JSON array of addresses where other attachments hold
    // a single one. The body is empty, so no text height enters the sum.
    a->attachmentUrl = QStringLiteral(R"(["https://x.example/1.jpg","https://x.example/2.jpg","https://x.example/3.jpg"])");
    a->attachmentMime = QString::fromLatin1(kAlbumMime);
    // Three images at 800 px: the 240 px grid, + 2, in a bubble (+ 8).
    EXPECT_DOUBLE_EQ(estimateChatRowExtent(std::nullopt, false, true, {}, *album, false, 800),
                     std::ceil(4 + 2 + (24 + 240 + 2 + 8) + 12));
}

// ---- the diff ----

struct ListHarness {
    // Runs a list controller against a fake position and recorded callbacks. The lambdas read the
    // flags at the time of the call, so a test can change canLocal, canServer or historyOpen after
    // construction.
    explicit ListHarness(ChatStatePtr initial)
    {
        ChatPaneOps ops;
        ops.dispatch = [this](const ChatEvent &e) { events << e; };
        ops.loadOlderMessages = [this] { ++olderRequests; };
        ops.canLoadOlderHistory = [this] { return canLocal; };
        ops.canFetchOlderFromServer = [this] { return canServer; };
        ops.historyWindowOpen = [this] { return historyOpen; };
        model = new ChatPaneModel(initial, ops);
        scroll.bind(&pos);
        list = new MessageListController(model, &scroll);
        // Connected before the first onMessages call, so a switch count of 0 afterwards means that
        // no signal was sent, not that it was missed.
        QObject::connect(list, &MessageListController::activeChatSwitched, [this] { ++switches; });
        QObject::connect(list, &MessageListController::scrollToMessageRequested, [this](const QString &id) { scrolledTo << id; });
        list->onMessages(initial);
    }
    ~ListHarness()
    {
        // The list holds a pointer to the model and goes first. Both go before the scroll
        // controller and the position, which are members and outlive this body.
        delete list;
        delete model;
    }
    void push(const ChatStatePtr &s)
    {
        // The model gets the state before the list does, so whatever the list reads back from the
        // model belongs to the same state.
        model->setState(s);
        list->onMessages(s);
    }
    [[nodiscard]] QStringList ids() const
    {
        // Reads the displayed rows, not the state: a row that is still leaving is included, and
        // pictures merged into an album appear under one id.
        QStringList out;
        for (const auto &r : list->rows())
            out << r.message->localId;
        return out;
    }
    FakePosition pos;
    MessageListScrollController scroll;
    ChatPaneModel *model;
    MessageListController *list;
    QList<ChatEvent> events;
    QStringList scrolledTo;
    int switches = 0;
    int olderRequests = 0;
    bool canLocal = false;
    bool canServer = false;
    bool historyOpen = false;
};

QList<MessageRef> history(int n, int newestMinute = 59)
{
    // Ids count down from the newest, one second apart: history(3) gives m3, m2, m1. Calling it
    // again makes new objects with the same ids.
    QList<MessageRef> out; // newest first
    for (int i = 0; i < n; ++i)
        out << msg(QStringLiteral("m%1").arg(n - i), QStringLiteral("text %1").arg(n - i), at(12, newestMinute) - i * 1000);
    return out;
}

TEST(MessageListDiff, FirstStateIsASwitchWithoutCallback)
{
    ListHarness h(chatState(kPeer, history(3)));
    EXPECT_EQ(h.switches, 0);
    EXPECT_EQ(h.ids(), (QStringList{"m3", "m2", "m1"}));
    // Written without a signal, so the return to 0 must come from the jump that the first state
    // scheduled.
    h.pos.px = 300;
    spinFor(5ms);
    EXPECT_EQ(h.pos.px, 0); // jumped to the bottom after the frame
    h.push(chatState(kRoom, {}));
    EXPECT_EQ(h.switches, 1);
}

TEST(MessageListDiff, NewMessagesWhileStuckOrReading)
{
    ListHarness h(chatState(kPeer, history(3)));
    spinFor(5ms);
    // The three old messages are new objects here. Rows have to be matched by id, or more than n1
    // would count as new.
    auto live = history(3);
    live.prepend(msg("n1", "new", at(13, 0)));
    h.push(chatState(kPeer, live));
    EXPECT_EQ(h.list->enteringId(), QStringLiteral("n1"));
    EXPECT_EQ(h.list->unseenCount(), 0);
    EXPECT_TRUE(h.list->rows().first().entering);
    h.list->enterShown(); // the view's first frame with the row
    EXPECT_TRUE(waitUntil([&] { return !h.list->enteringId(); }, 1s)); // 280 ms

    // More than 80 px from the bottom, so messages from here on count as unseen and the list does
    // not follow them.
    h.pos.setPixels(700); // reading older history
    live.prepend(msg("n2", "new 2", at(13, 1)));
    live.prepend(msg("n3", "new 3", at(13, 2)));
    h.push(chatState(kPeer, live));
    EXPECT_EQ(h.list->unseenCount(), 2);
    EXPECT_EQ(h.scroll.newCount(), 2);
    // The new-messages divider counts them: it sits on the second incoming row from the newest end.
    EXPECT_TRUE(h.list->rows()[1].newMessagesDivider);

    // A page of older history: count grows, newest unchanged: no badge change.
    auto older = live;
    // Appended at the end, which is the oldest side of a newest-first list.
    older << msg("o1", "older", at(11, 0));
    h.push(chatState(kPeer, older));
    EXPECT_EQ(h.scroll.newCount(), 2);
    EXPECT_EQ(h.list->unseenCount(), 2);
    EXPECT_EQ(h.ids().last(), QStringLiteral("o1"));
}

TEST(MessageListDiff, EditsFlashTheOldestChangedRow)
{
    auto live = history(3);
    ListHarness h(chatState(kPeer, live));
    auto edited = live;
    // Messages are shared and const, so an edit arrives as a changed copy in the same place. The
    // originals in live stay as they were for the diff.
    auto e1 = std::make_shared<ChatMessage>(*live[0]);
    e1->body = "edited newest";
    e1->isEdited = true;
    auto e2 = std::make_shared<ChatMessage>(*live[2]);
    // No isEdited flag is set on this copy, yet its row is the one that flashes: a changed body is
    // enough.
    e2->body = "edited oldest";
    edited[0] = e1;
    edited[2] = e2;
    h.push(chatState(kPeer, edited));
    EXPECT_EQ(h.list->flashId(), QStringLiteral("m1"));
    EXPECT_TRUE(h.list->rows()[2].editFlash);
    EXPECT_TRUE(waitUntil([&] { return !h.list->flashId(); }, 1s)); // 420 ms
}

TEST(MessageListDiff, DeletedRowCollapsesThenLeaves)
{
    // The setting is static and shared between tests, so a test that relies on exits turns
    // animations on itself.
    VomoMotion::setReduced(false);
    auto live = history(3);
    ListHarness h(chatState(kPeer, live));
    // The exit starts together with the dispatch and does not wait for a state without the
    // message.
    h.list->deleteMessage(live[1]);
    ASSERT_EQ(h.events.size(), 1);
    EXPECT_TRUE(std::holds_alternative<DeleteMessage>(h.events.first()));
    EXPECT_EQ(h.list->leavingIds(), QStringList{"m2"});
    EXPECT_TRUE(h.list->rows()[1].leaving);
    // The state still holds it when the exit ends: the row stays collapsed.
    spinFor(320ms);
    // Exit progress runs down to 0, the collapsed end. The id stays in the rows because removing
    // it is up to the state.
    EXPECT_EQ(h.list->exitProgress(QStringLiteral("m2")), 0);
    EXPECT_EQ(h.ids(), (QStringList{"m3", "m2", "m1"}));
    // The state drops it: gone for good.
    h.push(chatState(kPeer, {live[0], live[2]}));
    EXPECT_TRUE(waitUntil([&] { return h.ids() == QStringList{"m3", "m1"}; }, 1s));
    EXPECT_TRUE(h.list->leavingIds().isEmpty());
}

TEST(MessageListDiff, ReducedMotionAndChatSwitchDropExits)
{
    auto live = history(3);
    {
        VomoMotion::setReduced(true);
        ListHarness h(chatState(kPeer, live));
        h.list->deleteMessage(live[1]);
        EXPECT_TRUE(h.list->leavingIds().isEmpty());
        EXPECT_EQ(h.events.size(), 1); // still dispatched
        h.push(chatState(kPeer, {live[0], live[2]}));
        // Without animation the row is gone as soon as the state drops it, so no wait is needed.
        EXPECT_EQ(h.ids(), (QStringList{"m3", "m1"}));
        // Put back because the setting outlives this harness and the second half needs exits
        // again.
        VomoMotion::setReduced(false);
    }
    ListHarness h(chatState(kPeer, live));
    h.push(chatState(kPeer, {live[0], live[2]})); // removed by the state: an exit
    EXPECT_EQ(h.list->leavingIds(), QStringList{"m2"});
    h.push(chatState(kRoom, {}));
    EXPECT_TRUE(h.list->leavingIds().isEmpty());
    // The remembered order belongs to the old chat. If it survived the switch, its rows could turn
    // up in the new one.
    EXPECT_TRUE(h.list->order().isEmpty());
}

TEST(MessageListDiff, OlderPageWhileARowLeavesLandsAtTheOldestEnd)
{
    auto live = history(3);
    ListHarness h(chatState(kPeer, live));
    h.push(chatState(kPeer, {live[0], live[2]})); // m2 leaves
    ASSERT_EQ(h.list->leavingIds(), QStringList{"m2"});
    // Lacks m2, which the list still shows while it leaves. The merge has to keep m2 between its
    // old neighbours and put the page after m1.
    auto paged = QList<MessageRef>{live[0], live[2], msg("o2", "older 2", at(8, 1)), msg("o1", "older 1", at(8, 0))};
    h.push(chatState(kPeer, paged));
    EXPECT_EQ(h.ids(), (QStringList{"m3", "m2", "m1", "o2", "o1"}));
    // And a new message while it still leaves lands at the newest end.
    paged.prepend(msg("n1", "new", at(13, 0)));
    h.push(chatState(kPeer, paged));
    EXPECT_EQ(h.ids(), (QStringList{"n1", "m3", "m2", "m1", "o2", "o1"}));
}

TEST(MessageListDiff, ScrollRequestSpotlightsWithoutTouchingTheBadge)
{
    auto live = history(5);
    ListHarness h(chatState(kPeer, live));
    h.pos.setPixels(600);
    // With a history window open the request anchors the scroll controller, which also ends
    // sticking to the bottom.
    h.historyOpen = true;
    h.push(withChange(chatState(kPeer, live), {.scrollToLocalId = QStringLiteral("m2"), .scrollToEpoch = 1}));
    EXPECT_EQ(h.list->spotlightId(), QStringLiteral("m2"));
    EXPECT_TRUE(h.scroll.historyAnchored);
    EXPECT_FALSE(h.scroll.stickToBottom);
    EXPECT_EQ(h.scroll.newCount(), 0);
    // The spotlight is set within the push, but the scroll request is sent after the event loop
    // has run, when the target row can have been laid out.
    spinFor(5ms);
    EXPECT_EQ(h.scrolledTo, QStringList{"m2"});
    EXPECT_TRUE(waitUntil([&] { return !h.list->spotlightId(); }, 3s)); // 2 s
    EXPECT_EQ(h.list->targetId(), QStringLiteral("m2"));               // stays until the next switch
}

TEST(MessageListDiff, PicturesOfOneBurstShareARowThatStandsForEachOfThem)
{
    // Newest first: a text, three pictures 10 s apart (their bodies are their addresses), an older text.
    QList<MessageRef> live;
    live << msg(QStringLiteral("t2"), QStringLiteral("nice"), at(12, 59));
    for (int i = 3; i >= 1; --i) {
        const QString url = QStringLiteral("https://h/p%1.jpg").arg(i);
        // p3 is the newest at 12:58, p2 is 10 s older and p1 20 s older, so the pictures follow
        // one another without a text between them.
        auto p = std::const_pointer_cast<ChatMessage>(msg(QStringLiteral("p%1").arg(i), url, at(12, 58) - (3 - i) * 10000));
        p->attachmentUrl = url;
        p->attachmentMime = QStringLiteral("image/jpeg");
        live << p;
    }
    live << msg(QStringLiteral("t1"), QStringLiteral("look"), at(12, 50));
    ListHarness h(chatState(kPeer, live));
    EXPECT_EQ(h.ids(), (QStringList{"t2", "p3", "t1"}));
    const DisplayRow &album = h.list->rows()[1];
    // The pictures run from oldest to newest, the reverse of the list's order, while the row
    // itself takes the id of the newest, p3.
    EXPECT_EQ(album.albumUrls, (QStringList{"https://h/p1.jpg", "https://h/p2.jpg", "https://h/p3.jpg"}));
    // Present but empty: the bodies are just the pictures' own addresses and are not shown as a
    // caption.
    EXPECT_EQ(album.albumCaption, std::optional<QString>(QString()));
    EXPECT_TRUE(h.list->rows()[0].albumUrls.isEmpty());
    // A caller may hold the id of a merged picture that has no row of its own, so lookups go
    // through rowIdOf before they search the rows.
    for (const char *id : {"p1", "p2", "p3"})
        EXPECT_EQ(h.list->rowIdOf(QString::fromLatin1(id)), QStringLiteral("p3")) << id;
    EXPECT_EQ(h.list->rowIdOf(QStringLiteral("t1")), QStringLiteral("t1"));

    // A jump to a merged picture lights the album's row.
    h.historyOpen = true;
    h.push(withChange(chatState(kPeer, live), {.scrollToLocalId = QStringLiteral("p1"), .scrollToEpoch = 1}));
    EXPECT_TRUE(h.list->rows()[1].spotlight);
    EXPECT_FALSE(h.list->rows()[0].spotlight);
}

TEST(MessageListDiff, BottomEpochThenScrollRequestBothRunInOrder)
{
    auto live = history(5);
    ListHarness h(chatState(kPeer, live));
    h.pos.setPixels(600);
    h.pos.jumps.clear();
    h.push(withChange(chatState(kPeer, live),
                      {.scrollToLocalId = QStringLiteral("m2"), .scrollToEpoch = 1, .scrollToBottomEpoch = 1}));
    EXPECT_EQ(h.pos.jumps.value(0), 0); // to the bottom at once
    spinFor(5ms);
    EXPECT_EQ(h.scrolledTo, QStringList{"m2"}); // then the message, after the frame
}

TEST(MessageListDiff, ListMadeAfterAnAbsenceDoesNotReplayOldRequests)
{
    auto live = history(5);
    // The first state already carries both request counters. The list takes 4 and 7 as its
    // starting point, because a request counts as new when its counter changes.
    const auto stale = withChange(chatState(kPeer, live),
                                  {.scrollToLocalId = QStringLiteral("m2"), .scrollToEpoch = 4, .scrollToBottomEpoch = 7});
    ListHarness h(stale);
    spinFor(5ms);
    h.pos.setPixels(600);
    h.pos.jumps.clear();
    // A new message with unchanged counters is an ordinary update. At 600 px it must cause no
    // jump, neither to the bottom nor to m2.
    auto more = live;
    more.prepend(msg("n1", "new", at(13, 0)));
    h.push(withChange(chatState(kPeer, more),
                      {.scrollToLocalId = QStringLiteral("m2"), .scrollToEpoch = 4, .scrollToBottomEpoch = 7}));
    spinFor(5ms);
    EXPECT_TRUE(h.scrolledTo.isEmpty());
    EXPECT_FALSE(h.list->spotlightId());
    EXPECT_TRUE(h.pos.jumps.isEmpty());
    // A fresh request after that is acted on.
    h.push(withChange(chatState(kPeer, more), {.scrollToLocalId = QStringLiteral("m3"), .scrollToEpoch = 5, .scrollToBottomEpoch = 7}));
    spinFor(5ms);
    // The scroll counter went from 4 to 5 while the bottom counter stayed at 7, so one request is
    // carried out.
    EXPECT_EQ(h.scrolledTo, QStringList{"m3"});
}

// The entry waits for the frame that shows the new row; a first tick that comes past 0.34 starts it over once.
TEST(MessageListDiff, EntryClockStartsAtTheFirstFrameAndRestartsOnceAfterASlowOne)
{
    VomoMotion::setReduced(false);
    ListHarness h(chatState(kPeer, history(3)));
    spinFor(5ms);
    auto live = history(3);
    live.prepend(msg("n1", "new", at(13, 0)));
    h.push(chatState(kPeer, live));
    ASSERT_EQ(h.list->enteringId(), QStringLiteral("n1"));
    spinFor(350ms); // longer than the entry: nothing has shown the row yet
    EXPECT_EQ(h.list->enteringId(), QStringLiteral("n1"));
    EXPECT_EQ(h.list->enterProgress(), 0);
    // Stays true while the entry waits, although its progress does not move.
    EXPECT_TRUE(h.list->animating());

    h.list->enterShown();
    // Blocks the thread, so no timer can tick in between and the next enterTick sees the whole
    // delay at once.
    QThread::msleep(150); // a slow first frame: 0.54 of the entry gone
    h.list->enterTick();
    EXPECT_LT(h.list->enterProgress(), 0.2) << "restarted from 0";
    // The same delay again brings the entry to about 150 / 280 = 0.54, past the 0.34 limit. A
    // second restart would send it back to 0, and on a slow machine the row might never finish
    // entering.
    QThread::msleep(150);
    h.list->enterTick();
    EXPECT_GT(h.list->enterProgress(), 0.34) << "only once";
    EXPECT_TRUE(waitUntil([&] { return !h.list->enteringId(); }, 2s));
}

TEST(MessageListDiff, ShortChatFillsTheViewportAtMostSixTimes)
{
    ListHarness h(chatState(kPeer, history(2)));
    // Nothing to scroll, so the user could not reach the top to ask for more. The list has to
    // request older pages itself.
    h.pos.max = 0;
    h.canLocal = true;
    for (int i = 0; i < 10; ++i) {
        // The messages stay the same and the epoch alone changes, as when a loaded page adds
        // nothing to show. The limit of six keeps this from going on for ever.
        h.push(withChange(chatState(kPeer, history(2)), {.messagesEpoch = i + 1}));
        spinFor(2ms);
    }
    EXPECT_EQ(h.olderRequests, 6);
    EXPECT_EQ(h.list->fillTries(), 6);
    h.push(chatState(kRoom, {})); // the count starts again at a switch
    spinFor(5ms);
    // The extent is still 0, so the new chat makes its own first attempt; a count carried over
    // would have blocked it.
    EXPECT_EQ(h.list->fillTries(), 1);
}

TEST(MessageListDiff, PagingEdges)
{
    struct Case {
        const char *name;
        bool local;
        bool server;
        qreal px;
        int immediate;
        int afterPause;
    };
    const Case cases[] = {
        {"local within 1800", true, false, 5000 - 1800, 1, 1},
        {"local beyond 1800", true, false, 5000 - 1801, 0, 0},
        {"server within 600 waits 90 ms", false, true, 5000 - 600, 0, 1},
        {"server between 600 and 1800", false, true, 5000 - 700, 0, 0},
        {"nothing left", false, false, 5000, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ListHarness h(chatState(kPeer, history(3)));
        // Lets the work scheduled by the first state finish while both sources are still off, so
        // it cannot add to the count.
        spinFor(5ms);
        h.pos.max = 5000;
        h.canLocal = c.local;
        h.canServer = c.server;
        h.olderRequests = 0;
        // Assigned without a signal, so the explicit call below is what gets tested. The distance
        // that matters is the extent minus the position: 5000 - 3200 = 1800 is still near enough
        // for local history.
        h.pos.px = c.px;
        h.list->maybeLoadOlder();
        EXPECT_EQ(h.olderRequests, c.immediate);
        spinFor(150ms);
        // A running total, not a second count: a local request made at once stays at 1, and the
        // server request appears here after its 90 ms wait.
        EXPECT_EQ(h.olderRequests, c.afterPause);
    }
}

} // namespace
