#include "crypto/e2e/e2e_worker.h"

#include "crypto/e2e/e2e_native.h"
#include "crypto/e2e/e2e_worker_handler.h"
#include "crypto/e2e/e2e_worker_protocol.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QVariantList>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel {

using namespace e2e_worker_protocol;

namespace {

// Fan-outs up to this many devices are waited for without sleeping.
constexpr qsizetype kFanoutSpinTargets = 8;
// A larger fan-out wakes its caller before its last device, and the caller looks for the reply this long
// before it sleeps again.
constexpr std::chrono::microseconds kSoonWait{1000};

[[noreturn]] void malformedReply(const QString &member)
{
    throw E2eWorkerException(QStringLiteral("E2E worker reply: \"") + member
                             + QStringLiteral("\" is missing or of the wrong type"));
}

// A reply's map; none reads as an empty map.
QVariantMap mapOf(const QVariant &data, const QString &member)
{
    if (isAbsent(data))
        return {};
    if (data.typeId() != QMetaType::QVariantMap)
        malformedReply(member);
    return data.toMap();
}

QString textOf(const QVariant &data, const QString &member)
{
    if (data.typeId() != QMetaType::QString)
        malformedReply(member);
    return data.toString();
}

QString textOf(const QVariantMap &map, const QString &member)
{
    return textOf(map.value(member), member);
}

qint64 integerOf(const QVariantMap &map, const QString &member)
{
    const QVariant value = map.value(member);
    if (!isInteger(value))
        malformedReply(member);
    return value.toLongLong();
}

E2eIdentityKeys identityOf(const QVariant &data)
{
    const QVariantMap map = mapOf(data, kData);
    return {textOf(map, kCurve25519), textOf(map, kEd25519)};
}

E2eWorkerSession sessionOf(const QVariant &data)
{
    const QVariantMap map = mapOf(data, kData);
    return {textOf(map, kBareJid), integerOf(map, kDeviceId), textOf(map, kSessionId)};
}

QVariantMap deviceArgs(const QString &bareJid, qint64 deviceId)
{
    return {{kBareJid, bareJid}, {kDeviceId, deviceId}};
}

// A success reply's data; a failure reply raises its error.
QVariant replyData(const QVariantMap &reply)
{
    const QVariant ok = reply.value(kOk);
    if (ok.typeId() == QMetaType::Bool && ok.toBool())
        return reply.value(kData);
    const QVariant error = reply.value(kError);
    if (isAbsent(error))
        throw E2eWorkerException(QStringLiteral("E2E worker error"));
    throw E2eWorkerException(error.toString());
}

QVariantMap failure(const QString &error)
{
    return {{kOk, false}, {kError, error}};
}

QVariantMap failure(qint64 id, const QString &error)
{
    return {{kReq, id}, {kOk, false}, {kError, error}};
}

// Runs `work`; an exception it ends with is answered as the request's failure. False then.
template <typename Work>
bool answeredFailure(qint64 id, const std::function<void(QVariantMap)> &reply, Work &&work)
{
    try {
        work();
        return false;
    } catch (const E2eException &e) {
        reply(failure(id, e.message()));
    } catch (const std::exception &e) {
        reply(failure(id, QString::fromUtf8(e.what())));
    } catch (...) {
        reply(failure(id, QStringLiteral("E2E: unknown error")));
    }
    return true;
}

} // namespace

// One request's outcome and the call waiting for it. Touched only on the UI thread.
struct E2eWorker::Pending {
    std::optional<QVariantMap> reply;
    std::coroutine_handle<> waiter;

    // The waiting call resumes after the proxy's own code is done with it, so it may destroy the proxy:
    // `resume` collects it for the wake-up handler to resume once it has let go of the proxy; without it
    // the call resumes from the event loop.
    void complete(QVariantMap message, std::vector<std::coroutine_handle<>> *resume = nullptr)
    {
        reply = std::move(message);
        const std::coroutine_handle<> handle = std::exchange(waiter, {});
        if (!handle)
            return;
        if (resume)
            resume->push_back(handle);
        else if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
        else
            handle.resume();
    }
};

// Trivially destructible on purpose: g++ 12 may destroy a co_await operand twice. The caller keeps the
// pending entry alive.
struct E2eWorker::ReplyAwaiter {
    Pending *pending;
    // Given for a short request that nothing else waits behind: its reply is looked for up to `spin` before
    // the call sleeps.
    E2eWorker *worker = nullptr;
    std::chrono::microseconds spin{0};

    bool await_ready() const noexcept { return pending->reply.has_value(); }
    bool await_suspend(std::coroutine_handle<> handle) noexcept
    {
        if (worker && worker->_replyWithoutSleep(*pending, spin))
            return false;
        pending->waiter = handle;
        return true;
    }
    QVariantMap await_resume() { return std::move(*pending->reply); }
};

// The two message queues between the proxy and its thread, and the pipe that wakes the proxy when replies
// are waiting: the only things both threads touch. A std::thread and a pipe rather than QThread and queued
// calls, so that ThreadSanitizer sees every hand-over (Qt's own mutexes are invisible to it).
struct E2eWorkerChannel {
    E2eWorkerChannel()
    {
        int fds[2] = {-1, -1};
        if (::pipe(fds) != 0)
            throw E2eWorkerException(QStringLiteral("E2E worker: no wake-up pipe"));
        for (const int fd : fds) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    ~E2eWorkerChannel()
    {
        ::close(wakeRead);
        ::close(wakeWrite);
    }
    E2eWorkerChannel(const E2eWorkerChannel &) = delete;
    E2eWorkerChannel &operator=(const E2eWorkerChannel &) = delete;

    // A request message, or a typed request that runs on the worker thread and answers through `reply`,
    // possibly later and from another thread.
    struct Request {
        QVariantMap message;
        std::function<void(E2eWorkerHandler &, qint64 id, const std::function<void(QVariantMap)> &reply)> run;
        qint64 id = 0;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> requests;
    std::deque<QVariantMap> replies;
    // The proxy looks for replies without sleeping: a reply then needs no wake-up.
    bool proxyWaiting = false;
    // Replies are queued; read without the lock while the proxy looks for them.
    std::atomic_bool replied{false};
    bool stopping = false;
    // The thread waits on `wake`: only then does a request need a notify.
    bool sleeping = false;
    // Woken ahead of a request that is about to come.
    bool nudged = false;
    // Requests are queued (or the thread is to stop); read without the lock while the thread spins.
    std::atomic_bool pending{false};
    int wakeRead = -1;
    int wakeWrite = -1;
};

namespace {

// How long the thread looks for a next request before it sleeps: longer while requests keep coming soon after
// it went idle (the next send of a burst, the next pass of a drain), shorter again once it waits in vain, as
// a halt-polling idle loop does.
constexpr std::chrono::microseconds kWorkerSpinMin{50};
constexpr std::chrono::microseconds kWorkerSpinMax{1000};

std::chrono::microseconds nextSpin(std::chrono::microseconds spin, std::chrono::steady_clock::duration idle)
{
    if (idle <= spin)
        return spin;
    if (idle <= kWorkerSpinMax)
        return std::min(kWorkerSpinMax, spin * 2);
    return std::max(kWorkerSpinMin, spin / 2);
}

// The worker thread's body: requests strictly in arrival order, one at a time, until told to stop; then
// the native account and sessions are freed.
void runWorker(const std::shared_ptr<E2eWorkerChannel> &channel, E2eNative &native)
{
    const std::function<void(QVariantMap)> send = [channel](QVariantMap message) {
        bool wake = false;
        {
            std::lock_guard lock(channel->mutex);
            wake = channel->replies.empty() && !channel->proxyWaiting;
            channel->replies.push_back(std::move(message));
            channel->replied.store(true, std::memory_order_release);
        }
        // One wake-up per batch: the proxy takes every queued reply when it runs, and one that is looking
        // for them takes them before it sleeps. A full pipe already holds a wake-up.
        if (wake) {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(channel->wakeWrite, &byte, 1);
        }
    };

    E2eWorkerHandler handler(native);
    send({{kReady, true}});
    std::chrono::microseconds spin = kWorkerSpinMin;
    for (;;) {
        E2eWorkerChannel::Request request;
        // A request that follows the last one closely is taken without going to sleep and being woken.
        const auto idleFrom = std::chrono::steady_clock::now();
        const auto spinUntil = idleFrom + spin;
        while (!channel->pending.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil)
            std::this_thread::yield();
        {
            std::unique_lock lock(channel->mutex);
            channel->sleeping = true;
            channel->wake.wait(lock, [&channel] {
                return channel->stopping || !channel->requests.empty() || channel->nudged;
            });
            channel->sleeping = false;
            channel->nudged = false;
            if (channel->stopping)
                break;
            // Nudged: the request follows shortly and is looked for before the thread sleeps again.
            if (channel->requests.empty())
                continue;
            request = std::move(channel->requests.front());
            channel->requests.pop_front();
            channel->pending.store(!channel->requests.empty(), std::memory_order_release);
        }
        spin = nextSpin(spin, std::chrono::steady_clock::now() - idleFrom);
        if (request.run) {
            request.run(handler, request.id, send);
        } else {
            QVariantMap reply = handler.handle(request.message);
            send(std::move(reply));
        }
        request = {};
    }
    handler.dispose();
}

} // namespace

E2eWorker::E2eWorker(E2eNative &native)
    : _channel(std::make_shared<E2eWorkerChannel>()),
      _wakeUp(new QSocketNotifier(_channel->wakeRead, QSocketNotifier::Read)),
      _ready(std::make_shared<Pending>())
{
    // The calls waiting for these replies resume right here, once nothing of the proxy is touched any more:
    // one of them may destroy the proxy, so the notifier is not its child and goes later.
    connect(_wakeUp, &QSocketNotifier::activated, _wakeUp, [this] {
        char bytes[64];
        while (::read(_channel->wakeRead, bytes, sizeof bytes) > 0) {
        }
        std::vector<std::coroutine_handle<>> resume;
        _drainReplies(&resume);
        // Woken ahead of a reply: it is looked for before the event loop sleeps again.
        if (const qint64 soon = std::exchange(_soonFor, 0); soon && !_stopped && _pending.contains(soon))
            _lookForReplies(kSoonWait, &resume);
        for (const std::coroutine_handle<> handle : resume)
            handle.resume();
    });
    _thread = std::thread(runWorker, _channel, std::ref(native));
}

E2eWorker::~E2eWorker()
{
    _stop();
}

QCoro::Task<std::unique_ptr<E2eWorker>> E2eWorker::spawn(QString pickleKey)
{
    return spawn(std::move(pickleKey), E2eNative::shared());
}

QCoro::Task<std::unique_ptr<E2eWorker>> E2eWorker::spawn(QString pickleKey, E2eNative &native)
{
    std::unique_ptr<E2eWorker> worker(new E2eWorker(native));
    co_await ReplyAwaiter{worker->_ready.get()};
    QVariantMap args;
    args.insert(kPickleKey, std::move(pickleKey));
    const QString op = QString::fromLatin1(kOpInit);
    co_await worker->request(op, std::move(args));
    co_return worker;
}

void E2eWorker::nudge()
{
    if (_stopped)
        return;
    bool sleeping = false;
    {
        std::lock_guard lock(_channel->mutex);
        // Once nudged it is waking already.
        sleeping = _channel->sleeping && !_channel->nudged;
        if (sleeping)
            _channel->nudged = true;
    }
    if (sleeping)
        _channel->wake.notify_one();
}

bool E2eWorker::running() const
{
    return _thread.joinable();
}

std::shared_ptr<E2eWorker::Pending> E2eWorker::_post(const QString &op, const QVariantMap &args)
{
    return _enqueue(&op, &args, {});
}

std::shared_ptr<E2eWorker::Pending> E2eWorker::_postCall(
    std::function<void(E2eWorkerHandler &, qint64 id, const std::function<void(QVariantMap)> &reply)> run)
{
    return _enqueue(nullptr, nullptr, std::move(run));
}

std::shared_ptr<E2eWorker::Pending> E2eWorker::_enqueue(
    const QString *op, const QVariantMap *args,
    std::function<void(E2eWorkerHandler &, qint64 id, const std::function<void(QVariantMap)> &reply)> run)
{
    auto pending = std::make_shared<Pending>();
    if (_stopped) {
        pending->reply = failure(QString::fromLatin1(kStoppedText));
        return pending;
    }
    const qint64 id = ++_lastRequestId;
    _pending.insert(id, pending);
    QVariantMap message;
    if (op)
        message = QVariantMap{{kReq, id}, {kOp, *op}, {kArgs, *args}};
    bool sleeping = false;
    {
        std::lock_guard lock(_channel->mutex);
        _channel->requests.push_back({std::move(message), std::move(run), id});
        _channel->pending.store(true, std::memory_order_release);
        sleeping = _channel->sleeping && !_channel->nudged;
    }
    // A thread that is not waiting looks at the queue before it does; a nudged one is waking and looks then.
    if (sleeping)
        _channel->wake.notify_one();
    return pending;
}

QCoro::Task<QVariant> E2eWorker::request(QString op, QVariantMap args)
{
    const std::shared_ptr<Pending> pending = _post(op, args);
    args = {};
    const QVariantMap reply = co_await ReplyAwaiter{pending.get()};
    // Nothing below touches the proxy: it may be gone by now.
    co_return replyData(reply);
}

void E2eWorker::_drainReplies(std::vector<std::coroutine_handle<>> *resume)
{
    std::deque<QVariantMap> replies;
    {
        std::lock_guard lock(_channel->mutex);
        replies.swap(_channel->replies);
        _channel->replied.store(false, std::memory_order_relaxed);
    }
    for (QVariantMap &reply : replies)
        _receive(std::move(reply), resume);
}

bool E2eWorker::_replyWithoutSleep(Pending &pending, std::chrono::microseconds spin)
{
    // Only a request with nothing queued before it: its reply then comes as soon as its own work is done.
    if (spin.count() <= 0 || _stopped || _pending.size() != 1)
        return false;
    // Any other call these replies complete resumes from the event loop.
    _lookForReplies(spin, nullptr);
    return pending.reply.has_value();
}

void E2eWorker::_lookForReplies(std::chrono::microseconds spin, std::vector<std::coroutine_handle<>> *resume)
{
    {
        std::lock_guard lock(_channel->mutex);
        _channel->proxyWaiting = true;
    }
    const auto until = std::chrono::steady_clock::now() + spin;
    while (!_channel->replied.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    std::deque<QVariantMap> replies;
    {
        std::lock_guard lock(_channel->mutex);
        _channel->proxyWaiting = false;
        replies.swap(_channel->replies);
        _channel->replied.store(false, std::memory_order_relaxed);
    }
    for (QVariantMap &reply : replies)
        _receive(std::move(reply), resume);
}

void E2eWorker::_receive(QVariantMap message, std::vector<std::coroutine_handle<>> *resume)
{
    if (const QVariant soon = message.value(kSoon); soon.isValid()) {
        _soonFor = soon.toLongLong();
        return;
    }
    const QVariant ready = message.value(kReady);
    if (ready.typeId() == QMetaType::Bool && ready.toBool()) {
        _ready->complete({}, resume);
        return;
    }
    const auto it = _pending.find(message.value(kReq).toLongLong());
    if (it == _pending.end())
        return;
    const std::shared_ptr<Pending> pending = *it;
    _pending.erase(it);
    pending->complete(std::move(message), resume);
}

void E2eWorker::_stop()
{
    if (_stopped)
        return;
    _stopped = true;
    {
        std::lock_guard lock(_channel->mutex);
        _channel->stopping = true;
        _channel->requests.clear();
    }
    _channel->wake.notify_all();
    if (_thread.joinable())
        _thread.join();
    _wakeUp->setEnabled(false);
    // It may be delivering the reply whose call is destroying the proxy right now.
    _wakeUp->deleteLater();
    _drainReplies();
    const auto pending = std::exchange(_pending, {});
    for (const std::shared_ptr<Pending> &call : pending)
        call->complete(failure(QString::fromLatin1(kStoppedText)));
}

QCoro::Task<> E2eWorker::dispose()
{
    if (_stopped)
        co_return;
    QPointer<E2eWorker> self(this);
    const QString op = QString::fromLatin1(kOpDispose);
    try {
        co_await request(op);
    } catch (const E2eWorkerException &) {
        // Never initialised, or stopped meanwhile: there is nothing left to free.
    }
    if (self)
        self->_stop();
}

QCoro::Task<E2eIdentityKeys> E2eWorker::createAccount()
{
    const QVariant data = co_await request(QString::fromLatin1("createAccount"));
    co_return identityOf(data);
}

QCoro::Task<E2eIdentityKeys> E2eWorker::restoreAccount(QString pickle)
{
    QVariantMap args;
    args.insert(kPickle, std::move(pickle));
    const QVariant data = co_await request(QString::fromLatin1("restoreAccount"), std::move(args));
    co_return identityOf(data);
}

QCoro::Task<QString> E2eWorker::persistAccount()
{
    const QVariant data = co_await request(QString::fromLatin1("persistAccount"));
    co_return textOf(data, kData);
}

QCoro::Task<E2eIdentityKeys> E2eWorker::identityKeys()
{
    const QVariant data = co_await request(QString::fromLatin1("identityKeys"));
    co_return identityOf(data);
}

QCoro::Task<E2ePublishedKeys> E2eWorker::publishKeys()
{
    QVariantMap args;
    args.insert(kOneTimeKeys, kPublishedOneTimeKeys);
    const QVariant data = co_await request(QString::fromLatin1("publishKeys"), std::move(args));
    const QVariantMap map = mapOf(data, kData);
    const QVariantMap bundle = mapOf(map.value(kBundle), kBundle);
    E2ePublishedKeys keys;
    keys.bundle = {textOf(bundle, kCurve25519),       textOf(bundle, kEd25519),
                   textOf(bundle, kFallbackKeyId),    textOf(bundle, kFallbackKey),
                   textOf(bundle, kFallbackSignature), textOf(bundle, kSignature)};
    const QVariant list = map.value(kOneTimeKeys);
    if (list.typeId() != QMetaType::QVariantList)
        malformedReply(kOneTimeKeys);
    for (const QVariant &entry : list.toList()) {
        const QVariantMap key = mapOf(entry, kOneTimeKeys);
        keys.oneTimeKeys.append({textOf(key, kId), textOf(key, kKey)});
    }
    co_return keys;
}

QCoro::Task<QString> E2eWorker::sign(QString message)
{
    QVariantMap args;
    args.insert(kMessage, std::move(message));
    const QVariant data = co_await request(QString::fromLatin1("sign"), std::move(args));
    co_return textOf(data, kData);
}

QCoro::Task<E2eWorkerSession> E2eWorker::createOutboundSession(QString bareJid, qint64 deviceId,
                                                               QString theirCurve25519, QString otk)
{
    QVariantMap args = deviceArgs(bareJid, deviceId);
    args.insert(kTheirCurve25519, std::move(theirCurve25519));
    args.insert(kOtk, std::move(otk));
    const QVariant data = co_await request(QString::fromLatin1("createOutboundSession"), std::move(args));
    co_return sessionOf(data);
}

QCoro::Task<E2eWorkerSession> E2eWorker::restoreSession(QString bareJid, qint64 deviceId, QString pickle,
                                                        std::optional<qint64> lastUsed,
                                                        std::optional<qint64> lastDecryptedAt)
{
    QVariantMap args = deviceArgs(bareJid, deviceId);
    args.insert(kPickle, std::move(pickle));
    if (lastUsed)
        args.insert(kLastUsed, *lastUsed);
    if (lastDecryptedAt)
        args.insert(kLastDecryptedAt, *lastDecryptedAt);
    const QVariant data = co_await request(QString::fromLatin1("restoreSession"), std::move(args));
    co_return sessionOf(data);
}

QCoro::Task<QString> E2eWorker::persistSession(QString bareJid, qint64 deviceId, QString sessionId)
{
    QVariantMap args = deviceArgs(bareJid, deviceId);
    args.insert(kSessionId, std::move(sessionId));
    const QVariant data = co_await request(QString::fromLatin1("persistSession"), std::move(args));
    co_return textOf(data, kData);
}

QCoro::Task<E2eWorkerEncrypted> E2eWorker::encryptWithSession(QString bareJid, qint64 deviceId, QString sessionId,
                                                              QString plaintext)
{
    QVariantMap args = deviceArgs(bareJid, deviceId);
    args.insert(kSessionId, sessionId);
    args.insert(kPlaintext, std::move(plaintext));
    const QVariant data = co_await request(QString::fromLatin1("encrypt"), std::move(args));
    const QVariantMap map = mapOf(data, kData);
    co_return E2eWorkerEncrypted{textOf(map, kMessage), sessionId, static_cast<int>(integerOf(map, kType)), {}};
}

QCoro::Task<E2eWorkerEncrypted> E2eWorker::encryptToDevice(QString bareJid, qint64 deviceId, QString theirCurve25519,
                                                           std::optional<QString> otk, QString plaintext)
{
    QVariantMap args = deviceArgs(bareJid, deviceId);
    args.insert(kTheirCurve25519, std::move(theirCurve25519));
    if (otk)
        args.insert(kOtk, std::move(*otk));
    args.insert(kPlaintext, std::move(plaintext));
    const QVariant data = co_await request(QString::fromLatin1("encryptToDevice"), std::move(args));
    const QVariantMap map = mapOf(data, kData);
    co_return E2eWorkerEncrypted{textOf(map, kMessage), textOf(map, kSessionId),
                                 static_cast<int>(integerOf(map, kType)), {}};
}

QCoro::Task<E2eWorkerFanout> E2eWorker::encryptToDevices(QList<E2eWorkerTarget> targets, QString plaintext,
                                                         bool skipWithoutSession, E2eSessionSink sink,
                                                         E2eSessionPart advanced)
{
    // Typed both ways: no message maps per device. Written on the worker thread, read here after the reply.
    auto out = std::make_shared<E2eWorkerFanout>();
    // A send to a few devices is answered within about a millisecond: waited for without sleeping.
    const std::chrono::microseconds spin{targets.size() <= kFanoutSpinTargets ? 100 + 150 * targets.size() : 0};
    auto run = [targets = std::move(targets), plaintext = std::move(plaintext), skipWithoutSession,
                sink = std::move(sink), advanced = std::move(advanced), out](E2eWorkerHandler &handler, qint64 id,
                                             const std::function<void(QVariantMap)> &reply) {
        // Before a larger fan-out's last device its caller is woken, so that its wake-up overlaps that device,
        // unless the part handed that wake-up to a thread that was earlier.
        const qsizetype total = targets.size();
        const auto woken = std::make_shared<std::atomic_bool>(false);
        const E2eCallerWake wake = [reply, id, woken] {
            if (!woken->exchange(true))
                reply(QVariantMap{{kSoon, id}});
        };
        const auto each = [&](E2eWorkerFanout &fanout) {
            if (advanced)
                advanced(fanout, wake);
            if (total > kFanoutSpinTargets && fanout.encrypted.size() == total - 1)
                wake();
        };
        if (answeredFailure(id, reply,
                            [&] { *out = handler.encryptToDevices(targets, plaintext, skipWithoutSession, each); }))
            return;
        QVariantMap done{{kReq, id}, {kOk, true}};
        if (!sink) {
            reply(std::move(done));
            return;
        }
        // The reply waits until the sink lets it go.
        sink(*out, [reply, done] { reply(done); });
    };
    const std::shared_ptr<Pending> pending = _postCall(std::move(run));
    const QVariantMap reply = co_await ReplyAwaiter{pending.get(), this, spin};
    // Nothing below touches the proxy: it may be gone by now.
    (void)replyData(reply);
    co_return std::move(*out);
}

QCoro::Task<std::optional<E2eWorkerDecrypted>> E2eWorker::decryptInbound(QString bareJid, qint64 deviceId,
                                                                         QString theirCurve25519, int type,
                                                                         QString message, bool withPickle,
                                                                         bool withAccount)
{
    // Typed both ways, as the fan-out: a drain sends one per row. Written on the worker thread, read here
    // after the reply.
    auto out = std::make_shared<std::optional<E2eWorkerDecrypted>>();
    auto run = [bareJid = std::move(bareJid), deviceId, theirCurve25519 = std::move(theirCurve25519), type,
                message = std::move(message), withPickle, withAccount,
                out](E2eWorkerHandler &handler, qint64 id, const std::function<void(QVariantMap)> &reply) {
        if (answeredFailure(id, reply, [&] {
                *out = handler.decryptInbound(bareJid, deviceId, theirCurve25519, type, message, withPickle,
                                              withAccount);
            }))
            return;
        reply(QVariantMap{{kReq, id}, {kOk, true}});
    };
    const std::shared_ptr<Pending> pending = _postCall(std::move(run));
    const QVariantMap reply = co_await ReplyAwaiter{pending.get()};
    // Nothing below touches the proxy: it may be gone by now.
    (void)replyData(reply);
    co_return std::move(*out);
}

QCoro::Task<> E2eWorker::reloadSessions(QList<E2eStoredSession> sessions, std::optional<QString> accountPickle)
{
    QVariantList list;
    for (const E2eStoredSession &session : sessions) {
        QVariantMap entry = deviceArgs(session.bareJid, session.deviceId);
        entry.insert(kSessionId, session.sessionId);
        if (session.pickle)
            entry.insert(kPickle, *session.pickle);
        if (session.lastUsed)
            entry.insert(kLastUsed, *session.lastUsed);
        if (session.lastDecryptedAt)
            entry.insert(kLastDecryptedAt, *session.lastDecryptedAt);
        list.append(entry);
    }
    QVariantMap args{{kSessions, list}};
    if (accountPickle)
        args.insert(kAccount, *accountPickle);
    (void)co_await request(QString::fromLatin1("reloadSessions"), std::move(args));
}

QCoro::Task<bool> E2eWorker::hasSendSession(QString bareJid, qint64 deviceId)
{
    const QVariant data = co_await request(QString::fromLatin1("hasSendSession"), deviceArgs(bareJid, deviceId));
    if (data.typeId() != QMetaType::Bool)
        malformedReply(kData);
    co_return data.toBool();
}

} // namespace ostrel
