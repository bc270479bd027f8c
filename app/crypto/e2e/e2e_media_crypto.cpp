/*
 * Encrypts and decrypts media either in place on one buffer or in chunks between a device and a
 * sink; both ways give the same blob layout. Encryption also hashes the finished blob, tag
 * included, so the hash describes the encrypted form and not the plain media. Since the tag sits
 * at the end, decryption needs the blob's size up front and can check the tag once the ciphertext
 * has been processed. The asynchronous functions move this work to a background task, and the file
 * forms put an atomic writer behind the sink and commit it last.
 */
#include "crypto/e2e/e2e_media_crypto.h"

#include "crypto/e2e/e2e_aes_gcm.h"
#include "crypto/e2e/e2e_background.h"
#include "crypto/e2e/e2e_bytes.h"
#include "crypto/e2e/e2e_exception.h"
#include "data/local/local_files.h"

#include <QFile>

#include <openssl/evp.h>

namespace ostrel {

namespace {

// 1 << 20 is 1,048,576 bytes. A stream of 3,000,000 bytes passes as two full chunks and one of
// 902,848.
constexpr qsizetype kStreamChunk = 1 << 20;

[[noreturn]] void fail(const char *text)
{
    throw E2eException(QString::fromLatin1(text));
}

// SHA-256 through OpenSSL, which uses the processor's SHA instructions.
class Sha256 {
public:
    // The member initializer of _ctx has run before this body, so a failed allocation shows up
    // here as null and raises before a digest call uses it.
    Sha256()
    {
        if (!_ctx || EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1)
            fail("E2E: SHA-256 unavailable");
    }
    ~Sha256() { EVP_MD_CTX_free(_ctx); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(const char *data, qsizetype size)
    {
        if (EVP_DigestUpdate(_ctx, data, size_t(size)) != 1)
            fail("E2E: SHA-256 failed");
    }
    // Finalising ends the computation, so call this once, after the last add(). The 32 digest
    // bytes become 44 base64 characters.
    [[nodiscard]] QString base64()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(_ctx, digest, &length) != 1)
            fail("E2E: SHA-256 failed");
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toBase64());
    }

private:
    EVP_MD_CTX *_ctx = EVP_MD_CTX_new();
};

// Key and nonce decoded for one decryption. The key is wiped when the object leaves scope, also
// when decryption raises; a GCM nonce need not be secret.
struct MediaKeys {
    QByteArray key;
    QByteArray nonce;

    MediaKeys(const QString &keyB64, const QString &nonceB64)
        : key(decodeBase64Text(keyB64, "media key")), nonce(decodeBase64Text(nonceB64, "media nonce"))
    {
    }
    ~MediaKeys() { wipeBytes(key); }
};

// Reads exactly `size` bytes unless the device ends first.
qsizetype readFully(QIODevice &device, char *out, qsizetype size)
{
    qsizetype done = 0;
    // A device may return less than asked, so reading goes on until the request is filled or a
    // read gives 0. decryptMediaStream relies on this to treat a short count as a cut-off blob.
    while (done < size) {
        const qint64 n = device.read(out + done, size - done);
        if (n < 0)
            fail("E2E: media read failed");
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

void openForReading(QFile &file)
{
    if (!file.open(QIODevice::ReadOnly))
        throw E2eException(QStringLiteral("E2E: cannot read media file: %1").arg(file.errorString()));
}

} // namespace

E2eEncryptedMedia encryptMediaNow(QByteArray plain)
{
    const QByteArray key = secureRandomBytes(kAesKeyBytes);
    const QByteArray nonce = secureRandomBytes(kGcmNonceBytes);
    E2eEncryptedMedia media;
    // Taken before the tag is appended, or the size would be 16 too large.
    media.plaintextSize = plain.size();
    // Room for the tag first: growing the buffer afterwards would copy the whole media once more.
    plain.reserve(plain.size() + kGcmTagBytes);
    {
        E2eAesGcm gcm(E2eAesGcm::Mode::Encrypt, key, nonce);
        // Input and output are the same memory: ciphertext replaces the plain bytes at equal
        // length. With the tag, 1000 bytes become a 1016-byte blob.
        gcm.update(plain.constData(), plain.data(), plain.size());
        plain += gcm.finishEncrypt();
    }
    Sha256 hash;
    hash.add(plain.constData(), plain.size());
    media.sha256B64 = hash.base64();
    media.ciphertext = std::move(plain);
    media.keyB64 = QString::fromLatin1(key.toBase64());
    media.nonceB64 = QString::fromLatin1(nonce.toBase64());
    return media;
}

QByteArray decryptMediaNow(QByteArray blob, const QString &keyB64, const QString &nonceB64)
{
    // Exactly 16 bytes passes: that is the tag of empty media.
    if (blob.size() < kGcmTagBytes)
        fail(kMediaBlobTooShort);
    const MediaKeys keys(keyB64, nonceB64);
    const QByteArray tag = blob.right(kGcmTagBytes);
    blob.truncate(blob.size() - kGcmTagBytes);
    E2eAesGcm gcm(E2eAesGcm::Mode::Decrypt, keys.key, keys.nonce);
    gcm.update(blob.constData(), blob.data(), blob.size());
    gcm.finishDecrypt(tag, kMediaAuthFailed);
    return blob;
}

QCoro::Task<E2eEncryptedMedia> encryptMedia(QByteArray plain)
{
    // Without mutable the captured buffer would be const, and std::move would copy it.
    return runInBackground([plain = std::move(plain)]() mutable { return encryptMediaNow(std::move(plain)); });
}

QCoro::Task<QByteArray> decryptMedia(QByteArray blob, QString keyB64, QString nonceB64)
{
    return runInBackground([blob = std::move(blob), keyB64, nonceB64]() mutable {
        return decryptMediaNow(std::move(blob), keyB64, nonceB64);
    });
}

E2eEncryptedMedia encryptMediaStream(QIODevice &plain, const E2eByteSink &sink)
{
    const QByteArray key = secureRandomBytes(kAesKeyBytes);
    const QByteArray nonce = secureRandomBytes(kGcmNonceBytes);
    E2eAesGcm gcm(E2eAesGcm::Mode::Encrypt, key, nonce);
    Sha256 hash;
    QByteArray buffer(kStreamChunk, Qt::Uninitialized);
    E2eEncryptedMedia media;
    for (;;) {
        const qsizetype n = readFully(plain, buffer.data(), buffer.size());
        // Empty media ends here at once and yields a blob of the tag alone.
        if (n == 0)
            break;
        // Hash and sink have to follow the update, when the buffer holds ciphertext; before it
        // they would receive the plain bytes.
        gcm.update(buffer.constData(), buffer.data(), n);
        hash.add(buffer.constData(), n);
        sink(buffer.constData(), n);
        media.plaintextSize += n;
    }
    const QByteArray tag = gcm.finishEncrypt();
    hash.add(tag.constData(), tag.size());
    sink(tag.constData(), tag.size());
    media.sha256B64 = hash.base64();
    media.keyB64 = QString::fromLatin1(key.toBase64());
    media.nonceB64 = QString::fromLatin1(nonce.toBase64());
    return media;
}

void decryptMediaStream(QIODevice &blob, qint64 blobSize, const QString &keyB64, const QString &nonceB64,
                        const E2eByteSink &sink)
{
    if (blobSize < kGcmTagBytes)
        fail(kMediaBlobTooShort);
    const MediaKeys keys(keyB64, nonceB64);
    E2eAesGcm gcm(E2eAesGcm::Mode::Decrypt, keys.key, keys.nonce);
    QByteArray buffer(kStreamChunk, Qt::Uninitialized);
    // The tag is left out of this count, and the minimum below keeps the last chunk from reading
    // into it: a blob of 1,048,600 bytes gives chunks of 1,048,576 and 8, then 16 for the tag.
    qint64 remaining = blobSize - kGcmTagBytes;
    while (remaining > 0) {
        const qsizetype want = qsizetype(std::min<qint64>(remaining, buffer.size()));
        if (readFully(blob, buffer.data(), want) != want)
            fail(kMediaBlobTooShort);
        gcm.update(buffer.constData(), buffer.data(), want);
        sink(buffer.constData(), want);
        remaining -= want;
    }
    QByteArray tag(kGcmTagBytes, Qt::Uninitialized);
    if (readFully(blob, tag.data(), tag.size()) != kGcmTagBytes)
        fail(kMediaBlobTooShort);
    gcm.finishDecrypt(tag, kMediaAuthFailed);
}

QCoro::Task<E2eEncryptedMedia> encryptMediaFile(QString plainPath, QString blobPath)
{
    return runInBackground([plainPath, blobPath] {
        QFile in(plainPath);
        openForReading(in);
        AtomicFileWriter out(blobPath);
        if (!out.ok())
            fail("E2E: cannot write media file");
        auto media = encryptMediaStream(in, [&out](const char *data, qsizetype size) { out.write(data, size); });
        if (!out.commit())
            fail("E2E: cannot write media file");
        return media;
    });
}

QCoro::Task<qint64> decryptMediaFile(QString blobPath, QString keyB64, QString nonceB64, QString plainPath)
{
    return runInBackground([blobPath, keyB64, nonceB64, plainPath] {
        QFile in(blobPath);
        openForReading(in);
        AtomicFileWriter out(plainPath);
        if (!out.ok())
            fail("E2E: cannot write media file");
        qint64 written = 0;
        // The blob size is that of the file itself, so `written` ends 16 below it.
        decryptMediaStream(in, in.size(), keyB64, nonceB64, [&](const char *data, qsizetype size) {
            out.write(data, size);
            written += size;
        });
        // Only authenticated bytes get the final name; on any failure the writer removes its temporary file.
        if (!out.commit())
            fail("E2E: cannot write media file");
        return written;
    });
}

} // namespace ostrel
