// Result records of the native crypto bridge.
#pragma once

#include <QString>
#include <QtGlobal>

namespace ostrel {

struct E2eAccountInfo {
    quint64 handle = 0;
    QString curve25519;  // the account's Curve25519 identity key, as the library encodes it
    QString ed25519;     // its Ed25519 signing key

    bool operator==(const E2eAccountInfo &) const = default;
};

struct E2eSessionInfo {
    quint64 handle = 0;
    QString sessionId;

    bool operator==(const E2eSessionInfo &) const = default;
};

struct E2eInboundResult {
    quint64 handle = 0;
    QString sessionId;
    QString plaintext;

    bool operator==(const E2eInboundResult &) const = default;
};

struct E2eEncryptResult {
    static constexpr int kPreKeyMessage = 0;  // can open a session at the receiver
    static constexpr int kNormalMessage = 1;

    int type = kNormalMessage;
    QString message;

    bool operator==(const E2eEncryptResult &) const = default;
};

struct E2eKeyEntry {
    QString id;
    QString key;

    bool operator==(const E2eKeyEntry &) const = default;
};

} // namespace ostrel
