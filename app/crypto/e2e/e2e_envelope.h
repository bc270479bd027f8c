// The two layers of everything sent encrypted: the inner envelope (the plaintext each pairwise session
// encrypts) and the outer chat message stanza with one payload per recipient device; and the resend request.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

enum class E2eKind { msg, edit, receipt, displayed, session, reaction, call, resend };

[[nodiscard]] QString e2eKindName(E2eKind kind);
// The member of that exact name; msg for none or an unknown name.
[[nodiscard]] E2eKind parseE2eKind(const std::optional<QString> &name);

struct E2eEnvelopeMeta {
    QString from;
    QString to;
    QString id;
    E2eKind kind = E2eKind::msg;
    // The sender's clock when the envelope was built; none when missing or not a number.
    std::optional<qint64> sentAt;
};

struct E2eEnvelope {
    E2eEnvelopeMeta meta;
    QString content;
};

struct E2eEnvelopeCheck {
    bool ok = false;
    QString reason;

    bool operator==(const E2eEnvelopeCheck &) const = default;
};

// The stored device a decrypted envelope claims to come from.
struct E2eKnownDevice {
    qint64 deviceId = 0;
    QString curve25519;
    QString ed25519;
};

struct E2ePayload {
    QString ciphertext;
    qint64 deviceId = 0;
    int type = 0;
};

[[nodiscard]] QString buildEnvelope(const QString &content, const QString &from, const QString &id, E2eKind kind,
                                    const QString &to, qint64 tsMs);
// Raises E2eException "E2E: malformed envelope: …", "E2E: not an envelope",
// "E2E: unsupported envelope version …" or "E2E: envelope has no <meta>".
[[nodiscard]] E2eEnvelope parseEnvelope(const QString &text);
[[nodiscard]] E2eEnvelopeCheck checkEnvelope(const E2eEnvelope &envelope, const QString &expectedSender,
                                             const QString &outerOriginId, const QString &expectedRecipient,
                                             const std::optional<E2eKnownDevice> &senderDevice,
                                             const QString &sessionKey);

[[nodiscard]] QString buildEncryptedElement(const QList<E2ePayload> &payloads, const QString &ownCurve25519,
                                            qint64 ownDeviceId);
[[nodiscard]] QString buildE2eMessageStanza(const QString &encryptedXml, const QString &id, bool pushNone,
                                            const QString &peer);

// Empty ids and repeats dropped (first kept), joined by one space.
[[nodiscard]] QString buildResendRequest(const QStringList &ids);
// Every id in order, repeats kept; empty for content that is not XML or holds no resend element.
[[nodiscard]] QStringList parseResendRequest(const QString &content);

} // namespace ostrel
