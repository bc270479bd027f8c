// The proxy to an account's crypto worker thread. Lives on the UI thread; every call becomes one request
// message and its task completes when the worker's reply for that request id comes back. The worker runs the
// requests one at a time, in the order they were sent. Destroying the proxy (or awaiting dispose) ends the
// thread after freeing the native account and sessions; calls still waiting then fail.
#pragma once

#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_native_types.h"
#include "crypto/e2e/e2e_session_manager.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QSocketNotifier>
#include <QVariantMap>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace ostrel {

class E2eNative;
class E2eWorkerHandler;
struct E2eWorkerChannel;

// A failure reply of the worker, or a call that could not be answered; carries the error's text.
class E2eWorkerException : public E2eException {
public:
    using E2eException::E2eException;
};

struct E2eWorkerSession {
    QString bareJid;
    qint64 deviceId = 0;
    QString sessionId;

    bool operator==(const E2eWorkerSession &) const = default;
};

struct E2eWorkerEncrypted {
    QString message;
    QString sessionId;
    int type = E2eEncryptResult::kNormalMessage;
    // The advanced session's pickle, where the call returns it.
    QString pickle;
    // Fan-out only: the device has no session and no key was given, so nothing was encrypted for it.
    bool needsKey = false;
};

// A device to encrypt for: its identity key and, when it has no session yet, a claimed one-time key.
struct E2eWorkerTarget {
    QString bareJid;
    qint64 deviceId = 0;
    QString theirCurve25519;
    std::optional<QString> otk;
};

// One result per target, in order, up to the first target that failed; `error` is that target's error.
struct E2eWorkerFanout {
    QList<E2eWorkerEncrypted> encrypted;
    std::optional<QString> error;
};

// Hands the sessions a fan-out advanced to the store before its reply goes back, so a send waits for one
// round trip. Called on the worker thread with the results so far (pickles may be moved out); must not throw
// and calls `stored` exactly once, from any thread, when the reply may go: when the write has finished, failed
// or was not needed, or once the rows are handed over when the caller awaits the write itself. The worker
// takes its next request only after the sink returns.
using E2eSessionSink = std::function<void(E2eWorkerFanout &fanout, std::function<void()> stored)>;

// Wakes the call waiting for a fan-out's reply ahead of it, so that its wake-up overlaps the last devices.
// Any thread; only the first call does anything.
using E2eCallerWake = std::function<void()>;

// Sees a fan-out's results after each device, on the worker thread, so that the sessions advanced so far can
// be handed to the store while later devices are encrypted; the pickles it takes are gone from what the
// sink gets. It may hand `wake` to a thread that is awake anyway, which spares the worker that wake-up;
// else the worker wakes the caller of a large fan-out before its last device. Must not throw.
using E2eSessionPart = std::function<void(E2eWorkerFanout &fanout, const E2eCallerWake &wake)>;

// A session as the store holds it; no pickle: the store has none, so the worker drops it.
struct E2eStoredSession {
    QString bareJid;
    qint64 deviceId = 0;
    QString sessionId;
    std::optional<QString> pickle;
    std::optional<qint64> lastUsed;
    std::optional<qint64> lastDecryptedAt;
};

struct E2eWorkerDecrypted {
    QString bareJid;
    qint64 deviceId = 0;
    QString plaintext;
    QString sessionId;
    // The advanced session's pickle, where the call asked for it.
    std::optional<QString> pickle;
    // The account's pickle right after a pre-key message, where the call asked for it.
    std::optional<QString> accountPickle;
};

class E2eWorker final : public QObject {
    Q_OBJECT

public:
    // Text of every call the proxy can no longer have answered (after dispose or destruction).
    static constexpr auto kStoppedText = "E2E worker stopped";
    static constexpr int kPublishedOneTimeKeys = 50;

    // Starts the thread, waits until it is ready and initialises it with the pickle key.
    [[nodiscard]] static QCoro::Task<std::unique_ptr<E2eWorker>> spawn(QString pickleKey);
    // The same on a given bridge; it must outlive the worker.
    [[nodiscard]] static QCoro::Task<std::unique_ptr<E2eWorker>> spawn(QString pickleKey, E2eNative &native);

    ~E2eWorker() override;

    [[nodiscard]] QCoro::Task<E2eIdentityKeys> createAccount();
    [[nodiscard]] QCoro::Task<E2eIdentityKeys> restoreAccount(QString pickle);
    [[nodiscard]] QCoro::Task<QString> persistAccount();
    [[nodiscard]] QCoro::Task<E2eIdentityKeys> identityKeys();
    [[nodiscard]] QCoro::Task<E2ePublishedKeys> publishKeys();
    [[nodiscard]] QCoro::Task<QString> sign(QString message);
    [[nodiscard]] QCoro::Task<E2eWorkerSession> createOutboundSession(QString bareJid, qint64 deviceId,
                                                                      QString theirCurve25519, QString otk);
    // Times in milliseconds since the epoch.
    [[nodiscard]] QCoro::Task<E2eWorkerSession> restoreSession(QString bareJid, qint64 deviceId, QString pickle,
                                                               std::optional<qint64> lastUsed,
                                                               std::optional<qint64> lastDecryptedAt);
    [[nodiscard]] QCoro::Task<QString> persistSession(QString bareJid, qint64 deviceId, QString sessionId);
    // Encrypts with that held session, whatever session sending would pick.
    [[nodiscard]] QCoro::Task<E2eWorkerEncrypted> encryptWithSession(QString bareJid, qint64 deviceId,
                                                                     QString sessionId, QString plaintext);
    [[nodiscard]] QCoro::Task<E2eWorkerEncrypted> encryptToDevice(QString bareJid, qint64 deviceId,
                                                                  QString theirCurve25519, std::optional<QString> otk,
                                                                  QString plaintext);
    // Encrypts the plaintext for every target in one request and pickles each advanced session.
    // `skipWithoutSession`: a target without a session and without a key is answered `needsKey` instead of
    // failing the request. `sink`: stores the advanced sessions before the call completes; `advanced`: sees
    // the results after each device.
    [[nodiscard]] QCoro::Task<E2eWorkerFanout> encryptToDevices(QList<E2eWorkerTarget> targets, QString plaintext,
                                                                bool skipWithoutSession = false,
                                                                E2eSessionSink sink = {},
                                                                E2eSessionPart advanced = {});
    // None when no held session reads the message and it cannot open a new one. `withPickle`: the reply also
    // carries the advanced session's pickle; `withAccount`: for a pre-key message, the account's pickle too.
    [[nodiscard]] QCoro::Task<std::optional<E2eWorkerDecrypted>> decryptInbound(QString bareJid, qint64 deviceId,
                                                                                QString theirCurve25519, int type,
                                                                                QString message,
                                                                                bool withPickle = false,
                                                                                bool withAccount = false);
    [[nodiscard]] QCoro::Task<bool> hasSendSession(QString bareJid, qint64 deviceId);
    // Drops each listed session and restores it from its stored pickle when there is one; the account too when
    // its pickle is given. Undoes what decrypts did when their results could not be stored.
    [[nodiscard]] QCoro::Task<> reloadSessions(QList<E2eStoredSession> sessions,
                                               std::optional<QString> accountPickle);

    // Sends one request and gives the reply's data; a failure reply raises E2eWorkerException.
    [[nodiscard]] QCoro::Task<QVariant> request(QString op, QVariantMap args = {});

    // Frees the native account and sessions, then ends the thread. Later calls fail with kStoppedText.
    QCoro::Task<> dispose();

    // Wakes a sleeping thread ahead of a request the caller is about to post, so that the wake-up overlaps
    // what the caller does before it.
    void nudge();

    [[nodiscard]] bool running() const;
    [[nodiscard]] qint64 lastRequestId() const { return _lastRequestId; }
    [[nodiscard]] int pendingCount() const { return static_cast<int>(_pending.size()); }

private:
    struct Pending;
    struct ReplyAwaiter;

    explicit E2eWorker(E2eNative &native);

    [[nodiscard]] std::shared_ptr<Pending> _post(const QString &op, const QVariantMap &args);
    // A typed request: `run` works on the worker thread and answers through the given reply function.
    [[nodiscard]] std::shared_ptr<Pending> _postCall(
        std::function<void(E2eWorkerHandler &, qint64 id, const std::function<void(QVariantMap)> &reply)> run);
    // Queues a message request (`op` given) or a typed one (`run` given).
    [[nodiscard]] std::shared_ptr<Pending> _enqueue(
        const QString *op, const QVariantMap *args,
        std::function<void(E2eWorkerHandler &, qint64 id, const std::function<void(QVariantMap)> &reply)> run);
    // Hands every reply waiting to its call; `resume` collects the calls to resume (else they resume from
    // the event loop).
    void _drainReplies(std::vector<std::coroutine_handle<>> *resume = nullptr);
    void _receive(QVariantMap message, std::vector<std::coroutine_handle<>> *resume);
    // Looks for replies for up to `spin` without sleeping; true once `pending` has its reply.
    bool _replyWithoutSleep(Pending &pending, std::chrono::microseconds spin);
    // Looks for replies for up to `spin` without sleeping and hands those that came to their calls.
    void _lookForReplies(std::chrono::microseconds spin, std::vector<std::coroutine_handle<>> *resume);
    // Ends the thread; replies already made are delivered, every other waiting call fails.
    void _stop();

    std::shared_ptr<E2eWorkerChannel> _channel;
    QSocketNotifier *_wakeUp;
    std::thread _thread;
    std::shared_ptr<Pending> _ready;
    QHash<qint64, std::shared_ptr<Pending>> _pending;
    qint64 _lastRequestId = 0;
    // The request whose reply a "soon" message announced.
    qint64 _soonFor = 0;
    bool _stopped = false;
};

} // namespace ostrel
