/*
 * Implements the cryptography for handing an account's keys from one device to another. A fresh
 * X25519 key pair and a random secret are made, and the public key and secret travel in a
 * `LinkingOffer` as base64url JSON. Each side combines its private key, the other's public key and
 * the secret into the same channel key, and an HMAC over the request shows knowledge of the
 * secret. The payload with the account's keys is then sealed with AES-GCM under the channel key.
 * Errors leave as `E2eException` through `fail`, and intermediate buffers holding secrets are
 * wiped along the way. A small feed reports linking progress to listeners.
 */
#include "crypto/e2e/e2e_linking.h"

#include "crypto/e2e/e2e_aes_gcm.h"
#include "crypto/e2e/e2e_background.h"
#include "crypto/e2e/e2e_bytes.h"
#include "crypto/e2e/e2e_exception.h"

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cmath>
#include <memory>

namespace ostrel {

namespace {

// Passed to `aesGcmOpen` as the text of its failure.
constexpr auto kOpenFailure = "E2E: link payload does not open with this channel key";
// Upper bound for `rid`, 2^31 - 1; a double holds it exactly, which the check of fractional input
// in `fromQrPayload` relies on.
constexpr qint64 kMaxDeviceId = 2147483647;

// The deleters let the OpenSSL handles be freed when `fail` throws halfway through a function;
// `unique_ptr` skips the deleter for null, so a failed allocation needs no special case.
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct KdfFree {
    void operator()(EVP_KDF *kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX *ctx) const { EVP_KDF_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

const unsigned char *bytes(const QByteArray &b)
{
    return reinterpret_cast<const unsigned char *>(b.constData());
}

[[noreturn]] void fail(const QString &text)
{
    throw E2eException(text);
}

// Returns the raw shared secret, which the caller has to wipe. It is input for `hkdfSha256` and is
// not used as a key directly.
QByteArray x25519(const QByteArray &privateKey, const QByteArray &peerPublic)
{
    if (privateKey.size() != kLinkingKeyBytes)
        fail(QStringLiteral("E2E: linking key must be 32 bytes"));
    if (peerPublic.size() != kLinkingKeyBytes)
        fail(QStringLiteral("E2E: linking public key must be 32 bytes"));
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), size_t(privateKey.size())));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublic), size_t(peerPublic.size())));
    if (!own || !peer)
        fail(QStringLiteral("E2E: linking key rejected"));
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    QByteArray shared(kLinkingKeyBytes, Qt::Uninitialized);
    // In and out: the room in the buffer going in, the bytes written coming out, hence the
    // comparison after the derive call.
    size_t length = size_t(shared.size());
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0
        || EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(shared.data()), &length) <= 0
        || length != size_t(kLinkingKeyBytes)) {
        // The buffer may already hold part of the secret, and the exception would otherwise
        // release it unwiped.
        wipeBytes(shared);
        fail(QStringLiteral("E2E: linking key agreement failed"));
    }
    return shared;
}

// Runs HKDF extract and expand with SHA-256 and returns `length` bytes.
QByteArray hkdfSha256(const QByteArray &ikm, const QByteArray &salt, const QByteArray &info, qsizetype length)
{
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx)
        fail(QStringLiteral("E2E: HKDF unavailable"));
    // OSSL_PARAM wants mutable pointers, hence the copies. Calling `data()` on them detaches from
    // the shared QByteArray storage, so the key copy is a second buffer in memory and needs a wipe
    // of its own. All three must live until the derive call, as the params hold bare pointers.
    QByteArray ikmCopy = ikm;
    QByteArray saltCopy = salt;
    QByteArray infoCopy = info;
    WipeOnExit wipeIkm(ikmCopy);
    char digest[] = "SHA256";
    // The length 0 for the digest name makes OpenSSL measure the string itself.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikmCopy.data(), size_t(ikmCopy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltCopy.data(), size_t(saltCopy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoCopy.data(), size_t(infoCopy.size())),
        OSSL_PARAM_END};
    QByteArray out(length, Qt::Uninitialized);
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), size_t(length), params) <= 0) {
        wipeBytes(out);
        fail(QStringLiteral("E2E: HKDF failed"));
    }
    return out;
}

// The error names the member and where it was expected, never its content, which may be a secret.
QString textMember(const nlohmann::ordered_json &object, const char *name, const char *what)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        fail(QStringLiteral("E2E: %1 member \"%2\" missing").arg(QLatin1String(what), QLatin1String(name)));
    return QString::fromStdString(it->get<std::string>());
}

// Zeroes the string members in place; `get_ref` is needed because `get` would hand out a copy and
// leave the original. The lengths stay, so afterwards the members are runs of zero bytes: copy out
// what is needed first.
void wipeStrings(nlohmann::ordered_json &object)
{
    for (auto &item : object.items()) {
        auto &value = item.value();
        if (value.is_string()) {
            auto &s = value.get_ref<std::string &>();
            sodium_memzero(s.data(), s.size());
        }
    }
}

// rid 7, nid 12 and eph "AbC=" give "7|12|AbC=". The separators keep 1 and 23 apart from 12 and 3.
// The key enters as text and not as decoded bytes, so both sides must use the very same base64
// spelling.
QByteArray proofMessage(qint64 rid, qint64 nid, const QString &eph)
{
    return QByteArray::number(rid) + '|' + QByteArray::number(nid) + '|' + eph.toUtf8();
}

QByteArray hmacSha256(const QByteArray &key, const QByteArray &message)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()), bytes(message), size_t(message.size()),
              reinterpret_cast<unsigned char *>(out.data()), &length)
        || length != 32u)
        fail(QStringLiteral("E2E: HMAC failed"));
    return out;
}

} // namespace

// The public key is left as it is, being no secret.
void LinkingEphemeral::wipe()
{
    wipeBytes(keyPair.privateKey);
    wipeBytes(secret);
}

LinkingEphemeral newLinkingEphemeral()
{
    // Must start as null, which tells OpenSSL to allocate the key; `key` takes ownership once
    // generation has succeeded.
    EVP_PKEY *raw = nullptr;
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
        fail(QStringLiteral("E2E: linking key generation failed"));
    Pkey key(raw);
    LinkingEphemeral ephemeral;
    ephemeral.keyPair.privateKey = QByteArray(kLinkingKeyBytes, Qt::Uninitialized);
    ephemeral.keyPair.publicKey = QByteArray(kLinkingKeyBytes, Qt::Uninitialized);
    size_t privateLength = kLinkingKeyBytes;
    size_t publicLength = kLinkingKeyBytes;
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char *>(ephemeral.keyPair.privateKey.data()),
                                     &privateLength) <= 0
        || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(ephemeral.keyPair.publicKey.data()),
                                       &publicLength) <= 0
        || privateLength != size_t(kLinkingKeyBytes) || publicLength != size_t(kLinkingKeyBytes)) {
        ephemeral.wipe();
        fail(QStringLiteral("E2E: linking key export failed"));
    }
    // Independent of the key pair: it becomes the HKDF salt and the HMAC key, so knowing the
    // public key alone is not enough for either.
    ephemeral.secret = secureRandomBytes(kLinkingSecretBytes);
    return ephemeral;
}

// The value is stored before anyone is told, so a listener that looks at the feed finds the new
// one.
void E2eLinkProgressFeed::set(const E2eLinkProgress &value)
{
    _value = value;
    // A listener may unlisten (itself or another) while being told.
    const auto listeners = _listeners;
    for (const auto &[id, listener] : listeners) {
        // The loop walks a copy, so the live map decides: a listener removed by an earlier one in
        // this round is skipped, and one added during the round waits for the next value.
        if (_listeners.count(id) && listener)
            listener(value);
    }
}

// Only registers: the listener first hears at the next `set`. The id is the handle for `unlisten`,
// which does nothing for an id already removed.
int E2eLinkProgressFeed::listen(Listener listener)
{
    const int id = _nextId++;
    _listeners.emplace(id, std::move(listener));
    return id;
}

void E2eLinkProgressFeed::unlisten(int id)
{
    _listeners.erase(id);
}

// --- offer

QString LinkingOffer::toQrPayload() const
{
    // An ordered object, so the members appear in the text in the order they are set here.
    nlohmann::ordered_json object;
    object["v"] = 1;
    object["rid"] = rid;
    object["c"] = c.toStdString();
    object["e"] = e.toStdString();
    object["eph"] = eph.toStdString();
    object["s"] = s.toStdString();
    std::string text = object.dump();
    // The secret passes through the JSON object, the dumped text and the byte array, and each is
    // wiped as soon as the next form exists. The returned string still carries it, which is its
    // purpose.
    wipeStrings(object);
    QByteArray utf8(text.data(), qsizetype(text.size()));
    sodium_memzero(text.data(), text.size());
    WipeOnExit wipeUtf8(utf8);
    return QString::fromLatin1(utf8.toBase64(QByteArray::Base64UrlEncoding));
}

LinkingOffer LinkingOffer::fromQrPayload(const QString &text)
{
    // A code copied through a mail or a chat may come back wrapped; the alphabet has no spaces of its own.
    QString compact = text;
    compact.removeIf([](QChar ch) { return ch.isSpace(); });
    // Characters outside Latin-1 turn into "?", which is not in the base64 alphabet, so the
    // decoder refuses them.
    const QByteArray ascii = compact.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::Base64UrlEncoding
                                                             | QByteArray::AbortOnBase64DecodingErrors);
    // Empty text decodes without an error, so it needs its own test. The abort flag matters as
    // well: without it Qt skips foreign characters and decodes the rest.
    if (ascii.isEmpty() || !decoded)
        fail(QStringLiteral("E2E: linking code is not base64"));
    QByteArray json = std::move(*decoded);
    WipeOnExit wipeJson(json);
    // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
    // fails the next check.
    auto object = nlohmann::ordered_json::parse(json.constData(), json.constData() + json.size(), nullptr, false);
    if (!object.is_object())
        fail(QStringLiteral("E2E: linking code is not a JSON object"));
    try {
        const auto rid = object.find("rid");
        if (rid == object.end() || !rid->is_number())
            fail(QStringLiteral("E2E: linking code member \"rid\" is not a number"));
        qint64 id = 0;
        // Whole numbers written as fractions are accepted: 42.0 gives 42, while 42.5 is refused.
        // An unsigned number too large for qint64 wraps to a negative one here and falls to the
        // range check below.
        if (rid->is_number_integer()) {
            id = rid->get<qint64>();
        } else {
            const double value = rid->get<double>();
            // The size is tested before the cast, because converting a double outside the range of
            // qint64 is undefined. A value such as -5.0 passes here and is refused by the lower
            // bound.
            if (!std::isfinite(value) || value != std::floor(value) || std::fabs(value) > double(kMaxDeviceId))
                fail(QStringLiteral("E2E: linking code member \"rid\" is not a device id"));
            id = qint64(value);
        }
        if (id < 1 || id > kMaxDeviceId)
            fail(QStringLiteral("E2E: linking code member \"rid\" is not a device id"));
        LinkingOffer offer;
        offer.rid = id;
        offer.c = textMember(object, "c", "linking code");
        offer.e = textMember(object, "e", "linking code");
        offer.eph = textMember(object, "eph", "linking code");
        offer.s = textMember(object, "s", "linking code");
        wipeStrings(object);
        // Decoded only to check the sizes; the offer keeps the base64 text. A wrong length is thus
        // reported when the code is read and not later during key agreement.
        QByteArray eph = decodeBase64Text(offer.eph, "linking code key");
        QByteArray secret = decodeBase64Text(offer.s, "linking code secret");
        const bool sizesOk = eph.size() == kLinkingKeyBytes && secret.size() == kLinkingSecretBytes;
        // Comes before the size verdict so that the secret is wiped on both outcomes.
        wipeBytes(secret);
        if (!sizesOk)
            fail(QStringLiteral("E2E: linking code key or secret is not 32 bytes"));
        return offer;
    } catch (...) {
        // Reached from any failure above, including those before the wipe in the normal path;
        // wiping twice does no harm.
        wipeStrings(object);
        throw;
    }
}

// --- channel key and request proof

QByteArray deriveLinkingChannelKey(const LinkingEphemeral &own, const QString &secretB64, const QString &otherPublicB64)
{
    QByteArray salt = decodeBase64Text(secretB64, "link secret");
    WipeOnExit wipeSalt(salt);
    // HKDF would accept an empty salt, and the key would then depend on the key agreement alone.
    if (salt.isEmpty())
        fail(QStringLiteral("E2E: link secret is empty"));
    const QByteArray peer = decodeBase64Text(otherPublicB64, "linking public key");
    QByteArray shared = x25519(own.keyPair.privateKey, peer);
    WipeOnExit wipeShared(shared);
    return hkdfSha256(shared, salt, QByteArray(kLinkingInfo), kAesKeyBytes);
}

// The HMAC key is the decoded secret, and the result is standard base64, unlike the base64url of
// the QR payload.
QString linkRequestProof(const QString &secretB64, qint64 rid, qint64 nid, const QString &eph)
{
    QByteArray key = decodeBase64Text(secretB64, "link secret");
    WipeOnExit wipeKey(key);
    if (key.isEmpty())
        fail(QStringLiteral("E2E: link secret is empty"));
    return QString::fromLatin1(hmacSha256(key, proofMessage(rid, nid, eph)).toBase64());
}

// Recomputes the proof and compares. Malformed input and a failed HMAC count as an invalid proof,
// so callers get false for them instead of an `E2eException`.
bool linkRequestProofValid(const QString &secretB64, qint64 rid, qint64 nid, const QString &eph, const QString &proof)
{
    try {
        const QByteArray given = decodeBase64Text(proof, "link request proof");
        QByteArray key = decodeBase64Text(secretB64, "link secret");
        WipeOnExit wipeKey(key);
        // The comparison reads 32 bytes from both buffers, so a shorter proof must be turned away
        // first.
        if (key.isEmpty() || given.size() != 32)
            return false;
        const QByteArray expected = hmacSha256(key, proofMessage(rid, nid, eph));
        // Takes the same time wherever the first difference lies, so timing does not show how much
        // of a guess was right.
        return CRYPTO_memcmp(expected.constData(), given.constData(), size_t(expected.size())) == 0;
    } catch (const E2eException &) {
        return false;
    }
}

// --- sealed payload

QString sealLinkingPayloadNow(const QByteArray &channelKey, const LinkingPayload &payload)
{
    nlohmann::ordered_json object;
    object["msk_pub"] = payload.mskPublicB64.toStdString();
    object["msk"] = payload.mskSecretB64.toStdString();
    object["bk"] = payload.backupKeyB64.toStdString();
    object["bv"] = payload.backupVersion;
    // Without a history the member is left out altogether, and the opening side then leaves
    // `historyJson` unset.
    if (payload.historyJson)
        object["snapshot"] = payload.historyJson->toStdString();
    std::string text = object.dump();
    wipeStrings(object);
    QByteArray plaintext(text.data(), qsizetype(text.size()));
    sodium_memzero(text.data(), text.size());
    WipeOnExit wipePlaintext(plaintext);
    // Drawn anew for each call, since AES-GCM loses its protection when a nonce repeats under one
    // key.
    const QByteArray nonce = secureRandomBytes(kGcmNonceBytes);
    return QString::fromLatin1((nonce + aesGcmSeal(channelKey, nonce, plaintext)).toBase64());
}

namespace {

// A backup version is a whole number from 0 up; a real one is truncated as before. Anything else (not
// finite, negative, beyond 2^53 where doubles stop counting in ones) is refused.
qint64 backupVersionOf(const nlohmann::ordered_json &bv)
{
    // This is 2^53. It also keeps the later conversions to qint64 well inside their range.
    constexpr double kMaxExact = 9007199254740992.0;
    // Must be tested before the signed case, because `is_number_integer` is true for unsigned
    // numbers too. Parsed JSON stores 5 as unsigned and -1 as signed.
    if (bv.is_number_unsigned()) {
        if (bv.get<std::uint64_t>() > std::uint64_t(kMaxExact))
            fail(QStringLiteral("E2E: link payload member \"bv\" is out of range"));
        return qint64(bv.get<std::uint64_t>());
    }
    if (bv.is_number_integer()) {
        const std::int64_t value = bv.get<std::int64_t>();
        if (value < 0 || value > std::int64_t(kMaxExact))
            fail(QStringLiteral("E2E: link payload member \"bv\" is out of range"));
        return qint64(value);
    }
    if (!bv.is_number_float())
        fail(QStringLiteral("E2E: link payload member \"bv\" is not a number"));
    // 3.9 becomes 3 and -0.5 is refused. Integers too long for 64 bits also arrive here, as the
    // parser turns them into doubles, and they fail the upper bound.
    const double value = bv.get<double>();
    if (!std::isfinite(value) || value < 0 || value > kMaxExact)
        fail(QStringLiteral("E2E: link payload member \"bv\" is out of range"));
    return qint64(value);
}

} // namespace

LinkingPayload openLinkingPayloadNow(const QByteArray &channelKey, const QString &sealed)
{
    const QByteArray blob = decodeBase64Text(sealed, "link payload");
    // The smallest sealed text is a nonce and a tag around no data. Anything shorter could not be
    // split as done below.
    if (blob.size() < kGcmNonceBytes + kGcmTagBytes)
        fail(QStringLiteral("E2E: link payload too short"));
    // The tag is verified as part of opening, so the JSON parser sees only bytes sealed under this
    // channel key.
    QByteArray plaintext = aesGcmOpen(channelKey, blob.left(kGcmNonceBytes), blob.mid(kGcmNonceBytes), kOpenFailure);
    WipeOnExit wipePlaintext(plaintext);
    auto object = nlohmann::ordered_json::parse(plaintext.constData(), plaintext.constData() + plaintext.size(),
                                                nullptr, false);
    if (!object.is_object())
        fail(QStringLiteral("E2E: link payload is not a JSON object"));
    try {
        LinkingPayload payload;
        payload.mskPublicB64 = textMember(object, "msk_pub", "link payload");
        payload.mskSecretB64 = textMember(object, "msk", "link payload");
        payload.backupKeyB64 = textMember(object, "bk", "link payload");
        const auto bv = object.find("bv");
        // Missing and null are treated alike and leave `backupVersion` at its initial value,
        // whereas a value of the wrong type or range is an error.
        if (bv != object.end() && !bv->is_null()) {
            payload.backupVersion = backupVersionOf(*bv);
        }
        const auto snapshot = object.find("snapshot");
        if (snapshot != object.end() && !snapshot->is_null()) {
            // The export travels as text; an embedded JSON value is taken as its text.
            payload.historyJson = snapshot->is_string() ? QString::fromStdString(snapshot->get<std::string>())
                                                        : QString::fromStdString(snapshot->dump());
        }
        wipeStrings(object);
        return payload;
    } catch (...) {
        wipeStrings(object);
        throw;
    }
}

// Not coroutines: the jobs reach the pool before anything is awaited.
QCoro::Task<QString> sealLinkingPayload(QByteArray channelKey, LinkingPayload payload)
{
    return runInBackground([key = std::move(channelKey), p = std::move(payload)]() mutable {
        // The key is moved into the job and wiped on the thread that used it; the lambda is
        // mutable because wiping changes its captures.
        WipeOnExit wipeKey(key);
        QString sealed = sealLinkingPayloadNow(key, p);
        wipeText(p.mskSecretB64);
        wipeText(p.backupKeyB64);
        return sealed;
    });
}

QCoro::Task<LinkingPayload> openLinkingPayload(QByteArray channelKey, QString sealed)
{
    return runInBackground([key = std::move(channelKey), text = std::move(sealed)]() mutable {
        WipeOnExit wipeKey(key);
        // The sealed text is ciphertext and needs no wipe. The secrets in the returned payload
        // pass to the caller.
        return openLinkingPayloadNow(key, text);
    });
}

} // namespace ostrel
