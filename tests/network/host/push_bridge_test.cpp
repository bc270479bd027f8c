// The push bridge over a real channel bus with a fake host end: listeners and their queues, the host's
// calls and their answers, result shaping, the pure builders, and the push-inbox intake into a real store.
#include "network/host/push_host_fake.h"
#include "network/service_harness.h"

#include <QTcpServer>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Builds host arguments in one expression. A key given twice keeps its last value, since insert
// overwrites.
QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> items)
{
    QVariantMap m;
    for (const auto &[k, v] : items)
        m.insert(k, v);
    return m;
}

// True for a call that was answered, with success, and with no value. A call still waiting, an
// error and a success that carries a value all give false, so a test can use it to tell "handled"
// from "handled with a result".
bool answeredEmpty(const std::optional<engine::MethodResult> &r)
{
    return r && r->isSuccess() && !r->value.isValid();
}

} // namespace

// --- pure functions

TEST(OstrelPushText, PreviewBodyTable)
{
    struct Case {
        std::optional<QString> body;
        std::optional<QString> mime;
        QString expected;
    };
    // A non-empty mime type decides before the body and is compared without regard to case, so
    // "hi" with IMAGE/PNG reads "Photo". An empty mime type counts as none. Without one, a
    // "[file]" prefix is cut to leave the file name, and with no name left the text is "File".
    // Other bodies are just trimmed.
    const std::vector<Case> cases = {
        {QStringLiteral("hi"), QStringLiteral("IMAGE/PNG"), QStringLiteral("Photo")},
        {{}, QStringLiteral("audio/ogg"), QStringLiteral("Voice message")},
        {{}, QStringLiteral("video/mp4"), QStringLiteral("Video")},
        {QStringLiteral("x"), QStringLiteral("application/pdf"), QStringLiteral("File")},
        {QStringLiteral("[file]  report.pdf"), {}, QStringLiteral("report.pdf")},
        {QStringLiteral("[file]"), {}, QStringLiteral("File")},
        {QStringLiteral(""), {}, QStringLiteral("New message")},
        {{}, QStringLiteral(""), QStringLiteral("New message")},
        {QStringLiteral("  [voice message] "), {}, QStringLiteral("Voice message")},
        {QStringLiteral("[photo]"), {}, QStringLiteral("Photo")},
        {QStringLiteral("  hello there "), {}, QStringLiteral("hello there")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OstrelPush::previewBody(c.body, c.mime), c.expected) << c.body.value_or(QStringLiteral("<none>")).toStdString();
}

TEST(OstrelPushText, IqBuildersWriteTheWireFormat)
{
    // The device and version arrive with spaces around them and are trimmed. The version's
    // ampersand must be escaped, or the stanza would not be well-formed XML.
    EXPECT_EQ(OstrelPush::registerIq(QStringLiteral(" 4242 "), QStringLiteral("id1"), true, QStringLiteral("ab01"),
                                     QStringLiteral(" 1.2&3 ")),
              QStringLiteral("<iq type=\"set\" id=\"id1\"><register xmlns=\"urn:ostrel:push:0\"><token>ab01</token>"
                             "<platform>macos</platform><sandbox>true</sandbox><version>1.2&amp;3</version>"
                             "<device>4242</device><callcancel/></register></iq>"));
    // An empty device and a blank version leave their elements out altogether, rather than writing
    // empty ones. The callcancel element stays.
    EXPECT_EQ(OstrelPush::registerIq(QString(), QStringLiteral("id2"), false, QStringLiteral("ab01"), QStringLiteral("  ")),
              QStringLiteral("<iq type=\"set\" id=\"id2\"><register xmlns=\"urn:ostrel:push:0\"><token>ab01</token>"
                             "<platform>macos</platform><sandbox>false</sandbox><callcancel/></register></iq>"));
    EXPECT_EQ(OstrelPush::unregisterIq(QStringLiteral("id3"), QStringLiteral("ab01")),
              QStringLiteral("<iq type=\"set\" id=\"id3\"><unregister xmlns=\"urn:ostrel:push:0\"><token>ab01</token>"
                             "</unregister></iq>"));
    // The badge is capped, 12000 becoming 9999, and the address is escaped for use inside a quoted
    // attribute, where a raw quote would end the value early.
    EXPECT_EQ(OstrelPush::syncReadIq(12000, QStringLiteral("a\"b<c>&@x"), QStringLiteral("id4")),
              QStringLiteral("<iq type=\"set\" id=\"id4\"><sync xmlns=\"urn:ostrel:push:0\"><read "
                             "jid=\"a&quot;b&lt;c&gt;&amp;@x\" badge=\"9999\"/></sync></iq>"));
    // The lower bound of the badge: -4 is written as 0.
    EXPECT_TRUE(OstrelPush::syncReadIq(-4, QStringLiteral("b@x"), QStringLiteral("i")).contains(u"badge=\"0\""));
    // A character XML forbids would make the server close the stream: it is dropped.
    EXPECT_TRUE(OstrelPush::syncReadIq(1, QStringLiteral("b\x01@x"), QStringLiteral("i")).contains(u"jid=\"b@x\""));
}

TEST(OstrelPushText, ClientVersionIsReadOnceAndRetriedAfterAnError)
{
    FakePushHost host;
    int reads = 0;
    std::optional<PackageInfo> info;
    // The source counts its calls and returns whatever info holds at that moment, so the test can
    // change the outcome between two reads.
    OstrelPush::setPackageInfoSource([&] {
        ++reads;
        return info;
    });
    // An empty source gives an empty version, and that result is not cached, so the next call asks
    // again.
    EXPECT_EQ(OstrelPush::loadClientVersion(), QString());
    info = PackageInfo{QStringLiteral("1.4.0"), QStringLiteral(" 77 ")};
    // The version and the trimmed build number are joined with a plus sign: "1.4.0" and " 77 "
    // give "1.4.0+77".
    EXPECT_EQ(OstrelPush::loadClientVersion(), QStringLiteral("1.4.0+77"));
    EXPECT_EQ(OstrelPush::loadClientVersion(), QStringLiteral("1.4.0+77"));
    // Three loads but two reads: the first found nothing, the second succeeded, and the third came
    // from the cache.
    EXPECT_EQ(reads, 2);

    // The cached "1.4.0+77" has to go first, or the new source would not be asked. A blank build
    // number then leaves out the plus sign too.
    OstrelPush::resetForTesting();
    OstrelPush::setPackageInfoSource([] { return PackageInfo{QStringLiteral("2.0"), QStringLiteral("  ")}; });
    EXPECT_EQ(OstrelPush::loadClientVersion(), QStringLiteral("2.0"));
}

// --- host to library

TEST(OstrelPushHandler, TapsQueuedBeforeTheListenerArriveOnceAndInOrder)
{
    FakePushHost host;
    // Installs the handler without any listener, so the taps below are answered and held until one
    // registers.
    OstrelPush::_ensureHandler();
    EXPECT_TRUE(answeredEmpty(host.call(QStringLiteral("tapped"), QStringLiteral("a@x"))));
    // An empty chat and, in the next call, a number are answered like a good tap but are not
    // queued. That is why the listener later gets two entries out of four calls.
    EXPECT_TRUE(answeredEmpty(host.call(QStringLiteral("tapped"), QStringLiteral(""))));
    EXPECT_TRUE(answeredEmpty(host.call(QStringLiteral("tapped"), 5)));
    EXPECT_TRUE(answeredEmpty(host.call(QStringLiteral("tapped"), QStringLiteral("b@x"))));

    QStringList taps;
    OstrelPush::listenTaps([&](const QString &chat) { taps << chat; });
    // The queue is handed over inside listenTaps itself, as no event loop runs between registering
    // and this check.
    EXPECT_EQ(taps, (QStringList{QStringLiteral("a@x"), QStringLiteral("b@x")}));
    (void)host.call(QStringLiteral("tapped"), QStringLiteral("c@x"));
    // With a listener in place the tap goes straight through during the call, with no further
    // registration.
    EXPECT_EQ(taps.size(), 3);

    QStringList second;
    // A second registration must not replay taps that the first listener already took, or the same
    // chat would be opened twice.
    OstrelPush::listenTaps([&](const QString &chat) { second << chat; });
    EXPECT_TRUE(second.isEmpty());
    // "ready" went to the host exactly once, however many listeners were registered.
    ASSERT_TRUE(waitUntil([&] { return !host.callsOf(QStringLiteral("ready")).empty(); }));
    // Registers a listener of another kind, which must not announce readiness again. The short
    // spin after it gives a stray second call time to show up before the count.
    OstrelPush::listenReplies([](const QString &, const QString &) {});
    spinFor(50ms);
    EXPECT_EQ(host.callsOf(QStringLiteral("ready")).size(), 1u);
}

TEST(OstrelPushHandler, RepliesAreTrimmedAndBlankOrMalformedOnesIgnored)
{
    FakePushHost host;
    OstrelPush::_ensureHandler();
    const auto jid = QStringLiteral("jid");
    const auto text = QStringLiteral("text");
    (void)host.call(QStringLiteral("replied"), map({{jid, QStringLiteral("a@x")}, {text, QStringLiteral("   ")}}));
    (void)host.call(QStringLiteral("replied"), map({{jid, QStringLiteral("")}, {text, QStringLiteral("hi")}}));
    (void)host.call(QStringLiteral("replied"), QStringLiteral("not a map"));
    (void)host.call(QStringLiteral("replied"), map({{jid, QStringLiteral("a@x")}, {text, QStringLiteral("  hi there ")}}));

    // A value of the wrong type inside the arguments is an error answer.
    const auto wrong = host.call(QStringLiteral("replied"), map({{jid, 12}, {text, QStringLiteral("x")}}));
    // A malformed field is treated differently from a malformed call: the plain string above is
    // ignored, while a map whose jid is a number gives an error answer. Neither reaches the queue.
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->kind, engine::MethodResult::Kind::Error);

    std::vector<std::pair<QString, QString>> got;
    OstrelPush::listenReplies([&](const QString &j, const QString &t) { got.emplace_back(j, t); });
    // Of the five calls one is left. The blank text, the empty jid, the non-map and the wrong type
    // were dropped before queueing, and the remaining text was trimmed on the way in.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(QStringLiteral("a@x"), QStringLiteral("hi there")));
}

TEST(OstrelPushHandler, ReadSyncBadgeTable)
{
    FakePushHost host;
    std::vector<std::pair<QString, qint64>> got;
    OstrelPush::listenReadSync([&](const QString &j, qint64 b) { got.emplace_back(j, b); });
    const auto jid = QStringLiteral("jid");
    const auto badge = QStringLiteral("badge");
    (void)host.call(QStringLiteral("readSync"), map({{jid, QStringLiteral("a@x")}, {badge, 3.9}}));
    (void)host.call(QStringLiteral("readSync"), map({{jid, QStringLiteral("b@x")}, {badge, QStringLiteral("7")}}));
    (void)host.call(QStringLiteral("readSync"), map({{jid, QStringLiteral("c@x")}, {badge, qint64(12)}}));
    (void)host.call(QStringLiteral("readSync"), map({{jid, QStringLiteral("d@x")}}));
    (void)host.call(QStringLiteral("readSync"), map({{jid, QStringLiteral("")}, {badge, 1}}));
    (void)host.call(QStringLiteral("readSync"), QStringLiteral("e@x"));
    // A fraction is cut towards zero, 3.9 giving 3. Text is not parsed, so "7" gives 0, the same
    // as a missing badge. The last two calls, one with an empty jid and one that is not a map,
    // never reach the listener, which leaves four results from six calls.
    const std::vector<std::pair<QString, qint64>> expected = {
        {QStringLiteral("a@x"), 3}, {QStringLiteral("b@x"), 0}, {QStringLiteral("c@x"), 12}, {QStringLiteral("d@x"), 0}};
    EXPECT_EQ(got, expected);
}

TEST(OstrelPushHandler, FlushOutboxWaitsFifteenSecondsForAListener)
{
    ManualClock clock;
    FakePushHost host;
    // Time in this test moves by hand, so the fifteen seconds pass in a few real milliseconds and
    // the edge can be hit exactly.
    OstrelPush::setClock(&clock);
    OstrelPush::_ensureHandler();

    // Before sign-in: answered after 15 s, with no flush.
    auto early = host.send(QStringLiteral("flushOutbox"));
    // 49 steps of 300 ms make 14.7 s, just short of the limit. Events are processed after each
    // step so that the waiting code can run before the clock moves again; one big jump would not
    // exercise the repeated waiting.
    for (int i = 0; i < 49; ++i) {
        clock.advance(300ms);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(early->result.has_value());
    // The first extra step reaches 15.0 s. The other two are slack, and the loop stops as soon as
    // the answer is there.
    for (int i = 0; i < 3 && !early->result; ++i) {
        clock.advance(300ms);
        (void)waitUntil([&] { return early->result.has_value(); }, 200ms);
    }
    ASSERT_TRUE(answeredEmpty(early->result));

    // A listener that arrives during the wait is used; the answer comes when the flush ends.
    std::vector<std::chrono::milliseconds> budgets;
    // Keeps the flush open until the test completes it, so the host's answer can be checked both
    // before and after the flush ends.
    auto finish = std::make_shared<ServiceWaiter<bool>>();
    auto late = host.send(QStringLiteral("flushOutbox"));
    clock.advance(300ms);
    QCoreApplication::processEvents();
    OstrelPush::listenOutboxFlush([&](std::chrono::milliseconds budget) -> QCoro::Task<> {
        // Records what the listener was given before it suspends; the loop below watches this list
        // to learn that the flush has started.
        budgets.push_back(budget);
        (void)co_await finish->wait(clock, std::nullopt);
        throw std::runtime_error("flush failed"); // swallowed
    });
    // The waiting call may need another clock step before it notices the new listener, so time
    // moves on in small steps until the flush starts.
    for (int i = 0; i < 3 && budgets.empty(); ++i) {
        clock.advance(300ms);
        (void)waitUntil([&] { return !budgets.empty(); }, 200ms);
    }
    // One flush with the full 25 s, although the call had already waited at least 300 ms: waiting
    // for a listener is not taken off the budget.
    ASSERT_EQ(budgets, std::vector<std::chrono::milliseconds>{25000ms});
    spinFor(30ms);
    // The flush is running but not finished, so the host must still be waiting. Answering early
    // would tell it the work was over.
    EXPECT_FALSE(late->result.has_value());
    finish->complete(true);
    ASSERT_TRUE(waitUntil([&] { return late->result.has_value(); }));
    // The exception thrown at the end of the flush does not show in the answer: the host gets the
    // same empty success as for a flush that went well.
    EXPECT_TRUE(answeredEmpty(late->result));
}

TEST(OstrelPushHandler, OtherHostCallsReachTheirListeners)
{
    FakePushHost host;
    int resumes = 0, unlocked = 0, syncs = 0;
    std::vector<std::pair<bool, QString>> networks;
    OstrelPush::listenSystemResume([&] { ++resumes; });
    OstrelPush::listenUnlocked([&]() -> QCoro::Task<> {
        ++unlocked;
        co_return;
    });
    OstrelPush::listenBackgroundSync([&]() -> QCoro::Task<> {
        ++syncs;
        throw std::runtime_error("swallowed");
        // Never reached, but needed: a co_return in the body is what makes this lambda a
        // coroutine. Without it the lambda would be a plain function, and the exception would
        // leave the call itself instead of being stored in the task.
        co_return;
    });
    OstrelPush::listenNetworkChanged([&](bool up, const QString &name) { networks.emplace_back(up, name); });

    EXPECT_TRUE(answeredEmpty(host.call(QStringLiteral("systemResume"))));
    EXPECT_TRUE(answeredEmpty(host.call(QStringLiteral("protectedDataAvailable"))));
    // This listener throws, yet the host still gets an empty success. The counter below shows that
    // it did run.
    EXPECT_TRUE(answeredEmpty(host.call(QStringLiteral("backgroundSync"))));
    EXPECT_TRUE(answeredEmpty(host.call(QStringLiteral("networkChanged"),
                                        map({{QStringLiteral("satisfied"), true}, {QStringLiteral("interface"), QStringLiteral("wifi")}}))));
    // The number 1 is not taken as true, and a missing interface gives an empty name, so the
    // listener receives false with no name.
    EXPECT_TRUE(answeredEmpty(host.call(QStringLiteral("networkChanged"), map({{QStringLiteral("satisfied"), 1}}))));
    // An unknown method is answered as an empty success rather than as an error or "not
    // implemented".
    EXPECT_TRUE(answeredEmpty(host.call(QStringLiteral("somethingNew"), 5)));
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(unlocked, 1);
    EXPECT_EQ(syncs, 1);
    const std::vector<std::pair<bool, QString>> expected = {{true, QStringLiteral("wifi")}, {false, QString()}};
    EXPECT_EQ(networks, expected);
}

// --- library to host

TEST(OstrelPushCalls, TokenNeedsPermissionAndIsCached)
{
    FakePushHost host;
    host.answer(QStringLiteral("requestPermission"), false);
    host.answer(QStringLiteral("getToken"), QStringLiteral("beef01"));
    // A refused permission ends the attempt before the host is asked for a token, which the empty
    // call list confirms.
    EXPECT_EQ(runTask(OstrelPush::ensureToken()).value(), std::nullopt);
    EXPECT_TRUE(host.callsOf(QStringLiteral("getToken")).empty());
    EXPECT_EQ(OstrelPush::cachedToken(), std::nullopt);

    host.answer(QStringLiteral("requestPermission"), true);
    EXPECT_EQ(runTask(OstrelPush::ensureToken()).value(), QStringLiteral("beef01"));
    EXPECT_EQ(OstrelPush::cachedToken(), QStringLiteral("beef01"));

    // The host has no token: none is cached as well.
    host.answer(QStringLiteral("getToken"));
    // Permission still holds, but the host now returns nothing. The token cached by the previous
    // call must be cleared, or a stale one would stay in use.
    EXPECT_EQ(runTask(OstrelPush::ensureToken()).value(), std::nullopt);
    EXPECT_EQ(OstrelPush::cachedToken(), std::nullopt);

    host.fail(QStringLiteral("requestPermission"), QStringLiteral("permission"), QStringLiteral("denied by policy"));
    // An error from the host gives the same result as a refusal, no token, and differs from it by
    // the log line with the code and the message.
    EXPECT_EQ(runTask(OstrelPush::ensureToken()).value(), std::nullopt);
    EXPECT_TRUE(host.logged(QStringLiteral("[push] native failed: permission denied by policy")));
}

TEST(OstrelPushCalls, ArgumentsAndResultShaping)
{
    FakePushHost host;
    // These methods succeed without a value, which is enough for calls whose result is not used. A
    // method with no answer set up would count as not implemented.
    for (const char *m : {"showLocal", "setBadge", "clearChat", "setAppActive", "clearNseKeys"})
        host.answer(QString::fromLatin1(m));
    host.answer(QStringLiteral("apnsUsesSandbox"), true);
    // Two entries must be filtered out: "nobody" has no "@" and 42 is not text. The order of the
    // others is kept.
    host.answer(QStringLiteral("takePendingRemoteReads"),
                QVariantList{QStringLiteral("a@x"), QStringLiteral("nobody"), 42, QStringLiteral("b@y")});
    // "junk" is not a map and is dropped, so the entry with id 2 moves up to index 1 in the
    // result.
    host.answer(QStringLiteral("takePushInbox"),
                QVariantList{map({{QStringLiteral("id"), QStringLiteral("1")}}), QStringLiteral("junk"),
                             map({{QStringLiteral("id"), QStringLiteral("2")}})});

    ASSERT_TRUE(runTask(OstrelPush::showLocal(QStringLiteral("T"), QStringLiteral("B"), QStringLiteral("j@x"), QStringLiteral("7"))));
    ASSERT_TRUE(runTask(OstrelPush::setBadge(-2)));
    ASSERT_TRUE(runTask(OstrelPush::clearChat(QString())));
    ASSERT_TRUE(runTask(OstrelPush::setAppActive(true)));
    EXPECT_TRUE(runTask(OstrelPush::apnsUsesSandbox()).value());
    EXPECT_EQ(runTask(OstrelPush::takePendingRemoteReads()).value(), (QStringList{QStringLiteral("a@x"), QStringLiteral("b@y")}));
    const auto inbox = runTask(OstrelPush::takePushInbox()).value();
    ASSERT_EQ(inbox.size(), 2);
    EXPECT_EQ(inbox[1].value(QStringLiteral("id")), QStringLiteral("2"));

    const QVariantMap shown = host.callsOf(QStringLiteral("showLocal")).at(0).arguments.toMap();
    // The whole map is compared, so an extra, missing or renamed key fails the test as well as a
    // wrong value.
    EXPECT_EQ(shown, map({{QStringLiteral("title"), QStringLiteral("T")},
                          {QStringLiteral("body"), QStringLiteral("B")},
                          {QStringLiteral("jid"), QStringLiteral("j@x")},
                          {QStringLiteral("id"), QStringLiteral("7")}}));
    // The -2 passed above reaches the host as 0, because negative badges are raised to zero before
    // the call.
    EXPECT_EQ(host.callsOf(QStringLiteral("setBadge")).at(0).arguments.toLongLong(), 0);
    EXPECT_EQ(host.callsOf(QStringLiteral("setAppActive")).at(0).arguments, QVariant(true));

    // No answer from the host gives the neutral values.
    host.answer(QStringLiteral("takePendingRemoteReads"));
    host.answer(QStringLiteral("takePushInbox"));
    EXPECT_TRUE(runTask(OstrelPush::takePendingRemoteReads()).value().isEmpty());
    EXPECT_TRUE(runTask(OstrelPush::takePushInbox()).value().isEmpty());
}

TEST(OstrelPushCalls, PlatformErrorsPrintTheirLineAndGiveNeutralValues)
{
    FakePushHost host;
    const QString code = QStringLiteral("E1");
    const QString message = QStringLiteral("host said no");
    // Each method gets the same code and message, so the loop at the end can build each expected
    // log line from the method name alone.
    for (const char *m : {"showLocal", "setBadge", "clearChat", "setAppActive", "clearNseKeys", "wipeAll",
                          "takePendingRemoteReads", "takePushInbox", "apnsUsesSandbox"})
        host.fail(QString::fromLatin1(m), code, message);
    (void)runTask(OstrelPush::showLocal({}, {}, {}, {}));
    (void)runTask(OstrelPush::setBadge(3));
    (void)runTask(OstrelPush::clearChat(QStringLiteral("a@x")));
    (void)runTask(OstrelPush::setAppActive(false));
    (void)runTask(OstrelPush::clearNseKeys());
    (void)runTask(OstrelPush::wipeNativeState());
    EXPECT_TRUE(runTask(OstrelPush::takePendingRemoteReads()).value().isEmpty());
    EXPECT_TRUE(runTask(OstrelPush::takePushInbox()).value().isEmpty());
    // The neutral value here is true, not false: when the host cannot say, the sandbox is assumed.
    // This method is absent from the log loop below, so its line is not checked.
    EXPECT_TRUE(runTask(OstrelPush::apnsUsesSandbox()).value());
    for (const char *prefix : {"showLocal", "setBadge", "clearChat", "setAppActive", "clearNseKeys", "wipeAll",
                               "takePendingRemoteReads", "takePushInbox"})
        EXPECT_TRUE(host.logged(QStringLiteral("[push] %1 failed: E1 host said no").arg(QLatin1String(prefix)))) << prefix;
}

TEST(OstrelPushCalls, AMissingHostImplementationReachesTheCallerExceptForTheWipe)
{
    FakePushHost host; // answers nothing: every method is "not implemented"
    // The wipe finishes normally even though the host does not know the method. The two calls
    // after it let PushChannelMissing through, so callers of those have to expect it.
    EXPECT_TRUE(runTask(OstrelPush::wipeNativeState()));
    EXPECT_THROW((void)runTask(OstrelPush::clearNseKeys()), PushChannelMissing);
    EXPECT_THROW((void)runTask(OstrelPush::ensureToken()), PushChannelMissing);
    // A missing implementation is not logged, neither when it is swallowed nor when it is thrown,
    // unlike the platform errors of the previous test.
    EXPECT_TRUE(host.log.isEmpty());
}

// --- push-inbox intake

namespace {

// Records the encrypted stanzas handed over for decryption.
class InboxE2eOps : public RecordingE2eOps {
public:
    using RecordingE2eOps::RecordingE2eOps;
    // Takes both strings by value, so the coroutine owns them and does not depend on the caller's
    // variables. It notes the pair and ends at once, and nothing is decrypted or stored.
    QCoro::Task<> ingestPushE2e(QString stanza, QString id) override
    {
        queued.emplace_back(stanza, id);
        co_return;
    }
    std::vector<std::pair<QString, QString>> queued;
};

// A service over a real store for alice@localhost. Only the encryption side is replaced, by
// operations that record what they receive, so the rows the tests read come from the actual
// intake.
struct InboxRig : ServiceHome {
    InboxRig()
    {
        openStore(ChatDatabase::dbNameForJid(QStringLiteral("alice@localhost")));
        ServiceSetup setup;
        setup.options.clock = &clock;
        setup.options.logSink = [this](xmpp::LogLevel, const QString &line) { log << line; };
        // The real push bridge (the harness's service rig only traces its intake).
        buildService(std::move(setup));
        // The raw pointer is taken before ownership moves to the service. It stays usable just as
        // long as the service keeps these operations, so the tests must not use it afterwards.
        auto ops = std::make_unique<InboxE2eOps>(&trace);
        e2e = ops.get();
        // Set before initialize(), so that work started there already meets the recording
        // operations.
        service->setE2eOperations(std::move(ops));
        service->initialize();
    }
    ~InboxRig() { closeStore(); }
    // Returns at most 100 rows. A failed read gives an empty list, so a test should check the size
    // before it indexes.
    std::vector<ChatMessage> messages(const QString &chat)
    {
        const auto list = runTask(db->getMessages(chat, 100)).value_or(QList<ChatMessage>());
        return {list.begin(), list.end()};
    }
    // -1 means that there is no session for the chat, which keeps it apart from a session with
    // nothing unread, which gives 0.
    qint64 unread(const QString &chat)
    {
        const auto session = runTask(db->getSession(chat)).value_or(std::nullopt);
        return session ? session->unreadCount : -1;
    }

    ManualClock clock{1'700'000'000'000};
    QStringList trace;
    InboxE2eOps *e2e = nullptr;
    QStringList log;
};

// The time is a variant so that a test can pass an integer, a fraction or text. A time or
// ciphertext that is not given leaves its key out of the map, so the intake meets a missing key
// rather than an empty value.
QVariantMap entry(const QString &id, const QString &from, const QString &body, const QVariant &ts = {},
                  const QString &e2e = {})
{
    QVariantMap m{{QStringLiteral("id"), id}, {QStringLiteral("from"), from}, {QStringLiteral("body"), body}};
    if (ts.isValid())
        m.insert(QStringLiteral("ts"), ts);
    if (!e2e.isEmpty())
        m.insert(QStringLiteral("e2e"), e2e);
    return m;
}

} // namespace

TEST(PushInbox, EntriesBecomePlaceholderRows)
{
    FakePushHost host;
    InboxRig rig;
    const QString bob = QStringLiteral("bob@localhost");
    const QString carol = QStringLiteral("carol@localhost");
    // Carol's chat is the open one, so her entry m3 takes the other path for read state and unread
    // count than Bob's entries do.
    rig.service->setActiveConversation(carol);
    host.answer(QStringLiteral("clearChat"));
    // The first three entries should be stored. The rest must leave no row: m4 comes from the own
    // account, the next has no id, m5 has no sender and m6 has a blank body. The first two name
    // Bob in different ways, with a resource and spaces and as a bare name, and must land in the
    // same chat.
    host.answer(QStringLiteral("takePushInbox"),
                QVariantList{
                    entry(QStringLiteral(" m1 "), QStringLiteral(" bob@localhost/phone "), QStringLiteral(" Hi Alice "), qint64(1000)),
                    entry(QStringLiteral("m2"), QStringLiteral("bob"), QStringLiteral("New message"), 2500.9,
                          QStringLiteral(" <message/> ")),
                    entry(QStringLiteral("m3"), carol, QStringLiteral("open chat"), QStringLiteral("yesterday")),
                    entry(QStringLiteral("m4"), QStringLiteral("alice@localhost"), QStringLiteral("own device")),
                    entry(QStringLiteral(""), bob, QStringLiteral("no id")),
                    entry(QStringLiteral("m5"), QStringLiteral(""), QStringLiteral("no sender")),
                    entry(QStringLiteral("m6"), bob, QStringLiteral("   ")),
                });
    ASSERT_TRUE(runTask(rig.service->ingestPushInbox()));

    const auto fromBob = rig.messages(bob);
    ASSERT_EQ(fromBob.size(), 2u);
    // Picks the two rows by local id, so the test does not depend on the order in which the store
    // returns them.
    const ChatMessage &pending = fromBob[0].localId == u"m2" ? fromBob[0] : fromBob[1];
    const ChatMessage &shown = fromBob[0].localId == u"m1" ? fromBob[0] : fromBob[1];
    EXPECT_EQ(shown.body, QStringLiteral("Hi Alice"));
    // m1 came with readable text and no ciphertext, so its row is complete at once and needs no
    // later decryption.
    EXPECT_EQ(shown.decryptState, QStringLiteral("ok"));
    EXPECT_EQ(shown.timestamp, 1000);
    EXPECT_EQ(shown.fromJid, bob);
    EXPECT_EQ(shown.toJid, QStringLiteral("alice@localhost"));
    EXPECT_TRUE(shown.pushPreview);
    EXPECT_FALSE(shown.isOutgoing);
    EXPECT_FALSE(shown.isRead);
    EXPECT_EQ(shown.deliveryStatus, 1);
    // m2 has ciphertext and the generic preview "New message". The row stays empty and pending
    // instead of showing that text as if it were the message.
    EXPECT_EQ(pending.body, QString());
    EXPECT_EQ(pending.decryptState, QStringLiteral("pending"));
    // The fractional time 2500.9 is cut to 2500.
    EXPECT_EQ(pending.timestamp, 2500);
    EXPECT_EQ(rig.unread(bob), 2);

    // The open chat's row is read at once and its unread count stays; a time that is not a number is now.
    const auto fromCarol = rig.messages(carol);
    ASSERT_EQ(fromCarol.size(), 1u);
    EXPECT_TRUE(fromCarol[0].isRead);
    // Exact equality works because the test never advances the clock. "yesterday" is not a number,
    // so the current time takes its place.
    EXPECT_EQ(fromCarol[0].timestamp, rig.clock.nowMs());
    // Accepts both 0 and -1: the chat may have a session with nothing unread or no session at all.
    EXPECT_LE(rig.unread(carol), 0);

    EXPECT_TRUE(rig.messages(QStringLiteral("alice@localhost")).empty());
    // Only m2 carried ciphertext. It is handed over trimmed, under the same id as its placeholder
    // row.
    ASSERT_EQ(rig.e2e->queued.size(), 1u);
    EXPECT_EQ(rig.e2e->queued[0], std::make_pair(QStringLiteral("<message/>"), QStringLiteral("m2")));
    // Waits instead of checking directly, because the bootstrap may run after the intake has
    // returned.
    EXPECT_TRUE(waitUntil([&] { return rig.trace.contains(QStringLiteral("e2eBootstrap")); }));
    // Message text never reaches the log.
    for (const QString &line : rig.log + host.log)
        EXPECT_FALSE(line.contains(u"Hi Alice")) << line.toStdString();
}

TEST(PushInbox, KnownMessagesAddNothingButTheirCiphertextIsStillQueued)
{
    FakePushHost host;
    InboxRig rig;
    const QString bob = QStringLiteral("bob@localhost");
    ChatMessage stored;
    // The two ids differ on purpose: the first entry below matches this row by its server id and
    // the second by its local id. Either match must be enough to recognise the message.
    stored.localId = QStringLiteral("origin-1");
    stored.stanzaId = QStringLiteral("srv-9");
    stored.chatJid = stored.fromJid = bob;
    stored.toJid = QStringLiteral("alice@localhost");
    stored.body = QStringLiteral("real text");
    stored.timestamp = 500;
    ASSERT_TRUE(runTask(rig.db->upsertMessage(stored)));
    host.answer(QStringLiteral("takePushInbox"),
                QVariantList{entry(QStringLiteral("srv-9"), bob, QStringLiteral("New message"), 600, QStringLiteral("<x/>")),
                             entry(QStringLiteral("origin-1"), bob, QStringLiteral("real text"), 600)});
    ASSERT_TRUE(runTask(rig.service->ingestPushInbox()));
    const auto rows = rig.messages(bob);
    ASSERT_EQ(rows.size(), 1u);
    // The stored message keeps its status as a real one; a late push must not turn it back into a
    // preview.
    EXPECT_FALSE(rows[0].pushPreview);
    // Of the two entries only the first had ciphertext. Being a duplicate did not keep it from the
    // queue.
    EXPECT_EQ(rig.e2e->queued.size(), 1u);
}

TEST(PushInbox, TheIntakeIsSingleFlight)
{
    FakePushHost host;
    InboxRig rig;
    std::optional<engine::MethodReply> held;
    // Stores the reply object instead of answering, which leaves the first intake suspended in the
    // middle of its host call.
    host.answers[QStringLiteral("takePushInbox")] = [&](const engine::MethodCall &, const engine::MethodReply &reply) {
        held = reply;
    };
    bool firstDone = false, secondDone = false;
    // The flag is set after the await, so it shows when the intake ended. The lambda has to
    // outlive its task, because the coroutine reaches its captures through the lambda object.
    auto first = [&]() -> QCoro::Task<> {
        co_await rig.service->ingestPushInbox();
        firstDone = true;
    };
    auto second = [&]() -> QCoro::Task<> {
        co_await rig.service->ingestPushInbox();
        secondDone = true;
    };
    auto a = first();
    // The second intake may start only once the host has been asked. Started earlier, it might not
    // overlap with the first.
    ASSERT_TRUE(waitUntil([&] { return held.has_value(); }));
    auto b = second();
    spinFor(50ms);
    EXPECT_FALSE(firstDone || secondDone);
    // One answer has to release both callers: the second joined the running intake and did not ask
    // the host again.
    held->success(QVariantList{entry(QStringLiteral("m1"), QStringLiteral("bob@localhost"), QStringLiteral("hi"), 1)});
    ASSERT_TRUE(waitUntil([&] { return firstDone && secondDone; }));
    EXPECT_EQ(host.callsOf(QStringLiteral("takePushInbox")).size(), 1u);
    EXPECT_EQ(rig.messages(QStringLiteral("bob@localhost")).size(), 1u);

    // The next trigger starts a new intake.
    host.answer(QStringLiteral("takePushInbox"), QVariantList{});
    ASSERT_TRUE(runTask(rig.service->ingestPushInbox()));
    // The count goes from 1 to 2, so the finished intake no longer blocks or answers later ones.
    EXPECT_EQ(host.callsOf(QStringLiteral("takePushInbox")).size(), 2u);
}

// The real message replaces its placeholder: whether it arrives live (the merge's upsert), decrypted (the
// inbox drain's commit) or from the archive (a batch write), it is stored under the same local id (the
// origin id), which the store resolves to the placeholder's row.
TEST(PushInbox, TheRealMessageReplacesItsPlaceholderThroughTheStore)
{
    FakePushHost host;
    InboxRig rig;
    const QString bob = QStringLiteral("bob@localhost");
    QVariantList entries;
    // The times are 1001 to 1004, and each entry has ciphertext, so the four rows start out as
    // pending placeholders.
    for (int i = 1; i <= 4; ++i)
        entries << entry(QStringLiteral("o-%1").arg(i), bob, QStringLiteral("New message"), 1000 + i, QStringLiteral("<m/>"));
    host.answer(QStringLiteral("takePushInbox"), entries);
    ASSERT_TRUE(runTask(rig.service->ingestPushInbox()));
    ASSERT_EQ(rig.messages(bob).size(), 4u);

    // Builds the real message from its placeholder and returns it with the placeholder's row id,
    // which is compared later. The check inside is an EXPECT because ASSERT needs a function that
    // returns nothing.
    auto realFor = [&](const QString &id, const QString &text) {
        auto placeholder = runTask(rig.db->getByLocalId(id)).value();
        EXPECT_TRUE(placeholder);
        ChatMessage real = placeholder.value_or(ChatMessage());
        // The row id is removed, so the store has to find the placeholder through the local id and
        // cannot simply be told which row to overwrite.
        real.id = ChatMessage::kAutoIncrement;
        real.pushPreview = false;
        real.decryptState = QStringLiteral("ok");
        real.body = text;
        real.stanzaId = QStringLiteral("srv-") + id;
        // Read before the timestamp itself moves, so both end up equal: for o-1, 1001 becomes 1006
        // in each field.
        real.serverTimestamp = real.timestamp + 5;
        real.timestamp += 5;
        return std::make_pair(placeholder.value_or(ChatMessage()).id, real);
    };
    auto expectReplaced = [&](const QString &id, qint64 rowId, const QString &text) {
        const auto row = runTask(rig.db->getByLocalId(id)).value();
        ASSERT_TRUE(row);
        // The same row id proves a replacement in place. Deleting the placeholder and inserting a
        // new row could pass the other checks.
        EXPECT_EQ(row->id, rowId) << id.toStdString();
        EXPECT_EQ(row->body, text);
        EXPECT_FALSE(row->pushPreview);
        EXPECT_EQ(row->decryptState, QStringLiteral("ok"));
    };

    // Live, through the message upsert.
    const auto [liveRow, live] = realFor(QStringLiteral("o-1"), QStringLiteral("live text"));
    ASSERT_TRUE(runTask(rig.db->upsertMessage(live)));
    expectReplaced(QStringLiteral("o-1"), liveRow, QStringLiteral("live text"));

    // Decrypted, through the inbox commit of the stanza the push handed over.
    InboundCiphertext queued;
    queued.dedupeKey = bob + QStringLiteral("|o-2");
    queued.fromJid = bob;
    queued.toJid = QStringLiteral("alice@localhost");
    queued.encryptedXml = QStringLiteral("<encrypted/>");
    queued.serverOrder = 1002;
    ASSERT_TRUE(runTask(rig.db->enqueueInboundCiphertext(queued)).value_or(false));
    const auto pendingRows = runTask(rig.db->getPendingInbound()).value();
    // Exactly one row is pending, since the recording operations kept the ciphertext from the push
    // out of the store and this test enqueued one stanza itself.
    ASSERT_EQ(pendingRows.size(), 1);
    // The commit takes the session together with the message, so the test has to supply one.
    // Nothing is decrypted here, and the pickle is just text.
    OlmSession session;
    session.bareJid = bob;
    session.deviceId = 7;
    session.sessionId = QStringLiteral("s1");
    session.sessionPickleEnc = QStringLiteral("pickle");
    const auto [decryptedRow, decrypted] = realFor(QStringLiteral("o-2"), QStringLiteral("decrypted text"));
    ASSERT_TRUE(runTask(rig.db->commitDecryptedInbound(pendingRows.at(0).id, decrypted, session)));
    expectReplaced(QStringLiteral("o-2"), decryptedRow, QStringLiteral("decrypted text"));

    // From the archive, through a batch write.
    const auto [archivedRow, archived] = realFor(QStringLiteral("o-3"), QStringLiteral("archived text"));
    ASSERT_TRUE(runTask(rig.db->upsertArchiveBatch({ArchiveUpsert{archived, 0}})));
    expectReplaced(QStringLiteral("o-3"), archivedRow, QStringLiteral("archived text"));

    // Still four rows after three replacements, so none of the three write paths added a duplicate
    // next to its placeholder.
    EXPECT_EQ(rig.messages(bob).size(), 4u);

    // The last placeholder's ciphertext never came: the store fails it.
    EXPECT_EQ(runTask(rig.db->resolveOrphanedPushStubs()).value(), 1);
    const auto orphan = runTask(rig.db->getByLocalId(QStringLiteral("o-4"))).value();
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan->decryptState, QStringLiteral("failed"));
    // The failed row also loses its preview mark, so it no longer counts as a placeholder that
    // waits for its message.
    EXPECT_FALSE(orphan->pushPreview);
}

TEST(PushInbox, RemoteReadMarksTheChatReadAndClearsItsNotifications)
{
    FakePushHost host;
    InboxRig rig;
    const QString bob = QStringLiteral("bob@localhost");
    host.answer(QStringLiteral("clearChat"));
    host.answer(QStringLiteral("takePushInbox"),
                QVariantList{entry(QStringLiteral("r1"), bob, QStringLiteral("one"), 1000),
                             entry(QStringLiteral("r2"), bob, QStringLiteral("two"), 2000)});
    ASSERT_TRUE(runTask(rig.service->ingestPushInbox()));
    ASSERT_EQ(rig.unread(bob), 2);

    // A key without "@" is not a chat key.
    ASSERT_TRUE(runTask(rig.service->applyRemoteRead(QStringLiteral("bob"))));
    EXPECT_EQ(rig.unread(bob), 2);
    // Spaces and the resource are removed first, so the read reaches the chat stored under the
    // bare address.
    ASSERT_TRUE(runTask(rig.service->applyRemoteRead(QStringLiteral(" bob@localhost/phone "))));
    EXPECT_EQ(rig.unread(bob), 0);
    for (const ChatMessage &m : rig.messages(bob))
        EXPECT_TRUE(m.isRead);
    const auto cleared = host.callsOf(QStringLiteral("clearChat"));
    ASSERT_FALSE(cleared.empty());
    // The host gets the normalized address, not the raw text that was passed in. The last call is
    // checked, so earlier ones would not matter.
    EXPECT_EQ(cleared.back().arguments.toString(), bob);
}

TEST(PushRegistration, NothingIsUnregisteredWithoutACachedToken)
{
    FakePushHost host;
    InboxRig rig;
    // The one-second limit is part of the test: with no token cached the task must end by itself
    // and not wait for a connection or an answer.
    ASSERT_TRUE(runTask(rig.service->unregisterPushToken(), 1s));
    ASSERT_TRUE(runTask(rig.service->parts().push().reregisterPushWithDevice(), 1s));
    // Neither the host nor the server was involved: the sandbox question was not asked and no raw
    // stanza was logged. Registering again with the device also depends on a cached token.
    EXPECT_TRUE(host.callsOf(QStringLiteral("apnsUsesSandbox")).empty());
    EXPECT_TRUE(rig.log.filter(QStringLiteral("[rawiq]")).isEmpty());
    // This must finish as well, although the test gave the host no answers.
    ASSERT_TRUE(runTask(rig.service->syncNseSnapshot(), 1s));
}
