// The history backup sealed while the export streams in, and its upload from there: neither the export nor
// the blob is ever held whole. The blob is the one of e2e_backup.h, byte for byte.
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
