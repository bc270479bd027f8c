// The crypto worker's state: the account's native account with its identity keys, and the pairwise
// sessions with every peer device (at most five per device). Used only on the worker thread.
#pragma once

#include "crypto/e2e/e2e_native.h"
#include "crypto/e2e/e2e_native_types.h"

#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace ostrel {

using E2eTime = std::chrono::sys_time<std::chrono::microseconds>;

[[nodiscard]] E2eTime e2eNow();

// One pairwise session with a peer device.
struct E2eSessionRef {
    QString bareJid;
    qint64 deviceId = 0;
    QString sessionId;
    quint64 handle = 0;
    E2eTime lastUsed{};
    std::optional<E2eTime> lastDecryptedAt;

    bool operator==(const E2eSessionRef &) const = default;
};

struct E2eIdentityKeys {
    QString curve25519;
    QString ed25519;

    bool operator==(const E2eIdentityKeys &) const = default;
};

// The key bundle this device publishes.
struct E2eBundle {
    static constexpr auto kCanonicalHeader = "ostrel-e2e-bundle-v1";

    QString curve25519;
    QString ed25519;
    QString fallbackKeyId;
    QString fallbackKey;
    QString fallbackSignature;  // over fallbackKey
    QString signature;          // over canonical()

    // The signed text: header, curve25519, ed25519, fallback key id and key, one per line.
    [[nodiscard]] QString canonical() const;

    bool operator==(const E2eBundle &) const = default;
};

struct E2ePublishedKeys {
    E2eBundle bundle;
    QList<E2eKeyEntry> oneTimeKeys;
};

struct E2eDecrypted {
    QString plaintext;
    E2eSessionRef session;
};

class E2eService {
public:
    static constexpr qsizetype kMaxSessionsPerDevice = 5;

    explicit E2eService(QString pickleKey, E2eNative &native = E2eNative::shared());
    // Frees every native session and the account.
    ~E2eService();
    E2eService(const E2eService &) = delete;
    E2eService &operator=(const E2eService &) = delete;

    // "bareJid/deviceId": the key of a device's session list.
    [[nodiscard]] static QString deviceKey(const QString &bareJid, qint64 deviceId);

    E2eIdentityKeys createAccount();
    E2eIdentityKeys restoreAccount(const QString &pickle);
    [[nodiscard]] QString persistAccount();
    [[nodiscard]] QString sign(const QString &message);
    // None while no account is held.
    [[nodiscard]] std::optional<E2eIdentityKeys> identityKeys() const;
    [[nodiscard]] std::optional<quint64> accountHandle() const { return _accountHandle; }

    [[nodiscard]] E2ePublishedKeys publishKeys(quint64 oneTimeKeyCount);
    [[nodiscard]] QList<E2eKeyEntry> replenishOneTimeKeys(quint64 target);

    E2eSessionRef createOutboundSession(const QString &bareJid, qint64 deviceId, const QString &theirCurve25519,
                                        const QString &theirOneTimeKey);
    E2eDecrypted createInboundSession(const QString &bareJid, qint64 deviceId, const QString &theirCurve25519,
                                      const QString &prekeyMessage);
    // Times default to now (last used) and none (last decrypted).
    E2eSessionRef restoreSession(const QString &bareJid, qint64 deviceId, const QString &pickle,
                                 std::optional<E2eTime> lastUsed, std::optional<E2eTime> lastDecryptedAt);
    [[nodiscard]] QString persistSession(const E2eSessionRef &session);
    [[nodiscard]] E2eEncryptResult encrypt(const E2eSessionRef &session, const QString &plaintext);
    [[nodiscard]] QString decrypt(const E2eSessionRef &session, quint64 messageType, const QString &message);

    [[nodiscard]] std::optional<E2eSessionRef> pickSendSession(const QString &bareJid, qint64 deviceId) const;
    [[nodiscard]] std::optional<E2eDecrypted> tryDecryptAny(const QString &bareJid, qint64 deviceId,
                                                            quint64 messageType, const QString &message);
    // Held sessions first; a pre-key message (type 0) that none of them reads opens a new one.
    [[nodiscard]] std::optional<E2eDecrypted> decryptInbound(const QString &bareJid, qint64 deviceId,
                                                             const QString &message, const QString &theirCurve25519,
                                                             quint64 messageType);
    [[nodiscard]] QList<E2eSessionRef> sessionsFor(const QString &bareJid, qint64 deviceId) const;
    // Frees the held sessions of the device with that id.
    void forgetSession(const QString &bareJid, qint64 deviceId, const QString &sessionId);

    void dispose();

private:
    [[nodiscard]] quint64 _account() const;
    // Appends the session, then frees the least recently used ones past the cap.
    E2eSessionRef _track(E2eSessionRef session);
    // The held entry behind a session copy; throws when it is no longer held.
    [[nodiscard]] E2eSessionRef &_held(const E2eSessionRef &session);

    const QString _pickleKey;
    E2eNative &_native;
    std::optional<quint64> _accountHandle;
    E2eIdentityKeys _identity;
    QHash<QString, QList<E2eSessionRef>> _sessions;
};

} // namespace ostrel
