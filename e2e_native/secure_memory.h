// Random bytes from the kernel and buffers that are wiped when they go away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::e2e {

void wipe(void *data, std::size_t size);

// A byte buffer zeroed on destruction; holds randomness, plaintexts and copies of secrets.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size) : _bytes(size) {}
    SecureBytes(const char *text, std::size_t size) : _bytes(text, text + size) {}
    ~SecureBytes() { clear(); }
    SecureBytes(const SecureBytes &) = delete;
    SecureBytes &operator=(const SecureBytes &) = delete;
    SecureBytes(SecureBytes &&other) noexcept : _bytes(std::move(other._bytes)) {}

    [[nodiscard]] std::uint8_t *data() { return _bytes.data(); }
    [[nodiscard]] const std::uint8_t *data() const { return _bytes.data(); }
    [[nodiscard]] std::size_t size() const { return _bytes.size(); }
    void clear()
    {
        wipe(_bytes.data(), _bytes.size());
        _bytes.clear();
    }
    // Wipes and gives the memory back.
    void release()
    {
        clear();
        std::vector<std::uint8_t>().swap(_bytes);
    }
    // Replaces the contents with text, in the same buffer when it is large enough.
    void assign(const char *text, std::size_t size)
    {
        clear();
        _bytes.assign(text, text + size);
    }

private:
    std::vector<std::uint8_t> _bytes;
};

// Fills a wiped buffer of the given size from getrandom(2); throws E2eError when the kernel fails.
[[nodiscard]] SecureBytes randomBytes(std::size_t size);

// A std::string that is zeroed before it is released.
class SecureString {
public:
    SecureString() = default;
    explicit SecureString(std::string text) : _text(std::move(text)) {}
    ~SecureString() { wipe(_text.data(), _text.capacity()); }
    SecureString(const SecureString &) = delete;
    SecureString &operator=(const SecureString &) = delete;
    // A moved std::string may leave its short-string bytes behind, so copy and wipe the source.
    SecureString(SecureString &&other) : _text(other._text)
    {
        wipe(other._text.data(), other._text.capacity());
        other._text.clear();
    }

    [[nodiscard]] std::string &str() { return _text; }
    [[nodiscard]] const std::string &str() const { return _text; }

private:
    std::string _text;
};

} // namespace ostrel::e2e
