// History backup and restore: the server keeps the whole history export sealed under the account's backup key;
// each device merges it before uploading the next version, so the devices of an account add to one backup.
// Also the history restore with the recovery phrase.
#include "data/network/e2e/xmpp_service_e2e_backup.h"

#include "crypto/e2e/e2e_account_keys.h"
#include "crypto/e2e/e2e_bytes.h"
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_keystore.h"
#include "crypto/e2e/e2e_pep.h"
#include "crypto/e2e/e2e_sealed_backup.h"
#include "crypto/e2e/e2e_secret_storage.h"
#include "data/local/chat_database.h"
#include "data/local/history_export.h"
#include "data/local/sqlite_db.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QDir>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace ostrel {

namespace {

// Writes to the history's tables (every message write, conversations added or removed) counted on the store's
// writer connection by temporary triggers. They vanish with the connection; the random epoch tells a new one.
struct HistoryMarker {
    // Drawn once when the counter row is created. If a store is reopened and its new counter
    // happens to reach the old value, say 5 and 5, the epochs still differ and the history counts
    // as changed.
    qint64 epoch = 0;
    // SQLite triggers fire per row, so an update touching three messages adds 3. The number is
    // only compared for equality, never read as a count of new messages.
    qint64 changes = 0;

    bool operator==(const HistoryMarker &) const = default;
};

// Can be run repeatedly: tables and triggers are created only if absent, and the insert adds its
// row only when the table is empty, so an existing count is never reset. The trigger bodies name
// the table without `temp.` because SQLite does not allow a qualified table name there.
constexpr auto kHistoryMarkerSetup =
    "CREATE TEMP TABLE IF NOT EXISTS ostrel_history_marker(epoch INTEGER NOT NULL, n INTEGER NOT NULL);"
    "INSERT INTO temp.ostrel_history_marker SELECT random(), 0"
    " WHERE NOT EXISTS (SELECT 1 FROM temp.ostrel_history_marker);"
    "CREATE TEMP TRIGGER IF NOT EXISTS ostrel_history_mi AFTER INSERT ON ChatMessage"
    " BEGIN UPDATE ostrel_history_marker SET n = n + 1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS ostrel_history_mu AFTER UPDATE ON ChatMessage"
    " BEGIN UPDATE ostrel_history_marker SET n = n + 1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS ostrel_history_md AFTER DELETE ON ChatMessage"
    " BEGIN UPDATE ostrel_history_marker SET n = n + 1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS ostrel_history_si AFTER INSERT ON ChatSession"
    " BEGIN UPDATE ostrel_history_marker SET n = n + 1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS ostrel_history_sd AFTER DELETE ON ChatSession"
    " BEGIN UPDATE ostrel_history_marker SET n = n + 1; END;";

// Installs the counter if needed and then reads it. The first call on a connection yields a fresh
// epoch with 0 changes; writes made before that call are not counted, so only two markers of the
// same epoch say anything about what happened between them.
QCoro::Task<HistoryMarker> readHistoryMarker(ChatDatabase &db)
{
    return db._read([](SqliteDb &c) {
        c.exec(kHistoryMarkerSetup);
        SqlStatement st = c.prepare("SELECT epoch, n FROM temp.ostrel_history_marker");
        HistoryMarker marker;
        if (st.step()) {
            marker.epoch = st.int64(0);
            marker.changes = st.int64(1);
        }
        st.reset();
        return marker;
    });
}

} // namespace

// Everything a backup needs beyond the keystore, created by `_backup()` on first use. The fields
// after the timers describe the last successful upload and the one in progress.
struct E2eBackup::BackupState {
    std::unique_ptr<E2eBackupClient> client;
    std::unique_ptr<QTimer> periodic;
    std::unique_ptr<QTimer> soon;
    // The history marker the last upload's export saw, the store and the key it went under.
    QPointer<ChatDatabase> store;
    // Empty until an upload succeeds, and empty again if the marker could not be read for that
    // upload. Either way the next periodic run cannot skip and does a full upload.
    std::optional<HistoryMarker> clean;
    // A hash is enough to notice that the key changed, so the key itself is not kept here between
    // runs.
    QByteArray cleanKeyHash;
    quint64 lastUploaded = 0;
    // The running upload; later callers wait for its end.
    bool running = false;
    // Replaced for each upload. Finishing it wakes the callers waiting on `finished`.
    std::unique_ptr<QPromise<void>> done;
    QFuture<void> finished;
};

E2eBackup::E2eBackup(E2eLayerBase base, Link link) : _base(std::move(base)), _link(std::move(link)) {}

E2eBackup::~E2eBackup() = default;

namespace {

// Trims first, so the same key with stray whitespace around it does not look like a new one and
// force an upload.
QByteArray keyFingerprint(const QString &backupKeyB64)
{
    return QCryptographicHash::hash(backupKeyB64.trimmed().toUtf8(), QCryptographicHash::Sha256);
}

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

// Creates the state on first use without starting either timer. Coroutines call this again after a
// suspension, once they have checked `alive`, instead of trusting an older reference.
E2eBackup::BackupState &E2eBackup::_backup()
{
    if (!_backupState) {
        _backupState = std::make_shared<BackupState>();
        auto &st = *_backupState;
        st.client = std::make_unique<E2eBackupClient>(_base.sendIqXmlFunction());
        st.periodic = std::make_unique<QTimer>();
        st.periodic->setInterval(kBackupPeriod);
        st.periodic->callOnTimeout([this] { _base.faces.spawn(_runE2eBackup(), QStringLiteral("[e2e]")); });
        st.soon = std::make_unique<QTimer>();
        st.soon->setSingleShot(true);
        st.soon->setInterval(kBackupSoon);
        st.soon->callOnTimeout([this] { _base.faces.spawn(_runE2eBackup(), QStringLiteral("[e2e]")); });
    }
    return *_backupState;
}

void E2eBackup::_scheduleE2eBackups()
{
    _backup().periodic->start();
}

// Starting a running single-shot timer restarts it, so a burst of calls leads to one backup,
// `kBackupSoon` after the last call.
void E2eBackup::_scheduleE2eBackupSoon()
{
    _backup().soon->start();
}

// Only prevents future timer runs; an upload already under way continues to its end.
void E2eBackup::stopE2eBackups()
{
    // Avoids creating the client and timers merely to stop them. The queries below also leave the
    // state uncreated.
    if (!_backupState)
        return;
    _backupState->periodic->stop();
    _backupState->soon->stop();
}

bool E2eBackup::backupPeriodicArmed() const
{
    return _backupState && _backupState->periodic->isActive();
}

std::optional<std::chrono::milliseconds> E2eBackup::backupSoonRemaining() const
{
    if (!_backupState || !_backupState->soon->isActive())
        return std::nullopt;
    return _backupState->soon->remainingTimeAsDuration();
}

bool E2eBackup::backupRunning() const
{
    return _backupState && _backupState->running;
}

// The run started by both timers. It does nothing without a backup key, skips when the history is
// unchanged, and logs errors instead of passing them on, as no caller waits for the result.
QCoro::Task<> E2eBackup::_runE2eBackup()
{
    const std::shared_ptr<bool> alive = _base.alive;
    auto read = _link.keystore->backupKey(_base.ownBareJid());
    std::optional<QString> key = co_await std::move(read);
    // `*alive` has to come first after each `co_await`: if it is false, `this` and its members are
    // gone and only locals may be used.
    if (!*alive || !key || key->trimmed().isEmpty())
        co_return;
    try {
        auto upload = _backupHistory(*key, {}, true);
        (void)co_await std::move(upload);
    } catch (const std::exception &e) {
        if (*alive)
            _log(true, QStringLiteral("[e2e] periodic backup failed: %1").arg(errorText(e)));
    }
    // Reached after success and failure alike. It touches only a local, so it needs no check of
    // `alive`.
    wipeText(*key);
}

// An explicit request: it never takes the unchanged shortcut, and exceptions reach the caller. The
// result is the uploaded version, or 0 when nothing was uploaded.
QCoro::Task<quint64> E2eBackup::backupHistoryToServer(QString backupKeyB64, std::function<void(int, int)> onProgress)
{
    auto upload = _backupHistory(std::move(backupKeyB64), onProgress, false);
    const quint64 version = co_await std::move(upload);
    co_return version;
}

// Lets one upload run at a time and decides whether one is needed. It returns 0 for a skipped or
// failed upload and when the layer went away; errors thrown by the upload are rethrown after the
// state is reset.
QCoro::Task<quint64> E2eBackup::_backupHistory(QString backupKeyB64, std::function<void(int, int)> onProgress,
                                             bool onlyWhenChanged)
{
    const std::shared_ptr<bool> alive = _base.alive;
    BackupState *st = &_backup();
    for (;;) {
        // One upload at a time: two uploads of the same next version would mix their chunks on the server.
        while (st->running) {
            // A copy is awaited because the next upload overwrites `finished`. Several callers may
            // wake together, hence the `while`: the first to continue sets `running` and the
            // others wait again.
            QFuture<void> finished = st->finished;
            co_await finished;
            if (!*alive)
                co_return quint64(0);
            st = &_backup();
        }
        ChatDatabase *db = _base.database();
        // The marker is worth reading only if the last upload used this same store and key.
        // Leaving the loop here means a full upload; with no store, `_uploadHistory` then throws.
        if (!onlyWhenChanged || !db || !st->clean || st->store != db || st->cleanKeyHash != keyFingerprint(backupKeyB64))
            break;
        // Stays empty if the read fails, which leads to an upload below: an unknown state is
        // treated as changed.
        std::optional<HistoryMarker> now;
        try {
            auto read = readHistoryMarker(*db);
            now = co_await std::move(read);
        } catch (const std::exception &) {
        }
        if (!*alive)
            co_return quint64(0);
        st = &_backup();
        // Another caller may have started an upload while the marker was being read, so go back
        // and wait for it, then compare against what it recorded.
        if (st->running)
            continue;
        // With a recorded count of 40, a current count of 40 in the same epoch skips the upload;
        // 41, or a different epoch, leaves the loop and uploads.
        if (!now || !st->clean || *now != *st->clean)
            break;
        // The merge and the upload are O(history); nothing written since the last export means nothing to add.
        ++backupRunsSkipped;
        _log(false, QStringLiteral("[e2e] backup unchanged since v%1 — nothing to upload").arg(st->lastUploaded));
        co_return quint64(0);
    }
    // There is no suspension between the last test of `running` and this line, so two coroutines
    // on the same thread cannot both get here. Adding a `co_await` in between would break that.
    st->running = true;
    st->done = std::make_unique<QPromise<void>>();
    st->done->start();
    st->finished = st->done->future();

    quint64 version = 0;
    std::exception_ptr error;
    try {
        auto upload = _uploadHistory(std::move(backupKeyB64), onProgress);
        version = co_await std::move(upload);
    } catch (...) {
        // Held back rather than thrown on, so that `running` is cleared and the waiters are
        // released first; otherwise one failed upload would block all later ones.
        error = std::current_exception();
    }
    if (!*alive)
        co_return quint64(0);
    st = &_backup();
    // Cleared before the promise finishes, since a woken waiter tests it at once. The promise is
    // moved out because such a waiter may start an upload that fills `st->done` again.
    st->running = false;
    const auto done = std::move(st->done);
    done->finish();
    if (error)
        std::rethrow_exception(error);
    co_return version;
}

// Merges the server's backup into the store, then exports, seals and uploads the result as the
// next version. It must run under the `running` guard of `_backupHistory`. A failed server read,
// merge or upload returns 0, while errors from export or sealing are thrown.
QCoro::Task<quint64> E2eBackup::_uploadHistory(QString backupKeyB64, std::function<void(int, int)> onProgress)
{
    const std::shared_ptr<bool> alive = _base.alive;
    const QString bare = _base.ownBareJid();
    ChatDatabase *db = _base.database();
    if (!db)
        throw E2eException(QStringLiteral("E2E: no message store for the history backup"));
    BackupState *st = &_backup();

    // 1-2. merge what the server holds, received into a file and read from there in two passes: the whole
    // blob is authenticated before any of it is imported
    auto received = std::make_shared<E2eReceivedBackupFile>(db->directory());
    auto fetch = st->client->getInto(newE2eIqId(), bare, *received);
    // An empty optional means the read failed. A successful read with no characters means that the
    // server holds no backup, in which case `base` stays 0 and the first version is 1.
    const std::optional<qint64> storedVersion = co_await std::move(fetch);
    if (!*alive)
        co_return quint64(0);
    if (!storedVersion) {
        // Unknown is not empty: uploading version 1 now could replace a backup this device never saw.
        _log(true, QStringLiteral("[e2e] backup read failed — skipping upload to avoid clobbering the server backup"));
        co_return quint64(0);
    }
    quint64 base = 0;
    if (received->chars() > 0) {
        QString failure;
        try {
            auto open = authenticateBackup(received, backupKeyB64);
            const quint64 opened = co_await std::move(open);
            if (!*alive)
                co_return quint64(0);
            auto merge = db->importBackupJsonFrom(received->exportReader(backupKeyB64));
            (void)co_await std::move(merge);
            // Takes the higher of the version inside the sealed blob and the one the server
            // reports, so the next one exceeds both: 5 and 9 give 10. A negative reported version
            // is raised to 0 before the cast, which would otherwise turn -1 into a huge number.
            base = std::max(opened, quint64(std::max<qint64>(*storedVersion, 0)));
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
        if (!*alive)
            co_return quint64(0);
        // Tests for null, not for empty: an exception with an empty text still yields a non-null
        // string and must still stop the upload.
        if (!failure.isNull()) {
            _log(true, QStringLiteral("[e2e] merge-before-backup failed (%1) — skipping upload to avoid clobbering "
                                      "the server backup")
                           .arg(failure));
            co_return quint64(0);
        }
    }
    // Drops the received backup before the export writes its own file, as the merge no longer
    // needs it.
    received.reset();
    std::optional<HistoryMarker> atExport;
    try {
        // Read after the merge, so the merge's own writes do not count as new, and before the
        // export, so a message written during the export raises the count above this marker and
        // triggers another upload. Reading it after the export could record a message as saved
        // that the export had missed.
        auto read = readHistoryMarker(*db);
        atExport = co_await std::move(read);
    } catch (const std::exception &e) {
        // Not fatal: the upload goes ahead, and the empty marker stored with it only prevents the
        // next run from being skipped.
        _log(true, QStringLiteral("[e2e] history change marker unavailable: %1").arg(errorText(e)));
    }
    if (!*alive)
        co_return quint64(0);

    // 3-5. export and seal, piece by piece into a file of sealed bytes: the history is never held whole
    const quint64 version = base + 1;
    auto sealed = std::make_shared<E2eSealedBackupFile>(backupKeyB64, version, db->directory());
    // The callback shares ownership of the file, so the file stays valid for as long as the export
    // may still deliver pieces.
    auto exporting = exportHistoryTo(
        *db, [sealed](const QByteArray &piece) { sealed->append(piece.constData(), piece.size()); });
    (void)co_await std::move(exporting);
    if (!*alive)
        co_return quint64(0);
    sealed->finish();

    // 6-7. upload, one chunk read from the file at a time
    st = &_backup();
    auto put = putSealedBackup(*st->client, sealed, newE2eIqId(), onProgress, bare, qint64(version));
    const bool ok = co_await std::move(put);
    if (!*alive)
        co_return quint64(0);
    // The recorded marker is left as it was, so the history still differs from it, or has none to
    // match, and a later run can try again.
    if (!ok) {
        _log(true, QStringLiteral("[e2e] backup upload of v%1 failed").arg(version));
        co_return quint64(0);
    }
    st = &_backup();
    // Recorded only after the server accepted the upload, and all four together: the skip test is
    // valid only for this marker with this store and key.
    st->clean = atExport;
    st->store = db;
    st->cleanKeyHash = keyFingerprint(backupKeyB64);
    st->lastUploaded = version;
    _log(false, QStringLiteral("[e2e] history backup v%1 uploaded (%2 chunks)")
                    .arg(version)
                    .arg(std::max<qsizetype>(backupChunkCount(sealed->blobChars()), 1)));
    co_return version;
}

// Fetches, authenticates and imports the server's backup without uploading anything. The known
// failures come back as a reason with 0 rows; a missing store or an error during the import is
// thrown.
QCoro::Task<E2eHistoryRestore> E2eBackup::restoreHistoryFromServer(QString backupKeyB64, quint64 minVersion)
{
    const std::shared_ptr<bool> alive = _base.alive;
    const QString bare = _base.ownBareJid();
    // Received into a file and read from there in two passes, as the merge before an upload.
    ChatDatabase *store = _base.database();
    auto received = std::make_shared<E2eReceivedBackupFile>(store ? store->directory() : QDir::tempPath());
    auto fetch = _backup().client->getInto(newE2eIqId(), bare, *received);
    const std::optional<qint64> storedVersion = co_await std::move(fetch);
    // A failed read, an empty answer and a layer that is gone all report `noBackup`, so that value
    // does not prove the server has none.
    if (!*alive || !storedVersion || received->chars() == 0)
        co_return E2eHistoryRestore{E2eLinkFailure::noBackup, 0};

    quint64 version = 0;
    try {
        auto open = authenticateBackup(received, backupKeyB64);
        // The whole blob is authenticated before the import starts, so a damaged or wrongly keyed
        // backup adds no rows to the store.
        version = co_await std::move(open);
    } catch (const std::exception &e) {
        if (*alive)
            _log(true, QStringLiteral("[e2e] history restore: decrypt failed: %1").arg(errorText(e)));
        co_return E2eHistoryRestore{E2eLinkFailure::decrypt, 0};
    }
    if (!*alive)
        co_return E2eHistoryRestore{E2eLinkFailure::noBackup, 0};
    // Compares the version from the authenticated blob, not the one the server reports beside it.
    // With a minimum of 5, version 4 is refused and 5 is accepted; a minimum of 0 turns the check
    // off.
    if (minVersion >= 1 && version < minVersion) {
        _log(true, QStringLiteral("[e2e] history restore: server blob v%1 is older than the expected v%2 — rejecting")
                       .arg(version)
                       .arg(minVersion));
        co_return E2eHistoryRestore{E2eLinkFailure::stale, 0};
    }
    // Looked up again because the store may have changed during the suspensions above. The earlier
    // lookup only chose the directory for the received file, where a null store was acceptable.
    ChatDatabase *db = _base.database();
    if (!db)
        throw E2eException(QStringLiteral("E2E: no message store for the history restore"));
    auto import = db->importBackupJsonFrom(received->exportReader(backupKeyB64));
    const int rows = co_await std::move(import);
    co_return E2eHistoryRestore{E2eLinkFailure::none, rows};
}

// Opens the account's secret storage with the phrase, takes the backup key from it and restores
// the history with that key. The recovered keys stay in locals and are not written to the keystore
// here.
QCoro::Task<qint64> E2eBackup::restoreFromRecoveryPhrase(QString phrase)
{
    const std::shared_ptr<bool> alive = _base.alive;
    const QString bare = _base.ownBareJid();
    auto fetch = _link.secretStorage().get(newE2eIqId(), bare);
    const E2eStoredBlob stored = co_await std::move(fetch);
    if (!*alive || stored.blob.isEmpty())
        co_return qint64(0);
    // A phrase that does not open the secret storage raises to the caller; nothing is stored either way.
    auto open = openSecretStorage(normalizedRecoveryPhrase(phrase), stored.blob);
    E2eAccountKeys keys = co_await std::move(open);
    // The restore needs only the backup key, so this one is wiped before the next suspension.
    wipeText(keys.msk);
    if (!*alive)
        co_return qint64(0);
    // The minimum is 0 because a phrase carries no expected version, so a backup of any version is
    // accepted.
    auto restore = restoreHistoryFromServer(keys.bk, 0);
    const E2eHistoryRestore result = co_await std::move(restore);
    wipeText(keys.bk);
    // Only the row count is passed on: a missing backup and one that cannot be decrypted both come
    // out as 0, the same as an import that added nothing.
    co_return qint64(result.rows);
}

} // namespace ostrel
