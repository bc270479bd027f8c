#include "crypto/e2e/e2e_inbox_drain.h"

#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "xmpp/xml_element.h"

#include <QDateTime>

#include <algorithm>
#include <deque>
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

// Whether a built message stands for one of `stored` (the same message, or the same stored row).
bool meetsAny(const QList<ChatMessage> &stored, const ChatMessage &built)
{
    return std::any_of(stored.begin(), stored.end(), [&](const ChatMessage &m) {
        return m.localId == built.localId || (built.id > 0 && m.id == built.id);
    });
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

namespace {

std::optional<E2eRowPayload> payloadIn(const xmpp::XmlElement &encrypted, qint64 deviceId)
{
    for (const xmpp::XmlElement &child : encrypted.children()) {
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

std::optional<QString> senderKeyOf(const xmpp::XmlElement &encrypted)
{
    const QString key = encrypted.attribute(u"sender_key");
    if (key.isEmpty())
        return std::nullopt;
    return key;
}

} // namespace

std::optional<E2eRowPayload> extractPayloadForRid(const QString &encryptedXml, qint64 deviceId)
{
    const auto encrypted = xmpp::XmlElement::parse(encryptedXml);
    if (!encrypted)
        return std::nullopt;
    return payloadIn(*encrypted, deviceId);
}

std::optional<QString> extractSenderKey(const QString &encryptedXml)
{
    const auto encrypted = xmpp::XmlElement::parse(encryptedXml);
    if (!encrypted)
        return std::nullopt;
    return senderKeyOf(*encrypted);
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
    _ownRequests.clear();
    _posted.clear();
    _leftOver.clear();
    _accountLeftOver = false;
    _failed.clear();
    _failedRows.clear();
    _splitRows.clear();
    _startedThisRun.clear();
    int committed = 0;
    // The count after a pass is the count before the next one.
    std::optional<qint64> counted;
    int pass = 0;
    while (pass < kMaxPasses) {
        qint64 before = 0;
        if (counted)
            before = *counted;
        else
            before = co_await _g(_db.pendingInboundCount());
        if (before == 0)
            break;
        QList<InboundCiphertext> rows = co_await _g(_db.getPendingInbound());
        _pass = Pass{pass, before, std::move(rows), 0, std::nullopt};
        // A segment may read on into later passes; `_pass` is the one it ended in.
        while (_pass.next < _pass.rows.size()) {
            // Only rows already fetched are gathered; a row that cannot join a segment is handled on its own.
            // Each row's decrypt goes to the worker as soon as the row is found ready.
            // The first batch goes to the worker before the rest is read, so it decrypts while they are.
            std::deque<Flight> segment;
            bool gathering = true;
            while (gathering && _pass.next < _pass.rows.size()) {
                std::vector<Ready> gathered;
                QList<qint64> ids;
                const std::size_t cap = segment.empty() ? std::size_t(kBatchRows) : std::size_t(_pass.rows.size());
                while (_pass.next < _pass.rows.size() && gathered.size() < cap) {
                    std::optional<Ready> ready;
                    if (segment.empty()) {
                        ready = co_await _ready(_pass.rows[_pass.next]);
                    } else {
                        try {
                            ready = co_await _ready(_pass.rows[_pass.next]);
                        } catch (const E2eDrainStopped &) {
                            throw;
                        } catch (const std::exception &) {
                            // Met again, with nothing in the worker, by this loop.
                        }
                    }
                    if (!ready) {
                        gathering = false;
                        break;
                    }
                    ids << ready->row.id;
                    gathered.push_back(std::move(*ready));
                    ++_pass.next;
                }
                if (segment.empty()) {
                    co_await _markStarted(ids);
                } else {
                    try {
                        co_await _markStarted(ids);
                    } catch (const E2eDrainStopped &) {
                        throw;
                    } catch (const std::exception &) {
                        // Not marked, so not sent: the rows already in the worker are drained first, and these
                        // are met again.
                        _pass.next -= qsizetype(gathered.size());
                        break;
                    }
                }
                for (Ready &ready : gathered)
                    segment.push_back(_send(std::move(ready)));
            }
            if (!segment.empty()) {
                auto run = _drainSegment(std::move(segment), 0, true);
                committed += co_await std::move(run);
                continue;
            }
            const InboundCiphertext row = _pass.rows[_pass.next++];
            if (co_await _guardedRowStep(row, _drainRow(row)))
                ++committed;
            co_await _settleAfterRow(row);
        }
        qint64 after = 0;
        if (_pass.after)
            after = *_pass.after;
        else
            after = co_await _g(_db.pendingInboundCount());
        if (after >= _pass.before)
            break;
        counted = after;
        pass = _pass.index + 1;
    }
    _pass = Pass{};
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

QString E2eInboxDrain::_deviceKey(const QString &bareJid, qint64 deviceId)
{
    return bareOf(bareJid) + QLatin1Char('/') + QString::number(deviceId);
}

E2eInboxDrain::Advance E2eInboxDrain::_advanceOf(const E2eWorkerDecrypted &decrypted, qint64 requestId,
                                                 int payloadType)
{
    return Advance{E2eWorkerSession{decrypted.bareJid, decrypted.deviceId, decrypted.sessionId},
                   decrypted.pickle.value_or(QString()), decrypted.accountPickle, requestId,
                   payloadType == E2eEncryptResult::kPreKeyMessage};
}

bool E2eInboxDrain::_foreignSince(qint64 requestId) const
{
    for (qint64 id = requestId + 1; id <= _worker.lastRequestId(); ++id) {
        if (!_ownRequests.contains(id))
            return true;
    }
    return false;
}

bool E2eInboxDrain::_laterDecrypt(qint64 requestId, const QString &deviceKey) const
{
    for (auto it = _posted.upper_bound(requestId); it != _posted.end(); ++it) {
        if (deviceKey.isEmpty() ? it->second.preKey : it->second.deviceKey == deviceKey)
            return true;
    }
    return false;
}

QCoro::Task<E2eInboxDrain::Written> E2eInboxDrain::_written(QList<Advance> advances)
{
    // These rows are settled by the commit that follows.
    for (const Advance &a : advances)
        _posted.erase(a.requestId);
    QList<Advance> last;
    std::optional<Advance> lastPreKey;
    bool accountNeeded = false;
    for (const Advance &a : advances) {
        const auto same = std::find_if(last.begin(), last.end(),
                                       [&](const Advance &b) { return b.session == a.session; });
        if (same != last.end())
            *same = a;
        else
            last << a;
        if (a.preKey) {
            lastPreKey = a;
            // A session already committed in this run had the account saved with it.
            accountNeeded = accountNeeded || _accountLeftOver || !_accountSavedFor.contains(a.session.sessionId);
        }
    }
    Written out;
    if (accountNeeded)
        out.account = co_await _g(_db.getDeviceIdentity(_ownBareJid));
    if (_cb.beforeCommit)
        co_await _swallow(_cb.beforeCommit());

    const qint64 now = _now();
    const auto sessionRow = [now](const E2eWorkerSession &s, const QString &pickle) {
        OlmSession row;
        row.bareJid = s.bareJid;
        row.deviceId = s.deviceId;
        row.sessionId = s.sessionId;
        row.sessionPickleEnc = pickle;
        row.lastUsed = now;
        row.lastDecryptedAt = now;
        return row;
    };
    // The pickle that came with a row's decrypt is the session right after it. When another request (a send)
    // may have changed the session since, it is taken again, unless a later decrypt of the same device is
    // already in the worker: the state now would hold that row too, so a later commit stores it instead.
    QList<E2eWorkerSession> fresh;
    for (const Advance &a : last) {
        if (!a.pickle.isEmpty() && !_foreignSince(a.requestId)) {
            out.sessions << sessionRow(a.session, a.pickle);
            _leftOver.remove(a.session.sessionId);
        } else if (_laterDecrypt(a.requestId, _deviceKey(a.session.bareJid, a.session.deviceId))) {
            _leftOver.insert(a.session.sessionId, a.session);
        } else {
            fresh << a.session;
            _leftOver.remove(a.session.sessionId);
        }
    }
    bool freshAccount = false;
    if (out.account && !_leftOver.isEmpty()) {
        // A session left to a later commit may be one that a pre-key row of this commit opened: the one-time
        // key it spent stays in the stored account until that session is stored too.
        out.account.reset();
        _accountLeftOver = true;
    } else if (out.account && lastPreKey) {
        if (lastPreKey->accountPickle && !_foreignSince(lastPreKey->requestId)) {
            out.account->accountPickleEnc = *lastPreKey->accountPickle;
            _accountLeftOver = false;
        } else if (_laterDecrypt(lastPreKey->requestId, QString())) {
            out.account.reset();
            _accountLeftOver = true;
        } else {
            freshAccount = true;
            _accountLeftOver = false;
        }
    }
    // Pickles taken again now are followed by the commit without another wait, so nothing newer is
    // overwritten.
    std::vector<QCoro::Task<QString>> pickles;
    for (const E2eWorkerSession &s : fresh) {
        pickles.push_back(_worker.persistSession(s.bareJid, s.deviceId, s.sessionId));
        _noteOwn(_worker.lastRequestId());
    }
    std::optional<QCoro::Task<QString>> accountPickle;
    if (freshAccount) {
        accountPickle.emplace(_worker.persistAccount());
        _noteOwn(_worker.lastRequestId());
    }
    for (qsizetype i = 0; i < fresh.size(); ++i) {
        try {
            out.sessions << sessionRow(fresh[i], co_await _g(std::move(pickles[std::size_t(i)])));
        } catch (const E2eDrainStopped &) {
            throw;
        } catch (const std::exception &) {
            // No longer held (freed past the per-device cap): nothing to keep of it.
        }
    }
    if (accountPickle)
        out.account->accountPickleEnc = co_await _g(std::move(*accountPickle));
    co_return out;
}

QCoro::Task<> E2eInboxDrain::_commitRow(qint64 inboxId, std::optional<ChatMessage> message, Advance advance)
{
    try {
        auto pick = _written({advance});
        const Written written = co_await std::move(pick);
        QList<InboundBatchEntry> entries{InboundBatchEntry{inboxId, std::move(message)}};
        co_await _g(_db.commitDecryptedBatch(std::move(entries), written.sessions, written.account));
        if (written.account)
            _accountSavedFor.insert(advance.session.sessionId);
    } catch (const E2eDrainStopped &) {
        throw;
    } catch (const std::exception &) {
        _failed << advance;
        throw;
    }
}

QCoro::Task<> E2eInboxDrain::_flushLeftOver()
{
    if (_leftOver.isEmpty() && !_accountLeftOver)
        co_return;
    // Nothing of the drain is in the worker any more: its state now holds committed rows only.
    const QList<E2eWorkerSession> sessions = _leftOver.values();
    _leftOver.clear();
    const bool account = std::exchange(_accountLeftOver, false);
    try {
        Written out;
        if (account)
            out.account = co_await _g(_db.getDeviceIdentity(_ownBareJid));
        std::vector<QCoro::Task<QString>> pickles;
        for (const E2eWorkerSession &s : sessions) {
            pickles.push_back(_worker.persistSession(s.bareJid, s.deviceId, s.sessionId));
            _noteOwn(_worker.lastRequestId());
        }
        std::optional<QCoro::Task<QString>> accountPickle;
        if (out.account) {
            accountPickle.emplace(_worker.persistAccount());
            _noteOwn(_worker.lastRequestId());
        }
        const qint64 now = _now();
        for (qsizetype i = 0; i < sessions.size(); ++i) {
            try {
                OlmSession row;
                row.bareJid = sessions[i].bareJid;
                row.deviceId = sessions[i].deviceId;
                row.sessionId = sessions[i].sessionId;
                row.sessionPickleEnc = co_await _g(std::move(pickles[std::size_t(i)]));
                row.lastUsed = now;
                row.lastDecryptedAt = now;
                out.sessions << row;
            } catch (const E2eDrainStopped &) {
                throw;
            } catch (const std::exception &) {
            }
        }
        if (accountPickle)
            out.account->accountPickleEnc = co_await _g(std::move(*accountPickle));
        co_await _g(_db.commitDecryptedBatch({}, out.sessions, out.account));
    } catch (const E2eDrainStopped &) {
        throw;
    } catch (const std::exception &) {
        // The store stays behind the worker only for rows already committed: they are not read again.
    }
}

QCoro::Task<> E2eInboxDrain::_reloadFailed()
{
    if (_failed.isEmpty())
        co_return;
    QList<E2eWorkerSession> sessions;
    bool account = std::exchange(_accountLeftOver, false);
    for (const Advance &a : std::exchange(_failed, {})) {
        if (!sessions.contains(a.session))
            sessions << a.session;
        account = account || a.preKey;
    }
    for (const E2eWorkerSession &s : std::exchange(_leftOver, {})) {
        if (!sessions.contains(s))
            sessions << s;
    }
    // The worker is ahead of the store: its sessions (and the account) go back to what the store holds, so
    // the rows, still unprocessed, read again on a later pass.
    try {
        QStringList ids;
        for (const E2eWorkerSession &s : sessions)
            ids << s.sessionId;
        const QList<OlmSession> stored = co_await _g(_db.getOlmSessionsById(ids));
        QList<E2eStoredSession> reload;
        for (const E2eWorkerSession &s : sessions) {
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
        std::optional<QString> storedAccount;
        if (account) {
            if (const std::optional<DeviceIdentity> identity = co_await _g(_db.getDeviceIdentity(_ownBareJid)))
                storedAccount = identity->accountPickleEnc;
        }
        auto undo = _worker.reloadSessions(reload, storedAccount);
        _noteOwn(_worker.lastRequestId());
        co_await _g(std::move(undo));
    } catch (const E2eDrainStopped &) {
        throw;
    } catch (const std::exception &) {
    }
}

QCoro::Task<bool> E2eInboxDrain::_drainRow(InboundCiphertext row)
{
    if (_interrupted(row) && row.drainStarts >= kMaxInterruptedTries)
        co_return co_await _setAside(row);
    const QString sender = bareOf(row.fromJid);
    const QString deviceKey = _deviceKey(sender, row.senderDeviceId);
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

    QList<qint64> started;
    started << row.id;
    co_await _markStarted(std::move(started));
    auto decrypt = _worker.decryptInbound(sender, row.senderDeviceId, sessionKey, payload->type, payload->text, true,
                                          payload->type == E2eEncryptResult::kPreKeyMessage);
    const qint64 requestId = _worker.lastRequestId();
    _noteOwn(requestId);
    const std::optional<E2eWorkerDecrypted> decrypted = co_await _g(std::move(decrypt));
    Ready ready{row, *device, sessionKey, senderKey, *payload};
    auto after = _afterDecrypt(std::move(ready), decrypted, requestId);
    co_return co_await std::move(after);
}

QCoro::Task<bool> E2eInboxDrain::_afterDecrypt(Ready ready, std::optional<E2eWorkerDecrypted> decrypted,
                                               qint64 requestId)
{
    const InboundCiphertext &row = ready.row;
    const QString sender = bareOf(row.fromJid);
    const PeerDevice *device = &ready.device;
    const QString &sessionKey = ready.sessionKey;
    const std::optional<QString> &senderKey = ready.senderKey;
    if (!decrypted) {
        _posted.erase(requestId);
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
    const Advance advance = _advanceOf(*decrypted, requestId, ready.payload.type);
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
        co_await _commitRow(row.id, std::nullopt, advance);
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
            co_await _commitRow(row.id, std::nullopt, advance);
            if (unreadable && !row.isControl) {
                co_await _g(_db.commitPlaceholder(row.id, _cb.buildPlaceholder(row, kFailed)));
                co_await _askResend(row);
            }
            co_return false;
        }
        message.senderKeyPresent = senderKey.has_value();
        co_await _commitRow(row.id, message, advance);
        _rowStoredMessage = true;
        if (_cb.onMessage)
            co_await _swallow(_cb.onMessage(envelope, row, message));
        co_return true;
    }
    case E2eKind::call:
        if (_cb.onSignal)
            co_await _swallow(_cb.onSignal(envelope, row));
        co_await _commitRow(row.id, std::nullopt, advance);
        co_return true;
    case E2eKind::session:
        co_await _commitRow(row.id, std::nullopt, advance);
        co_return true;
    case E2eKind::edit:
    case E2eKind::receipt:
    case E2eKind::displayed:
    case E2eKind::reaction:
    case E2eKind::resend:
        if (_cb.onControl)
            co_await _swallow(_cb.onControl(envelope, row));
        co_await _commitRow(row.id, std::nullopt, advance);
        co_return true;
    }
    co_return false;
}

QCoro::Task<bool> E2eInboxDrain::_guardedRowStep(const InboundCiphertext &row, QCoro::Task<bool> step)
{
    // A step that throws leaves the row to the row-error rule, once the worker is back to the store's state
    // (a resend request it may send must not build on the failed commit).
    std::optional<QString> error;
    try {
        co_return co_await std::move(step);
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    co_await _reloadFailed();
    co_await _rowError(row, *error);
    co_return false;
}

QCoro::Task<> E2eInboxDrain::_settleAfterRow(const InboundCiphertext &row)
{
    // A row that just stored its message decrypted leaves no preview to repair.
    if (!std::exchange(_rowStoredMessage, false))
        co_await _resolveOrphanedStub(row);
}

QCoro::Task<> E2eInboxDrain::_markStarted(QList<qint64> ids)
{
    QList<qint64> fresh;
    for (const qint64 id : ids) {
        if (!_startedThisRun.contains(id))
            fresh << id;
    }
    if (fresh.isEmpty())
        co_return;
    co_await _g(_db.markInboundStarted(fresh));
    for (const qint64 id : fresh)
        _startedThisRun.insert(id);
}

bool E2eInboxDrain::_interrupted(const InboundCiphertext &row) const
{
    return row.drainStarts > 0 && !_startedThisRun.contains(row.id);
}

QCoro::Task<bool> E2eInboxDrain::_setAside(InboundCiphertext row)
{
    // No resend request: a resent copy of what took the process down could do it again. The processed row
    // keeps its dedupe key, so the same stanza is not queued again.
    if (row.isControl) {
        co_await _g(_db.markInboundProcessed(row.id));
        co_return false;
    }
    co_await _g(_db.commitPlaceholder(row.id, _cb.buildPlaceholder(row, kFailed)));
    co_return true;
}

QCoro::Task<std::optional<E2eInboxDrain::Ready>> E2eInboxDrain::_ready(const InboundCiphertext &row)
{
    // A row whose last try never ended is tried on its own, with nothing else in the worker.
    if (_interrupted(row))
        co_return std::nullopt;
    const QString sender = bareOf(row.fromJid);
    const QString deviceKey = _deviceKey(sender, row.senderDeviceId);
    std::optional<PeerDevice> device;
    if (const auto cached = _knownDevices.constFind(deviceKey); cached != _knownDevices.constEnd())
        device = *cached;
    else
        device = co_await _g(_db.findPeerDevice(sender, row.senderDeviceId));
    if (!device)
        co_return std::nullopt;
    _knownDevices.insert(deviceKey, *device);
    // One parse gives both the sender key and the payload.
    const auto encrypted = xmpp::XmlElement::parse(row.encryptedXml);
    if (!encrypted)
        co_return std::nullopt;
    const std::optional<QString> senderKey = senderKeyOf(*encrypted);
    QString sessionKey = senderKey.value_or(QString());
    if (!device->curve25519.isEmpty())
        sessionKey = device->curve25519;
    std::optional<E2eRowPayload> payload = payloadIn(*encrypted, _ownDeviceId);
    if (!payload || sessionKey.isEmpty())
        co_return std::nullopt;
    co_return Ready{row, *device, sessionKey, senderKey, std::move(*payload)};
}

E2eInboxDrain::Flight E2eInboxDrain::_send(Ready ready)
{
    const bool preKey = ready.payload.type == E2eEncryptResult::kPreKeyMessage;
    auto task = _worker.decryptInbound(bareOf(ready.row.fromJid), ready.row.senderDeviceId, ready.sessionKey,
                                       ready.payload.type, ready.payload.text, true, preKey);
    const qint64 requestId = _worker.lastRequestId();
    _noteOwn(requestId);
    _posted[requestId] = Posted{_deviceKey(ready.row.fromJid, ready.row.senderDeviceId), preKey};
    return Flight{std::move(ready), requestId, _reply(std::move(task), _alive)};
}

QCoro::Task<E2eInboxDrain::Decrypt> E2eInboxDrain::_reply(QCoro::Task<std::optional<E2eWorkerDecrypted>> task,
                                                          std::shared_ptr<bool> alive)
{
    // Touches nothing of the drain: a flight left behind by a drain that went away finishes on its own.
    Decrypt out;
    try {
        out.value = co_await std::move(task);
    } catch (const std::exception &e) {
        out.error = QString::fromUtf8(e.what());
    }
    if (!*alive)
        throw E2eDrainStopped{};
    co_return out;
}

QCoro::Task<int> E2eInboxDrain::_drainSegment(std::deque<Flight> flights, int single, bool onward)
{
    // The worker answers the decrypts in order while the rows before are committed.

    int committed = 0;
    Batch batch;
    bool broken = false;
    QHash<qint64, Ready> readyOf;
    // The commit of the batch before, still running in the store while the next rows are checked and built;
    // it publishes its rows once stored. At most one is in flight, so rows are stored and published in order.
    std::optional<QCoro::Task<int>> inFlight;
    QList<ChatMessage> inFlightMessages;
    QList<qint64> inFlightRows;
    const auto startCommit = [&] {
        inFlightMessages.clear();
        inFlightRows.clear();
        for (const BatchRow &b : batch.rows) {
            if (b.message)
                inFlightMessages << *b.message;
            inFlightRows << b.row.id;
        }
        inFlight.emplace(_commitBatch(std::exchange(batch, Batch{})));
    };
    // The next pass, read once every row of this one is sent to the worker and the last few of them are still
    // being decrypted: the rows in the worker, gathered or in a commit are left out, so none is fetched again
    // while it is handled. `aheadEnded`: a pass read ahead was not taken; the segment ends with its flights.
    std::optional<QCoro::Task<PendingInboundPage>> ahead;
    bool aheadEnded = false;
    // The pass read ahead left out rows still in the worker: its count is not the count after this pass.
    bool aheadBesideFlights = false;
    const auto fewInWorker = [&] {
        std::size_t waiting = 0;
        for (const Flight &f : flights) {
            if (!f.reply.isReady() && ++waiting > kReadAheadFlights)
                return false;
        }
        return true;
    };
    const auto mayReadAhead = [&] {
        return onward && !ahead && !aheadEnded && !broken && _failed.isEmpty() && _pass.next == _pass.rows.size()
               && _pass.index + 1 < kMaxPasses && fewInWorker();
    };
    const auto readAhead = [&] {
        QList<qint64> held = inFlight ? inFlightRows : QList<qint64>();
        for (const BatchRow &b : batch.rows)
            held << b.row.id;
        for (const Flight &f : flights)
            held << f.ready.row.id;
        aheadBesideFlights = !flights.empty();
        ahead.emplace(_db.pendingInboundExcept(std::move(held)));
    };
    // Takes the pass read ahead: its count is the count after this pass; when the pass goes on, its rows'
    // decrypts are sent up to the first row that is not ready. True when any was sent.
    const auto takeAhead = [&]() -> QCoro::Task<bool> {
        std::optional<PendingInboundPage> page;
        try {
            page.emplace(co_await _g(std::move(*ahead)));
        } catch (const E2eDrainStopped &) {
            throw;
        } catch (const std::exception &) {
        }
        ahead.reset();
        // After a failed commit the rows are counted and fetched again once the worker is put back.
        if (!page || broken || !_failed.isEmpty())
            co_return false;
        if (page->count == 0 || page->count >= _pass.before) {
            if (!aheadBesideFlights)
                _pass.after = page->count;
            co_return false;
        }
        _pass = Pass{_pass.index + 1, page->count, std::move(page->rows), 0, std::nullopt};
        std::vector<Ready> gathered;
        QList<qint64> ids;
        while (_pass.next < _pass.rows.size()) {
            std::optional<Ready> ready;
            try {
                ready = co_await _ready(_pass.rows[_pass.next]);
            } catch (const E2eDrainStopped &) {
                throw;
            } catch (const std::exception &) {
                // Met again, with nothing in flight, by the drain's own loop.
            }
            if (!ready)
                break;
            ids << ready->row.id;
            gathered.push_back(std::move(*ready));
            ++_pass.next;
        }
        try {
            co_await _markStarted(ids);
        } catch (const E2eDrainStopped &) {
            throw;
        } catch (const std::exception &) {
            // Not marked, so not sent: the drain's own loop meets them again.
            _pass.next -= qsizetype(gathered.size());
            co_return false;
        }
        for (Ready &ready : gathered)
            flights.push_back(_send(std::move(ready)));
        co_return !gathered.empty();
    };
    // Waits for the commit in flight, then stores the rows gathered so far (unless a commit failed) and waits
    // for that too; gives the rows committed.
    const auto storeGathered = [&]() -> QCoro::Task<int> {
        int stored = co_await _settle(inFlight);
        if (_failed.isEmpty() && !batch.rows.isEmpty()) {
            startCommit();
            stored += co_await _settle(inFlight);
        }
        co_return stored;
    };
    // Rows behind a failed commit: their decrypts are undone with the failed ones, and they are read again.
    std::deque<Ready> again;
    const auto dropRow = [&](const Flight &flight, const Decrypt &result) {
        _posted.erase(flight.requestId);
        if (result.value)
            _failed << _advanceOf(*result.value, flight.requestId, flight.ready.payload.type);
        again.push_back(flight.ready);
    };
    const auto breakOff = [&] {
        if (_failed.isEmpty())
            return false;
        for (const BatchRow &b : std::exchange(batch, Batch{}).rows) {
            _posted.erase(b.advance.requestId);
            _failed << b.advance;
            again.push_back(readyOf.value(b.row.id));
        }
        broken = true;
        return true;
    };
    while (true) {
        if (!flights.empty()) {
            if (mayReadAhead())
                readAhead();
            // A pass read ahead goes to the worker behind the decrypts still in it.
            if (ahead && ahead->isReady() && !broken && _failed.isEmpty()) {
                auto take = takeAhead();
                if (!co_await std::move(take))
                    aheadEnded = true;
                continue;
            }
        }
        if (flights.empty()) {
            if (mayReadAhead())
                readAhead();
            if (!ahead)
                break;
            // The rows gathered are committed while the next pass is read and its decrypts go out.
            if (!batch.rows.isEmpty()) {
                committed += co_await _settle(inFlight);
                if (!breakOff())
                    startCommit();
            }
            auto take = takeAhead();
            if (!co_await std::move(take))
                break;
            continue;
        }
        Flight flight = std::move(flights.front());
        flights.pop_front();
        auto reply = std::move(flight.reply);
        const Decrypt result = co_await std::move(reply);
        const bool alone = single > 0;
        single = std::max(single - 1, 0);
        if (!broken && inFlight && inFlight->isReady())
            committed += co_await _settle(inFlight);
        if (broken || breakOff()) {
            dropRow(flight, result);
            continue;
        }
        const Ready &ready = flight.ready;
        const InboundCiphertext &row = ready.row;
        std::optional<E2eEnvelope> envelope;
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
        // Controls read or change earlier rows (edits, reactions, receipts, resend requests): they close the
        // batch, are applied once every earlier row is stored, and their own row joins the next batch.
        const bool closing = envelope
                             && (envelope->meta.kind == E2eKind::call || envelope->meta.kind == E2eKind::edit
                                 || envelope->meta.kind == E2eKind::receipt
                                 || envelope->meta.kind == E2eKind::displayed
                                 || envelope->meta.kind == E2eKind::reaction || envelope->meta.kind == E2eKind::resend);
        const bool batchable = envelope && !closing && (!row.isControl || envelope->meta.kind == E2eKind::session)
                               && (envelope->meta.kind == E2eKind::msg || envelope->meta.kind == E2eKind::session);
        if (closing) {
            auto store = storeGathered();
            committed += co_await std::move(store);
            if (breakOff()) {
                dropRow(flight, result);
                continue;
            }
            if (envelope->meta.kind == E2eKind::call) {
                if (_cb.onSignal)
                    co_await _swallow(_cb.onSignal(*envelope, row));
            } else if (_cb.onControl) {
                co_await _swallow(_cb.onControl(*envelope, row));
            }
        }
        std::optional<ChatMessage> message;
        // With a builder of several, a message is built with the rest of its batch when that is stored.
        const bool deferred = batchable && envelope->meta.kind == E2eKind::msg && _cb.buildMessages;
        if (batchable && envelope->meta.kind == E2eKind::msg && !deferred) {
            // Built against the store as committed so far; a row that meets a row not stored yet is built again
            // once that row is.
            for (int round = 0; round < 2 && !message && _failed.isEmpty(); ++round) {
                try {
                    ChatMessage built = co_await _g(_cb.buildMessage(row, *envelope, result.value->plaintext));
                    QList<ChatMessage> waiting = inFlight ? inFlightMessages : QList<ChatMessage>();
                    for (const BatchRow &b : batch.rows) {
                        if (b.message)
                            waiting << *b.message;
                    }
                    if (meetsAny(waiting, built) && round == 0) {
                        auto store = storeGathered();
                        committed += co_await std::move(store);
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
        if (breakOff()) {
            dropRow(flight, result);
            continue;
        }
        if (!closing && (!batchable || (envelope->meta.kind == E2eKind::msg && !message && !deferred))) {
            // Anything but a plain message or session envelope closes the batch and is handled on its own.
            auto store = storeGathered();
            committed += co_await std::move(store);
            if (breakOff()) {
                dropRow(flight, result);
                continue;
            }
            std::optional<QString> error = result.error;
            if (!error) {
                try {
                    auto after = _afterDecrypt(ready, result.value, flight.requestId);
                    if (co_await std::move(after))
                        ++committed;
                } catch (const E2eDrainStopped &) {
                    throw;
                } catch (const std::exception &e) {
                    error = QString::fromUtf8(e.what());
                }
            }
            _posted.erase(flight.requestId);
            if (error && !_failed.isEmpty()) {
                // The row's commit failed: it waits for the worker to be put back.
                _failedRows << std::make_pair(row, *error);
                broken = true;
                continue;
            }
            if (error)
                co_await _rowError(row, *error);
            co_await _settleAfterRow(row);
            continue;
        }
        if (message)
            message->senderKeyPresent = ready.senderKey.has_value();
        readyOf.insert(row.id, ready);
        BatchRow gathered;
        gathered.row = row;
        gathered.envelope = std::move(*envelope);
        gathered.message = std::move(message);
        gathered.advance = _advanceOf(*result.value, flight.requestId, ready.payload.type);
        if (deferred) {
            gathered.build = true;
            gathered.plaintext = result.value->plaintext;
            gathered.senderKeyPresent = ready.senderKey.has_value();
        }
        batch.rows << std::move(gathered);
        // An idle store takes the rows decrypted so far at once; a busy one lets the batch grow up to its cap.
        // Rows of a batch that failed are committed one by one.
        if (alone) {
            committed += co_await _settle(inFlight);
            if (!breakOff()) {
                startCommit();
                committed += co_await _settle(inFlight);
                breakOff();
            }
        } else if (!inFlight && (flights.empty() || !flights.front().reply.isReady())) {
            // Nothing more is decrypted yet: what is ready goes now.
            if (mayReadAhead())
                readAhead();
            startCommit();
        } else if (batch.rows.size() >= kBatchRows) {
            committed += co_await _settle(inFlight);
            if (!breakOff()) {
                if (mayReadAhead())
                    readAhead();
                startCommit();
            }
        }
    }
    committed += co_await _settle(inFlight);
    if (!broken && !breakOff() && !batch.rows.isEmpty()) {
        startCommit();
        committed += co_await _settle(inFlight);
        breakOff();
    }
    if (!broken) {
        co_await _flushLeftOver();
        co_return committed;
    }
    // A count read ahead took this pass's commits for done.
    _pass.after.reset();
    // Every decrypt of the segment is answered by now, so the worker is put back after all of them; only then
    // do the failed rows take their row-error step (a resend request must not build on what was undone), and
    // the rows behind them are read again from the restored sessions.
    co_await _reloadFailed();
    for (const auto &[row, error] : std::exchange(_failedRows, {})) {
        co_await _rowError(row, error);
        co_await _resolveOrphanedStub(row);
    }
    std::deque<Ready> split;
    for (const qint64 id : std::exchange(_splitRows, {}))
        split.push_back(readyOf.value(id));
    if (split.empty() && again.empty())
        co_return committed;
    const int splitCount = int(split.size());
    std::deque<Flight> retry;
    for (Ready &ready : split)
        retry.push_back(_send(std::move(ready)));
    for (Ready &ready : again)
        retry.push_back(_send(std::move(ready)));
    auto rest = _drainSegment(std::move(retry), splitCount);
    co_return committed + co_await std::move(rest);
}

QCoro::Task<int> E2eInboxDrain::_settle(std::optional<QCoro::Task<int>> &inFlight)
{
    if (!inFlight)
        co_return 0;
    QCoro::Task<int> task = std::move(*inFlight);
    inFlight.reset();
    co_return co_await std::move(task);
}

QCoro::Task<int> E2eInboxDrain::_commitBatch(Batch batch)
{
    if (batch.rows.isEmpty())
        co_return 0;
    Batch rest;
    co_await _buildBatch(batch, rest);
    auto store = _storeBatch(std::move(batch));
    int committed = co_await std::move(store);
    if (rest.rows.isEmpty())
        co_return committed;
    if (!_failed.isEmpty()) {
        // Not tried yet: they are read again with the rows of the failed commit.
        for (const BatchRow &b : rest.rows) {
            _posted.erase(b.advance.requestId);
            _failed << b.advance;
            _splitRows << b.row.id;
        }
        co_return committed;
    }
    auto more = _commitBatch(std::move(rest));
    co_return committed + co_await std::move(more);
}

QCoro::Task<> E2eInboxDrain::_buildBatch(Batch &batch, Batch &rest)
{
    QList<qsizetype> at;
    QList<E2eBuildItem> items;
    for (qsizetype i = 0; i < batch.rows.size(); ++i) {
        const BatchRow &b = batch.rows[i];
        if (b.build) {
            at << i;
            items << E2eBuildItem{b.row, b.envelope, b.plaintext};
        }
    }
    if (items.isEmpty())
        co_return;
    // Built against the store as committed so far: no other commit is in flight.
    QList<E2eBuildResult> built;
    try {
        built = co_await _g(_cb.buildMessages(std::move(items)));
    } catch (const E2eDrainStopped &) {
        throw;
    } catch (const std::exception &) {
        const std::exception_ptr error = std::current_exception();
        built = QList<E2eBuildResult>(at.size(), E2eBuildResult{std::nullopt, error});
    }
    QList<ChatMessage> earlier;
    for (qsizetype k = 0; k < at.size(); ++k) {
        BatchRow &b = batch.rows[at[k]];
        const E2eBuildResult result = k < built.size() ? built[k] : E2eBuildResult{};
        if (result.message) {
            if (meetsAny(earlier, *result.message)) {
                rest.rows = batch.rows.mid(at[k]);
                batch.rows.resize(at[k]);
                co_return;
            }
            b.message = *result.message;
            b.message->senderKeyPresent = b.senderKeyPresent;
            earlier << *b.message;
        } else {
            try {
                if (result.error)
                    std::rethrow_exception(result.error);
                throw E2eContentDropped(QStringLiteral("E2E: inner content did not prepare"));
            } catch (const E2eContentDropped &) {
                b.dropped = true;
            } catch (...) {
                b.unreadable = true;
            }
        }
        b.build = false;
    }
}

QCoro::Task<int> E2eInboxDrain::_storeBatch(Batch batch)
{
    QList<Advance> advances;
    for (const BatchRow &b : batch.rows)
        advances << b.advance;
    std::optional<QString> failure;
    bool accountWritten = false;
    try {
        auto pick = _written(advances);
        const Written written = co_await std::move(pick);
        accountWritten = written.account.has_value();
        QList<InboundBatchEntry> entries;
        for (const BatchRow &b : batch.rows)
            entries << InboundBatchEntry{b.row.id, b.message};
        co_await _g(_db.commitDecryptedBatch(std::move(entries), written.sessions, written.account));
    } catch (const E2eDrainStopped &) {
        throw;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure) {
        _failed << advances;
        // One row that cannot be stored must not fail the others: a batch of several is tried again row by row.
        for (const BatchRow &b : batch.rows) {
            if (batch.rows.size() > 1)
                _splitRows << b.row.id;
            else
                _failedRows << std::make_pair(b.row, *failure);
        }
        co_return 0;
    }

    if (accountWritten) {
        for (const BatchRow &b : batch.rows)
            _accountSavedFor.insert(b.advance.session.sessionId);
    }
    // Published only now that every row of the batch is stored.
    int committed = 0;
    for (const BatchRow &b : batch.rows) {
        if (b.message) {
            if (_cb.onMessage)
                co_await _swallow(_cb.onMessage(b.envelope, b.row, *b.message));
        } else {
            if (b.unreadable && !b.row.isControl) {
                // The key is spent: the row gives up at once, as on its own.
                try {
                    co_await _g(_db.commitPlaceholder(b.row.id, _cb.buildPlaceholder(b.row, kFailed)));
                } catch (const E2eDrainStopped &) {
                    throw;
                } catch (const std::exception &) {
                }
                co_await _askResend(b.row);
            }
            co_await _resolveOrphanedStub(b.row);
        }
        if (!b.dropped && !b.unreadable)
            ++committed;
    }
    co_return committed;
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
