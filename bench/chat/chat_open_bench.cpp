// Opening a chat of 100,000 stored messages to its first window, and paging 1,000 messages back from there,
// through the chat state manager on a real store; the opening also reports the longest UI-thread stall, for
// the chat state alone and with the chat pane on screen (made on the first open, as the shell does, until its
// list is painted with the newest messages).
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_pane_slot.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/composer/composer_pane_host.h"
#include "presentation/message_rows/vomo_hover_actions.h"
#include "presentation/shell/escape_stack.h"
#include "presentation/shell/observable_counter.h"
#include "store/store_bench_support.h"
#include "support/bench_service.h"
#include "support/ui_stall_probe.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

using namespace ostrel;
using namespace ostrel::bench;

namespace {

const QString kOwn = QStringLiteral("me@bench");
const QString kPeer = QStringLiteral("peer@bench");
constexpr qint64 kHistory = 100'000;
constexpr int kPagedBack = 1'000;

class OpenBloc : public ChatBloc {
public:
    using ChatBloc::ChatBloc;
    bool hydrated() const { return _localHydrated; }
    bool busy() const { return _olderLoadInFlight || _serverFetchInFlight || _holeFillInFlight; }
};

// One store with the peer's 100,000 messages, shared by the benchmarks of this file.
struct Fixture {
    Fixture()
    {
        db = run(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kOwn)));
        ChatSession s;
        s.remoteJid = kPeer;
        s.lastActivityAt = 1;
        (void)run(db->upsertSession(s));
        for (qint64 first = 0; first < kHistory; first += 20'000)
            bulkInsert(*db, first, 20'000, {kPeer});
        service = bench::makeService(db.get(), QStringLiteral("bench"), dir.path(), kOwn, QStringLiteral("secret"));
    }
    static Fixture &get()
    {
        static Fixture f;
        return f;
    }
    QTemporaryDir dir;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<XmppService> service;
};

std::unique_ptr<OpenBloc> freshBloc()
{
    Fixture &f = Fixture::get();
    auto bloc = std::make_unique<OpenBloc>(*f.db, *f.service);
    waitFor([&] { return bloc->state()->rosterEpoch > 0; });
    return bloc;
}

void closeBloc(std::unique_ptr<OpenBloc> bloc)
{
    run(bloc->close());
}

void openChat(OpenBloc &bloc)
{
    bloc.dispatch(SelectChat{kPeer});
    waitFor([&] { return bloc.hydrated() && bloc.state()->activeMessages.size() == ChatBloc::kFirstWindowSize; });
}

// From the request to open until the newest 50 are published, with a manager that has never shown the chat.
void BM_OpenChatOf100k(benchmark::State &state)
{
    Fixture::get();
    UiStallProbe probe;
    double longestStall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bloc = freshBloc();
        probe.reset();
        state.ResumeTiming();
        openChat(*bloc);
        state.PauseTiming();
        longestStall = std::max(longestStall, probe.longestMs());
        closeBloc(std::move(bloc));
        state.ResumeTiming();
    }
    state.counters["messages_stored"] = double(kHistory);
    state.counters["ui_stall_max_ms"] = longestStall;
}

// The shell's main pane beside the roster in a 1280x800 window.
constexpr int kPaneWidth = 1280 - 72 - 321;
constexpr int kPaneHeight = 800;

// The chat pane in a shown window, made when the state first names the open chat.
struct PaneWindow {
    explicit PaneWindow(ChatBloc &bloc)
    {
        window.resize(kPaneWidth, kPaneHeight);
        window.show();
        model = ChatPaneModel::forBloc(bloc, {}, &window);
        QPointer<ChatBloc> target = &bloc;
        factory = makeChatPaneSlotFactory(model, [target] {
            VomoChatPaneOptions options;
            options.composerFactory = vomoComposerFactory(target);
            options.rowCallbacks = [target](const MessageRef &message) {
                return target ? chatBlocRowCallbacks(*target, message) : VomoMessageRowActions::Callbacks{};
            };
            return options;
        });
        QObject::connect(model, &ChatPaneModel::stateChanged, &window, [this](const ChatStatePtr &s) {
            if (slot || !s->activeChatJid)
                return;
            slot = factory(&window);
            slot->setGeometry(window.rect());
            ChatPaneInputs in;
            in.registerEscOverlay = [](EscHandler) { return EscToken(0); };
            in.unregisterEscOverlay = [](EscToken) {};
            in.findRequests = &find;
            slot->setInputs(in);
            slot->show();
        });
    }
    [[nodiscard]] MessageListView *list() const { return slot ? slot->findChild<MessageListView *>() : nullptr; }

    QWidget window;
    ChatPaneModel *model = nullptr;
    std::function<VomoChatPaneSlot *(QWidget *)> factory;
    VomoChatPaneSlot *slot = nullptr;
    ObservableCounter find;
};

// From the request to open until the pane shows the newest of the 100,000 messages, painted: a manager and a
// pane that have never shown the chat. The first iteration also makes the process's first chat pane (fonts,
// styles, the composer's text classes); the later ones are reported apart.
void BM_OpenChatOf100kOnScreen(benchmark::State &state)
{
    Fixture::get();
    const QString newest = run(Fixture::get().db->getMessages(kPeer, 1)).value(0).localId;
    UiStallProbe probe;
    double firstStall = -1;
    double laterStall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bloc = freshBloc();
        auto pane = std::make_unique<PaneWindow>(*bloc);
        waitFor([&] { return pane->window.isVisible(); });
        QCoreApplication::processEvents();
        probe.reset();
        state.ResumeTiming();
        bloc->dispatch(SelectChat{kPeer});
        // The first window arrives whole: once the list holds the newest message, a paint that drew rows drew
        // the newest ones.
        waitFor([&] {
            MessageListView *list = pane->list();
            return list && list->isVisible() && list->indexOf(newest) >= 0 && list->lastPaintedRows() > 0;
        });
        state.PauseTiming();
        if (firstStall < 0)
            firstStall = probe.longestMs();
        else
            laterStall = std::max(laterStall, probe.longestMs());
        pane.reset();
        closeBloc(std::move(bloc));
        state.ResumeTiming();
    }
    state.counters["messages_stored"] = double(kHistory);
    state.counters["ui_stall_max_ms"] = std::max(firstStall, laterStall);
    state.counters["ui_stall_first_ms"] = firstStall;
    state.counters["ui_stall_later_max_ms"] = laterStall;
}

// Local pages towards older history until 1,000 more messages are shown.
void BM_PageBack1000(benchmark::State &state)
{
    Fixture::get();
    qint64 pages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bloc = freshBloc();
        openChat(*bloc);
        state.ResumeTiming();
        while (bloc->state()->activeMessages.size() < ChatBloc::kFirstWindowSize + kPagedBack) {
            bloc->dispatch(LoadOlderMessages{});
            ++pages;
            waitFor([&] { return !bloc->busy(); });
        }
        state.PauseTiming();
        const bool dry = !bloc->canLoadOlderHistory();
        closeBloc(std::move(bloc));
        if (dry) {
            state.SkipWithError("the store ran dry");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["pages"] = benchmark::Counter(double(pages) / double(std::max<qint64>(1, state.iterations())));
}

BENCHMARK(BM_OpenChatOf100k)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_OpenChatOf100kOnScreen)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_PageBack1000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
