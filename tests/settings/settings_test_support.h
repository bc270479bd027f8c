// Shared pieces of the settings tests: the language and theme scopes, a pane with recorded actions, and
// access to the dialog open over a window.
#pragma once

#include "l10n/app_localizations.h"
#include "presentation/settings/vomo_settings_pane.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <memory>

namespace ostrel::test {

struct LanguageScope {
    explicit LanguageScope(const QString &code) { AppLocalizationScope::instance().setLanguage(code); }
    ~LanguageScope() { AppLocalizationScope::instance().setLanguage(QStringLiteral("en")); }
};

// The dialog route open over any window, or none.
inline VomoDialogRoute *openRoute()
{
    for (QWidget *top : QApplication::topLevelWidgets())
        for (auto *route : top->findChildren<VomoDialogRoute *>())
            if (!route->isClosed())
                return route;
    return nullptr;
}

inline VomoDialogRoute *waitRoute(int ms = 2000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (VomoDialogRoute *route = openRoute())
            return route;
        QTest::qWait(10);
    }
    return nullptr;
}

// A pane in a window of its own; the test stands in for the shell and applies every change at once.
struct PaneRig {
    std::unique_ptr<VomoThemeController> theme;
    std::unique_ptr<QWidget> window;
    VomoSettingsPane *pane = nullptr;
    VomoSettingsPaneInputs in;
    int saves = 0;
    int cancels = 0;
    int signOuts = 0;
    int wipes = 0;

    explicit PaneRig(VomoSettingsTab tab, VomoEncryptionOps ops = {}, bool dark = false)
    {
        theme = std::make_unique<VomoThemeController>(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        window = std::make_unique<QWidget>();
        theme->attach(window.get());
        window->resize(760, 640);
        pane = new VomoSettingsPane(std::move(ops), window.get());
        pane->setGeometry(window->rect());
        in.tab = tab;
        in.ownLocal = QStringLiteral("alice");
        in.ownDomain = QStringLiteral("example.org");
        in.notificationStyle = QStringLiteral("custom");
        in.onChanged = [this](const VomoSettingsValues &v) {
            in.values = v;
            pane->setInputs(in);
        };
        in.onSave = [this] { ++saves; };
        in.onCancel = [this] { ++cancels; };
        in.onSignOut = [this] { ++signOuts; };
        in.onWipeAll = [this] { ++wipes; };
        pane->setInputs(in);
        window->show();
        (void)QTest::qWaitForWindowExposed(window.get());
    }
    void update() { pane->setInputs(in); }
    template<typename T>
    T *find(const QString &name) const
    {
        return pane->findChild<T *>(name);
    }
};

} // namespace ostrel::test
