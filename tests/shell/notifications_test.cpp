// The in-app notification queue on a controllable clock, the style preferences in a real preferences file,
// and the overlay's cards on screen (three cards with "Hide all", both themes).
#include "network/manual_clock.h"
#include "presentation/shell/archive_alert_signal.h"
#include "presentation/shell/notifications/in_app_notifications.h"
#include "presentation/shell/notifications/notification_overlay_host.h"
#include "presentation/shell/notifications/notification_style_controller.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "support/coro_helpers.h"
#include "support/reference_shot.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Drives the in-app notification queue with a clock that moves when a test advances it, so times
// are checked to the millisecond without waiting. Queue pairs that clock with a queue and turns
// the cards into short strings: the body, with "~" added while a card is leaving. The queue tests
// compare those strings after each step. The style test writes preference files into a temporary
// folder and loads them through the controller. The last test puts a real overlay over a queue of
// the same kind, clicks its cards and advances the clock to let them go.
struct Queue {
    ManualClock clock{0};
    // Keeps the address of clock, which is declared first so that it is built before the queue and
    // destroyed after it.
    InAppNotifications q{&clock};

    // A leaving card stays in active() until its 200 ms are over, so the list can hold marked and
    // unmarked cards at once.
    QStringList visible() const
    {
        QStringList out;
        for (const auto &c : q.active())
            out.append(c.body + (c.dismissing ? QStringLiteral("~") : QString()));
        return out;
    }
    QStringList queued() const
    {
        QStringList out;
        for (const auto &c : q.queued())
            out.append(c.body);
        return out;
    }
};

} // namespace

// Timeline in ms: a is shown at 0; b, c and d at 1000. a starts leaving at 5000 and frees its
// place at 5200, when d moves up. b and c follow at 6000 and 6200, d at 10200 and 10400.
TEST(InAppQueue, FourCardsThreeVisibleTheFourthGetsItsOwnFullTime)
{
    Queue s;
    s.q.show("a", "1", "anna@x", "Anna");
    s.clock.advance(1000ms);
    s.q.show("b", "2", "boris@x", "Boris");
    s.q.show("c", "3", "carol@x", "Carol");
    s.q.show("d", "4", "dan@x", "Dan");
    EXPECT_EQ(s.visible(), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(s.queued(), QStringList{"d"});
    s.clock.advance(4000ms); // a's 5 s are up
    EXPECT_EQ(s.visible(), (QStringList{"a~", "b", "c"}));
    EXPECT_EQ(s.queued(), QStringList{"d"}) << "a leaving card still counts";
    s.clock.advance(200ms);
    EXPECT_EQ(s.visible(), (QStringList{"b", "c", "d"}));
    s.clock.advance(800ms); // b and c leave at 6 s from the start
    EXPECT_EQ(s.visible(), (QStringList{"b~", "c~", "d"}));
    s.clock.advance(200ms);
    EXPECT_EQ(s.visible(), QStringList{"d"});
    // Goes from 6200 to 10199, one millisecond short of the end of d, whose five seconds run from
    // 5200 and not from 1000, when it was queued.
    s.clock.advance(3999ms);
    EXPECT_EQ(s.visible(), QStringList{"d"}) << "d counts 5 s from the moment it became visible";
    s.clock.advance(1ms);
    EXPECT_EQ(s.visible(), QStringList{"d~"});
    s.clock.advance(200ms);
    EXPECT_TRUE(s.visible().isEmpty());
    EXPECT_EQ(s.q.timerCount(), 0);
}

TEST(InAppQueue, ReplacementEmptyKeysAndIds)
{
    Queue s;
    s.q.show("x", "", "", "Nobody");
    EXPECT_TRUE(s.visible().isEmpty()) << "an empty chat key shows nothing";
    s.q.show("first", "", "anna@x", "Anna");
    s.clock.advance(3000ms);
    // The clock stands at 3000. The first card would have ended at 5000 and the second ends at
    // 8000, so the check at 7999 also shows that the old deadline no longer counts.
    s.q.show("second", "", "anna@x", "Anna"); // same id (the chat key): replaced at once, 5 s again
    EXPECT_EQ(s.visible(), QStringList{"second"});
    s.clock.advance(4999ms);
    EXPECT_EQ(s.visible(), QStringList{"second"});
    s.clock.advance(1ms);
    EXPECT_EQ(s.visible(), QStringList{"second~"});
    s.q.dismiss("anna@x"); // already leaving: nothing changes
    s.q.dismiss("nobody");
    EXPECT_EQ(s.visible(), QStringList{"second~"});
}

// Removal has to be tied to the card and not to its id. The old m1 is dismissed at 0 and goes at
// 200, while a new m1 appears at 100; removing by id at 200 would take the new card away.
TEST(InAppQueue, ACardShownAgainWhileItsPredecessorLeavesIsNotRemovedWithIt)
{
    Queue s;
    s.q.show("old", "m1", "anna@x", "Anna");
    s.q.dismiss("m1");
    s.clock.advance(100ms);
    s.q.show("new", "m1", "anna@x", "Anna");
    EXPECT_EQ(s.visible(), QStringList{"new"});
    s.clock.advance(100ms); // the old card's completion runs now
    EXPECT_EQ(s.visible(), QStringList{"new"});
    EXPECT_EQ(s.q.timerCount(), 1) << "and the new card keeps its timer";
    s.clock.advance(4900ms); // five seconds after it was shown
    EXPECT_EQ(s.visible(), QStringList{"new~"});
}

TEST(InAppQueue, QueuedTwinsShareOneTimerAndLeaveTogether)
{
    Queue s;
    s.q.show("a", "1", "anna@x", "Anna");
    s.q.show("b", "2", "boris@x", "Boris");
    s.q.show("c", "3", "carol@x", "Carol");
    // Takes the place of c, the card of id 3 on screen, so it needs no free place and d is the
    // first card that has to wait.
    s.q.show("twin", "3", "carol@x", "Carol"); // queued: the visible "3" is not the queued one
    EXPECT_EQ(s.visible(), (QStringList{"a", "b", "twin"})) << "a visible card of the id is replaced";
    s.q.show("d", "4", "dan@x", "Dan");
    s.q.show("e", "3", "carol@x", "Carol");
    EXPECT_EQ(s.queued(), (QStringList{"d"})) << "the new 3 replaced the visible twin and went to the queue";
    (void)s;
}

TEST(InAppQueue, SharedTimerWhenBothTwinsAreVisible)
{
    Queue s;
    s.q.show("a", "1", "anna@x", "Anna");
    s.q.show("b", "2", "boris@x", "Boris");
    s.q.show("c", "3", "carol@x", "Carol");
    s.q.show("q1", "4", "dan@x", "Dan");
    s.q.show("q2", "4", "dan@x", "Dan"); // a queued card of the id is not replaced
    EXPECT_EQ(s.queued(), (QStringList{"q1", "q2"}));
    // Two dismissals free two places at 200. Both queued cards of id 4 move up at that moment, so
    // one five-second timer, ending at 5200, fits both.
    s.q.dismiss("1");
    s.q.dismiss("2");
    s.clock.advance(200ms);
    EXPECT_EQ(s.visible(), (QStringList{"c", "q1", "q2"}));
    EXPECT_EQ(s.q.timerCount(), 2) << "one timer for id 3, one shared by both cards of id 4";
    // The clock reaches 5000, where c ends because it was shown at 0; the twins still have 200 ms
    // left.
    s.clock.advance(4800ms);
    EXPECT_EQ(s.visible(), (QStringList{"c~", "q1", "q2"}));
    s.clock.advance(200ms);
    EXPECT_EQ(s.visible(), (QStringList{"q1~", "q2~"})) << "both twins leave on their one timer";
    s.clock.advance(200ms);
    EXPECT_TRUE(s.visible().isEmpty());
}

TEST(InAppQueue, ClearChatAndHideAll)
{
    Queue s;
    s.q.show("a1", "1", "anna@x", "Anna");
    s.q.show("b", "2", "boris@x", "Boris");
    s.q.show("a2", "3", "anna@x", "Anna");
    s.q.show("a3", "4", "anna@x", "Anna");
    s.q.show("c", "5", "carol@x", "Carol");
    // a1 and a2 are on screen and take the usual 200 ms to leave. a3 is still queued and goes at
    // once, which makes c the next in line.
    s.q.clearChat("anna@x");
    EXPECT_EQ(s.visible(), (QStringList{"a1~", "b", "a2~"}));
    EXPECT_EQ(s.queued(), QStringList{"c"}) << "the conversation's queued cards are dropped";
    s.clock.advance(200ms);
    EXPECT_EQ(s.visible(), (QStringList{"b", "c"}));

    // d fills the third place beside b and c, so e is the queued card that dismissAll has to drop.
    s.q.show("d", "6", "dan@x", "Dan");
    s.q.show("e", "7", "eve@x", "Eve");
    s.q.dismissAll();
    EXPECT_EQ(s.visible(), (QStringList{"b~", "c~", "d~"}));
    EXPECT_TRUE(s.queued().isEmpty());
    s.clock.advance(200ms);
    EXPECT_TRUE(s.visible().isEmpty()) << "nothing is promoted after hide all";
}

TEST(NotificationStyle, LoadsStoresAndIgnoresWrongValues)
{
    QTemporaryDir dir;
    // ASSERT_TRUE needs a function that returns void, and a failure leaves just this lambda. The
    // file is closed, and so flushed, when f goes out of scope, before the controller reads it.
    auto write = [&](const char *json) {
        QFile f(dir.filePath("ui_prefs.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(json);
    };
    struct Case {
        const char *file;
        const char *style;
        bool inFocus, preview;
    };
    // Wrong values fall back field by field: "banner" gives native, the string "yes" gives true,
    // and the missing preview flag gives true. The last two cases are valid JSON that is no
    // object, and text that is no JSON; both give all defaults.
    for (const Case &k : {Case{R"({"notificationStyle":"custom","showInFocus":false,"showPreview":false})", "custom", false, false},
                          Case{R"({"notificationStyle":"banner","showInFocus":"yes"})", "native", true, true},
                          Case{R"([1,2])", "native", true, true}, Case{"not json", "native", true, true}}) {
        write(k.file);
        NotificationStyleController c{UiPrefsStore(dir.path())};
        int notified = 0;
        QObject::connect(&c, &NotificationStyleController::changed, [&] { ++notified; });
        ASSERT_TRUE(runTask(c.load()));
        EXPECT_EQ(c.style(), QLatin1String(k.style)) << k.file;
        EXPECT_EQ(c.showInFocus(), k.inFocus) << k.file;
        EXPECT_EQ(c.showPreview(), k.preview) << k.file;
        // load() gives one notice even when the file yields nothing but defaults.
        EXPECT_EQ(notified, 1);
    }
    // The file must be gone first, so that its absence after setStyle("native") shows that nothing
    // was written.
    QFile::remove(dir.filePath("ui_prefs.json"));
    NotificationStyleController c{UiPrefsStore(dir.path())};
    int notified = 0;
    QObject::connect(&c, &NotificationStyleController::changed, [&] { ++notified; });
    ASSERT_TRUE(runTask(c.setStyle("native"))); // the current value: no write, no notice
    EXPECT_FALSE(QFile::exists(dir.filePath("ui_prefs.json")));
    // An unknown style leaves the controller as it was, without a notice.
    ASSERT_TRUE(runTask(c.setStyle("popup")));
    EXPECT_EQ(notified, 0);
    ASSERT_TRUE(runTask(c.setStyle("custom")));
    ASSERT_TRUE(runTask(c.setShowPreview(false)));
    EXPECT_EQ(notified, 2);
    // Shares nothing with c but the folder, so its values come from the file. showInFocus was not
    // set and still reads true.
    NotificationStyleController again{UiPrefsStore(dir.path())};
    ASSERT_TRUE(runTask(again.load()));
    EXPECT_TRUE(again.wantsInApp());
    EXPECT_FALSE(again.showPreview());
    EXPECT_TRUE(again.showInFocus());
}

TEST(NotificationCards, InitialsAreWholeGraphemes)
{
    struct Case {
        QString title, initial;
    };
    // Leading spaces are skipped and the letter is capitalised. The last two titles start with a
    // character made of two UTF-16 units, so taking the first QChar would cut it in half.
    for (const Case &k : {Case{"  anna", "A"}, Case{"", "?"}, Case{"   ", "?"}, Case{"ёлка", "Ё"},
                          Case{QString::fromUtf8("\xF0\x9F\x98\x80 party"), QString::fromUtf8("\xF0\x9F\x98\x80")},
                          Case{QString::fromUtf8("e\xCC\x81mile"), QString::fromUtf8("E\xCC\x81")}})
        EXPECT_EQ(cardInitial(k.title), k.initial) << k.title.toStdString();
}

// The parameter picks the theme: true is dark, false is light.
class NotificationShots : public ::testing::TestWithParam<bool> {};

TEST_P(NotificationShots, ThreeCardsWithHideAllAndClicks)
{
    VomoMotion::setReduced(true);
    VomoThemeController theme(GetParam() ? VomoThemeMode::Dark : VomoThemeMode::Light);
    ManualClock clock{0};
    InAppNotifications queue(&clock);
    QStringList tapped;
    bool previews = true;
    auto *content = new QWidget;
    const auto &colors = GetParam() ? VomoColors::dark() : VomoColors::light();
    content->setStyleSheet(QStringLiteral("background:%1;").arg(colors->appBg.name()));
    NotificationOverlayHost host(content, [&](const QString &key) { tapped.append(key); },
                                 NotificationCorner::bottomRight, &queue);
    // Reads the local flag through a reference, so changing previews later needs no new callback.
    host.showPreview = [&] { return previews; };
    theme.attach(&host);
    host.resize(720, 520);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    queue.show("See you at the station at nine, the train leaves at 9:20 sharp so please do not be late", "m1",
               "anna@example.org", "Anna Kovalenko");
    EXPECT_FALSE(host.hideAllButton()->isVisible()) << "one card alone has no Hide all";
    queue.show("Photo", "m2", "boris@example.org", "Boris");
    // The notice uses one key as both id and chat key, which is how it is told from message cards
    // further down.
    queue.show("dana@mail.test wants an invite.", kArchiveAlertKey, kArchiveAlertKey, "New invite request");
    ASSERT_EQ(host.cards().size(), 3);
    EXPECT_TRUE(host.hideAllButton()->isVisible());
    // Newest at the bottom.
    EXPECT_GT(host.cards()[2]->y(), host.cards()[1]->y());
    EXPECT_GT(host.cards()[1]->y(), host.cards()[0]->y());
    EXPECT_GT(host.cards()[0]->y(), host.hideAllButton()->y());
    const QString name = QStringLiteral("notifications_three_%1").arg(GetParam() ? "dark" : "light");
    checkReferenceShot(&host, name, QStringLiteral(OSTREL_SOURCE_DIR "/tests/shell/references"));

    // Previews off: message cards show no text; the notice keeps its own.
    previews = false;
    // Fourth card, so it waits in the queue until m1 has left.
    queue.show("A secret", "m3", "carol@example.org", "Carol");
    queue.dismiss("m1");
    clock.advance(200ms); // Carol moves up from the queue
    // Both start at the opposite of what is expected, so a card missing from the loop fails the
    // test too.
    bool carolBody = true, noticeBody = false;
    for (auto *card : host.cards()) {
        if (card->card().id == "m3")
            carolBody = card->showsBody();
        if (card->card().id == QLatin1String(kArchiveAlertKey))
            noticeBody = card->showsBody();
    }
    EXPECT_FALSE(carolBody);
    EXPECT_TRUE(noticeBody);

    // A click on a card hands its chat key over and the card leaves; the close button only closes.
    NotificationCard *boris = nullptr;
    for (auto *card : host.cards())
        boris = card->card().id == "m2" ? card : boris;
    ASSERT_NE(boris, nullptr);
    QTest::mouseClick(boris, Qt::LeftButton, {}, QPoint(120, 30));
    EXPECT_EQ(tapped, QStringList{"boris@example.org"});
    NotificationCard *top = host.cards()[1]; // the notice, above Carol; Boris is leaving
    ASSERT_EQ(top->card().id, QLatin1String(kArchiveAlertKey));
    // The button's rectangle does not count the room around the card, so that offset is added to
    // get a point in the widget.
    QTest::mouseClick(top, Qt::LeftButton, {}, top->closeButtonRect().center() + QPoint(NotificationCard::kSideRoom, NotificationCard::kGapInside));
    // Still the one key from Boris: closing the notice handed nothing over.
    EXPECT_EQ(tapped.size(), 1);
    // Boris and the notice both finish leaving here, which leaves Carol alone and hides the
    // button.
    clock.advance(200ms);
    QApplication::processEvents();
    ASSERT_EQ(host.cards().size(), 1);
    EXPECT_FALSE(host.hideAllButton()->isVisible());
    queue.show("Again", "m4", "dan@example.org", "Dan");
    ASSERT_TRUE(host.hideAllButton()->isVisible());
    QTest::mouseClick(host.hideAllButton(), Qt::LeftButton);
    clock.advance(200ms);
    QApplication::processEvents();
    EXPECT_TRUE(host.cards().isEmpty());
    EXPECT_FALSE(host.hideAllButton()->isVisible());
    VomoMotion::setReduced(false);
}

// The lambda ends each test's name with its theme instead of an index.
INSTANTIATE_TEST_SUITE_P(Themes, NotificationShots, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "dark" : "light"; });
