// Sealing of media files: AES-256-GCM under a fresh key and nonce, the blob being the ciphertext followed by
// the 16-byte tag. The byte operations work in place on the buffer they are given; the stream and file
// operations hold one small buffer whatever the size of the media.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

class QIODevice;

namespace ostrel {

struct E2eEncryptedMedia {
    QByteArray ciphertext;
    QString keyB64;
    QString nonceB64;
    QString sha256B64;
    qint64 plaintextSize = 0;
};

inline constexpr auto kMediaBlobTooShort = "E2E: media blob too short";
inline constexpr auto kMediaAuthFailed = "E2E: media does not authenticate";

// Both run on a background task. Moving the buffer in lets them work without a second copy.
[[nodiscard]] QCoro::Task<E2eEncryptedMedia> encryptMedia(QByteArray plain);
[[nodiscard]] QCoro::Task<QByteArray> decryptMedia(QByteArray blob, QString keyB64, QString nonceB64);

// On the calling thread.
[[nodiscard]] E2eEncryptedMedia encryptMediaNow(QByteArray plain);
[[nodiscard]] QByteArray decryptMediaNow(QByteArray blob, const QString &keyB64, const QString &nonceB64);

using E2eByteSink = std::function<void(const char *data, qsizetype size)>;

// Reads the plain bytes to their end and writes the blob to `sink`; `ciphertext` stays empty in the result.
[[nodiscard]] E2eEncryptedMedia encryptMediaStream(QIODevice &plain, const E2eByteSink &sink);
// Reads a blob of `blobSize` bytes and writes the plain bytes to `sink` as they are decrypted; they are
// authenticated only when this returns, so the sink must hold them back until then (a temporary file).
void decryptMediaStream(QIODevice &blob, qint64 blobSize, const QString &keyB64, const QString &nonceB64,
                        const E2eByteSink &sink);

// File forms on a background task. The output appears (by rename, 0600) only when the whole operation
// succeeded; an existing file at that path is replaced.
[[nodiscard]] QCoro::Task<E2eEncryptedMedia> encryptMediaFile(QString plainPath, QString blobPath);
// The plain size.
[[nodiscard]] QCoro::Task<qint64> decryptMediaFile(QString blobPath, QString keyB64, QString nonceB64,
                                                    QString plainPath);

} // namespace ostrel
