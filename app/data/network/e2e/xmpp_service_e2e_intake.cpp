// Encrypted stanza intake: recognises an encrypted message as a live stanza, an own carbon or an own archive
// result (also in a push payload), queues it as a pending ciphertext or only adopts the archive id and server time of a copy
// that is already stored decrypted; and the scheduling of the drain that turns the queue into messages.
#include "data/network/e2e/xmpp_service_e2e.h"

#include "crypto/e2e/e2e_inbox_drain.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/network/connection/server_time.h"
#include "data/network/connection/session_lifecycle.h"
#include "data/network/incoming/incoming_pipeline.h"
#include "data/network/incoming/stanza_parser.h"
#include "data/network/xmpp_service_parts.h"

#include <QTimer>

namespace ostrel {

using xmpp::XmlElement;

namespace {

// Marks both the encrypted payload and the push hint read below. An `encrypted` element under
// another namespace is left alone.
constexpr QStringView kE2eNs = u"urn:ostrel:e2e:0";

QString bareOf(const QString &address)
{
    return address.section(QLatin1Char('/'), 0, 0);
}

// Points into the stanza tree and owns nothing, so it is valid only as long as the stanza passed
// to `findEncryptedMessage`. `result` is set only for archive finds, where it supplies the archive
// id.
struct FoundEncrypted {
    const XmlElement *message = nullptr;
    const XmlElement *encrypted = nullptr;
    // Found inside an archive result.
    bool archive = false;
    const XmlElement *result = nullptr;
};

// Looks at direct children only. An encrypted element deeper down, inside a forwarded message, is
// not reported here, so it cannot bypass the sender checks that `findEncryptedMessage` applies to
// wrappers.
const XmlElement *directEncrypted(const XmlElement &message)
{
    if (message.name() != u"message")
        return nullptr;
    for (const XmlElement &child : message.children())
        if (child.name() == u"encrypted" && child.namespaceUri() == kE2eNs)
            return &child;
    return nullptr;
}

// The message of a wrapper's direct `forwarded` child.
const XmlElement *forwardedMessage(const XmlElement &wrapper)
{
    for (const XmlElement &child : wrapper.children()) {
        if (child.name() != u"forwarded" || child.namespaceUri() != ns::kForward)
            continue;
        for (const XmlElement &inner : child.children())
            if (inner.name() == u"message")
                return &inner;
    }
    return nullptr;
}

bool isMamResult(const XmlElement &e)
{
    return e.name() == u"result" && e.namespaceUri() == ns::kMam;
}

// Only three wrappings: the stanza itself, a carbon that the own account sent, or an archive result from the
// own archive. A message forwarded in any other way carries a `from` that nobody checked.
std::optional<FoundEncrypted> findEncryptedMessage(const XmlElement &stanza, const QString &ownBare)
{
    if (const XmlElement *enc = directEncrypted(stanza))
        return FoundEncrypted{&stanza, enc};
    const QString outerFrom = stanza.attribute(u"from");
    // A missing `from` counts as the own account, because XMPP lets the server leave it out on
    // stanzas from the account itself. The comparison is with the bare address, so a `from` that
    // carries a resource does not match.
    const auto fromArchiveOwner = [&](const XmlElement &outer) {
        const QString from = outer.attribute(u"from");
        return from.isEmpty() || from == ownBare;
    };
    if (isMamResult(stanza)) {
        if (const XmlElement *inner = forwardedMessage(stanza))
            if (const XmlElement *enc = directEncrypted(*inner))
                return FoundEncrypted{inner, enc, true, &stanza};
        return std::nullopt;
    }
    if (stanza.name() != u"message")
        return std::nullopt;
    for (const XmlElement &child : stanza.children()) {
        const bool carbon = child.namespaceUri() == ns::kCarbons && (child.name() == u"sent" || child.name() == u"received");
        // A carbon needs an outer `from` that is present and equal to the own bare address. The
        // check for an empty own address matters: without it, a stanza without `from` would equal
        // an unset own address and pass.
        if (carbon && !ownBare.isEmpty() && outerFrom == ownBare) {
            if (const XmlElement *inner = forwardedMessage(child))
                if (const XmlElement *enc = directEncrypted(*inner))
                    return FoundEncrypted{inner, enc};
        } else if (isMamResult(child) && fromArchiveOwner(stanza)) {
            if (const XmlElement *inner = forwardedMessage(child))
                if (const XmlElement *enc = directEncrypted(*inner))
                    return FoundEncrypted{inner, enc, true, &child};
        }
    }
    return std::nullopt;
}

// Searches depth first in document order and tests the element itself before its children, so the
// first match may lie at any depth.
const XmlElement *firstNamed(const XmlElement &element, QStringView name)
{
    if (element.name() == name)
        return &element;
    for (const XmlElement &child : element.children()) {
        if (const XmlElement *hit = firstNamed(child, name))
            return hit;
    }
    return nullptr;
}

} // namespace

// Gathers what the queue needs to know about one encrypted message. Sender and recipient come from
// the inner message, not from the carbon or archive wrapper, whose own addresses only say who
// delivered it.
std::optional<E2eStanzaContext> extractE2eContext(const XmlElement &stanza, const QString &ownBareJid)
{
    const auto found = findEncryptedMessage(stanza, bareOf(ownBareJid));
    if (!found)
        return std::nullopt;
    const XmlElement &message = *found->message;
    E2eStanzaContext context;
    context.from = bareOf(message.attribute(u"from"));
    context.to = bareOf(message.attribute(u"to"));
    // The sender's `origin-id` is preferred, and the message's `id` attribute is the fallback. The
    // result is the id under which a stored copy is looked up and from which the dedupe key is
    // built.
    for (const XmlElement &child : message.children()) {
        if (child.name() == u"origin-id" && !child.attribute(u"id").isEmpty()) {
            context.originId = child.attribute(u"id");
            break;
        }
    }
    if (context.originId.isEmpty())
        context.originId = message.attribute(u"id");
    // The archive id comes from the own archive only: the result it was found in, or a stanza id that the
    // own server stamped on the message.
    if (found->result && !found->result->attribute(u"id").isEmpty())
        context.archiveId = found->result->attribute(u"id");
    // Used only when no archive result gave an id. The check for an empty own address keeps a
    // `stanza-id` without `by` from matching, since two empty addresses would compare equal.
    if (context.archiveId.isEmpty()) {
        for (const XmlElement &child : message.children()) {
            if (child.name() == u"stanza-id" && !child.attribute(u"id").isEmpty() &&
                bareOf(child.attribute(u"by")) == bareOf(ownBareJid) && !ownBareJid.isEmpty()) {
                context.archiveId = child.attribute(u"id");
                break;
            }
        }
    }
    // A missing or non-numeric `sid` becomes device 0 instead of rejecting the stanza, so the
    // message still reaches the queue.
    bool ok = false;
    const qint64 sid = found->encrypted->attribute(u"sid").trimmed().toLongLong(&ok);
    context.senderDeviceId = ok ? sid : 0;
    context.encryptedXml = found->encrypted->toString();
    // A delay inside the message wins. Otherwise the whole stanza is searched, which finds the one
    // that sits beside the message in `forwarded`. Without either, `serverStampMs` stays unset and
    // `_ingestE2e` chooses the time.
    const XmlElement *delay = firstNamed(message, u"delay");
    if (!delay)
        delay = firstNamed(stanza, u"delay");
    if (delay) {
        const QString stamp = delay->attribute(u"stamp");
        if (!stamp.isEmpty())
            context.serverStampMs = StanzaParser::_parseStamp(stamp);
    }
    context.fromSelf = !context.from.isEmpty() && context.from == bareOf(ownBareJid);
    for (const XmlElement &child : message.children()) {
        if (child.name() == u"hint" && child.namespaceUri() == kE2eNs && child.attribute(u"push") == u"none") {
            context.pushNone = true;
            break;
        }
    }
    context.fromArchive = found->archive;
    return context;
}

// --- intake

std::optional<E2eStanzaContext> XmppE2eIntake::extractE2eContext(const XmlElement &stanza,
                                                                 const QString &ownBareJid) const
{
    // The namespace qualifier is required: an unqualified call would find this member function
    // itself and not the free function.
    return ostrel::extractE2eContext(stanza, ownBareJid);
}

QCoro::Task<> XmppE2eIntake::ingestE2e(E2eStanzaContext context)
{
    auto ingest = _layer._ingestE2e(std::move(context));
    co_await std::move(ingest);
}

// Fills only stamps the stored message lacks and returns whether anything changed, so the caller
// can skip the write. For example, with a stamp of 1500 and a message stored at 1000, an incoming
// message gets 1500 for both times, while an outgoing one gets `serverTimestamp` 1500 and keeps
// `timestamp` 1000.
bool XmppE2e::_adoptServerStamp(ChatMessage &message, const E2eStanzaContext &context)
{
    bool changed = false;
    if (!context.archiveId.isEmpty() && (!message.stanzaId || message.stanzaId->isEmpty())) {
        message.stanzaId = context.archiveId;
        changed = true;
    }
    if (!context.serverStampMs)
        return changed;
    // A message keeps the time it was first stored with: every device took it from the sender's envelope.
    if (message.serverTimestamp)
        return changed;
    message.serverTimestamp = *context.serverStampMs;
    // An own message keeps the time it was sent at.
    if (!message.isOutgoing)
        message.timestamp = *context.serverStampMs;
    return true;
}

QCoro::Task<> XmppE2e::_ingestE2e(E2eStanzaContext context)
{
    // This copy of the flag lives in the coroutine frame and outlasts the object. After each await
    // it is tested before any member is touched, because the object may have been destroyed in the
    // meantime.
    const std::shared_ptr<bool> alive = _alive;
    ChatDatabase *db = _parts.account().database;
    if (!db)
        co_return;
    auto lookup = db->getByLocalId(context.originId);
    std::optional<ChatMessage> stored = co_await std::move(lookup);
    if (!*alive)
        co_return;
    // A copy of the account's own message coming back, or of one already read: only the stamps are new.
    const bool adoptOnly = stored && (context.fromSelf || stored->decryptState == QLatin1String("ok"));
    // Queued are messages not stored yet, including own ones sent from another device, and a
    // peer's message whose stored state is not `ok`, such as a placeholder, which so gets another
    // chance to be decrypted.
    if (!adoptOnly) {
        InboundCiphertext row;
        // The key combines sender and message id, so the same id from two senders gives two
        // different rows.
        row.dedupeKey = e2eDedupeKey(context.from, context.originId);
        row.fromJid = context.from;
        row.senderDeviceId = context.senderDeviceId;
        row.toJid = context.to;
        row.encryptedXml = context.encryptedXml;
        if (!context.archiveId.isEmpty())
            row.mamId = context.archiveId;
        // A copy without the server's stamp arrived just now, by the server's clock as measured.
        row.serverOrder = context.serverStampMs.value_or(_parts.serverTime().serverNowMs());
        row.isControl = context.pushNone;
        row.isArchive = context.fromArchive;
        auto enqueue = db->enqueueInboundCiphertext(row);
        // Only a row that was really added starts a drain; a copy that the queue refuses causes no
        // further work.
        const bool added = co_await std::move(enqueue);
        if (*alive && added)
            scheduleE2eDrain();
        co_return;
    }
    // Stamps belong to the conversation the copy is part of; a message of another conversation that merely
    // shares the id keeps its own.
    const QString own = bareOf(_parts.account().ownBareJid);
    // An own copy belongs to the chat with its recipient, or to the chat with oneself if it names
    // none. A peer's copy belongs to the chat with its sender.
    const QString conversation = context.fromSelf ? (context.to.isEmpty() ? own : context.to) : context.from;
    if (bareOf(stored->chatJid) != conversation) {
        _log(true, QStringLiteral("[e2e] copy of %1 from %2 names another conversation — ignored")
                       .arg(context.originId, context.from));
        co_return;
    }
    if (_adoptServerStamp(*stored, context)) {
        auto upsert = db->upsertMessage(*stored);
        (void)co_await std::move(upsert);
    }
}

// Takes an encrypted stanza delivered in a push payload. It ends in the same `_ingestE2e` as a
// live stanza, so when the stanza itself arrives later, the stored message or the dedupe key
// catches it.
QCoro::Task<> XmppE2e::ingestPushE2e(QString stanza, QString id)
{
    const std::shared_ptr<bool> alive = _alive;
    try {
        QString error;
        const auto root = XmlElement::parse(stanza, &error);
        if (!root)
            throw E2eException(QStringLiteral("unparsable payload: ") + error);
        const auto context = ostrel::extractE2eContext(*root, _parts.account().ownBareJid);
        // The id announced with the push must equal the one inside the stanza, and own messages
        // are skipped. A mismatch ends quietly, while an unparsable payload throws and is logged.
        if (!context || context->fromSelf || context->originId.isEmpty() || context->originId != id)
            co_return;
        // Awaited before the row is queued, so the lookup of the sender's devices is finished by
        // the time a drain can pick the row up.
        auto ensure = ensurePeerE2eDevices(context->from, context->senderDeviceId, true);
        co_await std::move(ensure);
        if (!*alive)
            co_return;
        auto ingest = _ingestE2e(*context);
        co_await std::move(ingest);
    } catch (const std::exception &e) {
        if (*alive)
            _log(false, QStringLiteral("[push] e2e ingest failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

// --- drain scheduling

void XmppE2e::_setUpDrainTimers()
{
    // Two single-shot timers lead to the same drain: a short delay after new rows, and a later
    // retry while rows are still pending. Each timer is also the context of its callback, so the
    // callback goes away with it.
    _drainTimer = std::make_unique<QTimer>();
    _drainTimer->setSingleShot(true);
    _drainTimer->setInterval(kDrainDebounce);
    _drainTimer->callOnTimeout(_drainTimer.get(), [this] { _faces.spawn(_runE2eDrain(), QStringLiteral("[e2e]")); });
    _drainRetryTimer = std::make_unique<QTimer>();
    _drainRetryTimer->setSingleShot(true);
    _drainRetryTimer->setInterval(kDrainRetry);
    _drainRetryTimer->callOnTimeout(_drainRetryTimer.get(), [this] { _faces.spawn(_runE2eDrain(), QStringLiteral("[e2e]")); });
}

// Starting a running timer restarts its interval, so a burst of arrivals ends in one drain after
// the last of them. The retry is stopped because this drain covers the same rows.
void XmppE2e::scheduleE2eDrain()
{
    if (!_drain)
        return;
    _drainRetryTimer->stop();
    _drainTimer->start();
}

// Runs one drain at a time, then the housekeeping of the inbox, and last decides whether another
// run is needed. Without a device id nothing runs and the rows stay queued.
QCoro::Task<> XmppE2e::_runE2eDrain()
{
    if (!_drain || !_bootstrap.deviceId())
        co_return;
    if (_drainRunning) {
        // A call during a running drain only leaves this mark. However many calls come in, the
        // loop below makes one more pass for them, which picks up rows added after the current
        // pass had read the queue.
        _drainRerun = true;
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _drainRunning = true;
    try {
        do {
            _drainRerun = false;
            auto drain = _drain->drain(_drainCallbacks(), _parts.account().ownBareJid, *_bootstrap.deviceId());
            const int committed = co_await std::move(drain);
            if (!*alive)
                co_return;
            ++drainRuns;
            if (committed > 0)
                _parts.incoming().e2eIntake().scheduleE2eBackupSoon();
        } while (_drainRerun);
    } catch (const E2eDrainStopped &) {
        co_return;
    } catch (const std::exception &e) {
        if (!*alive)
            co_return;
        _log(true, QStringLiteral("[e2e] drain failed: %1").arg(QString::fromUtf8(e.what())));
    }
    // Cleared before the housekeeping, so new messages need not wait for it. A second run can
    // therefore start while this one awaits below.
    _drainRunning = false;
    if (!_orphanRepairDone) {
        // Set before the await, so a run that starts meanwhile does not repeat the repair. A
        // failed repair is logged and not tried again by this object.
        _orphanRepairDone = true;
        try {
            auto repair = _parts.account().database->resolveOrphanedPushStubs();
            (void)co_await std::move(repair);
        } catch (const std::exception &e) {
            if (*alive)
                _log(true, QStringLiteral("[e2e] orphan stub repair failed: %1").arg(QString::fromUtf8(e.what())));
        }
        if (!*alive)
            co_return;
    }
    // Processed rows only refuse copies that come back; past the window no copy does. The newest row of each
    // sender device stays.
    if (_lastInboxPruneAt == 0 || _now() - _lastInboxPruneAt >= kInboxPruneEveryMs) {
        // Noted before the await for the same reason. After a failure the next attempt waits for
        // the full interval too.
        _lastInboxPruneAt = _now();
        try {
            auto prune = _parts.account().database->pruneProcessedInbound(_now() - kInboxKeepMs);
            (void)co_await std::move(prune);
        } catch (const std::exception &e) {
            if (*alive)
                _log(true, QStringLiteral("[e2e] inbox prune failed: %1").arg(QString::fromUtf8(e.what())));
        }
        if (!*alive)
            co_return;
    }
    // The mark is still set here if, for instance, a pass threw after another call had asked for a
    // rerun. That request then gets a fresh drain; otherwise the slower retry is armed, and only
    // if rows remain.
    if (!_drainRerun) {
        auto arm = _scheduleE2eDrainRetryIfPending();
        co_await std::move(arm);
    } else {
        scheduleE2eDrain();
    }
}

// Arms the retry only with a ready session and at least one pending row, so an empty queue does
// not keep waking the app.
QCoro::Task<> XmppE2e::_scheduleE2eDrainRetryIfPending()
{
    if (!_drain || !_parts.lifecycle().sessionReady())
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    auto count = _parts.account().database->pendingInboundCount();
    const qint64 pending = co_await std::move(count);
    if (!*alive || pending == 0)
        co_return;
    _drainRetryTimer->stop();
    _drainRetryTimer->start();
}

bool XmppE2e::drainRetryArmed() const
{
    // The timer does not exist until `_setUpDrainTimers` has run, hence the null check.
    return _drainRetryTimer && _drainRetryTimer->isActive();
}

} // namespace ostrel
