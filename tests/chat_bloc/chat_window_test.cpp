// The open chat's window: merging the query, publication and epochs, message identity, the scroll gate, the
// history window and the remembered windows.
#include "chat_bloc_harness.h"

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kBob = QStringLiteral("bob@localhost");
const QString kCarol = QStringLiteral("carol@localhost");

// Wraps each row in a new object and keeps the order. Two calls with the same rows give equal ids
// but different references, which the identity checks depend on.
QList<MessageRef> refs(const QList<ChatMessage> &rows)
{
    QList<MessageRef> out;
    for (const auto &r : rows)
        out << std::make_shared<const ChatMessage>(r);
    return out;
}

// Reduces a window to its local ids, for checks on which messages are shown and in what order,
// whether or not their objects were replaced.
QStringList ids(const QList<MessageRef> &window)
{
    QStringList out;
    for (const auto &m : window)
        out << m->localId;
    return out;
}

// Bob's chat open with messages 1..50 shown.
struct WindowRig : BlocRig {
    // The order matters: the chat must be open before its window is emitted, and the two baselines
    // are taken last, so that the tests count only the states that come after this setup.
    WindowRig()
    {
        start();
        settle();
        open(kBob);
        bloc->_emitActiveMessages(kBob, refs(newestFirst(kBob, 1, 50)), true);
        // The very objects the state holds now; later checks compare against them to see which
        // messages were replaced.
        shown = state().activeMessages;
        emissions = states.size();
    }
    // The query's newest 40 rows ending at `newest`, with `edit` applied to one of them.
    static QList<ChatMessage> rows(int newest, const std::function<void(ChatMessage &)> &edit = {}, int which = -1)
    {
        // Both ends are included: `newest` 50 gives 11..50, so messages 1..10 are in the window
        // but not in the result. A number given in `which` must lie in that range, or nothing is
        // edited.
        auto out = newestFirst(kBob, newest - 39, newest);
        for (auto &m : out) {
            if (edit && m.localId == makeMessage(kBob, which).localId)
                edit(m);
        }
        return out;
    }
    QList<MessageRef> shown;
    size_t emissions = 0;
};

TEST(ChatWindowTest, QueryResultsMergeIntoTheWindow)
{
    // A query result and what it should do to the 50 messages shown. `messagesStep` is the
    // expected rise of the messages epoch: 1 when a message is added, 0 when only the content of a
    // shown one changes.
    struct Case {
        const char *name;
        QList<ChatMessage> rows;
        bool emits;
        qint64 messagesStep;
        int changedNumber; // the message that must be a new object; 0: none
        qsizetype size;
    };
    const auto status = [](ChatMessage &m) { m.deliveryStatus = 2; };
    // These three fields change without any new state being expected, so the merge must not treat
    // every difference between rows as news.
    const auto invisible = [](ChatMessage &m) {
        m.isRead = true;
        m.timestamp += 5;
        m.decryptState = QStringLiteral("pending");
    };
    const auto reaction = [](ChatMessage &m) { m.setReactorReactions(ChatMessage::kMe, {QStringLiteral("+1")}); };
    const auto edit = [](ChatMessage &m) {
        m.body = QStringLiteral("fixed");
        m.isEdited = true;
    };
    const Case cases[] = {
        {"40 rows without news keep the 10 older messages", WindowRig::rows(50), false, 0, 0, 50},
        {"read flag, time and decrypt state alone", WindowRig::rows(50, invisible, 45), false, 0, 0, 50},
        {"a new incoming message", WindowRig::rows(51), true, 1, 51, 51},
        {"a delivery status change", WindowRig::rows(50, status, 48), true, 0, 48, 50},
        {"a reaction change", WindowRig::rows(50, reaction, 50), true, 0, 50, 50},
        {"an edit", WindowRig::rows(50, edit, 20), true, 0, 20, 50},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so the window, the epochs and the count of states start from
        // the same point.
        WindowRig rig;
        const ChatState before = rig.state();
        rig.bloc->_applyMessagesWatch(c.rows);
        EXPECT_EQ(rig.states.size(), rig.emissions + (c.emits ? 1 : 0));
        const auto &window = rig.state().activeMessages;
        // The result holds 40 rows, so a size of 50 proves that the older ten were kept. For the
        // new message the rows are 12..51 and the window keeps 1..11, which makes 51.
        ASSERT_EQ(window.size(), c.size);
        if (!c.emits)
            continue;
        // The content epoch rises by one for an added message as well as for a changed one; the
        // messages epoch below tells the two apart.
        EXPECT_EQ(rig.state().contentEpoch, before.contentEpoch + 1);
        EXPECT_EQ(rig.state().messagesEpoch, before.messagesEpoch + c.messagesStep);
        // Only the changed message is a new object; every other keeps the one the screens already hold.
        const QString changedId = makeMessage(kBob, c.changedNumber).localId;
        for (const auto &m : window) {
            // Finds the earlier object by local id, then compares references. Message 51 has no
            // earlier object, which counts as new.
            const auto old = std::find_if(rig.shown.begin(), rig.shown.end(),
                                          [&](const MessageRef &o) { return o->localId == m->localId; });
            if (m->localId == changedId)
                EXPECT_TRUE(old == rig.shown.end() || *old != m) << m->localId.toStdString();
            else
                EXPECT_TRUE(old != rig.shown.end() && *old == m) << m->localId.toStdString();
        }
    }
}

TEST(ChatWindowTest, ScrollGateHoldsInsertionsUntilScrollingEnds)
{
    WindowRig rig;
    rig.bloc->setListScrolling(true);
    rig.bloc->_applyMessagesWatch(WindowRig::rows(51));
    EXPECT_EQ(rig.states.size(), rig.emissions) << "a new row would shift the list under the user";

    // A newer result replaces the held one; a content-only change would still go out at once.
    rig.bloc->_applyMessagesWatch(WindowRig::rows(52));
    EXPECT_EQ(rig.states.size(), rig.emissions);

    // Read after two held results. The later check for a rise of one shows that they go out as a
    // single insertion.
    const qint64 messagesEpoch = rig.state().messagesEpoch;
    rig.bloc->setListScrolling(false);
    EXPECT_EQ(rig.states.size(), rig.emissions + 1);
    // Rows 13..52 joined to the kept 1..12. Message 51 is there although its own result was never
    // published, because the newer result contains it.
    EXPECT_EQ(rig.state().activeMessages.size(), 52);
    EXPECT_EQ(rig.state().messagesEpoch, messagesEpoch + 1);
    // Nothing is held any more, so ending the scrolling a second time must not emit again.
    rig.bloc->setListScrolling(false);
    EXPECT_EQ(rig.states.size(), rig.emissions + 1);

    // Content-only while scrolling: published at once.
    rig.bloc->setListScrolling(true);
    const auto before = rig.states.size();
    // The same 40 messages as in the last published result, so nothing is inserted and only the
    // status of the newest one, 52, differs.
    auto rows = newestFirst(kBob, 13, 52);
    rows.first().deliveryStatus = 2;
    rig.bloc->_applyMessagesWatch(rows);
    EXPECT_EQ(rig.states.size(), before + 1);
}

TEST(ChatWindowTest, HeldWindowOfALeftChatIsDropped)
{
    WindowRig rig;
    rig.bloc->setListScrolling(true);
    rig.bloc->_applyMessagesWatch(WindowRig::rows(51));
    rig.open(kCarol);
    // Setting the flag and clearing it again gives a definite end of scrolling in Carol's chat. If
    // Bob's held window had survived the switch, it would be published here.
    rig.bloc->setListScrolling(true);
    rig.bloc->setListScrolling(false);
    EXPECT_EQ(rig.state().activeChatJid, kCarol);
    EXPECT_TRUE(rig.state().activeMessages.isEmpty());
}

TEST(ChatWindowTest, HistoryWindowCountsNewMessagesAndRefreshesInPlace)
{
    WindowRig rig;
    // The window shows an older stretch; its newest shown message is the anchor.
    rig.bloc->openHistoryWindow(makeMessage(kBob, 50).localId);
    const ChatState before = rig.state();

    // Messages 51 and 52 are newer than the anchor, 50, so the count becomes 2 while the list
    // stays as it was.
    rig.bloc->_applyMessagesWatch(WindowRig::rows(52));
    EXPECT_EQ(rig.state().anchoredNewCount, 2);
    EXPECT_EQ(ids(rig.state().activeMessages), ids(rig.shown));
    EXPECT_EQ(rig.state().contentEpoch, before.contentEpoch) << "only the count was emitted";

    auto rows = WindowRig::rows(52);
    for (auto &m : rows) {
        if (m.localId == makeMessage(kBob, 49).localId) {
            m.body = QStringLiteral("edited");
            m.isEdited = true;
        }
    }
    rig.bloc->_applyMessagesWatch(rows);
    EXPECT_EQ(ids(rig.state().activeMessages), ids(rig.shown));
    // The window is newest first: index 0 is message 50 and index 1 is the edited 49.
    EXPECT_EQ(rig.state().activeMessages[1]->body, QStringLiteral("edited"));
    EXPECT_EQ(rig.state().messagesEpoch, before.messagesEpoch);
    // The edit repaints through the content epoch alone. The messages epoch stays, because no row
    // was added, and the two newer messages are still only counted.
    EXPECT_EQ(rig.state().contentEpoch, before.contentEpoch + 1);
    EXPECT_EQ(rig.state().anchoredNewCount, 2);
}

TEST(ChatWindowTest, RememberedWindows)
{
    BlocRig rig;
    rig.start();
    auto chat = [](int n) { return QStringLiteral("peer%1@localhost").arg(n); };
    // Sixty messages go in and the newest fifty are kept, 60 down to 11, so the first is still
    // message 60.
    rig.bloc->_rememberWindow(chat(0), refs(newestFirst(chat(0), 1, 60)));
    ASSERT_TRUE(rig.bloc->rememberedWindow(chat(0)));
    EXPECT_EQ(rig.bloc->rememberedWindow(chat(0))->size(), 50);
    EXPECT_EQ(rig.bloc->rememberedWindow(chat(0))->first()->localId, makeMessage(chat(0), 60).localId);

    // Chats 1..7 join chat 0, which makes eight remembered windows, with chat 0 the oldest at this
    // point.
    for (int n = 1; n < 8; ++n)
        rig.bloc->_rememberWindow(chat(n), refs(newestFirst(chat(n), 1, 3)));
    // Remembering chat 0 again makes it the most recent; the ninth chat then forgets chat 1.
    rig.bloc->_rememberWindow(chat(0), refs(newestFirst(chat(0), 1, 2)));
    rig.bloc->_rememberWindow(chat(8), refs(newestFirst(chat(8), 1, 3)));
    EXPECT_FALSE(rig.bloc->rememberedWindow(chat(1)));
    ASSERT_TRUE(rig.bloc->rememberedWindow(chat(0)));
    // The second window of chat 0 replaced the first, so its size is 2 and not 50.
    EXPECT_EQ(rig.bloc->rememberedWindow(chat(0))->size(), 2);
    for (int n = 2; n <= 8; ++n)
        EXPECT_TRUE(rig.bloc->rememberedWindow(chat(n))) << n;

    // A chat opened again shows its remembered window at once, before the store answers.
    rig.open(chat(0));
    // Takes the first state in which the chat is active, not the last one: the remembered messages
    // must already be there when the chat appears.
    const auto first = std::find_if(rig.states.begin(), rig.states.end(),
                                    [&](const ChatStatePtr &s) { return s->activeChatJid == chat(0); });
    ASSERT_NE(first, rig.states.end());
    EXPECT_EQ((*first)->activeMessages.size(), 2);
}

} // namespace
