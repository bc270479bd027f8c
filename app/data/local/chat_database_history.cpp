/*
 * Streams the stored messages and conversations out as one JSON document and merges such a
 * document back into the store. On export, rows come from a database cursor, turn into JSON one by
 * one and leave through a sink in chunks, inside a read body. On import, the parser pulls bytes
 * through a stream buffer and hands over one finished row at a time, which is merged at once
 * inside the caller's write transaction. Conversation entries wait until the parse has ended, and
 * after them the newest message of each chat may still advance its conversation. The key names
 * written on export and read on import must stay in step.
 */
#include "data/local/chat_database.h"
#include "data/local/history_export.h"

#include "data/local/local_files.h"
#include "data/local/side_file_ops.h"
#include "data/local/store_schema.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <map>
#include <streambuf>
#include <vector>

namespace ostrel {

namespace {

using Json = nlohmann::ordered_json;

// Written as "v" on export. The import passes over that key, so whether a document is accepted
// depends on its structure and its required keys.
constexpr int kHistoryVersion = 3;
// The document nests four levels (top, rows, row, reactions); anything far deeper is not a history document.
constexpr int kHistoryNesting = 8;
// Export output is handed on in chunks of about this size.
constexpr qsizetype kExportChunk = 1 << 20;

// A parse or type failure of an imported document; its text never quotes the document.
class HistoryFormatError : public StoreError {
public:
    explicit HistoryFormatError(const std::string &what) : StoreError("[store] history import: " + what) {}
};

Json text(const QString &s)
{
    return Json(s.toStdString());
}

// An unset value is written as null, not left out; Reader takes null and a missing key alike, so
// unset stays distinct from an empty string.
Json optText(const std::optional<QString> &s)
{
    return s ? text(*s) : Json(nullptr);
}

Json optInt(const std::optional<qint64> &v)
{
    return v ? Json(*v) : Json(nullptr);
}

Json textList(const QStringList &list)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json arr = Json::array();
    for (const QString &s : list)
        arr.push_back(s.toStdString());
    return arr;
}

// The keys must match those in messageFromRow. The row id, read flag, push preview flag and
// delivery status are not carried, and the ordered JSON type keeps the keys in the order they are
// set here.
Json rowObject(const ChatMessage &m)
{
    Json o = Json::object();
    o["chat"] = text(m.chatJid);
    o["localId"] = text(m.localId);
    o["stanzaId"] = optText(m.stanzaId);
    o["from"] = text(m.fromJid);
    o["to"] = text(m.toJid);
    o["body"] = text(m.body);
    o["ts"] = m.timestamp;
    o["serverTs"] = optInt(m.serverTimestamp);
    o["out"] = m.isOutgoing;
    o["retracted"] = m.isRetracted;
    o["edited"] = m.isEdited;
    o["reactions"] = textList(m.reactionsRaw);
    o["reply"] = optText(m.replyToStanzaId);
    o["mediaUrl"] = optText(m.attachmentUrl);
    o["mediaMime"] = optText(m.attachmentMime);
    o["mediaKey"] = optText(m.attachmentKey);
    o["mediaNonce"] = optText(m.attachmentNonce);
    o["mediaSha256"] = optText(m.attachmentSha256);
    o["mediaName"] = optText(m.attachmentName);
    o["mediaSize"] = optInt(m.attachmentSize);
    return o;
}

// Counterpart of applySessionEntry, except for "remoteJid", which importDocument reads itself
// because it needs it to find the stored conversation.
Json sessionObject(const ChatSession &s)
{
    Json o = Json::object();
    o["remoteJid"] = text(s.remoteJid);
    o["displayName"] = optText(s.displayName);
    o["groupSubject"] = optText(s.groupSubject);
    o["avatarUrl"] = optText(s.avatarUrl);
    o["lastActivityAt"] = s.lastActivityAt;
    o["unreadCount"] = s.unreadCount;
    o["isMuted"] = s.isMuted;
    o["isPinned"] = s.isPinned;
    o["lastMessage"] = optText(s.lastMessage);
    o["lastMessageFromMe"] = s.lastMessageFromMe;
    o["lastMessageForwarded"] = s.lastMessageForwarded;
    o["lastMessageReactions"] = textList(s.lastMessageReactions);
    return o;
}

void append(QByteArray &out, const Json &value)
{
    // Compact output without indentation. The replace handler puts a substitute character where
    // text is not valid UTF-8; the default handler would throw and end the whole export.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    out.append(text.data(), qsizetype(text.size()));
}

// Typed readers of an imported object; a missing required key or a wrong type fails the import.
struct Reader {
    // Held by reference, so a Reader must not outlive the object it reads.
    const Json &obj;

    // Returns null for a missing key but a valid pointer for an explicit JSON null, which lets the
    // required readers refuse what the optional ones accept.
    const Json *find(const char *key) const
    {
        const auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
    QString requiredText(const char *key) const
    {
        const Json *v = find(key);
        if (!v || !v->is_string())
            throw HistoryFormatError(std::string("missing or malformed \"") + key + "\"");
        return QString::fromStdString(v->get<std::string>());
    }
    std::optional<QString> optionalText(const char *key) const
    {
        const Json *v = find(key);
        if (!v || v->is_null())
            return std::nullopt;
        if (!v->is_string())
            throw HistoryFormatError(std::string("malformed \"") + key + "\"");
        return QString::fromStdString(v->get<std::string>());
    }
    // Integers are taken directly. A number written like 1.7e12 is parsed as floating point and
    // goes through truncatedInt64, whose empty result is reported as out of range.
    static qint64 number(const Json &v, const char *key)
    {
        if (v.is_number_integer())
            return v.get<qint64>();
        if (v.is_number()) {
            if (const auto n = truncatedInt64(v.get<double>()))
                return *n;
            throw HistoryFormatError(std::string("out-of-range \"") + key + "\"");
        }
        throw HistoryFormatError(std::string("malformed \"") + key + "\"");
    }
    // An explicit null counts as present here and then fails in number() as malformed, whereas
    // optionalNumber turns it into an unset value.
    qint64 requiredNumber(const char *key) const
    {
        const Json *v = find(key);
        if (!v)
            throw HistoryFormatError(std::string("missing \"") + key + "\"");
        return number(*v, key);
    }
    std::optional<qint64> optionalNumber(const char *key) const
    {
        const Json *v = find(key);
        if (!v || v->is_null())
            return std::nullopt;
        return number(*v, key);
    }
    bool requiredBool(const char *key) const
    {
        const Json *v = find(key);
        if (!v || !v->is_boolean())
            throw HistoryFormatError(std::string("missing or malformed \"") + key + "\"");
        return v->get<bool>();
    }
    // Missing and null both read as false, but a wrong type such as 1 or "true" still fails the
    // import.
    bool optionalBool(const char *key) const
    {
        const Json *v = find(key);
        if (!v || v->is_null())
            return false;
        if (!v->is_boolean())
            throw HistoryFormatError(std::string("malformed \"") + key + "\"");
        return v->get<bool>();
    }
    // Missing and null give an empty list. One element that is not a string fails the import; it
    // is not skipped.
    QStringList optionalTextList(const char *key) const
    {
        const Json *v = find(key);
        if (!v || v->is_null())
            return {};
        if (!v->is_array())
            throw HistoryFormatError(std::string("malformed \"") + key + "\"");
        QStringList out;
        for (const Json &e : *v) {
            if (!e.is_string())
                throw HistoryFormatError(std::string("malformed \"") + key + "\"");
            out.append(QString::fromStdString(e.get<std::string>()));
        }
        return out;
    }
};

// Throws on the first key that is missing or malformed, which ends the whole import and not just
// this row. The chat is reduced with bareJid, so that lookups, the newest-message map and
// conversations all use the same key.
ChatMessage messageFromRow(const Json &row)
{
    if (!row.is_object())
        throw HistoryFormatError("row is not an object");
    const Reader r{row};
    ChatMessage m;
    m.chatJid = bareJid(r.requiredText("chat"));
    m.localId = r.requiredText("localId");
    m.stanzaId = r.optionalText("stanzaId");
    m.fromJid = r.requiredText("from");
    m.toJid = r.requiredText("to");
    m.body = r.requiredText("body");
    m.timestamp = r.requiredNumber("ts");
    m.serverTimestamp = r.optionalNumber("serverTs");
    m.isOutgoing = r.requiredBool("out");
    m.isRetracted = r.optionalBool("retracted");
    m.isEdited = r.optionalBool("edited");
    m.reactionsRaw = r.optionalTextList("reactions");
    m.replyToStanzaId = r.optionalText("reply");
    m.attachmentUrl = r.optionalText("mediaUrl");
    m.attachmentMime = r.optionalText("mediaMime");
    m.attachmentKey = r.optionalText("mediaKey");
    m.attachmentNonce = r.optionalText("mediaNonce");
    m.attachmentSha256 = r.optionalText("mediaSha256");
    m.attachmentName = r.optionalText("mediaName");
    m.attachmentSize = r.optionalNumber("mediaSize");
    // These values do not come from the document; each imported message starts with the same local
    // state.
    m.isRead = false;
    m.pushPreview = false;
    m.deliveryStatus = 1;
    return m;
}

// Fills the carried conversation fields from an entry; missing optional keys give defaults.
void applySessionEntry(ChatSession &s, const Reader &r)
{
    s.lastActivityAt = r.requiredNumber("lastActivityAt");
    s.displayName = r.optionalText("displayName");
    s.groupSubject = r.optionalText("groupSubject");
    s.avatarUrl = r.optionalText("avatarUrl");
    // Kept within 0 to 9999: a missing count gives 0, -3 gives 0 and 12000 gives 9999.
    s.unreadCount = std::clamp<qint64>(r.optionalNumber("unreadCount").value_or(0), 0, 9999);
    s.isMuted = r.optionalBool("isMuted");
    s.isPinned = r.optionalBool("isPinned");
    s.lastMessage = r.optionalText("lastMessage");
    s.lastMessageFromMe = r.optionalBool("lastMessageFromMe");
    s.lastMessageForwarded = r.optionalBool("lastMessageForwarded");
    s.lastMessageReactions = r.optionalTextList("lastMessageReactions");
}

// Touches only the activity time and parts of the preview; the unread count, mute and pin of the
// given conversation stay as they were.
void setFromNewest(ChatSession &s, const ChatMessage &m)
{
    s.lastActivityAt = m.timestamp;
    s.lastMessage = rosterPreviewForMessage(m);
    s.lastMessageFromMe = m.isOutgoing;
    s.lastMessageReactions = reactionSummaryForMessage(m);
}

} // namespace

namespace {

// Writes the export document through `sink(const QByteArray &)` in chunks; returns the rows written.
template<typename Sink>
qint64 writeExport(SqliteDb &db, std::optional<int> limit, Sink &&sink)
{
    const auto &schema = chatMessageSchema();
    // The count decides which query is needed, and uses the same decryptState filter as the
    // queries below so that the comparison with the limit holds.
    SqlStatement count = db.prepare("SELECT COUNT(*) FROM ChatMessage WHERE decryptState = 'ok'");
    const qint64 kept = count.step() ? count.int64(0) : 0;
    // With 200 kept messages, a limit of 50 selects the newest 50, while a limit of 200 or none
    // exports everything in id order. In the limited query the inner part picks by descending time
    // and the outer part turns the result round, so the oldest of the chosen messages is written
    // first.
    const bool newestOnly = limit && *limit < kept;
    // Rows are read one at a time and the text is handed on in chunks; the collection is never held whole.
    SqlStatement rows = newestOnly
        ? db.prepare("SELECT * FROM (" + schema.selectAll()
                     + " WHERE decryptState = 'ok' ORDER BY timestamp DESC, id DESC LIMIT ?) "
                       "ORDER BY timestamp ASC, id ASC")
        : db.prepare(schema.selectAll() + " WHERE decryptState = 'ok' ORDER BY id");
    // Only the limited query has a placeholder. A negative limit becomes 0, because SQLite reads a
    // negative LIMIT as no limit at all.
    if (newestOnly)
        rows.bind(1, qint64(std::max(*limit, 0)));
    QByteArray out = "{\"v\":" + QByteArray::number(kHistoryVersion) + ",\"rows\":[";
    // Leaves room beyond one chunk, since the size is checked after a row has been appended and
    // the text therefore passes the threshold before it is handed on.
    out.reserve(kExportChunk + 64 * 1024);
    // Called between complete entries, so a chunk can be larger than kExportChunk but does not
    // split an entry. The sink must use or copy the bytes before it returns, as the buffer is
    // cleared right after.
    const auto flushIfFull = [&] {
        if (out.size() >= kExportChunk) {
            sink(out);
            out.clear();
        }
    };
    qint64 written = 0;
    while (rows.step()) {
        if (written > 0)
            out += ',';
        ++written;
        append(out, rowObject(readRecord(rows, schema)));
        flushIfFull();
    }
    out += "],\"sessions\":[";
    bool first = true;
    // The limit applies to messages alone; conversations are exported in full, even those without
    // a message among the chosen rows.
    SqlStatement sessions = db.prepare(chatSessionSchema().selectAll() + " ORDER BY id");
    while (sessions.step()) {
        if (!first)
            out += ',';
        first = false;
        append(out, sessionObject(readRecord(sessions, chatSessionSchema())));
        flushIfFull();
    }
    out += "]}";
    // The remainder is sent whatever its size, so the sink is called at least once. An empty store
    // gives {"v":3,"rows":[],"sessions":[]}.
    sink(out);
    return written;
}

// The export read through the bounded page cache: a memory map of the whole history would count against memory.
template<typename Sink>
qint64 writeExportUnmapped(SqliteDb &db, std::optional<int> limit, Sink &&sink)
{
    // The setting belongs to the connection and would outlast this export, so it is restored on
    // both the normal and the failing path.
    db.exec("PRAGMA mmap_size=0");
    qint64 rows = 0;
    try {
        rows = writeExport(db, limit, std::forward<Sink>(sink));
    } catch (...) {
        db.restoreMemoryMap();
        throw;
    }
    db.restoreMemoryMap();
    return rows;
}

} // namespace

// Joins the chunks into one array, so the whole document is held in memory; exportBackupJsonToFile
// and exportHistoryTo avoid that.
QCoro::Task<QByteArray> ChatDatabase::exportBackupJson(std::optional<int> limit)
{
    auto body = [limit](SqliteDb &db) {
        QByteArray doc;
        writeExport(db, limit, [&](const QByteArray &chunk) { doc += chunk; });
        return doc;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<qint64> ChatDatabase::exportBackupJsonToFile(QString path, std::optional<int> limit)
{
    auto body = [path, limit](SqliteDb &db) {
        AtomicFileWriter file(path);
        if (!file.ok())
            throw StoreError("[store] cannot create export file");
        const qint64 rows = writeExportUnmapped(
            db, limit, [&](const QByteArray &chunk) { file.write(chunk.constData(), chunk.size()); });
        // Reached only when the whole document has gone through the writer; an exception during
        // the export leaves the function without a commit.
        if (!file.commit())
            throw StoreError("[store] cannot write export file");
        return rows;
    };
    co_return co_await _read(std::move(body));
}

// The sink is moved into the read body and called from there chunk by chunk, so it must be usable
// wherever that body runs. The result is the number of messages written.
QCoro::Task<qint64> exportHistoryTo(ChatDatabase &store, std::function<void(const QByteArray &)> sink,
                                    std::optional<int> limit)
{
    auto body = [sink = std::move(sink), limit](SqliteDb &db) { return writeExportUnmapped(db, limit, sink); };
    co_return co_await store._read(std::move(body));
}

namespace {

using HistoryRead = std::function<qsizetype(char *, qsizetype)>;

// The document's bytes as `read` hands them on, for the parser.
class HistoryReadBuffer : public std::streambuf {
public:
    // Keeps a reference to the reader function, which must outlive the buffer.
    explicit HistoryReadBuffer(HistoryRead &read) : _read(read) {}

protected:
    // Runs when the parser has used up the current block, and refills it with up to 64 KiB. A
    // result of zero or less ends the input, so a document cut off in the middle then fails as
    // invalid JSON.
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        const qsizetype n = _read(_buffer.data(), qsizetype(_buffer.size()));
        if (n <= 0)
            return traits_type::eof();
        setg(_buffer.data(), _buffer.data(), _buffer.data() + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    HistoryRead &_read;
    std::vector<char> _buffer = std::vector<char>(std::size_t(64) * 1024);
};

// Parse events of an imported document: each element of "rows" is built, handed to `onRow` and dropped; the
// "sessions" list is kept whole (one entry per conversation) for after the rows; other keys are skipped.
class HistorySax {
public:
    explicit HistorySax(std::function<void(const Json &)> onRow) : _onRow(std::move(onRow)) {}

    // Set when the array opens, which tells an empty "rows" list, which is accepted, from a
    // missing one.
    bool sawRows = false;
    Json sessions; // null: none

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t &) { return scalar(Json(v)); }
    bool string(Json::string_t &v) { return scalar(Json(std::move(v))); }
    bool binary(Json::binary_t &) { throw HistoryFormatError("not valid JSON"); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Top-level keys are kept apart because _topKey must still name the current list while keys
    // inside its entries overwrite _key. Keys within a skipped part are dropped.
    bool key(Json::string_t &k)
    {
        if (_depth == 1)
            _topKey = std::move(k);
        else if (!_stack.empty())
            _key = std::move(k);
        return true;
    }

    // Throws instead of returning false, and with a fixed text, because the parser's own message
    // can quote the input.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        throw HistoryFormatError("not valid JSON");
    }

private:
    // Which top-level list or object the parser is inside; none while it is directly at the top
    // level.
    enum class Part { none, rows, sessions, skipped };

    // Where a plain value goes depends on the depth. At depth 0 the document itself is a bare
    // value and is refused; at depth 1 only "rows" and "sessions" matter, so "v" is ignored;
    // deeper down the value joins the container being built.
    bool scalar(Json v)
    {
        if (_depth == 0)
            throw HistoryFormatError("top level is not an object");
        if (_depth == 1) {
            if (_topKey == "rows")
                throw HistoryFormatError("missing \"rows\"");
            if (_topKey == "sessions") {
                if (!v.is_null())
                    throw HistoryFormatError("malformed \"sessions\"");
                sessions = Json();
            }
            return true;
        }
        if (_part == Part::skipped)
            return true;
        if (_stack.empty()) {
            // A row that is not an object; `onRow` refuses it.
            _onRow(v);
            return true;
        }
        add(std::move(v));
        return true;
    }

    // For a normal row the depths are: document 1, "rows" 2, the row 3 and its "reactions" 4. The
    // depth is raised before any check, so the branches test the depth of the container now
    // opening.
    bool open(bool array)
    {
        if (++_depth > kHistoryNesting)
            throw HistoryFormatError("nested too deeply");
        if (_depth == 1) {
            if (array)
                throw HistoryFormatError("top level is not an object");
            return true;
        }
        if (_depth == 2) {
            if (_topKey == "rows") {
                if (!array)
                    throw HistoryFormatError("missing \"rows\"");
                // Rows of the first list have already been handed on by now, so a second list is
                // refused; a repeated "sessions" list simply replaces the earlier one when it
                // closes.
                if (sawRows)
                    throw HistoryFormatError("duplicate \"rows\"");
                sawRows = true;
                _part = Part::rows;
            } else if (_topKey == "sessions") {
                if (!array)
                    throw HistoryFormatError("malformed \"sessions\"");
                _part = Part::sessions;
                _root = Json::array();
                // The list itself sits at the bottom of the stack, so entries collect inside it.
                // For "rows" the stack stays empty between rows, which makes each row a root of
                // its own.
                _stack.push_back(&_root);
            } else {
                _part = Part::skipped;
            }
            return true;
        }
        if (_part == Part::skipped)
            return true;
        Json container = array ? Json::array() : Json::object();
        if (_stack.empty()) {
            _root = std::move(container);
            _stack.push_back(&_root);
        } else {
            _stack.push_back(add(std::move(container)));
        }
        return true;
    }

    // Works on the depth before the decrement, that is, the depth of the container being closed.
    bool close()
    {
        const int depth = _depth--;
        if (depth <= 1)
            return true;
        if (depth == 2) {
            if (_part == Part::sessions)
                sessions = std::move(_root);
            _stack.clear();
            _root = Json();
            _part = Part::none;
            return true;
        }
        if (_part == Part::skipped)
            return true;
        _stack.pop_back();
        // An empty stack means that the row's outermost container has just closed. The row is
        // handed on and released, so memory holds one row at a time however long the history is.
        if (_stack.empty() && _part == Part::rows) {
            _onRow(_root);
            _root = Json();
        }
        return true;
    }

    // Returns a pointer to the stored value for open() to push. It stays valid while on the stack,
    // because a parent receives no further element until its open child has closed. A repeated key
    // overwrites the earlier value: {"ts":1,"ts":2} gives 2.
    Json *add(Json v)
    {
        Json &parent = *_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Json &slot = parent[_key];
        slot = std::move(v);
        return &slot;
    }

    std::function<void(const Json &)> _onRow;
    int _depth = 0;
    std::string _topKey;
    std::string _key;
    Part _part = Part::none;
    Json _root;
    // Pointers into _root from the outermost open container to the innermost; new values go into
    // the last one.
    std::vector<Json *> _stack;
};

// The merge of one document into the store, inside the caller's transaction; rows are written as they are
// parsed, and any error leaves the transaction to be rolled back.
int importDocument(SqliteDb &db, SideFile &side, HistoryRead &read)
{
    // Every row is looked up: through a memory map the whole history would count against memory.
    struct Unmapped {
        SqliteDb &db;
        explicit Unmapped(SqliteDb &d) : db(d) { db.exec("PRAGMA mmap_size=0"); }
        // Runs during unwinding too when a row is refused; an exception leaving a destructor would
        // terminate the program, so a failed restore is swallowed.
        ~Unmapped()
        {
            try {
                db.restoreMemoryMap();
            } catch (...) {
            }
        }
    } unmapped(db);
    const auto &messages = chatMessageSchema();
    const auto &sessions = chatSessionSchema();
    // Counts messages added or put in place of a stored one whose state is not "ok"; touching up
    // an "ok" message does not count.
    int written = 0;
    // Chats in the order first met, since the map sorts by key and would lose it.
    std::vector<QString> chatOrder;
    std::map<QString, ChatMessage> newest;
    HistorySax sax([&](const Json &row) {
        ChatMessage m = messageFromRow(row);
        // A deleted conversation does not get its old messages back.
        if (shouldDropDeletedIn(side, m.chatJid, m.timestamp))
            return;
        // Tracked before the stored copy is looked up, so a message that is already present can
        // still advance its conversation. On equal times the one met first stays.
        auto it = newest.find(m.chatJid);
        if (it == newest.end()) {
            newest.emplace(m.chatJid, m);
            chatOrder.push_back(m.chatJid);
        } else if (it->second.timestamp < m.timestamp) {
            it->second = m;
        }
        // Rows written earlier in this import are found as well, so a message repeated in the
        // document does not blindly become a second record.
        auto stored = queryFirst(db, messages, lookup::kByChatAndLocalId,
                                 [&](SqlStatement &st) { st.bindAll(m.localId, m.chatJid); });
        // A stored message that is "ok" wins over the document: its body and attachment stay, and
        // only empty reactions or the time can be taken over.
        if (stored && stored->decryptState == QLatin1String("ok")) {
            bool changed = false;
            if (stored->reactionsRaw.isEmpty() && !m.reactionsRaw.isEmpty()) {
                stored->reactionsRaw = m.reactionsRaw;
                changed = true;
            }
            // The same message got here first as a copy from the server, stamped with the server's (coarser)
            // time: the history keeps the time it was shown at.
            if (stored->body == m.body && stored->fromJid == m.fromJid && stored->timestamp != m.timestamp
                && m.timestamp > 0) {
                // For example, a stored time of 5000 becomes 5123 when body and sender agree. A
                // zero or negative time in the document does not replace a stored one.
                stored->timestamp = m.timestamp;
                changed = true;
            }
            if (changed)
                putRecord(db, messages, *stored);
            return;
        }
        // The stored copy is not "ok", so the imported message takes over its id and is put in its
        // place.
        if (stored)
            m.id = stored->id;
        putRecord(db, messages, m);
        ++written;
    });
    HistoryReadBuffer buffer(read);
    std::istream in(&buffer);
    // Rows are merged while this call runs. The handlers either return true or throw, so errors
    // mostly arrive as exceptions; anything but whitespace after the closing brace is an error
    // too.
    if (!Json::sax_parse(in, &sax))
        throw HistoryFormatError("not valid JSON");
    if (!sax.sawRows)
        throw HistoryFormatError("missing \"rows\"");
    if (sax.sessions.is_array()) {
        for (const Json &entry : sax.sessions) {
            if (!entry.is_object())
                throw HistoryFormatError("conversation is not an object");
            const Reader r{entry};
            const QString jid = bareJid(r.requiredText("remoteJid"));
            // Checked before the other keys are read, so an entry for a deleted conversation is
            // passed over even if the rest of it is malformed.
            if (jid.isEmpty() || isConversationDeletedIn(side, jid))
                continue;
            auto existing = ChatDatabase::sessionByJid(db, jid);
            // The store wins on a tie: with a stored activity time of 200, an entry at 200 is
            // skipped and one at 201 is applied.
            if (existing && existing->lastActivityAt >= r.requiredNumber("lastActivityAt"))
                continue;
            // Starting from the stored record keeps its id and whatever the document does not
            // carry.
            ChatSession s = existing.value_or(ChatSession{});
            s.remoteJid = jid;
            applySessionEntry(s, r);
            putRecord(db, sessions, s);
        }
    }
    // Must follow the conversation entries: a conversation they created is found here and changed
    // only if a message is newer. Run the other way round, it would be created from the message
    // first, and an entry with the same activity time would then be skipped, losing its name, mute
    // and pin.
    for (const QString &chat : chatOrder) {
        const ChatMessage &m = newest.at(chat);
        auto existing = ChatDatabase::sessionByJid(db, chat);
        if (!existing) {
            ChatSession s;
            s.remoteJid = chat;
            s.displayName = localpart(chat);
            setFromNewest(s, m);
            putRecord(db, sessions, s);
        } else if (existing->lastActivityAt < m.timestamp) {
            setFromNewest(*existing, m);
            putRecord(db, sessions, *existing);
        }
    }
    return written;
}

} // namespace

QCoro::Task<int> ChatDatabase::importBackupJson(QByteArray json)
{
    auto side = _sideFile;
    auto body = [json, side](SqliteDb &db) {
        // Declared inside the body, so that each run of it starts at the first byte.
        qsizetype at = 0;
        HistoryRead read = [&](char *data, qsizetype size) {
            // Reaches 0 at the end, which the buffer takes as end of input: 100000 bytes are
            // delivered as 65536, 34464 and then 0.
            const qsizetype n = std::min(size, json.size() - at);
            std::memcpy(data, json.constData() + at, std::size_t(n));
            at += n;
            return n;
        };
        return importDocument(db, *side, read);
    };
    const auto written = co_await _writeTxn(std::move(body));
    // An empty transaction result is reported as 0, the same as an import that added nothing.
    co_return written.value_or(0);
}

// The reader is used up as it is called and cannot be rewound here, unlike the array in
// importBackupJson. The lambda is mutable because importDocument takes the reader by non-const
// reference.
QCoro::Task<int> ChatDatabase::importBackupJsonFrom(std::function<qsizetype(char *, qsizetype)> read)
{
    auto side = _sideFile;
    auto body = [read = std::move(read), side](SqliteDb &db) mutable { return importDocument(db, *side, read); };
    const auto written = co_await _writeTxn(std::move(body));
    co_return written.value_or(0);
}

} // namespace ostrel
