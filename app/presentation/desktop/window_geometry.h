// The main window's minimum size, the frame it starts with (where the user left it, or a default frame on
// the primary display) and the saving of its frame and maximised state, 400 ms after the user last moved,
// resized, maximised or restored it.
#pragma once

#include "data/local/ui_prefs_store.h"
#include "data/local/window_geometry_data.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QTimer>

#include <functional>
#include <optional>

class QWidget;

namespace ostrel {

// What to apply at start: a frame, then maximise when asked.
struct _WindowTarget {
    QRectF bounds;
    bool maximized = false;
    bool operator==(const _WindowTarget &) const = default;
};

struct WindowGeometryEnvironment {
    // The primary display's visible area; none when there is no screen to ask.
    std::function<std::optional<QRectF>()> primaryArea;
    // False where clients cannot place their windows (Wayland): only size and maximised state are restored.
    bool canPlaceWindows = true;
    // The primary display's device pixels per logical unit; none or 0 when unknown.
    std::function<double()> scaleFactor;

    // The primary screen of this process and whether its platform lets windows be placed.
    [[nodiscard]] static WindowGeometryEnvironment system();
};

class WindowGeometry : public QObject {
    Q_OBJECT
public:
    static constexpr double kMinWidth = 520;
    static constexpr double kMinHeight = 660;
    static constexpr double kDefaultWidth = 520;
    static constexpr double kDefaultHeight = 830;
    static constexpr double kVisibilityMargin = 48;
    static constexpr int kSaveDelayMs = 400;
    static inline const QRectF kFallbackArea{0, 0, 1280, 800};

    WindowGeometry(UiPrefsStore prefs, QWidget *window,
                   WindowGeometryEnvironment environment = WindowGeometryEnvironment::system(),
                   QObject *parent = nullptr);

    // Once: minimum size, the saved (or default) frame, then listening to the window.
    QCoro::Task<> init();
    // Forgets the saved frame and puts the window, unmaximised, at the default frame.
    static QCoro::Task<> resetToDefault(UiPrefsStore prefs, QWidget *window,
                                        WindowGeometryEnvironment environment = WindowGeometryEnvironment::system());

    void onWindowResize();
    void onWindowMove();
    void onWindowMaximize();
    void onWindowUnmaximize();

    // The primary display's visible area, or the fallback area when it is unknown or empty.
    [[nodiscard]] static QRectF _availableRect(const WindowGeometryEnvironment &environment);
    // 520 × 830 limited to the area, centred in it.
    [[nodiscard]] static QRectF _defaultBounds(const QRectF &area);
    // The frame to start with for a saved frame (none: never saved) on an area. A frame saved at another scale
    // (`scale`: the display's scale now, 0 when unknown) is first converted so that it covers the same share of
    // the display as when it was saved.
    [[nodiscard]] static _WindowTarget _resolve(const std::optional<WindowGeometryData> &saved, const QRectF &area,
                                                double scale = 0);

Q_SIGNALS:
    // A frame was written to the preferences.
    void saved(const ostrel::WindowGeometryData &geometry);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Frame {
        QRect rect;
        bool maximized = false;
        bool operator==(const Frame &) const = default;
    };

    void _scheduleSave();
    QCoro::Task<> _save();
    [[nodiscard]] Frame _currentFrame() const;
    static void _applyBounds(QWidget *window, const QRectF &bounds, bool canPlace);

    UiPrefsStore _prefs;
    QPointer<QWidget> _window;
    WindowGeometryEnvironment _environment;
    bool _initialized = false;
    bool _restoring = false;
    QTimer _saveTimer;
    // The frame as last restored or saved; window events that leave it unchanged are not the user's.
    Frame _knownFrame;
};

} // namespace ostrel
