// Linking a second device: the one-time X25519 key and secret of a link attempt, the offer that a QR code
// carries, the channel key both devices derive from it, the proof that a link request comes from a device
// that read the code, and the sealed payload with the account keys and the newest history.
#pragma once

#include "crypto/e2e/e2e_backup.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <optional>

namespace ostrel {

inline constexpr qsizetype kLinkingKeyBytes = 32;
inline constexpr qsizetype kLinkingSecretBytes = 32;
inline constexpr auto kLinkingInfo = "ostrel-e2e-link-v1";
// The newest messages that travel inside the sealed payload; the rest comes from the server backup.
inline constexpr int kLinkingHistoryTail = 50;

// Raw X25519 keys, 32 bytes each.
struct LinkingKeyPair {
    QByteArray privateKey;
    QByteArray publicKey;
};

// One link attempt's key pair and its 32-byte secret.
struct LinkingEphemeral {
    LinkingKeyPair keyPair;
    QByteArray secret;

    [[nodiscard]] QString publicKeyB64() const { return QString::fromLatin1(keyPair.publicKey.toBase64()); }
    [[nodiscard]] QString secretB64() const { return QString::fromLatin1(secret.toBase64()); }
    // Overwrites the private key and the secret.
    void wipe();
};

[[nodiscard]] LinkingEphemeral newLinkingEphemeral();

// What a QR code carries: the showing device's id and identity keys, its ephemeral public key and secret.
struct LinkingOffer {
    qint64 rid = 0;
    QString c;
    QString e;
    QString eph;
    QString s;

    bool operator==(const LinkingOffer &) const = default;

    // {"v":1,"rid","c","e","eph","s"} as UTF-8, then URL-safe base64 with padding.
    [[nodiscard]] QString toQrPayload() const;
    // Raises E2eException on text that is not an offer: not base64 or JSON, "rid" not a whole number in the
    // device-id range, "c", "e", "eph" or "s" not texts, or "eph"/"s" not 32 bytes of standard base64.
    [[nodiscard]] static LinkingOffer fromQrPayload(const QString &text);
};

// HKDF-SHA-256 over the X25519 secret of the own key pair and the other side's public key, salted with the
// link secret, info "ostrel-e2e-link-v1"; 32 bytes. Raises E2eException on malformed keys.
[[nodiscard]] QByteArray deriveLinkingChannelKey(const LinkingEphemeral &own, const QString &secretB64,
                                                 const QString &otherPublicB64);

// Standard base64 of HMAC-SHA-256, keyed by the link secret, over "<rid>|<nid>|<eph>". Raises on a secret
// that is not base64.
[[nodiscard]] QString linkRequestProof(const QString &secretB64, qint64 rid, qint64 nid, const QString &eph);
// Compared in constant time; false on any malformed input.
[[nodiscard]] bool linkRequestProofValid(const QString &secretB64, qint64 rid, qint64 nid, const QString &eph,
                                         const QString &proof);

// What the provisioned device hands over.
struct LinkingPayload {
    QString backupKeyB64;
    qint64 backupVersion = 0;
    std::optional<QString> historyJson;
    QString mskPublicB64;
    QString mskSecretB64;
};

// {"msk_pub","msk","bk","bv","snapshot"} under AES-256-GCM with a fresh nonce: base64 of nonce, ciphertext,
// tag. Both run on a background task.
[[nodiscard]] QCoro::Task<QString> sealLinkingPayload(QByteArray channelKey, LinkingPayload payload);
// Raises E2eException when the text does not open under the key or is not a payload.
[[nodiscard]] QCoro::Task<LinkingPayload> openLinkingPayload(QByteArray channelKey, QString sealed);
[[nodiscard]] QString sealLinkingPayloadNow(const QByteArray &channelKey, const LinkingPayload &payload);
[[nodiscard]] LinkingPayload openLinkingPayloadNow(const QByteArray &channelKey, const QString &sealed);

enum class E2eLinkPhase { idle, preparing, restoring, done, failed };

// Where a link stands: on the answering device `done`/`total` count the backup chunks uploaded.
struct E2eLinkProgress {
    E2eLinkPhase phase = E2eLinkPhase::idle;
    int done = 0;
    int total = 0;
    E2eLinkFailure failure = E2eLinkFailure::none;

    bool operator==(const E2eLinkProgress &) const = default;
};

// The current link progress and whoever follows it; listeners are called in the order they subscribed.
class E2eLinkProgressFeed {
public:
    using Listener = std::function<void(const E2eLinkProgress &)>;

    [[nodiscard]] const E2eLinkProgress &value() const { return _value; }
    void set(const E2eLinkProgress &value);
    // Returns the id to stop listening with.
    int listen(Listener listener);
    void unlisten(int id);

private:
    E2eLinkProgress _value;
    std::map<int, Listener> _listeners;
    int _nextId = 1;
};

} // namespace ostrel
