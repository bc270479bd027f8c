#include "input_checks.h"

#include "e2e_error.h"

#include <sodium.h>

#include <cstring>
#include <string>

namespace ostrel::e2e {

namespace {

// Value of a base64 character, or -1.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

[[noreturn]] void refuse(const char *what, const char *why)
{
    throw E2eError(std::string("E2E: ") + what + " " + why);
}

// Canonical unpadded base64: only the standard alphabet, no length that leaves a lone character,
// and the spare bits of the last character zero (so that one byte string has one text).
void requireCanonical(std::string_view text, const char *what)
{
    if (text.size() % 4 == 1)
        refuse(what, "is not base64");
    for (const char c : text) {
        if (sextet(c) < 0)
            refuse(what, "is not base64");
    }
    const std::size_t tail = text.size() % 4;
    if (tail != 0) {
        const int spareMask = tail == 2 ? 0x0F : 0x03;
        if ((sextet(text.back()) & spareMask) != 0)
            refuse(what, "is not canonical base64");
    }
}

} // namespace

std::string_view boundedText(const char *value, std::size_t max, const char *what)
{
    if (!value)
        refuse("missing", what);
    // strnlen never reads past the bound, so an over-long argument costs nothing to refuse.
    const std::size_t length = strnlen(value, max + 1);
    if (length > max)
        refuse(what, ("is longer than " + std::to_string(max) + " bytes").c_str());
    return {value, length};
}

std::string_view base64Text(const char *value, std::size_t minBytes, std::size_t maxChars, const char *what)
{
    const std::string_view text = boundedText(value, maxChars, what);
    if (text.empty())
        refuse(what, "is empty");
    requireCanonical(text, what);
    if (text.size() * 3 / 4 < minBytes)
        refuse(what, "is too short");
    return text;
}

void decodeBase64(std::string_view text, std::uint8_t *out)
{
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        bits = (bits << 6) | std::uint32_t(sextet(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            *out++ = std::uint8_t(bits >> count);
        }
    }
}

template<std::size_t N>
std::array<std::uint8_t, N> base64Bytes(const char *value, const char *what)
{
    const std::string_view text = boundedText(value, base64Length(N), what);
    if (text.size() != base64Length(N))
        refuse(what, ("is not " + std::to_string(N) + " bytes of base64").c_str());
    requireCanonical(text, what);
    std::array<std::uint8_t, N> out{};
    decodeBase64(text, out.data());
    return out;
}

template std::array<std::uint8_t, kKeyBytes> base64Bytes<kKeyBytes>(const char *, const char *);
template std::array<std::uint8_t, kSignatureBytes> base64Bytes<kSignatureBytes>(const char *, const char *);

std::string_view curve25519Key(const char *value, const char *what)
{
    const auto key = base64Bytes<kKeyBytes>(value, what);
    if (sodium_init() < 0)
        throw E2eError("E2E: libsodium is not available");
    // A clamped scalar is a multiple of the cofactor: exactly the points of low order (zero
    // included, in any of its encodings) give the all-zero result, which libsodium reports as -1.
    static constexpr std::uint8_t kProbe[crypto_scalarmult_curve25519_SCALARBYTES] = {
        0x2a, 0x1f, 0x73, 0x05, 0x9c, 0x41, 0xe8, 0x6b, 0x30, 0xd2, 0x57, 0x8e, 0x14, 0xaa, 0x66, 0x0b,
        0x91, 0x3c, 0xc5, 0x7d, 0x28, 0x4f, 0xb6, 0x19, 0xe3, 0x82, 0x5a, 0x0d, 0x77, 0x9e, 0x44, 0x3b};
    std::uint8_t shared[crypto_scalarmult_curve25519_BYTES];
    const bool lowOrder = crypto_scalarmult_curve25519(shared, kProbe, key.data()) != 0;
    sodium_memzero(shared, sizeof shared);
    if (lowOrder)
        refuse(what, "is of low order");
    return {value, base64Length(kKeyBytes)};
}

} // namespace ostrel::e2e
