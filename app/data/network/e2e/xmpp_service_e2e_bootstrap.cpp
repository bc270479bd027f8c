// Encryption bootstrap: this device's crypto account and id, the account keys (new, from the keychain, or
// opened with the recovery phrase), the bundle and one-time keys on the server, and the own device list
// merged with what other devices published.
#include "data/network/e2e/xmpp_service_e2e.h"

#include "crypto/e2e/e2e_aes_gcm.h"
#include "crypto/e2e/e2e_bytes.h"
#include "crypto/e2e/e2e_keystore.h"
#include "crypto/e2e/e2e_secret_storage.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/network/host/push_bridge.h"
#include "data/network/xmpp_service.h"

#include <QRandomGenerator>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>
#include <map>

namespace ostrel {

namespace {

QString errorText(const std::exception &e)
{
    if (const auto *k = dynamic_cast<const E2eKeystoreReadException *>(&e))
        return k->message();
    return QString::fromUtf8(e.what());
}

QCoro::Task<> sleepMs(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// Devices by id in insertion order.
class DeviceMap {
public:
    void put(const PeerDevice &d)
    {
        const auto it = std::find_if(_list.begin(), _list.end(), [&](const PeerDevice &x) { return x.deviceId == d.deviceId; });
        if (it != _list.end())
            *it = d;
        else
            _list << d;
    }
    void remove(qint64 id)
    {
        _list.removeIf([&](const PeerDevice &d) { return d.deviceId == id; });
    }
    [[nodiscard]] bool contains(qint64 id) const
    {
        return std::any_of(_list.begin(), _list.end(), [&](const PeerDevice &d) { return d.deviceId == id; });
    }
    PeerDevice *find(qint64 id)
    {
        for (PeerDevice &d : _list)
            if (d.deviceId == id)
                return &d;
        return nullptr;
    }
    [[nodiscard]] const QList<PeerDevice> &list() const { return _list; }

private:
    QList<PeerDevice> _list;
};

} // namespace

QCoro::Task<> XmppE2e::ensureE2eBootstrapped()
{
    if (_bootstrapEnsured)
        co_return;
    _bootstrapEnsured = true;
    const std::shared_ptr<bool> alive = _alive;
    const QString bare = _service.ownBareJid();
    try {
        std::optional<QString> pickleKey;
        try {
            auto read = _keystore->pickleKeyStrict(bare);
            pickleKey = co_await std::move(read);
        } catch (const E2eKeystoreReadException &e) {
            if (!*alive)
                co_return;
            _log(true, QStringLiteral("[e2e] keystore unavailable (%1) — deferring bootstrap for %2").arg(e.message(), bare));
            _bootstrapEnsured = false;
            co_return;
        }
        if (!*alive)
            co_return;
        if (!pickleKey && !_keystore->instanceProfile().isEmpty()) {
            // A profile started before each profile had its own items: the account's shared items are taken
            // over only when this profile's stored device opens under them, so no profile takes another's.
            auto adopt = _adoptSharedPickleKey(bare);
            pickleKey = co_await std::move(adopt);
            if (!*alive)
                co_return;
        }
        if (!pickleKey) {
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

QCoro::Task<std::optional<QString>> XmppE2e::_adoptSharedPickleKey(QString bare)
{
    const std::shared_ptr<bool> alive = _alive;
    auto readShared = _keystore->sharedPickleKey(bare);
    const std::optional<QString> shared = co_await std::move(readShared);
    if (!*alive || !shared)
        co_return std::nullopt;
    auto readIdentity = _service.database()->getDeviceIdentity(bare);
    const std::optional<DeviceIdentity> stored = co_await std::move(readIdentity);
    if (!*alive || !stored)
        co_return std::nullopt;
    std::unique_ptr<E2eWorker> trial;
    try {
        auto spawn = _spawner(*shared);
        trial = co_await std::move(spawn);
        if (!*alive)
            co_return std::nullopt;
        auto restore = trial->restoreAccount(stored->accountPickleEnc);
        co_await std::move(restore);
    } catch (const E2eException &) {
        co_return std::nullopt;
    }
    if (!*alive)
        co_return std::nullopt;
    auto adopt = _keystore->adoptSharedItems(bare);
    const bool adopted = co_await std::move(adopt);
    if (!*alive || !adopted)
        co_return std::nullopt;
    _log(false, QStringLiteral("[e2e] this profile's device keeps its identity under items of its own for %1").arg(bare));
    if (!_worker)
        _worker = std::move(trial);
    co_return shared;
}

QCoro::Task<> XmppE2e::bootstrapE2e(QString pickleKey, std::optional<QString> phrase)
{
    if (_bootstrapRunning)
        co_return;
    _bootstrapRunning = true;
    const std::shared_ptr<bool> alive = _alive;
    try {
        auto steps = _bootstrapSteps(std::move(pickleKey), std::move(phrase));
        co_await std::move(steps);
    } catch (const std::exception &e) {
        if (*alive)
            _log(true, QStringLiteral("[e2e] bootstrap failed: %1").arg(errorText(e)));
    }
    if (*alive)
        _bootstrapRunning = false;
}

QCoro::Task<> XmppE2e::_bootstrapSteps(QString pickleKey, std::optional<QString> phrase)
{
    const std::shared_ptr<bool> alive = _alive;
    ChatDatabase *db = _service.database();
    const QString bare = _service.ownBareJid();

    // 2. worker and clients
    if (!_worker) {
        auto spawn = _spawner(pickleKey);
        std::unique_ptr<E2eWorker> worker = co_await std::move(spawn);
        if (!*alive)
            co_return;
        _worker = std::move(worker);
    }
    if (!_secretStorage)
        _secretStorage = std::make_unique<E2eSecretStorageClient>(_service.sendIqXmlFunction());
    if (!_otkClient)
        _otkClient = std::make_unique<E2eOtkClient>(_service.sendIqXmlFunction());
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
            restoreError = e.message();
        }
        if (!*alive)
            co_return;
        if (restoreError) {
            _log(true, QStringLiteral("[e2e] account restore failed (%1) — re-provisioning this device").arg(*restoreError));
            droppedDevice = stored->deviceId;
            auto dropIdentity = db->deleteDeviceIdentity(bare);
            co_await std::move(dropIdentity);
            auto dropDevice = db->deletePeerDevice(bare, stored->deviceId);
            co_await std::move(dropDevice);
            auto dropSessions = db->deleteAllOlmSessions();
            co_await std::move(dropSessions);
            if (!*alive)
                co_return;
            fresh = true;
        }
    }
    if (fresh) {
        auto create = worker->createAccount();
        identityKeys = co_await std::move(create);
        if (!*alive)
            co_return;
        deviceId = _newDeviceId();
        auto save = _saveFreshDeviceIdentity(deviceId, worker);
        co_await std::move(save);
        if (!*alive)
            co_return;
    }

    // 4. sessions and attach
    _ownCurveCache = identityKeys.curve25519;
    auto restoreSessions = _restoreE2eSessions(worker);
    co_await std::move(restoreSessions);
    if (!*alive)
        co_return;
    attachE2e(deviceId, worker);

    // 5. secret storage
    auto readSecret = _secretStorage->getOrNull(newE2eIqId(), bare);
    const std::optional<E2eStoredBlob> secret = co_await std::move(readSecret);
    if (!*alive)
        co_return;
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
    if (!secret->blob.isEmpty() && !phrase) {
        auto readMsk = _keystore->msk(bare);
        const std::optional<QString> msk = co_await std::move(readMsk);
        if (!*alive)
            co_return;
        auto readBk = _keystore->backupKey(bare);
        const std::optional<QString> bk = co_await std::move(readBk);
        if (!*alive)
            co_return;
        if (!msk || !bk) {
            _log(true, QStringLiteral("[e2e] no recovery phrase on this device — link it or enter the phrase to join %1")
                           .arg(bare));
            _linkRequired = true;
            attachE2e(deviceId, worker);
            Q_EMIT _service.state(E2eNeedsLinkEvent{});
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
        if (phrase) {
            usePhrase = *phrase;
        } else {
            usePhrase = generateRecoveryPhrase();
            auto storePhrase = _keystore->setRecoveryPhrase(bare, usePhrase);
            co_await std::move(storePhrase);
            if (!*alive)
                co_return;
            _log(false, QStringLiteral("[e2e] generated a new recovery phrase for %1").arg(bare));
            KeyBackupRequiredEvent event;
            event.body = usePhrase;
            Q_EMIT _service.state(event);
        }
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
            _bootstrapEnsured = false;
            _bootstrapRunning = false;
            co_return;
        }
    }
    _ownMskPub = masterPublicKeyFromSeed(keys.msk);
    keys.mskPub = _ownMskPub;

    // 7. publish
    auto publishKeys = _publishBundleAndOtks(worker, deviceId);
    co_await std::move(publishKeys);
    if (!*alive)
        co_return;
    QSet<qint64> drop;
    if (droppedDevice)
        drop.insert(*droppedDevice);
    auto publishList = _publishOwnDeviceList(identityKeys.curve25519, deviceId, identityKeys.ed25519, keys, drop);
    (void)co_await std::move(publishList);
    if (!*alive)
        co_return;
    auto subscribe = subscribeE2eDeviceList(bare);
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
    _historyBackup._scheduleE2eBackups();
    try {
        auto restore = _historyBackup.restoreHistoryFromServer(keys.bk);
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
    _historyBackup._scheduleE2eBackupSoon();
    _log(false, QStringLiteral("[e2e] bootstrap done device=%1").arg(deviceId));
}

void XmppE2e::useSecretStorageClient(std::unique_ptr<E2eSecretStorageClient> client)
{
    _secretStorage = std::move(client);
}

void XmppE2e::attachE2e(qint64 deviceId, E2eWorker *worker)
{
    _deviceId = deviceId;
    if (worker != _worker.get())
        return;
    _otkClient = std::make_unique<E2eOtkClient>(_service.sendIqXmlFunction());
    if (ChatDatabase *db = _service.database()) {
        _drain = std::make_unique<E2eInboxDrain>(*db, *worker, [this] { return _now(); });
        scheduleE2eDrain();
    }
    _startDecryptRetryTimer();
    _faces.spawn(_faces.reregisterPushWithDevice(), QStringLiteral("[push]"));
}

QCoro::Task<> XmppE2e::_restoreE2eSessions(E2eWorker *worker)
{
    const std::shared_ptr<bool> alive = _alive;
    auto read = _service.database()->getAllOlmSessions();
    const QList<OlmSession> rows = co_await std::move(read);
    if (!*alive || rows.isEmpty())
        co_return;
    int restored = 0;
    for (const OlmSession &row : rows) {
        try {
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

QCoro::Task<> XmppE2e::_saveFreshDeviceIdentity(qint64 deviceId, E2eWorker *worker)
{
    const std::shared_ptr<bool> alive = _alive;
    auto persist = worker->persistAccount();
    const QString pickle = co_await std::move(persist);
    if (!*alive)
        co_return;
    DeviceIdentity identity;
    identity.jid = _service.ownBareJid();
    identity.deviceId = deviceId;
    identity.accountPickleEnc = pickle;
    identity.pickleVersion = QLatin1String(kPickleFormat);
    identity.signedByMsk = false;
    auto save = _service.database()->saveDeviceIdentity(identity);
    co_await std::move(save);
}

qint64 XmppE2e::_newDeviceId() const
{
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    return micros % 2147483647 + 1;
}

QCoro::Task<> XmppE2e::_publishBundleAndOtks(E2eWorker *worker, qint64 deviceId)
{
    const std::shared_ptr<bool> alive = _alive;
    ChatDatabase *db = _service.database();
    auto readIdentity = db->getDeviceIdentity(_service.ownBareJid());
    std::optional<DeviceIdentity> identity = co_await std::move(readIdentity);
    if (!*alive)
        co_return;
    if (!identity)
        throw E2eException(QStringLiteral("E2E: no device identity to keep the new keys in"));
    auto publish = worker->publishKeys();
    const E2ePublishedKeys published = co_await std::move(publish);
    if (!*alive)
        co_return;
    // The account that holds the private halves is stored before any key leaves the device; a crash after
    // this point leaves nothing on the server that this device could not open. The pickle is taken right
    // before the save, with no other await in between.
    auto persist = worker->persistAccount();
    identity->accountPickleEnc = co_await std::move(persist);
    if (!*alive)
        co_return;
    auto save = db->saveDeviceIdentity(*identity);
    co_await std::move(save);
    if (!*alive)
        co_return;
    auto bundle = publishE2eBundle(deviceId, buildBundleXml(published.bundle, deviceId));
    (void)co_await std::move(bundle);
    QList<E2eOneTimeKey> signedKeys;
    for (const E2eKeyEntry &k : published.oneTimeKeys) {
        if (!*alive)
            co_return;
        auto sign = worker->sign(k.key);
        const QString sig = co_await std::move(sign);
        signedKeys << E2eOneTimeKey{k.id, k.key, sig};
    }
    if (!*alive)
        co_return;
    if (!signedKeys.isEmpty() && _otkClient) {
        auto upload = _otkClient->upload(newE2eIqId(), signedKeys, QString::number(deviceId), _service.ownBareJid());
        (void)co_await std::move(upload);
        if (!*alive)
            co_return;
    }
    if (afterKeysPublished) {
        auto hook = afterKeysPublished();
        co_await std::move(hook);
    }
}

QCoro::Task<bool> XmppE2e::publishE2eBundle(qint64 deviceId, QString bundleXml)
{
    auto publish = _publishPepXml(e2eBundleNode(deviceId), std::move(bundleXml));
    const bool replied = co_await std::move(publish);
    co_return replied;
}

QCoro::Task<bool> XmppE2e::_publishPepXml(QString node, QString payload)
{
    const std::shared_ptr<bool> alive = _alive;
    auto configure = _configurePepAccess(node);
    co_await std::move(configure);
    if (!*alive)
        co_return false;
    const QString id = newE2eIqId();
    auto exchange = _faces.sendIq(pepPublishRawIq(id, _service.ownBareJid(), node, payload), id);
    const std::optional<xmpp::XmlElement> reply = co_await std::move(exchange);
    if (!*alive)
        co_return false;
    if (!reply || reply->attribute(u"type") != u"result")
        _log(true, QStringLiteral("[pep] publish %1 -> %2").arg(node, reply ? reply->attribute(u"type") : QStringLiteral("no answer")));
    co_return reply.has_value();
}

QCoro::Task<> XmppE2e::_configurePepAccess(QString node)
{
    const std::shared_ptr<bool> alive = _alive;
    const QString id = newE2eIqId();
    auto exchange = _faces.sendIq(pepConfigureIq(id, _service.ownBareJid(), node), id);
    const std::optional<xmpp::XmlElement> reply = co_await std::move(exchange);
    if (!*alive)
        co_return;
    const QString type = reply ? reply->attribute(u"type") : QStringLiteral("none");
    if (type != u"result")
        _log(false, QStringLiteral("[pep] configure %1 open -> %2").arg(node, type));
}

QCoro::Task<bool> XmppE2e::_publishOwnDeviceList(QString curve25519, qint64 deviceId, QString ed25519,
                                                 E2eAccountKeys keys, QSet<qint64> dropDeviceIds)
{
    const std::shared_ptr<bool> alive = _alive;
    ChatDatabase *db = _service.database();
    const QString bare = _service.ownBareJid();
    constexpr auto kSkip = " — skipping publish to avoid dropping devices";
    // The list is published under the key of the seed, whatever public key came along with it.
    keys.mskPub = masterPublicKeyFromSeed(keys.msk);
    _ownMskPub = keys.mskPub;

    DeviceMap devices;
    QSet<qint64> revoked;
    auto readOwn = db->getAccountIdentity(bare);
    std::optional<AccountIdentity> own = co_await std::move(readOwn);
    if (!*alive)
        co_return false;
    if (own)
        revoked = QSet<qint64>(own->revokedDeviceIds.begin(), own->revokedDeviceIds.end());

    auto fetch = fetchE2eDeviceListResult(bare);
    const auto fetched = co_await std::move(fetch);
    if (!*alive)
        co_return false;
    if (!fetched.first) {
        _log(true, QStringLiteral("[e2e] own device list unavailable%1").arg(QString::fromUtf8(kSkip)));
        co_return false;
    }
    qint64 version = 0;
    auto toDevice = [&](const E2eDeviceEntry &e) {
        PeerDevice d;
        d.bareJid = bare;
        d.deviceId = e.deviceId;
        d.curve25519 = e.curve25519;
        d.ed25519 = e.ed25519;
        d.active = true;
        return d;
    };
    if (fetched.second) {
        E2eParsedDeviceList list;
        try {
            list = parseDeviceListXml(*fetched.second);
            if (!verifyDeviceList(list)) {
                _log(true, QStringLiteral("[e2e] own device list failed verification%1").arg(QString::fromUtf8(kSkip)));
                co_return false;
            }
        } catch (const std::exception &e) {
            _log(true, QStringLiteral("[e2e] own device list parse failed (%1)%2")
                           .arg(QString::fromUtf8(e.what()), QString::fromUtf8(kSkip)));
            co_return false;
        }
        if (list.mskPublic != keys.mskPub) {
            // Whoever can write the node can sign a list with a key of their own; none of it is taken over.
            _log(true, QStringLiteral("[e2e] own device list on the server is not signed by the account's master key "
                                      "— replacing it"));
            ownListReplaced(list.mskPublic);
        } else {
            version = list.version;
            revoked.unite(list.revoked);
            for (const E2eDeviceEntry &e : list.entries)
                if (!revoked.contains(e.deviceId))
                    devices.put(toDevice(e));
        }
    }
    auto readActive = db->getActivePeerDevices(bare);
    const QList<PeerDevice> storedOwn = co_await std::move(readActive);
    if (!*alive)
        co_return false;
    for (const PeerDevice &d : storedOwn)
        if (!revoked.contains(d.deviceId))
            devices.put(d);
    for (qint64 id : dropDeviceIds) {
        devices.remove(id);
        revoked.insert(id);
    }
    for (qint64 id : revoked)
        devices.remove(id);
    if (!devices.contains(deviceId)) {
        PeerDevice self;
        self.bareJid = bare;
        self.deviceId = deviceId;
        devices.put(self);
    }
    PeerDevice *self = devices.find(deviceId);
    self->curve25519 = curve25519;
    self->ed25519 = ed25519;
    self->active = true;
    self->lastSeen = _now();
    if (own && own->deviceListVersion > version)
        version = own->deviceListVersion;
    version += 1;

    // Up to three publishes. After a re-read that shows nothing missing, one more re-read after a short random
    // wait: a device that read the list before this publish may still overwrite it.
    int publishes = 0;
    bool published = false;
    bool publishNext = true;
    bool settling = false;
    while (true) {
        if (publishNext) {
            ++publishes;
            QList<E2eDeviceEntry> entries;
            for (const PeerDevice &d : devices.list())
                entries << E2eDeviceEntry{d.deviceId, d.curve25519, d.ed25519};
            const QString signature = signDeviceList(entries, keys.mskPub, keys.msk, revoked, version);
            auto publish = _publishPepXml(QLatin1String(kE2eDevicesNode),
                                          buildDeviceListXml(entries, keys.mskPub, revoked, signature, version));
            published = co_await std::move(publish);
            if (!*alive)
                co_return false;
            publishNext = false;
        }
        auto refetch = fetchE2eDeviceListResult(bare);
        const auto again = co_await std::move(refetch);
        if (!*alive)
            co_return false;
        if (!again.first || !again.second) {
            if (!published)
                co_return false;
            break;
        }
        E2eParsedDeviceList list;
        try {
            list = parseDeviceListXml(*again.second);
        } catch (const std::exception &) {
            break;
        }
        bool verified = false;
        try {
            verified = verifyDeviceList(list);
        } catch (const std::exception &) {
        }
        if (!verified) {
            if (!published)
                co_return false;
            break;
        }
        if (list.mskPublic != keys.mskPub) {
            if (!published)
                co_return false;
            if (publishes >= 3)
                break;
            _log(true, QStringLiteral("[e2e] own device list replaced under another master key — republishing"));
            ownListReplaced(list.mskPublic);
            version += 1;
            publishNext = true;
            settling = false;
            continue;
        }
        revoked.unite(list.revoked);
        for (qint64 id : revoked)
            devices.remove(id);
        QSet<qint64> fetchedIds;
        for (const E2eDeviceEntry &e : list.entries)
            fetchedIds.insert(e.deviceId);
        int missing = 0;
        for (const PeerDevice &d : devices.list())
            if (!fetchedIds.contains(d.deviceId))
                ++missing;
        int resurrected = 0;
        int tombstones = 0;
        for (qint64 id : revoked) {
            if (fetchedIds.contains(id))
                ++resurrected;
            if (!list.revoked.contains(id))
                ++tombstones;
        }
        for (const E2eDeviceEntry &e : list.entries)
            if (!revoked.contains(e.deviceId) && !devices.contains(e.deviceId))
                devices.put(toDevice(e));
        if (missing == 0 && resurrected == 0 && tombstones == 0) {
            version = std::max(version, list.version);
            if (settling || !published)
                break;
            settling = true;
            auto wait = sleepMs(200 + int(QRandomGenerator::global()->bounded(300)));
            co_await std::move(wait);
            if (!*alive)
                co_return false;
            continue;
        }
        if (!published && list.version < version)
            co_return false;
        if (publishes >= 3)
            break;
        version = std::max(version, list.version) + 1;
        _log(true, QStringLiteral("[e2e] own device list publish raced — republishing v%1 (missing=%2, resurrected=%3, "
                                  "tombstones=%4)")
                       .arg(version)
                       .arg(missing)
                       .arg(resurrected)
                       .arg(tombstones));
        auto wait = sleepMs(50 + int(QRandomGenerator::global()->bounded(250)));
        co_await std::move(wait);
        if (!*alive)
            co_return false;
        publishNext = true;
        settling = false;
    }

    auto saveDevices = db->savePeerDevices(bare, devices.list());
    co_await std::move(saveDevices);
    if (!*alive)
        co_return false;
    AccountIdentity identity = own.value_or(AccountIdentity{});
    identity.bareJid = bare;
    identity.mskPublic = keys.mskPub;
    identity.deviceListVersion = version;
    QList<qint64> sortedRevoked(revoked.begin(), revoked.end());
    std::sort(sortedRevoked.begin(), sortedRevoked.end());
    identity.revokedDeviceIds = sortedRevoked;
    if (!identity.firstSeen)
        identity.firstSeen = _now();
    auto saveIdentity = db->saveAccountIdentity(identity);
    co_await std::move(saveIdentity);
    co_return true;
}

QCoro::Task<bool> XmppE2e::isE2eProvisioned()
{
    const std::shared_ptr<bool> alive = _alive;
    const QString bare = _service.ownBareJid();
    auto readMsk = _keystore->msk(bare);
    const std::optional<QString> msk = co_await std::move(readMsk);
    if (!*alive)
        co_return false;
    auto readBk = _keystore->backupKey(bare);
    const std::optional<QString> bk = co_await std::move(readBk);
    co_return msk.has_value() && bk.has_value();
}

} // namespace ostrel

namespace ostrel {

QCoro::Task<bool> XmppE2e::submitRecoveryPhrase(QString typed)
{
    const QString phrase = normalizedRecoveryPhrase(typed);
    if (phrase.isEmpty())
        co_return false;
    const std::shared_ptr<bool> alive = _alive;
    const QString bare = _service.ownBareJid();
    if (!_secretStorage)
        _secretStorage = std::make_unique<E2eSecretStorageClient>(_service.sendIqXmlFunction());
    auto fetch = _secretStorage->get(newE2eIqId(), bare);
    const E2eStoredBlob stored = co_await std::move(fetch);
    if (!*alive || stored.blob.isEmpty())
        co_return false;
    try {
        auto open = openSecretStorage(phrase, stored.blob);
        (void)co_await std::move(open);
    } catch (const std::exception &e) {
        if (*alive)
            _log(true, QStringLiteral("[e2e] recovery phrase rejected: %1").arg(QString::fromUtf8(e.what())));
        co_return false;
    }
    if (!*alive)
        co_return false;
    auto save = _keystore->setRecoveryPhrase(bare, phrase);
    co_await std::move(save);
    if (!*alive)
        co_return false;
    _bootstrapEnsured = false;
    _linkRequired = false;
    auto bootstrap = ensureE2eBootstrapped();
    co_await std::move(bootstrap);
    if (!*alive || _linkRequired)
        co_return false;
    auto provisioned = isE2eProvisioned();
    const bool done = co_await std::move(provisioned);
    co_return done;
}

} // namespace ostrel
