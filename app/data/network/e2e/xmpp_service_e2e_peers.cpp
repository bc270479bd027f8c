// Peer device tracking: who has which devices, kept from verified device lists, refreshed on demand and
// throttled, with the rollback guard and the master-key change stamp.
#include "data/network/e2e/xmpp_service_e2e_peers.h"

#include "crypto/e2e/e2e_device_list.h"
#include "crypto/e2e/e2e_pep.h"
#include "data/local/chat_database.h"

#include <algorithm>

namespace ostrel {

E2ePeerDevices::E2ePeerDevices(E2eLayerBase base, Link link) : _base(std::move(base)), _link(std::move(link)) {}

// With these three maps empty, every peer counts as stale again and the next send-side refresh
// goes through at once. The ingest and no-list times are left alone, so those throttles carry on
// across sessions.
void E2ePeerDevices::sessionLost()
{
    deviceSyncedAt.clear();
    sendRefreshAt.clear();
    staleSyncTriedAt.clear();
}

void E2ePeerDevices::ownListReplaced(QString foreignKey, bool pushed)
{
    if (foreignKey.isEmpty() || ownListForeignKeys.contains(foreignKey))
        return;
    // The key is recorded before the event and the republish. The republish runs the own-list
    // publish, which calls back here when it still finds the same foreign key, and that call must
    // return at once.
    ownListForeignKeys.insert(foreignKey);
    _log(true, QStringLiteral("[e2e] own device list was published under another master key — telling the user"));
    OwnKeyReplacedEvent event;
    event.jid = _base.ownBareJid();
    _base.emitState(event);
    // Once per foreign key, so two writers of the node never take turns for ever.
    if (pushed)
        _base.faces.spawn(_link.republishOwnDeviceList(), QStringLiteral("[e2e]"));
}

// --- throttles

bool E2ePeerDevices::deviceRefreshDue(QHash<QString, qint64> &times, const QString &key, qint64 now, qint64 interval)
{
    // Check and record are one step, and a refused call does not move the recorded time, so steady
    // traffic cannot postpone the next refresh for ever. With an interval of 60000 and a time of
    // 100000, a call at 159999 is refused, while one at 160000 passes and becomes the new time.
    // The time stands even if the fetch that follows fails.
    const auto it = times.constFind(key);
    if (it != times.constEnd() && now - *it < interval)
        return false;
    times.insert(key, now);
    return true;
}

bool E2ePeerDevices::_sendDeviceRefreshDue(const QString &jid)
{
    return deviceRefreshDue(sendRefreshAt, jid, _now(), kSendRefreshMs);
}

bool E2ePeerDevices::_ingestDeviceRefreshDue(const QString &key)
{
    return deviceRefreshDue(ingestRefreshAt, key, _now(), kIngestRefreshMs);
}

void E2ePeerDevices::markPeerDevicesSynced(const QString &jid)
{
    // Both times are set, so a send right after a sync from any path does not fetch the same list
    // again for kSendRefreshMs. An accepted list also ends the no-list mark.
    const qint64 now = _now();
    deviceSyncedAt.insert(jid, now);
    sendRefreshAt.insert(jid, now);
    noDeviceListAt.remove(jid);
}

bool E2ePeerDevices::knownWithoutDeviceList(const QString &jid) const
{
    const auto it = noDeviceListAt.constFind(jid);
    return it != noDeviceListAt.constEnd() && _now() - *it < kNoDeviceListMs;
}

bool E2ePeerDevices::_peerDevicesStale(const QString &jid) const
{
    // This reads the time of the last accepted list, not of the last try. sendRefreshAt also moves
    // when a refresh is merely started, so after a failed refresh the peer is throttled there but
    // still stale here.
    const auto it = deviceSyncedAt.constFind(jid);
    return it == deviceSyncedAt.constEnd() || _now() - *it >= kSendRefreshMs;
}

bool E2ePeerDevices::_staleSyncDue(const QString &jid)
{
    // It has its own map and a shorter interval than the send refresh: after a fruitless try the
    // next one may come in one minute instead of five.
    return deviceRefreshDue(staleSyncTriedAt, jid, _now(), kStaleSyncRetryMs);
}

// --- fetch and subscribe

QCoro::Task<std::pair<bool, std::optional<QString>>> E2ePeerDevices::fetchE2eDeviceListResult(QString address)
{
    // The first value tells whether the state of the node is known, the second carries the list.
    // True without a list means there is none yet, false means nothing could be learned.
    // _publishOwnDeviceList depends on the difference: it starts a new list in the first case and
    // stops in the second.
    const QString jid = address.section(QLatin1Char('/'), 0, 0);
    const QString id = newE2eIqId();
    auto exchange = _base.faces.sendIq(pepFetchDeviceListIq(id, jid), id);
    const std::optional<xmpp::XmlElement> reply = co_await std::move(exchange);
    // No reply says nothing about the peer, so noDeviceListAt stays untouched and the peer is not
    // taken for one without a list.
    if (!reply)
        co_return std::pair<bool, std::optional<QString>>{false, std::nullopt};
    const QString type = reply->attribute(u"type");
    if (type == u"error") {
        // The server answers "item-not-found" for a node that was never created: no list yet, not a failure.
        const xmpp::XmlElement *error = reply->firstChild(u"error");
        if (error && error->firstChild(u"item-not-found", u"urn:ietf:params:xml:ns:xmpp-stanzas")) {
            _log(true, QStringLiteral("[e2e] device list fetch for %1 returned no payload (type=error)").arg(jid));
            noDeviceListAt.insert(jid, _now());
            co_return std::pair<bool, std::optional<QString>>{true, std::nullopt};
        }
        _log(true, QStringLiteral("[e2e] device list fetch for %1 failed (IQ error)").arg(jid));
        // Its server answered: for someone outside the roster "forbidden" is also what a missing list gives.
        noDeviceListAt.insert(jid, _now());
        co_return std::pair<bool, std::optional<QString>>{false, std::nullopt};
    }
    std::optional<QString> xml = pepItemXml(*reply);
    // A successful reply without an item is treated like a missing node: the first value stays
    // true and the no-list time is set.
    if (!xml) {
        _log(true, QStringLiteral("[e2e] device list fetch for %1 returned no payload (type=%2)").arg(jid, type));
        noDeviceListAt.insert(jid, _now());
    }
    co_return std::pair<bool, std::optional<QString>>{true, xml};
}

QCoro::Task<std::optional<QString>> E2ePeerDevices::fetchE2eDeviceList(QString address)
{
    // The flag is dropped here, so callers cannot tell a failed fetch from a missing list.
    auto fetch = fetchE2eDeviceListResult(std::move(address));
    const auto result = co_await std::move(fetch);
    co_return result.second;
}

QCoro::Task<> E2ePeerDevices::subscribeE2eDeviceList(QString address)
{
    const QString jid = address.trimmed().section(QLatin1Char('/'), 0, 0);
    if (jid.isEmpty() || !_base.sessionReady() || subscribedDeviceLists.contains(jid))
        co_return;
    // Recorded before the wait, so a second call that arrives while the request is under way does
    // not send another. The session check comes earlier, so a call made before the session is
    // ready does not use up the one subscription.
    subscribedDeviceLists.insert(jid);
    const QString id = newE2eIqId();
    auto exchange = _base.faces.sendIq(pepSubscribeDeviceListIq(id, jid, _base.ownBareJid()), id);
    (void)co_await std::move(exchange);
}

// --- sync

QCoro::Task<QList<PeerDevice>> E2ePeerDevices::syncPeerDevices(QString jid)
{
    // The flag is shared and held by the coroutine itself, so it can still be read after this
    // object is gone. It is checked after every wait, before any member or the database is touched
    // again.
    const std::shared_ptr<bool> alive = _base.alive;
    ChatDatabase *db = _base.database();
    auto fetch = fetchE2eDeviceList(jid);
    const std::optional<QString> xml = co_await std::move(fetch);
    if (!*alive || !xml || xml->isEmpty())
        co_return QList<PeerDevice>{};
    const E2eParsedDeviceList list = parseDeviceListXml(*xml); // a parse error reaches the caller
    if (!verifyDeviceList(list)) {
        _log(true, QStringLiteral("[e2e] device list for %1 failed verification").arg(jid));
        co_return QList<PeerDevice>{};
    }
    if (_base.isSelf(jid)) {
        // The own list counts only under the account's own master key; anyone who can write the node could
        // sign one with a key of their own.
        auto readOwnKey = _link.ownMasterPublicKey();
        const std::optional<QString> ownKey = co_await std::move(readOwnKey);
        if (!*alive)
            co_return QList<PeerDevice>{};
        if (!ownKey || *ownKey != list.mskPublic) {
            _log(true, QStringLiteral("[e2e] own device list is not signed by the account's master key; refused"));
            // Without an own key there is nothing to compare with, so the list is refused but the
            // user is not told that it was replaced.
            if (ownKey && !ownKey->isEmpty())
                ownListReplaced(list.mskPublic);
            co_return QList<PeerDevice>{};
        }
    }
    auto readIdentity = db->getAccountIdentity(jid);
    std::optional<AccountIdentity> identity = co_await std::move(readIdentity);
    if (!*alive)
        co_return QList<PeerDevice>{};
    // A change needs an earlier key: a first contact, or a stored row with an empty key, is not
    // one.
    const bool mskChanged = identity && !identity->mskPublic.isEmpty() && identity->mskPublic != list.mskPublic;
    // With version 7 stored, a list with version 6 under the same key is refused and version 7 is
    // still accepted. Under a new master key even version 1 passes, because the stored number
    // belongs to the old key's lists.
    if (identity && list.version < identity->deviceListVersion && !mskChanged) {
        _log(true, QStringLiteral("[e2e] stale device list for %1 (rollback)").arg(jid));
        co_return QList<PeerDevice>{};
    }
    if (identity && !mskChanged && list.version == identity->deviceListVersion) {
        // The same version should mean the same list; a different one is taken (the fetch accepts an equal
        // version) but not without a word.
        auto readBefore = db->getActivePeerDevices(jid);
        const QList<PeerDevice> before = co_await std::move(readBefore);
        if (!*alive)
            co_return QList<PeerDevice>{};
        // Each string joins the id with both keys, so a key swapped under an unchanged id shows up
        // as a difference, while a mere change of order does not.
        QSet<QString> had;
        for (const PeerDevice &d : before)
            had.insert(QString::number(d.deviceId) + QLatin1Char(' ') + d.curve25519 + QLatin1Char(' ') + d.ed25519);
        QSet<QString> now;
        for (const E2eDeviceEntry &e : list.entries)
            now.insert(QString::number(e.deviceId) + QLatin1Char(' ') + e.curve25519 + QLatin1Char(' ') + e.ed25519);
        if (had != now)
            _log(true, QStringLiteral("[e2e] device list for %1 changed without a new version (v%2)")
                           .arg(jid)
                           .arg(list.version));
    }
    // Read before the save, and including inactive devices: the flush at the end is meant for a
    // peer that had no stored device at all, which can no longer be seen once the new list is
    // written.
    auto readBefore = db->getPeerDevices(jid);
    const QList<PeerDevice> before = co_await std::move(readBefore);
    if (!*alive)
        co_return QList<PeerDevice>{};
    QList<PeerDevice> devices;
    for (const E2eDeviceEntry &e : list.entries) {
        PeerDevice d;
        d.bareJid = jid;
        d.deviceId = e.deviceId;
        d.curve25519 = e.curve25519;
        d.ed25519 = e.ed25519;
        d.active = true;
        devices << d;
    }
    // The devices are saved before the identity. If the work stops between the two saves, the old
    // version is still stored and the same list passes the rollback check on the next fetch.
    auto saveDevices = db->savePeerDevices(jid, devices);
    co_await std::move(saveDevices);
    if (!*alive)
        co_return QList<PeerDevice>{};
    // Starting from the stored row keeps the fields not set below, such as the revoked ids and the
    // first-seen time.
    AccountIdentity updated = identity.value_or(AccountIdentity{});
    updated.bareJid = jid;
    const qint64 now = _now();
    if (mskChanged) {
        // A verified contact stays marked verified: its sends wait until the user accepts the new key.
        updated.changedAt = now;
        _log(true, QStringLiteral("[e2e] MSK changed for %1 (identity reset)").arg(jid));
    }
    updated.mskPublic = list.mskPublic;
    updated.deviceListVersion = list.version;
    if (!updated.firstSeen)
        updated.firstSeen = now;
    auto saveIdentity = db->saveAccountIdentity(updated);
    co_await std::move(saveIdentity);
    if (!*alive)
        co_return QList<PeerDevice>{};
    // Reached only after both saves, so a refused, failed or interrupted sync leaves the peer due
    // for another check.
    markPeerDevicesSynced(jid);
    auto readActive = db->getActivePeerDevices(jid);
    QList<PeerDevice> active = co_await std::move(readActive);
    if (*alive && before.isEmpty() && !active.isEmpty() && !_base.isSelf(jid)) {
        // As for a pushed list: what waited for the peer's first device goes out now, and the chat learns of it.
        _base.faces.spawn(_base.faces.flushPendingForPeer(jid, true), QStringLiteral("[send]"));
        PeerDevicesEvent event;
        event.jid = jid;
        _base.emitEvent(event);
    }
    co_return active;
}

QCoro::Task<> E2ePeerDevices::ensurePeerE2eDevices(QString address, std::optional<qint64> deviceId, bool throttleRefresh)
{
    const QString peer = address.section(QLatin1Char('/'), 0, 0);
    if (peer.isEmpty())
        co_return;
    const std::shared_ptr<bool> alive = _base.alive;
    try {
        auto readCached = _base.database()->getActivePeerDevices(peer);
        const QList<PeerDevice> cached = co_await std::move(readCached);
        if (!*alive)
            co_return;
        bool known = true;
        if (deviceId)
            known = std::any_of(cached.begin(), cached.end(),
                                [&](const PeerDevice &d) { return d.deviceId == *deviceId; });
        // The send throttle is asked only when no device id is given, because asking it also
        // records a try. An incoming message therefore does not use up the refresh of the next
        // send.
        const bool stale = deviceId ? false : _sendDeviceRefreshDue(peer);
        bool refresh = false;
        // Without a device id the send throttle alone decides, so even an empty cache does not
        // fetch again within five minutes. With an id, a known device never causes a fetch; an
        // unknown one does, either at once or, when throttled, once per minute for that peer and
        // device together.
        if (cached.isEmpty() || !known || stale) {
            if (!deviceId)
                refresh = stale;
            else
                refresh = !throttleRefresh ||
                          _ingestDeviceRefreshDue(peer + QLatin1Char('/') + QString::number(*deviceId));
        }
        if (refresh) {
            _log(false, QStringLiteral("[e2e] refresh device list for %1 (sender=%2 known=%3 stale=%4 cached=%5)")
                            .arg(peer, deviceId ? QString::number(*deviceId) : QStringLiteral("null"),
                                 known ? QStringLiteral("true") : QStringLiteral("false"),
                                 stale ? QStringLiteral("true") : QStringLiteral("false"))
                            .arg(cached.size()));
            auto sync = syncPeerDevices(peer);
            (void)co_await std::move(sync);
            if (!*alive)
                co_return;
        }
        // Tried even when nothing was refreshed, so a peer with a fresh cache still gets a
        // subscription.
        auto subscribe = subscribeE2eDeviceList(peer);
        co_await std::move(subscribe);
    } catch (const std::exception &e) {
        // Parse and database errors from the sync end here, so callers go on with the devices
        // already stored.
        if (*alive)
            _log(true, QStringLiteral("[e2e] ensure peer devices %1 failed: %2").arg(peer, QString::fromUtf8(e.what())));
    }
}

QCoro::Task<bool> E2ePeerDevices::peerHasE2eDevice(QString address, bool refresh)
{
    const QString jid = _base.normalizeJid(address);
    // An empty address and the own account answer true without a lookup.
    if (jid.isEmpty() || _base.isSelf(jid))
        co_return true;
    const std::shared_ptr<bool> alive = _base.alive;
    if (refresh) {
        // No device id is passed, so the refresh obeys the send throttle whatever the last
        // argument says. The answer comes from the stored devices, and a failed refresh falls back
        // on what was known before.
        auto ensure = ensurePeerE2eDevices(jid, std::nullopt, false);
        co_await std::move(ensure);
        if (!*alive)
            co_return false;
    }
    auto readActive = _base.database()->getActivePeerDevices(jid);
    const QList<PeerDevice> active = co_await std::move(readActive);
    co_return !active.isEmpty();
}

QCoro::Task<> E2ePeerDevices::_refreshUnknownSender(QString senderBare, qint64 deviceId)
{
    // The throttle is per sender and not per device, so messages naming many unknown device ids
    // cost one fetch per minute. As it is applied here, the call below turns off the throttle per
    // device.
    if (!deviceRefreshDue(_unknownSenderRefreshAt, senderBare, _now(), kIngestRefreshMs))
        co_return;
    auto ensure = ensurePeerE2eDevices(senderBare, deviceId, false);
    co_await std::move(ensure);
}

} // namespace ostrel
