// Signals that refer to a message or a conversation: corrections, retractions with their queue behind the
// message, reactions, receipts, displayed markers, read sync and chat states.
#include "data/network/outgoing/message_actions.h"

#include "crypto/e2e/e2e_envelope.h"
#include "data/local/chat_database.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "domain/feedback_target/feedback_target.h"
#include "xmpp/chat_markers.h"
#include "xmpp/chat_states.h"
#include "xmpp/message_correction.h"
#include "xmpp/message_reply.h"
#include "xmpp/message_retraction.h"
#include "xmpp/reactions.h"
#include "xmpp/receipts.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"
#include "data/network/host/ostrel_push.h"
#include "data/network/outgoing/pending_actions_file.h"
#include "data/network/outgoing/outbox.h"
#include "xmpp/xmpp_client.h"

#include <QPointer>
#include <QUuid>

namespace ostrel {

namespace {

// Updates the local row where there is one, then sends a small stanza naming the target message,
// or keeps the signal in a queue until a session exists. Edits, retractions and reactions each
// have a map that is mirrored to one JSON file. loadPendingActions fills the maps and
// workOffSignalQueues empties them once a session has started. Receipts, displayed markers, read
// sync and chat states are not queued and are dropped without a session. The feedback inbox gets
// plain stanzas, while other peers get edits, reactions, receipts and markers through the
// encryption layer. Coroutines hold a QPointer to this object and check it after a database wait.
xmpp::XmlElement chatMessage(const QString &peer)
{
    return xmpp::messageStanza(peer, QStringLiteral("chat"), QUuid::createUuid().toString(QUuid::WithoutBraces));
}

} // namespace

MessageActions::MessageActions(MessageActionsContext context, QObject *parent)
    : QObject(parent), _context(std::move(context))
{
}

MessageActions::~MessageActions() = default;

void MessageActions::_sendE2eSignal(const QString &peer, const QString &content, const QString &kind)
{
    _context.e2e().sendE2eSignal(peer, content, parseE2eKind(kind));
}

// --- corrections

QCoro::Task<> MessageActions::editMessage(QString peer, QString newBody, QString wireId, QString localId)
{
    peer = _context.normalizeJid(peer);
    // Both pointers are copied out before the first wait, so the row can still be updated and
    // stored if this object is destroyed meanwhile.
    ChatDatabase *db = _context.database;
    ServiceClock *clock = _context.clock;
    QPointer<MessageActions> self(this);
    std::optional<ChatMessage> row = co_await db->getByLocalId(localId);
    // A missing row does not stop the edit: the correction is still sent or queued under wireId.
    if (row) {
        row->body = newBody;
        row->isEdited = true;
        row->editedAt = clock->nowMs();
        (void)co_await db->upsertMessage(*row);
    }
    if (!self)
        co_return;
    // The feedback inbox is tried even without a session (a failure logs and queues).
    if (_context.initialized() && (_context.sessionReady() || isFeedbackInboxJid(peer))) {
        _sendEditNow(peer, wireId, newBody);
        co_return;
    }
    // Kept (newest per message) and sent at the next session start.
    _pendingEdits[peer + QLatin1Char('|') + wireId] = PendingEdit{peer, wireId, newBody};
    _savePendingActions();
}

// Picks the route by peer. Only the plain route to the feedback inbox reports failure here, and it
// then puts the edit back in the queue under the same key, so the next session start tries again.
void MessageActions::_sendEditNow(const QString &peer, const QString &wireId, const QString &body)
{
    if (!isFeedbackInboxJid(peer)) {
        xmpp::XmlElement bodyElement;
        // An empty new text leaves bodyElement null, so no body element with empty content is
        // built.
        if (!body.isEmpty()) {
            bodyElement = xmpp::XmlElement(QStringLiteral("body"));
            bodyElement.setText(body);
        }
        const xmpp::XmlElement replace = xmpp::correction::replace(wireId);
        _sendE2eSignal(peer, xmpp::toFragment({&bodyElement, &replace}), QStringLiteral("edit"));
        return;
    }
    BuildOptions options;
    options.editOfStanzaId = wireId;
    QString error;
    // The correction is a message of its own and gets a new id; the edited message is named only
    // through editOfStanzaId.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (_context.sendPlain(Outbox::buildMessage(peer, body, id, options), &error))
        return;
    _log(xmpp::LogLevel::Warning, QStringLiteral("[edit] %1 failed: %2").arg(peer, error));
    // The key joins peer and wireId, so a later edit of the same message overwrites this one,
    // while edits of other messages keep their own entries.
    _pendingEdits[peer + QLatin1Char('|') + wireId] = PendingEdit{peer, wireId, body};
    _savePendingActions();
}

// --- retractions

QCoro::Task<> MessageActions::deleteMessage(QString peer, ChatMessage message)
{
    peer = _context.normalizeJid(peer);
    const QString wireId = message.wireTargetId();
    const QString localId = message.localId;
    QPointer<MessageActions> self(this);
    // A message already marked retracted is not stored again, but its retraction is still queued,
    // so calling this again repeats the request to the peer.
    if (!message.isRetracted) {
        message.retract();
        (void)co_await _context.database->upsertMessage(message);
        if (!self)
            co_return;
    }
    // Queued and saved before any attempt to send, so the request survives a quit or a missing
    // session. dispatchRetract works only from this map and does nothing without the entry.
    _pendingRetracts[localId] = PendingRetract{peer, wireId};
    _savePendingActions();
    dispatchRetract(localId);
}

void MessageActions::dispatchRetract(const QString &localId)
{
    if (_pendingRetracts.find(localId) == _pendingRetracts.end())
        return;
    _context.spawn(_dispatchRetractTask(localId), QStringLiteral("[retract]"));
}

QCoro::Task<> MessageActions::_dispatchRetractTask(QString localId)
{
    // Checked again because the entry may have gone between the spawn and the start of this task.
    if (_pendingRetracts.find(localId) == _pendingRetracts.end())
        co_return;
    QPointer<MessageActions> self(this);
    if (!_context.initialized() || !_context.sessionReady())
        co_return; // stays queued (and on disk) for the next session
    // For example, a row at status 0 that is not handed off keeps its retraction queued. The same
    // row once handed off, a row at 1 or 3, or no row at all lets it go.
    const std::optional<ChatMessage> row = co_await _context.database->getByLocalId(localId);
    if (!self)
        co_return;
    // Only behind its message: once the row left status 0 (or is gone), or its stanza is with the connection,
    // which sends in order.
    if (row && row->deliveryStatus < 1 && !_context.handedOff(localId))
        co_return;
    // The entry leaves the queue only now, so a quit during the lookup keeps it; a newer request for the
    // same message queued meanwhile is the one sent, and a concurrent dispatch that sent it already wins.
    const auto it = _pendingRetracts.find(localId);
    if (it == _pendingRetracts.end())
        co_return;
    // Copied before the erase, which invalidates the iterator and destroys the entry it points to.
    const PendingRetract entry = it->second;
    _pendingRetracts.erase(it);
    _sendRetract(entry.peer, localId, entry.targetId);
    // Saved after the send, because _sendRetract puts the entry back when it fails. Saving between
    // the erase and the send would lose a failed retraction from the file.
    _savePendingActions();
}

// Does not save the queue itself; an entry put back here reaches the disk through the caller's
// save.
void MessageActions::_sendRetract(const QString &peer, const QString &localId, const QString &wireId)
{
    if (!_context.initialized()) {
        _pendingRetracts[localId] = PendingRetract{peer, wireId};
        return;
    }
    xmpp::XmlElement stanza = chatMessage(peer);
    stanza.appendChild(xmpp::retraction::retract(wireId));
    stanza.appendChild(xmpp::originId(wireId));
    QString error;
    if (_context.sendPlain(stanza.toString(), &error))
        return;
    _log(xmpp::LogLevel::Warning, QStringLiteral("[retract] %1 failed: %2").arg(peer, error));
    _pendingRetracts[localId] = PendingRetract{peer, wireId};
}

// --- reactions

void MessageActions::sendReaction(QString peer, QString wireId, QStringList emojis)
{
    peer = _context.normalizeJid(peer);
    // An address that is empty or has no @ after normalizing is dropped, neither sent nor queued.
    if (peer.isEmpty() || !peer.contains(QLatin1Char('@')))
        return;
    if (_context.initialized() && _context.sessionReady()) {
        _sendReactionNow(peer, wireId, emojis);
        return;
    }
    // The newest choice replaces the whole emoji list. Reacting offline with A and then with B to
    // one message leaves a single entry holding only B.
    _pendingReactions[peer + QLatin1Char('|') + wireId] = PendingReaction{peer, wireId, emojis};
    _savePendingActions();
}

void MessageActions::_sendReactionNow(const QString &peer, const QString &wireId, const QStringList &emojis)
{
    if (!isFeedbackInboxJid(peer)) {
        _sendE2eSignal(peer, xmpp::reactions::build(wireId, emojis).toString(), QStringLiteral("reaction"));
        return;
    }
    xmpp::XmlElement stanza = chatMessage(peer);
    stanza.appendChild(xmpp::reactions::build(wireId, emojis));
    stanza.appendChild(xmpp::reply::storeHint());
    QString error;
    if (_context.sendPlain(stanza.toString(), &error))
        return;
    _log(xmpp::LogLevel::Warning, QStringLiteral("[reaction] %1 failed: %2").arg(peer, error));
    _pendingReactions[peer + QLatin1Char('|') + wireId] = PendingReaction{peer, wireId, emojis};
    _savePendingActions();
}

// Retractions stay in their map and are removed one by one by their own tasks, since each may
// still have to wait for its message. Reactions and edits are taken out together and sent at once.
void MessageActions::workOffSignalQueues()
{
    // The ids are copied first because a dispatch can erase from _pendingRetracts, which would
    // break a loop running over the map itself.
    QStringList retracts;
    for (const auto &[localId, entry] : _pendingRetracts)
        retracts << localId;
    for (const QString &localId : retracts)
        dispatchRetract(localId);
    // The map is emptied before sending, so a failed reaction can be queued again without touching
    // the entries being looped over. The edits below work the same way.
    const auto reactions = std::exchange(_pendingReactions, {});
    for (const auto &[key, entry] : reactions)
        _sendReactionNow(entry.peer, entry.targetId, entry.emojis);
    const auto edits = std::exchange(_pendingEdits, {});
    for (const auto &[key, entry] : edits)
        _sendEditNow(entry.peer, entry.targetId, entry.body);
    // One save at the end records what is left, including whatever failed and was queued again.
    _savePendingActions();
}

// The account's address is part of the file name, so accounts sharing a data directory are kept
// apart.
QString MessageActions::_pendingActionsPath() const
{
    return _context.dataDirectory + QLatin1Char('/') + ChatDatabase::dbNameForJid(_context.ownBareJid)
           + QStringLiteral("_pending.json");
}

void MessageActions::loadPendingActions()
{
    if (_context.dataDirectory.isEmpty())
        return;
    // What this run queued already is newer than what the file remembers.
    const PendingActions stored = readPendingActions(_pendingActionsPath());
    // try_emplace leaves an existing key alone, which is what lets this run's entries win over
    // stored ones.
    for (const auto &r : stored.retracts)
        _pendingRetracts.try_emplace(r.localId, PendingRetract{r.peer, r.targetId});
    for (const auto &r : stored.reactions)
        _pendingReactions.try_emplace(r.peer + QLatin1Char('|') + r.targetId, PendingReaction{r.peer, r.targetId, r.emojis});
    for (const auto &e : stored.edits)
        _pendingEdits.try_emplace(e.peer + QLatin1Char('|') + e.targetId, PendingEdit{e.peer, e.targetId, e.body});
}

// Writes all three queues each time, not just the change. A failed write is only logged; the maps
// in memory stay as they are and the next save tries again.
void MessageActions::_savePendingActions()
{
    if (_context.dataDirectory.isEmpty())
        return;
    PendingActions out;
    for (const auto &[localId, r] : _pendingRetracts)
        out.retracts.append({localId, r.peer, r.targetId});
    for (const auto &[key, r] : _pendingReactions)
        out.reactions.append({r.peer, r.targetId, r.emojis});
    for (const auto &[key, e] : _pendingEdits)
        out.edits.append({e.peer, e.targetId, e.body});
    if (!writePendingActions(_pendingActionsPath(), out))
        _log(xmpp::LogLevel::Warning, QStringLiteral("[send] offline actions could not be saved"));
}

// --- receipts, markers, read sync

QCoro::Task<> MessageActions::sendReceipt(QString peer, QString id)
{
    if (!_context.initialized() || !_context.sessionReady())
        co_return;
    const xmpp::XmlElement received = xmpp::receipts::received(id);
    if (!isFeedbackInboxJid(peer)) {
        _sendE2eSignal(peer, received.toString(), QStringLiteral("receipt"));
        co_return;
    }
    xmpp::XmlElement message = xmpp::messageStanza(peer);
    message.appendChild(received);
    QString error;
    (void)_context.sendPlain(message.toString(), &error);
}

QCoro::Task<> MessageActions::markRead(QString peer, QString id)
{
    if (!_context.initialized() || !_context.sessionReady())
        co_return;
    const xmpp::XmlElement displayed = xmpp::markers::displayed(id);
    if (isFeedbackInboxJid(peer)) {
        xmpp::XmlElement message = chatMessage(peer);
        message.appendChild(displayed);
        QString error;
        (void)_context.sendPlain(message.toString(), &error);
    } else {
        _sendE2eSignal(peer, displayed.toString(), QStringLiteral("displayed"));
    }
    // Runs on its own, so the caller does not wait for the unread count to be read.
    _context.spawn(fanoutRead(peer), QStringLiteral("[push]"));
}

QCoro::Task<> MessageActions::fanoutRead(QString peer)
{
    if (!_context.initialized() || !_context.sessionReady())
        co_return;
    peer = _context.normalizeJid(peer);
    if (peer.isEmpty() || !peer.contains(QLatin1Char('@')))
        co_return;
    // The object or the session can go away during the count, so both are checked again, and the
    // client is fetched only after the wait.
    QPointer<MessageActions> self(this);
    const qint64 badge = co_await _context.database->unreadTotal(peer);
    xmpp::XmppClient *client = self ? _context.client() : nullptr;
    if (!self || !_context.sessionReady() || !client)
        co_return;
    (void)client->sendRaw(OstrelPush::syncReadIq(badge, peer, QUuid::createUuid().toString(QUuid::WithoutBraces)));
}

// --- chat states and the focused chat

QCoro::Task<> MessageActions::sendChatState(QString peer, QString state)
{
    // Nothing is sent for the chat with one's own address.
    if (!_context.initialized() || !_context.sessionReady() || _context.normalizeJid(peer) == _context.ownBareJid)
        co_return;
    xmpp::XmlElement chatState = xmpp::chatstates::build(state);
    // A state for which no element could be built ends here, before a stanza is made.
    if (chatState.isNull())
        co_return;
    xmpp::XmlElement message = chatMessage(peer);
    message.appendChild(std::move(chatState));
    QString error;
    (void)_context.sendPlain(message.toString(), &error);
}


} // namespace ostrel
