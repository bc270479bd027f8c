// Own status (set, stored, restored, adopted from other devices), peers' presence, and the notices and nudge
// signals of incoming messages.
#include "presentation/chat_bloc/chat_bloc.h"

#include "data/local/address_functions.h"
#include "data/network/host/ostrel_push.h"
#include "presentation/chat_bloc/chat_bloc_support.h"
#include "presentation/chat_bloc/chat_labels.h"

#include <QPointer>
#include <QScopeGuard>

namespace ostrel {

using chatbloc::spawn;

namespace {

std::optional<QString> textOrNone(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

// --- own status

void ChatBloc::emitOwnPresence()
{
    // Every snapshot is a new object, so the state always changes.
    emitChange({.ownPresence = std::make_shared<const StoredPresence>(_ownPresence.snapshot())});
}

QCoro::Task<> ChatBloc::_setOwnPresence(SetOwnPresence event)
{
    if (_closed)
        co_return;
    const qint64 now = _xmpp.serverNowMs();
    _ownPresence.standardId = event.standardId;
    _ownPresence.xStatus = event.xStatus;
    _ownPresence.birthday = event.birthday;
    _ownPresence.xstatusId = event.xstatusId;
    _ownPresence.xstatusDesc = event.xstatusDesc;
    _ownPresence.updatedAt = now;
    spawn(_presenceStore->save(_ownPresence.snapshot()), "save presence");
    _xmpp.broadcastStatus(chatbloc::showValueFor(event.standardId), event.standardId, event.xStatus, now,
                          event.birthday, event.xstatusDesc, event.xstatusId);
    emitOwnPresence();
}

void ChatBloc::_rebroadcastOwnPresence()
{
    const OwnPresence &p = _ownPresence;
    _xmpp.broadcastStatus(chatbloc::showValueFor(p.standardId), p.standardId, p.xStatus,
                          p.updatedAt >= 1 ? std::optional<qint64>(p.updatedAt) : std::nullopt, p.birthday,
                          p.xstatusDesc, p.xstatusId);
}

QCoro::Task<> ChatBloc::_restoreOwnPresence()
{
    QPointer<ChatBloc> self(this);
    if (_closed)
        co_return;
    const StoredPresence stored = co_await _presenceStore->load();
    if (!self || _closed)
        co_return;
    if (stored.updatedAt < _ownPresence.updatedAt) {
        // The status set here is newer than the stored one.
        _rebroadcastOwnPresence();
        co_return;
    }
    if (!stored.standardId && !stored.xStatus && !stored.birthday && !stored.xstatusId) {
        _ownPresence.loadFrom(StoredPresence{});
        emitOwnPresence();
        co_return;
    }
    _ownPresence.loadFrom(stored);
    emitOwnPresence();
    _rebroadcastOwnPresence();
}

QCoro::Task<> ChatBloc::_handleOwnPresenceEvent(OwnPresenceEvent event)
{
    QPointer<ChatBloc> self(this);
    if (_closed)
        co_return;
    const qint64 at = event.presenceAt.value_or(0);
    if (at <= _ownPresence.updatedAt)
        co_return;
    if (event.presenceClear) {
        _ownPresence.loadFrom(StoredPresence{});
    } else {
        _ownPresence.standardId = textOrNone(event.show);
        _ownPresence.xStatus = textOrNone(event.statusText);
        _ownPresence.birthday = event.xstatusBirthday;
        _ownPresence.xstatusId = textOrNone(event.xstatusId);
        _ownPresence.xstatusDesc = textOrNone(event.xstatusDesc);
    }
    _ownPresence.updatedAt = at;
    co_await _presenceStore->save(_ownPresence.snapshot());
    if (!self || _closed)
        co_return;
    emitOwnPresence();
    _rebroadcastOwnPresence();
}

// --- peers

QCoro::Task<> ChatBloc::_handlePresenceEvent(PresenceEvent event)
{
    QPointer<ChatBloc> self(this);
    if (_closed)
        co_return;
    const QString peer = bareJid(event.jid);
    _presenceWaiting.append(!peer.isEmpty() && event.available && !_xmpp.isSelf(peer) ? peer : QString());
    // Presence comes in bursts (every contact at sign-in). The events that arrive while the conversations are
    // read wait for the next read, which starts after them and so sees what they stored, and share it and its
    // one emission; the roster epoch still rises by 1 for each event.
    if (_presenceReading)
        co_return;
    _presenceReading = true;
    const auto done = qScopeGuard([self] {
        if (self)
            self->_presenceReading = false;
    });
    while (!_presenceWaiting.isEmpty()) {
        const QStringList peers = std::exchange(_presenceWaiting, {});
        QList<ChatSession> rows = co_await _db.getAllSessions();
        if (!self || _closed)
            co_return;
        co_await _emitVisibleSessions(std::move(rows), int(peers.size()));
        if (!self || _closed)
            co_return;
        for (const QString &available : peers) {
            if (!available.isEmpty())
                spawn(_maybeRetryOutboundForPeer(available), "retry outbound");
        }
    }
}

QCoro::Task<> ChatBloc::_forgetPeerPresence()
{
    QPointer<ChatBloc> self(this);
    if (_closed)
        co_return;
    QList<ChatSession> rows = co_await _db.getAllSessions();
    if (!self || _closed)
        co_return;
    // Shown offline at once; the stored flags follow, so that no stale one comes back with the next connect.
    co_await _emitVisibleSessions(rows);
    for (const ChatSession &s : std::as_const(rows)) {
        if (!self || _closed || _state->connectionStatus == ConnectionStatus::connected)
            co_return;
        if (s.isOnline)
            co_await _db.setSessionPresence(s.remoteJid, false, false, std::nullopt, std::nullopt, std::nullopt,
                                            false, std::nullopt, std::nullopt);
    }
}

// --- notices and nudges

QCoro::Task<> ChatBloc::_maybeLocalPush(MessageEvent event)
{
    QPointer<ChatBloc> self(this);
    if (_closed || event.outgoing || event.fromArchive || _xmpp.inBackgroundSync())
        co_return;
    const QString peer = bareJid(event.jid);
    if (peer.isEmpty())
        co_return;
    const bool chatOpen = _state->activeChatJid == peer;

    // No answer, or a failed question, counts as not focused: a notice is never lost to an error.
    bool focused = false;
    if (_host.isWindowFocused) {
        try {
            const std::optional<bool> answer = co_await _host.isWindowFocused();
            focused = answer.value_or(false);
        } catch (const std::exception &e) {
            qWarning().noquote() << "[chat] focus query failed:" << e.what();
        }
        if (!self || _closed)
            co_return;
    }
    const bool showInFocus = _host.showInFocus && _host.showInFocus();
    if (focused && !(showInFocus && !chatOpen))
        co_return;
    if (chatbloc::isNudgeBody(event.body))
        co_return;

    QString title = localpart(peer);
    for (const SessionRef &s : _state->sessions) {
        if (s->remoteJid == peer) {
            title = displayLabel(s->displayName, peer);
            break;
        }
    }
    // With previews off the notice says only that a message came.
    const bool preview = !_host.showPreview || _host.showPreview();
    const QString text = preview ? OstrelPush::previewBody(textOrNone(event.body), textOrNone(event.mediaMime))
                                 : OstrelPush::previewBody(std::nullopt, std::nullopt);
    QString id = event.originId;
    if (id.isEmpty())
        id = event.localId;
    if (id.isEmpty())
        id = event.messageId;
    if (id.isEmpty())
        id = peer;

    bool inApp = false;
    if (_host.wantsInAppNotifications && _host.wantsInAppNotifications() && _host.showInAppNotification) {
        std::optional<bool> visible;
        if (_host.isWindowVisible) {
            try {
                visible = co_await _host.isWindowVisible();
            } catch (const std::exception &e) {
                qWarning().noquote() << "[chat] visibility query failed:" << e.what();
            }
            if (!self || _closed)
                co_return;
        }
        inApp = visible.value_or(true);
    }
    if (inApp) {
        _host.showInAppNotification(text, id, peer, title);
        co_return;
    }
    try {
        co_await OstrelPush::showLocal(title, text, peer, id);
    } catch (const PushChannelMissing &) {
        // No host end to show it.
    }
}

void ChatBloc::_maybeNudgeSignal(const MessageEvent &event)
{
    if (_closed || event.outgoing || event.fromArchive)
        return;
    if (!chatbloc::isNudgeBody(event.body))
        return;
    const QString peer = bareJid(event.jid);
    if (peer.isEmpty())
        return;
    const ChatState &s = *_state;
    emitChange({.nudgeSignalEpoch = s.nudgeSignalEpoch + 1,
                .nudgeSignalJid = peer,
                .nudgeViewportEpoch = s.activeChatJid == peer ? s.nudgeViewportEpoch + 1 : s.nudgeViewportEpoch});
}

} // namespace ostrel
