// Olm messages as the tests see them: the version byte, key/value fields and, for normal messages, the
// MAC, taken apart and written back so that tests and seeds can drop, cut, grow or repeat single fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::test::olm {

// Splits an Olm message into its version, tagged fields and MAC and joins them again, so that one
// part can be changed while the rest stays as it was. The broken-copy functions read a valid
// message, change a fresh copy for each variant and write it back; the pre-key one also passes its
// embedded message through the normal one. The MAC is not worked out anew, so a changed message
// keeps the old one. Tags 0x0A and 0x22 mean different fields in the two kinds of message, so the
// caller has to know which kind it holds.
inline constexpr std::uint8_t kOneTimeKeyTag = 0x0A;
inline constexpr std::uint8_t kBaseKeyTag = 0x12;
inline constexpr std::uint8_t kIdentityKeyTag = 0x1A;
inline constexpr std::uint8_t kEmbeddedTag = 0x22;
inline constexpr std::uint8_t kRatchetKeyTag = 0x0A;
inline constexpr std::uint8_t kChainIndexTag = 0x10;
inline constexpr std::uint8_t kCiphertextTag = 0x22;
// Only normal messages end in a MAC of their own; read cuts these bytes off before it looks for
// fields.
inline constexpr std::size_t kMacBytes = 8;

// Either bytes or value counts, depending on the tag; write ignores the other one.
struct Field {
    std::uint8_t tag = 0;
    // Bytes of a length-prefixed field; empty for a varint.
    std::string bytes;
    std::uint64_t value = 0;
    // The low three bits of a tag are its wire type: 0x10 gives 0, a varint, and 0x22 gives 2, a
    // length and bytes. Any type other than 0 is handled as length-prefixed by both read and
    // write.
    bool isVarint() const { return (tag & 7) == 0; }
};

struct Message {
    std::uint8_t version = 3;
    std::vector<Field> fields;
    // Stays empty for a pre-key message, whose MAC sits inside the embedded message.
    std::string mac;

    // Gives the first field with the tag, or null. The pointer goes into the vector, so adding or
    // dropping fields can make it invalid.
    Field *find(std::uint8_t tag)
    {
        for (Field &f : fields)
            if (f.tag == tag)
                return &f;
        return nullptr;
    }
    // Takes out every field with the tag, repeated ones too, and does nothing when there is none.
    void drop(std::uint8_t tag)
    {
        std::erase_if(fields, [&](const Field &f) { return f.tag == tag; });
    }
};

// Seven bits a byte, lowest first, with the high bit set while more follow: 200 is 0x48 with the
// high bit, 0xC8, and then 0x01.
inline std::string varint(std::uint64_t value)
{
    std::string out;
    // The body runs at least once, so that zero still gives one byte.
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value)
            byte |= 0x80;
        out += char(byte);
    } while (value);
    return out;
}

// Lengths come from the bytes as they are now, so a field that was cut or grown is still framed
// correctly and only its content is wrong.
inline std::string write(const Message &m)
{
    std::string out(1, char(m.version));
    for (const Field &f : m.fields) {
        out += char(f.tag);
        out += f.isVarint() ? varint(f.value) : varint(f.bytes.size()) + f.bytes;
    }
    return out + m.mac;
}

// Reads a well-formed message; none when it is not one.
inline std::optional<Message> read(std::string_view bytes, bool withMac)
{
    // With a MAC the shortest message is nine bytes, the version and eight of MAC; less would make
    // the subtraction below wrap.
    if (bytes.empty() || (withMac && bytes.size() < 1 + kMacBytes))
        return std::nullopt;
    Message m;
    m.version = std::uint8_t(bytes[0]);
    std::size_t end = bytes.size() - (withMac ? kMacBytes : 0);
    if (withMac)
        m.mac = std::string(bytes.substr(end));
    std::size_t at = 1;
    const auto readVarint = [&](std::uint64_t &v) {
        v = 0;
        // Takes ten bytes at most, with shifts 0 to 63. It fails when the fields end, or the ten
        // are used up, before a byte without the high bit.
        for (unsigned shift = 0; shift < 64 && at < end; shift += 7) {
            const auto b = std::uint8_t(bytes[at++]);
            v |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80))
                return true;
        }
        return false;
    };
    while (at < end) {
        Field f;
        f.tag = std::uint8_t(bytes[at++]);
        std::uint64_t v = 0;
        // Read before the type is looked at, since both kinds go on with a varint: the value
        // itself or the length.
        if (!readVarint(v))
            return std::nullopt;
        if (f.isVarint()) {
            f.value = v;
        } else {
            // Compared with what is left, because at + v could wrap round for a huge length and
            // pass.
            if (v > end - at)
                return std::nullopt;
            f.bytes = std::string(bytes.substr(at, v));
            at += v;
        }
        m.fields.push_back(std::move(f));
    }
    // Only the framing has been checked: unknown tags, repeated fields and other versions get
    // through, and a lone version byte gives a message without fields.
    return m;
}

// Writes no padding. The byte 0x4D gives 'T' from its upper six bits and 'Q' from the two left
// over, so "TQ". Used bits stay in the word and shift out at the top, which is well defined for an
// unsigned type.
inline std::string base64(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : bytes) {
        bits = (bits << 8) | std::uint8_t(c);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3F];
        }
    }
    // Two or four bits are left here and are filled up with zeros on the right.
    if (count > 0)
        out += kAlphabet[(bits << (6 - count)) & 0x3F];
    return out;
}

// Skips characters outside the alphabet, padding and line breaks among them, and drops leftover
// bits that don't fill a byte. "TQ" gives 19 and 16, twelve bits in all, of which the upper eight
// are 0x4D again.
inline std::string unbase64(std::string_view text)
{
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;
        bits = (bits << 6) | std::uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return out;
}

using Variant = std::pair<std::string, std::string>;

// Broken copies of a normal message (raw bytes): each field missing, short, long or repeated, and
// broken framing. Names say what was done.
inline std::vector<Variant> brokenNormalMessages(const std::string &valid)
{
    std::vector<Variant> out;
    // Input that cannot be read gives an empty list and no error.
    const std::optional<Message> base = read(valid, true);
    if (!base)
        return out;
    // Starts from the base each time, so each variant has just its own breakage.
    const auto with = [&](const std::string &name, auto change) {
        Message m = *base;
        change(m);
        out.emplace_back(name, write(m));
    };
    const std::pair<std::uint8_t, const char *> fields[] = {
        {kRatchetKeyTag, "ratchet key"}, {kChainIndexTag, "chain index"}, {kCiphertextTag, "ciphertext"}};
    for (const auto &field : fields) {
        const std::uint8_t tag = field.first;
        const std::string name = field.second;
        with("no " + name, [&](Message &m) { m.drop(tag); });
        // The repeat goes to the end of the fields. The message passed in must hold all three
        // fields, since the result of find is used directly.
        with("repeated " + name, [&](Message &m) { m.fields.push_back(*m.find(tag)); });
    }
    with("short ratchet key", [](Message &m) { m.find(kRatchetKeyTag)->bytes.pop_back(); });
    with("long ratchet key", [](Message &m) { m.find(kRatchetKeyTag)->bytes += 'k'; });
    with("empty ciphertext", [](Message &m) { m.find(kCiphertextTag)->bytes.clear(); });
    // One byte less leaves a length that is no multiple of the cipher's block.
    with("ciphertext off the block", [](Message &m) { m.find(kCiphertextTag)->bytes.pop_back(); });
    // Needs 41 bits; cut down to 32 it would read as zero.
    with("chain index past 32 bits", [](Message &m) { m.find(kChainIndexTag)->value = 1ULL << 40; });
    with("ratchet key as a varint", [](Message &m) {
        m.drop(kRatchetKeyTag);
        // 0x08 has the same field number as 0x0A, which is 1, but the wire type of a varint.
        m.fields.push_back(Field{0x08, {}, 5});
    });
    with("unknown version", [](Message &m) { m.version = 2; });
    with("no MAC", [](Message &m) { m.mac.clear(); });
    out.emplace_back("fields only", std::string(1, '\x03'));
    std::string cut = write(*base);
    out.emplace_back("cut in its ciphertext", cut.substr(0, cut.size() / 2));
    // A length that runs past the end of the message.
    std::string overrun = std::string(1, '\x03') + char(kRatchetKeyTag) + varint(200) + std::string(40, 'r');
    // The field claims 200 bytes where 40 and the MAC follow.
    out.emplace_back("field longer than the message", overrun + std::string(kMacBytes, 'm'));
    return out;
}

// Broken copies of a pre-key message (raw bytes), among them the one without its identity key.
inline std::vector<Variant> brokenPreKeyMessages(const std::string &valid)
{
    std::vector<Variant> out;
    // Read without a MAC, because the last eight bytes belong to the embedded message here.
    const std::optional<Message> base = read(valid, false);
    if (!base)
        return out;
    const auto with = [&](const std::string &name, auto change) {
        Message m = *base;
        change(m);
        out.emplace_back(name, write(m));
    };
    const std::pair<std::uint8_t, const char *> fields[] = {{kIdentityKeyTag, "identity key"},
                                                            {kOneTimeKeyTag, "one-time key"},
                                                            {kBaseKeyTag, "base key"},
                                                            {kEmbeddedTag, "embedded message"}};
    for (const auto &field : fields) {
        const std::uint8_t tag = field.first;
        const std::string name = field.second;
        with("no " + name, [&](Message &m) { m.drop(tag); });
        with("repeated " + name, [&](Message &m) { m.fields.push_back(*m.find(tag)); });
        // The embedded message is no key, and gets a full set of breakages of its own further
        // down.
        if (tag != kEmbeddedTag) {
            with("short " + name, [&](Message &m) { m.find(tag)->bytes.resize(16); });
            with("long " + name, [&](Message &m) { m.find(tag)->bytes += "xx"; });
            with("empty " + name, [&](Message &m) { m.find(tag)->bytes.clear(); });
        }
    }
    with("no identity key and no one-time key", [](Message &m) {
        m.drop(kIdentityKeyTag);
        m.drop(kOneTimeKeyTag);
    });
    with("identity key as a varint", [](Message &m) {
        m.drop(kIdentityKeyTag);
        // The identity key's field number, 3, with the wire type of a varint: 0x1A becomes 0x18.
        m.fields.push_back(Field{0x18, {}, 7});
    });
    with("unknown version", [](Message &m) { m.version = 4; });
    Message copy = *base;
    const Field *embedded = copy.find(kEmbeddedTag);
    // Each broken inner message is put into an otherwise intact outer one, so a reader gets past
    // the outer fields before it meets the fault. Nothing is added when the embedded field is
    // missing or cannot be read.
    if (const std::optional<Message> inner = embedded ? read(embedded->bytes, true) : std::nullopt) {
        for (const Variant &variant : brokenNormalMessages(write(*inner))) {
            const std::string broken = variant.second;
            with("embedded message: " + variant.first, [&](Message &m) { m.find(kEmbeddedTag)->bytes = broken; });
        }
    }
    out.emplace_back("version only", std::string(1, '\x03'));
    const std::string whole = write(*base);
    out.emplace_back("cut in half", whole.substr(0, whole.size() / 2));
    return out;
}

} // namespace ostrel::test::olm
