// Rules of the administration screens that hold without a server.
#include "l10n/app_localizations.h"
#include "presentation/admin/vomo_admin_controls.h"
#include "presentation/admin/vomo_admin_screens.h"
#include "presentation/admin/vomo_admin_users.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// Decodes as UTF-8 because the expected texts hold characters such as the dash in "— available"
// and Cyrillic words; read as Latin-1, each would become several wrong characters and the
// comparisons would fail.
QString s(const char *text)
{
    return QString::fromUtf8(text);
}

// Holds a language for one scope. The setting lives in a shared instance, so it must be put back
// before the next comparison with English text. The destructor sets "en" and not the previous
// language, so a nested use would end in English instead of the outer language.
struct Language {
    explicit Language(const char *code) { AppLocalizationScope::instance().setLanguage(s(code)); }
    ~Language() { AppLocalizationScope::instance().setLanguage(QStringLiteral("en")); }
};

// Numbers the accounts from zero: rows(3) gives u0, u1 and u2, the names the bulk-delete
// expectations spell out.
QList<AdminUserRow> rows(int n)
{
    QList<AdminUserRow> out;
    for (int i = 0; i < n; ++i)
        out << AdminUserRow{QStringLiteral("u%1").arg(i), QStringLiteral("u%1@example.org").arg(i)};
    return out;
}

} // namespace

TEST(AdminUsersRules, AddUserChecksRunInOrderAndStopAtTheFirst)
{
    const QSet<QString> taken{s("bob")};
    // An error of nullopt marks input that must be accepted. "Bob" gets past the check against the
    // taken "bob", since letter case counts there, and is stopped by its five-character password.
    struct Case {
        const char *name, *password, *confirm;
        std::optional<const char *> error;
    } cases[] = {
        // Each case also fails every later check, so the first one must win.
        {"   ", "123", "999", "Enter a username"},
        {"bo b", "123", "999", "Invalid username (letters, digits, _ . - only)"},
        {"ann!", "123", "999", "Invalid username (letters, digits, _ . - only)"},
        {"bob", "123", "999", "Name already taken"},
        {" bob ", "123", "999", "Name already taken"},
        {"Bob", "12345", "999", "Password must be at least 6 characters"},
        {"ann", "123456", "1234567", "Passwords do not match"},
        {"ann", "123456 ", "123456", "Passwords do not match"}, // passwords are not trimmed
        {"  a_n.n-1  ", "123456", "123456", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto got = adminAddUserCheck(s(c.name), s(c.password), s(c.confirm), taken);
        // The text after << is evaluated only when the expectation fails, so got is dereferenced
        // only when it holds an error.
        if (c.error)
            EXPECT_EQ(got.value_or(s("<none>")), s(*c.error)) << c.name;
        else
            EXPECT_FALSE(got.has_value()) << c.name << " " << got->toStdString();
    }
    // Both sides of the length limit, with matching entries so that only the length decides: five
    // characters are refused, six pass.
    EXPECT_EQ(adminResetPasswordCheck(s("12345"), s("12345")), s("Password must be at least 6 characters"));
    EXPECT_FALSE(adminResetPasswordCheck(s("123456"), s("123456")).has_value());
}

TEST(AdminUsersRules, LiveNameHint)
{
    const QSet<QString> taken{s("bob")};
    // A blank name gives no hint at all, while the check made for adding a user answers the same
    // input with "Enter a username".
    EXPECT_TRUE(adminUsernameHint(s("  "), taken, s("example.org")).text.isEmpty());
    EXPECT_EQ(adminUsernameHint(s("a b"), taken, s("example.org")).text, s("Invalid username"));
    EXPECT_EQ(adminUsernameHint(s("bob"), taken, s("example.org")).text, s("Name already taken"));
    const auto ok = adminUsernameHint(s(" Bob "), taken, s("example.org"));
    EXPECT_EQ(ok.text, s("Bob@example.org — available"));
    EXPECT_TRUE(ok.available);
}

TEST(AdminUsersRules, DeleteTypingRules)
{
    // The number of accounts decides what must be typed: a single one asks for its exact name,
    // several ask for the delete word, in which case does not count.
    const QList<AdminUserRow> one{{s("Anna"), s("Anna@example.org")}};
    const QList<AdminUserRow> many = rows(3);
    struct Case {
        const char *lang;
        bool skip;
        const QList<AdminUserRow> *list;
        const char *typed;
        bool can;
    } cases[] = {
        {"en", false, &one, "Anna", true},
        {"en", false, &one, "  Anna ", true},
        {"en", false, &one, "anna", false}, // letter case counts for one account
        {"en", false, &one, "", false},
        {"en", true, &one, "", true},
        {"en", false, &many, " delete ", true},
        {"en", false, &many, "DELETE", true},
        {"en", false, &many, "УДАЛИТЬ", false}, // only the active language's word
        {"ru", false, &many, "удалить", true},
        {"ru", false, &many, "DELETE", false},
        {"uk", false, &many, "Видалити", true},
        {"en", true, &many, "", true},
    };
    for (const auto &c : cases) {
        // Must be set before adminDeleteWord() is called below, which returns the word of the
        // active language. It is destroyed at the end of each pass, so every case starts from
        // English.
        Language lang(c.lang);
        EXPECT_EQ(adminCanDelete(c.skip, *c.list, s(c.typed), adminDeleteWord()), c.can) << c.lang << " " << c.typed;
    }
}

TEST(AdminUsersRules, BulkDeleteNamesAndSummary)
{
    // Up to eight names are written out, the rest become a count: nine accounts give u0 to u7 and
    // then " +1".
    EXPECT_EQ(adminDeleteNames(rows(3)), s("u0, u1, u2"));
    EXPECT_EQ(adminDeleteNames(rows(8)), s("u0, u1, u2, u3, u4, u5, u6, u7"));
    EXPECT_EQ(adminDeleteNames(rows(9)), s("u0, u1, u2, u3, u4, u5, u6, u7 +1"));
    EXPECT_EQ(adminUsersSummary(s("example.org"), 0), s("example.org · 0 accounts"));
    EXPECT_EQ(adminUsersSummary(s("example.org"), 1), s("example.org · 1 account"));
    EXPECT_EQ(adminUsersSummary(s("example.org"), 2), s("example.org · 2 accounts"));
}

TEST(AdminServerRules, ModulesSplitIntoTwoColumns)
{
    // An odd module out goes to the first column: seven split into four and three, one into one
    // and none. The order runs down the first column and on into the second.
    const QStringList seven{s("a"), s("b"), s("c"), s("d"), s("e"), s("f"), s("g")};
    EXPECT_EQ(adminModuleColumns(seven).first, (QStringList{s("a"), s("b"), s("c"), s("d")}));
    EXPECT_EQ(adminModuleColumns(seven).second, (QStringList{s("e"), s("f"), s("g")}));
    EXPECT_EQ(adminModuleColumns({s("a")}).first, QStringList{s("a")});
    EXPECT_TRUE(adminModuleColumns({s("a")}).second.isEmpty());
    EXPECT_EQ(adminModuleColumns({s("a"), s("b")}).second, QStringList{s("b")});
    EXPECT_TRUE(adminModuleColumns({}).first.isEmpty());
}

TEST(AdminHostRules, DiskColourThresholds)
{
    // Accent and danger are taken from each theme's own palette, while the amber is one fixed
    // colour expected in both.
    for (const bool dark : {false, true}) {
        const VomoColors &c = dark ? *VomoColors::dark() : *VomoColors::light();
        const QColor amber = vomoArgb(0xFFE0A100);
        // The limits belong to the higher step: 75/100 = 0.75 is already amber and 90/100 = 0.9
        // already danger, while 899/1000 = 0.899 is still amber.
        struct Case {
            qint64 used, total;
            QColor want;
        } cases[] = {
            {0, 0, c.accent},       // no total: empty bar, accent
            {500, 0, c.accent},
            {74, 100, c.accent},
            {75, 100, amber},
            {899, 1000, amber},
            {90, 100, c.danger},
            {150, 100, c.danger},   // over full stays danger
        };
        for (const auto &k : cases)
            EXPECT_EQ(adminDiskColor(adminDiskFraction(k.used, k.total), c), k.want) << k.used << "/" << k.total;
    }
    // A zero total yields exactly 0.0, so the colour rule never receives the result of a division
    // by zero.
    EXPECT_EQ(adminDiskFraction(5, 0), 0.0);
}

TEST(AdminHostRules, ArchiveLineAndDates)
{
    AdminArchiveStats stats;
    // The total is set by hand and does not depend on the account list, so the size stays 2048 /
    // 1024 = 2.0 KB while only the count and its plural change.
    stats.totalBytes = 2048;
    EXPECT_EQ(adminArchiveLine(stats), s("2.0 KB across 0 accounts"));
    stats.accounts << AdminArchiveAccount{s("a@x")};
    EXPECT_EQ(adminArchiveLine(stats), s("2.0 KB across 1 account"));
    stats.accounts << AdminArchiveAccount{s("b@x")};
    EXPECT_EQ(adminArchiveLine(stats), s("2.0 KB across 2 accounts"));

    // Month, day, hour and minute are all single digits, so missing zero padding would show. Local
    // time keeps the expected digits the same in whatever time zone the test runs.
    const QDateTime t(QDate(2025, 3, 7), QTime(9, 5), Qt::LocalTime);
    EXPECT_EQ(adminRequestDate(t), s("2025-03-07 09:05"));
    EXPECT_EQ(adminRequestDate(std::nullopt), s("—"));
    EXPECT_EQ(adminArchiveDate(t), s("2025-03-07"));
    EXPECT_EQ(adminArchiveDate(std::nullopt), s("—"));
    EXPECT_EQ(adminClockTime(t), s("09:05"));
}

TEST(AdminControls, BadgeTextsAndIconButtonState)
{
    // The first argument is online, the second banned: a ban hides the online state.
    EXPECT_EQ(VomoAdminStatusBadge::textFor(true, true), s("Banned"));
    EXPECT_EQ(VomoAdminStatusBadge::textFor(true, false), s("Online"));
    EXPECT_EQ(VomoAdminStatusBadge::textFor(false, false), s("Offline"));
    {
        Language ru("ru");
        EXPECT_EQ(VomoAdminStatusBadge::textFor(false, false), s("Не в сети"));
    }
    // Declared before the window, so it is destroyed after it and the attached widgets never
    // outlive their theme.
    VomoThemeController theme(VomoThemeMode::Light);
    QWidget window;
    theme.attach(&window);
    int presses = 0;
    // Built disabled and with an empty callback: a click must pass without effect, the tooltip
    // must stay, and the icon takes the muted colour at 0.45 opacity.
    auto *inert = new VomoAdminIconBtn(s("ban"), s("Ban user"), {}, false, &window);
    auto *live = new VomoAdminIconBtn(s("trash"), s("Delete user"), [&] { ++presses; }, true, &window);
    live->move(40, 0);
    window.show();
    QTest::mouseClick(inert, Qt::LeftButton);
    EXPECT_EQ(presses, 0);
    EXPECT_EQ(inert->toolTip(), s("Ban user"));
    EXPECT_EQ(inert->iconColor(), withAlpha(theme.vomo()->textMuted, 0.45));
    QTest::mouseClick(live, Qt::LeftButton);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(live->iconColor(), theme.vomo()->danger);
}

TEST(AdminControls, ToastReplacesAndExpiresWithoutLeftTimers)
{
    VomoThemeController theme(VomoThemeMode::Light);
    // Held by pointer so that the test can destroy the window while a toast is still running.
    auto window = std::make_unique<QWidget>();
    theme.attach(window.get());
    auto *inner = new QWidget;
    auto *host = new VomoAdminToastHost(inner, window.get());
    host->resize(400, 300);
    window->show();
    // Toasts are requested on the inner widget, as a page would do it, and must turn up in the
    // host around it.
    showVomoAdminToast(inner, s("First"));
    EXPECT_EQ(host->message(), s("First"));
    QTest::qWait(1000);
    showVomoAdminToast(inner, s("Second"), true);
    EXPECT_EQ(host->message(), s("Second"));
    EXPECT_TRUE(host->error());
    // The second toast lasts its own 2600 ms from its start.
    QTest::qWait(2000);
    // About 2000 ms into the second toast. The first one's 2600 ms would have run out some 1600 ms
    // after the replacement, so a timer left over from it would have hidden the toast by now.
    EXPECT_TRUE(host->visibleToast());
    // Brings the second toast to about 2900 ms, past its 2600 ms. Its message is only required to
    // be gone after a further 400 ms.
    QTest::qWait(900);
    EXPECT_FALSE(host->visibleToast());
    QTest::qWait(400);
    EXPECT_FALSE(host->message().has_value());

    // Started only so that timers are running when the window is destroyed. The host goes with the
    // window and must not be touched after that.
    showVomoAdminToast(inner, s("Third"));
    EXPECT_TRUE(host->timersRunning());
    window.reset(); // closing the pane leaves nothing running

    // Outside any host: a floating snack bar on the window, replacing the previous one.
    QWidget bare;
    bare.resize(300, 200);
    bare.show();
    showVomoAdminToast(&bare, s("One"));
    showVomoAdminToast(&bare, s("Two"));
    // A bar removed with deleteLater() remains a child until the event loop handles its deletion,
    // and no loop runs here. Without this flush findChildren could still count the replaced bar.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto bars = bare.findChildren<QLabel *>(s("adminSnackBar"));
    ASSERT_EQ(bars.size(), 1);
    EXPECT_EQ(bars.first()->text(), s("Two"));
}
