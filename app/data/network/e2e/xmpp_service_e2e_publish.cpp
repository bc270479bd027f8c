// Key publishing: the bundle and the one-time keys, the publish-subscribe nodes they go to, and the own
// device list merged with what other devices published and published again until it settles.
#include "data/network/e2e/xmpp_service_e2e_bootstrap.h"

#include "crypto/e2e/e2e_device_list.h"
#include "crypto/e2e/e2e_keystore.h"
#include "crypto/e2e/e2e_pep.h"
#include "crypto/e2e/e2e_safety_number.h"
#include "crypto/e2e/e2e_secret_storage.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/network/e2e/xmpp_service_e2e_peers.h"

#include <QRandomGenerator>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <algorithm>

namespace ostrel {

namespace {

QCoro::Task<> sleepMs(int ms)
{
    // The timer lives in the coroutine's frame and so lasts until the wait is over.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// Devices by id in insertion order.
class DeviceMap {
public:
    // A known id is replaced in place and a new one goes to the end, so merging the same devices
    // again does not reorder the published list.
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
    // The pointer goes into the list itself and holds only until the next put or remove.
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

E2eSecretStorageClient &E2eBootstrap::_secretStorageClient()
{
    if (!_secretStorage)
        _secretStorage = std::make_unique<E2eSecretStorageClient>(_base.sendIqXmlFunction());
    return *_secretStorage;
}

QCoro::Task<std::optional<QString>> E2eBootstrap::ownMasterPublicKey()
{
    // The cached key is set when the own list is published; until then the key is derived from the
    // stored seed on each call. A keystore error, a missing seed and an unusable seed all give
    // none, and syncPeerDevices then refuses the own list.
    if (!_ownMskPub.isEmpty())
        co_return _ownMskPub;
    const std::shared_ptr<bool> alive = _base.alive;
    std::optional<QString> seed;
    try {
        auto read = _keystore->msk(_base.ownBareJid());
        seed = co_await std::move(read);
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    if (!*alive || !seed || seed->trimmed().isEmpty())
        co_return std::nullopt;
    try {
        co_return masterPublicKeyFromSeed(*seed);
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

QCoro::Task<QString> E2eBootstrap::_ownCurve25519(E2eWorker *worker)
{
    if (!_ownCurveCache.isEmpty())
        co_return QString(_ownCurveCache);
    const std::shared_ptr<bool> alive = _base.alive;
    auto read = worker->identityKeys();
    const E2eIdentityKeys keys = co_await std::move(read);
    // Only the cache needs the object to be alive; the returned key comes from the local copy.
    if (*alive)
        _ownCurveCache = keys.curve25519;
    co_return keys.curve25519;
}

QCoro::Task<> E2eBootstrap::_republishOwnDeviceList()
{
    // Not during the bootstrap. The worker and the device id are checked again after the keystore
    // reads, as either may be gone by then.
    if (!_worker || !_deviceId || _bootstrapRunning)
        co_return;
    const std::shared_ptr<bool> alive = _base.alive;
    const QString bare = _base.ownBareJid();
    E2eAccountKeys keys;
    auto readMsk = _keystore->msk(bare);
    const std::optional<QString> msk = co_await std::move(readMsk);
    if (!*alive || !msk || msk->trimmed().isEmpty() || !_worker || !_deviceId)
        co_return;
    keys.msk = *msk;
    auto readBk = _keystore->backupKey(bare);
    const std::optional<QString> bk = co_await std::move(readBk);
    // A missing backup key does not stop the republish; only the master seed is required.
    keys.bk = bk.value_or(QString());
    if (!*alive || !_worker || !_deviceId)
        co_return;
    // Copied before the next wait, so a device id that is reset meanwhile does not matter.
    const qint64 deviceId = *_deviceId;
    auto readIdentity = _worker->identityKeys();
    const E2eIdentityKeys own = co_await std::move(readIdentity);
    if (!*alive)
        co_return;
    _log(true, QStringLiteral("[e2e] own device list replaced under another master key — republishing"));
    auto publish = _publishOwnDeviceList(own.curve25519, deviceId, own.ed25519, keys);
    (void)co_await std::move(publish);
}

QCoro::Task<> E2eBootstrap::_publishBundleAndOtks(E2eWorker *worker, qint64 deviceId)
{
    const std::shared_ptr<bool> alive = _base.alive;
    ChatDatabase *db = _base.database();
    auto readIdentity = db->getDeviceIdentity(_base.ownBareJid());
    std::optional<DeviceIdentity> identity = co_await std::move(readIdentity);
    if (!*alive)
        co_return;
    // Checked before any key is made: without a stored identity there would be no row to keep the
    // private halves in.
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
    // The outcome is not looked at: the one-time keys are signed and uploaded even if the bundle
    // got no answer.
    auto bundle = publishE2eBundle(deviceId, buildBundleXml(published.bundle, deviceId));
    (void)co_await std::move(bundle);
    QList<E2eOneTimeKey> signedKeys;
    // Each signature is a separate wait on the worker. The flag is checked at the top of each
    // round, and once more after the loop for the last key.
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
        auto upload = _otkClient->upload(newE2eIqId(), signedKeys, QString::number(deviceId), _base.ownBareJid());
        (void)co_await std::move(upload);
        if (!*alive)
            co_return;
    }
    // Runs after the upload, and also when there were no one-time keys or no client to send them.
    if (afterKeysPublished) {
        auto hook = afterKeysPublished();
        co_await std::move(hook);
    }
}

QCoro::Task<bool> E2eBootstrap::publishE2eBundle(qint64 deviceId, QString bundleXml)
{
    auto publish = _publishPepXml(e2eBundleNode(deviceId), std::move(bundleXml));
    const bool replied = co_await std::move(publish);
    co_return replied;
}

QCoro::Task<bool> E2eBootstrap::_publishPepXml(QString node, QString payload)
{
    const std::shared_ptr<bool> alive = _base.alive;
    // Access is set up before the payload goes out. A refusal there is only logged, and the
    // publish is still tried.
    auto configure = _configurePepAccess(node);
    co_await std::move(configure);
    if (!*alive)
        co_return false;
    const QString id = newE2eIqId();
    auto exchange = _base.faces.sendIq(pepPublishRawIq(id, _base.ownBareJid(), node, payload), id);
    const std::optional<xmpp::XmlElement> reply = co_await std::move(exchange);
    if (!*alive)
        co_return false;
    if (!reply || reply->attribute(u"type") != u"result")
        _log(true, QStringLiteral("[pep] publish %1 -> %2").arg(node, reply ? reply->attribute(u"type") : QStringLiteral("no answer")));
    // True means that the server answered, not that it accepted: an error reply is logged and
    // still returns true. The device list publish therefore reads the node back to see what is
    // really there.
    co_return reply.has_value();
}

QCoro::Task<> E2eBootstrap::_configurePepAccess(QString node)
{
    const std::shared_ptr<bool> alive = _base.alive;
    const QString id = newE2eIqId();
    auto exchange = _base.faces.sendIq(pepConfigureIq(id, _base.ownBareJid(), node), id);
    const std::optional<xmpp::XmlElement> reply = co_await std::move(exchange);
    if (!*alive)
        co_return;
    const QString type = reply ? reply->attribute(u"type") : QStringLiteral("none");
    if (type != u"result")
        _log(false, QStringLiteral("[pep] configure %1 open -> %2").arg(node, type));
}

// Works in three stages: merge the server's list with the stored devices and the revocations,
// publish and read back until the server shows the merged state, then store the result. The
// database is written only in the last stage, so a return of false leaves the stored list and
// version as they were. An unusable seed throws to the caller.
QCoro::Task<bool> E2eBootstrap::_publishOwnDeviceList(QString curve25519, qint64 deviceId, QString ed25519,
                                                 E2eAccountKeys keys, QSet<qint64> dropDeviceIds)
{
    const std::shared_ptr<bool> alive = _base.alive;
    ChatDatabase *db = _base.database();
    const QString bare = _base.ownBareJid();
    constexpr auto kSkip = " — skipping publish to avoid dropping devices";
    // The list is published under the key of the seed, whatever public key came along with it.
    keys.mskPub = masterPublicKeyFromSeed(keys.msk);
    // From here on ownMasterPublicKey answers from this value, so the checks of the own list
    // during this publish use the same key.
    _ownMskPub = keys.mskPub;

    DeviceMap devices;
    QSet<qint64> revoked;
    auto readOwn = db->getAccountIdentity(bare);
    std::optional<AccountIdentity> own = co_await std::move(readOwn);
    if (!*alive)
        co_return false;
    // Revoked ids are only ever added during the merge, from the database, the server and the
    // caller. A device that another one removed therefore cannot come back through an old copy of
    // the list.
    if (own)
        revoked = QSet<qint64>(own->revokedDeviceIds.begin(), own->revokedDeviceIds.end());

    auto fetch = _link.peers->fetchE2eDeviceListResult(bare);
    const auto fetched = co_await std::move(fetch);
    if (!*alive)
        co_return false;
    // An unknown state ends the attempt, while a node known to be empty goes on with the stored
    // devices alone.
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
        // A valid list under a foreign key is replaced, unlike one that fails to parse or verify,
        // which stops the publish. Its version is not taken either, so numbering goes on from the
        // stored version.
        if (list.mskPublic != keys.mskPub) {
            // Whoever can write the node can sign a list with a key of their own; none of it is taken over.
            _log(true, QStringLiteral("[e2e] own device list on the server is not signed by the account's master key "
                                      "— replacing it"));
            _link.peers->ownListReplaced(list.mskPublic);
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
    // Added after the server's entries, so for the same id the stored keys win. Active devices
    // that the server's list lacks are put back unless they are revoked.
    for (const PeerDevice &d : storedOwn)
        if (!revoked.contains(d.deviceId))
            devices.put(d);
    for (qint64 id : dropDeviceIds) {
        // The id is both taken out and marked revoked. Removing it alone would let the next read
        // of an older list bring it back.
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
    // Looked up after the last put, which could have moved the entries. The keys passed in replace
    // whatever the server or the database held for this device.
    PeerDevice *self = devices.find(deviceId);
    self->curve25519 = curve25519;
    self->ed25519 = ed25519;
    self->active = true;
    self->lastSeen = _now();
    // The new version must exceed both known ones, or other devices would refuse it as a rollback.
    // With 4 on the server and 6 stored, 7 is published.
    if (own && own->deviceListVersion > version)
        version = own->deviceListVersion;
    version += 1;

    // Up to three publishes. After a re-read that shows nothing missing, one more re-read after a short random
    // wait: a device that read the list before this publish may still overwrite it.
    int publishes = 0;
    bool published = false;
    bool publishNext = true;
    bool settling = false;
    // Each round publishes if publishNext is set, then reads the node back. The loop ends when two
    // clean reads follow each other, when the third publish is used up, or when the list cannot be
    // read back. Any new publish clears settling, so the two clean reads must both come after it.
    while (true) {
        if (publishNext) {
            ++publishes;
            QList<E2eDeviceEntry> entries;
            for (const PeerDevice &d : devices.list())
                entries << E2eDeviceEntry{d.deviceId, d.curve25519, d.ed25519};
            // Signed anew for each publish, because entries, revocations and version can all
            // change between rounds.
            const QString signature = signDeviceList(entries, keys.mskPub, keys.msk, revoked, version);
            auto publish = _publishPepXml(QLatin1String(kE2eDevicesNode),
                                          buildDeviceListXml(entries, keys.mskPub, revoked, signature, version));
            published = co_await std::move(publish);
            if (!*alive)
                co_return false;
            publishNext = false;
        }
        auto refetch = _link.peers->fetchE2eDeviceListResult(bare);
        const auto again = co_await std::move(refetch);
        if (!*alive)
            co_return false;
        // If the publish was answered, a failed read back is no reason to drop it and the merged
        // list is stored. If neither got through, nothing is known to have arrived.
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
            _link.peers->ownListReplaced(list.mskPublic);
            // Only the own counter moves on; the foreign list's version is ignored, as at the
            // start.
            version += 1;
            publishNext = true;
            settling = false;
            continue;
        }
        // Revocations made by other devices are taken in before counting. Otherwise a device they
        // removed would count as missing here and be published again.
        revoked.unite(list.revoked);
        for (qint64 id : revoked)
            devices.remove(id);
        QSet<qint64> fetchedIds;
        for (const E2eDeviceEntry &e : list.entries)
            fetchedIds.insert(e.deviceId);
        // Three kinds of difference call for another publish. Say this side holds devices 1, 2 and
        // 3 with 9 revoked, and the server shows 1, 2 and 9 with nothing revoked. Then 3 is
        // missing, 9 is resurrected, and 9 also counts under tombstones because its revocation is
        // not on the server.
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
        // A device that only the server knows is adopted but does not by itself cause a publish,
        // since the list there already carries it.
        for (const E2eDeviceEntry &e : list.entries)
            if (!revoked.contains(e.deviceId) && !devices.contains(e.deviceId))
                devices.put(toDevice(e));
        if (missing == 0 && resurrected == 0 && tombstones == 0) {
            version = std::max(version, list.version);
            // The first clean read only starts the settling wait and the second one ends the loop.
            // If the last publish got no answer, one clean read is enough.
            if (settling || !published)
                break;
            settling = true;
            // Waits 200 to 499 ms, as the upper bound of the random part is excluded.
            auto wait = sleepMs(200 + int(QRandomGenerator::global()->bounded(300)));
            co_await std::move(wait);
            if (!*alive)
                co_return false;
            continue;
        }
        // No answer and an older version on the server mean that the publish did not arrive. A
        // version at least as high means that another device wrote meanwhile, and its list is
        // merged instead.
        if (!published && list.version < version)
            co_return false;
        // After three publishes the merged state is stored even though the server still differs,
        // so two devices cannot keep overwriting each other without end.
        if (publishes >= 3)
            break;
        // The next version must pass whichever is higher: with 7 here and 8 on the server, 9 is
        // published.
        version = std::max(version, list.version) + 1;
        _log(true, QStringLiteral("[e2e] own device list publish raced — republishing v%1 (missing=%2, resurrected=%3, "
                                  "tombstones=%4)")
                       .arg(version)
                       .arg(missing)
                       .arg(resurrected)
                       .arg(tombstones));
        // A random 50 to 299 ms makes it less likely that two racing devices publish in step
        // again.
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
    // Built on the row read at the start, so fields not set here, such as the time of a key
    // change, are kept.
    AccountIdentity identity = own.value_or(AccountIdentity{});
    identity.bareJid = bare;
    identity.mskPublic = keys.mskPub;
    identity.deviceListVersion = version;
    QList<qint64> sortedRevoked(revoked.begin(), revoked.end());
    // A set has no fixed order; sorting makes equal sets of ids give the same stored list.
    std::sort(sortedRevoked.begin(), sortedRevoked.end());
    identity.revokedDeviceIds = sortedRevoked;
    if (!identity.firstSeen)
        identity.firstSeen = _now();
    auto saveIdentity = db->saveAccountIdentity(identity);
    co_await std::move(saveIdentity);
    co_return true;
}

} // namespace ostrel
