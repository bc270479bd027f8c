// JSON replies of the C interface, written by hand so that every intermediate copy of a plaintext
// can be wiped. Replies are allocated with malloc and released (wiped first) by releaseReply.
#pragma once

#include "olm_objects.h"
#include "secure_memory.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::e2e {

// Appends text as a JSON string literal; malformed UTF-8 becomes U+FFFD.
void appendJsonString(std::string &out, std::string_view text);

// A JSON object written member by member.
class JsonObject {
public:
    JsonObject &add(std::string_view name, std::string_view text);
    JsonObject &add(std::string_view name, std::uint64_t number);
    [[nodiscard]] std::string &finish();

private:
    void key(std::string_view name);

    SecureString _text{std::string("{")};
    bool _finished = false;
};

// A JSON array of {"id","key"} objects.
[[nodiscard]] SecureString keyListJson(const KeyList &keys);

[[nodiscard]] char *okReply(std::string_view data);
[[nodiscard]] char *errorReply(std::string_view text) noexcept;
void releaseReply(char *reply);

} // namespace ostrel::e2e
