/*
 * Two MethodChannel objects of the same name, one on each end of a ChannelBus, talk to each other
 * here. A call leaves one side, runs the handler set on the other, and the MethodReply comes back
 * as a MethodResult, through a coroutine or a callback. The tests let runTask, spinFor or
 * waitUntil run before they look at the outcome, rather than expect a reply as soon as the call
 * returns.
 */
#include "engine/method_channel.h"
#include "support/coro_helpers.h"

#include <gtest/gtest.h>

using namespace ostrel::engine;
using namespace ostrel::test;

namespace {
// Gives runTask a task to run. The method and arguments come by value because a coroutine keeps
// its parameters in its own frame, where they outlast a suspension; the channel is a bare pointer
// and must stay alive until the task ends.
QCoro::Task<MethodResult> callOnce(MethodChannel *channel, QString method, QVariant args)
{
    co_return co_await channel->call(std::move(method), std::move(args));
}
} // namespace

TEST(MethodChannel, CallsReachTheHandlerAndRepliesComeBack)
{
    ChannelBus bus;
    MethodChannel hostSide(QStringLiteral("ostrel/window"), bus.host());
    MethodChannel appSide(QStringLiteral("ostrel/window"), bus.app());
    hostSide.setMethodCallHandler([](const MethodCall &call, const MethodReply &reply) {
        if (call.method == QLatin1String("echo"))
            reply.success(call.arguments);
        else if (call.method == QLatin1String("fail"))
            reply.error(QStringLiteral("bad"), QStringLiteral("it failed"), qint64(7));
        else
            reply.notImplemented();
    });

    const QVariantMap args{{QStringLiteral("title"), QStringLiteral("Ostrel")}};
    auto echo = runTask(callOnce(&appSide, QStringLiteral("echo"), args));
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->isSuccess());
    EXPECT_EQ(echo->value, QVariant(args));

    auto fail = runTask(callOnce(&appSide, QStringLiteral("fail"), {}));
    ASSERT_TRUE(fail);
    EXPECT_EQ(fail->kind, MethodResult::Kind::Error);
    EXPECT_EQ(fail->errorCode, QStringLiteral("bad"));
    EXPECT_EQ(fail->errorMessage, QStringLiteral("it failed"));
    EXPECT_EQ(fail->errorDetails.toLongLong(), 7);
}

TEST(MethodChannel, UnknownMethodIsNotImplemented)
{
    ChannelBus bus;
    MethodChannel hostSide(QStringLiteral("ostrel/clipboard"), bus.host());
    MethodChannel appSide(QStringLiteral("ostrel/clipboard"), bus.app());
    // A handler that ignores what it does not know: the dropped reply answers "not implemented".
    hostSide.setMethodCallHandler([](const MethodCall &, const MethodReply &) {});
    auto result = runTask(callOnce(&appSide, QStringLiteral("noSuchMethod"), {}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, MethodResult::Kind::NotImplemented);
}

TEST(MethodChannel, CallsBeforeTheHandlerAreHeldThenAnsweredInOrder)
{
    ChannelBus bus;
    MethodChannel hostSide(QStringLiteral("ostrel/push"), bus.host());
    MethodChannel appSide(QStringLiteral("ostrel/push"), bus.app());
    QStringList answered;
    // These calls go out while appSide has no handler. The one set later answers with the method
    // name, so a reply matched to the wrong call would show up as a pair such as tapped=replied.
    for (const char *m : {"tapped", "replied", "readSync"})
        hostSide.invokeMethod(QString::fromLatin1(m), {}, [&answered, m](const MethodResult &r) {
            answered << QString::fromLatin1(m) + QLatin1Char('=') + r.value.toString();
        });
    // An empty list straight after sending would prove little, so a premature answer gets 30 ms to
    // turn up.
    spinFor(30ms);
    EXPECT_TRUE(answered.isEmpty());
    appSide.setMethodCallHandler([](const MethodCall &call, const MethodReply &reply) { reply.success(call.method); });
    ASSERT_TRUE(waitUntil([&] { return answered.size() == 3; }));
    EXPECT_EQ(answered, (QStringList{QStringLiteral("tapped=tapped"), QStringLiteral("replied=replied"),
                                     QStringLiteral("readSync=readSync")}));
}

TEST(MethodChannel, MalformedCallBytesGetAnErrorReply)
{
    ChannelBus bus;
    MethodChannel hostSide(QStringLiteral("c"), bus.host());
    bool called = false;
    hostSide.setMethodCallHandler([&](const MethodCall &, const MethodReply &r) { called = true; r.success(); });
    QByteArray reply;
    bool done = false;
    // The text after tag 0x07 claims 5 bytes but two follow, so no call can be decoded. The sender
    // must still hear back, or its callback would never run.
    bus.app()->send(QStringLiteral("c"), QByteArray("\x07\x05zz", 4), [&](const QByteArray &r) { reply = r; done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(called);
    const auto decoded = StandardCodec::decodeResult(reply);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value->kind, MethodResult::Kind::Error);
}
