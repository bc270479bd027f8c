// The command palette over 2,000 conversations and a store of 100,000 messages, per keystroke:
// - BM_PaletteCatalog: building the grouped items for the typed text (pure catalog);
// - BM_PaletteKeystroke: one keystroke in the open palette of a 1280x800 window: the query changes, the items
//   are built and laid out, and the next frame paints what changed (offscreen window, real backing store);
// - BM_PaletteFullFrame: the same keystroke followed by a repaint of the whole window (worst case);
// - BM_PaletteBodySearch: the message-body search the palette starts after a typing burst (on the store's
//   worker thread, so it does not hold the UI thread; timed here from call to result).
// The reported real time is ms per keystroke.
#include "presentation/shell/palette/command_palette_model.h"
#include "presentation/shell/palette/vomo_command_palette.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "store/store_bench_support.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <benchmark/benchmark.h>

using namespace ostrel;
using namespace ostrel::bench;

namespace {

const QString kOwn = QStringLiteral("me@example.org");
constexpr int kConversations = 2000;
constexpr qint64 kMessages = 100'000;

QString peerJid(int i)
{
    return i % 10 == 9 ? QStringLiteral("room%1@conference.example.org").arg(i)
                       : QStringLiteral("user%1@example.org").arg(i);
}

QList<ChatSession> conversations()
{
    QList<ChatSession> out;
    for (int i = 0; i < kConversations; ++i) {
        ChatSession s;
        s.remoteJid = i == 0 ? kOwn : peerJid(i);
        s.displayName = QStringLiteral("Contact number %1").arg(i);
        s.unreadCount = i % 17 == 0 ? i % 40 : 0;
        s.lastMessage = QStringLiteral("The <b>last</b> message of conversation %1").arg(i);
        s.lastMessageFromMe = i % 3 == 0;
        s.chatState = i % 97 == 0 ? std::optional<QString>(QStringLiteral("composing")) : std::nullopt;
        s.lastActivityAt = 1'760'000'000'000 - qint64(i) * 60'000;
        out << s;
    }
    return out;
}

// What a user types, one keystroke per step: a name, a word of the previews, a contacts query, a command.
QStringList keystrokes()
{
    QStringList out;
    for (const QString &word : {QStringLiteral("contact 1234"), QStringLiteral("message"), QStringLiteral("@user19"),
                               QStringLiteral(">sett"), QStringLiteral("#room")}) {
        for (int n = 1; n <= word.size(); ++n)
            out << word.left(n);
        out << QString(); // cleared: the default layout
    }
    return out;
}

// 100,000 messages spread round-robin over the 2,000 conversations; built once per process.
struct PaletteStore {
    QTemporaryDir dir;
    std::unique_ptr<ChatDatabase> db;

    PaletteStore()
    {
        db = run(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_bench_palette")));
        std::vector<QString> chats;
        for (int i = 1; i < kConversations; ++i)
            chats.push_back(peerJid(i));
        bulkInsert(*db, 0, kMessages, chats);
    }
    static PaletteStore &instance()
    {
        static PaletteStore store;
        return store;
    }
};

void BM_PaletteCatalog(benchmark::State &state)
{
    CommandPaletteInputs in;
    in.conversations = conversations();
    in.ownJid = kOwn;
    in.labels = CmdkLabels::active();
    in.title = [](const ChatSession &s) { return s.displayName.value_or(s.remoteJid); };
    in.preview = [](const ChatSession &s) { return s.lastMessage.value_or(QString()); };
    in.rooms = SessionCmdkRoomSource{in.conversations, {}, {}, in.preview}.load();
    const QStringList typed = keystrokes();
    size_t items = 0;
    int i = 0;
    for (auto _ : state) {
        in.query = typed[i++ % typed.size()];
        const CommandPaletteModel m = buildCommandPalette(in);
        items += size_t(m.flat().size());
        benchmark::DoNotOptimize(m);
    }
    state.counters["items_per_keystroke"] = double(items) / double(state.iterations());
}

void BM_PaletteKeystroke(benchmark::State &state)
{
    VomoThemeController theme{VomoThemeMode::Light};
    QWidget window;
    theme.attach(&window);
    window.resize(1280, 800);
    VomoCommandPaletteProps props;
    props.conversations = conversations();
    props.ownJid = kOwn;
    props.activeJid = peerJid(5);
    auto *palette = new VomoCommandPalette(props, &window);
    palette->setGeometry(0, 0, 1280, 800);
    window.show();
    QApplication::processEvents();
    const QStringList typed = keystrokes();
    int i = 0;
    double queryUs = 0, paintUs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        palette->queryField()->setText(typed[i++ % typed.size()]);
        const auto t1 = Clock::now();
        // The frame: what the keystroke left dirty is painted into the window's backing store.
        QApplication::processEvents();
        paintUs += micros(Clock::now() - t1);
        queryUs += micros(t1 - t0);
    }
    // The keystroke split into the query update (items built and laid out) and the frame.
    state.counters["query_ms"] = queryUs / 1000.0 / double(state.iterations());
    state.counters["frame_ms"] = paintUs / 1000.0 / double(state.iterations());
}

void BM_PaletteFullFrame(benchmark::State &state)
{
    VomoThemeController theme{VomoThemeMode::Light};
    QWidget window;
    theme.attach(&window);
    window.resize(1280, 800);
    VomoCommandPaletteProps props;
    props.conversations = conversations();
    props.ownJid = kOwn;
    auto *palette = new VomoCommandPalette(props, &window);
    palette->setGeometry(0, 0, 1280, 800);
    window.show();
    QApplication::processEvents();
    QImage frame(1280, 800, QImage::Format_ARGB32_Premultiplied);
    const QStringList typed = keystrokes();
    int i = 0;
    for (auto _ : state) {
        palette->queryField()->setText(typed[i++ % typed.size()]);
        QPainter p(&frame);
        window.render(&p);
    }
}

void BM_PaletteBodySearch(benchmark::State &state)
{
    ChatDatabase &db = *PaletteStore::instance().db;
    // One search per burst, on the text typed so far: short texts scan, longer ones use the index.
    const QStringList texts{QStringLiteral("o"),        QStringLiteral("or"),          QStringLiteral("ord"),
                            QStringLiteral("ordinary"), QStringLiteral("number 4242"), QStringLiteral("zebra")};
    const QString text = texts[int(state.range(0))];
    state.SetLabel(text.toStdString());
    size_t chats = 0;
    for (auto _ : state)
        chats = size_t(run(db.chatJidsMatchingQuery(text)).size());
    state.counters["chats_found"] = double(chats);
}

} // namespace

BENCHMARK(BM_PaletteCatalog)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaletteKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaletteFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaletteBodySearch)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
