// AES-256-GCM without associated data, whole or in pieces, on OpenSSL. Sealed data is the ciphertext
// followed by the 16-byte tag; the nonce travels separately.
#pragma once

#include <QByteArray>

#include <memory>

namespace ostrel {

inline constexpr qsizetype kAesKeyBytes = 32;
inline constexpr qsizetype kGcmNonceBytes = 12;
inline constexpr qsizetype kGcmTagBytes = 16;

// Random bytes from libsodium's secure generator.
[[nodiscard]] QByteArray secureRandomBytes(qsizetype count);

class E2eAesGcm {
public:
    enum class Mode { Encrypt, Decrypt };

    // Raises E2eException when the key is not 32 bytes or the nonce not 12.
    E2eAesGcm(Mode mode, const QByteArray &key, const QByteArray &nonce);
    ~E2eAesGcm();
    E2eAesGcm(const E2eAesGcm &) = delete;
    E2eAesGcm &operator=(const E2eAesGcm &) = delete;

    // Encrypts or decrypts `size` bytes; `out` may be `in`.
    void update(const char *in, char *out, qsizetype size);
    // After the last update of an encryption: the tag.
    [[nodiscard]] QByteArray finishEncrypt();
    // After the last update of a decryption: raises E2eException `failureText` when the tag does not match.
    void finishDecrypt(const QByteArray &tag, const char *failureText);

private:
    struct Context;
    std::unique_ptr<Context> _context;
};

// Ciphertext and tag of `plaintext`.
[[nodiscard]] QByteArray aesGcmSeal(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext);
// The plaintext of ciphertext-and-tag; raises E2eException `failureText` when it does not authenticate.
[[nodiscard]] QByteArray aesGcmOpen(const QByteArray &key, const QByteArray &nonce, const QByteArray &sealed,
                                    const char *failureText);

} // namespace ostrel
