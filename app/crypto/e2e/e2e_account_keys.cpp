/*
 * Creates an account's signing and backup keys and packs them, under a key stretched from a
 * recovery phrase, into one base64 text. Sealing draws a fresh salt, derives the key on the thread
 * pool, encrypts the JSON of the three key texts and puts salt and nonce in front. Opening cuts
 * the same layout apart, derives the key again from the phrase and the stored salt, and lets the
 * GCM tag decide whether the phrase fits. The phrase is hashed exactly as passed in, so typed text
 * has to go through normalizedRecoveryPhrase() first to match a generated one.
 */
#include "crypto/e2e/e2e_account_keys.h"

#include "crypto/e2e/e2e_aes_gcm.h"
#include "crypto/e2e/e2e_background.h"
#include "crypto/e2e/e2e_bytes.h"
#include "crypto/e2e/e2e_exception.h"


#include <argon2.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace ostrel {

namespace {

// 24 characters at 5 bits each, from an alphabet of 32, make 120 random bits.
constexpr int kPhraseGroups = 6;
constexpr int kPhraseGroupLength = 4;
constexpr auto kOpenFailure = "E2E: secret storage does not open with this phrase";

QString keyMember(const nlohmann::ordered_json &object, const char *name)
{
    const auto it = object.find(name);
    // A member of another type, such as a number or null, counts as missing.
    if (it == object.end() || !it->is_string())
        throw E2eException(QStringLiteral("E2E: secret storage member \"%1\" missing").arg(QLatin1String(name)));
    return QString::fromStdString(it->get<std::string>());
}

// The JSON object's own copies of the keys.
void wipeStrings(nlohmann::ordered_json &object)
{
    for (auto &item : object.items()) {
        auto &value = item.value();
        if (value.is_string()) {
            // get_ref reaches the string inside the object; get would return a copy and leave the
            // original unwiped.
            auto &s = value.get_ref<std::string &>();
            sodium_memzero(s.data(), s.size());
        }
    }
}

E2eAccountKeys keysFromPlaintext(const QByteArray &plaintext)
{
    // With exceptions turned off, text that does not parse yields a discarded value, so broken
    // JSON, empty input and a JSON array all end in the exception below.
    auto object = nlohmann::ordered_json::parse(plaintext.constData(), plaintext.constData() + plaintext.size(),
                                                nullptr, false);
    if (!object.is_object())
        throw E2eException(QStringLiteral("E2E: secret storage is not a JSON object"));
    try {
        // The order follows the fields of E2eAccountKeys, public key first; all three are QString,
        // so a swap would still compile.
        E2eAccountKeys keys{keyMember(object, "msk_pub"), keyMember(object, "msk"), keyMember(object, "bk")};
        wipeStrings(object);
        return keys;
    } catch (...) {
        wipeStrings(object);
        throw;
    }
}

} // namespace

QCoro::Task<E2eAccountKeys> newAccountKeys()
{
    // secureRandomBytes() also starts libsodium, so it has to run before crypto_sign_seed_keypair.
    QByteArray seed = secureRandomBytes(crypto_sign_SEEDBYTES);
    WipeOnExit wipeSeed(seed);
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray secretKey(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    WipeOnExit wipeSecret(secretKey);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                             reinterpret_cast<unsigned char *>(secretKey.data()),
                             reinterpret_cast<const unsigned char *>(seed.constData()));
    QByteArray backupKey = secureRandomBytes(kAesKeyBytes);
    WipeOnExit wipeBackup(backupKey);
    // The seed is what `msk` keeps: the 64-byte secret key can be rebuilt from it.
    co_return E2eAccountKeys{QString::fromLatin1(publicKey.toBase64()), QString::fromLatin1(seed.toBase64()),
                             QString::fromLatin1(backupKey.toBase64())};
}

QString generateRecoveryPhrase()
{
    QByteArray random = secureRandomBytes(kPhraseGroups * kPhraseGroupLength);
    WipeOnExit wipeRandom(random);
    QString phrase;
    phrase.reserve(kPhraseGroups * (kPhraseGroupLength + 1));
    for (int i = 0; i < random.size(); ++i) {
        if (i > 0 && i % kPhraseGroupLength == 0)
            phrase += QLatin1Char('-');
        // 256 is a multiple of 32, so the remainder favours no character. A byte of 77 gives 77 %
        // 32 = 13, the letter D.
        phrase += QLatin1Char(kRecoveryPhraseAlphabet[quint8(random[i]) % 32]);
    }
    return phrase;
}

QString normalizedRecoveryPhrase(const QString &typed)
{
    const QString alphabet = QString::fromLatin1(kRecoveryPhraseAlphabet);
    QString compact;
    compact.reserve(typed.size());
    for (const QChar ch : typed) {
        if (ch.isSpace() || ch == QLatin1Char('-'))
            continue;
        QChar upper = ch.toUpper();
        // Runs after the change to upper case, so "oil" becomes "011".
        if (upper == QLatin1Char('O'))
            upper = QLatin1Char('0');
        else if (upper == QLatin1Char('I') || upper == QLatin1Char('L'))
            upper = QLatin1Char('1');
        // One character outside the alphabet, such as U, makes the whole text a foreign phrase,
        // whose inner spaces and letter case must survive.
        if (!alphabet.contains(upper))
            return typed.trimmed();
        compact += upper;
    }
    if (compact.size() != kPhraseGroups * kPhraseGroupLength)
        return typed.trimmed();
    QString phrase;
    for (qsizetype i = 0; i < compact.size(); i += kPhraseGroupLength) {
        if (i > 0)
            phrase += QLatin1Char('-');
        phrase += compact.mid(i, kPhraseGroupLength);
    }
    return phrase;
}

QByteArray deriveRecoveryKeyNow(const QString &phrase, const QByteArray &salt)
{
    if (salt.size() != kRecoverySaltBytes)
        throw E2eException(QStringLiteral("E2E: recovery salt must be 16 bytes"));
    QByteArray password = phrase.toUtf8();
    WipeOnExit wipePassword(password);
    QByteArray key(kRecoveryKeyBytes, Qt::Uninitialized);
    // The blob stores the salt but not these costs: with other passes, memory or lanes the key
    // changes and existing blobs no longer open. One derivation uses 32 MiB.
    const int rc = argon2id_hash_raw(kRecoveryArgonPasses, kRecoveryArgonMemoryKiB, kRecoveryArgonLanes,
                                     password.constData(), size_t(password.size()), salt.constData(),
                                     size_t(salt.size()), key.data(), size_t(key.size()));
    if (rc != ARGON2_OK) {
        wipeBytes(key);
        throw E2eException(QStringLiteral("E2E: Argon2id failed: %1").arg(QLatin1String(argon2_error_message(rc))));
    }
    return key;
}

QCoro::Task<QByteArray> deriveRecoveryKey(QString phrase, QByteArray salt)
{
    // `mutable` lets the job wipe its captured phrase once the key is made.
    return runInBackground([phrase = std::move(phrase), salt = std::move(salt)]() mutable {
        QByteArray key = deriveRecoveryKeyNow(phrase, salt);
        wipeText(phrase);
        return key;
    });
}

QCoro::Task<QString> sealSecretStorage(E2eAccountKeys keys, QString phrase)
{
    const QByteArray salt = secureRandomBytes(kRecoverySaltBytes);
    // Awaited tasks are made in statements of their own (g++ 12 destroys temporaries of a throwing co_await
    // expression twice).
    auto derive = deriveRecoveryKey(phrase, salt);
    QByteArray key = co_await std::move(derive);
    WipeOnExit wipeKey(key);
    wipeText(phrase);

    nlohmann::ordered_json object;
    object["msk"] = keys.msk.toStdString();
    object["msk_pub"] = keys.mskPub.toStdString();
    object["bk"] = keys.bk.toStdString();
    std::string text = object.dump();
    // `text` holds the keys from here on, so the object's copies can go; `text` follows once
    // `plaintext` exists.
    wipeStrings(object);
    QByteArray plaintext(text.data(), qsizetype(text.size()));
    sodium_memzero(text.data(), text.size());
    WipeOnExit wipePlaintext(plaintext);
    wipeText(keys.msk);
    wipeText(keys.bk);

    const QByteArray nonce = secureRandomBytes(kGcmNonceBytes);
    // openSecretStorage() cuts at these offsets: 16 bytes of salt, 12 of nonce, the ciphertext, 16
    // of tag. A plaintext of 100 bytes makes 144 bytes, or 192 characters.
    co_return QString::fromLatin1((salt + nonce + aesGcmSeal(key, nonce, plaintext)).toBase64());
}

QCoro::Task<E2eAccountKeys> openSecretStorage(QString phrase, QString blob)
{
    const QByteArray bytes = decodeBase64Text(blob, "secret storage blob");
    // Exactly 44 bytes pass and leave only a tag in `sealed`; the empty plaintext is then refused
    // as JSON.
    if (bytes.size() < kSecretStorageMinBytes)
        throw E2eException(QStringLiteral("E2E: secret storage blob too short"));
    const QByteArray salt = bytes.left(kRecoverySaltBytes);
    const QByteArray nonce = bytes.mid(kRecoverySaltBytes, kGcmNonceBytes);
    const QByteArray sealed = bytes.mid(kRecoverySaltBytes + kGcmNonceBytes);

    auto derive = deriveRecoveryKey(phrase, salt);
    QByteArray key = co_await std::move(derive);
    WipeOnExit wipeKey(key);
    wipeText(phrase);
    // A wrong phrase gives another key and so a tag mismatch. An altered blob fails in the same
    // way, and the message cannot tell the two apart.
    QByteArray plaintext = aesGcmOpen(key, nonce, sealed, kOpenFailure);
    WipeOnExit wipePlaintext(plaintext);

    co_return keysFromPlaintext(plaintext);
}

} // namespace ostrel
