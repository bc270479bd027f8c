// Encryption bootstrap: this device's crypto account and id, the account keys (new, from the keychain, or
// opened with the recovery phrase), the bundle and one-time keys on the server, and the own device list
// merged with what other devices published.
#pragma once

#include "crypto/e2e/e2e_account_keys.h"
#include "data/network/e2e/e2e_layer_base.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class E2eBackup;
class E2eKeystore;
class E2eOtkClient;
class E2ePeerDevices;
class E2eResend;
class E2eSecretStorageClient;
class E2eWorker;

// Starts a crypto worker for a pickle key (the real thread by default; tests may hand in their own bridge).
using E2eWorkerSpawner = std::function<QCoro::Task<std::unique_ptr<E2eWorker>>(QString pickleKey)>;

// What the bootstrap takes from the other parts.
struct E2eBootstrapLink {
    E2ePeerDevices *peers = nullptr;
    E2eBackup *backup = nullptr;
    E2eResend *resend = nullptr;
    // The worker is attached under this device's id: the inbox drain can start.
    std::function<void(E2eWorker &worker)> attached;
};

class E2eBootstrap {
public:
    using Link = E2eBootstrapLink;
    static constexpr auto kPickleFormat = "libolm-pickle-v1";

    E2eBootstrap(E2eLayerBase base, std::unique_ptr<E2eKeystore> keystore, E2eWorkerSpawner spawner, Link link);
    ~E2eBootstrap();

    // Runs once per service; reports its own failures in the log and never throws.
    QCoro::Task<> ensureE2eBootstrapped();
    QCoro::Task<> bootstrapE2e(QString pickleKey, std::optional<QString> phrase);
    void attachE2e(qint64 deviceId, E2eWorker *worker);
    QCoro::Task<> _restoreE2eSessions(E2eWorker *worker);
    QCoro::Task<> _saveFreshDeviceIdentity(qint64 deviceId, E2eWorker *worker);
    [[nodiscard]] qint64 _newDeviceId() const;
    QCoro::Task<> _publishBundleAndOtks(E2eWorker *worker, qint64 deviceId);
    QCoro::Task<bool> publishE2eBundle(qint64 deviceId, QString bundleXml);
    QCoro::Task<bool> _publishPepXml(QString node, QString payload);
    QCoro::Task<> _configurePepAccess(QString node);
    QCoro::Task<bool> _publishOwnDeviceList(QString curve25519, qint64 deviceId, QString ed25519, E2eAccountKeys keys,
                                            QSet<qint64> dropDeviceIds = {});
    // Publishes this device's view of the own list again under the account's key.
    QCoro::Task<> _republishOwnDeviceList();
    QCoro::Task<bool> isE2eProvisioned();
    // Provisions this device from the typed recovery phrase (trimmed); true when it ends up provisioned.
    // A phrase that does not open the account's secret storage is never stored.
    QCoro::Task<bool> submitRecoveryPhrase(QString typed);
    // The account's own master public key, derived from the master signing key's seed in the keychain; none
    // while this device does not hold the account keys.
    QCoro::Task<std::optional<QString>> ownMasterPublicKey();
    QCoro::Task<QString> _ownCurve25519(E2eWorker *worker);

    [[nodiscard]] bool bootstrapEnsured() const { return _bootstrapEnsured; }
    [[nodiscard]] bool bootstrapRunning() const { return _bootstrapRunning; }
    [[nodiscard]] bool linkRequired() const { return _linkRequired; }
    // The keys came with a link: the device no longer waits for one.
    void linked() { _linkRequired = false; }
    [[nodiscard]] E2eWorker *worker() const { return _worker.get(); }
    [[nodiscard]] E2eOtkClient *otkClient() const { return _otkClient.get(); }
    [[nodiscard]] std::optional<qint64> deviceId() const { return _deviceId; }
    [[nodiscard]] const QString &ownCurveCache() const { return _ownCurveCache; }
    [[nodiscard]] E2eKeystore &keystore() const { return *_keystore; }
    // The secret-storage client the bootstrap uses from now on (by default one on the service's raw IQs).
    void useSecretStorageClient(std::unique_ptr<E2eSecretStorageClient> client);
    // The secret-storage client, made on first use.
    E2eSecretStorageClient &_secretStorageClient();
    // Runs once the bundle and the one-time keys are on the server; for observers.
    std::function<QCoro::Task<>()> afterKeysPublished;

private:
    // The account's shared pickle key when this profile's stored device opens under it, copied with the
    // other shared items into the profile's own; none otherwise.
    QCoro::Task<std::optional<QString>> _adoptSharedPickleKey(QString bare);
    QCoro::Task<> _bootstrapSteps(QString pickleKey, std::optional<QString> phrase);
    void _log(bool warning, const QString &line) const { _base.log(warning, line); }
    [[nodiscard]] qint64 _now() const { return _base.now(); }

    E2eLayerBase _base;
    E2eWorkerSpawner _spawner;
    Link _link;
    std::unique_ptr<E2eKeystore> _keystore;
    std::unique_ptr<E2eSecretStorageClient> _secretStorage;
    std::unique_ptr<E2eOtkClient> _otkClient;
    std::unique_ptr<E2eWorker> _worker;
    std::optional<qint64> _deviceId;
    QString _ownCurveCache;
    // The own master public key, from the seed the bootstrap took.
    QString _ownMskPub;
    bool _bootstrapEnsured = false;
    bool _bootstrapRunning = false;
    bool _linkRequired = false;
};

} // namespace ostrel
