/*
 * Runs the life of notification cards as data and timers. show puts a card among the visible ones
 * or, when those are full, in the waiting queue. A visible card gets a timer that calls dismiss,
 * which marks it as leaving; a second timer then removes it and promotes waiting cards. Listeners
 * hear of these steps through changed.
 */
#include "presentation/shell/notifications/in_app_notifications.h"

#include <QPointer>

namespace ostrel {

InAppNotifications &InAppNotifications::instance()
{
    static auto *queue = new InAppNotifications;
    return *queue;
}

InAppNotifications::InAppNotifications(ServiceClock *clock, QObject *parent)
    : QObject(parent), _clock(clock ? clock : &ServiceClock::system())
{
}

InAppNotifications::~InAppNotifications() = default;

// Counts the running display timers only; those that time the leaving phase are kept in _leaving
// and not included.
int InAppNotifications::timerCount() const
{
    int n = 0;
    for (const auto &t : _timers)
        n += t && t->isActive() ? 1 : 0;
    return n;
}

void InAppNotifications::show(const QString &body, const QString &id, const QString &chatKey, const QString &title)
{
    if (chatKey.isEmpty())
        return;
    // A card without an id goes by its chat key, so a newer one for the same chat replaces the
    // visible one at once, with no leaving phase.
    const QString cardId = id.isEmpty() ? chatKey : id;
    _removeImmediate(cardId);
    InAppNotification card{cardId, chatKey, title, body, false, false, _nextSerial++};
    if (_visible.size() >= kMaxVisible) {
        _queue.append(card);
    } else {
        _visible.append(card);
        _arm(card);
    }
    Q_EMIT changed();
}

void InAppNotifications::_cancelTimer(const QString &id)
{
    if (auto timer = _timers.take(id))
        timer->stop();
}

void InAppNotifications::_arm(const InAppNotification &card)
{
    // The table holds one timer per id, so arming again restarts the 5 s for the visible cards
    // under that id.
    _cancelTimer(card.id);
    auto timer = std::shared_ptr<ServiceTimer>(_clock->createTimer());
    QPointer<InAppNotifications> self(this);
    const QString id = card.id;
    timer->start(kShowFor, false, [self, id] {
        if (self)
            self->dismiss(id);
    });
    _timers.insert(id, timer);
}

void InAppNotifications::dismiss(const QString &id)
{
    // Visible cards of one id share one timer: they leave together.
    QList<quint64> leaving;
    for (auto &card : _visible) {
        // Cards already leaving are passed over, so a second dismiss does not restart their 200
        // ms.
        if (card.id == id && !card.dismissing) {
            card.dismissing = true;
            leaving.append(card.serial);
        }
    }
    if (leaving.isEmpty())
        return;
    _cancelTimer(id);
    // Listeners are told twice: now, while the cards are still listed but marked as leaving, and
    // again once they are gone.
    Q_EMIT changed();
    auto timer = std::shared_ptr<ServiceTimer>(_clock->createTimer());
    QPointer<InAppNotifications> self(this);
    timer->start(kLeaveFor, false, [self, leaving] {
        if (!self)
            return;
        // Only the cards that started leaving go; a card shown again under the id meanwhile stays.
        self->_visible.removeIf([&](const InAppNotification &c) { return leaving.contains(c.serial); });
        for (quint64 serial : leaving)
            self->_leaving.remove(serial);
        self->_promote();
        Q_EMIT self->changed();
    });
    // These entries keep the timer alive; without them it would be destroyed when this function
    // returns.
    for (quint64 serial : leaving)
        _leaving.insert(serial, timer);
}

void InAppNotifications::_removeImmediate(const QString &id)
{
    _cancelTimer(id);
    _visible.removeIf([&](const InAppNotification &c) { return c.id == id; });
}

// Waiting cards have no timer, so their 5 s begin only here. A leaving card holds its place until
// it is removed.
void InAppNotifications::_promote()
{
    while (_visible.size() < kMaxVisible && !_queue.isEmpty()) {
        const InAppNotification card = _queue.takeFirst();
        _visible.append(card);
        _arm(card);
    }
}

void InAppNotifications::clearChat(const QString &chatKey)
{
    const auto snapshot = _visible;
    for (const auto &card : snapshot)
        if (card.chatKey == chatKey)
            dismiss(card.id);
    _queue.removeIf([&](const InAppNotification &c) { return c.chatKey == chatKey; });
    Q_EMIT changed();
}

void InAppNotifications::dismissAll()
{
    // dismiss marks cards and runs the listeners of changed at once, so a copy is walked.
    const auto snapshot = _visible;
    for (const auto &card : snapshot)
        dismiss(card.id);
    // Emptied before the leaving timers fire, so these cards are not promoted into the freed
    // places.
    _queue.clear();
    Q_EMIT changed();
}

} // namespace ostrel
