/*
 * Drives ClipboardImage against a scripted host over an in-process bus. The app end of the bus
 * goes to the class under test and the host end carries a MethodChannel whose handler each test
 * sets. Queries travel from app to host and are run to completion with runTask, while pasted
 * images travel from host to app and come out as a signal. The messenger is static state, so the
 * fixture installs it before a test and removes it afterwards.
 */
#include "data/services/clipboard_image.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "support/coro_helpers.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::test;

namespace {

// Unwraps only runTask's own optional, so what remains is the answer of read(), where nullopt
// means there is no image.
std::optional<QByteArray> readNow()
{
    return runTask(ClipboardImage::read()).value();
}

// The host end of the bus answering "ostrel/clipboard" as a test tells it to.
class ClipboardImageTest : public ::testing::Test {
protected:
    void SetUp() override { ClipboardImage::setMessenger(bus.app()); }
    // The bus dies with the fixture, so the static class must let go of its app end first.
    void TearDown() override { ClipboardImage::setMessenger(nullptr); }

    void answer(std::function<void(const MethodCall &, const MethodReply &)> handler)
    {
        host.setMethodCallHandler(std::move(handler));
    }

    ChannelBus bus;
    MethodChannel host{QStringLiteral("ostrel/clipboard"), bus.host()};
};

} // namespace

TEST_F(ClipboardImageTest, AsksTheHostAndNeverFails)
{
    // The length is given explicitly: 8 signature bytes plus 4 dots make 12.
    const QByteArray png("\x89PNG\r\n\x1a\n....", 12);
    QStringList calls;
    answer([&](const MethodCall &call, const MethodReply &reply) {
        calls.append(call.method);
        if (call.method == QLatin1String("hasImage"))
            reply.success(true);
        else if (call.method == QLatin1String("getImage"))
            reply.success(png);
        else
            reply.notImplemented();
    });
    EXPECT_EQ(runTask(ClipboardImage::hasImage()), true);
    EXPECT_EQ(readNow(), std::optional<QByteArray>(png));
    // Each query costs exactly one host call; read() does not ask hasImage first.
    EXPECT_EQ(calls, (QStringList{QStringLiteral("hasImage"), QStringLiteral("getImage")}));

    // An empty clipboard: false, and no image (a missing or an empty byte array alike).
    const QVariant empties[] = {QVariant(), QVariant(QByteArray()), QVariant(QStringLiteral("text"))};
    // The third value is a string: a reply of the wrong type counts as no image too.
    for (const QVariant &empty : empties) {
        answer([&](const MethodCall &call, const MethodReply &reply) {
            reply.success(call.method == QLatin1String("hasImage") ? QVariant(false) : empty);
        });
        EXPECT_EQ(runTask(ClipboardImage::hasImage()), false);
        EXPECT_EQ(readNow(), std::nullopt);
    }

    // A host that fails or lacks the methods, and no host at all.
    answer([](const MethodCall &, const MethodReply &reply) { reply.error(QStringLiteral("boom")); });
    EXPECT_EQ(runTask(ClipboardImage::hasImage()), false);
    EXPECT_EQ(readNow(), std::nullopt);
    answer([](const MethodCall &, const MethodReply &reply) { reply.notImplemented(); });
    EXPECT_EQ(runTask(ClipboardImage::hasImage()), false);
    // Without a messenger the tasks must still complete, with false and nullopt.
    ClipboardImage::setMessenger(nullptr);
    EXPECT_EQ(runTask(ClipboardImage::hasImage()), false);
    EXPECT_EQ(readNow(), std::nullopt);
}

TEST_F(ClipboardImageTest, RelaysPastedImagesFromOneHandler)
{
    QSignalSpy pasted(ClipboardImage::pasted(), &PastedImages::pasted);
    ClipboardImage::ensureListening();
    // The second call must change nothing: a single paste below still gives a single signal.
    ClipboardImage::ensureListening();
    MethodChannel paste(QStringLiteral("ostrel/paste_control"), bus.host());

    QList<MethodResult> replies;
    auto send = [&](const QString &method, const QVariant &args) {
        paste.invokeMethod(method, args, [&](const MethodResult &r) { replies.append(r); });
    };
    send(QStringLiteral("onPasteImage"), QByteArray("IMG"));
    send(QStringLiteral("onPasteImage"), QStringLiteral("not bytes"));
    send(QStringLiteral("somethingElse"), QByteArray("X"));
    // Replies arrive asynchronously, so the signal count is meaningful only once all three are in.
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 3; }));
    ASSERT_EQ(pasted.count(), 1);
    EXPECT_EQ(pasted.first().first().toByteArray(), QByteArray("IMG"));
    // The host gets a successful, empty reply even for a payload that is not bytes or a method
    // that is unknown; neither is reported back as an error.
    for (const MethodResult &r : replies) {
        EXPECT_TRUE(r.isSuccess());
        EXPECT_FALSE(r.value.isValid());
    }
}
