// Media sealing: the blob layout against a published AES-256-GCM vector, round trips in memory and through
// files, and refusal of damaged, truncated or wrongly keyed blobs without leaving plaintext behind.
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_media_crypto.h"

#include "error_and_file_helpers.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace ostrel;
using ostrel::test::errorOf;
using ostrel::test::readFile;
using ostrel::test::runTask;
using ostrel::test::writeFile;

namespace {

// McGrew and Viega's GCM test case 15 (256-bit key, 96-bit IV, no associated data).
const QString kKey = QStringLiteral("/v/pkoZlcxxtao+UZzCDCP7/6ZKGZXMcbWqPlGcwgwg=");
const QString kNonce = QStringLiteral("yv66vvrO263eyviI");
// 64 bytes of plaintext. The matching blob below has 80: the 64 bytes of ciphertext and then the
// 16-byte tag. The nonce is not part of the blob and travels separately.
const QByteArray kPlain = QByteArray::fromHex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b391aafd255");
const QByteArray kBlob = QByteArray::fromHex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
    "bcc9f662898015adb094dac5d93471bdec1a502270e3cc6c");

// Test data that depends on the position: bytes 0, 1 and 2 are 7, 138 and 13. As 131 is odd, each
// run of 256 bytes holds every value once, so lost or shifted data shows up unless the shift is a
// multiple of 256.
QByteArray pattern(qsizetype size)
{
    // Left uninitialised because the loop writes each byte. Size 0 gives an empty array.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 7) & 0xff);
    return bytes;
}

} // namespace

TEST(MediaCrypto, OpensAPublishedVector)
{
    EXPECT_EQ(runTask(decryptMedia(kBlob, kKey, kNonce)), std::make_optional(kPlain));
    QBuffer in;
    in.setData(kBlob);
    in.open(QIODevice::ReadOnly);
    QByteArray out;
    // The length passed in is that of the whole blob with its tag. The plaintext comes out through
    // the callback piece by piece, so it has to be appended and not assigned.
    decryptMediaStream(in, kBlob.size(), kKey, kNonce, [&](const char *d, qsizetype n) { out.append(d, n); });
    EXPECT_EQ(out, kPlain);
}

TEST(MediaCrypto, RoundTripsEverySizeInMemoryAndAsStream)
{
    // 15, 16 and 17 lie around the AES block size and 0 leaves nothing but the tag. 1048579 and
    // 3145728 bytes are large inputs, one just past a whole number of MiB and one exactly on it.
    for (const qsizetype size : {0, 1, 15, 16, 17, 4096, (1 << 20) + 3, 3 * (1 << 20)}) {
        const QByteArray plain = pattern(size);
        const auto sealed = runTask(encryptMedia(plain));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->ciphertext.size(), size + 16);
        EXPECT_EQ(sealed->plaintextSize, size);
        // The AES-256 key and the 96-bit GCM nonce, measured after decoding the base64.
        EXPECT_EQ(QByteArray::fromBase64(sealed->keyB64.toLatin1()).size(), 32);
        EXPECT_EQ(QByteArray::fromBase64(sealed->nonceB64.toLatin1()).size(), 12);
        // The digest covers the sealed blob including its tag, not the plaintext, so it can be
        // compared with the blob as stored or downloaded without the key.
        EXPECT_EQ(sealed->sha256B64,
                  QString::fromLatin1(QCryptographicHash::hash(sealed->ciphertext, QCryptographicHash::Sha256).toBase64()));
        EXPECT_EQ(runTask(decryptMedia(sealed->ciphertext, sealed->keyB64, sealed->nonceB64)), std::make_optional(plain));

        QBuffer in;
        in.setData(plain);
        in.open(QIODevice::ReadOnly);
        QByteArray blob;
        // Sealing from a device draws a new key and nonce, so its blob cannot be compared with the
        // one above byte for byte. Size, digest and opening it again are checked instead.
        const auto streamed = encryptMediaStream(in, [&](const char *d, qsizetype n) { blob.append(d, n); });
        EXPECT_EQ(blob.size(), size + 16);
        EXPECT_EQ(streamed.plaintextSize, size);
        EXPECT_EQ(streamed.sha256B64,
                  QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha256).toBase64()));
        // Sealed by the streaming form and opened by the in-memory one, which shows that both use
        // the same blob layout.
        EXPECT_EQ(decryptMediaNow(blob, streamed.keyB64, streamed.nonceB64), plain) << size;
    }
    // Fresh key and nonce every time.
    const auto a = runTask(encryptMedia(kPlain));
    // The same plaintext a second time. GCM loses its protection when a nonce is repeated under
    // one key, so nothing may be derived from the content or reused between calls.
    const auto b = runTask(encryptMedia(kPlain));
    EXPECT_NE(a->keyB64, b->keyB64);
    EXPECT_NE(a->nonceB64, b->nonceB64);
}

TEST(MediaCrypto, RefusesDamagedShortOrWronglyKeyedBlobs)
{
    const QString authFailed = QString::fromLatin1(kMediaAuthFailed);
    // For the 80-byte blob these are offsets 0, 40, 64 and 79: the first ciphertext byte, one in
    // the middle, and the first and last byte of the tag.
    for (const qsizetype at : {qsizetype(0), qsizetype(40), kBlob.size() - 16, kBlob.size() - 1}) {
        QByteArray damaged = kBlob;
        // Flips a single bit, the smallest possible damage.
        damaged[at] = char(damaged[at] ^ 0x80);
        EXPECT_EQ(errorOf([&] { (void)decryptMediaNow(damaged, kKey, kNonce); }), authFailed) << at;
    }
    // 79 bytes are still long enough to hold a tag, so this gets as far as authentication and
    // fails there. Only below 16 bytes, as with the 15 on the next line, does the "too short"
    // error apply.
    EXPECT_EQ(errorOf([&] { (void)decryptMediaNow(kBlob.left(kBlob.size() - 1), kKey, kNonce); }), authFailed);
    EXPECT_EQ(errorOf([&] { (void)decryptMediaNow(kBlob.left(15), kKey, kNonce); }),
              QString::fromLatin1(kMediaBlobTooShort));
    EXPECT_EQ(errorOf([&] { (void)decryptMediaNow(QByteArray(), kKey, kNonce); }), QString::fromLatin1(kMediaBlobTooShort));

    const QString otherKey = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    const QString otherNonce = QString::fromLatin1(QByteArray(12, 'n').toBase64());
    EXPECT_EQ(errorOf([&] { (void)decryptMediaNow(kBlob, otherKey, kNonce); }), authFailed);
    EXPECT_EQ(errorOf([&] { (void)decryptMediaNow(kBlob, kKey, otherNonce); }), authFailed);
    EXPECT_EQ(errorOf([&] { (void)decryptMediaNow(kBlob, QStringLiteral("%%%"), kNonce); }),
              QStringLiteral("E2E: invalid base64 in media key"));
    // Valid base64 of 16 bytes, which would be an AES-128 key. It is refused by its length and not
    // used with a weaker cipher.
    EXPECT_EQ(errorOf([&] { (void)decryptMediaNow(kBlob, QString::fromLatin1(QByteArray(16, 'k').toBase64()), kNonce); }),
              QStringLiteral("E2E: AES key must be 32 bytes"));

    // The tag of an empty file: exactly 16 bytes open to nothing.
    const auto empty = runTask(encryptMedia(QByteArray()));
    EXPECT_EQ(empty->ciphertext.size(), 16);
    EXPECT_EQ(runTask(decryptMedia(empty->ciphertext, empty->keyB64, empty->nonceB64)), std::make_optional(QByteArray()));

    // The asynchronous form carries the same error.
    EXPECT_EQ(errorOf([&] { (void)runTask(decryptMedia(kBlob.left(8), kKey, kNonce)); }),
              QString::fromLatin1(kMediaBlobTooShort));
}

TEST(MediaCryptoFiles, WriteTheResultOnlyWhenItIsWhole)
{
    test::TempDir dir;
    // 5242891 bytes: big enough that a file handled in pieces takes several of them, with an odd
    // rest at the end.
    const QByteArray plain = pattern(5 * (1 << 20) + 11);
    writeFile(dir.file(QStringLiteral("plain.bin")), plain);
    const auto sealed = runTask(encryptMediaFile(dir.file(QStringLiteral("plain.bin")), dir.file(QStringLiteral("blob"))));
    ASSERT_TRUE(sealed);
    // The file form leaves the blob on disk and returns only key, nonce, digest and size, so large
    // media does not have to sit in memory as well.
    EXPECT_TRUE(sealed->ciphertext.isEmpty());
    const QByteArray blob = readFile(dir.file(QStringLiteral("blob")));
    EXPECT_EQ(blob.size(), plain.size() + 16);
    EXPECT_EQ(sealed->sha256B64, QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha256).toBase64()));
    // Neither group nor others may read the file. The owner's bits are masked out of the
    // comparison.
    EXPECT_EQ(QFile(dir.file(QStringLiteral("blob"))).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    EXPECT_EQ(runTask(decryptMediaFile(dir.file(QStringLiteral("blob")), sealed->keyB64, sealed->nonceB64,
                                       dir.file(QStringLiteral("out")))),
              std::make_optional(qint64(plain.size())));
    EXPECT_EQ(readFile(dir.file(QStringLiteral("out"))), plain);

    // A blob damaged near its end, or cut short: the plain file that was there stays, nothing new appears and
    // no temporary file is left.
    QByteArray damaged = blob;
    // The last 16 bytes are the tag, so size - 20 is the fourth byte from the end of the
    // ciphertext. GCM can notice this only after the whole blob was processed, when nearly all the
    // plaintext has already been produced.
    damaged[damaged.size() - 20] = char(damaged[damaged.size() - 20] ^ 1);
    writeFile(dir.file(QStringLiteral("damaged")), damaged);
    writeFile(dir.file(QStringLiteral("short")), blob.left(blob.size() / 2));
    // Each bad blob is opened twice: onto "out", which holds a good earlier result, and onto
    // "new", which does not exist yet.
    for (const QString &name : {QStringLiteral("damaged"), QStringLiteral("short")}) {
        EXPECT_FALSE(errorOf([&] {
                         (void)runTask(decryptMediaFile(dir.file(name), sealed->keyB64, sealed->nonceB64,
                                                        dir.file(QStringLiteral("out"))));
                     }).isEmpty());
        EXPECT_FALSE(errorOf([&] {
                         (void)runTask(decryptMediaFile(dir.file(name), sealed->keyB64, sealed->nonceB64,
                                                        dir.file(QStringLiteral("new"))));
                     }).isEmpty());
    }
    EXPECT_EQ(readFile(dir.file(QStringLiteral("out"))), plain);
    // QDir::Hidden also lists dot files, so a temporary left under a hidden name would be seen.
    // Neither "new" nor anything else may have joined the five files.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{QStringLiteral("blob"), QStringLiteral("damaged"), QStringLiteral("out"),
                           QStringLiteral("plain.bin"), QStringLiteral("short")}));

    // Only the start of the message is compared, so the rest of the text is free to change.
    EXPECT_EQ(errorOf([&] {
                  (void)runTask(decryptMediaFile(dir.file(QStringLiteral("missing")), sealed->keyB64, sealed->nonceB64,
                                                 dir.file(QStringLiteral("new"))));
              }).startsWith(QStringLiteral("E2E: cannot read media file")),
              true);
}
