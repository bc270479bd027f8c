// Sees every key press of the application before the focused control does. Handlers are asked newest
// first; one that answers true takes the key, which then goes no further. Key releases and auto-repeats
// are never offered, nor keys while a popup (a menu, a combo box list) or a modal window is active: those
// handle their own keys.
#pragma once

#include <QObject>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <utility>

class QKeyEvent;

namespace ostrel {

// What a handler is told of a key press.
struct ShellKey {
    int key = 0;
    Qt::KeyboardModifiers modifiers{};
    bool autoRepeat = false;
    // The window of the widget the key was sent to; null when not known.
    QPointer<QWidget> window{};
};

using ShellKeyHandler = std::function<bool(const ShellKey &)>;

// K with Command or Control, without Alt; Shift does not matter. (Qt maps Command to Control on macOS.)
[[nodiscard]] bool isCmdkToggle(const ShellKey &key);
// Next or previous conversation: Ctrl+Tab or Ctrl+Page Down gives 1, Ctrl+Shift+Tab or Ctrl+Page Up -1, other
// keys 0.
[[nodiscard]] int chatStepKey(const ShellKey &key);

class GlobalKeyRouter : public QObject {
    Q_OBJECT
public:
    static GlobalKeyRouter &instance();

    int add(ShellKeyHandler handler);
    void remove(int token);
    [[nodiscard]] int handlerCount() const { return int(_handlers.size()); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    GlobalKeyRouter();
    void _ensureInstalled();

    QList<std::pair<int, ShellKeyHandler>> _handlers;
    int _next = 1;
    bool _installed = false;
    const QEvent *_lastEvent = nullptr;
    QPointer<QWidget> _lastReceiver;
};

} // namespace ostrel
