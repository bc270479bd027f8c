/*
 * Binds a widget to the theme controller looked up for it and turns each token change into a
 * repaint, a callback or both. The constructor binds silently; a later show or re-parenting looks
 * the controller up again and notifies only if it differs.
 */
#include "presentation/theme/vomo_theme_link.h"

#include <QEvent>
#include <QWidget>

namespace ostrel {

VomoThemeLink::VomoThemeLink(QWidget *widget, std::function<void()> onChange, bool repaint)
    : QObject(widget), _widget(widget), _onChange(std::move(onChange)), _repaint(repaint)
{
    widget->installEventFilter(this);
    _bind(false);
}

VomoThemeController *VomoThemeLink::controller() const
{
    // A destroyed controller empties the QPointer; a fresh lookup then answers, without binding to
    // it.
    return _controller ? _controller.data() : VomoThemeController::of(_widget);
}

bool VomoThemeLink::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _widget && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show))
        _bind(true);
    return false;
}

void VomoThemeLink::_bind(bool notify)
{
    VomoThemeController *c = VomoThemeController::of(_widget);
    if (c == _controller)
        return;
    // Otherwise changes in the controller left behind would still update the widget.
    disconnect(_connection);
    _controller = c;
    _connection = connect(c, &VomoThemeController::tokensChanged, this, [this] {
        if (_repaint)
            _widget->update();
        if (_onChange)
            _onChange();
    });
    if (!notify)
        return;
    if (_repaint)
        _widget->update();
    if (_onChange)
        _onChange();
}

} // namespace ostrel
