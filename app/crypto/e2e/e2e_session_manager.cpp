/*
 * Owns the device's native account handle and the native session handles, grouped by peer device,
 * and does key publishing, encryption and decryption through them. Callers get `E2eSessionRef`
 * copies; `_held` maps a copy back to the live entry, whose use times decide which session sends,
 * which is tried first and which is dropped. New and restored sessions enter through `_track`,
 * which caps each device's list. An account must be created or restored before anything that
 * signs, publishes keys or opens a session. Handles are freed on eviction, on `forgetSession` and
 * in `dispose`.
 */
#include "crypto/e2e/e2e_session_manager.h"

#include "crypto/e2e/e2e_exception.h"

#include <QStringList>

#include <algorithm>
#include <utility>

namespace ostrel {

namespace {

// Being `[[noreturn]]`, it lets `_held` end without a return value.
[[noreturn]] void unknownSession(const E2eSessionRef &session)
{
    throw E2eException(QStringLiteral("unknown session ") + E2eService::deviceKey(session.bareJid, session.deviceId)
                       + QLatin1Char('/') + session.sessionId);
}

} // namespace

// Wall-clock time rather than a steady clock, because use times are handed back to
// `restoreSession` and must stay comparable across runs.
E2eTime e2eNow()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The text that `signature` covers: five lines joined by newlines, none at the end. Both
// signatures are left out. Changing the order or a separator makes existing signatures fail to
// verify.
QString E2eBundle::canonical() const
{
    const QStringList lines{QString::fromLatin1(kCanonicalHeader), curve25519, ed25519, fallbackKeyId, fallbackKey};
    return lines.join(QLatin1Char('\n'));
}

E2eService::E2eService(QString pickleKey, E2eNative &native) : _pickleKey(std::move(pickleKey)), _native(native) {}

E2eService::~E2eService()
{
    try {
        dispose();
    } catch (...) {
        // Freeing never reports; nothing to do on the way out.
    }
}

QString E2eService::deviceKey(const QString &bareJid, qint64 deviceId)
{
    return bareJid + QLatin1Char('/') + QString::number(deviceId);
}

quint64 E2eService::_account() const
{
    if (!_accountHandle)
        throw E2eException(QStringLiteral("E2E: no account"));
    return *_accountHandle;
}

// The new account is made before the old one is freed, so a throwing native call leaves the old
// handle and identity in place. Sessions already held are not touched.
E2eIdentityKeys E2eService::createAccount()
{
    const E2eAccountInfo info = _native.accountNew();
    if (_accountHandle)
        _native.accountFree(*_accountHandle);
    _accountHandle = info.handle;
    _identity = {info.curve25519, info.ed25519};
    return _identity;
}

// The pickle must have been written under the same pickle key. As in `createAccount`, a failure to
// read it keeps the current account.
E2eIdentityKeys E2eService::restoreAccount(const QString &pickle)
{
    const E2eAccountInfo info = _native.accountFromPickle(_pickleKey, pickle);
    if (_accountHandle)
        _native.accountFree(*_accountHandle);
    _accountHandle = info.handle;
    _identity = {info.curve25519, info.ed25519};
    return _identity;
}

QString E2eService::persistAccount()
{
    return _native.accountPickle(_account(), _pickleKey);
}

QString E2eService::sign(const QString &message)
{
    return _native.accountSign(_account(), message);
}

std::optional<E2eIdentityKeys> E2eService::identityKeys() const
{
    if (!_accountHandle)
        return std::nullopt;
    return _identity;
}

E2ePublishedKeys E2eService::publishKeys(quint64 oneTimeKeyCount)
{
    const quint64 account = _account();
    const QList<E2eKeyEntry> fallback = _native.accountGenerateFallbackKey(account);
    QList<E2eKeyEntry> oneTimeKeys = _native.accountGenerateOneTimeKeys(account, oneTimeKeyCount);
    _native.accountMarkKeysAsPublished(account);
    if (fallback.isEmpty())
        throw E2eException(QStringLiteral("E2E: no fallback key generated"));

    E2eBundle bundle{_identity.curve25519, _identity.ed25519, fallback.first().id, fallback.first().key, {}, {}};
    // `canonical()` reads the identity and fallback fields, so they must be filled before signing.
    // The one-time keys are returned beside the bundle and are not covered by its signature.
    bundle.fallbackSignature = _native.accountSign(account, bundle.fallbackKey);
    bundle.signature = _native.accountSign(account, bundle.canonical());
    return {std::move(bundle), std::move(oneTimeKeys)};
}

QList<E2eKeyEntry> E2eService::replenishOneTimeKeys(quint64 target)
{
    const quint64 account = _account();
    const auto current = static_cast<quint64>(_native.accountOneTimeKeys(account).size());
    // The early return also keeps the unsigned subtraction below from wrapping. With a target of
    // 50 and 20 keys listed, 30 are made, and only those are returned.
    if (current >= target)
        return {};
    QList<E2eKeyEntry> made = _native.accountGenerateOneTimeKeys(account, target - current);
    _native.accountMarkKeysAsPublished(account);
    return made;
}

E2eSessionRef E2eService::createOutboundSession(const QString &bareJid, qint64 deviceId,
                                                const QString &theirCurve25519, const QString &theirOneTimeKey)
{
    const E2eSessionInfo info = _native.accountCreateOutboundSession(_account(), theirCurve25519, theirOneTimeKey);
    // No decryption time yet: until a message from the peer is read, `pickSendSession` ranks this
    // session behind those that have one.
    return _track({bareJid, deviceId, info.sessionId, info.handle, e2eNow(), std::nullopt});
}

E2eDecrypted E2eService::createInboundSession(const QString &bareJid, qint64 deviceId,
                                              const QString &theirCurve25519, const QString &prekeyMessage)
{
    E2eInboundResult inbound = _native.accountCreateInboundSession(_account(), theirCurve25519, prekeyMessage);
    const E2eTime now = e2eNow();
    return {std::move(inbound.plaintext), _track({bareJid, deviceId, inbound.sessionId, inbound.handle, now, now})};
}

E2eSessionRef E2eService::restoreSession(const QString &bareJid, qint64 deviceId, const QString &pickle,
                                         std::optional<E2eTime> lastUsed, std::optional<E2eTime> lastDecryptedAt)
{
    const E2eSessionInfo info = _native.sessionFromPickle(_pickleKey, pickle);
    // A missing last use counts as now, which protects the session from early eviction; a missing
    // decryption time stays missing.
    return _track({bareJid, deviceId, info.sessionId, info.handle, lastUsed.value_or(e2eNow()), lastDecryptedAt});
}

// Finds the live entry by handle and session id, so a caller's copy may have outdated times. A
// session that was forgotten or evicted raises here, before its freed handle could reach the
// native code. The reference holds only until the device's list changes.
E2eSessionRef &E2eService::_held(const E2eSessionRef &session)
{
    const auto list = _sessions.find(deviceKey(session.bareJid, session.deviceId));
    if (list != _sessions.end()) {
        for (E2eSessionRef &held : *list) {
            if (held.handle == session.handle && held.sessionId == session.sessionId)
                return held;
        }
    }
    unknownSession(session);
}

// Captures the state of this moment; later encrypting or decrypting is not in the pickle.
QString E2eService::persistSession(const E2eSessionRef &session)
{
    return _native.sessionPickle(_held(session).handle, _pickleKey);
}

E2eEncryptResult E2eService::encrypt(const E2eSessionRef &session, const QString &plaintext)
{
    E2eSessionRef &held = _held(session);
    E2eEncryptResult result = _native.sessionEncrypt(held.handle, plaintext);
    // Set only after the native call succeeded; a throw leaves the times as they were.
    held.lastUsed = e2eNow();
    return result;
}

QString E2eService::decrypt(const E2eSessionRef &session, quint64 messageType, const QString &message)
{
    E2eSessionRef &held = _held(session);
    QString plaintext = _native.sessionDecrypt(held.handle, messageType, message);
    held.lastUsed = e2eNow();
    held.lastDecryptedAt = held.lastUsed;
    return plaintext;
}

std::optional<E2eSessionRef> E2eService::pickSendSession(const QString &bareJid, qint64 deviceId) const
{
    QList<E2eSessionRef> ordered = sessionsFor(bareJid, deviceId);
    if (ordered.isEmpty())
        return std::nullopt;
    // Sessions that have decrypted something come first, since that shows the peer holds them too;
    // then the latest decryption, then the latest use. A session that decrypted at 10:00 beats one
    // that never did but was used at 10:05.
    std::stable_sort(ordered.begin(), ordered.end(), [](const E2eSessionRef &a, const E2eSessionRef &b) {
        if (a.lastDecryptedAt.has_value() != b.lastDecryptedAt.has_value())
            return a.lastDecryptedAt.has_value();
        if (a.lastDecryptedAt && *a.lastDecryptedAt != *b.lastDecryptedAt)
            return *a.lastDecryptedAt > *b.lastDecryptedAt;
        return a.lastUsed > b.lastUsed;
    });
    return ordered.first();
}

std::optional<E2eDecrypted> E2eService::tryDecryptAny(const QString &bareJid, qint64 deviceId, quint64 messageType,
                                                      const QString &message)
{
    QList<E2eSessionRef> ordered = sessionsFor(bareJid, deviceId);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const E2eSessionRef &a, const E2eSessionRef &b) { return a.lastUsed > b.lastUsed; });
    // The loop runs over a copy sorted by latest use, so the times must be written through `_held`
    // to reach the stored entry.
    for (const E2eSessionRef &candidate : ordered) {
        QString plaintext;
        try {
            plaintext = _native.sessionDecrypt(candidate.handle, messageType, message);
        } catch (const E2eException &) {
            // A failure here only means that this session can't read the message; the next one is
            // tried.
            continue;
        }
        E2eSessionRef &held = _held(candidate);
        held.lastUsed = e2eNow();
        held.lastDecryptedAt = held.lastUsed;
        return E2eDecrypted{std::move(plaintext), held};
    }
    return std::nullopt;
}

std::optional<E2eDecrypted> E2eService::decryptInbound(const QString &bareJid, qint64 deviceId, const QString &message,
                                                       const QString &theirCurve25519, quint64 messageType)
{
    // Held sessions go first because a peer may send several pre-key messages on one session
    // before it sees a reply; these must not open a new session each.
    if (auto held = tryDecryptAny(bareJid, deviceId, messageType, message))
        return held;
    if (messageType != static_cast<quint64>(E2eEncryptResult::kPreKeyMessage))
        return std::nullopt;
    try {
        E2eInboundResult inbound = _native.accountCreateInboundSession(_account(), theirCurve25519, message);
        // A pre-key message that a held session no longer reads but that opens the same session again is a
        // replay (the fallback key stays usable): it is not read a second time.
        for (const E2eSessionRef &held : sessionsFor(bareJid, deviceId)) {
            if (held.sessionId == inbound.sessionId) {
                // This handle was never tracked, so nothing else would free it.
                _native.sessionFree(inbound.handle);
                return std::nullopt;
            }
        }
        const E2eTime now = e2eNow();
        return E2eDecrypted{std::move(inbound.plaintext),
                            _track({bareJid, deviceId, inbound.sessionId, inbound.handle, now, now})};
    } catch (const E2eException &) {
        // Any `E2eException` while opening the session, a missing account included, reads as an
        // undecryptable message.
        return std::nullopt;
    }
}

QList<E2eSessionRef> E2eService::sessionsFor(const QString &bareJid, qint64 deviceId) const
{
    return _sessions.value(deviceKey(bareJid, deviceId));
}

void E2eService::forgetSession(const QString &bareJid, qint64 deviceId, const QString &sessionId)
{
    const auto list = _sessions.find(deviceKey(bareJid, deviceId));
    if (list == _sessions.end())
        return;
    // Runs backwards so that removing an entry does not shift those still to be checked.
    for (qsizetype i = list->size() - 1; i >= 0; --i) {
        if (list->at(i).sessionId != sessionId)
            continue;
        _native.sessionFree(list->at(i).handle);
        list->removeAt(i);
    }
}

E2eSessionRef E2eService::_track(E2eSessionRef session)
{
    QList<E2eSessionRef> &list = _sessions[deviceKey(session.bareJid, session.deviceId)];
    list.append(session);
    while (list.size() > kMaxSessionsPerDevice) {
        // Earliest last use goes; of equal times the later entry in the list.
        qsizetype oldest = 0;
        // Starts from the first entry; `<=` moves on at equal times. With last uses 5, 3, 3 the
        // entry at index 2 goes.
        for (qsizetype i = 1; i < list.size(); ++i) {
            if (list.at(i).lastUsed <= list.at(oldest).lastUsed)
                oldest = i;
        }
        // Taken off the list before it is freed, so the list never holds a freed handle.
        const quint64 handle = list.takeAt(oldest).handle;
        _native.sessionFree(handle);
    }
    return session;
}

void E2eService::dispose()
{
    // The members are emptied before anything is freed, so a second call, such as the destructor's
    // after an explicit one, finds nothing to free twice, even if a native call threw midway.
    const auto lists = std::exchange(_sessions, {});
    for (const QList<E2eSessionRef> &list : lists) {
        for (const E2eSessionRef &session : list)
            _native.sessionFree(session.handle);
    }
    if (const auto account = std::exchange(_accountHandle, std::nullopt))
        _native.accountFree(*account);
    _identity = {};
}

} // namespace ostrel
