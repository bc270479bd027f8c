/*
 * Parses Olm messages strictly against a table of expected fields, one table per message kind, and
 * throws at the first mismatch. checkOlmMessage decodes the text and picks the check by type; the
 * pre-key check reads its own fields, then hands the embedded bytes to the normal check. Both go
 * through readFields, whose results sit at the index of the matching table row and point into the
 * caller's buffer, so they last only as long as it does. The MAC is only counted here, not
 * verified.
 */
#include "olm_message_check.h"

#include "e2e_error.h"
#include "input_checks.h"
#include "secure_memory.h"

#include <array>
#include <string>

namespace ostrel::e2e {

namespace {

enum class Wire : std::uint8_t { varint = 0, bytes = 2 };

struct FieldSpec {
    std::uint8_t tag;
    const char *name;
    // Exact length of a bytes field, 0 for any; ignored for varints.
    std::size_t length;
};

// Field number in the upper bits, wire type in the low three: tagOf(2, Wire::varint) is (2 << 3) |
// 0 = 0x10 and tagOf(4, Wire::bytes) is 0x22.
constexpr std::uint8_t tagOf(unsigned number, Wire wire)
{
    return std::uint8_t((number << 3) | unsigned(wire));
}

// Row order matters to checkNormalMessage, which reads the chain index at [1] and the ciphertext
// at [2]; order on the wire does not.
constexpr std::array<FieldSpec, 3> kNormalFields{{
    {tagOf(1, Wire::bytes), "ratchet key", kKeyBytes},
    {tagOf(2, Wire::varint), "chain index", 0},
    {tagOf(4, Wire::bytes), "ciphertext", 0},
}};
constexpr std::array<FieldSpec, 4> kPreKeyFields{{
    {tagOf(1, Wire::bytes), "one-time key", kKeyBytes},
    {tagOf(2, Wire::bytes), "base key", kKeyBytes},
    {tagOf(3, Wire::bytes), "identity key", kKeyBytes},
    {tagOf(4, Wire::bytes), "embedded message", 0},
}};

[[noreturn]] void refuse(const char *kind, const std::string &why)
{
    throw E2eError(std::string("E2E: ") + kind + " " + why);
}

// Minimal encoding only (no trailing zero groups), at most 10 bytes, the last of them holding no more
// than the 64th bit: decoders that add up into narrower integers must not shift past their width.
bool readVarint(const std::uint8_t *&at, const std::uint8_t *end, std::uint64_t &value)
{
    value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (at == end)
            return false;
        const std::uint8_t byte = *at++;
        if (shift == 63 && byte > 1)
            return false;
        // Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300.
        value |= std::uint64_t(byte & 0x7F) << shift;
        // A lone 00 is zero, but a final 00 after other bytes adds nothing, so 80 00 is refused.
        if ((byte & 0x80) == 0)
            return shift == 0 || byte != 0;
    }
    return false;
}

struct Seen {
    const std::uint8_t *data = nullptr;
    // The integer of a varint field, or the length prefix of a bytes field.
    std::uint64_t value = 0;
    std::size_t size = 0;
    bool present = false;
};

// Walks the fields of [at, end): each known field once and of its length; unknown fields are allowed
// (libolm skips them) but must be whole varints or length-prefixed bytes with single-byte tags.
template<std::size_t N>
std::array<Seen, N> readFields(const std::uint8_t *at, const std::uint8_t *end, const std::array<FieldSpec, N> &specs,
                               const char *kind)
{
    std::array<Seen, N> seen{};
    while (at != end) {
        const std::uint8_t tag = *at++;
        if (tag & 0x80)
            refuse(kind, "has a field tag longer than one byte");
        const auto wire = Wire(tag & 0x07);
        if (wire != Wire::varint && wire != Wire::bytes)
            refuse(kind, "has a field of unknown wire type");
        std::uint64_t value = 0;
        if (!readVarint(at, end, value))
            refuse(kind, "has a truncated or over-long varint");
        const std::uint8_t *data = at;
        if (wire == Wire::bytes) {
            // Compared with the bytes left before at moves, so a huge length cannot carry the
            // pointer past end.
            if (value > std::uint64_t(end - at))
                refuse(kind, "has a field longer than the message");
            at += value;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (specs[i].tag != tag)
                continue;
            if (seen[i].present)
                refuse(kind, std::string("repeats its ") + specs[i].name);
            if (wire == Wire::bytes && specs[i].length != 0 && value != specs[i].length)
                refuse(kind, std::string("has a ") + specs[i].name + " of " + std::to_string(value) + " bytes");
            seen[i] = Seen{data, value, std::size_t(wire == Wire::bytes ? value : 0), true};
        }
        // A known field number under the other wire type would be read by libolm as the wrong kind.
        for (const FieldSpec &spec : specs) {
            // In a normal message tag 0x12 matches no row, yet shares field number 2 with the
            // chain index's 0x10, so it is refused instead of passing as unknown.
            if ((spec.tag >> 3) == (tag >> 3) && spec.tag != tag)
                refuse(kind, std::string("has its ") + spec.name + " under the wrong wire type");
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i].present)
            refuse(kind, std::string("lacks its ") + specs[i].name);
    }
    return seen;
}

} // namespace

void checkNormalMessage(const std::uint8_t *bytes, std::size_t size)
{
    constexpr const char *kKind = "message";
    // Keeps the end pointer below from landing before bytes + 1. At exactly 9 bytes the field
    // range is empty and readFields refuses it.
    if (size < 1 + kOlmMacBytes)
        refuse(kKind, "is too short");
    if (bytes[0] != kOlmVersion)
        refuse(kKind, "has unknown version " + std::to_string(bytes[0]));
    const auto fields = readFields(bytes + 1, bytes + size - kOlmMacBytes, kNormalFields, kKind);
    if (fields[1].value > 0xFFFFFFFFu)
        refuse(kKind, "has a chain index beyond 32 bits");
    const std::size_t cipher = fields[2].size;
    // Zero needs its own test, because 0 % 16 is 0 as well.
    if (cipher == 0 || cipher % kOlmCipherBlock != 0)
        refuse(kKind, "has a ciphertext of " + std::to_string(cipher) + " bytes");
}

void checkPreKeyMessage(const std::uint8_t *bytes, std::size_t size)
{
    constexpr const char *kKind = "pre-key message";
    if (size < 1)
        refuse(kKind, "is empty");
    if (bytes[0] != kOlmVersion)
        refuse(kKind, "has unknown version " + std::to_string(bytes[0]));
    // No MAC is cut off here, as it sits inside the embedded message.
    const auto fields = readFields(bytes + 1, bytes + size, kPreKeyFields, kKind);
    try {
        checkNormalMessage(fields[3].data, fields[3].size);
    } catch (const E2eError &inner) {
        // Skips the five characters of "E2E: " so that the prefix appears once in the combined
        // text.
        refuse(kKind, std::string("embeds a bad message: ") + (inner.what() + 5));
    }
}

void checkOlmMessage(std::size_t type, std::string_view text)
{
    if (type > 1)
        throw E2eError("E2E: unknown message type " + std::to_string(type));
    SecureBytes bytes(text.size() * 3 / 4);
    decodeBase64(text, bytes.data());
    if (type == 0)
        checkPreKeyMessage(bytes.data(), bytes.size());
    else
        checkNormalMessage(bytes.data(), bytes.size());
}

} // namespace ostrel::e2e
