/*
 * Drives ScramClient through the client side of a SCRAM login. Published vectors are replayed with
 * a fixed client nonce, so the messages can be compared byte for byte, in protocol order: first
 * message, reply to the challenge, check of the server's last message. A second table holds
 * challenges that must get no reply at all.
 */
#include "xmpp/sasl_scram.h"

#include <gtest/gtest.h>

using ostrel::xmpp::ScramClient;

namespace {

struct ScramVector {
    ScramClient::Hash hash;
    const char *clientNonce;
    const char *serverFirst;
    const char *clientFinal;
    const char *serverFinal;
};

// RFC 5802 section 5 and RFC 7677 section 3.
TEST(ScramClient, MatchesRfcTestVectors)
{
    const ScramVector vectors[] = {
        {ScramClient::Hash::Sha1, "fyko+d2lbbFgONRv9qkxdawL",
         "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
         "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
         "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
        {ScramClient::Hash::Sha256, "rOprNGfwEbeRWgbNEkqO",
         "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
         "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
         "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
    };
    for (const auto &v : vectors) {
        ScramClient scram(v.hash, QStringLiteral("user"), QStringLiteral("pencil"), v.clientNonce);
        // "n,," says that no channel binding and no authorization identity are used. The final
        // message repeats it in base64, which is the "c=biws" in the table.
        EXPECT_EQ(scram.clientFirstMessage(), QByteArray("n,,n=user,r=") + v.clientNonce);
        const auto final = scram.clientFinalMessage(v.serverFirst);
        ASSERT_TRUE(final);
        EXPECT_EQ(*final, QByteArray(v.clientFinal));
        EXPECT_TRUE(scram.verifyServerFinal(v.serverFinal));
        // A wrong signature must fail even though the right one has just been accepted by the same
        // object.
        EXPECT_FALSE(scram.verifyServerFinal("v=AAAAAAAAAAAAAAAAAAAAAAAAAAA="));
        EXPECT_FALSE(scram.verifyServerFinal("e=other-error"));
    }
}

TEST(ScramClient, RefusesBadChallenges)
{
    // The client nonce below is "abc", so "abcdef" is a proper extension of it and the rows after
    // the first two fail for their own reason.
    const char *bad[] = {
        "r=othernonce,s=QSXCR+Q6sek8bf92,i=4096",       // does not extend our nonce
        "r=abc,s=QSXCR+Q6sek8bf92,i=4096",              // equals our nonce
        "r=abcdef,s=QSXCR+Q6sek8bf92,i=1",              // too few iterations
        "r=abcdef,s=QSXCR+Q6sek8bf92,i=999999999",      // too many
        "r=abcdef,s=!!!,i=4096",                        // salt not base64
        "r=abcdef,i=4096",                              // no salt
        "m=ext,r=abcdef,s=QSXCR+Q6sek8bf92,i=4096",     // unknown mandatory extension
    };
    for (const char *challenge : bad) {
        ScramClient scram(ScramClient::Hash::Sha256, QStringLiteral("user"), QStringLiteral("pencil"), "abc");
        EXPECT_FALSE(scram.clientFinalMessage(challenge)) << challenge;
        // A refused challenge leaves no signature to compare with, and an empty one must not pass
        // as a match.
        EXPECT_FALSE(scram.verifyServerFinal("v=")) << challenge;
    }
    // User names escape "=" and ",".
    ScramClient odd(ScramClient::Hash::Sha1, QStringLiteral("a=b,c"), QStringLiteral("p"), "n");
    // A bare comma would end the name attribute, and "=" starts an escape, so both are replaced.
    EXPECT_EQ(odd.clientFirstMessage(), QByteArray("n,,n=a=3Db=2Cc,r=n"));
}

} // namespace
