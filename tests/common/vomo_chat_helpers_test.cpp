/*
 * Checks how names, initials, shortened texts, day labels, status lines and the hint card's
 * position are worked out. Most cases are tables of input and expected result, many of them placed
 * right at a boundary such as midnight, a clock change or the middle of a character. The day tests
 * share a fixture that fixes the process time zone before any timestamp is made, because the
 * labels follow the local calendar. The current time is passed to the label function as an
 * argument, so those results do not depend on the day of the run.
 */
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/common/vomo_status_hint.h"

#include "l10n/app_localizations.h"
#include "l10n/status_labels.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <ctime>

namespace ostrel {
namespace {

// Leaving out the name keeps displayName unset, which is the case that the "dave" session needs.
SessionRef session(const QString &jid, std::optional<QString> name = std::nullopt)
{
    auto s = std::make_shared<ChatSession>();
    s->remoteJid = jid;
    s->displayName = std::move(name);
    return s;
}

TEST(DisplayNameFor, FirstRuleThatAppliesDecides)
{
    ChatState state;
    state.ownJid = QStringLiteral("me@example.org");
    // The own session carries a name as well, which proves that "Saved messages" wins over a
    // stored name.
    state.sessions = {session(QStringLiteral("me@example.org"), QStringLiteral("Me Myself")),
                      session(QStringLiteral("bob@example.org"), QStringLiteral("  Bob Builder ")),
                      session(QStringLiteral("carol@example.org"), QStringLiteral("carol.c@elsewhere.net")),
                      session(QStringLiteral("dave@example.org"))};
    struct Case {
        std::optional<QString> jid;
        QString expected;
    } cases[] = {
        {std::nullopt, QString()},
        {QStringLiteral("me@example.org"), QStringLiteral("Saved messages")},
        {QStringLiteral("bob@example.org"), QStringLiteral("Bob Builder")},
        {QStringLiteral("carol@example.org"), QStringLiteral("carol.c")},
        {QStringLiteral("dave@example.org"), QStringLiteral("dave")},
        {QStringLiteral("eve@example.org"), QStringLiteral("eve")},
        {QStringLiteral("example.org"), QStringLiteral("example.org")},
        // Exact comparison: no case folding, no trimming, no resource cut.
        {QStringLiteral("Bob@example.org"), QStringLiteral("Bob")},
        {QStringLiteral("bob@example.org/phone"), QStringLiteral("bob")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(displayNameFor(state, c.jid), c.expected) << c.jid.value_or(QStringLiteral("<none>")).toStdString();
}

TEST(InitialOf, KeepsWholeUserPerceivedCharacters)
{
    struct Case {
        QString text;
        QString expected;
    } cases[] = {
        {QString(), QStringLiteral("?")},
        {QStringLiteral("alice"), QStringLiteral("A")},
        {QStringLiteral("éclair"), QStringLiteral("É")},
        {QStringLiteral("e\u0301cole"), QStringLiteral("E\u0301")},        // combining accent stays attached
        {QStringLiteral("😀 Smile"), QStringLiteral("😀")},                  // outside the BMP
        {QStringLiteral("👍🏽 thumbs"), QStringLiteral("👍🏽")},              // emoji with its skin tone
        {QStringLiteral("🇺🇦 Kyiv"), QStringLiteral("🇺🇦")},                // flag: two regional indicators
        {QStringLiteral("𝒜lice"), QStringLiteral("𝒜")},
        {QStringLiteral("юля"), QStringLiteral("Ю")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(initialOf(c.text), c.expected) << c.text.toStdString();
}

TEST(CutAtGrapheme, NeverSplitsASurrogatePairOrCombiningSequence)
{
    const QString emoji = QStringLiteral("ab😀c");
    const QString combining = QStringLiteral("xe\u0301y");
    // `max` counts UTF-16 units, and the cut moves back to the nearest character boundary. In
    // "ab😀c" the emoji fills units 2 and 3, so a limit of 3 gives "ab" and a limit of 4 keeps the
    // emoji. The result may thus be shorter than the limit, but not longer; a limit past the end
    // returns the whole text.
    struct Case {
        QString text;
        qsizetype max;
        QString expected;
    } cases[] = {
        {emoji, 2, QStringLiteral("ab")},
        {emoji, 3, QStringLiteral("ab")}, // would split the pair
        {emoji, 4, QStringLiteral("ab😀")},
        {emoji, 99, emoji},
        {combining, 2, QStringLiteral("x")}, // would separate the accent from its letter
        {combining, 3, QStringLiteral("xe\u0301")},
        {QStringLiteral("abc"), 0, QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cutAtGrapheme(c.text, c.max), c.expected) << c.text.toStdString() << " @" << c.max;
}

class DayLabelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // tzset makes the C library read TZ again, so both calls have to come before the first
        // at() in a test. The zone stays set for tests that run later in the same process.
        qputenv("TZ", "Europe/Kyiv");
        tzset();
    }
    // Reads its arguments as local wall-clock time, so the same clock time maps to a different UTC
    // offset in summer and in winter.
    static qint64 at(int y, int m, int d, int hh, int mm, int ss = 0)
    {
        return QDateTime(QDate(y, m, d), QTime(hh, mm, ss)).toMSecsSinceEpoch();
    }
    AppLocalizationsEn en;
    AppLocalizationsRu ru;
    AppLocalizationsUk uk;
};

TEST_F(DayLabelTest, CountsCalendarDaysAcrossClockChanges)
{
    // Kyiv: clocks go forward on 30 March 2025 (a 23 h day) and back on 26 October 2025 (a 25 h day).
    ASSERT_EQ(QDateTime::fromMSecsSinceEpoch(at(2025, 3, 30, 12, 0)).offsetFromUtc(), 3 * 3600);
    // These two checks prove that the zone rules are in effect. Without them the rows around the
    // clock changes could pass in a zone that has no such changes.
    ASSERT_EQ(QDateTime::fromMSecsSinceEpoch(at(2025, 3, 29, 12, 0)).offsetFromUtc(), 2 * 3600);
    // Labels depend on dates, not on elapsed time: 23:59:59 and 00:00:05 are six seconds apart and
    // still give "Yesterday". The year is added only when it differs from the current one, and
    // "Yesterday" is decided first, so 31 December seen on 1 January has no year. A future day
    // gets its date.
    struct Case {
        qint64 ms;
        qint64 now;
        QString expected;
    } cases[] = {
        {at(2025, 6, 10, 0, 0, 1), at(2025, 6, 10, 18, 0), QStringLiteral("Today")},
        {at(2025, 6, 9, 23, 59, 59), at(2025, 6, 10, 0, 0, 5), QStringLiteral("Yesterday")},
        {at(2025, 6, 8, 23, 59, 59), at(2025, 6, 10, 0, 0, 5), QStringLiteral("8 June")},
        // The day after the short day: 23 h 20 min ago is two calendar days back.
        {at(2025, 3, 30, 0, 0, 1), at(2025, 3, 31, 0, 10), QStringLiteral("Yesterday")},
        {at(2025, 3, 29, 23, 50), at(2025, 3, 31, 0, 10), QStringLiteral("29 March")},
        // The day after the long day: 47 h 59 min ago is still only yesterday's start.
        {at(2025, 10, 26, 0, 0, 1), at(2025, 10, 27, 23, 59), QStringLiteral("Yesterday")},
        {at(2025, 10, 25, 23, 59, 59), at(2025, 10, 27, 0, 30), QStringLiteral("25 October")},
        {at(2024, 12, 31, 22, 0), at(2025, 1, 1, 9, 0), QStringLiteral("Yesterday")},
        {at(2024, 12, 30, 22, 0), at(2025, 1, 1, 9, 0), QStringLiteral("30 December 2024")},
        {at(2025, 6, 12, 9, 0), at(2025, 6, 10, 9, 0), QStringLiteral("12 June")}, // a later day
    };
    for (const auto &c : cases)
        EXPECT_EQ(dayLabel(c.ms, en, c.now), c.expected) << c.expected.toStdString();
}

TEST_F(DayLabelTest, LocalisedWordsAndMonthNames)
{
    // Seen from 9 March, the 7th is the first day that needs a date, and Russian and Ukrainian put
    // the month in the genitive after the day number.
    const qint64 now = at(2025, 3, 9, 12, 0);
    EXPECT_EQ(dayLabel(at(2025, 3, 9, 1, 0), ru, now), QStringLiteral("Сегодня"));
    EXPECT_EQ(dayLabel(at(2025, 3, 8, 1, 0), ru, now), QStringLiteral("Вчера"));
    EXPECT_EQ(dayLabel(at(2025, 3, 9, 1, 0), uk, now), QStringLiteral("Сьогодні"));
    EXPECT_EQ(dayLabel(at(2025, 3, 8, 1, 0), uk, now), QStringLiteral("Вчора"));
    EXPECT_EQ(dayLabel(at(2025, 3, 7, 1, 0), ru, now), QStringLiteral("7 марта"));
    EXPECT_EQ(dayLabel(at(2025, 3, 7, 1, 0), uk, now), QStringLiteral("7 березня"));
    EXPECT_EQ(dayLabel(at(2023, 3, 7, 1, 0), ru, now), QStringLiteral("7 марта 2023"));
}

TEST_F(DayLabelTest, DayKeyHasNoLeadingZeros)
{
    // The key suits comparing for equality, not sorting as text: "2025-3-7" would sort after
    // "2025-12-31".
    EXPECT_EQ(dayKey(at(2025, 3, 7, 0, 0, 1)), QStringLiteral("2025-3-7"));
    EXPECT_EQ(dayKey(at(2025, 12, 31, 23, 59, 59)), QStringLiteral("2025-12-31"));
    // Local date, not UTC: 01:30 in Kyiv is still the previous day in UTC.
    EXPECT_EQ(dayKey(at(2025, 11, 2, 1, 30)), QStringLiteral("2025-11-2"));
}

TEST(XStatusInline, TitleHoverAndDetail)
{
    AppLocalizationsEn en;
    AppLocalizationsRu ru;
    const auto asset = xStatusAssetById(QStringLiteral("status_014"));
    // `asset` is dereferenced further down, so a missing entry has to end the test here.
    ASSERT_TRUE(asset);

    // Without a status icon and a birthday the line is empty, even though a caption and a
    // description are given.
    EXPECT_TRUE(xStatusInlineSpec(std::nullopt, false, QStringLiteral("x"), QStringLiteral("y"), en).empty);

    // A caption equal to the description: no separate detail, hover joins both.
    auto same = xStatusInlineSpec(asset, false, QStringLiteral(" Coffee "), QStringLiteral("Coffee"), en);
    EXPECT_EQ(same.title, QStringLiteral("Coffee"));
    EXPECT_FALSE(same.detail.has_value());
    EXPECT_EQ(same.hoverText, QStringLiteral("Coffee — Coffee"));
    EXPECT_EQ(same.iconPaths, QStringList{asset->assetPath()});

    // Birthday alone.
    auto bday = xStatusInlineSpec(std::nullopt, true, std::nullopt, std::nullopt, en);
    EXPECT_FALSE(bday.empty);
    EXPECT_EQ(bday.title, QStringLiteral("Birthday"));
    EXPECT_EQ(bday.hoverText, QStringLiteral("Birthday"));
    EXPECT_EQ(bday.iconPaths, QStringList{kBirthdayBalloonAsset});
    EXPECT_EQ(xStatusInlineSpec(std::nullopt, true, std::nullopt, std::nullopt, ru).hoverText,
              QStringLiteral("День рождения"));

    // No caption: the stock label is the title; a differing description is the detail.
    auto stock = xStatusInlineSpec(asset, true, QString(), QStringLiteral("  at home  "), en);
    EXPECT_EQ(stock.title, xStatusLabel(en, asset->id));
    EXPECT_EQ(stock.detail, QStringLiteral("at home"));
    // One icon is the status and one the birthday balloon; the birthday does not replace the stock
    // title.
    EXPECT_EQ(stock.iconPaths.size(), 2);
}

TEST(StatusHintCard, BelowWhenThereIsRoomElseAbove)
{
    const QSize screen(1000, 800);
    // The child ends at 100 + 20 = 120, and a gap of 6 puts the card at 126.
    EXPECT_EQ(statusHintCardRect(QRect(100, 100, 20, 20), screen, 0, 50), QRect(100, 126, 240, 50));
    // Too close to the bottom: the card's bottom sits 6 px above the child.
    EXPECT_EQ(statusHintCardRect(QRect(100, 700, 20, 20), screen, 0, 50), QRect(100, 644, 240, 50));
    // Right edge clamps to W - 248; a narrow screen pins it at 8.
    EXPECT_EQ(statusHintCardRect(QRect(990, 100, 8, 8), screen, 0, 50).x(), 752);
    EXPECT_EQ(statusHintCardRect(QRect(100, 100, 8, 8), QSize(200, 800), 0, 50).x(), 8);
}

} // namespace
} // namespace ostrel
