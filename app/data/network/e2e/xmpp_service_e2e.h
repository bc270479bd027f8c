// The messaging service's encryption layer: bootstrap and key publishing, peer device tracking and the
// encrypted send path, the intake of encrypted stanzas and their drain. Installed on a service with `installE2eLayer`; until then the service's encryption
// operations are the unattached ones.
#pragma once

#include "crypto/e2e/e2e_account_keys.h"
#include "crypto/e2e/e2e_backup.h"
#include "crypto/e2e/e2e_device_list.h"
#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_inbox_drain.h"
#include "crypto/e2e/e2e_linking.h"
#include "crypto/e2e/e2e_pep.h"
#include "data/local/chat_message.h"
#include "data/local/crypto_records.h"
#include "data/network/e2e/e2e_intake_ops.h"
#include "data/network/e2e/e2e_layer_faces.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "data/network/e2e/xmpp_service_e2e_backup.h"
#include "data/network/e2e/xmpp_service_e2e_link.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace ostrel {

class E2eKeystore;
class E2eSecretStorageClient;
class E2eWorker;
class XmppService;

// A state error of the send path: the envelope reached nobody; one device-list re-sync may help.
class E2eSendStateError : public E2eException {
public:
    using E2eException::E2eException;
};

// The peer was verified and its master key changed since: nothing goes to the new key's devices until the
// user accepts it.
class E2eKeyChangeHold : public E2eException {
public:
    using E2eException::E2eException;
};

// Starts a crypto worker for a pickle key (the real thread by default; tests may hand in their own bridge).
using E2eWorkerSpawner = std::function<QCoro::Task<std::unique_ptr<E2eWorker>>(QString pickleKey)>;

class XmppE2e final : public E2eServiceOps {
public:
    static constexpr auto kPickleFormat = "libolm-pickle-v1";
    static constexpr qint64 kSendRefreshMs = 300000;
    static constexpr qint64 kIngestRefreshMs = 60000;
    static constexpr qint64 kNoDeviceListMs = 300000;
    // A stale list's check after a send is tried again no sooner than this after a try that found nothing.
    static constexpr qint64 kStaleSyncRetryMs = 60000;
    static constexpr std::chrono::milliseconds kDrainDebounce{50};
    static constexpr std::chrono::milliseconds kDrainRetry{65000};
    // Processed inbox rows are kept this long (past any copy the archive could deliver again), pruned at most
    // this often.
    static constexpr qint64 kInboxKeepMs = 30LL * 86400000;
    static constexpr qint64 kInboxPruneEveryMs = 3600000;

    explicit XmppE2e(XmppService &service, E2eWorkerSpawner spawner = {});
    ~XmppE2e() override;

    // --- E2eServiceOps
    QCoro::Task<> ensureE2eBootstrapped() override;
    void scheduleE2eDrain() override;
    bool hasPendingResendRequests() const override;
    void scheduleResendFlush(std::chrono::milliseconds delay) override;
    void retryUndecrypted() override;
    void sessionLost() override;
    std::optional<qint64> ownDeviceId() const override { return _deviceId; }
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
    // Publishes this device's view of the own list again under the account's key.
    QCoro::Task<> _republishOwnDeviceList();

    // --- bootstrap and key publishing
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
    QCoro::Task<bool> isE2eProvisioned();
    // Provisions this device from the typed recovery phrase (trimmed); true when it ends up provisioned.
    // A phrase that does not open the account's secret storage is never stored.
    QCoro::Task<bool> submitRecoveryPhrase(QString typed);

    [[nodiscard]] bool bootstrapEnsured() const { return _bootstrapEnsured; }
    [[nodiscard]] bool bootstrapRunning() const { return _bootstrapRunning; }
    [[nodiscard]] bool linkRequired() const { return _linkRequired; }
    [[nodiscard]] E2eWorker *worker() const { return _worker.get(); }
    [[nodiscard]] const QString &ownCurveCache() const { return _ownCurveCache; }
    [[nodiscard]] E2eKeystore &keystore() const { return *_keystore; }
    // The secret-storage client the bootstrap uses from now on (by default one on the service's raw IQs).
    void useSecretStorageClient(std::unique_ptr<E2eSecretStorageClient> client);

    // --- peer device tracking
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

    // --- send path
    [[nodiscard]] static bool sendMissedCurrentDevices(const QSet<qint64> &reached, const QList<PeerDevice> &current);
    // (chat address, message id) a receipt for a stored incoming message goes to; none for an outgoing
    // message, a chat address without "@", or no id.
    [[nodiscard]] static std::optional<std::pair<QString, QString>> e2eReceiptTarget(const ChatMessage &message);
    QCoro::Task<QString> _ownCurve25519(E2eWorker *worker);
    [[nodiscard]] QString _e2eServerJid() const;

    // --- intake and drain (xmpp_service_e2e_intake.cpp)
    QCoro::Task<> _ingestE2e(E2eStanzaContext context);
    // Gives a stored message the archive id and server time of a copy; true when it changed.
    [[nodiscard]] static bool _adoptServerStamp(ChatMessage &message, const E2eStanzaContext &context);
    QCoro::Task<> _runE2eDrain();
    QCoro::Task<> _scheduleE2eDrainRetryIfPending();
    QCoro::Task<> _refreshUnknownSender(QString senderBare, qint64 deviceId);
    [[nodiscard]] bool drainRetryArmed() const;
    [[nodiscard]] bool drainRunning() const { return _drainRunning; }
    [[nodiscard]] E2eInboxDrain *inboxDrain() const { return _drain.get(); }
    // Completed drain runs, for observers.
    int drainRuns = 0;
    // Runs after a row decrypted, just before its session is committed; for observers.
    std::function<QCoro::Task<>()> drainBeforeCommit;
    // Runs once the bundle and the one-time keys are on the server; for observers.
    std::function<QCoro::Task<>()> afterKeysPublished;

    // --- envelope contents (xmpp_service_e2e_contents.cpp)
    QCoro::Task<ChatMessage> _buildE2eMessage(InboundCiphertext row, E2eEnvelope envelope, QString plaintext);
    // The messages of several envelopes with one store read, each as `_buildE2eMessage` builds it.
    QCoro::Task<QList<E2eBuildResult>> _buildE2eMessages(QList<E2eBuildItem> items);
    [[nodiscard]] ChatMessage _buildE2ePlaceholder(const InboundCiphertext &row, const QString &decryptState) const;
    QCoro::Task<> _onE2eMessage(E2eEnvelope envelope, InboundCiphertext row, ChatMessage message);
    QCoro::Task<> _onE2eControl(E2eEnvelope envelope, InboundCiphertext row);
    QCoro::Task<> _onE2eSignal(E2eEnvelope envelope, InboundCiphertext row);
    QCoro::Task<> _requestResend(InboundCiphertext row);
    QCoro::Task<> _onE2eWedged(InboundCiphertext row);
    [[nodiscard]] E2eDrainCallbacks _drainCallbacks();

    // --- resend requests and session repair (xmpp_service_e2e_resend.cpp)
    static constexpr int kResendMaxRequests = 5;
    static constexpr int kResendMaxAnswers = 3;
    static constexpr qint64 kResendPeerSpacingMs = 60000;
    static constexpr std::chrono::milliseconds kResendBurst{2000};
    static constexpr qint64 kRepairIntervalMs = 3600000;
    static constexpr qint64 kSweepMaxAgeMs = 604800000;
    static constexpr std::chrono::milliseconds kUndecryptedSweep{300000};
    // Wait before the same id may be asked for again, by how often it was asked already.
    [[nodiscard]] static qint64 resendBackoffMs(int timesRequested);
    void _requestResendFor(const QString &peer, const QString &id);
    QCoro::Task<> _flushResendRequests();
    QCoro::Task<> _retryUndecrypted();
    void _startDecryptRetryTimer();
    QCoro::Task<> _onE2eResendRequest(E2eEnvelope envelope);
    QCoro::Task<> _resendE2eMessage(QString requester, ChatMessage message);
    // Remaining time of the armed flush timer, none when it is not armed.
    [[nodiscard]] std::optional<std::chrono::milliseconds> resendFlushRemaining() const;
    [[nodiscard]] bool undecryptedSweepArmed() const;

    // Message ids per peer whose resend is wanted, kept for the resend flush.
    QHash<QString, QStringList> pendingResendIds;
    // Peers in the order their requests were first queued.
    QStringList pendingResendPeers;
    QHash<QString, qint64> resendRequestSentAt;
    QHash<QString, int> resendRequestCount;
    QHash<QString, qint64> resendNextAllowedAt;
    QHash<QString, int> resendAnswerCount;
    QHash<QString, qint64> lastRepairAt;
    // Resend envelopes sent, for observers.
    int resendRequestsSent = 0;
    // Session repairs that got as far as the signal, for observers.
    int sessionRepairs = 0;

    // History backup (xmpp_service_e2e_backup.cpp)
    [[nodiscard]] E2eBackup &backup() { return _historyBackup; }

    // Device linking (xmpp_service_e2e_link.cpp)
    [[nodiscard]] E2eDeviceLinking &deviceLinking() { return _deviceLinking; }

private:
    // The account's shared pickle key when this profile's stored device opens under it, copied with the
    // other shared items into the profile's own; none otherwise.
    QCoro::Task<std::optional<QString>> _adoptSharedPickleKey(QString bare);
    QCoro::Task<> _bootstrapSteps(QString pickleKey, std::optional<QString> phrase);
    QCoro::Task<std::optional<QString>> _fetchOwnListForPublish();
    void _setUpDrainTimers();
    void _setUpResendTimers();
    QCoro::Task<> _repairWedgedSession(InboundCiphertext row, QString key);
    void _log(bool warning, const QString &line) const;
    // The secret-storage client, made on first use.
    E2eSecretStorageClient &_secretStorageClient();
    [[nodiscard]] qint64 _now() const;

    XmppService &_service;
    E2eLayerFaces _faces;
    // Guards coroutines that outlive the layer.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    E2eWorkerSpawner _spawner;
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
    E2eBackup _historyBackup;
    E2eDeviceLinking _deviceLinking;
    std::unique_ptr<E2eInboxDrain> _drain;
    std::unique_ptr<QTimer> _drainTimer;
    std::unique_ptr<QTimer> _drainRetryTimer;
    std::unique_ptr<QTimer> _resendFlushTimer;
    std::unique_ptr<QTimer> _undecryptedSweepTimer;
    bool _drainRunning = false;
    bool _drainRerun = false;
    bool _orphanRepairDone = false;
    qint64 _lastInboxPruneAt = 0;
    QHash<QString, qint64> _unknownSenderRefreshAt;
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
    void markPeerDevicesSynced(const QString &peer) override { _layer.markPeerDevicesSynced(peer); }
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
XmppE2e &installE2eLayer(XmppService &service, E2eWorkerSpawner spawner = {});

} // namespace ostrel
