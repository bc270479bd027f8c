#include "crypto/e2e/e2e_inbox_drain.h"

#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "xmpp/xml_element.h"

#include <QDateTime>

#include <algorithm>
#include <utility>
#include <vector>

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
        qsizetype next = 0;
        while (next < rows.size()) {
            // Only rows already fetched are gathered; a row that cannot join a window is handled on its own.
            QList<Ready> window;
            while (next < rows.size() && window.size() < kBatchRows) {
                std::optional<Ready> ready = co_await _ready(rows[next]);
                if (!ready)
                    break;
                window << std::move(*ready);
                ++next;
            }
            if (!window.isEmpty()) {
                committed += co_await _drainWindow(std::move(window));
                continue;
            }
            const InboundCiphertext &row = rows[next++];
            if (co_await _guardedRowStep(row, _drainRow(row)))
                ++committed;
            co_await _settleAfterRow(row);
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
    Ready ready{row, *device, sessionKey, senderKey, *payload};
    auto after = _afterDecrypt(std::move(ready), decrypted);
    co_return co_await std::move(after);
}

QCoro::Task<bool> E2eInboxDrain::_afterDecrypt(Ready ready, std::optional<E2eWorkerDecrypted> decrypted)
{
    const InboundCiphertext &row = ready.row;
    const QString sender = bareOf(row.fromJid);
    const PeerDevice *device = &ready.device;
    const QString &sessionKey = ready.sessionKey;
    const std::optional<QString> &senderKey = ready.senderKey;
    const E2eRowPayload *payload = &ready.payload;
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

QCoro::Task<bool> E2eInboxDrain::_guardedRowStep(const InboundCiphertext &row, QCoro::Task<bool> step)
{
    // A step that throws leaves the row to the row-error rule.
    std::optional<QString> error;
    try {
        co_return co_await std::move(step);
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    co_await _rowError(row, *error);
    co_return false;
}

QCoro::Task<> E2eInboxDrain::_settleAfterRow(const InboundCiphertext &row)
{
    // A row that just stored its message decrypted leaves no preview to repair.
    if (!std::exchange(_rowStoredMessage, false))
        co_await _resolveOrphanedStub(row);
}

QCoro::Task<std::optional<E2eInboxDrain::Ready>> E2eInboxDrain::_ready(const InboundCiphertext &row)
{
    // Controls read or change earlier rows (edits, reactions, receipts, resend requests): never batched.
    if (row.isControl)
        co_return std::nullopt;
    const QString sender = bareOf(row.fromJid);
    const QString deviceKey = sender + QLatin1Char('/') + QString::number(row.senderDeviceId);
    std::optional<PeerDevice> device;
    if (const auto cached = _knownDevices.constFind(deviceKey); cached != _knownDevices.constEnd())
        device = *cached;
    else
        device = co_await _g(_db.findPeerDevice(sender, row.senderDeviceId));
    if (!device)
        co_return std::nullopt;
    _knownDevices.insert(deviceKey, *device);
    const std::optional<QString> senderKey = extractSenderKey(row.encryptedXml);
    QString sessionKey = senderKey.value_or(QString());
    if (!device->curve25519.isEmpty())
        sessionKey = device->curve25519;
    std::optional<E2eRowPayload> payload = extractPayloadForRid(row.encryptedXml, _ownDeviceId);
    if (!payload || sessionKey.isEmpty())
        co_return std::nullopt;
    co_return Ready{row, *device, sessionKey, senderKey, std::move(*payload)};
}

QCoro::Task<E2eInboxDrain::Decrypt> E2eInboxDrain::_decrypt(Ready ready)
{
    Decrypt out;
    try {
        out.value = co_await _g(_worker.decryptInbound(bareOf(ready.row.fromJid), ready.row.senderDeviceId,
                                                       ready.sessionKey, ready.payload.type, ready.payload.text));
    } catch (const E2eDrainStopped &) {
        throw;
    } catch (const std::exception &e) {
        out.error = QString::fromUtf8(e.what());
    }
    co_return out;
}

QCoro::Task<int> E2eInboxDrain::_drainWindow(QList<Ready> window)
{
    // Every decrypt of the window goes to the worker at once; it answers them in order.
    std::vector<QCoro::Task<Decrypt>> pending;
    pending.reserve(std::size_t(window.size()));
    for (const Ready &ready : window)
        pending.push_back(_decrypt(ready));
    std::vector<Decrypt> results;
    results.reserve(pending.size());
    std::optional<E2eDrainStopped> stopped;
    for (QCoro::Task<Decrypt> &task : pending) {
        try {
            results.push_back(co_await std::move(task));
        } catch (const E2eDrainStopped &) {
            stopped.emplace();
        }
    }
    if (stopped)
        throw *stopped;

    int committed = 0;
    Batch batch;
    for (qsizetype i = 0; i < window.size(); ++i) {
        Ready &ready = window[i];
        const InboundCiphertext &row = ready.row;
        Decrypt &result = results[std::size_t(i)];
        std::optional<E2eEnvelope> envelope;
        std::optional<ChatMessage> message;
        if (result.value) {
            const QString recipient = row.toJid.isEmpty() ? _ownBareJid : bareOf(row.toJid);
            const E2eKnownDevice known{ready.device.deviceId, ready.device.curve25519, ready.device.ed25519};
            try {
                E2eEnvelope parsed = parseEnvelope(result.value->plaintext);
                if (checkEnvelope(parsed, bareOf(row.fromJid), e2eOriginIdOf(row), recipient, known, ready.sessionKey)
                        .ok)
                    envelope = std::move(parsed);
            } catch (const std::exception &) {
            }
        }
        const bool batchable = envelope && (envelope->meta.kind == E2eKind::msg || envelope->meta.kind == E2eKind::session);
        if (batchable && envelope->meta.kind == E2eKind::msg) {
            // Built against the store as committed so far; a row that meets another row of the batch is built
            // again once the batch is stored.
            for (int round = 0; round < 2 && !message; ++round) {
                try {
                    ChatMessage built = co_await _g(_cb.buildMessage(row, *envelope, result.value->plaintext));
                    const bool meets = std::any_of(batch.rows.begin(), batch.rows.end(), [&](const BatchRow &b) {
                        return b.message && (b.message->localId == built.localId
                                             || (built.id > 0 && b.message->id == built.id));
                    });
                    if (meets && round == 0) {
                        auto commit = _commitBatch(std::exchange(batch, Batch{}));
                        committed += co_await std::move(commit);
                        continue;
                    }
                    message = std::move(built);
                } catch (const E2eDrainStopped &) {
                    throw;
                } catch (const std::exception &) {
                    break;
                }
            }
        }
        if (!batchable || (envelope->meta.kind == E2eKind::msg && !message)) {
            // Anything but a plain message or session envelope closes the batch and is handled on its own.
            auto commit = _commitBatch(std::exchange(batch, Batch{}));
            committed += co_await std::move(commit);
            if (result.error) {
                co_await _rowError(row, *result.error);
            } else {
                if (co_await _guardedRowStep(row, _afterDecrypt(ready, result.value)))
                    ++committed;
            }
            co_await _settleAfterRow(row);
            continue;
        }
        if (message)
            message->senderKeyPresent = ready.senderKey.has_value();
        const E2eWorkerSession session{result.value->bareJid, result.value->deviceId, result.value->sessionId};
        if (!batch.sessions.contains(session))
            batch.sessions << session;
        batch.rows << BatchRow{row, std::move(*envelope), std::move(message), session.sessionId,
                               ready.payload.type == E2eEncryptResult::kPreKeyMessage};
    }
    auto commit = _commitBatch(std::move(batch));
    committed += co_await std::move(commit);
    co_return committed;
}

QCoro::Task<int> E2eInboxDrain::_commitBatch(Batch batch)
{
    if (batch.rows.isEmpty())
        co_return 0;
    bool preKey = false;
    for (const BatchRow &b : batch.rows)
        preKey = preKey || (b.preKey && !_accountSavedFor.contains(b.sessionId));
    std::optional<DeviceIdentity> account;
    if (preKey)
        account = co_await _g(_db.getDeviceIdentity(_ownBareJid));
    const std::optional<QString> storedAccount = account ? std::optional<QString>(account->accountPickleEnc) : std::nullopt;
    if (_cb.beforeCommit)
        co_await _swallow(_cb.beforeCommit());

    // The pickles are taken after the last decrypt of the batch (and after any send meanwhile); the commit
    // follows without another wait, so no newer state is overwritten.
    std::vector<QCoro::Task<QString>> pickles;
    for (const E2eWorkerSession &s : batch.sessions)
        pickles.push_back(_worker.persistSession(s.bareJid, s.deviceId, s.sessionId));
    std::optional<QCoro::Task<QString>> accountPickle;
    if (account)
        accountPickle.emplace(_worker.persistAccount());
    QList<OlmSession> sessions;
    const qint64 now = _now();
    for (qsizetype i = 0; i < batch.sessions.size(); ++i) {
        const E2eWorkerSession &s = batch.sessions[i];
        try {
            OlmSession row;
            row.bareJid = s.bareJid;
            row.deviceId = s.deviceId;
            row.sessionId = s.sessionId;
            row.sessionPickleEnc = co_await _g(std::move(pickles[std::size_t(i)]));
            row.lastUsed = now;
            row.lastDecryptedAt = now;
            sessions << row;
        } catch (const E2eDrainStopped &) {
            throw;
        } catch (const std::exception &) {
            // No longer held (freed past the per-device cap): nothing to keep of it.
        }
    }
    std::optional<QString> failure;
    try {
        if (accountPickle)
            account->accountPickleEnc = co_await _g(std::move(*accountPickle));
        QList<InboundBatchEntry> entries;
        for (const BatchRow &b : batch.rows)
            entries << InboundBatchEntry{b.row.id, b.message};
        co_await _g(_db.commitDecryptedBatch(std::move(entries), sessions, account));
    } catch (const E2eDrainStopped &) {
        throw;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }

    if (failure) {
        // The worker is ahead of the store: put its sessions (and the account) back to what the store holds, so
        // the rows, still unprocessed, read again on a later pass.
        try {
            QStringList ids;
            for (const E2eWorkerSession &s : batch.sessions)
                ids << s.sessionId;
            const QList<OlmSession> stored = co_await _g(_db.getOlmSessionsById(ids));
            QList<E2eStoredSession> reload;
            for (const E2eWorkerSession &s : batch.sessions) {
                E2eStoredSession one{s.bareJid, s.deviceId, s.sessionId, std::nullopt, std::nullopt, std::nullopt};
                for (const OlmSession &row : stored) {
                    if (row.sessionId == s.sessionId) {
                        one.pickle = row.sessionPickleEnc;
                        one.lastUsed = row.lastUsed;
                        one.lastDecryptedAt = row.lastDecryptedAt;
                    }
                }
                reload << one;
            }
            co_await _g(_worker.reloadSessions(reload, storedAccount));
        } catch (const E2eDrainStopped &) {
            throw;
        } catch (const std::exception &) {
        }
        for (const BatchRow &b : batch.rows) {
            co_await _rowError(b.row, *failure);
            co_await _resolveOrphanedStub(b.row);
        }
        co_return 0;
    }

    if (account) {
        for (const BatchRow &b : batch.rows)
            _accountSavedFor.insert(b.sessionId);
    }
    // Published only now that every row of the batch is stored.
    for (const BatchRow &b : batch.rows) {
        if (b.message) {
            if (_cb.onMessage)
                co_await _swallow(_cb.onMessage(b.envelope, b.row, *b.message));
        } else {
            co_await _resolveOrphanedStub(b.row);
        }
    }
    co_return int(batch.rows.size());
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
