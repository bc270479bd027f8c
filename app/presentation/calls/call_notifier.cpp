/*
 * Turns call states into desktop notifications through a set of replaceable ports. A call that
 * starts ringing while the window is not in front gets one notification; the first state that is
 * not incoming ringing withdraws it, and may leave a missed-call notice. Actions on the
 * notification come back through onAction, which accepts only the id now posted. The installer at
 * the end binds the ports to the window, the session and the push bridge.
 */
#include "presentation/calls/call_notifier.h"

#include "data/network/call/call_session.h"
#include "data/network/host/ostrel_push.h"
#include "presentation/calls/call_texts.h"
#include "data/feedback/uncaught_errors.h"

#include <QApplication>
#include <QGuiApplication>
#include <QUuid>

namespace ostrel {

CallNotifier::CallNotifier(CallCubit *cubit, CallNotifierPorts ports, QObject *parent)
    : QObject(parent), _cubit(cubit), _ports(std::move(ports))
{
    if (_cubit)
        connect(_cubit, &CallCubit::stateChanged, this, &CallNotifier::_onState);
}

void CallNotifier::_onState(const CallState &state)
{
    const bool incoming = state.active && state.direction == CallDirection::incoming;
    const bool ringingIn = incoming && state.status == CallStatus::ringing;
    if (!ringingIn) {
        // Withdrawing clears only the posted id. The two flags must last until the missed-call
        // test below has read them, and are then reset for the next call.
        _withdraw();
        // Rang out unseen and was never taken or turned down here: the desktop keeps a trace of it.
        if (incoming && state.status == CallStatus::ended && !state.startedAt && _ringingUnseen && !_declinedHere
            && !_inFront())
            _showMissed(state);
        _ringingUnseen = false;
        _declinedHere = false;
        return;
    }
    // Repeated ringing states must not post again. The id alone is not enough: an action clears it
    // while the call may still report ringing, and then _ringingUnseen holds the announcement
    // back. A call that began with the window in front sets neither, so a later ringing state can
    // still announce it.
    if (!_postedId.isEmpty() || _ringingUnseen || _inFront())
        return;
    _ringingUnseen = true;
    // A fresh id for each call lets onAction tell a late click on an older notification from the
    // present one.
    _postedId = QStringLiteral("call-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (_ports.alertWindow)
        _ports.alertWindow();
    if (_ports.showCall)
        _ports.showCall(_postedId, _titleFor(state.peer), CallTexts::text("incoming"), CallTexts::text("answer"),
                        CallTexts::text("decline"));
}

QString CallNotifier::_titleFor(const CallPeer &peer) const
{
    // The missed-call notice takes its title from here too, so the preview setting covers both.
    if (!_previews())
        return QStringLiteral("Ostrel");
    return peer.name.isEmpty() ? peer.jid : peer.name;
}

void CallNotifier::_showMissed(const CallState &state)
{
    if (_ports.showMissed)
        _ports.showMissed(_titleFor(state.peer), CallTexts::text("missedCall"), state.peer.jid,
                          QStringLiteral("missed-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
}

void CallNotifier::_withdraw()
{
    if (_postedId.isEmpty())
        return;
    // The id is emptied before the port runs, so a nested or repeated call finds nothing left to
    // withdraw.
    const QString id = std::exchange(_postedId, {});
    if (_ports.withdrawCall)
        _ports.withdrawCall(id);
}

void CallNotifier::onAction(const QString &id, const QString &action)
{
    // With nothing posted _postedId is empty, so an empty id would match without the first test.
    if (id.isEmpty() || id != _postedId)
        return;
    if (action == QLatin1String("answer")) {
        _declinedHere = true; // taken: never missed
        // Withdrawing before answering makes a second click on the same notification fail the id
        // test above.
        _withdraw();
        if (_ports.raiseWindow)
            _ports.raiseWindow();
        if (_ports.answer)
            _ports.answer();
    } else if (action == QLatin1String("decline")) {
        _declinedHere = true;
        _withdraw();
        if (_ports.decline)
            _ports.decline();
    } else if (_ports.raiseWindow) {
        // Any other action, such as a click on the notification itself, brings up the window and
        // leaves the call ringing and the notification posted.
        _ports.raiseWindow();
    }
}

CallNotifier *installDesktopCallNotifier(CallCubit *cubit, CallSession *session, QWidget *window,
                                         std::function<bool()> previewsShown, QObject *parent)
{
    // The port closures hold guarded pointers, so after the window or the session is destroyed
    // they do nothing.
    QPointer<QWidget> w(window);
    QPointer<CallSession> s(session);
    CallNotifierPorts ports;
    ports.windowInFront = [w] {
        return w && w->isVisible() && !w->isMinimized() && w->isActiveWindow()
            && QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    ports.previewsShown = std::move(previewsShown);
    ports.showCall = [](const QString &id, const QString &title, const QString &body, const QString &answer,
                        const QString &decline) {
        spawn(OstrelPush::showCall(id, title, body, answer, decline), QStringLiteral("[call]"));
    };
    ports.withdrawCall = [](const QString &id) { spawn(OstrelPush::withdrawCall(id), QStringLiteral("[call]")); };
    ports.showMissed = [](const QString &title, const QString &body, const QString &jid, const QString &id) {
        spawn(OstrelPush::showLocal(title, body, jid, id, true), QStringLiteral("[call]"));
    };
    ports.alertWindow = [w] {
        if (w)
            QApplication::alert(w);
    };
    ports.raiseWindow = [w] {
        if (!w)
            return;
        // show() alone would leave a minimised window minimised.
        if (w->isMinimized())
            w->showNormal();
        else
            w->show();
        w->raise();
        w->activateWindow();
    };
    ports.answer = [s] {
        if (s)
            spawn(s->answerFromUi(), QStringLiteral("[call]"));
    };
    ports.decline = [s] {
        if (s)
            s->decline();
    };
    auto *notifier = new CallNotifier(cubit, std::move(ports), parent);
    // The listener is handed to the push bridge rather than owned by the notifier, so it has to
    // check that the notifier still exists.
    QPointer<CallNotifier> target(notifier);
    OstrelPush::listenCallActions([target](const QString &id, const QString &action) {
        if (target)
            target->onAction(id, action);
    });
    return notifier;
}

} // namespace ostrel
