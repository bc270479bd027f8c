// Encryption bootstrap: this device's crypto account and id, the account keys (new, from the keychain, or
// opened with the recovery phrase), then the keys published and the history restored.
#include "data/network/e2e/xmpp_service_e2e_bootstrap.h"

#include "crypto/e2e/e2e_aes_gcm.h"
#include "crypto/e2e/e2e_bytes.h"
#include "crypto/e2e/e2e_device_list.h"
#include "crypto/e2e/e2e_keystore.h"
#include "crypto/e2e/e2e_pep.h"
#include "crypto/e2e/e2e_secret_storage.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/network/e2e/xmpp_service_e2e_backup.h"
#include "data/network/e2e/xmpp_service_e2e_peers.h"
#include "data/network/e2e/xmpp_service_e2e_resend.h"
#include "data/network/host/push_bridge.h"

#include <chrono>

namespace ostrel {

namespace {

// Turns an account's stored state into a working encryption layer. ensureE2eBootstrapped gets the
// pickle key and phrase from the keystore and hands them to bootstrapE2e, which runs
// _bootstrapSteps one at a time and logs what it throws. The steps must keep their order: crypto
// account, sessions, attach, account keys, publishing, keychain, history. Each coroutine copies
// the shared alive flag and checks it after waiting, because the object may be gone by then.
// submitRecoveryPhrase checks a typed phrase and then runs the same path again.
QString errorText(const std::exception &e)
{
    // A keystore read failure carries its text in message(), so it is picked out by type; other
    // exceptions give what(), read as UTF-8.
    if (const auto *k = dynamic_cast<const E2eKeystoreReadException *>(&e))
        return k->message();
    return QString::fromUtf8(e.what());
}

} // namespace

// Takes ownership of the keystore. An empty spawner is replaced by one that calls
// E2eWorker::spawn, so _spawner can be called without a check.
E2eBootstrap::E2eBootstrap(E2eLayerBase base, std::unique_ptr<E2eKeystore> keystore, E2eWorkerSpawner spawner,
                           Link link)
    : _base(std::move(base)),
      _spawner(spawner ? std::move(spawner)
                       : E2eWorkerSpawner([](QString key) { return E2eWorker::spawn(std::move(key)); })),
      _link(std::move(link)),
      _keystore(std::move(keystore))
{
}

// Defined here because the header only forward-declares the keystore, worker and client types, and
// unique_ptr needs them complete to destroy them.
E2eBootstrap::~E2eBootstrap() = default;

// Gets the pickle key in three tries: this profile's own item, then the shared item if it proves
// to fit, then a fresh random one. A deferral clears _bootstrapEnsured again, so a later call
// starts over.
QCoro::Task<> E2eBootstrap::ensureE2eBootstrapped()
{
    if (_bootstrapEnsured)
        co_return;
    // Set before the first wait, so a second call that arrives while this one is suspended returns
    // at once instead of creating a second key.
    _bootstrapEnsured = true;
    const std::shared_ptr<bool> alive = _base.alive;
    const QString bare = _base.ownBareJid();
    try {
        std::optional<QString> pickleKey;
        try {
            auto read = _keystore->pickleKeyStrict(bare);
            pickleKey = co_await std::move(read);
        } catch (const E2eKeystoreReadException &e) {
            if (!*alive)
                co_return;
            _log(true, QStringLiteral("[e2e] keystore unavailable (%1) — deferring bootstrap for %2").arg(e.message(), bare));
            // An unreadable keychain is not the same as a missing item. Going on as if the key
            // were missing would make a new one, under which the stored account pickle would not
            // open.
            _bootstrapEnsured = false;
            co_return;
        }
        if (!*alive)
            co_return;
        // Only a named profile whose own item is missing gets here; the default one goes straight
        // on to making a key.
        if (!pickleKey && !_keystore->instanceProfile().isEmpty()) {
            // A profile started before each profile had its own items: the account's shared items are taken
            // over only when this profile's stored device opens under them, so no profile takes another's.
            auto adopt = _adoptSharedPickleKey(bare);
            pickleKey = co_await std::move(adopt);
            if (!*alive)
                co_return;
        }
        if (!pickleKey) {
            // 32 random bytes become 44 base64 characters. The raw buffer is wiped as soon as the
            // text form exists.
            QByteArray random = secureRandomBytes(32);
            const QString fresh = QString::fromLatin1(random.toBase64());
            wipeBytes(random);
            auto write = _keystore->setPickleKey(bare, fresh);
            const bool stored = co_await std::move(write);
            if (!*alive)
                co_return;
            // An account pickled under a key that did not reach the keychain could never be restored.
            if (!stored) {
                _log(true, QStringLiteral("[e2e] pickle key not stored — deferring bootstrap for %1").arg(bare));
                _bootstrapEnsured = false;
                co_return;
            }
            pickleKey = fresh;
        }
        // The phrase is optional: without one, _bootstrapSteps falls back on the account keys in
        // the keychain or makes new ones.
        auto readPhrase = _keystore->recoveryPhrase(bare);
        const std::optional<QString> phrase = co_await std::move(readPhrase);
        if (!*alive)
            co_return;
        auto run = bootstrapE2e(*pickleKey, phrase);
        co_await std::move(run);
    } catch (const std::exception &e) {
        if (*alive)
            _log(true, QStringLiteral("[e2e] ensure bootstrap failed: %1").arg(errorText(e)));
    }
}

// Proves the shared key by trial: a worker is started under it and must restore this profile's
// stored account. Without a shared key, a stored device or a successful restore the result is
// none, and the caller makes a fresh key.
QCoro::Task<std::optional<QString>> E2eBootstrap::_adoptSharedPickleKey(QString bare)
{
    const std::shared_ptr<bool> alive = _base.alive;
    auto readShared = _keystore->sharedPickleKey(bare);
    const std::optional<QString> shared = co_await std::move(readShared);
    if (!*alive || !shared)
        co_return std::nullopt;
    auto readIdentity = _base.database()->getDeviceIdentity(bare);
    const std::optional<DeviceIdentity> stored = co_await std::move(readIdentity);
    if (!*alive || !stored)
        co_return std::nullopt;
    // Declared outside the try block so that a worker that passed the trial can be kept below; on
    // the other exits it is destroyed with this frame.
    std::unique_ptr<E2eWorker> trial;
    try {
        auto spawn = _spawner(*shared);
        trial = co_await std::move(spawn);
        if (!*alive)
            co_return std::nullopt;
        auto restore = trial->restoreAccount(stored->accountPickleEnc);
        co_await std::move(restore);
    } catch (const E2eException &) {
        // The pickle did not open under the shared key, so the items are left alone. Exceptions of
        // other types pass on to ensureE2eBootstrapped, which logs them.
        co_return std::nullopt;
    }
    if (!*alive)
        co_return std::nullopt;
    // The copy comes after the proof; copying first would leave this profile holding a key that
    // does not open its device.
    auto adopt = _keystore->adoptSharedItems(bare);
    const bool adopted = co_await std::move(adopt);
    if (!*alive || !adopted)
        co_return std::nullopt;
    _log(false, QStringLiteral("[e2e] this profile's device keeps its identity under items of its own for %1").arg(bare));
    // The trial worker already runs under the right key, so it is kept and _bootstrapSteps skips
    // its own spawn. The account is restored in it once more there to get the identity keys.
    if (!_worker)
        _worker = std::move(trial);
    co_return shared;
}

// Guards _bootstrapSteps against overlapping runs. A call made during a run returns immediately
// and does not wait for that run's result.
QCoro::Task<> E2eBootstrap::bootstrapE2e(QString pickleKey, std::optional<QString> phrase)
{
    if (_bootstrapRunning)
        co_return;
    _bootstrapRunning = true;
    const std::shared_ptr<bool> alive = _base.alive;
    try {
        auto steps = _bootstrapSteps(std::move(pickleKey), std::move(phrase));
        co_await std::move(steps);
    } catch (const std::exception &e) {
        if (*alive)
            _log(true, QStringLiteral("[e2e] bootstrap failed: %1").arg(errorText(e)));
    }
    // Reached after success and after a logged failure alike, so one failed run does not block the
    // next. The steps that defer have already cleared the flag; clearing it twice changes nothing.
    if (*alive)
        _bootstrapRunning = false;
}

// Each step relies on the ones before it, and an early return leaves the later ones undone.
// Exceptions end in bootstrapE2e. The members made here (worker, clients) survive a deferred run
// and are used again by the next.
QCoro::Task<> E2eBootstrap::_bootstrapSteps(QString pickleKey, std::optional<QString> phrase)
{
    const std::shared_ptr<bool> alive = _base.alive;
    ChatDatabase *db = _base.database();
    const QString bare = _base.ownBareJid();

    // 2. worker and clients
    if (!_worker) {
        auto spawn = _spawner(pickleKey);
        std::unique_ptr<E2eWorker> worker = co_await std::move(spawn);
        if (!*alive)
            co_return;
        // Stored only after the alive check; until then the worker belongs to this frame and goes
        // away with it.
        _worker = std::move(worker);
    }
    if (!_secretStorage)
        _secretStorage = std::make_unique<E2eSecretStorageClient>(_base.sendIqXmlFunction());
    if (!_otkClient)
        _otkClient = std::make_unique<E2eOtkClient>(_base.sendIqXmlFunction());
    // A borrowed pointer for the calls below; _worker keeps the ownership, and attachE2e compares
    // against it.
    E2eWorker *worker = _worker.get();

    // 3. this device's account
    std::optional<qint64> droppedDevice;
    E2eIdentityKeys identityKeys;
    qint64 deviceId = 0;
    auto readIdentity = db->getDeviceIdentity(bare);
    const std::optional<DeviceIdentity> stored = co_await std::move(readIdentity);
    if (!*alive)
        co_return;
    bool fresh = !stored.has_value();
    if (stored) {
        std::optional<QString> restoreError;
        try {
            auto restore = worker->restoreAccount(stored->accountPickleEnc);
            identityKeys = co_await std::move(restore);
            deviceId = stored->deviceId;
        } catch (const E2eException &e) {
            // The error is kept as text because C++ does not allow co_await inside a catch
            // handler, and the clean-up below has to wait for the database.
            restoreError = e.message();
        }
        if (!*alive)
            co_return;
        if (restoreError) {
            _log(true, QStringLiteral("[e2e] account restore failed (%1) — re-provisioning this device").arg(*restoreError));
            // The old id is remembered so that publishing the device list can name it as one to
            // drop, once the new account has an id of its own.
            droppedDevice = stored->deviceId;
            auto dropIdentity = db->deleteDeviceIdentity(bare);
            co_await std::move(dropIdentity);
            auto dropDevice = db->deletePeerDevice(bare, stored->deviceId);
            co_await std::move(dropDevice);
            // Olm sessions are tied to the identity keys of the account that made them, so none of
            // them can go on under the new account.
            auto dropSessions = db->deleteAllOlmSessions();
            co_await std::move(dropSessions);
            if (!*alive)
                co_return;
            fresh = true;
        }
    }
    // True in two cases: no device was ever stored, or the stored one could not be restored and
    // has just been deleted.
    if (fresh) {
        auto create = worker->createAccount();
        identityKeys = co_await std::move(create);
        if (!*alive)
            co_return;
        deviceId = _newDeviceId();
        // The id and pickle are saved before anything is attached or published, so the next start
        // finds the same device instead of making another.
        auto save = _saveFreshDeviceIdentity(deviceId, worker);
        co_await std::move(save);
        if (!*alive)
            co_return;
    }

    // 4. sessions and attach
    _ownCurveCache = identityKeys.curve25519;
    // Sessions go into the worker before attachE2e hands it out, since messages read from then on
    // may need them.
    auto restoreSessions = _restoreE2eSessions(worker);
    co_await std::move(restoreSessions);
    if (!*alive)
        co_return;
    // Attached before the account keys are settled, so a device that still needs a link, or cannot
    // reach the secret storage, already has its worker in use.
    attachE2e(deviceId, worker);

    // 5. secret storage
    auto readSecret = _secretStorage->getOrNull(newE2eIqId(), bare);
    const std::optional<E2eStoredBlob> secret = co_await std::move(readSecret);
    if (!*alive)
        co_return;
    // No value means the read failed, while an empty blob means nothing is stored. Taking a
    // failure for emptiness would lead to the branch that puts a new blob over the account's
    // existing one.
    if (!secret) {
        _log(true, QStringLiteral("[e2e] secret storage read failed — deferring bootstrap for %1").arg(bare));
        _bootstrapEnsured = false;
        _bootstrapRunning = false;
        co_return;
    }
    _log(false, QStringLiteral("[e2e] secret GET -> version=%1 blobLen=%2 bare=%3 phrase=%4")
                    .arg(secret->version)
                    .arg(secret->blob.size())
                    .arg(bare, phrase ? QStringLiteral("true") : QStringLiteral("false")));

    // 6. account keys
    E2eAccountKeys keys;
    // Three cases follow. A blob without a phrase needs both keys from the keychain; a blob with a
    // phrase is opened with it; no blob means this device fills the storage, with kept keys if it
    // has them and new ones if not.
    if (!secret->blob.isEmpty() && !phrase) {
        auto readMsk = _keystore->msk(bare);
        const std::optional<QString> msk = co_await std::move(readMsk);
        if (!*alive)
            co_return;
        auto readBk = _keystore->backupKey(bare);
        const std::optional<QString> bk = co_await std::move(readBk);
        if (!*alive)
            co_return;
        // One key without the other is not enough: the master key signs and the backup key opens
        // the history, so a half pair asks for a link too.
        if (!msk || !bk) {
            _log(true, QStringLiteral("[e2e] no recovery phrase on this device — link it or enter the phrase to join %1")
                           .arg(bare));
            // submitRecoveryPhrase reads this flag after its run to tell that the device is still
            // not provisioned.
            _linkRequired = true;
            attachE2e(deviceId, worker);
            _base.emitState(E2eNeedsLinkEvent{});
            _bootstrapRunning = false;
            co_return;
        }
        keys.msk = *msk;
        keys.bk = *bk;
        // The public key always follows from the seed; a stored one that differs is not used.
        keys.mskPub = masterPublicKeyFromSeed(*msk);
    } else if (!secret->blob.isEmpty()) {
        auto open = openSecretStorage(*phrase, secret->blob);
        keys = co_await std::move(open);
        if (!*alive)
            co_return;
        // Surrounding whitespace in the stored public key is tolerated, any other difference is
        // not. The throw ends the run before anything is published.
        if (masterPublicKeyFromSeed(keys.msk) != keys.mskPub.trimmed())
            throw E2eException(QStringLiteral("E2E: master public key in secret storage does not match its seed"));
    } else {
        // Keys kept from a start whose secret-storage put did not go through are used again, so the phrase
        // already shown still opens them and peers see no key change.
        auto readKeptMsk = _keystore->msk(bare);
        const std::optional<QString> keptMsk = co_await std::move(readKeptMsk);
        if (!*alive)
            co_return;
        auto readKeptBk = _keystore->backupKey(bare);
        const std::optional<QString> keptBk = co_await std::move(readKeptBk);
        if (!*alive)
            co_return;
        // The pair is used whole or not at all: if either key is missing or empty, both are made
        // anew.
        const bool kept = keptMsk && keptBk && !keptMsk->isEmpty() && !keptBk->isEmpty();
        if (kept) {
            keys.msk = *keptMsk;
            keys.bk = *keptBk;
            keys.mskPub = masterPublicKeyFromSeed(*keptMsk);
            _log(true, QStringLiteral("[e2e] secret storage empty — storing the kept account keys for %1").arg(bare));
        } else {
            auto make = newAccountKeys();
            keys = co_await std::move(make);
            if (!*alive)
                co_return;
        }
        auto readOwn = db->getAccountIdentity(bare);
        std::optional<AccountIdentity> own = co_await std::move(readOwn);
        if (!*alive)
            co_return;
        // Storage is empty, yet an earlier account key is on record here and differs from the one
        // about to be used. The devices stored under the former key are cleared and the list
        // version starts again at 0. With no record, or the same key, nothing is touched.
        if (own && !own->mskPublic.isEmpty() && own->mskPublic != keys.mskPub) {
            auto clear = db->clearPeerDevices(bare);
            co_await std::move(clear);
            own->deviceListVersion = 0;
            auto save = db->saveAccountIdentity(*own);
            co_await std::move(save);
            if (!*alive)
                co_return;
            _log(true, QStringLiteral("[e2e] server identity reset detected for %1 — cleared stale local devices").arg(bare));
        }
        if (!kept) {
            // Into the keychain before the phrase is shown: whatever happens next, these keys are the ones.
            auto storeMsk = _keystore->setMsk(bare, keys.msk);
            co_await std::move(storeMsk);
            if (!*alive)
                co_return;
            auto storeBk = _keystore->setBackupKey(bare, keys.bk);
            co_await std::move(storeBk);
            if (!*alive)
                co_return;
        }
        QString usePhrase;
        // A phrase already at hand seals the storage without a new one being shown. This is also
        // how a start after a failed put keeps the phrase the user has seen.
        if (phrase) {
            usePhrase = *phrase;
        } else {
            usePhrase = generateRecoveryPhrase();
            // Stored before the event goes out, so a phrase shown to the user is one the next
            // start can look up again.
            auto storePhrase = _keystore->setRecoveryPhrase(bare, usePhrase);
            co_await std::move(storePhrase);
            if (!*alive)
                co_return;
            _log(false, QStringLiteral("[e2e] generated a new recovery phrase for %1").arg(bare));
            KeyBackupRequiredEvent event;
            event.body = usePhrase;
            _base.emitState(event);
        }
        // The blob binds the keys to this phrase: openSecretStorage with the same phrase gives
        // them back, here or on another device.
        auto seal = sealSecretStorage(keys, usePhrase);
        const QString blob = co_await std::move(seal);
        if (!*alive)
            co_return;
        auto put = _secretStorage->put(blob, newE2eIqId(), bare);
        const bool stored = co_await std::move(put);
        if (!*alive)
            co_return;
        if (!stored) {
            // Nothing is published under keys that no phrase could recover; the next start puts them again.
            _log(true, QStringLiteral("[e2e] secret storage put failed — keeping the account keys, deferring bootstrap "
                                      "for %1").arg(bare));
            // Both flags are cleared so a later call can run. That run finds the phrase and both
            // keys in the keychain, takes the kept branch and tries the put again with the same
            // keys.
            _bootstrapEnsured = false;
            _bootstrapRunning = false;
            co_return;
        }
    }
    // Derived from the seed once more for all three cases, so the key that goes into the device
    // list cannot differ from the seed that signs it.
    _ownMskPub = masterPublicKeyFromSeed(keys.msk);
    keys.mskPub = _ownMskPub;

    // 7. publish
    auto publishKeys = _publishBundleAndOtks(worker, deviceId);
    co_await std::move(publishKeys);
    if (!*alive)
        co_return;
    // Empty unless the account was replaced in this run; then it holds the one old id.
    QSet<qint64> drop;
    if (droppedDevice)
        drop.insert(*droppedDevice);
    auto publishList = _publishOwnDeviceList(identityKeys.curve25519, deviceId, identityKeys.ed25519, keys, drop);
    (void)co_await std::move(publishList);
    if (!*alive)
        co_return;
    auto subscribe = _link.peers->subscribeE2eDeviceList(bare);
    co_await std::move(subscribe);
    if (!*alive)
        co_return;

    // 8. account keys into the keychain
    auto storeMsk = _keystore->setMsk(bare, keys.msk);
    co_await std::move(storeMsk);
    // Signing out while the keychain answers destroys the layer and its keystore.
    if (!*alive)
        co_return;
    auto storeBk = _keystore->setBackupKey(bare, keys.bk);
    co_await std::move(storeBk);
    if (!*alive)
        co_return;
    _linkRequired = false;

    // 9. history backup
    _link.backup->_scheduleE2eBackups();
    // The restore has a try block of its own: the keys are already published and stored, so a
    // failed restore is logged and the bootstrap still finishes.
    try {
        auto restore = _link.backup->restoreHistoryFromServer(keys.bk);
        const E2eHistoryRestore restored = co_await std::move(restore);
        if (!*alive)
            co_return;
        if (restored.rows > 0)
            _log(false, QStringLiteral("[e2e] restored %1 history rows").arg(restored.rows));
    } catch (const std::exception &e) {
        if (!*alive)
            co_return;
        _log(true, QStringLiteral("[e2e] history restore failed: %1").arg(QString::fromUtf8(e.what())));
    }
    // Scheduled whether or not the restore worked.
    _link.backup->_scheduleE2eBackupSoon();
    _log(false, QStringLiteral("[e2e] bootstrap done device=%1").arg(deviceId));
}

// A client set before the bootstrap is kept, because _bootstrapSteps makes one only when there is
// none. The previous client is destroyed here.
void E2eBootstrap::useSecretStorageClient(std::unique_ptr<E2eSecretStorageClient> client)
{
    _secretStorage = std::move(client);
}

// Records the device id and, if the worker is the one held here, lets the other parts start using
// it. It can run more than once in a bootstrap, as on the path that asks for a link.
void E2eBootstrap::attachE2e(qint64 deviceId, E2eWorker *worker)
{
    _deviceId = deviceId;
    if (worker != _worker.get())
        return;
    // Replaces the client made earlier, so a pointer taken from otkClient() before this call must
    // not be used after it.
    _otkClient = std::make_unique<E2eOtkClient>(_base.sendIqXmlFunction());
    _link.attached(*worker);
    _link.resend->_startDecryptRetryTimer();
    // Started without waiting for it, and after _deviceId is set, since the push registration is
    // to go with the device.
    _base.faces.spawn(_base.faces.reregisterPushWithDevice(), QStringLiteral("[push]"));
}

// Restores row by row, so one bad session costs only itself. With no rows it returns without a log
// line.
QCoro::Task<> E2eBootstrap::_restoreE2eSessions(E2eWorker *worker)
{
    const std::shared_ptr<bool> alive = _base.alive;
    auto read = _base.database()->getAllOlmSessions();
    const QList<OlmSession> rows = co_await std::move(read);
    if (!*alive || rows.isEmpty())
        co_return;
    int restored = 0;
    for (const OlmSession &row : rows) {
        try {
            // Thrown into the handler just below, so an incomplete row is logged and skipped like
            // one the worker refuses. With three rows, one of them lacking its pickle, the last
            // line reads 2/3.
            if (row.bareJid.isEmpty() || row.deviceId == 0 || row.sessionPickleEnc.isEmpty())
                throw E2eException(QStringLiteral("E2E: session row incomplete"));
            auto restore = worker->restoreSession(row.bareJid, row.deviceId, row.sessionPickleEnc, row.lastUsed,
                                                  row.lastDecryptedAt);
            (void)co_await std::move(restore);
            ++restored;
        } catch (const std::exception &e) {
            if (!*alive)
                co_return;
            _log(true, QStringLiteral("[e2e] session restore failed for %1/%2: %3")
                           .arg(row.bareJid)
                           .arg(row.deviceId)
                           .arg(QString::fromUtf8(e.what())));
        }
        if (!*alive)
            co_return;
    }
    _log(false, QStringLiteral("[e2e] restored %1/%2 Olm sessions").arg(restored).arg(rows.size()));
}

// Pickles the account the worker has just created and stores it with its id. It must follow
// createAccount on the same worker.
QCoro::Task<> E2eBootstrap::_saveFreshDeviceIdentity(qint64 deviceId, E2eWorker *worker)
{
    const std::shared_ptr<bool> alive = _base.alive;
    auto persist = worker->persistAccount();
    const QString pickle = co_await std::move(persist);
    if (!*alive)
        co_return;
    DeviceIdentity identity;
    identity.jid = _base.ownBareJid();
    identity.deviceId = deviceId;
    identity.accountPickleEnc = pickle;
    identity.pickleVersion = QLatin1String(kPickleFormat);
    // The account keys are settled only in a later step, so nothing can have signed this device
    // yet.
    identity.signedByMsk = false;
    auto save = _base.database()->saveDeviceIdentity(identity);
    co_await std::move(save);
}

qint64 E2eBootstrap::_newDeviceId() const
{
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // The remainder is 0 to 2147483646, so the id is 1 to 2147483647: positive, within a signed
    // 32-bit integer and never 0, which _restoreE2eSessions takes for a missing id. For example,
    // 5000000000 microseconds leave 705032706 and give 705032707.
    return micros % 2147483647 + 1;
}

// Asks the keychain rather than the flags, so it also holds for keys stored in an earlier run.
QCoro::Task<bool> E2eBootstrap::isE2eProvisioned()
{
    const std::shared_ptr<bool> alive = _base.alive;
    const QString bare = _base.ownBareJid();
    auto readMsk = _keystore->msk(bare);
    const std::optional<QString> msk = co_await std::move(readMsk);
    if (!*alive)
        co_return false;
    auto readBk = _keystore->backupKey(bare);
    const std::optional<QString> bk = co_await std::move(readBk);
    // Only locals are read here, so the alive flag need not be checked again.
    co_return msk.has_value() && bk.has_value();
}

} // namespace ostrel

namespace ostrel {

// Tests the phrase against the server's blob first, then stores it and runs the bootstrap again.
// False covers an empty phrase, empty storage, a phrase that does not open it, and a run that ends
// without both keys.
QCoro::Task<bool> E2eBootstrap::submitRecoveryPhrase(QString typed)
{
    const QString phrase = normalizedRecoveryPhrase(typed);
    if (phrase.isEmpty())
        co_return false;
    const std::shared_ptr<bool> alive = _base.alive;
    const QString bare = _base.ownBareJid();
    if (!_secretStorage)
        _secretStorage = std::make_unique<E2eSecretStorageClient>(_base.sendIqXmlFunction());
    auto fetch = _secretStorage->get(newE2eIqId(), bare);
    const E2eStoredBlob stored = co_await std::move(fetch);
    if (!*alive || stored.blob.isEmpty())
        co_return false;
    try {
        // Opened only as a test; the keys are discarded, and the bootstrap opens the blob again
        // with the stored phrase.
        auto open = openSecretStorage(phrase, stored.blob);
        (void)co_await std::move(open);
    } catch (const std::exception &e) {
        if (*alive)
            _log(true, QStringLiteral("[e2e] recovery phrase rejected: %1").arg(QString::fromUtf8(e.what())));
        co_return false;
    }
    if (!*alive)
        co_return false;
    // Must come before the bootstrap, which takes the phrase from the keystore and not from an
    // argument.
    auto save = _keystore->setRecoveryPhrase(bare, phrase);
    co_await std::move(save);
    if (!*alive)
        co_return false;
    // An earlier run that ended in the link request left this set; without the reset the call
    // below would return at once.
    _bootstrapEnsured = false;
    _linkRequired = false;
    auto bootstrap = ensureE2eBootstrapped();
    co_await std::move(bootstrap);
    if (!*alive || _linkRequired)
        co_return false;
    // The bootstrap logs its failures instead of throwing them, so success is read from what
    // reached the keychain.
    auto provisioned = isE2eProvisioned();
    const bool done = co_await std::move(provisioned);
    co_return done;
}

} // namespace ostrel
