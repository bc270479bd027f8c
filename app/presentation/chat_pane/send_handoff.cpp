/*
 * Holds one deferred action between a send and the moment it may run: begin stores it with the
 * composer height of that time, then releaseHold, end or the single-shot timer runs it.
 * floorHeight reports how far the composer has shrunk since begin, until end clears the stored
 * height.
 */
#include "presentation/chat_pane/send_handoff.h"

#include <QPointer>
#include <QWidget>

namespace ostrel {

namespace {
constexpr const char *kScopeProperty = "ostrelSendHandoff";
}

SendHandoff::SendHandoff(QObject *parent) : QObject(parent)
{
    _fallback.setSingleShot(true);
    _fallback.setInterval(kFallbackMs);
    connect(&_fallback, &QTimer::timeout, this, [this] {
        releaseHold();
        end();
    });
}

void SendHandoff::begin(std::function<void()> action)
{
    _hold = std::move(action);
    pendingHeight = composerHeight;
    armFallback();
}

void SendHandoff::armFallback()
{
    if (!_hold && !pendingHeight)
        return;
    _fallback.start();
}

void SendHandoff::releaseHold()
{
    // Moved out before the call, so an action that itself calls releaseHold or end finds nothing
    // held and cannot run twice.
    auto hold = std::move(_hold);
    _hold = nullptr;
    if (hold)
        hold();
}

void SendHandoff::end()
{
    releaseHold();
    pendingHeight.reset();
    _fallback.stop();
}

qreal SendHandoff::floorHeight() const
{
    if (!pendingHeight)
        return 0;
    const qreal d = *pendingHeight - composerHeight;
    return d > 0.5 ? d : 0;
}

void SendHandoffScope::install(QWidget *scope, SendHandoff *handoff)
{
    scope->setProperty(kScopeProperty, QVariant::fromValue(QPointer<QObject>(handoff)));
}

SendHandoff *SendHandoffScope::maybeOf(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kScopeProperty);
        if (v.isValid())
            return qobject_cast<SendHandoff *>(v.value<QPointer<QObject>>().data());
    }
    return nullptr;
}

} // namespace ostrel
