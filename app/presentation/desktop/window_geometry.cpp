#include "presentation/desktop/window_geometry.h"

#include "data/feedback/uncaught_errors.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include <algorithm>

namespace ostrel {

namespace {

std::optional<QRectF> primaryScreenArea()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    const QRect visible = screen->availableGeometry();
    const QRect full = screen->geometry();
    return QRectF(visible.isValid() ? visible.topLeft() : QPoint(0, 0), visible.isValid() ? visible.size() : full.size());
}

} // namespace

WindowGeometryEnvironment WindowGeometryEnvironment::system()
{
    return {&primaryScreenArea, !QGuiApplication::platformName().startsWith(QLatin1String("wayland"))};
}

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
    if (area && area->width() > 0 && area->height() > 0)
        return *area;
    return kFallbackArea;
}

QRectF WindowGeometry::_defaultBounds(const QRectF &area)
{
    const double width = std::clamp(kDefaultWidth, 0.0, area.width());
    const double height = std::clamp(kDefaultHeight, 0.0, area.height());
    return {area.left() + (area.width() - width) / 2, area.top() + (area.height() - height) / 2, width, height};
}

_WindowTarget WindowGeometry::_resolve(const std::optional<WindowGeometryData> &saved, const QRectF &area)
{
    if (!saved)
        return {_defaultBounds(area), false};
    const double minWidth = std::clamp(kMinWidth, 0.0, area.width());
    const double minHeight = std::clamp(kMinHeight, 0.0, area.height());
    const double w = std::clamp(saved->w, minWidth, area.width());
    const double h = std::clamp(saved->h, minHeight, area.height());
    const double right = area.left() + area.width();
    const double bottom = area.top() + area.height();
    const bool reachable = saved->x + w > area.left() + kVisibilityMargin && saved->x < right - kVisibilityMargin
                           && saved->y + h > area.top() + kVisibilityMargin && saved->y < bottom - kVisibilityMargin;
    if (!reachable)
        return {_defaultBounds(area), saved->maximized};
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
    _initialized = true;
    QPointer<WindowGeometry> self(this);
    if (!_window)
        co_return;

    const QRectF area = _availableRect(_environment);
    _window->setMinimumSize(qRound(std::clamp(kMinWidth, 0.0, area.width())),
                            qRound(std::clamp(kMinHeight, 0.0, area.height())));

    const std::optional<WindowGeometryData> saved = co_await _prefs.loadWindowGeometry();
    if (!self || !_window)
        co_return;
    const _WindowTarget target = _resolve(saved, area);

    _restoring = true;
    _applyBounds(_window, target.bounds, _environment.canPlaceWindows);
    if (target.maximized)
        _window->setWindowState(_window->windowState() | Qt::WindowMaximized);
    _restoring = false;

    _knownFrame = _currentFrame();
    _window->installEventFilter(this);
}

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
    _saveTimer.start();
}

QCoro::Task<> WindowGeometry::_save()
{
    if (!_window)
        co_return;
    QPointer<WindowGeometry> self(this);
    const Frame frame = _currentFrame();
    const WindowGeometryData data{double(frame.rect.x()), double(frame.rect.y()), double(frame.rect.width()),
                                  double(frame.rect.height()), frame.maximized};
    _knownFrame = frame;
    co_await _prefs.saveWindowGeometry(data);
    if (self)
        Q_EMIT saved(data);
}

} // namespace ostrel
