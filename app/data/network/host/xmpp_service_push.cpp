// Push registration with the server, the push-inbox intake and remote read marks.
#include "data/local/chat_database.h"
#include "data/network/host/ostrel_push.h"
#include "data/network/host/push_values.h"
#include "data/network/xmpp_service.h"

namespace ostrel {

namespace {

// Compared with the whole trimmed body, case included: "New message" marks hidden content, while
// "New messages" would be stored as ordinary text.
const QString kNewMessage = QStringLiteral("New message");

// Only real strings pass. Numbers, maps and absent keys come back empty, which lets the intake
// treat them all as a missing field.
QString textOf(const QVariantMap &entry, const QString &key)
{
    const QVariant v = entry.value(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

} // namespace

void XmppService::registerPushToken(const QString &token, bool sandbox)
{
    // Without an own device id the token is still registered, with an empty device field.
    const std::optional<qint64> device = _e2e->ownDeviceId();
    _iq->sendRawWhenSessionReady(OstrelPush::registerIq(device ? QString::number(*device) : QString(), newStanzaId(),
                                                    sandbox, token, OstrelPush::clientVersion()));
}

// Does nothing until a token is cached. The pointer is taken before the sandbox query because the
// service may be gone when the host replies.
QCoro::Task<> XmppService::_reregisterPushWithDevice()
{
    const std::optional<QString> token = OstrelPush::cachedToken();
    if (!token || token->isEmpty())
        co_return;
    QPointer<XmppService> self(this);
    const bool sandbox = co_await OstrelPush::apnsUsesSandbox();
    if (self)
        self->registerPushToken(*token, sandbox);
}

QCoro::Task<> XmppService::unregisterPushToken()
{
    const std::optional<QString> token = OstrelPush::cachedToken();
    // Before initialization, or without a token, no request is sent.
    if (!_initialized || !token || token->isEmpty())
        co_return;
    const QString id = newStanzaId();
    // Any error from the request is dropped, so callers can go on with their own work whether or
    // not the server confirmed.
    try {
        (void)co_await _iq->sendRawIq(OstrelPush::unregisterIq(id, *token), id, kUnregisterPushTimeout);
    } catch (...) {
    }
}

QCoro::Task<> XmppService::syncNseSnapshot()
{
    // The co_return makes this a coroutine, so callers can await it although it does no work.
    co_return;
}

// The key is taken by value, so the coroutine owns it across suspensions; the result of the read
// mark is discarded.
QCoro::Task<> XmppService::applyRemoteRead(QString chatKey)
{
    (void)co_await _applyOwnRead(std::move(chatKey));
}

// Returns normally even when decryption throws, and the caller then decides by database lookup
// whether the message arrived.
QCoro::Task<> XmppService::_ingestPushE2e(QString stanza, QString id)
{
    try {
        co_await _e2e->ingestPushE2e(std::move(stanza), std::move(id));
    } catch (const std::exception &e) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[push] e2e ingest failed: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[push] e2e ingest failed: unknown error"));
    }
}

QCoro::Task<> XmppService::ingestPushInbox()
{
    // A concurrent call waits for the running intake and returns without reading the inbox itself.
    if (auto running = _pushInboxIngest) {
        (void)co_await running->wait(*_clock, std::nullopt);
        co_return;
    }
    auto intake = std::make_shared<ServiceWaiter<bool>>();
    _pushInboxIngest = intake;
    // Guards the steps after the intake: logging and clearing the member touch the service, which
    // may have been destroyed meanwhile.
    QPointer<XmppService> self(this);
    try {
        co_await _runPushInboxIntake();
    } catch (const std::exception &e) {
        // The next trigger starts a new intake; the entry's content stays out of the log.
        if (self)
            _log(xmpp::LogLevel::Warning, QStringLiteral("[push] inbox intake failed: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        if (self)
            _log(xmpp::LogLevel::Warning, QStringLiteral("[push] inbox intake failed"));
    }
    // The comparison makes sure that only this call's own waiter is cleared.
    if (self && self->_pushInboxIngest == intake)
        self->_pushInboxIngest.reset();
    // Uses the local pointer, so waiters are released even if the service no longer exists.
    intake->complete(true);
}

QCoro::Task<> XmppService::_runPushInboxIntake()
{
    QPointer<XmppService> self(this);
    const QList<QVariantMap> entries = co_await OstrelPush::takePushInbox();
    if (!self || entries.isEmpty())
        co_return;
    const bool anyEncrypted = std::any_of(entries.cbegin(), entries.cend(), [](const QVariantMap &entry) {
        return !textOf(entry, QStringLiteral("e2e")).trimmed().isEmpty();
    });
    // Spawned, not awaited: the loop starts without waiting for the encryption set-up to finish.
    if (_initialized && anyEncrypted)
        _spawn(ensureE2eBootstrapped(), QStringLiteral("[push]"));

    for (const QVariantMap &entry : entries) {
        // Service and database are checked again for each entry, because both can disappear during
        // the awaits of the previous one.
        if (!self || !_database)
            co_return;
        const QString id = textOf(entry, QStringLiteral("id")).trimmed();
        const QString from = normalizeJid(textOf(entry, QStringLiteral("from")));
        const QString body = textOf(entry, QStringLiteral("body")).trimmed();
        // These checks use the trimmed id and body and the normalized sender, so a body of spaces
        // counts as empty.
        if (id.isEmpty() || !from.contains(QLatin1Char('@')) || body.isEmpty() || from == _ownBareJid)
            continue;
        // Whole numbers are used as they are and doubles lose their fraction; anything else takes
        // the service clock's time.
        const qint64 time = integerPart(entry.value(QStringLiteral("ts"))).value_or(_clock->nowMs());

        const QString e2e = textOf(entry, QStringLiteral("e2e")).trimmed();
        if (!e2e.isEmpty()) {
            // Has to come before the duplicate check, which then finds a message that was
            // decrypted and stored under the same id.
            co_await _ingestPushE2e(e2e, id);
            if (!self || !_database)
                co_return;
        }
        // The second lookup runs only if the first finds nothing; a hit in either leaves the
        // stored message as it is.
        if ((co_await _database->getByLocalId(id)) || (co_await _database->getByStanzaId(id)))
            continue;
        if (!self || !_database)
            co_return;

        // Read after the awaits above, so it reflects the chat open now, not the one open when the
        // intake began. With no active conversation, every message counts as unread.
        const bool open = _activeConversation && *_activeConversation == from;
        ChatMessage placeholder;
        placeholder.localId = id;
        placeholder.chatJid = from;
        placeholder.fromJid = from;
        placeholder.toJid = _ownBareJid;
        // A hidden body is stored empty and "pending"; any other text is kept and marked "ok".
        const bool hidden = body == kNewMessage;
        placeholder.body = hidden ? QString() : body;
        placeholder.decryptState = hidden ? QStringLiteral("pending") : QStringLiteral("ok");
        placeholder.timestamp = time;
        placeholder.isOutgoing = false;
        placeholder.isRead = open;
        placeholder.pushPreview = true;
        placeholder.deliveryStatus = 1;
        ChatDatabase *db = _database;
        (void)co_await db->upsertMessage(placeholder);
        if (!self)
            co_return;
        // Uses the entry's own time, and is skipped for the open chat, whose placeholder is
        // already marked read.
        if (!open)
            co_await db->bumpSessionActivity(from, time, 1);
    }
}

} // namespace ostrel
