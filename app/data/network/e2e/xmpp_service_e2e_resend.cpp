// Asking peers to send again what this device could not read, answering such requests, the periodic sweep
// of unreadable messages, and the repair of a pairwise session that no longer decrypts.
#include "data/network/e2e/xmpp_service_e2e_resend.h"

#include "data/network/e2e/xmpp_service_e2e.h"

#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"

#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <array>

namespace ostrel {

namespace {

QString bareOf(const QString &address)
{
    return address.trimmed().section(QLatin1Char('/'), 0, 0);
}

QString freshId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

E2eResend::E2eResend(E2eLayerBase base, Link link) : _base(std::move(base)), _link(std::move(link))
{
    _setUpResendTimers();
}

E2eResend::~E2eResend() = default;

qint64 E2eResend::resendBackoffMs(int timesRequested)
{
    static constexpr std::array<qint64, 5> kBackoff{300000, 900000, 3600000, 21600000, 86400000};
    const int i = std::clamp(timesRequested, 0, int(kBackoff.size()) - 1);
    return kBackoff[size_t(i)];
}

void E2eResend::_setUpResendTimers()
{
    _resendFlushTimer = std::make_unique<QTimer>();
    _resendFlushTimer->setSingleShot(true);
    _resendFlushTimer->setTimerType(Qt::PreciseTimer);
    _resendFlushTimer->callOnTimeout([this] { _base.faces.spawn(_flushResendRequests(), QStringLiteral("[e2e]")); });
    _undecryptedSweepTimer = std::make_unique<QTimer>();
    _undecryptedSweepTimer->setInterval(kUndecryptedSweep);
    _undecryptedSweepTimer->callOnTimeout([this] { _base.faces.spawn(_retryUndecrypted(), QStringLiteral("[e2e]")); });
}

bool E2eResend::hasPendingResendRequests() const
{
    return std::any_of(pendingResendIds.cbegin(), pendingResendIds.cend(),
                       [](const QStringList &ids) { return !ids.isEmpty(); });
}

void E2eResend::scheduleResendFlush(std::chrono::milliseconds delay)
{
    _resendFlushTimer->start(delay);
}

std::optional<std::chrono::milliseconds> E2eResend::resendFlushRemaining() const
{
    if (!_resendFlushTimer->isActive())
        return std::nullopt;
    return std::chrono::milliseconds(_resendFlushTimer->remainingTime());
}

void E2eResend::retryUndecrypted()
{
    _base.faces.spawn(_retryUndecrypted(), QStringLiteral("[e2e]"));
}

void E2eResend::_startDecryptRetryTimer()
{
    _undecryptedSweepTimer->start();
}

bool E2eResend::undecryptedSweepArmed() const
{
    return _undecryptedSweepTimer->isActive();
}

// --- the requesting side

QCoro::Task<> E2eResend::_requestResend(InboundCiphertext row)
{
    if (row.isControl)
        co_return;
    // The row goes, so that the copy sent again is queued afresh.
    const std::shared_ptr<bool> alive = _base.alive;
    auto remove = _base.database()->deleteInboundCiphertext(row.id);
    co_await std::move(remove);
    if (!*alive)
        co_return;
    _requestResendFor(row.fromJid, e2eOriginIdOf(row));
}

void E2eResend::_requestResendFor(const QString &address, const QString &id)
{
    const QString peer = bareOf(address);
    if (peer.isEmpty() || id.isEmpty() || peer == bareOf(_base.ownBareJid()))
        return;
    const int count = resendRequestCount.value(id, 0);
    if (count >= kResendMaxRequests)
        return;
    const qint64 now = _base.now();
    if (resendNextAllowedAt.value(id, 0) > now)
        return;
    resendRequestCount.insert(id, count + 1);
    resendNextAllowedAt.insert(id, now + resendBackoffMs(count));
    QStringList &ids = pendingResendIds[peer];
    if (!ids.contains(id))
        ids << id;
    if (!pendingResendPeers.contains(peer))
        pendingResendPeers << peer;
    _log(false, QStringLiteral("[e2e] resend wanted from %1 for %2").arg(peer, id));
    scheduleResendFlush(kResendBurst);
}

QCoro::Task<> E2eResend::_flushResendRequests()
{
    if (!_base.sessionReady() || !hasPendingResendRequests())
        co_return;
    const std::shared_ptr<bool> alive = _base.alive;
    const qint64 now = _base.now();
    qint64 shortestWait = kResendPeerSpacingMs;
    const QStringList peers = pendingResendPeers;
    for (const QString &peer : peers) {
        const QStringList ids = pendingResendIds.value(peer);
        if (ids.isEmpty()) {
            pendingResendIds.remove(peer);
            pendingResendPeers.removeAll(peer);
            continue;
        }
        const auto last = resendRequestSentAt.constFind(peer);
        if (last != resendRequestSentAt.constEnd() && now - *last < kResendPeerSpacingMs) {
            shortestWait = std::min(shortestWait, kResendPeerSpacingMs - (now - *last));
            continue;
        }
        resendRequestSentAt.insert(peer, now);
        try {
            auto sync = _link.syncPeerDevices(peer);
            (void)co_await std::move(sync);
        } catch (const std::exception &e) {
            if (!*alive)
                co_return;
            _log(true, QStringLiteral("[e2e] device refresh before resend request to %1 failed: %2")
                           .arg(peer, QString::fromUtf8(e.what())));
        }
        if (!*alive)
            co_return;
        const QString id = freshId();
        const QString envelope =
            buildEnvelope(buildResendRequest(ids), _base.ownBareJid(), id, E2eKind::resend, peer, _base.now());
        try {
            auto send = _link.sendWithResync(envelope, id, peer, true);
            (void)co_await std::move(send);
            if (!*alive)
                co_return;
            ++resendRequestsSent;
            // Ids queued while the request was on its way stay for the next one.
            QStringList &left = pendingResendIds[peer];
            for (const QString &sent : ids)
                left.removeAll(sent);
            if (left.isEmpty()) {
                pendingResendIds.remove(peer);
                pendingResendPeers.removeAll(peer);
            }
        } catch (const std::exception &e) {
            if (!*alive)
                co_return;
            _log(true, QStringLiteral("[e2e] resend request to %1 failed: %2").arg(peer, QString::fromUtf8(e.what())));
        }
    }
    if (hasPendingResendRequests())
        scheduleResendFlush(std::chrono::milliseconds(shortestWait + 1000));
}

QCoro::Task<> E2eResend::_retryUndecrypted()
{
    if (!_base.sessionReady() || !_base.database())
        co_return;
    const std::shared_ptr<bool> alive = _base.alive;
    auto read = _base.database()->getUndecryptedIncoming();
    const QList<ChatMessage> rows = co_await std::move(read);
    if (!*alive)
        co_return;
    const qint64 now = _base.now();
    for (const ChatMessage &m : rows) {
        if (now - m.timestamp > kSweepMaxAgeMs || m.wireFormat != u"e2e")
            continue;
        _requestResendFor(m.fromJid.isEmpty() ? m.chatJid : m.fromJid, m.localId);
    }
}

// --- the answering side

QCoro::Task<> E2eResend::_onE2eResendRequest(E2eEnvelope envelope)
{
    QStringList ids;
    for (const QString &id : parseResendRequest(envelope.content))
        if (!ids.contains(id))
            ids << id;
    if (ids.isEmpty())
        co_return;
    const QString requester = bareOf(envelope.meta.from);
    if (requester.isEmpty() || requester == bareOf(_base.ownBareJid()))
        co_return;
    const std::shared_ptr<bool> alive = _base.alive;
    QList<ChatMessage> collected;
    for (const QString &id : ids) {
        if (resendAnswerCount.value(id, 0) >= kResendMaxAnswers)
            continue;
        auto read = _base.database()->getByLocalId(id);
        const std::optional<ChatMessage> message = co_await std::move(read);
        if (!*alive)
            co_return;
        // Only our own encrypted message of the conversation with the requester is ever sent again, and only
        // a recent one: the devices listed now need not be those it was first sent to.
        if (!message || !message->isOutgoing || bareOf(message->chatJid) != requester || message->wireFormat != u"e2e")
            continue;
        if (_base.now() - message->timestamp > kSweepMaxAgeMs) {
            _log(true, QStringLiteral("[e2e] resend of %1 to %2 refused: older than the resend window").arg(id, requester));
            continue;
        }
        collected << *message;
    }
    if (collected.isEmpty()) {
        _log(true, QStringLiteral("[e2e] resend request from %1 names nothing of ours to send").arg(requester));
        co_return;
    }
    try {
        auto sync = _link.syncPeerDevices(requester);
        (void)co_await std::move(sync);
    } catch (const std::exception &e) {
        if (!*alive)
            co_return;
        _log(true, QStringLiteral("[e2e] device refresh before resend to %1 failed: %2")
                       .arg(requester, QString::fromUtf8(e.what())));
    }
    if (!*alive)
        co_return;
    // After a master-key change that the user has not confirmed, the requester's devices may be anyone's.
    auto readIdentity = _base.database()->getAccountIdentity(requester);
    const std::optional<AccountIdentity> identity = co_await std::move(readIdentity);
    if (!*alive)
        co_return;
    if (identity && identity->changedAt) {
        _log(true, QStringLiteral("[e2e] resend request from %1 ignored: its master key changed and is not confirmed")
                       .arg(requester));
        co_return;
    }
    for (const ChatMessage &m : collected) {
        if (!*alive)
            co_return;
        if (resendAnswerCount.value(m.localId, 0) >= kResendMaxAnswers)
            continue;
        resendAnswerCount.insert(m.localId, resendAnswerCount.value(m.localId, 0) + 1);
        auto resend = _resendE2eMessage(requester, m);
        co_await std::move(resend);
    }
}

QCoro::Task<> E2eResend::_resendE2eMessage(QString requester, ChatMessage message)
{
    const std::shared_ptr<bool> alive = _base.alive;
    try {
        const QString envelope = buildEnvelope(e2eMessageContent(requester, message), _base.ownBareJid(),
                                               message.localId, E2eKind::msg, requester, message.timestamp);
        auto send = _link.sendWithResync(envelope, message.localId, requester, false);
        (void)co_await std::move(send);
        if (*alive)
            _log(false, QStringLiteral("[e2e] resent %1 to %2").arg(message.localId, requester));
    } catch (const std::exception &e) {
        if (*alive)
            _log(true, QStringLiteral("[e2e] resend of %1 to %2 failed: %3")
                           .arg(message.localId, requester, QString::fromUtf8(e.what())));
    }
}

// --- session repair

QCoro::Task<> E2eResend::_onE2eWedged(InboundCiphertext row)
{
    const QString sender = bareOf(row.fromJid);
    const QString key = sender + QLatin1Char('/') + QString::number(row.senderDeviceId);
    const qint64 now = _base.now();
    _log(true, QStringLiteral("[e2e] no session of %1 could decrypt").arg(key));
    const auto last = lastRepairAt.constFind(key);
    if (last != lastRepairAt.constEnd() && now - *last < kRepairIntervalMs)
        co_return;
    lastRepairAt.insert(key, now);
    if (!_link.worker() || !_link.otkClient() || sender.isEmpty())
        co_return;
    const std::shared_ptr<bool> alive = _base.alive;
    try {
        auto repair = _repairWedgedSession(row, key);
        co_await std::move(repair);
    } catch (const std::exception &e) {
        if (*alive)
            _log(true, QStringLiteral("[e2e] wedged recovery failed for %1: %2").arg(key, QString::fromUtf8(e.what())));
    }
}

QCoro::Task<> E2eResend::_repairWedgedSession(InboundCiphertext row, QString key)
{
    const QString sender = bareOf(row.fromJid);
    const qint64 deviceId = row.senderDeviceId;
    const std::shared_ptr<bool> alive = _base.alive;
    auto readDevices = _base.database()->getActivePeerDevices(sender);
    const QList<PeerDevice> devices = co_await std::move(readDevices);
    if (!*alive)
        co_return;
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const PeerDevice &d) { return d.deviceId == deviceId; });
    if (device == devices.end()) {
        _log(true, QStringLiteral("[e2e] wedged recovery for %1: device not active").arg(key));
        co_return;
    }
    const PeerDevice target = *device;
    auto claim = _link.otkClient()->claim(newE2eIqId(), {{sender, QString::number(deviceId)}}, _link.serverJid());
    const QList<E2eClaimedKey> keys = co_await std::move(claim);
    if (!*alive)
        co_return;
    const auto claimed = std::find_if(keys.begin(), keys.end(), [&](const E2eClaimedKey &k) {
        return bareOf(k.jid) == sender && k.rid == QString::number(deviceId);
    });
    if (claimed == keys.end()) {
        _log(true, QStringLiteral("[e2e] wedged recovery for %1: no key claimed").arg(key));
        co_return;
    }
    // A key without the device's own signature is not that device's key.
    if (!verifyDeviceSignature(target.ed25519, claimed->key, claimed->sig))
        throw E2eException(QStringLiteral("E2E: claimed key fails its signature"));
    E2eWorker *worker = _link.worker();
    auto open = worker->createOutboundSession(sender, deviceId, target.curve25519, claimed->key);
    const E2eWorkerSession session = co_await std::move(open);
    if (!*alive)
        co_return;
    // The announcement must travel over the new session (sending would otherwise keep to the old one), so
    // that the peer opens it and answers over it.
    const QString id = freshId();
    const QString envelope = buildEnvelope(QString(), _base.ownBareJid(), id, E2eKind::session, sender, _base.now());
    auto encrypt = worker->encryptWithSession(sender, deviceId, session.sessionId, envelope);
    const E2eWorkerEncrypted encrypted = co_await std::move(encrypt);
    if (!*alive)
        co_return;
    auto pickle = worker->persistSession(sender, deviceId, session.sessionId);
    const QString pickled = co_await std::move(pickle);
    if (!*alive)
        co_return;
    OlmSession stored;
    stored.bareJid = sender;
    stored.deviceId = deviceId;
    stored.sessionId = session.sessionId;
    stored.sessionPickleEnc = pickled;
    stored.lastUsed = _base.now();
    auto save = _base.database()->saveOlmSession(stored);
    co_await std::move(save);
    if (!*alive)
        co_return;
    auto curve = _link.ownCurve25519(worker);
    const QString ownCurve = co_await std::move(curve);
    if (!*alive || !_link.deviceId())
        co_return;
    if (!_base.sessionReady())
        throw E2eException(QStringLiteral("E2E: not connected"));
    const E2ePayload payload{encrypted.message, deviceId, encrypted.type};
    _base.sendSignal(buildE2eMessageStanza(buildEncryptedElement({payload}, ownCurve, *_link.deviceId()), id, true, sender));
    ++sessionRepairs;
    _log(false, QStringLiteral("[e2e] repaired session with %1").arg(key));
}

} // namespace ostrel
