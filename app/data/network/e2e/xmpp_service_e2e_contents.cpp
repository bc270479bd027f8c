// What a decrypted envelope becomes: its content is read by the plain message parser as if it had arrived
// in the clear, then stored and published (messages), applied (edits, receipts, markers, reactions) or handed
// to the call session (fingerprints). Placeholders stand in for what could not be read.
#include "data/network/e2e/xmpp_service_e2e_contents.h"

#include "data/network/e2e/xmpp_service_e2e.h"
#include "data/network/e2e/xmpp_service_e2e_resend.h"
#include "xmpp/receipts.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xmpp_namespaces.h"

#include "data/local/chat_database.h"
#include "data/network/call/call_signal.h"
#include "data/network/incoming/stanza_parser.h"

#include <algorithm>

namespace ostrel {

namespace {

// Turns decrypted envelopes into what the rest of the client works with. parseInner rebuilds a
// plain stanza from an envelope; messages go through _buildE2eMessages and are later announced by
// _onE2eMessage, while _onE2eControl applies changes to existing messages and _onE2eSignal passes
// on call signals. Rows that cannot be read get a placeholder instead. _drainCallbacks ties these
// methods, together with the resend and peer parts, into the set of callbacks the drain is given.
QString bareOf(const QString &address)
{
    return address.section(QLatin1Char('/'), 0, 0);
}

// The envelope's content wrapped into a chat message stanza from the envelope's sender.
std::optional<XmppEvent> parseInner(const E2eEnvelope &envelope, const QString &ownBareJid)
{
    // The content is a fragment without a root of its own, so it is parsed inside a message
    // element. Content that does not parse gives no event.
    auto element = xmpp::parseWrapped(QStringLiteral("message"), xmpp::kClientNs, envelope.content);
    if (!element)
        return std::nullopt;
    element->setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
    element->setAttribute(QStringLiteral("to"), envelope.meta.to);
    element->setAttribute(QStringLiteral("from"), envelope.meta.from);
    element->setAttribute(QStringLiteral("id"), envelope.meta.id);
    // The envelope's id stands first, ahead of any the sender put in the content.
    element->children().insert(element->children().begin(), xmpp::originId(envelope.meta.id));
    // Server stamps belong to the outer stanza; the sender wrote everything inside.
    auto &children = element->children();
    // remove_if moves the kept children forward and erase cuts off the rest. Only direct children
    // are looked at, and both name and namespace must match.
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const xmpp::XmlElement &c) {
                                      return c.name() == u"stanza-id" && c.namespaceUri() == u"urn:xmpp:sid:0";
                                  }),
                   children.end());
    xmpp::Stanza stanza;
    stanza.kind = xmpp::StanzaKind::Message;
    // The element is moved away here, so the fields below are filled from the envelope. They
    // repeat the attributes set above, and the parser finds the same values in either place.
    stanza.element = std::move(*element);
    stanza.from = xmpp::Jid::fromString(envelope.meta.from);
    stanza.to = xmpp::Jid::fromString(envelope.meta.to);
    stanza.id = envelope.meta.id;
    stanza.type = QStringLiteral("chat");
    return StanzaParser::fromMessage(stanza, ownBareJid);
}

} // namespace

qint64 e2eOrderTime(std::optional<qint64> sentAt, qint64 serverOrder)
{
    // A message takes the time its sender gave it (that device's server-corrected clock), so every device of
    // both sides lists it at the same place whenever and however its copy arrives. The server's time of the copy
    // bounds it: no message is placed after the moment the server handed it on.
    constexpr qint64 kSenderAheadMs = 5000;
    // With a server time of 1000000, a sender time of 900000 is kept and so is 1004000, which is
    // within the 5000 ms allowed for clock differences; 1006000 gives 1000000. A missing, zero or
    // negative time also falls back to the server's.
    if (!sentAt || *sentAt <= 0 || *sentAt > serverOrder + kSenderAheadMs)
        return serverOrder;
    return *sentAt;
}

// Keeps a reference to the resend part, which therefore has to outlive this object.
E2eContents::E2eContents(E2eLayerBase base, E2eResend &resend, Link link)
    : _base(std::move(base)), _link(std::move(link)), _resend(resend)
{
}

// A batch of one, so single and batched messages are built by the same rules. Where the batch
// reports an error in its result, this throws it.
QCoro::Task<ChatMessage> E2eContents::_buildE2eMessage(InboundCiphertext row, E2eEnvelope envelope, QString plaintext)
{
    QList<E2eBuildItem> items;
    items.append(E2eBuildItem{std::move(row), std::move(envelope), std::move(plaintext)});
    auto build = _buildE2eMessages(std::move(items));
    QList<E2eBuildResult> built = co_await std::move(build);
    if (built.front().error)
        std::rethrow_exception(built.front().error);
    co_return std::move(*built.front().message);
}

// Results stand at the index of their item, and each holds either a message or an error. One bad
// item does not fail the others.
QCoro::Task<QList<E2eBuildResult>> E2eContents::_buildE2eMessages(QList<E2eBuildItem> items)
{
    QList<E2eBuildResult> out(items.size());
    // A type of its own for content that was read but yields no message, so callers can tell it
    // from content that did not parse.
    const auto dropped = [] {
        return std::make_exception_ptr(E2eContentDropped(QStringLiteral("E2E: inner content did not prepare")));
    };
    QList<MessageEvent> events;
    QList<qsizetype> at;
    for (qsizetype i = 0; i < items.size(); ++i) {
        std::optional<XmppEvent> parsed = parseInner(items[i].envelope, _base.ownBareJid());
        if (!parsed) {
            out[i].error = std::make_exception_ptr(E2eException(QStringLiteral("E2E: inner content did not parse")));
            continue;
        }
        // Edits, receipts and other events parse too, but they are not messages and cannot be
        // built into one.
        auto *event = std::get_if<MessageEvent>(&*parsed);
        if (!event) {
            out[i].error = dropped();
            continue;
        }
        // The chosen order time goes in before the preparation, which takes the event as its only
        // input for this message.
        event->serverStamp = e2eOrderTime(items[i].envelope.meta.sentAt, items[i].row.serverOrder);
        events.append(std::move(*event));
        // Remembers which item each event came from, since skipped items make the two lists
        // differ. If item 1 of three fails, this holds 0 and 2, and the second prepared entry
        // belongs to item 2.
        at.append(i);
    }
    if (events.isEmpty())
        co_return out;
    const std::shared_ptr<bool> alive = _base.alive;
    QList<std::optional<PreparedIncoming>> prepared;
    try {
        auto prepare = _base.faces.appliers->prepareIncomingBatch(std::move(events));
        prepared = co_await std::move(prepare);
    } catch (const std::exception &) {
        const std::exception_ptr error = std::current_exception();
        // The whole batch failed, so every item that was handed over gets the same error; items
        // refused earlier keep their own.
        for (const qsizetype i : at)
            out[i].error = error;
        co_return out;
    }
    for (qsizetype k = 0; k < at.size(); ++k) {
        const qsizetype i = at[k];
        // Covers the layer going away during the wait, a result list shorter than the batch, and
        // an entry the preparation left empty.
        if (!*alive || k >= prepared.size() || !prepared[k]) {
            out[i].error = dropped();
            continue;
        }
        ChatMessage message = std::move(prepared[k]->message);
        message.wireFormat = QStringLiteral("e2e");
        message.decryptState = QStringLiteral("ok");
        message.senderDeviceId = items[i].row.senderDeviceId;
        out[i].message = std::move(message);
    }
    co_return out;
}

// Everything here comes from the outer row, as the envelope could not be read. The body stays
// unset, and decryptState tells what went wrong.
ChatMessage E2eContents::_buildE2ePlaceholder(const InboundCiphertext &row, const QString &decryptState) const
{
    const QString own = bareOf(_base.ownBareJid());
    const QString sender = bareOf(row.fromJid);
    const bool fromSelf = sender == own;
    ChatMessage m;
    m.localId = e2eOriginIdOf(row);
    if (fromSelf) {
        const QString to = bareOf(row.toJid);
        // An own message is filed under the chat with its recipient; without a recipient it goes
        // into the chat with oneself.
        m.chatJid = to.isEmpty() ? own : to;
        m.fromJid = own;
        m.toJid = m.chatJid;
    } else {
        m.chatJid = sender;
        m.fromJid = sender;
        m.toJid = own;
    }
    // The sender's time is inside the unread envelope, so the server's order stands in for both
    // times.
    m.timestamp = row.serverOrder;
    m.serverTimestamp = row.serverOrder;
    m.isOutgoing = fromSelf;
    m.wireFormat = QStringLiteral("e2e");
    m.decryptState = decryptState;
    m.senderDeviceId = row.senderDeviceId;
    return m;
}

// Announces a built message, then sees to the receipt and the read mark. The follow-up work is
// spawned, so the drain does not wait for the network.
QCoro::Task<> E2eContents::_onE2eMessage(E2eEnvelope envelope, InboundCiphertext row, ChatMessage message)
{
    _base.faces.noteMessageTime(message.timestamp);
    MessageEvent event;
    event.jid = message.chatJid;
    event.body = message.body;
    event.messageId = message.stanzaId.value_or(QString());
    event.originId = message.localId;
    event.mediaUrl = message.attachmentUrl.value_or(QString());
    event.mediaMime = message.attachmentMime.value_or(QString());
    if (message.attachmentWidth)
        event.mediaWidth = int(*message.attachmentWidth);
    if (message.attachmentHeight)
        event.mediaHeight = int(*message.attachmentHeight);
    event.mediaName = message.attachmentName.value_or(QString());
    event.mediaSize = message.attachmentSize;
    event.outgoing = message.isOutgoing;
    event.serverStamp = message.serverTimestamp;
    // A copy that completes a row already stored (a message this device could not read before, sent again
    // on its request) is not a new message: it is not announced as one.
    event.fromArchive = row.isArchive || message.id != ChatMessage::kAutoIncrement;
    _base.emitEvent(event);

    const auto target = E2eSender::e2eReceiptTarget(message);
    // Without a receipt target neither a receipt nor a read mark is sent.
    if (!target)
        co_return;
    // The sender's request for a receipt is looked up in the envelope's content, so a receipt goes
    // out only when one was asked for.
    if (const auto content = xmpp::parseWrapped(QStringLiteral("message"), xmpp::kClientNs, envelope.content);
        content && xmpp::receipts::isRequested(*content))
        _base.faces.spawn(_link.sendReceipt(target->first, target->second), QStringLiteral("[send]"));
    const auto active = _link.activeConversation();
    // The message counts as read on arrival only if its chat is the one open now; its
    // notifications are then cleared too.
    if (active && *active == target->first) {
        _base.faces.spawn(_link.markRead(target->first, target->second), QStringLiteral("[send]"));
        _base.faces.spawn(_base.faces.clearChatNotifications(target->first), QStringLiteral("[push]"));
    }
}

// A resend request goes to the resend part and ends there. Other kinds are parsed, applied to the
// store and then published as events.
QCoro::Task<> E2eContents::_onE2eControl(E2eEnvelope envelope, InboundCiphertext row)
{
    if (envelope.meta.kind == E2eKind::resend) {
        // The envelope must name the account whose device sent it.
        if (bareOf(envelope.meta.from) != bareOf(row.fromJid)) {
            _log(true, QStringLiteral("[e2e] resend request naming %1 came from %2 — ignored")
                           .arg(bareOf(envelope.meta.from), bareOf(row.fromJid)));
            co_return;
        }
        auto answer = _resend._onE2eResendRequest(std::move(envelope));
        co_await std::move(answer);
        co_return;
    }
    std::optional<XmppEvent> event = parseInner(envelope, _base.ownBareJid());
    if (!event)
        co_return;
    // Unlike messages, which are ordered by the sender's time, these events carry the server's
    // order directly.
    setServerStamp(*event, row.serverOrder);
    const std::shared_ptr<bool> alive = _base.alive;
    // Each case matches the type std::get asks for; a mismatch would throw.
    switch (typeOf(*event)) {
    case XmppEventType::edited: {
        auto apply = _base.faces.appliers->applyEdit(std::get<EditedEvent>(*event));
        co_await std::move(apply);
        break;
    }
    case XmppEventType::reactions: {
        auto apply = _base.faces.appliers->applyReactions(std::get<ReactionsEvent>(*event));
        co_await std::move(apply);
        break;
    }
    case XmppEventType::delivered: {
        auto apply = _base.faces.appliers->applyDelivered(std::get<DeliveredEvent>(*event));
        (void)co_await std::move(apply);
        break;
    }
    case XmppEventType::displayed: {
        auto apply = _base.faces.appliers->applyDisplayed(std::get<DisplayedEvent>(*event));
        (void)co_await std::move(apply);
        break;
    }
    // Other event types, a plain message among them, are neither applied nor published.
    default: co_return;
    }
    // Published after the change has been applied, so whoever reacts to the event finds the store
    // up to date.
    if (*alive)
        _base.emitEvent(*event);
}

// Passes call signals on and ignores other kinds; content that does not parse or holds no call
// signal is dropped without a log line.
QCoro::Task<> E2eContents::_onE2eSignal(E2eEnvelope envelope, InboundCiphertext row)
{
    if (envelope.meta.kind != E2eKind::call)
        co_return;
    const auto wrapped = xmpp::parseWrapped(QStringLiteral("message"), {}, envelope.content);
    if (!wrapped)
        co_return;
    std::optional<CallSignal> signal = CallSignaling::parse(*wrapped);
    if (!signal)
        co_return;
    // The caller is taken from the row the server delivered, not from the name inside the
    // envelope.
    _link.publishCallSignal(
        IncomingCallSignal{_base.normalizeJid(bareOf(row.fromJid)), std::move(*signal), false, false, true});
}

// The lambdas hold a bare this, so the callbacks must not be used after the object is gone. They
// return the task of the method they call instead of waiting for it, and move their arguments into
// it, so nothing in the lambda has to live on.
E2eDrainCallbacks XmppE2e::_drainCallbacks()
{
    E2eDrainCallbacks cb;
    cb.buildMessage = [this](InboundCiphertext row, E2eEnvelope envelope, QString plaintext) {
        return _contents._buildE2eMessage(std::move(row), std::move(envelope), std::move(plaintext));
    };
    cb.buildMessages = [this](QList<E2eBuildItem> items) { return _contents._buildE2eMessages(std::move(items)); };
    // The one builder here that returns its message directly: a placeholder needs no waiting, so
    // the row can be passed by reference.
    cb.buildPlaceholder = [this](const InboundCiphertext &row, const QString &state) {
        return _contents._buildE2ePlaceholder(row, state);
    };
    cb.onControl = [this](E2eEnvelope envelope, InboundCiphertext row) {
        return _contents._onE2eControl(std::move(envelope), std::move(row));
    };
    cb.onMessage = [this](E2eEnvelope envelope, InboundCiphertext row, ChatMessage message) {
        return _contents._onE2eMessage(std::move(envelope), std::move(row), std::move(message));
    };
    cb.requestResend = [this](InboundCiphertext row) { return _resend._requestResend(std::move(row)); };
    cb.onSignal = [this](E2eEnvelope envelope, InboundCiphertext row) {
        return _contents._onE2eSignal(std::move(envelope), std::move(row));
    };
    cb.refreshUnknownSender = [this](QString sender, qint64 deviceId) {
        return _peers._refreshUnknownSender(std::move(sender), deviceId);
    };
    cb.onWedged = [this](InboundCiphertext row) { return _resend._onE2eWedged(std::move(row)); };
    // Taken as it stands at this call; a hook set later reaches only callbacks made after that.
    cb.beforeCommit = drainBeforeCommit;
    return cb;
}

} // namespace ostrel
