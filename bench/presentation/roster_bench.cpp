// The roster with 2,000 conversations: one frame after a presence change (filter and order, regroup, lay out,
// paint) and one scroll frame of the largest group. The reported real time is ms per frame.
#include "presentation/roster/vomo_roster_filter.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

using namespace ostrel;

namespace {

// Times how long a roster panel needs to show a new state, using generated sessions in a window
// that is kept off the screen. Each benchmark builds its own RosterWindow, whose constructor does
// the first layout and paint, so the loop measures repeat work. The panel works from a filtered
// copy of the master list, so a changed session must pass through filterRosterSessions and
// setInputs before paint() can draw it.
const QString kOwn = QStringLiteral("me@example.org");

// Each value follows from the index, so runs are comparable. Indexes 9, 19, 29 and so on become
// rooms, and activity rises by one minute per index, which makes the last entry the newest.
QList<ChatSession> conversations(int n)
{
    QList<ChatSession> out;
    for (int i = 0; i < n; ++i) {
        ChatSession s;
        s.remoteJid = i % 10 == 9 ? QStringLiteral("room%1@conference.example.org").arg(i)
                                  : QStringLiteral("user%1@example.org").arg(i);
        s.displayName = QStringLiteral("Contact number %1").arg(i);
        s.isOnline = i % 3 == 0;
        s.unreadCount = i % 17 == 0 ? i : 0;
        s.lastMessage = QStringLiteral("The last message of conversation %1").arg(i);
        s.lastActivityAt = 1'760'000'000'000 + qint64(i) * 60'000;
        out << s;
    }
    return out;
}

// The theme is declared before the window and therefore outlives it on destruction.
struct RosterWindow {
    VomoThemeController theme{VomoThemeMode::Light};
    QWidget window;
    VomoRosterPanel *panel;
    QList<ChatSession> sessions = conversations(2000);
    RosterPanelInputs inputs;
    QImage frame{281, 860, QImage::Format_ARGB32_Premultiplied};

    RosterWindow()
    {
        theme.attach(&window);
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.resize(281, 860);
        panel = new VomoRosterPanel(&window);
        panel->setGeometry(0, 0, 281, 860);
        inputs.ownJid = kOwn;
        inputs.sessions = filterRosterSessions(sessions, QString(), kOwn);
        inputs.treeCollapse = QHash<QString, bool>{{QStringLiteral("groups"), false}};
        panel->setInputs(inputs);
        window.show();
        QApplication::processEvents();
        paint();
    }
    // Renders at once into the image, so the drawing cost falls inside the timed iteration instead
    // of waiting for the event loop.
    void paint()
    {
        QPainter p(&frame);
        panel->tree()->render(&p);
    }
};

void BM_RosterPresenceChange(benchmark::State &state)
{
    RosterWindow w;
    int i = 0;
    for (auto _ : state) {
        // One contact goes on- or offline: the shell filters and orders again and the panel rebuilds.
        ChatSession &s = w.sessions[(i++ * 7) % w.sessions.size()];
        // 7 and 2,000 share no factor, so 2,000 iterations flip every contact once: 0, 7, up to
        // 1995, then 2.
        s.isOnline = !s.isOnline;
        w.inputs.sessions = filterRosterSessions(w.sessions, QString(), kOwn);
        w.panel->setInputs(w.inputs);
        w.paint();
    }
}

void BM_RosterScrollFrame(benchmark::State &state)
{
    RosterWindow w;
    VomoRosterTree *tree = w.panel->tree();
    const auto &box = tree->groupBoxes().at(1);
    const QString id = box.id;
    const qreal range = box.contentHeight - box.body.height();
    qreal offset = 0;
    for (auto _ : state) {
        // Returns to the top when the next step would pass the end: a range of 100 gives 37, 74,
        // 0. A range below 37 would repaint offset 0 each time.
        offset = offset + 37 > range ? 0 : offset + 37;
        tree->setGroupScroll(id, offset);
        w.paint();
    }
}

} // namespace

BENCHMARK(BM_RosterPresenceChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RosterScrollFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
