#include "crypto/e2e/e2e_inbox_drain.h"

#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "xmpp/xml_element.h"

#include <QDateTime>

#include <utility>

namespace ostrel {

namespace {

const QString kOk = QStringLiteral("ok");
const QString kFailed = QStringLiteral("failed");
const QString kNotForThisDevice = QStringLiteral("notForThisDevice");

QString bareOf(const QString &address)
{
    return address.section(QLatin1Char('/'), 0, 0);
}

bool givesUp(const InboundCiphertext &row)
{
    return row.attempts + 1 >= E2eInboxDrain::kGiveUpAttempts;
}

} // namespace

QString e2eDedupeKey(const QString &fromBare, const QString &originId)
{
    return fromBare + QLatin1Char('|') + originId;
}

QString e2eOriginIdOf(const InboundCiphertext &row)
{
    const qsizetype bar = row.dedupeKey.lastIndexOf(QLatin1Char('|'));
    return bar < 0 ? row.dedupeKey : row.dedupeKey.mid(bar + 1);
}

std::optional<E2eRowPayload> extractPayloadForRid(const QString &encryptedXml, qint64 deviceId)
{
    const auto encrypted = xmpp::XmlElement::parse(encryptedXml);
    if (!encrypted)
        return std::nullopt;
    for (const xmpp::XmlElement &child : encrypted->children()) {
        if (child.name() != u"payload")
            continue;
        bool ok = false;
        const qint64 rid = child.attribute(u"rid").trimmed().toLongLong(&ok);
        if (!ok || rid != deviceId)
            continue;
        const QString text = child.innerText().trimmed();
        if (text.isEmpty())
            continue;
        bool typeOk = false;
        const int type = child.attribute(u"t").trimmed().toInt(&typeOk);
        return E2eRowPayload{text, typeOk ? type : 0};
    }
    return std::nullopt;
}

std::optional<QString> extractSenderKey(const QString &encryptedXml)
{
    const auto encrypted = xmpp::XmlElement::parse(encryptedXml);
    if (!encrypted)
        return std::nullopt;
    const QString key = encrypted->attribute(u"sender_key");
    if (key.isEmpty())
        return std::nullopt;
    return key;
}

E2eInboxDrain::~E2eInboxDrain()
{
    *_alive = false;
}

E2eInboxDrain::E2eInboxDrain(ChatDatabase &db, E2eWorker &worker, std::function<qint64()> nowMs)
    : _db(db), _worker(worker),
      _now(nowMs ? std::move(nowMs) : std::function<qint64()>([] { return QDateTime::currentMSecsSinceEpoch(); }))
{
}

bool E2eInboxDrain::_isOld(const InboundCiphertext &row) const
{
    return _now() - row.serverOrder > kOldRowMs;
}

QCoro::Task<> E2eInboxDrain::_swallow(QCoro::Task<> task)
{
    try {
        co_await _g(std::move(task));
    } catch (const E2eDrainStopped &) {
        throw;
    } catch (...) {
    }
}

QCoro::Task<> E2eInboxDrain::_askResend(const InboundCiphertext &row)
{
    if (_cb.requestResend)
        co_await _swallow(_cb.requestResend(row));
}

QCoro::Task<int> E2eInboxDrain::drain(E2eDrainCallbacks callbacks, QString ownBareJid, qint64 ownDeviceId)
{
    _cb = std::move(callbacks);
    _ownBareJid = bareOf(ownBareJid);
    _ownDeviceId = ownDeviceId;
    _knownDevices.clear();
    _accountSavedFor.clear();
    int committed = 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const qint64 before = co_await _g(_db.pendingInboundCount());
        if (before == 0)
            break;
        const QList<InboundCiphertext> rows = co_await _g(_db.getPendingInbound());
        for (const InboundCiphertext &row : rows) {
            std::optional<QString> error;
            try {
                if (co_await _drainRow(row))
                    ++committed;
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            }
            if (error)
                co_await _rowError(row, *error);
            // A row that just stored its message decrypted leaves no preview to repair.
            if (!std::exchange(_rowStoredMessage, false))
                co_await _resolveOrphanedStub(row);
        }
        const qint64 after = co_await _g(_db.pendingInboundCount());
        if (after >= before)
            break;
    }
    co_return committed;
}

QCoro::Task<> E2eInboxDrain::_rowError(InboundCiphertext row, QString error)
{
    if (!givesUp(row)) {
        co_await _g(_db.markInboundFailed(row.id, QStringLiteral("drain error: ") + error));
        co_return;
    }
    if (row.isControl) {
        co_await _g(_db.markInboundProcessed(row.id));
        co_return;
    }
    co_await _g(_db.commitPlaceholder(row.id, _cb.buildPlaceholder(row, kFailed)));
    co_await _askResend(row);
}

QCoro::Task<OlmSession> E2eInboxDrain::_sessionRow(QString bareJid, qint64 deviceId, QString sessionId,
                                                   std::optional<QString> pickle)
{
    OlmSession session;
    session.bareJid = bareJid;
    session.deviceId = deviceId;
    session.sessionId = sessionId;
    if (pickle)
        session.sessionPickleEnc = *pickle;
    else
        session.sessionPickleEnc = co_await _g(_worker.persistSession(bareJid, deviceId, sessionId));
    const qint64 now = _now();
    session.lastUsed = now;
    session.lastDecryptedAt = now;
    co_return session;
}

QCoro::Task<std::optional<DeviceIdentity>> E2eInboxDrain::_accountAfterPreKey(int payloadType, QString sessionId)
{
    // A session already committed in this run had the account saved with it.
    if (payloadType != E2eEncryptResult::kPreKeyMessage || _accountSavedFor.contains(sessionId))
        co_return std::nullopt;
    std::optional<DeviceIdentity> identity = co_await _g(_db.getDeviceIdentity(_ownBareJid));
    if (!identity)
        co_return std::nullopt;
    identity->accountPickleEnc = co_await _g(_worker.persistAccount());
    co_return identity;
}

QCoro::Task<> E2eInboxDrain::_retakePickles(OlmSession &session, std::optional<DeviceIdentity> &account)
{
    if (_cb.beforeCommit)
        co_await _swallow(_cb.beforeCommit());
    // A send may have advanced the session (or a publish the account) since the decrypt: the pickles are taken
    // again now, and the commit follows without another await, so no newer state is overwritten.
    try {
        session.sessionPickleEnc =
            co_await _g(_worker.persistSession(session.bareJid, session.deviceId, session.sessionId));
    } catch (const E2eDrainStopped &) {
        throw;
    } catch (const std::exception &) {
        // The session is no longer held: the pickle of the decrypt stays.
    }
    if (account)
        account->accountPickleEnc = co_await _g(_worker.persistAccount());
}

void E2eInboxDrain::_noteAccountSaved(const std::optional<DeviceIdentity> &account, const OlmSession &session)
{
    if (account)
        _accountSavedFor.insert(session.sessionId);
}

QCoro::Task<bool> E2eInboxDrain::_drainRow(InboundCiphertext row)
{
    const QString sender = bareOf(row.fromJid);
    const QString deviceKey = sender + QLatin1Char('/') + QString::number(row.senderDeviceId);
    std::optional<PeerDevice> device;
    if (const auto cached = _knownDevices.constFind(deviceKey); cached != _knownDevices.constEnd())
        device = *cached;
    else
        device = co_await _g(_db.findPeerDevice(sender, row.senderDeviceId));
    if (!device) {
        if (_cb.refreshUnknownSender)
            co_await _swallow(_cb.refreshUnknownSender(sender, row.senderDeviceId));
        device = co_await _g(_db.findPeerDevice(sender, row.senderDeviceId));
    }
    const std::optional<QString> senderKey = extractSenderKey(row.encryptedXml);
    if (device)
        _knownDevices.insert(deviceKey, *device);
    QString sessionKey = senderKey.value_or(QString());
    if (device && !device->curve25519.isEmpty())
        sessionKey = device->curve25519;

    const std::optional<E2eRowPayload> payload = extractPayloadForRid(row.encryptedXml, _ownDeviceId);
    if (!payload) {
        if (!device)
            co_return co_await _giveUpOrRetryUnverifiable(row);
        if (row.isControl) {
            co_await _g(_db.markInboundProcessed(row.id));
            co_return false;
        }
        co_await _askResend(row);
        co_await _g(_db.commitPlaceholder(row.id, _cb.buildPlaceholder(row, kNotForThisDevice)));
        co_return true;
    }
    // Only a device of the sender's verified list is ever decrypted from: nothing else may open a session or
    // spend a one-time key.
    if (!device || sessionKey.isEmpty())
        co_return co_await _giveUpOrRetryUnverifiable(row);

    const std::optional<E2eWorkerDecrypted> decrypted =
        co_await _g(_worker.decryptInbound(sender, row.senderDeviceId, sessionKey, payload->type, payload->text,
                                           true));
    if (!decrypted) {
        if (!givesUp(row)) {
            co_await _g(_db.markInboundFailed(row.id, QStringLiteral("no session could decrypt (wedged)")));
        } else if (row.isControl) {
            co_await _g(_db.markInboundProcessed(row.id));
        } else {
            co_await _askResend(row);
            co_await _g(_db.commitPlaceholder(row.id, _cb.buildPlaceholder(row, kFailed)));
        }
        if (_cb.onWedged)
            co_await _swallow(_cb.onWedged(row));
        co_return false;
    }

    // From here the message key is spent: the advanced session is committed whatever the envelope says.
    OlmSession session = co_await _sessionRow(sender, row.senderDeviceId, decrypted->sessionId, decrypted->pickle);
    std::optional<DeviceIdentity> account = co_await _accountAfterPreKey(payload->type, decrypted->sessionId);
    const QString recipient = row.toJid.isEmpty() ? _ownBareJid : bareOf(row.toJid);
    const E2eKnownDevice known{device->deviceId, device->curve25519, device->ed25519};

    E2eEnvelope envelope;
    std::optional<QString> spent;
    E2eEnvelopeCheck check;
    try {
        envelope = parseEnvelope(decrypted->plaintext);
        check = checkEnvelope(envelope, sender, e2eOriginIdOf(row), recipient, known, sessionKey);
        if (!check.ok)
            spent = QStringLiteral("envelope check failed: ") + check.reason;
    } catch (const std::exception &e) {
        spent = QStringLiteral("drain error: ") + QString::fromUtf8(e.what());
    }
    if (spent) {
        // Decrypted but unusable: a retry could not read it again (the key is spent), so the row gives up now,
        // as an unverifiable one does.
        co_await _retakePickles(session, account);
        co_await _g(_db.commitSessionOnly(row.id, session, account));
        _noteAccountSaved(account, session);
        if (!row.isControl)
            co_await _askResend(row);
        (void)co_await _giveUpUnverifiable(row);
        co_return false;
    }

    switch (envelope.meta.kind) {
    case E2eKind::msg: {
        ChatMessage message;
        bool dropped = false;
        bool unreadable = false;
        try {
            message = co_await _g(_cb.buildMessage(row, envelope, decrypted->plaintext));
        } catch (const E2eContentDropped &) {
            dropped = true;
        } catch (const std::exception &) {
            unreadable = true;
        }
        if (dropped || unreadable) {
            // The key is spent: the session is kept and the row is settled now. Content the merge dropped (a
            // conversation deleted after the message's time, a copy that changes nothing) leaves no trace.
            co_await _retakePickles(session, account);
        co_await _g(_db.commitSessionOnly(row.id, session, account));
            _noteAccountSaved(account, session);
            if (unreadable && !row.isControl) {
                co_await _g(_db.commitPlaceholder(row.id, _cb.buildPlaceholder(row, kFailed)));
                co_await _askResend(row);
            }
            co_return false;
        }
        message.senderKeyPresent = senderKey.has_value();
        co_await _retakePickles(session, account);
        co_await _g(_db.commitDecryptedInbound(row.id, message, session, account));
        _noteAccountSaved(account, session);
        _rowStoredMessage = true;
        if (_cb.onMessage)
            co_await _swallow(_cb.onMessage(envelope, row, message));
        co_return true;
    }
    case E2eKind::call:
        if (_cb.onSignal)
            co_await _swallow(_cb.onSignal(envelope, row));
        co_await _retakePickles(session, account);
        co_await _g(_db.commitSessionOnly(row.id, session, account));
        _noteAccountSaved(account, session);
        co_return true;
    case E2eKind::session:
        co_await _retakePickles(session, account);
        co_await _g(_db.commitSessionOnly(row.id, session, account));
        _noteAccountSaved(account, session);
        co_return true;
    case E2eKind::edit:
    case E2eKind::receipt:
    case E2eKind::displayed:
    case E2eKind::reaction:
    case E2eKind::resend:
        if (_cb.onControl)
            co_await _swallow(_cb.onControl(envelope, row));
        co_await _retakePickles(session, account);
        co_await _g(_db.commitSessionOnly(row.id, session, account));
        _noteAccountSaved(account, session);
        co_return true;
    }
    co_return false;
}

QCoro::Task<bool> E2eInboxDrain::_giveUpOrRetryUnverifiable(InboundCiphertext row)
{
    if (!_isOld(row) && !givesUp(row)) {
        co_await _g(_db.markInboundFailed(row.id, QStringLiteral("sender device not MSK-verified")));
        co_return false;
    }
    if (!row.isControl)
        co_await _askResend(row);
    co_return co_await _giveUpUnverifiable(row);
}

QCoro::Task<bool> E2eInboxDrain::_giveUpUnverifiable(InboundCiphertext row)
{
    const QString originId = e2eOriginIdOf(row);
    if (!row.isControl && !originId.isEmpty()) {
        if (co_await _g(_db.getByLocalId(originId))) {
            co_await _g(_db.commitPlaceholder(row.id, _cb.buildPlaceholder(row, kFailed)));
            co_await _g(_db.deleteInboundCiphertext(row.id));
            co_return true;
        }
    }
    co_await _g(_db.deleteInboundCiphertext(row.id));
    co_return false;
}

QCoro::Task<> E2eInboxDrain::_resolveOrphanedStub(InboundCiphertext row)
{
    const std::optional<InboundCiphertext> now = co_await _g(_db.getInboundCiphertext(row.id));
    if (now && !now->processed)
        co_return;
    const QString originId = e2eOriginIdOf(row);
    if (originId.isEmpty())
        co_return;
    std::optional<ChatMessage> stored = co_await _g(_db.getByLocalId(originId));
    if (!stored || !stored->pushPreview || stored->decryptState != QLatin1String("pending"))
        co_return;
    stored->pushPreview = false;
    stored->decryptState = kFailed;
    (void)co_await _g(_db.upsertMessage(*stored));
}

} // namespace ostrel
