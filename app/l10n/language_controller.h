// The user's language choice ("system", "en", "ru", "uk"), kept in the UI preferences file.
#pragma once

#include "data/local/ui_prefs_store.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

namespace ostrel {

class LanguageController : public QObject {
    Q_OBJECT
public:
    explicit LanguageController(UiPrefsStore prefs, QObject *parent = nullptr);

    [[nodiscard]] const QString &languagePref() const { return _languagePref; }

    // Reads the stored choice and notifies, also when it did not change.
    QCoro::Task<> load();
    // Ignores anything but the four values and the current one; otherwise notifies at once, then writes.
    QCoro::Task<> setPref(QString value);
    // The interface's language code without a region, for the system's primary locale.
    [[nodiscard]] QString resolve() const;

    // The rule behind resolve(): an explicit choice wins; otherwise a system language code beginning with
    // "uk" gives "uk", with "ru" gives "ru", and any other "en".
    [[nodiscard]] static QString resolveLanguage(const QString &pref, const QString &systemLanguageCode);
    [[nodiscard]] static bool isValidPref(const QString &value);

Q_SIGNALS:
    void changed();

private:
    UiPrefsStore _prefs;
    QString _languagePref = QStringLiteral("system");
};

// Keeps the active texts equal to the controller's resolved language from now on.
void followLanguageController(LanguageController *controller);

} // namespace ostrel
