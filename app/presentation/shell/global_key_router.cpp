/*
 * Lets the shell claim key presses ahead of the focused widget. Handlers come in through add,
 * which installs the router as an application event filter on demand. eventFilter then turns an
 * eligible press into a ShellKey and asks the handlers, newest first, until one returns true. The
 * two free functions classify such a key for the handlers.
 */
#include "presentation/shell/global_key_router.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace ostrel {

bool isCmdkToggle(const ShellKey &key)
{
    if (key.key != Qt::Key_K || key.modifiers.testFlag(Qt::AltModifier))
        return false;
    return key.modifiers.testFlag(Qt::ControlModifier) || key.modifiers.testFlag(Qt::MetaModifier);
}

int chatStepKey(const ShellKey &key)
{
    // Other flags, such as the keypad one, are masked off so that the exact comparisons below
    // still match.
    const Qt::KeyboardModifiers mods =
        key.modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (key.key == Qt::Key_Tab && mods == Qt::ControlModifier)
        return 1;
    // Qt usually reports Shift+Tab as Key_Backtab, so both codes are accepted.
    if ((key.key == Qt::Key_Backtab || key.key == Qt::Key_Tab) && mods == (Qt::ControlModifier | Qt::ShiftModifier))
        return -1;
    if (mods != Qt::ControlModifier)
        return 0;
    return key.key == Qt::Key_PageDown ? 1 : key.key == Qt::Key_PageUp ? -1 : 0;
}

GlobalKeyRouter &GlobalKeyRouter::instance()
{
    static auto *router = new GlobalKeyRouter;
    return *router;
}

GlobalKeyRouter::GlobalKeyRouter() = default;

void GlobalKeyRouter::_ensureInstalled()
{
    // Without an application object nothing is installed and the flag stays false, so the next add
    // tries again.
    if (_installed || !qApp)
        return;
    qApp->installEventFilter(this);
    _installed = true;
}

int GlobalKeyRouter::add(ShellKeyHandler handler)
{
    _ensureInstalled();
    const int token = _next++;
    _handlers.append({token, std::move(handler)});
    return token;
}

void GlobalKeyRouter::remove(int token)
{
    for (qsizetype i = 0; i < _handlers.size(); ++i) {
        if (_handlers[i].first == token) {
            _handlers.removeAt(i);
            return;
        }
    }
}

bool GlobalKeyRouter::eventFilter(QObject *watched, QEvent *event)
{
    // The application's filter sees an event once per receiver: offer it only for widgets (not for the
    // window handle that delivers it first), and only presses.
    if (event->type() != QEvent::KeyPress || _handlers.isEmpty() || !watched->isWidgetType())
        return false;
    auto *keyEvent = static_cast<QKeyEvent *>(event);
    auto *widget = static_cast<QWidget *>(watched);
    // A key the receiver leaves unaccepted goes on to its parents as the same event: offer it once.
    const bool propagated = keyEvent == _lastEvent && _lastReceiver && _lastReceiver != widget
                            && widget->isAncestorOf(_lastReceiver);
    // Recorded before the checks below, so a press skipped there is also recognised when it climbs
    // to a parent.
    _lastEvent = keyEvent;
    _lastReceiver = widget;
    if (propagated)
        return false;
    if (keyEvent->isAutoRepeat())
        return false;
    if (QApplication::activePopupWidget() || QApplication::activeModalWidget())
        return false;
    const ShellKey key{keyEvent->key(), keyEvent->modifiers(), false, widget->window()};
    // Handlers may add or remove entries while they run, so a copy is walked; one removed
    // meanwhile is still asked in this round.
    const auto snapshot = _handlers;
    for (auto it = snapshot.crbegin(); it != snapshot.crend(); ++it) {
        if (it->second && it->second(key)) {
            keyEvent->accept();
            return true;
        }
    }
    return false;
}

} // namespace ostrel
