/*
 * Tests the search behind the new-chat dialog and then the dialog itself, first with a fake
 * directory and at the end against a real Prosody server. Typed text passes through a debounce to
 * a search function that answers asynchronously, and replies have to be matched to the latest
 * query. The dialog is awaited as a coroutine: the tests start it, wait until it is on screen,
 * drive it with keys and clicks, and then wait for its result. These waits keep the event loop
 * running, without which neither timers nor coroutines would advance.
 */
#include "presentation/roster/vomo_new_chat_dialog.h"

#include "data/local/chat_database.h"
#include "data/network/presence/user_directory.h"
#include "network/service_harness.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A directory that answers after a delay the test chooses per query, and records what it was asked.
struct FakeDirectory {
    // Filled before the delay starts, so a test can tell that a query was sent while its reply is
    // still pending.
    QStringList asked;
    // Keyed by the exact query; a query without an entry is answered after 10 ms.
    QHash<QString, int> delayMs;
    NewChatSearch::SearchFn fn()
    {
        // The query is taken by value because the coroutine goes on after the caller's argument is
        // gone. The directory is reached through a captured pointer, so it has to outlive the
        // searches; it is used only before the wait, and the reply is built from the query alone.
        return [this](QString q) -> QCoro::Task<QList<SearchResult>> {
            asked << q;
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(delayMs.value(q, 10));
            co_await timer;
            co_return QList<SearchResult>{{q + QStringLiteral("@example.org"), q.toUpper()}};
        };
    }
};

// The dialog on screen (a closed one may linger until its deferred deletion).
VomoNewChatDialog *openDialog(QWidget &window)
{
    for (auto *d : window.findChildren<VomoNewChatDialog *>())
        if (d->isVisible())
            return d;
    return nullptr;
}

TEST(NewChatSearch, DebouncesAndKeepsOnlyTheLastReply)
{
    FakeDirectory dir;
    NewChatSearch search(dir.fn());

    // One character: nothing is sent, no progress, no "No matching users".
    search.onChanged(QStringLiteral("a"));
    // Waits past the debounce, so an empty list means that the query was held back and not merely
    // late.
    test::spinFor(NewChatSearch::kDebounceMs * 1ms + 100ms);
    EXPECT_TRUE(dir.asked.isEmpty());
    EXPECT_FALSE(search.searching());
    EXPECT_FALSE(search.showsNoMatches());

    // "ab" then "abc" within the debounce: one search, for "abc".
    search.onChanged(QStringLiteral("ab"));
    // This pause has to stay shorter than the debounce; otherwise "ab" would be sent too and the
    // list below would have two entries.
    test::spinFor(100ms);
    search.onChanged(QStringLiteral("abc"));
    EXPECT_TRUE(test::waitUntil([&] { return !search.results().isEmpty(); }, 2s));
    EXPECT_EQ(dir.asked, QStringList{QStringLiteral("abc")});

    // A trailing blank sends the same query again without the progress bar.
    dir.asked.clear();
    // Records the flag at each change signal, since a progress bar that came and went would be
    // missed by a single check at the end.
    QList<bool> searchingSeen;
    QObject::connect(&search, &NewChatSearch::changed, [&] { searchingSeen << search.searching(); });
    search.onChanged(QStringLiteral("abc "));
    EXPECT_TRUE(test::waitUntil([&] { return dir.asked.size() == 1; }, 2s));
    EXPECT_FALSE(searchingSeen.contains(true));

    // A slow reply for "ab" that lands after "abcd" was sent is dropped.
    dir.asked.clear();
    dir.delayMs[QStringLiteral("ab")] = 700;
    search.onChanged(QStringLiteral("ab"));
    // Waits until "ab" has really been sent. Without this the debounce would swallow it, as it did
    // above, and there would be no late reply to drop.
    ASSERT_TRUE(test::waitUntil([&] { return dir.asked.size() == 1; }, 2s));
    search.onChanged(QStringLiteral("abcd"));
    ASSERT_TRUE(test::waitUntil([&] { return !search.searching() && search.lastQuery() == QStringLiteral("abcd") &&
                                             !search.results().isEmpty(); },
                                2s));
    // "ab" answers 700 ms after it was sent, so after 900 ms more its reply has certainly landed
    // and could have overwritten the results.
    test::spinFor(900ms);
    ASSERT_EQ(search.results().size(), 1);
    EXPECT_EQ(search.results()[0].jid, QStringLiteral("abcd@example.org"));

    // Back to one character: no results, no progress; the last query stays.
    search.onChanged(QStringLiteral("x"));
    test::spinFor(400ms);
    EXPECT_TRUE(search.results().isEmpty());
    EXPECT_FALSE(search.searching());
    EXPECT_EQ(search.lastQuery(), QStringLiteral("abcd"));
    // The text is one character and the results are empty, just as at the start, yet the message
    // shows now. The difference is that a query has been sent before.
    EXPECT_TRUE(search.showsNoMatches());

    // After closing, a pending reply changes nothing.
    dir.delayMs[QStringLiteral("late")] = 300;
    search.onChanged(QStringLiteral("late"));
    ASSERT_TRUE(test::waitUntil([&] { return dir.asked.contains(QStringLiteral("late")); }, 2s));
    search.dispose();
    // The reply is due 300 ms after the query was sent, so it arrives within this wait and finds
    // the search disposed.
    test::spinFor(500ms);
    EXPECT_TRUE(search.results().isEmpty());
}

TEST(NewChatDialog, StartReturnsTheTrimmedTextAndCancelNothing)
{
    QWidget window;
    window.resize(900, 700);
    window.show();
    FakeDirectory dir;
    // The outer optional tells whether the dialog has finished, the inner one what it returned: no
    // value for cancel, and a text, perhaps empty, for start.
    std::optional<std::optional<QString>> result;
    // The lambda needs a name and has to live as long as the coroutine, because its captures stay
    // in the lambda object and are read again after the wait.
    auto run = [&]() -> QCoro::Task<> {
        auto pending = showVomoNewChatDialog(&window, dir.fn());
        result = co_await std::move(pending);
    };
    auto task = run();
    VomoNewChatDialog *dialog = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (dialog = openDialog(window)) != nullptr; }, 2s));
    QTest::keyClicks(dialog->field(), QStringLiteral("  bob  "));
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }, 2s));
    // The dialog must be gone from the screen before the next round, or openDialog could return
    // this one instead of the new one.
    ASSERT_TRUE(test::waitUntil([&] { return openDialog(window) == nullptr; }, 2s));
    EXPECT_EQ(*result, QStringLiteral("bob"));

    result.reset();
    auto again = run();
    ASSERT_TRUE(test::waitUntil([&] { return (dialog = openDialog(window)) != nullptr; }, 2s));
    auto *start = dialog->findChild<QWidget *>(QStringLiteral("start"));
    ASSERT_NE(start, nullptr);
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }, 2s));
    ASSERT_TRUE(test::waitUntil([&] { return openDialog(window) == nullptr; }, 2s));
    // A missing value does not compare equal to an empty string, so this also proves that start
    // was not taken for cancel.
    EXPECT_EQ(*result, QString()); // an empty text: the shell creates nothing

    result.reset();
    auto third = run();
    ASSERT_TRUE(test::waitUntil([&] { return (dialog = openDialog(window)) != nullptr; },
                                2s));
    QTest::mouseClick(dialog->findChild<QWidget *>(QStringLiteral("cancel")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }, 2s));
    ASSERT_TRUE(test::waitUntil([&] { return openDialog(window) == nullptr; }, 2s));
    EXPECT_FALSE(result->has_value());
}

// The server's user directory: a search for a seeded vCard lists the user, a click picks its address.
TEST(NewChatDialogDirectory, FindsAUserOnTheServer)
{
    auto &server = test::ProsodyServer::shared();
    ASSERT_TRUE(server.running()) << server.error().toStdString();
    const QString vcards = server.runDir() + QStringLiteral("/data/localhost/vcard");
    ASSERT_TRUE(QDir().mkpath(vcards));
    QFile card(vcards + QStringLiteral("/bob.dat"));
    ASSERT_TRUE(card.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Prosody's file storage keeps each record as a Lua table, in a file named after the user. The
    // card is written before the client connects, so it is in place when the search runs.
    card.write("return {\n  [\"name\"] = \"vCard\"; [\"attr\"] = { [\"xmlns\"] = \"vcard-temp\"; };\n"
               "  [1] = { [\"name\"] = \"FN\"; [\"attr\"] = {}; [1] = \"Bob Builder\"; };\n"
               "  [2] = { [\"name\"] = \"NICKNAME\"; [\"attr\"] = {}; [1] = \"bobby\"; };\n};\n");
    card.close();

    test::ServiceRig rig(test::prosodyRig(server));
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));

    QWidget window;
    window.resize(900, 700);
    window.show();
    std::optional<std::optional<QString>> result;
    auto run = [&]() -> QCoro::Task<> {
        auto pending = showVomoNewChatDialog(&window, [&rig](QString q) { return rig.service->searchUsers(q); });
        result = co_await std::move(pending);
    };
    auto task = run();
    VomoNewChatDialog *dialog = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (dialog = openDialog(window)) != nullptr; }, 2s));
    QTest::keyClicks(dialog->field(), QStringLiteral("bob"));
    // Allows far more time than the fake directory needs, because the debounce is followed by a
    // real exchange with the server.
    ASSERT_TRUE(test::waitUntil([&] { return !dialog->resultRows().isEmpty(); }, 10s));
    EXPECT_FALSE(dialog->progressShown());
    QTest::mouseClick(dialog->resultRows().first(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }, 2s));
    ASSERT_TRUE(test::waitUntil([&] { return openDialog(window) == nullptr; }, 2s));
    // The typed text was just "bob"; the full address shows that the result comes from the clicked
    // row and not from the field.
    EXPECT_EQ(*result, QStringLiteral("bob@localhost"));

    // A query nobody matches shows "No matching users".
    result.reset();
    auto again = run();
    ASSERT_TRUE(test::waitUntil([&] { return (dialog = openDialog(window)) != nullptr; },
                                2s));
    QTest::keyClicks(dialog->field(), QStringLiteral("nobody-by-this-name"));
    // Waits for the message itself, since an empty list is also what the dialog has before any
    // reply and would prove nothing.
    ASSERT_TRUE(test::waitUntil([&] { return dialog->noMatchesShown(); }, 10s));
    EXPECT_TRUE(dialog->resultRows().isEmpty());
}

} // namespace
} // namespace ostrel
