// Live query and open costs of the store against the same statements on a raw SQLite connection.
#include "store_bench_support.h"

using namespace ostrel;
using namespace ostrel::bench;

namespace {

// Times two store operations and, in the same iteration, hand-written SQL for comparable work on
// the same database file through a raw connection. Only the store's time is set as the iteration
// time; both sums go to reportRatio at the end. One benchmark writes into the shared BigStore,
// waits for a watch to deliver the new row and finally deletes what it added. The other fills a
// temporary store once, then opens and closes it repeatedly.
constexpr int kConversations = 2000;
// With 2,000 conversations this gives 20,000 messages.
constexpr int kMessagesPerConversation = 10;

void BM_WatchMessagesRequeryAfterWrite(benchmark::State &state)
{
    BigStore &big = BigStore::instance();
    ChatDatabase &db = *big.db;
    auto watch = db.watchMessages(kBigChat);
    int deliveries = 0;
    QString newestId;
    QObject::connect(watch.get(), &MessagesWatch::messagesChanged, [&](const QList<ChatMessage> &rows) {
        ++deliveries;
        newestId = rows.isEmpty() ? QString() : rows.first().localId;
    });
    // The first result must arrive before the loop, or it could be counted as the answer to the
    // first write.
    waitFor([&] { return deliveries > 0; });

    RawSqlite raw(ChatDatabase::databasePath(db.directory(), db.name()));
    const auto &schema = chatMessageSchema();
    // Both statements are prepared once, so the raw figure holds no SQL parsing.
    sqlite3_stmt *insert = raw.prepare(schema.insertSql());
    sqlite3_stmt *select = raw.prepare(schema.selectAll()
                                       + " WHERE chatJid = ? AND isRetracted = 0 ORDER BY timestamp DESC, localId DESC "
                                         "LIMIT 40");
    double oursTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        // The timestamp grows with big.next, so the new message sorts ahead of the ones added
        // before it and becomes the first row of the watch.
        ChatMessage m = benchMessage(kBigChat, big.next, 1'700'000'000'000 + big.next);
        ++big.next;
        // Taken before the write, so a delivery that arrives while the write is still being
        // awaited counts too.
        const int before = deliveries;
        const auto t0 = Clock::now();
        auto body = [m](SqliteDb &sql) mutable { putRecord(sql, chatMessageSchema(), m); };
        (void)run(db._writeTxn(std::move(body)));
        // The count alone could be met by a delivery that does not yet hold this message, so the
        // newest id must match as well.
        waitFor([&] { return deliveries > before && newestId == m.localId; });
        const double ours = micros(Clock::now() - t0);
        // The library expects seconds: 2,500 microseconds become 0.0025.
        state.SetIterationTime(ours / 1e6);
        oursTotal += ours;

        // The same write and re-query, straight on SQLite.
        ChatMessage r = benchMessage(kBigChat, big.next, 1'700'000'000'000 + big.next);
        // The raw row uses up a number too, so the store's next message is newer than it.
        ++big.next;
        const QByteArray chat = kBigChat.toUtf8();
        const auto t1 = Clock::now();
        raw.exec("BEGIN IMMEDIATE");
        sqlite3_bind_null(insert, 1);
        // These parameter numbers depend on the column order in insertSql() and must follow any
        // change to it. Parameters left unbound are stored as NULL.
        sqlite3_bind_text(insert, 14 + 1, chat.constData(), int(chat.size()), SQLITE_TRANSIENT); // chatJid
        const QByteArray lid = r.localId.toUtf8();
        sqlite3_bind_text(insert, 26 + 2, lid.constData(), int(lid.size()), SQLITE_TRANSIENT);   // localId
        sqlite3_bind_int64(insert, 36 + 2, r.timestamp);                                        // timestamp
        // Bound explicitly because a NULL would fail the isRetracted = 0 condition of the select.
        sqlite3_bind_int64(insert, 25 + 2, 0);                                                  // isRetracted
        sqlite3_step(insert);
        sqlite3_reset(insert);
        raw.exec("COMMIT");
        sqlite3_bind_text(select, 1, chat.constData(), int(chat.size()), SQLITE_TRANSIENT);
        benchmark::DoNotOptimize(RawSqlite::drain(select));
        rawTotal += micros(Clock::now() - t1);
    }
    reportRatio(state, oursTotal, rawTotal);
    // Keep the big store's chat as it was for later runs.
    (void)run(db._writeTxn([](SqliteDb &sql) {
        // Catches the rows of both sides, in whichever chat. The limit equals the timestamp base
        // used in the loop, so the two must change together.
        sql.prepare("DELETE FROM ChatMessage WHERE timestamp >= 1700000000000").run();
    }));
}
// The fixed count makes the library run the function once instead of repeating it with growing
// counts; 30 iterations add 60 rows.
BENCHMARK(BM_WatchMessagesRequeryAfterWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The store is filled and closed in its own block, so the timed opens start from a finished file.
void BM_OpenWithBackfill(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString name = QStringLiteral("ostrel_v2_bench_open");
    {
        auto db = run(ChatDatabase::open(dir.path(), name));
        auto body = [](SqliteDb &sql) {
            for (int c = 0; c < kConversations; ++c) {
                ChatSession s;
                s.remoteJid = QStringLiteral("c%1@bench").arg(c);
                s.displayName = QStringLiteral("c%1").arg(c);
                s.lastActivityAt = c;
                putRecord(sql, chatSessionSchema(), s);
                for (int i = 0; i < kMessagesPerConversation; ++i) {
                    // The timestamp restarts at 0 in each conversation, so message 9 is its
                    // newest, while the running number stays distinct: conversation 3, message 4
                    // gets 34.
                    ChatMessage m = benchMessage(s.remoteJid, c * kMessagesPerConversation + i, i);
                    putRecord(sql, chatMessageSchema(), m);
                }
            }
        };
        (void)run(db->_writeTxn(std::move(body)));
        run(db->close());
    }
    const QString path = ChatDatabase::databasePath(dir.path(), name);
    double oursTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto db = run(ChatDatabase::open(dir.path(), name));
        run(db->close()); // waits for the backfill
        // Destroying the object belongs to the measured cost and happens before the raw connection
        // opens the file.
        db.reset();
        const double ours = micros(Clock::now() - t0);
        state.SetIterationTime(ours / 1e6);
        oursTotal += ours;

        const auto t1 = Clock::now();
        {
            RawSqlite raw(path);
            const auto &sessions = chatSessionSchema();
            const auto &messages = chatMessageSchema();
            // Prepared anew in each iteration, since setting up the statements is part of what an
            // open costs.
            sqlite3_stmt *all = raw.prepare(sessions.selectAll() + " ORDER BY id");
            sqlite3_stmt *newest = raw.prepare(messages.selectAll()
                                               + " WHERE chatJid = ? ORDER BY timestamp DESC, localId DESC LIMIT 1");
            sqlite3_stmt *update = raw.prepare("UPDATE ChatSession SET lastMessage = ?, lastMessageFromMe = ?, "
                                               "lastMessageForwarded = ?, lastMessageReactions = ? WHERE id = ?");
            raw.exec("UPDATE ChatSession SET chatState = NULL WHERE chatState = 'composing'");
            raw.exec("BEGIN IMMEDIATE");
            // The updates leave id alone, the column this walk is ordered by, so they cannot move
            // a session within it.
            while (sqlite3_step(all) == SQLITE_ROW) {
                const qint64 id = sqlite3_column_int64(all, 0);
                // Column numbers here and below count from 0 in the order of selectAll() and must
                // follow the schema.
                const auto *jid = reinterpret_cast<const char *>(sqlite3_column_text(all, 15));
                sqlite3_bind_text(newest, 1, jid, -1, SQLITE_TRANSIENT);
                if (sqlite3_step(newest) == SQLITE_ROW) {
                    const auto *body = reinterpret_cast<const char *>(sqlite3_column_text(newest, 10));
                    // A NULL body arrives as a null pointer, which SQLite binds as NULL.
                    sqlite3_bind_text(update, 1, body, -1, SQLITE_TRANSIENT);
                    sqlite3_bind_int64(update, 2, sqlite3_column_int64(newest, 24));
                    sqlite3_bind_int64(update, 3, 0);
                    sqlite3_bind_null(update, 4);
                    sqlite3_bind_int64(update, 5, id);
                    sqlite3_step(update);
                    sqlite3_reset(update);
                }
                // Needed whether or not a message was found: SQLite refuses to bind to a statement
                // that has been stepped and not reset.
                sqlite3_reset(newest);
            }
            sqlite3_reset(all);
            raw.exec("COMMIT");
        }
        rawTotal += micros(Clock::now() - t1);
    }
    reportRatio(state, oursTotal, rawTotal);
}
BENCHMARK(BM_OpenWithBackfill)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
