// The encryption operations the messaging service offers and calls. The encryption subsystem provides the
// real implementation; until it is attached every call that has to produce something fails with
// "E2E worker not attached" and the scheduling calls do nothing.
#pragma once

#include "crypto/e2e/e2e_envelope.h"
#include "data/local/crypto_records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <optional>

namespace ostrel {

inline constexpr auto kE2eNotAttached = "E2E worker not attached";

class E2eServiceOps {
public:
    virtual ~E2eServiceOps() = default;

    // Runs once per service; reports its own failures in the log and never throws.
    virtual QCoro::Task<> ensureE2eBootstrapped() = 0;
    // (Re)starts the 50 ms drain timer of the inbox of pending ciphertexts.
    virtual void scheduleE2eDrain() = 0;
    [[nodiscard]] virtual bool hasPendingResendRequests() const = 0;
    virtual void scheduleResendFlush(std::chrono::milliseconds delay) = 0;
    virtual void retryUndecrypted() = 0;
    // Forgets the per-session device-list sync and send-side refresh times.
    virtual void sessionLost() = 0;
    [[nodiscard]] virtual std::optional<qint64> ownDeviceId() const = 0;

    // The peer's device ids reached. Throws E2eException on failure.
    virtual QCoro::Task<QSet<qint64>> sendE2eEnvelope(QString envelope, QString stanzaId, QString peer,
                                                       bool pushNone) = 0;
    // The peer's device list; empty on failure.
    virtual QCoro::Task<QList<PeerDevice>> syncPeerDevices(QString peer) = 0;
    virtual QCoro::Task<> ensurePeerE2eDevices(QString peer, std::optional<qint64> deviceId, bool throttleRefresh) = 0;
    // True for an empty address or the own account; otherwise whether the store holds an active device of
    // the address (after fetching its list when `refresh`). `address` is already normalised.
    virtual QCoro::Task<bool> peerHasE2eDevice(QString address, bool refresh);
    // Encrypts a control envelope for the peer and sends it in the background with the no-push hint; failures
    // are only logged.
    virtual void sendE2eSignal(QString peer, QString content, E2eKind kind)
    {
        (void)peer;
        (void)content;
        (void)kind;
    }
    // `sendE2eEnvelope`, with one device-list re-sync and a second attempt after a state error.
    virtual QCoro::Task<QSet<qint64>> sendE2eEnvelopeWithResync(QString envelope, QString stanzaId, QString peer,
                                                                 bool pushNone)
    {
        auto send = sendE2eEnvelope(std::move(envelope), std::move(stanzaId), std::move(peer), pushNone);
        co_return co_await std::move(send);
    }
    // The account's own master public key, derived from the master signing key's seed in the keychain; none
    // while this device does not hold the account keys.
    virtual QCoro::Task<std::optional<QString>> ownMasterPublicKey() { co_return std::nullopt; }
    // The account's own list was found signed by `foreignKey`, a verified master key that is not the
    // account's own: tells the user once per key; a list that came as a push is also replaced once per key.
    virtual void ownListReplaced(QString foreignKey, bool pushed)
    {
        (void)foreignKey;
        (void)pushed;
    }
    // Queues an encrypted stanza that the host's push inbox handed over (`id`: the id the inbox gave for it)
    // for decryption; returns when queued. Without the crypto worker there is nothing to queue it for.
    virtual QCoro::Task<> ingestPushE2e(QString stanza, QString id)
    {
        (void)stanza;
        (void)id;
        co_return;
    }
};

// The operations before the crypto worker is attached.
class E2eUnattachedOps final : public E2eServiceOps {
public:
    QCoro::Task<> ensureE2eBootstrapped() override;
    void scheduleE2eDrain() override {}
    bool hasPendingResendRequests() const override { return false; }
    void scheduleResendFlush(std::chrono::milliseconds) override {}
    void retryUndecrypted() override {}
    void sessionLost() override {}
    std::optional<qint64> ownDeviceId() const override { return std::nullopt; }
    QCoro::Task<QSet<qint64>> sendE2eEnvelope(QString envelope, QString stanzaId, QString peer, bool pushNone) override;
    QCoro::Task<QList<PeerDevice>> syncPeerDevices(QString peer) override;
    QCoro::Task<> ensurePeerE2eDevices(QString peer, std::optional<qint64> deviceId, bool throttleRefresh) override;
};

} // namespace ostrel
