// Resend requests and session repair: asking peers to send again what this device could not read, answering
// such requests, the periodic sweep of unreadable messages, and the repair of a pairwise session that no
// longer decrypts.
#pragma once

#include "crypto/e2e/e2e_envelope.h"
#include "data/local/chat_message.h"
#include "data/local/crypto_records.h"
#include "data/local/inbound_ciphertext.h"
#include "data/network/e2e/e2e_layer_base.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace ostrel {

class E2eOtkClient;
class E2eWorker;

// What resending and repair take from the rest of the layer.
struct E2eResendLink {
    std::function<E2eWorker *()> worker;
    std::function<E2eOtkClient *()> otkClient;
    std::function<std::optional<qint64>()> deviceId;
    std::function<QCoro::Task<QString>(E2eWorker *worker)> ownCurve25519;
    std::function<QString()> serverJid;
    std::function<QCoro::Task<QSet<qint64>>(QString envelope, QString stanzaId, QString peer, bool pushNone)>
        sendWithResync;
    std::function<QCoro::Task<QList<PeerDevice>>(QString peer)> syncPeerDevices;
};

class E2eResend {
public:
    using Link = E2eResendLink;
    static constexpr int kResendMaxRequests = 5;
    static constexpr int kResendMaxAnswers = 3;
    static constexpr qint64 kResendPeerSpacingMs = 60000;
    static constexpr std::chrono::milliseconds kResendBurst{2000};
    static constexpr qint64 kRepairIntervalMs = 3600000;
    static constexpr qint64 kSweepMaxAgeMs = 604800000;
    static constexpr std::chrono::milliseconds kUndecryptedSweep{300000};

    E2eResend(E2eLayerBase base, Link link);
    ~E2eResend();

    // Wait before the same id may be asked for again, by how often it was asked already.
    [[nodiscard]] static qint64 resendBackoffMs(int timesRequested);
    [[nodiscard]] bool hasPendingResendRequests() const;
    void scheduleResendFlush(std::chrono::milliseconds delay);
    void retryUndecrypted();
    QCoro::Task<> _requestResend(InboundCiphertext row);
    void _requestResendFor(const QString &peer, const QString &id);
    QCoro::Task<> _flushResendRequests();
    QCoro::Task<> _retryUndecrypted();
    void _startDecryptRetryTimer();
    QCoro::Task<> _onE2eResendRequest(E2eEnvelope envelope);
    QCoro::Task<> _resendE2eMessage(QString requester, ChatMessage message);
    QCoro::Task<> _onE2eWedged(InboundCiphertext row);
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

private:
    void _setUpResendTimers();
    QCoro::Task<> _repairWedgedSession(InboundCiphertext row, QString key);
    void _log(bool warning, const QString &line) const { _base.log(warning, line); }

    E2eLayerBase _base;
    Link _link;
    std::unique_ptr<QTimer> _resendFlushTimer;
    std::unique_ptr<QTimer> _undecryptedSweepTimer;
};

} // namespace ostrel
