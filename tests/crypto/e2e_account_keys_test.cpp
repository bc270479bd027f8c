// Account keys, recovery phrase, Argon2id recovery key and the secret-storage blob.
#include "crypto/e2e/e2e_account_keys.h"
#include "crypto/e2e/e2e_aes_gcm.h"
#include "crypto/e2e/e2e_bytes.h"
#include "crypto/e2e/e2e_exception.h"

#include "error_and_file_helpers.h"
#include "support/coro_helpers.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>
#include <sodium.h>

using namespace ostrel;
using ostrel::test::errorOf;
using ostrel::test::runTask;

namespace {

// Other constants depend on this exact text: kForeignBlob and the first two Argon2id results below
// no longer match if it changes.
const QString kPhrase = QStringLiteral("ABCD-EFGH-JKMN-PQRS-TVWX-YZ01");

// A blob made outside this code base: the recovery key from the argon2 command-line tool for kPhrase and the
// salt "saltsaltsaltsalt", nonce 01..0c, sealed with another AES-GCM implementation.
const QString kForeignBlob = QStringLiteral(
    "c2FsdHNhbHRzYWx0c2FsdAECAwQFBgcICQoLDFtZaA6BtKZGljkIIfUevm9JpJ7vapoTP38r/DHxo+iOJEOgdBlVQ9yTcFs/a3UkCty9n802x14D"
    "s2ydcgIjJTRDi3bsFqdshj7Oo0Kpw1pCKyLKMGqUxZfNXgyhAINFSNpMYsSZZdfBYBmGkNiAEoUrrE4J7zljdSDUoRYndi9Ekts7t0m90EzTTFlG"
    "IJXAVTszWw2ZmOVi+WWCC17dZt88mwoMh3v3DBMoYPwJci23KKXI");
// What kForeignBlob must open to. Each value is 32 bytes in padded base64, hence 44 characters.
const E2eAccountKeys kForeignKeys{QStringLiteral("A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg="),
                                  QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="),
                                  QStringLiteral("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=")};

// Tries to open the blob and returns the error text, which tests compare with the exact message.
// Opening runs the Argon2id derivation, so the time limit is generous.
QString openError(const QString &phrase, const QString &blob)
{
    return errorOf([&] { (void)runTask(openSecretStorage(phrase, blob), std::chrono::seconds(30)); });
}

// Takes the bytes by value, so the caller's array stays intact. Only the lowest bit at the given
// index changes, for example 0x61 to 0x60; the index must lie inside the array.
QByteArray flipped(QByteArray bytes, qsizetype at)
{
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

// Seals arbitrary plaintext the way the blob layout says, to reach the JSON checks.
QString blobWithPlaintext(const QByteArray &plaintext)
{
    // The layout is salt, nonce, then ciphertext with its tag. The key is really derived from
    // kPhrase, so these blobs pass authentication and whatever fails afterwards is the check of
    // the contents.
    const QByteArray salt = secureRandomBytes(kRecoverySaltBytes);
    const QByteArray nonce = secureRandomBytes(kGcmNonceBytes);
    const QByteArray key = deriveRecoveryKeyNow(kPhrase, salt);
    return QString::fromLatin1((salt + nonce + aesGcmSeal(key, nonce, plaintext)).toBase64());
}

} // namespace

// Values from the argon2 command-line tool: echo -n PHRASE | argon2 SALT -id -t 3 -k 32768 -p 2 -l 32 -r
TEST(RecoveryKey, MatchesArgon2idWithTwoLanes)
{
    struct Case {
        QString phrase;
        QByteArray salt;
        QByteArray hex;
    };
    // The salts are 16 raw characters, not hex, even where they look like it. The lower-case
    // phrase gives a different key from kPhrase, which pins that case is kept, and the Cyrillic
    // one pins how text outside ASCII is encoded.
    const Case cases[] = {
        {kPhrase, "saltsaltsaltsalt", "f90d20ac58a41e1e878d891bfd905c8282d528b1da2cafde16a06b1d442f6347"},
        {kPhrase, "0123456789abcdef", "53acd1df18a4ec4f0f3bd211ff5fb1e548919b8c2f050746d3b432b442126c2d"},
        {QStringLiteral("abcd-efgh-jkmn-pqrs-tvwx-yz01"), "saltsaltsaltsalt",
         "4b47664c0438d3102bd2caa6d2fed3b67dc3358a88c70e092ad113a45ea7e437"},
        {QStringLiteral("пароль ключ"), "0123456789abcdef",
         "c60b29e040c06865bc3cd96517cb8267f338db949728df7501474f65278af7d4"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(deriveRecoveryKeyNow(c.phrase, c.salt).toHex(), c.hex) << c.phrase.toStdString();

    // The asynchronous form runs the same derivation; one lane would give e0eb8e12...
    const auto key = runTask(deriveRecoveryKey(kPhrase, QByteArray("saltsaltsaltsalt")), std::chrono::seconds(30));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->toHex(), cases[0].hex);

    // One byte short of the required 16: a wrong salt size is an error and is not padded.
    EXPECT_EQ(errorOf([] { (void)deriveRecoveryKeyNow(kPhrase, QByteArray(15, 'x')); }),
              QStringLiteral("E2E: recovery salt must be 16 bytes"));
}

TEST(RecoveryPhrase, HasSixGroupsOfTheAlphabet)
{
    // Ten digits and 22 letters make 32 symbols, or 5 bits each. I, L, O and U are left out.
    const QRegularExpression shape(QStringLiteral("^[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){5}$"));
    QSet<QString> seen;
    QSet<QChar> characters;
    for (int i = 0; i < 500; ++i) {
        const QString phrase = generateRecoveryPhrase();
        // Six groups of 4 plus 5 separators make 29 characters.
        ASSERT_EQ(phrase.size(), 29);
        ASSERT_TRUE(shape.match(phrase).hasMatch()) << phrase.toStdString();
        seen.insert(phrase);
        for (QChar c : phrase)
            characters.insert(c);
    }
    // 24 symbols of 5 bits give 120 random bits, so a repeat among 500 phrases would point to a
    // broken generator.
    EXPECT_EQ(seen.size(), 500);
    // All 32 letters and the separator turn up: the whole byte range is used, not a part of the alphabet.
    EXPECT_EQ(characters.size(), 33);
}

// msk holds the 32-byte Ed25519 seed and mskPub the public key that belongs to it, both as base64.
TEST(AccountKeys, SeedGivesThePublicKeyAndSigns)
{
    const auto keys = runTask(newAccountKeys());
    ASSERT_TRUE(keys);
    const QByteArray pub = QByteArray::fromBase64(keys->mskPub.toLatin1());
    const QByteArray seed = QByteArray::fromBase64(keys->msk.toLatin1());
    ASSERT_EQ(pub.size(), 32);
    ASSERT_EQ(seed.size(), 32);
    EXPECT_EQ(QByteArray::fromBase64(keys->bk.toLatin1()).size(), 32);
    // 32 bytes encode to 44 characters with one padding sign, which must not be stripped.
    EXPECT_TRUE(keys->mskPub.endsWith(QLatin1Char('=')));

    unsigned char derivedPub[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    // Derives the pair again from the stored seed alone. If the public keys agree, the seed is
    // enough to restore the signing key.
    crypto_sign_seed_keypair(derivedPub, secret, reinterpret_cast<const unsigned char *>(seed.constData()));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(derivedPub), 32), pub);
    const QByteArray message("device list");
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(message.constData()),
                         size_t(message.size()), secret);
    // libsodium returns 0 for a valid signature and -1 otherwise.
    EXPECT_EQ(crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char *>(message.constData()),
                                          size_t(message.size()), derivedPub),
              0);

    // A second call must give unrelated secrets, not cached or fixed ones.
    const auto other = runTask(newAccountKeys());
    EXPECT_NE(other->msk, keys->msk);
    EXPECT_NE(other->bk, keys->bk);
}

TEST(SecretStorage, OpensABlobSealedElsewhere)
{
    // White space around the blob is ignored, as it may come along when the text is copied.
    const auto keys = runTask(openSecretStorage(kPhrase, QStringLiteral("  \n") + kForeignBlob + QStringLiteral("\n")),
                              std::chrono::seconds(30));
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, kForeignKeys);
}

TEST(SecretStorage, SealsFreshlyAndOpensOnlyWithTheExactPhrase)
{
    const auto keys = *runTask(newAccountKeys());
    // Same keys and same phrase twice: the blobs must still differ, since each sealing draws its
    // own salt and nonce. Reusing a nonce under one key would break AES-GCM.
    const auto first = runTask(sealSecretStorage(keys, kPhrase), std::chrono::seconds(30));
    const auto second = runTask(sealSecretStorage(keys, kPhrase), std::chrono::seconds(30));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    const QByteArray a = QByteArray::fromBase64(first->toLatin1());
    const QByteArray b = QByteArray::fromBase64(second->toLatin1());
    EXPECT_NE(a.left(16), b.left(16));       // salt
    EXPECT_NE(a.mid(16, 12), b.mid(16, 12)); // nonce
    // salt + nonce + JSON of three 44-character values + tag
    EXPECT_EQ(a.size(), 16 + 12 + QByteArray(R"({"msk":"","msk_pub":"","bk":""})").size() + 3 * 44 + 16);

    EXPECT_EQ(*runTask(openSecretStorage(kPhrase, *first), std::chrono::seconds(30)), keys);
    EXPECT_EQ(*runTask(openSecretStorage(kPhrase, *second), std::chrono::seconds(30)), keys);

    // The phrase is used exactly as given: no case folding, separators kept.
    EXPECT_FALSE(openError(kPhrase.toLower(), *first).isEmpty());
    // remove() edits in place, so it works on a copy of the constant.
    EXPECT_FALSE(openError(QString(kPhrase).remove(QLatin1Char('-')), *first).isEmpty());
}

// Follows the order of the checks: base64, length, authentication, then the JSON and its members.
TEST(SecretStorage, RefusesDamagedOrMalformedBlobs)
{
    const QByteArray blob = QByteArray::fromBase64(kForeignBlob.toLatin1());
    const QString failure = QStringLiteral("E2E: secret storage does not open with this phrase");
    // One flipped bit in the salt, the nonce, the ciphertext and the tag.
    for (const qsizetype at : {qsizetype(3), qsizetype(20), qsizetype(60), blob.size() - 1})
        EXPECT_EQ(openError(kPhrase, QString::fromLatin1(flipped(blob, at).toBase64())), failure) << at;

    const QString tooShort = QStringLiteral("E2E: secret storage blob too short");
    // The minimum is 16 + 12 + 16 = 44 bytes, that is salt, nonce and tag around an empty
    // plaintext; 43 is one short.
    EXPECT_EQ(openError(kPhrase, QString::fromLatin1(blob.left(43).toBase64())), tooShort);
    // An empty string is valid base64 for zero bytes, so it is reported as too short and not as
    // bad encoding.
    EXPECT_EQ(openError(kPhrase, QString()), tooShort);
    // 44 bytes pass the length check and fail authentication.
    EXPECT_EQ(openError(kPhrase, QString::fromLatin1(blob.left(44).toBase64())), failure);
    // This text would also be too short, so the message shows that the encoding is checked before
    // the length.
    EXPECT_EQ(openError(kPhrase, QStringLiteral("not*base64")),
              QStringLiteral("E2E: invalid base64 in secret storage blob"));

    // An array is valid JSON but not an object; the truncated text on the next line gets the same
    // message.
    EXPECT_EQ(openError(kPhrase, blobWithPlaintext("[1,2]")), QStringLiteral("E2E: secret storage is not a JSON object"));
    EXPECT_EQ(openError(kPhrase, blobWithPlaintext("{\"msk\":")), QStringLiteral("E2E: secret storage is not a JSON object"));
    EXPECT_EQ(openError(kPhrase, blobWithPlaintext(R"({"msk":"a","msk_pub":"b"})")),
              QStringLiteral("E2E: secret storage member \"bk\" missing"));
    // A member of the wrong type counts as missing: the number 7 is not converted to text.
    EXPECT_EQ(openError(kPhrase, blobWithPlaintext(R"({"msk":"a","msk_pub":7,"bk":"c"})")),
              QStringLiteral("E2E: secret storage member \"msk_pub\" missing"));
    // Empty plaintext: the shortest blob that authenticates.
    EXPECT_EQ(openError(kPhrase, blobWithPlaintext("")), QStringLiteral("E2E: secret storage is not a JSON object"));
}

TEST(SecretBytes, WipingOneCopyLeavesTheOthers)
{
    // QByteArray copies share one buffer until one of them is changed. Wiping that buffer in place
    // without detaching would also destroy the other two.
    const QByteArray secret("0123456789abcdef");
    QByteArray shared = secret;
    QByteArray copy = shared;
    wipeBytes(copy);
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_EQ(shared, secret);

    // The same rule for QString, where the shared characters are the static data of the literal.
    QString text = QStringLiteral("ABCD-EFGH");
    const QString kept = text;
    wipeText(text);
    EXPECT_TRUE(text.isEmpty());
    EXPECT_EQ(kept, QStringLiteral("ABCD-EFGH"));
}

// openSecretStorage() takes the phrase literally, so typed input has to be brought into this form
// first. Case, spaces and missing separators are repaired and look-alike letters mapped; input
// that still does not fit the format is only trimmed.
TEST(RecoveryPhrase, TypedFormsComeBackAsThePhrase)
{
    // Contains both 0 and 1, the digits that the look-alike letters in the cases below are mapped
    // to.
    const QString phrase = QStringLiteral("0A1B-2C3D-4E5F-6G7H-8J9K-MNPQ");
    const struct {
        const char *typed;
        QString expected;
    } cases[] = {
        {"0A1B-2C3D-4E5F-6G7H-8J9K-MNPQ", phrase},
        {"0a1b-2c3d-4e5f-6g7h-8j9k-mnpq", phrase},
        {"0a1b 2c3d 4e5f 6g7h 8j9k mnpq", phrase},
        {"  0A1B2C3D4E5F6G7H8J9KMNPQ\n", phrase},
        {"0A1B - 2C3D - 4E5F\t6G7H-8J9K-MNPQ", phrase},
        {"oA1B-2C3D-4E5F-6G7H-8J9K-MNPQ", phrase},                           // O for 0
        {"0AiB-2C3D-4E5F-6G7H-8J9K-MNPQ", phrase},                           // I for 1
        {"0AlB-2C3D-4E5F-6G7H-8J9K-MNPQ", phrase},                           // L for 1
        {"0A1B-2C3D-4E5F-6G7H-8J9K-MNP", QStringLiteral("0A1B-2C3D-4E5F-6G7H-8J9K-MNP")}, // too short: as typed
        {" one two three ", QStringLiteral("one two three")},                // not this format: trimmed
        {"0A1B-2C3D-4E5F-6G7H-8J9K-MNPU", QStringLiteral("0A1B-2C3D-4E5F-6G7H-8J9K-MNPU")}, // U is no letter of it
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizedRecoveryPhrase(QString::fromUtf8(c.typed)), c.expected) << c.typed;
    const QString generated = generateRecoveryPhrase();
    // Lower case with spaces for separators must lead back to the generated phrase. Generated
    // phrases contain no I, L or O, so the look-alike mapping cannot alter them.
    EXPECT_EQ(normalizedRecoveryPhrase(generated.toLower().replace(QLatin1Char('-'), QLatin1Char(' '))), generated);
}
