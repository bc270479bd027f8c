// The chat state's copy rules and equality, and the events' equality.
#include "presentation/chat_bloc/chat_event.h"
#include "presentation/chat_bloc/chat_state.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ostrel;

namespace {

// Each call makes a new object, so two messages with the same id are still different to an
// equality that compares references. A test that needs the same message twice must keep the
// returned reference.
MessageRef message(const QString &id)
{
    ChatMessage m;
    m.localId = id;
    m.body = QStringLiteral("hi");
    return std::make_shared<const ChatMessage>(m);
}

// The starting point of the copy cases: the fields they check get values that differ from an empty
// state, so a field lost in copying shows up.
ChatState populated()
{
    ChatState s;
    s.activeChatJid = QStringLiteral("bob@localhost");
    s.unreadBannerCount = 5;
    // Static, so each call of `populated()` hands out the same two message objects. Without that,
    // comparing a result with a second `populated()` would fail on the identity of the reply and
    // the edited message.
    static const auto reply = message(QStringLiteral("r"));
    static const auto edited = message(QStringLiteral("e"));
    s.replyingTo = reply;
    s.editingMessage = edited;
    s.composerSeed = QStringLiteral("draft");
    s.feedbackLogPath = QStringLiteral("/tmp/log.txt");
    s.scrollToLocalId = QStringLiteral("x");
    s.scrollToEpoch = 3;
    s.ownJid = QStringLiteral("alice@localhost");
    return s;
}

// One row of the table: `change` is applied to a new `populated()` and `check` gets the resulting
// state.
struct CopyCase {
    const char *name;
    ChatStateChange change;
    std::function<void(const ChatState &)> check;
};

TEST(ChatStateTest, CopyWithRules)
{
    const auto other = message(QStringLiteral("other"));
    // The reply's message as a later list holds it, now with the server's id.
    ChatMessage confirmed = *populated().replyingTo;
    // The local id stays "r", as in the reply, while the object and its server id are new. The
    // match therefore has to go by local id.
    confirmed.stanzaId = QStringLiteral("srv-r");
    const MessageRef fresher = std::make_shared<const ChatMessage>(confirmed);
    const std::vector<CopyCase> cases = {
        {"a new list with the reply's message follows its newest copy",
         {.activeMessages = QList<MessageRef>{other, fresher}},
         [fresher](const ChatState &s) {
             // This compares references, so the reply must be the very object from the list. The
             // next line shows that the newer content came with it.
             EXPECT_EQ(s.replyingTo, fresher);
             EXPECT_EQ(s.replyingTo->stanzaId, QStringLiteral("srv-r"));
         }},
        {"a new list without the reply's message keeps the reply",
         {.activeMessages = QList<MessageRef>{other}},
         [](const ChatState &s) { EXPECT_EQ(s.replyingTo, populated().replyingTo); }},
        {"a reply given with the list wins",
         {.activeMessages = QList<MessageRef>{fresher}, .replyingTo = other},
         [other](const ChatState &s) { EXPECT_EQ(s.replyingTo, other); }},
        {"clearActive wins over a banner count",
         {.unreadBannerCount = 9, .clearActive = true},
         [](const ChatState &s) {
             EXPECT_FALSE(s.activeChatJid);
             // The starting count is 5 and the change asks for 9, so a 0 here can come only from
             // the clearing.
             EXPECT_EQ(s.unreadBannerCount, 0);
         }},
        {"clearActive wins over a given address",
         {.activeChatJid = QStringLiteral("carol@localhost"), .clearActive = true},
         [](const ChatState &s) { EXPECT_FALSE(s.activeChatJid); }},
        {"clearReplyingTo wins over a message",
         {.replyingTo = other, .clearReplyingTo = true},
         [](const ChatState &s) { EXPECT_FALSE(s.replyingTo); }},
        {"clearEditing", {.clearEditing = true}, [](const ChatState &s) { EXPECT_FALSE(s.editingMessage); }},
        {"clearComposerSeed and clearFeedbackLog",
         {.composerSeed = QStringLiteral("new"), .clearComposerSeed = true, .clearFeedbackLog = true},
         [](const ChatState &s) {
             EXPECT_FALSE(s.composerSeed);
             EXPECT_FALSE(s.feedbackLogPath);
         }},
        {"no scroll target keeps the previous one",
         {.scrollToLocalId = std::nullopt},
         [](const ChatState &s) {
             // An absent target means "leave as it is", not "clear", and the epoch that goes with
             // the target stays at 3 too.
             EXPECT_EQ(s.scrollToLocalId, QStringLiteral("x"));
             EXPECT_EQ(s.scrollToEpoch, 3);
         }},
        {"an empty change keeps every field",
         {},
         [](const ChatState &s) { EXPECT_EQ(s, populated()); }},
        {"a given value replaces",
         {.replyingTo = other, .ownJid = QStringLiteral("x@y"), .anchoredNewCount = 2},
         [other](const ChatState &s) {
             EXPECT_EQ(s.replyingTo, other);
             EXPECT_EQ(s.ownJid, QStringLiteral("x@y"));
             EXPECT_EQ(s.anchoredNewCount, 2);
             EXPECT_EQ(s.activeChatJid, QStringLiteral("bob@localhost"));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from its own `populated()`, so no case sees the changes of the one
        // before.
        c.check(populated().copyWith(c.change));
    }
}

TEST(ChatStateTest, MessagesCompareByIdentity)
{
    ChatMessage m;
    m.localId = QStringLiteral("a");
    auto first = std::make_shared<const ChatMessage>(m);
    // Same fields as `first`, but a separate object.
    auto twin = std::make_shared<const ChatMessage>(m);

    ChatState a;
    a.activeMessages = {first};
    ChatState b = a;
    EXPECT_EQ(a, b);

    // Equal content in another object is another message: the screens compare by identity.
    b.activeMessages = {twin};
    EXPECT_NE(a, b);

    // A change made in place is invisible to equality, so a repaint must raise the content epoch.
    auto mutableMessage = std::const_pointer_cast<ChatMessage>(first);
    // `a` and its copy `c` hold the same message object, so both see the added reaction and there
    // is no difference left for equality to find.
    mutableMessage->reactionsRaw << QStringLiteral("x");
    ChatState c = a;
    EXPECT_EQ(a, c);
    // The epoch is a field of the state itself, so raising it makes the copies differ although
    // their lists are the same.
    c.contentEpoch += 1;
    EXPECT_NE(a, c);
}

TEST(ChatStateTest, EventsCompareByFields)
{
    // One message shared by the events below: two toggles holding this reference are equal, while
    // a toggle with a second message of the same id "a" is not.
    const auto m = message(QStringLiteral("a"));
    EXPECT_EQ(ChatEvent(CancelReply{}), ChatEvent(CancelReply{}));
    EXPECT_NE(ChatEvent(CancelReply{}), ChatEvent(ClearComposerSeed{}));
    EXPECT_EQ(ChatEvent(SelectChat{QStringLiteral("bob@x")}), ChatEvent(SelectChat{QStringLiteral("bob@x")}));
    EXPECT_NE(ChatEvent(SelectChat{QStringLiteral("bob@x")}),
              ChatEvent(SelectChat{QStringLiteral("bob@x"), QStringLiteral("draft")}));
    EXPECT_EQ(ChatEvent(ToggleReaction{m, QStringLiteral("+1")}), ChatEvent(ToggleReaction{m, QStringLiteral("+1")}));
    EXPECT_NE(ChatEvent(ToggleReaction{m, QStringLiteral("+1")}),
              ChatEvent(ToggleReaction{message(QStringLiteral("a")), QStringLiteral("+1")}));

    MessageEvent e;
    e.body = QStringLiteral("x");
    MessageEvent f = e;
    EXPECT_EQ(XmppEventReceived{e}, XmppEventReceived{f});
    // The body is still equal, so only the archive flag separates the two events.
    f.fromArchive = true;
    EXPECT_NE(XmppEventReceived{e}, XmppEventReceived{f});
    // Two kinds with the same fields are not the same event.
    EXPECT_NE(XmppEventReceived{DeliveredEvent{.messageId = QStringLiteral("m")}},
              XmppEventReceived{DisplayedEvent{.messageId = QStringLiteral("m")}});
}

} // namespace
