// Device linking: this device shows an offer as a QR code, the device that scanned it asks for the account
// keys with a proof, and the keys, the backup version and a history tail travel sealed to the new device.
#pragma once

#include "crypto/e2e/e2e_account_keys.h"
#include "crypto/e2e/e2e_linking.h"
#include "data/network/e2e/e2e_layer_base.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel {

class E2eBackup;
class E2eKeystore;
class E2eWorker;

// What linking takes from the rest of the layer.
struct E2eDeviceLinkingLink {
    E2eKeystore *keystore = nullptr;
    E2eBackup *backup = nullptr;
    std::function<E2eWorker *()> worker;
    std::function<std::optional<qint64>()> deviceId;
    std::function<QCoro::Task<>(E2eWorker *worker, qint64 deviceId)> publishBundleAndOtks;
    std::function<QCoro::Task<bool>(QString curve25519, qint64 deviceId, QString ed25519, E2eAccountKeys keys)>
        publishOwnDeviceList;
    // The keys were taken: the device no longer waits for a link.
    std::function<void()> linked;
    std::function<void()> scheduleDrain;
};

class E2eDeviceLinking {
public:
    using Link = E2eDeviceLinkingLink;

    E2eDeviceLinking(E2eLayerBase base, Link link);

    // This device's offer for a QR code; none until the worker and the device id are attached. Replaces the
    // pending link attempt.
    QCoro::Task<std::optional<LinkingOffer>> startDeviceLink();
    // Asks the device whose offer was scanned for the account keys, proving that this device read its code.
    QCoro::Task<bool> requestDeviceLink(LinkingOffer offer, LinkingEphemeral ephemeral);
    // Seals the account keys, the backup version and the history tail for the offer's device and sends them;
    // false (nothing sent) without the account keys. Other errors propagate.
    QCoro::Task<bool> completeDeviceLink(LinkingOffer offer, LinkingEphemeral own);
    // Opens a link with the pending attempt's key and secret, stores the keys, publishes this device and
    // restores the history; true when the keys were taken.
    QCoro::Task<bool> acceptDeviceLink(QString ephemeralKey, QString sealed);
    // A link request for the shown offer: answered only when its proof was made with the offer's secret.
    QCoro::Task<> _onLinkRequest(QString ephemeralKey, qint64 newDeviceId, QString proof);
    [[nodiscard]] E2eLinkProgressFeed &linkProgress() { return _linkProgress; }
    [[nodiscard]] bool hasPendingLink() const { return _pendingLink.has_value(); }
    // Link messages and link requests this device sent, for observers.
    int linkMessagesSent = 0;
    int linkRequestsSent = 0;

private:
    struct PendingLink {
        LinkingEphemeral ephemeral;
        // The secret of the offer that was shown or scanned; it never travels.
        QString secretB64;
    };
    std::optional<PendingLink> _takePendingLink();
    void _setPendingLink(PendingLink link);
    void _setLinkProgress(E2eLinkPhase phase, int done = 0, int total = 0,
                          E2eLinkFailure failure = E2eLinkFailure::none);
    void _log(bool warning, const QString &line) const { _base.log(warning, line); }

    E2eLayerBase _base;
    Link _link;
    std::optional<PendingLink> _pendingLink;
    E2eLinkProgressFeed _linkProgress;
};

} // namespace ostrel
