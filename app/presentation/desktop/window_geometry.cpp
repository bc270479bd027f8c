/*
 * Restores the window's position, size and maximized state at start and stores them again once
 * changes settle. `init()` finds the usable screen area, loads the record, converts it to the
 * display's present scale, fits it into the area and applies it, and only then starts watching the
 * window's events. Those events restart a delay timer whose timeout saves the frame. `_knownFrame`
 * holds the frame last restored or saved, so that events which change nothing cause no write.
 * Screen facts come through the environment's functions, which may be absent or throw.
 */
#include "presentation/desktop/window_geometry.h"

#include "data/feedback/uncaught_errors.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

std::optional<QRectF> primaryScreenArea()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    const QRect visible = screen->availableGeometry();
    const QRect full = screen->geometry();
    // The available area leaves out panels and docks. When it is invalid, the full screen size is
    // used from the origin.
    return QRectF(visible.isValid() ? visible.topLeft() : QPoint(0, 0), visible.isValid() ? visible.size() : full.size());
}

double primaryScreenScale()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 0;
}

} // namespace

WindowGeometryEnvironment WindowGeometryEnvironment::system()
{
    // Wayland gives clients no way to position their own top-level windows, so only the size is
    // restored there.
    return {&primaryScreenArea, !QGuiApplication::platformName().startsWith(QLatin1String("wayland")),
            &primaryScreenScale};
}

namespace {

// Folds a missing function, an exception, NaN, infinity and values of zero or below into 0, which
// `atScale()` takes as unknown.
double scaleOf(const WindowGeometryEnvironment &environment)
{
    try {
        const double scale = environment.scaleFactor ? environment.scaleFactor() : 0;
        return std::isfinite(scale) && scale > 0 ? scale : 0;
    } catch (...) {
        return 0;
    }
}

// The frame in the logical units of a display at `scale`: the same device pixels, measured from the area's
// corner (where the display's logical and device coordinates meet).
WindowGeometryData atScale(WindowGeometryData saved, const QRectF &area, double scale)
{
    if (!(saved.scale > 0) || !(scale > 0) || saved.scale == scale)
        return saved;
    // A frame saved at scale 1 and restored at scale 2 has factor 0.5: a width of 1200 becomes
    // 600, and a window 100 from the area's left edge ends up 50 from it. If either scale is
    // unknown, the frame was returned unchanged above.
    const double factor = saved.scale / scale;
    saved.x = area.left() + (saved.x - area.left()) * factor;
    saved.y = area.top() + (saved.y - area.top()) * factor;
    saved.w *= factor;
    saved.h *= factor;
    saved.scale = scale;
    return saved;
}

} // namespace

WindowGeometry::WindowGeometry(UiPrefsStore prefs, QWidget *window, WindowGeometryEnvironment environment,
                               QObject *parent)
    : QObject(parent), _prefs(std::move(prefs)), _window(window), _environment(std::move(environment))
{
    _saveTimer.setSingleShot(true);
    _saveTimer.setInterval(kSaveDelayMs);
    connect(&_saveTimer, &QTimer::timeout, this, [this] { spawn(_save(), QStringLiteral("[geometry]")); });
}

QRectF WindowGeometry::_availableRect(const WindowGeometryEnvironment &environment)
{
    std::optional<QRectF> area;
    try {
        if (environment.primaryArea)
            area = environment.primaryArea();
    } catch (...) {
        area.reset();
    }
    // An absent or empty area falls back too, so callers always get a positive width and height to
    // clamp against.
    if (area && area->width() > 0 && area->height() > 0)
        return *area;
    return kFallbackArea;
}

// Centres the default size in the area; an area smaller than the default is filled exactly.
QRectF WindowGeometry::_defaultBounds(const QRectF &area)
{
    const double width = std::clamp(kDefaultWidth, 0.0, area.width());
    const double height = std::clamp(kDefaultHeight, 0.0, area.height());
    return {area.left() + (area.width() - width) / 2, area.top() + (area.height() - height) / 2, width, height};
}

_WindowTarget WindowGeometry::_resolve(const std::optional<WindowGeometryData> &stored, const QRectF &area,
                                       double scale)
{
    if (!stored)
        return {_defaultBounds(area), false};
    const std::optional<WindowGeometryData> saved = atScale(*stored, area, scale);
    // The minimum is first cut down to the area, because `std::clamp` is undefined when its lower
    // bound exceeds the upper one.
    const double minWidth = std::clamp(kMinWidth, 0.0, area.width());
    const double minHeight = std::clamp(kMinHeight, 0.0, area.height());
    const double w = std::clamp(saved->w, minWidth, area.width());
    const double h = std::clamp(saved->h, minHeight, area.height());
    const double right = area.left() + area.width();
    const double bottom = area.top() + area.height();
    // More than the margin must overlap the area both across and down. With a margin of 50, say,
    // and an area starting at 0, a window 400 wide at x = -360 ends at 40 and counts as lost, for
    // instance after a monitor was removed.
    const bool reachable = saved->x + w > area.left() + kVisibilityMargin && saved->x < right - kVisibilityMargin
                           && saved->y + h > area.top() + kVisibilityMargin && saved->y < bottom - kVisibilityMargin;
    // A lost frame gets the default bounds but keeps its maximized flag.
    if (!reachable)
        return {_defaultBounds(area), saved->maximized};
    // Pulls the whole window inside: in an area from 0 to 1920, a window 800 wide at 1500 moves to
    // 1120. The upper bound cannot fall below the lower, as `w` is at most the area's width.
    const double x = std::clamp(saved->x, area.left(), right - w);
    const double y = std::clamp(saved->y, area.top(), bottom - h);
    return {QRectF(x, y, w, h), saved->maximized};
}

void WindowGeometry::_applyBounds(QWidget *window, const QRectF &bounds, bool canPlace)
{
    const QRect rect = bounds.toRect();
    if (canPlace)
        window->move(rect.topLeft());
    window->resize(rect.size());
}

QCoro::Task<> WindowGeometry::init()
{
    if (_initialized)
        co_return;
    // Set before the first suspension, so a second call made while the record loads returns at
    // once.
    _initialized = true;
    QPointer<WindowGeometry> self(this);
    if (!_window)
        co_return;

    const QRectF area = _availableRect(_environment);
    // Capped to the area, or a small screen could not hold the window.
    _window->setMinimumSize(qRound(std::clamp(kMinWidth, 0.0, area.width())),
                            qRound(std::clamp(kMinHeight, 0.0, area.height())));

    const std::optional<WindowGeometryData> saved = co_await _prefs.loadWindowGeometry();
    // Either object may have gone during the load. `self` is tested first because `_window` is a
    // member.
    if (!self || !_window)
        co_return;
    const _WindowTarget target = _resolve(saved, area, scaleOf(_environment));

    _restoring = true;
    // The bounds go on before maximizing, so that un-maximizing has a normal frame to return to.
    _applyBounds(_window, target.bounds, _environment.canPlaceWindows);
    if (target.maximized)
        _window->setWindowState(_window->windowState() | Qt::WindowMaximized);
    _restoring = false;

    // Read back from the window rather than from the target, since rounding or a refused move can
    // make them differ. It must precede the filter, which compares later events with it.
    _knownFrame = _currentFrame();
    _window->installEventFilter(this);
}

// Uses only its arguments. The record is cleared first, and a window destroyed meanwhile is left
// alone.
QCoro::Task<> WindowGeometry::resetToDefault(UiPrefsStore prefs, QWidget *window, WindowGeometryEnvironment environment)
{
    QPointer<QWidget> target(window);
    co_await prefs.clearWindowGeometry();
    if (!target)
        co_return;
    const QRectF area = _availableRect(environment);
    if (target->isMaximized())
        target->setWindowState(target->windowState() & ~Qt::WindowMaximized);
    _applyBounds(target, _defaultBounds(area), environment.canPlaceWindows);
}

bool WindowGeometry::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window.data()) {
        switch (event->type()) {
        case QEvent::Move:
            onWindowMove();
            break;
        case QEvent::Resize:
            onWindowResize();
            break;
        // Only a change of the maximized flag counts; minimizing alone saves nothing. The event is
        // sent after the change, so `windowState()` is already the new state.
        case QEvent::WindowStateChange: {
            const bool was = static_cast<QWindowStateChangeEvent *>(event)->oldState() & Qt::WindowMaximized;
            const bool is = _window->windowState() & Qt::WindowMaximized;
            if (is && !was)
                onWindowMaximize();
            else if (was && !is)
                onWindowUnmaximize();
            break;
        }
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void WindowGeometry::onWindowResize() { _scheduleSave(); }
void WindowGeometry::onWindowMove() { _scheduleSave(); }
void WindowGeometry::onWindowMaximize() { _scheduleSave(); }
void WindowGeometry::onWindowUnmaximize() { _scheduleSave(); }

WindowGeometry::Frame WindowGeometry::_currentFrame() const
{
    if (!_window)
        return {};
    // `pos()` and `size()` are the values `move()` and `resize()` take, so a saved frame restores
    // without shifting by the window's borders.
    return {QRect(_window->pos(), _window->size()), _window->isMaximized()};
}

void WindowGeometry::_scheduleSave()
{
    if (!_initialized || _restoring)
        return;
    // Events that leave the frame as restored or saved (those the window system sends when the window is first
    // shown) are not the user's.
    if (!_saveTimer.isActive() && _currentFrame() == _knownFrame)
        return;
    // Starting a running timer restarts it, so a drag is saved once, after its last event.
    _saveTimer.start();
}

QCoro::Task<> WindowGeometry::_save()
{
    if (!_window)
        co_return;
    QPointer<WindowGeometry> self(this);
    const Frame frame = _currentFrame();
    const WindowGeometryData data{double(frame.rect.x()), double(frame.rect.y()), double(frame.rect.width()),
                                  double(frame.rect.height()), frame.maximized, scaleOf(_environment)};
    // Updated before the write suspends, so that events arriving meanwhile are compared with the
    // frame being written.
    _knownFrame = frame;
    co_await _prefs.saveWindowGeometry(data);
    if (self)
        Q_EMIT saved(data);
}

} // namespace ostrel
