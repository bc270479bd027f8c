/*
 * Finds interface texts by key and keeps track of the active language. A text() call looks the key
 * up in an index over the text table, then takes the column that language() selects. The three
 * language objects are file constants, so lookups can hand out lasting references and the scope
 * can tell languages apart by address. Changing the language goes through setLanguage(), which
 * swaps the active object, replaces Qt's own translator and then notifies.
 */
#include "l10n/app_localizations.h"

#include "l10n/app_texts.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QMutex>
#include <QSet>
#include <QTranslator>

#include <stdexcept>

namespace ostrel {

namespace {

// Built on first use and only read afterwards. The map points at the table's rows, so the table
// must stay in place for the rest of the run.
const QHash<QByteArray, const AppTextRow *> &rowsByKey()
{
    static const auto rows = [] {
        QHash<QByteArray, const AppTextRow *> map;
        for (const AppTextRow &row : appTextTable())
            map.insert(QByteArray(row.key), &row);
        return map;
    }();
    return rows;
}

const AppTextRow *findRow(std::string_view key)
{
    // fromRawData wraps the key's bytes without copying them, which is enough because the wrapper
    // is needed only during this lookup.
    return rowsByKey().value(QByteArray::fromRawData(key.data(), qsizetype(key.size())), nullptr);
}

void reportMissingKey(std::string_view key)
{
    // The set outlives the call, so a key that a screen asks for repeatedly is logged once; the
    // mutex guards it when texts are read from several threads.
    static QMutex mutex;
    static QSet<QByteArray> reported;
    const QByteArray k(key.data(), qsizetype(key.size()));
    QMutexLocker lock(&mutex);
    if (!reported.contains(k)) {
        reported.insert(k);
        qWarning().noquote() << "[l10n] missing text key" << QString::fromUtf8(k);
    }
}

const AppLocalizationsEn kEn;
const AppLocalizationsRu kRu;
const AppLocalizationsUk kUk;

} // namespace

QString AppLocalizations::text(std::string_view key) const
{
    const AppTextRow *row = findRow(key);
    if (!row) {
        reportMissingKey(key);
        return QString::fromUtf8(key.data(), qsizetype(key.size()));
    }
    switch (language()) {
    case AppLanguage::Ru: return QString::fromUtf8(row->ru);
    case AppLanguage::Uk: return QString::fromUtf8(row->uk);
    case AppLanguage::En: break;
    }
    return QString::fromUtf8(row->en);
}

QString AppLocalizations::text(std::string_view key, const QHash<QString, QString> &args) const
{
    QString out = text(key);
    // Keys in args come without braces: "n" with value "3" turns "{n} files" into "3 files". A
    // placeholder without an entry stays as written.
    for (auto it = args.cbegin(); it != args.cend(); ++it)
        out.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
    return out;
}

bool AppLocalizations::hasKey(std::string_view key)
{
    return findRow(key) != nullptr;
}

const AppLocalizations &AppLocalizations::of(const QObject *)
{
    return AppLocalizationScope::instance().texts();
}

bool isSupportedAppLocale(const QLocale &locale)
{
    const auto lang = locale.language();
    return lang == QLocale::English || lang == QLocale::Russian || lang == QLocale::Ukrainian;
}

const AppLocalizations &lookupAppLocalizations(const QLocale &locale)
{
    switch (locale.language()) {
    case QLocale::English: return kEn;
    case QLocale::Russian: return kRu;
    case QLocale::Ukrainian: return kUk;
    default: break;
    }
    throw std::invalid_argument("unsupported locale: " + locale.name().toStdString());
}

const AppLocalizations &lookupAppLocalizations(const QString &languageCode)
{
    // Only the language part counts: "uk_UA" and "uk-UA" are Ukrainian.
    const QString code = languageCode.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0).toLower();
    if (code == QLatin1String("en"))
        return kEn;
    if (code == QLatin1String("ru"))
        return kRu;
    if (code == QLatin1String("uk"))
        return kUk;
    throw std::invalid_argument("unsupported locale: " + languageCode.toStdString());
}

AppLocalizationScope::AppLocalizationScope()
    : _texts(&kEn)
{
}

AppLocalizationScope &AppLocalizationScope::instance()
{
    static AppLocalizationScope scope;
    return scope;
}

namespace {

// Qt's own texts of its standard controls (text menus, file panels, accessibility actions) in the language;
// English needs none.
void usePlatformTexts(const QString &localeName)
{
    static QTranslator *installed = nullptr;
    if (!QCoreApplication::instance())
        return;
    // The old translator goes first, also on a switch to English, where its removal is what brings
    // back Qt's built-in texts.
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    if (localeName == QLatin1String("en"))
        return;
    auto *translator = new QTranslator;
    // The pointer is stored only after both loading and installing succeed, so the next switch
    // never removes a translator that was not installed; on failure it is deleted below.
    if (translator->load(QLocale(localeName), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        && QCoreApplication::installTranslator(translator)) {
        installed = translator;
        return;
    }
    qWarning().noquote() << "[l10n] no Qt texts for" << localeName;
    delete translator;
}

} // namespace

void AppLocalizationScope::setLanguage(const QString &languageCode)
{
    // An unsupported code throws here, before the default locale or the active texts have changed.
    const AppLocalizations &next = lookupAppLocalizations(languageCode);
    // Set even when the language stays the same: the scope starts with English, so a first call
    // with "en" returns below but must still set the default locale.
    QLocale::setDefault(QLocale(next.localeName()));
    if (&next == _texts)
        return;
    _texts = &next;
    usePlatformTexts(next.localeName());
    // Emitted last, so that slots reading texts() already get the new language.
    Q_EMIT changed();
}

} // namespace ostrel
