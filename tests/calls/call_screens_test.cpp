// The call window, the calls list and the call detail: behaviour on real widgets, and screenshots in both
// themes (written to <build>/screens/, compared with tests/calls/references/).
#include "data/network/call/call_cubit.h"
#include "data/network/call/call_safety_key.h"
#include "data/network/call/call_session.h"
#include "presentation/calls/call_detail_slot.h"
#include "presentation/calls/call_parts.h"
#include "presentation/accessibility/painted_accessibility.h"
#include "presentation/calls/call_surface.h"
#include "presentation/calls/call_texts.h"
#include "presentation/calls/call_tones.h"
#include "presentation/calls/vomo_calls_list.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "../network/manual_clock.h"
#include "support/coro_helpers.h"
#include "support/reference_shot.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QPainter>
#include <QProcess>
#include <QScrollArea>
#include <QLabel>
#include <QTest>
#include "support/screenshot.h"

#include <gtest/gtest.h>

#include <ctime>

// Drives the call window, calls list and call detail as real Qt widgets, by posing as the cubit's
// caller and as the user, and then reads back visible text, geometry, focus and pictures. Most
// window tests go through one rig that joins a cubit on a hand-moved clock to a surface over a
// painted shell. Control runs from a cubit call or a mouse click to the cubit's state, and from
// there to the surface, which rebuilds its rows. Tests therefore change the state first, advance
// the clock where a delay matters, and fetch the row pointers again before using them.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
// PrintTo has to sit in the same namespace as QString, because GoogleTest finds it by
// argument-dependent lookup. That holds too when Qt is built inside a namespace of its own.
QT_END_NAMESPACE

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// The macro must expand to a string literal, as it is joined to the path at compile time. The
// references are thus read from the source tree, whatever the working directory is.
QString referenceDir() { return QStringLiteral(OSTREL_SOURCE_DIR "/tests/calls/references"); }

// Stands in for the shell under the call window: a roster column, a header and a few bubbles.
class ShellStandIn : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = *VomoContext::vomo(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), c.appBg);
        // The roster takes a third of the window but at most 300 pixels: 233 at a width of 700,
        // and 300 at both 900 and 1200.
        const int column = std::min(300, width() / 3);
        p.fillRect(QRect(0, 0, column, height()), c.panelBg);
        p.fillRect(QRect(column, 0, 1, height()), c.border);
        for (int i = 0; i < 8; ++i) {
            p.setBrush(i == 1 ? c.selectedBg : c.raisedBg);
            p.setPen(Qt::NoPen);
            p.drawRoundedRect(QRectF(10, 60 + i * 58, column - 20, 50), 8, 8);
        }
        p.fillRect(QRect(column + 1, 0, width() - column, 52), c.headerBg);
        for (int i = 0; i < 6; ++i) {
            // Odd bubbles are outgoing and hang on the right edge: they start at width - 320 and
            // are 280 wide, which leaves a margin of 40.
            const bool out = i % 2;
            const QRectF bubble(out ? width() - 320 : column + 24, 90 + i * 80, 280, 56);
            p.setBrush(out ? c.bubbleOutBg : c.bubbleInBg);
            p.drawRoundedRect(bubble, 14, 14);
        }
    }
};

// Records what CallTones asks of its player instead of playing sound. CallTones makes its players
// through a factory, so a test has no handle on them; the trace and the failure switch therefore
// live outside and are reached by pointer. Both must outlive the player.
struct FakeTonePlayer : CallTonePlayer {
    explicit FakeTonePlayer(QStringList *trace, bool *fail) : trace(trace), fail(fail) {}
    void open(const QString &path) override
    {
        // The switch is read at each open, so a test can flip it between two requests. The throw
        // comes before the trace line, so a failed open leaves no entry.
        if (*fail)
            throw std::runtime_error("device busy");
        *trace << QStringLiteral("open ") + path.section(QLatin1Char('/'), -1);
    }
    void stop() override { *trace << QStringLiteral("stop"); }
    QStringList *trace;
    bool *fail;
};

// Holds a whole call window for one test. The members are destroyed in reverse order of
// declaration, so the shell goes before the tones, the cubit, the clock and the theme that the
// surface was built with. Keep that order when adding members.
struct SurfaceRig {
    explicit SurfaceRig(QSize size, bool dark = false)
        : theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light)
    {
        // With no switch duration the theme colours apply at once, so a picture cannot catch a
        // half-finished transition.
        theme.setSwitchDuration(0);
        theme.attach(&shell);
        shell.resize(size);
        surface = new CallSurface(&cubit, &shell);
        surface->setTones(&tones);
        // Moving parts would make two pictures of the same state differ, so the surface's
        // animations are off before the shell is shown.
        surface->setAnimationsDisabled(true);
        shell.show();
        (void)QTest::qWaitForWindowExposed(&shell);
    }
    // Runs the events that are already queued, such as posted layout and paint requests, so that
    // the focus or picture read next is up to date.
    void settle() { QCoreApplication::processEvents(); }

    VomoThemeController theme;
    // Starts at a fixed moment, 22:13:20 in UTC, so that the times shown in the history are the
    // same on each run. Tests move it on with advance() instead of sleeping.
    ManualClock clock{1'700'000'000'000};
    CallCubit cubit{&clock};
    QStringList toneTrace;
    bool toneFails = false;
    // The factory captures this, so the player it makes writes into this rig's own trace and reads
    // this rig's own failure switch.
    CallTones tones{[this] { return std::make_unique<FakeTonePlayer>(&toneTrace, &toneFails); }};
    ShellStandIn shell;
    CallSurface *surface = nullptr;
    const CallPeer bob = CallPeer::of(QStringLiteral("bob@localhost"), QStringLiteral("Bob Marlowe"));
};

// An active call with a verified safety key, 1:05 in.
void activeWithKey(SurfaceRig &r)
{
    // With false as the second argument the call does not advance by itself, so the two mark calls
    // below set its states. Tests that leave the argument out let the clock carry the call to
    // active.
    r.cubit.startOutgoing(r.bob, false);
    r.cubit.markConnecting();
    r.cubit.markActive();
    // The final true marks the key as confirmed, which decides the caption: "End-to-end encrypted"
    // here, "Not end-to-end encrypted" with false.
    r.cubit.setSafetyKey(callSafetyKey(QStringLiteral("abc"), QStringLiteral("def")), true);
    r.clock.advance(65s);
}

} // namespace

class CallScreens : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The zone must be set before any local time is
    // formatted, since the expected history times are in UTC; tzset() makes the C library read the
    // changed variable. Both settings apply to the whole process and are not put back.
    static void SetUpTestSuite()
    {
        qputenv("TZ", "UTC");
        tzset();
        VomoMotion::setReduced(true);
    }
};

// Takes one incoming call through ringing, connecting, active and ended, and checks at each stage
// which parts the card holds. A getter returns null when its part is not on the card, so a null
// result is itself the thing tested.
TEST_F(CallScreens, SurfaceShowsOnlyWhileACallIsShownAndEndsWithoutButtons)
{
    SurfaceRig r({1200, 760});
    EXPECT_FALSE(r.surface->isVisible());
    r.cubit.simulateIncoming(r.bob);
    EXPECT_TRUE(r.surface->isVisible());
    EXPECT_EQ(r.surface->geometry(), r.shell.rect());
    // A ringing incoming call: answer row, no control row, no key even when one is known.
    r.cubit.setSafetyKey(callSafetyKey(QStringLiteral("abc"), QStringLiteral("def")), false);
    ASSERT_NE(r.surface->answerRow(), nullptr);
    EXPECT_EQ(r.surface->controlRow(), nullptr);
    EXPECT_EQ(r.surface->safetyKey(), nullptr);
    EXPECT_EQ(r.surface->minimizeButton(), nullptr) << "a ringing incoming call cannot be minimised";
    EXPECT_EQ(r.surface->statusText(), QStringLiteral("Incoming call"));
    // The ring came in the clear: from the first ring it says that nothing vouches for it.
    ASSERT_NE(r.surface->e2eNote(), nullptr);
    EXPECT_EQ(r.surface->e2eNote()->text(), QStringLiteral("Not end-to-end encrypted"));

    // Answer without a session runs the simulated call.
    QTest::mouseClick(r.surface->answerRow()->answerButton(), Qt::LeftButton);
    EXPECT_EQ(r.cubit.state().status, CallStatus::connecting);
    // The simulated call needs 700 ms to get from connecting to active. The call timer does not
    // count them, which is why 3 s more give "0:03" below and not "0:04" or a rounded value.
    r.clock.advance(700ms);
    EXPECT_EQ(r.cubit.state().status, CallStatus::active);
    ASSERT_NE(r.surface->controlRow(), nullptr);
    ASSERT_NE(r.surface->safetyKey(), nullptr);
    EXPECT_EQ(r.surface->safetyKey()->names().size(), 4);
    EXPECT_EQ(r.surface->e2eNote(), nullptr);
    // A key that no end-to-end fingerprint confirmed is not called end-to-end encrypted.
    EXPECT_EQ(r.surface->safetyKey()->caption(), QStringLiteral("Not end-to-end encrypted"));
    r.cubit.setSafetyKey(callSafetyKey(QStringLiteral("abc"), QStringLiteral("def")), true);
    ASSERT_NE(r.surface->safetyKey(), nullptr);
    EXPECT_EQ(r.surface->safetyKey()->caption(), QStringLiteral("End-to-end encrypted"));
    r.clock.advance(3s);
    EXPECT_EQ(r.surface->statusText(), QStringLiteral("0:03"));

    // The video button never reacts; mute and speaker toggle the controller.
    CallControlRow *row = r.surface->controlRow();
    QTest::mouseClick(row->videoButton(), Qt::LeftButton);
    EXPECT_FALSE(row->videoButton()->buttonEnabled());
    QTest::mouseClick(row->muteButton(), Qt::LeftButton);
    EXPECT_TRUE(r.cubit.state().muted);
    // The row is fetched again and not read through the earlier pointer, because a state change
    // rebuilds the card and its buttons.
    EXPECT_TRUE(r.surface->controlRow()->muteButton()->highlighted());
    EXPECT_EQ(r.surface->controlRow()->muteButton()->glyph(), QStringLiteral("mic-off"));
    QTest::mouseClick(r.surface->controlRow()->speakerButton(), Qt::LeftButton);
    EXPECT_TRUE(r.cubit.state().speaker);
    // A copy of the whole state, so the comparison after the click would catch a change in any
    // compared field, not just in one video flag.
    const CallState before = r.cubit.state();
    QTest::mouseClick(r.surface->controlRow()->videoButton(), Qt::LeftButton);
    EXPECT_EQ(r.cubit.state(), before);

    QTest::mouseClick(r.surface->controlRow()->endButton(), Qt::LeftButton);
    EXPECT_EQ(r.surface->statusText(), QStringLiteral("Call ended"));
    EXPECT_EQ(r.surface->controlRow(), nullptr);
    EXPECT_EQ(r.surface->answerRow(), nullptr);
    ASSERT_NE(r.surface->orb(), nullptr);
    EXPECT_NE(r.surface->orb()->graphicsEffect(), nullptr) << "the ended orb is faded";
    EXPECT_EQ(r.surface->quality(), nullptr);
    // The ended card stays up for a moment so the user can read it, and 1100 ms is long enough for
    // it to go. Other tests use the same step before they start the next call.
    r.clock.advance(1100ms);
    EXPECT_FALSE(r.surface->isVisible());
}

// Follows one surface through its three forms by resizing the shell, so it also covers what
// carries over between them, such as a dragged position or the minimised state.
TEST_F(CallScreens, FormFollowsWidthAndTheFloatingCardStaysInsideTheWindow)
{
    // Each limit is checked on both sides, since the lower bound belongs to the wider form: 767 is
    // still full screen and 768 is modal, 1023 is modal and 1024 is floating.
    EXPECT_EQ(CallSurface::formFor(767), CallSurface::Form::fullScreen);
    EXPECT_EQ(CallSurface::formFor(768), CallSurface::Form::modal);
    EXPECT_EQ(CallSurface::formFor(1023), CallSurface::Form::modal);
    EXPECT_EQ(CallSurface::formFor(1024), CallSurface::Form::floating);

    SurfaceRig r({1200, 760});
    activeWithKey(r);
    const QRect card = r.surface->cardGeometry();
    EXPECT_EQ(card.width(), 340);
    const qreal estimate = CallSurface::estimatedCardHeight(r.cubit.state(), CallSurface::Form::floating);
    // The sum is 344, so the card is centred at top (760 - 344) / 2 = 208 and left (1200 - 340) /
    // 2 = 430.
    EXPECT_EQ(estimate, 216 + 66 + 62);
    EXPECT_EQ(card.left(), (1200 - 340) / 2);
    EXPECT_EQ(card.top(), int((760 - estimate) / 2));

    // Drag far beyond the bottom-right corner: it stops at the edge.
    const QPoint grip = card.topLeft() + QPoint(170, 30);
    QTest::mousePress(r.surface, Qt::LeftButton, {}, grip);
    // The event names no changed button but reports the left one as held, which is how Qt
    // describes a drag. It is sent straight to the surface, so the real pointer plays no part.
    QMouseEvent move(QEvent::MouseMove, QPointF(grip + QPoint(5000, 5000)), QPointF(), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(r.surface, &move);
    QTest::mouseRelease(r.surface, Qt::LeftButton, {}, grip + QPoint(5000, 5000));
    // The limit keeps the whole card in view and not just its corner: left stops at 1200 - 340 =
    // 860 and top at 760 - 344 = 416.
    EXPECT_EQ(r.surface->cardGeometry().left(), 1200 - 340);
    EXPECT_EQ(r.surface->cardGeometry().top(), int(760 - estimate));
    // Outside the floating card the shell stays reachable.
    EXPECT_FALSE(r.surface->mask().contains(QPoint(10, 10)));

    // A new call starts centred again.
    r.cubit.end();
    r.clock.advance(1100ms);
    r.cubit.startOutgoing(r.bob, false);
    EXPECT_EQ(r.surface->cardGeometry().left(), (1200 - 340) / 2);

    // Minimised, then narrowed below 768: expanded again.
    r.cubit.markActive();
    r.cubit.toggleMinimize();
    ASSERT_TRUE(r.cubit.state().minimized);
    EXPECT_EQ(r.surface->orb(), nullptr);
    r.shell.resize(700, 760);
    EXPECT_EQ(r.surface->form(), CallSurface::Form::fullScreen);
    // The form changes with the resize itself, but the cubit's minimised flag may clear only later
    // through the event loop. The wait therefore polls in real time, and the manual clock is not
    // involved.
    ASSERT_TRUE(waitUntil([&] { return !r.cubit.state().minimized; }, 1s));
    EXPECT_EQ(r.surface->cardGeometry(), r.surface->rect());

    // Modal: 400 wide, centred, not draggable.
    r.shell.resize(900, 760);
    EXPECT_EQ(r.surface->cardGeometry().width(), 400);
    const QRect modal = r.surface->cardGeometry();
    // The same press, move and release that would drag a floating card; the rectangle must come
    // out unchanged.
    QTest::mousePress(r.surface, Qt::LeftButton, {}, modal.center());
    QTest::mouseMove(r.surface, modal.center() + QPoint(100, 100));
    QTest::mouseRelease(r.surface, Qt::LeftButton, {}, modal.center() + QPoint(100, 100));
    EXPECT_EQ(r.surface->cardGeometry(), modal);
}

TEST_F(CallScreens, QualityOneLightsOnlyTheFirstBarInTheDangerColour)
{
    VomoThemeController theme(VomoThemeMode::Light);
    QWidget host;
    theme.attach(&host);
    auto *bars = new CallQuality(1, &host);
    host.resize(40, 40);
    // grab() renders the widget without showing it, so no window has to be exposed. The sample
    // points below count image pixels, which match widget coordinates at a device pixel ratio of
    // 1.
    const QImage one = bars->grab().toImage();
    const VomoColors &c = *theme.vomo();
    // Bars are 3 wide, 5 apart, bottom-aligned: sample the middle of each at its bottom.
    auto colourOf = [&](const QImage &img, int i) { return img.pixelColor(i * 5 + 1, img.height() - 2); };
    EXPECT_EQ(colourOf(one, 0), c.danger);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(colourOf(one, i), c.borderStrong);
    // The colour depends on the value and not on the bar's place: the first bar was in the danger
    // colour at 1 and turns to the accent at 3.
    bars->setQuality(3);
    const QImage three = bars->grab().toImage();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(colourOf(three, i), c.accent);
    EXPECT_EQ(colourOf(three, 3), c.borderStrong);
    // Values above the number of bars are clamped, so 9 is kept as 4.
    bars->setQuality(9);
    EXPECT_EQ(bars->quality(), 4);
}

// A connected call without sound says so in the status line and with the lowest quality, in each language,
// and shows the timer again once sound is back.
TEST_F(CallScreens, ACallWithoutSoundShowsItInsteadOfTheTimer)
{
    SurfaceRig r({1200, 760});
    r.cubit.startOutgoing(r.bob);
    // One step covers both simulated delays. The constants come from the cubit, so the test still
    // reaches the active state if they are changed.
    r.clock.advance(CallCubit::kSimulatedConnecting + CallCubit::kSimulatedActive);
    ASSERT_EQ(r.cubit.state().status, CallStatus::active);
    r.clock.advance(2s);
    r.cubit.setNoAudio(true);
    EXPECT_EQ(r.surface->statusText(), QStringLiteral("No sound in the call"));
    ASSERT_NE(r.surface->quality(), nullptr);
    EXPECT_EQ(r.surface->quality()->quality(), 1);
    r.settle();
    // Only checks that a picture was written; unlike checkReferenceShot() this compares it with
    // nothing.
    EXPECT_FALSE(saveScreenshot(&r.shell, QStringLiteral("call_no_audio_1200")).isEmpty());
    // The surface here speaks English, so the other two languages are checked straight from the
    // text table.
    const AppLocalizationsRu ru;
    const AppLocalizationsUk uk;
    EXPECT_EQ(CallTexts::text(ru, "noAudio"), QStringLiteral("Нет звука в звонке"));
    EXPECT_EQ(CallTexts::text(uk, "noAudio"), QStringLiteral("Немає звуку у виклику"));
    r.cubit.setNoAudio(false);
    // The expected text is formatted from the cubit's own elapsed time, so this checks that the
    // timer is back without fixing its value.
    EXPECT_EQ(r.surface->statusText(), formatCallTime(r.cubit.state().elapsed));
    EXPECT_EQ(r.surface->quality()->quality(), 3);
}

TEST_F(CallScreens, OrbRingsAndMeterFollowTheirCurves)
{
    // Along the phase from 0 to 1 the first value grows from 0.85 to 1.9, while the second falls
    // from 0.55 * 0.75 = 0.4125 through 0.033 at 0.78 to nothing at the end. Values that come out
    // of interpolation are compared with a tolerance.
    EXPECT_DOUBLE_EQ(CallOrb::ringAt(0).first, 0.85);
    EXPECT_DOUBLE_EQ(CallOrb::ringAt(0).second, 0.55 * 0.75);
    EXPECT_NEAR(CallOrb::ringAt(0.78).second, 0.55 * 0.06, 1e-9);
    EXPECT_NEAR(CallOrb::ringAt(1).second, 0, 1e-9);
    EXPECT_DOUBLE_EQ(CallOrb::ringAt(1).first, 1.9);
    // A bar moves between 6 and 22. Bar 0 peaks at phase 0.5 and bar 1 already at 0.35, so
    // neighbouring bars are 0.15 of a phase apart and do not move in step.
    EXPECT_DOUBLE_EQ(CallOrb::barHeight(0, 0.5), 22);
    EXPECT_DOUBLE_EQ(CallOrb::barHeight(0, 0), 6);
    EXPECT_NEAR(CallOrb::barHeight(1, 0.35), 22, 1e-9);

    CallOrb orb(QStringLiteral("B"), true, false, 92, 36, false);
    // The orb animates although the suite has set reduced motion: it goes by the flags it is
    // given, so whoever creates it has to pass the switch on.
    EXPECT_TRUE(orb.animating());
    orb.setState(QStringLiteral("B"), false, false, false);
    EXPECT_FALSE(orb.animating());
    orb.setState(QStringLiteral("B"), false, true, true);
    EXPECT_FALSE(orb.animating()) << "no animation when animations are off";
}

// Reads the tone player's trace after each cubit change. Comparing the whole list, and not only
// its last entry, shows that no extra stop or open slipped in between.
TEST_F(CallScreens, TonesFollowTheCallAndNeverRestartWhilePlaying)
{
    SurfaceRig r({1200, 760});
    r.cubit.simulateIncoming(r.bob);
    EXPECT_EQ(r.toneTrace, QStringList{"open ringtone.wav"});
    EXPECT_EQ(r.tones.current(), CallTones::kRingtone);
    // Other changes while ringing: nothing restarts.
    r.cubit.setSafetyKey({QStringLiteral("zol-beer")}, false);
    // Asking again for the tone that is already playing does nothing. Without that rule each
    // change during ringing would start the sound from the beginning.
    r.tones.ringtone();
    EXPECT_EQ(r.toneTrace.size(), 1);
    r.cubit.answer(false);
    EXPECT_EQ(r.toneTrace, (QStringList{"open ringtone.wav", "stop"}));
    EXPECT_TRUE(r.tones.current().isEmpty());
    r.cubit.end();
    r.clock.advance(1100ms);
    r.cubit.startOutgoing(r.bob, false);
    EXPECT_EQ(r.toneTrace.last(), QStringLiteral("open ringback.wav"));
    r.cubit.end();
    EXPECT_EQ(r.toneTrace.last(), QStringLiteral("stop"));

    // A failed start leaves no tone current, so the next request tries again.
    r.toneFails = true;
    r.tones.ringback();
    // The player's exception does not get out of ringback(); it only shows as an empty current
    // tone. If the name were kept, the retry below would be taken for a tone already playing.
    EXPECT_TRUE(r.tones.current().isEmpty());
    r.toneFails = false;
    r.tones.ringback();
    EXPECT_EQ(r.tones.current(), CallTones::kRingback);
}

TEST_F(CallScreens, TonesPlayThroughLibmpv)
{
    TempDir dir;
    // The sound is looked up as assets/sounds/ringtone.wav below the asset root, so the temporary
    // directory has to repeat that layout.
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/assets/sounds"));
    const QString wav = dir.path() + "/assets/sounds/ringtone.wav";
    QProcess sox;
    // Makes half a second of a 440 Hz sine as a mono 16-bit file at 48 kHz; -n tells sox that
    // there is no input file.
    sox.start(QStringLiteral("sox"), {"-n", "-r", "48000", "-c", "1", "-b", "16", wav, "synth", "0.5", "sine", "440"});
    ASSERT_TRUE(sox.waitForFinished(10000) && sox.exitCode() == 0) << "sox is needed to make the test tone";
    qputenv("OSTREL_ASSET_ROOT", dir.path().toUtf8());
    {
        // "null" is libmpv's audio output that discards the sound, so no device is needed. The
        // enclosing block destroys the tones and their player before the asset root is unset.
        CallTones tones([] { return makeMpvTonePlayer(QStringLiteral("null")); });
        tones.ringtone();
        EXPECT_EQ(tones.current(), CallTones::kRingtone);
        tones.stop();
        EXPECT_TRUE(tones.current().isEmpty());
        // The ring-back file is missing here: the failure leaves no tone current.
        tones.ringback();
        EXPECT_TRUE(tones.current().isEmpty());
    }
    qunsetenv("OSTREL_ASSET_ROOT");
    // A path that climbs out of the asset root with ".." gives an empty result and not a file
    // outside it.
    EXPECT_TRUE(callAssetPath(QStringLiteral("asset:///../etc/passwd")).isEmpty());
}

TEST_F(CallScreens, HistoryLabels)
{
    const AppLocalizationsEn en;
    const AppLocalizationsRu ru;
    const VomoColors &c = *VomoColors::light();
    struct Case {
        CallOutcome outcome;
        CallDirection direction;
        int seconds;
        QString label;
        QString subtitle;
        bool failed;
        QString glyph;
    };
    // The duration is added to the subtitle only when there is one: 75 seconds give "1:15", while
    // the completed incoming call with 0 shows the bare label. Canceled is the one unanswered
    // outcome here that does not count as failed.
    const std::vector<Case> cases = {
        {CallOutcome::completed, CallDirection::outgoing, 75, "Outgoing", "Outgoing · 1:15", false, "call-out"},
        {CallOutcome::completed, CallDirection::incoming, 0, "Incoming", "Incoming", false, "call-in"},
        {CallOutcome::missed, CallDirection::incoming, 0, "Missed", "Missed", true, "call-missed"},
        {CallOutcome::declined, CallDirection::incoming, 0, "Declined", "Declined", true, "call-end"},
        {CallOutcome::canceled, CallDirection::outgoing, 0, "Canceled", "Canceled", false, "call-end"},
        {CallOutcome::noAnswer, CallDirection::outgoing, 0, "No answer", "No answer", true, "call-missed"},
        {CallOutcome::busy, CallDirection::outgoing, 0, "Busy", "Busy", true, "call-end"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label.toStdString());
        CallLogEntry e;
        e.outcome = k.outcome;
        e.direction = k.direction;
        e.durationSeconds = k.seconds;
        // 65 seconds after 22:13:20 is 22:14:25, which is shown as "22:14". The log time is local,
        // so this relies on the zone set for the suite.
        e.time = QDateTime::fromSecsSinceEpoch(1'700'000'000 + 65, Qt::UTC);
        EXPECT_EQ(callOutcomeLabel(en, e), k.label);
        EXPECT_EQ(callOutcomeSubtitle(en, e), k.subtitle);
        EXPECT_EQ(callOutcomeFailed(e.outcome), k.failed);
        EXPECT_EQ(callOutcomeGlyph(e), k.glyph);
        // Failure outranks direction: an outgoing call that was not answered takes the danger
        // colour, and a canceled one keeps the outgoing colour.
        EXPECT_EQ(callOutcomeColor(c, e),
                  k.failed ? c.danger : (k.direction == CallDirection::outgoing ? c.accentDeep : c.secondary));
        EXPECT_EQ(callLogTime(e), QStringLiteral("22:14"));
    }
    // The outcome is left at its default, which is labelled as a completed call.
    CallLogEntry completed;
    completed.direction = CallDirection::outgoing;
    EXPECT_EQ(callOutcomeLabel(ru, completed), QStringLiteral("Исходящий"));
    // The dark set's deep accent is its background: outgoing calls take the accent there, so they stay visible.
    const VomoColors &dark = *VomoColors::dark();
    EXPECT_EQ(callOutcomeColor(dark, completed), dark.accent);
    EXPECT_NE(callOutcomeColor(dark, completed), dark.surface);
}

namespace {

// A history of five calls: missed, completed outgoing, canceled, no answer, declined (newest first).
void fillHistory(CallCubit &cubit, ManualClock &clock)
{
    auto peer = [](const char *jid, const char *name) { return CallPeer::of(QString::fromLatin1(jid), QString::fromLatin1(name)); };
    cubit.simulateIncoming(peer("dora@localhost", "Dora"));
    cubit.decline();
    // The gap gives the entries different times and also outlasts the short ended state, so the
    // next call starts from a clean cubit.
    clock.advance(10min);
    cubit.startOutgoing(peer("carol@localhost", "Carol"), false);
    cubit.setReconnecting(false);
    cubit.end(CallEndReason::noAnswer);
    clock.advance(10min);
    cubit.startOutgoing(peer("erin@localhost", "Erin"), false);
    // Ended by the caller before it became active, which is logged as canceled. The next call is
    // marked active first, so the same end() logs it as completed, with 125 seconds or 2:05.
    cubit.end();
    clock.advance(10min);
    cubit.startOutgoing(peer("bob@localhost", "Bob Marlowe"), false);
    cubit.markActive();
    clock.advance(125s);
    cubit.end();
    clock.advance(10min);
    cubit.simulateIncoming(peer("alice@localhost", "Alice"));
    // Ending an incoming call that is still ringing logs it as missed, unlike decline() above.
    cubit.end();
    clock.advance(2s);
}

} // namespace

TEST_F(CallScreens, CallsListFollowsTheHistoryAndKeepsTheSelectionById)
{
    VomoThemeController theme(VomoThemeMode::Light);
    ManualClock clock{1'700'000'000'000};
    CallCubit cubit{&clock};
    VomoCallsList list(&cubit);
    theme.attach(&list);
    list.resize(320, 600);
    list.show();
    EXPECT_TRUE(list.entries().isEmpty());
    EXPECT_FALSE(list.scrollArea()->isVisible());

    fillHistory(cubit, clock);
    ASSERT_EQ(list.entries().size(), 5);
    EXPECT_EQ(list.entries().front().peer.name, QStringLiteral("Alice"));
    EXPECT_TRUE(list.scrollArea()->isVisible());

    QString picked;
    list.setOnSelect([&](const QString &id) { picked = id; });
    // The click goes to the widget inside the scroll area, while rowRect() is given in the list's
    // coordinates, so the point has to be mapped from one to the other.
    QTest::mouseClick(list.scrollArea()->widget(), Qt::LeftButton, {},
                      list.scrollArea()->widget()->mapFrom(&list, list.rowRect(1).center()));
    EXPECT_EQ(picked, list.entries()[1].id);
    EXPECT_EQ(list.selectedId(), picked);

    // A new call at the top: the selection stays with its id.
    cubit.startOutgoing(CallPeer::of(QStringLiteral("fay@localhost"), QStringLiteral("Fay")), false);
    cubit.end();
    ASSERT_EQ(list.entries().size(), 6);
    EXPECT_EQ(list.selectedId(), picked);
    // The new call pushes the picked row from index 1 to index 2. A selection kept by index would
    // now point to a different call.
    EXPECT_EQ(list.entries()[2].id, picked);
}

TEST_F(CallScreens, CallDetailShowsButtonsOnlyForItsCallbacks)
{
    VomoThemeController theme(VomoThemeMode::Light);
    CallLogEntry entry;
    entry.id = QStringLiteral("call_1");
    entry.peer = CallPeer::of(QStringLiteral("bob@localhost"), QStringLiteral("Bob"));
    int closed = 0, calledBack = 0, messaged = 0;
    VomoCallDetail detail(std::nullopt, [&] { ++closed; });
    theme.attach(&detail);
    detail.resize(700, 600);
    detail.show();
    EXPECT_EQ(detail.callBackButton(), nullptr);
    EXPECT_EQ(detail.messageButton(), nullptr);
    EXPECT_TRUE(detail.closeButton()->isVisible()) << "narrower than 1024: a close button";
    QTest::mouseClick(detail.closeButton(), Qt::LeftButton);
    EXPECT_EQ(closed, 1);

    detail.setEntry(entry, [&] { ++calledBack; }, [&] { ++messaged; });
    ASSERT_NE(detail.callBackButton(), nullptr);
    ASSERT_NE(detail.messageButton(), nullptr);
    QTest::mouseClick(detail.callBackButton(), Qt::LeftButton);
    QTest::mouseClick(detail.messageButton(), Qt::LeftButton);
    EXPECT_EQ(calledBack, 1);
    EXPECT_EQ(messaged, 1);
    // An empty callback stands for an action that is not offered, so its button is taken away
    // while the other stays.
    detail.setEntry(entry, {}, [&] { ++messaged; });
    EXPECT_EQ(detail.callBackButton(), nullptr);
    EXPECT_NE(detail.messageButton(), nullptr);

    detail.resize(1100, 600);
    EXPECT_FALSE(detail.closeButton()->isVisible());
}

TEST_F(CallScreens, CallDetailSlotFollowsTheShellsInputsAndSurvivesARebuildFromItsOwnClick)
{
    VomoThemeController theme(VomoThemeMode::Light);
    CallLogEntry entry;
    entry.id = QStringLiteral("call_1");
    entry.peer = CallPeer::of(QStringLiteral("bob@localhost"), QStringLiteral("Bob"));
    auto *slot = vomoCallDetailFactory()(nullptr);
    // The slot is created without a parent, so nothing in Qt would delete it; the test owns it
    // from here on.
    std::unique_ptr<VomoDetailSlot> owner(slot);
    auto *callSlot = qobject_cast<VomoCallDetailSlot *>(slot);
    ASSERT_NE(callSlot, nullptr);
    theme.attach(slot);
    slot->resize(700, 600);
    slot->show();

    int calledBack = 0, closed = 0;
    CallDetailInputs in;
    in.entry = entry;
    in.onClose = [&] { ++closed; };
    // The shell answers a click by passing its inputs again, as it does on every rebuild.
    in.onCallBack = [&] {
        ++calledBack;
        // This runs while the button's click is still being handled. If equal inputs rebuilt the
        // buttons, the one being clicked would be deleted under its own handler; hence the pointer
        // comparison after the click. The lambda holds the inputs by reference, so it passes on
        // the onMessage set after it.
        slot->setCallInputs(in);
    };
    in.onMessage = [] {};
    slot->setCallInputs(in);
    CallButton *button = callSlot->detail()->callBackButton();
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(calledBack, 1);
    EXPECT_EQ(callSlot->detail()->callBackButton(), button) << "same entry: the buttons stay";
    QTest::mouseClick(callSlot->detail()->closeButton(), Qt::LeftButton);
    EXPECT_EQ(closed, 1);

    CallDetailInputs none;
    // Inputs without an entry put the detail back to its empty state and drop the buttons of the
    // previous call.
    slot->setCallInputs(none);
    EXPECT_FALSE(callSlot->detail()->entry().has_value());
    EXPECT_EQ(callSlot->detail()->callBackButton(), nullptr);
}

// --- screenshots

class CallShots : public ::testing::TestWithParam<bool> {
protected:
    // Repeats the set-up of the other fixture because the two suites share no base, and either may
    // be run alone with a test filter.
    static void SetUpTestSuite()
    {
        qputenv("TZ", "UTC");
        tzset();
        VomoMotion::setReduced(true);
    }
    QString themeName() const { return GetParam() ? QStringLiteral("dark") : QStringLiteral("light"); }
};

TEST_P(CallShots, CallWindowAtThreeWidths)
{
    // One width for each form: 700 is full screen, 900 modal and 1200 floating. Each rig lives in
    // its own block, so its window is gone before the next one opens.
    for (const int width : {700, 900, 1200}) {
        SCOPED_TRACE(width);
        {
            SurfaceRig r({width, 720}, GetParam());
            r.cubit.simulateIncoming(r.bob);
            r.settle();
            checkReferenceShot(&r.shell, QStringLiteral("call_incoming_%1_%2").arg(width).arg(themeName()),
                               referenceDir());
        }
        {
            SurfaceRig r({width, 720}, GetParam());
            activeWithKey(r);
            r.settle();
            checkReferenceShot(&r.shell, QStringLiteral("call_active_%1_%2").arg(width).arg(themeName()),
                               referenceDir());
        }
    }
    SurfaceRig r({1200, 720}, GetParam());
    activeWithKey(r);
    r.cubit.setReconnecting(true);
    r.cubit.toggleMinimize();
    r.settle();
    checkReferenceShot(&r.shell, QStringLiteral("call_minimized_reconnecting_1200_%1").arg(themeName()), referenceDir());
}

TEST_P(CallShots, CallsListAndDetail)
{
    VomoThemeController theme(GetParam() ? VomoThemeMode::Dark : VomoThemeMode::Light);
    ManualClock clock{1'700'000'000'000};
    CallCubit cubit{&clock};
    // The history is filled before the list is built, so the list has to read the existing log
    // when it is created and not only follow later changes.
    fillHistory(cubit, clock);
    QWidget window;
    theme.attach(&window);
    // A plain QWidget paints no theme background by itself; the palette and the fill give the gaps
    // the theme's colour.
    window.setPalette(theme.theme().palette);
    window.setAutoFillBackground(true);
    auto *row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *list = new VomoCallsList(&cubit, &window);
    list->setFixedWidth(320);
    // Index 1 is the completed call to Bob Marlowe. The same entry goes to the detail below, so
    // the highlighted row and the open detail agree in the picture.
    list->setSelectedId(cubit.log()[1].id);
    auto *detail = new VomoCallDetail(cubit.log()[1], [] {}, [] {}, [] {}, &window);
    row->addWidget(list);
    row->addWidget(detail, 1);
    window.resize(1100, 620);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    checkReferenceShot(&window, QStringLiteral("calls_list_detail_%1").arg(themeName()), referenceDir());

    QWidget empty;
    theme.attach(&empty);
    empty.setPalette(theme.theme().palette);
    empty.setAutoFillBackground(true);
    auto *emptyRow = new QHBoxLayout(&empty);
    emptyRow->setContentsMargins(0, 0, 0, 0);
    CallCubit none{&clock};
    auto *emptyList = new VomoCallsList(&none, &empty);
    emptyList->setFixedWidth(320);
    emptyRow->addWidget(emptyList);
    emptyRow->addWidget(new VomoCallDetail(std::nullopt, [] {}, {}, {}, &empty), 1);
    empty.resize(900, 480);
    empty.show();
    checkReferenceShot(&empty, QStringLiteral("calls_list_detail_empty_%1").arg(themeName()), referenceDir());
}

// Runs each picture test once with false for the light theme and once with true for the dark one.
INSTANTIATE_TEST_SUITE_P(Themes, CallShots, ::testing::Bool());

// With a session the buttons act through it: declining sends the refusal to the caller.
TEST_F(CallScreens, ButtonsGoThroughTheSessionWhenThereIsOne)
{
    SurfaceRig r({1200, 760});
    QStringList sent;
    CallSessionPorts ports;
    ports.ownBareJid = [] { return QStringLiteral("bob@localhost"); };
    // Stanzas are collected in the order of sending and go nowhere. The list must outlive the
    // calls on the session, since the port holds it by reference.
    ports.transport.sendSignal = [&](const QString &stanza) { sent << stanza; };
    CallSession session(ports, &r.cubit, [](auto, auto) -> std::unique_ptr<CallMediaController> { return nullptr; },
                        &r.clock);
    r.surface->setSession(&session);
    CallSignal propose = newCallSignal(CallSignalKind::propose, QStringLiteral("s1"));
    session.onIncoming({QStringLiteral("alice@localhost"), propose, false, false});
    ASSERT_NE(r.surface->answerRow(), nullptr);
    EXPECT_EQ(r.cubit.state().peer.jid, QStringLiteral("alice@localhost"));
    QTest::mouseClick(r.surface->answerRow()->declineButton(), Qt::LeftButton);
    // The session sends the ringing notice by itself when the proposal arrives, before the click;
    // the refusal is the second stanza.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_TRUE(sent[0].contains(QStringLiteral("<ringing ")));
    EXPECT_TRUE(sent[1].contains(QStringLiteral("<reject ")));
    EXPECT_TRUE(sent[1].contains(QStringLiteral("reason=\"decline\"")));
    EXPECT_EQ(r.cubit.state().endReason, CallEndReason::declined);
}

// A key chip opens the safety-number panel for the peer in a dialog; the panel's close action dismisses it.
TEST_F(CallScreens, KeyChipOpensThePeersSafetyPanel)
{
    SurfaceRig r({1200, 760});
    QString shownFor;
    std::function<void()> closePanel;
    // The close action is kept outside the factory, so the test can call it as the panel's own
    // button would.
    r.surface->setSafetyPanelFactory([&](const QString &peer, std::function<void()> close) {
        shownFor = peer;
        closePanel = std::move(close);
        auto *panel = new QWidget;
        panel->setMinimumHeight(200);
        return panel;
    });
    activeWithKey(r);
    ASSERT_NE(r.surface->safetyKey(), nullptr);
    CallSafetyKey *key = r.surface->safetyKey();
    QTest::mouseClick(key, Qt::LeftButton, {}, key->chipRect(2).center().toPoint());
    ASSERT_NE(r.surface->safetyDialog(), nullptr);
    EXPECT_EQ(shownFor, QStringLiteral("bob@localhost"));
    EXPECT_LE(r.surface->safetyDialog()->findChild<QWidget *>()->width(), 420);
    closePanel();
    // The dialog is dismissed through the event loop, so it needs a moment of real time before the
    // getter returns null.
    spinFor(50ms);
    ASSERT_EQ(r.surface->safetyDialog(), nullptr);
    // Between the chips nothing opens.
    QTest::mouseClick(key, Qt::LeftButton, {}, QPoint(int(key->chipRect(0).right() + 3), 5));
    EXPECT_EQ(r.surface->safetyDialog(), nullptr);
}

TEST_F(CallScreens, ButtonsWorkFromTheKeyboardAndSpeakToScreenReaders)
{
    SurfaceRig r({900, 700}); // the modal card over the chat
    r.shell.activateWindow();
    // Qt reports a focus widget only for the active window, so the focus checks below would fail
    // in a window that was merely shown.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&r.shell));
    r.cubit.simulateIncoming(r.bob);
    r.settle();
    ASSERT_NE(r.surface->answerRow(), nullptr);
    CallButton *answer = r.surface->answerRow()->answerButton();
    // The ringing call is spoken through the window's status object, and the card names the peer and state.
    const auto announced = [&] {
        // A missing announcer gives an empty string, so the comparison fails with a readable text
        // instead of a null access.
        auto *status = r.surface->window()->findChild<VomoAnnouncer *>();
        return status ? status->accessibleName() : QString();
    };
    EXPECT_EQ(announced(), r.bob.name + QStringLiteral(", Incoming call"));
    EXPECT_EQ(r.surface->accessibleName(), r.bob.name);
    EXPECT_EQ(r.surface->accessibleDescription(), QStringLiteral("Incoming call"));
    EXPECT_EQ(QApplication::focusWidget(), answer) << "a ringing call starts on Answer";
    EXPECT_FALSE(saveScreenshot(&r.shell, QStringLiteral("call_focus_answer_light")).isEmpty());
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(answer);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->role(), QAccessible::Button);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Answer"));
    EXPECT_TRUE(a->state().focusable);
    ASSERT_TRUE(a->actionInterface());
    EXPECT_TRUE(a->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));

    // Tab stays on the card: Decline and Answer, round and round.
    QTest::keyClick(answer, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), r.surface->answerRow()->declineButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), answer);

    QTest::keyClick(answer, Qt::Key_Return);
    EXPECT_EQ(r.cubit.state().status, CallStatus::connecting) << "Enter answers";
    r.clock.advance(700ms);
    // The active card has just replaced the connecting one; pending events are run before its
    // focus and its announcement are read.
    r.settle();
    ASSERT_NE(r.surface->controlRow(), nullptr);
    CallButton *mute = r.surface->controlRow()->muteButton();
    EXPECT_EQ(QApplication::focusWidget(), mute) << "a call in progress starts on Mute";
    EXPECT_EQ(announced(), r.bob.name + QStringLiteral(", Call connected"));
    QAccessibleInterface *m = QAccessible::queryAccessibleInterface(mute);
    EXPECT_TRUE(m->state().checkable);
    EXPECT_FALSE(m->state().checked);
    QTest::keyClick(mute, Qt::Key_Space);
    EXPECT_TRUE(r.cubit.state().muted);
    // Muting rebuilds the card, so the pointer is fetched again; the old one belongs to the
    // previous row.
    mute = r.surface->controlRow()->muteButton();
    EXPECT_EQ(QApplication::focusWidget(), mute) << "the rebuilt card keeps the focus on Mute";
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(mute)->state().checked);
    EXPECT_FALSE(r.surface->controlRow()->videoButton()->focusPolicy() & Qt::TabFocus) << "the disabled video button";
    // Presses End through the accessibility interface, the way a screen reader does, with no mouse
    // or key event involved.
    QAccessible::queryAccessibleInterface(r.surface->controlRow()->endButton())
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(r.cubit.state().status, CallStatus::ended);
}
