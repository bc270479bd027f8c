/*
 * Checks the text table, the lookup of a language, the shared scope behind AppLocalizations::of()
 * and the status captions. Loops over the whole table cover new rows without changes here, and a
 * scan of the application's sources ties the keys used in code to the table. Captions are compared
 * with literal texts and then with the status tables, which must recognise them in each of the
 * three languages.
 */
#include "data/local/status_tables.h"
#include "l10n/app_localizations.h"
#include "l10n/app_texts.h"
#include "l10n/status_labels.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>

using namespace ostrel;

namespace {

// These go through the lookup and not the shared scope, so tests using them do not depend on which
// language is active.
const AppLocalizations &en() { return lookupAppLocalizations(QStringLiteral("en")); }
const AppLocalizations &ru() { return lookupAppLocalizations(QStringLiteral("ru")); }
const AppLocalizations &uk() { return lookupAppLocalizations(QStringLiteral("uk")); }

// Returns a set, so order and repetition do not matter: "{a} of {b}" and "{b}: {a}, {a}" count as
// equal. Translations may therefore reorder their placeholders freely.
QSet<QString> placeholders(const char *text)
{
    static const QRegularExpression re(QStringLiteral("\\{([A-Za-z][A-Za-z0-9_]*)\\}"));
    QSet<QString> out;
    for (const auto &m : re.globalMatch(QString::fromUtf8(text)))
        out.insert(m.captured(1));
    return out;
}

} // namespace

TEST(AppTexts, EveryKeyExistsOnceInAllThreeLanguages)
{
    QSet<QString> keys;
    for (const AppTextRow &row : appTextTable()) {
        const QString key = QString::fromUtf8(row.key);
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(keys.contains(key)) << "duplicate key";
        keys.insert(key);
        // A key needs at least one dot, as in status.x.unknown. The source scan below searches for
        // the same shape, so a key of another form would slip past it.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z][A-Za-z0-9]*(\\.[A-Za-z0-9_]+)+$")).match(key).hasMatch());
        for (const char *text : {row.en, row.ru, row.uk}) {
            ASSERT_NE(text, nullptr);
            EXPECT_FALSE(QString::fromUtf8(text).trimmed().isEmpty());
        }
        // A text may only use the placeholders its English form uses, and the English form's are all used.
        EXPECT_EQ(placeholders(row.ru), placeholders(row.en));
        EXPECT_EQ(placeholders(row.uk), placeholders(row.en));
        EXPECT_EQ(en().text(row.key), QString::fromUtf8(row.en));
        EXPECT_EQ(ru().text(row.key), QString::fromUtf8(row.ru));
        EXPECT_EQ(uk().text(row.key), QString::fromUtf8(row.uk));
    }
    // Without a lower limit an empty or badly shortened table would pass, since the loop would
    // have little or nothing to check.
    EXPECT_GT(keys.size(), 45);
}

// Screens name their texts by key; a key that is not in the table would show as the key itself.
TEST(AppTexts, EveryKeyTheSourcesAskForExists)
{
    // Finds only calls whose first argument is a literal key, also when it stands on the next
    // line. Keys put together at run time are not seen. The word boundary keeps out names that
    // merely end in "text".
    static const QRegularExpression use(QStringLiteral("\\btext\\(\\s*\"([a-z][A-Za-z0-9]*(?:\\.[A-Za-z0-9_]+)+)\""));
    QDirIterator it(QStringLiteral(OSTREL_SOURCE_DIR "/app"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    int uses = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString source = QString::fromUtf8(f.readAll());
        for (const auto &m : use.globalMatch(source)) {
            ++uses;
            EXPECT_TRUE(AppLocalizations::hasKey(m.captured(1).toStdString()))
                << m.captured(1).toStdString() << " in " << path.toStdString();
        }
    }
    // A wrong source directory would otherwise pass with nothing scanned.
    EXPECT_GT(uses, 0); // the status captions at least
}

TEST(AppTexts, UnknownKeyShowsTheKeyAndPlaceholdersFill)
{
    EXPECT_FALSE(AppLocalizations::hasKey("no.such.key"));
    EXPECT_EQ(en().text("no.such.key"), u"no.such.key");
    // A value for a placeholder the text does not contain is ignored.
    EXPECT_EQ(en().text("status.x.unknown", {{QStringLiteral("unused"), QStringLiteral("1")}}), u"X-status");
}

TEST(AppLocalizations, LookupByLanguageOnly)
{
    // The territory plays no part: ru_UA is Russian, not Ukrainian. Both the underscore and the
    // hyphen are accepted as separators.
    const std::pair<const char *, AppLanguage> cases[] = {
        {"en", AppLanguage::En}, {"en_GB", AppLanguage::En}, {"ru", AppLanguage::Ru},
        {"ru_UA", AppLanguage::Ru}, {"uk", AppLanguage::Uk}, {"uk_UA", AppLanguage::Uk}, {"uk-UA", AppLanguage::Uk},
    };
    for (const auto &[code, lang] : cases) {
        EXPECT_EQ(lookupAppLocalizations(QString::fromUtf8(code)).language(), lang) << code;
        EXPECT_EQ(lookupAppLocalizations(QLocale(QString::fromUtf8(code))).language(), lang) << code;
        EXPECT_TRUE(isSupportedAppLocale(QLocale(QString::fromUtf8(code))));
    }
    EXPECT_EQ(uk().localeName(), u"uk");
    // Unsupported codes throw here; falling back to English is the job of
    // LanguageController::resolveLanguage. "english" shows that matching the first two letters is
    // not enough.
    for (const char *code : {"de", "be", "kk", "", "english"}) {
        EXPECT_THROW((void)lookupAppLocalizations(QString::fromUtf8(code)), std::invalid_argument) << code;
    }
    EXPECT_FALSE(isSupportedAppLocale(QLocale(QStringLiteral("de_DE"))));
    try {
        (void)lookupAppLocalizations(QLocale(QStringLiteral("de_DE")));
        // Reached only if the lookup did not throw.
        FAIL();
    } catch (const std::invalid_argument &e) {
        // The message has to name the locale that was asked for.
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(u"de_DE"));
    }
}

TEST(AppLocalizations, ScopeSwitchesTextsAndSignalsOnlyOnChange)
{
    auto &scope = AppLocalizationScope::instance();
    // The scope is shared by the process and may hold another language from an earlier test, so it
    // is set to a known one before the spy starts counting.
    scope.setLanguage(QStringLiteral("en"));
    QSignalSpy spy(&scope, &AppLocalizationScope::changed);
    scope.setLanguage(QStringLiteral("en"));
    EXPECT_EQ(spy.count(), 0);
    scope.setLanguage(QStringLiteral("uk_UA"));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(AppLocalizations::of().language(), AppLanguage::Uk);
    // Switching the scope also changes Qt's default locale, which is what a QLocale built without
    // arguments reports.
    EXPECT_EQ(QLocale().language(), QLocale::Ukrainian);
    EXPECT_EQ(stdStatusLabel(AppLocalizations::of(), QStringLiteral("away")), u"Відійшов");
    scope.setLanguage(QStringLiteral("en"));
    EXPECT_EQ(spy.count(), 2);
}

TEST(StatusLabels, CaptionsPerLanguage)
{
    struct Case {
        const char *id;
        const char *en;
        const char *ru;
        const char *uk;
    } standard[] = {
        {"online", "Online", "В сети", "В мережі"},
        {"dnd", "Do not disturb", "Не беспокоить", "Не турбувати"},
        {"lunch", "Out to lunch", "Обедаю", "Обід"},
        {"depression", "Depressed", "Депрессия", "Депресія"},
        {"Away", "Online", "В сети", "В мережі"}, // ids are case-sensitive
        {"chat", "Online", "В сети", "В мережі"}, // a show value is not an id
        {"", "Online", "В сети", "В мережі"},
    };
    // The label function is a generic parameter and the rows come as a span, so one check serves
    // both kinds of status and both array sizes.
    const auto expectCaptions = [](auto label, std::span<const Case> cases) {
        for (const auto &c : cases) {
            const QString id = QString::fromUtf8(c.id);
            EXPECT_EQ(label(en(), id), QString::fromUtf8(c.en)) << c.id;
            EXPECT_EQ(label(ru(), id), QString::fromUtf8(c.ru)) << c.id;
            EXPECT_EQ(label(uk(), id), QString::fromUtf8(c.uk)) << c.id;
        }
    };
    expectCaptions(stdStatusLabel, standard);
    // Unknown ids get the generic caption, and that includes an id in the wrong case and the
    // numbers 013 and 048. The caption of status_036 is the same in all three languages.
    Case extended[] = {
        {"status_014", "Sleeping", "Сплю", "Сплю"},
        {"status_036", "Quelvo", "Quelvo", "Quelvo"},
        {"status_047", "BRB", "Отошёл", "Зараз повернусь"},
        {"STATUS_014", "X-status", "X-статус", "X-статус"},
        {"status_013", "X-status", "X-статус", "X-статус"},
        {"status_048", "X-status", "X-статус", "X-статус"},
    };
    expectCaptions(xStatusLabel, extended);
    // Two different statuses share one Russian caption, so the text alone does not say which of
    // them was meant.
    EXPECT_EQ(xStatusLabel(ru(), QStringLiteral("status_047")), stdStatusLabel(ru(), QStringLiteral("away")));
}

// The captions shown must be the ones the status tables recognise, so a caption set in one language reads
// back as the same status in every other.
TEST(StatusLabels, AgreeWithTheStatusTables)
{
    for (const StandardStatus &row : standardStatuses()) {
        EXPECT_EQ(stdStatusLabel(en(), row.id), row.caption);
        // A round trip from id to caption and back to the id. Two standard statuses with the same
        // caption in one language would break it for at least one of them.
        for (const AppLocalizations *texts : {&en(), &ru(), &uk()})
            EXPECT_EQ(_stdIdForCaption(stdStatusLabel(*texts, row.id)), std::optional<QString>(row.id)) << row.id.toStdString();
    }
    // Pins the number of entries, so adding or removing one needs a change here as well.
    EXPECT_EQ(xStatusAssets().size(), 34u);
    // Extended captions are tested against their own id instead of being looked up from the text
    // alone, so a caption shared between statuses does no harm here.
    for (const XStatusAsset &row : xStatusAssets()) {
        EXPECT_EQ(xStatusLabel(en(), row.id), row.caption);
        for (const AppLocalizations *texts : {&en(), &ru(), &uk()})
            EXPECT_TRUE(xStatusCaptionIsStock(xStatusLabel(*texts, row.id), row.id)) << row.id.toStdString();
    }
}
