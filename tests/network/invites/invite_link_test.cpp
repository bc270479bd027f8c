// Invite tokens from links and text, and the "ostrel/invite" channel with a fake host end.
#include "data/network/host/host_channels.h"
#include "data/network/invites/invite_link.h"
#include "data/network/invites/invite_registration.h"
#include "engine/binary_messenger.h"
#include "support/coro_helpers.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Checks how an invite token is pulled out of text and how links cross the invite channel. The
// token tests call inviteTokenFromText directly and compare its optional result. The channel tests
// build an InviteHost, which joins two ends of one engine::ChannelBus: the app end is attached to
// the static InviteLinkBus, and a plain MethodChannel plays the host. inviteSettings() and
// InviteLinkBus are state shared by the whole process, so whatever changes them has to put them
// back before the next test runs.
const QString kWeb = QStringLiteral("ostrel.chat");

QString chars(int n, QChar c = QLatin1Char('a'))
{
    return QString(n, c);
}

} // namespace

TEST(InviteToken, TokenTable)
{
    // Eleven characters mixing both letter cases, digits, hyphen and underscore, so a row that
    // returns it unchanged also shows that the token's case is kept while scheme and host are
    // matched without regard to case.
    const QString t = QStringLiteral("AbC-_123xyz");
    // Exactly the longest accepted token. With one more Z a web link is refused outright, whereas
    // 200 characters after "preauth=" are cut to the first 128.
    const QString t128 = chars(128, QLatin1Char('Z'));
    struct Case {
        QString text;
        // True stands for pasted text, where the whole cleaned text may itself be the token. With
        // false, the same text without a link or "preauth=" yields nothing.
        bool allowBare;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        // The product's scheme: host "join", token in the query.
        {QStringLiteral("ostrel://join?token=") + t, false, t},
        {QStringLiteral("OSTREL://JOIN?token=") + t, false, t},
        {QStringLiteral("ostrel://join?token=%20") + t + QStringLiteral("%20"), false, t},
        {QStringLiteral("ostrel://login?token=") + t, false, std::nullopt},
        {QStringLiteral("ostrel://join?code=") + t, false, std::nullopt},
        // Web links on the service's host and its "www." host.
        {QStringLiteral("https://ostrel.chat/join/") + t, false, t},
        {QStringLiteral("https://ostrel.chat/join/") + t + QStringLiteral("/"), false, t},
        {QStringLiteral("http://WWW.Ostrel.Chat/join/") + t, false, t},
        {QStringLiteral("https://www.ostrel.chat/join?token=") + t, false, t},
        {QStringLiteral("https://ostrel.chat//join//") + t, false, t},
        {QStringLiteral("https://ostrel.chat/join/abcd123"), false, std::nullopt},
        {QStringLiteral("https://ostrel.chat/join/") + t128, false, t128},
        {QStringLiteral("https://ostrel.chat/join/") + t128 + QStringLiteral("Z"), false, std::nullopt},
        {QStringLiteral("https://ostrel.chat/join"), false, std::nullopt},
        {QStringLiteral("https://ostrel.chat/invite/") + t, false, std::nullopt},
        {QStringLiteral("https://m.ostrel.chat/join/") + t, false, std::nullopt},
        {QStringLiteral("https://ostrel.chat.example.net/join/") + t, false, std::nullopt},
        {QStringLiteral("https://example.net/join/") + t, false, std::nullopt},
        {QStringLiteral("ftp://ostrel.chat/join/") + t, false, std::nullopt},
        // "preauth=" anywhere in the text; case-sensitive; the first 128 token characters.
        {QStringLiteral("xmpp:localhost?register;preauth=") + t, false, t},
        {QStringLiteral("join me with preauth=") + t + QStringLiteral(" please"), false, t},
        {QStringLiteral("preauth=") + chars(200), false, chars(128)},
        {QStringLiteral("preauth=abcd123"), false, std::nullopt},
        {QStringLiteral("PREAUTH=") + t, false, std::nullopt},
        // Quotes around the text are dropped, with spaces inside them.
        {QStringLiteral("  \" ostrel://join?token=") + t + QStringLiteral(" \"  "), false, t},
        {QStringLiteral("\"https://ostrel.chat/join/") + t + QStringLiteral("\""), false, t},
        {QStringLiteral("\"\""), true, std::nullopt},
        {QStringLiteral("   "), true, std::nullopt},
        // Bare tokens only when pasted: lengths 8 and 128 accepted, 7 and 129 refused.
        {t, false, std::nullopt},
        {t, true, t},
        {QStringLiteral(" \"") + t + QStringLiteral("\" "), true, t},
        {chars(8), true, chars(8)},
        {chars(128), true, chars(128)},
        {chars(7), true, std::nullopt},
        {chars(129), true, std::nullopt},
        {QStringLiteral("abcd efgh"), true, std::nullopt},
        {QStringLiteral("abcd+efgh"), true, std::nullopt},
    };
    // The expectation is not fatal, so a failing row does not hide the ones after it, and the
    // streamed text tells which row failed.
    for (const Case &c : cases)
        EXPECT_EQ(inviteTokenFromText(c.text, c.allowBare, kWeb), c.expected) << c.text.toStdString();
}

TEST(InviteToken, TheWebHostIsASetting)
{
    const QString link = QStringLiteral("https://chat.example.org/join/abcdefgh");
    // Called without a host, the function goes by inviteSettings().webHost, so the same link is
    // refused here and accepted once the setting names its host.
    EXPECT_EQ(inviteTokenFromText(link), std::nullopt);
    inviteSettings().webHost = QStringLiteral("chat.example.org");
    EXPECT_EQ(inviteTokenFromText(link), QStringLiteral("abcdefgh"));
    // Assigning a fresh object resets every field, not just webHost. Without it, later tests in
    // this process would run with the changed host.
    inviteSettings() = InviteSettings();
    EXPECT_EQ(inviteSettings().webHost, QStringLiteral("ostrel.chat"));
    EXPECT_EQ(_clean(QStringLiteral("  abcdefgh ")), QStringLiteral("abcdefgh"));
    // A missing text stays missing and does not turn into an empty string.
    EXPECT_EQ(_clean(std::nullopt), std::nullopt);
}

TEST(InviteToken, ExceptionText)
{
    const InviteRegisterException e(QStringLiteral("weak_password"));
    EXPECT_EQ(e.error(), QStringLiteral("weak_password"));
    EXPECT_EQ(e.toString(), QStringLiteral("InviteRegisterException(weak_password)"));
    // what() is a C string, so its characters have to be compared; EXPECT_EQ would compare
    // pointers.
    EXPECT_STREQ(e.what(), "InviteRegisterException(weak_password)");
}

namespace {

// Both ends of the invite channel in one object. Only one should exist at a time, because it
// attaches itself to the static InviteLinkBus.
struct InviteHost {
    InviteHost() : channels(bus.app()), host(QString::fromLatin1(kInviteChannelName), bus.host())
    {
        InviteLinkBus::attach(&channels.invite());
    }
    // The body runs before the members are destroyed, so the static bus lets go of the listener
    // and of the channel while the channel still exists.
    ~InviteHost()
    {
        InviteLinkBus::listen({});
        InviteLinkBus::attach(nullptr);
    }
    // The answer comes through a callback, so this waits up to 5 s for it. An empty optional means
    // that no answer came, which differs from an answer that carries an error.
    std::optional<engine::MethodResult> send(const QString &method, const QVariant &argument)
    {
        std::optional<engine::MethodResult> result;
        host.invokeMethod(method, argument, [&](const engine::MethodResult &r) { result = r; });
        (void)waitUntil([&] { return result.has_value(); }, 5s);
        return result;
    }
    // Members are built in this order and destroyed in reverse, so the bus must stay first: the
    // other two are constructed from its ends.
    engine::ChannelBus bus;
    HostChannels channels;
    engine::MethodChannel host;
};

} // namespace

TEST(InviteLinkBus, InitialLinkIsTextOrNone)
{
    InviteHost h;
    struct Case {
        // How the fake host replies in this row: with text, nothing, a number, an error or "not
        // implemented".
        std::function<void(const engine::MethodReply &)> answer;
        std::optional<QString> expected;
    };
    const QString link = QStringLiteral("ostrel://join?token=abcdefgh");
    const std::vector<Case> cases = {
        {[&](const engine::MethodReply &r) { r.success(link); }, link},
        {[](const engine::MethodReply &r) { r.success(); }, std::nullopt},
        {[](const engine::MethodReply &r) { r.success(7); }, std::nullopt},
        {[](const engine::MethodReply &r) { r.error(QStringLiteral("E"), QStringLiteral("no")); }, std::nullopt},
        {[](const engine::MethodReply &r) { r.notImplemented(); }, std::nullopt},
    };
    for (const Case &c : cases) {
        // Set anew for each row, since the handler refers to that row's answer.
        h.host.setMethodCallHandler([&](const engine::MethodCall &call, const engine::MethodReply &reply) {
            EXPECT_EQ(call.method, QStringLiteral("getInitialLink"));
            c.answer(reply);
        });
        // runTask wraps the result in an optional of its own, empty when time runs out. Turning
        // that into the text "timeout" keeps it from passing as the expected "no link".
        EXPECT_EQ(runTask(InviteLinkBus::initial(), 5s).value_or(QStringLiteral("timeout")), c.expected);
    }
}

TEST(InviteLinkBus, LinksFromTheHostReachTheListener)
{
    InviteHost h;
    QStringList links;
    // Installed even though nothing is known about the host side yet.
    InviteLinkBus::listen([&](const QString &link) { links << link; });
    const auto first = h.send(QStringLiteral("onLink"), QStringLiteral("ostrel://join?token=abcdefgh"));
    const auto wrongType = h.send(QStringLiteral("onLink"), 42);
    const auto other = h.send(QStringLiteral("somethingElse"), QStringLiteral("ostrel://join?token=zzzzzzzz"));
    // The host gets an empty success for all three calls, even for a number in place of text and
    // for an unknown method name.
    for (const auto &r : {first, wrongType, other}) {
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->isSuccess());
        EXPECT_FALSE(r->value.isValid());
    }
    // A single entry shows that neither the number 42 nor the link sent under the other method
    // name reached the listener.
    EXPECT_EQ(links, QStringList{QStringLiteral("ostrel://join?token=abcdefgh")});

    // A later listener replaces the earlier one.
    QStringList second;
    InviteLinkBus::listen([&](const QString &link) { second << link; });
    (void)h.send(QStringLiteral("onLink"), QStringLiteral("x"));
    EXPECT_EQ(links.size(), 1);
    // The text "x" holds no token and still arrives, so the bus hands on text as it is and leaves
    // the parsing to the listener.
    EXPECT_EQ(second, QStringList{QStringLiteral("x")});
}
