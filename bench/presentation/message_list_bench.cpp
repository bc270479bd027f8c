// The painted message list in a 1280x800 window on the offscreen raster: opening a chat of 100,000 messages
// to its first painted frame; a 10,000 px wheel scroll, one frame per wheel step (p50 and p99 of the frame
// time as counters, goal p99 < 8 ms); and the resident memory after paging back 5,000 messages.
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/message_list_scroll.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "support/process_memory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace ostrel;

namespace {

const QString kOwn = QStringLiteral("me@example.org");
const QString kPeer = QStringLiteral("alice@example.org");
constexpr qint64 kStart = 1'760'000'000'000;

MessageRef message(int i)
{
    auto m = std::make_shared<ChatMessage>();
    m->localId = QStringLiteral("m%1").arg(i);
    m->chatJid = kPeer;
    m->isOutgoing = i % 3 == 0;
    m->fromJid = m->isOutgoing ? kOwn : kPeer;
    m->toJid = m->isOutgoing ? kPeer : kOwn;
    m->body = QStringLiteral("Message %1").arg(i);
    if (i % 4 == 0)
        m->body += QStringLiteral(" with a longer body that wraps onto a second line, as real conversations do "
                                  "when someone explains a plan in more than a few words");
    m->timestamp = kStart + qint64(i) * 45'000;
    return m;
}

// Messages from..from+n-1, newest first.
QList<MessageRef> history(int n, int from = 0)
{
    QList<MessageRef> out;
    out.reserve(n);
    for (int i = from + n - 1; i >= from; --i)
        out << message(i);
    return out;
}

ChatStatePtr stateOf(QList<MessageRef> messages, qint64 epoch)
{
    ChatState s;
    s.ownJid = kOwn;
    s.activeChatJid = kPeer;
    s.activeMessages = std::move(messages);
    s.messagesEpoch = epoch;
    auto peer = std::make_shared<ChatSession>();
    peer->remoteJid = kPeer;
    peer->displayName = QStringLiteral("Alice");
    s.sessions = {peer};
    return std::make_shared<const ChatState>(std::move(s));
}

struct ListWindow {
    VomoThemeController theme{VomoThemeMode::Light};
    MessageListScrollController scroll;
    QWidget window;
    ChatPaneModel *model;
    MessageListView *view;
    QImage frame{1280, 800, QImage::Format_ARGB32_Premultiplied};

    explicit ListWindow(ChatStatePtr s, ChatPaneOps ops = {})
    {
        theme.setSwitchDuration(0);
        theme.attach(&window);
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.resize(1280, 800);
        model = new ChatPaneModel(std::move(s), std::move(ops), &window);
        view = new MessageListView(model, &scroll, &window);
        view->setGeometry(0, 0, 1280, 800);
        window.show();
    }
    void paint()
    {
        QPainter p(&frame);
        view->viewport()->render(&p);
    }
    void wheel(int angle)
    {
        QWheelEvent e(QPointF(600, 400), QPointF(600, 400), {}, QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view->viewport(), &e);
    }
};

// Event loop turns after which a list that drew nothing counts as broken.
constexpr int kFirstFrameTurns = 200;

void BM_OpenChatToFirstFrame(benchmark::State &state)
{
    const QList<MessageRef> all = history(100'000);
    qint64 epoch = 0;
    for (auto _ : state) {
        // The state arrives, the list takes its diff in an event loop turn and lays out its first rows over
        // the next turns; the first frame is the first paint that drew rows.
        auto w = std::make_unique<ListWindow>(stateOf(all, ++epoch));
        for (int turn = 0; turn < kFirstFrameTurns && w->view->lastPaintedRows() == 0; ++turn) {
            QApplication::processEvents();
            w->paint();
        }
        state.PauseTiming();
        if (w->view->lastPaintedRows() == 0) {
            state.SkipWithError("nothing painted");
            break;
        }
        w.reset(); // closing the chat is not part of opening it
        state.ResumeTiming();
    }
}

void BM_WheelScroll10000px(benchmark::State &state)
{
    ListWindow w(stateOf(history(3000), 1));
    QApplication::processEvents();
    w.paint();
    std::vector<double> frames;
    for (auto _ : state) {
        state.PauseTiming();
        w.view->jumpTo(0);
        QApplication::processEvents();
        state.ResumeTiming();
        const qreal start = w.view->pixels();
        QElapsedTimer t;
        for (int step = 0; step < 1000 && w.view->pixels() - start < 10'000; ++step) {
            t.start();
            w.wheel(120); // one notch towards older messages
            w.paint();
            frames.push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }
    std::sort(frames.begin(), frames.end());
    const auto at = [&](double q) { return frames[std::min(frames.size() - 1, size_t(q * double(frames.size())))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["frames"] = double(frames.size());
}

void BM_MemoryAfterPagingBack5000(benchmark::State &state)
{
    static const bool tuned = bench::tuneMallocForRss();
    (void)tuned;
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Fonts, theme and the window system are loaded once per process: not the list's memory.
            ListWindow warm(stateOf(history(50), 1));
            QApplication::processEvents();
            warm.paint();
        }
        QApplication::processEvents();
        const long before = bench::statusKib("VmRSS");
        state.ResumeTiming();
        constexpr int kPage = 50;
        constexpr int kTotal = 5'050;
        int loaded = kPage;
        qint64 epoch = 1;
        ChatPaneOps ops;
        ListWindow *self = nullptr;
        ops.canLoadOlderHistory = [&] { return loaded < kTotal; };
        bool pending = false;
        // The next page arrives a turn of the event loop later, as from the store.
        ops.loadOlderMessages = [&] {
            if (loaded >= kTotal || pending)
                return;
            pending = true;
            QTimer::singleShot(0, [&] {
                pending = false;
                loaded += kPage;
                self->model->setState(stateOf(history(loaded, kTotal - loaded), ++epoch));
            });
        };
        ListWindow w(stateOf(history(kPage, kTotal - kPage), epoch), ops);
        self = &w;
        QApplication::processEvents();
        w.paint();
        // Read upwards: every step near the oldest end pages back one more page.
        while (loaded < kTotal) {
            w.view->jumpTo(w.view->maxScrollExtent());
            QApplication::processEvents();
            w.paint();
        }
        state.PauseTiming();
        const long after = bench::statusKib("VmRSS");
        state.counters["rss_growth_kib"] = double(after - before);
        state.counters["messages"] = double(loaded);
        state.counters["measured_rows"] = double(w.view->measuredCount());
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_OpenChatToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WheelScroll10000px)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MemoryAfterPagingBack5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
