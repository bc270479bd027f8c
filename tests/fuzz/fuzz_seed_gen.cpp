// Writes the harnesses' fixed state and seed corpus: real accounts and messages made by the native
// library, the broken copies of olm_wire.h (the pre-key message without its identity key among them),
// encrypted elements and envelopes as they travel, link payloads and session descriptions.
//   fuzz_seed_gen <tests/fuzz directory>
#include "crypto/e2e/e2e_envelope.h"
#include "fuzz_state.h"
#include "olm_wire.h"
#include "ostrel_e2e.h"

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace ostrel;
using namespace ostrel::test;
using Json = nlohmann::json;

namespace {

// Runs a short conversation between two new accounts and saves its pieces as state and seeds. main
// keeps the order the protocol needs: bob opens a session with one of alice's one-time keys, alice
// opens hers from his first message, and her answer moves bob on to normal messages. Native
// replies go through dataOf or objectOf, which end the program on a failed call, and seeds go
// through put, which writes below the directory held in dir. The state file and the seeds come
// from the same run, so they belong together.
std::string dataOf(char *reply)
{
    // Parsed before the free below: json holds its own copies, so nothing points into the reply
    // afterwards.
    const Json json = Json::parse(reply);
    ostrel_e2e_free(reply);
    if (!json.value("ok", false)) {
        std::fprintf(stderr, "native call failed: %s\n", json.dump().c_str());
        std::exit(1);
    }
    return json.value("data", std::string());
}

// The data field is JSON text inside a JSON string, so a reply is parsed twice, first as the outer
// object and then as the text it carries.
Json objectOf(char *reply)
{
    return Json::parse(dataOf(reply));
}

QString dir;

// The file name is the cleaned seed name plus twelve hex digits of the content's SHA-1. The same
// name and bytes overwrite the same file, while two contents under one name stay apart. Cleaning
// matters because the names of broken messages hold spaces and colons: "open-no identity key"
// becomes "open-no-identity-key-" and the digits.
void put(const QString &corpus, const std::string &name, const std::string &bytes)
{
    QDir().mkpath(dir + QStringLiteral("/corpus/") + corpus);
    const QByteArray content(bytes.data(), qsizetype(bytes.size()));
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex().left(12));
    QString safe = QString::fromStdString(name);
    for (QChar &c : safe)
        if (!c.isLetterOrNumber())
            c = QLatin1Char('-');
    QFile f(dir + QStringLiteral("/corpus/") + corpus + QLatin1Char('/') + safe + QLatin1Char('-') + hash);
    // write gives the number of bytes taken, or -1 on failure, so anything but the full size ends
    // the program.
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        std::exit(1);
}

// Puts the selector byte of the message harness in front. The harness looks at the two lowest
// bits, so 0 to 3 arrive unchanged: 0 opens a session, 1 decrypts a pre-key message, 2 a normal
// one, and 3 takes the rest as text and does both.
std::string mode(int m, const std::string &bytes)
{
    return std::string(1, char(m)) + bytes;
}

// The element carries two payloads, the given message under alice's device id 7 and a filler under
// 12345, so a reader has to find the right one.
std::string encryptedElement(const std::string &messageB64, int type, const QString &senderKey)
{
    return buildEncryptedElement({E2ePayload{QString::fromStdString(messageB64), fuzz::kAliceDevice, type},
                                  E2ePayload{QStringLiteral("b3RoZXI"), 12345, 1}},
                                 senderKey, fuzz::kBobDevice)
        .toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seed_gen <tests/fuzz directory>\n");
        return 2;
    }
    // Both put and the state file build their paths from dir, so it is set before anything is
    // written.
    dir = QString::fromLocal8Bit(argv[1]);
    // One key seals both pickles and is stored beside them, because the harnesses need it to open
    // them.
    const std::string pickleKey = "ZnV6ei1waWNrbGUta2V5LWZpeGVkLWZvci1zZWVkcw";
    const Json alice = objectOf(ostrel_e2e_account_new());
    const Json bob = objectOf(ostrel_e2e_account_new());
    const auto aliceHandle = alice["handle"].get<std::uint64_t>();
    const auto bobHandle = bob["handle"].get<std::uint64_t>();
    const std::string aliceCurve = alice["curve25519"];
    const std::string bobCurve = bob["curve25519"];
    const Json otks = Json::parse(dataOf(ostrel_e2e_account_generate_one_time_keys(aliceHandle, 3)));
    const std::string otk = otks[0]["key"];

    const auto bobOut = objectOf(ostrel_e2e_account_create_outbound_session(bobHandle, aliceCurve.c_str(), otk.c_str()))["handle"]
                            .get<std::uint64_t>();
    const std::string plain = buildEnvelope(QStringLiteral("<body>hello</body>"), QStringLiteral("bob@localhost"),
                                            QStringLiteral("origin-1"), E2eKind::msg, QStringLiteral("alice@localhost"),
                                            1700000000000)
                                  .toStdString();
    // Bob has had no answer yet, so p1 and p2 are both pre-key messages: p1 opens alice's session
    // and p2 is one more for the session once it is open.
    const Json p1 = objectOf(ostrel_e2e_session_encrypt(bobOut, plain.c_str()));
    const Json p2 = objectOf(ostrel_e2e_session_encrypt(bobOut, plain.c_str()));
    // Pickled before alice opens the session below, so that the saved account still has the
    // one-time key p1 was built on.
    const std::string accountPickle = dataOf(ostrel_e2e_account_pickle(aliceHandle, pickleKey.c_str()));
    const Json opened =
        objectOf(ostrel_e2e_account_create_inbound_session(aliceHandle, bobCurve.c_str(), p1["message"].get<std::string>().c_str()));
    const auto aliceIn = opened["handle"].get<std::uint64_t>();
    // The saved session has been given nothing beyond p1, so p2 is still new to it.
    const std::string sessionPickle = dataOf(ostrel_e2e_session_pickle(aliceIn, pickleKey.c_str()));
    // Bob sends pre-key messages until he has decrypted something from alice. Her short answer,
    // decrypted on his side in the next step, is what makes n1 and n2 normal messages.
    const Json reply = objectOf(ostrel_e2e_session_encrypt(aliceIn, "ok"));
    (void)dataOf(ostrel_e2e_session_decrypt(bobOut, reply["type"].get<std::uint64_t>(), reply["message"].get<std::string>().c_str()));
    const Json n1 = objectOf(ostrel_e2e_session_encrypt(bobOut, plain.c_str()));
    const Json n2 = objectOf(ostrel_e2e_session_encrypt(bobOut, "not an envelope"));
    // Type 0 is a pre-key message and 1 a normal one. A mix-up here would file the seeds under the
    // wrong mode.
    if (p1["type"] != 0 || n1["type"] != 1) {
        std::fprintf(stderr, "unexpected message types\n");
        return 1;
    }

    Json state{{"pickleKey", pickleKey}, {"aliceAccount", accountPickle}, {"aliceSession", sessionPickle},
               {"bobCurve", bobCurve}};
    QFile stateFile(dir + QStringLiteral("/state/olm_state.json"));
    QDir().mkpath(dir + QStringLiteral("/state"));
    const std::string stateText = state.dump(2) + "\n";
    if (!stateFile.open(QIODevice::WriteOnly) || stateFile.write(stateText.data(), qint64(stateText.size())) < 0)
        return 1;

    // The harness encodes the bytes of modes 0 to 2 itself, so those seeds hold raw bytes. Only
    // the mode 3 seed keeps the base64 text.
    const std::string pre1 = olm::unbase64(p1["message"].get<std::string>());
    const std::string pre2 = olm::unbase64(p2["message"].get<std::string>());
    const std::string norm1 = olm::unbase64(n1["message"].get<std::string>());
    const std::string norm2 = olm::unbase64(n2["message"].get<std::string>());
    put("olm_messages", "prekey-open", mode(0, pre1));
    put("olm_messages", "prekey-on-session", mode(1, pre2));
    put("olm_messages", "normal", mode(2, norm1));
    put("olm_messages", "normal-not-envelope", mode(2, norm2));
    put("olm_messages", "text-prekey", mode(3, p1["message"].get<std::string>()));
    // Each broken copy is stored twice, since opening a session and decrypting on an open one are
    // separate entry points.
    for (const auto &[name, bytes] : olm::brokenPreKeyMessages(pre1)) {
        put("olm_messages", "open-" + name, mode(0, bytes));
        put("olm_messages", "session-" + name, mode(1, bytes));
    }
    for (const auto &[name, bytes] : olm::brokenNormalMessages(norm1))
        put("olm_messages", "normal-" + name, mode(2, bytes));

    const QString bobKey = QString::fromStdString(bobCurve);
    put("e2e_stanza", "prekey", encryptedElement(p1["message"], 0, bobKey));
    put("e2e_stanza", "normal", encryptedElement(n1["message"], 1, bobKey));
    put("e2e_stanza", "no-sender-key", encryptedElement(n1["message"], 1, QString()));
    // The element carries text, so the broken bytes are encoded to base64 again.
    for (const auto &[name, bytes] : olm::brokenPreKeyMessages(pre1))
        put("e2e_stanza", "prekey-" + name, encryptedElement(olm::base64(bytes), 0, bobKey));
    put("e2e_stanza", "envelope", plain);
    put("e2e_stanza", "envelope-call",
        buildEnvelope(QStringLiteral("<call/>"), QStringLiteral("bob@localhost"), QStringLiteral("origin-1"),
                      E2eKind::call, QStringLiteral("alice@localhost"), 1)
            .toStdString());

    // These seeds are a number byte, here 0 to 6, and then the arguments with a zero byte between
    // them. The zero is added as a char, because inside a string literal it would end the text.
    put("native_inputs", "account-pickle", std::string(1, '\0') + pickleKey + '\0' + accountPickle);
    put("native_inputs", "session-pickle", std::string(1, '\1') + pickleKey + '\0' + sessionPickle);
    put("native_inputs", "short-pickle", std::string(1, '\2') + "AAAA");
    put("native_inputs", "outbound", std::string(1, '\3') + bobCurve + '\0' + otk);
    // Signed with alice's account, so the seed below joins a key, a text and a signature that
    // match.
    const std::string signature = dataOf(ostrel_e2e_account_sign(aliceHandle, "message"));
    put("native_inputs", "verify",
        std::string(1, '\4') + alice["ed25519"].get<std::string>() + '\0' + "message" + '\0' + signature);
    put("native_inputs", "sign", std::string(1, '\5') + "message" + '\0' + pickleKey);
    put("native_inputs", "encrypt", std::string(1, '\6') + "hello" + '\0' + pickleKey);

    const std::string payload = R"({"msk_pub":"cHVi","msk":"c2Vj","bk":"Yms","bv":3,"snapshot":"{}"})";
    put("link_sdp", "link-payload", std::string(1, '\0') + payload);
    // Values at the edges of a number field: far beyond 64 bits, negative, the largest unsigned
    // and smallest signed 64-bit integers, fractions, and a number written as a string.
    for (const char *bv : {"1e300", "-1", "18446744073709551615", "-9223372036854775808", "2.5", "1e-300", "\"7\""}) {
        put("link_sdp", std::string("link-bv-") + bv,
            std::string(1, '\0') + R"({"msk_pub":"cHVi","msk":"c2Vj","bk":"Yms","bv":)" + bv + "}");
    }
    put("link_sdp", "qr-offer",
        std::string(1, '\1')
            + QByteArray(R"({"v":1,"rid":5,"c":"c","e":"e","eph":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","s":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})")
                  .toBase64(QByteArray::Base64UrlEncoding)
                  .toStdString());
    // Payload type 11 is a prefix of 111, so matching "a=fmtp:11" as bare text would also hit the
    // opus line.
    put("link_sdp", "sdp-opus",
        std::string(1, '\2')
            + "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 11\r\na=rtpmap:11 PCMU/8000\r\na=rtpmap:111 opus/48000/2\r\n"
              "a=fmtp:11 x=1\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=fingerprint:sha-256 AB:CD\r\na=mid:0\r\n");
    // Here the opus parameters already hold a bitrate and a stereo setting, and a second fmtp line
    // for the same type has no parameters.
    put("link_sdp", "sdp-capped",
        std::string(1, '\2') + "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 maxaveragebitrate=510000;stereo=1\r\na=fmtp:96\r\n");
    std::printf("seeds written under %s\n", qUtf8Printable(dir));
    return 0;
}
