/*
 * Runs AES-256-GCM on one OpenSSL context per message and supplies random bytes from libsodium. A
 * message follows a fixed order: the constructor sets mode, key and nonce, update() calls pass the
 * data through, and one finish call makes or checks the tag. The two whole-buffer functions at the
 * end take that same path for callers that hold everything in memory. Failed checks and failed
 * library calls leave as E2eException.
 */
#include "crypto/e2e/e2e_aes_gcm.h"

#include "crypto/e2e/e2e_exception.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace ostrel {

namespace {

void ensureSodium()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A call that throws does not use up the once_flag, so the next caller tries again.
        // sodium_init returns 1 when it has already run, which passes here.
        if (sodium_init() < 0)
            throw E2eException(QStringLiteral("E2E: libsodium failed to start"));
    });
}

[[noreturn]] void fail(const char *text)
{
    throw E2eException(QString::fromLatin1(text));
}

} // namespace

QByteArray secureRandomBytes(qsizetype count)
{
    ensureSodium();
    QByteArray bytes(count, Qt::Uninitialized);
    randombytes_buf(bytes.data(), size_t(count));
    return bytes;
}

struct E2eAesGcm::Context {
    // May be null: the constructor checks it, and EVP_CIPHER_CTX_free accepts null.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Mode mode;
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

E2eAesGcm::E2eAesGcm(Mode mode, const QByteArray &key, const QByteArray &nonce) : _context(std::make_unique<Context>())
{
    _context->mode = mode;
    // OpenSSL gets bare pointers and reads 32 and 12 bytes from them, so both sizes must be
    // checked before the init call.
    if (key.size() != kAesKeyBytes)
        fail("E2E: AES key must be 32 bytes");
    if (nonce.size() != kGcmNonceBytes)
        fail("E2E: AES-GCM nonce must be 12 bytes");
    if (!_context->ctx)
        fail("E2E: AES-GCM unavailable");
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *iv = reinterpret_cast<const unsigned char *>(nonce.constData());
    const int ok = mode == Mode::Encrypt ? EVP_EncryptInit_ex(_context->ctx, EVP_aes_256_gcm(), nullptr, k, iv)
                                         : EVP_DecryptInit_ex(_context->ctx, EVP_aes_256_gcm(), nullptr, k, iv);
    if (ok != 1)
        fail("E2E: AES-GCM unavailable");
}

// Defined here because the unique_ptr can delete Context only where that type is complete.
E2eAesGcm::~E2eAesGcm() = default;

void E2eAesGcm::update(const char *in, char *out, qsizetype size)
{
    // OpenSSL counts in int; feed large buffers piecewise.
    constexpr qsizetype kPiece = qsizetype(1) << 30;
    while (size > 0) {
        const int n = int(std::min(size, kPiece));
        int written = 0;
        auto *o = reinterpret_cast<unsigned char *>(out);
        const auto *i = reinterpret_cast<const unsigned char *>(in);
        const int ok = _context->mode == Mode::Encrypt ? EVP_EncryptUpdate(_context->ctx, o, &written, i, n)
                                                       : EVP_DecryptUpdate(_context->ctx, o, &written, i, n);
        // GCM works as a stream: each piece gives exactly as many bytes as went in.
        if (ok != 1 || written != n)
            fail("E2E: AES-GCM failed");
        in += n;
        out += n;
        size -= n;
    }
}

QByteArray E2eAesGcm::finishEncrypt()
{
    unsigned char rest[16];
    int written = 0;
    // The final call writes no bytes in GCM, but the tag can be read only after it.
    if (EVP_EncryptFinal_ex(_context->ctx, rest, &written) != 1 || written != 0)
        fail("E2E: AES-GCM failed");
    QByteArray tag(kGcmTagBytes, Qt::Uninitialized);
    if (EVP_CIPHER_CTX_ctrl(_context->ctx, EVP_CTRL_GCM_GET_TAG, int(kGcmTagBytes), tag.data()) != 1)
        fail("E2E: AES-GCM failed");
    return tag;
}

void E2eAesGcm::finishDecrypt(const QByteArray &tag, const char *failureText)
{
    if (tag.size() != kGcmTagBytes)
        fail(failureText);
    QByteArray copy = tag; // the control call takes a non-const pointer
    // The tag must be in the context before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(_context->ctx, EVP_CTRL_GCM_SET_TAG, int(kGcmTagBytes), copy.data()) != 1)
        fail(failureText);
    unsigned char rest[16];
    int written = 0;
    if (EVP_DecryptFinal_ex(_context->ctx, rest, &written) != 1)
        fail(failureText);
}

QByteArray aesGcmSeal(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext)
{
    // A nonce must not serve twice under the same key: GCM would then reveal the XOR of the two
    // plaintexts.
    E2eAesGcm gcm(E2eAesGcm::Mode::Encrypt, key, nonce);
    QByteArray sealed(plaintext.size(), Qt::Uninitialized);
    gcm.update(plaintext.constData(), sealed.data(), plaintext.size());
    sealed += gcm.finishEncrypt();
    return sealed;
}

QByteArray aesGcmOpen(const QByteArray &key, const QByteArray &nonce, const QByteArray &sealed, const char *failureText)
{
    if (sealed.size() < kGcmTagBytes)
        fail(failureText);
    E2eAesGcm gcm(E2eAesGcm::Mode::Decrypt, key, nonce);
    // 72 sealed bytes give 56 of plaintext; exactly 16 are the tag of an empty one.
    const qsizetype n = sealed.size() - kGcmTagBytes;
    QByteArray plain(n, Qt::Uninitialized);
    gcm.update(sealed.constData(), plain.data(), n);
    try {
        gcm.finishDecrypt(sealed.right(kGcmTagBytes), failureText);
    } catch (...) {
        // Unauthenticated plaintext never leaves this function.
        sodium_memzero(plain.data(), size_t(plain.size()));
        throw;
    }
    return plain;
}

} // namespace ostrel
