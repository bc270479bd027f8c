/*
 * Holds the user's language choice, keeps it in the preferences store and reduces it to a
 * supported language code. A choice set by load() or setPref() is announced through changed();
 * followLanguageController() answers by resolving it and passing the code to the localization
 * scope.
 */
#include "l10n/language_controller.h"

#include "l10n/app_localizations.h"

#include <QLocale>

namespace ostrel {

LanguageController::LanguageController(UiPrefsStore prefs, QObject *parent)
    : QObject(parent)
    , _prefs(std::move(prefs))
{
}

bool LanguageController::isValidPref(const QString &value)
{
    return value == QLatin1String("system") || value == QLatin1String("en") || value == QLatin1String("ru")
        || value == QLatin1String("uk");
}

QCoro::Task<> LanguageController::load()
{
    const QString stored = co_await _prefs.loadLanguagePref();
    // An unrecognised stored value counts as "system".
    _languagePref = isValidPref(stored) ? stored : QStringLiteral("system");
    Q_EMIT changed();
}

// The value is taken by copy because the coroutine may outlive the caller's string while the write
// is pending.
QCoro::Task<> LanguageController::setPref(QString value)
{
    if (!isValidPref(value) || value == _languagePref)
        co_return;
    _languagePref = value;
    Q_EMIT changed();
    co_await _prefs.saveLanguagePref(std::move(value));
}

QString LanguageController::resolveLanguage(const QString &pref, const QString &systemLanguageCode)
{
    if (pref == QLatin1String("en") || pref == QLatin1String("ru") || pref == QLatin1String("uk"))
        return pref;
    const QString code = systemLanguageCode.toLower();
    if (code.startsWith(QLatin1String("uk")))
        return QStringLiteral("uk");
    if (code.startsWith(QLatin1String("ru")))
        return QStringLiteral("ru");
    return QStringLiteral("en");
}

QString LanguageController::resolve() const
{
    return resolveLanguage(_languagePref, QLocale::languageToCode(QLocale::system().language()));
}

void followLanguageController(LanguageController *controller)
{
    auto apply = [controller] { AppLocalizationScope::instance().setLanguage(controller->resolve()); };
    QObject::connect(controller, &LanguageController::changed, &AppLocalizationScope::instance(), apply);
    // Connecting does not replay earlier changes, so the current choice is applied once by hand.
    apply();
}

} // namespace ostrel
