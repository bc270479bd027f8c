// The native library's other entry points that take outside text: pickles (with their pickle key),
// peers' keys for outbound sessions, signature checks, signing and encrypting. The first byte picks the
// entry point; the rest is split at the first two zero bytes into up to three texts.
#include "fuzz_state.h"
#include "ostrel_e2e.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ostrel::test;

namespace {

const fuzz::OlmState &state()
{
    static const fuzz::OlmState s = fuzz::loadOlmState(OSTREL_FUZZ_STATE);
    return s;
}

std::uint64_t take(char *reply)
{
    if (!reply)
        std::abort();
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    ostrel_e2e_free(reply);
    if (!json.is_object() || !json.contains("ok") || !json["ok"].is_boolean())
        std::abort();
    if (!json["ok"].get<bool>())
        return 0;
    const auto data = nlohmann::json::parse(json.value("data", std::string()), nullptr, false);
    return data.is_object() && data.contains("handle") ? data["handle"].get<std::uint64_t>() : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const fuzz::OlmState &s = state();
    std::vector<std::string> parts(3);
    std::size_t part = 0;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0 && part < 2)
            ++part;
        else
            parts[part] += char(data[i]);
    }
    const char *a = parts[0].c_str();
    const char *b = parts[1].c_str();
    const char *c = parts[2].c_str();
    switch (data[0] % 8) {
    case 0:
        if (const std::uint64_t h = take(ostrel_e2e_account_from_pickle(a, b)))
            take(ostrel_e2e_account_free(h));
        break;
    case 1:
        if (const std::uint64_t h = take(ostrel_e2e_session_from_pickle(a, b)))
            take(ostrel_e2e_session_free(h));
        break;
    case 2:
        // The real pickle under a fuzzed key, and a fuzzed pickle under the real key.
        if (const std::uint64_t h = take(ostrel_e2e_account_from_pickle(a, s.aliceAccount.c_str())))
            take(ostrel_e2e_account_free(h));
        if (const std::uint64_t h = take(ostrel_e2e_session_from_pickle(s.pickleKey.c_str(), a)))
            take(ostrel_e2e_session_free(h));
        break;
    case 3: {
        const std::uint64_t account = take(ostrel_e2e_account_from_pickle(s.pickleKey.c_str(), s.aliceAccount.c_str()));
        if (const std::uint64_t h = take(ostrel_e2e_account_create_outbound_session(account, a, b)))
            take(ostrel_e2e_session_free(h));
        take(ostrel_e2e_account_free(account));
        break;
    }
    case 4:
        take(ostrel_e2e_verify_signature(a, b, c));
        break;
    case 5: {
        const std::uint64_t account = take(ostrel_e2e_account_from_pickle(s.pickleKey.c_str(), s.aliceAccount.c_str()));
        take(ostrel_e2e_account_sign(account, a));
        take(ostrel_e2e_account_pickle(account, b));
        take(ostrel_e2e_account_free(account));
        break;
    }
    case 6: {
        const std::uint64_t session = take(ostrel_e2e_session_from_pickle(s.pickleKey.c_str(), s.aliceSession.c_str()));
        take(ostrel_e2e_session_encrypt(session, a));
        take(ostrel_e2e_session_pickle(session, b));
        take(ostrel_e2e_session_free(session));
        break;
    }
    default:
        // Handles that were never handed out.
        take(ostrel_e2e_session_decrypt(std::uint64_t(size) << 20, 1, a));
        take(ostrel_e2e_account_sign(std::uint64_t(size) << 20, a));
        break;
    }
    return 0;
}
