/*
 * Holds the three notification preferences in memory and moves them to and from a UiPrefsStore in
 * coroutines. load() awaits three reads in turn and emits changed once at the end. A setter drops
 * a value equal to the current one, changes the field, emits changed and then awaits the write, so
 * listeners can read the new value before it is stored.
 */
#include "presentation/shell/notifications/notification_style_controller.h"

#include <QPointer>

namespace ostrel {

NotificationStyleController::NotificationStyleController(UiPrefsStore prefs, QObject *parent)
    : QObject(parent), _prefs(std::move(prefs))
{
}

QCoro::Task<> NotificationStyleController::load()
{
    // The object can be destroyed while a read is suspended: the reads use a copy of the store,
    // and the members are touched again only after this pointer has been checked.
    QPointer<NotificationStyleController> self(this);
    UiPrefsStore prefs = _prefs;
    const std::optional<QString> style = co_await prefs.loadNotificationStyle();
    const std::optional<bool> inFocus = co_await prefs.loadShowInFocus();
    const std::optional<bool> preview = co_await prefs.loadShowPreview();
    if (!self)
        co_return;
    self->_style = style.value_or(QStringLiteral("native"));
    if (inFocus)
        self->_showInFocus = *inFocus;
    if (preview)
        self->_showPreview = *preview;
    Q_EMIT self->changed();
}

QCoro::Task<> NotificationStyleController::setStyle(QString style)
{
    if ((style != QLatin1String("native") && style != QLatin1String("custom")) || style == _style)
        co_return;
    _style = style;
    Q_EMIT changed();
    UiPrefsStore prefs = _prefs;
    co_await prefs.saveNotificationStyle(style);
}

QCoro::Task<> NotificationStyleController::setShowInFocus(bool value)
{
    if (value == _showInFocus)
        co_return;
    _showInFocus = value;
    Q_EMIT changed();
    UiPrefsStore prefs = _prefs;
    co_await prefs.saveShowInFocus(value);
}

QCoro::Task<> NotificationStyleController::setShowPreview(bool value)
{
    if (value == _showPreview)
        co_return;
    _showPreview = value;
    Q_EMIT changed();
    UiPrefsStore prefs = _prefs;
    co_await prefs.saveShowPreview(value);
}

} // namespace ostrel
