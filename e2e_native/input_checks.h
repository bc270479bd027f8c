// Checks every argument of the C interface before it reaches libolm or libsodium: texts are bounded
// (measured without reading past the bound), keys and signatures must be canonical unpadded base64
// of their exact length, messages and pickles canonical base64 within their bounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::e2e {

// Length of the unpadded base64 text of `bytes` bytes.
constexpr std::size_t base64Length(std::size_t bytes)
{
    return (bytes * 4 + 2) / 3;
}

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// Far above a chat message and far below the stream's 1 MiB frame, which also carries a copy
// of the message for every device of the conversation.
constexpr std::size_t kMaxPlaintextBytes = 64 * 1024;
// A version byte and the MAC: the least an olm message holds.
constexpr std::size_t kMinMessageBytes = 1 + 8;
// The ciphertext of the largest plaintext: padding to the block, keys, counters and the MAC.
constexpr std::size_t kMaxMessageChars = base64Length(kMaxPlaintextBytes + 16 + 256);
// libolm's pickles: AES-256-CBC blocks (at least one) and an 8-byte MAC.
constexpr std::size_t kPickleCipherBlock = 16;
constexpr std::size_t kPickleMacBytes = 8;
constexpr std::size_t kMinPickleBytes = kPickleCipherBlock + kPickleMacBytes;
// Accounts hold at most 100 one-time keys and two fallback keys; their pickles stay well below this.
constexpr std::size_t kMaxPickleChars = 64 * 1024;
constexpr std::size_t kMaxPickleKeyBytes = 1024;
constexpr std::size_t kMaxSignedMessageBytes = 64 * 1024;

// A NUL-terminated argument of at most `max` bytes; throws E2eError when missing or longer.
[[nodiscard]] std::string_view boundedText(const char *value, std::size_t max, const char *what);

// Canonical unpadded base64 of at least `minBytes` bytes and at most `maxChars` characters;
// throws E2eError otherwise.
[[nodiscard]] std::string_view base64Text(const char *value, std::size_t minBytes, std::size_t maxChars,
                                          const char *what);

// Canonical unpadded base64 of exactly N bytes, decoded.
template<std::size_t N>
[[nodiscard]] std::array<std::uint8_t, N> base64Bytes(const char *value, const char *what);

// A peer's Curve25519 key (identity or one-time) as base64 text; refused when malformed, all zero
// or of low order, since any of those makes the shared secret known to everyone.
[[nodiscard]] std::string_view curve25519Key(const char *value, const char *what);

// Decodes canonical base64 that has already been checked; out must hold text.size() * 3 / 4 bytes.
void decodeBase64(std::string_view text, std::uint8_t *out);

} // namespace ostrel::e2e
