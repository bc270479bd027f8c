// The native library's inbound entry points on messages from outside: opening a session from a pre-key
// message and decrypting pre-key and normal messages on an open session. Every input starts from the same
// unpickled account and session. The first byte picks the entry point; the rest is the message's bytes
// (sent as base64), or for mode 3 the text as it is.
#include "fuzz_state.h"
#include "ostrel_e2e.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace ostrel::test;

namespace {

const fuzz::OlmState &state()
{
    static const fuzz::OlmState s = fuzz::loadOlmState(OSTREL_FUZZ_STATE);
    return s;
}

// Every reply must be a JSON object with a boolean "ok"; gives its handle when it holds one.
std::uint64_t take(char *reply, bool mustSucceed = false)
{
    if (!reply)
        std::abort();
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    ostrel_e2e_free(reply);
    if (!json.is_object() || !json.contains("ok") || !json["ok"].is_boolean())
        std::abort();
    if (!json["ok"].get<bool>()) {
        if (mustSucceed)
            std::abort();
        return 0;
    }
    const auto data = nlohmann::json::parse(json.value("data", std::string()), nullptr, false);
    return data.is_object() && data.contains("handle") ? data["handle"].get<std::uint64_t>() : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const fuzz::OlmState &s = state();
    const int mode = data[0] & 3;
    const std::string raw(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string text = mode == 3 ? std::string(raw.c_str()) : olm::base64(raw);
    if (mode == 0 || mode == 3) {
        const std::uint64_t account =
            take(ostrel_e2e_account_from_pickle(s.pickleKey.c_str(), s.aliceAccount.c_str()), true);
        if (const std::uint64_t session =
                take(ostrel_e2e_account_create_inbound_session(account, s.bobCurve.c_str(), text.c_str())))
            take(ostrel_e2e_session_free(session));
        take(ostrel_e2e_account_free(account));
    }
    if (mode != 0) {
        const std::uint64_t session =
            take(ostrel_e2e_session_from_pickle(s.pickleKey.c_str(), s.aliceSession.c_str()), true);
        const std::uint64_t type = mode == 3 ? std::uint64_t(size & 1) : std::uint64_t(mode - 1);
        take(ostrel_e2e_session_decrypt(session, type, text.c_str()));
        take(ostrel_e2e_session_free(session));
    }
    return 0;
}
