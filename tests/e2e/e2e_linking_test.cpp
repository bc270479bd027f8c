// Device-linking crypto: the QR offer, the channel key (X25519 + HKDF-SHA-256), the request proof and the
// sealed payload.
#include "crypto/e2e/e2e_aes_gcm.h"
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_linking.h"
#include "support/coro_helpers.h"

#include <gtest/gtest.h>

#include <optional>

#include <openssl/hmac.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Checks the device-linking crypto against values worked out independently here: the QR offer's
// text form, the channel key both devices derive, the proof that binds a linking request to the
// offer's secret, and the sealed payload. The helpers above the tests build base64 texts and
// compute HMAC and HKDF directly with OpenSSL, so the expected keys and proofs do not come from
// the code under test. Each test takes a good value through first and then changes one input at a
// time, expecting an E2eException, a false result or a different key.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Standard alphabet with padding, the form in which keys, secrets and sealed payloads are passed
// around in these tests.
QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Uses '-' and '_' in place of '+' and '/', and keeps the '=' padding because the option to omit
// it is not given.
QString urlB64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

// HMAC-SHA-256 through OpenSSL. The digest is 32 bytes, which is exactly what the output buffer
// holds.
QByteArray hmac(const QByteArray &key, const QByteArray &data)
{
    unsigned char out[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char *>(data.constData()),
         size_t(data.size()), out, &length);
    return QByteArray(reinterpret_cast<const char *>(out), int(length));
}

// RFC 5869 extract-and-expand written out with HMAC, for one 32-byte block.
QByteArray referenceHkdf32(const QByteArray &ikm, const QByteArray &salt, const QByteArray &info)
{
    // Extract: the salt is the HMAC key and the input key material is the message, so swapping the
    // two would give another key.
    const QByteArray prk = hmac(salt, ikm);
    // Expand: the first block is the HMAC of info followed by the counter byte 1. One block is
    // already the 32 bytes wanted, so no second round is needed.
    return hmac(prk, info + char(1));
}

// The values are picked to strain the encoding: the largest rid of a signed 32-bit range, a '+'
// and a '/' in c, and a quote and a backslash in e that JSON has to escape. The last two fields
// decode to 32 bytes each.
LinkingOffer sampleOffer()
{
    LinkingOffer offer;
    offer.rid = 2147483647;
    offer.c = QStringLiteral("curve+/key");
    offer.e = QStringLiteral("ed\"25519\\key");
    offer.eph = b64(QByteArray(32, '\x11'));
    offer.s = b64(QByteArray(32, '\x22'));
    return offer;
}

} // namespace

TEST(LinkingOffer, QrTextRoundTripsAndKeepsItsKeyOrder)
{
    const LinkingOffer offer = sampleOffer();
    const QString qr = offer.toQrPayload();
    // The QR text must be in the URL alphabet; either of these two characters would mean the
    // standard one was used.
    EXPECT_FALSE(qr.contains(QLatin1Char('+')));
    EXPECT_FALSE(qr.contains(QLatin1Char('/')));
    EXPECT_EQ(qr.size() % 4, 0) << "padded";
    EXPECT_EQ(LinkingOffer::fromQrPayload(qr), offer);
    // Blanks and a line break around the text are dropped before decoding, so a pasted code still
    // reads.
    EXPECT_EQ(LinkingOffer::fromQrPayload(QStringLiteral("  ") + qr + QStringLiteral("\n")), offer);

    // Compares the decoded bytes, not a parsed object: QJsonObject sorts its keys, so parsing
    // would hide a changed order. The order expected is v, rid, c, e, eph, s.
    const QByteArray json = QByteArray::fromBase64(qr.toLatin1(), QByteArray::Base64UrlEncoding);
    EXPECT_TRUE(json.startsWith(R"({"v":1,"rid":2147483647,"c":"curve+/key","e":"ed\"25519\\key","eph":")"))
        << json.toStdString();
    EXPECT_LT(json.indexOf("\"eph\""), json.indexOf("\"s\""));
}

TEST(LinkingOffer, TextsThatAreNotOffersAreRejected)
{
    const LinkingOffer good = sampleOffer();
    auto encode = [](const QByteArray &json) { return urlB64(json); };
    // Starts from a complete valid offer and replaces one member, or removes it when the value is
    // undefined, so a rejected row can only be due to that member.
    auto with = [&](const char *key, const QJsonValue &value) {
        QJsonObject o{{"v", 1}, {"rid", 5}, {"c", good.c}, {"e", good.e}, {"eph", good.eph}, {"s", good.s}};
        if (value.isUndefined())
            o.remove(QLatin1String(key));
        else
            o.insert(QLatin1String(key), value);
        return encode(QJsonDocument(o).toJson(QJsonDocument::Compact));
    };
    // The rid rows surround the accepted range: 0 is below it, 2147483648 is one past the
    // 2147483647 that sampleOffer round-trips, and 5.5 is not whole. The short eph decodes
    // properly but has 31 bytes instead of 32.
    const struct {
        const char *name;
        QString text;
    } cases[] = {
        {"empty", QString()},
        {"not base64", QStringLiteral("not*a*code")},
        {"not JSON", encode("hello")},
        {"JSON array", encode("[1,2]")},
        {"rid is a string", with("rid", QStringLiteral("5"))},
        {"rid missing", with("rid", QJsonValue(QJsonValue::Undefined))},
        {"rid fractional", with("rid", 5.5)},
        {"rid zero", with("rid", 0)},
        {"rid beyond the id range", with("rid", 2147483648.0)},
        {"c a number", with("c", 3)},
        {"e missing", with("e", QJsonValue(QJsonValue::Undefined))},
        {"eph null", with("eph", QJsonValue(QJsonValue::Null))},
        {"s missing", with("s", QJsonValue(QJsonValue::Undefined))},
        {"eph short", with("eph", b64(QByteArray(31, 'x')))},
        {"s not base64", with("s", QStringLiteral("??"))},
    };
    for (const auto &c : cases)
        EXPECT_THROW((void)LinkingOffer::fromQrPayload(c.text), E2eException) << c.name;
    // "v" is not read; a float rid that is a whole number is a number.
    EXPECT_EQ(LinkingOffer::fromQrPayload(with("v", 9)).rid, 5);
    EXPECT_EQ(LinkingOffer::fromQrPayload(with("rid", 6.0)).rid, 6);
}

TEST(LinkingChannel, BothSidesDeriveTheSameKeyFromTheKnownVectors)
{
    // RFC 7748, section 6.1.
    LinkingEphemeral alice;
    // Only the key pair is filled in, since the derivation takes the secret as an argument of its
    // own.
    alice.keyPair.privateKey = hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    alice.keyPair.publicKey = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    LinkingEphemeral bob;
    bob.keyPair.privateKey = hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
    bob.keyPair.publicKey = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // fromHex skips the spaces, so the grouped digits still give 32 bytes.
    const QByteArray shared = hex("4a5d9d5b a4ce2de1 728e3bf4 80350f25 e07e21c9 47d19e33 76f09b3c 1e161742");
    const QByteArray secret(32, '\x5a');

    // Each side combines its own private key with the other's public key; X25519 yields the same
    // shared value both ways.
    const QByteArray fromAlice = deriveLinkingChannelKey(alice, b64(secret), bob.publicKeyB64());
    const QByteArray fromBob = deriveLinkingChannelKey(bob, b64(secret), alice.publicKeyB64());
    EXPECT_EQ(fromAlice.size(), 32);
    EXPECT_EQ(fromAlice, fromBob);
    // Fixes the whole recipe: the X25519 result is the input key material, the decoded secret is
    // the salt, and the label is the info. Changing any of them would stop devices with different
    // builds from agreeing.
    EXPECT_EQ(fromAlice, referenceHkdf32(shared, secret, "ostrel-e2e-link-v1"));

    // Another secret or another peer key gives another channel.
    EXPECT_NE(deriveLinkingChannelKey(alice, b64(QByteArray(32, '\x5b')), bob.publicKeyB64()), fromAlice);
    const LinkingEphemeral stranger = newLinkingEphemeral();
    EXPECT_NE(deriveLinkingChannelKey(alice, b64(secret), stranger.publicKeyB64()), fromAlice);

    // A peer key one byte short is refused, and so is a secret that is not base64 or is empty,
    // instead of yielding a key from bad input.
    EXPECT_THROW((void)deriveLinkingChannelKey(alice, b64(secret), b64(QByteArray(31, 'k'))), E2eException);
    EXPECT_THROW((void)deriveLinkingChannelKey(alice, QStringLiteral("*"), bob.publicKeyB64()), E2eException);
    EXPECT_THROW((void)deriveLinkingChannelKey(alice, QString(), bob.publicKeyB64()), E2eException);
}

TEST(LinkingChannel, FreshEphemeralsAreDistinctAndAgree)
{
    const LinkingEphemeral a = newLinkingEphemeral();
    const LinkingEphemeral b = newLinkingEphemeral();
    EXPECT_EQ(a.keyPair.privateKey.size(), 32);
    EXPECT_EQ(a.keyPair.publicKey.size(), 32);
    EXPECT_EQ(a.secret.size(), 32);
    EXPECT_NE(a.keyPair.publicKey, b.keyPair.publicKey);
    EXPECT_NE(a.secret, b.secret);
    // Both calls take the secret of a. It is the salt, so if b used its own the two keys would
    // differ.
    EXPECT_EQ(deriveLinkingChannelKey(a, a.secretB64(), b.publicKeyB64()),
              deriveLinkingChannelKey(b, a.secretB64(), a.publicKeyB64()));
}

TEST(LinkingRequestProof, OnlyTheExactRequestUnderTheSecretPasses)
{
    const QString secret = b64(QByteArray(32, '\x33'));
    const QString eph = b64(QByteArray(32, '\x44'));
    const QString proof = linkRequestProof(secret, 11, 22, eph);
    // The proof is an HMAC keyed with the decoded secret, not its base64 text, over rid, nid and
    // the base64 eph joined by '|', here "11|22|" and then eph.
    EXPECT_EQ(QByteArray::fromBase64(proof.toLatin1()),
              hmac(QByteArray(32, '\x33'), QByteArray("11|22|") + eph.toLatin1()));
    EXPECT_TRUE(linkRequestProofValid(secret, 11, 22, eph, proof));

    // Each row alters a single argument of the call that has just passed, so every part of the
    // proof is shown to count. Bad or missing texts must give false, not an exception.
    const struct {
        const char *name;
        QString secret;
        qint64 rid;
        qint64 nid;
        QString eph;
        QString proof;
    } refused[] = {
        {"other secret", b64(QByteArray(32, '\x34')), 11, 22, eph, proof},
        {"other rid", secret, 12, 22, eph, proof},
        {"other nid", secret, 11, 23, eph, proof},
        {"other eph", secret, 11, 22, b64(QByteArray(32, '\x45')), proof},
        {"no proof", secret, 11, 22, eph, QString()},
        {"proof not base64", secret, 11, 22, eph, QStringLiteral("**")},
        {"truncated proof", secret, 11, 22, eph, proof.left(20)},
        {"no secret", QString(), 11, 22, eph, proof},
    };
    for (const auto &c : refused)
        EXPECT_FALSE(linkRequestProofValid(c.secret, c.rid, c.nid, c.eph, c.proof)) << c.name;
}

TEST(LinkingPayloadSeal, OpensUnderTheChannelKeyOnly)
{
    const QByteArray key(32, '\x07');
    LinkingPayload payload;
    payload.mskPublicB64 = QStringLiteral("PUB");
    payload.mskSecretB64 = QStringLiteral("SEED");
    payload.backupKeyB64 = QStringLiteral("BK");
    payload.backupVersion = 7;
    payload.historyJson = QStringLiteral(R"({"version":3,"messages":[{"body":"é \"q\""}]})");

    const QString sealed = runTask(sealLinkingPayload(key, payload)).value();
    // The sealed text is base64 of a 12-byte nonce followed by the ciphertext and its tag, which
    // is why it is split at 12.
    const QByteArray raw = QByteArray::fromBase64(sealed.toLatin1());
    const QByteArray plain = aesGcmOpen(key, raw.left(12), raw.mid(12), "x");
    // Checks the member names and their order in the plaintext, which the opening device depends
    // on.
    EXPECT_TRUE(plain.startsWith(R"({"msk_pub":"PUB","msk":"SEED","bk":"BK","bv":7,"snapshot":)"))
        << plain.toStdString();

    const LinkingPayload opened = runTask(openLinkingPayload(key, sealed)).value();
    EXPECT_EQ(opened.mskPublicB64, payload.mskPublicB64);
    EXPECT_EQ(opened.mskSecretB64, payload.mskSecretB64);
    EXPECT_EQ(opened.backupKeyB64, payload.backupKeyB64);
    EXPECT_EQ(opened.backupVersion, 7);
    EXPECT_EQ(opened.historyJson, payload.historyJson);
    // Sealing the same payload again must give another text, because a nonce must not repeat under
    // one GCM key.
    EXPECT_NE(runTask(sealLinkingPayload(key, payload)).value(), sealed) << "fresh nonce";

    EXPECT_THROW((void)runTask(openLinkingPayload(QByteArray(32, '\x08'), sealed)), E2eException);
    QByteArray flipped = raw;
    // Byte 20 lies behind the nonce, at offset 8 of the ciphertext. One changed bit there makes
    // the tag check fail.
    flipped[20] = char(flipped[20] ^ 1);
    EXPECT_THROW((void)openLinkingPayloadNow(key, b64(flipped)), E2eException);
    // 27 bytes is one less than the 12-byte nonce plus the 16-byte tag, so there cannot be a whole
    // message in it.
    EXPECT_THROW((void)openLinkingPayloadNow(key, b64(raw.left(27))), E2eException);
    EXPECT_THROW((void)openLinkingPayloadNow(key, QStringLiteral("%%")), E2eException);
}

TEST(LinkingPayloadSeal, MembersAreReadAsTheirTypes)
{
    const QByteArray key(32, '\x09');
    // Seals hand-written JSON under the right key with the nonce in front, so decryption succeeds
    // and a refusal comes from reading the members.
    auto sealJson = [&](const QByteArray &json) {
        const QByteArray nonce(12, '\x01');
        return b64(nonce + aesGcmSeal(key, nonce, json));
    };
    // Without bv the version is 0 and without a snapshot the history is unset; an empty msk_pub is
    // accepted as long as it is a string.
    const LinkingPayload bare = openLinkingPayloadNow(key, sealJson(R"({"msk_pub":"","msk":"m","bk":"b"})"));
    EXPECT_EQ(bare.backupVersion, 0);
    EXPECT_FALSE(bare.historyJson.has_value());
    const LinkingPayload embedded =
        openLinkingPayloadNow(key, sealJson(R"({"msk_pub":"p","msk":"m","bk":"b","bv":3.0,"snapshot":{"a":1}})"));
    EXPECT_EQ(embedded.backupVersion, 3);
    // A snapshot object comes back as compact JSON text.
    EXPECT_EQ(embedded.historyJson, QStringLiteral(R"({"a":1})"));

    // In turn: msk_pub missing, msk a number, bk missing, bv a string, an array instead of an
    // object, and no JSON at all.
    for (const QByteArray &json : {QByteArray(R"({"msk":"m","bk":"b"})"), QByteArray(R"({"msk_pub":"p","msk":1,"bk":"b"})"),
                                  QByteArray(R"({"msk_pub":"p","msk":"m"})"),
                                  QByteArray(R"({"msk_pub":"p","msk":"m","bk":"b","bv":"4"})"), QByteArray("[]"),
                                  QByteArray("not json")})
        EXPECT_THROW((void)openLinkingPayloadNow(key, sealJson(json)), E2eException) << json.toStdString();
}

TEST(LinkingPayloadSeal, BackupVersionIsAWholeNumberInRangeOrRefused)
{
    const QByteArray key(32, '\x09');
    // Splices the number in as raw text, so the parser sees the digits exactly as the table has
    // them.
    const auto open = [&](const char *bv) {
        const QByteArray json = QByteArray(R"({"msk_pub":"p","msk":"m","bk":"b","bv":)") + bv + "}";
        const QByteArray nonce(12, '\x01');
        return openLinkingPayloadNow(key, b64(nonce + aesGcmSeal(key, nonce, json)));
    };
    // An empty version means the text must be refused. A fraction is cut off, so 2.9 gives 2, but
    // -0.5 is refused although cutting it would give 0. The upper limit is 9007199254740992, which
    // is 2 to the power 53. The next integer is refused even though a double would round it to
    // that limit, and null counts as 0.
    const struct {
        const char *bv;
        std::optional<qint64> version;
    } rows[] = {
        {"0", 0},
        {"12", 12},
        {"2.9", 2},
        {"1e3", 1000},
        {"9007199254740992", 9007199254740992LL},
        {"null", 0},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"9007199254740993", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"-1", std::nullopt},
        {"-0.5", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto &row : rows) {
        if (row.version)
            EXPECT_EQ(open(row.bv).backupVersion, *row.version) << row.bv;
        else
            EXPECT_THROW((void)open(row.bv), E2eException) << row.bv;
    }
}
