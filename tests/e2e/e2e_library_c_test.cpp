// The C interface of libostrel_e2e on its own: the exports the bridge never calls, and arguments
// the bridge never passes (null texts), which must give error replies rather than crashes.
#include "ostrel_e2e.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using Json = nlohmann::json;

// Takes ownership of a reply and returns it parsed.
Json take(char *reply)
{
    EXPECT_NE(reply, nullptr);
    if (!reply)
        return {};
    Json parsed = Json::parse(reply, nullptr, false);
    ostrel_e2e_free(reply);
    EXPECT_TRUE(parsed.is_object());
    return parsed;
}

std::string data(char *reply)
{
    const Json parsed = take(reply);
    EXPECT_EQ(parsed.value("ok", false), true) << parsed.dump();
    return parsed.value("data", std::string());
}

std::string error(char *reply)
{
    const Json parsed = take(reply);
    EXPECT_EQ(parsed.value("ok", true), false) << parsed.dump();
    return parsed.value("error", std::string());
}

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
    for (const auto &[name, reply] : replies)
        EXPECT_EQ(error(reply).rfind("E2E", 0), 0u) << name;
    ostrel_e2e_free(nullptr);
    ostrel_e2e_free(ostrel_e2e_account_free(account));
}

TEST(E2eLibraryC, ExportsTheBridgeDoesNotCallWork)
{
    std::string bobCurve;
    const uint64_t alice = newAccount();
    const uint64_t bob = newAccount(&bobCurve);
    EXPECT_FALSE(data(ostrel_e2e_pickle_version()).empty());

    const Json fallback = Json::parse(data(ostrel_e2e_account_generate_fallback_key(bob)));
    ASSERT_EQ(fallback.size(), 1u);
    const Json current = Json::parse(data(ostrel_e2e_account_fallback_key(bob)));
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0]["key"], fallback[0]["key"]);
    EXPECT_TRUE(take(ostrel_e2e_account_forget_fallback_key(bob))["ok"].get<bool>());

    const std::string fallbackKey = fallback[0]["key"].get<std::string>();
    const Json session = Json::parse(data(ostrel_e2e_account_create_outbound_session(alice, bobCurve.c_str(),
                                                                                      fallbackKey.c_str())));
    const uint64_t handle = session["handle"].get<uint64_t>();
    EXPECT_EQ(data(ostrel_e2e_session_id(handle)), session["session_id"].get<std::string>());
    EXPECT_EQ(data(ostrel_e2e_session_has_received_message(handle)), "false");

    EXPECT_EQ(error(ostrel_e2e_session_id(alice)).rfind("E2E", 0), 0u);
    EXPECT_EQ(error(ostrel_e2e_account_fallback_key(handle)).rfind("E2E", 0), 0u);

    ostrel_e2e_free(ostrel_e2e_session_free(handle));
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
    const std::string expected = std::string("q\"\\\n\x01\x1f") + "\xef\xbf\xbd\xef\xbf\xbd" + "\xc3\xa9"
        + "\xef\xbf\xbd\xef\xbf\xbd";
    const Json prekey = Json::parse(data(ostrel_e2e_session_encrypt(outHandle, awkward.c_str())));
    EXPECT_EQ(prekey["type"].get<int>(), 0);
    const std::string message = prekey["message"].get<std::string>();
    const Json in = Json::parse(
        data(ostrel_e2e_account_create_inbound_session(bob, aliceCurve.c_str(), message.c_str())));
    EXPECT_EQ(in["plaintext"].get<std::string>(), expected);

    const Json next = Json::parse(data(ostrel_e2e_session_encrypt(outHandle, awkward.c_str())));
    const std::string nextMessage = next["message"].get<std::string>();
    EXPECT_EQ(data(ostrel_e2e_session_decrypt(in["handle"].get<uint64_t>(), next["type"].get<uint64_t>(),
                                              nextMessage.c_str())),
              expected);
    ostrel_e2e_free(ostrel_e2e_account_free(alice));
    ostrel_e2e_free(ostrel_e2e_account_free(bob));
}
