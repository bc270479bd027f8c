// Turns the pending ciphertext rows of the store into stored messages, applied controls and call signals,
// oldest first: finds the sending device, decrypts the payload for this device through the crypto worker,
// checks the envelope against the outer stanza and commits the result with the advanced session and the
// row's processed mark in one store transaction. Rows that keep failing become placeholders.
#pragma once

#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_message.h"
#include "data/local/crypto_records.h"
#include "data/local/inbound_ciphertext.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <type_traits>
#include <optional>

namespace ostrel {

class ChatDatabase;
class E2eWorker;

// The sender's bare address, a bar, the origin id.
[[nodiscard]] QString e2eDedupeKey(const QString &fromBare, const QString &originId);
// The text after the last bar of the row's dedupe key, or the whole key.
[[nodiscard]] QString e2eOriginIdOf(const InboundCiphertext &row);

struct E2eRowPayload {
    QString text;
    int type = 0;
};
// The first payload for `deviceId` with non-empty text; none when there is none or the XML does not parse.
[[nodiscard]] std::optional<E2eRowPayload> extractPayloadForRid(const QString &encryptedXml, qint64 deviceId);
// The encrypted element's `sender_key`; none when absent, empty or unparsable.
[[nodiscard]] std::optional<QString> extractSenderKey(const QString &encryptedXml);

// Thrown by the message builder when the merge keeps nothing of a decrypted message (its conversation was
// deleted after it, or it changes nothing): the row is settled without a placeholder.
class E2eContentDropped : public E2eException {
public:
    using E2eException::E2eException;
};

// Ends a drain whose object went away while it waited; not a std::exception, so no row rule catches it.
struct E2eDrainStopped {};

// What the drain asks of the messaging service. Errors of the two builders fail the row; every other
// callback's errors are swallowed.
struct E2eDrainCallbacks {
    std::function<QCoro::Task<ChatMessage>(InboundCiphertext row, E2eEnvelope envelope, QString plaintext)>
        buildMessage;
    std::function<ChatMessage(const InboundCiphertext &row, const QString &decryptState)> buildPlaceholder;
    std::function<QCoro::Task<>(E2eEnvelope envelope, InboundCiphertext row)> onControl;
    std::function<QCoro::Task<>(E2eEnvelope envelope, InboundCiphertext row, ChatMessage message)> onMessage;
    std::function<QCoro::Task<>(InboundCiphertext row)> requestResend;
    std::function<QCoro::Task<>(E2eEnvelope envelope, InboundCiphertext row)> onSignal;
    std::function<QCoro::Task<>(QString senderBare, qint64 deviceId)> refreshUnknownSender;
    std::function<QCoro::Task<>(InboundCiphertext row)> onWedged;
    // Runs after a row decrypted, just before its session is committed; for observers.
    std::function<QCoro::Task<>()> beforeCommit;
};

class E2eInboxDrain {
public:
    static constexpr int kMaxPasses = 5;
    static constexpr qint64 kGiveUpAttempts = 3;
    static constexpr qint64 kOldRowMs = 120000;
    // Rows of a pass decrypted back to back and committed in one transaction.
    static constexpr int kBatchRows = 10;

    // `nowMs` defaults to the wall clock.
    E2eInboxDrain(ChatDatabase &db, E2eWorker &worker, std::function<qint64()> nowMs = {});
    ~E2eInboxDrain();
    E2eInboxDrain(const E2eInboxDrain &) = delete;
    E2eInboxDrain &operator=(const E2eInboxDrain &) = delete;

    // The number of rows committed (messages, controls, signals, sessions and placeholders that count).
    QCoro::Task<int> drain(E2eDrainCallbacks callbacks, QString ownBareJid, qint64 ownDeviceId);

    QCoro::Task<bool> _drainRow(InboundCiphertext row);
    QCoro::Task<> _rowError(InboundCiphertext row, QString error);
    QCoro::Task<bool> _giveUpOrRetryUnverifiable(InboundCiphertext row);
    QCoro::Task<bool> _giveUpUnverifiable(InboundCiphertext row);
    QCoro::Task<> _resolveOrphanedStub(InboundCiphertext row);
    [[nodiscard]] bool _isOld(const InboundCiphertext &row) const;

private:
    // A fetched row that can go to the worker as it is: known device, a payload for this device, a session key.
    struct Ready {
        InboundCiphertext row;
        PeerDevice device;
        QString sessionKey;
        std::optional<QString> senderKey;
        E2eRowPayload payload;
    };
    struct Decrypt {
        std::optional<E2eWorkerDecrypted> value;
        std::optional<QString> error;
    };
    struct BatchRow {
        InboundCiphertext row;
        E2eEnvelope envelope;
        std::optional<ChatMessage> message;
        QString sessionId;
        bool preKey = false;
    };
    struct Batch {
        QList<BatchRow> rows;
        // Distinct sessions of the rows, in first-use order.
        QList<E2eWorkerSession> sessions;
    };

    QCoro::Task<std::optional<Ready>> _ready(const InboundCiphertext &row);
    QCoro::Task<Decrypt> _decrypt(Ready ready);
    // One window of ready rows: decrypted back to back, then committed together as far as the rows allow.
    QCoro::Task<int> _drainWindow(QList<Ready> window);
    // Commits the batch, then publishes it; a failed commit puts the worker's sessions back to the store's.
    QCoro::Task<int> _commitBatch(Batch batch);
    QCoro::Task<bool> _afterDecrypt(Ready ready, std::optional<E2eWorkerDecrypted> decrypted);
    QCoro::Task<> _settleAfterRow(const InboundCiphertext &row);
    // Awaits one step of a row; an exception goes to `_rowError` and counts as not committed.
    QCoro::Task<bool> _guardedRowStep(const InboundCiphertext &row, QCoro::Task<bool> step);

    // Awaits a step; when the drain was destroyed meanwhile (or the step failed because of it), throws
    // E2eDrainStopped so nothing touches the drain again.
    template <typename T>
    QCoro::Task<T> _g(QCoro::Task<T> task)
    {
        const std::shared_ptr<bool> alive = _alive;
        if constexpr (std::is_void_v<T>) {
            try {
                co_await std::move(task);
            } catch (...) {
                if (!*alive)
                    throw E2eDrainStopped{};
                throw;
            }
            if (!*alive)
                throw E2eDrainStopped{};
        } else {
            std::optional<T> value;
            try {
                value.emplace(co_await std::move(task));
            } catch (...) {
                if (!*alive)
                    throw E2eDrainStopped{};
                throw;
            }
            if (!*alive)
                throw E2eDrainStopped{};
            co_return std::move(*value);
        }
    }

    QCoro::Task<> _askResend(const InboundCiphertext &row);
    // The session row to commit; the pickle is asked of the worker when the decrypt did not bring it.
    QCoro::Task<OlmSession> _sessionRow(QString bareJid, qint64 deviceId, QString sessionId,
                                        std::optional<QString> pickle);
    // The own identity with a fresh account pickle, for a session opened by a pre-key message.
    QCoro::Task<std::optional<DeviceIdentity>> _accountAfterPreKey(int payloadType, QString sessionId);
    QCoro::Task<> _swallow(QCoro::Task<> task);
    // Fresh session and account pickles, taken just before the commit that stores them.
    QCoro::Task<> _retakePickles(OlmSession &session, std::optional<DeviceIdentity> &account);
    void _noteAccountSaved(const std::optional<DeviceIdentity> &account, const OlmSession &session);

    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    ChatDatabase &_db;
    E2eWorker &_worker;
    std::function<qint64()> _now;
    // Valid during one drain.
    E2eDrainCallbacks _cb;
    QString _ownBareJid;
    qint64 _ownDeviceId = 0;
    // Devices found during one drain, by "jid/deviceId"; a device unknown at first is looked up again.
    QHash<QString, PeerDevice> _knownDevices;
    bool _rowStoredMessage = false;
    QSet<QString> _accountSavedFor;
};

} // namespace ostrel
