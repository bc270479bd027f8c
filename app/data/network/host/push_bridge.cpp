// Push registration with the server, the push-inbox intake and remote read marks.
#include "data/network/host/push_bridge.h"

#include "data/local/chat_database.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/host/ostrel_push.h"
#include "data/network/host/push_values.h"

#include <QPointer>
#include <QUuid>

#include <algorithm>

namespace ostrel {

namespace {

// An inbox entry whose body is exactly this text counts as having no readable content; the intake
// then stores an empty body instead of these words.
const QString kNewMessage = QStringLiteral("New message");

// A missing key and a value of another type both give an empty string. An "id" sent as the number
// 42 is therefore not turned into "42", and the intake skips that entry.
QString textOf(const QVariantMap &entry, const QString &key)
{
    const QVariant v = entry.value(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

// After construction the clock is never null, so the intake dereferences it unchecked. The iq
// pointer and normalizeJid get no such fallback, and the link has to supply them.
PushBridge::PushBridge(Link link) : _link(std::move(link))
{
    if (!_link.clock)
        _link.clock = &ServiceClock::system();
}

PushBridge::~PushBridge() = default;

void PushBridge::_log(xmpp::LogLevel level, const QString &line) const
{
    if (_link.log)
        _link.log(level, line);
}

// A link without an `active` callback counts as active.
bool PushBridge::_active() const
{
    return !_link.active || _link.active();
}

void PushBridge::registerPushToken(const QString &token, bool sandbox)
{
    // With no callback or no device id yet, the registration goes out with an empty device id;
    // reregisterPushWithDevice can repeat it once the id is known.
    const std::optional<qint64> device = _link.ownDeviceId ? _link.ownDeviceId() : std::nullopt;
    _link.iq->sendRawWhenSessionReady(OstrelPush::registerIq(device ? QString::number(*device) : QString(), newId(),
                                                    sandbox, token, OstrelPush::clientVersion()));
}

QCoro::Task<> PushBridge::reregisterPushWithDevice()
{
    const std::optional<QString> token = OstrelPush::cachedToken();
    if (!token || token->isEmpty())
        co_return;
    // The bridge may be destroyed while the host answers the sandbox question. The token is a
    // local copy in the coroutine, so only the bridge itself needs checking after the wait.
    QPointer<PushBridge> self(this);
    const bool sandbox = co_await OstrelPush::apnsUsesSandbox();
    if (self)
        self->registerPushToken(*token, sandbox);
}

QCoro::Task<> PushBridge::unregisterPushToken()
{
    const std::optional<QString> token = OstrelPush::cachedToken();
    if (!_active() || !token || token->isEmpty())
        co_return;
    // The same id goes into the stanza and to sendRawIq, so both must use this one value.
    const QString id = newId();
    // Unregistering is best effort: a failed or timed-out request ends here, and the caller sees a
    // normal finish.
    try {
        (void)co_await _link.iq->sendRawIq(OstrelPush::unregisterIq(id, *token), id, kUnregisterPushTimeout);
    } catch (...) {
    }
}

QCoro::Task<> PushBridge::syncNseSnapshot()
{
    co_return;
}

QCoro::Task<> PushBridge::applyRemoteRead(QString chatKey)
{
    (void)co_await _link.applyOwnRead(std::move(chatKey));
}

// Failures are logged, not passed on, so one bad entry does not stop the intake and can still get
// its placeholder.
QCoro::Task<> PushBridge::_ingestPushE2e(QString stanza, QString id)
{
    try {
        co_await _link.ingestE2e(std::move(stanza), std::move(id));
    } catch (const std::exception &e) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[push] e2e ingest failed: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[push] e2e ingest failed: unknown error"));
    }
}

QCoro::Task<> PushBridge::ingestPushInbox()
{
    // The local shared pointer keeps the waiter alive during the wait, even after the first call
    // resets the member.
    if (auto running = _pushInboxIngest) {
        (void)co_await running->wait(*_link.clock, std::nullopt);
        co_return;
    }
    auto intake = std::make_shared<ServiceWaiter<bool>>();
    // Set before the first suspension; a call arriving while the intake is suspended then finds it
    // and does not start a second one.
    _pushInboxIngest = intake;
    QPointer<PushBridge> self(this);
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
    // The member is cleared before the waiters are released, so a caller that triggers again
    // starts a new intake rather than joining a finished one.
    if (self && self->_pushInboxIngest == intake)
        self->_pushInboxIngest.reset();
    // Reached after success, failure or the bridge's destruction, since waiters would otherwise
    // hang. The value true only means that the intake is over.
    intake->complete(true);
}

QCoro::Task<> PushBridge::_runPushInboxIntake()
{
    QPointer<PushBridge> self(this);
    const QList<QVariantMap> entries = co_await OstrelPush::takePushInbox();
    if (!self || entries.isEmpty())
        co_return;
    const bool anyEncrypted = std::any_of(entries.cbegin(), entries.cend(), [](const QVariantMap &entry) {
        return !textOf(entry, QStringLiteral("e2e")).trimmed().isEmpty();
    });
    // One encrypted entry is enough to start the set-up, and it is requested once per batch,
    // before the loop reaches any entry.
    if (_active() && anyEncrypted && _link.startE2eBootstrap)
        _link.startE2eBootstrap();

    for (const QVariantMap &entry : entries) {
        ChatDatabase *db = _link.database;
        if (!self || !db)
            co_return;
        const QString id = textOf(entry, QStringLiteral("id")).trimmed();
        const QString from = _link.normalizeJid(textOf(entry, QStringLiteral("from")));
        const QString body = textOf(entry, QStringLiteral("body")).trimmed();
        // Skips entries without an id, a sender address or a body, and those from the own account.
        // This comes before decryption, so an encrypted entry also needs a body.
        if (id.isEmpty() || !from.contains(QLatin1Char('@')) || body.isEmpty() || from == _link.ownBareJid)
            continue;
        // A double such as 1700000000000.7 becomes 1700000000000; a missing or text timestamp
        // falls back to the current time.
        const qint64 time = integerPart(entry.value(QStringLiteral("ts"))).value_or(_link.clock->nowMs());

        const QString e2e = textOf(entry, QStringLiteral("e2e")).trimmed();
        if (!e2e.isEmpty()) {
            // Runs before the lookup below: if it stored the message under this id, no placeholder
            // is made.
            co_await _ingestPushE2e(e2e, id);
            if (!self)
                co_return;
        }
        // An id already known, as local or stanza id, is left untouched, so a repeated entry
        // neither overwrites a message nor bumps the chat twice.
        if ((co_await db->getByLocalId(id)) || (co_await db->getByStanzaId(id)))
            continue;
        if (!self)
            co_return;

        const std::optional<QString> active = _link.activeConversation ? _link.activeConversation() : std::nullopt;
        const bool open = active && *active == from;
        ChatMessage placeholder;
        placeholder.localId = id;
        placeholder.chatJid = from;
        placeholder.fromJid = from;
        placeholder.toJid = _link.ownBareJid;
        // "New message" gives an empty body with state "pending", while "See you at 5" is kept as
        // the body with state "ok".
        const bool hidden = body == kNewMessage;
        placeholder.body = hidden ? QString() : body;
        placeholder.decryptState = hidden ? QStringLiteral("pending") : QStringLiteral("ok");
        placeholder.timestamp = time;
        placeholder.isOutgoing = false;
        placeholder.isRead = open;
        placeholder.pushPreview = true;
        placeholder.deliveryStatus = 1;
        (void)co_await db->upsertMessage(placeholder);
        if (!self)
            co_return;
        // A message for the open chat was stored as read, so only other chats get the activity
        // bump.
        if (!open)
            co_await db->bumpSessionActivity(from, time, 1);
    }
}

} // namespace ostrel
