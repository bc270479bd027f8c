#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <limits>
#include <optional>

namespace ostrel {

// One device of a peer account, as its latest device list names it.
struct PeerDevice {
    qint64 id = std::numeric_limits<qint64>::min();
    QString bareJid;
    qint64 deviceId = 0;
    QString curve25519;
    QString ed25519;
    QString mskSignature;
    bool active = true;
    std::optional<qint64> lastSeen;
    friend bool operator==(const PeerDevice &, const PeerDevice &) = default;
};

// One pairwise crypto session; the pickle is opaque and never logged.
struct OlmSession {
    qint64 id = std::numeric_limits<qint64>::min();
    QString bareJid;
    qint64 deviceId = 0;
    QString sessionId;
    QString sessionPickleEnc;
    std::optional<qint64> lastUsed;
    std::optional<qint64> lastDecryptedAt;
    friend bool operator==(const OlmSession &, const OlmSession &) = default;
};

// A peer account's identity: its master signing key and device-list state.
struct AccountIdentity {
    qint64 id = std::numeric_limits<qint64>::min();
    QString bareJid;
    QString mskPublic;
    bool verified = false;
    std::optional<qint64> firstSeen;
    std::optional<qint64> changedAt;
    qint64 deviceListVersion = 0;
    QList<qint64> revokedDeviceIds;
    friend bool operator==(const AccountIdentity &, const AccountIdentity &) = default;
};

// What an encrypted send reads before it encrypts: the peer's account identity (none for the own address or
// without a row) and the active devices of the peer and of the own account.
struct SendTargets {
    std::optional<AccountIdentity> peerIdentity;
    QList<PeerDevice> peerDevices;
    QList<PeerDevice> ownDevices;
    friend bool operator==(const SendTargets &, const SendTargets &) = default;
};

// This device's crypto identity; the pickle is opaque and never logged.
struct DeviceIdentity {
    qint64 id = std::numeric_limits<qint64>::min();
    QString jid;
    qint64 deviceId = 0;
    QString accountPickleEnc;
    QString pickleVersion;
    bool signedByMsk = false;
    std::optional<qint64> fallbackKeyRotatedAt;
    friend bool operator==(const DeviceIdentity &, const DeviceIdentity &) = default;
};

} // namespace ostrel
