// The C interface of libostrel_e2e on its own: the exports the bridge never calls, and arguments
// the bridge never passes (null texts), which must give error replies rather than crashes.
#include "fuzz/olm_wire.h"
#include "ostrel_e2e.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

// Takes ownership of a reply and returns it parsed.
Json take(char *reply)
{
    // EXPECT_NE records a failure but lets the function run on, so the check below it is what
    // keeps a null pointer away from the parser.
    EXPECT_NE(reply, nullptr);
    if (!reply)
        return {};
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, so
    // the reply is still freed and is_object() then reports the failure. The parsed value holds
    // its own copy of the text, which is why the reply can be released before it is returned.
    Json parsed = Json::parse(reply, nullptr, false);
    ostrel_e2e_free(reply);
    EXPECT_TRUE(parsed.is_object());
    return parsed;
}

// Unwraps a success reply and frees it. The default of false makes a reply without "ok" count as a
// failure. The payload is a string even when it holds JSON, so callers that want its fields parse
// the result a second time.
std::string data(char *reply)
{
    const Json parsed = take(reply);
    EXPECT_EQ(parsed.value("ok", false), true) << parsed.dump();
    return parsed.value("data", std::string());
}

// The mirror of data(): here the default is true, so a reply that lacks "ok" fails the check
// instead of passing for an error. It also frees the reply, so a call can be wrapped directly.
std::string error(char *reply)
{
    const Json parsed = take(reply);
    EXPECT_EQ(parsed.value("ok", true), false) << parsed.dump();
    return parsed.value("error", std::string());
}

// The caller owns the returned handle and must end it with ostrel_e2e_account_free. That call
// returns a reply of its own, hence the nested ostrel_e2e_free around it throughout these tests.
uint64_t newAccount(std::string *curve = nullptr)
{
    const Json account = Json::parse(data(ostrel_e2e_account_new()));
    if (curve)
        *curve = account["curve25519"].get<std::string>();
    return account["handle"].get<uint64_t>();
}

} // namespace

TEST(E2eLibraryC, NullTextArgumentsAreErrors)
{
    const uint64_t account = newAccount();
    // All the calls run while this list is built, and the vector only holds raw pointers; each
    // reply is freed when the loop hands it to error(). Session handle 1 names no session that
    // this test opened, so those rows ask only for some E2E error.
    const std::vector<std::pair<const char *, char *>> replies = {
        {"from_pickle key", ostrel_e2e_account_from_pickle(nullptr, "p")},
        {"from_pickle pickle", ostrel_e2e_account_from_pickle("k", nullptr)},
        {"pickle", ostrel_e2e_account_pickle(account, nullptr)},
        {"sign", ostrel_e2e_account_sign(account, nullptr)},
        {"outbound", ostrel_e2e_account_create_outbound_session(account, nullptr, nullptr)},
        {"inbound", ostrel_e2e_account_create_inbound_session(account, "k", nullptr)},
        {"encrypt", ostrel_e2e_session_encrypt(1, nullptr)},
        {"decrypt", ostrel_e2e_session_decrypt(1, 1, nullptr)},
        {"session pickle", ostrel_e2e_session_pickle(1, nullptr)},
        {"session from pickle", ostrel_e2e_session_from_pickle(nullptr, nullptr)},
        {"verify", ostrel_e2e_verify_signature(nullptr, "m", "s")},
    };
    // rfind with a start position of 0 can match only at the front: it returns 0 for text that
    // begins with "E2E" and npos for anything else, including an empty error.
    for (const auto &[name, reply] : replies)
        EXPECT_EQ(error(reply).rfind("E2E", 0), 0u) << name;
    // A null reply must be accepted here, so callers may pass on whatever they got without
    // checking it.
    ostrel_e2e_free(nullptr);
    ostrel_e2e_free(ostrel_e2e_account_free(account));
}

TEST(E2eLibraryC, ExportsTheBridgeDoesNotCallWork)
{
    std::string bobCurve;
    const uint64_t alice = newAccount();
    const uint64_t bob = newAccount(&bobCurve);
    EXPECT_FALSE(data(ostrel_e2e_pickle_version()).empty());

    // Generating and querying both return an array of keys. The two must agree on the one entry,
    // which shows that the query reads the key just made.
    const Json fallback = Json::parse(data(ostrel_e2e_account_generate_fallback_key(bob)));
    ASSERT_EQ(fallback.size(), 1u);
    const Json current = Json::parse(data(ostrel_e2e_account_fallback_key(bob)));
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0]["key"], fallback[0]["key"]);
    EXPECT_TRUE(take(ostrel_e2e_account_forget_fallback_key(bob))["ok"].get<bool>());

    const std::string fallbackKey = fallback[0]["key"].get<std::string>();
    // The fallback key goes in where a one-time key would. Only Bob's public keys are needed, so
    // his account handle takes no part in this call.
    const Json session = Json::parse(data(ostrel_e2e_account_create_outbound_session(alice, bobCurve.c_str(),
                                                                                      fallbackKey.c_str())));
    const uint64_t handle = session["handle"].get<uint64_t>();
    EXPECT_EQ(data(ostrel_e2e_session_id(handle)), session["session_id"].get<std::string>());
    // The payload is the text "false", not a JSON boolean, so it is compared as a string.
    EXPECT_EQ(data(ostrel_e2e_session_has_received_message(handle)), "false");

    // Handles of one kind must be refused by calls for the other kind. This needs an account's
    // number never to match that of a live session, and the reverse.
    EXPECT_EQ(error(ostrel_e2e_session_id(alice)).rfind("E2E", 0), 0u);
    EXPECT_EQ(error(ostrel_e2e_account_fallback_key(handle)).rfind("E2E", 0), 0u);

    ostrel_e2e_free(ostrel_e2e_session_free(handle));
    // A freed handle must give an error reply on use and on a second free. Both replies are still
    // owned by the caller, and error() releases them.
    EXPECT_EQ(error(ostrel_e2e_session_has_received_message(handle)).rfind("E2E", 0), 0u);
    EXPECT_EQ(error(ostrel_e2e_session_free(handle)).rfind("E2E", 0), 0u);
    ostrel_e2e_free(ostrel_e2e_account_free(alice));
    ostrel_e2e_free(ostrel_e2e_account_free(bob));
}

TEST(E2eLibraryC, PlaintextsOfAnyBytesComeBackAsValidJson)
{
    std::string bobCurve, aliceCurve;
    const uint64_t alice = newAccount(&aliceCurve);
    const uint64_t bob = newAccount(&bobCurve);
    const Json keys = Json::parse(data(ostrel_e2e_account_generate_one_time_keys(bob, 2)));
    ASSERT_TRUE(keys.is_array());
    ASSERT_EQ(keys.size(), 2u);
    const std::string otk = keys[0]["key"].get<std::string>();
    const Json out = Json::parse(data(ostrel_e2e_account_create_outbound_session(alice, bobCurve.c_str(), otk.c_str())));
    const uint64_t outHandle = out["handle"].get<uint64_t>();

    // Quotes, escapes, control characters and malformed UTF-8 in the plaintext.
    const std::string awkward = std::string("q\"\\\n\x01\x1f") + "\xff\xfe" + "\xc3\xa9" + "\xe2\x82";
    // Each byte that is not part of valid UTF-8 becomes its own U+FFFD (ef bf bd). So ff fe gives
    // two of them, the complete pair c3 a9 stays as it is, and the cut-off sequence e2 82 gives
    // two, not one. The 12 bytes sent come back as 20.
    const std::string expected = std::string("q\"\\\n\x01\x1f") + "\xef\xbf\xbd\xef\xbf\xbd" + "\xc3\xa9"
        + "\xef\xbf\xbd\xef\xbf\xbd";
    const Json prekey = Json::parse(data(ostrel_e2e_session_encrypt(outHandle, awkward.c_str())));
    // Type 0 is a pre-key message, which is what a new outbound session sends until it has
    // received an answer.
    EXPECT_EQ(prekey["type"].get<int>(), 0);
    const std::string message = prekey["message"].get<std::string>();
    const Json in = Json::parse(
        data(ostrel_e2e_account_create_inbound_session(bob, aliceCurve.c_str(), message.c_str())));
    // Opening the inbound session also decrypts the message that opened it, so the first plaintext
    // arrives in this reply and not through a decrypt call.
    EXPECT_EQ(in["plaintext"].get<std::string>(), expected);

    // This second message goes through the other path that returns plaintext, the decrypt call.
    // Its type is taken from the reply because Alice has had no answer yet and her session still
    // sends pre-key messages.
    const Json next = Json::parse(data(ostrel_e2e_session_encrypt(outHandle, awkward.c_str())));
    const std::string nextMessage = next["message"].get<std::string>();
    EXPECT_EQ(data(ostrel_e2e_session_decrypt(in["handle"].get<uint64_t>(), next["type"].get<uint64_t>(),
                                              nextMessage.c_str())),
              expected);
    ostrel_e2e_free(ostrel_e2e_account_free(alice));
    ostrel_e2e_free(ostrel_e2e_account_free(bob));
}

namespace {

// A character's position is its 6-bit value. The encoder indexes the array and the decoder
// searches it with strchr, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unpadded standard base64, as the library writes keys, signatures and messages.
std::string encode64(const std::string &bytes)
{
    std::string out;
    // Collects bytes on the right; count says how many low bits are not yet written. Older bits
    // are shifted out at the top or masked away, which is well defined because the type is
    // unsigned.
    std::uint32_t bits = 0;
    int count = 0;
    for (const unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        // For the bytes 03 0a, the first leaves 'A' (0) and 2 bits over. The second makes 10 bits,
        // which give 'w' (48) and leave 4 bits for the step after the loop.
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 63];
        }
    }
    // The leftover bits are moved to the top of a last character and filled with zeros, which
    // makes the result canonical. For 03 0a the 4 bits 1010 become 101000, or 40, the character
    // 'o', so the whole text is "Awo".
    if (count > 0)
        out += kAlphabet[(bits << (6 - count)) & 63];
    return out;
}

// Expects unpadded text made only of characters in kAlphabet, since strchr returns null for
// others. It does no checking of its own, so use it on text from the library or from encode64.
std::string decode64(const std::string &text)
{
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        bits = (bits << 6) | std::uint32_t(std::strchr(kAlphabet, c) - kAlphabet);
        count += 6;
        // A single test is enough: at most 6 bits are waiting before a character, so there are at
        // most 12 after it and never two whole bytes. Bits left at the end are dropped; 43
        // characters carry 258 bits and give 32 bytes.
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Builds 32 zero bytes and then overwrites the listed positions, which must lie in 0 to 31. For
// example, {{31, 0x80}} sets only the top bit of the last byte.
std::string bytes32(std::initializer_list<std::pair<int, unsigned char>> set)
{
    std::string out(32, '\0');
    for (const auto &[at, value] : set)
        out[at] = char(value);
    return out;
}

// Two accounts by handle, with the public keys needed to open a session from alice to bob. Copying
// it copies only the numbers, so the accounts must be freed once, through freePair.
struct Pair {
    uint64_t alice = 0, bob = 0;
    std::string aliceCurve, bobCurve, otk;
};

// The one-time key belongs to bob and stays in his account until an inbound session uses it.
Pair pairWithOneTimeKey()
{
    Pair pair;
    pair.alice = newAccount(&pair.aliceCurve);
    pair.bob = newAccount(&pair.bobCurve);
    pair.otk = Json::parse(data(ostrel_e2e_account_generate_one_time_keys(pair.bob, 1)))[0]["key"];
    return pair;
}

// Frees the accounts only. Sessions opened between them have handles of their own, which the tests
// free separately.
void freePair(const Pair &pair)
{
    ostrel_e2e_free(ostrel_e2e_account_free(pair.alice));
    ostrel_e2e_free(ostrel_e2e_account_free(pair.bob));
}

bool startsWithE2e(const std::string &text)
{
    return text.rfind("E2E", 0) == 0;
}

} // namespace

TEST(E2eLibraryC, KeysMustBeCanonicalBase64OfTheirLength)
{
    const Pair pair = pairWithOneTimeKey();
    // The last character of a 43-character key has its two low bits clear. Setting the lowest one
    // turns an 'A' (0) into a 'B' (1), for example, and a lenient decoder would still read the
    // same 32 bytes.
    std::string loose = pair.otk;
    // 43 characters carry 258 bits for 32 bytes: a key with the two spare bits set is not canonical.
    loose.back() = kAlphabet[(std::strchr(kAlphabet, loose.back()) - kAlphabet) | 1];
    // Several rows keep the correct length of 43, such as the '*' in the middle, the url-safe text
    // and the trailing space, so a length check alone cannot refuse them.
    const std::vector<std::pair<const char *, std::string>> badKeys = {
        {"one character", "!"},
        {"empty", ""},
        {"padded", pair.otk + "="},
        {"one short", pair.otk.substr(1)},
        {"one long", pair.otk + "A"},
        {"character outside base64", pair.otk.substr(0, 10) + "*" + pair.otk.substr(11)},
        {"url-safe alphabet", std::string(42, '-') + "A"},
        {"spare bits set", loose},
        {"embedded space", pair.otk.substr(0, 42) + " "},
    };
    // Each bad key is tried in both positions while the other argument stays genuine, so the
    // refusal has to come from the bad key.
    for (const auto &[name, key] : badKeys) {
        EXPECT_TRUE(startsWithE2e(error(ostrel_e2e_account_create_outbound_session(pair.alice, pair.bobCurve.c_str(),
                                                                                   key.c_str()))))
            << "one-time key, " << name;
        EXPECT_TRUE(startsWithE2e(error(ostrel_e2e_account_create_outbound_session(pair.alice, key.c_str(),
                                                                                   pair.otk.c_str()))))
            << "identity key, " << name;
    }
    // The genuine keys still open a session after all that.
    const Json session = Json::parse(
        data(ostrel_e2e_account_create_outbound_session(pair.alice, pair.bobCurve.c_str(), pair.otk.c_str())));
    ostrel_e2e_free(ostrel_e2e_session_free(session["handle"].get<uint64_t>()));
    freePair(pair);
}

TEST(E2eLibraryC, LowOrderCurve25519KeysAreRefused)
{
    const Pair pair = pairWithOneTimeKey();
    // Points of order 1, 2, 4 and 8 and their non-reduced forms: any of them makes the shared secret known.
    std::string pMinusOne(32, '\xff'), p(32, '\xff'), pPlusOne(32, '\xff');
    // Keys are little-endian, so p = 2^255 - 19 is ed, then thirty ff bytes, then 7f. Only the
    // first byte differs for its neighbours. The forms p and p + 1 are the non-reduced spellings
    // of 0 and 1.
    pMinusOne[0] = '\xec', p[0] = '\xed', pPlusOne[0] = '\xee';
    pMinusOne[31] = p[31] = pPlusOne[31] = '\x7f';
    // The order 8 entry gives its length explicitly because it ends in a zero byte, which a plain
    // C string constructor would drop. X25519 ignores the top bit of a key, so zero with that bit
    // set is still zero.
    const std::vector<std::pair<const char *, std::string>> lowOrder = {
        {"zero", bytes32({})},
        {"one", bytes32({{0, 1}})},
        {"p - 1", pMinusOne},
        {"p", p},
        {"p + 1", pPlusOne},
        {"order 8",
         std::string("\xe0\xeb\x7a\x7c\x3b\x41\xb8\xae\x16\x56\xe3\xfa\xf1\x9f\xc4\x6a"
                     "\xda\x09\x8d\xeb\x9c\x32\xb1\xfd\x86\x62\x05\x16\x5f\x49\xb8\x00",
                     32)},
        {"zero with the top bit set", bytes32({{31, 0x80}})},
    };
    for (const auto &[name, raw] : lowOrder) {
        const std::string key = encode64(raw);
        // The encoded keys have the proper length and clear spare bits, so they are well-formed
        // base64 and must be refused for the point they name.
        ASSERT_EQ(key.size(), 43u);
        EXPECT_TRUE(startsWithE2e(error(ostrel_e2e_account_create_outbound_session(pair.alice, pair.bobCurve.c_str(),
                                                                                   key.c_str()))))
            << "one-time key " << name;
        EXPECT_TRUE(startsWithE2e(error(ostrel_e2e_account_create_outbound_session(pair.alice, key.c_str(),
                                                                                   pair.otk.c_str()))))
            << "identity key " << name;
        EXPECT_TRUE(startsWithE2e(error(ostrel_e2e_account_create_inbound_session(pair.bob, key.c_str(),
                                                                                  "AwoAAAAAAAAAAAAA"))))
            << "inbound identity key " << name;
    }
    freePair(pair);
}

TEST(E2eLibraryC, SignaturesAreVerifiedStrictly)
{
    const Json account = Json::parse(data(ostrel_e2e_account_new()));
    const uint64_t handle = account["handle"];
    const std::string key = account["ed25519"];
    const std::string message = "ostrel-e2e-bundle-v1";
    const std::string signature = data(ostrel_e2e_account_sign(handle, message.c_str()));
    // 64 bytes are 512 bits, which take 86 characters without padding.
    ASSERT_EQ(signature.size(), 86u);

    // S + L, with L the order of the group: the same point equation, but not the canonical scalar.
    static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // The first 32 bytes are the point R and the last 32 the scalar S, lowest byte first. Only S
    // is changed below.
    std::string raw = decode64(signature);
    ASSERT_EQ(raw.size(), 64u);
    // Adds byte by byte from the lowest, passing the overflow on. For example, ff + ed = 1ec
    // stores ec and carries 1.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        carry += static_cast<unsigned char>(raw[32 + i]) + kOrder[i];
        raw[32 + i] = char(carry & 0xFF);
        carry >>= 8;
    }
    // S is below L, and L is just above 2^252, so the sum stays below 2^254 and nothing may be
    // carried out of the last byte.
    ASSERT_EQ(carry, 0u);
    const std::string nonCanonical = encode64(raw);

    // Returns the whole reply because two outcomes must be told apart: a well-formed signature
    // that does not match is a success with "false", while malformed input is an error.
    const auto verify = [&](const std::string &k, const std::string &s) {
        return take(ostrel_e2e_verify_signature(k.c_str(), message.c_str(), s.c_str()));
    };
    EXPECT_EQ(verify(key, signature).value("data", std::string()), "true");
    EXPECT_EQ(verify(key, nonCanonical).value("data", std::string()), "false");
    EXPECT_EQ(verify(encode64(std::string(32, '\0')), signature).value("data", std::string("?")), "false")
        << "small-order key";

    std::string notBase64 = signature;
    notBase64[40] = '!';
    // 86 characters carry 516 bits for 512, so the last one has four spare bits. Setting the
    // lowest leaves the decoded 64 bytes unchanged but makes the text non-canonical.
    std::string spareBits = signature;
    spareBits.back() = kAlphabet[(std::strchr(kAlphabet, spareBits.back()) - kAlphabet) | 1];
    // Each row holds the key first and the signature second, with one of them genuine. The "=="
    // row is the padding that standard base64 would use for 64 bytes, and it must be refused all
    // the same.
    const std::vector<std::pair<const char *, std::pair<std::string, std::string>>> malformed = {
        {"signature with a non-base64 byte", {key, notBase64}},
        {"signature with spare bits set", {key, spareBits}},
        {"padded signature", {key, signature + "=="}},
        {"empty signature", {key, ""}},
        {"truncated signature", {key, signature.substr(0, 20)}},
        {"key with a non-base64 byte", {"%" + key.substr(1), signature}},
        {"empty key", {"", signature}},
    };
    for (const auto &[name, args] : malformed) {
        const Json reply = verify(args.first, args.second);
        EXPECT_FALSE(reply.value("ok", true)) << name;
        EXPECT_TRUE(startsWithE2e(reply.value("error", std::string()))) << name;
    }
    ostrel_e2e_free(ostrel_e2e_account_free(handle));
}

TEST(E2eLibraryC, MessagesOutsideTheirBoundsNeverReachTheCipher)
{
    const Pair pair = pairWithOneTimeKey();
    const Json out = Json::parse(
        data(ostrel_e2e_account_create_outbound_session(pair.alice, pair.bobCurve.c_str(), pair.otk.c_str())));
    const uint64_t session = out["handle"];
    // Empty, shorter than a version byte and a MAC, not base64, not canonical, and far too long.
    const std::vector<std::pair<const char *, std::string>> messages = {
        {"empty", ""}, {"one byte", "Aw"}, {"four bytes", "AwAAAA"}, {"not base64", "!!!!!!!!!!!!!!!!"},
        {"one char past a quantum", "AwAAAAAAAAAAAAAAA"}, {"too long", std::string(1u << 20, 'A')},
    };
    // "AwAAAA" carries 36 bits and so decodes to four bytes, while a length of 4n + 1 leaves a
    // single character whose 6 bits cannot form a byte. Each text is tried as both message types
    // and as the opener of a new session.
    for (const auto &[name, message] : messages) {
        for (const uint64_t type : {0, 1})
            EXPECT_TRUE(startsWithE2e(error(ostrel_e2e_session_decrypt(session, type, message.c_str()))))
                << name << " type " << type;
        EXPECT_TRUE(startsWithE2e(error(ostrel_e2e_account_create_inbound_session(pair.bob, pair.aliceCurve.c_str(),
                                                                                  message.c_str()))))
            << name << " inbound";
    }
    // Text going in is bounded as well: a plaintext or a text to sign of 1,048,576 characters must
    // give an error.
    const std::string tooLong(1u << 20, 'x');
    EXPECT_TRUE(startsWithE2e(error(ostrel_e2e_session_encrypt(session, tooLong.c_str()))));
    EXPECT_TRUE(startsWithE2e(error(ostrel_e2e_account_sign(pair.alice, tooLong.c_str()))));
    ostrel_e2e_free(ostrel_e2e_session_free(session));
    freePair(pair);
}

TEST(E2eLibraryC, FreedHandlesAreUnknownAndNeverHandedOutAgain)
{
    const Pair pair = pairWithOneTimeKey();
    const uint64_t session = Json::parse(data(ostrel_e2e_account_create_outbound_session(
        pair.alice, pair.bobCurve.c_str(), pair.otk.c_str())))["handle"];
    ostrel_e2e_free(ostrel_e2e_session_free(session));
    ostrel_e2e_free(ostrel_e2e_account_free(pair.alice));

    // The error has to name the kind of handle, which shows that the call failed at the lookup and
    // not for some later reason.
    EXPECT_NE(error(ostrel_e2e_session_encrypt(session, "x")).find("unknown session handle"), std::string::npos);
    EXPECT_NE(error(ostrel_e2e_session_free(session)).find("unknown session handle"), std::string::npos);
    EXPECT_NE(error(ostrel_e2e_account_sign(pair.alice, "x")).find("unknown account handle"), std::string::npos);
    EXPECT_NE(error(ostrel_e2e_account_free(pair.alice)).find("unknown account handle"), std::string::npos);

    // New objects of both kinds never take a freed number.
    std::vector<uint64_t> made;
    // Fills the list in pairs: the account at an even index and its session right after it.
    // made.back() is read before the session is added, so it is the account just created.
    for (int i = 0; i < 8; ++i) {
        std::string curve;
        made.push_back(newAccount(&curve));
        const std::string otk = Json::parse(data(ostrel_e2e_account_generate_one_time_keys(pair.bob, 1)))[0]["key"];
        made.push_back(Json::parse(data(ostrel_e2e_account_create_outbound_session(made.back(), pair.bobCurve.c_str(),
                                                                                    otk.c_str())))["handle"]);
    }
    for (const uint64_t handle : made) {
        EXPECT_NE(handle, session);
        EXPECT_NE(handle, pair.alice);
    }
    // The old number must still be unknown now that eight other sessions are open.
    EXPECT_NE(error(ostrel_e2e_session_encrypt(session, "x")).find("unknown session handle"), std::string::npos);
    // Steps over the pairs, freeing the session at i + 1 and then the account at i.
    for (std::size_t i = 0; i < made.size(); i += 2) {
        ostrel_e2e_free(ostrel_e2e_session_free(made[i + 1]));
        ostrel_e2e_free(ostrel_e2e_account_free(made[i]));
    }
    ostrel_e2e_free(ostrel_e2e_account_free(pair.bob));
}

TEST(E2eLibraryC, APreKeyMessageThatFailsToDecryptLeavesTheOneTimeKey)
{
    const Pair pair = pairWithOneTimeKey();
    const uint64_t session = Json::parse(data(ostrel_e2e_account_create_outbound_session(
        pair.alice, pair.bobCurve.c_str(), pair.otk.c_str())))["handle"];
    const std::string prekey = Json::parse(data(ostrel_e2e_session_encrypt(session, "first")))["message"];

    // The last byte is the inner message's MAC: the keys in front still open a session, the body fails.
    std::string raw = decode64(prekey);
    // The bit is flipped in the decoded bytes and then encoded again, so the text stays canonical
    // base64 and gets past the encoding checks.
    raw.back() = char(raw.back() ^ 0x01);
    const std::string tampered = encode64(raw);
    ASSERT_NE(tampered, prekey);
    const std::string failure = error(
        ostrel_e2e_account_create_inbound_session(pair.bob, pair.aliceCurve.c_str(), tampered.c_str()));
    // The word "MAC" shows that the message got as far as its body; an earlier refusal would not
    // prove that the one-time key survives a failed decryption.
    EXPECT_NE(failure.find("MAC"), std::string::npos) << failure;
    EXPECT_EQ(Json::parse(data(ostrel_e2e_account_one_time_keys(pair.bob))).size(), 1u);

    // The untouched message can open the session only because the failed try kept the key. Success
    // then uses the key up, so the list must be empty afterwards.
    const Json in = Json::parse(
        data(ostrel_e2e_account_create_inbound_session(pair.bob, pair.aliceCurve.c_str(), prekey.c_str())));
    EXPECT_EQ(in["plaintext"], "first");
    EXPECT_TRUE(Json::parse(data(ostrel_e2e_account_one_time_keys(pair.bob))).empty());
    ostrel_e2e_free(ostrel_e2e_session_free(in["handle"].get<uint64_t>()));
    ostrel_e2e_free(ostrel_e2e_session_free(session));
    freePair(pair);
}

TEST(E2eLibraryC, TheFullestAccountAndSessionPicklesFitTheirBounds)
{
    // As many one-time keys as an account holds, a fallback key and its predecessor.
    Pair pair = pairWithOneTimeKey();
    // Asks for far more keys than are needed, to fill the account. Generating the fallback key
    // twice makes the first one the predecessor, which the account also keeps.
    ostrel_e2e_free(ostrel_e2e_account_generate_one_time_keys(pair.bob, 1000));
    ostrel_e2e_free(ostrel_e2e_account_generate_fallback_key(pair.bob));
    ostrel_e2e_free(ostrel_e2e_account_generate_fallback_key(pair.bob));
    const std::string accountPickle = data(ostrel_e2e_account_pickle(pair.bob, "pickle-key"));
    // Restoring makes a second account with its own handle, which has to be freed besides the
    // original.
    const Json restored = Json::parse(data(ostrel_e2e_account_from_pickle("pickle-key", accountPickle.c_str())));
    EXPECT_EQ(restored["curve25519"], pair.bobCurve);

    // A session that skipped many messages keeps their keys, which its pickle carries.
    const std::string otk = Json::parse(data(ostrel_e2e_account_one_time_keys(pair.bob)))[0]["key"];
    // Uses a key from bob's current list and not pair.otk, which the large batch may have pushed
    // out of the account.
    const uint64_t out = Json::parse(data(ostrel_e2e_account_create_outbound_session(
        pair.alice, pair.bobCurve.c_str(), otk.c_str())))["handle"];
    std::string last;
    // Only the last of the 60 messages is delivered, so bob's session has to skip 59. Alice gets
    // no answer in between, so even the last one is a pre-key message and can open the session.
    for (int i = 0; i < 60; ++i)
        last = Json::parse(data(ostrel_e2e_session_encrypt(out, "skipped")))["message"];
    const Json in = Json::parse(
        data(ostrel_e2e_account_create_inbound_session(pair.bob, pair.aliceCurve.c_str(), last.c_str())));
    const std::string sessionPickle = data(ostrel_e2e_session_pickle(in["handle"].get<uint64_t>(), "pickle-key"));
    const Json session = Json::parse(data(ostrel_e2e_session_from_pickle("pickle-key", sessionPickle.c_str())));
    EXPECT_EQ(session["session_id"], in["session_id"]);

    for (const uint64_t handle : {in["handle"].get<uint64_t>(), session["handle"].get<uint64_t>(), out})
        ostrel_e2e_free(ostrel_e2e_session_free(handle));
    ostrel_e2e_free(ostrel_e2e_account_free(restored["handle"].get<uint64_t>()));
    freePair(pair);
    // Records the sizes in the test report without checking them; the bounds are tested by the
    // restores above.
    RecordProperty("account_pickle_chars", int(accountPickle.size()));
    RecordProperty("session_pickle_chars", int(sessionPickle.size()));
}

// Every field of an Olm message is checked before libolm reads it: libolm 3.2.13 reads through a null
// pointer when a pre-key message lacks its identity key and the caller names the sender's key.
TEST(E2eLibraryC, MalformedOlmMessagesAreRefusedFieldByField)
{
    namespace olm = ostrel::test::olm;
    Pair pair = pairWithOneTimeKey();
    const Json out = Json::parse(
        data(ostrel_e2e_account_create_outbound_session(pair.alice, pair.bobCurve.c_str(), pair.otk.c_str())));
    const uint64_t outHandle = out["handle"].get<uint64_t>();
    const std::string prekey = Json::parse(data(ostrel_e2e_session_encrypt(outHandle, "first")))["message"];

    const auto brokenPreKeys = olm::brokenPreKeyMessages(olm::unbase64(prekey));
    // Guards against a helper that returns few or no cases, with which the loops below would pass
    // without testing much.
    ASSERT_GT(brokenPreKeys.size(), 30u);
    for (const auto &[name, bytes] : brokenPreKeys) {
        const std::string text = olm::base64(bytes);
        EXPECT_EQ(error(ostrel_e2e_account_create_inbound_session(pair.bob, pair.aliceCurve.c_str(), text.c_str()))
                      .rfind("E2E", 0),
                  0u)
            << name;
    }
    // Relies on the helper's order: its first case must be the message without an identity key.
    // The exact text is compared, so the refusal must come from the check on that field.
    EXPECT_EQ(error(ostrel_e2e_account_create_inbound_session(
                  pair.bob, pair.aliceCurve.c_str(),
                  olm::base64(brokenPreKeys.front().second).c_str())),
              "E2E: pre-key message lacks its identity key");

    // The real message still opens the session: nothing of the refused ones was spent.
    const Json in = Json::parse(
        data(ostrel_e2e_account_create_inbound_session(pair.bob, pair.aliceCurve.c_str(), prekey.c_str())));
    const uint64_t inHandle = in["handle"].get<uint64_t>();
    EXPECT_EQ(in["plaintext"], "first");
    // Bob's session has received a message, so it answers with a normal one, type 1. Once Alice
    // has decrypted it, her session sends normal messages too, which the "second" message below
    // depends on.
    const Json answer = Json::parse(data(ostrel_e2e_session_encrypt(inHandle, "answer")));
    EXPECT_EQ(data(ostrel_e2e_session_decrypt(outHandle, 1, answer["message"].get<std::string>().c_str())), "answer");

    // Normal messages, and pre-key messages on an open session.
    const std::string normal = Json::parse(data(ostrel_e2e_session_encrypt(outHandle, "second")))["message"];
    // The refused messages must leave bob's session as it was, because the genuine text is
    // decrypted from the same session at the end.
    for (const auto &[name, bytes] : olm::brokenNormalMessages(olm::unbase64(normal))) {
        EXPECT_EQ(error(ostrel_e2e_session_decrypt(inHandle, 1, olm::base64(bytes).c_str())).rfind("E2E", 0), 0u)
            << name;
    }
    for (const auto &[name, bytes] : brokenPreKeys)
        EXPECT_EQ(error(ostrel_e2e_session_decrypt(inHandle, 0, olm::base64(bytes).c_str())).rfind("E2E", 0), 0u)
            << name;
    // A message of the other type, and types that do not exist.
    EXPECT_EQ(error(ostrel_e2e_session_decrypt(inHandle, 0, normal.c_str())).rfind("E2E: pre-key message", 0), 0u);
    EXPECT_EQ(error(ostrel_e2e_session_decrypt(inHandle, 2, normal.c_str())), "E2E: unknown message type 2");
    // The largest 64-bit value must be refused as well, so the type may not be cut down to a
    // smaller number that happens to be valid.
    EXPECT_EQ(error(ostrel_e2e_session_decrypt(inHandle, ~uint64_t(0), normal.c_str())).rfind("E2E", 0), 0u);
    // Has to come after the refusals: it proves that none of them disturbed the session, and
    // decrypting uses up the key of this message.
    EXPECT_EQ(data(ostrel_e2e_session_decrypt(inHandle, 1, normal.c_str())), "second");

    ostrel_e2e_free(ostrel_e2e_session_free(inHandle));
    ostrel_e2e_free(ostrel_e2e_session_free(outHandle));
    freePair(pair);
}

TEST(E2eLibraryC, PicklesThatAreNotCipherBlocksAndAMacAreRefused)
{
    Pair pair = pairWithOneTimeKey();
    const std::string pickle = data(ostrel_e2e_account_pickle(pair.bob, "pickle-key"));
    const std::string raw = decode64(pickle);
    // A pickle is whole 16-byte cipher blocks followed by an 8-byte MAC, so what remains without
    // the MAC must divide by 16.
    ASSERT_EQ((raw.size() - 8) % 16, 0u);
    // In turn: a MAC with no block, 15 bytes and a MAC (one short of the smallest whole size, 24),
    // one byte missing, and one byte too many.
    for (const std::string &bytes : {raw.substr(0, 8), raw.substr(0, 23), raw.substr(0, raw.size() - 1), raw + "x"}) {
        const std::string text = encode64(bytes);
        EXPECT_EQ(error(ostrel_e2e_account_from_pickle("pickle-key", text.c_str())).rfind("E2E: pickle", 0), 0u)
            << bytes.size();
        // The same account bytes go to the session import, which must refuse them for their size
        // in the same way.
        EXPECT_EQ(error(ostrel_e2e_session_from_pickle("pickle-key", text.c_str())).rfind("E2E: pickle", 0), 0u)
            << bytes.size();
    }
    // The unchanged pickle must still restore, which shows that the key and the text were good and
    // only the lengths were at fault.
    const Json restored = Json::parse(data(ostrel_e2e_account_from_pickle("pickle-key", pickle.c_str())));
    ostrel_e2e_free(ostrel_e2e_account_free(restored["handle"].get<uint64_t>()));
    freePair(pair);
}
