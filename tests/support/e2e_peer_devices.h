// Peer devices for an encryption layer without a server: each device an account of its own, with a session on the
// layer's worker, saved as the peer's devices and marked as synced.
#pragma once

#include "crypto/e2e/e2e_session_manager.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/network/e2e/xmpp_service_e2e.h"
#include "support/coro_helpers.h"

#include <functional>
#include <memory>
#include <vector>

namespace ostrel::test {

// Devices 1..`devices` of `peer`. Each publishes 1 + `spareKeys` one-time keys; the worker's session takes the
// first, and `each` sees every device's keys after it.
inline std::vector<std::unique_ptr<E2eService>> addPeerDevicesWithSessions(
    XmppE2e &layer, ChatDatabase &db, const QString &peer, int devices, const QString &pickleKey, int spareKeys = 0,
    const std::function<void(qint64 deviceId, const E2eIdentityKeys &, const E2ePublishedKeys &)> &each = {})
{
    std::vector<std::unique_ptr<E2eService>> peers;
    QList<PeerDevice> rows;
    for (int i = 1; i <= devices; ++i) {
        auto device = std::make_unique<E2eService>(pickleKey);
        const E2eIdentityKeys keys = device->createAccount();
        const E2ePublishedKeys published = device->publishKeys(1 + spareKeys);
        PeerDevice row;
        row.bareJid = peer;
        row.deviceId = i;
        row.curve25519 = keys.curve25519;
        row.ed25519 = keys.ed25519;
        rows << row;
        (void)runTask(layer.bootstrap().worker()->createOutboundSession(peer, i, keys.curve25519,
                                                                         published.oneTimeKeys[0].key));
        if (each)
            each(i, keys, published);
        peers.push_back(std::move(device));
    }
    (void)runTask(db.savePeerDevices(peer, rows));
    layer.peers().markPeerDevicesSynced(peer);
    return peers;
}

} // namespace ostrel::test
