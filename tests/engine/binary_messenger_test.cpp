#include "engine/binary_messenger.h"
#include "support/coro_helpers.h"

#include <gtest/gtest.h>

using namespace ostrel::engine;
using namespace ostrel::test;

TEST(BinaryMessenger, HeldMessagesAreDeliveredInOrderOnceAHandlerIsInstalled)
{
    ChannelBus bus;
    QStringList replies;
    for (int i = 0; i < 5; ++i)
        bus.host()->send(QStringLiteral("ostrel/push"), QByteArray::number(i),
                         [&replies, i](const QByteArray &r) { replies << QStringLiteral("%1:%2").arg(i).arg(QString::fromLatin1(r)); });
    spinFor(50ms);
    EXPECT_EQ(bus.app()->heldCount(QStringLiteral("ostrel/push")), 5);
    EXPECT_TRUE(replies.isEmpty());

    QList<QByteArray> seen;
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
        EXPECT_FALSE(replied) << "reply callback ran inside reply()";
    });
    bus.host()->send(QStringLiteral("c"), "m", [&](const QByteArray &) { replied = true; });
    EXPECT_FALSE(handled) << "handler ran inside send()";
    ASSERT_TRUE(waitUntil([&] { return replied; }));
}

TEST(BinaryMessenger, HoldingIsBoundedAndTheOldestIsAnsweredEmpty)
{
    ChannelBus bus;
    QList<int> emptyReplies;
    const int total = BinaryMessenger::kMaxHeldPerChannel + 3;
    for (int i = 0; i < total; ++i)
        bus.host()->send(QStringLiteral("c"), QByteArray::number(i), [&emptyReplies, i](const QByteArray &r) {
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
    bus.host()->setHandler(QStringLiteral("a"), [&](const QByteArray &m, BinaryMessenger::Reply r) { fromApp = m; r({}); });
    bus.host()->send(QStringLiteral("a"), "to-app");
    bus.app()->send(QStringLiteral("a"), "to-host");
    bus.host()->send(QStringLiteral("b"), "held");
    ASSERT_TRUE(waitUntil([&] { return !fromHost.isEmpty() && !fromApp.isEmpty(); }));
    EXPECT_EQ(fromHost, "to-app");
    EXPECT_EQ(fromApp, "to-host");
    EXPECT_EQ(bus.app()->heldCount(QStringLiteral("b")), 1);
}
