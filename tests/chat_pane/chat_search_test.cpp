// The in-chat search panel over a real store: the pause before a search, stale answers, picking a hit, the
// hit rows, and the snippet around a match.
#include "pane_fixtures.h"

#include "data/local/chat_database.h"
#include "data/local/roster_order.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/vomo_chat_search.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QCoro/QCoroTimer>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Types into a search panel and compares the queries it sends, the hits it lists and the picks it
// reports with what a temporary database holds. The harness puts a callback between panel and
// database that records the query, runs it, and can hold the answer back for a set time. Picks and
// close requests return through two lambdas into fields the tests read. A test stores its messages
// first, then types, then waits for answered() before it looks at the hits. The snippet, haystack
// and label functions are called directly in the last test, without panel or database.
struct SearchHarness {
    explicit SearchHarness(const QString &chat = kPeer, const QString &title = QStringLiteral("Alice Liddell"))
    {
        // A failed open leaves db null, so the first test asserts it before store() dereferences
        // the pointer.
        db = runTask(ChatDatabase::open(dir.path(), QStringLiteral("search_test"))).value_or(nullptr);
        ChatPaneOps ops;
        ops.searchChatMessages = [this](QString jid, QString q) -> QCoro::Task<QList<ChatMessage>> {
            queries << q;
            // Read before the first suspension, so a change to delays affects later searches and
            // not the one already running.
            const int delay = delays.value(q, 0);
            // The database is asked before the wait. The answer is therefore fixed early and
            // merely delivered late, as a slow search would do.
            auto found = co_await db->searchChatMessages(jid, q);
            if (delay > 0) {
                QTimer t;
                t.setSingleShot(true);
                t.start(delay);
                co_await t;
            }
            co_return found;
        };
        model = new ChatPaneModel(chatState(chat), ops, &window);
        panel = new VomoChatSearchPanel(
            model, chat, title, isGroupChatJid(chat), [this] { ++closes; },
            [this](const ChatMessage &m) { picked << m.localId; }, &window);
        window.resize(520, 420);
        panel->setGeometry(0, 0, 520, 380);
        window.show();
    }
    void store(const MessageRef &m) { runTask(db->upsertMessage(*m)); }
    void type(const QString &text) { QTest::keyClicks(panel->field(), text); }
    // Meaningful only after typing: searching() turns true with the keystroke, before the query is
    // sent, so this wait covers the typing pause as well as the search. False means the 2 s ran
    // out.
    bool answered() { return waitUntil([&] { return !panel->searching(); }, 2s); }

    // Members are destroyed in reverse order, so the database goes before the directory it lives
    // in, and the window goes before the database and the lists that the lambdas write to.
    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
    QStringList queries;
    QHash<QString, int> delays;
    int closes = 0;
    QStringList picked;
    QWidget window;
    ChatPaneModel *model;
    VomoChatSearchPanel *panel;
};

TEST(ChatSearch, TypingPausesThenSearchesTheTrimmedText)
{
    SearchHarness h;
    ASSERT_TRUE(h.db);
    h.store(msg("a1", "Down the rabbit hole", at(9, 0, 2)));
    h.store(msg("a2", "The white rabbit is late", at(10, 0, 1), true));
    h.store(msg("a3", "Tea party", at(11, 0)));

    // The two bursts follow each other without a wait. The second has to restart the pause,
    // otherwise "ra" would appear in queries as well.
    h.type(QStringLiteral("ra"));
    h.type(QStringLiteral("bbit  "));
    EXPECT_TRUE(h.panel->searching());
    ASSERT_TRUE(h.answered());
    EXPECT_EQ(h.queries, QStringList{QStringLiteral("rabbit")}); // one search, for the last text, trimmed
    ASSERT_EQ(h.panel->hits().size(), 2);
    EXPECT_EQ(h.panel->hits()[0].localId, QStringLiteral("a2")); // newest first
    EXPECT_EQ(h.panel->hitsQuery(), QStringLiteral("rabbit"));
    EXPECT_TRUE(h.panel->resultsShown());

    // Own hits say "You", the peer's carry the peer title.
    EXPECT_EQ(h.panel->hitTexts(0).value(0), QStringLiteral("You"));
    // Index 0 of a row's texts is the sender and index 2 the snippet. Hit 1 is a1, the older
    // message, which came from the peer.
    EXPECT_EQ(h.panel->hitTexts(1).value(0), QStringLiteral("Alice Liddell"));
    EXPECT_TRUE(h.panel->hitTexts(1).value(2).contains(QStringLiteral("rabbit")));

    // Clearing the field empties the list at once, without a search.
    h.panel->field()->clear();
    EXPECT_TRUE(h.panel->hits().isEmpty());
    EXPECT_FALSE(h.panel->searching());
    EXPECT_FALSE(h.panel->resultsShown());
    // Leaves time for a search that the clearing might have started. The count must stay at the
    // one query for "rabbit".
    spinFor(200ms);
    EXPECT_EQ(h.queries.size(), 1);

    // A text nobody wrote: "No messages", no rows.
    h.type(QStringLiteral("dormouse"));
    ASSERT_TRUE(h.answered());
    EXPECT_TRUE(h.panel->hits().isEmpty());
    EXPECT_TRUE(h.panel->resultsShown());
    EXPECT_EQ(h.panel->hitRow(0), nullptr);
}

TEST(ChatSearch, AnAnswerForAnOlderTextIsDropped)
{
    SearchHarness h;
    h.store(msg("b1", "rabbit", at(9, 0)));
    h.store(msg("b2", "rabbits everywhere", at(9, 5)));
    h.delays.insert(QStringLiteral("rabbit"), 200);
    h.type(QStringLiteral("rabbit"));
    // The first query must really be under way before more is typed. Otherwise the "s" would just
    // restart the pause and there would be no old answer to drop.
    ASSERT_TRUE(waitUntil([&] { return h.queries.size() == 1; }, 1s));
    // The old answer is due about 200 ms after its query and the new one no sooner than 400 ms
    // after its own, so the look after 250 ms falls between them.
    h.delays.insert(QStringLiteral("rabbits"), 400);
    h.type(QStringLiteral("s"));
    // The first answer comes after the newer text was typed: it is not shown, the spinner stays.
    spinFor(250ms);
    EXPECT_TRUE(h.panel->searching());
    EXPECT_TRUE(h.panel->hits().isEmpty());
    ASSERT_TRUE(h.answered());
    // "rabbit" matches both messages and "rabbits" just b2, so a second hit here would mean that
    // the old answer got through.
    ASSERT_EQ(h.panel->hits().size(), 1);
    EXPECT_EQ(h.panel->hits()[0].localId, QStringLiteral("b2"));
    EXPECT_EQ(h.panel->hitsQuery(), QStringLiteral("rabbits"));
    EXPECT_EQ(h.panel->hits().size(), 1);
}

TEST(ChatSearch, ReturnPicksTheNewestHitAndHidesTheList)
{
    SearchHarness h;
    h.store(msg("c1", "see you at noon", at(9, 0)));
    h.store(msg("c2", "noon is fine", at(9, 1)));
    h.type(QStringLiteral("noon"));
    ASSERT_TRUE(h.answered());
    QTest::keyClick(h.panel->field(), Qt::Key_Return);
    EXPECT_EQ(h.picked, QStringList{QStringLiteral("c2")});
    EXPECT_TRUE(h.panel->listHidden());
    EXPECT_FALSE(h.panel->resultsShown());
    // Typing again shows the list.
    h.type(QStringLiteral(" "));
    EXPECT_FALSE(h.panel->listHidden());
    // A tap on a hit picks that one (the row goes away while it handles the tap).
    ASSERT_TRUE(h.answered());
    ASSERT_TRUE(h.panel->hitRow(1));
    spinFor(20ms); // laid out
    // Fetched right before the click and not used afterwards, because picking the hit may destroy
    // the row.
    QWidget *second = h.panel->hitRow(1);
    QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_EQ(h.picked, (QStringList{QStringLiteral("c2"), QStringLiteral("c1")})) << h.picked.join(",").toStdString();
    QTest::mouseClick(h.panel->closeButton(), Qt::LeftButton);
    EXPECT_EQ(h.closes, 1);
}

TEST(ChatSearch, AtMostFortyNewestAndRoomSendersAndForwardedBodies)
{
    SearchHarness h(kRoom, QStringLiteral("Team"));
    // Messages are one second apart, so r44 is the newest. Forty hits counted down from it end at
    // 44 - 39 = r5.
    for (int i = 0; i < 45; ++i) {
        auto m = msg(QStringLiteral("r%1").arg(i), QStringLiteral("deploy number %1").arg(i), at(8, 0) + i * 1000,
                     false, kRoom);
        // A MessageRef points to a const message, so the sender is set through a cast, before the
        // message is stored.
        std::const_pointer_cast<ChatMessage>(m)->fromJid = QStringLiteral("carol@example.org");
        h.store(m);
    }
    auto fwd = msg("f1", "look at this", at(12, 0), false, kRoom);
    std::const_pointer_cast<ChatMessage>(fwd)->fromJid = QStringLiteral("bob@example.org");
    // The word searched for later stands in the forwarded text and not in the body, so a hit
    // proves that both are searched.
    std::const_pointer_cast<ChatMessage>(fwd)->forwardBody = QStringLiteral("the migration finished");
    h.store(fwd);

    h.type(QStringLiteral("deploy"));
    ASSERT_TRUE(h.answered());
    ASSERT_EQ(h.panel->hits().size(), 40);
    EXPECT_EQ(h.panel->hits().first().localId, QStringLiteral("r44"));
    EXPECT_EQ(h.panel->hits().last().localId, QStringLiteral("r5"));
    EXPECT_EQ(h.panel->hitTexts(0).value(0), QStringLiteral("carol"));

    // setText replaces "deploy" in one step, where key clicks would have added to it.
    h.panel->field()->setText(QStringLiteral("migration"));
    ASSERT_TRUE(h.answered());
    ASSERT_EQ(h.panel->hits().size(), 1);
    EXPECT_EQ(h.panel->hitTexts(0).value(0), QStringLiteral("bob"));
    EXPECT_TRUE(h.panel->hitTexts(0).value(2).contains(QStringLiteral("the migration finished")));
}

TEST(ChatSearch, SnippetTable)
{
    // With 42 characters kept on either side, 18 of the 60 are cut at each end. The leading
    // ellipsis takes one position, so the match starts at 1 + 42 = 43 and ends before 49.
    const QString longText = QString(60, QLatin1Char('x')) + QStringLiteral("Needle") + QString(60, QLatin1Char('y'));
    struct Case {
        const char *name;
        QString text;
        QString query;
        // Empty when the query does not occur or is blank after trimming. The two numbers of a
        // snippet are the match's start and its exclusive end within the shortened text, not
        // within the original.
        std::optional<ChatSearchSnippet> expected;
    };
    const QList<Case> cases{
        {"start keeps its head", QStringLiteral("needle in a haystack"), QStringLiteral("needle"),
         ChatSearchSnippet{QStringLiteral("needle in a haystack"), 0, 6}},
        {"middle is cut on both sides", longText, QStringLiteral("needle"),
         ChatSearchSnippet{QStringLiteral("…") + QString(42, QLatin1Char('x')) + QStringLiteral("Needle") +
                               QString(42, QLatin1Char('y')) + QStringLiteral("…"),
                           43, 49}},
        {"query is trimmed and lines become blanks", QStringLiteral("one\ntwo needle"), QStringLiteral("  needle "),
         ChatSearchSnippet{QStringLiteral("one two needle"), 8, 14}},
        {"no match", QStringLiteral("haystack"), QStringLiteral("needle"), std::nullopt},
        {"blank query", QStringLiteral("haystack"), QStringLiteral("   "), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chatSearchSnippet(c.text, c.query), c.expected) << c.name;

    ChatMessage m;
    m.body = QStringLiteral("Have a look");
    m.forwardBody = QStringLiteral("Quarterly numbers");
    // The forwarded text is chosen when the query occurs there and not in the body. Case is
    // ignored, and the body is the fallback when neither contains the query.
    EXPECT_EQ(chatSearchHaystack(m, QStringLiteral("numbers")), QStringLiteral("Quarterly numbers"));
    EXPECT_EQ(chatSearchHaystack(m, QStringLiteral("LOOK")), QStringLiteral("Have a look"));
    EXPECT_EQ(chatSearchHaystack(m, QStringLiteral("absent")), QStringLiteral("Have a look"));
    // The label is derived from a prefix by dropping the colon and blank at its end, so it works
    // for a translated prefix too.
    EXPECT_EQ(chatSearchYouLabel(QStringLiteral("You: ")), QStringLiteral("You"));
    EXPECT_EQ(chatSearchYouLabel(QStringLiteral("Ви: ")), QStringLiteral("Ви"));
}

} // namespace
