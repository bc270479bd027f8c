// The desktop side of an incoming call while the window is not in front: the window asks for attention,
// a notification offers Answer and Decline and goes away when the call stops ringing, and a missed call
// leaves a notification of its own. Answering from the notification is the window's Answer.
#pragma once

#include "data/network/call/call_cubit.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace ostrel {

struct CallNotifierPorts {
    // The window is shown, not minimised and the application is active.
    std::function<bool()> windowInFront;
    // The user's preview setting: without previews no caller's name reaches the desktop.
    std::function<bool()> previewsShown;
    std::function<void(const QString &id, const QString &title, const QString &body, const QString &answerLabel,
                       const QString &declineLabel)>
        showCall;
    std::function<void(const QString &id)> withdrawCall;
    // A call that rang out unseen, as a chat notification of the caller's conversation.
    std::function<void(const QString &title, const QString &body, const QString &jid, const QString &id)> showMissed;
    // The window's urgency hint.
    std::function<void()> alertWindow;
    std::function<void()> raiseWindow;
    std::function<void()> answer;
    std::function<void()> decline;
};

class CallNotifier : public QObject {
    Q_OBJECT
public:
    CallNotifier(CallCubit *cubit, CallNotifierPorts ports, QObject *parent = nullptr);

    // What the user did with a call notification: "answer", "decline" or "default" (a click).
    void onAction(const QString &id, const QString &action);
    [[nodiscard]] const QString &postedId() const { return _postedId; }

private:
    void _onState(const CallState &state);
    void _showMissed(const CallState &state);
    void _withdraw();
    [[nodiscard]] QString _titleFor(const CallPeer &peer) const;
    [[nodiscard]] bool _inFront() const { return _ports.windowInFront && _ports.windowInFront(); }
    [[nodiscard]] bool _previews() const { return !_ports.previewsShown || _ports.previewsShown(); }

    QPointer<CallCubit> _cubit;
    CallNotifierPorts _ports;
    // The notification of the call that rings now.
    QString _postedId;
    // The ringing call was announced outside the window, so missing it is told there too.
    bool _ringingUnseen = false;
    // The user answered or declined through the notification.
    bool _declinedHere = false;
};

class CallSession;

// The program's notifier: the host's call notifications on "ostrel/push", the window's own attention and
// raise, the session's Answer and Decline. Lives as long as `parent`.
CallNotifier *installDesktopCallNotifier(CallCubit *cubit, CallSession *session, QWidget *window,
                                         std::function<bool()> previewsShown, QObject *parent);

} // namespace ostrel
