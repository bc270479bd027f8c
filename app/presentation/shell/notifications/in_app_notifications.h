// The process-wide queue of in-app notification cards: at most three visible, the rest waiting first in,
// first out. A visible card leaves by itself after 5 s, when it is dismissed, when its conversation opens or
// on "Hide all"; leaving takes 200 ms. The queue holds data and timers only; the overlay host draws it.
#pragma once

#include "data/network/connection/service_clock.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace ostrel {

struct InAppNotification {
    QString id;
    QString chatKey;
    QString title;
    QString body;
    bool dismissing = false;
    bool reserved = false; // carried, never read
    // Tells apart cards of the same id: a leaving card's completion removes that card only.
    quint64 serial = 0;
};

class InAppNotifications : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxVisible = 3;
    static constexpr std::chrono::milliseconds kShowFor{5000};
    static constexpr std::chrono::milliseconds kLeaveFor{200};

    // The one instance of the process, on the real clock.
    static InAppNotifications &instance();
    explicit InAppNotifications(ServiceClock *clock = nullptr, QObject *parent = nullptr);
    ~InAppNotifications() override;

    void show(const QString &body, const QString &id, const QString &chatKey, const QString &title);
    void dismiss(const QString &id);
    void clearChat(const QString &chatKey);
    void dismissAll();

    // The visible cards, oldest first, leaving ones included.
    [[nodiscard]] QList<InAppNotification> active() const { return _visible; }
    [[nodiscard]] const QList<InAppNotification> &queued() const { return _queue; }
    [[nodiscard]] int timerCount() const;

Q_SIGNALS:
    void changed();

private:
    void _arm(const InAppNotification &card);
    void _promote();
    void _removeImmediate(const QString &id);
    void _cancelTimer(const QString &id);

    ServiceClock *_clock;
    QList<InAppNotification> _visible;
    QList<InAppNotification> _queue;
    QHash<QString, std::shared_ptr<ServiceTimer>> _timers;
    QHash<quint64, std::shared_ptr<ServiceTimer>> _leaving;
    quint64 _nextSerial = 1;
};

} // namespace ostrel
