// The painted list on real widgets: lazy measuring, anchoring, scrolling to a message, the jump button, the
// send hand-off on entry, and screenshots of a conversation in both themes.
#include "pane_fixtures.h"

#include "presentation/chat_pane/message_list_view.h"
#include "presentation/chat_pane/send_handoff.h"
#include "presentation/chat_pane/vomo_chat_pane.h"
#include "presentation/chat_pane/vomo_plain_composer.h"
#include "presentation/chat_pane/vomo_scroll_to_bottom_button.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "support/coro_helpers.h"
#include "support/reference_shot.h"

#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const QString kRefs = QStringLiteral(OSTREL_SOURCE_DIR "/tests/chat_pane/references");

QList<MessageRef> conversation(int n, int from = 0)
{
    QList<MessageRef> out; // newest first
    for (int i = from + n - 1; i >= from; --i) {
        const bool outgoing = i % 3 == 0;
        QString body = QStringLiteral("Message %1").arg(i);
        if (i % 5 == 0)
            body += QStringLiteral(" with a longer body that wraps onto a second line when the list is narrow enough");
        out << msg(QStringLiteral("m%1").arg(i), body, at(9, 0, 3) + qint64(i) * 60000, outgoing);
    }
    return out;
}

struct ListHarness {
    explicit ListHarness(ChatStatePtr s, QSize size = QSize(700, 600), VomoThemeController *theme = nullptr)
    {
        if (theme)
            theme->attach(&window);
        ChatPaneOps ops;
        ops.loadOlderMessages = [this] { ++older; };
        ops.setListScrolling = [this](bool scrolling) { reportedScrolling = scrolling; };
        model = new ChatPaneModel(std::move(s), ops, &window);
        view = new MessageListView(model, &scroll, &window);
        window.resize(size);
        view->setGeometry(window.rect());
        window.show();
        // The list takes its first state after the first frame and then settles at the bottom.
        waitUntil([&] { return view->controller()->rows().size() == model->state()->activeMessages.size(); }, 2s);
        // A chat's first rows are drawn ahead over a few turns before they show.
        waitUntil([&] { return !view->staging(); }, 5s);
        spinFor(10ms);
    }
    void push(ChatStatePtr s)
    {
        model->setState(std::move(s));
        spinFor(5ms);
    }
    bool settle()
    {
        return waitUntil([&] { return !view->isScrolling(); }, 3s);
    }
    int older = 0;
    bool reportedScrolling = false;
    MessageListScrollController scroll;
    QWidget window;
    ChatPaneModel *model;
    MessageListView *view;
};

TEST(MessageListView, MeasuresOnlyWhatIsNearTheViewport)
{
    ListHarness h(chatState(kPeer, conversation(10000)));
    EXPECT_EQ(h.view->pixels(), 0);
    EXPECT_GT(h.view->measuredCount(), 5);
    EXPECT_LT(h.view->measuredCount(), 200);
    h.view->viewport()->repaint();
    EXPECT_GT(h.view->lastPaintedRows(), 3);
    EXPECT_LT(h.view->lastPaintedRows(), 40);
    // The newest row sits at the bottom edge.
    const QRectF newest = h.view->rowRect(QStringLiteral("m9999"));
    EXPECT_NEAR(newest.bottom(), h.view->viewportHeight() - 10, 1);
}

// A chat's first rows are drawn over a few event-loop turns and appear together: no frame shows part of them.
TEST(MessageListView, AChatsFirstRowsAppearTogetherOnceDrawn)
{
    ListHarness h(chatState(kPeer));
    ASSERT_TRUE(h.view->rows().isEmpty());
    h.model->setState(chatState(kPeer, conversation(2000)));
    ASSERT_EQ(h.view->rows().size(), 2000);
    EXPECT_TRUE(h.view->staging());
    h.view->viewport()->repaint();
    EXPECT_EQ(h.view->lastPaintedRows(), 0);

    ASSERT_TRUE(waitUntil([&] { return !h.view->staging(); }, 2s));
    auto *rows = dynamic_cast<VomoRowDelegate *>(h.view->rowDelegate());
    ASSERT_TRUE(rows);
    int onScreen = 0;
    for (int i = 1999; i >= 0; --i) {
        const QString id = QStringLiteral("m%1").arg(i);
        const QRectF r = h.view->rowRect(id);
        if (r.bottom() <= 0)
            break;
        if (r.height() <= 0 || r.top() >= h.view->viewportHeight())
            continue; // the newest row is still entering
        ++onScreen;
        ASSERT_TRUE(rows->rowFor(id)) << id.toStdString();
        EXPECT_TRUE(rows->rowFor(id)->hasLayer()) << id.toStdString();
    }
    EXPECT_GT(onScreen, 3);
    h.view->viewport()->repaint();
    EXPECT_GE(h.view->lastPaintedRows(), onScreen);
    EXPECT_FALSE(h.view->staging());

    // Rows that follow rows already shown (a new message, another page) are painted in the next frame.
    h.model->setState(chatState(kPeer, conversation(2001)));
    EXPECT_FALSE(h.view->staging());

    // A chat's first rows that reach the list while it is hidden (a pane still being made) are drawn ahead
    // once it shows, before any frame shows them.
    h.model->setState(chatState(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return h.view->rows().isEmpty(); }, 2s));
    h.view->hide();
    h.model->setState(chatState(kPeer, conversation(2000)));
    ASSERT_EQ(h.view->rows().size(), 2000);
    EXPECT_FALSE(h.view->staging());
    h.view->show();
    EXPECT_TRUE(h.view->staging());
    h.view->viewport()->repaint();
    EXPECT_EQ(h.view->lastPaintedRows(), 0);
    ASSERT_TRUE(waitUntil([&] { return !h.view->staging(); }, 2s));
    h.view->viewport()->repaint();
    EXPECT_GE(h.view->lastPaintedRows(), onScreen);
}

TEST(MessageListView, OlderPageLeavesTheRowsOnScreenInPlace)
{
    ListHarness h(chatState(kPeer, conversation(300, 200)));
    h.view->jumpTo(500);
    h.view->viewport()->repaint();
    ASSERT_NEAR(h.view->pixels(), 500, 1e-6);
    QStringList onScreen;
    QList<QRectF> before;
    for (int i = 200; i < 500; ++i) {
        const QString id = QStringLiteral("m%1").arg(i);
        const QRectF r = h.view->rowRect(id);
        if (r.bottom() > 0 && r.top() < h.view->viewportHeight())
            onScreen << id, before << r;
    }
    ASSERT_GE(onScreen.size(), 3);
    h.push(chatState(kPeer, conversation(500, 0))); // 200 older messages arrive
    for (int k = 0; k < onScreen.size(); ++k) {
        EXPECT_NEAR(h.view->rowRect(onScreen[k]).top(), before[k].top(), 1) << onScreen[k].toStdString();
    }
}

TEST(MessageListView, MeasuringRowsBelowDoesNotMoveTheRowsOnScreen)
{
    ListHarness h(chatState(kPeer, conversation(3000)));
    h.view->jumpTo(20000); // far up: everything below is still an estimate
    h.view->viewport()->repaint();
    ASSERT_GT(h.view->pixels(), 19000); // rows measured just below the viewport moved the offset with them
    const int measuredBefore = h.view->measuredCount();
    QString probe;
    for (int i = 2999; i >= 0 && probe.isEmpty(); --i) {
        const QRectF r = h.view->rowRect(QStringLiteral("m%1").arg(i));
        if (r.top() > 100 && r.bottom() < h.view->viewportHeight() - 100)
            probe = QStringLiteral("m%1").arg(i);
    }
    ASSERT_FALSE(probe.isEmpty());
    const QRectF before = h.view->rowRect(probe);
    const qreal px = h.view->pixels();
    h.view->jumpTo(px - 400); // towards the newest: rows below come in and get measured
    EXPECT_GT(h.view->measuredCount(), measuredBefore);
    EXPECT_NEAR(h.view->rowRect(probe).top(), before.top() - 400, 1);
}

TEST(MessageListView, ScrollToMessagePutsItsBottomAt38Percent)
{
    ListHarness h(chatState(kPeer, conversation(2000)));
    h.view->scrollToLocalId(QStringLiteral("m1500"));
    spinFor(100ms);
    ASSERT_TRUE(h.settle());
    spinFor(50ms);
    ASSERT_TRUE(h.settle());
    const qreal H = h.view->viewportHeight();
    EXPECT_NEAR(h.view->rowRect(QStringLiteral("m1500")).bottom(), H - 0.38 * H, 2);
    EXPECT_FALSE(h.scroll.stickToBottom);
    // A row already on screen does not move the list.
    const qreal px = h.view->pixels();
    h.view->scrollToLocalId(QStringLiteral("m1500"));
    spinFor(30ms);
    EXPECT_EQ(h.view->pixels(), px);
    // An unknown id ends at once.
    h.view->scrollToLocalId(QStringLiteral("nope"));
    EXPECT_FALSE(h.view->isScrolling());
}

TEST(MessageListView, JumpButtonCountsNewMessagesAndBringsTheListBack)
{
    auto live = conversation(200);
    ListHarness h(chatState(kPeer, live));
    h.view->jumpTo(1500);
    h.view->viewport()->repaint();
    EXPECT_TRUE(h.view->jumpButton()->shown());
    QString probe;
    for (int i = 199; i >= 0 && probe.isEmpty(); --i) {
        const QRectF r = h.view->rowRect(QStringLiteral("m%1").arg(i));
        if (r.top() > 50 && r.bottom() < h.view->viewportHeight() - 50)
            probe = QStringLiteral("m%1").arg(i);
    }
    ASSERT_FALSE(probe.isEmpty());
    const QRectF before = h.view->rowRect(probe);
    for (int i = 0; i < 7; ++i) {
        live.prepend(msg(QStringLiteral("n%1").arg(i), QStringLiteral("new"), at(23, i), false));
        h.push(chatState(kPeer, live));
    }
    EXPECT_EQ(h.view->jumpButton()->badgeText(), QStringLiteral("7"));
    // The new rows enter below the reader: what is on screen stays where it was.
    spinFor(400ms);
    EXPECT_NEAR(h.view->rowRect(probe).top(), before.top(), 1);
    EXPECT_FALSE(h.scroll.stickToBottom);
    QTest::mouseClick(h.view->jumpButton(), Qt::LeftButton, {},
                      QPoint(h.view->jumpButton()->width() / 2, h.view->jumpButton()->height() / 2 + 4));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.view->pixels(), 0);
    EXPECT_TRUE(h.scroll.stickToBottom);
    EXPECT_EQ(h.view->jumpButton()->badgeText(), QString());
}

TEST(MessageListView, WheelScrollingReportsItsPhases)
{
    ListHarness h(chatState(kPeer, conversation(400)));
    int starts = 0, ends = 0;
    QObject::connect(h.view->position(), &ListScrollPosition::scrollStarted, [&] { ++starts; });
    QObject::connect(h.view->position(), &ListScrollPosition::scrollEnded, [&] { ++ends; });
    for (int i = 0; i < 5; ++i) {
        QWheelEvent e(QPointF(100, 100), h.view->mapToGlobal(QPointF(100, 100)), {}, QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(h.view->viewport(), &e);
    }
    EXPECT_TRUE(h.view->isScrolling());
    EXPECT_GT(h.view->pixels(), 250);
    EXPECT_TRUE(waitUntil([&] { return ends == 1; }, 1s));
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(h.view->isScrolling());
}

// The chat holds back new rows while the list reports a scroll; a scroll that is cut short by a jump (a send or a
// grown row pinning the bottom) must end too, or the chat never shows another new message.
TEST(MessageListView, AJumpOrAnInstantMoveEndsAnAnimatedScroll)
{
    const std::function<void(MessageListView *)> cuts[] = {
        [](MessageListView *v) { v->jumpTo(0); },
        [](MessageListView *v) { v->animateTo(0, 0, QEasingCurve::Linear); },
    };
    for (const auto &cut : cuts) {
        ListHarness h(chatState(kPeer, conversation(400)));
        int ends = 0;
        QObject::connect(h.view->position(), &ListScrollPosition::scrollEnded, [&] { ++ends; });
        h.view->animateTo(2000, 400, QEasingCurve::OutCubic);
        spinFor(20ms);
        ASSERT_TRUE(h.reportedScrolling);
        cut(h.view);
        EXPECT_FALSE(h.view->isScrolling());
        EXPECT_FALSE(h.reportedScrolling);
        EXPECT_EQ(ends, 1);
        spinFor(500ms);
        EXPECT_FALSE(h.reportedScrolling);
        EXPECT_EQ(ends, 1);
    }
}

TEST(MessageListView, SentRowReleasesTheComposerOnItsFirstFrame)
{
    auto live = conversation(20);
    ChatPaneOps ops;
    QWidget window;
    auto *model = new ChatPaneModel(chatState(kPeer, live), ops, &window);
    auto *pane = new VomoChatPane(model, {}, &window);
    window.resize(800, 600);
    pane->setGeometry(window.rect());
    window.show();
    spinFor(20ms);
    auto *composer = pane->findChild<VomoPlainComposer *>();
    composer->field()->setPlainText(QStringLiteral("on its way"));
    ASSERT_TRUE(composer->submit());
    EXPECT_FALSE(composer->field()->toPlainText().isEmpty());
    QElapsedTimer t;
    t.start();
    live.prepend(msg(QStringLiteral("sent"), QStringLiteral("on its way"), at(23, 59), true));
    model->setState(chatState(kPeer, live));
    EXPECT_TRUE(waitUntil([&] { return composer->field()->toPlainText().isEmpty(); }, 1s));
    EXPECT_LT(t.elapsed(), 300); // the entry's first frame, not the 500 ms fallback
    EXPECT_TRUE(waitUntil([&] { return !pane->handoff()->pendingHeight; }, 1s));
}

// A row that arrives while the list is not on screen enters once a frame shows it; the tick walks only that row.
TEST(MessageListView, EntryStartsAfterTheFrameThatShowsTheRow)
{
    VomoMotion::setReduced(false);
    auto live = conversation(400);
    ListHarness h(chatState(kPeer, live));
    h.window.hide();
    live.prepend(msg(QStringLiteral("new"), QStringLiteral("fresh"), at(23, 59)));
    h.push(chatState(kPeer, live));
    auto *list = h.view->controller();
    ASSERT_EQ(list->enteringId(), QStringLiteral("new"));
    EXPECT_EQ(h.view->animatedRows(), std::vector<qsizetype>{0}) << "one entering row of 401";
    spinFor(350ms);
    EXPECT_FALSE(list->enterStarted());
    EXPECT_EQ(list->enterProgress(), 0);
    EXPECT_NEAR(h.view->rowRect(QStringLiteral("new")).height(), 0, 0.5) << "still collapsed";

    h.window.show();
    ASSERT_TRUE(waitUntil([&] { return list->enterStarted(); }, 2s));
    EXPECT_LT(list->enterProgress(), 1);
    EXPECT_TRUE(waitUntil([&] { return !list->enteringId(); }, 2s));
    EXPECT_GT(h.view->rowRect(QStringLiteral("new")).height(), 20);
    EXPECT_TRUE(h.view->animatedRows().empty());
}

TEST(MessageListScreens, Conversation)
{
    QList<MessageRef> room{
        msg("r5", "Shipping it tonight 🚀", at(16, 42, 0), true, kRoom),
        msg("r4", "Release notes are in the doc, the checklist is green.", at(16, 40, 0), false, kRoom),
        msg("r3", "Did the migration run on staging?", at(16, 38, 0), true, kRoom),
        msg("r2", "Morning all", at(9, 5, 1), false, kRoom),
        msg("r1", "Standup moved to 9:30", at(9, 0, 1), false, kRoom),
    };
    std::const_pointer_cast<ChatMessage>(room[1])->fromJid = QStringLiteral("bob@example.org");
    std::const_pointer_cast<ChatMessage>(room[3])->fromJid = QStringLiteral("carol@example.org");
    std::const_pointer_cast<ChatMessage>(room[4])->fromJid = QStringLiteral("carol@example.org");
    for (const bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        theme.setSwitchDuration(0);
        ListHarness h(chatState(kRoom, room), QSize(640, 420), &theme);
        h.window.setAutoFillBackground(true);
        QPalette pal = h.window.palette();
        pal.setColor(QPalette::Window, theme.vomo()->surface);
        h.window.setPalette(pal);
        spinFor(20ms);
        checkReferenceShot(&h.window, QStringLiteral("list_room_") + (dark ? "dark" : "light"), kRefs);
    }
}

} // namespace
