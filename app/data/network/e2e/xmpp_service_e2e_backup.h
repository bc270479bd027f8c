// The encryption layer's history backup: the whole history export sealed under the account's backup key on
// the server, uploaded now and then and after changes, and restored from there.
#pragma once

#include "crypto/e2e/e2e_backup.h"
#include "data/network/e2e/e2e_layer_base.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class E2eKeystore;
class E2eSecretStorageClient;

// What the backup takes from the bootstrap: the keychain and the secret-storage client.
struct E2eBackupLink {
    E2eKeystore *keystore = nullptr;
    std::function<E2eSecretStorageClient &()> secretStorage;
};

class E2eBackup {
public:
    using Link = E2eBackupLink;
    static constexpr std::chrono::milliseconds kBackupPeriod{300000};
    static constexpr std::chrono::milliseconds kBackupSoon{20000};

    E2eBackup(E2eLayerBase base, Link link);
    ~E2eBackup();

    // Merges the server's backup into the store, then uploads the whole history as the next version; the
    // version uploaded, or 0. One upload at a time: a second caller waits for the running one.
    QCoro::Task<quint64> backupHistoryToServer(QString backupKeyB64,
                                               std::function<void(int done, int total)> onProgress = {});
    QCoro::Task<E2eHistoryRestore> restoreHistoryFromServer(QString backupKeyB64, quint64 minVersion = 0);
    // Rows imported from the server backup under the backup key the phrase opens; a phrase that does not open
    // the secret storage raises. Nothing is stored in the keystore.
    QCoro::Task<qint64> restoreFromRecoveryPhrase(QString phrase);
    void _scheduleE2eBackups();
    void _scheduleE2eBackupSoon();
    QCoro::Task<> _runE2eBackup();
    // Stops both backup timers (the account goes away); scheduling starts them again.
    void stopE2eBackups();
    [[nodiscard]] bool backupPeriodicArmed() const;
    [[nodiscard]] std::optional<std::chrono::milliseconds> backupSoonRemaining() const;
    [[nodiscard]] bool backupRunning() const;
    // Timer runs that found nothing changed since the last upload, for observers.
    int backupRunsSkipped = 0;

private:
    struct BackupState;
    BackupState &_backup();
    QCoro::Task<quint64> _backupHistory(QString backupKeyB64, std::function<void(int, int)> onProgress,
                                        bool onlyWhenChanged);
    QCoro::Task<quint64> _uploadHistory(QString backupKeyB64, std::function<void(int, int)> onProgress);
    void _log(bool warning, const QString &line) const { _base.log(warning, line); }

    E2eLayerBase _base;
    Link _link;
    std::shared_ptr<BackupState> _backupState;
};

} // namespace ostrel
