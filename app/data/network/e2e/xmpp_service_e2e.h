// The messaging service's encryption layer: its parts (bootstrap and key publishing, peer device tracking,
// the encrypted send path, resend requests and session repair, envelope contents, history backup and device
// linking) put together, with the intake of encrypted stanzas and their drain. Installed on a service with
// `installE2eLayer`; until then the service's encryption operations are the unattached ones.
#pragma once

#include "crypto/e2e/e2e_device_list.h"
#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_inbox_drain.h"
#include "crypto/e2e/e2e_pep.h"
#include "data/local/chat_message.h"
#include "data/local/crypto_records.h"
#include "data/network/e2e/e2e_intake_ops.h"
#include "data/network/e2e/e2e_layer_faces.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "data/network/e2e/xmpp_service_e2e_backup.h"
#include "data/network/e2e/xmpp_service_e2e_bootstrap.h"
#include "data/network/e2e/xmpp_service_e2e_contents.h"
#include "data/network/e2e/xmpp_service_e2e_link.h"
#include "data/network/e2e/xmpp_service_e2e_peers.h"
#include "data/network/e2e/xmpp_service_e2e_resend.h"
#include "data/network/e2e/xmpp_service_e2e_send.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace ostrel {

class XmppService;
class XmppServiceParts;

class XmppE2e final : public E2eServiceOps {
public:
    static constexpr std::chrono::milliseconds kDrainDebounce{50};
    static constexpr std::chrono::milliseconds kDrainRetry{65000};
    // Processed inbox rows are kept this long (past any copy the archive could deliver again), pruned at most
    // this often.
    static constexpr qint64 kInboxKeepMs = 30LL * 86400000;
    static constexpr qint64 kInboxPruneEveryMs = 3600000;

    explicit XmppE2e(XmppServiceParts &parts, E2eWorkerSpawner spawner = {});
    ~XmppE2e() override;

    // --- E2eServiceOps
    QCoro::Task<> ensureE2eBootstrapped() override;
    void scheduleE2eDrain() override;
    bool hasPendingResendRequests() const override;
    void scheduleResendFlush(std::chrono::milliseconds delay) override;
    void retryUndecrypted() override;
    void sessionLost() override;
    std::optional<qint64> ownDeviceId() const override { return _bootstrap.deviceId(); }
    QCoro::Task<QSet<qint64>> sendE2eEnvelope(QString envelope, QString stanzaId, QString peer,
                                               bool pushNone) override;
    QCoro::Task<QList<PeerDevice>> syncPeerDevices(QString peer) override;
    QCoro::Task<> ensurePeerE2eDevices(QString peer, std::optional<qint64> deviceId, bool throttleRefresh) override;
    QCoro::Task<bool> peerHasE2eDevice(QString address, bool refresh) override;
    void sendE2eSignal(QString peer, QString content, E2eKind kind) override;
    QCoro::Task<QSet<qint64>> sendE2eEnvelopeWithResync(QString envelope, QString stanzaId, QString peer,
                                                         bool pushNone) override;
    QCoro::Task<> ingestPushE2e(QString stanza, QString id) override;
    QCoro::Task<std::optional<QString>> ownMasterPublicKey() override;
    void ownListReplaced(QString foreignKey, bool pushed = false) override;

    // --- bootstrap and key publishing (xmpp_service_e2e_bootstrap.cpp, xmpp_service_e2e_publish.cpp)
    [[nodiscard]] E2eBootstrap &bootstrap() { return _bootstrap; }

    // --- peer device tracking (xmpp_service_e2e_peers.cpp)
    [[nodiscard]] E2ePeerDevices &peers() { return _peers; }

    // --- send path (xmpp_service_e2e_send.cpp)
    [[nodiscard]] E2eSender &sender() { return _sender; }

    // --- intake and drain (xmpp_service_e2e_intake.cpp)
    QCoro::Task<> _ingestE2e(E2eStanzaContext context);
    // Gives a stored message the archive id and server time of a copy; true when it changed.
    [[nodiscard]] static bool _adoptServerStamp(ChatMessage &message, const E2eStanzaContext &context);
    QCoro::Task<> _runE2eDrain();
    QCoro::Task<> _scheduleE2eDrainRetryIfPending();
    [[nodiscard]] bool drainRetryArmed() const;
    [[nodiscard]] bool drainRunning() const { return _drainRunning; }
    [[nodiscard]] E2eInboxDrain *inboxDrain() const { return _drain.get(); }
    // Completed drain runs, for observers.
    int drainRuns = 0;
    // Runs after a row decrypted, just before its session is committed; for observers.
    std::function<QCoro::Task<>()> drainBeforeCommit;

    // --- envelope contents (xmpp_service_e2e_contents.cpp)
    [[nodiscard]] E2eContents &contents() { return _contents; }
    [[nodiscard]] E2eDrainCallbacks _drainCallbacks();

    // --- resend requests and session repair (xmpp_service_e2e_resend.cpp)
    [[nodiscard]] E2eResend &resend() { return _resend; }

    // --- history backup (xmpp_service_e2e_backup.cpp)
    [[nodiscard]] E2eBackup &backup() { return _historyBackup; }

    // --- device linking (xmpp_service_e2e_link.cpp)
    [[nodiscard]] E2eDeviceLinking &deviceLinking() { return _deviceLinking; }

private:
    void _setUpDrainTimers();
    void _log(bool warning, const QString &line) const;
    [[nodiscard]] qint64 _now() const;

    XmppServiceParts &_parts;
    E2eLayerFaces _faces;
    // Guards coroutines that outlive the layer.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    E2eBootstrap _bootstrap;
    E2ePeerDevices _peers;
    E2eSender _sender;
    E2eBackup _historyBackup;
    E2eDeviceLinking _deviceLinking;
    E2eResend _resend;
    E2eContents _contents;
    std::unique_ptr<E2eInboxDrain> _drain;
    std::unique_ptr<QTimer> _drainTimer;
    std::unique_ptr<QTimer> _drainRetryTimer;
    bool _drainRunning = false;
    bool _drainRerun = false;
    bool _orphanRepairDone = false;
    qint64 _lastInboxPruneAt = 0;
};

// The encryption layer's part of the message handler: device-list notifications (from the account's bare
// address only), their parse and verification, and encrypted stanzas. Links stay unclaimed here.
class XmppE2eIntake final : public E2eIntakeOps {
public:
    explicit XmppE2eIntake(XmppE2e &layer) : _layer(layer) {}

    std::optional<E2eDeviceListUpdate> parseE2eDeviceListUpdate(const xmpp::Stanza &stanza) const override;
    std::optional<E2eDeviceLink> parseDeviceLink(const xmpp::XmlElement &stanza) const override;
    std::optional<E2eLinkRequest> parseDeviceLinkRequest(const xmpp::XmlElement &stanza) const override;
    std::optional<E2eStanzaContext> extractE2eContext(const xmpp::XmlElement &stanza,
                                                      const QString &ownBareJid) const override;
    QCoro::Task<bool> acceptDeviceLink(QString ephemeralKey, QString sealed) override;
    QCoro::Task<> onLinkRequest(QString ephemeralKey, qint64 newDeviceId, QString proof) override;
    QCoro::Task<> ingestE2e(E2eStanzaContext context) override;
    E2eDeviceList parseDeviceListXml(const QString &xml) const override;
    bool verifyDeviceList(const E2eDeviceList &list) const override;
    void markPeerDevicesSynced(const QString &peer) override { _layer.peers().markPeerDevicesSynced(peer); }
    void scheduleE2eBackupSoon() override { _layer.backup()._scheduleE2eBackupSoon(); }

private:
    XmppE2e &_layer;
};

// The facts of the encrypted message in a stanza (live, carbon copy or archive result); none when no message
// element of it directly holds an encrypted element of the product namespace.
[[nodiscard]] std::optional<E2eStanzaContext> extractE2eContext(const xmpp::XmlElement &stanza,
                                                                const QString &ownBareJid);

// The order time of a decrypted message: the sender's stamp from its envelope, bounded by the server's time of
// the copy; that server time when the stamp is missing or later.
[[nodiscard]] qint64 e2eOrderTime(std::optional<qint64> sentAt, qint64 serverOrder);

// The link or link request directly under a message, in the product namespace; none when there is none.
// "rid" and "nid" are none when they are not numbers, absent texts are empty, the sealed text is trimmed.
[[nodiscard]] std::optional<E2eDeviceLink> parseDeviceLinkElement(const xmpp::XmlElement &stanza);
[[nodiscard]] std::optional<E2eLinkRequest> parseDeviceLinkRequestElement(const xmpp::XmlElement &stanza);
// The clear messages of a link, addressed to the account's bare address.
[[nodiscard]] QString deviceLinkMessageXml(const QString &to, const QString &id, qint64 rid, const QString &eph,
                                           const QString &sealed);
[[nodiscard]] QString deviceLinkRequestXml(const QString &to, const QString &id, qint64 rid, qint64 nid,
                                           const QString &eph, const QString &proof);

// The msg envelope's content of a stored message sent to `peer`: media, body or forwarded payload, reply
// and the receipt request.
[[nodiscard]] QString e2eMessageContent(const QString &peer, const ChatMessage &message);

// Installs the encryption layer and its intake on the service; returns the layer (owned by the service).
// Defined with the service's wiring (xmpp_service.cpp).
XmppE2e &installE2eLayer(XmppService &service, E2eWorkerSpawner spawner = {});

} // namespace ostrel
