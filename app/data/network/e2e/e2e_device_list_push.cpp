/*
 * Verifies a pushed device list, stores the master key, list version and devices it carries, then
 * wakes the work that waited for them. The checks come before the first write, so a refused or
 * outdated list leaves the stored identity and devices as they were. A list of the own account
 * ends after the wake-up calls; a peer's list goes on to the flush of pending messages and the
 * published signal.
 */
#include "data/network/e2e/e2e_device_list_push.h"

#include "data/local/chat_database.h"
#include "data/network/connection/spawn_logged.h"

#include <QPointer>

namespace ostrel {

E2eDeviceListPush::E2eDeviceListPush(E2eDeviceListPushLink link) : _link(std::move(link)) {}

void E2eDeviceListPush::_log(xmpp::LogLevel level, const QString &line) const
{
    if (_link.log)
        _link.log(level, line);
}

QCoro::Task<> E2eDeviceListPush::applyE2eDeviceListUpdate(QString peer, QString devicesXml)
{
    if (!_link.database)
        co_return;
    // This object can be destroyed while the coroutine is suspended, so self is tested after an
    // await before members are used again.
    QPointer<E2eDeviceListPush> self(this);
    ChatDatabase *db = _link.database;
    std::optional<E2eDeviceList> list;
    try {
        list = _link.intake().parseDeviceListXml(devicesXml);
    } catch (const std::exception &) {
    }
    // A parse exception leaves the list empty, so malformed text and a failed verification are
    // refused alike.
    if (!list || !_link.intake().verifyDeviceList(*list)) {
        _log(xmpp::LogLevel::Warning, QStringLiteral("[e2e] pushed device list for %1 failed verification").arg(peer));
        co_return;
    }
    if (peer == _link.ownBareJid) {
        // The own list counts only under the master key of the account's own seed.
        auto readOwnKey = _link.e2e().ownMasterPublicKey();
        const std::optional<QString> ownKey = co_await std::move(readOwnKey);
        if (!self)
            co_return;
        if (!ownKey || *ownKey != list->mskPublic) {
            _log(xmpp::LogLevel::Warning,
                 QStringLiteral("[e2e] pushed own device list is not signed by the account's master key; refused"));
            // Only a key of its own on this device makes the other one foreign; without it nothing is known.
            if (ownKey && !ownKey->isEmpty())
                _link.e2e().ownListReplaced(list->mskPublic, true);
            co_return;
        }
    }
    auto identity = co_await db->getAccountIdentity(peer);
    if (!self)
        co_return;
    // As for a fetched list: a changed master key is taken and stamped, whatever its version, so that the
    // owner's own list replaces one that someone else published under another key.
    const bool mskChanged = identity && !identity->mskPublic.isEmpty() && identity->mskPublic != list->mskPublic;
    // With version 5 stored, a pushed 4 or 5 under the same key stops here and 6 goes on; under a
    // changed key even 1 goes on.
    if (identity && !mskChanged && identity->deviceListVersion >= list->version)
        co_return;
    // Read before savePeerDevices, because the first-devices test below needs the state from
    // before that write.
    const QList<PeerDevice> before = co_await db->getPeerDevices(peer);
    if (!self)
        co_return;
    const qint64 now = _link.clock->nowMs();
    if (!identity) {
        identity = AccountIdentity{};
        identity->bareJid = peer;
    }
    if (mskChanged) {
        identity->changedAt = now;
        _log(xmpp::LogLevel::Warning, QStringLiteral("[e2e] MSK changed for %1 (identity reset)").arg(peer));
    }
    identity->mskPublic = list->mskPublic;
    identity->deviceListVersion = list->version;
    // Set once and kept through later updates, even when the master key changes.
    if (!identity->firstSeen)
        identity->firstSeen = now;
    co_await db->saveAccountIdentity(*identity);
    QList<PeerDevice> devices;
    for (const E2eListedDevice &d : list->devices) {
        PeerDevice device;
        device.bareJid = peer;
        device.deviceId = d.deviceId;
        device.curve25519 = d.curve25519;
        device.ed25519 = d.ed25519;
        device.mskSignature = QString();
        device.active = true;
        devices << device;
    }
    co_await db->savePeerDevices(peer, devices);
    if (!self)
        co_return;
    _link.intake().markPeerDevicesSynced(peer);
    _link.e2e().scheduleE2eDrain();
    _link.e2e().retryUndecrypted();
    if (peer == _link.ownBareJid)
        co_return;
    // Only the step from no stored devices to an active one starts the flush. It is spawned, not
    // awaited, so the signal below does not wait for it to finish.
    if (before.isEmpty()) {
        const QList<PeerDevice> active = co_await db->getActivePeerDevices(peer);
        if (self && !active.isEmpty())
            spawnLogged(self->_link.flushPendingForPeer(peer), QStringLiteral("[send]"), self->_link.log);
    }
    if (!self)
        co_return;
    PeerDevicesEvent event;
    event.jid = peer;
    Q_EMIT published(event);
}

} // namespace ostrel
