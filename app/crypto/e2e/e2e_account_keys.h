// The account's shared secrets: the master signing key pair and the backup key; the recovery phrase, the
// recovery key that Argon2id derives from it, and the secret-storage blob that keeps the account keys on the
// server sealed under that key.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace ostrel {

// Base64 texts: the Ed25519 public key, the Ed25519 private key's 32-byte seed, and the 32-byte backup key.
struct E2eAccountKeys {
    QString mskPub;
    QString msk;
    QString bk;

    bool operator==(const E2eAccountKeys &) const = default;
};

inline constexpr auto kRecoveryPhraseAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr qsizetype kRecoverySaltBytes = 16;
inline constexpr qsizetype kRecoveryKeyBytes = 32;
inline constexpr quint32 kRecoveryArgonLanes = 2;
inline constexpr quint32 kRecoveryArgonMemoryKiB = 32768;
inline constexpr quint32 kRecoveryArgonPasses = 3;
// Salt, nonce and tag: the shortest blob that can hold an (empty) plaintext.
inline constexpr qsizetype kSecretStorageMinBytes = 44;

[[nodiscard]] QCoro::Task<E2eAccountKeys> newAccountKeys();

// Six groups of four characters of the alphabet above, joined by "-".
[[nodiscard]] QString generateRecoveryPhrase();
// A phrase as a person types it, in that form when it can be one: letter case, spaces and dashes anywhere
// do not matter, and O, I and L (not in the alphabet) stand for 0, 1 and 1. Anything else comes back
// trimmed, as typed.
[[nodiscard]] QString normalizedRecoveryPhrase(const QString &typed);

// Argon2id v1.3 of the phrase's UTF-8 bytes, exactly as given, on a background task.
[[nodiscard]] QCoro::Task<QByteArray> deriveRecoveryKey(QString phrase, QByteArray salt);
// The same on the calling thread.
[[nodiscard]] QByteArray deriveRecoveryKeyNow(const QString &phrase, const QByteArray &salt);

// Base64 of salt, nonce, AES-256-GCM ciphertext of {"msk","msk_pub","bk"} and tag.
[[nodiscard]] QCoro::Task<QString> sealSecretStorage(E2eAccountKeys keys, QString phrase);
// Raises E2eException when the blob is malformed or the phrase does not open it.
[[nodiscard]] QCoro::Task<E2eAccountKeys> openSecretStorage(QString phrase, QString blob);

} // namespace ostrel
