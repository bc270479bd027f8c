/*
 * Holds the colour record that widgets paint with and moves it between the light and dark sets.
 * Changes of the mode and of the desktop preference both end in _retarget, which either calls
 * _finish at once or starts an animation that runs _onFrame for its values and _finish at its end.
 * During a switch theme() and isDark() already give the target, while vomo() gives the colours in
 * between. Widgets find their controller through a dynamic property on an attached ancestor.
 */
#include "presentation/theme/vomo_theme_controller.h"

#include "presentation/theme/vomo_desktop_scheme.h"

#include <QApplication>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

namespace ostrel {

namespace {

constexpr char kControllerProperty[] = "_vomoThemeController";

bool gReducedMotion = false;

} // namespace

VomoThemeController::VomoThemeController(VomoThemeMode mode, QObject *parent)
    : QObject(parent),
      _mode(mode),
      _lightTheme(vomoTheme(VomoColors::light(), false)),
      _darkTheme(vomoTheme(VomoColors::dark(), true)),
      _animation(new QVariantAnimation(this))
{
    _animation->setStartValue(0.0);
    _animation->setEndValue(1.0);
    _animation->setDuration(kSwitchMs);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { _onFrame(v.toReal()); });
    connect(_animation, &QVariantAnimation::finished, this, &VomoThemeController::_finish);
    VomoDesktopScheme *desktop = VomoDesktopScheme::instance();
    // An unknown desktop preference counts as light.
    _systemDark = desktop->prefersDark().value_or(false);
    connect(desktop, &VomoDesktopScheme::changed, this,
            [this, desktop] { setSystemDark(desktop->prefersDark().value_or(false)); });
    // _dark must be set before theme() is read, since theme() picks the set by it.
    _dark = _mode == VomoThemeMode::Dark || (_mode == VomoThemeMode::System && _systemDark);
    _current = theme().vomo();
}

VomoThemeController::~VomoThemeController()
{
    for (const QPointer<QWidget> &root : std::as_const(_roots)) {
        // A root may have been attached to another controller since, and that link must survive.
        // Destroyed roots read as null.
        if (root && VomoThemeController::of(root) == this)
            root->setProperty(kControllerProperty, QVariant());
    }
}

VomoThemeController *VomoThemeController::application()
{
    // The QPointer becomes null when the application deletes its child, so a later call does not
    // return a dangling pointer.
    static QPointer<VomoThemeController> app;
    if (!app)
        app = new VomoThemeController(VomoThemeMode::Light, qApp);
    return app;
}

VomoThemeController *VomoThemeController::of(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kControllerProperty);
        if (v.isValid()) {
            // The property holds a bare pointer, which is why the destructor clears it. If it
            // holds no controller, the walk goes on to the parent.
            if (auto *c = qobject_cast<VomoThemeController *>(v.value<QObject *>()))
                return c;
        }
    }
    return application();
}

void VomoThemeController::attach(QWidget *root)
{
    if (!root)
        return;
    root->setProperty(kControllerProperty, QVariant::fromValue(static_cast<QObject *>(this)));
    // Drops destroyed widgets; the check below keeps a root attached twice from being listed
    // twice.
    _roots.removeAll(nullptr);
    if (!_roots.contains(root))
        _roots.append(root);
}

void VomoThemeController::styleApplication()
{
    // Set first, because _applyToApplication does nothing without it.
    _stylesApplication = true;
    QApplication::setFont(theme().baseFont);
    _applyToApplication(true);
}

void VomoThemeController::setMode(VomoThemeMode mode)
{
    _mode = mode;
    _retarget();
}

void VomoThemeController::setSystemDark(bool dark)
{
    if (_systemDark == dark)
        return;
    _systemDark = dark;
    _retarget();
}

void VomoThemeController::setSwitchDuration(int ms) { _animation->setDuration(std::max(0, ms)); }

bool VomoThemeController::isSwitching() const { return _animation->state() == QAbstractAnimation::Running; }

void VomoThemeController::_retarget()
{
    const bool dark = _mode == VomoThemeMode::Dark || (_mode == VomoThemeMode::System && _systemDark);
    // Going from Light to System on a light desktop ends here, with no signal and no animation.
    if (dark == _dark)
        return;
    _dark = dark;
    emit darkChanged(_dark);
    // Stopping part-way does not emit finished, so the abandoned switch does not jump to its end
    // colours.
    _animation->stop();
    if (_animation->duration() == 0 || VomoMotion::reduced()) {
        _finish();
        return;
    }
    // A switch that reverses mid-way starts from the colours on screen.
    _from = _current;
    // _from has to be set before this, because start() can deliver its first value before it
    // returns and _onFrame ignores values without it.
    _animation->start();
}

void VomoThemeController::_onFrame(qreal t)
{
    if (!_from)
        return;
    _current = std::make_shared<const VomoColors>(lerpColors(*_from, *theme().vomo(), t));
    _applyToApplication(false);
    emit tokensChanged();
}

void VomoThemeController::_finish()
{
    // Ends on the target's own record instead of an interpolated copy.
    _from.reset();
    _current = theme().vomo();
    _applyToApplication(true);
    emit tokensChanged();
}

void VomoThemeController::_applyToApplication(bool withStyleSheet)
{
    if (!_stylesApplication || !qApp)
        return;
    // The palette first: re-polishing under the new style sheet gives stock widgets their colours from it.
    QApplication::setPalette(vomoPalette(*_current, _dark));
    if (withStyleSheet)
        qApp->setStyleSheet(vomoStyleSheet(*_current, _dark));
}

namespace VomoContext {

// The reference follows the controller's current record; copy the shared pointer to keep one set
// of colours across frames.
const VomoColorsPtr &vomo(const QWidget *widget) { return VomoThemeController::of(widget)->vomo(); }

bool isDark(const QWidget *widget) { return VomoThemeController::of(widget)->isDark(); }

} // namespace VomoContext

namespace VomoMotion {
// Read when a switch begins, so a change does not affect one already running.
bool reduced() { return gReducedMotion; }
void setReduced(bool reduced) { gReducedMotion = reduced; }
} // namespace VomoMotion

namespace {
bool gTouchPlatform = false;
} // namespace

namespace VomoTargetPlatform {
bool isTouch() { return gTouchPlatform; }
void setTouch(bool touch) { gTouchPlatform = touch; }
} // namespace VomoTargetPlatform

} // namespace ostrel
