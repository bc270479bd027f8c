// The user's notification preferences: system notifications or in-app cards, whether to notify while the
// window has focus, and whether previews are shown; kept in the UI preferences file.
#pragma once

#include "data/local/ui_prefs_store.h"

#include <QCoro/QCoroTask>
#include <QObject>

namespace ostrel {

class NotificationStyleController : public QObject {
    Q_OBJECT
public:
    explicit NotificationStyleController(UiPrefsStore prefs, QObject *parent = nullptr);

    [[nodiscard]] const QString &style() const { return _style; }
    [[nodiscard]] bool showInFocus() const { return _showInFocus; }
    [[nodiscard]] bool showPreview() const { return _showPreview; }
    [[nodiscard]] bool wantsInApp() const { return _style == QLatin1String("custom"); }

    // Reads the three values (missing or wrong-typed ones keep their start values), then notifies.
    QCoro::Task<> load();
    // A value equal to the current one neither notifies nor writes; a style other than "native" or "custom" is
    // ignored. Notifies before writing.
    QCoro::Task<> setStyle(QString style);
    QCoro::Task<> setShowInFocus(bool value);
    QCoro::Task<> setShowPreview(bool value);

Q_SIGNALS:
    void changed();

private:
    UiPrefsStore _prefs;
    QString _style = QStringLiteral("native");
    bool _showInFocus = true;
    bool _showPreview = true;
};

} // namespace ostrel
