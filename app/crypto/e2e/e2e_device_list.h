// The account's signed device list and a device's key bundle on the personal eventing service: element texts,
// the parse, the canonical text the master signing key signs, and signing and verifying with Ed25519.
#pragma once

#include "crypto/e2e/e2e_session_manager.h"

#include <QList>
#include <QSet>
#include <QString>

namespace ostrel {

inline constexpr auto kE2eDevicesNode = "urn:ostrel:e2e:devices:0";
inline constexpr auto kE2eBundleNodePrefix = "urn:ostrel:e2e:bundle:";

struct E2eDeviceEntry {
    qint64 deviceId = 0;
    QString curve25519;
    QString ed25519;

    bool operator==(const E2eDeviceEntry &) const = default;
};

struct E2eParsedDeviceList {
    QList<E2eDeviceEntry> entries; // document order
    QString mskPublic;
    QSet<qint64> revoked;
    QString signature;
    qint64 version = 0;
};

// Children msk, device (caller's order), revoked (ascending), signature; no white space.
[[nodiscard]] QString buildDeviceListXml(const QList<E2eDeviceEntry> &entries, const QString &mskPublic,
                                         const QSet<qint64> &revoked, const QString &signature, qint64 version);
// Raises E2eException on malformed XML and "E2E: not a device list" on another root.
[[nodiscard]] E2eParsedDeviceList parseDeviceListXml(const QString &xml);
// UTF-8 bytes of the text that is signed; independent of the entries' order.
[[nodiscard]] QByteArray canonicalDeviceList(const QList<E2eDeviceEntry> &entries, const QString &mskPublic,
                                             const QSet<qint64> &revoked, qint64 version);
// Ed25519 with the 32-byte seed `mskPrivate`; base64 signature. Raises on undecodable or mismatched keys, and
// on a key text that is not exactly the base64 of 32 bytes.
[[nodiscard]] QString signDeviceList(const QList<E2eDeviceEntry> &entries, const QString &mskPublic,
                                     const QString &mskPrivate, const QSet<qint64> &revoked, qint64 version);
// False for an empty key or signature, a key text that is not exactly the base64 of 32 bytes, or a bad
// signature; raises E2eException on undecodable base64.
[[nodiscard]] bool verifyDeviceList(const QList<E2eDeviceEntry> &entries, const QString &mskPublic,
                                    const QSet<qint64> &revoked, const QString &signature, qint64 version);
[[nodiscard]] bool verifyDeviceList(const E2eParsedDeviceList &list);

// The Ed25519 public key (base64) of a master signing seed (base64).
[[nodiscard]] QString masterPublicKeyFromSeed(const QString &mskPrivate);

[[nodiscard]] QString e2eBundleNode(qint64 deviceId);
[[nodiscard]] QString buildBundleXml(const E2eBundle &bundle, qint64 deviceId);

// Ed25519 check of a device's signature (base64) over a text with its identity key (base64); false on any
// undecodable input.
[[nodiscard]] bool verifyDeviceSignature(const QString &ed25519, const QString &message, const QString &signature);

} // namespace ostrel
