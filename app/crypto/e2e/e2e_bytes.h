// Small byte helpers of the encryption code: strict base64 reading and wiping secrets from memory.
#pragma once

#include <QByteArray>
#include <QString>

namespace ostrel {

// Standard base64 (with or without its "=" padding) after trimming surrounding white space.
// Raises E2eException "E2E: invalid base64 in <what>" on any other character.
[[nodiscard]] QByteArray decodeBase64Text(const QString &text, const char *what);

// Overwrites the bytes (or UTF-16 units) this value owns and leaves it empty. A value that shares its
// buffer with another copy is detached first, so only this copy is wiped.
void wipeBytes(QByteArray &bytes);
void wipeText(QString &text);

// Wipes a buffer when the scope ends, also on the way out of an exception.
class WipeOnExit {
public:
    explicit WipeOnExit(QByteArray &bytes) : _bytes(bytes) {}
    ~WipeOnExit() { wipeBytes(_bytes); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    QByteArray &_bytes;
};

} // namespace ostrel
