/*
 * Follows the language choice from the preference file to the texts shown. LanguageController
 * loads or sets the preference through UiPrefsStore and resolves it against the system language;
 * followLanguageController then carries the result to the process-wide AppLocalizationScope. Tests
 * that touch the store each use their own TempDir, so no preference leaks between them, whereas
 * the scope is shared. Loading and setting are asynchronous, so runTask finishes them before the
 * state is checked.
 */
#include "l10n/app_localizations.h"
#include "l10n/language_controller.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace ostrel;
using ostrel::test::runTask;

namespace {

// Returns void because ASSERT_TRUE leaves the function without a value. A failure therefore ends
// only this helper, and the calling test goes on.
void writePrefs(const QString &dir, const QByteArray &json)
{
    QFile f(dir + QStringLiteral("/ui_prefs.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(json);
}

QByteArray readPrefs(const QString &dir)
{
    QFile f(dir + QStringLiteral("/ui_prefs.json"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(LanguageController, ResolutionTable)
{
    // The preference must match exactly, so "EN" is unknown and gives way to the system language.
    // The system code is matched in any case, and an unsupported one ends in English.
    struct Case {
        const char *pref;
        const char *system;
        const char *expected;
    } cases[] = {
        {"system", "uk", "uk"}, {"system", "UK", "uk"}, {"system", "ru", "ru"}, {"system", "en", "en"},
        {"system", "be", "en"}, {"system", "kk", "en"}, {"system", "de", "en"}, {"system", "", "en"},
        {"en", "uk", "en"},     {"ru", "de", "ru"},     {"uk", "ru", "uk"},     {"EN", "ru", "ru"},
        {"de", "uk", "uk"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LanguageController::resolveLanguage(QString::fromUtf8(c.pref), QString::fromUtf8(c.system)),
                  QString::fromUtf8(c.expected))
            << c.pref << " / " << c.system;
}

TEST(LanguageController, LoadNotifiesAndFallsBackToSystem)
{
    // One valid value, then an unknown code, a wrong type and broken JSON. The empty entry stands
    // for no file at all.
    const std::pair<QByteArray, const char *> files[] = {
        {R"({"languagePref":"uk"})", "uk"},
        {R"({"languagePref":"de"})", "system"},
        {R"({"languagePref":7})", "system"},
        {"not json", "system"},
        {{}, "system"},
    };
    for (const auto &[json, expected] : files) {
        ostrel::test::TempDir dir;
        if (!json.isEmpty())
            writePrefs(dir.path(), json);
        LanguageController c(UiPrefsStore(dir.path()));
        QSignalSpy spy(&c, &LanguageController::changed);
        ASSERT_TRUE(runTask(c.load()));
        EXPECT_EQ(c.languagePref(), QString::fromUtf8(expected)) << json.toStdString();
        EXPECT_EQ(spy.count(), 1); // also when the value stays "system"
    }
}

TEST(LanguageController, SetPrefIgnoresUnknownAndRepeatedValues)
{
    ostrel::test::TempDir dir;
    LanguageController c(UiPrefsStore(dir.path()));
    QSignalSpy spy(&c, &LanguageController::changed);

    // The value with a trailing space shows that input is neither trimmed nor case-folded before
    // the check.
    for (const char *bad : {"EN", "de", "", "system "}) {
        ASSERT_TRUE(runTask(c.setPref(QString::fromUtf8(bad))));
        EXPECT_EQ(c.languagePref(), u"system");
    }
    ASSERT_TRUE(runTask(c.setPref(QStringLiteral("system"))));
    // "system" is valid but already current, so it neither signals nor creates the file, just like
    // the rejected values.
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("ui_prefs.json"))));

    ASSERT_TRUE(runTask(c.setPref(QStringLiteral("ru"))));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(c.resolve(), u"ru");
    EXPECT_TRUE(readPrefs(dir.path()).contains(R"("languagePref":"ru")")) << readPrefs(dir.path()).toStdString();

    // The same value again writes nothing.
    writePrefs(dir.path(), R"({"languagePref":"ru","marker":1})");
    ASSERT_TRUE(runTask(c.setPref(QStringLiteral("ru"))));
    EXPECT_EQ(spy.count(), 1);
    // The extra key was put into the file behind the controller's back and must still be there.
    EXPECT_TRUE(readPrefs(dir.path()).contains("marker"));

    LanguageController reread(UiPrefsStore(dir.path()));
    ASSERT_TRUE(runTask(reread.load()));
    EXPECT_EQ(reread.languagePref(), u"ru");
}

TEST(LanguageController, ActiveTextsFollowTheChoice)
{
    ostrel::test::TempDir dir;
    LanguageController c(UiPrefsStore(dir.path()));
    // Fixes the starting language before the scope follows the controller, so the outcome does not
    // depend on the machine's own language.
    ASSERT_TRUE(runTask(c.setPref(QStringLiteral("en"))));
    followLanguageController(&c);
    auto &scope = AppLocalizationScope::instance();
    EXPECT_EQ(scope.texts().language(), AppLanguage::En);
    QSignalSpy spy(&scope, &AppLocalizationScope::changed);
    ASSERT_TRUE(runTask(c.setPref(QStringLiteral("uk"))));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(AppLocalizations::of().language(), AppLanguage::Uk);
    ASSERT_TRUE(runTask(c.setPref(QStringLiteral("ru"))));
    EXPECT_EQ(AppLocalizations::of().language(), AppLanguage::Ru);
    EXPECT_EQ(spy.count(), 2);
}
