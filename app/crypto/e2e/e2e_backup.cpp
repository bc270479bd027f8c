/*
 * Seals a history export into a versioned AES-256-GCM blob, opens such blobs again, and moves them
 * to and from the server in chunks and ranges. Both directions work either whole in memory or
 * through a temporary file that is processed piece by piece. All of them share one layout: 8 bytes
 * of big-endian version, 12 of nonce, the ciphertext and a 16-byte tag, with the version bound in
 * as associated data. A sealed file takes append() calls, then finish(), and only then gives out
 * chunks. A received file takes text, is authenticated as a whole, and only then gives out a
 * reader.
 */
#include "crypto/e2e/e2e_backup.h"

#include "crypto/e2e/e2e_aes_gcm.h"
#include "crypto/e2e/e2e_background.h"
#include "crypto/e2e/e2e_bytes.h"
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_sealed_backup.h"

#include <QDir>
#include <QTemporaryFile>
#include <QtEndian>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace ostrel {

namespace {

// The version is readable without the key, but as associated data it cannot be changed without
// breaking the tag.
constexpr qsizetype kVersionBytes = 8;

[[noreturn]] void fail(const char *text)
{
    throw E2eException(QString::fromLatin1(text));
}

QByteArray backupKeyBytes(const QString &backupKeyB64)
{
    QByteArray key = decodeBase64Text(backupKeyB64, "backup key");
    // A decoded value of the wrong length may still be key material, so it is wiped before the
    // throw. On success the caller owns the key and has to wipe it.
    if (key.size() != kAesKeyBytes) {
        wipeBytes(key);
        fail("E2E: backup key must be 32 bytes");
    }
    return key;
}

// Frees the context on every way out, including the many throws between its creation and the tag.
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// AES-256-GCM over `size` bytes with associated data; `out` may be `in`. OpenSSL counts in int, so large
// histories go through in pieces.
void gcmRun(bool encrypt, const QByteArray &key, const char *nonce, const char *aad, qsizetype aadSize,
            const char *in, char *out, qsizetype size, char *tag)
{
    // `tag` is an output when encrypting and an input when decrypting. When decryption throws,
    // `out` may already hold plaintext that did not authenticate, so the caller must drop that
    // buffer.
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        fail("E2E: AES-GCM unavailable");
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *iv = reinterpret_cast<const unsigned char *>(nonce);
    const int init = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv)
                             : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv);
    if (init != 1)
        fail("E2E: AES-GCM unavailable");
    int written = 0;
    const auto *a = reinterpret_cast<const unsigned char *>(aad);
    // A null output pointer marks the bytes as associated data. They have to go in before the
    // first piece of text, and in the same form on both sides, or the tag will not match.
    const int aadOk = encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &written, a, int(aadSize))
                              : EVP_DecryptUpdate(ctx.get(), nullptr, &written, a, int(aadSize));
    if (aadOk != 1)
        fail("E2E: AES-GCM failed");
    constexpr qsizetype kPiece = qsizetype(1) << 30;
    while (size > 0) {
        const int n = int(std::min(size, kPiece));
        auto *o = reinterpret_cast<unsigned char *>(out);
        const auto *i = reinterpret_cast<const unsigned char *>(in);
        const int ok = encrypt ? EVP_EncryptUpdate(ctx.get(), o, &written, i, n)
                               : EVP_DecryptUpdate(ctx.get(), o, &written, i, n);
        // In GCM a piece comes out at the length it went in, which is also why `in` and `out` may
        // be the same buffer and advance together.
        if (ok != 1 || written != n)
            fail("E2E: AES-GCM failed");
        in += n;
        out += n;
        size -= n;
    }
    unsigned char end[16];
    if (encrypt) {
        // The final call has to come first, since the tag is complete only after it.
        if (EVP_EncryptFinal_ex(ctx.get(), end, &written) != 1
            || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTagBytes), tag) != 1)
            fail("E2E: AES-GCM failed");
        return;
    }
    // When decrypting, the order is reversed: the expected tag goes in first, and the final call
    // compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTagBytes), tag) != 1)
        fail("E2E: AES-GCM failed");
    if (EVP_DecryptFinal_ex(ctx.get(), end, &written) != 1)
        fail("E2E: backup authentication failed");
}

// Standard base64 written straight into the text that travels, without a byte copy of it on the way.
QString base64Text(const QByteArray &bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const qsizetype n = bytes.size();
    // The length is rounded up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters. The writes below go through a bare pointer and fill exactly this many.
    QString out((n + 2) / 3 * 4, Qt::Uninitialized);
    QChar *o = out.data();
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.constData());
    qsizetype i = 0;
    for (; i + 2 < n; i += 3) {
        // Three bytes form one 24-bit number that is read off in 6-bit steps: 0x4D616E splits into
        // 19, 22, 5 and 46, which is "TWFu".
        const quint32 v = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8) | in[i + 2];
        *o++ = QLatin1Char(kAlphabet[(v >> 18) & 63]);
        *o++ = QLatin1Char(kAlphabet[(v >> 12) & 63]);
        *o++ = QLatin1Char(kAlphabet[(v >> 6) & 63]);
        *o++ = QLatin1Char(kAlphabet[v & 63]);
    }
    // One byte left over has 8 bits, so it takes two characters, the second filled up with zero
    // bits, and two "=": 0x4D gives "TQ==".
    if (n - i == 1) {
        const quint32 v = quint32(in[i]) << 16;
        *o++ = QLatin1Char(kAlphabet[(v >> 18) & 63]);
        *o++ = QLatin1Char(kAlphabet[(v >> 12) & 63]);
        *o++ = QLatin1Char('=');
        *o++ = QLatin1Char('=');
    } else if (n - i == 2) {
        // Two bytes left over take three characters and one "=": 0x4D61 gives "TWE=".
        const quint32 v = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8);
        *o++ = QLatin1Char(kAlphabet[(v >> 18) & 63]);
        *o++ = QLatin1Char(kAlphabet[(v >> 12) & 63]);
        *o++ = QLatin1Char(kAlphabet[(v >> 6) & 63]);
        *o++ = QLatin1Char('=');
    }
    return out;
}

// Blob bytes in one chunk of text: base64 turns every 3 bytes into 4 characters.
constexpr qsizetype kChunkBytes = kBackupChunkChars / 4 * 3;
// With whole groups of four characters, each chunk starts on a 3-byte boundary of the file. Only
// the last chunk can then carry padding, and the chunks joined together equal the base64 of the
// whole file.
static_assert(kBackupChunkChars % 4 == 0);
// Plaintext encrypted per write to the sealed file.
constexpr qsizetype kSealPiece = 256 * 1024;

} // namespace

// The file receives header, ciphertext and tag, never plaintext. `ctx` lives from the constructor
// to finish(), and `buffer` is reused for the ciphertext of each piece.
struct E2eSealedBackupFile::State {
    QTemporaryFile file;
    CipherPtr ctx;
    QByteArray buffer;
    qint64 bytes = 0;
    bool finished = false;

    void write(const char *data, qsizetype size)
    {
        // A short write counts as a failure. `bytes` grows only after a full write, as blobChars()
        // and chunk() take it for the file's length.
        if (file.write(data, size) != size)
            fail("E2E: cannot write the sealed backup");
        bytes += size;
    }
};

E2eSealedBackupFile::E2eSealedBackupFile(const QString &backupKeyB64, quint64 version, const QString &directory)
    : _state(std::make_unique<State>()), _version(version)
{
    QByteArray key = backupKeyBytes(backupKeyB64);
    WipeOnExit wipeKey(key);
    State &st = *_state;
    st.file.setFileTemplate(QDir(directory).filePath(QStringLiteral("history-backup-XXXXXX.sealed")));
    if (!st.file.open())
        fail("E2E: cannot create the sealed backup");
    char header[kVersionBytes + kGcmNonceBytes];
    // The header array serves three uses: its first 8 bytes are the associated data, the other 12
    // the nonce, and all 20 open the file.
    qToBigEndian<quint64>(version, header);
    const QByteArray nonce = secureRandomBytes(kGcmNonceBytes);
    std::copy(nonce.cbegin(), nonce.cend(), header + kVersionBytes);
    st.ctx.reset(EVP_CIPHER_CTX_new());
    int written = 0;
    if (!st.ctx
        || EVP_EncryptInit_ex(st.ctx.get(), EVP_aes_256_gcm(), nullptr,
                              reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(header + kVersionBytes))
            != 1
        || EVP_EncryptUpdate(st.ctx.get(), nullptr, &written, reinterpret_cast<const unsigned char *>(header),
                             int(kVersionBytes))
            != 1)
        fail("E2E: AES-GCM unavailable");
    // Has to precede the first append(), since readers expect the ciphertext to start at byte 20.
    st.write(header, sizeof header);
}

E2eSealedBackupFile::~E2eSealedBackupFile() = default;

void E2eSealedBackupFile::append(const char *data, qsizetype size)
{
    State &st = *_state;
    // finish() releases the cipher context, so there is nothing left to encrypt with after it.
    if (st.finished)
        fail("E2E: sealed backup already finished");
    while (size > 0) {
        // How the caller divides the data has no effect on the ciphertext. 600 KiB go through as
        // 256, 256 and 88; a size of zero does nothing.
        const qsizetype n = std::min(size, kSealPiece);
        st.buffer.resize(n);
        int written = 0;
        if (EVP_EncryptUpdate(st.ctx.get(), reinterpret_cast<unsigned char *>(st.buffer.data()), &written,
                              reinterpret_cast<const unsigned char *>(data), int(n))
                != 1
            || written != n)
            fail("E2E: AES-GCM failed");
        st.write(st.buffer.constData(), n);
        data += n;
        size -= n;
    }
}

void E2eSealedBackupFile::finish()
{
    State &st = *_state;
    // A second call after success does nothing, so the tag is written just once.
    if (st.finished)
        return;
    unsigned char end[16];
    char tag[kGcmTagBytes];
    int written = 0;
    if (EVP_EncryptFinal_ex(st.ctx.get(), end, &written) != 1
        || EVP_CIPHER_CTX_ctrl(st.ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTagBytes), tag) != 1)
        fail("E2E: AES-GCM failed");
    // The context can go now that the tag has been copied out.
    st.ctx.reset();
    st.write(tag, sizeof tag);
    if (!st.file.flush())
        fail("E2E: cannot write the sealed backup");
    st.buffer = QByteArray();
    // Set last: chunk() keeps refusing a file whose tag was not written or whose flush failed.
    st.finished = true;
}

qsizetype E2eSealedBackupFile::blobChars() const
{
    // Counts what has been written so far, so the value is final only after finish(). For 1000
    // bytes of payload the file has 20 + 1000 + 16 = 1036 bytes, which make 1384 characters.
    return (_state->bytes + 2) / 3 * 4;
}

QString E2eSealedBackupFile::chunk(qsizetype seq) const
{
    // The method is const, yet it moves the position of the one shared file, so calls on the same
    // object must not overlap.
    State &st = *_state;
    if (!st.finished)
        fail("E2E: sealed backup not finished");
    const qint64 offset = qint64(seq) * kChunkBytes;
    // A number outside the file gives an empty text, not an exception.
    if (seq < 0 || offset >= st.bytes)
        return {};
    // The last chunk is cut to what is left in the file. A short read is an error, because `bytes`
    // says how much must be there.
    const qint64 n = std::min<qint64>(kChunkBytes, st.bytes - offset);
    QByteArray bytes(n, Qt::Uninitialized);
    if (!st.file.seek(offset) || st.file.read(bytes.data(), n) != n)
        fail("E2E: cannot read the sealed backup");
    return base64Text(bytes);
}

QString E2eSealedBackupFile::blob() const
{
    QString out;
    out.reserve(blobChars());
    // Plain joining works because no chunk but the last is padded.
    for (qsizetype seq = 0, total = backupChunkCount(blobChars()); seq < total; ++seq)
        out += chunk(seq);
    return out;
}

namespace {

// Bytes per read of a received blob.
constexpr qsizetype kOpenPiece = 256 * 1024;

// The value of a base64 character, -1 for any other.
int base64Value(char16_t c)
{
    // Only the standard alphabet counts, so "-" and "_" give -1. So does "=", which is why take()
    // handles padding before it asks for a value.
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 26;
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 52;
    if (c == u'+')
        return 62;
    if (c == u'/')
        return 63;
    return -1;
}

void readAt(QTemporaryFile &file, qint64 offset, char *data, qint64 size)
{
    // Moves the file position, from which a later write would go on.
    if (!file.seek(offset) || file.read(data, size) != size)
        fail("E2E: cannot read the received backup");
}

} // namespace

// The text is decoded as `decodeBase64Text` decodes it whole: blanks around it are dropped, padding is one or
// two "=" at the very end of a text whose length is a multiple of 4, and anything else that is not base64
// makes it invalid; without padding, bits left over at the end are dropped.
struct E2eReceivedBackupFile::State {
    QString directory;
    std::unique_ptr<QTemporaryFile> file;
    // Decoded bytes not yet in the file. `bytes` leaves them out until flush() has written them.
    QByteArray pending;
    qint64 chars = 0;
    qint64 bytes = 0;
    qint64 significant = 0; // characters after the leading blanks, blanks between them included
    qint64 blanks = 0;      // blanks after the last other character
    int padding = 0;
    // The low `bitCount` bits are input that does not fill a byte yet; they carry over from one
    // append() to the next.
    quint32 bits = 0;
    int bitCount = 0;
    // Stays set until reset(), so later text cannot make a broken blob valid again.
    bool invalid = false;
    bool authenticated = false;

    void reset()
    {
        // Replacing the pointer destroys the previous temporary file, which removes it from disk.
        // `directory` must be set before the first call.
        file = std::make_unique<QTemporaryFile>();
        file->setFileTemplate(QDir(directory).filePath(QStringLiteral("history-backup-XXXXXX.received")));
        if (!file->open())
            fail("E2E: cannot create the received backup");
        pending.clear();
        chars = bytes = significant = blanks = 0;
        padding = 0;
        bits = 0;
        bitCount = 0;
        invalid = false;
        authenticated = false;
    }

    void flush()
    {
        if (pending.isEmpty())
            return;
        if (file->write(pending) != pending.size())
            fail("E2E: cannot write the received backup");
        bytes += pending.size();
        pending.clear();
    }

    void take(QChar c)
    {
        if (c.isSpace()) {
            // Leading blanks are not counted at all. Later ones are only noted, because whether
            // they are allowed depends on what follows them.
            if (significant > 0)
                ++blanks;
            return;
        }
        // A blank between two other characters is not base64.
        if (blanks > 0)
            invalid = true;
        // Blanks enter the count only once another character follows, so trailing ones do not
        // disturb the multiple-of-4 test in validText().
        significant += blanks + 1;
        blanks = 0;
        if (invalid)
            return;
        if (c == u'=') {
            if (++padding > 2)
                invalid = true;
            return;
        }
        const int value = base64Value(c.unicode());
        // After the first "=" nothing but another "=" may come, so "TQ=A" is invalid.
        if (value < 0 || padding > 0) {
            invalid = true;
            return;
        }
        // Each character adds 6 bits, and a byte leaves as soon as 8 are there. For "TWFu", 19 is
        // held, then 19 * 64 + 22 = 1238 gives 1238 >> 4 = 77 and leaves 6 in 4 bits; the next two
        // characters give 97 and 110.
        bits = (bits << 6) | quint32(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            pending.append(char(bits >> bitCount));
            // Drops the bits already sent, so at most 6 stay and the next shift cannot overflow.
            bits &= (1u << bitCount) - 1;
        }
    }

    // "TQ==" and the unpadded "TQ" both pass, while "TQ=" has three characters and fails.
    bool validText() const { return !invalid && (padding == 0 || significant % 4 == 0); }
};

// The state is shared, not owned alone, because a reader from exportReader() keeps using the file
// after this object is gone.
E2eReceivedBackupFile::E2eReceivedBackupFile(const QString &directory) : _state(std::make_shared<State>())
{
    _state->directory = directory;
    _state->reset();
}

E2eReceivedBackupFile::~E2eReceivedBackupFile() = default;

void E2eReceivedBackupFile::restart()
{
    // Readers already handed out look at the same state, so they must not be used after this call.
    _state->reset();
}

void E2eReceivedBackupFile::append(const QString &text)
{
    State &st = *_state;
    // More text makes an earlier verdict void. Reads move the file position, so after
    // authenticate() a new blob has to begin with restart().
    st.authenticated = false;
    st.chars += text.size();
    // The decoder's state lives on between calls, so the text may be split anywhere, even inside a
    // group of four.
    for (const QChar c : text) {
        st.take(c);
        if (st.pending.size() >= kOpenPiece)
            st.flush();
    }
    st.flush();
}

qint64 E2eReceivedBackupFile::chars() const
{
    return _state->chars;
}

// Reads the whole file once, a piece at a time, and gives back the version only when the tag fits.
// Success also unlocks exportReader(), which decrypts in a second pass.
quint64 E2eReceivedBackupFile::authenticate(const QString &backupKeyB64)
{
    QByteArray key = backupKeyBytes(backupKeyB64);
    WipeOnExit wipeKey(key);
    State &st = *_state;
    st.flush();
    if (!st.validText())
        fail("E2E: invalid base64 in backup blob");
    // Has to come before the reads at fixed distances from both ends of the file.
    if (st.bytes < kBackupBlobMinBytes)
        fail("E2E: backup blob too short");
    char header[kVersionBytes + kGcmNonceBytes];
    char tag[kGcmTagBytes];
    // In a file of 1036 bytes the header is bytes 0 to 19, the ciphertext 20 to 1019 and the tag
    // 1020 to 1035.
    readAt(*st.file, 0, header, sizeof header);
    readAt(*st.file, st.bytes - kGcmTagBytes, tag, sizeof tag);
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                              reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(header + kVersionBytes))
            != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &written, reinterpret_cast<const unsigned char *>(header),
                             int(kVersionBytes))
            != 1)
        fail("E2E: AES-GCM unavailable");
    // Decrypted and dropped: only the tag's verdict counts here.
    QByteArray piece(kOpenPiece, Qt::Uninitialized);
    const qint64 end = st.bytes - kGcmTagBytes;
    // Each piece is decrypted over itself, so memory use stays at one piece whatever the size of
    // the history. The last piece is shortened to stop before the tag.
    for (qint64 at = sizeof header; at < end;) {
        const qint64 n = std::min<qint64>(kOpenPiece, end - at);
        readAt(*st.file, at, piece.data(), n);
        auto *p = reinterpret_cast<unsigned char *>(piece.data());
        if (EVP_DecryptUpdate(ctx.get(), p, &written, p, int(n)) != 1 || written != n)
            fail("E2E: AES-GCM failed");
        at += n;
    }
    // The buffer held plaintext, so it is wiped before the tag is judged.
    wipeBytes(piece);
    unsigned char last[16];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTagBytes), tag) != 1)
        fail("E2E: AES-GCM failed");
    if (EVP_DecryptFinal_ex(ctx.get(), last, &written) != 1)
        fail("E2E: backup authentication failed");
    st.authenticated = true;
    // Read out only here, after the tag has confirmed the version as associated data.
    return qFromBigEndian<quint64>(header);
}

// Gives a pull function: each call fills the caller's buffer and returns the byte count, and 0
// marks the end. Authentication has to come first, because the function hands out plaintext before
// it reaches the tag.
std::function<qsizetype(char *, qsizetype)> E2eReceivedBackupFile::exportReader(const QString &backupKeyB64) const
{
    if (!_state->authenticated)
        fail("E2E: backup not authenticated");
    struct Reader {
        std::shared_ptr<State> st;
        CipherPtr ctx;
        char tag[kGcmTagBytes];
        qint64 at = kVersionBytes + kGcmNonceBytes;
        qint64 end = 0;
        bool done = false;
    };
    // std::function needs a copyable callable, and the cipher pointer is not copyable, so the
    // reader sits behind a shared_ptr. Copies of the function therefore share one position.
    auto r = std::make_shared<Reader>();
    // Keeps the temporary file alive as long as the function exists.
    r->st = _state;
    State &st = *_state;
    r->end = st.bytes - kGcmTagBytes;
    QByteArray key = backupKeyBytes(backupKeyB64);
    WipeOnExit wipeKey(key);
    char header[kVersionBytes + kGcmNonceBytes];
    readAt(*st.file, 0, header, sizeof header);
    readAt(*st.file, r->end, r->tag, sizeof r->tag);
    r->ctx.reset(EVP_CIPHER_CTX_new());
    int written = 0;
    if (!r->ctx
        || EVP_DecryptInit_ex(r->ctx.get(), EVP_aes_256_gcm(), nullptr,
                              reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(header + kVersionBytes))
            != 1
        || EVP_DecryptUpdate(r->ctx.get(), nullptr, &written, reinterpret_cast<const unsigned char *>(header),
                             int(kVersionBytes))
            != 1)
        fail("E2E: AES-GCM unavailable");
    return [r](char *data, qsizetype size) -> qsizetype {
        if (r->done)
            return 0;
        // `size` must be above zero: a call with 0 would take the end branch below before all data
        // was read, and the tag would not fit. A call may return less than asked for, at most one
        // piece.
        const qint64 n = std::min<qint64>({qint64(size), r->end - r->at, qint64(kOpenPiece)});
        int written = 0;
        if (n > 0) {
            readAt(*r->st->file, r->at, data, n);
            auto *p = reinterpret_cast<unsigned char *>(data);
            if (EVP_DecryptUpdate(r->ctx.get(), p, &written, p, int(n)) != 1 || written != n)
                fail("E2E: AES-GCM failed");
            r->at += n;
            return qsizetype(n);
        }
        // Reached once the ciphertext is used up. The tag is checked again here, so the data
        // counts as complete only when 0 has been returned.
        unsigned char last[16];
        if (EVP_CIPHER_CTX_ctrl(r->ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTagBytes), r->tag) != 1
            || EVP_DecryptFinal_ex(r->ctx.get(), last, &written) != 1)
            fail("E2E: backup authentication failed");
        // Later calls return 0 without touching the finished context again.
        r->done = true;
        return 0;
    };
}

QCoro::Task<quint64> authenticateBackup(std::shared_ptr<E2eReceivedBackupFile> file, QString backupKeyB64)
{
    // The job holds its own share of the file, so the caller may let go of it. The file must not
    // be appended to or restarted until the task is done.
    return runInBackground([file = std::move(file), key = std::move(backupKeyB64)] { return file->authenticate(key); });
}

qsizetype backupChunkCount(qsizetype length)
{
    // Rounds up: a length of 0 gives 0 chunks, an exact multiple adds none, and one character more
    // adds one.
    return (length + kBackupChunkChars - 1) / kBackupChunkChars;
}

QString sealBackupNow(const QString &backupKeyB64, QByteArray payloadJson, quint64 version)
{
    QByteArray key = backupKeyBytes(backupKeyB64);
    WipeOnExit wipeKey(key);
    const qsizetype headerBytes = kVersionBytes + kGcmNonceBytes;
    // One buffer of the final size takes header, ciphertext and tag, so nothing has to be joined
    // afterwards.
    QByteArray blob(headerBytes + payloadJson.size() + kGcmTagBytes, Qt::Uninitialized);
    char *data = blob.data();
    qToBigEndian<quint64>(version, data);
    const QByteArray nonce = secureRandomBytes(kGcmNonceBytes);
    std::copy(nonce.cbegin(), nonce.cend(), data + kVersionBytes);
    // The associated data is the version at the start of the blob, the nonce lies right behind it,
    // and the tag goes directly after the ciphertext.
    gcmRun(true, key, data + kVersionBytes, data, kVersionBytes, payloadJson.constData(), data + headerBytes,
           payloadJson.size(), data + headerBytes + payloadJson.size());
    // A whole history: let go of the export before the text is made.
    payloadJson = QByteArray();
    return base64Text(blob);
}

E2eOpenedBackup openBackupNow(const QString &backupKeyB64, const QString &blob)
{
    QByteArray key = backupKeyBytes(backupKeyB64);
    WipeOnExit wipeKey(key);
    QByteArray bytes = decodeBase64Text(blob, "backup blob");
    if (bytes.size() < kBackupBlobMinBytes)
        fail("E2E: backup blob too short");
    const qsizetype headerBytes = kVersionBytes + kGcmNonceBytes;
    const qsizetype sealedBytes = bytes.size() - headerBytes - kGcmTagBytes;
    E2eOpenedBackup opened;
    // Read before the check, but it reaches the caller only if gcmRun() does not throw.
    opened.version = qFromBigEndian<quint64>(bytes.constData());
    char *data = bytes.data();
    // Decrypted in place; only the plaintext part is handed on.
    gcmRun(false, key, data + kVersionBytes, data, kVersionBytes, data + headerBytes, data + headerBytes, sealedBytes,
           data + headerBytes + sealedBytes);
    // The tag goes first, then the header: 1036 bytes are cut to 1020 and then to the 1000 of the
    // payload.
    bytes.truncate(headerBytes + sealedBytes);
    bytes.remove(0, headerBytes);
    opened.payloadJson = std::move(bytes);
    return opened;
}

QCoro::Task<QString> sealBackup(QString backupKeyB64, QByteArray payloadJson, quint64 version)
{
    // `mutable` allows the move of `json` into sealBackupNow(). A copy kept in the capture would
    // defeat the early release of the export there.
    return runInBackground([key = std::move(backupKeyB64), json = std::move(payloadJson), version]() mutable {
        return sealBackupNow(key, std::move(json), version);
    });
}

QCoro::Task<E2eOpenedBackup> openBackup(QString backupKeyB64, QString blob)
{
    return runInBackground([key = std::move(backupKeyB64), text = std::move(blob)] {
        return openBackupNow(key, text);
    });
}

// --- client

QCoro::Task<E2eStoredBlob> E2eBackupClient::get(QString id, QString to) const
{
    auto read = getOrNull(std::move(id), std::move(to));
    const std::optional<E2eStoredBlob> stored = co_await std::move(read);
    // A failed read turns into a default blob; callers that must know about the failure use
    // getOrNull().
    co_return stored.value_or(E2eStoredBlob{});
}

namespace {

// Collects the ranges in memory. restart() has to drop the text of an abandoned attempt, or two
// versions would be mixed.
class TextSink : public E2eBlobSink {
public:
    QString text;

    void restart() override { text.clear(); }
    void append(const QString &more) override { text += more; }
};

} // namespace

QCoro::Task<std::optional<E2eStoredBlob>> E2eBackupClient::getOrNull(QString id, QString to) const
{
    // Passed on by reference; it lives in this coroutine's frame, which outlasts the awaited read.
    TextSink sink;
    auto read = getInto(std::move(id), std::move(to), sink);
    const std::optional<qint64> version = co_await std::move(read);
    if (!version)
        co_return std::nullopt;
    co_return E2eStoredBlob{std::move(sink.text), *version};
}

// Asks for range after range and passes each to the sink, returning the version once all
// characters are there. Nothing stored gives version 0, and a failure gives nullopt. The sink may
// hold part of a blob after a failure, so its content counts only with a returned version.
QCoro::Task<std::optional<qint64>> E2eBackupClient::getInto(QString id, QString to, E2eBlobSink &sink) const
{
    // A new upload between two ranges changes the version or the length: the read starts again.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        sink.restart();
        qint64 received = 0;
        qint64 version = 0;
        qint64 length = -1;
        for (qint64 part = 0;; ++part) {
            // Each request gets an id of its own: the first uses `id` itself, the next ones
            // "id-0-1", "id-0-2", and a second attempt starts at "id-1-0".
            const QString partId = attempt == 0 && part == 0 ? id : QStringLiteral("%1-%2-%3").arg(id).arg(attempt).arg(part);
            auto exchange = _send(backupRangeGetIq(partId, to, received, kBackupChunkChars), partId);
            const auto reply = co_await std::move(exchange);
            if (!reply || isErrorIq(*reply))
                co_return std::nullopt;
            E2eBackupRange range = parseBackupRangeResult(*reply);
            // Nothing stored is a valid answer to the first request only; a backup that disappears
            // halfway is a failure.
            if (!range.present)
                co_return part == 0 ? std::make_optional(qint64(0)) : std::nullopt;
            if (range.length < 0) {
                // A server without ranges answers with the whole blob.
                if (part != 0)
                    co_return std::nullopt;
                sink.append(range.text);
                co_return range.version;
            }
            if (part == 0) {
                // Refused at the first range, before any text reaches the sink.
                if (range.length > kBackupMaxChars)
                    co_return std::nullopt;
                version = range.version;
                length = range.length;
            } else if (range.version != version || range.length != length) {
                // Leaves only the inner loop; the next attempt restarts the sink and begins at
                // offset 0.
                break;
            }
            const qint64 room = length - received;
            // A range must continue exactly where the last one stopped and fit in what is left. An
            // empty one while text is still due would make the loop ask for the same place
            // forever.
            if (range.offset != received || range.text.size() > std::min<qint64>(room, kBackupChunkChars)
                || (range.text.isEmpty() && room > 0))
                co_return std::nullopt;
            sink.append(range.text);
            received += range.text.size();
            // An empty blob ends here on the first pass, with 0 of 0 characters received.
            if (received == length)
                co_return version;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<bool> E2eBackupClient::put(QString blob, QString id, QString to, qint64 version) const
{
    auto exchange = _send(backupPutIq(blob, id, to, version), id);
    const auto reply = co_await std::move(exchange);
    // No reply and an error reply both count as not stored.
    co_return reply && !isErrorIq(*reply);
}

QCoro::Task<E2eBackupStatus> E2eBackupClient::status(QString id, QString to) const
{
    auto exchange = _send(backupStatusIq(id, to), id);
    const auto reply = co_await std::move(exchange);
    // Without a reply the caller gets a default status, not an exception.
    co_return reply ? parseBackupStatusResult(*reply) : E2eBackupStatus{};
}

QCoro::Task<bool> E2eBackupClient::putChunk(QString chunk, QString id, bool last, qint64 seq, QString to, qint64 total,
                                            qint64 version) const
{
    auto exchange = _send(backupChunkIq(chunk, id, last, seq, to, total, version), id);
    const auto reply = co_await std::move(exchange);
    co_return reply && !isErrorIq(*reply);
}

QCoro::Task<bool> E2eBackupClient::putChunked(QString blob, QString id, E2eBackupProgress onProgress, QString to,
                                              qint64 version) const
{
    // Taken before the blob moves into the lambda below.
    const qsizetype length = blob.size();
    auto chunkAt = [blob = std::move(blob)](qsizetype seq) {
        // A negative number asks for the whole blob, the convention of putBackupInChunks().
        return seq < 0 ? blob : blob.mid(seq * kBackupChunkChars, kBackupChunkChars);
    };
    auto upload = putBackupInChunks(*this, length, std::move(chunkAt), std::move(id), std::move(onProgress),
                                    std::move(to), version);
    const bool ok = co_await std::move(upload);
    co_return ok;
}

QCoro::Task<bool> putSealedBackup(const E2eBackupClient &client, std::shared_ptr<const E2eSealedBackupFile> sealed,
                                  QString id, E2eBackupProgress onProgress, QString to, qint64 version)
{
    const qsizetype length = sealed->blobChars();
    // Chunks are read from the file on request, so a large backup is never whole in memory. The
    // file must be finished, as chunk() throws otherwise, and the lambda's share keeps it open
    // during the upload.
    auto chunkAt = [sealed = std::move(sealed)](qsizetype seq) { return seq < 0 ? sealed->blob() : sealed->chunk(seq); };
    auto upload = putBackupInChunks(client, length, std::move(chunkAt), std::move(id), std::move(onProgress),
                                    std::move(to), version);
    const bool ok = co_await std::move(upload);
    co_return ok;
}

// `client` is held by reference across the awaits, so it must live until the task ends.
QCoro::Task<bool> putBackupInChunks(const E2eBackupClient &client, qsizetype length,
                                    std::function<QString(qsizetype seq)> chunkAt, QString id,
                                    E2eBackupProgress onProgress, QString to, qint64 version)
{
    const qsizetype total = backupChunkCount(length);
    // A blob that fits in one chunk, or is empty, goes up in a single put without progress calls.
    if (total <= 1) {
        auto whole = client.put(chunkAt(-1), id, to, version);
        const bool ok = co_await std::move(whole);
        co_return ok;
    }
    // Asked for the record; an upload never continues another one (see the class comment).
    auto query = client.status(id, to);
    (void)co_await std::move(query);
    const qsizetype first = 0;
    // With three chunks the callback sees 0, 1, 2 and 3 of 3.
    if (onProgress)
        onProgress(int(first), int(total));
    for (qsizetype seq = first; seq < total; ++seq) {
        const bool last = seq == total - 1;
        // The next chunk is made only after the previous one was accepted, so they arrive in
        // order.
        auto send = client.putChunk(chunkAt(seq), id, last, seq, to, total, version);
        const bool ok = co_await std::move(send);
        // Stops at the first refusal, so the chunk marked as last is not sent after a gap.
        if (!ok)
            co_return false;
        if (onProgress)
            onProgress(int(seq + 1), int(total));
    }
    co_return true;
}

} // namespace ostrel
