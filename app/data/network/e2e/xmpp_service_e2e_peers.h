// Peer device tracking: who has which devices, kept from verified device lists, refreshed on demand and
// throttled, with the rollback guard and the master-key change stamp.
#pragma once

#include "data/local/crypto_records.h"
#include "data/network/e2e/e2e_layer_base.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace ostrel {

// What device tracking takes from the bootstrap.
struct E2ePeerDevicesLink {
    // The account's own master public key; none while this device does not hold the account keys.
    std::function<QCoro::Task<std::optional<QString>>()> ownMasterPublicKey;
    // Publishes this device's view of the own list again under the account's key.
    std::function<QCoro::Task<>()> republishOwnDeviceList;
};

class E2ePeerDevices {
public:
    using Link = E2ePeerDevicesLink;
    static constexpr qint64 kSendRefreshMs = 300000;
    static constexpr qint64 kIngestRefreshMs = 60000;
    static constexpr qint64 kNoDeviceListMs = 300000;
    // A stale list's check after a send is tried again no sooner than this after a try that found nothing.
    static constexpr qint64 kStaleSyncRetryMs = 60000;

    E2ePeerDevices(E2eLayerBase base, Link link);

    // The peer's device list; empty on failure.
    QCoro::Task<QList<PeerDevice>> syncPeerDevices(QString peer);
    QCoro::Task<> ensurePeerE2eDevices(QString peer, std::optional<qint64> deviceId, bool throttleRefresh);
    QCoro::Task<bool> peerHasE2eDevice(QString address, bool refresh);
    // The list of a sender whose device is unknown, fetched at most once per kIngestRefreshMs per sender.
    QCoro::Task<> _refreshUnknownSender(QString senderBare, qint64 deviceId);
    // Forgets the per-session device-list sync and send-side refresh times.
    void sessionLost();
    // The own list was found signed by `foreignKey`: tells the user once per key; a pushed list is also
    // replaced once per key.
    void ownListReplaced(QString foreignKey, bool pushed = false);

    [[nodiscard]] static bool deviceRefreshDue(QHash<QString, qint64> &times, const QString &key, qint64 now,
                                               qint64 interval);
    [[nodiscard]] bool _sendDeviceRefreshDue(const QString &jid);
    [[nodiscard]] bool _ingestDeviceRefreshDue(const QString &key);
    void markPeerDevicesSynced(const QString &jid);
    QCoro::Task<> subscribeE2eDeviceList(QString address);
    QCoro::Task<std::pair<bool, std::optional<QString>>> fetchE2eDeviceListResult(QString address);
    QCoro::Task<std::optional<QString>> fetchE2eDeviceList(QString address);
    [[nodiscard]] bool _peerDevicesStale(const QString &jid) const;
    // True, and the try recorded, when no check of the peer's stale list ran in the last kStaleSyncRetryMs.
    [[nodiscard]] bool _staleSyncDue(const QString &jid);
    // The peer's server answered that it has no device list, less than kNoDeviceListMs ago and with no list
    // accepted since: its list is not fetched again per message.
    [[nodiscard]] bool knownWithoutDeviceList(const QString &jid) const;

    QHash<QString, qint64> deviceSyncedAt;
    QHash<QString, qint64> sendRefreshAt;
    QHash<QString, qint64> ingestRefreshAt;
    QHash<QString, qint64> noDeviceListAt;
    QHash<QString, qint64> staleSyncTriedAt;
    QSet<QString> subscribedDeviceLists;
    // Foreign master keys of the own list the user was told about.
    QSet<QString> ownListForeignKeys;

private:
    QHash<QString, qint64> _unknownSenderRefreshAt;
    void _log(bool warning, const QString &line) const { _base.log(warning, line); }
    [[nodiscard]] qint64 _now() const { return _base.now(); }

    E2eLayerBase _base;
    Link _link;
};

} // namespace ostrel
