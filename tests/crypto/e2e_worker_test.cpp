// The crypto worker through its proxy: real worker threads and real libolm (through libostrel_e2e).
// Clean under ThreadSanitizer (see this folder's CMakeLists.txt).
#include "crypto/e2e/e2e_native.h"
#include "crypto/e2e/e2e_session_manager.h"
#include "crypto/e2e/e2e_worker.h"

#include "support/coro_helpers.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace ostrel;
using namespace std::chrono_literals;
using namespace ostrel::test;

namespace {

// The plain E2eService objects below use this key too, which lets a pickle made by a worker be
// restored in a service.
const QString kPickleKey = kWorkerPickleKey;
const QString kAlice = QStringLiteral("alice@example.org");
const QString kBob = QStringLiteral("bob@example.org");
constexpr qint64 kAliceDevice = 11;
constexpr qint64 kBobDevice = 7;

// Goes through request() with the op as text, so the tests can send unknown ops and malformed
// arguments that the typed methods have no way to express.
QString errorOf(E2eWorker &worker, const QString &op, const QVariantMap &args)
{
    return settle(worker.request(op, args)).error;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh worker with no account. A fatal failure here makes gtest skip the
        // test body, so the tests use _worker without checking it.
        _worker = spawnWorker();
        ASSERT_NE(_worker, nullptr);
    }

    std::unique_ptr<E2eWorker> _worker;
};

} // namespace

TEST_F(WorkerTest, InitIsRequestOneAndIdsRiseByOne)
{
    EXPECT_TRUE(_worker->running());
    // Spawning has already sent init, which took id 1. The first request of a test is therefore
    // number 2.
    EXPECT_EQ(_worker->lastRequestId(), 1);
    const auto keys = runTask(_worker->createAccount());
    ASSERT_TRUE(keys.has_value());
    EXPECT_FALSE(keys->curve25519.isEmpty());
    EXPECT_EQ(_worker->lastRequestId(), 2);
    EXPECT_EQ(runTask(_worker->identityKeys()), keys);
    EXPECT_EQ(_worker->lastRequestId(), 3);
    EXPECT_EQ(_worker->pendingCount(), 0);
}

// A thousand requests in flight at once, a third of them failing: each call gets its own reply.
TEST_F(WorkerTest, RepliesReachTheirOwnCallsUnderLoad)
{
    const auto keys = runTask(_worker->createAccount());
    ASSERT_TRUE(keys.has_value());
    constexpr int kRequests = 1000;
    std::vector<QCoro::Task<QVariant>> tasks;
    for (int i = 0; i < kRequests; ++i) {
        // The address, like the texts below, carries the request's number, so a reply delivered to
        // the wrong call can be recognised.
        const QString peer = QStringLiteral("p%1@example.org").arg(i);
        QVariantMap args;
        // Remainder 0 signs and succeeds, 1 asks for a session that does not exist and fails, 2
        // gets a plain false. Of the numbers 0 to 999 that makes 334, 333 and 333 requests.
        switch (i % 3) {
        case 0:
            args.insert(QStringLiteral("message"), QStringLiteral("message %1").arg(i));
            tasks.push_back(_worker->request(QStringLiteral("sign"), args));
            break;
        case 1:
            args = {{QStringLiteral("bareJid"), peer}, {QStringLiteral("deviceId"), i},
                    {QStringLiteral("sessionId"), QStringLiteral("s%1").arg(i)}};
            tasks.push_back(_worker->request(QStringLiteral("persistSession"), args));
            break;
        default:
            args = {{QStringLiteral("bareJid"), peer}, {QStringLiteral("deviceId"), i}};
            tasks.push_back(_worker->request(QStringLiteral("hasSendSession"), args));
        }
    }
    // Nothing is awaited while the loop sends, so a reply the worker has already finished still
    // counts as pending here.
    EXPECT_EQ(_worker->pendingCount(), kRequests);
    // Init and createAccount took ids 1 and 2, so the last of the thousand requests is 1002.
    EXPECT_EQ(_worker->lastRequestId(), 2 + kRequests);

    // The outcomes come in the order of the tasks, so outcome i belongs to request i whatever
    // order the replies arrived in.
    const auto outcomes = runTask(settleAll(std::move(tasks)), 60s);
    ASSERT_TRUE(outcomes.has_value());
    for (int i = 0; i < kRequests; ++i) {
        const Outcome<QVariant> &outcome = (*outcomes)[static_cast<size_t>(i)];
        SCOPED_TRACE(i);
        switch (i % 3) {
        case 0:
            ASSERT_TRUE(outcome.value.has_value()) << outcome.error.toStdString();
            // The signature is checked against this request's own text. A signature made for
            // another number would not verify.
            EXPECT_TRUE(E2eNative::shared().verifySignature(keys->ed25519, QStringLiteral("message %1").arg(i),
                                                            outcome.value->toString()));
            break;
        case 1:
            EXPECT_EQ(outcome.error, QStringLiteral("unknown session p%1@example.org/%1/s%1").arg(i));
            break;
        default:
            ASSERT_TRUE(outcome.value.has_value());
            // The type is checked first because toBool() on an empty QVariant is false as well,
            // and a missing value would pass for a real answer.
            EXPECT_EQ(outcome.value->typeId(), QMetaType::Bool);
            EXPECT_FALSE(outcome.value->toBool());
        }
    }
    EXPECT_EQ(_worker->pendingCount(), 0);
}

TEST_F(WorkerTest, FailuresCarryTheirTexts)
{
    struct Case {
        const char *op;
        QVariantMap args;
        QString expected;  // the whole text, or its beginning when it ends with "..."
    };
    const QVariantMap device{{QStringLiteral("bareJid"), kBob}, {QStringLiteral("deviceId"), kBobDevice}};
    // The maps below start from a valid address and device and change one thing, so that each case
    // fails for the reason it names.
    QVariantMap session = device;
    session.insert(QStringLiteral("sessionId"), QStringLiteral("nope"));
    QVariantMap toDevice = device;
    toDevice.insert(QStringLiteral("theirCurve25519"), QStringLiteral("curve"));
    toDevice.insert(QStringLiteral("plaintext"), QStringLiteral("hi"));
    // insert() replaces the id 7 with 7.9. A fraction gets past the device check, and the call
    // fails later, on the missing pickle; the text "7" in the next map is refused as not a number.
    QVariantMap realDevice = device;
    realDevice.insert(QStringLiteral("deviceId"), 7.9);
    QVariantMap textDevice = device;
    textDevice.insert(QStringLiteral("deviceId"), QStringLiteral("7"));
    // Passed as a pickle and then searched for in the error texts, which catches an error that
    // quotes its argument.
    const QString kFakePickle = QStringLiteral("bm90LWEtcGlja2xlLWJ1dC1zZWNyZXQtbG9va2luZw");
    // No account exists while these run. An empty op name is reported like an unknown one, with
    // nothing after the colon.
    const std::vector<Case> cases = {
        {"identityKeys", {}, QStringLiteral("E2E: no account")},
        {"Encrypt", {}, QStringLiteral("unknown E2E op: Encrypt")},
        {"", {}, QStringLiteral("unknown E2E op: ")},
        {"persistSession", session, QStringLiteral("unknown session bob@example.org/7/nope")},
        {"encryptToDevice", toDevice, QStringLiteral("no session and no OTK for bob@example.org/7")},
        {"hasSendSession", {}, QStringLiteral("E2E: argument \"bareJid\" is missing")},
        {"hasSendSession", textDevice, QStringLiteral("E2E: argument \"deviceId\" is not a number")},
        {"restoreSession", realDevice, QStringLiteral("E2E: argument \"pickle\" is missing")},
        {"restoreAccount", {{QStringLiteral("pickle"), kFakePickle}}, QStringLiteral("E2E...")},
        {"init", {{QStringLiteral("pickleKey"), 5}}, QStringLiteral("E2E: argument \"pickleKey\" is not a text")},
        {"publishKeys", {{QStringLiteral("oneTimeKeys"), -1}}, QStringLiteral("E2E...")},
    };
    // The cases share one worker and run in order, so a case that left it unusable would upset the
    // ones after it or the createAccount call at the end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        const QString error = errorOf(*_worker, QString::fromLatin1(c.op), c.args);
        EXPECT_FALSE(error.contains(kFakePickle)) << "a pickle reached an error text";
        // chopped(3) removes the three dots: "E2E..." asks only that the error begins with "E2E".
        // Texts without the dots must match in full.
        if (c.expected.endsWith(QLatin1String("...")))
            EXPECT_TRUE(error.startsWith(c.expected.chopped(3))) << error.toStdString();
        else
            EXPECT_EQ(error, c.expected);
    }
    // None of these stopped the worker.
    EXPECT_TRUE(runTask(_worker->createAccount()).has_value());
}

TEST_F(WorkerTest, PublishKeysMakesFiftyOrTheTruncatedCount)
{
    const auto keys = runTask(_worker->createAccount());
    ASSERT_TRUE(keys.has_value());
    const auto published = runTask(_worker->publishKeys());
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->oneTimeKeys.size(), 50);
    EXPECT_EQ(published->bundle.curve25519, keys->curve25519);
    // The signature covers the canonical form of the bundle and is checked with the account's
    // signing key, the ed25519 one, not with curve25519.
    EXPECT_TRUE(E2eNative::shared().verifySignature(keys->ed25519, published->bundle.canonical(),
                                                    published->bundle.signature));

    // The invalid QVariant stands for an argument that is left out, which gives the default of 50.
    // The real number 7.9 is cut to 7, not rounded to 8.
    for (const auto &[count, expected] : std::vector<std::pair<QVariant, int>>{{QVariant(), 50}, {7.9, 7}, {3, 3}}) {
        QVariantMap args;
        if (count.isValid())
            args.insert(QStringLiteral("oneTimeKeys"), count);
        const Outcome<QVariant> reply = settle(_worker->request(QStringLiteral("publishKeys"), args));
        ASSERT_TRUE(reply.value.has_value()) << reply.error.toStdString();
        // Fifty keys were already published above, yet the replies hold 50, 7 and 3. Each reply
        // lists the keys made for its own request and does not add up earlier ones.
        EXPECT_EQ(reply.value->toMap().value(QStringLiteral("oneTimeKeys")).toList().size(), expected);
    }
}

// Two accounts, one worker thread each: a session opened with a one-time key, then reused.
TEST_F(WorkerTest, EncryptToDeviceOpensASessionOnceAndDecryptsAtThePeer)
{
    auto bob = spawnWorker();
    ASSERT_NE(bob, nullptr);
    const auto aliceKeys = runTask(_worker->createAccount());
    const auto bobKeys = runTask(bob->createAccount());
    const auto bobPublished = runTask(bob->publishKeys());
    ASSERT_TRUE(aliceKeys && bobKeys && bobPublished);
    const QString otk = bobPublished->oneTimeKeys.first().key;

    // The result is an optional, and an empty one does not equal false, so this fails on a failed
    // call as well as on a held session.
    EXPECT_EQ(runTask(_worker->hasSendSession(kBob, kBobDevice)), false);
    const auto first =
        runTask(_worker->encryptToDevice(kBob, kBobDevice, bobKeys->curve25519, otk, QStringLiteral("first")));
    ASSERT_TRUE(first.has_value());
    // Type 0 is Olm's pre-key message, which carries what a peer without a session needs to set
    // one up.
    EXPECT_EQ(first->type, 0);
    EXPECT_EQ(runTask(_worker->hasSendSession(kBob, kBobDevice)), true);
    // With a session held, a given one-time key (here a useless one) is ignored.
    const auto second = runTask(_worker->encryptToDevice(kBob, kBobDevice, bobKeys->curve25519,
                                                         QStringLiteral("not-a-key"), QStringLiteral("second")));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->sessionId, first->sessionId);

    // Bob has no session yet and builds it from this message, using up the one-time key. It has to
    // be read while he still holds the private half of that key.
    const auto read1 = runTask(bob->decryptInbound(kAlice, kAliceDevice, aliceKeys->curve25519, first->type,
                                                   first->message));
    ASSERT_TRUE(read1.has_value() && read1->has_value());
    EXPECT_EQ((*read1)->plaintext, QStringLiteral("first"));
    EXPECT_EQ((*read1)->bareJid, kAlice);
    EXPECT_EQ((*read1)->deviceId, kAliceDevice);
    const auto read2 = runTask(bob->decryptInbound(kAlice, kAliceDevice, aliceKeys->curve25519, second->type,
                                                   second->message));
    ASSERT_TRUE(read2.has_value() && read2->has_value());
    EXPECT_EQ((*read2)->plaintext, QStringLiteral("second"));
    // The second message was read with the session the first one set up. A different id would mean
    // that bob had opened another.
    EXPECT_EQ((*read2)->sessionId, (*read1)->sessionId);

    // Nothing can read this: the result is none, not an error.
    const auto unreadable =
        settle(bob->decryptInbound(kAlice, kAliceDevice, aliceKeys->curve25519, 1, QStringLiteral("AwogYm9ndXM")));
    // There are two levels: the outer value says that the call was answered, the inner one whether
    // a message was read. Callers have to check both before using the plaintext.
    ASSERT_TRUE(unreadable.value.has_value()) << unreadable.error.toStdString();
    EXPECT_EQ(*unreadable.value, std::nullopt);
}

// One request for several devices: results in order, each with the pickle of its advanced session; the first
// device that cannot be reached ends the walk with its error, and the results before it are kept.
TEST_F(WorkerTest, EncryptToDevicesGivesCiphertextsAndPicklesUpToTheFirstFailure)
{
    const auto aliceKeys = runTask(_worker->createAccount());
    ASSERT_TRUE(aliceKeys.has_value());
    // The peers are plain services on the test's own thread, one account per device. Device ids
    // run from 1 to 3 and the list from 0, so device i + 1 belongs to bobs[i].
    std::vector<std::unique_ptr<E2eService>> bobs;
    QList<E2eWorkerTarget> targets;
    for (qint64 device = 1; device <= 3; ++device) {
        auto bob = std::make_unique<E2eService>(kPickleKey);
        const E2eIdentityKeys keys = bob->createAccount();
        const E2ePublishedKeys published = bob->publishKeys(1);
        // The third device has neither a session nor a claimed key.
        targets << E2eWorkerTarget{kBob, device, keys.curve25519,
                                   device < 3 ? std::optional(published.oneTimeKeys.first().key) : std::nullopt};
        bobs.push_back(std::move(bob));
    }
    const auto fanout = runTask(_worker->encryptToDevices(targets, QStringLiteral("to all")));
    ASSERT_TRUE(fanout.has_value());
    // The third device fails, so the reply holds two ciphertexts and an error together. An error
    // in the reply does not mean that nothing was encrypted: the first two sessions have advanced.
    ASSERT_EQ(fanout->encrypted.size(), 2);
    EXPECT_EQ(fanout->error, QStringLiteral("no session and no OTK for bob@example.org/3"));
    // The failed device must not leave a half-made session behind, or a later send would take it
    // as usable.
    EXPECT_EQ(runTask(_worker->hasSendSession(kBob, 3)), false);

    for (qsizetype i = 0; i < fanout->encrypted.size(); ++i) {
        const E2eWorkerEncrypted &out = fanout->encrypted[i];
        E2eService &bob = *bobs[std::size_t(i)];
        EXPECT_EQ(out.type, E2eEncryptResult::kPreKeyMessage);
        // A separate request for the pickle gives the same text, so the one in the reply is the
        // session's current state and can be stored without asking again.
        EXPECT_EQ(runTask(_worker->persistSession(kBob, i + 1, out.sessionId)), out.pickle);
        // The service takes the message before the sender's key and the type last, while the
        // worker's method takes key, type, message. The two calls are easy to mix up.
        const auto read = bob.decryptInbound(kAlice, kAliceDevice, out.message, aliceKeys->curve25519,
                                             quint64(out.type));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->plaintext, QStringLiteral("to all"));

        // The pickle holds the session as it stands after that message: restored elsewhere, its next message
        // is one the peer has not seen yet.
        E2eService restored(kPickleKey);
        // This service has no account: a pickled session can be restored and used for sending
        // without one.
        const E2eSessionRef session = restored.restoreSession(kBob, i + 1, out.pickle, std::nullopt, std::nullopt);
        EXPECT_EQ(session.sessionId, out.sessionId);
        const E2eEncryptResult next = restored.encrypt(session, QStringLiteral("next"));
        // This peer has already read "to all". Had the pickle been taken before that message,
        // "next" would reuse its message key and be unreadable here.
        const auto readNext = bob.decryptInbound(kAlice, kAliceDevice, next.message, aliceKeys->curve25519,
                                                 quint64(next.type));
        ASSERT_TRUE(readNext.has_value());
        EXPECT_EQ(readNext->plaintext, QStringLiteral("next"));
    }

    // Held sessions are reused and need no key; an empty walk is no error.
    targets.removeLast();
    // The first target loses its key and the second keeps the one it has already used. Both must
    // work, because a held session is taken before any key is looked at.
    targets[0].otk.reset();
    const auto again = runTask(_worker->encryptToDevices(targets, QStringLiteral("again")));
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->encrypted.size(), 2);
    EXPECT_EQ(again->error, std::nullopt);
    EXPECT_EQ(again->encrypted[0].sessionId, fanout->encrypted[0].sessionId);
    const auto none = runTask(_worker->encryptToDevices({}, QStringLiteral("nobody")));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->encrypted.isEmpty());
    EXPECT_EQ(none->error, std::nullopt);

    // A malformed device list advances no session.
    const QString error = errorOf(*_worker, QStringLiteral("encryptToDevices"),
                                  {{QStringLiteral("plaintext"), QStringLiteral("x")},
                                   {QStringLiteral("devices"), QVariantList{QVariantMap{}, QStringLiteral("bad")}}});
    // The first entry is an empty map and would fail for a missing argument if it were handled in
    // turn. The error names the second entry instead, so the shape of the whole list is checked
    // before any device is served.
    EXPECT_EQ(error, QStringLiteral("E2E: argument \"devices\" holds an entry that is not a map"));
}

// A fan-out with a sink hands the advanced sessions' pickles to it on the worker's side and answers only once
// the sink says they are stored; the worker meanwhile goes on with later requests.
TEST_F(WorkerTest, AFanOutWithASinkAnswersOnlyOnceItsSessionsAreStored)
{
    ASSERT_TRUE(runTask(_worker->createAccount()).has_value());
    E2eService bob(kPickleKey);
    const E2eIdentityKeys bobKeys = bob.createAccount();
    const E2ePublishedKeys published = bob.publishKeys(1);
    const QList<E2eWorkerTarget> targets{{kBob, kBobDevice, bobKeys.curve25519, published.oneTimeKeys.first().key}};

    // The sink runs on the worker's side while the test reads the same variables on its own
    // thread, so both take this lock.
    std::mutex mutex;
    QStringList pickles;
    std::function<void()> stored;
    // Keeps the callback and does not call it, which holds back the answer until the test releases
    // it. It refers to locals of the test, so they have to outlive the fan-out.
    E2eSessionSink sink = [&](E2eWorkerFanout &fanout, std::function<void()> done) {
        std::lock_guard lock(mutex);
        // exchange() takes each pickle out and leaves an empty text, so the sink becomes the owner
        // and the reply no longer carries it.
        for (E2eWorkerEncrypted &encrypted : fanout.encrypted)
            pickles << std::exchange(encrypted.pickle, QString());
        stored = std::move(done);
    };
    bool answered = false;
    // Sets the flag when the inner task finishes, so the test can see whether the fan-out was
    // answered without waiting for it. The lambda captures nothing: what the coroutine needs is
    // passed in and kept in its own frame, except the flag, which the caller keeps alive.
    auto watch = [](QCoro::Task<E2eWorkerFanout> task, bool &flag) -> QCoro::Task<E2eWorkerFanout> {
        E2eWorkerFanout out = co_await std::move(task);
        flag = true;
        co_return out;
    };
    // A QCoro task starts running when it is created, so the request is on its way before the next
    // one is sent.
    auto pending = watch(_worker->encryptToDevices(targets, QStringLiteral("held"), false, sink), answered);

    // A later request is answered while the fan-out still waits for its store.
    EXPECT_EQ(runTask(_worker->hasSendSession(kBob, kBobDevice)), true);
    EXPECT_FALSE(answered);
    std::function<void()> release;
    {
        std::lock_guard lock(mutex);
        // The later request was answered with true, and that session exists only through this
        // fan-out. The worker had therefore already encrypted and called the sink, and the
        // callback must be here.
        ASSERT_TRUE(stored);
        // Moved out under the lock but called after it is released, so that nothing set off by the
        // callback runs while the mutex is held.
        release = std::move(stored);
    }
    release();
    const auto fanout = runTask(std::move(pending));
    ASSERT_TRUE(fanout.has_value());
    EXPECT_TRUE(answered);
    ASSERT_EQ(fanout->encrypted.size(), 1);
    EXPECT_EQ(fanout->error, std::nullopt);
    ASSERT_EQ(pickles.size(), 1);
    // Nothing has used the session since the fan-out, so asking for its pickle now must give what
    // the sink was handed.
    EXPECT_EQ(runTask(_worker->persistSession(kBob, kBobDevice, fanout->encrypted[0].sessionId)), pickles[0]);
    const auto read = bob.decryptInbound(kAlice, kAliceDevice, fanout->encrypted[0].message,
                                         runTask(_worker->identityKeys())->curve25519,
                                         quint64(fanout->encrypted[0].type));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->plaintext, QStringLiteral("held"));
}

// The caller of a short fan-out looks for its reply without sleeping, then sleeps until the reply's wake-up;
// a larger fan-out wakes its caller before its last device, or hands that wake-up to another thread, and the
// caller then looks for the reply a while before it sleeps again. Answers that come before, at and after the
// end of either wait all reach their calls, also when the thread was nudged ahead of the request, or nudged
// with nothing following, and when the other thread wakes the caller early, or later than the worker would.
enum class WakeFrom { worker, otherThreadEarly, otherThreadLate };

// One set of parameters. longestDelay has to be above zero, because the delay of a round is a
// remainder of dividing by it.
struct FanOutWait {
    const char *name;
    int devices;
    // The sink's delays run up to this, past the wait.
    std::chrono::microseconds longestDelay;
    WakeFrom wakeFrom = WakeFrom::worker;
    // gtest calls this to print the parameter in its messages. Without it, a struct like this one
    // is shown as raw bytes.
    friend void PrintTo(const FanOutWait &wait, std::ostream *out) { *out << wait.name; }
};

class WorkerFanOutWait : public WorkerTest, public ::testing::WithParamInterface<FanOutWait> {};

TEST_P(WorkerFanOutWait, AnswersAroundTheEndOfTheWaitAllArrive)
{
    const FanOutWait &param = GetParam();
    ASSERT_TRUE(runTask(_worker->createAccount()).has_value());
    std::vector<std::unique_ptr<E2eService>> peers;
    QList<E2eWorkerTarget> targets;
    for (int i = 0; i < param.devices; ++i) {
        auto peer = std::make_unique<E2eService>(kPickleKey);
        const E2eIdentityKeys keys = peer->createAccount();
        const E2ePublishedKeys published = peer->publishKeys(1);
        // Device ids count up from kBobDevice: ten devices get 7 to 16.
        targets.append({kBob, kBobDevice + i, keys.curve25519, published.oneTimeKeys.first().key});
        peers.push_back(std::move(peer));
    }
    // This first send opens the sessions with the one-time keys. The keys are then cleared, so
    // each round below measures sends over held sessions and would fail if a session were lost.
    ASSERT_TRUE(runTask(_worker->encryptToDevices(targets, QStringLiteral("first"))).has_value());
    for (E2eWorkerTarget &target : targets)
        target.otk.reset();

    constexpr int kRounds = 300;
    const auto longest = param.longestDelay.count();
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Steps of 37 spread the delays over the range rather than letting them rise in even
        // rounds: with 800 as the longest, round 1 waits 37 microseconds, round 21 waits 777 and
        // round 22 starts again at 14.
        const auto delay = std::chrono::microseconds((round * 37) % longest);
        // The sleep stands in for the time a store takes, and done() follows at once, so the delay
        // decides when the answer falls relative to the caller's wait.
        E2eSessionSink sink = [delay](E2eWorkerFanout &, std::function<void()> done) {
            std::this_thread::sleep_for(delay);
            done();
        };
        // Handed the wake-up after the first device; late: it comes once the answer is there.
        std::thread waker;
        // Stays empty when the worker does the waking itself, so the call then gets no part to
        // hand the wake-up to.
        E2eSessionPart part;
        if (param.wakeFrom != WakeFrom::worker) {
            // Early wakes the caller at once, most likely before there is an answer. Late waits
            // for the store's delay and 2 ms more: a delay of 37 microseconds makes it 2037.
            const auto wakeAfter =
                param.wakeFrom == WakeFrom::otherThreadEarly ? std::chrono::microseconds(0) : delay + 2ms;
            part = [&waker, wakeAfter](E2eWorkerFanout &fanout, const E2eCallerWake &wake) {
                // The count is 1 for a single device of the fan-out, so one thread is started per
                // round. Assigning to a thread that is still joinable would end the program. The
                // wake object is copied into the thread, which may outlive this call.
                if (fanout.encrypted.size() == 1)
                    waker = std::thread([wake, wakeAfter] {
                        std::this_thread::sleep_for(wakeAfter);
                        wake();
                    });
            };
        }
        // Every third round, starting with round 1, nudges the thread ahead of the request; the
        // others send without warning. That covers both a thread already awake and one that has to
        // be woken.
        if (round % 3 == 1)
            _worker->nudge();
        // The limit turns a lost wake-up into a round that is not counted, instead of a test that
        // hangs.
        const auto fanout = runTask(
            _worker->encryptToDevices(targets, QStringLiteral("m%1").arg(round), false, sink, part), 5s);
        // Counted rather than asserted: an assertion would leave the test here with the waker
        // thread possibly still running, and destroying a joinable thread ends the program.
        if (fanout && fanout->encrypted.size() == param.devices && !fanout->error)
            ++answered;
        // Joined before the next round, since waker and the part that refers to it belong to this
        // one. A late waker may still be asleep when the answer is in.
        if (waker.joinable())
            waker.join();
        // A nudge that no request follows: the thread goes back to waiting and still takes the next one.
        if (round % 50 == 0) {
            _worker->nudge();
            // Gives the nudged thread time to find nothing and go back to waiting, so the next
            // round meets it in that state.
            std::this_thread::sleep_for(3ms);
        }
    }
    EXPECT_EQ(answered, kRounds);
    EXPECT_EQ(_worker->pendingCount(), 0);
}

// Ten devices get a longest delay twice that of one device. The names become part of the test
// names, where gtest accepts letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(EachSize, WorkerFanOutWait,
                         ::testing::Values(FanOutWait{"OneDevice", 1, std::chrono::microseconds(800)},
                                           FanOutWait{"TenDevices", 10, std::chrono::microseconds(1600)},
                                           FanOutWait{"TenDevicesWokenByAnotherThread", 10,
                                                      std::chrono::microseconds(1600), WakeFrom::otherThreadEarly},
                                           FanOutWait{"TenDevicesWokenLateByAnotherThread", 10,
                                                      std::chrono::microseconds(1600), WakeFrom::otherThreadLate}),
                         [](const ::testing::TestParamInfo<FanOutWait> &info) { return info.param.name; });

// Decrypting with the pickle in the reply gives the same pickle a separate request would.
TEST_F(WorkerTest, DecryptInboundCanBringThePickleOfTheAdvancedSession)
{
    // The roles are swapped here: the worker is the receiver, and the sender is a plain service on
    // the test's thread.
    const auto bobKeys = runTask(_worker->createAccount());
    const auto published = runTask(_worker->publishKeys());
    ASSERT_TRUE(bobKeys && published);
    E2eService alice(kPickleKey);
    const E2eIdentityKeys aliceKeys = alice.createAccount();
    const E2eSessionRef session =
        alice.createOutboundSession(kBob, kBobDevice, bobKeys->curve25519, published->oneTimeKeys.first().key);
    for (const QString &text : {QStringLiteral("one"), QStringLiteral("two")}) {
        const E2eEncryptResult out = alice.encrypt(session, text);
        // The last argument asks for the pickle. It spares the second request that a caller would
        // otherwise need before it can store the session it has just advanced.
        const auto read = runTask(
            _worker->decryptInbound(kAlice, kAliceDevice, aliceKeys.curve25519, out.type, out.message, true));
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->plaintext, text);
        ASSERT_TRUE((*read)->pickle.has_value());
        // Asked right after the decryption, before the next message moves the session on. Any
        // later and the two texts would differ.
        EXPECT_EQ(*(*read)->pickle, runTask(_worker->persistSession(kAlice, kAliceDevice, (*read)->sessionId)));
    }
    // Without the flag the reply carries no pickle.
    const E2eEncryptResult third = alice.encrypt(session, QStringLiteral("three"));
    const auto plain =
        runTask(_worker->decryptInbound(kAlice, kAliceDevice, aliceKeys.curve25519, third.type, third.message));
    ASSERT_TRUE(plain.has_value() && plain->has_value());
    EXPECT_EQ((*plain)->pickle, std::nullopt);
}

TEST_F(WorkerTest, AfterTheDisposeOpOnlyInitIsServed)
{
    ASSERT_TRUE(runTask(_worker->createAccount()).has_value());
    // This is the op sent as a plain request, not the dispose() method: it clears the worker's
    // state but leaves the thread running, so a later init can still reach it.
    ASSERT_TRUE(settle(_worker->request(QStringLiteral("dispose"))).value.has_value());
    EXPECT_EQ(errorOf(*_worker, QStringLiteral("identityKeys"), {}), QStringLiteral("E2E worker not initialised"));
    // A repeated dispose op is refused like the others, whereas a second call of the dispose()
    // method succeeds.
    EXPECT_EQ(errorOf(*_worker, QStringLiteral("dispose"), {}), QStringLiteral("E2E worker not initialised"));
    EXPECT_TRUE(_worker->running());

    const QVariantMap init{{QStringLiteral("pickleKey"), kPickleKey}};
    ASSERT_TRUE(settle(_worker->request(QStringLiteral("init"), init)).value.has_value());
    // The error changes from "not initialised" to "no account": init serves requests again but
    // does not bring the old account back.
    EXPECT_EQ(errorOf(*_worker, QStringLiteral("identityKeys"), {}), QStringLiteral("E2E: no account"));
}

// Teardown on sign-out: the account is freed, the thread ends and later calls fail.
TEST_F(WorkerTest, DisposeEndsTheThreadAndFailsLaterCalls)
{
    ASSERT_TRUE(runTask(_worker->createAccount()).has_value());
    // The task is kept without being awaited, so the request is in the queue ahead of the dispose
    // that follows.
    auto queuedBefore = _worker->sign(QStringLiteral("queued before dispose"));
    ASSERT_TRUE(runTask(_worker->dispose()));
    EXPECT_FALSE(_worker->running());
    EXPECT_TRUE(settle(std::move(queuedBefore)).value.has_value()) << "requests sent earlier are answered first";
    // After dispose() there is no thread left to answer, so the call fails with the proxy's own
    // text instead of waiting for a reply.
    EXPECT_EQ(settle(_worker->identityKeys()).error, QString::fromLatin1(E2eWorker::kStoppedText));
    EXPECT_TRUE(runTask(_worker->dispose())) << "a second dispose is harmless";
}

// Destroying the proxy with requests in flight: no crash, every caller is answered or told it stopped.
TEST_F(WorkerTest, DestroyedWithRequestsInFlightFailsTheWaitingCalls)
{
    ASSERT_TRUE(runTask(_worker->createAccount()).has_value());
    std::vector<QCoro::Task<QVariant>> tasks;
    // Two hundred requests for 50 keys each is far more work than the worker can finish before the
    // reset below, so some are still waiting when it comes.
    for (int i = 0; i < 200; ++i) {
        const QVariantMap args{{QStringLiteral("oneTimeKeys"), 50}};
        tasks.push_back(_worker->request(QStringLiteral("publishKeys"), args));
    }
    // The proxy goes away while the tasks that wait on it live on. Each must still be resumed, or
    // the caller would hang and its coroutine would never end.
    _worker.reset();

    const auto outcomes = runTask(settleAll(std::move(tasks)), 30s);
    ASSERT_TRUE(outcomes.has_value()) << "a waiting call was never resumed";
    int stopped = 0;
    for (const Outcome<QVariant> &outcome : *outcomes) {
        // Either result is fine for a single call: a value if the worker got to it, otherwise
        // exactly the stopped text. Any other error fails the test.
        if (!outcome.value) {
            EXPECT_EQ(outcome.error, QString::fromLatin1(E2eWorker::kStoppedText));
            ++stopped;
        }
    }
    // If all 200 had been answered, the test would have shown nothing about calls cut off in
    // flight.
    EXPECT_GT(stopped, 0);
}

TEST(E2eWorkerSpawn, ManyWorkersStartAndStopTogether)
{
    std::vector<std::unique_ptr<E2eWorker>> workers;
    // The workers are started one after another but all stay alive, so eight threads, each with
    // its own account, run side by side from here on.
    for (int i = 0; i < 8; ++i) {
        workers.push_back(spawnWorker());
        ASSERT_NE(workers.back(), nullptr);
        ASSERT_TRUE(runTask(workers.back()->createAccount()).has_value());
    }
    std::vector<QCoro::Task<QString>> signatures;
    for (auto &worker : workers)
        signatures.push_back(worker->sign(QStringLiteral("same text")));
    // Destroys the eight proxies while their signatures may still be on the way. The tasks are
    // held outside the workers, so they can be awaited afterwards.
    workers.clear();
    const auto outcomes = runTask(settleAll(std::move(signatures)));
    // Only the end of each call is checked, not its result: whether a signature was finished
    // before its worker stopped depends on timing.
    ASSERT_TRUE(outcomes.has_value());
}
