// A recording stand-in for the chat state manager's composer interface, and a clock moved by hand.
#pragma once

#include "presentation/composer/composer_port.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QStringList>
#include <QTimer>

#include <map>
#include <stdexcept>

namespace ostrel::test {

class FakeComposerPort final : public VomoComposerPort {
public:
    enum class Submit { succeed, fail, hold, slow };

    VomoComposerChat state;
    QList<ChatEvent> events;
    QStringList chatStates; // "jid state"
    struct Sent {
        QString text;
        std::optional<QString> replyTo;
    };
    QList<Sent> submitted;
    // Read when submitMessage() is called, so set it beforehand. With succeed the task finishes
    // without suspending.
    Submit mode = Submit::succeed;
    bool released = false;
    bool releaseFails = false;
    int slowMs = 0; // how long a slow submission takes

    VomoComposerChat chat() const override { return state; }
    void dispatch(const ChatEvent &event) override { events.append(event); }
    void sendChatState(const QString &jid, const QString &s) override { chatStates << jid + QLatin1Char(' ') + s; }

    QCoro::Task<> submitMessage(QString text, std::optional<QString> replyTo) override
    {
        // Recorded before the mode takes effect, so failed and held submissions are listed too.
        submitted.append({text, replyTo});
        if (mode == Submit::fail)
            throw std::runtime_error("service send failed");
        if (mode == Submit::hold) {
            // Looks at the flag every 2 ms, which needs a running event loop. Set releaseFails no
            // later than released, as it is read once the loop ends.
            while (!released) {
                QTimer t;
                t.setSingleShot(true);
                t.start(2);
                co_await t;
            }
            if (releaseFails)
                throw std::runtime_error("service send failed");
        }
        if (mode == Submit::slow) {
            QTimer t;
            t.setSingleShot(true);
            t.start(slowMs);
            co_await t;
        }
    }
};

class FakeTimers final : public VomoTimerSource {
public:
    qint64 now = 0;

    // The returned handle owns the timer: destroying it cancels the callback. Handles point back
    // here, so this object must outlive them.
    std::unique_ptr<VomoOneShot> start(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        const int id = ++_next;
        _pending[id] = {now + delay.count(), std::move(fire)};
        return std::make_unique<Handle>(this, id);
    }
    // Moves the clock on, firing what falls due in order.
    void advance(qint64 ms)
    {
        const qint64 end = now + ms;
        // Searches afresh after each callback, since a callback may start or cancel timers. With
        // advance(100), a timer due at 30 that starts another of 50 ms sees now as 30, so the
        // second is due at 80 and fires in the same call. Equal due times fire in the order they
        // were started.
        for (;;) {
            auto next = _pending.end();
            for (auto it = _pending.begin(); it != _pending.end(); ++it)
                if (it->second.due <= end && (next == _pending.end() || it->second.due < next->second.due))
                    next = it;
            if (next == _pending.end())
                break;
            now = next->second.due;
            // Taken out of the map before it runs, so the callback may drop its own handle or add
            // timers; erasing an id that is already gone does nothing.
            auto fire = std::move(next->second.fire);
            _pending.erase(next);
            fire();
        }
        now = end;
    }
    [[nodiscard]] std::size_t pending() const { return _pending.size(); }

private:
    struct Entry {
        qint64 due;
        std::function<void()> fire;
    };
    struct Handle final : VomoOneShot {
        Handle(FakeTimers *o, int i) : owner(o), id(i) {}
        ~Handle() override { owner->_pending.erase(id); }
        FakeTimers *owner;
        int id;
    };
    std::map<int, Entry> _pending;
    int _next = 0;
};

// Runs the event loop until the predicate holds or the time is up, then asks it once more for the
// result. A predicate that is always false simply lets events run for the given time.
template<typename Pred>
bool waitUntil(Pred pred, int ms = 2000)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return pred();
}

// A key press and release sent straight to a widget; returns whether the press was accepted.
inline void sendKey(QObject *target, int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString &text = {},
                    bool autoRepeat = false)
{
    QKeyEvent press(QEvent::KeyPress, key, mods, text, autoRepeat);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text, autoRepeat);
    QCoreApplication::sendEvent(target, &release);
}

} // namespace ostrel::test
