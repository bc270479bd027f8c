/*
 * Exercises a pair of connected messengers, mostly as the host and app ends of a ChannelBus. A
 * message sent at one end is delivered at the other from the event loop, or held there per channel
 * until a handler is set, and its answer travels back the same way. Nothing arrives until the loop
 * runs, so the tests spin it with waitUntil or spinFor between sending and checking. The later
 * tests cover handlers that fail or keep their reply, and messengers destroyed while calls are
 * open.
 */
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "support/coro_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace ostrel::engine;
using namespace ostrel::test;

TEST(BinaryMessenger, HeldMessagesAreDeliveredInOrderOnceAHandlerIsInstalled)
{
    ChannelBus bus;
    QStringList replies;
    for (int i = 0; i < 5; ++i)
        bus.host()->send(QStringLiteral("ostrel/push"), QByteArray::number(i),
                         [&replies, i](const QByteArray &r) { replies << QStringLiteral("%1:%2").arg(i).arg(QString::fromLatin1(r)); });
    // Lets the five messages reach the app end; until the loop runs they are only posted, not
    // held.
    spinFor(50ms);
    EXPECT_EQ(bus.app()->heldCount(QStringLiteral("ostrel/push")), 5);
    EXPECT_TRUE(replies.isEmpty());

    QList<QByteArray> seen;
    // True for the whole setHandler call and cleared right after it, so a handler run from within
    // that call trips the check.
    bool insideSetHandler = true;
    bus.app()->setHandler(QStringLiteral("ostrel/push"), [&](const QByteArray &m, BinaryMessenger::Reply reply) {
        EXPECT_FALSE(insideSetHandler) << "delivery must not happen inside setHandler";
        seen << m;
        reply("ok" + m);
    });
    insideSetHandler = false;
    // A message sent after installation still comes after the held ones.
    bus.host()->send(QStringLiteral("ostrel/push"), "5", [&replies](const QByteArray &r) { replies << QStringLiteral("5:") + QString::fromLatin1(r); });
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 6; }));
    EXPECT_EQ(seen, (QList<QByteArray>{"0", "1", "2", "3", "4", "5"}));
    // Each callback adds the index it captured, so "3:ok3" shows that message 3 got its own
    // answer, not merely that six answers came.
    EXPECT_EQ(replies, (QStringList{QStringLiteral("0:ok0"), QStringLiteral("1:ok1"), QStringLiteral("2:ok2"),
                                    QStringLiteral("3:ok3"), QStringLiteral("4:ok4"), QStringLiteral("5:ok5")}));
}

TEST(BinaryMessenger, DeliveryAndRepliesAreNeverReentrant)
{
    ChannelBus bus;
    bool handled = false;
    bool replied = false;
    bus.app()->setHandler(QStringLiteral("c"), [&](const QByteArray &, BinaryMessenger::Reply reply) {
        handled = true;
        reply("r");
        // Only the sender's callback sets this flag, and the loop has had no turn since reply(),
        // so true here would mean a direct call.
        EXPECT_FALSE(replied) << "reply callback ran inside reply()";
    });
    bus.host()->send(QStringLiteral("c"), "m", [&](const QByteArray &) { replied = true; });
    // Must stay ahead of the first spin: up to here the handler could only have run from inside
    // send().
    EXPECT_FALSE(handled) << "handler ran inside send()";
    ASSERT_TRUE(waitUntil([&] { return replied; }));
}

TEST(BinaryMessenger, HoldingIsBoundedAndTheOldestIsAnsweredEmpty)
{
    ChannelBus bus;
    QList<int> emptyReplies;
    // Three over the limit, so messages 0, 1 and 2 have to make room for the last three.
    const int total = BinaryMessenger::kMaxHeldPerChannel + 3;
    for (int i = 0; i < total; ++i)
        bus.host()->send(QStringLiteral("c"), QByteArray::number(i), [&emptyReplies, i](const QByteArray &r) {
            // No handler is ever set, so an empty answer here comes from a message pushed out of
            // the queue.
            if (r.isEmpty())
                emptyReplies << i;
        });
    ASSERT_TRUE(waitUntil([&] { return emptyReplies.size() == 3; }));
    EXPECT_EQ(emptyReplies, (QList<int>{0, 1, 2}));
    EXPECT_EQ(bus.app()->heldCount(QStringLiteral("c")), BinaryMessenger::kMaxHeldPerChannel);
}

TEST(BinaryMessenger, ChannelsAreIndependentAndBothDirectionsWork)
{
    ChannelBus bus;
    QByteArray fromHost, fromApp;
    bus.app()->setHandler(QStringLiteral("a"), [&](const QByteArray &m, BinaryMessenger::Reply r) { fromHost = m; r({}); });
    // The same channel name is used at both ends on purpose: each end keeps its own handler, and a
    // message goes to the peer's, not the sender's.
    bus.host()->setHandler(QStringLiteral("a"), [&](const QByteArray &m, BinaryMessenger::Reply r) { fromApp = m; r({}); });
    bus.host()->send(QStringLiteral("a"), "to-app");
    bus.app()->send(QStringLiteral("a"), "to-host");
    // Without a handler for "b" this message stays held, and it must not stop the traffic on "a".
    bus.host()->send(QStringLiteral("b"), "held");
    ASSERT_TRUE(waitUntil([&] { return !fromHost.isEmpty() && !fromApp.isEmpty(); }));
    EXPECT_EQ(fromHost, "to-app");
    EXPECT_EQ(fromApp, "to-host");
    EXPECT_EQ(bus.app()->heldCount(QStringLiteral("b")), 1);
}

TEST(BinaryMessenger, AMessageArrivingBeforeTheHeldOnesAreDrainedIsHandledAfterThem)
{
    ChannelBus bus;
    for (int i = 0; i < 3; ++i)
        bus.host()->send(QStringLiteral("c"), QByteArray::number(i));
    // Messages 0 to 2 must be held already, or "3" would just be one more posted message and the
    // race would not occur.
    spinFor(30ms);
    ASSERT_EQ(bus.app()->heldCount(QStringLiteral("c")), 3);

    // "3" is posted before the handler exists, so it reaches the receiver after installation but
    // ahead of the drain that setHandler schedules.
    bus.host()->send(QStringLiteral("c"), "3");
    QList<QByteArray> seen;
    bus.app()->setHandler(QStringLiteral("c"), [&](const QByteArray &m, BinaryMessenger::Reply reply) {
        seen << m;
        reply({});
    });
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 4; }));
    EXPECT_EQ(seen, (QList<QByteArray>{"0", "1", "2", "3"}));
}

TEST(BinaryMessenger, EveryMessageIsAnsweredWhateverTheHandlerDoes)
{
    struct Case {
        const char *name;
        BinaryMessenger::Handler handler;
        MethodResult::Kind expected;
    };
    const std::vector<Case> cases = {
        {"throws", [](const QByteArray &, BinaryMessenger::Reply) { throw std::runtime_error("boom"); },
         MethodResult::Kind::Error},
        {"throws a non-exception", [](const QByteArray &, BinaryMessenger::Reply) { throw 42; },
         MethodResult::Kind::Error},
        {"drops the reply", [](const QByteArray &, BinaryMessenger::Reply) {}, MethodResult::Kind::NotImplemented},
        {"answers, then throws",
         [](const QByteArray &, BinaryMessenger::Reply reply) {
             // The first answer stands: the exception that follows must neither replace it nor add
             // an error.
             reply(StandardCodec::encodeResult(MethodResult::success(1)));
             throw std::runtime_error("late");
         },
         MethodResult::Kind::Success},
    };
    for (const auto &c : cases) {
        ChannelBus bus;
        // The caller is a MethodChannel, which decodes the answer into a result kind, while the
        // other end is a bare handler so that each case controls what is sent. An empty answer
        // reads as NotImplemented.
        MethodChannel caller(QStringLiteral("raw"), bus.app());
        bus.host()->setHandler(QStringLiteral("raw"), c.handler);
        // The time limit turns a lost answer into a failed case instead of a hang.
        const auto result = runTask(caller.call(QStringLiteral("m")), 2s);
        ASSERT_TRUE(result) << c.name << ": no answer";
        EXPECT_EQ(result->kind, c.expected) << c.name;
    }
}

TEST(BinaryMessenger, AReplyKeptForLaterIsAnsweredOnceWhenItIsFinallyDropped)
{
    ChannelBus bus;
    std::optional<BinaryMessenger::Reply> kept;
    // The copy outlives the handler's return, so the call stays open until kept is reset.
    bus.host()->setHandler(QStringLiteral("c"), [&](const QByteArray &, BinaryMessenger::Reply reply) { kept = reply; });
    QList<QByteArray> answers;
    bus.app()->send(QStringLiteral("c"), "m", [&](const QByteArray &r) { answers << r; });
    ASSERT_TRUE(waitUntil([&] { return kept.has_value(); }));
    // Gives a wrongly early answer time to arrive; without the spin the list would be empty in
    // either case.
    spinFor(30ms);
    EXPECT_TRUE(answers.isEmpty()) << "a reply still held by its handler must not be answered yet";
    kept.reset();
    ASSERT_TRUE(waitUntil([&] { return !answers.isEmpty(); }));
    // Leaves time for a second answer to show up, since the wait above ends at the first.
    spinFor(30ms);
    EXPECT_EQ(answers, (QList<QByteArray>{QByteArray()}));
}

TEST(BinaryMessenger, RepliesToADestroyedMessengerAreDiscarded)
{
    // The sender goes away while its call is out: the late reply must not reach it.
    {
        auto sender = std::make_unique<BinaryMessenger>();
        BinaryMessenger receiver;
        BinaryMessenger::connectPeers(sender.get(), &receiver);
        std::optional<BinaryMessenger::Reply> kept;
        receiver.setHandler(QStringLiteral("c"), [&](const QByteArray &, BinaryMessenger::Reply r) { kept = r; });
        // Shared with the callback by value, so the flag can be read after the sender is gone.
        auto calledBack = std::make_shared<bool>(false);
        sender->send(QStringLiteral("c"), "m", [calledBack](const QByteArray &) { *calledBack = true; });
        ASSERT_TRUE(waitUntil([&] { return kept.has_value(); }));
        sender.reset();
        (*kept)("late");
        // Dropping a reply that was already used must not reach the destroyed sender either.
        kept.reset();
        spinFor(30ms);
        EXPECT_FALSE(*calledBack);
    }
    // The receiver goes away holding messages and a reply: the sender is answered "not implemented".
    {
        BinaryMessenger sender;
        auto receiver = std::make_unique<BinaryMessenger>();
        BinaryMessenger::connectPeers(&sender, receiver.get());
        std::optional<BinaryMessenger::Reply> kept;
        receiver->setHandler(QStringLiteral("a"), [&](const QByteArray &, BinaryMessenger::Reply r) { kept = r; });
        QList<QByteArray> answers;
        sender.send(QStringLiteral("a"), "kept", [&](const QByteArray &r) { answers << "a:" + r; });
        // Nothing handles "b", so this message is held while the one on "a" has been handled but
        // not answered: two kinds of open call.
        sender.send(QStringLiteral("b"), "held", [&](const QByteArray &r) { answers << "b:" + r; });
        ASSERT_TRUE(waitUntil([&] { return kept.has_value() && receiver->heldCount(QStringLiteral("b")) == 1; }));
        receiver.reset();
        // The messenger that handed out this reply is already gone, yet dropping it still has to
        // answer the sender.
        kept.reset();
        // Sent with no peer left, and still answered empty.
        sender.send(QStringLiteral("a"), "after", [&](const QByteArray &r) { answers << "after:" + r; });
        ASSERT_TRUE(waitUntil([&] { return answers.size() == 3; }));
        // The three answers may come in any order. Sorting by bytes puts "after:" between "a:" and
        // "b:", because ':' is lower than 'f'.
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, (QList<QByteArray>{"a:", "after:", "b:"}));
    }
    // A handler destroys its own messenger while held messages are being delivered.
    {
        BinaryMessenger sender;
        auto receiver = std::make_unique<BinaryMessenger>();
        BinaryMessenger::connectPeers(&sender, receiver.get());
        QList<QByteArray> answers;
        for (const char *m : {"first", "second"})
            sender.send(QStringLiteral("c"), m, [&answers, m](const QByteArray &r) { answers << m + (":" + r); });
        // Both must be held first, so that the handler destroys the receiver with "second" still
        // undelivered.
        ASSERT_TRUE(waitUntil([&] { return receiver->heldCount(QStringLiteral("c")) == 2; }));
        receiver->setHandler(QStringLiteral("c"), [&](const QByteArray &, BinaryMessenger::Reply reply) {
            // Answered before the reset, so "first" keeps its "done" although its messenger dies
            // inside the handler; "second" gets the empty answer.
            reply("done");
            receiver.reset();
        });
        ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
        EXPECT_EQ(answers, (QList<QByteArray>{"first:done", "second:"}));
    }
}
