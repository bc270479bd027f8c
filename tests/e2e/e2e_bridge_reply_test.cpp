// How the bridge reads replies, shown with a stand-in library that answers whatever the test sets.
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_native.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <optional>
#include <vector>

using namespace ostrel;

namespace {

// The bridge gets this bare name, while the controls look for the file next to the test
// executable. Both must end up at the same library for the replies to take effect.
const QString kFakeName = QStringLiteral("libostrel_e2e_fake.so");

// The stand-in's controls, reached through the same loaded copy the bridge uses.
struct FakeControls {
    // All pointers stay null when the library can't be loaded, so they may be called only after
    // the fixture's check.
    void (*setReply)(const char *) = nullptr;
    int (*outstanding)() = nullptr;
    int (*calls)() = nullptr;
    const char *(*lastText)() = nullptr;
};

// Loads the library on first use and keeps the result for the whole run. The handle is not closed,
// so the function pointers stay valid in every test.
FakeControls &fake()
{
    static FakeControls controls = [] {
        FakeControls c;
        const QByteArray path = QDir(QCoreApplication::applicationDirPath()).filePath(kFakeName).toLocal8Bit();
        // Opening a library that is already loaded gives the same copy, so a reply set here is the
        // one the bridge receives.
        void *library = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return c;
        c.setReply = reinterpret_cast<void (*)(const char *)>(dlsym(library, "ostrel_e2e_fake_set_reply"));
        c.outstanding = reinterpret_cast<int (*)()>(dlsym(library, "ostrel_e2e_fake_outstanding"));
        c.calls = reinterpret_cast<int (*)()>(dlsym(library, "ostrel_e2e_fake_calls"));
        c.lastText = reinterpret_cast<const char *(*)()>(dlsym(library, "ostrel_e2e_fake_last_text"));
        return c;
    }();
    return controls;
}

// One bridge for all fixture tests, built on first use. State therefore carries over from test to
// test, which is why the fixture resets the reply.
E2eNative &bridge()
{
    static E2eNative instance(kFakeName);
    return instance;
}

// Exactly one side is filled by a normal run: a value, which may be an empty text, or the message
// of the exception. An empty text and no value are different outcomes here.
struct Outcome {
    std::optional<QString> value;
    QString error;
};

Outcome run(const std::function<QString()> &body)
{
    Outcome outcome;
    try {
        outcome.value = body();
    } catch (const E2eException &e) {
        outcome.error = e.message();
    }
    return outcome;
}

class E2eBridgeReply : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, which would otherwise call
    // through null pointers.
    void SetUp() override
    {
        ASSERT_NE(fake().setReply, nullptr) << "stand-in library not loadable";
    }
    void TearDown() override
    {
        // Counts replies the library has given out and not got back. It is checked after tests
        // that provoke errors too, so the bridge must return a reply even when reading it throws.
        EXPECT_EQ(fake().outstanding(), 0) << "a reply was not handed back to the library";
        // Replies persist in the library, so a neutral success is put back and the next test
        // doesn't start with this one's last reply.
        fake().setReply(R"({"ok":true,"data":""})");
    }
};

} // namespace

TEST_F(E2eBridgeReply, EnvelopeDecidesValueOrError)
{
    const QString unknown = QStringLiteral("E2E: unknown error");
    struct Case {
        const char *reply; // nullptr: the library returns a null reply
        std::optional<QString> value;
        QString error;     // exact text, or a prefix when it ends with "*"
    };
    // Only the boolean true counts as success: "true", 1, null and a missing field all give the
    // unknown error, even with data present. Missing or null data is an empty text, but a number
    // or an object is malformed. A failed reply's data is ignored. Blanks after the object are
    // accepted, a second object is not.
    const std::vector<Case> cases = {
        {R"({"ok":true,"data":"sig"})", QStringLiteral("sig"), {}},
        {R"({"ok":true})", QString(), {}},
        {R"({"ok":true,"data":null})", QString(), {}},
        {R"({"data":"sig","ok":true,"extra":[1,2]})", QStringLiteral("sig"), {}},
        {R"({"ok":true,"data":"caf\u00e9 \ud83d\ude00"})", QStringLiteral("café 😀"), {}},
        {R"({"ok":true,"data":"AbC+/09="})", QStringLiteral("AbC+/09="), {}},
        {R"({"ok":true,"data":"a\/b"})", QStringLiteral("a/b"), {}},
        {R"({"ok":true,"data":"a"} )", QStringLiteral("a"), {}},
        {R"({"ok":true,"data":"a"}{"b":"c"})", std::nullopt, QStringLiteral("E2E: malformed reply: *")},
        {R"({"ok":false,"error":"E2E: boom"})", std::nullopt, QStringLiteral("E2E: boom")},
        {R"({"ok":false,"data":"sig","error":"E2E: boom"})", std::nullopt, QStringLiteral("E2E: boom")},
        {R"({"ok":false})", std::nullopt, unknown},
        {R"({"ok":false,"error":null})", std::nullopt, unknown},
        {R"({"ok":"true","data":"sig"})", std::nullopt, unknown},
        {R"({"ok":1,"data":"sig"})", std::nullopt, unknown},
        {R"({"ok":null,"data":"sig"})", std::nullopt, unknown},
        {R"({"data":"sig"})", std::nullopt, unknown},
        {R"({"ok":true,"data":42})", std::nullopt, QStringLiteral("E2E: malformed reply: *")},
        {R"({"ok":true,"data":{"a":1}})", std::nullopt, QStringLiteral("E2E: malformed reply: *")},
        {R"({"ok":false,"error":7})", std::nullopt, QStringLiteral("E2E: malformed reply: *")},
        {"not json", std::nullopt, QStringLiteral("E2E: malformed reply: *")},
        {R"({"ok":true,"data":"sig")", std::nullopt, QStringLiteral("E2E: malformed reply: *")},
        {R"(["ok",true])", std::nullopt, QStringLiteral("E2E: malformed reply: *")},
        {"", std::nullopt, QStringLiteral("E2E: malformed reply: *")},
        {nullptr, std::nullopt, QStringLiteral("E2E: null reply")},
    };
    // Pickles are read on a shorter path for plain texts; every reply reads the same there.
    const std::vector<std::pair<const char *, std::function<QString()>>> calls = {
        {"sign", [] { return bridge().accountSign(1, QStringLiteral("m")); }},
        {"session pickle", [] { return bridge().sessionPickle(1, QStringLiteral("k")); }},
        {"account pickle", [] { return bridge().accountPickle(1, QStringLiteral("k")); }},
    };
    for (const auto &[name, call] : calls)
        for (const auto &c : cases) {
            fake().setReply(c.reply);
            const Outcome outcome = run(call);
            // A std::string must not be built from a null pointer, so the null reply gets a label
            // of its own.
            const std::string label = std::string(name) + ": " + (c.reply ? c.reply : "<null>");
            EXPECT_EQ(outcome.value, c.value) << label;
            // Dropping the star leaves "E2E: malformed reply: " with its trailing space. The
            // parser's detail after it is not fixed by the test.
            if (c.error.endsWith(QLatin1Char('*')))
                EXPECT_TRUE(outcome.error.startsWith(c.error.chopped(1))) << label << " -> " << outcome.error.toStdString();
            else
                EXPECT_EQ(outcome.error, c.error) << label;
        }
}

TEST_F(E2eBridgeReply, MalformedUtf8BecomesReplacementCharacters)
{
    // The literal is split after \xff because the following b is a hex digit and would be read as
    // part of the escape. \xc3 announces a two-byte character that never comes; the quote after it
    // must still end the string and not be swallowed.
    fake().setReply("{\"ok\":true,\"data\":\"a\xff" "b\xc3\"}");
    EXPECT_EQ(bridge().accountSign(1, QStringLiteral("m")), QStringLiteral("a\uFFFDb\uFFFD"));
    fake().setReply("{\"ok\":false,\"error\":\"E2E: bad \xfe byte\"}");
    EXPECT_EQ(run([] { return bridge().accountSign(1, QStringLiteral("m")); }).error,
              QStringLiteral("E2E: bad \uFFFD byte"));
}

TEST_F(E2eBridgeReply, TextArgumentsArriveAsUtf8)
{
    // Covers multi-byte characters, a quote, a newline and an empty text. They must arrive as they
    // are, without JSON escaping.
    const std::vector<QString> texts = {QStringLiteral("Привіт 😀 \"q\"\n"), QString(), QStringLiteral("x")};
    for (const QString &text : texts) {
        fake().setReply(R"({"ok":true,"data":"{\"type\":1,\"message\":\"M\"}"})");
        EXPECT_EQ(bridge().sessionEncrypt(1, text).message, QStringLiteral("M"));
        EXPECT_EQ(QByteArray(fake().lastText()), text.toUtf8());
        fake().setReply(R"({"ok":false,"error":"E2E: refused"})");
        // The argument reaches the library even when the call is refused, so the check below
        // applies to failing calls as well.
        EXPECT_THROW((void)bridge().accountSign(1, text), E2eException);
        EXPECT_EQ(QByteArray(fake().lastText()), text.toUtf8());
    }
}

TEST_F(E2eBridgeReply, StructuredResultsAreParsedFromTheDataText)
{
    // The data field is itself JSON text, so it is unescaped once and then parsed again. The
    // handle is the largest unsigned 64-bit value; reading it as a double or a signed number would
    // change it.
    fake().setReply(R"({"ok":true,"data":"{\"handle\":18446744073709551615,\"curve25519\":\"C\",\"ed25519\":\"E\"}"})");
    EXPECT_EQ(bridge().accountNew(), (E2eAccountInfo{18446744073709551615ULL, QStringLiteral("C"), QStringLiteral("E")}));

    fake().setReply(R"({"ok":true,"data":"{\"handle\":4,\"session_id\":\"S\",\"plaintext\":\"hé\"}"})");
    EXPECT_EQ(bridge().accountCreateInboundSession(1, QStringLiteral("C"), QStringLiteral("m")),
              (E2eInboundResult{4, QStringLiteral("S"), QStringLiteral("hé")}));
    // Uses the reply set above: the extra plaintext field is ignored when only handle and session
    // id are wanted.
    EXPECT_EQ(bridge().sessionFromPickle(QStringLiteral("k"), QStringLiteral("p")),
              (E2eSessionInfo{4, QStringLiteral("S")}));

    fake().setReply(R"({"ok":true,"data":"{\"type\":0,\"message\":\"M\"}"})");
    EXPECT_EQ(bridge().sessionEncrypt(1, QStringLiteral("p")), (E2eEncryptResult{0, QStringLiteral("M")}));

    fake().setReply(R"({"ok":true,"data":"[{\"id\":\"b\",\"key\":\"K2\"},{\"id\":\"a\",\"key\":\"K1\"}]"})");
    // The ids come as b, then a, and must stay in that order; sorting or a map would swap them.
    const QList<E2eKeyEntry> keys = {{QStringLiteral("b"), QStringLiteral("K2")}, {QStringLiteral("a"), QStringLiteral("K1")}};
    EXPECT_EQ(bridge().accountGenerateOneTimeKeys(1, 2), keys);
    EXPECT_EQ(bridge().accountOneTimeKeys(1), keys);
    EXPECT_EQ(bridge().accountGenerateFallbackKey(1), keys);

    // An empty data text is an empty key list, but not an account.
    for (const char *empty : {R"({"ok":true})", R"({"ok":true,"data":""})", R"({"ok":true,"data":null})"}) {
        fake().setReply(empty);
        EXPECT_TRUE(bridge().accountGenerateFallbackKey(1).isEmpty()) << empty;
        EXPECT_TRUE(run([] { return bridge().accountNew().curve25519; })
                        .error.startsWith(QLatin1String("E2E: malformed reply: ")))
            << empty;
    }

    // A handle has to be a non-negative whole number: text, -1 and 1.5 are refused instead of
    // converted. Missing fields and wrong types fail likewise, with no default filled in.
    const std::vector<const char *> badAccounts = {
        R"({"ok":true,"data":"not json"})",
        R"({"ok":true,"data":"[]"})",
        R"({"ok":true,"data":"{\"curve25519\":\"C\",\"ed25519\":\"E\"}"})",
        R"({"ok":true,"data":"{\"handle\":\"1\",\"curve25519\":\"C\",\"ed25519\":\"E\"}"})",
        R"({"ok":true,"data":"{\"handle\":-1,\"curve25519\":\"C\",\"ed25519\":\"E\"}"})",
        R"({"ok":true,"data":"{\"handle\":1.5,\"curve25519\":\"C\",\"ed25519\":\"E\"}"})",
        R"({"ok":true,"data":"{\"handle\":1,\"curve25519\":5,\"ed25519\":\"E\"}"})",
        R"({"ok":true,"data":"{\"handle\":1,\"curve25519\":\"C\"}"})",
    };
    for (const char *reply : badAccounts) {
        fake().setReply(reply);
        EXPECT_TRUE(run([] { return bridge().accountNew().curve25519; })
                        .error.startsWith(QLatin1String("E2E: malformed reply: ")))
            << reply;
    }
    const std::vector<const char *> badKeyLists = {
        R"({"ok":true,"data":"{}"})",
        R"({"ok":true,"data":"[{\"id\":\"a\"}]"})",
        R"({"ok":true,"data":"[{\"id\":1,\"key\":\"K\"}]"})",
        R"({"ok":true,"data":"[\"K\"]"})",
    };
    for (const char *reply : badKeyLists) {
        fake().setReply(reply);
        // The list size is turned into text only because run() expects a QString; the exception
        // has to come before that.
        EXPECT_TRUE(run([] { return QString::number(bridge().accountOneTimeKeys(1).size()); })
                        .error.startsWith(QLatin1String("E2E: malformed reply: ")))
            << reply;
    }
    // The type follows the same rule as a handle: "0", -1 and 0.5 are refused. The last reply has
    // no data at all, which is fine for a key list but not for an encrypted message.
    const std::vector<const char *> badEncryptions = {
        R"({"ok":true,"data":"{\"type\":\"0\",\"message\":\"M\"}"})",
        R"({"ok":true,"data":"{\"type\":-1,\"message\":\"M\"}"})",
        R"({"ok":true,"data":"{\"type\":0.5,\"message\":\"M\"}"})",
        R"({"ok":true,"data":"{\"type\":1}"})",
        R"({"ok":true,"data":"{\"message\":\"M\"}"})",
        R"({"ok":true,"data":"[1]"})",
        R"({"ok":true})",
    };
    for (const char *reply : badEncryptions) {
        fake().setReply(reply);
        EXPECT_TRUE(run([] { return bridge().sessionEncrypt(1, QStringLiteral("p")).message; })
                        .error.startsWith(QLatin1String("E2E: malformed reply: ")))
            << reply;
    }
}

TEST_F(E2eBridgeReply, VerificationIsTrueOnlyForTrueInAnyCase)
{
    // Letter case is ignored, but nothing is trimmed and no other word counts: " true", "yes" and
    // "1" mean not valid, as do empty and missing data.
    const std::vector<std::pair<const char *, bool>> cases = {
        {R"({"ok":true,"data":"true"})", true},  {R"({"ok":true,"data":"TRUE"})", true},
        {R"({"ok":true,"data":"tRuE"})", true},  {R"({"ok":true,"data":"false"})", false},
        {R"({"ok":true,"data":""})", false},     {R"({"ok":true})", false},
        {R"({"ok":true,"data":"yes"})", false},  {R"({"ok":true,"data":" true"})", false},
        {R"({"ok":true,"data":"1"})", false},
    };
    for (const auto &[reply, valid] : cases) {
        fake().setReply(reply);
        EXPECT_EQ(bridge().verifySignature(QStringLiteral("k"), QStringLiteral("m"), QStringLiteral("s")), valid)
            << reply;
    }
    fake().setReply(R"({"ok":false,"error":"E2E: bad key"})");
    // A failed call throws and does not come back as false, so callers can tell a bad signature
    // from a check that could not be made.
    EXPECT_EQ(run([] { return QString::number(bridge().verifySignature({}, {}, {})); }).error,
              QStringLiteral("E2E: bad key"));
}

TEST_F(E2eBridgeReply, FreeingCallsDoNotReadTheirReply)
{
    // An error reply, text that is not JSON and a null reply. All three calls must ignore them,
    // yet the fixture still checks that the replies were handed back.
    for (const char *reply : {R"({"ok":false,"error":"E2E: unknown account handle 9"})", "garbage", (const char *)nullptr}) {
        fake().setReply(reply);
        EXPECT_NO_THROW(bridge().accountFree(9));
        EXPECT_NO_THROW(bridge().sessionFree(9));
        EXPECT_NO_THROW(bridge().accountMarkKeysAsPublished(9));
    }
}

TEST(E2eBridgeLibrary, AMissingExportFailsEveryOperation)
{
    // Constructing the bridge must not throw even though the library lacks an export; the failure
    // appears with the first operation.
    E2eNative partial(QStringLiteral("libostrel_e2e_fake_partial.so"));
    // The second round shows that the failure lasts: a later call must not go ahead with a
    // half-resolved library.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QString error;
        try {
            (void)partial.accountSign(1, QStringLiteral("m"));
        } catch (const E2eException &e) {
            error = e.message();
        }
        // The message names the missing export although a different operation was called, so the
        // exports are checked together and not one by one as they are used.
        EXPECT_TRUE(error.contains(QLatin1String("ostrel_e2e_session_id"))) << error.toStdString();
        // Freeing ignores bad replies, but it does throw when the library itself is unusable.
        EXPECT_THROW(partial.accountFree(1), E2eException);
    }
}
