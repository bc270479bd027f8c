// The fixed accounts the native harnesses start every input from: alice's account with its one-time keys
// unspent, alice's session opened from bob's first pre-key message, and bob's identity key.
#pragma once

#include "olm_wire.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ostrel::test::fuzz {

inline constexpr long long kAliceDevice = 7;
inline constexpr long long kBobDevice = 9;

struct OlmState {
    std::string pickleKey;
    std::string aliceAccount;
    std::string aliceSession;
    std::string bobCurve;
};

inline OlmState loadOlmState(const char *path)
{
    std::ifstream in(path);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) {
        std::fprintf(stderr, "fuzz: cannot read the state file %s\n", path);
        std::abort();
    }
    return {json.at("pickleKey").get<std::string>(), json.at("aliceAccount").get<std::string>(),
            json.at("aliceSession").get<std::string>(), json.at("bobCurve").get<std::string>()};
}

} // namespace ostrel::test::fuzz
