// The texts of the user interface in English, Russian and Ukrainian, and the active language.
#pragma once

#include <QHash>
#include <QLocale>
#include <QObject>
#include <QString>

#include <string_view>

namespace ostrel {

enum class AppLanguage { En, Ru, Uk };

// Every screen asks one of these for its texts; one implementation per language.
class AppLocalizations {
public:
    virtual ~AppLocalizations() = default;

    [[nodiscard]] virtual AppLanguage language() const = 0;
    // "en", "ru" or "uk".
    [[nodiscard]] virtual QString localeName() const = 0;

    // The text of `key` in this language. An unknown key is a programming error: it is logged and the key
    // itself is shown.
    [[nodiscard]] QString text(std::string_view key) const;
    // The same with "{name}" placeholders filled from `args`.
    [[nodiscard]] QString text(std::string_view key, const QHash<QString, QString> &args) const;
    [[nodiscard]] static bool hasKey(std::string_view key);

    // The active texts (the scope always exists; `context` is for symmetry with screens that pass themselves).
    [[nodiscard]] static const AppLocalizations &of(const QObject *context = nullptr);
};

class AppLocalizationsEn final : public AppLocalizations {
public:
    [[nodiscard]] AppLanguage language() const override { return AppLanguage::En; }
    [[nodiscard]] QString localeName() const override { return QStringLiteral("en"); }
};

class AppLocalizationsRu final : public AppLocalizations {
public:
    [[nodiscard]] AppLanguage language() const override { return AppLanguage::Ru; }
    [[nodiscard]] QString localeName() const override { return QStringLiteral("ru"); }
};

class AppLocalizationsUk final : public AppLocalizations {
public:
    [[nodiscard]] AppLanguage language() const override { return AppLanguage::Uk; }
    [[nodiscard]] QString localeName() const override { return QStringLiteral("uk"); }
};

// True for a locale whose language is English, Russian or Ukrainian (country and script are not looked at).
[[nodiscard]] bool isSupportedAppLocale(const QLocale &locale);
// The texts of a locale's language; std::invalid_argument naming the locale for any other language.
[[nodiscard]] const AppLocalizations &lookupAppLocalizations(const QLocale &locale);
[[nodiscard]] const AppLocalizations &lookupAppLocalizations(const QString &languageCode);

// The active texts of the application and the signal that they changed.
class AppLocalizationScope : public QObject {
    Q_OBJECT
public:
    static AppLocalizationScope &instance();

    [[nodiscard]] const AppLocalizations &texts() const { return *_texts; }
    // Makes the texts of `languageCode` active and the application's default locale; emits changed() when
    // the language differs from the active one.
    void setLanguage(const QString &languageCode);

Q_SIGNALS:
    void changed();

private:
    AppLocalizationScope();
    const AppLocalizations *_texts;
};

} // namespace ostrel
