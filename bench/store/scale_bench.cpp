// The store at scale, each against its baseline in the same run: an archive catch-up, import against export,
// search across a million messages, a streamed export's memory, and live re-queries driven by message writes.
#include "store_bench_support.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

using namespace ostrel;
using namespace ostrel::bench;

namespace {

std::vector<QString> peers(int n, const char *prefix = "peer")
{
    std::vector<QString> out;
    for (int i = 0; i < n; ++i)
        out.push_back(QStringLiteral("%1%2@bench").arg(QLatin1String(prefix)).arg(i));
    return out;
}

// A raw connection prepared with the statements of the store's write and lookup paths.
struct RawStore {
    // Declared ahead of the statements because the constructor prepares them on this one
    // connection. insertMessage depends on that as well, since SQLite keeps last_insert_rowid()
    // per connection.
    RawSqlite raw;
    sqlite3_stmt *byLocalId, *byStanzaId, *pending, *insert, *index, *latest, *session, *updateSession,
        *insertSession, *allSessions, *top40;

    explicit RawStore(const QString &path) : raw(path)
    {
        const auto &m = chatMessageSchema();
        const auto &s = chatSessionSchema();
        byLocalId = raw.prepare(m.selectAll() + " " + lookup::kByLocalId);
        byStanzaId = raw.prepare(m.selectAll() + " " + lookup::kByStanzaId);
        pending = raw.prepare(m.selectAll() + " " + lookup::kPendingOutgoing);
        insert = raw.prepare(m.insertSql());
        // Takes its rowid from the insert run just before it, so no other insert may come between
        // the two, or the text would be filed under the wrong row.
        index = raw.prepare("INSERT INTO ChatMessageSearch (rowid, body, forwardBody, attachmentUrl) "
                            "VALUES (last_insert_rowid(), ?, ?, ?)");
        // IFNULL counts a null isRetracted as not retracted, and localId settles ties between
        // equal timestamps.
        latest = raw.prepare(m.selectAll()
                             + " WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0 ORDER BY timestamp DESC, "
                               "localId DESC LIMIT 1");
        session = raw.prepare(s.selectAll() + " WHERE remoteJid = ? LIMIT 1");
        // unreadCount takes an increment while the other two columns are replaced: a stored 7 and
        // a bound 40 give 47.
        updateSession = raw.prepare("UPDATE ChatSession SET lastActivityAt = ?, lastMessage = ?, unreadCount = "
                                    "unreadCount + ? WHERE id = ?");
        insertSession = raw.prepare("INSERT INTO ChatSession (remoteJid, displayName, lastActivityAt, lastMessage, "
                                    "unreadCount) VALUES (?, ?, ?, ?, ?)");
        allSessions = raw.prepare(s.selectAll() + " ORDER BY lastActivityAt DESC, id ASC");
        top40 = raw.prepare(m.selectAll()
                            + " WHERE chatJid = ? AND IFNULL(isRetracted, 0) = 0 ORDER BY timestamp DESC, localId "
                              "DESC LIMIT 40");
    }
    static void text(sqlite3_stmt *st, int i, const QString &v)
    {
        // u dies when this function returns, while the statement runs later, so SQLITE_TRANSIENT
        // makes SQLite take its own copy of the bytes.
        const QByteArray u = v.toUtf8();
        sqlite3_bind_text(st, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
    }
    int lookup(sqlite3_stmt *st, const QString &a)
    {
        // Binds parameter 1 alone. A statement with a second parameter, such as pending, needs it
        // bound before the call, because drain runs the query at once.
        text(st, 1, a);
        return RawSqlite::drain(st);
    }
    void insertMessage(const ChatMessage &msg)
    {
        // Every column bound, as the store binds a whole record.
        sqlite3_bind_null(insert, 1);
        // Parameter 1 is already null, so the schema's fields start at 2 and i goes up by one for
        // each, whichever branch binds it. The order of the fields must match the parameters of
        // insertSql().
        int i = 2;
        for (const auto &f : chatMessageSchema().fields) {
            // visit hands over the member pointer the field holds, and if constexpr keeps the
            // binding that fits its type. A type with no branch falls to the last else and is
            // written as null, so a new kind of field needs a branch of its own.
            std::visit(
                [&](auto member) {
                    using M = decltype(member);
                    if constexpr (std::is_same_v<M, QString ChatMessage::*>)
                        text(insert, i, msg.*member);
                    else if constexpr (std::is_same_v<M, std::optional<QString> ChatMessage::*>) {
                        // An empty optional is bound to null explicitly: sqlite3_reset keeps old
                        // bindings, so the previous message's value would otherwise be written
                        // again.
                        if (msg.*member)
                            text(insert, i, *(msg.*member));
                        else
                            sqlite3_bind_null(insert, i);
                    } else if constexpr (std::is_same_v<M, qint64 ChatMessage::*>)
                        sqlite3_bind_int64(insert, i, msg.*member);
                    else if constexpr (std::is_same_v<M, std::optional<qint64> ChatMessage::*>) {
                        if (msg.*member)
                            sqlite3_bind_int64(insert, i, *(msg.*member));
                        else
                            sqlite3_bind_null(insert, i);
                    } else if constexpr (std::is_same_v<M, bool ChatMessage::*>)
                        sqlite3_bind_int64(insert, i, (msg.*member) ? 1 : 0);
                    else
                        sqlite3_bind_null(insert, i);
                },
                f.member);
            ++i;
        }
        sqlite3_step(insert);
        sqlite3_reset(insert);
        // The search index is part of the store's work.
        text(index, 1, msg.body);
        sqlite3_bind_null(index, 2);
        sqlite3_bind_null(index, 3);
        sqlite3_step(index);
        sqlite3_reset(index);
    }
    // The conversation follows the chat's newest message.
    void touchSession(const QString &chat, qint64 unread)
    {
        // Has to run after the chat's inserts so that the newest row is already there. If the chat
        // has no row, the preview stays empty and the time 0. unread is added to the count of an
        // existing conversation and is the starting count of a new one.
        text(latest, 1, chat);
        QByteArray preview;
        qint64 time = 0;
        if (sqlite3_step(latest) == SQLITE_ROW) {
            // Columns are read by their position in selectAll(), 10 for the preview and 37 for the
            // time, so a field added ahead of them moves both numbers. The text is copied because
            // SQLite's pointer is no longer valid after the reset below.
            preview = reinterpret_cast<const char *>(sqlite3_column_text(latest, 10));
            time = sqlite3_column_int64(latest, 37);
        }
        sqlite3_reset(latest);
        text(session, 1, chat);
        if (sqlite3_step(session) == SQLITE_ROW) {
            const qint64 id = sqlite3_column_int64(session, 0);
            sqlite3_reset(session);
            sqlite3_bind_int64(updateSession, 1, time);
            sqlite3_bind_text(updateSession, 2, preview.constData(), int(preview.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(updateSession, 3, unread);
            sqlite3_bind_int64(updateSession, 4, id);
            sqlite3_step(updateSession);
            sqlite3_reset(updateSession);
        } else {
            sqlite3_reset(session);
            text(insertSession, 1, chat);
            // A new conversation is named by the part before the first @, so friend7@bench becomes
            // friend7.
            text(insertSession, 2, chat.section(QLatin1Char('@'), 0, 0));
            sqlite3_bind_int64(insertSession, 3, time);
            sqlite3_bind_text(insertSession, 4, preview.constData(), int(preview.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insertSession, 5, unread);
            sqlite3_step(insertSession);
            sqlite3_reset(insertSession);
        }
    }
};

// A fresh store file with the store's schema, for a raw connection of its own.
QString freshStoreFile(const QString &dir, const QString &name)
{
    auto db = run(ChatDatabase::open(dir, name));
    run(db->close());
    return ChatDatabase::databasePath(dir, name);
}

// ---- Catch-up: 10,000 archived messages over 50 chats in pages of 50, 200 cursors, the chat list watched.

constexpr int kCatchUpMessages = 10'000;
// 10,000 messages in pages of 50 make 200 pages, dealt to the 50 chats in turn, so each chat gets
// 4 pages, or 200 messages. The final wait for the chat list relies on each chat getting at least
// one.
constexpr int kCatchUpChats = 50;
constexpr int kPage = 50;
constexpr int kCursors = 200;

// Timestamps step by one second with n, so a higher n is newer. An n divisible by 5 is outgoing,
// which makes 10 outgoing and 40 incoming messages in a page of 50. Both sides and the final check
// call this with the same numbers to get matching messages.
ChatMessage archived(const QString &chat, qint64 n)
{
    ChatMessage m = benchMessage(chat, n, 1'650'000'000'000 + n * 1000);
    m.stanzaId = QStringLiteral("arch-%1").arg(n);
    m.isOutgoing = n % 5 == 0;
    if (m.isOutgoing) {
        m.fromJid = QStringLiteral("me@bench");
        m.toJid = chat;
    }
    return m;
}

void BM_CatchUpThroughStore(benchmark::State &state)
{
    const std::vector<QString> chats = peers(kCatchUpChats, "friend");
    double oursTotal = 0, rawTotal = 0;
    qint64 round = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        auto db = run(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_bench_catchup")));
        // The cursors and the deletion mark below are in place before the clock starts, so the
        // store carries them through the catch-up without their writes being timed.
        for (int c = 0; c < kCursors; ++c) {
            MamCursor cursor;
            cursor.tailTs = c;
            cursor.addCover(c, c + 1000);
            run(db->setMamCursor(QStringLiteral("cursor%1@bench").arg(c), cursor));
        }
        run(db->markConversationDeleted(QStringLiteral("gone@bench"), 5, std::nullopt));
        auto watch = db->watchSessions();
        QList<ChatSession> roster;
        QObject::connect(watch.get(), &SessionsWatch::sessionsChanged,
                         [&](const QList<ChatSession> &list) { roster = list; });
        const qint64 base = round * kCatchUpMessages;
        ++round;

        const auto t0 = Clock::now();
        // Each page is looked up first and then written as one batch. The messages are built
        // inside the timed part here and in the raw loop, so that cost falls on both sides.
        for (int p = 0; p < kCatchUpMessages / kPage; ++p) {
            const QString &chat = chats[size_t(p) % chats.size()];
            QList<ArchiveLookup> lookups;
            QList<ArchiveUpsert> items;
            for (int i = 0; i < kPage; ++i) {
                const ChatMessage m = archived(chat, base + qint64(p) * kPage + i);
                lookups.append({m.chatJid, m.timestamp, m.localId, *m.stanzaId, m.isOutgoing, m.body});
                items.append({m, m.isOutgoing ? 0 : 1});
            }
            benchmark::DoNotOptimize(run(db->lookupArchivePage(lookups)));
            benchmark::DoNotOptimize(run(db->upsertArchiveBatch(items)));
        }
        const qint64 lastTime = archived(chats.back(), base + kCatchUpMessages - 1).timestamp;
        // The last page is p = 199, and 199 % 50 = 49 is chats.back(), so that chat holds the
        // newest message and must reach the top. Waiting inside the timed part counts the delivery
        // of the chat list as the store's work.
        waitFor([&] { return roster.size() == kCatchUpChats && roster.first().lastActivityAt == lastTime; });
        const double ours = micros(Clock::now() - t0);
        oursTotal += ours;
        state.SetIterationTime(ours / 1e6);
        run(db->close());

        // The same store work in raw SQL on a file of its own.
        RawStore raw(freshStoreFile(dir.path(), QStringLiteral("ostrel_v2_bench_catchup_raw")));
        const auto t1 = Clock::now();
        for (int p = 0; p < kCatchUpMessages / kPage; ++p) {
            const QString &chat = chats[size_t(p) % chats.size()];
            std::vector<ChatMessage> page;
            for (int i = 0; i < kPage; ++i)
                page.push_back(archived(chat, base + qint64(p) * kPage + i));
            for (const ChatMessage &m : page) {
                // These lookups run outside the transaction, as the counterpart of
                // lookupArchivePage; the ones after BEGIN IMMEDIATE belong to the write itself.
                raw.lookup(raw.byLocalId, m.localId);
                if (m.isOutgoing) {
                    RawStore::text(raw.pending, 2, m.body);
                    raw.lookup(raw.pending, m.chatJid);
                }
                raw.lookup(raw.byStanzaId, *m.stanzaId);
            }
            raw.raw.exec("BEGIN IMMEDIATE");
            qint64 unread = 0;
            for (const ChatMessage &m : page) {
                raw.lookup(raw.byLocalId, m.localId);
                raw.lookup(raw.byStanzaId, *m.stanzaId);
                raw.insertMessage(m);
                unread += m.isOutgoing ? 0 : 1;
            }
            // One call does for the page because its 50 messages share a chat, and it follows the
            // inserts so that latest finds the new row.
            raw.touchSession(chat, unread);
            raw.raw.exec("COMMIT");
            // The whole chat list is read again after each page, 200 times a round, as the
            // counterpart of the watched list.
            benchmark::DoNotOptimize(RawSqlite::drain(raw.allSessions));
        }
        rawTotal += micros(Clock::now() - t1);
    }
    reportRatio(state, oursTotal, rawTotal);
}
BENCHMARK(BM_CatchUpThroughStore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Import of one chat against the export of the same data.

void BM_ImportAgainstExport(benchmark::State &state)
{
    // The source store is filled once and exported again in each iteration. Each import goes to a
    // store of its own, named by round, so it does not meet rows from an earlier one. The
    // iteration time is the import alone.
    const qint64 n = state.range(0);
    QTemporaryDir dir;
    auto source = run(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_bench_export_src")));
    bulkInsert(*source, 0, n, {QStringLiteral("one@bench")});
    double exportTotal = 0, importTotal = 0;
    int round = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const QByteArray doc = run(source->exportBackupJson());
        exportTotal += micros(Clock::now() - t0);

        auto target = run(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_bench_import_%1").arg(round++)));
        const auto t1 = Clock::now();
        const int written = run(target->importBackupJson(doc));
        const double imported = micros(Clock::now() - t1);
        importTotal += imported;
        state.SetIterationTime(imported / 1e6);
        run(target->close());
        // With a different row count the ratio would compare unequal work. SkipWithError marks the
        // run as failed but does not leave the loop, so break is needed.
        if (written != n) {
            state.SkipWithError("import wrote a different number of rows");
            break;
        }
    }
    // Totals are in microseconds: with 2 iterations, n = 10,000 and importTotal = 3,000,000,
    // import_ms is 1,500 and import_us_per_row is 150.
    const double iterations = double(state.iterations());
    state.counters["import_ms"] = importTotal / iterations / 1000;
    state.counters["export_ms"] = exportTotal / iterations / 1000;
    state.counters["import_us_per_row"] = importTotal / iterations / double(n);
    state.counters["ratio_import_vs_export"] = importTotal / exportTotal;
    run(source->close());
}
BENCHMARK(BM_ImportAgainstExport)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// ---- Search across chats over a million messages.

constexpr qint64 kMillion = 1'000'000;
// The list must keep 16 entries, because MillionStore picks words with % 16, / 16 and / 256.
const char *const kWords[] = {"Привет", "встреча", "coffee", "report", "завтра", "deadline", "ПОГОДА", "photo",
                              "ticket", "погулять", "invoice", "garden", "Київ", "лето", "concert", "keys"};

struct MillionStore {
    QTemporaryDir dir;
    std::unique_ptr<ChatDatabase> db;

    MillionStore()
    {
        db = run(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_bench_million")));
        const std::vector<QString> chats = peers(200, "contact");
        // The million rows share one transaction, so there is one commit instead of a million.
        // chats is captured by value, so body still has its list after it is moved.
        auto body = [chats](SqliteDb &sql) {
            for (qint64 i = 0; i < kMillion; ++i) {
                // The words follow the base-16 digits of i. For i = 777,777 the indexes are 1, 3
                // and 14, giving "777777 встреча about the report on concert". As 200 and 16 share
                // the factor 8, a chat has just two possible first words: contact5 opens with
                // deadline (i = 5) or лето (i = 205).
                ChatMessage m = benchMessage(chats[size_t(i) % chats.size()], i, 1'600'000'000'000 + i);
                m.body = QString::fromUtf8("%1 %2 about the %3 on %4")
                             .arg(i)
                             .arg(QString::fromUtf8(kWords[i % 16]), QString::fromUtf8(kWords[(i / 16) % 16]),
                                  QString::fromUtf8(kWords[(i / 256) % 16]));
                putRecord(sql, chatMessageSchema(), m);
            }
        };
        (void)run(db->_writeTxn(std::move(body)));
        run(db->indexPendingSearchText()); // the pass that runs once writes pause
    }
    static MillionStore &instance()
    {
        // Built on the first call and kept until the process ends, so the rows are written once
        // for the search benchmarks, which read them and add none. Callers fetch the instance
        // before sampling, which keeps the build out of the latencies.
        static MillionStore store;
        return store;
    }
};

void reportPercentiles(benchmark::State &state, const std::vector<double> &sorted)
{
    // Expects microseconds in ascending order and reports milliseconds; the maximum is simply the
    // last element, or 0 for an empty list.
    state.counters["p50_ms"] = quantile(sorted, 0.50) / 1000;
    state.counters["p90_ms"] = quantile(sorted, 0.90) / 1000;
    state.counters["max_ms"] = sorted.empty() ? 0 : sorted.back() / 1000;
}

// The texts a user types into the palette: names, a phrase, a number, a miss, and two-letter prefixes.
const QString kPaletteQueries[] = {QStringLiteral("Invoice"),      QStringLiteral("concert on"),
                                   QStringLiteral("кИЇв"),         QStringLiteral("777777 "),
                                   QStringLiteral("no such text"), QStringLiteral("deadline about the garden"),
                                   QStringLiteral("погулять"),     QStringLiteral("12345"),
                                   QStringLiteral("ke"),           QStringLiteral("ле")};

void BM_SearchAcrossChats1M(benchmark::State &state)
{
    MillionStore &s = MillionStore::instance();
    // n wraps round the ten texts, so n = 13 takes index 3, "777777 ", whose trailing space also
    // stands after the number in that message's body.
    reportPercentiles(state, sampleLatencies(state, [&](size_t n) {
        benchmark::DoNotOptimize(run(s.db->chatJidsMatchingQuery(kPaletteQueries[n % std::size(kPaletteQueries)])));
    }));
}
BENCHMARK(BM_SearchAcrossChats1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// One query at a time (arg: its place in the palette texts), for the figures of each.
void BM_SearchAcrossChats1MByQuery(benchmark::State &state)
{
    MillionStore &s = MillionStore::instance();
    const QString q = kPaletteQueries[size_t(state.range(0))];
    reportPercentiles(state, sampleLatencies(state, [&](size_t) {
        benchmark::DoNotOptimize(run(s.db->chatJidsMatchingQuery(q)));
    }));
    state.SetLabel(q.toStdString());
}
// The range ends at 9, the last index of the ten texts. A higher end would read past the array,
// and a text added there needs a higher end here.
BENCHMARK(BM_SearchAcrossChats1MByQuery)->DenseRange(0, 9)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Texts that most rows of every chat hold: the search stops at a page of chats, found from the newest rows.
// Beside it, the floor: the index's own newest page of the same phrase, read raw.
const QString kFrequentQueries[] = {QStringLiteral("about the"), QStringLiteral("deadline about the garden"),
                                    QStringLiteral("the garden"), QStringLiteral("coffee on"),
                                    QStringLiteral("about the keys on")};

void BM_FrequentTermAcrossChats1M(benchmark::State &state)
{
    MillionStore &s = MillionStore::instance();
    // Arg: the page (0: every chat that holds the text, for comparison).
    const int limit = int(state.range(0));
    reportPercentiles(state, sampleLatencies(state, [&](size_t n) {
        benchmark::DoNotOptimize(run(s.db->chatJidsMatchingQuery(kFrequentQueries[n % std::size(kFrequentQueries)], limit)));
    }));
    std::vector<double> raw;
    // 25 rounds give each of the five texts five samples. They are taken after the measured loop,
    // so they do not count towards the iteration time.
    for (int n = 0; n < 25; ++n) {
        const QString q = kFrequentQueries[size_t(n) % std::size(kFrequentQueries)];
        const auto t0 = Clock::now();
        auto body = [q](SqliteDb &sql) {
            QString phrase = q;
            // Takes the newest rowids, cut at the store's own page size. This is one index query,
            // with no step from message rows to chats.
            SqlStatement st = sql.prepare("SELECT rowid FROM ChatMessageSearch WHERE ChatMessageSearch MATCH ? "
                                          "ORDER BY rowid DESC LIMIT " + std::to_string(ChatDatabase::kChatMatchPage));
            // The quotes make the text one FTS5 phrase, limited to three columns: {body
            // forwardBody attachmentUrl} : "about the". A double quote inside a text would end the
            // phrase early; none of the five has one.
            st.bindAll(QStringLiteral("{body forwardBody attachmentUrl} : \"") + phrase + QLatin1Char('"'));
            int rows = 0;
            while (st.step())
                ++rows;
            return rows;
        };
        benchmark::DoNotOptimize(run(s.db->_read(std::move(body))));
        raw.push_back(micros(Clock::now() - t0));
    }
    std::sort(raw.begin(), raw.end());
    state.counters["raw_page_p90_ms"] = quantile(raw, 0.90) / 1000;
    state.counters["raw_page_max_ms"] = raw.back() / 1000;
    // Counts chats for the first text alone, "about the", which each body in this store contains,
    // so with limit 0 the figure is 200.
    state.counters["chats"] = double(run(s.db->chatJidsMatchingQuery(kFrequentQueries[0], limit)).size());
}
BENCHMARK(BM_FrequentTermAcrossChats1M)->Arg(ChatDatabase::kChatMatchPage)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// One and two characters, too short for the trigram index: a common letter, a rarer pair, a miss.
const QString kShortQueries[] = {QStringLiteral("ke"), QString::fromUtf8("ле"), QStringLiteral("e"),
                                 QString::fromUtf8("Ї"), QStringLiteral("q"), QStringLiteral("77"),
                                 QStringLiteral("zx")};

void BM_ShortSearchAcrossChats1M(benchmark::State &state)
{
    MillionStore &s = MillionStore::instance();
    reportPercentiles(state, sampleLatencies(state, [&](size_t n) {
        benchmark::DoNotOptimize(run(s.db->chatJidsMatchingQuery(kShortQueries[n % std::size(kShortQueries)])));
    }));
}
BENCHMARK(BM_ShortSearchAcrossChats1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(70);

// The same queries answered by a scan of every row (the search before the index), for comparison.
void BM_SearchAcrossChats1MScanBaseline(benchmark::State &state)
{
    MillionStore &s = MillionStore::instance();
    // Arg 1: the short queries.
    reportPercentiles(state, sampleLatencies(state, [&](size_t n) {
        const QString q = state.range(0) ? kShortQueries[n % std::size(kShortQueries)]
                                         : kPaletteQueries[n % std::size(kPaletteQueries)];
        auto body = [q](SqliteDb &sql) {
            // NOT INDEXED keeps SQLite from using an index, so the whole table is read. ?1 stands
            // three times but is one parameter, filled by a single bind. ostrel_contains is not
            // built into SQLite, and such functions belong to a connection, so the query goes
            // through the store's _read.
            SqlStatement st = sql.prepare("SELECT chatJid FROM ChatMessage NOT INDEXED WHERE IFNULL(isRetracted, 0) = 0 "
                                          "AND (ostrel_contains(body, ?1) OR ostrel_contains(forwardBody, ?1) "
                                          "OR ostrel_contains(attachmentUrl, ?1))");
            st.bindAll(q);
            // The scan yields a chat once for each matching row; the set reduces that to distinct
            // chats, the same kind of answer the search gives.
            QSet<QString> out;
            while (st.step())
                out.insert(st.text(0));
            return out;
        };
        benchmark::DoNotOptimize(run(s.db->_read(std::move(body))));
    }));
}
BENCHMARK(BM_SearchAcrossChats1MScanBaseline)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SearchInChat1M(benchmark::State &state)
{
    MillionStore &s = MillionStore::instance();
    reportPercentiles(state, sampleLatencies(state, [&](size_t n) {
        // Chat and text advance together, and as 10 divides 200 a chat meets one fixed text:
        // contact13 gets index 3. Each chat holds 1,000,000 / 200 = 5,000 messages.
        const QString chat = QStringLiteral("contact%1@bench").arg(n % 200);
        benchmark::DoNotOptimize(run(s.db->searchChatMessages(chat, kPaletteQueries[n % std::size(kPaletteQueries)])));
    }));
}
BENCHMARK(BM_SearchInChat1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// ---- One message write at a time on a 500k store, each its own transaction, against the same row written
// straight into SQLite with its text-index row in that transaction, and a bare row with no index row.

void BM_SingleWriteOn500k(benchmark::State &state)
{
    BigStore &big = BigStore::instance();
    constexpr int kWrites = 3000;
    std::vector<double> ours, rawIndexed, rawPlain;
    // The number comes from big.next, so the marker differs from one left by an earlier run on the
    // same store, and the checks below can ask for exactly one chat.
    const QString marker = QStringLiteral("zqxj%1").arg(big.next);
    for (auto _ : state) {
        for (int i = 0; i < kWrites; ++i) {
            ChatMessage m = benchMessage(QStringLiteral("peer%1@bench").arg(i % 40), big.next, 1'700'000'000'000 + big.next);
            ++big.next;
            if (i == kWrites / 2)
                m.body = marker;
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(run(big.db->upsertMessage(m)));
            ours.push_back(micros(Clock::now() - t0));
        }
        // Sums this iteration's samples, the last 3,000 in ours, with 0.0 to keep the sum a
        // double. It needs the order of arrival, so sorting waits until after the loop.
        state.SetIterationTime(std::accumulate(ours.end() - kWrites, ours.end(), 0.0) / 1e6);
    }
    // A written message is found at once, and still after the index catches up.
    const bool foundAtOnce = run(big.db->chatJidsMatchingQuery(marker)).size() == 1;
    run(big.db->indexPendingSearchText());
    const bool foundAfter = run(big.db->chatJidsMatchingQuery(marker)).size() == 1;
    if (!foundAtOnce || !foundAfter)
        state.SkipWithError("written message not found by search");

    // A second connection to the file the store still has open, so the raw rows go into the same
    // large tables and index.
    RawStore raw(ChatDatabase::databasePath(big.dir.path(), big.db->name()));
    for (auto *samples : {&rawIndexed, &rawPlain}) {
        for (int i = 0; i < kWrites; ++i) {
            ChatMessage m = benchMessage(QStringLiteral("raw%1@bench").arg(i % 40), big.next, 1'700'000'000'000 + big.next);
            ++big.next;
            const auto t0 = Clock::now();
            raw.raw.exec("BEGIN IMMEDIATE");
            if (samples == &rawIndexed) {
                raw.insertMessage(m);
            } else {
                // Sets only the first two parameters. sqlite3_reset keeps bindings, so the other
                // columns repeat the last message of the indexed pass; with the passes swapped
                // they would be null and the rows smaller.
                sqlite3_stmt *insert = raw.insert;
                sqlite3_bind_null(insert, 1);
                RawStore::text(insert, 2, m.localId);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            raw.raw.exec("COMMIT");
            samples->push_back(micros(Clock::now() - t0));
        }
    }
    for (auto *v : {&ours, &rawIndexed, &rawPlain})
        std::sort(v->begin(), v->end());
    state.counters["p50_ms"] = quantile(ours, 0.50) / 1000;
    state.counters["p99_ms"] = quantile(ours, 0.99) / 1000;
    state.counters["max_ms"] = ours.back() / 1000;
    state.counters["inline_index_p99_ms"] = quantile(rawIndexed, 0.99) / 1000;
    state.counters["inline_index_max_ms"] = rawIndexed.back() / 1000;
    state.counters["no_index_p99_ms"] = quantile(rawPlain, 0.99) / 1000;
    state.counters["no_index_max_ms"] = rawPlain.back() / 1000;
    state.counters["p99_vs_no_index"] = quantile(ours, 0.99) / quantile(rawPlain, 0.99);
}
BENCHMARK(BM_SingleWriteOn500k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Clears the flag when the indexer is done, which ends the caller's write loop. Both pointers must
// stay valid until then.
QCoro::Task<> indexThenClear(ChatDatabase *db, bool *indexing)
{
    co_await db->indexPendingSearchText();
    *indexing = false;
}

// The same single writes while the idle indexer works through a backlog of 60,000 rows: a write queued
// behind an indexer transaction waits for it, so its latency shows how long the indexer holds the store.
// The floor: the same writes with the same gaps before the indexer starts, in the same run.
void BM_SingleWriteWhileIndexing500k(benchmark::State &state)
{
    BigStore &big = BigStore::instance();
    constexpr qint64 kBacklog = 60'000;
    constexpr int kMaxWrites = 3000;
    std::vector<double> ours, floor;
    qint64 indexingMs = 0;
    // The counter belongs to the shared store and may already be above zero, so its start value is
    // subtracted at the end.
    const int cutShortBefore = big.db->searchMergesCutShort();
    const auto write = [&](int i, std::vector<double> &samples) {
        ChatMessage m = benchMessage(QStringLiteral("peer%1@bench").arg(i % 40), big.next, 1'700'000'000'000 + big.next);
        ++big.next;
        const auto w0 = Clock::now();
        benchmark::DoNotOptimize(run(big.db->upsertMessage(m)));
        samples.push_back(micros(Clock::now() - w0));
        // A user's writes come apart; the indexer runs in the gaps.
        const auto gap = Clock::now();
        // Handles events for 1,000 microseconds after the sample is taken, so the pause is not
        // part of the latency. A plain sleep would hold up work that needs this thread's event
        // loop.
        while (micros(Clock::now() - gap) < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    };
    for (auto _ : state) {
        std::vector<QString> chats;
        for (int i = 0; i < 40; ++i)
            chats.push_back(QStringLiteral("peer%1@bench").arg(i));
        bulkInsert(*big.db, big.next, kBacklog, chats);
        // bulkInsert took the numbers from big.next on, so the counter moves past them before the
        // next write.
        big.next += kBacklog;
        // The same writes with the same gaps before the indexer starts: this run's floor.
        for (int i = 0; i < kMaxWrites; ++i)
            write(i, floor);
        bool indexing = true;
        const auto started = Clock::now();
        // A QCoro task starts running when it is called and returns at its first suspension, so
        // the indexer is under way before the first sampled write.
        QCoro::Task<> indexer = indexThenClear(big.db.get(), &indexing);
        const auto t0 = Clock::now();
        // Stops at the end of indexing or after 3,000 writes, whichever comes first. An indexer
        // that finishes at once leaves ours empty, which is why the maximum below is guarded.
        for (int i = 0; indexing && i < kMaxWrites; ++i)
            write(i, ours);
        // Needed when the cap ended the loop: indexing is a local that the coroutine will still
        // write to.
        waitFor([&] { return !indexing; });
        indexingMs = qint64(micros(Clock::now() - started) / 1000);
        state.SetIterationTime(micros(Clock::now() - t0) / 1e6);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(floor.begin(), floor.end());
    state.counters["writes"] = double(ours.size());
    state.counters["p50_ms"] = quantile(ours, 0.50) / 1000;
    state.counters["p99_ms"] = quantile(ours, 0.99) / 1000;
    state.counters["max_ms"] = ours.empty() ? 0 : ours.back() / 1000;
    state.counters["no_indexer_p99_ms"] = quantile(floor, 0.99) / 1000;
    state.counters["no_indexer_max_ms"] = floor.empty() ? 0 : floor.back() / 1000;
    // Both quantiles are in microseconds; the lower bound of 1 prevents a division by zero.
    state.counters["p99_vs_no_indexer"] = quantile(ours, 0.99) / std::max(1.0, quantile(floor, 0.99));
    state.counters["merges_cut_short"] = double(big.db->searchMergesCutShort() - cutShortBefore);
    state.counters["indexing_ms"] = double(indexingMs);
}
BENCHMARK(BM_SingleWriteWhileIndexing500k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Streamed export of 500k messages: peak memory above the process's baseline.

// Samples the resident set while a step runs; the kernel's peak counter misses nothing between samples.
struct PeakSampler {
    // stop and peakAnonKb are declared before thread because members are initialized in that
    // order, and the thread reads both as soon as it starts.
    std::atomic_bool stop{false};
    std::atomic<qint64> peakAnonKb{0};
    std::thread thread;

    PeakSampler()
        : thread([this] {
              while (!stop.load()) {
                  // The load and the store are separate steps, which is enough because this thread
                  // is the only writer. With 2 ms between samples, a shorter spike in anonymous
                  // memory can pass unseen.
                  peakAnonKb = std::max<qint64>(peakAnonKb.load(), statusKb("RssAnon:"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~PeakSampler()
    {
        // stop has to be set before join, or the loop would never end. Destroying a std::thread
        // that was not joined would terminate the process.
        stop = true;
        thread.join();
    }
};

void BM_ExportToFile500k(benchmark::State &state)
{
    BigStore &big = BigStore::instance();
    QTemporaryDir out;
    double peakMb = 0, peakAnonMb = 0, fileMb = 0;
    for (auto _ : state) {
        const QString path = out.filePath(QStringLiteral("history.json"));
        // Resetting the kernel's high-water mark makes VmHWM cover this export alone; earlier
        // peaks, such as building the store, would otherwise count.
        resetPeakRss();
        const qint64 baseRss = statusKb("VmRSS:");
        const qint64 baseAnon = statusKb("RssAnon:");
        qint64 rows = 0;
        qint64 peakAnonKb = 0;
        const auto t0 = Clock::now();
        {
            PeakSampler sampler;
            rows = run(big.db->exportBackupJsonToFile(path));
            // Read while sampler still exists. Its destructor joins the thread at the end of this
            // block, and that short wait is part of the iteration time.
            peakAnonKb = sampler.peakAnonKb.load();
        }
        state.SetIterationTime(micros(Clock::now() - t0) / 1e6);
        // The kernel gives kB, so / 1024 turns them into MB: a baseline of 204,800 and a peak of
        // 215,040 report 10. The largest iteration is kept.
        peakMb = std::max(peakMb, double(statusKb("VmHWM:") - baseRss) / 1024.0);
        peakAnonMb = std::max(peakAnonMb, double(peakAnonKb - baseAnon) / 1024.0);
        fileMb = double(QFileInfo(path).size()) / (1024.0 * 1024.0);
        if (rows != kStoreMessages) {
            state.SkipWithError("export wrote a different number of rows");
            break;
        }
    }
    // For comparison, the document built whole in memory, as the in-memory export does.
    resetPeakRss();
    const qint64 baseRss = statusKb("VmRSS:");
    // The document lives until the end of this statement, and VmHWM keeps the peak after it is
    // freed, so reading it on the next line is enough.
    benchmark::DoNotOptimize(run(big.db->exportBackupJson()).size());
    state.counters["in_memory_export_peak_mb"] = double(statusKb("VmHWM:") - baseRss) / 1024.0;
    state.counters["output_mb"] = fileMb;
    state.counters["peak_rss_over_baseline_mb"] = peakMb;
    state.counters["peak_anon_over_baseline_mb"] = peakAnonMb;
}
BENCHMARK(BM_ExportToFile500k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- Live re-query driven through upsertMessage, with the chat list watched too.

void BM_LiveRequeryThroughUpsert(benchmark::State &state)
{
    BigStore &big = BigStore::instance();
    ChatDatabase &db = *big.db;
    // Conversations for every chat, as a store that received these messages would hold.
    (void)run(db._writeTxn([](SqliteDb &sql) {
        // OR IGNORE passes over rows that clash with an existing conversation. The new ones get no
        // lastMessage, so the preview at the top of the list can be empty at first.
        sql.prepare("INSERT OR IGNORE INTO ChatSession (remoteJid, displayName, lastActivityAt, unreadCount) "
                    "SELECT chatJid, chatJid, MAX(timestamp), 0 FROM ChatMessage GROUP BY chatJid")
            .run();
    }));
    // The raw side works on a copy of the file.
    QTemporaryDir copyDir;
    (void)run(db._read([](SqliteDb &sql) {
        // The copy below takes the main file alone. In WAL mode recent commits can still sit in
        // the separate log, so the checkpoint first moves them into the main file.
        sql.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return 0;
    }));
    const QString copy = copyDir.filePath(QStringLiteral("copy.sqlite"));
    QFile::copy(ChatDatabase::databasePath(db.directory(), db.name()), copy);
    RawStore raw(copy);

    auto messages = db.watchMessages(kBigChat);
    auto sessions = db.watchSessions();
    QString newestId;
    QString rosterTop;
    bool rosterSeen = false;
    QObject::connect(messages.get(), &MessagesWatch::messagesChanged, [&](const QList<ChatMessage> &rows) {
        newestId = rows.isEmpty() ? QString() : rows.first().localId;
    });
    QObject::connect(sessions.get(), &SessionsWatch::sessionsChanged, [&](const QList<ChatSession> &rows) {
        // An empty rosterTop can also mean a conversation without a last message, so this flag
        // records that the list has arrived.
        rosterSeen = true;
        rosterTop = rows.isEmpty() ? QString() : rows.first().lastMessage.value_or(QString());
    });
    // Both watches deliver their first lists before timing starts, so the first sample does not
    // include the initial load.
    waitFor([&] { return !newestId.isEmpty() && rosterSeen; });

    double oursTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        // Timestamps grow with big.next, so each message becomes the first of its chat and brings
        // that chat to the top of the list, which the wait below checks.
        ChatMessage m = benchMessage(kBigChat, big.next, 1'700'000'000'000 + big.next);
        ++big.next;
        const auto t0 = Clock::now();
        const ChatMessage stored = run(db.upsertMessage(m));
        waitFor([&] { return newestId == m.localId && rosterTop == stored.body; });
        const double ours = micros(Clock::now() - t0);
        state.SetIterationTime(ours / 1e6);
        oursTotal += ours;

        ChatMessage r = benchMessage(kBigChat, big.next, 1'700'000'000'000 + big.next);
        ++big.next;
        const auto t1 = Clock::now();
        raw.raw.exec("BEGIN IMMEDIATE");
        // Both ids are looked up in both columns, four queries in all, before the row is inserted.
        raw.lookup(raw.byLocalId, r.localId);
        raw.lookup(raw.byStanzaId, *r.stanzaId);
        raw.lookup(raw.byLocalId, *r.stanzaId);
        raw.lookup(raw.byStanzaId, r.localId);
        raw.insertMessage(r);
        raw.touchSession(kBigChat, 0);
        raw.raw.exec("COMMIT");
        // The two reads after the commit are the counterpart of the two watched lists.
        raw.lookup(raw.top40, kBigChat);
        benchmark::DoNotOptimize(RawSqlite::drain(raw.allSessions));
        rawTotal += micros(Clock::now() - t1);
    }
    reportRatio(state, oursTotal, rawTotal);
    (void)run(db._writeTxn([](SqliteDb &sql) {
        // The bound equals the base time used here and in the two single-write benchmarks, so
        // their rows go and older ones stay; if one number changes, the other must follow. The
        // conversations filled in at the start are removed too.
        sql.prepare("DELETE FROM ChatMessage WHERE timestamp >= 1700000000000").run();
        sql.prepare("DELETE FROM ChatSession").run();
    }));
}
BENCHMARK(BM_LiveRequeryThroughUpsert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

} // namespace
