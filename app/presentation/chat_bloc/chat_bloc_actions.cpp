// Sending, reply and edit mode, corrections, retractions, reactions, retries, forwards, conversation deletion
// and call log entries.
#include "presentation/chat_bloc/chat_bloc.h"

#include "data/local/address_functions.h"
#include "data/local/roster_order.h"
#include "presentation/chat_bloc/chat_bloc_support.h"
#include "presentation/chat_bloc/chat_labels.h"

#include <QPointer>

namespace ostrel {

using chatbloc::spawn;

// Passes no chat address, so `_sendMessage` picks the chat open at the time of the call. Its task
// is returned as it is, which lets a failed send reach the caller.
QCoro::Task<> ChatBloc::submitMessage(QString text, std::optional<QString> replyToStanzaId)
{
    return _sendMessage(std::move(text), std::nullopt, std::move(replyToStanzaId));
}

// An explicit `jid` is trimmed and cut to its bare form; without one the open chat is the target.
// A failed send leaves through the `co_await`, so the reply and edit modes then stay as they were.
QCoro::Task<> ChatBloc::_sendMessage(QString text, std::optional<QString> jid, std::optional<QString> replyToStanzaId)
{
    // The manager can be destroyed while the coroutine waits. After a wait `self` must be checked
    // before any member is read; `_closed` covers a manager that still exists but may no longer
    // emit, since emitting after close throws.
    QPointer<ChatBloc> self(this);
    if (jid)
        jid = bareJid(jid->trimmed());
    const std::optional<QString> target = jid ? jid : _state->activeChatJid;
    if (_closed || !target || target->isEmpty() || text.trimmed().isEmpty())
        co_return;
    // Runs before the wait, so the list moves to the newest messages without waiting for the
    // service.
    _onSendToActiveChat(*target);
    OutgoingOptions options;
    options.replyToStanzaId = std::move(replyToStanzaId);
    // The text goes as typed; only an all-blank text is refused.
    co_await _xmpp.sendMessage(*target, text, options);
    if (!self || _closed)
        co_return;
    // The user may have switched chats during the send; the device state is refreshed only if the
    // target is still open.
    if (_state->activeChatJid == *target)
        spawn(_refreshPeerDeviceState(*target, _selectGeneration, false), "peer devices");
    // A send addressed to a chat that is not open must not end the reply or edit in progress in
    // the open one.
    if (jid && _state->activeChatJid != *jid)
        co_return;
    emitChange({.clearReplyingTo = true, .clearEditing = true});
}

void ChatBloc::_onSendToActiveChat(const QString &jid)
{
    if (_state->activeChatJid != jid)
        return;
    // Runs up to its first wait at once, so the anchored messages are already forgotten below.
    if (_browsingHistory)
        spawn(returnToLatest(), "return to latest");
    // A counter rather than a flag: equal states are dropped, so a second send in a row needs a
    // new value (4, then 5) to make the list scroll again.
    emitChange({.scrollToBottomEpoch = _state->scrollToBottomEpoch + 1, .anchoredNewCount = _anchoredNewIds.size()});
}

QCoro::Task<> ChatBloc::_sendMedia(SendMedia event)
{
    QPointer<ChatBloc> self(this);
    // A file on disk travels by its path alone; the upload reads it as it sends it.
    const bool fromFile = event.localPath && !event.localPath->isEmpty();
    // Empty `bytes` are accepted as long as a path is given; with neither there is nothing to
    // send.
    if (_closed || !_state->activeChatJid || (event.bytes.isEmpty() && !fromFile))
        co_return;
    const QString chat = *_state->activeChatJid;
    _onSendToActiveChat(chat);
    // Read before the wait, because the reply mode may change during the upload. A replied-to
    // message without a wire id is left out, and the media goes as an ordinary message.
    std::optional<QString> replyTo;
    if (_state->replyingTo && !_state->replyingTo->wireTargetId().isEmpty())
        replyTo = _state->replyingTo->wireTargetId();
    co_await _xmpp.sendMedia(chat, event.bytes, event.fileName, event.localPath, event.mimeType, event.caption, false,
                             replyTo);
    if (!self || _closed)
        co_return;
    emitChange({.clearReplyingTo = true, .clearEditing = true});
}

QCoro::Task<> ChatBloc::_sendVoiceMessage(QString path)
{
    QPointer<ChatBloc> self(this);
    if (_closed || !_state->activeChatJid)
        co_return;
    const QString chat = *_state->activeChatJid;
    _onSendToActiveChat(chat);
    // A failure ends here as a log line and does not reach the caller, unlike in `_sendMedia`. The
    // reply and edit modes are cleared in both cases.
    try {
        co_await _xmpp.sendVoiceMessage(chat, path);
    } catch (const std::exception &e) {
        qWarning().noquote() << "[chat] voice note not sent:" << e.what();
    }
    if (!self || _closed)
        co_return;
    emitChange({.clearReplyingTo = true, .clearEditing = true});
}

QCoro::Task<> ChatBloc::_editMessage(QString text)
{
    QPointer<ChatBloc> self(this);
    if (_closed || !_state->activeChatJid || text.trimmed().isEmpty() || !_state->editingMessage)
        co_return;
    const QString chat = *_state->activeChatJid;
    // Holding the reference keeps the edited message alive and fixed, even if edit mode ends or
    // moves to another message before the service is done.
    const MessageRef editing = _state->editingMessage;
    co_await _xmpp.editMessage(chat, text, editing->wireTargetId(), editing->localId);
    if (!self || _closed)
        co_return;
    emitChange({.clearEditing = true});
}

QCoro::Task<> ChatBloc::_deleteMessage(MessageRef message)
{
    QPointer<ChatBloc> self(this);
    if (_closed || !message || !_state->activeChatJid)
        co_return;
    const QString chat = *_state->activeChatJid;
    co_await _xmpp.deleteMessage(chat, *message);
    if (!self || _closed)
        co_return;
    emitChange({.clearReplyingTo = true, .clearEditing = true});
}

// Messages are shared and constant, so a change means a new object in a copied list; earlier
// states keep the old one. Only the first match by local id is replaced, and without a match
// nothing is emitted.
bool ChatBloc::replaceInWindow(const MessageRef &message)
{
    QList<MessageRef> next = _state->activeMessages;
    bool found = false;
    for (MessageRef &m : next) {
        if (m->localId == message->localId) {
            m = message;
            found = true;
            break;
        }
    }
    if (!found)
        return false;
    // The remembered window gets the same list, so that it does not keep the replaced message.
    if (_state->activeChatJid)
        _rememberWindow(*_state->activeChatJid, next);
    emitChange({.activeMessages = std::move(next), .contentEpoch = _state->contentEpoch + 1});
    return true;
}

QCoro::Task<> ChatBloc::_toggleReaction(MessageRef message, QString emoji)
{
    QPointer<ChatBloc> self(this);
    if (_closed || !message || message->isRetracted)
        co_return;
    // The caller's copy may be older than the window's. Toggling on the window's copy keeps
    // reactions that arrived since; the caller's serves only when the window does not hold the
    // message.
    MessageRef base = message;
    for (const MessageRef &m : _state->activeMessages) {
        if (m->localId == message->localId) {
            base = m;
            break;
        }
    }
    ChatMessage updated = *base;
    updated.toggleMyReaction(emoji);
    co_await _db.updateMessageReactions(updated);
    if (!self || _closed)
        co_return;
    _repaintReactionRow(updated);
    // The whole set of own reactions after the toggle goes out, not just the emoji that was
    // toggled.
    _xmpp.sendReaction(updated.chatJid, updated.wireTargetId(), updated.myReactions());
}

void ChatBloc::_repaintReactionRow(const ChatMessage &message)
{
    if (_closed || !_state->activeChatJid || bareJid(message.chatJid) != *_state->activeChatJid)
        return;
    replaceInWindow(std::make_shared<const ChatMessage>(message));
}

// Changes only what is shown: the target is looked up in the window by stanza id or local id, and
// the result is painted at once or, during archive catch-up, kept for
// `_flushPendingReactionRepaint`.
void ChatBloc::_applyReactionEvent(const ReactionsEvent &event)
{
    if (event.messageId.isEmpty() || !_state->activeChatJid)
        return;
    // Reactions marked outgoing are filed under `kMe`, the others under the sender's bare address.
    const QString reactor = event.outgoing ? ChatMessage::kMe : bareJid(event.jid);
    if (reactor.isEmpty())
        return;
    const QString &target = event.messageId;
    MessageRef shown;
    for (const MessageRef &m : _state->activeMessages) {
        if (m->stanzaId == target || m->localId == target) {
            shown = m;
            break;
        }
    }
    if (!shown)
        return;
    // A change that waits for the end of catch-up builds on the one that waits already.
    const MessageRef base = _pendingReactionRows.value(shown->localId, shown);
    ChatMessage updated = *base;
    updated.setReactorReactions(reactor, event.reactionEmojis);
    if (!archiveCatchUpRunning()) {
        _repaintReactionRow(updated);
        return;
    }
    // One entry per local id: three events for one message during catch-up leave a single entry
    // holding all three changes, painted in one emission.
    _pendingReactionRows.insert(updated.localId, std::make_shared<const ChatMessage>(updated));
    _reactionRepaintPending = true;
}

void ChatBloc::_flushPendingReactionRepaint()
{
    if (!_reactionRepaintPending)
        return;
    _reactionRepaintPending = false;
    // Emptied before the chat check, so changes waiting for a chat that has since been closed are
    // dropped, not kept for a later flush.
    const QHash<QString, MessageRef> pending = std::exchange(_pendingReactionRows, {});
    if (_closed || !_state->activeChatJid)
        return;
    // The open chat's rows flushed just before may carry the same reactions already: repaint only what differs.
    QList<MessageRef> next = _state->activeMessages;
    bool changed = false;
    for (MessageRef &m : next) {
        const MessageRef waiting = pending.value(m->localId);
        if (waiting && bareJid(waiting->chatJid) == *_state->activeChatJid &&
            waiting->reactionsRaw != m->reactionsRaw) {
            // Starts from the window's present message and takes over only the reactions; painting
            // the waiting copy would undo other changes made to the row meanwhile.
            ChatMessage updated = *m;
            updated.reactionsRaw = waiting->reactionsRaw;
            m = std::make_shared<const ChatMessage>(std::move(updated));
            changed = true;
        }
    }
    if (!changed)
        return;
    _rememberWindow(*_state->activeChatJid, next);
    emitChange({.activeMessages = std::move(next), .contentEpoch = _state->contentEpoch + 1});
}

// Only an outgoing message with delivery status 3 is sent again. No member is used after the wait,
// hence no `QPointer` here.
QCoro::Task<> ChatBloc::_retryMessage(MessageRef message)
{
    if (_closed || !message || !message->isOutgoing || message->deliveryStatus != 3)
        co_return;
    co_await _xmpp.resendMessage(*message);
}

QCoro::Task<> ChatBloc::_deleteConversation(std::optional<QString> jid)
{
    QPointer<ChatBloc> self(this);
    if (_closed)
        co_return;
    // A given but blank `jid` ends up empty and returns below; it does not fall back to deleting
    // the open chat.
    const std::optional<QString> target = jid ? std::optional<QString>(bareJid(jid->trimmed())) : _state->activeChatJid;
    if (!target || target->isEmpty())
        co_return;
    co_await _xmpp.deleteConversation(*target);
    // If another chat was opened during the deletion, it must stay open with its messages.
    if (!self || _closed || _state->activeChatJid != *target)
        co_return;
    // The query stays subscribed; its later results find no open chat and are ignored.
    emitChange({.activeMessages = QList<MessageRef>{}, .clearActive = true, .clearReplyingTo = true, .clearEditing = true});
}

QCoro::Task<> ChatBloc::_forwardMessage(ForwardMessage event)
{
    QPointer<ChatBloc> self(this);
    if (_closed || !event.message)
        co_return;
    const QString target = _xmpp.normalizeJid(event.target);
    if (target.isEmpty())
        co_return;
    // Refers into `event`, which the coroutine holds by value, so it stays valid across the wait.
    const ChatMessage &message = *event.message;
    const QString comment = event.comment.trimmed();
    QString body = message.body;
    // The attachment's address stands in for the text only when there is nothing else to say: a
    // picture without caption or comment gets its address as body, while with the comment "look"
    // the body stays empty. Voice messages are excluded.
    if (comment.isEmpty() && body.isEmpty() && !message.attachmentUrl.value_or(QString()).isEmpty() &&
        !chatbloc::isVoiceMessage(message))
        body = *message.attachmentUrl;
    // The labels come from the chat open now, so they are worked out before the wait, during which
    // the user may switch.
    const std::optional<QString> active = _state->activeChatJid;
    const QString chatLabel = chatbloc::displayNameFor(*_state, active);
    const bool isRoom = active && isGroupChatJid(*active);
    const QString senderLabel = chatbloc::incomingSenderLabel(chatLabel, isRoom, message);
    const std::optional<QString> fromChat = chatbloc::forwardFromChatLabel(senderLabel, isRoom, chatLabel);
    co_await _xmpp.forwardMessage(target, message, body, comment, fromChat, senderLabel);
    if (!self || _closed)
        co_return;
    spawn(_selectChat(target, std::nullopt, std::nullopt), "select chat");
}

QCoro::Task<> ChatBloc::_logCall(CallLogEntry entry)
{
    QPointer<ChatBloc> self(this);
    const QString peer = bareJid(entry.peer.jid.trimmed());
    if (_closed || peer.isEmpty())
        co_return;
    const bool outgoing = entry.direction == CallDirection::outgoing;
    const QString own = _state->ownJid.value_or(ownBare());
    // Indexed by the outcome's integer value, so the order must match the enum: 0 gives
    // "completed", 5 gives "busy". A new outcome needs its entry here, or the index runs past the
    // end.
    static const char *const outcomes[] = {"completed", "missed", "declined", "canceled", "noAnswer", "busy"};
    ChatMessage m;
    m.chatJid = peer;
    // Built from the entry's id, so logging the same call again yields the same local id, not a
    // second one.
    m.localId = QStringLiteral("call_") + entry.id;
    m.fromJid = outgoing ? own : peer;
    m.toJid = outgoing ? peer : own;
    m.timestamp = entry.time.toMSecsSinceEpoch();
    m.isOutgoing = outgoing;
    m.isRead = true;
    m.deliveryStatus = 2;
    m.callOutcome = QString::fromLatin1(outcomes[int(entry.outcome)]);
    m.callDirection = outgoing ? QStringLiteral("outgoing") : QStringLiteral("incoming");
    m.callDurationSeconds = entry.durationSeconds;
    co_await _db.upsertMessage(m);
    if (!self || _closed)
        co_return;
    // The conversations are read again after the write, so that the list published below reflects
    // the new entry.
    QList<ChatSession> rows = co_await _db.getAllSessions();
    if (!self || _closed)
        co_return;
    co_await _emitVisibleSessions(std::move(rows));
}

} // namespace ostrel
