#include "reply.h"

#include "secure_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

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

bool plain(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Counts on the first pass (no buffer), writes on the second.
class Writer {
public:
    explicit Writer(char *out = nullptr) : _out(out) {}
    void put(char c)
    {
        if (_out)
            _out[_size] = c;
        ++_size;
    }
    void put(std::string_view text)
    {
        if (_out)
            std::memcpy(_out + _size, text.data(), text.size());
        _size += text.size();
    }
    [[nodiscard]] std::size_t size() const { return _size; }

private:
    char *_out;
    std::size_t _size = 0;
};

// The escape of one ASCII character inside a JSON string literal.
template<typename W>
void putEscaped(W &w, unsigned char c)
{
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
    case '"': w.put("\\\""); return;
    case '\\': w.put("\\\\"); return;
    case '\n': w.put("\\n"); return;
    case '\r': w.put("\\r"); return;
    case '\t': w.put("\\t"); return;
    case '\b': w.put("\\b"); return;
    case '\f': w.put("\\f"); return;
    default:
        if (c < 0x20) {
            w.put("\\u00");
            w.put(kHex[c >> 4]);
            w.put(kHex[c & 0xF]);
        } else {
            w.put(char(c));
        }
    }
}

// What is put here lands in the inner writer as the body of a JSON string literal: a JSON text
// nested inside a string is written in one go, without building it first. Its input is always
// well-formed UTF-8, so bytes from 0x80 up pass unchanged.
template<typename W>
class StringBody {
public:
    explicit StringBody(W &inner) : _inner(inner) {}
    void put(char c) { putEscaped(_inner, static_cast<unsigned char>(c)); }
    void put(std::string_view text)
    {
        for (const char c : text)
            put(c);
    }

private:
    W &_inner;
};

// Writes text as a JSON string literal; malformed UTF-8 becomes U+FFFD.
template<typename W>
void putString(W &w, std::string_view text)
{
    w.put('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of printable ASCII (all of base64) are copied in one go.
        std::size_t run = i;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run])))
            ++run;
        if (run > i) {
            w.put(text.substr(i, run - i));
            i = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            putEscaped(w, c);
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        w.put(length == 0 ? kReplacementCharacter : text.substr(i, length));
        i += length == 0 ? 1 : length;
    }
    w.put('"');
}

template<typename W>
void putObject(W &w, std::initializer_list<Member> members)
{
    w.put('{');
    bool first = true;
    for (const Member &member : members) {
        if (!first)
            w.put(',');
        first = false;
        putString(w, member.name);
        w.put(':');
        if (const auto *text = std::get_if<std::string_view>(&member.value))
            putString(w, *text);
        else
            w.put(std::to_string(std::get<std::uint64_t>(member.value)));
    }
    w.put('}');
}

// Runs write twice: to size the reply, then to fill a buffer of exactly that size.
template<typename Write>
char *buildReply(Write &&write)
{
    Writer counter;
    write(counter);
    auto *out = static_cast<char *>(std::malloc(counter.size() + 1));
    if (!out)
        throw std::bad_alloc();
    Writer writer(out);
    write(writer);
    out[writer.size()] = '\0';
    return out;
}

// {"ok":true,"data":"<escaped JSON text>"}
template<typename Data>
char *okStructuredReply(Data &&data)
{
    return buildReply([&](Writer &w) {
        w.put(R"({"ok":true,"data":")");
        StringBody body(w);
        data(body);
        w.put(R"("})");
    });
}

} // namespace

char *okReply(std::string_view data)
{
    return buildReply([&](Writer &w) {
        w.put(R"({"ok":true,"data":)");
        putString(w, data);
        w.put('}');
    });
}

char *okObjectReply(std::initializer_list<Member> members)
{
    return okStructuredReply([&](auto &body) { putObject(body, members); });
}

char *okKeyListReply(const KeyList &keys)
{
    return okStructuredReply([&](auto &body) {
        body.put('[');
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0)
                body.put(',');
            putObject(body, {{"id", keys[i].id}, {"key", keys[i].key}});
        }
        body.put(']');
    });
}

char *errorReply(std::string_view message) noexcept
{
    try {
        return buildReply([&](Writer &w) {
            w.put(R"({"ok":false,"error":)");
            putString(w, message);
            w.put('}');
        });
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
