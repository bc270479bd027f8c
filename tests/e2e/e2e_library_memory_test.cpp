// Memory the library needs for one call, counted logically: every operator new made while the call
// runs, plus the reply it hands back. Arguments past their bound must be refused before any copy.
#include "ostrel_e2e.h"

#include "e2e/heap_peak.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

struct Measured {
    Json reply;
    std::size_t peakBytes = 0; // heap used during the call plus the reply itself
};

template<typename Call>
Measured measure(Call &&call)
{
    char *reply = nullptr;
    Measured out;
    out.peakBytes = ostrel::test::heap::peakDuring([&] { reply = call(); });
    // The reply comes from malloc, outside the count: it is added whole, as if it were live at the peak.
    out.peakBytes += reply ? std::strlen(reply) + 1 : 0;
    if (reply)
        out.reply = Json::parse(reply, nullptr, false);
    ostrel_e2e_free(reply);
    return out;
}

Json data(char *reply)
{
    const Json parsed = Json::parse(reply);
    ostrel_e2e_free(reply);
    EXPECT_TRUE(parsed.value("ok", false)) << parsed.dump();
    const std::string text = parsed.value("data", std::string());
    return text.empty() || (text[0] != '{' && text[0] != '[') ? Json(text) : Json::parse(text);
}

struct Pair {
    std::uint64_t alice = 0, bob = 0, outbound = 0;
    std::string aliceCurve;
};

Pair openPair()
{
    Pair pair;
    const Json alice = data(ostrel_e2e_account_new());
    const Json bob = data(ostrel_e2e_account_new());
    pair.alice = alice["handle"];
    pair.bob = bob["handle"];
    pair.aliceCurve = alice["curve25519"];
    const std::string bobCurve = bob["curve25519"];
    const std::string otk = data(ostrel_e2e_account_generate_one_time_keys(pair.bob, 1))[0]["key"];
    pair.outbound = data(ostrel_e2e_account_create_outbound_session(pair.alice, bobCurve.c_str(), otk.c_str()))["handle"];
    return pair;
}

void freePair(const Pair &pair)
{
    ostrel_e2e_free(ostrel_e2e_session_free(pair.outbound));
    ostrel_e2e_free(ostrel_e2e_account_free(pair.alice));
    ostrel_e2e_free(ostrel_e2e_account_free(pair.bob));
}

// Large for a chat message, still within what the library accepts.
constexpr std::size_t kLargePlaintext = 60 * 1024;

} // namespace

TEST(E2eLibraryMemory, LargeMessagesCostAFewTimesTheirSize)
{
    struct Case {
        const char *name;
        char fill;
    };
    // Printable text, and control characters that JSON escapes as \u00XX (twice inside structured data).
    for (const Case c : {Case{"printable", 'x'}, Case{"control characters", '\x01'}}) {
        const Pair pair = openPair();
        const std::string plaintext(kLargePlaintext, c.fill);
        const Json prekey = data(ostrel_e2e_session_encrypt(pair.outbound, plaintext.c_str()));
        const std::string prekeyText = prekey["message"];
        const Measured inbound = measure([&] {
            return ostrel_e2e_account_create_inbound_session(pair.bob, pair.aliceCurve.c_str(), prekeyText.c_str());
        });
        ASSERT_TRUE(inbound.reply.value("ok", false)) << c.name << ": " << inbound.reply.dump().substr(0, 200);
        const Json opened = Json::parse(inbound.reply["data"].get<std::string>());
        EXPECT_EQ(opened["plaintext"].get<std::string>(), plaintext) << c.name;
        const std::size_t replyBytes = inbound.reply.dump().size();
        // What the formats need: one scratch copy of the message, the plaintext, and the reply.
        EXPECT_LE(inbound.peakBytes, replyBytes + 2 * prekeyText.size() + 64 * 1024) << c.name << " inbound";

        const std::uint64_t inboundSession = opened["handle"];
        const Json next = data(ostrel_e2e_session_encrypt(pair.outbound, plaintext.c_str()));
        const std::string nextText = next["message"];
        const Measured decrypted = measure([&] {
            return ostrel_e2e_session_decrypt(inboundSession, next["type"].get<std::uint64_t>(), nextText.c_str());
        });
        ASSERT_TRUE(decrypted.reply.value("ok", false)) << c.name;
        EXPECT_EQ(decrypted.reply["data"].get<std::string>(), plaintext) << c.name;
        EXPECT_LE(decrypted.peakBytes, decrypted.reply.dump().size() + 2 * nextText.size() + 64 * 1024)
            << c.name << " decrypt";
        ostrel_e2e_free(ostrel_e2e_session_free(inboundSession));
        freePair(pair);
    }
}

TEST(E2eLibraryMemory, OverLongArgumentsAreRefusedBeforeAnyCopy)
{
    const Pair pair = openPair();
    // 16 MiB of base64 letters: well-formed text, far past any message, key or pickle the library makes.
    const std::string huge(16u << 20, 'A');
    const char *h = huge.c_str();
    const std::string curve = pair.aliceCurve;
    const std::vector<std::pair<const char *, std::function<char *()>>> calls = {
        {"decrypt", [&] { return ostrel_e2e_session_decrypt(pair.outbound, 1, h); }},
        {"inbound message", [&] { return ostrel_e2e_account_create_inbound_session(pair.bob, curve.c_str(), h); }},
        {"inbound key", [&] { return ostrel_e2e_account_create_inbound_session(pair.bob, h, h); }},
        {"outbound", [&] { return ostrel_e2e_account_create_outbound_session(pair.alice, h, h); }},
        {"encrypt", [&] { return ostrel_e2e_session_encrypt(pair.outbound, h); }},
        {"sign", [&] { return ostrel_e2e_account_sign(pair.alice, h); }},
        {"verify", [&] { return ostrel_e2e_verify_signature(h, h, h); }},
        {"account from pickle", [&] { return ostrel_e2e_account_from_pickle("key", h); }},
        {"account pickle key", [&] { return ostrel_e2e_account_pickle(pair.alice, h); }},
        {"session from pickle", [&] { return ostrel_e2e_session_from_pickle(h, "AAAA"); }},
        {"session pickle key", [&] { return ostrel_e2e_session_pickle(pair.outbound, h); }},
    };
    for (const auto &[name, call] : calls) {
        const Measured refused = measure(call);
        EXPECT_FALSE(refused.reply.value("ok", true)) << name;
        EXPECT_EQ(refused.reply.value("error", std::string()).rfind("E2E", 0), 0u) << name;
        EXPECT_LT(refused.peakBytes, 64u * 1024) << name;
    }
    freePair(pair);
}
