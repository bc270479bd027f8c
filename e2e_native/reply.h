// JSON replies of the C interface. Each reply is written twice over the same inputs: once to count
// its bytes, once into a buffer of exactly that size, so no intermediate copy of a plaintext is made
// and nothing is reserved that the reply does not hold. Replies are allocated with malloc and
// released (wiped first) by releaseReply.
#pragma once

#include "olm_objects.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

namespace ostrel::e2e {

// One member of a structured result: a text or a number.
struct Member {
    std::string_view name;
    std::variant<std::string_view, std::uint64_t> value;
};

// {"ok":true,"data":<text>}
[[nodiscard]] char *okReply(std::string_view data);
// {"ok":true,"data":<the JSON object of members, as a string>}
[[nodiscard]] char *okObjectReply(std::initializer_list<Member> members);
// {"ok":true,"data":<a JSON array of {"id","key"} objects, as a string>}
[[nodiscard]] char *okKeyListReply(const KeyList &keys);
[[nodiscard]] char *errorReply(std::string_view text) noexcept;
void releaseReply(char *reply);

} // namespace ostrel::e2e
