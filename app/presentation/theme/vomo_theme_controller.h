// The theme object that every control reads: the light and dark application themes, the theme mode
// (light, dark or following the desktop), and the animated switch, during which the token record is
// interpolated between the two sets.
//
// Use:
//   auto *theme = VomoThemeController::application();
//   theme->attach(mainWindow);          // tokens for everything below the window
//   theme->styleApplication();          // palette, style sheet and font for stock widgets
//   theme->setMode(VomoThemeMode::System);
// A painted control keeps a VomoThemeLink (repaints it on every token change) and reads
// link->colors() or VomoContext::vomo(this) in its paintEvent; derived tokens that take a dark flag get
// link->dark().
#pragma once

#include "presentation/theme/vomo_theme.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QVariantAnimation;
class QWidget;

namespace ostrel {

enum class VomoThemeMode { Light, Dark, System };

class VomoThemeController : public QObject {
    Q_OBJECT
public:
    // The length of a theme switch.
    static constexpr int kSwitchMs = 200;

    explicit VomoThemeController(VomoThemeMode mode = VomoThemeMode::Light, QObject *parent = nullptr);
    ~VomoThemeController() override;

    // The process-wide controller, used by widgets that sit under no attached root.
    [[nodiscard]] static VomoThemeController *application();
    // The controller of the nearest attached ancestor of the widget (the widget included), else application().
    [[nodiscard]] static VomoThemeController *of(const QWidget *widget);

    // Makes the root and everything below it read this controller's tokens.
    void attach(QWidget *root);
    // Makes this controller own the look of stock widgets in the whole application: the application's
    // palette (every frame of a switch), style sheet (once per switch, as it re-polishes every widget) and
    // base font. Style sheets stop palette propagation between widgets, so this is application-wide.
    void styleApplication();
    [[nodiscard]] bool stylesApplication() const { return _stylesApplication; }

    [[nodiscard]] VomoThemeMode mode() const { return _mode; }
    // Changes the mode; a change of the effective brightness starts the animated switch.
    void setMode(VomoThemeMode mode);

    // Whether the desktop asks for dark colours (what System mode follows). Fed by VomoDesktopScheme;
    // tests and hosts may set it.
    [[nodiscard]] bool systemDark() const { return _systemDark; }
    void setSystemDark(bool dark);

    // Whether the active (target) theme is dark: the dark flag that derived tokens take.
    [[nodiscard]] bool isDark() const { return _dark; }
    // The token record to paint with now; between the two sets while a switch runs.
    [[nodiscard]] const VomoColorsPtr &vomo() const { return _current; }
    // The active application theme (the target of a running switch).
    [[nodiscard]] const VomoAppTheme &theme() const { return _dark ? _darkTheme : _lightTheme; }
    [[nodiscard]] const VomoAppTheme &lightTheme() const { return _lightTheme; }
    [[nodiscard]] const VomoAppTheme &darkTheme() const { return _darkTheme; }

    // Switch length in ms (0: switch at once).
    void setSwitchDuration(int ms);
    [[nodiscard]] bool isSwitching() const;
    // The running switch, for tests and benchmarks that step it by hand.
    [[nodiscard]] QVariantAnimation *switchAnimation() const { return _animation; }

signals:
    // The token record changed: on every frame of a switch and when it ends.
    void tokensChanged();
    // The effective brightness changed (at the start of a switch).
    void darkChanged(bool dark);

private:
    void _retarget();
    void _onFrame(qreal t);
    void _finish();
    void _applyToApplication(bool withStyleSheet);

    VomoThemeMode _mode;
    bool _systemDark = false;
    bool _dark = false;
    VomoAppTheme _lightTheme;
    VomoAppTheme _darkTheme;
    VomoColorsPtr _current;
    VomoColorsPtr _from;
    QVariantAnimation *_animation;
    bool _stylesApplication = false;
    QList<QPointer<QWidget>> _roots; // forgotten by their widgets when this controller goes away
};

// Reading the tokens from a place in the widget tree.
namespace VomoContext {
[[nodiscard]] const VomoColorsPtr &vomo(const QWidget *widget);
[[nodiscard]] bool isDark(const QWidget *widget);
} // namespace VomoContext

// Whether the user asked for reduced motion: transitions then complete at once. Qt 6.4 has no desktop
// query for it, so it is a setting of the program.
namespace VomoMotion {
[[nodiscard]] bool reduced();
void setReduced(bool reduced);
} // namespace VomoMotion

// Whether the theme's target platform is a touch platform. Message rows run their touch mode (swipe, long
// press, action panel) only then; a desktop build never is one, tests may switch it on.
namespace VomoTargetPlatform {
[[nodiscard]] bool isTouch();
void setTouch(bool touch);
} // namespace VomoTargetPlatform

} // namespace ostrel
