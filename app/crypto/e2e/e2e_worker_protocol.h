// Names of the crypto worker's request and reply messages and of their members.
#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>

namespace ostrel::e2e_worker_protocol {

// Envelope members.
inline const QString kReady = QStringLiteral("ready");
// Present in both directions: the reply carries the same member as its request, which is how an
// answer is paired with the question it belongs to.
inline const QString kReq = QStringLiteral("req");
// A reply that says the request it names is answered within a short while.
inline const QString kSoon = QStringLiteral("soon");
inline const QString kOp = QStringLiteral("op");
inline const QString kArgs = QStringLiteral("args");
// Selects the rest of a reply: true goes with the data member, false with the error member in its
// place.
inline const QString kOk = QStringLiteral("ok");
inline const QString kData = QStringLiteral("data");
inline const QString kError = QStringLiteral("error");

// Plain C strings, unlike the QString constants around them. Comparing two of these with ==
// compares pointers, not text, so at least one side has to be a QString.
inline constexpr auto kOpInit = "init";
inline constexpr auto kOpDispose = "dispose";
inline constexpr auto kNotInitialised = "E2E worker not initialised";

// Argument and result members.
inline const QString kPickleKey = QStringLiteral("pickleKey");
// Members are looked up by their text, so two constants with equal text would address the same
// entry of a map. A new name must differ from those it shares a map with.
inline const QString kPickle = QStringLiteral("pickle");
inline const QString kCurve25519 = QStringLiteral("curve25519");
inline const QString kEd25519 = QStringLiteral("ed25519");
inline const QString kOneTimeKeys = QStringLiteral("oneTimeKeys");
inline const QString kTarget = QStringLiteral("target");
inline const QString kBundle = QStringLiteral("bundle");
inline const QString kFallbackKeyId = QStringLiteral("fallbackKeyId");
inline const QString kFallbackKey = QStringLiteral("fallbackKey");
inline const QString kFallbackSignature = QStringLiteral("fallbackSignature");
inline const QString kSignature = QStringLiteral("signature");
inline const QString kId = QStringLiteral("id");
inline const QString kKey = QStringLiteral("key");
inline const QString kBareJid = QStringLiteral("bareJid");
inline const QString kDeviceId = QStringLiteral("deviceId");
inline const QString kSessionId = QStringLiteral("sessionId");
inline const QString kTheirCurve25519 = QStringLiteral("theirCurve25519");
inline const QString kOtk = QStringLiteral("otk");
inline const QString kPrekey = QStringLiteral("prekey");
inline const QString kLastUsed = QStringLiteral("lastUsed");
inline const QString kLastDecryptedAt = QStringLiteral("lastDecryptedAt");
inline const QString kPlaintext = QStringLiteral("plaintext");
inline const QString kMessage = QStringLiteral("message");
inline const QString kType = QStringLiteral("type");
inline const QString kDevices = QStringLiteral("devices");
inline const QString kResults = QStringLiteral("results");
inline const QString kWithPickle = QStringLiteral("withPickle");
inline const QString kWithAccount = QStringLiteral("withAccount");
inline const QString kSkipWithoutSession = QStringLiteral("skipWithoutSession");
inline const QString kNeedsKey = QStringLiteral("needsKey");
inline const QString kSessions = QStringLiteral("sessions");
inline const QString kAccount = QStringLiteral("account");

// None: an absent member or an explicit null.
inline bool isAbsent(const QVariant &value)
{
    // Looking up a missing key in a QVariantMap yields an invalid QVariant, while a stored nullptr
    // is valid and has its own type; both count as absent. An empty string, 0 and false are
    // present values.
    return !value.isValid() || value.typeId() == QMetaType::Nullptr;
}

inline bool isInteger(const QVariant &value)
{
    // Unsigned 64-bit values pass too, so a true result does not prove that the number fits a
    // qint64. An invalid QVariant falls to the default branch.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

} // namespace ostrel::e2e_worker_protocol
