// SASL SCRAM-SHA-1 / SCRAM-SHA-256 client (RFC 5802, RFC 7677), without channel binding.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace ostrel::xmpp {

class ScramClient {
public:
    enum class Hash { Sha1, Sha256 };

    // An empty client nonce picks a random one.
    ScramClient(Hash hash, const QString &username, const QString &password, const QByteArray &clientNonce = {});

    [[nodiscard]] static QString mechanismName(Hash hash);

    [[nodiscard]] QByteArray clientFirstMessage() const;
    // The client-final message for the server-first message; none when the challenge is malformed, does not
    // extend our nonce or asks for an iteration count outside sane bounds.
    [[nodiscard]] std::optional<QByteArray> clientFinalMessage(const QByteArray &serverFirst);
    // True when the server-final message carries the expected server signature.
    [[nodiscard]] bool verifyServerFinal(const QByteArray &serverFinal) const;

private:
    Hash _hash;
    QByteArray _username;
    QByteArray _password;
    QByteArray _clientNonce;
    QByteArray _expectedServerSignature;
};

} // namespace ostrel::xmpp
