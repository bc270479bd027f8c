// The history backup: the store's history export sealed under the account's backup key, and the client that
// keeps it on the server's encryption component, whole or in chunks.
//
// Blob (standard base64): version (8 bytes, big-endian) | nonce (12) | AES-256-GCM ciphertext | tag (16); the
// version bytes are also the associated data.
#pragma once

#include "crypto/e2e/e2e_secret_storage.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel {

// Why a history restore imported nothing.
enum class E2eLinkFailure { none, decrypt, stale, noBackup };

struct E2eHistoryRestore {
    E2eLinkFailure failure = E2eLinkFailure::none;
    qint64 rows = 0;

    bool operator==(const E2eHistoryRestore &) const = default;
};

struct E2eOpenedBackup {
    QByteArray payloadJson;
    quint64 version = 0;
};

inline constexpr qsizetype kBackupChunkChars = 32768;
inline constexpr qsizetype kBackupBlobMinBytes = 8 + 12 + 16;
// A stored blob longer than this is not read.
inline constexpr qsizetype kBackupMaxChars = qsizetype(512) * 1024 * 1024;

// Chunks needed for a blob of `length` characters (0 for an empty blob).
[[nodiscard]] qsizetype backupChunkCount(qsizetype length);

// On the calling thread. Both raise E2eException: a key that is not 32 bytes of base64, a blob that is not
// base64 or shorter than 36 bytes ("E2E: backup blob too short"), a tag that does not match.
// Sealing consumes the export (a whole history need not stay in memory twice).
[[nodiscard]] QString sealBackupNow(const QString &backupKeyB64, QByteArray payloadJson, quint64 version);
[[nodiscard]] E2eOpenedBackup openBackupNow(const QString &backupKeyB64, const QString &blob);

// The same on the thread pool.
[[nodiscard]] QCoro::Task<QString> sealBackup(QString backupKeyB64, QByteArray payloadJson, quint64 version);
[[nodiscard]] QCoro::Task<E2eOpenedBackup> openBackup(QString backupKeyB64, QString blob);

using E2eBackupProgress = std::function<void(int done, int total)>;

// Where a stored blob goes while it is read, range by range.
class E2eBlobSink {
public:
    virtual ~E2eBlobSink() = default;
    // The read starts again from the first range.
    virtual void restart() = 0;
    // The next characters of the blob text.
    virtual void append(const QString &text) = 0;
};

class E2eBackupClient {
public:
    explicit E2eBackupClient(E2eIqSend send) : _send(std::move(send)) {}

    // The stored blob and its version; empty and 0 when no reply came or the server holds none. The blob is
    // read in ranges of kBackupChunkChars, so no reply carries a whole history.
    [[nodiscard]] QCoro::Task<E2eStoredBlob> get(QString id, QString to) const;
    // None when a reply is missing or an error, or the ranges do not make up one blob (the server's backup is
    // unknown, not absent).
    [[nodiscard]] QCoro::Task<std::optional<E2eStoredBlob>> getOrNull(QString id, QString to) const;
    // The same handed to `sink` range by range; gives the version (0 and nothing appended when the server holds
    // none), or none as `getOrNull` does.
    [[nodiscard]] QCoro::Task<std::optional<qint64>> getInto(QString id, QString to, E2eBlobSink &sink) const;
    // True when a reply came that is not an error.
    [[nodiscard]] QCoro::Task<bool> put(QString blob, QString id, QString to, qint64 version) const;
    // The partial upload the server holds; all 0 when no reply came.
    [[nodiscard]] QCoro::Task<E2eBackupStatus> status(QString id, QString to) const;
    [[nodiscard]] QCoro::Task<bool> putChunk(QString chunk, QString id, bool last, qint64 seq, QString to,
                                             qint64 total, qint64 version) const;
    // The blob in chunks of 32768 characters (one `put` when it fits in one); true when every chunk was
    // accepted. Every upload starts at chunk 0: the chunks of an interrupted upload belong to another sealing.
    [[nodiscard]] QCoro::Task<bool> putChunked(QString blob, QString id, E2eBackupProgress onProgress, QString to,
                                               qint64 version) const;

private:
    E2eIqSend _send;
};

} // namespace ostrel
