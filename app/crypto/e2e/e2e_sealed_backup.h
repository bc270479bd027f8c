// The history backup sealed while the export streams in, and its upload from there; the stored backup received
// into a file and opened from there: neither the export nor the blob is ever held whole. The blob is the one of
// e2e_backup.h, byte for byte.
#pragma once

#include "crypto/e2e/e2e_backup.h"

#include <QString>

#include <functional>
#include <memory>

namespace ostrel {

// A blob sealed into a file: the file holds only the sealed bytes and goes with the object. Writing (append,
// finish) and reading (chunk) may run on different threads, one after the other. All raise E2eException.
class E2eSealedBackupFile {
public:
    // A new file in `directory`, the version and a fresh nonce already written.
    E2eSealedBackupFile(const QString &backupKeyB64, quint64 version, const QString &directory);
    ~E2eSealedBackupFile();
    E2eSealedBackupFile(const E2eSealedBackupFile &) = delete;
    E2eSealedBackupFile &operator=(const E2eSealedBackupFile &) = delete;

    // The next bytes of the export.
    void append(const char *data, qsizetype size);
    // Writes the tag; the blob is complete.
    void finish();

    [[nodiscard]] quint64 version() const { return _version; }
    // Characters of the blob text (its base64 length).
    [[nodiscard]] qsizetype blobChars() const;
    // Characters [seq * kBackupChunkChars, +kBackupChunkChars) of the blob text, read from the file.
    [[nodiscard]] QString chunk(qsizetype seq) const;
    // The whole blob text.
    [[nodiscard]] QString blob() const;

private:
    struct State;
    std::unique_ptr<State> _state;
    quint64 _version = 0;
};

// A stored blob received into a file of its bytes (base64-decoded as it comes) and opened from there. It is read
// exactly as `openBackupNow` reads the whole text and fails with the same errors; nothing of the export is handed
// on before the whole blob is authenticated. The file goes with the object; receiving, authenticating and
// reading the export may run on different threads, one after the other. All raise E2eException.
class E2eReceivedBackupFile : public E2eBlobSink {
public:
    // A new file in `directory`.
    explicit E2eReceivedBackupFile(const QString &directory);
    ~E2eReceivedBackupFile() override;
    E2eReceivedBackupFile(const E2eReceivedBackupFile &) = delete;
    E2eReceivedBackupFile &operator=(const E2eReceivedBackupFile &) = delete;

    void restart() override;
    void append(const QString &text) override;

    // Characters of blob text received.
    [[nodiscard]] qint64 chars() const;
    // One pass over the whole blob: checks the key, the text and the tag; returns the version.
    quint64 authenticate(const QString &backupKeyB64);
    // The export decrypted piece by piece from the file, once `authenticate` passed: each call fills up to `size`
    // bytes and gives how many, 0 at the end. The tag is checked again at the end, so a file changed meanwhile
    // raises instead of ending. Keeps the file alive.
    [[nodiscard]] std::function<qsizetype(char *data, qsizetype size)> exportReader(const QString &backupKeyB64) const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// `authenticate` on the thread pool.
[[nodiscard]] QCoro::Task<quint64> authenticateBackup(std::shared_ptr<E2eReceivedBackupFile> file, QString backupKeyB64);

// `E2eBackupClient::putChunked` for a blob of `length` characters whose chunk `seq` is `chunkAt(seq)` and
// whose whole text is `chunkAt(-1)` (asked for only when it fits in one chunk).
[[nodiscard]] QCoro::Task<bool> putBackupInChunks(const E2eBackupClient &client, qsizetype length,
                                                  std::function<QString(qsizetype seq)> chunkAt, QString id,
                                                  E2eBackupProgress onProgress, QString to, qint64 version);

// The same from a sealed file, one chunk in memory at a time.
[[nodiscard]] QCoro::Task<bool> putSealedBackup(const E2eBackupClient &client,
                                                std::shared_ptr<const E2eSealedBackupFile> sealed, QString id,
                                                E2eBackupProgress onProgress, QString to, qint64 version);

} // namespace ostrel
