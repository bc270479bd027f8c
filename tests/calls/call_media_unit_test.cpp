// SDP handling of the call media, ICE server URIs, the safety key, and the relay credentials exchange.
#include "data/network/call/call_safety_key.h"
#include "data/network/call/call_sdp.h"
#include "data/network/call/turn_credentials_service.h"
#include "data/network/call/webrtc_call_media.h"
#include "support/coro_helpers.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <set>

using namespace ostrel;
using namespace ostrel::test;

TEST(CallSdp, LowDataRewrite)
{
    const QString sdp = QStringLiteral("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:0 PCMU/8000\r\n"
                                       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
                                       "a=fmtp:0 x=1\r\n");
    const QString capped = lowDataSdp(sdp, true);
    EXPECT_EQ(capped, QString(sdp).replace(QStringLiteral("useinbandfec=1\r\n"),
                                           QStringLiteral("useinbandfec=1;maxaveragebitrate=24000\r\n")));
    EXPECT_EQ(lowDataSdp(sdp, false), sdp);
    // The payload type is matched whatever the letter case of the codec name.
    EXPECT_TRUE(lowDataSdp(QStringLiteral("a=rtpmap:96 OPUS/48000/2\r\na=fmtp:96 a=b"), true)
                    .endsWith(QLatin1String("a=fmtp:96 a=b;maxaveragebitrate=24000")));
    // No opus: unchanged, line ends included.
    const QString noOpus = QStringLiteral("v=0\r\na=rtpmap:0 PCMU/8000\na=fmtp:0 x\r\n");
    EXPECT_EQ(lowDataSdp(noOpus, true), noOpus);
    EXPECT_EQ(lowDataSdp(QString(), true), QString());
}

TEST(CallSdp, LowDataRewriteRunsTwiceToTheSameTextAndMatchesThePayloadTypeExactly)
{
    const QString opus111 = QStringLiteral("a=rtpmap:111 opus/48000/2\r\n");
    const struct {
        QString sdp;
        QString once;
    } rows[] = {
        // Payload 11 is not payload 111, and the other way round.
        {opus111 + "a=fmtp:11 x=1\r\na=fmtp:111 minptime=10\r\na=fmtp:1111 y=2",
         opus111 + "a=fmtp:11 x=1\r\na=fmtp:111 minptime=10;maxaveragebitrate=24000\r\na=fmtp:1111 y=2"},
        {"a=rtpmap:11 opus/48000/2\r\na=fmtp:111 a=b\r\na=fmtp:11 c=d",
         "a=rtpmap:11 opus/48000/2\r\na=fmtp:111 a=b\r\na=fmtp:11 c=d;maxaveragebitrate=24000"},
        // A higher cap is lowered, a lower one kept; neither is repeated.
        {opus111 + "a=fmtp:111 maxaveragebitrate=510000;stereo=1", opus111 + "a=fmtp:111 maxaveragebitrate=24000;stereo=1"},
        {opus111 + "a=fmtp:111 stereo=1; maxaveragebitrate=16000", opus111 + "a=fmtp:111 stereo=1; maxaveragebitrate=16000"},
        // Parameters missing altogether.
        {opus111 + "a=fmtp:111", opus111 + "a=fmtp:111 maxaveragebitrate=24000"},
        {opus111 + "a=fmtp:111 ", opus111 + "a=fmtp:111 maxaveragebitrate=24000"},
    };
    for (const auto &row : rows) {
        const QString once = lowDataSdp(row.sdp, true);
        EXPECT_EQ(once, row.once) << row.sdp.toStdString();
        EXPECT_EQ(lowDataSdp(once, true), once) << row.sdp.toStdString();
    }
}

TEST(CallSdp, FingerprintsLineEndsMidsAndCandidateTypes)
{
    const struct {
        QString sdp;
        std::optional<QString> fingerprint;
    } cases[] = {
        {"v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\n", QStringLiteral("abcdef")},
        {"a=fingerprint:sha-256\r\na=fingerprint:sha-1 01:0A \r\n", QStringLiteral("010a")},
        {"a=fingerprint:sha-256 \r\n", std::nullopt},
        {"v=0\na=fingerprint:sha-256 AA:BB\n", QStringLiteral("aabb")},
        {"v=0\r\n", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sdpFingerprint(c.sdp), c.fingerprint) << c.sdp.toStdString();

    EXPECT_EQ(sdpWithCrlf(QStringLiteral("v=0\no=x\r\ns=-\n")), QStringLiteral("v=0\r\no=x\r\ns=-\r\n"));
    const QString twoSections = QStringLiteral("v=0\r\na=mid:x\r\nm=audio 9\r\na=mid:0\r\nm=video 9\r\na=mid:v\r\n");
    EXPECT_EQ(sdpMidOf(twoSections, 0), QStringLiteral("0"));
    EXPECT_EQ(sdpMidOf(twoSections, 1), QStringLiteral("v"));
    EXPECT_EQ(sdpMidOf(twoSections, 2), std::nullopt);
    EXPECT_EQ(candidateType(QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 9 typ relay raddr 1.2.3.4")), QStringLiteral("relay"));
    EXPECT_EQ(candidateType(QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 9 typ host")), QStringLiteral("host"));
    EXPECT_EQ(candidateType(QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 9")), QStringLiteral("?"));
}

TEST(CallSdp, CertificateFingerprintsInTheSdpForm)
{
    const QString pem = QStringLiteral(
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBczCCARmgAwIBAgIUBXiIewOHGTVHLNrkyHbh+4p0awkwCgYIKoZIzj0EAwIw\n"
    "DzENMAsGA1UEAwwEcGVlcjAeFw0yNjEyMTkwNzE1MDFaFw0zNjEyMTYwNzE1MDFa\n"
    "MA8xDTALBgNVBAMMBHBlZXIwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASvGIMi\n"
    "eYwXNCVN+mqzpMD+YmV/JLxG7qqKdDTp/35ADx5RZMGqD4zJJskaij6QVF2L8rNa\n"
    "Gaalgd4JIv33pw6to1MwUTAdBgNVHQ4EFgQUlGZAhm1suruHhTxLkLIV6BkXTLAw\n"
    "HwYDVR0jBBgwFoAUlGZAhm1suruHhTxLkLIV6BkXTLAwDwYDVR0TAQH/BAUwAwEB\n"
    "/zAKBggqhkjOPQQDAgNIADBFAiBNZKanCahFrMHqtJhw3kzzCe2QGLlCUvp4ebiw\n"
    "bEGKWgIhAKmakSgbjY3vrPjRMHy+ar63/G3JDV5bJowZJoVBsFsg\n"
    "-----END CERTIFICATE-----\n");
    const QString expected = QStringLiteral("619b6660e535a5ebc396be0f58a18432690d9f92798a1b55b2506fcaed915cc3");
    EXPECT_EQ(certificateFingerprint(pem, QStringLiteral("sha-256")), expected);
    EXPECT_EQ(certificateFingerprint(pem, QStringLiteral("SHA-256")), expected);
    EXPECT_EQ(certificateFingerprint(QStringLiteral("junk\n") + pem, QStringLiteral("sha-256")), expected);
    // Only sha-256 is checked; anything unreadable has no fingerprint.
    EXPECT_EQ(certificateFingerprint(pem, QStringLiteral("sha-1")), std::nullopt);
    EXPECT_EQ(certificateFingerprint(QString(), QStringLiteral("sha-256")), std::nullopt);
    EXPECT_EQ(certificateFingerprint(QStringLiteral("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----"),
                                     QStringLiteral("sha-256")),
              std::nullopt);
    EXPECT_EQ(sdpFingerprintAlgorithm(QStringLiteral("a=fingerprint:SHA-256 AB:CD\r\n")), QStringLiteral("sha-256"));
    EXPECT_EQ(sdpFingerprintAlgorithm(QStringLiteral("v=0\r\n")), std::nullopt);
}

TEST(CallIceServers, GstreamerUriForms)
{
    const struct {
        QString url, expected;
    } cases[] = {
        {"turn:127.0.0.1:3478?transport=udp", "turn://1797536714%3Aalice:a%2Bb%2Fc%3D@127.0.0.1:3478?transport=udp"},
        {"turns:relay.example:5349", "turns://1797536714%3Aalice:a%2Bb%2Fc%3D@relay.example:5349"},
        {"stun:127.0.0.1:3478", "stun://127.0.0.1:3478"},
        {"http://x", ""},
        {"turn:", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WebrtcCallMedia::gstIceUri(c.url, QStringLiteral("1797536714:alice"), QStringLiteral("a+b/c=")),
                  c.expected)
            << c.url.toStdString();
}

TEST(CallIceServers, RelayCredentialsAreRedactedFromLogText)
{
    EXPECT_EQ(redactRelayCredentials(QStringLiteral("cannot reach turn://1%3Aalice:s3cr%2Bt@127.0.0.1:3478 now")),
              QStringLiteral("cannot reach turn://***@127.0.0.1:3478 now"));
    EXPECT_EQ(redactRelayCredentials(QStringLiteral("TURNS://u:p@h:1 and turn://x:y@z:2")),
              QStringLiteral("TURNS://***@h:1 and turn://***@z:2"));
    EXPECT_EQ(redactRelayCredentials(QStringLiteral("no address here")), QStringLiteral("no address here"));
}

TEST(CallSafetyKey, VectorsAndSymmetry)
{
    EXPECT_EQ(fnv1a32Utf16(u"abc|def"), 1033143612u);
    EXPECT_EQ(callSafetyKeyIndices(QStringLiteral("abc"), QStringLiteral("def")), (QList<int>{13, 18, 11, 16}));
    EXPECT_EQ(callSafetyKeyIndices(QStringLiteral("def"), QStringLiteral("abc")), (QList<int>{13, 18, 11, 16}));
    EXPECT_EQ(callSafetyKey(QStringLiteral("abc"), QStringLiteral("def")),
              (QStringList{kCallSafetySmileys[13], kCallSafetySmileys[18], kCallSafetySmileys[11], kCallSafetySmileys[16]}));
    // Real fingerprint pair: both sides compute the same four names.
    const QString a = QStringLiteral("3f1c9a0b7e2d4c5a6b8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e");
    const QString b = QStringLiteral("c0ffee00112233445566778899aabbccddeeff00112233445566778899aabbcc");
    EXPECT_EQ(callSafetyKey(a, b), callSafetyKey(b, a));
    EXPECT_EQ(callSafetyKey(a, b).size(), 4);
    EXPECT_NE(callSafetyKey(a.toUpper(), b), callSafetyKey(a, b));
    EXPECT_TRUE(callSafetyKey(QString(), b).isEmpty());
    EXPECT_TRUE(callSafetyKey(a, QString()).isEmpty());
    // Non-ASCII text is hashed by UTF-16 code unit: one unit per BMP character.
    EXPECT_EQ(fnv1a32Utf16(u"\u00e9"), (2166136261u ^ 0xe9u) * 16777619u);
    const std::set<std::string> distinct(kCallSafetySmileys.begin(), kCallSafetySmileys.end());
    EXPECT_EQ(distinct.size(), 24u);
}

namespace {
xmpp::XmlElement xml(const QString &text)
{
    return *xmpp::XmlElement::parse(text);
}
} // namespace

TEST(TurnCredentials, RequestAndReplies)
{
    TurnCredentialsService service(QStringLiteral("alice@example.org"), {});
    EXPECT_EQ(service.domain(), QStringLiteral("example.org"));
    EXPECT_EQ(TurnCredentialsService(QStringLiteral("example.org"), {}).domain(), QStringLiteral("example.org"));
    EXPECT_EQ(TurnCredentialsService::requestXml(QStringLiteral("turn-1"), QStringLiteral("example.org")),
              QStringLiteral(R"(<iq type="get" id="turn-1" to="example.org"><credentials xmlns="urn:ostrel:turn:0"/></iq>)"));

    const QString good = QStringLiteral(
        R"(<iq type="result" id="turn-1" from="example.org"><credentials xmlns="urn:ostrel:turn:0" username="u" password="p" ttl="600">)"
        R"(<uri> turn:relay:3478 </uri><uri>  </uri><uri>stun:relay:3478</uri></credentials></iq>)");
    const auto credentials = TurnCredentialsService::fromReply(xml(good), "turn-1", "example.org");
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->username, QStringLiteral("u"));
    EXPECT_EQ(credentials->credential, QStringLiteral("p"));
    EXPECT_EQ(credentials->ttl, 600);
    EXPECT_EQ(credentials->urls, (QStringList{"turn:relay:3478", "stun:relay:3478"}));
    EXPECT_EQ(credentials->toString(), QStringLiteral("TurnCredentials(uris: 2, ttl: 600s)"));

    const struct {
        const char *what;
        QString reply;
        bool accepted;
        int ttl;
        int uris;
    } cases[] = {
        {"no uri children", R"(<iq type="result" id="turn-1" from="example.org"><credentials xmlns="urn:ostrel:turn:0" username="u" password="p"/></iq>)", true, 0, 0},
        {"ttl not a number", R"(<iq type="result" id="turn-1" from="example.org"><credentials xmlns="urn:ostrel:turn:0" username="u" password="p" ttl="soon"/></iq>)", true, 0, 0},
        {"no password", R"(<iq type="result" id="turn-1" from="example.org"><credentials xmlns="urn:ostrel:turn:0" username="u"/></iq>)", false, 0, 0},
        {"other namespace", R"(<iq type="result" id="turn-1" from="example.org"><credentials xmlns="urn:xmpp:extdisco:2" username="u" password="p"/></iq>)", false, 0, 0},
        {"error reply", R"(<iq type="error" id="turn-1" from="example.org"><credentials xmlns="urn:ostrel:turn:0" username="u" password="p"/><error type="cancel"/></iq>)", false, 0, 0},
        {"from another account", R"(<iq type="result" id="turn-1" from="mallory@example.org"><credentials xmlns="urn:ostrel:turn:0" username="u" password="p"/></iq>)", false, 0, 0},
        {"from another server", R"(<iq type="result" id="turn-1" from="evil.example"><credentials xmlns="urn:ostrel:turn:0" username="u" password="p"/></iq>)", false, 0, 0},
        {"another request", R"(<iq type="result" id="turn-2" from="example.org"><credentials xmlns="urn:ostrel:turn:0" username="u" password="p"/></iq>)", false, 0, 0},
    };
    for (const auto &c : cases) {
        const auto got = TurnCredentialsService::fromReply(xml(c.reply), "turn-1", "example.org");
        EXPECT_EQ(got.has_value(), c.accepted) << c.what;
        if (got && c.accepted) {
            EXPECT_EQ(got->ttl, c.ttl) << c.what;
            EXPECT_EQ(got->urls.size(), c.uris) << c.what;
            EXPECT_FALSE(got->iceServer().has_value()) << "no URIs, no ICE server: " << c.what;
        }
    }
}

TEST(TurnCredentials, FetchUsesAFreshUnguessableIdAndChecksTheAnswer)
{
    QStringList ids;
    QString replyFrom = QStringLiteral("example.org");
    TurnCredentialsService service(
        QStringLiteral("alice@example.org"),
        [&](QString iq, QString id) -> QCoro::Task<std::optional<xmpp::XmlElement>> {
            ids << id;
            EXPECT_TRUE(iq.contains(QStringLiteral("id=\"%1\"").arg(id)));
            co_return xml(QStringLiteral(R"(<iq type="result" id="%1" from="%2"><credentials xmlns="urn:ostrel:turn:0" username="u" password="p"><uri>turn:r:1</uri></credentials></iq>)")
                              .arg(id, replyFrom));
        });
    const auto first = runTask(service.fetch()).value_or(std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->iceServer()->urls, QStringList{QStringLiteral("turn:r:1")});
    replyFrom = QStringLiteral("alice@example.org/evil");
    EXPECT_FALSE(runTask(service.fetch()).value_or(std::nullopt));
    ASSERT_EQ(ids.size(), 2);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^turn-\\d+-[0-9a-f]{16}$")).match(ids[0]).hasMatch()) << ids[0].toStdString();

    TurnCredentialsService silent(QStringLiteral("alice@example.org"),
                                  [](QString, QString) -> QCoro::Task<std::optional<xmpp::XmlElement>> { co_return std::nullopt; });
    EXPECT_FALSE(runTask(silent.fetch()).value_or(std::nullopt));
}
