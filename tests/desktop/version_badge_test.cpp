// The version badge's states, driven by clicks and by a stand-in update framework (the real framework class,
// whose events the test raises, and a scripted "check now"), and the chip in both themes.
#include "l10n/app_localizations.h"
#include "presentation/desktop/version_badge.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "services/update_framework.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Short times keep the tests quick. An unanswered check turns into a miss after 300 ms, and its
// mark clears 200 ms later, about 500 ms after the click.
constexpr auto kWatchdog = 300ms;
constexpr auto kReset = 200ms;

// The build number is trimmed and joined with "+" only if something remains, so " 7 " gives
// "1.4.0+7" and blanks give "1.4.0". Without a version the text is empty, whatever the build
// number.
TEST(VersionBadgeText, VersionAndBuildNumber)
{
    EXPECT_EQ(VersionBadge::versionText({QStringLiteral("1.4.0"), QStringLiteral("212")}), QStringLiteral("1.4.0+212"));
    EXPECT_EQ(VersionBadge::versionText({QStringLiteral("1.4.0"), QStringLiteral("   ")}), QStringLiteral("1.4.0"));
    EXPECT_EQ(VersionBadge::versionText({QStringLiteral("1.4.0"), QStringLiteral(" 7 ")}), QStringLiteral("1.4.0+7"));
    EXPECT_EQ(VersionBadge::versionText({QStringLiteral("1.4.0"), QString()}), QStringLiteral("1.4.0"));
    EXPECT_EQ(VersionBadge::versionText({QString(), QStringLiteral("7")}), QString());
    // The build's own version is there even when the application sets none.
    EXPECT_FALSE(PackageInfo::current().version.isEmpty());
}

// The update framework's events, raised by hand, and a "check now" that records each request.
class VersionBadgeTest : public ::testing::Test {
protected:
    // The callbacks and the framework pointer refer to the fixture, so a badge built from these
    // options must not outlive it. The blank build number makes the idle label plain "v1.4.0".
    VersionBadge::Options options()
    {
        VersionBadge::Options o;
        o.packageInfo = [] { return PackageInfo{QStringLiteral("1.4.0"), QStringLiteral("  ")}; };
        // The lambda only forwards and is no coroutine itself. A suspended request therefore
        // depends on the fixture and not on this closure, which may go away with the badge.
        o.checkNow = [this]() -> QCoro::Task<> { return requestCheck(); };
        o.framework = &framework;
        o.watchdog = kWatchdog;
        o.reset = kReset;
        return o;
    }

    // A QCoro task starts running at once, so `requests` has already risen when the call returns.
    // With no delay the whole request finishes inside the call; otherwise it resumes later from
    // the event loop.
    QCoro::Task<> requestCheck()
    {
        ++requests;
        // Copied before the wait, so a test can change the fields without affecting a request
        // under way, and the resumed part reads nothing from the fixture.
        const bool fail = failRequests;
        const auto handOver = handOverDelay;
        if (handOver.count() > 0)
            co_await QCoro::sleepFor(handOver);
        // The task keeps the exception and rethrows it to whoever awaits it, which is how the
        // badge learns of the failure.
        if (fail)
            throw std::runtime_error("no appcast feed address configured");
    }

    // The point (5, 5) must lie inside the badge, so a test that clicks this way first gives the
    // badge its size.
    void click(VersionBadge &badge) { QTest::mouseClick(&badge, Qt::LeftButton, {}, QPoint(5, 5)); }

    UpdateFramework framework{UpdateFrameworkSettings{}};
    int requests = 0;
    bool failRequests = false;
    std::chrono::milliseconds handOverDelay{0};
    const QString idle = QStringLiteral("v1.4.0");
    const QString checked = QStringLiteral("v1.4.0 \u2713");
    const QString checking = QStringLiteral("checking…");
};

TEST_F(VersionBadgeTest, ClickChecksAndTheFirstAnswerStandsUntilTheReset)
{
    VersionBadge badge(options());
    badge.resize(badge.sizeHint());
    EXPECT_EQ(badge.label(), idle);
    EXPECT_TRUE(badge.clickable());

    click(badge);
    EXPECT_EQ(badge.label(), checking);
    EXPECT_FALSE(badge.clickable());
    click(badge); // ignored while checking
    // Far shorter than the 300 ms watchdog, so the check is still open, yet long enough for a
    // stray second request to show.
    spinFor(20ms);
    EXPECT_EQ(requests, 1);

    // Three events in a row: the badge is already checking, the second event settles the outcome
    // as a hit, and the "not available" after it must not turn that into a miss.
    Q_EMIT framework.checkingForUpdate(true);
    Q_EMIT framework.updateAvailable(AppcastItem{});
    Q_EMIT framework.updateNotAvailable();
    EXPECT_EQ(badge.feedback(), _CheckFeedback::hit);
    EXPECT_EQ(badge.label(), checked);
    EXPECT_TRUE(badge.clickable());

    Q_EMIT framework.updateError(QStringLiteral("appcast download failed"));
    EXPECT_EQ(badge.label(), checked); // an error after the outcome leaves the mark
    ASSERT_TRUE(waitUntil([&] { return badge.label() == idle; }, 2s));
    EXPECT_EQ(badge.feedback(), _CheckFeedback::idle);
}

TEST_F(VersionBadgeTest, AFrameworkThatNeverAnswersEndsAsNoUpdate)
{
    VersionBadge badge(options());
    badge._onCheckTap();
    // 300 - 100 = 200 ms, safely before the watchdog. The limits of 2 s below are generous so that
    // a slow machine does not fail the test.
    spinFor(kWatchdog - 100ms);
    EXPECT_EQ(badge.label(), checking);
    // Hit and miss show the same label, so only feedback() can tell them apart.
    ASSERT_TRUE(waitUntil([&] { return badge.feedback() == _CheckFeedback::miss; }, 2s));
    EXPECT_EQ(badge.label(), checked);
    ASSERT_TRUE(waitUntil([&] { return badge.label() == idle; }, 2s));
}

TEST_F(VersionBadgeTest, AFailedRequestClearsCheckingAndTheWatchdogFindsNothing)
{
    failRequests = true;
    // Makes the failure arrive in a later pass of the event loop, after the tap has returned, so
    // the checking state can be seen first.
    handOverDelay = 30ms;
    VersionBadge badge(options());
    badge._onCheckTap();
    EXPECT_TRUE(badge.checking());
    ASSERT_TRUE(waitUntil([&] { return !badge.checking(); }, 2s));
    EXPECT_EQ(badge.label(), idle);
    // 300 + 150 = 450 ms, well past the watchdog. If it still acted, the feedback would become a
    // miss.
    spinFor(kWatchdog + 150ms);
    EXPECT_EQ(badge.feedback(), _CheckFeedback::idle);
    EXPECT_EQ(badge.label(), idle);

    // A click works again afterwards.
    failRequests = false;
    badge._onCheckTap();
    EXPECT_EQ(requests, 2);
    EXPECT_TRUE(badge.checking());
}

TEST_F(VersionBadgeTest, AnErrorWhileCheckingStopsSilently)
{
    VersionBadge badge(options());
    badge._onCheckTap();
    // An error during a check clears the checking state without leaving a mark, unlike an answer,
    // which sets hit or miss.
    Q_EMIT framework.updateError(QStringLiteral("malformed appcast"));
    EXPECT_FALSE(badge.checking());
    EXPECT_EQ(badge.feedback(), _CheckFeedback::idle);
    // The watchdog went with the error.
    spinFor(kWatchdog + 150ms);
    EXPECT_EQ(badge.feedback(), _CheckFeedback::idle);
}

TEST_F(VersionBadgeTest, ChecksTheUpdaterStartsShowToo)
{
    VersionBadge badge(options());
    // The argument false marks a check that no user asked for. The badge shows it all the same,
    // but must not send a request of its own, so `requests` stays 0.
    Q_EMIT framework.checkingForUpdate(false);
    EXPECT_EQ(badge.label(), checking);
    // No watchdog for a check the updater started.
    spinFor(kWatchdog + 150ms);
    EXPECT_EQ(badge.label(), checking);
    Q_EMIT framework.updateNotAvailable();
    EXPECT_EQ(badge.feedback(), _CheckFeedback::miss);
    EXPECT_EQ(requests, 0);

    // A scheduled check while the mark shows reads "checking…" until the reset.
    Q_EMIT framework.checkingForUpdate(false);
    EXPECT_EQ(badge.label(), checking);
    Q_EMIT framework.updateAvailable(AppcastItem{});
    // The mark from the first answer is still standing, so the later hit does not replace the
    // miss. The reset then ends both the mark and the checking state.
    EXPECT_EQ(badge.feedback(), _CheckFeedback::miss);
    ASSERT_TRUE(waitUntil([&] { return badge.label() == idle; }, 2s));
    EXPECT_FALSE(badge.checking());
}

TEST_F(VersionBadgeTest, AClickDuringTheMarkStartsAFreshCheck)
{
    // The watchdog is kept far from the reset: a stalled event loop fires every due timer in one pass.
    VersionBadge::Options o = options();
    // 200 ms * 20 = 4 s. With the usual 300 ms, the watchdog would be due only 50 ms after the 250
    // ms spin below.
    o.watchdog = kReset * 20;
    VersionBadge badge(o);
    badge._onCheckTap();
    Q_EMIT framework.updateNotAvailable();
    ASSERT_EQ(badge.label(), checked);
    badge._onCheckTap();
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(badge.label(), checking);
    // The new check drops the old result at once, so its own answer can count as the first one.
    EXPECT_EQ(badge.feedback(), _CheckFeedback::idle);
    // The old reset is gone: the new check still runs after it would have fired.
    spinFor(kReset + 50ms);
    EXPECT_EQ(badge.label(), checking);
    Q_EMIT framework.updateAvailable(AppcastItem{});
    EXPECT_EQ(badge.feedback(), _CheckFeedback::hit);
}

TEST_F(VersionBadgeTest, ABadgeRemovedDuringACheckIsLeftAlone)
{
    failRequests = true;
    // The failure comes 50 ms after the tap, when the badge is already destroyed; the spin of 150
    // ms below covers that moment.
    handOverDelay = 50ms;
    auto badge = std::make_unique<VersionBadge>(options());
    badge->_onCheckTap();
    badge.reset();
    spinFor(150ms); // the failed request comes back to no badge
    // Raised after the badge is gone: its connections must have ended with it, and no new request
    // may follow.
    Q_EMIT framework.updateAvailable(AppcastItem{});
    Q_EMIT framework.checkingForUpdate(false);
    EXPECT_EQ(requests, 1);
}

TEST_F(VersionBadgeTest, WithoutAVersionTheBadgeTakesNoSpace)
{
    VersionBadge::Options o = options();
    o.packageInfo = [] { return PackageInfo{}; };
    QWidget row;
    auto *layout = new QHBoxLayout(&row);
    // The layout hands the badge to `row` as its parent, so `row` deletes it.
    auto *badge = new VersionBadge(o);
    layout->addWidget(badge);
    // Showing a parent also shows its children unless they were hidden explicitly, so an invisible
    // badge below means that it hid itself.
    row.show();
    EXPECT_TRUE(badge->label().isEmpty());
    EXPECT_FALSE(badge->isVisible());
    EXPECT_EQ(badge->sizeHint(), QSize(0, 0));
}

TEST_F(VersionBadgeTest, TooltipFollowsTheLanguage)
{
    VersionBadge badge(options());
    EXPECT_EQ(badge.toolTip(), QStringLiteral("Check for updates"));
    // The tooltip is read straight after the switch without running the event loop, so the badge
    // has to update it within setLanguage().
    AppLocalizationScope::instance().setLanguage(QStringLiteral("uk"));
    EXPECT_EQ(badge.toolTip(), QStringLiteral("Перевірити оновлення"));
    AppLocalizationScope::instance().setLanguage(QStringLiteral("ru"));
    EXPECT_EQ(badge.toolTip(), QStringLiteral("Проверить обновления"));
    // The language is shared by the whole process and this fixture has no TearDown, so English is
    // restored here. The checks above are expectations, which do not end the test early and skip
    // this.
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    EXPECT_EQ(badge.label(), idle); // the label is never translated
}

// Delivers the enter event directly, so the result does not depend on where the real pointer is.
// sendEvent() returns after handling, so the event can live on the stack.
void hover(QWidget *w)
{
    const QPointF inside(3, 3);
    QEnterEvent enter(inside, inside, w->mapToGlobal(inside));
    QApplication::sendEvent(w, &enter);
}

// The parameter is true for the dark theme; the base class supplies the options and the framework.
class VersionBadgeScreens : public VersionBadgeTest, public ::testing::WithParamInterface<bool> {};

// One row per state: idle, hovered, checking (hovered: no highlight), checked.
TEST_P(VersionBadgeScreens, Chip)
{
    const bool dark = GetParam();
    VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
    QWidget panel;
    theme.attach(&panel);
    panel.setAutoFillBackground(true);
    QPalette pal = panel.palette();
    // The panel paints the theme's background itself, so a chip without a fill shows that colour
    // in the grab.
    pal.setColor(QPalette::Window, theme.vomo()->panelBg);
    panel.setPalette(pal);
    auto *layout = new QHBoxLayout(&panel);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(14);
    auto *title = new QLabel(QStringLiteral("Chats"));
    title->setFont(VomoType::sansStyle(15, 700).font());
    QPalette tp = title->palette();
    tp.setColor(QPalette::WindowText, theme.vomo()->text);
    title->setPalette(tp);
    layout->addWidget(title);
    VersionBadge *badges[4];
    // The loop variable is a reference to the pointer, so each new badge is stored in the array.
    // The panel owns the badges through the layout.
    for (auto *&b : badges) {
        b = new VersionBadge(options());
        layout->addWidget(b);
    }
    layout->addStretch(1);
    panel.resize(460, 44);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));

    hover(badges[1]);
    badges[3]->_onCheckTap();
    // Called on this one badge because all four listen to the same framework, and an emitted
    // signal would change the others too.
    badges[3]->_onUpdateNotAvailable();
    badges[2]->_onCheckTap();
    hover(badges[2]);
    // Do not add waits between here and the grab: the mark on badges[3] clears after 200 ms and
    // the check on badges[2] ends after 300 ms.
    QCoreApplication::processEvents();
    ASSERT_TRUE(badges[1]->hovered());
    EXPECT_EQ(badges[2]->label(), checking);
    EXPECT_EQ(badges[3]->label(), checked);

    const QImage shot = panel.grab().toImage();
    EXPECT_FALSE(saveScreenshot(&panel, QStringLiteral("version_badge_") + (dark ? "dark" : "light")).isEmpty());

    // The hovered chip has a fill; the checking one (not clickable) has none.
    const auto fillAt = [&](VersionBadge *b) { return shot.pixelColor(b->geometry().topLeft() + QPoint(3, b->height() / 2)); };
    EXPECT_EQ(fillAt(badges[1]).rgb(), theme.vomo()->hoverBg.rgb());
    // Compared with the idle chip and not with a fixed colour, as both should show whatever lies
    // behind them.
    EXPECT_EQ(fillAt(badges[2]).rgb(), fillAt(badges[0]).rgb());
}

// The generator names the runs Light and Dark, where the default would be the indices 0 and 1.
INSTANTIATE_TEST_SUITE_P(Themes, VersionBadgeScreens, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Dark" : "Light"; });

} // namespace
