#include "reply.h"

#include "olm_objects.h"

#include <cstdlib>
#include <cstring>

namespace ostrel::e2e {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is malformed.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return length;
}

char *copyOut(const std::string &text)
{
    auto *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (!out)
        return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

} // namespace

void appendJsonString(std::string &out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
    // Room for the worst case (every byte escaped as \u00XX) plus a little: the buffer never moves while
    // it is written, so no unwiped copy of a plaintext is left behind in freed memory.
    out.reserve(out.size() + text.size() * 6 + 16);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of printable ASCII (all of base64) are copied in one go.
        std::size_t run = i;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run])))
            ++run;
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                out += kReplacementCharacter;
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        ++i;
    }
    out += '"';
}

void JsonObject::key(std::string_view name)
{
    if (_text.str().size() > 1)
        _text.str() += ',';
    appendJsonString(_text.str(), name);
    _text.str() += ':';
}

JsonObject &JsonObject::add(std::string_view name, std::string_view text)
{
    key(name);
    appendJsonString(_text.str(), text);
    return *this;
}

JsonObject &JsonObject::add(std::string_view name, std::uint64_t number)
{
    key(name);
    _text.str() += std::to_string(number);
    return *this;
}

std::string &JsonObject::finish()
{
    if (!_finished) {
        _text.str() += '}';
        _finished = true;
    }
    return _text.str();
}

SecureString keyListJson(const KeyList &keys)
{
    SecureString out(std::string("["));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0)
            out.str() += ',';
        JsonObject entry;
        entry.add("id", keys[i].id).add("key", keys[i].key);
        out.str() += entry.finish();
    }
    out.str() += ']';
    return out;
}

char *okReply(std::string_view data)
{
    SecureString text(std::string("{\"ok\":true,\"data\":"));
    appendJsonString(text.str(), data);
    text.str() += '}';
    return copyOut(text.str());
}

char *errorReply(std::string_view message) noexcept
{
    try {
        std::string text("{\"ok\":false,\"error\":");
        appendJsonString(text, message);
        text += '}';
        return copyOut(text);
    } catch (...) {
        return nullptr;  // the caller reads a null reply as a failure
    }
}

void releaseReply(char *reply)
{
    if (!reply)
        return;
    wipe(reply, std::strlen(reply));
    std::free(reply);
}

} // namespace ostrel::e2e
