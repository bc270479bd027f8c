/*
 * Computes the client side of a SCRAM exchange as plain byte strings; base64 framing for the
 * stream is the caller's job. The calls have a fixed order: clientFirstMessage() offers the nonce,
 * clientFinalMessage() checks the server's challenge, derives the keys and stores the signature
 * the server must show, and verifyServerFinal() compares against it. All three depend on the same
 * _username and _clientNonce, which are fixed at construction.
 */
#include "sasl_scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <QList>

namespace ostrel::xmpp {

namespace {

// 24 bytes encode to 32 base64 characters with no padding.
constexpr int kClientNonceBytes = 24;
constexpr int kMinIterations = 4096;
constexpr int kMaxIterations = 1'000'000; // bounds the work a hostile server can make us do on the UI thread

const EVP_MD *digest(ScramClient::Hash hash)
{
    return hash == ScramClient::Hash::Sha1 ? EVP_sha1() : EVP_sha256();
}

// Returns raw bytes, 20 for SHA-1 and 32 for SHA-256.
QByteArray hmac(ScramClient::Hash hash, const QByteArray &key, const QByteArray &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(digest(hash), key.constData(), int(key.size()), reinterpret_cast<const unsigned char *>(data.constData()),
         size_t(data.size()), out, &len);
    return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

QByteArray hashOf(ScramClient::Hash hash, const QByteArray &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.constData(), size_t(data.size()), out, &len, digest(hash), nullptr);
    return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

QByteArray saslName(const QString &name)
{
    QByteArray out = name.toUtf8();
    // "=" must be escaped first, or the "=" of each "=2C" would be escaped again. "a,b=c" becomes
    // "a=2Cb=3Dc".
    out.replace("=", "=3D");
    out.replace(",", "=2C");
    return out;
}

// Attribute value of a SCRAM message ("k=value"), none when missing.
std::optional<QByteArray> scramAttribute(const QByteArray &message, char key)
{
    const QList<QByteArray> parts = message.split(',');
    for (const QByteArray &part : parts) {
        // Only the first "=" separates key from value, so base64 padding in the value survives.
        // The first matching part wins.
        if (part.size() >= 2 && part[0] == key && part[1] == '=')
            return part.mid(2);
    }
    return std::nullopt;
}

} // namespace

ScramClient::ScramClient(Hash hash, const QString &username, const QString &password, const QByteArray &clientNonce)
    : _hash(hash), _username(saslName(username)), _password(password.toUtf8()), _clientNonce(clientNonce)
{
    if (_clientNonce.isEmpty()) {
        QByteArray raw(kClientNonceBytes, '\0');
        RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), int(raw.size()));
        // The encoded alphabet has no comma, which would end the attribute early.
        _clientNonce = raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    }
}

QString ScramClient::mechanismName(Hash hash)
{
    return hash == Hash::Sha1 ? QStringLiteral("SCRAM-SHA-1") : QStringLiteral("SCRAM-SHA-256");
}

QByteArray ScramClient::clientFirstMessage() const
{
    // "n,," says that no channel binding is used and no separate authorisation identity is given.
    return "n,,n=" + _username + ",r=" + _clientNonce;
}

std::optional<QByteArray> ScramClient::clientFinalMessage(const QByteArray &serverFirst)
{
    if (scramAttribute(serverFirst, 'm'))
        return std::nullopt; // mandatory extensions we do not know
    const auto nonce = scramAttribute(serverFirst, 'r');
    const auto salt64 = scramAttribute(serverFirst, 's');
    const auto iterText = scramAttribute(serverFirst, 'i');
    // The server must append its own part: an echo of our nonce alone is refused, since its side
    // would then add no freshness.
    if (!nonce || !salt64 || !iterText || !nonce->startsWith(_clientNonce) || nonce->size() <= _clientNonce.size())
        return std::nullopt;
    bool ok = false;
    const int iterations = iterText->toInt(&ok);
    // Both limits are inclusive: 4096 and 1000000 pass, 4095 does not.
    if (!ok || iterations < kMinIterations || iterations > kMaxIterations)
        return std::nullopt;
    // Strict decoding refuses a damaged salt here rather than deriving a wrong key from it.
    const auto decoded = QByteArray::fromBase64Encoding(*salt64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return std::nullopt;
    const QByteArray salt = decoded.decoded;

    const int digestLen = EVP_MD_get_size(digest(_hash));
    QByteArray salted(digestLen, '\0');
    if (PKCS5_PBKDF2_HMAC(_password.constData(), int(_password.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()), iterations,
                          digest(_hash), digestLen, reinterpret_cast<unsigned char *>(salted.data()))
        != 1)
        return std::nullopt;

    const QByteArray clientKey = hmac(_hash, salted, "Client Key");
    const QByteArray storedKey = hashOf(_hash, clientKey);
    // The c= field repeats in base64 the header that opens clientFirstMessage(); the two must
    // change together.
    const QByteArray withoutProof = "c=biws,r=" + *nonce;
    // Both sides sign this text, so it must match byte for byte what was exchanged: the first
    // message without its "n,," header, the challenge as received, and the final message without
    // its proof.
    const QByteArray authMessage = "n=" + _username + ",r=" + _clientNonce + ',' + serverFirst + ',' + withoutProof;
    const QByteArray clientSignature = hmac(_hash, storedKey, authMessage);
    QByteArray proof = clientKey;
    // The server undoes this XOR with the signature it computes from its stored key, then hashes
    // the recovered client key to check it. Both arrays have the digest's length.
    for (int i = 0; i < proof.size(); ++i)
        proof[i] = char(proof[i] ^ clientSignature[i]);
    const QByteArray serverKey = hmac(_hash, salted, "Server Key");
    // Kept for verifyServerFinal(), as the password-derived keys are local to this call.
    _expectedServerSignature = hmac(_hash, serverKey, authMessage);
    // Both keys can be derived from the salted password, so it is wiped once they have been made.
    OPENSSL_cleanse(salted.data(), size_t(salted.size()));
    return withoutProof + ",p=" + proof.toBase64();
}

bool ScramClient::verifyServerFinal(const QByteArray &serverFinal) const
{
    // Without a successful clientFinalMessage() nothing is expected yet, and an empty "v=" would
    // otherwise compare equal. An `e` attribute is the server reporting an error.
    if (_expectedServerSignature.isEmpty() || scramAttribute(serverFinal, 'e'))
        return false;
    const auto v = scramAttribute(serverFinal, 'v');
    if (!v)
        return false;
    const QByteArray got = QByteArray::fromBase64(*v);
    // Sizes are compared first because CRYPTO_memcmp reads the same length from both buffers; its
    // running time does not depend on where they differ.
    return got.size() == _expectedServerSignature.size()
        && CRYPTO_memcmp(got.constData(), _expectedServerSignature.constData(), size_t(got.size())) == 0;
}

} // namespace ostrel::xmpp
