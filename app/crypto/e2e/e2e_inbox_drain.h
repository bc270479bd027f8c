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

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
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

// One decrypted msg envelope whose message is to be built.
struct E2eBuildItem {
    InboundCiphertext row;
    E2eEnvelope envelope;
    QString plaintext;
};
// The built message, or the error the one-row builder would have raised for it.
struct E2eBuildResult {
    std::optional<ChatMessage> message;
    std::exception_ptr error;
};

// What the drain asks of the messaging service. Errors of the two builders fail the row; every other
// callback's errors are swallowed.
struct E2eDrainCallbacks {
    std::function<QCoro::Task<ChatMessage>(InboundCiphertext row, E2eEnvelope envelope, QString plaintext)>
        buildMessage;
    // Optional: the messages of several rows from one store read, each as `buildMessage` builds it, in order.
    std::function<QCoro::Task<QList<E2eBuildResult>>(QList<E2eBuildItem> items)> buildMessages;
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
    // At most this many rows of a pass are committed in one transaction.
    static constexpr int kBatchRows = 20;
    // The next pass is read and its decrypts sent once this few of this pass's decrypts are still unanswered,
    // so that the worker does not run dry while the pass is read.
    static constexpr std::size_t kReadAheadFlights = 16;
    // A row handed to the worker this many times without an outcome (the process went down each time) is
    // set aside as unreadable without being read again. After the first, it is tried on its own.
    static constexpr qint64 kMaxInterruptedTries = 2;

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
    // What one decrypt left in the worker: the session it advanced with that session's pickle right after it
    // and, for a pre-key message, the account's pickle then; `requestId` places it among the worker's requests.
    struct Advance {
        E2eWorkerSession session;
        QString pickle;
        std::optional<QString> accountPickle;
        qint64 requestId = 0;
        bool preKey = false;
    };
    struct Decrypt {
        std::optional<E2eWorkerDecrypted> value;
        std::optional<QString> error;
    };
    // A decrypt sent ahead of the rows being committed.
    struct Flight {
        Ready ready;
        qint64 requestId = 0;
        QCoro::Task<Decrypt> reply;
    };
    struct BatchRow {
        InboundCiphertext row;
        E2eEnvelope envelope;
        std::optional<ChatMessage> message;
        Advance advance;
        // A msg row whose message is built with the others of its batch, just before they are stored.
        bool build = false;
        QString plaintext;
        bool senderKeyPresent = false;
        // Built without a message: content the merge keeps nothing of, or content that does not read.
        bool dropped = false;
        bool unreadable = false;
    };
    struct Batch {
        QList<BatchRow> rows;
    };
    // The session and account rows that one commit writes.
    struct Written {
        QList<OlmSession> sessions;
        std::optional<DeviceIdentity> account;
    };
    // A decrypt in the worker's queue whose row is not settled yet.
    struct Posted {
        QString deviceKey;
        bool preKey = false;
    };

    QCoro::Task<std::optional<Ready>> _ready(const InboundCiphertext &row);
    // Marks the rows started in the store before their decrypts are sent (once per run).
    QCoro::Task<> _markStarted(QList<qint64> ids);
    // A try of an earlier run (or process) ended without an outcome.
    [[nodiscard]] bool _interrupted(const InboundCiphertext &row) const;
    // Settles a row that took the process down too often: unreadable, never read again.
    QCoro::Task<bool> _setAside(InboundCiphertext row);
    // Sends the row's decrypt to the worker now; the reply is awaited through the flight.
    Flight _send(Ready ready);
    static QCoro::Task<Decrypt> _reply(QCoro::Task<std::optional<E2eWorkerDecrypted>> task,
                                       std::shared_ptr<bool> alive);
    // Consecutive ready rows of a pass, their decrypts already sent: while the worker reads on, rows are
    // checked, built and committed in order, as many per transaction as are ready when the store is free, up
    // to kBatchRows. `single`: that many first rows are committed one per transaction (they shared a batch
    // that failed). `onward`: once the pass's last rows are in, the next pass is read while the last commit
    // runs, and its ready rows join the segment.
    QCoro::Task<int> _drainSegment(std::deque<Flight> flights, int single = 0, bool onward = false);
    // Commits the batch, then publishes it; a failed commit leaves its rows to the row-error rule (a batch of
    // several, to be tried again row by row).
    QCoro::Task<int> _commitBatch(Batch batch);
    // Builds the batch's messages in one go; rows from the first whose message meets an earlier one of the
    // batch (the same stored row) move to `rest`, to be built once the batch is stored.
    QCoro::Task<> _buildBatch(Batch &batch, Batch &rest);
    QCoro::Task<int> _storeBatch(Batch batch);
    // Awaits the commit in flight, if any.
    static QCoro::Task<int> _settle(std::optional<QCoro::Task<int>> &inFlight);
    QCoro::Task<bool> _afterDecrypt(Ready ready, std::optional<E2eWorkerDecrypted> decrypted, qint64 requestId);
    QCoro::Task<> _settleAfterRow(const InboundCiphertext &row);
    // Awaits one step of a row; an exception goes to `_rowError` and counts as not committed.
    QCoro::Task<bool> _guardedRowStep(const InboundCiphertext &row, QCoro::Task<bool> step);

    static Advance _advanceOf(const E2eWorkerDecrypted &decrypted, qint64 requestId, int payloadType);
    static QString _deviceKey(const QString &bareJid, qint64 deviceId);
    // True when a request that is not the drain's own was sent to the worker after `requestId`.
    [[nodiscard]] bool _foreignSince(qint64 requestId) const;
    // True when an unsettled decrypt sent after `requestId` may change that device's sessions (or, with an
    // empty key, the account).
    [[nodiscard]] bool _laterDecrypt(qint64 requestId, const QString &deviceKey) const;
    void _noteOwn(qint64 requestId) { _ownRequests.insert(requestId); }
    // The pickles one commit stores for the rows' advances: each session as it was after the commit's last
    // decrypt of it, taken again when another request may have changed it since, and left to a later
    // commit when a later decrypt of the device is already in the worker.
    QCoro::Task<Written> _written(QList<Advance> advances);
    // Commits one settled row (with its message, if any) and its advance.
    QCoro::Task<> _commitRow(qint64 inboxId, std::optional<ChatMessage> message, Advance advance);
    // Stores what commits left to later ones once nothing is in the worker any more.
    QCoro::Task<> _flushLeftOver();
    // After a failed commit: puts the worker's sessions (and the account) back to what the store holds.
    QCoro::Task<> _reloadFailed();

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
    QCoro::Task<> _swallow(QCoro::Task<> task);

    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    ChatDatabase &_db;
    E2eWorker &_worker;
    std::function<qint64()> _now;
    // The pass being drained: the count before it, its rows and how many of them were taken. A segment that
    // reads the next pass ahead moves this on, and leaves the count after the pass when it read that too.
    struct Pass {
        int index = 0;
        qint64 before = 0;
        QList<InboundCiphertext> rows;
        qsizetype next = 0;
        std::optional<qint64> after;
    };

    // Valid during one drain.
    Pass _pass;
    E2eDrainCallbacks _cb;
    QString _ownBareJid;
    qint64 _ownDeviceId = 0;
    // Devices found during one drain, by "jid/deviceId"; a device unknown at first is looked up again.
    QHash<QString, PeerDevice> _knownDevices;
    bool _rowStoredMessage = false;
    QSet<QString> _accountSavedFor;
    // Requests the drain sent to the worker, and its decrypts whose rows are not settled, by request id.
    QSet<qint64> _ownRequests;
    std::map<qint64, Posted> _posted;
    // Sessions (and the account) whose newest state a commit left to a later one.
    QHash<QString, E2eWorkerSession> _leftOver;
    bool _accountLeftOver = false;
    // Advances of rows whose commit failed or that were dropped behind it, to be undone in the worker, and
    // the rows whose own commit failed, with the error, for the row-error rule once the worker is undone.
    QList<Advance> _failed;
    QList<std::pair<InboundCiphertext, QString>> _failedRows;
    // Rows of a failed batch of several, tried again one by one.
    QList<qint64> _splitRows;
    // Rows whose start mark this run wrote.
    QSet<qint64> _startedThisRun;
};

} // namespace ostrel
