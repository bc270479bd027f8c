// Olm messages are read field by field before libolm sees them. libolm's own reader accepts messages
// with fields missing, repeated or of the wrong length and leaves the caller to trip over them; these
// checks refuse every message that is not exactly what an Olm sender writes.
//
// A normal message: version byte 3, then key/value fields (ratchet key, chain index, ciphertext),
// then an 8-byte MAC. A pre-key message: version byte 3, then one-time key, base key, identity key
// and the embedded normal message. Keys are single-byte field tags; lengths and integers are varints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::e2e {

constexpr std::uint8_t kOlmVersion = 3;
constexpr std::size_t kOlmMacBytes = 8;
constexpr std::size_t kOlmCipherBlock = 16;

// Decoded bytes of a message; throw E2eError naming the first fault.
void checkNormalMessage(const std::uint8_t *bytes, std::size_t size);
void checkPreKeyMessage(const std::uint8_t *bytes, std::size_t size);

// `text` is canonical unpadded base64 already (see input_checks.h); `type` 0 is a pre-key message,
// 1 a normal one, anything else is refused.
void checkOlmMessage(std::size_t type, std::string_view text);

} // namespace ostrel::e2e
